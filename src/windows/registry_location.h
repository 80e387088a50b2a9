// Reading and writing the registry below one root key and base path.
//
// Every operation opens its key for just that call with the access it
// needs and closes it again; failures come back as false, the default value
// or size 0, never as an error.  On a 64-bit build every access carries
// KEY_WOW64_32KEY, so that the program sees the registry as its 32-bit form
// does under WOW64.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <cstdint>
#include <string>

namespace Common {

class RegistryLocation {
public:
    explicit RegistryLocation(HKEY root = HKEY_LOCAL_MACHINE) : root_(root) {}
    RegistryLocation(HKEY root, std::wstring basePath) : basePath_(std::move(basePath)), root_(root) {}

    void SetRoot(HKEY root) { root_ = root; }
    void UseLocalMachine() { SetRoot(HKEY_LOCAL_MACHINE); }
    void SetBasePath(const std::wstring& basePath) { basePath_ = basePath; }
    HKEY Root() const { return root_; }
    const std::wstring& BasePath() const { return basePath_; }

    // The base path and `key` joined by one backslash (either alone when the
    // other is empty).
    std::wstring FullPath(const std::wstring& key) const;

    // True when the value exists; its type and data size in bytes (either
    // output may be null).
    bool QueryValue(const std::wstring& key, const std::wstring& name, DWORD* size, DWORD* type) const;
    bool ValueInfo(const std::wstring& key, const std::wstring& name, DWORD* type) const;
    // Reads the data (any type) into `buffer` of `size` bytes.
    bool ReadValue(const std::wstring& key, const std::wstring& name, void* buffer, DWORD size) const;
    // The data's bytes as characters (half the byte count, rounded down; a
    // stored NUL is kept); `defaultValue` when the value is missing or empty.
    std::wstring ReadString(const std::wstring& key, const std::wstring& name,
                            const std::wstring& defaultValue) const;
    // As ReadString with one NUL added behind the data; REG_EXPAND_SZ data
    // comes back with the environment variables expanded.
    std::wstring ReadExpandedString(const std::wstring& key, const std::wstring& name,
                                    const std::wstring& defaultValue) const;
    // The first 4 bytes when the value's size is exactly 4, else the default.
    DWORD ReadDword(const std::wstring& key, const std::wstring& name, DWORD defaultValue) const;
    // The value's size (0 when missing); the data is read only when it fits.
    DWORD ReadBinary(const std::wstring& key, const std::wstring& name, void* buffer, DWORD bufferSize) const;

    // Creates the key as needed and sets the value.
    bool WriteValue(const std::wstring& key, const std::wstring& name, const void* data, DWORD size,
                    DWORD type) const;
    // The text's characters, two bytes each, without a terminating NUL.
    bool WriteString(const std::wstring& key, const std::wstring& name, const std::wstring& text,
                     DWORD type = REG_SZ) const;
    bool WriteDword(const std::wstring& key, const std::wstring& name, DWORD value) const;

    bool CreateKey(const std::wstring& key, DWORD options, SECURITY_ATTRIBUTES* security) const;
    // True when the key opens for reading (readOnly) or for full access.
    bool KeyExists(const std::wstring& key, DWORD options, bool readOnly) const;
    bool DeleteValue(const std::wstring& key, const std::wstring& name) const;
    // Deletes the key with all its sub-keys, deepest first.
    bool DeleteKeyTree(const std::wstring& key) const;

    bool EnumKey(const std::wstring& key, DWORD index, std::wstring& name) const;
    bool EnumValue(const std::wstring& key, DWORD index, std::wstring& name, DWORD* dataSize, DWORD* type) const;

private:
    bool Open(const std::wstring& key, REGSAM access, HKEY* result, DWORD options = 0) const;

    std::wstring basePath_;
    HKEY root_;
};

}  // namespace Common

#endif  // _WIN32
