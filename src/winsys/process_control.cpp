/*
 * Finds, starts and stops programs whose command line is stored in the machine registry. For
 * finding and stopping, ProgramPath turns the registry value into an executable path, and
 * FindProcessByPath looks for a running process with that image. Stopping posts a close request to
 * a window of the process, waits, and terminates the process when the request does not help.
 * Processes are recognised by path alone, so two running copies of one program are not told apart.
 */
#include "winsys/process_control.h"

#include <tlhelp32.h>

#include <string>

#include "winsys/registry_helpers.h"
#include "winsys/security.h"
#include "winsys/nine_x_win32.h"

namespace Tool {

namespace {

// Close-and-terminate cycles of one stop before it gives up on a process
// that survives its termination.
constexpr int kMaxStopCycles = 10;

typedef HANDLE(WINAPI* SnapshotFn)(DWORD, DWORD);

SnapshotFn Snapshot() {
    static SnapshotFn fn = reinterpret_cast<SnapshotFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateToolhelp32Snapshot")));
    return fn;
}

DWORD ProgramPath(const char* keyPath, const wchar_t* valueName, WText& path) {
    wchar_t commandLine[264] = {};
    if (DWORD error = ReadMachineString(keyPath, valueName, commandLine)) return error;
    return ExecutablePathOf(FromWin(commandLine), path);
}

// The image path of a process the NT way, "" when it cannot be read.
std::wstring ImagePathOf(DWORD processId) {
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId);
    if (!process) return std::wstring();
    wchar_t buffer[MAX_PATH * 2];
    DWORD size = MAX_PATH * 2;
    std::wstring path;
    if (QueryFullProcessImageNameW(process, 0, buffer, &size)) path.assign(buffer, size);
    CloseHandle(process);
    return path;
}

struct WindowSearch {
    DWORD processId;
    HWND found;
};

// Returning FALSE stops the enumeration at the first top-level window of the process, which need
// not be a visible one.
BOOL CALLBACK MatchWindow(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<WindowSearch*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != search->processId) return TRUE;
    search->found = window;
    return FALSE;
}

}  // namespace

DWORD FindProcessByPath(const wchar_t* path, DWORD* processId) {
    if (!path) return ERROR_INVALID_PARAMETER;
    *processId = 0;
    // Without the debug privilege, processes of other accounts may refuse to be opened;
    // ImagePathOf then gives "" and the search passes over them. Failing to get the privilege does
    // not stop the search.
    if (!IsNineX()) SetPrivilege("SeDebugPrivilege", nullptr, true);
    SnapshotFn snapshot = Snapshot();
    if (!snapshot) return ERROR_PROC_NOT_FOUND;
    HANDLE list = snapshot(TH32CS_SNAPPROCESS, 0);
    if (list == INVALID_HANDLE_VALUE) return GetLastError();
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    DWORD result = ERROR_FILE_NOT_FOUND;
    for (BOOL more = Process32FirstW(list, &entry); more; more = Process32NextW(list, &entry)) {
        // The NT family lists base names only: the full path is read from
        // the process itself.
        std::wstring image = IsNineX() ? std::wstring(entry.szExeFile) : ImagePathOf(entry.th32ProcessID);
        if (!image.empty() && lstrcmpiW(image.c_str(), path) == 0) {
            *processId = entry.th32ProcessID;
            result = 0;
            break;
        }
    }
    if (result && IsNineX()) result = GetLastError();
    CloseHandle(list);
    return result;
}

DWORD FindWindowOfProcess(DWORD processId, HWND* window) {
    WindowSearch search = {processId, nullptr};
    // EnumWindows also returns FALSE when MatchWindow stops it, so found is tested as well. The
    // last error is cleared first to keep an older one from being taken for a failure of the
    // enumeration.
    SetLastError(0);
    if (!EnumWindows(MatchWindow, reinterpret_cast<LPARAM>(&search)) && !search.found && GetLastError())
        return GetLastError();
    *window = search.found;
    return search.found ? 0 : ERROR_INVALID_WINDOW_HANDLE;
}

DWORD IsRegisteredProgramRunning(const char* keyPath, const wchar_t* valueName, bool* running) {
    *running = false;
    WText path;
    if (DWORD error = ProgramPath(keyPath, valueName, path)) return error;
    DWORD id = 0;
    // On the NT family a program that is not running gives ERROR_FILE_NOT_FOUND with running
    // false, so a nonzero result need not mean that the check failed.
    DWORD result = FindProcessByPath(WinText(path), &id);
    *running = id != 0;
    return result;
}

DWORD StartRegisteredProgram(const char* keyPath, const wchar_t* valueName, DWORD, const wchar_t* arguments,
                             HANDLE userToken) {
    wchar_t commandLine[264] = {};
    if (DWORD error = ReadMachineString(keyPath, valueName, commandLine)) return error;
    // CreateProcessW may write into its command line, hence a modifiable string.
    std::wstring line = commandLine;
    if (arguments) line += std::wstring(L" ") + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    wchar_t desktop[1] = {0};
    startup.lpDesktop = desktop;
    PROCESS_INFORMATION info = {};
    BOOL ok = userToken ? CreateProcessAsUserW(userToken, nullptr, &line[0], nullptr, nullptr, FALSE,
                                               CREATE_DEFAULT_ERROR_MODE, nullptr, nullptr, &startup, &info)
                        : CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_DEFAULT_ERROR_MODE,
                                         nullptr, nullptr, &startup, &info);
    if (!ok) return GetLastError();
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    return 0;
}

DWORD StopRegisteredProgram(const char* keyPath, const wchar_t* valueName) {
    WText path;
    if (DWORD error = ProgramPath(keyPath, valueName, path)) return error;
    DWORD id = 0;
    if (DWORD error = FindProcessByPath(WinText(path), &id)) return error;

    DWORD pendingError = 0;
    // Waits up to 10 s for the process to go; 0 gone, 1 a new instance
    // (id updated), 2 still there.
    auto waitGone = [&](DWORD& current) -> int {
        DWORD start = GetTickCount();
        for (;;) {
            DWORD found = 0;
            if (FindProcessByPath(WinText(path), &found) || !found) return 0;
            if (found != current) {
                current = found;
                return 1;
            }
            // After a failed termination there is no point in waiting, and 3 reports the process
            // as still there. The search comes first, so a process that had already gone when
            // OpenProcess failed still counts as stopped.
            if (pendingError) return 3;
            // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to
            // 0x00000100 is 0x200, or 512 ms.
            if (GetTickCount() - start > 10000) return 2;
            Sleep(1000);
        }
    };
    for (int cycle = 0; cycle < kMaxStopCycles; ++cycle) {
        HWND window = nullptr;
        if (FindWindowOfProcess(id, &window) == 0 && PostMessageA(window, WM_CLOSE, 0, 0)) {
            int state = waitGone(id);
            if (state == 0) return 0;
            // Another instance now has the path; id names it, and it gets its own close request
            // before being terminated.
            if (state == 1) continue;
        }
        HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, id);
        if (!process || !TerminateProcess(process, 1)) pendingError = GetLastError();
        if (process) CloseHandle(process);
        int state = waitGone(id);
        if (state == 0) return 0;
        if (state == 3) return pendingError;
    }
    return pendingError ? pendingError : ERROR_SERVICE_REQUEST_TIMEOUT;
}

}  // namespace Tool
