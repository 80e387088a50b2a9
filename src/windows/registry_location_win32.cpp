/*
 * Carries out registry operations as short, separate transactions: join the path, open or create
 * the key, make one call, close the handle. No handle outlives its method, so the only lasting
 * state is the root and base path. The typed readers first ask for a value's size and then read it
 * through a second open, so the value can change in between. Writers meet in one method that
 * creates the key when needed. Most system calls go through the Windows layer object, while
 * closing a key and counting its sub-keys call Windows directly.
 */
#include "windows/registry_location.h"

#include <vector>

#include "common/layout.h"
#include "windows/layer.h"

namespace Common {

namespace {

// The view of the 32-bit program, also for a 64-bit build.
constexpr REGSAM kView =
#ifdef _WIN64
    KEY_WOW64_32KEY;
#else
    // Zero adds nothing when combined with an access mask.
    0;
#endif

// KEY_READ includes the query and enumerate rights with which the tree deletion counts and lists
// sub-keys.
constexpr REGSAM kReadDelete = KEY_READ | DELETE;   // 0x30019

}  // namespace

std::wstring RegistryLocation::FullPath(const std::wstring& key) const {
    if (basePath_.empty()) return key;
    if (key.empty()) return basePath_;
    return basePath_ + L'\\' + key;
}

// On true the caller owns `*result` and must close it. Every failure, be it a missing key or
// denied access, becomes the same false.
bool RegistryLocation::Open(const std::wstring& key, REGSAM access, HKEY* result, DWORD options) const {
    return Windows::Layer().RegOpenKeyEx(root_, FullPath(key).c_str(), options, access | kView, result) ==
           ERROR_SUCCESS;
}

bool RegistryLocation::QueryValue(const std::wstring& key, const std::wstring& name, DWORD* size,
                                  DWORD* type) const {
    HKEY h;
    if (!Open(key, KEY_READ, &h)) return false;
    DWORD t = 0, s = 0;
    // A null data pointer makes the call report only type and size. The locals let callers pass
    // null for either output, and both outputs stay untouched on failure.
    const LONG rc = Windows::Layer().RegQueryValueEx(h, name.c_str(), nullptr, &t, nullptr, &s);
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS) return false;
    if (size) *size = s;
    if (type) *type = t;
    return true;
}

bool RegistryLocation::ValueInfo(const std::wstring& key, const std::wstring& name, DWORD* type) const {
    return QueryValue(key, name, nullptr, type);
}

bool RegistryLocation::ReadValue(const std::wstring& key, const std::wstring& name, void* buffer,
                                 DWORD size) const {
    HKEY h;
    if (!Open(key, KEY_READ, &h)) return false;
    // `s` goes in as the buffer's capacity. A value larger than that makes the call fail, so one
    // that has grown since its size was asked gives the readers' default value.
    DWORD type = 0, s = size;
    const LONG rc =
        Windows::Layer().RegQueryValueEx(h, name.c_str(), nullptr, &type, static_cast<BYTE*>(buffer), &s);
    RegCloseKey(h);
    return rc == ERROR_SUCCESS;
}

std::wstring RegistryLocation::ReadString(const std::wstring& key, const std::wstring& name,
                                          const std::wstring& defaultValue) const {
    DWORD size = 0, type = 0;
    if (!QueryValue(key, name, &size, &type) || size == 0) return defaultValue;
    // A wchar_t-aligned buffer of at least the data's size.
    std::vector<wchar_t> data(size / sizeof(wchar_t) + 1, L'\0');
    if (!ReadValue(key, name, data.data(), size)) return defaultValue;
    // Seven bytes of data give 3 characters; the buffer has 4, or 8 bytes, so the odd byte fits
    // but is dropped from the result.
    const size_t chars = size / sizeof(wchar_t);
    // Reached with a single byte of data, which is not a whole character.
    if (chars == 0) return defaultValue;
    return std::wstring(data.data(), chars);
}

