/*
 * Removes filter drivers by taking them out of the registry's filter lists, running a setup
 * library or program on their INF file, disabling the service and queueing the driver file for
 * deletion at the next start. UninstallVersionedDriver runs these steps in that order and goes on
 * only while they succeed. UninstallDriver picks library or program by the mode word. The setup
 * folder, mode word and log switch are shared by the whole process, so folder and mode must be set
 * before an uninstall. Failures travel as Windows error codes.
 */
#include "inst_supp/inst_drv/inst_drv.h"

#include <cstring>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "inst_supp/inst_drv/log_file.h"

namespace InstSupp {

namespace {

// The setup classes of volumes and disks. Their UpperFilters and LowerFilters values name the
// filter services that Windows loads around the devices of the class.
const char kVolumeClassKey[] = "System\\CurrentControlSet\\Control\\Class\\{71a27cdd-812a-11d0-bec7-08002be2092f}";
const char kDiskClassKey[] = "System\\CurrentControlSet\\Control\\Class\\{4d36e967-e325-11ce-bfc1-08002be10318}";
const char kProductDriverKey[] = "Software\\Corvane\\";
const char kServicesKey[] = "System\\CurrentControlSet\\Services\\";
const wchar_t kSessionManagerKey[] = L"System\\CurrentControlSet\\Control\\Session Manager\\";
// Windows works through this list of source and target pairs early at the next start; an empty
// target means that the source is deleted.
const wchar_t kPendingRenames[] = L"PendingFileRenameOperations";
const char kMounterFilter[] = "pvmounter";
const char kMounterDescription[] = "Corvane Backup Archive Explorer";

// Process-wide state.
CRITICAL_SECTION* LibraryLock() {
    // Set up on first use, with call_once guarding against two threads arriving together. It is
    // not deleted, so it stays usable until the process ends.
    static CRITICAL_SECTION lock;
    static std::once_flag once;
    std::call_once(once, [] { InitializeCriticalSection(&lock); });
    return &lock;
}

// Holds the library lock for a scope, so early returns release it too. A critical section lets its
// owning thread enter again, so nested use does not block.
struct Locked {
    Locked() { EnterCriticalSection(LibraryLock()); }
    ~Locked() { LeaveCriticalSection(LibraryLock()); }
};

std::wstring g_setupFolder;
uint32_t g_mode = kModeSetupDll;
// Read without the lock. Procedures with a log parameter set it, and it then stays in force for
// those without one, such as GetMode and LoadSetupDll.
volatile bool g_logSwitch = false;

// The high bit of GetVersion is set on the Windows 9x family and clear on NT.
bool IsNtFamily() { return (GetVersion() & 0x80000000u) == 0; }

DWORD MajorVersion() {
    OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof info;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // A failed query answers 0, which makes IsNt5OrLater false, and the registry steps that depend
    // on it are then skipped.
    if (!GetVersionExW(&info))
        return 0;
#pragma GCC diagnostic pop
    return info.dwMajorVersion;
}

bool IsNt5OrLater() { return IsNtFamily() && MajorVersion() >= 5; }

// KEY_WOW64_64KEY on Windows 5.1 and later.
REGSAM View64() {
    OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof info;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!GetVersionExW(&info))
        return 0;
#pragma GCC diagnostic pop
    // 5.0 gives 0, while 5.1 and 6.0 give the flag. Without it a 32-bit process on 64-bit Windows
    // is redirected to the 32-bit view of the Software key.
    return (info.dwMajorVersion > 5 || (info.dwMajorVersion == 5 && info.dwMinorVersion >= 1)) ? KEY_WOW64_64KEY : 0;
}

// Copies byte by byte, without a code page, so it suits plain ASCII names. The cast through
// unsigned char keeps byte 0xE9 at 0x00E9 instead of extending its sign. Null gives an empty
// string.
std::wstring Widen(const char* text) {
    std::wstring out;
    for (const char* p = text; p && *p; ++p)
        out += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    return out;
}

std::wstring AnsiToWide(const std::string& text) {
    // The length -1 makes the size include the final NUL: "abc" gives 4, and the resize below cuts
    // the result back to 3 characters.
    const int size = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    if (size <= 0)
        return std::wstring();
    std::wstring out(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &out[0], size);
    out.resize(static_cast<size_t>(size) - 1);
    return out;
}

// Characters outside the ANSI code page are replaced, so the result may not name the same file. It
// is used only on the branches for Windows 9x, where the narrow functions are called.
std::string WideToAnsi(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return std::string();
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, &out[0], size, nullptr, nullptr);
    out.resize(static_cast<size_t>(size) - 1);
    return out;
}

