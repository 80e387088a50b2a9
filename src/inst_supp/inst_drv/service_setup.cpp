/*
 * Registers, queries, starts, stops and removes a background program through one of two back ends:
 * the service control manager, or a value under the RunServices registry key.
 * win_auto_service_setup chooses between them once, when it is built, and forwards each call to
 * the chosen one. Install and Remove first look for an existing entry and return 0 if there is
 * nothing to do; otherwise they return 0 or a Windows error code. Both back ends share the display
 * name and the binary path held by the common base.
 */
#include "inst_supp/inst_drv/service_setup.h"

#include <cstdio>
#include <vector>

#include "common/log_text.h"

#include "winsys/accounts.h"
#include "winsys/process_control.h"
#include "winsys/security.h"
#include "winsys/service_control.h"
#include "winsys/wow64.h"

namespace inst_drv {

namespace {

const char kRunServicesKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\RunServices";

// GetVersion leaves the top bit clear on NT-based systems and sets it on the Windows 9x line.
bool IsNt() { return (GetVersion() & 0x80000000u) == 0; }

std::wstring OrEmpty(const wchar_t* text) { return text ? text : L""; }

// Closes its handle at the end of the scope. Where a method declares manager and then service, the
// service is closed first. A returned GetLastError() is read before these destructors run, so
// closing cannot change it.
struct ScHandle {
    SC_HANDLE handle = nullptr;
    ~ScHandle() { if (handle) CloseServiceHandle(handle); }
};

struct KeyHandle {
    HKEY key = nullptr;
    ~KeyHandle() { if (key) RegCloseKey(key); }
};

// Creates the key when it is missing, so even the query methods can leave an empty key behind.
// Full access is requested, so a caller without write rights to this part of the registry gets an
// error here.
LONG OpenRunServices(KeyHandle& key) {
    return RegCreateKeyExA(HKEY_LOCAL_MACHINE, kRunServicesKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_ALL_ACCESS | Tool::g_Wow64ViewAccess, nullptr, &key.key, nullptr);
}

typedef BOOL(WINAPI* ChangeConfig2Fn)(SC_HANDLE, DWORD, LPVOID);

// Debug records of group 46 in the framework's log.
constexpr uint32_t kTraceGroup = 46;

void Trace(uint32_t number, const char* text) { Common::LogRecordA(Common::kLogDebug, kTraceGroup, number, text, nullptr, 0); }

// The format must hold exactly one %ld, for the error. Text beyond 127 characters is cut off.
void Trace(uint32_t number, const char* format, DWORD error) {
    char text[128];
    std::snprintf(text, sizeof text, format, long(error));
    Trace(number, text);
}

}  // namespace

win32_base_service_setup::win32_base_service_setup(const wchar_t* displayName, const wchar_t* binaryPath)
    : displayName_(OrEmpty(displayName)), binaryPath_(OrEmpty(binaryPath)) {}

std::wstring win32_base_service_setup::QuotedBinaryPath() const {
    if (binaryPath_.find(L' ') != std::wstring::npos) return L"\"" + binaryPath_ + L"\"";
    return binaryPath_;
}

nt_service_setup::nt_service_setup(const wchar_t* serviceName, const wchar_t* description, DWORD serviceType,
                                   DWORD startType, DWORD errorControl, const wchar_t* loadOrderGroup,
                                   const wchar_t* dependencies, const wchar_t* account, const wchar_t* password)
    : win32_base_service_setup(nullptr, nullptr),
      serviceName_(OrEmpty(serviceName)),
      description_(OrEmpty(description)),
      serviceType_(serviceType),
      startType_(startType),
      errorControl_(errorControl),
      loadOrderGroup_(OrEmpty(loadOrderGroup)),
      dependencies_(dependencies ? dependencies : L"/"),
      account_(OrEmpty(account)),
      password_(OrEmpty(password)) {
    // The service manager expects names that each end in a null, with one more null after the
    // last. "A/B/" becomes A, null, B, null, and c_str() supplies the final null, so the caller's
    // list has to end with a slash. A null argument becomes "/", which is an empty list.
    for (auto& c : dependencies_)
        if (c == L'/') c = L'\0';
}

// Asks for the same access as Install, so true means that Install can get past its first step.
bool nt_service_setup::CanManage() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return false;
    CloseServiceHandle(manager);
    return true;
}