std::wstring RegistryLocation::ReadExpandedString(const std::wstring& key, const std::wstring& name,
                                                  const std::wstring& defaultValue) const {
    DWORD size = 0, type = 0;
    if (!QueryValue(key, name, &size, &type) || size == 0) return defaultValue;
    // One NUL behind the data.
    std::vector<wchar_t> data(size / sizeof(wchar_t) + 2, L'\0');
    if (!ReadValue(key, name, data.data(), size)) return defaultValue;
    // Takes one zero element behind the data: 6 bytes holding "abc" give 4 characters, the last a
    // NUL. The NUL also ends the text for the expansion call, as stored data need not be
    // terminated.
    std::wstring text(data.data(), size / sizeof(wchar_t) + 1);
    if (type != REG_EXPAND_SZ) return text;
    // The first call only counts, including the terminating NUL. If %A% stands for "xyz", `needed`
    // is 4 and the result is those three characters and a NUL, in line with the unexpanded case.
    const DWORD needed = Windows::Layer().ExpandEnvironmentStrings(text.c_str(), nullptr, 0);
    if (needed == 0) return text;
    std::vector<wchar_t> expanded(needed + 1, L'\0');
    const DWORD got = Windows::Layer().ExpandEnvironmentStrings(text.c_str(), expanded.data(), needed);
    // The environment may change between the two calls; if the expansion no longer fits, the
    // unexpanded text is returned.
    if (got == 0 || got > needed) return text;
    return std::wstring(expanded.data(), needed);
}

DWORD RegistryLocation::ReadDword(const std::wstring& key, const std::wstring& name, DWORD defaultValue) const {
    DWORD size = 0, type = 0;
    // Only the size decides, not the type: four bytes of REG_BINARY are accepted as well. The
    // bytes 01 02 00 00 read as 513.
    if (!QueryValue(key, name, &size, &type) || size != 4) return defaultValue;
    Common::Layout::Le32 data;   // REG_DWORD data is little-endian
    if (!ReadValue(key, name, &data, sizeof data)) return defaultValue;
    return data;
}

DWORD RegistryLocation::ReadBinary(const std::wstring& key, const std::wstring& name, void* buffer,
                                   DWORD bufferSize) const {
    DWORD size = 0, type = 0;
    if (!QueryValue(key, name, &size, &type)) return 0;
    // A result above `bufferSize` tells the caller that nothing was copied: a 10-byte value with
    // an 8-byte buffer returns 10 and leaves the buffer alone. A `bufferSize` of 0 thus just asks
    // for the size.
    if (size <= bufferSize && size != 0) ReadValue(key, name, buffer, size);
    return size;
}

