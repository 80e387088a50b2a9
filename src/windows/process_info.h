// Native queries the Win32 functions do not offer: the NT kernel's system
// information tables and the image path of another process, read from that
// process's own memory.  The ntdll entry points are looked up at run time,
// so a system that lacks them gives ERROR_PROC_NOT_FOUND (127).
//
// Every function gives a Windows error number, 0 on success; nothing is
// raised.
#pragma once

#include <windows.h>

namespace Windows {

// The whole table of `information_class` in a new buffer (free it with
// FreeSystemInformation); null on failure.  Class 5 is the process list.
DWORD QuerySystemInformation(ULONG information_class, void** out);
void FreeSystemInformation(void* buffer);

// ZwQueryInformationProcess without a returned-length pointer.
DWORD QueryProcessInformation(HANDLE process, ULONG information_class, void* buffer,
                              ULONG length);

// The image path of `process` (opened with query and memory-read rights) as
// a new NUL-terminated text (free it with delete[]); null on failure.
DWORD ReadProcessImagePath(HANDLE process, wchar_t** out);

// For tests: forget the looked-up entry points; `resolver` (null: ntdll
// itself) answers the next look-ups.
using NtdllResolver = FARPROC (*)(const char* name);
void ResetProcessQueryEntryPoints(NtdllResolver resolver);

}  // namespace Windows
