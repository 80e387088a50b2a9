// Locks, events and thread primitives used by the framework.
//
// Small aliases over the standard library; the platform layer's own lock and
// thread classes can replace them here without touching the framework code.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace Processor {
namespace Sync {

using RecursiveMutex = std::recursive_mutex;
using CriticalSection = std::recursive_mutex;   // re-entrant for its owner
using SharedMutex = std::shared_mutex;
using RecursiveGuard = std::lock_guard<std::recursive_mutex>;

// Auto-reset event.
class AutoEvent {
public:
    void Set() {
        std::lock_guard<std::mutex> g(m_);
        signalled_ = true;
        cv_.notify_one();
    }
    void Reset() {
        std::lock_guard<std::mutex> g(m_);
        signalled_ = false;
    }
    // True when signalled within `ms` milliseconds; consumes the signal.
    bool TimedWait(uint32_t ms) {
        std::unique_lock<std::mutex> g(m_);
        bool ok = cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return signalled_; });
        signalled_ = false;
        return ok;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool signalled_ = false;
};

// Counting semaphore.
class Semaphore {
public:
    explicit Semaphore(uint32_t initial = 0) : count_(initial) {}
    void Release(uint32_t n) {
        if (!n) return;
        std::lock_guard<std::mutex> g(m_);
        count_ += n;
        cv_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return count_ > 0; });
        --count_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    uint64_t count_;
};

// A stack of nodes linked through their first member `next`.  Push, pop and
// flush are serialised by a small lock (no ABA hazard, no double-width
// exchange needed).
template <typename Node>
class AtomicStack {
public:
    void Push(Node* n) {
        std::lock_guard<std::mutex> g(m_);
        n->next = head_;
        head_ = n;
        empty_.store(false, std::memory_order_release);
    }
    Node* Pop() {
        std::lock_guard<std::mutex> g(m_);
        Node* n = head_;
        if (n) head_ = n->next;
        if (!head_) empty_.store(true, std::memory_order_release);
        return n;
    }
    // The whole chain, last pushed first.
    Node* Flush() {
        std::lock_guard<std::mutex> g(m_);
        Node* n = head_;
        head_ = nullptr;
        empty_.store(true, std::memory_order_release);
        return n;
    }
    bool IsEmpty() const { return empty_.load(std::memory_order_acquire); }

private:
    std::mutex m_;
    Node* head_ = nullptr;
    std::atomic<bool> empty_{true};
};

// The calling thread's id as a non-zero number.
uint64_t CurrentThreadId();

}  // namespace Sync
}  // namespace Processor