DWORD nt_service_setup::Install() {
    // A service that already has this path, and passes the account check, is left as it is, even
    // if its start type or other settings differ from the ones held here.
    if (IsInstalled(false)) return 0;
    Trace(1, "nt_service_setup::Install in");
    ScHandle manager, service;
    if (!(manager.handle = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS))) {
        DWORD error = GetLastError();
        Trace(2, "OpenSCManager returned error %ld", error);
        return error;
    }
    std::wstring path = QuotedBinaryPath();
    // A null account makes CreateServiceW use LocalSystem, while ChangeServiceConfigW reads null
    // as "keep the present one". A null group likewise means none on creation and no change on
    // update.
    const wchar_t* account = account_.empty() ? nullptr : account_.c_str();
    const wchar_t* group = loadOrderGroup_.empty() ? nullptr : loadOrderGroup_.c_str();
    DWORD result = 0;
    service.handle = CreateServiceW(manager.handle, serviceName_.c_str(), displayName_.c_str(), SERVICE_ALL_ACCESS,
                                    serviceType_, startType_, errorControl_, path.c_str(), group, nullptr,
                                    dependencies_.c_str(), account, password_.c_str());
    if (!service.handle) {
        result = GetLastError();
        Trace(3, "CreateServiceW(...) returned error %ld", result);
        // The name exists but IsInstalled(false) did not accept it, for example because the path
        // is different. The service is then updated in place, and a successful update resets the
        // result to 0 so that the steps below also run.
        if (result == ERROR_SERVICE_EXISTS) {
            service.handle = OpenServiceW(manager.handle, serviceName_.c_str(), SERVICE_ALL_ACCESS);
            if (!service.handle) {
                result = GetLastError();
                Trace(4, "OpenServiceW(...) returned error %ld", result);
            } else if (!ChangeServiceConfigW(service.handle, serviceType_, startType_, errorControl_, path.c_str(),
                                             group, nullptr, dependencies_.c_str(), account, password_.c_str(),
                                             displayName_.c_str())) {
                result = GetLastError();
                Trace(5, "ChangeServiceConfigW(...) returned error %ld", result);
            } else {
                result = 0;
            }
        }
    }
    if (!result && !description_.empty()) {
        // Looked up at run time because the oldest NT versions lack this function, and a direct
        // import would keep the program from loading there. The static keeps the answer for later
        // calls. A missing function or a failed call does not alter the result.
        static ChangeConfig2Fn changeConfig2 = reinterpret_cast<ChangeConfig2Fn>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"advapi32"), "ChangeServiceConfig2W")));
        if (changeConfig2) {
            SERVICE_DESCRIPTIONW description = {&description_[0]};
            changeConfig2(service.handle, SERVICE_CONFIG_DESCRIPTION, &description);
        }
    }
    // A named account needs the right to log on as a service before the service can start under
    // it. The results of both calls are not looked at, so Install can return 0 although one of
    // them failed.
    if (!result && !account_.empty()) {
        Tool::GrantServiceAccess(serviceName_.c_str(), account_.c_str(), nullptr);
        Tool::AddAccountRight(L"SeServiceLogonRight", account_.c_str(), nullptr);
    }
    Trace(6, "nt_service_setup::Install out");
    return result;
}

// With anyPath the name alone decides. Otherwise the registered command line must equal the quoted
// path, ignoring case, so C:\My App\a.exe registered without quotes counts as not installed.
// Failing to open the manager or the service also gives false.
bool nt_service_setup::IsInstalled(bool anyPath) {
    ScHandle manager, service;
    // Access 0 still allows connecting, which is enough to open a service by name, so the query
    // does not need the rights that Install needs.
    if (!(manager.handle = OpenSCManagerA(nullptr, nullptr, 0))) return false;
    if (!(service.handle = OpenServiceW(manager.handle, serviceName_.c_str(), SERVICE_QUERY_CONFIG))) return false;
    if (anyPath) return true;
    QUERY_SERVICE_CONFIGW* config = nullptr;
    if (Tool::QueryServiceConfiguration(service.handle, &config) || !config) return false;
    bool answer = config->lpBinaryPathName && lstrcmpiW(config->lpBinaryPathName, QuotedBinaryPath().c_str()) == 0;
    if (answer && !account_.empty()) {
        // Starts as false, so if the call leaves it unset the service counts as not installed and
        // Install goes on to update it.
        bool allowed = false;
        Tool::ServiceAllowsAccount(serviceName_.c_str(),
                                   config->lpServiceStartName ? config->lpServiceStartName : L"", &allowed, nullptr);
        answer = allowed;
    }
    // The configuration block belongs to this method after the query and is released to the
    // process heap; `config` must not be used after this.
    HeapFree(GetProcessHeap(), 0, config);
    return answer;
}

