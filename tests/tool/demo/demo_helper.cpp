// Seeds and inspects the demonstration machine inside a Wine prefix.
//
//   wzt_demo_helper seed <items>          creates every item of the list
//   wzt_demo_helper check <items> gone    prints each item still present
//   wzt_demo_helper check <items> present prints each item missing
//   wzt_demo_helper sleep                 waits for ever (a product process)
//   wzt_demo_helper service <name> [refuse-stop]   runs as that service
//
// Fields other than those of values may name environment variables
// (%ProgramData%, ...).
// An item list holds one item per line, fields separated by tabs; blank
// lines and lines starting with '#' are skipped:
//   key      <view> <root> <path>                    view: 64, 32 or 0 (default)
//   value    <view> <root> <path> <name> <type> <data>   type: sz, expand, dword
//   user     <name> [protected]      (through netapi32: the test stand-in)
//   group    <name> [protected]
//   dir      <path>
//   file     <path> [readonly]
//   shortcut <link path> <target>
//   service  <name> <display name> [stopped|running|refuse-stop|driver]
//                                    (driver: a kernel driver entry, never started)
//   multipiece <view> <root> <path> <name> <entry>   one string of a REG_MULTI_SZ
//                                    value (seeding appends it; exact case)
//   process  <image name>            (a copy of this program, left sleeping)
//   pathpiece <folder>               (a piece of HKCU\Environment "Path"; check only)
//   pending  <path>                  (a pending delete-at-restart of the path; check only)
#include <windows.h>
#include <lm.h>
#include <objbase.h>
#include <psapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::wstring Widen(const std::string& utf8) {
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), int(utf8.size()), nullptr, 0);
    std::wstring out(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), int(utf8.size()), &out[0], n);
    return out;
}

