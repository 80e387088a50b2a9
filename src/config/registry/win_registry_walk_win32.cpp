/*
 * Converts text between the two wide forms, splits and joins key paths, and reads value and
 * sub-key names by index. Value names are read through one handle held for the object's lifetime,
 * while the sub-key functions open and close the key on each call. Both open keys in the same
 * default view.
 */
#include "config/registry/win_registry_walk.h"

#include <vector>

namespace Common::WinRegistry {

namespace {

// Longest key and value names the registry allows, with room to spare.
constexpr DWORD kNameCapacity = 4096;

}  // namespace

// Copies unit by unit: wchar_t has 16 bits on Windows, so surrogate pairs and embedded NULs pass
// unchanged in both directions.
std::wstring Wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }
std::u16string Utf16(const std::wstring& text) { return std::u16string(text.begin(), text.end()); }

std::u16string KeyName(const std::wstring& path) {
    std::wstring trimmed = path;
    // "Software\A\" and "Software\A" both give "A"; a path without any "\" is its own name.
    if (!trimmed.empty() && trimmed.back() == L'\\') trimmed.pop_back();
    const size_t slash = trimmed.find_last_of(L'\\');
    return Utf16(slash == std::wstring::npos ? trimmed : trimmed.substr(slash + 1));
}

std::wstring SubKeyPath(const std::wstring& path, const std::u16string& name) {
    std::wstring sub = path;
    // An empty path gets no separator, since a path below a root key does not begin with "\": ""
    // and "B" give "B", "A" and "B" give "A\B".
    if (!sub.empty() && sub.back() != L'\\') sub += L'\\';
    return sub + Wide(name);
}

ValueNames::ValueNames(HKEY root, const std::wstring& path) {
    // A failed open is not reported here; the null handle makes Has and NameAt answer false and
    // the destructor do nothing.
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE | kDefaultView, &handle_) != ERROR_SUCCESS)
        handle_ = nullptr;
}

ValueNames::~ValueNames() {
    if (handle_) RegCloseKey(handle_);
}

bool ValueNames::Has(DWORD index) const {
    DWORD count = 0;
    return handle_ &&
           RegQueryInfoKeyW(handle_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                            nullptr, nullptr) == ERROR_SUCCESS &&
           index < count;
}

bool ValueNames::NameAt(DWORD index, std::u16string& name) const {
    std::vector<wchar_t> buffer(kNameCapacity, L'\0');
    // Goes in as the capacity with the NUL and comes back as the name's length without it.
    DWORD length = kNameCapacity;
    if (!handle_ ||
        RegEnumValueW(handle_, index, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        return false;
    name = Utf16(std::wstring(buffer.data(), length));
    return true;
}

bool HasSubKey(HKEY root, const std::wstring& path, DWORD index) {
    HKEY handle;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | kDefaultView, &handle) != ERROR_SUCCESS) return false;
    DWORD count = 0;
    const LONG rc = RegQueryInfoKeyW(handle, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
    RegCloseKey(handle);
    return rc == ERROR_SUCCESS && index < count;
}

bool SubKeyNameAt(HKEY root, const std::wstring& path, DWORD index, std::wstring& name) {
    HKEY handle;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | kDefaultView, &handle) != ERROR_SUCCESS) return false;
    std::vector<wchar_t> buffer(kNameCapacity, L'\0');
    DWORD length = kNameCapacity;
    const LONG rc = RegEnumKeyExW(handle, index, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr);
    // Closed before the result is looked at, so that the failure path releases the handle too.
    RegCloseKey(handle);
    if (rc != ERROR_SUCCESS) return false;
    name.assign(buffer.data(), length);
    return true;
}

}  // namespace Common::WinRegistry