// ---- the log record of one procedure -----------------------------------------

template <typename... Args>
void LogLine(const char* format, Args... args) {
    // Tested first, so that LogFile::Instance is not reached while logging is off.
    if (!g_logSwitch)
        return;
    LogFile& log = LogFile::Instance();
    log.Indent();
    log.EndLine(format, args...);
}

// The caller passes its own line number, because __LINE__ in here would point at this function.
void LogStart(int line, const char* name) {
    if (!g_logSwitch)
        return;
    LogLine("");
    LogFile& log = LogFile::Instance();
    log.SourcePrefix(__FILE__, line);
    log.TimePrefix();
    log.EndLine("");
    LogLine("Procedure Started: \"%s\"", name);
}

void LogParameters() { LogLine("with next parameters:"); }
void LogEnd() { LogLine(""); }

DWORD DeleteKeyInView(HKEY root, const char* subKey, REGSAM view) {
    using Function = LONG(WINAPI*)(HKEY, LPCWSTR, REGSAM, DWORD);
    // Looked up once at run time, since older Windows versions lack RegDeleteKeyExW and a fixed
    // import would keep the module from loading there.
    static Function deleteKeyEx = [] {
        HMODULE advapi = GetModuleHandleW(L"advapi32.dll");
        FARPROC found = advapi ? GetProcAddress(advapi, "RegDeleteKeyExW") : nullptr;
        return reinterpret_cast<Function>(reinterpret_cast<void*>(found));
    }();
    const std::wstring name = Widen(subKey);
    // The fallback has no view parameter and deletes in the process's default view. Neither
    // function deletes a key that still has subkeys.
    return deleteKeyEx ? deleteKeyEx(root, name.c_str(), view, 0) : RegDeleteKeyW(root, name.c_str());
}

std::string Decimal(uint32_t value) {
    // The largest value, 4294967295, needs ten digits and a NUL.
    char text[16];
    snprintf(text, sizeof text, "%u", value);
    return text;
}

// The version digits of a versioned name ("" for none).
std::string VersionDigits(const char* shortName, uint32_t& version) {
    // Older systems get no digits, and version is left as it came, even when it is 0.
    if (!IsNt5OrLater())
        return std::string();
    // Zero asks for the installed version. It is written back through the reference, so that
    // GetVersionedDriverBinary can see whether the answer was kNoVersion.
    if (version == 0)
        version = GetInstalledDriverVersion(shortName);
    // Still 0 means not installed, and kNoVersion means installed without a version; both leave
    // the bare name. Version 120 gives "120", so "frzman" becomes "frzman120".
    if (version == 0 || version == kNoVersion)
        return std::string();
    return Decimal(version);
}

}  // namespace

void SetSetupDllPath(const std::wstring& folder) {
    Locked lock;
    g_setupFolder = folder;
}

std::wstring GetSetupDllPath() {
    Locked lock;
    // The separator is added to the stored folder, so it is added once: "D:\Setup" becomes
    // "D:\Setup\". An empty folder stays empty, because a lone backslash would point at the root
    // of the current drive.
    if (!g_setupFolder.empty() && g_setupFolder.back() != L'\\' && g_setupFolder.back() != L'/')
        g_setupFolder += L'\\';
    LogStart(__LINE__, "GetSetupDllPath");
    LogLine("Procedure \"%s\" was returned with value %ls", "GetSetupDllPath", g_setupFolder.c_str());
    LogEnd();
    return g_setupFolder;
}

