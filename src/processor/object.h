// Framework objects: counted objects, interfaces found by a 32-bit id, their
// meta-classes, the smart reference and the binary block.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "common/error.h"

namespace Processor {

class RefObject;
class Interface;
class MetaClass;

namespace GC {
struct Record;
}

// The framework's error type; a Common::Error that callers can catch apart.
class Error : public Common::Error {
public:
    Error() = default;
    explicit Error(const Common::Error& e) : Common::Error(e) {}
    Error(uint32_t site1, uint32_t site2, uint32_t code, const char16_t* text)
        : Common::Error(site1, site2, code, text) {}
    Error(uint32_t site1, uint32_t site2, uint32_t code, const char* text)
        : Common::Error(site1, site2, code, text) {}
};

// Raises "Attempt to use null reference." (code 0x00010001).
[[noreturn]] void ThrowNullReference();

// ---- counted objects ---------------------------------------------------------

class RefObject {
public:
    RefObject() noexcept;
    RefObject(const RefObject&) = delete;
    RefObject& operator=(const RefObject&) = delete;
    virtual ~RefObject();

    // Runs once the count has dropped to 0.
    virtual void Destroy();

    void AddRef() noexcept { refCount_.fetch_add(1, std::memory_order_relaxed); }
    void Release() noexcept;
    // Adds a reference unless the object is already being destroyed.
    bool TryAddRef() noexcept;
    int32_t RefCount() const noexcept { return refCount_.load(std::memory_order_acquire); }

    // Framework allocation: starts the collector on first use; the memory is
    // handed back through the collector (deferred release).
    static void* operator new(size_t size);
    static void operator delete(void* memory) noexcept;

    std::atomic<int32_t>& CountWord() noexcept { return refCount_; }
    std::atomic<GC::Record*>& CollectorRecord() noexcept { return gcRecord_; }

private:
    std::atomic<int32_t> refCount_;
    std::atomic<GC::Record*> gcRecord_;
};

// Base of classes that implement several interfaces and share one count.
class RefObjectPublic : public virtual RefObject {};

inline void AddRefIfNotNull(RefObject* p) noexcept {
    if (p) p->AddRef();
}

// Number of framework objects constructed and not yet destroyed.
int32_t LiveObjectCount() noexcept;

// ---- interface entries and meta-classes ----------------------------------------

// A type-erased reference: an interface pointer and its meta-class.  Holds
// one reference while the pointer is not null.
class InterfaceEntry {
public:
    InterfaceEntry() noexcept = default;
    // Adopts one reference already taken for `p`.
    InterfaceEntry(Interface* p, MetaClass* meta) noexcept : iface_(p), meta_(meta) {}
    InterfaceEntry(const InterfaceEntry& other) noexcept;
    InterfaceEntry(InterfaceEntry&& other) noexcept : iface_(other.iface_), meta_(other.meta_) {
        other.iface_ = nullptr;
        other.meta_ = nullptr;
    }
    InterfaceEntry& operator=(InterfaceEntry other) noexcept {
        std::swap(iface_, other.iface_);
        std::swap(meta_, other.meta_);
        return *this;
    }
    ~InterfaceEntry();

    Interface* Pointer() const noexcept { return iface_; }
    MetaClass* Meta() const noexcept { return meta_; }
    bool IsEmpty() const noexcept { return iface_ == nullptr; }
    // Hands the reference to the caller and empties the entry.
    Interface* Detach() noexcept {
        Interface* p = iface_;
        iface_ = nullptr;
        meta_ = nullptr;
        return p;
    }
    void Clear() noexcept { *this = InterfaceEntry(); }

private:
    Interface* iface_ = nullptr;
    MetaClass* meta_ = nullptr;
};

// The process-wide empty entry.
const InterfaceEntry& EmptyInterfaceEntry();

class MetaClass {
public:
    using BaseVisitor = bool (*)(void* context, Interface* base, MetaClass* baseMeta);

    MetaClass();
    virtual ~MetaClass();

    virtual uint32_t GetInterfaceId() const = 0;
    virtual std::string GetName() const { return std::string(); }
    virtual void Query(InterfaceEntry& out, uint32_t id, Interface* p) = 0;
    virtual void Make(InterfaceEntry& out, uint32_t id, Interface* p) = 0;
    virtual RefObject* ToRefObject(Interface* p) = 0;
    virtual RefObject* ToRefObjectAgain(Interface* p) = 0;
    virtual bool ForEachBase(Interface* p, BaseVisitor visitor, void* context) = 0;
    virtual void AddRef(Interface* p) = 0;
    virtual bool TryAddRef(Interface* p) = 0;
    virtual void Release(Interface* p) = 0;