bool nt_service_setup::IsRunning() {
    bool running = false;
    // A failed query counts as not running.
    return Tool::IsServiceRunning(serviceName_.c_str(), &running, nullptr) == 0 && running;
}

// Despite its name, the argument is used: it is passed on to StartServiceAndWait.
DWORD nt_service_setup::Start(DWORD unused) {
    return Tool::StartServiceAndWait(serviceName_.c_str(), unused, nullptr, 0, nullptr);
}

DWORD nt_service_setup::Stop(DWORD waitMode) { return Tool::StopServiceTree(serviceName_.c_str(), waitMode, nullptr); }

// A service that is not found counts as removed. DeleteService only marks the service; it
// disappears once it has stopped and its open handles are closed, and this method does not stop
// it.
DWORD nt_service_setup::Remove() {
    if (!IsInstalled(true)) return 0;
    ScHandle manager, service;
    if (!(manager.handle = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS))) return GetLastError();
    if (!(service.handle = OpenServiceW(manager.handle, serviceName_.c_str(), SERVICE_ALL_ACCESS)))
        return GetLastError();
    return DeleteService(service.handle) ? 0 : GetLastError();
}

DWORD nt_service_setup::GetDependents(std::list<std::wstring>& names, DWORD stateFilter) {
    names.clear();
    return Tool::EnumerateDependentServices(serviceName_.c_str(), names, stateFilter, nullptr);
}

// Opening the key is the whole test, and it creates the key if there was none.
bool w9x_service_setup::CanManage() {
    KeyHandle key;
    return OpenRunServices(key) == ERROR_SUCCESS;
}

DWORD w9x_service_setup::Install() { return InstallInReg(binaryPath_); }

// Stores the command line as a value named after the display name, so two programs with the same
// display name would overwrite each other. The path is a parameter, and the check and the write
// both use it instead of binaryPath_.
DWORD w9x_service_setup::InstallInReg(const std::wstring& binaryPath) {
    if (IsInstalledWithPath(binaryPath)) return 0;
    Trace(11, "w9x_service_setup::InstallInReg in");
    KeyHandle key;
    if (LONG error = OpenRunServices(key)) {
        Trace(12, "OpenServiceKey(...) returned error %ld", DWORD(error));
        return DWORD(error);
    }
    std::wstring quoted = binaryPath.find(L' ') != std::wstring::npos ? L"\"" + binaryPath + L"\"" : binaryPath;
    LONG result;
    // The wide registry calls do not work on Windows 9x, so that branch converts the name and the
    // data to the ANSI code page first.
    if (IsNt()) {
        RegDeleteValueW(key.key, displayName_.c_str());
        // The byte count includes the terminator: 8 characters give (8 + 1) * 2 = 18 bytes.
        // IsInstalledWithPath rejects data that does not end with it.
        result = RegSetValueExW(key.key, displayName_.c_str(), 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(quoted.c_str()),
                                DWORD((quoted.size() + 1) * sizeof(wchar_t)));
    } else {
        auto narrow = [](const std::wstring& text) {
            int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
            // The size from the first call already counts the terminator, so data.size() below
            // needs no + 1. If the conversion fails, the string still holds one null.
            std::string out(size_t(n > 0 ? n : 1), '\0');
            WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, &out[0], n, nullptr, nullptr);
            return out;   // with its terminator
        };
        std::string name = narrow(displayName_), data = narrow(quoted);
        RegDeleteValueA(key.key, name.c_str());
        result = RegSetValueExA(key.key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                                DWORD(data.size()));
    }
    if (result) Trace(13, "RegSetValueUni(...) returned error %ld", DWORD(result));
    Trace(14, "w9x_service_setup::InstallInReg out");
    return DWORD(result);
}

bool w9x_service_setup::IsInstalled(bool anyPath) { return IsInstalledWithPath(anyPath ? std::wstring() : binaryPath_); }

