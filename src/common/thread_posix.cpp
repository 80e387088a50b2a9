// Common::Thread over pthreads.  There is no impersonation to carry over and
// no safe way to kill a thread; priorities are only remembered.
#include "common/thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <pthread.h>

#include "common/sync.h"

namespace Common {

// Shared by the Thread object and the running thread, so either may go first. The lock guards the
// two flags, the id and the priority; the exit code and the reference count are atomic.
struct ThreadStartRecord {
    ThreadRoutine routine;
    void* argument;
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    bool finished = false;
    uint32_t threadId = 0;
    int priority = kPriorityNormal;
    // One reference for the Thread object, one for the new thread.
    std::atomic<int32_t> references{2};
    std::atomic<int32_t> exitCode{-1};
};

namespace {

void Release(ThreadStartRecord* r) {
    // fetch_sub returns the count before the subtraction: 2 gives 1 and the record stays, 1 gives
    // 0 and it is deleted.
    if (r->references.fetch_sub(1) - 1 == 0) delete r;
}

void* ThreadEntry(void* argument) {
    auto* r = static_cast<ThreadStartRecord*>(argument);
    {
        std::lock_guard<std::mutex> g(r->lock);
        r->threadId = CurrentThreadId();
        r->started = true;
    }
    r->changed.notify_all();
    // Stored before `finished` is set, so whoever returns from a completed wait reads the final
    // result.
    r->exitCode = int32_t(r->routine(r->argument));
    {
        std::lock_guard<std::mutex> g(r->lock);
        r->finished = true;
        r->changed.notify_all();
    }
    // Comes after the guard's scope has ended, because this call may delete the record together
    // with its mutex.
    Release(r);
    return nullptr;
}

}  // namespace

Thread::Thread(ThreadRoutine routine, void* argument) : record_(new ThreadStartRecord) {
    record_->routine = routine;
    record_->argument = argument;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nothing calls pthread_join; waiting goes through `finished`, and a detached thread gives
    // back its resources by itself.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, ThreadEntry, record_);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread exists to drop the second reference, so the destructor must find a count of 1.
        // Setting `finished` makes later waits return at once.
        record_->references = 1;
        std::lock_guard<std::mutex> g(record_->lock);
        record_->finished = true;
        return;
    }
    // The id is known once the thread runs, as with the system's id.
    std::unique_lock<std::mutex> g(record_->lock);
    // The predicate covers spurious wake-ups and a thread that signalled before this wait began.
    record_->changed.wait(g, [this] { return record_->started; });
}

Thread::~Thread() { Release(record_); }

bool Thread::Wait(uint32_t milliseconds) {
    std::unique_lock<std::mutex> g(record_->lock);
    auto done = [this] { return record_->finished; };
    if (milliseconds == 0xFFFFFFFFu) {
        record_->changed.wait(g, done);
        return true;
    }
    // Returns the predicate's value, so 0 milliseconds simply polls, and a finish right at the
    // deadline still counts as true.
    return record_->changed.wait_for(g, std::chrono::milliseconds(milliseconds), done);
}

void Thread::Join() { Wait(0xFFFFFFFFu); }

bool Thread::Terminate() { return false; }

uint32_t Thread::GetId() const {
    std::lock_guard<std::mutex> g(record_->lock);
    return record_->threadId;
}

// Stores the level without touching the scheduler; an unknown level such as 7 becomes normal (2).
// After a failed start the id is still 0, so the answer is false.
bool Thread::SetPriority(int level) {
    std::lock_guard<std::mutex> g(record_->lock);
    record_->priority = level == kPriorityIdle || level == kPriorityBelowNormal || level == kPriorityAboveNormal
                            ? level
                            : kPriorityNormal;
    return record_->threadId != 0;
}

int Thread::GetPriority() const {
    std::lock_guard<std::mutex> g(record_->lock);
    return record_->priority;
}

int32_t Thread::GetExitCode() const { return record_->exitCode; }

// ---- thread-local slots -----------------------------------------------------------

namespace {

std::atomic<uint32_t> g_CleanupSlot{kTlsOutOfIndexes};
std::atomic<TlsCleanup> g_Cleanup{nullptr};
// Its value is only a per-thread marker; the key exists for its destructor, ThreadExit.
pthread_key_t g_ExitKey;
std::once_flag g_ExitKeyOnce;

// Runs when a thread that set the clean-up slot ends.
void ThreadExit(void*) {
    const TlsCleanup cleanup = g_Cleanup.load();
    const uint32_t slot = g_CleanupSlot.load();
    if (!cleanup || slot == kTlsOutOfIndexes) return;
    if (void* value = pthread_getspecific(pthread_key_t(slot))) {
        cleanup(value);
        pthread_setspecific(pthread_key_t(slot), nullptr);
    }
}

}  // namespace

uint32_t TlsSlotAlloc(TlsCleanup cleanup) {
    std::call_once(g_ExitKeyOnce, [] { pthread_key_create(&g_ExitKey, ThreadExit); });
    pthread_key_t key;
    if (pthread_key_create(&key, nullptr) != 0) return kTlsOutOfIndexes;
    if (cleanup) {
        // Clearing the function first and setting it last means that an ending thread which loads
        // the new function also loads a slot at least as recent.
        g_Cleanup = nullptr;
        g_CleanupSlot = uint32_t(key);
        g_Cleanup = cleanup;
    }
    return uint32_t(key);
}

bool TlsSlotFree(uint32_t slot) {
    // Forget the clean-up before the key goes, so that threads ending later do not look up a
    // deleted key. Values still stored are not cleaned up.
    if (g_CleanupSlot.load() == slot) {
        g_Cleanup = nullptr;
        g_CleanupSlot = kTlsOutOfIndexes;
    }
    return pthread_key_delete(pthread_key_t(slot)) == 0;
}

void* TlsSlotGet(uint32_t slot) { return pthread_getspecific(pthread_key_t(slot)); }

// The marker is 1 because pthreads runs a key's destructor for non-null values only. Storing null
// later leaves the mark, and ThreadExit then finds nothing to clean.
bool TlsSlotSet(uint32_t slot, void* value) {
    if (pthread_setspecific(pthread_key_t(slot), value) != 0) return false;
    // Mark the thread so that its exit runs the clean-up.
    if (slot == g_CleanupSlot.load() && value) pthread_setspecific(g_ExitKey, reinterpret_cast<void*>(1));
    return true;
}

}  // namespace Common
