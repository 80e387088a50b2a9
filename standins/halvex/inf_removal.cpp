/*
 * Carries out a driver-removal INF step by step: SetupAPI parses the file, and the code here edits
 * the registry and deletes the services. ApplyRemovalInf drives it, running the DelReg sections
 * first and the DelService lines second. Only opening the INF and the service step can make it
 * report an error; failed registry edits pass silently. The configured result and the log both
 * hang on one registry key and are independent of how the removal went.
 */
#include "inf_removal.h"

#include <setupapi.h>

#include <vector>

#include "com_object.h"

namespace Halvex {

namespace {
const wchar_t kConfigKey[] = L"Software\\WztStandins\\Halvex";
}

DWORD ConfiguredResult() {
    DWORD value = 0, size = sizeof(value);
    // The type filter makes a value of another type count as missing, which gives 0.
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kConfigKey, L"Result", RRF_RT_REG_DWORD, nullptr, &value, &size) !=
        ERROR_SUCCESS)
        return 0;
    return value;
}

void LogLine(const std::wstring& line) { AppendStandinLog(kConfigKey, L"LogFile", line); }

namespace {

// The text of field `index` of the line at `context`.
std::wstring Field(INFCONTEXT& context, DWORD index) {
    // A field that is absent or doesn't fit the 1024 characters comes back empty, which callers
    // can't tell from a field left blank.
    wchar_t buffer[1024] = {};
    DWORD needed = 0;
    if (!SetupGetStringFieldW(&context, index, buffer, 1024, &needed))
        return std::wstring();
    return buffer;
}

// Removes every `entry` (any case) from the multi-string `value`; a missing
// value or key is nothing to do.
void RemoveMultiString(HKEY root, const std::wstring& key, const std::wstring& value, const std::wstring& entry) {
    HKEY handle;
    // Asks for the 64-bit registry view, so a 32-bit build edits the same key as a 64-bit one.
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY, &handle) !=
        ERROR_SUCCESS)
        return;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(handle, value.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == REG_MULTI_SZ) {
        // The two extra zeros end the walk below even if the stored data lacks its terminators: 10
        // bytes give 5 + 2 = 7 characters.
        std::vector<wchar_t> data(size / sizeof(wchar_t) + 2, L'\0');
        if (RegQueryValueExW(handle, value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) ==
            ERROR_SUCCESS) {
            std::wstring kept;
            // Steps from string to string until an empty one. Removing B from "A\0B\0\0" leaves
            // "A\0" in kept, and the final zero added after the loop makes it "A\0\0", 6 bytes. If
            // nothing is left, the value stays as an empty list.
            for (const wchar_t* p = data.data(); *p; p += wcslen(p) + 1) {
                if (_wcsicmp(p, entry.c_str()) != 0) {
                    kept += p;
                    kept += L'\0';
                }
            }
            kept += L'\0';
            RegSetValueExW(handle, value.c_str(), 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(kept.data()),
                           static_cast<DWORD>(kept.size() * sizeof(wchar_t)));
        }
    }
    RegCloseKey(handle);
}

// The DelReg sections named by `section`: the multi-string form removes
// one string, a value name deletes the value, no value name the key.
void ApplyDelReg(HINF inf, const wchar_t* section) {
    const DWORD kDeleteString = 0x00018002;   // FLG_DELREG_MULTI_SZ_DELSTRING
    INFCONTEXT line;
    for (BOOL more = SetupFindFirstLineW(inf, section, L"DelReg", &line); more;
         more = SetupFindNextMatchLineW(&line, L"DelReg", &line)) {
        // One DelReg line may name several sections, one per field; fields count from 1.
        for (DWORD field = 1; field <= SetupGetFieldCount(&line); ++field) {
            const std::wstring target = Field(line, field);
            // The inner walk has its own context, so the outer one keeps its place in the DelReg
            // lines.
            INFCONTEXT entry;
            for (BOOL next = SetupFindFirstLineW(inf, target.c_str(), nullptr, &entry); next;
                 next = SetupFindNextLine(&entry, &entry)) {
                const std::wstring rootName = Field(entry, 1);
                HKEY root = _wcsicmp(rootName.c_str(), L"HKLM") == 0   ? HKEY_LOCAL_MACHINE
                            : _wcsicmp(rootName.c_str(), L"HKCR") == 0 ? HKEY_CLASSES_ROOT
                            : _wcsicmp(rootName.c_str(), L"HKCU") == 0 ? HKEY_CURRENT_USER
                                                                       : nullptr;
                // An entry with any other root name is skipped.
                if (!root)
                    continue;
                const std::wstring key = Field(entry, 2), value = Field(entry, 3);
                // Starting at 0 sends an entry without a flags field to the ordinary deletes
                // below.
                INT flags = 0;
                SetupGetIntField(&entry, 4, &flags);
                if (static_cast<DWORD>(flags) == kDeleteString) {
                    RemoveMultiString(root, key, value, Field(entry, 5));
                } else if (!value.empty()) {
                    HKEY handle;
                    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &handle) == ERROR_SUCCESS) {
                        RegDeleteValueW(handle, value.c_str());
                        RegCloseKey(handle);
                    }
                } else {
                    // Takes the key's subkeys and values along with it.
                    RegDeleteTreeW(root, key.c_str());
                }
            }
        }
    }
}

// Each DelService line: the service is deleted through the service manager.
DWORD ApplyDelService(HINF inf, const std::wstring& section) {
    // Holds the last failure; one service that can't be deleted doesn't stop the rest.
    DWORD result = ERROR_SUCCESS;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager)
        return GetLastError();
    INFCONTEXT line;
    for (BOOL more = SetupFindFirstLineW(inf, section.c_str(), L"DelService", &line); more;
         more = SetupFindNextMatchLineW(&line, L"DelService", &line)) {
        const std::wstring name = Field(line, 1);
        SC_HANDLE service = OpenServiceW(manager, name.c_str(), DELETE);
        if (!service) {
            if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST)
                result = GetLastError();
            continue;   // already gone is what removal wants
        }
        // A service already marked for deletion counts as done, since Windows removes it once its
        // open handles are closed.
        if (!DeleteService(service) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
            result = GetLastError();
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return result;
}

}  // namespace

// SetupAPI reads the INF; the DelReg and DelService lines are carried out
// here, the way the maker's components apply them.
DWORD ApplyRemovalInf(const std::wstring& infPath) {
    HINF inf = SetupOpenInfFileW(infPath.c_str(), nullptr, INF_STYLE_WIN4, nullptr);
    if (inf == INVALID_HANDLE_VALUE)
        return GetLastError();
#ifdef _WIN64
    const wchar_t* section = L"DefaultInstall.ntamd64";
#else
    const wchar_t* section = L"DefaultInstall.ntx86";
#endif
    ApplyDelReg(inf, section);
    // Services are listed in a section of their own, named after the install section, such as
    // "DefaultInstall.ntamd64.Services".
    const DWORD result = ApplyDelService(inf, std::wstring(section) + L".Services");
    SetupCloseInfFile(inf);
    return result;
}

}  // namespace Halvex