std::string Narrow(const std::wstring& text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), int(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

// The fields of a line; %NAME% is expanded except in the lines of values,
// whose data may hold such names literally (REG_EXPAND_SZ).
std::vector<std::wstring> Fields(const std::string& line) {
    std::vector<std::wstring> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t')) fields.push_back(Widen(field));
    if (!fields.empty() && fields[0] == L"value") return fields;
    for (auto& f : fields) {
        wchar_t expanded[4096];
        DWORD n = ExpandEnvironmentStringsW(f.c_str(), expanded, 4096);
        if (n > 0 && n <= 4096) f = expanded;
    }
    return fields;
}

HKEY Root(const std::wstring& name) {
    if (name == L"HKLM") return HKEY_LOCAL_MACHINE;
    if (name == L"HKCU") return HKEY_CURRENT_USER;
    if (name == L"HKCR") return HKEY_CLASSES_ROOT;
    return nullptr;
}

REGSAM View(const std::wstring& view) {
    if (view == L"64") return KEY_WOW64_64KEY;
    if (view == L"32") return KEY_WOW64_32KEY;
    return 0;
}

std::wstring Field(const std::vector<std::wstring>& f, size_t i) { return i < f.size() ? f[i] : std::wstring(); }

std::wstring ThisProgram() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

const wchar_t kAccountStore[] = L"System\\WztStandins\\Netapi32";

bool KeyExists(const std::vector<std::wstring>& f) {
    HKEY key;
    if (RegOpenKeyExW(Root(f[2]), f[3].c_str(), 0, KEY_READ | View(f[1]), &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

bool ValueExists(const std::vector<std::wstring>& f) {
    HKEY key;
    if (RegOpenKeyExW(Root(f[2]), f[3].c_str(), 0, KEY_READ | View(f[1]), &key) != ERROR_SUCCESS) return false;
    bool found = RegQueryValueExW(key, f[4].c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return found;
}

bool AccountExists(const wchar_t* kind, const std::wstring& name) {
    HKEY key;
    std::wstring path = std::wstring(kAccountStore) + L"\\" + kind + L"\\" + name;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

bool ProcessRunning(const std::wstring& image) {
    std::vector<DWORD> ids(4096);
    DWORD bytes = 0;
    if (!EnumProcesses(ids.data(), DWORD(ids.size() * sizeof(DWORD)), &bytes)) return false;
    for (DWORD i = 0; i < bytes / sizeof(DWORD); ++i) {
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, ids[i]);
        if (!process) continue;
        wchar_t name[MAX_PATH] = {};
        HMODULE module;
        DWORD needed;
        bool match = EnumProcessModules(process, &module, sizeof module, &needed) &&
                     GetModuleBaseNameW(process, module, name, MAX_PATH) && _wcsicmp(name, image.c_str()) == 0;
        CloseHandle(process);
        if (match) return true;
    }
    return false;
}

std::wstring ReadPath() {
    wchar_t buffer[8192];
    DWORD size = sizeof buffer;
    if (RegGetValueW(HKEY_CURRENT_USER, L"Environment", L"Path", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                     nullptr, buffer, &size) != ERROR_SUCCESS)
        return std::wstring();
    return buffer;
}

bool PathHasPiece(const std::wstring& piece) {
    std::wstring path = L";" + ReadPath() + L";";
    return path.find(L";" + piece + L";") != std::wstring::npos;
}

bool PendingDelete(const std::wstring& target) {
    std::vector<wchar_t> data(1 << 16);
    DWORD size = DWORD(data.size() * 2);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager",
                     L"PendingFileRenameOperations", RRF_RT_REG_MULTI_SZ, nullptr, data.data(), &size) != ERROR_SUCCESS)
        return false;
    std::wstring wanted = L"\\??\\" + target;
    for (size_t i = 0; i < size / 2 && data[i];) {
        std::wstring entry(&data[i]);
        if (_wcsicmp(entry.c_str(), wanted.c_str()) == 0) return true;
        i += entry.size() + 1;
        if (i < size / 2) i += std::wstring(&data[i]).size() + 1;   // the (empty) new name
    }
    return false;
}

bool ServiceExists(const std::wstring& name) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return false;
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return service != nullptr;
}

// The strings of the REG_MULTI_SZ value `name`; empty when it is missing or
// of another type.
std::vector<std::wstring> ReadMulti(const std::vector<std::wstring>& f) {
    std::vector<std::wstring> items;
    HKEY key;
    if (RegOpenKeyExW(Root(f[2]), f[3].c_str(), 0, KEY_READ | View(f[1]), &key) != ERROR_SUCCESS) return items;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, f[4].c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_MULTI_SZ) {
        std::vector<wchar_t> data(size / sizeof(wchar_t) + 2, L'\0');
        if (RegQueryValueExW(key, f[4].c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) ==
            ERROR_SUCCESS) {
            for (size_t at = 0; at < data.size() && data[at];) {
                items.emplace_back(&data[at]);
                at += items.back().size() + 1;
            }
        }
    }
    RegCloseKey(key);
    return items;
}

bool MultiHasEntry(const std::vector<std::wstring>& f) {
    for (const std::wstring& item : ReadMulti(f))
        if (item == Field(f, 5)) return true;
    return false;
}

bool AppendMultiEntry(const std::vector<std::wstring>& f) {
    if (Field(f, 5).empty()) return false;
    std::vector<std::wstring> items = ReadMulti(f);
    items.push_back(f[5]);
    std::wstring data;
    for (const std::wstring& item : items) data += item + L'\0';
    data += L'\0';
    HKEY key;
    if (RegCreateKeyExW(Root(f[2]), f[3].c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | View(f[1]), nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    LONG result = RegSetValueExW(key, f[4].c_str(), 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                                 DWORD(data.size() * sizeof(wchar_t)));
    RegCloseKey(key);
    return result == ERROR_SUCCESS;
}

bool Exists(const std::vector<std::wstring>& f) {
    const std::wstring& kind = f[0];
    if (kind == L"key") return KeyExists(f);
    if (kind == L"value") return ValueExists(f);
    if (kind == L"user") return AccountExists(L"Users", f[1]);
    if (kind == L"group") return AccountExists(L"Groups", f[1]);
    if (kind == L"dir" || kind == L"file" || kind == L"shortcut")
        return GetFileAttributesW(f[1].c_str()) != INVALID_FILE_ATTRIBUTES;
    if (kind == L"service") return ServiceExists(f[1]);
    if (kind == L"process") return ProcessRunning(f[1]);
    if (kind == L"pathpiece") return PathHasPiece(f[1]);
    if (kind == L"pending") return PendingDelete(f[1]);
    if (kind == L"multipiece") return MultiHasEntry(f);
    return false;
}

void MakeDirs(const std::wstring& path) {
    for (size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1))
        CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
    CreateDirectoryW(path.c_str(), nullptr);
}

void MakeParent(const std::wstring& path) {
    size_t slash = path.rfind(L'\\');
    if (slash != std::wstring::npos) MakeDirs(path.substr(0, slash));
}

// Copies of this program import netapi32 too: the stand-in goes beside them.
void CopyStandIn(const std::wstring& folder) {
    std::wstring self = ThisProgram();
    std::wstring dll = self.substr(0, self.rfind(L'\\') + 1) + L"netapi32.dll";
    CopyFileW(dll.c_str(), (folder + L"\\netapi32.dll").c_str(), FALSE);
}

// Set by a sleeper once it runs its own code.  Either side may create it.
HANDLE SleeperReadyEvent(DWORD processId) {
    const std::wstring name = L"Local\\wzt-demo-sleeper-" + std::to_wstring(processId);
    return CreateEventW(nullptr, TRUE, FALSE, name.c_str());
}

// A process still loading its modules is not yet listed under its name:
// the seeder returns only once the copy runs (or has ended).
bool StartSleeper(const std::wstring& image) {
    std::wstring folder = L"C:\\demo\\processes";
    MakeDirs(folder);
    CopyStandIn(folder);
    std::wstring copy = folder + L"\\" + image;
    CopyFileW(ThisProgram().c_str(), copy.c_str(), FALSE);
    std::wstring line = L"\"" + copy + L"\" sleep";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info;
    if (!CreateProcessW(copy.c_str(), &line[0], nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                        &info))
        return false;
    HANDLE ready = SleeperReadyEvent(info.dwProcessId);
    HANDLE both[2] = {ready, info.hProcess};
    // The bound only guards against a copy that hangs before its own code.
    const DWORD woke = ready ? WaitForMultipleObjects(2, both, FALSE, 120000) : WAIT_FAILED;
    if (ready) CloseHandle(ready);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return woke == WAIT_OBJECT_0;
}

// A kernel driver's service entry: only its registration, never started.
bool CreateDriverEntry(const std::vector<std::wstring>& f) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return false;
    std::wstring image = L"System32\\drivers\\" + f[1] + L".sys";
    SC_HANDLE service = CreateServiceW(manager, f[1].c_str(), Field(f, 2).c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return service != nullptr;
}

bool CreateDemoService(const std::vector<std::wstring>& f) {
    const std::wstring mode = Field(f, 3);
    if (mode == L"driver") return CreateDriverEntry(f);
    std::wstring folder = L"C:\\demo\\services";
    MakeDirs(folder);
    CopyStandIn(folder);
    std::wstring exe = folder + L"\\" + f[1] + L".exe";
    CopyFileW(ThisProgram().c_str(), exe.c_str(), FALSE);
    std::wstring command = L"\"" + exe + L"\" service " + f[1] + (mode == L"refuse-stop" ? L" refuse-stop" : L"");
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return false;
    SC_HANDLE service = CreateServiceW(manager, f[1].c_str(), Field(f, 2).c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    bool ok = service != nullptr;
    if (ok && (mode == L"running" || mode == L"refuse-stop")) {
        ok = StartServiceW(service, 0, nullptr) != 0;
        SERVICE_STATUS status = {};
        for (int i = 0; ok && i < 300; ++i) {
            QueryServiceStatus(service, &status);
            if (status.dwCurrentState == SERVICE_RUNNING) break;
            Sleep(100);
        }
        ok = ok && status.dwCurrentState == SERVICE_RUNNING;
    }
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return ok;
}

bool CreateShortcut(const std::wstring& link, const std::wstring& target) {
    MakeParent(link);
    IShellLinkW* shell = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&shell))))
        return false;
    IPersistFile* file = nullptr;
    bool ok = SUCCEEDED(shell->SetPath(target.c_str())) &&
              SUCCEEDED(shell->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
              SUCCEEDED(file->Save(link.c_str(), TRUE));
    if (file) file->Release();
    shell->Release();
    return ok;
}

