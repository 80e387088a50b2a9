// Plain functions over the service control manager.  Each returns a Windows
// error code (0 = success) and never raises; a null machine is the local one.
#pragma once

#include <windows.h>

#include <list>
#include <string>

namespace Tool {

DWORD IsServiceRunning(const wchar_t* service, bool* running, const wchar_t* machine);
DWORD StartServiceAndWait(const wchar_t* service, DWORD unused, const wchar_t* machine, DWORD argc,
                          const wchar_t** argv);
DWORD WaitForServiceState(SC_HANDLE service, DWORD pendingState, DWORD targetState);
// Wait modes: 0 = until stopped and its program file is released (local
// machine only), 1 = until stopped, 2 or more = no wait.
DWORD StopServiceTree(const wchar_t* service, DWORD waitMode, const wchar_t* machine);
DWORD EnumerateDependentServices(const wchar_t* service, std::list<std::wstring>& names, DWORD stateFilter,
                                 const wchar_t* machine);
// A block from the process heap (HeapFree it), or null.
DWORD QueryServiceConfiguration(SC_HANDLE service, QUERY_SERVICE_CONFIGW** config);

}  // namespace Tool