    MetaClass* Next() const noexcept { return next_; }

private:
    MetaClass* next_;
};

// Head of the list of every meta-class built so far (newest first).
MetaClass* MetaClassListHead() noexcept;
// Deletes every meta-class on the list; the last step of the framework's exit.
void DeleteAllMetaClasses() noexcept;

// The framework's global recursive lock.
void EnterGlobalLock();
void LeaveGlobalLock();

template <typename... Bs>
struct InterfaceBases {};

// An interface with several parent interfaces holds one Interface part per
// parent.  It names as `Primary` the parent whose part stands for it in
// type-erased entries; the conversions below go through that part.  An
// interface with one parent needs nothing.
template <typename I, typename = void>
struct InterfacePrimary {
    using Type = void;
};
template <typename I>
struct InterfacePrimary<I, std::void_t<typename I::Primary>> {
    using Type = typename I::Primary;
};

// Root of every interface.  Interfaces reach the object's count through the
// virtual RefObject base, so an object implementing several interfaces has
// one count.
class Interface : public virtual RefObject {
public:
    static constexpr uint32_t kInterfaceId = 0x00000000;
    using Bases = InterfaceBases<>;

    virtual void QueryInterface(InterfaceEntry& out, uint32_t id);
    virtual MetaClass* GetMetaClass();
};

// Type-erased pointer of interface I of an object.
template <typename I>
inline Interface* AsInterface(I* p) noexcept {
    using P = typename InterfacePrimary<I>::Type;
    if constexpr (std::is_void_v<P>) {
        return p ? static_cast<Interface*>(p) : nullptr;
    } else {
        return AsInterface<P>(static_cast<P*>(p));
    }
}

// Interface I of an object from its type-erased pointer.
template <typename I>
inline I* FromInterface(Interface* p) noexcept {
    using P = typename InterfacePrimary<I>::Type;
    if constexpr (std::is_void_v<P>) {
        return static_cast<I*>(p);
    } else {
        return static_cast<I*>(FromInterface<P>(p));
    }
}

template <typename I>
class InterfaceMetaClass final : public MetaClass {
public:
    // The single instance, built on first use under the global lock.
    static InterfaceMetaClass* Instance();

    uint32_t GetInterfaceId() const override { return I::kInterfaceId; }

    void Query(InterfaceEntry& out, uint32_t id, Interface* p) override {
        if (!p) {
            out = InterfaceEntry();
        } else if (id == I::kInterfaceId) {
            AddRef(p);
            out = InterfaceEntry(p, this);
        } else {
            ToRefObject(p);   // the object answers for itself
            p->QueryInterface(out, id);
        }
    }
    void Make(InterfaceEntry& out, uint32_t id, Interface* p) override {
        if (p && id == I::kInterfaceId) {
            AddRef(p);
            out = InterfaceEntry(p, this);
        } else {
            out = InterfaceEntry();
        }
    }
    RefObject* ToRefObject(Interface* p) override { return p ? static_cast<RefObject*>(p) : nullptr; }
    RefObject* ToRefObjectAgain(Interface* p) override { return ToRefObject(p); }
    bool ForEachBase(Interface* p, BaseVisitor visitor, void* context) override {
        return WalkBases(p, visitor, context, typename I::Bases());
    }
    void AddRef(Interface* p) override {
        if (p) ToRefObject(p)->AddRef();
    }
    bool TryAddRef(Interface* p) override { return p ? ToRefObject(p)->TryAddRef() : false; }
    void Release(Interface* p) override {
        if (p) ToRefObject(p)->Release();
    }

private:
    InterfaceMetaClass() = default;

    static bool WalkBases(Interface*, BaseVisitor, void*, InterfaceBases<>) { return false; }
    template <typename B, typename... Rest>
    static bool WalkBases(Interface* p, BaseVisitor visitor, void* context, InterfaceBases<B, Rest...>) {
        Interface* base = p ? AsInterface<B>(static_cast<B*>(FromInterface<I>(p))) : nullptr;
        MetaClass* meta = InterfaceMetaClass<B>::Instance();
        if (visitor(context, base, meta)) return true;
        if (meta->ForEachBase(base, visitor, context)) return true;
        return WalkBases(p, visitor, context, InterfaceBases<Rest...>());
    }