bool Seed(const std::vector<std::wstring>& f) {
    const std::wstring& kind = f[0];
    if (kind == L"key" || kind == L"value") {
        HKEY key;
        if (RegCreateKeyExW(Root(f[2]), f[3].c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | View(f[1]), nullptr, &key,
                            nullptr) != ERROR_SUCCESS)
            return false;
        LONG result = 0;
        if (kind == L"value") {
            const std::wstring type = Field(f, 5), data = Field(f, 6);
            if (type == L"dword") {
                DWORD number = DWORD(wcstoul(data.c_str(), nullptr, 0));
                result = RegSetValueExW(key, f[4].c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4);
            } else {
                result = RegSetValueExW(key, f[4].c_str(), 0, type == L"expand" ? REG_EXPAND_SZ : REG_SZ,
                                        reinterpret_cast<const BYTE*>(data.c_str()), DWORD((data.size() + 1) * 2));
            }
        }
        RegCloseKey(key);
        return result == ERROR_SUCCESS;
    }
    if (kind == L"user") {
        USER_INFO_1 info = {};
        info.usri1_name = const_cast<wchar_t*>(f[1].c_str());
        info.usri1_priv = USER_PRIV_USER;
        if (NetUserAdd(nullptr, 1, reinterpret_cast<BYTE*>(&info), nullptr) != NERR_Success) return false;
        if (Field(f, 2) == L"protected") {
            std::wstring path = std::wstring(kAccountStore) + L"\\Users\\" + f[1];
            DWORD one = 1;
            RegSetKeyValueW(HKEY_LOCAL_MACHINE, path.c_str(), L"Protected", REG_DWORD, &one, 4);
        }
        return true;
    }
    if (kind == L"group") {
        LOCALGROUP_INFO_0 info = {const_cast<wchar_t*>(f[1].c_str())};
        if (NetLocalGroupAdd(nullptr, 0, reinterpret_cast<BYTE*>(&info), nullptr) != NERR_Success) return false;
        if (Field(f, 2) == L"protected") {
            std::wstring path = std::wstring(kAccountStore) + L"\\Groups\\" + f[1];
            DWORD one = 1;
            RegSetKeyValueW(HKEY_LOCAL_MACHINE, path.c_str(), L"Protected", REG_DWORD, &one, 4);
        }
        return true;
    }
    if (kind == L"dir") {
        MakeDirs(f[1]);
        return true;
    }
    if (kind == L"file") {
        MakeParent(f[1]);
        HANDLE file = CreateFileW(f[1].c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        DWORD written;
        WriteFile(file, "demo\r\n", 6, &written, nullptr);
        CloseHandle(file);
        if (Field(f, 2) == L"readonly") SetFileAttributesW(f[1].c_str(), FILE_ATTRIBUTE_READONLY);
        return true;
    }
    if (kind == L"shortcut") return CreateShortcut(f[1], f[2]);
    if (kind == L"service") return CreateDemoService(f);
    if (kind == L"process") return StartSleeper(f[1]);
    if (kind == L"multipiece") return AppendMultiEntry(f);
    if (kind == L"pathpiece" || kind == L"pending") return true;   // checked only
    return false;
}

// ---- running as a service ---------------------------------------------------

SERVICE_STATUS_HANDLE g_Status;
SERVICE_STATUS g_State;
HANDLE g_Stop;
bool g_RefuseStop;
std::wstring g_ServiceName;

DWORD WINAPI Control(DWORD control, DWORD, void*, void*) {
    if (control == SERVICE_CONTROL_STOP && !g_RefuseStop) {
        g_State.dwCurrentState = SERVICE_STOP_PENDING;
        SetServiceStatus(g_Status, &g_State);
        SetEvent(g_Stop);
        return NO_ERROR;
    }
    return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
    g_Status = RegisterServiceCtrlHandlerExW(g_ServiceName.c_str(), Control, nullptr);
    g_State.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_State.dwControlsAccepted = g_RefuseStop ? 0 : SERVICE_ACCEPT_STOP;
    g_State.dwCurrentState = SERVICE_RUNNING;
    SetServiceStatus(g_Status, &g_State);
    WaitForSingleObject(g_Stop, INFINITE);
    g_State.dwCurrentState = SERVICE_STOPPED;
    SetServiceStatus(g_Status, &g_State);
}

int RunService(const std::wstring& name, bool refuseStop) {
    g_ServiceName = name;
    g_RefuseStop = refuseStop;
    g_Stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SERVICE_TABLE_ENTRYW table[] = {{&g_ServiceName[0], ServiceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}

// How many fields a line of each kind holds at least, its kind among them.
// The seeding and the checks read those fields by position: a line cut
// short (a list written while a lookup of its path failed, giving "file" and
// nothing after it) is refused here instead of being read past its end.
size_t FieldsNeeded(const std::wstring& kind) {
    if (kind == L"key") return 4;
    if (kind == L"value") return 5;
    if (kind == L"multipiece") return 6;
    if (kind == L"shortcut") return 3;
    return 2;
}

int ForEachItem(const wchar_t* listPath, bool (*fn)(const std::vector<std::wstring>&, const std::string&)) {
    std::ifstream in(Narrow(listPath));
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", Narrow(listPath).c_str());
        return 2;
    }
    int failures = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::wstring> f = Fields(line);
        if (f.size() < FieldsNeeded(f[0])) {
            std::printf("too few fields (%u, needs %u): %s\n", unsigned(f.size()), unsigned(FieldsNeeded(f[0])),
                        line.c_str());
            ++failures;
            continue;
        }
        if (!fn(f, line)) ++failures;
    }
    return failures ? 1 : 0;
}

bool g_WantPresent;

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"sleep") {
        // Running, with every module loaded: the seeder may go on.
        HANDLE ready = SleeperReadyEvent(GetCurrentProcessId());
        if (ready) SetEvent(ready);
        Sleep(INFINITE);
        return 0;
    }
    if (command == L"service" && argc > 2) return RunService(argv[2], argc > 3 && wcscmp(argv[3], L"refuse-stop") == 0);
    if (command == L"seed" && argc > 2) {
        CoInitialize(nullptr);
        int result = ForEachItem(argv[2], [](const std::vector<std::wstring>& f, const std::string& line) {
            bool ok = Seed(f);
            if (!ok) std::printf("cannot seed: %s\n", line.c_str());
            return ok;
        });
        CoUninitialize();
        return result;
    }
    if (command == L"check" && argc > 3) {
        g_WantPresent = wcscmp(argv[3], L"present") == 0;
        return ForEachItem(argv[2], [](const std::vector<std::wstring>& f, const std::string& line) {
            bool exists = Exists(f);
            // A terminated process may still be listed for a moment: the
            // program does not wait for it to end.  Poll until it is gone,
            // with a bound generous enough for a loaded machine.
            for (int wait = 0; exists && !g_WantPresent && f[0] == L"process" && wait < 300; ++wait) {
                Sleep(100);
                exists = Exists(f);
            }
            if (exists == g_WantPresent) return true;
            std::printf("%s: %s\n", g_WantPresent ? "missing" : "left", line.c_str());
            return false;
        });
    }
    std::fprintf(stderr, "usage: wzt_demo_helper seed|check <items> [gone|present] | sleep | service <name>\n");
    return 2;
}
