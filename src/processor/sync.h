// Locks, events and the lock-free stack used by the framework.
//
// The platform's own objects, each given the member names of the standard
// lock concepts (lock/unlock, lock_shared/unlock_shared) so that the scoped
// guards of <mutex> and <shared_mutex> work with them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>
#include <type_traits>

#include "common/sync.h"

namespace Processor {
namespace Sync {

// Re-entrant for its owner; all-zero static storage is a valid unlocked
// mutex, so a static instance needs no construction at run time.
class RecursiveMutex : public Common::RecursiveMutex {
public:
    constexpr RecursiveMutex() noexcept = default;
    void lock() { Lock(); }
    void unlock() { Unlock(); }
};

// A critical section: re-entrant for its owner.
class CriticalSection : public Common::CriticalSection {
public:
    void lock() { Enter(); }
    void unlock() { Leave(); }
};

// Re-entrant reader/writer lock.
class SharedMutex : public Common::SharedMutex {
public:
    void lock() { LockExclusive(); }
    void unlock() { UnlockExclusive(); }
    void lock_shared() { LockShared(); }
    void unlock_shared() { UnlockShared(); }
};

using RecursiveGuard = std::lock_guard<RecursiveMutex>;

// Closes a process-wide recursive mutex when the exit handlers run.  The
// mutex stays usable afterwards: a later user closes its event again.
class RecursiveMutexCloser {
public:
    explicit RecursiveMutexCloser(RecursiveMutex& mutex) : mutex_(mutex) {}
    ~RecursiveMutexCloser() { mutex_.Close(); }
    RecursiveMutexCloser(const RecursiveMutexCloser&) = delete;
    RecursiveMutexCloser& operator=(const RecursiveMutexCloser&) = delete;

private:
    RecursiveMutex& mutex_;
};

// Auto-reset event, initially not signalled.
class AutoEvent {
public:
    AutoEvent() {
        if (!event_.Create(false, false)) throw std::bad_alloc();
    }
    void Set() { event_.Set(); }
    void Reset() { event_.Reset(); }
    // True when signalled within `ms` milliseconds; consumes the signal.
    bool TimedWait(uint32_t ms) { return event_.TimedWait(ms); }

private:
    Common::Event event_;
};

// Counting semaphore.
class Semaphore {
public:
    explicit Semaphore(uint32_t initial = 0) : semaphore_(int32_t(initial)) {
        if (!semaphore_.IsValid()) throw std::bad_alloc();
    }
    void Release(uint32_t n) {
        if (n) semaphore_.Release(int32_t(n));
    }
    void Wait() { semaphore_.Wait(); }

private:
    Common::Semaphore semaphore_;
};

// A lock-free stack of nodes linked through their first member `next`.
//
// Pushes and flushes are lock-free.  A pop reads the link of the first node
// before its exchange, so that node must not be freed meanwhile; the owners
// of these stacks free nodes they have popped, so pops are serialised among
// themselves (no popper can then take the node another popper is reading).
template <typename Node>
class AtomicStack {
    static_assert(std::is_standard_layout<Node>::value && offsetof(Node, next) == 0,
                  "a stack node begins with its link");

public:
    void Push(Node* n) { stack_.Push(AsLink(n)); }
    Node* Pop() {
        std::lock_guard<CriticalSection> g(popLock_);
        return AsNode(stack_.Pop().first);
    }
    // The whole chain, last pushed first.
    Node* Flush() { return AsNode(stack_.Flush().first); }
    bool IsEmpty() const { return stack_.Head().first == nullptr; }

private:
    static Common::AtomicStackNode* AsLink(Node* n) { return reinterpret_cast<Common::AtomicStackNode*>(n); }
    static Node* AsNode(Common::AtomicStackNode* n) { return reinterpret_cast<Node*>(n); }

    Common::AtomicStack stack_;
    CriticalSection popLock_;
};

// The calling thread's id as the platform gives it (never 0).
uint64_t CurrentThreadId();

}  // namespace Sync
}  // namespace Processor
