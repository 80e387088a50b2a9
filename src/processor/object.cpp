// Framework objects, meta-classes, the binary block and the null-reference
// error.
#include "processor/object.h"

#include <cstdlib>
#include <new>

#include "processor/collector.h"
#include "processor/sync.h"

// Implements the lifetime of counted objects and the registry of meta-classes. An object starts
// with count 1; the Release that takes it to 0 calls Destroy, which consults the collector before
// deleting, and operator delete hands the memory to GC::Free. Interface entries count through
// their meta-class. Each meta-class links itself into one list when built, and
// DeleteAllMetaClasses empties that list, so no filled entry may outlive it.
#define WZT_SOURCE_ID 0xA05C4C82

namespace Processor {

namespace {

std::atomic<int32_t> g_liveObjects{0};
std::atomic<MetaClass*> g_metaClassHead{nullptr};

// Never destroyed: meta-classes are built and deleted around it until the
// very end of the process.
Sync::RecursiveMutex& GlobalLock() {
    static Sync::RecursiveMutex* lock = new Sync::RecursiveMutex;
    return *lock;
}

}  // namespace

void ThrowNullReference() {
    throw Error(0x7FD2D90B, WZT_SOURCE_ID, 0x00010001, u"Attempt to use null reference.");
}

// ---- RefObject -------------------------------------------------------------------

RefObject::RefObject() noexcept : refCount_(1), gcRecord_(nullptr) {
    g_liveObjects.fetch_add(1, std::memory_order_relaxed);
}

RefObject::~RefObject() {
    if (GC::Record* record = gcRecord_.load(std::memory_order_acquire)) GC::Notify(record, true);
    g_liveObjects.fetch_sub(1, std::memory_order_relaxed);
}

void RefObject::Release() noexcept {
    // fetch_sub returns the old count, so 1 means that this was the last reference.
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy();
}

bool RefObject::TryAddRef() noexcept {
    int32_t count = refCount_.load(std::memory_order_acquire);
    for (;;) {
        // A count that has reached 0 is never raised again. When the exchange fails, it reloads
        // count and the test runs anew.
        if (count < 1) return false;
        if (refCount_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return true;
    }
}

void RefObject::Destroy() {
    GC::Record* record = gcRecord_.load(std::memory_order_acquire);
    // With a collector record the object is deleted here only if Notify returns true.
    if (!record || GC::Notify(record, false)) delete this;
}

void* RefObject::operator new(size_t size) {
    GC::Start();
    // malloc may return null for size 0, which would look like a failed allocation.
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

void RefObject::operator delete(void* memory) noexcept {
    if (memory) GC::Free(memory);
}

int32_t LiveObjectCount() noexcept { return g_liveObjects.load(std::memory_order_acquire); }

// ---- entries and meta-classes -----------------------------------------------------

InterfaceEntry::InterfaceEntry(const InterfaceEntry& other) noexcept
    : iface_(other.iface_), meta_(other.meta_) {
    if (iface_) meta_->AddRef(iface_);
}

InterfaceEntry::~InterfaceEntry() {
    if (iface_) meta_->Release(iface_);
}

const InterfaceEntry& EmptyInterfaceEntry() {
    static const InterfaceEntry empty;
    return empty;
}

// The load and the store are not one atomic step; InterfaceMetaClass::Instance builds under the
// global lock, which keeps its additions from overlapping.
MetaClass::MetaClass() : next_(g_metaClassHead.load(std::memory_order_relaxed)) {
    g_metaClassHead.store(this, std::memory_order_release);
}

MetaClass::~MetaClass() = default;

MetaClass* MetaClassListHead() noexcept { return g_metaClassHead.load(std::memory_order_acquire); }

void DeleteAllMetaClasses() noexcept {
    MetaClass* m = g_metaClassHead.exchange(nullptr);
    while (m) {
        // Read before the delete, since the link is stored in the meta-class itself.
        MetaClass* next = m->Next();
        delete m;
        m = next;
    }
}

void EnterGlobalLock() { GlobalLock().lock(); }
void LeaveGlobalLock() { GlobalLock().unlock(); }

void Interface::QueryInterface(InterfaceEntry& out, uint32_t id) {
    // An id that is not answered empties out instead of leaving its old reference.
    if (!AnswerInterface<Interface>(this, id, out)) out = InterfaceEntry();
}

MetaClass* Interface::GetMetaClass() { return InterfaceMetaClass<Interface>::Instance(); }

// ---- Binary ---------------------------------------------------------------------------

Binary::Binary(uint32_t size) : size_(size), data_(size ? new uint8_t[size] : nullptr) {}

Binary::~Binary() { delete[] data_; }

AutoRef<Binary> Binary::Create(uint32_t size) { return AutoRef<Binary>(new Binary(size)); }

}  // namespace Processor
