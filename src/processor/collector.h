// The collector: records of framework objects that take part in member
// references, the references as edges, and a thread that frees cycles of
// member references, defers the release of framework memory and clears weak
// references when their target dies.
#pragma once

#include <atomic>
#include <cstdint>

#include "processor/object.h"

namespace Processor {
namespace GC {

struct Record;
struct Edge;

// Operations the collector asks of a member reference.
enum EdgeOperation : int { kEdgeRebind = 1, kEdgeRelease = 2, kEdgeCopyOut = 3 };
using EdgeCallback = void (*)(int operation, void* data, void* argument);

// Argument of kEdgeRebind: the new target, its object, and the slot that
// receives the old target's object.
struct RebindRecord {
    void* newTarget;
    RefObject* newObject;
    RefObject* oldObject;
};

// Edge kinds: 0..6 hold a count on their target, 7 is weak.
constexpr uint32_t kWeakEdge = 7;

void Start();
uint32_t Register(void* cookie);
void Unregister(uint32_t id);
void Shutdown();

Record* GetRecord(RefObject* object);
Edge* Connect(RefObject* owner, RefObject* target, EdgeCallback callback, uint32_t kind, void* data);
// Collector side of a rebind; `record` null only disconnects.
void Rebind(Edge* edge, RefObject* newObject, RebindRecord* record);
// Copy-out of the edge's target into `out` (an AutoRef of the edge's type).
void CopyOut(Edge* edge, void* out);
void Drop(Edge* edge);

bool Notify(Record* record, bool destroying);
void Free(void* memory);
void Touch();

// Observation for tests and diagnostics.
struct Statistics {
    uint32_t freeRequestNodes;
    uint32_t freeRecords;
    uint32_t freeEdges;
    uint32_t liveRecords;     // records linked in the live list
    uint64_t idlePasses;      // passes the thread finished before an idle wait
    bool running;
};
Statistics GetStatistics();
uint64_t CollectorThreadId();   // 0 when no thread

// Called after the framework's exit action with the number of framework
// objects still alive; null to remove.
void SetExitCheck(void (*check)(int32_t liveObjects));

}  // namespace GC

// A framework object's reference to another framework object, known to the
// collector as an edge of kind N (5 counted, 7 weak).
template <typename T, uint32_t N = 5>
class MemberRefPtr {
public:
    // A reference owned by `owner` (the object that holds it as a member).
    MemberRefPtr(RefObject* owner, T* target) : target_(target) {
        if (N != GC::kWeakEdge) AddRefOf(target);
        edge_ = GC::Connect(owner, ObjectOf(target), &Callback, N, this);
    }
    explicit MemberRefPtr(RefObject* owner) : MemberRefPtr(owner, nullptr) {}
    // An ownerless reference: it counts as an outside reference.
    static MemberRefPtr Ownerless(T* target) { return MemberRefPtr(OwnerlessTag(), target); }

    MemberRefPtr(const MemberRefPtr&) = delete;
    MemberRefPtr& operator=(const MemberRefPtr&) = delete;

    ~MemberRefPtr() {
        Reset();
        GC::Drop(edge_);
    }

    MemberRefPtr& operator=(T* target) {
        if (N == GC::kWeakEdge) {
            GC::RebindRecord rec{target, ObjectOf(target), nullptr};
            Rebind(&rec);
        } else {
            AddRefOf(target);
            GC::RebindRecord rec{target, ObjectOf(target), nullptr};
            Rebind(&rec);
            if (rec.oldObject) rec.oldObject->Release();
        }
        return *this;
    }
    MemberRefPtr& operator=(const AutoRef<T>& target) { return *this = target.Get(); }

    // Rebinds to nothing and releases the old target.
    void Reset() {
        GC::RebindRecord rec{nullptr, nullptr, nullptr};
        Rebind(&rec);
        if (N != GC::kWeakEdge && rec.oldObject) rec.oldObject->Release();
    }
    void Disconnect() { Rebind(nullptr); }

    void Query(AutoRef<T>& out) const {
        if (!target_.load(std::memory_order_acquire)) return;
        if (edge_) GC::CopyOut(edge_, &out);
    }
    AutoRef<T> Get() const {
        AutoRef<T> out;
        Query(out);
        return out;
    }
    T* RawTarget() const noexcept { return target_.load(std::memory_order_acquire); }

    struct OwnerlessTag {};
    MemberRefPtr(OwnerlessTag, T* target) : target_(target) {
        if (N != GC::kWeakEdge) AddRefOf(target);
        edge_ = GC::Connect(nullptr, ObjectOf(target), &Callback, N, this);
    }

private:

    static RefObject* ObjectOf(T* p) noexcept { return p ? static_cast<RefObject*>(p) : nullptr; }
    static void AddRefOf(T* p) noexcept {
        if (p) static_cast<RefObject*>(p)->AddRef();
    }

    void Rebind(GC::RebindRecord* rec) {
        if (edge_) {
            GC::Rebind(edge_, rec ? rec->newObject : nullptr, rec);
        } else {
            // No collector: plain reference counting.
            Callback(GC::kEdgeRebind, this, rec);
        }
    }

    static void Callback(int operation, void* data, void* argument) {
        auto* self = static_cast<MemberRefPtr*>(data);
        switch (operation) {
        case GC::kEdgeRebind: {
            auto* rec = static_cast<GC::RebindRecord*>(argument);
            if (rec) {
                // A weak reference's old target holds no count of it and may
                // already be destroyed (the collector cuts weak references
                // later, from its thread): its object is neither needed nor
                // safe to reach through a virtual base.
                rec->oldObject =
                    N == GC::kWeakEdge ? nullptr : ObjectOf(self->target_.load(std::memory_order_acquire));
                self->target_.store(static_cast<T*>(rec->newTarget), std::memory_order_release);
            } else {
                self->target_.store(nullptr, std::memory_order_release);
            }
            break;
        }
        case GC::kEdgeRelease:
            self->Reset();   // may destroy the owner: nothing may follow
            break;
        case GC::kEdgeCopyOut:
            static_cast<AutoRef<T>*>(argument)->Attach(self->target_.load(std::memory_order_acquire));
            break;
        }
    }

    GC::Edge* edge_;
    std::atomic<T*> target_;   // the collector clears weak references from its thread
};

// A strong reference out of a member reference; null raises
// "Attempt to use null reference.".
template <typename T, uint32_t N>
AutoRef<T> GetRequiredInterface(const MemberRefPtr<T, N>& ref) {
    AutoRef<T> out = ref.Get();
    if (!out) ThrowNullReference();
    return out;
}

}  // namespace Processor