uint32_t GetMode() {
    uint32_t mode;
    {
        // The lock covers only the read; logging happens after it is released.
        Locked lock;
        mode = g_mode;
    }
    LogStart(__LINE__, "GetMode");
    LogLine("Procedure \"%s\" was returned with value %u", "GetMode", mode);
    LogEnd();
    return mode;
}

void SetSetupDllMode() { SetModeWord(kModeSetupDll); }
void SetHalvexAppMode() { SetModeWord(kModeHalvexApp); }

void SetModeWord(uint32_t mode) {
    Locked lock;
    g_mode = mode;
}

bool GetLogSwitch() { return g_logSwitch; }

DWORD LoadSetupDll(HMODULE* dll) {
    LogStart(__LINE__, "LoadSetupDll");
    LogParameters();
    // The handle is read here before anything is loaded, so the caller must have initialised it.
    LogLine("  %s = %u", "Dll", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(*dll)));
    std::wstring path = GetSetupDllPath();
    wchar_t saved[MAX_PATH + 1] = {};
    bool restore = false;
    if (IsNtFamily()) {
        // With a full path, LOAD_WITH_ALTERED_SEARCH_PATH makes the loader look for the library's
        // own imports in the library's folder, so the current directory need not change.
        path += L"halvex.dll";
    } else {
        if (!path.empty()) {
            // Here the setup folder becomes the current directory for the time of the load. The
            // old one must be saved first; if either call fails, the procedure ends and the
            // caller's handle stays as it was.
            if (!GetCurrentDirectoryW(MAX_PATH, saved) || !SetCurrentDirectoryW(path.c_str())) {
                const DWORD error = GetLastError();
                LogLine("Procedure \"%s\" was returned with value %u", "LoadSetupDll", error);
                return error;
            }
            restore = true;
        }
        path += L"halvex9x.dll";
    }
    *dll = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    // The error is read before the directory is restored and the log written, as either may
    // overwrite it.
    const DWORD result = *dll ? ERROR_SUCCESS : GetLastError();
    if (restore)
        SetCurrentDirectoryW(saved);
    LogLine("Procedure \"%s\" was returned with value %u", "LoadSetupDll", result);
    LogParameters();
    LogLine("  %s = %u", "Dll", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(*dll)));
    LogEnd();
    return result;
}

DWORD InvokeHalvexApp(const std::wstring& parameters) {
    LogStart(__LINE__, "InvokeHalvexApp");
    LogParameters();
    LogLine("  %s = %ls", "Parameters", parameters.c_str());
    // The quotes keep a folder with spaces together as one program name, since CreateProcessW gets
    // no separate application name and takes the program from this line.
    std::wstring commandLine = L"\"" + GetSetupDllPath() + (IsNtFamily() ? L"halvexapp.exe" : L"halvexapp9x.exe") +
                               L"\" " + parameters;
    // CreateProcessW may write into its command line, so it gets a writable copy ending in NUL.
    std::vector<wchar_t> buffer(commandLine.begin(), commandLine.end());
    buffer.push_back(L'\0');
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE | CREATE_NEW_PROCESS_GROUP,
                        nullptr, nullptr, &startup, &process)) {
        const DWORD error = GetLastError();
        LogLine("Procedure \"%s\" was returned with value %u", "InvokeHalvexApp", error);
        return error;
    }
    DWORD result = ERROR_SUCCESS;
    // Waits without a time limit; a program that does not end holds the caller here.
    if (WaitForSingleObject(process.hProcess, INFINITE) == WAIT_FAILED) {
        result = GetLastError();
    } else {
        DWORD exitCode = 0;
        // The exit code is returned as the result, so a caller cannot tell it from a Windows error
        // with the same number.
        result = GetExitCodeProcess(process.hProcess, &exitCode) ? exitCode : GetLastError();
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    LogLine("Procedure \"%s\" was returned with value %u", "InvokeHalvexApp", result);
    LogEnd();
    return result;
}

