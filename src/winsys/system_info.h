// Whether the program runs under WOW64, the system information, and the
// cancelling of network connections to one server.
#pragma once

#include <windows.h>

#include <string>

namespace Tool {

// True when the program sees a 64-bit Windows through WOW64.  The 32-bit
// build asks IsWow64Process (looked up on every call); a 64-bit build runs
// only on 64-bit Windows, where the 32-bit program would be a WOW64 process,
// and answers true.
bool IsWow64();

// GetNativeSystemInfo when `native` is set and the system has it (looked up
// on every call), else GetSystemInfo; returns 0.
int GetSystemInfoNative(SYSTEM_INFO* info, bool native);

// Cancels the connected network resources of `server` (every server when
// empty), compared without regard to case; failures are not reported.
void CancelNetworkConnections(bool force, const std::wstring& server);

// The test of one remote name against the upper-cased prefix "\\SERVER\".
bool RemoteNameMatches(const std::wstring& remoteName, const std::u16string& upperPrefix);

}  // namespace Tool
