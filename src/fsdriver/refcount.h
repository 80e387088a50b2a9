// Intrusive reference counting shared by drivers, caches and directory
// objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace FsDriver {

class ReferenceCount {
public:
    ReferenceCount() = default;
    ReferenceCount(const ReferenceCount&) = delete;
    ReferenceCount& operator=(const ReferenceCount&) = delete;
    virtual ~ReferenceCount() = default;

    void AddRef() noexcept { count_.fetch_add(1); }
    bool IsReferenced() const noexcept { return count_.load() != 0; }
    // Drops one reference without deleting anything (objects owned by a
    // cache: the cache decides when they go).
    void Release() noexcept { count_.fetch_sub(1); }
    int32_t ReferenceCountValue() const noexcept { return count_.load(); }

protected:
    // Decrements and returns the new count.
    int32_t Decrement() noexcept { return count_.fetch_sub(1) - 1; }

private:
    std::atomic<int32_t> count_{0};
};

// Holds one reference; releases it through the object's own Release (a
// driver's last release deletes it).
template <typename T>
class ReferencePtr {
public:
    ReferencePtr() = default;
    explicit ReferencePtr(T* object) : object_(object) {
        if (object_) object_->AddRef();
    }
    ReferencePtr(const ReferencePtr& other) : ReferencePtr(other.object_) {}
    ReferencePtr(ReferencePtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ReferencePtr& operator=(ReferencePtr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~ReferencePtr() { Reset(); }

    void Reset() {
        if (T* object = std::exchange(object_, nullptr)) object->Release();
    }
    T* Get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

// A minimal intrusive doubly linked list; T derives from LRUNode<T, Tag>.
template <typename T, typename Tag = T>
struct LRUNode {
    T* lruPrev = nullptr;
    T* lruNext = nullptr;
    bool lruLinked = false;
};

template <typename T, typename Tag = T>
class LRUList {
public:
    using Node = LRUNode<T, Tag>;
    T* First() const { return first_; }
    T* Last() const { return last_; }
    static T* NextOf(T* object) { return static_cast<Node*>(object)->lruNext; }
    bool Contains(T* object) const { return static_cast<Node*>(object)->lruLinked; }

    void PushBack(T* object) {
        Node* node = static_cast<Node*>(object);
        node->lruPrev = last_;
        node->lruNext = nullptr;
        if (last_) static_cast<Node*>(last_)->lruNext = object; else first_ = object;
        last_ = object;
        node->lruLinked = true;
    }
    void Unlink(T* object) {
        Node* node = static_cast<Node*>(object);
        if (!node->lruLinked) return;
        if (node->lruPrev) static_cast<Node*>(node->lruPrev)->lruNext = node->lruNext; else first_ = node->lruNext;
        if (node->lruNext) static_cast<Node*>(node->lruNext)->lruPrev = node->lruPrev; else last_ = node->lruPrev;
        node->lruPrev = node->lruNext = nullptr;
        node->lruLinked = false;
    }
    void MoveToBack(T* object) {
        if (last_ == object) return;
        Unlink(object);
        PushBack(object);
    }

private:
    T* first_ = nullptr;
    T* last_ = nullptr;
};

}  // namespace FsDriver