DWORD GetInfName(const std::wstring& inInfName, std::wstring& outInfName) {
    LogStart(__LINE__, "GetInfName");
    LogParameters();
    LogLine("  %s = %ls", "InInfName", inInfName.c_str());
    LogLine("  %s = %ls", "OutInfName", outInfName.c_str());
    DWORD result = ERROR_SUCCESS;
    // NT takes the long name as it is. Windows 9x gets the short 8.3 path, which can be found only
    // for an existing file; on failure the output keeps its old value.
    if (IsNtFamily()) {
        outInfName = inInfName;
    } else {
        char shortPath[MAX_PATH + 1] = {};
        if (GetShortPathNameA(WideToAnsi(inInfName).c_str(), shortPath, MAX_PATH))
            outInfName = AnsiToWide(shortPath);
        else
            result = GetLastError();
    }
    LogLine("Procedure \"%s\" was returned with value %u", "GetInfName", result);
    LogParameters();
    LogLine("  %s = %ls", "OutInfName", outInfName.c_str());
    LogEnd();
    return result;
}

DWORD UninstallDriver(const char* deviceDescription, uint16_t instance, const std::wstring& infName, bool log) {
    // Set before the first log line, so the parameter already governs this record and those of the
    // procedures called below.
    g_logSwitch = log;
    LogStart(__LINE__, "UninstallDriver");
    LogParameters();
    LogLine("  %s = %s", "DeviceDescription", deviceDescription);
    LogLine("  %s = %hd", "Instance", static_cast<int>(instance));
    LogLine("  %s = %ls", "InfName", infName.c_str());
    std::wstring resolved;
    // A failure here ends the procedure before any setup component is started.
    DWORD result = GetInfName(infName, resolved);
    if (result == ERROR_SUCCESS) {
        const uint32_t mode = GetMode();
        if (mode == kModeSetupDll) {
            HMODULE dll = nullptr;
            result = LoadSetupDll(&dll);
            if (result == ERROR_SUCCESS) {
                FARPROC entry = GetProcAddress(dll, "UninstallDriver");
                if (!entry) {
                    // The error is taken before FreeLibrary below can change it.
                    result = GetLastError();
                } else if (IsNtFamily()) {
                    using Function = DWORD(WINAPI*)(const char*, unsigned short, const wchar_t*, BYTE);
                    result = reinterpret_cast<Function>(reinterpret_cast<void*>(entry))(
                        deviceDescription, instance, resolved.c_str(), static_cast<BYTE>(log));
                } else {
                    using Function = DWORD(WINAPI*)(const char*, unsigned short, const char*, BYTE);
                    // Kept in a named variable so that the pointer handed to the library stays
                    // valid during the call.
                    const std::string narrow = WideToAnsi(resolved);
                    result = reinterpret_cast<Function>(reinterpret_cast<void*>(entry))(
                        deviceDescription, instance, narrow.c_str(), static_cast<BYTE>(log));
                }
            }
            // The library is loaded anew for each uninstall and given back on success and failure
            // alike.
            if (dll)
                FreeLibrary(dll);
        } else if (mode == kModeHalvexApp) {
            // Without a description or logging, instance 0 and "C:\a.inf" give /uninstall:
            // /instance:0 /inf-name:"C:\a.inf" followed by a space.
            std::wstring arguments = L"/uninstall: ";
            if (deviceDescription)
                arguments += L"/descr:\"" + Widen(deviceDescription) + L"\" ";
            arguments += L"/instance:" + std::to_wstring(instance) + L" ";
            arguments += L"/inf-name:\"" + resolved + L"\" ";
            if (log)
                arguments += L" /log";
            result = InvokeHalvexApp(arguments);
            // The program's answer that no more items were found means nothing was left to remove.
            // Only this branch turns it into 0; the library's result is returned unchanged.
            if (result == ERROR_NO_MORE_ITEMS)
                result = ERROR_SUCCESS;
        } else {
            result = ERROR_INVALID_PARAMETER;
        }
    }
    LogLine("Procedure \"%s\" was returned with value %u", "UninstallDriver", result);
    LogEnd();
    return result;
}

