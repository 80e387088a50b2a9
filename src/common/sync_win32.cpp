// Win32 objects under the locks of sync.h.
#include "common/sync.h"

#include <windows.h>

#include "common/sync_internal.h"

namespace Common {

// InitializeCriticalSection writes straight into storage_, so the structure has to fit the 64
// bytes reserved in the shared header.
static_assert(sizeof(CRITICAL_SECTION) <= 64, "critical section storage");

uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

namespace {
CRITICAL_SECTION* Section(unsigned char* storage) { return reinterpret_cast<CRITICAL_SECTION*>(storage); }
}  // namespace

CriticalSection::CriticalSection() { InitializeCriticalSection(Section(storage_)); }
CriticalSection::~CriticalSection() { DeleteCriticalSection(Section(storage_)); }
void CriticalSection::Enter() { EnterCriticalSection(Section(storage_)); }
void CriticalSection::Leave() { LeaveCriticalSection(Section(storage_)); }

// ---- Semaphore ----------------------------------------------------------------

Semaphore::Semaphore(int32_t initialCount) : handle_(CreateSemaphoreA(nullptr, initialCount, 0x7FFFFFFF, nullptr)) {}

Semaphore::~Semaphore() {
    if (handle_) CloseHandle(handle_);
}

// A null handle needs no test here, because ReleaseSemaphore fails on it and returns FALSE. The
// same holds when the count would pass the maximum: nothing is added.
bool Semaphore::ReleaseOne() { return ReleaseSemaphore(handle_, 1, nullptr) != FALSE; }
bool Semaphore::Release(int32_t count) { return ReleaseSemaphore(handle_, count, nullptr) != FALSE; }
bool Semaphore::Wait() { return handle_ && WaitForSingleObject(handle_, INFINITE) == WAIT_OBJECT_0; }

bool Semaphore::TimedWait(uint32_t milliseconds) {
    // 0xFFFFFFFF equals INFINITE and waits without limit. A timeout and a failed wait both give
    // false.
    return handle_ && WaitForSingleObject(handle_, milliseconds) == WAIT_OBJECT_0;
}

// ---- Event ---------------------------------------------------------------------

bool Event::Create(bool manualReset, bool initialState) {
    // Without this, a second Create would overwrite the old handle and leak it.
    Close();
    handle_ = CreateEventA(nullptr, manualReset, initialState, nullptr);
    return handle_ != nullptr;
}

void Event::Close() {
    if (handle_) {
        CloseHandle(handle_);
        // Clearing the handle lets Close run again, as it does from the destructor, without
        // closing the same handle twice.
        handle_ = nullptr;
    }
}

bool Event::Set() { return handle_ && SetEvent(handle_) != FALSE; }
bool Event::Reset() { return handle_ && ResetEvent(handle_) != FALSE; }
bool Event::Wait() { return handle_ && WaitForSingleObject(handle_, INFINITE) == WAIT_OBJECT_0; }

bool Event::TimedWait(uint32_t milliseconds) {
    return handle_ && WaitForSingleObject(handle_, milliseconds) == WAIT_OBJECT_0;
}

// ---- platform pieces --------------------------------------------------------------

namespace SyncPlatform {

// The two FALSE arguments select auto-reset and unsignalled. CreateEventA returns null on failure,
// which becomes the 0 that callers test for.
uintptr_t CreateAutoResetEvent() { return reinterpret_cast<uintptr_t>(CreateEventA(nullptr, FALSE, FALSE, nullptr)); }
void SignalEvent(uintptr_t event) { SetEvent(reinterpret_cast<HANDLE>(event)); }
void WaitEvent(uintptr_t event) { WaitForSingleObject(reinterpret_cast<HANDLE>(event), INFINITE); }
void CloseEvent(uintptr_t event) { CloseHandle(reinterpret_cast<HANDLE>(event)); }
// Sleep(0) offers the processor to other ready threads and returns at once if there are none.
void YieldThread() { Sleep(0); }

}  // namespace SyncPlatform

}  // namespace Common
