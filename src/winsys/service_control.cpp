/*
 * Queries, starts and stops services through handles that are opened per call and closed on
 * return. StopServiceTree ties the parts together: it calls itself for the dependents it finds,
 * sends the stop control, waits through WaitForState and, in wait mode 0, reads the service's
 * configuration to find its program file and wait for its release. Waiting means polling the
 * status, and a slow service is given more time as long as its checkpoint keeps advancing.
 */
#include "winsys/service_control.h"

#include <algorithm>

#include "winsys/text_lists.h"
#include "winsys/registry_helpers.h"

namespace Tool {

namespace {

// In `return GetLastError();` the value is taken before the destructors run, so closing the
// handles cannot change the returned code. Reverse destruction order closes the service before the
// manager.
struct ScHandle {
    SC_HANDLE handle = nullptr;
    ~ScHandle() { if (handle) CloseServiceHandle(handle); }
};

// The status the last wait saw, so that a stop can tell whether the
// service really reached its target state.
DWORD WaitForState(SC_HANDLE service, DWORD pendingState, DWORD targetState, DWORD* finalState) {
    SERVICE_STATUS status;
    DWORD checkpoint = 0, since = 0;
    bool first = true;
    for (;;) {
        if (!QueryServiceStatus(service, &status)) return GetLastError();
        if (finalState) *finalState = status.dwCurrentState;
        // Leaving the pending state ends the wait, whatever the new state is. A state other than
        // the target yields the service's exit code, which can be 0; finalState lets the caller
        // tell the difference.
        if (status.dwCurrentState != pendingState)
            return status.dwCurrentState == targetState ? 0 : status.dwWin32ExitCode;
        DWORD now = GetTickCount();
        // The hint is measured from the last checkpoint advance, not from the start of the wait.
        // `first` starts the clock even at checkpoint 0, and the unsigned difference stays right
        // when the tick count wraps.
        if (first || status.dwCheckPoint > checkpoint) {
            first = false;
            checkpoint = status.dwCheckPoint;
            since = now;
        } else if (now - since > status.dwWaitHint) {
            return ERROR_SERVICE_REQUEST_TIMEOUT;
        }
        // A tenth of the hint, held between 1 and 10 seconds: a hint of 30000 sleeps 3000, 2000
        // sleeps 1000 and 200000 sleeps 10000.
        Sleep(std::min<DWORD>(10000, std::max<DWORD>(1000, status.dwWaitHint / 10)));
    }
}

}  // namespace

// A starting service counts as running; a paused or stopping one does not.
DWORD IsServiceRunning(const wchar_t* service, bool* running, const wchar_t* machine) {
    *running = false;
    ScHandle manager, handle;
    if (!(manager.handle = OpenSCManagerW(machine, nullptr, 0))) return GetLastError();
    if (!(handle.handle = OpenServiceW(manager.handle, service, SERVICE_QUERY_STATUS))) return GetLastError();
    SERVICE_STATUS status;
    if (!QueryServiceStatus(handle.handle, &status)) return GetLastError();
    *running = status.dwCurrentState == SERVICE_START_PENDING || status.dwCurrentState == SERVICE_RUNNING;
    return 0;
}

DWORD StartServiceAndWait(const wchar_t* service, DWORD, const wchar_t* machine, DWORD argc, const wchar_t** argv) {
    ScHandle manager, handle;
    if (!(manager.handle = OpenSCManagerW(machine, nullptr, 0))) return GetLastError();
    if (!(handle.handle = OpenServiceW(manager.handle, service, SERVICE_START | SERVICE_QUERY_STATUS)))
        return GetLastError();
    DWORD result = 0;
    if (!StartServiceW(handle.handle, argc, argv))
        result = GetLastError();
    else
        result = WaitForServiceState(handle.handle, SERVICE_START_PENDING, SERVICE_RUNNING);
    // A service that was already running counts as success, without a wait.
    return result == ERROR_SERVICE_ALREADY_RUNNING ? 0 : result;
}

DWORD WaitForServiceState(SC_HANDLE service, DWORD pendingState, DWORD targetState) {
    return WaitForState(service, pendingState, targetState, nullptr);
}

DWORD StopServiceTree(const wchar_t* service, DWORD waitMode, const wchar_t* machine) {
    ScHandle manager, handle;
    if (!(manager.handle = OpenSCManagerW(machine, nullptr, 0))) return GetLastError();
    if (!(handle.handle = OpenServiceW(manager.handle, service, SERVICE_STOP | SERVICE_ENUMERATE_DEPENDENTS |
                                                                 SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG)))
        return GetLastError();
    SERVICE_STATUS status;
    if (!QueryServiceStatus(handle.handle, &status)) return GetLastError();
    if (status.dwCurrentState == SERVICE_STOPPED) return 0;

    DWORD result = 0;
    // A service that is already stopping gets no second control; what remains is the wait.
    if (status.dwCurrentState != SERVICE_STOP_PENDING) {
        std::list<std::wstring> dependents;
        EnumerateDependentServices(service, dependents, SERVICE_ACTIVE, nullptr);
        for (const auto& dependent : dependents) {
            // Mode 1 even if the caller asked for no wait: the service manager refuses to stop a
            // service while dependents are running.
            result = StopServiceTree(dependent.c_str(), 1, machine);
            if (result) break;
        }
        if (!result && !ControlService(handle.handle, SERVICE_CONTROL_STOP, &status)) result = GetLastError();
    }
    if (waitMode <= 1) {
        DWORD finalState = 0;
        // If the service ended by itself before the control arrived, ControlService fails, yet the
        // wait sees SERVICE_STOPPED, returns 0 and so clears that error.
        DWORD waited = WaitForState(handle.handle, SERVICE_STOP_PENDING, SERVICE_STOPPED, &finalState);
        // The wait decides, except that a service still running after a
        // refused stop keeps the refusal: its exit code 0 is no success.
        if (waited || finalState == SERVICE_STOPPED || !result) result = waited;
    }
    // The process can outlive the stopped state and still hold its program file. The path is
    // meaningful on this machine alone, hence the test for a null machine.
    if (waitMode == 0 && !result && !machine) {
        QUERY_SERVICE_CONFIGW* config = nullptr;
        if (QueryServiceConfiguration(handle.handle, &config) == 0 && config) {
            WText path;
            if (ExecutablePathOf(FromWin(config->lpBinaryPathName ? config->lpBinaryPathName : L""), path) == 0) {
                DWORD start = GetTickCount();
                for (;;) {
                    // Share mode 0 asks for exclusive use, which fails while the program is still
                    // running. Failures are retried about once a second for some 20 seconds; after
                    // that the last error becomes the result, although the service has stopped.
                    HANDLE file = CreateFileW(WinText(path), FILE_ALL_ACCESS, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                    if (file != INVALID_HANDLE_VALUE) {
                        CloseHandle(file);
                        result = 0;
                        break;
                    }
                    result = GetLastError();
                    if (GetTickCount() - start > 20000) break;
                    Sleep(1000);
                }
            }
            HeapFree(GetProcessHeap(), 0, config);
        }
    }
    return result;
}

DWORD EnumerateDependentServices(const wchar_t* service, std::list<std::wstring>& names, DWORD stateFilter,
                                 const wchar_t* machine) {
    names.clear();
    ScHandle manager, handle;
    if (!(manager.handle = OpenSCManagerW(machine, nullptr, 0))) return GetLastError();
    if (!(handle.handle = OpenServiceW(manager.handle, service, SERVICE_ENUMERATE_DEPENDENTS | SERVICE_QUERY_STATUS)))
        return GetLastError();
    SERVICE_STATUS status;
    if (!QueryServiceStatus(handle.handle, &status)) return GetLastError();
    DWORD needed = 0, count = 0;
    // Success without a buffer means there are no dependents; otherwise ERROR_MORE_DATA comes with
    // the size to allocate.
    if (EnumDependentServicesW(handle.handle, stateFilter, nullptr, 0, &needed, &count)) return 0;
    DWORD error = GetLastError();
    if (error != ERROR_MORE_DATA) return error;
    auto* list = static_cast<ENUM_SERVICE_STATUSW*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, needed));
    if (!list) return ERROR_NOT_ENOUGH_MEMORY;
    error = 0;
    if (EnumDependentServicesW(handle.handle, stateFilter, list, needed, &needed, &count)) {
        // Copied because the strings lie in the block freed below. Windows lists dependents in
        // reverse start order, which is the order to stop them in.
        for (DWORD i = 0; i < count; ++i) names.push_back(list[i].lpServiceName);
    } else {
        error = GetLastError();
    }
    HeapFree(GetProcessHeap(), 0, list);
    return error;
}

// The strings of the configuration lie in the same block, so one HeapFree releases everything.
// Callers should test the pointer as well as the code, as StopServiceTree does.
DWORD QueryServiceConfiguration(SC_HANDLE service, QUERY_SERVICE_CONFIGW** config) {
    if (!config) return ERROR_INVALID_PARAMETER;
    *config = nullptr;
    DWORD needed = 0;
    if (QueryServiceConfigW(service, nullptr, 0, &needed)) return 0;
    DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER) return error;
    auto* block = static_cast<QUERY_SERVICE_CONFIGW*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, needed));
    if (!block) return ERROR_NOT_ENOUGH_MEMORY;
    if (!QueryServiceConfigW(service, block, needed, &needed)) {
        error = GetLastError();
        HeapFree(GetProcessHeap(), 0, block);
        return error;
    }
    *config = block;
    return 0;
}

}  // namespace Tool