// Answers the Build value from the product key, kNoVersion when only a service key exists, and 0
// when neither is found.
uint32_t GetInstalledDriverVersion(const char* shortDriverName) {
    LogStart(__LINE__, "GetInstalledDriverVersion");
    LogParameters();
    LogLine("  %s = %s", "ShortDriverName", shortDriverName);
    uint32_t version = 0;
    HKEY key;
    std::string name = std::string(kProductDriverKey) + (shortDriverName ? shortDriverName : "");
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, name.c_str(), 0, KEY_QUERY_VALUE | View64(), &key) == ERROR_SUCCESS) {
        DWORD type = 0, value = 0, size = sizeof value;
        // Only a four-byte REG_DWORD is accepted. A stored 0 counts as no version and leads on to
        // the service key.
        if (RegQueryValueExA(key, "Build", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
            type == REG_DWORD && size == 4)
            version = value;
        RegCloseKey(key);
    }
    if (version == 0) {
        name = std::string(kServicesKey) + (shortDriverName ? shortDriverName : "");
        // No view flag is needed here, as the System key is not redirected for 32-bit processes.
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, name.c_str(), 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
            version = kNoVersion;
            RegCloseKey(key);
        }
    }
    LogLine("Procedure \"%s\" was returned with value %u", "GetInstalledDriverVersion", version);
    LogEnd();
    return version;
}

// The version is a copy, so a number that VersionDigits finds for 0 does not reach the caller.
std::string GetVersionedDriverService(const char* shortDriverName, uint32_t version, bool log) {
    g_logSwitch = log;
    LogStart(__LINE__, "GetVersionedDriverService");
    LogParameters();
    LogLine("  %s = %s", "ShortDriverName", shortDriverName);
    LogLine("  %s = %u", "Version", version);
    const std::string service = std::string(shortDriverName ? shortDriverName : "") +
                                VersionDigits(shortDriverName, version);
    LogLine("Procedure \"%s\" was returned with value %s", "GetVersionedDriverService", service.c_str());
    LogEnd();
    return service;
}

std::wstring GetVersionedDriverBinary(const char* shortDriverName, const char* binaryBase, uint32_t version,
                                      bool log) {
    g_logSwitch = log;
    LogStart(__LINE__, "GetVersionedDriverBinary");
    LogParameters();
    LogLine("  %s = %s", "ShortDriverName", shortDriverName);
    LogLine("  %s = %s", "BinaryBase", binaryBase);
    LogLine("  %s = %u", "Version", version);
    // Must come before the file name is built, because it replaces a version of 0 with the one
    // found, and the name depends on that.
    const std::string digits = VersionDigits(shortDriverName, version);
    std::wstring path;
    wchar_t windows[MAX_PATH + 1] = {};
    // If the Windows folder cannot be read, the path comes back empty.
    if (GetWindowsDirectoryW(windows, MAX_PATH)) {
        path = windows;
        path += L"\\System32\\drivers\\";
        // A driver without a version has its short name as file name, others the binary base with
        // digits: "frzman" and "fzman" give frzman.sys for kNoVersion and fzman120.sys for version
        // 120.
        path += Widen(version == kNoVersion ? shortDriverName : binaryBase);
        path += Widen(digits.c_str());
        path += L".sys";
    }
    LogLine("Procedure \"%s\" was returned with value %ls", "GetVersionedDriverBinary", path.c_str());
    LogEnd();
    return path;
}

