/*
 * Swaps the calling thread's identity for the lifetime of a scope object. The constructor saves
 * the thread's token, reverts to the process identity, then takes on the given token; the
 * destructor reverts again and restores the saved one. Impersonation is per thread, so destroy a
 * scope on the thread that built it, nested scopes innermost first.
 */
#include "common/impersonation.h"

#include <windows.h>

#include "common/error.h"
#include "common/log_text.h"

#define WZT_SOURCE_ID 0x00C01110

namespace Common {

namespace {

// WZT_SITE(n) fills both site parameters, so the calls show three arguments for four.
Error Win32Failure(uint32_t site1, uint32_t site2, uint32_t code, DWORD win32Error) {
    Error e(site1, site2, code);
    e.AddWin32Cause(int32_t(win32Error));
    return e;
}

}  // namespace

void* OpenCurrentThreadToken(uint32_t desiredAccess) {
    HANDLE token = nullptr;
    if (OpenThreadToken(GetCurrentThread(), desiredAccess, TRUE, &token)) return token;
    const DWORD err = GetLastError();
    if (err == ERROR_NO_TOKEN) return nullptr;
    Error e = Win32Failure(WZT_SITE(1), kErrorOpenThreadToken, err);
    LogError(kLogDebug, e);
    throw e;
}

ImpersonationScope::ImpersonationScope(void* token, uint32_t desiredAccess)
    : saved_(OpenCurrentThreadToken(desiredAccess)) {
    if (!RevertToSelf()) {
        Error e = Win32Failure(WZT_SITE(2), kErrorRevertToSelf, GetLastError());
        // A constructor that throws gets no destructor call, so the saved handle is closed here.
        if (saved_) CloseHandle(saved_);
        LogError(kLogDebug, e);
        throw e;
    }
    if (token && !ImpersonateLoggedOnUser(token)) {
        // Read before the restore below, whose own calls may overwrite the thread's last error.
        const DWORD err = GetLastError();
        if (saved_) {
            if (!ImpersonateLoggedOnUser(saved_))
                LogError(kLogDebug, Win32Failure(WZT_SITE(3), kErrorImpersonate, GetLastError()));
            CloseHandle(saved_);
        }
        Error e = Win32Failure(WZT_SITE(4), kErrorImpersonate, err);
        LogError(kLogDebug, e);
        throw e;
    }
}

ImpersonationScope::~ImpersonationScope() {
    try {
        if (!RevertToSelf()) LogError(kLogDebug, Win32Failure(WZT_SITE(5), kErrorRevertToSelf, GetLastError()));
        if (saved_) {
            if (!ImpersonateLoggedOnUser(saved_))
                LogError(kLogDebug, Win32Failure(WZT_SITE(6), kErrorImpersonate, GetLastError()));
            CloseHandle(saved_);
        }
    } catch (...) {
    }
}

}  // namespace Common
