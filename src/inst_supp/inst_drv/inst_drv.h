// The installer-support library: uninstalls the product's filter drivers
// through the maker's setup library ("halvex.dll", export "UninstallDriver")
// or setup program ("halvexapp.exe" "/uninstall:").  Every procedure returns
// a Windows error code (0 success) or a value and never raises; with the log
// switch on each one records its start, parameters and result.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace InstSupp {

constexpr uint32_t kModeSetupDll = 1;
constexpr uint32_t kModeHalvexApp = 2;
constexpr uint32_t kNoVersion = 0xFFFFFFFF;   // installed without a version

// The folder that holds the setup components.  The cleanup steps set it to
// the private folder they extract the components into, so that the library
// and the program are used by full path and never found by a search.
void SetSetupDllPath(const std::wstring& folder);
std::wstring GetSetupDllPath();   // with a final "\" unless empty
uint32_t GetMode();
void SetSetupDllMode();
void SetHalvexAppMode();
// For tests: any mode word (other values make UninstallDriver fail with 87).
void SetModeWord(uint32_t mode);
bool GetLogSwitch();

DWORD LoadSetupDll(HMODULE* dll);
DWORD InvokeHalvexApp(const std::wstring& parameters);
DWORD GetInfName(const std::wstring& inInfName, std::wstring& outInfName);
DWORD UninstallDriver(const char* deviceDescription, uint16_t instance, const std::wstring& infName, bool log);
uint32_t GetInstalledDriverVersion(const char* shortDriverName);
std::string GetVersionedDriverService(const char* shortDriverName, uint32_t version, bool log);
std::wstring GetVersionedDriverBinary(const char* shortDriverName, const char* binaryBase, uint32_t version, bool log);
DWORD UninstallVersionedDriver(const char* shortDriverName, const char* binaryBase, const std::wstring& delInfName,
                               uint32_t version, bool log);

// The entry points of the cleanup steps.
DWORD UninstallMounterFilter(const std::wstring& infName, bool log);
DWORD UninstallSnapshotFilter(const std::wstring& infName, bool log);

DWORD SetServiceStart(const char* serviceName);
DWORD RemoveFromStringList(HKEY root, const char* subKey, const char* valueName, const char* entry, bool firstOnly);
// Appends the pair (source, target) to a REG_MULTI_SZ list of renames unless
// it is there already; UTF-16 throughout.
DWORD AddPendingFileRename(HKEY root, const wchar_t* subKey, const wchar_t* valueName, const wchar_t* source,
                           const wchar_t* target);
DWORD ReplaceInTextFile(const std::wstring& source, const std::wstring& target, const char* search,
                        const char* replacement);

// Results the cleanup steps count as success: 0, 3010 and 259.
inline bool IsUninstallSuccess(DWORD result) {
    return result == ERROR_SUCCESS || result == ERROR_SUCCESS_REBOOT_REQUIRED || result == ERROR_NO_MORE_ITEMS;
}

}  // namespace InstSupp