DWORD UninstallVersionedDriver(const char* shortDriverName, const char* binaryBase, const std::wstring& delInfName,
                               uint32_t version, bool log) {
    g_logSwitch = log;
    LogStart(__LINE__, "UninstallVersionedDriver");
    LogParameters();
    LogLine("  %s = %s", "ShortDriverName", shortDriverName);
    LogLine("  %s = %s", "BinaryBase", binaryBase);
    LogLine("  %s = %ls", "DelInfName", delInfName.c_str());
    LogLine("  %s = %u", "Version", version);
    const std::string service = GetVersionedDriverService(shortDriverName, version, log);
    DWORD result = ERROR_SUCCESS;
    if (IsNt5OrLater()) {
        // Only for a driver without a version is the product key removed here; with a version
        // given it stays.
        if (version == kNoVersion)
            result = DeleteKeyInView(HKEY_LOCAL_MACHINE, (std::string(kProductDriverKey) + shortDriverName).c_str(),
                                     View64());
        // The service leaves the filter lists before the driver is uninstalled, because devices of
        // a class fail to start when a listed filter cannot be loaded.
        const char* lists[4][2] = {{kVolumeClassKey, "UpperFilters"}, {kDiskClassKey, "UpperFilters"},
                                   {kVolumeClassKey, "LowerFilters"}, {kDiskClassKey, "LowerFilters"}};
        for (auto& list : lists) {
            // The first failure ends the loop and also keeps the steps below from running, so the
            // driver is not removed while a list may still name it.
            if (result != ERROR_SUCCESS)
                break;
            result = RemoveFromStringList(HKEY_LOCAL_MACHINE, list[0], list[1], service.c_str(), false);
        }
    }
    if (result == ERROR_SUCCESS) {
        std::wstring inf = delInfName;
        if (version != kNoVersion) {
            // The INF file names the driver by its short name, so a copy is made with the
            // versioned service name: "frzman" in quotes becomes "frzman120" in quotes. The quotes
            // keep longer names that contain the short one from matching. The original file is not
            // changed.
            inf = delInfName + L".tmp";
            const std::string quotedName = "\"" + std::string(shortDriverName) + "\"";
            const std::string quotedService = "\"" + service + "\"";
            result = ReplaceInTextFile(delInfName, inf, quotedName.c_str(), quotedService.c_str());
        }
        if (result == ERROR_SUCCESS)
            result = UninstallDriver(nullptr, 0, inf, log);
        if (result == ERROR_SUCCESS) {
            // Runs after the setup component, so that its own handling of the service comes first.
            result = SetServiceStart(service.c_str());
            // A setup library that removed the service outright has done
            // more than disabling it would; that is no failure.
            if (result == ERROR_FILE_NOT_FOUND)
                result = ERROR_SUCCESS;
        }
        if (result == ERROR_SUCCESS) {
            const std::wstring source =
                L"\\??\\" + GetVersionedDriverBinary(shortDriverName, binaryBase, version, log);
            result = AddPendingFileRename(HKEY_LOCAL_MACHINE, kSessionManagerKey, kPendingRenames, source.c_str(), L"");
        }
    }
    LogLine("Procedure \"%s\" was returned with value %u", "UninstallVersionedDriver", result);
    LogEnd();
    return result;
}

// With kNoVersion the product key is deleted, the INF file is used as it is, and the file queued
// for deletion is frzman.sys.
DWORD UninstallSnapshotFilter(const std::wstring& infName, bool log) {
    return UninstallVersionedDriver("frzman", "fzman", infName, kNoVersion, log);
}

DWORD UninstallMounterFilter(const std::wstring& infName, bool log) {
    DWORD result = ERROR_SUCCESS;
    // This filter is taken out of one list only, the volumes' upper filters, and only at its first
    // occurrence.
    if (IsNt5OrLater())
        result = RemoveFromStringList(HKEY_LOCAL_MACHINE, kVolumeClassKey, "UpperFilters", kMounterFilter, true);
    if (result == ERROR_SUCCESS)
        result = UninstallDriver(kMounterDescription, 0, infName, log);
    // Plain success becomes 3010, so the caller learns that a restart is due; IsUninstallSuccess
    // accepts it. Other results pass unchanged.
    return result == ERROR_SUCCESS ? ERROR_SUCCESS_REBOOT_REQUIRED : result;
}

