// pthreads under the locks of sync.h: the same behaviour as the Win32 objects
// (recursive critical section, counting semaphore, manual or auto-reset
// event).
#include "common/sync.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/sync_internal.h"

namespace Common {

// The pthread mutex is built in place inside storage_, so a platform whose mutex needs more than
// 64 bytes must fail to compile instead of writing past the array.
static_assert(sizeof(pthread_mutex_t) <= 64, "critical section storage");

uint32_t CurrentThreadId() {
    // Each thread makes the system call once, on its first use, and reads its own cached value
    // afterwards.
    static thread_local uint32_t id = uint32_t(syscall(SYS_gettid));
    return id;
}

namespace {

pthread_mutex_t* Mutex(unsigned char* storage) { return reinterpret_cast<pthread_mutex_t*>(storage); }

// State behind a Semaphore handle. The count is read and changed under the lock once the object is
// published; it is 64 bits wide so that Release can add two 32-bit numbers before checking the
// limit.
struct SemaphoreObject {
    std::mutex lock;
    std::condition_variable cv;
    int64_t count;
};

// State behind an Event handle and behind the events of SyncPlatform. A signal is a flag and not a
// counter, so two signals before a wait let only one auto-reset waiter through.
struct EventObject {
    std::mutex lock;
    std::condition_variable cv;
    bool manualReset;
    bool signalled;
};

bool SignalObject(EventObject* e) {
    {
        std::lock_guard<std::mutex> g(e->lock);
        e->signalled = true;
    }
    // A manual-reset signal stays set and may let everyone pass, while an auto-reset signal is
    // used up by one waiter, so waking more would be useless.
    if (e->manualReset) e->cv.notify_all();
    else e->cv.notify_one();
    return true;
}

// Waits up to `milliseconds` (negative: without limit).
bool WaitObject(EventObject* e, int64_t milliseconds) {
    std::unique_lock<std::mutex> g(e->lock);
    // The predicate lets a signal set before the wait count at once and sends spurious wake-ups
    // back to sleep.
    auto ready = [e] { return e->signalled; };
    if (milliseconds < 0) e->cv.wait(g, ready);
    else if (!e->cv.wait_for(g, std::chrono::milliseconds(milliseconds), ready)) return false;
    // The signal is consumed under the same lock that saw it, so no second waiter can pass on it.
    if (!e->manualReset) e->signalled = false;
    return true;
}

bool WaitSemaphore(SemaphoreObject* s, int64_t milliseconds) {
    std::unique_lock<std::mutex> g(s->lock);
    auto ready = [s] { return s->count > 0; };
    if (milliseconds < 0) s->cv.wait(g, ready);
    else if (!s->cv.wait_for(g, std::chrono::milliseconds(milliseconds), ready)) return false;
    // The lock is still held after the predicate succeeded, so the count is at least 1 here and
    // cannot drop below zero.
    --s->count;
    return true;
}

}  // namespace

CriticalSection::CriticalSection() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Enter may nest in one thread only because of this type; a default mutex could deadlock on
    // the second Enter.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(Mutex(storage_), &attr);
    pthread_mutexattr_destroy(&attr);
}

CriticalSection::~CriticalSection() { pthread_mutex_destroy(Mutex(storage_)); }
void CriticalSection::Enter() { pthread_mutex_lock(Mutex(storage_)); }
void CriticalSection::Leave() { pthread_mutex_unlock(Mutex(storage_)); }

// ---- Semaphore ----------------------------------------------------------------

Semaphore::Semaphore(int32_t initialCount) : handle_(nullptr) {
    // A negative count leaves the handle null, which IsValid reports and the other methods answer
    // with false.
    if (initialCount < 0) return;
    auto* s = new (std::nothrow) SemaphoreObject;
    if (!s) return;
    s->count = initialCount;
    handle_ = s;
}

Semaphore::~Semaphore() { delete static_cast<SemaphoreObject*>(handle_); }

bool Semaphore::ReleaseOne() { return Release(1); }

bool Semaphore::Release(int32_t count) {
    auto* s = static_cast<SemaphoreObject*>(handle_);
    if (!s || count <= 0) return false;
    {
        std::lock_guard<std::mutex> g(s->lock);
        // The release is all or nothing: with a count of 0x7FFFFFFE, releasing 2 fails and adds
        // nothing.
        if (s->count + count > 0x7FFFFFFF) return false;
        s->count += count;
    }
    if (count == 1) s->cv.notify_one();
    else s->cv.notify_all();
    return true;
}

bool Semaphore::Wait() { return handle_ && WaitSemaphore(static_cast<SemaphoreObject*>(handle_), -1); }

bool Semaphore::TimedWait(uint32_t milliseconds) {
    // 0xFFFFFFFF means no limit, as INFINITE does on Win32. Other values are widened first, so
    // 0x80000000 stays a long positive wait and does not turn negative.
    return handle_ && WaitSemaphore(static_cast<SemaphoreObject*>(handle_), milliseconds == 0xFFFFFFFFu ? -1 : int64_t(milliseconds));
}

// ---- Event ---------------------------------------------------------------------

bool Event::Create(bool manualReset, bool initialState) {
    // Any earlier event is deleted first, so no thread may still be waiting on it when Create is
    // called again.
    Close();
    auto* e = new (std::nothrow) EventObject;
    if (!e) return false;
    e->manualReset = manualReset;
    e->signalled = initialState;
    handle_ = e;
    return true;
}

void Event::Close() {
    delete static_cast<EventObject*>(handle_);
    handle_ = nullptr;
}

bool Event::Set() { return handle_ && SignalObject(static_cast<EventObject*>(handle_)); }

bool Event::Reset() {
    auto* e = static_cast<EventObject*>(handle_);
    if (!e) return false;
    std::lock_guard<std::mutex> g(e->lock);
    e->signalled = false;
    return true;
}

bool Event::Wait() { return handle_ && WaitObject(static_cast<EventObject*>(handle_), -1); }

bool Event::TimedWait(uint32_t milliseconds) {
    return handle_ && WaitObject(static_cast<EventObject*>(handle_), milliseconds == 0xFFFFFFFFu ? -1 : int64_t(milliseconds));
}

// ---- platform pieces --------------------------------------------------------------

namespace SyncPlatform {

uintptr_t CreateAutoResetEvent() {
    auto* e = new (std::nothrow) EventObject;
    // Zero is the failure value promised by sync_internal.h; no valid object has that address.
    if (!e) return 0;
    e->manualReset = false;
    e->signalled = false;
    return reinterpret_cast<uintptr_t>(e);
}

void SignalEvent(uintptr_t event) { SignalObject(reinterpret_cast<EventObject*>(event)); }
void WaitEvent(uintptr_t event) { WaitObject(reinterpret_cast<EventObject*>(event), -1); }
void CloseEvent(uintptr_t event) { delete reinterpret_cast<EventObject*>(event); }
void YieldThread() { sched_yield(); }

}  // namespace SyncPlatform

}  // namespace Common