// An empty path means that any value under the display name will do. Otherwise the value must be a
// terminated REG_SZ equal to the path, quoted if it has a space, ignoring case.
bool w9x_service_setup::IsInstalledWithPath(const std::wstring& path) {
    KeyHandle key;
    if (OpenRunServices(key)) return false;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key.key, displayName_.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
    if (path.empty()) return true;
    // `size` is in bytes but is used here as a count of characters, so the buffer is larger than
    // needed and its last element stays zero. For 18 bytes it has 19 elements, 36 bytes are
    // offered, and the second query sets `bytes` back to 18.
    std::vector<wchar_t> data(size + 1, L'\0');
    DWORD bytes = size * 2;
    if (RegQueryValueExW(key.key, displayName_.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                         &bytes) != ERROR_SUCCESS)
        return false;
    size_t units = bytes / 2;
    // With 18 bytes there are 9 units, and data[8] must be the null.
    if (type != REG_SZ || units == 0 || data[units - 1] != L'\0') return false;
    std::wstring quoted = path.find(L' ') != std::wstring::npos ? L"\"" + path + L"\"" : path;
    return _wcsicmp(data.data(), quoted.c_str()) == 0;
}

bool w9x_service_setup::IsRunning() {
    bool running = false;
    Tool::IsRegisteredProgramRunning(kRunServicesKey, displayName_.c_str(), &running);
    return running;
}

DWORD w9x_service_setup::Start(DWORD unused) {
    return Tool::StartRegisteredProgram(kRunServicesKey, displayName_.c_str(), unused, nullptr, nullptr);
}

// The wait mode has no effect in this back end.
DWORD w9x_service_setup::Stop(DWORD) { return Tool::StopRegisteredProgram(kRunServicesKey, displayName_.c_str()); }

// An absent value counts as removed. Only the registration goes; a running program is not stopped.
DWORD w9x_service_setup::Remove() {
    if (!IsInstalled(true)) return 0;
    KeyHandle key;
    if (LONG error = OpenRunServices(key)) return DWORD(error);
    return DWORD(RegDeleteValueW(key.key, displayName_.c_str()));
}

// A RunServices value records no dependencies, so the list is emptied and the call succeeds.
DWORD w9x_service_setup::GetDependents(std::list<std::wstring>& names, DWORD) {
    names.clear();
    return 0;
}

// The display name and path go straight to the common base, because nt_service_setup's own
// constructor gives it only nulls. A virtual base is initialised by the most derived class, so the
// values passed here are the ones that count.
win_auto_service_setup::win_auto_service_setup(const wchar_t* serviceName, const wchar_t* displayName,
                                               const wchar_t* binaryPath, const wchar_t* description,
                                               DWORD serviceType, DWORD startType, DWORD errorControl,
                                               const wchar_t* loadOrderGroup, const wchar_t* dependencies,
                                               const wchar_t* account, const wchar_t* password)
    : win32_base_service_setup(displayName, binaryPath),
      nt_service_setup(serviceName, description, serviceType, startType, errorControl, loadOrderGroup, dependencies,
                       account, password),
      w9x_service_setup(),
      nt_(IsNt()) {}

// The class names in front of the calls are required here and below: a plain CanManage() would
// find this class's own method and call itself without end.
bool win_auto_service_setup::CanManage() { return nt_ ? nt_service_setup::CanManage() : w9x_service_setup::CanManage(); }
DWORD win_auto_service_setup::Install() { return nt_ ? nt_service_setup::Install() : w9x_service_setup::Install(); }
bool win_auto_service_setup::IsInstalled(bool anyPath) {
    return nt_ ? nt_service_setup::IsInstalled(anyPath) : w9x_service_setup::IsInstalled(anyPath);
}
bool win_auto_service_setup::IsRunning() { return nt_ ? nt_service_setup::IsRunning() : w9x_service_setup::IsRunning(); }
DWORD win_auto_service_setup::Start(DWORD unused) {
    return nt_ ? nt_service_setup::Start(unused) : w9x_service_setup::Start(unused);
}
DWORD win_auto_service_setup::Stop(DWORD waitMode) {
    return nt_ ? nt_service_setup::Stop(waitMode) : w9x_service_setup::Stop(waitMode);
}
DWORD win_auto_service_setup::Remove() { return nt_ ? nt_service_setup::Remove() : w9x_service_setup::Remove(); }
DWORD win_auto_service_setup::GetDependents(std::list<std::wstring>& names, DWORD stateFilter) {
    return nt_ ? nt_service_setup::GetDependents(names, stateFilter) : w9x_service_setup::GetDependents(names, stateFilter);
}

}  // namespace inst_drv
