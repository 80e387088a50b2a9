// What both live-registry key classes need of the registry API: the view
// keys are opened in, text between the two wide forms, key paths, and
// enumeration of a key's value and sub-key names by index.
#pragma once
#ifdef _WIN32

#include <windows.h>

#include <string>

namespace Common::WinRegistry {

// Keys are opened in the 32-bit view, the one the product's own keys live
// in, also from a 64-bit build.
#ifdef _WIN64
constexpr REGSAM kDefaultView = KEY_WOW64_32KEY;
#else
constexpr REGSAM kDefaultView = 0;
#endif

std::wstring Wide(const std::u16string& text);
std::u16string Utf16(const std::wstring& text);

// The last component of a key path; a final "\" is no part of the name.
std::u16string KeyName(const std::wstring& path);
// The path of the sub-key `name` below `path`.
std::wstring SubKeyPath(const std::wstring& path, const std::u16string& name);

// The value names of one key, held open while the names are read.
class ValueNames {
public:
    ValueNames(HKEY root, const std::wstring& path);
    ~ValueNames();
    ValueNames(const ValueNames&) = delete;
    ValueNames& operator=(const ValueNames&) = delete;

    // Is there a value at `index` (the count is asked again each time)?
    bool Has(DWORD index) const;
    // False where the key could not be opened or there is no such value.
    bool NameAt(DWORD index, std::u16string& name) const;

private:
    HKEY handle_ = nullptr;
};

// The sub-keys of a key, opened again on each call so that a change made
// while iterating is seen.
bool HasSubKey(HKEY root, const std::wstring& path, DWORD index);
bool SubKeyNameAt(HKEY root, const std::wstring& path, DWORD index, std::wstring& name);

}  // namespace Common::WinRegistry

#endif  // _WIN32