bool RegistryLocation::WriteValue(const std::wstring& key, const std::wstring& name, const void* data, DWORD size,
                                  DWORD type) const {
    HKEY h;
    // Opens the key if it exists and otherwise creates it, with any missing parents. KEY_SET_VALUE
    // is all the following call needs.
    if (Windows::Layer().RegCreateKeyEx(root_, FullPath(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE | kView,
                                        nullptr, &h, nullptr) != ERROR_SUCCESS)
        return false;
    const LONG rc =
        Windows::Layer().RegSetValueEx(h, name.c_str(), 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(h);
    return rc == ERROR_SUCCESS;
}

bool RegistryLocation::WriteString(const std::wstring& key, const std::wstring& name, const std::wstring& text,
                                   DWORD type) const {
    // Keeps the byte count within a DWORD: at most 1073741823 characters, or 2147483646 bytes.
    // Dividing the limit avoids an overflow in the test itself.
    if (text.size() > 0x7FFFFFFF / sizeof(wchar_t)) return false;
    // An empty text is stored with size 0, which ReadString later answers with its default value.
    return WriteValue(key, name, text.data(), DWORD(text.size() * sizeof(wchar_t)), type);
}

bool RegistryLocation::WriteDword(const std::wstring& key, const std::wstring& name, DWORD value) const {
    const Common::Layout::Le32 data = Common::Layout::Le32::From(value);
    return WriteValue(key, name, &data, sizeof data, REG_DWORD);
}

// Also true when the key already existed, since the disposition is not asked for; `options` and
// `security` take effect only on a key newly created.
bool RegistryLocation::CreateKey(const std::wstring& key, DWORD options, SECURITY_ATTRIBUTES* security) const {
    HKEY h;
    if (Windows::Layer().RegCreateKeyEx(root_, FullPath(key).c_str(), 0, nullptr, options, KEY_ALL_ACCESS | kView,
                                        security, &h, nullptr) != ERROR_SUCCESS)
        return false;
    RegCloseKey(h);
    return true;
}

bool RegistryLocation::KeyExists(const std::wstring& key, DWORD options, bool readOnly) const {
    HKEY h;
    // False can also mean that access was refused: a key that may only be read does not count as
    // existing when `readOnly` is false.
    if (!Open(key, readOnly ? KEY_READ : KEY_ALL_ACCESS, &h, options)) return false;
    RegCloseKey(h);
    return true;
}

bool RegistryLocation::DeleteValue(const std::wstring& key, const std::wstring& name) const {
    HKEY h;
    if (!Open(key, KEY_WRITE, &h)) return false;
    const LONG rc = Windows::Layer().RegDeleteValue(h, name.c_str());
    RegCloseKey(h);
    return rc == ERROR_SUCCESS;
}

// Calls itself for each sub-key before deleting the key, because Windows refuses to delete a key
// that still has sub-keys. If the key does not open, the walk is skipped and the deletion at the
// end decides the result.
bool RegistryLocation::DeleteKeyTree(const std::wstring& key) const {
    HKEY h;
    if (Open(key, kReadDelete, &h)) {
        DWORD subKeys = 0;
        if (RegQueryInfoKeyA(h, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr) != ERROR_SUCCESS)
            subKeys = 0;
        // Runs from the last index down, because deleting a sub-key moves the later ones forward.
        // With three sub-keys the order is 2, 1, 0; counting up would skip some.
        for (DWORD i = subKeys; i-- > 0;) {
            wchar_t name[256];
            // Set anew each round, as the call replaces the capacity with the name's length
            // without its NUL. Key names have at most 255 characters, so 256 is enough.
            DWORD length = 256;
            if (Windows::Layer().RegEnumKeyEx(h, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                continue;   // names that cannot be read are skipped
            // The sub-tree below the key itself: no leading backslash when the
            // key is the base path itself.
            const std::wstring child = key.empty() ? std::wstring(name, length) : key + L'\\' + std::wstring(name, length);
            // Stops at the first failure; sub-keys deleted until then stay deleted.
            if (!DeleteKeyTree(child)) {
                RegCloseKey(h);
                return false;
            }
        }
        RegCloseKey(h);
    }
#ifdef _WIN64
    // RegDeleteKey has no parameter for the registry view, so the 64-bit build needs this call to
    // delete in the same view that Open used.
    return Windows::Layer().RegDeleteKeyEx(root_, FullPath(key).c_str(), kView, 0) == ERROR_SUCCESS;
#else
    return Windows::Layer().RegDeleteKey(root_, FullPath(key).c_str()) == ERROR_SUCCESS;
#endif
}

// Callers count `index` up from 0 until false, which also covers a key that does not open. Each
// call opens the key again, so adding or deleting sub-keys meanwhile can shift the indexes.
bool RegistryLocation::EnumKey(const std::wstring& key, DWORD index, std::wstring& name) const {
    HKEY h;
    if (!Open(key, KEY_ENUMERATE_SUB_KEYS, &h)) return false;
    std::vector<wchar_t> buffer(2048, L'\0');
    DWORD length = 2048;
    const LONG rc = Windows::Layer().RegEnumKeyEx(h, index, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS) return false;
    name.assign(buffer.data(), length < 2048 ? length : 2047);
    return true;
}

bool RegistryLocation::EnumValue(const std::wstring& key, DWORD index, std::wstring& name, DWORD* dataSize,
                                 DWORD* type) const {
    HKEY h;
    if (!Open(key, KEY_QUERY_VALUE, &h)) return false;
    std::vector<wchar_t> buffer(2048, L'\0');
    DWORD length = 2048, t = 0, s = 0;
    const LONG rc =
        Windows::Layer().RegEnumValue(h, index, buffer.data(), &length, nullptr, &t, nullptr, &s);
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS) return false;
    // On success `length` excludes the NUL; the limit keeps the copy inside the buffer in any
    // case.
    name.assign(buffer.data(), length < 2048 ? length : 2047);
    if (dataSize) *dataSize = s;
    if (type) *type = t;
    return true;
}

}  // namespace Common