    static std::atomic<InterfaceMetaClass*> instance_;
    static uint32_t guard_;
};

template <typename I>
std::atomic<InterfaceMetaClass<I>*> InterfaceMetaClass<I>::instance_{nullptr};
template <typename I>
uint32_t InterfaceMetaClass<I>::guard_ = 0;

template <typename I>
InterfaceMetaClass<I>* InterfaceMetaClass<I>::Instance() {
    InterfaceMetaClass* p = instance_.load(std::memory_order_acquire);
    if (p) return p;
    EnterGlobalLock();
    p = instance_.load(std::memory_order_relaxed);
    if (!(guard_ & 1)) {
        guard_ |= 1;
        try {
            p = new InterfaceMetaClass();
        } catch (...) {
            guard_ &= ~1u;
            LeaveGlobalLock();
            throw;
        }
        instance_.store(p, std::memory_order_release);
    }
    LeaveGlobalLock();
    return p;
}

// For implementations: answers `id` when it is I's id or that of one of I's
// bases, with the entry of that interface of `self`.  True when answered.
template <typename I>
bool AnswerInterface(I* self, uint32_t id, InterfaceEntry& out);

namespace detail {
template <typename I>
bool AnswerBases(I*, uint32_t, InterfaceEntry&, InterfaceBases<>) {
    return false;
}
template <typename I, typename B, typename... Rest>
bool AnswerBases(I* self, uint32_t id, InterfaceEntry& out, InterfaceBases<B, Rest...>) {
    if (AnswerInterface<B>(static_cast<B*>(self), id, out)) return true;
    return AnswerBases<I>(self, id, out, InterfaceBases<Rest...>());
}
}  // namespace detail

template <typename I>
bool AnswerInterface(I* self, uint32_t id, InterfaceEntry& out) {
    if (id == I::kInterfaceId) {
        Interface* p = AsInterface<I>(self);
        static_cast<RefObject*>(p)->AddRef();
        out = InterfaceEntry(p, InterfaceMetaClass<I>::Instance());
        return true;
    }
    return detail::AnswerBases<I>(self, id, out, typename I::Bases());
}

// ---- the smart reference ---------------------------------------------------

template <typename T>
class AutoRef {
public:
    AutoRef() noexcept = default;
    AutoRef(std::nullptr_t) noexcept {}
    // Adopts `p` without adding a reference (a freshly created object).
    explicit AutoRef(T* p) noexcept : p_(p) {}
    AutoRef(const AutoRef& other) noexcept : p_(other.p_) { AddRefOf(p_); }
    AutoRef(AutoRef&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    template <typename U>
    AutoRef(AutoRef<U>&& other) noexcept : p_(other.Detach()) {}
    template <typename U>
    AutoRef(const AutoRef<U>& other) noexcept : p_(other.Get()) {
        AddRefOf(p_);
    }
    ~AutoRef() { ReleaseOf(p_); }

    AutoRef& operator=(AutoRef other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }

    // Holds `p`, adding a reference when it is not null.
    void Attach(T* p) noexcept {
        AddRefOf(p);
        T* old = p_;
        p_ = p;
        ReleaseOf(old);
    }
    void Reset() noexcept {
        T* old = p_;
        p_ = nullptr;
        ReleaseOf(old);
    }
    T* Detach() noexcept {
        T* p = p_;
        p_ = nullptr;
        return p;
    }
    T* Get() const noexcept { return p_; }
    T* operator->() const {
        if (!p_) ThrowNullReference();
        return p_;
    }
    T& operator*() const {
        if (!p_) ThrowNullReference();
        return *p_;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    static void AddRefOf(T* p) noexcept {
        if (p) static_cast<RefObject*>(p)->AddRef();
    }
    static void ReleaseOf(T* p) noexcept {
        if (p) static_cast<RefObject*>(p)->Release();
    }
    T* p_ = nullptr;
};

// A new object of type T adopted by its first reference.
template <typename T, typename... Args>
AutoRef<T> MakeRef(Args&&... args) {
    return AutoRef<T>(new T(static_cast<Args&&>(args)...));
}

// Interface conversion through the source's meta-class.
template <typename To, typename From>
AutoRef<To> QueryInterfaceAs(From* p) {
    if (!p) return AutoRef<To>();
    InterfaceEntry e;
    InterfaceMetaClass<From>::Instance()->Query(e, To::kInterfaceId, AsInterface<From>(p));
    return AutoRef<To>(FromInterface<To>(e.Detach()));
}
template <typename To, typename From>
AutoRef<To> QueryInterfaceAs(const AutoRef<From>& p) {
    return QueryInterfaceAs<To, From>(p.Get());
}

// ---- binary block ------------------------------------------------------------

class Binary : public RefObject {
public:
    explicit Binary(uint32_t size);
    ~Binary() override;
    static AutoRef<Binary> Create(uint32_t size);

    uint32_t Size() const noexcept { return size_; }
    uint8_t* Data() noexcept { return data_; }
    const uint8_t* Data() const noexcept { return data_; }
    // Lowers the size (the block keeps its memory).
    void Shrink(uint32_t size) noexcept {
        if (size < size_) size_ = size;
    }

private:
    uint32_t size_;
    uint8_t* data_;
};

// ---- iterator bases ------------------------------------------------------------

class Iterator {
public:
    virtual ~Iterator() = default;
    virtual bool Prev() = 0;
    virtual bool Next() = 0;
    virtual bool IsValid() = 0;
};

class InterfaceIterator : public Iterator {
public:
    virtual AutoRef<Interface> Current() = 0;
};

}  // namespace Processor