// Sets the service to disabled and marks it for deletion, rather than starting anything. A service
// without a key gives ERROR_FILE_NOT_FOUND, which UninstallVersionedDriver counts as success.
DWORD SetServiceStart(const char* serviceName) {
    HKEY key;
    const std::string name = std::string(kServicesKey) + (serviceName ? serviceName : "");
    DWORD result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, name.c_str(), 0, KEY_SET_VALUE | KEY_QUERY_VALUE, &key);
    if (result != ERROR_SUCCESS)
        return result;
    const DWORD disabled = SERVICE_DISABLED, one = 1;
    result = RegSetValueExA(key, "Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&disabled), sizeof disabled);
    // The deletion mark is written only once the service is disabled.
    if (result == ERROR_SUCCESS)
        result = RegSetValueExA(key, "DeleteFlag", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
    RegCloseKey(key);
    return result;
}

// Takes an entry out of a list of strings, comparing whole strings without regard to case. A
// missing key or value counts as success, since there is nothing to remove.
DWORD RemoveFromStringList(HKEY root, const char* subKey, const char* valueName, const char* entry, bool firstOnly) {
    HKEY key;
    DWORD result = RegOpenKeyExA(root, subKey, 0, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, &key);
    if (result == ERROR_SUCCESS) {
        DWORD type = 0, size = 0;
        // This first query asks only for type and size, so that the buffer can be made to fit.
        result = RegQueryValueExA(key, valueName, nullptr, &type, nullptr, &size);
        if (result == ERROR_SUCCESS && type == REG_MULTI_SZ && size > 0) {
            std::vector<char> list;
            // An exception must not leave the procedure, so failed memory becomes an error code
            // and the key is closed.
            try {
                list.assign(size + 2, '\0');   // two NULs past the end guard a list stored without them
            } catch (...) {
                RegCloseKey(key);
                return ERROR_NOT_ENOUGH_MEMORY;
            }
            DWORD got = size;
            // The second query reports the bytes really read; the value may have shrunk since the
            // first. One that grew fails with an error and is not written back cut short.
            result = RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(list.data()), &got);
            if (result == ERROR_SUCCESS) {
                size = got;
                size_t at = 0;
                // Removing "pvmounter" from "a", "pvmounter", "b" starts with 15 bytes. The match
                // at offset 2 is 9 characters long, so 10 bytes go with its NUL, and 5 remain:
                // both other strings and the final NUL.
                while (at < size && list[at] != '\0') {
                    const size_t length = strlen(&list[at]);
                    if (_stricmp(&list[at], entry) == 0) {
                        // Cut the string out by moving the rest down.
                        memmove(&list[at], &list[at + length + 1], list.size() - (at + length + 1));
                        size -= static_cast<DWORD>(length + 1);
                        if (firstOnly)
                            break;
                        // The offset stays, because the next string has just moved to it; stepping
                        // on would skip that string.
                        continue;
                    }
                    at += length + 1;
                }
                result = RegSetValueExA(key, valueName, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(list.data()),
                                        size);
            }
        } else if (result == ERROR_SUCCESS) {
            result = ERROR_SUCCESS;   // another type is left alone
        }
        RegCloseKey(key);
    }
    return result == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : result;
}

