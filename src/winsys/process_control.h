// Programs registered as values under a HKEY_LOCAL_MACHINE key, found,
// started and stopped by the path of their executable.  Each function returns
// a Windows error code (0 = success) and never raises.
#pragma once

#include <windows.h>

namespace Tool {

DWORD FindProcessByPath(const wchar_t* path, DWORD* processId);
DWORD FindWindowOfProcess(DWORD processId, HWND* window);
DWORD IsRegisteredProgramRunning(const char* keyPath, const wchar_t* valueName, bool* running);
DWORD StartRegisteredProgram(const char* keyPath, const wchar_t* valueName, DWORD unused, const wchar_t* arguments,
                             HANDLE userToken);
DWORD StopRegisteredProgram(const char* keyPath, const wchar_t* valueName);

}  // namespace Tool
