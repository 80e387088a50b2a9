// Locks, events and atomics.
//
// One interface for Windows (Win32 objects) and POSIX hosts (the same
// behaviour over pthreads), so that portable subsystems can lock natively.
// The recursive mutex, the reader/writer lock and the lock-free stack run the
// same algorithm on both.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Common {

// The calling thread's id (on Windows the value of GetCurrentThreadId).
uint32_t CurrentThreadId();

// ---- critical section -------------------------------------------------------

// A recursive lock of one thread at a time.
class CriticalSection {
public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter();
    void Leave();

private:
    alignas(16) unsigned char storage_[64];
};

// Enters on construction, leaves on destruction (null: does nothing).
class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CriticalSection* section) : section_(section) {
        if (section_) section_->Enter();
    }
    explicit CriticalSectionLock(CriticalSection& section) : CriticalSectionLock(&section) {}
    ~CriticalSectionLock() {
        if (section_) section_->Leave();
    }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    CriticalSection* section_;
};

// ---- semaphore and event --------------------------------------------------------

// An unnamed counting semaphore, maximum count 0x7FFFFFFF; closed by the
// destructor.
class Semaphore {
public:
    explicit Semaphore(int32_t initialCount = 0);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    bool IsValid() const { return handle_ != nullptr; }
    bool ReleaseOne();
    bool Release(int32_t count);
    // Waits for one count; without time limit / up to `milliseconds`
    // (true exactly when a count was taken).
    bool Wait();
    bool TimedWait(uint32_t milliseconds);
    void* Handle() const { return handle_; }

private:
    void* handle_;
};

// An unnamed event; created by Create, closed by Close or the destructor.
class Event {
public:
    Event() : handle_(nullptr) {}
    ~Event() { Close(); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    bool Create(bool manualReset, bool initialState);
    void Close();
    bool Set();
    bool Reset();
    // Without time limit; true when the event was signalled.
    bool Wait();
    // True exactly when the wait ended because the event was signalled
    // (false when the time ran out or the wait failed).
    bool TimedWait(uint32_t milliseconds);
    bool IsValid() const { return handle_ != nullptr; }
    void* Handle() const { return handle_; }

private:
    void* handle_;
};

// ---- recursive mutex ----------------------------------------------------------

// A recursive mutex from an interlocked counter and an auto-reset event made
// on first contention.  All-zero storage is a valid unlocked mutex, so static
// instances need no construction.
class RecursiveMutex {
public:
    constexpr RecursiveMutex() noexcept
        : lockCount_(0), depth_(0), owner_(0), eventSlot_(0), closing_(false) {}
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void Lock();
    void Unlock();   // only by the owner
    // Final release at process exit: the event is closed now or, when other
    // threads wait, by the last of them.
    void Close();

    // For tests and diagnostics.
    int32_t LockCount() const { return lockCount_.load(); }
    uint32_t Owner() const { return owner_.load(std::memory_order_relaxed); }
    bool HasEvent() const;

private:
    static constexpr uintptr_t kClosedMarker = ~uintptr_t(0);

    uintptr_t GetEvent(bool waitOutClosing);
    uintptr_t WaitWhileClosing();
    void CloseEvent();

    std::atomic<int32_t> lockCount_;
    int32_t depth_;
    std::atomic<uint32_t> owner_;
    std::atomic<uintptr_t> eventSlot_;
    std::atomic<bool> closing_;
};

// Locks on construction, unlocks on destruction (null: does nothing).
class RecursiveMutexGuard {
public:
    explicit RecursiveMutexGuard(RecursiveMutex* mutex) : mutex_(mutex) {
        if (mutex_) mutex_->Lock();
    }
    explicit RecursiveMutexGuard(RecursiveMutex& mutex) : RecursiveMutexGuard(&mutex) {}
    ~RecursiveMutexGuard() {
        if (mutex_) mutex_->Unlock();
    }
    RecursiveMutexGuard(const RecursiveMutexGuard&) = delete;
    RecursiveMutexGuard& operator=(const RecursiveMutexGuard&) = delete;

private:
    RecursiveMutex* mutex_;
};

// Leaves a held mutex on construction and takes it again on destruction.
class RecursiveMutexUnlock {
public:
    explicit RecursiveMutexUnlock(RecursiveMutex* mutex) : mutex_(mutex) {
        if (mutex_) mutex_->Unlock();
    }
    ~RecursiveMutexUnlock() {
        if (mutex_) mutex_->Lock();
    }
    RecursiveMutexUnlock(const RecursiveMutexUnlock&) = delete;
    RecursiveMutexUnlock& operator=(const RecursiveMutexUnlock&) = delete;

private:
    RecursiveMutex* mutex_;
};

// ---- reader/writer lock ---------------------------------------------------------

// Re-entrant reader/writer lock.  A thread may nest shared locks, take shared
// locks while it holds the lock exclusively, and take it exclusively while
// it alone holds shared locks.  Every release wakes all waiters.
class SharedMutex {
public:
    SharedMutex();
    ~SharedMutex();
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void LockShared();
    void UnlockShared();
    void LockExclusive();
    void UnlockExclusive();   // only by the owner

private:
    struct Node {
        Node* next;
        uint32_t threadId;
    };

    bool TryShared(uint32_t self);
    bool TryExclusive(uint32_t self);
    void WakeAll();   // under the critical section

    int32_t exclusiveDepth_ = 0;
    int32_t waiters_ = 0;
    uint32_t exclusiveOwner_ = 0;
    Node* holders_ = nullptr;
    Node* freeNodes_ = nullptr;
    Semaphore wake_;
    CriticalSection section_;
};

// ---- lock-free stack --------------------------------------------------------------

// Nodes begin with their link.  A node must stay readable memory while other
// threads may pop (the stack never gives nodes back to the allocator).
struct AtomicStackNode {
    AtomicStackNode* next;
};

// The head word decoded: first node (null when empty), depth and sequence.
struct AtomicStackHead {
    AtomicStackNode* first;
    uint16_t depth;
    uint16_t sequence;
};

// The head is one word that is changed by a single compare-exchange: the
// first node's address, the depth and a sequence number that grows with
// every push (64 bits on a 32-bit build, 128 on a 64-bit build).
class AtomicStack {
public:
    AtomicStack();
    AtomicStack(const AtomicStack&) = delete;
    AtomicStack& operator=(const AtomicStack&) = delete;

    // Each returns the head as it was before the change.
    AtomicStackHead Push(AtomicStackNode* node);
    AtomicStackHead Pop();     // .first is the removed node, null when empty
    AtomicStackHead Flush();   // .first is the first node of the removed chain
    AtomicStackHead Head() const;

private:
#if UINTPTR_MAX > 0xFFFFFFFFu
    alignas(16) unsigned __int128 head_;
#else
    alignas(8) uint64_t head_;
#endif
};

// Stores `value` at `location` with an interlocked exchange.
void AtomicSet(volatile int32_t* location, int32_t value);

}  // namespace Common