// The list is read, searched and written as UTF-16 with the wide registry
// functions: the value is shared with every other program that schedules a
// rename, and its entries (and the Windows folder in our own path) may hold
// characters that the ANSI code page cannot carry.
DWORD AddPendingFileRename(HKEY root, const wchar_t* subKey, const wchar_t* valueName, const wchar_t* source,
                           const wchar_t* target) {
    HKEY key;
    DWORD result = RegOpenKeyExW(root, subKey, 0, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, &key);
    if (result != ERROR_SUCCESS)
        return result;
    DWORD type = 0, size = 0;   // in bytes
    result = RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &size);
    // No value yet: one NUL stands for an empty list, and the read below is skipped because the
    // size does not exceed it.
    if (result == ERROR_FILE_NOT_FOUND) {
        size = sizeof(wchar_t);   // an empty list
    } else if (result != ERROR_SUCCESS) {
        RegCloseKey(key);
        return result;
    } else if (type != REG_MULTI_SZ) {
        RegCloseKey(key);
        return ERROR_INVALID_DATA;
    }
    std::wstring pair = std::wstring(source) + L'\0' + target + L'\0';
    std::vector<wchar_t> list;
    // Rounds up to whole units: 7 bytes give 4 units.
    const size_t units = (size + 1) / sizeof(wchar_t);   // an odd byte count keeps its last byte
    try {
        // Room for the old list, the new pair and the final NUL. The zero fill also stops wcslen
        // below when the stored list lacks its terminators.
        list.assign(units + pair.size() + 1, L'\0');
    } catch (...) {
        RegCloseKey(key);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    size_t used = 0;
    if (size > sizeof(wchar_t)) {
        DWORD got = static_cast<DWORD>(units * sizeof(wchar_t));
        result = RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(list.data()), &got);
        if (result != ERROR_SUCCESS) {
            RegCloseKey(key);
            return result;
        }
        used = got / sizeof(wchar_t);
    }
    // The list's strings end where the first empty string starts.
    size_t end = 0;
    // Steps over a source and its target together and tests for the end only where a source would
    // start, so an empty target does not end the list. With "s1", an empty target, "s2" and "t2",
    // the walk goes from 0 to 4 to 10 and stops there.
    while (end < used && list[end] != L'\0') {
        // Compares the whole pair with both NULs, and case counts. The same source with another
        // target is therefore no match, and a second run does not add a pair twice.
        if (end + pair.size() <= list.size() && wmemcmp(&list[end], pair.data(), pair.size()) == 0) {
            RegCloseKey(key);
            return ERROR_SUCCESS;   // the pair is already there
        }
        end += wcslen(&list[end]) + 1;   // source
        if (end < used)
            end += wcslen(&list[end]) + 1;   // target
    }
    if (end + pair.size() + 1 > list.size()) {
        RegCloseKey(key);
        return ERROR_INVALID_DATA;   // cannot happen: the walk stays inside the data read
    }
    // The pair starts on the list's old final NUL, and a new one is set after it. An empty list
    // plus a pair of 14 units is written as 15 units, or 30 bytes.
    wmemcpy(&list[end], pair.data(), pair.size());
    list[end + pair.size()] = L'\0';
    result = RegSetValueExW(key, valueName, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(list.data()),
                            static_cast<DWORD>((end + pair.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return result;
}

// Replaces text byte by byte, so the search finds nothing in a UTF-16 file. The source is read
// whole and closed before the target is opened.
DWORD ReplaceInTextFile(const std::wstring& source, const std::wstring& target, const char* search,
                        const char* replacement) {
    HANDLE in = CreateFileW(source.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Whatever kept the file from opening, the caller gets this one code.
    if (in == INVALID_HANDLE_VALUE)
        return ERROR_FILE_NOT_FOUND;
    std::string text;
    char block[4096];
    DWORD got = 0;
    BOOL ok;
    // A successful read of 0 bytes is the end of the file; ok tells it apart from a read error
    // after the loop.
    while ((ok = ReadFile(in, block, sizeof block, &got, nullptr)) && got)
        text.append(block, got);
    CloseHandle(in);
    if (!ok)
        return ERROR_READ_FAULT;
    const size_t searchLength = strlen(search);
    // An empty search text matches at every position and the loop would not end, so the text is
    // then copied unchanged.
    if (searchLength) {
        // Goes on behind the inserted text, so a replacement that contains the search text is not
        // replaced again.
        for (size_t at = text.find(search); at != std::string::npos;
             at = text.find(search, at + strlen(replacement))) {
            text.replace(at, searchLength, replacement);
        }
    }
    // CREATE_ALWAYS empties an existing target, such as a copy left by an earlier run.
    HANDLE out = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE)
        return ERROR_CANNOT_MAKE;
    DWORD written = 0;
    const BOOL wrote = WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(out);
    // A write that stored fewer bytes than asked counts as a failure too.
    return wrote && written == text.size() ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

}  // namespace InstSupp
