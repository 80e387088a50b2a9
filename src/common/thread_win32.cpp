// Common::Thread over _beginthreadex (through the process-wide hook), with
// the creator's impersonation token carried into the new thread.
#include "common/thread.h"

#include <windows.h>
#include <process.h>

#include <atomic>

namespace Common {

ThreadCreationHookFn ThreadCreationHook = _beginthreadex;

struct ThreadStartRecord {
    ThreadRoutine routine;
    void* argument;
    HANDLE thread;          // INVALID_HANDLE_VALUE until started (0 when the hook failed)
    HANDLE token;           // the creator's impersonation token, or null
    unsigned threadId;
    std::atomic<int32_t> references;
    std::atomic<int32_t> exitCode;
};

namespace {

bool HasThread(const ThreadStartRecord* r) { return r->thread != nullptr && r->thread != INVALID_HANDLE_VALUE; }

// The last reference frees the record with its token and thread handle.
void Release(ThreadStartRecord* r) {
    if (r->references.fetch_sub(1) - 1 != 0) return;
    if (r->token) CloseHandle(r->token);
    if (HasThread(r)) CloseHandle(r->thread);
    delete r;
}

unsigned __stdcall ThreadEntry(void* argument) {
    auto* r = static_cast<ThreadStartRecord*>(argument);
    // Never run the routine under the process identity when the creator was
    // impersonating.
    if (!r->token || ImpersonateLoggedOnUser(r->token)) {
        r->exitCode = int32_t(r->routine(r->argument));
        if (r->token) RevertToSelf();
    }
    const int32_t code = r->exitCode;
    // The token is closed with the record: the creator may still be using it
    // to take its identity back when a short routine has already ended.
    Release(r);
    return unsigned(code);
}

}  // namespace

bool IsWindowsNT() { return (GetVersion() & 0x80000000u) == 0; }

Thread::Thread(ThreadRoutine routine, void* argument) : record_(new ThreadStartRecord) {
    ThreadStartRecord* r = record_;
    r->routine = routine;
    r->argument = argument;
    r->thread = INVALID_HANDLE_VALUE;
    r->token = nullptr;
    r->threadId = 0;
    r->references = 2;
    r->exitCode = -1;

    if (IsWindowsNT()) {
        HANDLE token = nullptr;
        if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE, TRUE, &token)) {
            r->token = token;
        } else if (GetLastError() != ERROR_NO_TOKEN) {
            r->references = 1;
            return;
        }
    }
    if (r->token && !RevertToSelf()) {
        CloseHandle(r->token);
        r->token = nullptr;
        r->references = 1;
        return;
    }
    // The token stays valid until the record is freed, which cannot happen
    // before this object lets go of it.
    const HANDLE token = r->token;
    const uintptr_t handle = ThreadCreationHook(nullptr, 0, ThreadEntry, r, 0, &r->threadId);
    r->thread = reinterpret_cast<HANDLE>(handle);
    if (handle != 0 && reinterpret_cast<HANDLE>(handle) != INVALID_HANDLE_VALUE) {
        if (token) ImpersonateLoggedOnUser(token);
    } else {
        if (token) {
            // Take the creator's identity back before giving the token up.
            ImpersonateLoggedOnUser(token);
            CloseHandle(token);
            r->token = nullptr;
        }
        r->references = 1;
    }
}

Thread::~Thread() { Release(record_); }

bool Thread::Wait(uint32_t milliseconds) {
    if (!HasThread(record_)) return true;
    return WaitForSingleObject(record_->thread, milliseconds) != WAIT_TIMEOUT;
}

void Thread::Join() {
    if (HasThread(record_)) WaitForSingleObject(record_->thread, INFINITE);
}

bool Thread::Terminate() {
    if (!HasThread(record_)) return false;
    if (!TerminateThread(record_->thread, DWORD(-1))) return false;
    // The killed thread will never drop its reference.
    record_->references = 1;
    return true;
}

uint32_t Thread::GetId() const { return record_->threadId; }

bool Thread::SetPriority(int level) { return HasThread(record_) && SetThreadPriorityLevel(record_->thread, level); }

int Thread::GetPriority() const { return HasThread(record_) ? GetThreadPriorityLevel(record_->thread) : kPriorityNormal; }

int32_t Thread::GetExitCode() const { return record_->exitCode; }

bool SetThreadPriorityLevel(void* thread, int level) {
    int priority;
    switch (level) {
    case kPriorityIdle: priority = THREAD_PRIORITY_IDLE; break;
    case kPriorityBelowNormal: priority = THREAD_PRIORITY_BELOW_NORMAL; break;
    case kPriorityAboveNormal: priority = THREAD_PRIORITY_ABOVE_NORMAL; break;
    default: priority = THREAD_PRIORITY_NORMAL; break;
    }
    return SetThreadPriority(static_cast<HANDLE>(thread), priority) != FALSE;
}

int GetThreadPriorityLevel(void* thread) {
    const int p = GetThreadPriority(static_cast<HANDLE>(thread));
    if (p < -14) return kPriorityIdle;
    if (p < 0) return kPriorityBelowNormal;
    if (p == 0) return kPriorityNormal;
    return kPriorityAboveNormal;   // THREAD_PRIORITY_ERROR_RETURN counts here too
}

// ---- thread-local slots -----------------------------------------------------------

namespace {

// The one slot with a clean-up function.
std::atomic<DWORD> g_CleanupSlot{TLS_OUT_OF_INDEXES};
std::atomic<TlsCleanup> g_Cleanup{nullptr};

void NTAPI ThreadExitCallback(PVOID, DWORD reason, PVOID) {
    if (reason != DLL_THREAD_DETACH && reason != DLL_PROCESS_DETACH) return;
    const TlsCleanup cleanup = g_Cleanup.load();
    const DWORD slot = g_CleanupSlot.load();
    if (!cleanup || slot == TLS_OUT_OF_INDEXES) return;
    if (void* value = TlsGetValue(slot)) {
        cleanup(value);
        TlsSetValue(slot, nullptr);
    }
}

}  // namespace

// Registered in the image's TLS callback table, so it runs for every thread
// that ends and at process exit.
extern "C" __attribute__((section(".CRT$XLW"), used)) const PIMAGE_TLS_CALLBACK wzt_thread_exit_callback =
    ThreadExitCallback;

uint32_t TlsSlotAlloc(TlsCleanup cleanup) {
    const DWORD slot = TlsAlloc();
    if (slot == TLS_OUT_OF_INDEXES) return kTlsOutOfIndexes;
    if (cleanup) {
        g_Cleanup = nullptr;
        g_CleanupSlot = slot;
        g_Cleanup = cleanup;
    }
    return slot;
}

bool TlsSlotFree(uint32_t slot) {
    if (g_CleanupSlot.load() == slot) {
        g_Cleanup = nullptr;
        g_CleanupSlot = TLS_OUT_OF_INDEXES;
    }
    return TlsFree(slot) != FALSE;
}

void* TlsSlotGet(uint32_t slot) { return TlsGetValue(slot); }
bool TlsSlotSet(uint32_t slot, void* value) { return TlsSetValue(slot, value) != FALSE; }

}  // namespace Common
