// Process-wide singletons built on first use, kept alive by the shutdown
// list until the process ends, and objects with a lock of their own.
#pragma once

#include <atomic>

#include "processor/collector.h"
#include "processor/object.h"
#include "processor/sync.h"

namespace Processor {

// A framework object's own critical section.
class ProtectedObject {
public:
    ProtectedObject() : lock_(new Common::CriticalSection) {}
    virtual ~ProtectedObject() { delete lock_; }
    ProtectedObject(const ProtectedObject&) = delete;
    ProtectedObject& operator=(const ProtectedObject&) = delete;

    void Enter() { lock_->Enter(); }
    void Leave() { lock_->Leave(); }

private:
    Common::CriticalSection* lock_;
};

class ProtectedGuard {
public:
    explicit ProtectedGuard(ProtectedObject& object) : object_(object) { object_.Enter(); }
    ~ProtectedGuard() { object_.Leave(); }
    ProtectedGuard(const ProtectedGuard&) = delete;
    ProtectedGuard& operator=(const ProtectedGuard&) = delete;

private:
    ProtectedObject& object_;
};

// The shutdown list: singletons, last registered first, released at exit.
class SingletonShutdownBase {
public:
    struct Node {
        RefObject* owner = nullptr;
        MemberRefPtr<RefObject, 5> previous{MemberRefPtr<RefObject, 5>::OwnerlessTag(), nullptr};
        MemberRefPtr<RefObject, 5> next{MemberRefPtr<RefObject, 5>::OwnerlessTag(), nullptr};
    };

    static void Register(Node& node, RefObject* owner);
    static void Unregister(Node& node);
    // Releases every registered singleton, newest first, and stops the list
    // from accepting more.  Only an open list runs.
    static void RunList();
    // 0 open, 1 run, 2 closed.
    static int ListState();
};

template <int N>
class SingletonBase {};

// How the list reaches the node of a registered owner.
class SingletonNodeHolder {
public:
    virtual SingletonShutdownBase::Node& ShutdownNode() = 0;

protected:
    ~SingletonNodeHolder() = default;
};

template <typename T, int N = 1>
class SingletonShutdown : public T, public SingletonBase<N>, public SingletonNodeHolder {
public:
    SingletonShutdown() { SingletonShutdownBase::Register(node_, static_cast<RefObject*>(this)); }
    ~SingletonShutdown() override { SingletonShutdownBase::Unregister(node_); }
    SingletonShutdownBase::Node& ShutdownNode() override { return node_; }

private:
    SingletonShutdownBase::Node node_;
};

template <typename T, int N = 1>
class Singleton final : public SingletonShutdown<T, N> {
public:
    // The one instance, built on first use; the caller gets a reference.
    static AutoRef<T> GetInstance() {
        std::lock_guard<Sync::RecursiveMutex> g(Lock());
        Singleton* p = instance_.load(std::memory_order_acquire);
        if (!p) {
            p = new Singleton();
            instance_.store(p, std::memory_order_release);
            return AutoRef<T>(static_cast<T*>(p));
        }
        // This revives an instance whose count has just dropped to 0 but
        // whose Destroy has not taken the lock yet.
        static_cast<RefObject*>(p)->AddRef();
        return AutoRef<T>(static_cast<T*>(p));
    }

    void Destroy() override {
        std::unique_lock<Sync::RecursiveMutex> g(Lock());
        if (this->RefCount() == 0) {
            Singleton* self = this;
            if (instance_.compare_exchange_strong(self, nullptr)) {
                g.unlock();
                RefObject::Destroy();
                return;
            }
        }
    }

private:
    Singleton() = default;
    // The singleton lock: constant-initialised static storage, closed by an
    // exit handler of its own (registered on first use).
    static Sync::RecursiveMutex& Lock() {
        static Sync::RecursiveMutexCloser closer(lock_);
        return lock_;
    }
    static Sync::RecursiveMutex lock_;
    static std::atomic<Singleton*> instance_;
};

template <typename T, int N>
Sync::RecursiveMutex Singleton<T, N>::lock_;
template <typename T, int N>
std::atomic<Singleton<T, N>*> Singleton<T, N>::instance_{nullptr};

}  // namespace Processor
