#include "config/registry_section.h"

#include <windows.h>

#include <vector>

#include "config/archive/branding.h"

namespace RegistrySection {

namespace {

// The section's key under HKEY_LOCAL_MACHINE, from the branding string
// "registry_storage_key"; read once.
const std::u16string& SectionKey() {
    static const std::u16string key = [] {
        const char16_t* text = resource_string("registry_storage_key");
        return text ? std::u16string(text) : std::u16string();
    }();
    return key;
}

// The view the 32-bit program reads by default: a 64-bit build asks for the
// 32-bit view explicitly, so that it reads the same section.
#ifdef _WIN64
constexpr REGSAM kDefaultView = KEY_WOW64_32KEY;
#else
constexpr REGSAM kDefaultView = 0;
#endif

}  // namespace

bool QueryDefaultInstance(const std::u16string& name, std::u16string& out) {
    const std::u16string& key = SectionKey();
    if (key.empty())
        return false;
    HKEY section;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<const wchar_t*>(key.c_str()), 0,
                      KEY_QUERY_VALUE | kDefaultView, &section) != ERROR_SUCCESS)
        return false;
    const wchar_t* valueName = reinterpret_cast<const wchar_t*>(name.c_str());
    DWORD type = 0, size = 0;
    bool found = false;
    if (RegQueryValueExW(section, valueName, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
        DWORD got = static_cast<DWORD>((buffer.size() - 1) * sizeof(wchar_t));
        if (RegQueryValueExW(section, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &got) ==
            ERROR_SUCCESS) {
            buffer[got / sizeof(wchar_t) < buffer.size() ? got / sizeof(wchar_t) : buffer.size() - 1] = L'\0';
            out.assign(reinterpret_cast<const char16_t*>(buffer.data()));
            found = true;
        }
    }
    RegCloseKey(section);
    return found;
}

}  // namespace RegistrySection
