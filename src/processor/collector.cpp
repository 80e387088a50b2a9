// The collector: object records, edges, request processing, the scan that
// finds cycles of member references, and the collector thread.
#include "processor/collector.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "processor/collector_testing.h"
#include "processor/log_level.h"
#include "processor/singleton.h"
#include "processor/sync.h"
#include "processor/thread.h"

namespace Processor {
namespace GC {

// ---- records, edges, requests ---------------------------------------------------

enum : uint32_t {
    // The low 24 bits of Record::state count the pins and the high bits are flags, so one atomic
    // operation can test or change both together.
    kPinMask = 0x00FFFFFF,
    kCandidate = 1u << 27,
    kMarked = 1u << 28,
    kClaimed = 1u << 29,
    kDestroyRequested = 1u << 30,
    kDead = 1u << 31,
};

enum : uint32_t {
    // The low three bits of Record::mark hold a level, which is an edge kind; kinds come from the
    // top three bits of an edge id, so 0 to 7 fit.
    kLevelMask = 7,
    kBlack = 1u << 3,
    kVisited = 1u << 4,
};

enum : uint32_t {
    // An edge id holds the kind in bits 29 to 31, the dropped flag in bit 28 and a serial in the
    // low 27 bits. Kind 2 with serial 5 is 0x40000005, and 0x50000005 once dropped; its kind still
    // reads as 2.
    kEdgeDropped = 1u << 28,
    kSerialMask = 0x07FFFFFF,
};

// What the collector knows of one object. Graph fields such as outEdges and the list links are
// changed under the collection lock, weakIn under edgeLock, while state and incoming are atomics
// that other threads change at any time.
struct Record {
    Record* next;    // stack link
    Record* lnext;   // list links; both null when not in a list
    Record* lprev;
    Edge* outEdges;
    Edge* weakIn;
    std::atomic<uint32_t> state;
    uint32_t mark;
    std::atomic<int32_t> incoming;
    // Points at the object's own count word, so each read sees the current count and not a copy.
    std::atomic<int32_t>* count;
};

// One reference from an owner to a target. The single next field serves the new-edge stack, the
// owner's outEdges, the target's weakIn and the free cache, so an edge may be in only one of them
// at a time.
struct Edge {
    Edge* next;
    Record* owner;
    std::atomic<Record*> target;
    std::atomic<uint32_t> id;
    void* data;
    EdgeCallback callback;
};

struct Request {
    Request* next;
    uint32_t kind;   // 0 released object, 1 destroyed object, 2 memory
    void* item;
};

inline uint32_t KindOf(const Edge* e) { return e->id.load(std::memory_order_relaxed) >> 29; }
inline bool IsDropped(const Edge* e) { return (e->id.load(std::memory_order_acquire) & kEdgeDropped) != 0; }
// A claimed or dying record takes no new weak edges and no copies.
inline bool IsAlive(const Record* r) {
    return (r->state.load(std::memory_order_acquire) & (kClaimed | kDestroyRequested)) == 0;
}
// True when the record was marked by a scan and neither is pinned now nor was unpinned since.
// Because Unpin clears the mark, a pin that came and went between two looks is still noticed.
inline bool IsStable(const Record* r) {
    uint32_t s = r->state.load(std::memory_order_acquire);
    return (s & kMarked) && (s & kPinMask) == 0;
}

inline void Pin(Record* r) {
    if (r) r->state.fetch_add(1, std::memory_order_acq_rel);
}
// Dropping a pin clears the marked bit: the record was touched.
inline void Unpin(Record* r) {
    if (!r) return;
    uint32_t s = r->state.load(std::memory_order_acquire);
    // The count and the mark change in one exchange; in two steps a reader could see no pins with
    // the mark still set and take a touched record for stable. For example 0x10000002 becomes
    // 0x00000001.
    while (!r->state.compare_exchange_weak(s, (s - 1) & ~kMarked, std::memory_order_acq_rel)) {
    }
}
// Pin for a copy-out: gives up on a record that is claimed or dying, waits
// while it is a garbage candidate.
inline bool TryPinForCopy(Record* r) {
    uint32_t s = r->state.load(std::memory_order_acquire);
    for (;;) {
        if (s & (kClaimed | kDestroyRequested)) return false;
        // Candidates are undecided: Collect will either claim the record, which ends this loop
        // with false, or return it to the live list, where it can be pinned.
        if (s & kCandidate) {
            std::this_thread::yield();
            s = r->state.load(std::memory_order_acquire);
            continue;
        }
        if (r->state.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel)) return true;
    }
}

// ---- the collector object --------------------------------------------------------------

class Collector : public RefObjectPublic {
public:
    Collector();
    ~Collector() override;

    Record* NewRecord(RefObject* object);
    Edge* NewEdge();
    void RecycleEdge(Edge* e);
    void PushNewEdge(Edge* e) { newEdges_.Push(e); }
    void QueueRequest(uint32_t kind, void* item);
    // True when this notice woke the thread.
    bool CountNotice() {
        // The countdown starts at 42, and only the call that takes it from 1 to 0 wakes the
        // thread. Later calls go below zero without waking it again, until ThreadMain restores 42.
        if (countdown_.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
        wake_.Set();
        return true;
    }
    int32_t NoticesUntilWake() const { return countdown_.load(std::memory_order_acquire); }

    void StartThread();
    void StopThread();
    void ForcedCollection();
    void FreeThroughCollector(void* memory);

    void CutWeakEdges(Record* r);
    bool NotifyObject(Record* r, bool destroying);

    Sync::CriticalSection edgeLock;
    // Picks one of 64 locks by the low six bits of the serial, which stay the same for the life of
    // the edge. Serials 5 and 69 share a lock.
    Sync::SharedMutex& Stripe(const Edge* e) { return stripes_[e->id.load(std::memory_order_relaxed) & 63]; }
    bool Running() const { return running_.load(std::memory_order_acquire); }
    uint64_t ThreadId();
    Statistics Stats();

private:
    void ThreadMain(uint8_t);

    // Lists.
    static void ListInit(Record& head) { head.lnext = head.lprev = &head; }
    // The lists are rings through a head record, so an empty one points at itself and a linked
    // record never has a null lnext. Null links therefore mean that the record is in no list.
    static bool ListEmpty(const Record& head) { return head.lnext == &head; }
    static void Unlink(Record* r) {
        r->lprev->lnext = r->lnext;
        r->lnext->lprev = r->lprev;
        r->lnext = r->lprev = nullptr;
    }
    static void LinkTail(Record& head, Record* r) {
        r->lprev = head.lprev;
        r->lnext = &head;
        head.lprev->lnext = r;
        head.lprev = r;
    }
    static void MoveTail(Record& head, Record* r) {
        if (r->lnext) Unlink(r);
        LinkTail(head, r);
    }
    void MoveAllToLive(Record& head) {
        while (!ListEmpty(head)) {
            Record* r = head.lnext;
            // Clearing the candidate bit lets the threads waiting in TryPinForCopy go on; clearing
            // the claimed bit makes the record alive again unless its destruction was requested.
            r->state.fetch_and(~(kCandidate | kClaimed), std::memory_order_acq_rel);
            MoveTail(live_, r);
        }
    }

    // Node caches.
    template <typename Node>
    void Recycle(Sync::AtomicStack<Node>& cache, std::atomic<uint32_t>& count, Node* n) {
        // The place is reserved in the counter before the push, and fetch_add returns the old
        // value: 100 still caches the node as the 101st, while 101 is undone and the node deleted.
        if (count.fetch_add(1, std::memory_order_acq_rel) <= 100) {
            cache.Push(n);
        } else {
            count.fetch_sub(1, std::memory_order_acq_rel);
            delete n;
        }
    }
    template <typename Node>
    Node* Take(Sync::AtomicStack<Node>& cache, std::atomic<uint32_t>& count) {
        // A cached node comes back with its old contents, so callers must set the fields they rely
        // on.
        Node* n = cache.Pop();
        if (n) {
            count.fetch_sub(1, std::memory_order_acq_rel);
            return n;
        }
        return new Node();
    }
    void RecycleRecord(Record* r);
    void RecycleOutEdges(Record* r);

    // Collection (under the collection lock).
    bool Step();
    void FinalStep();
    bool HasWork() { return !ListEmpty(garbage_) || !requests_.IsEmpty(); }
    void LinkNew();
    void ProcessRequests();
    void Scan();
    bool Collect();
    void DestroyGarbage();
    void Blacken(std::vector<Record*>& work, bool clearMarks);

    // Heads of the three record lists, guarded by collectionLock_; only their lnext and lprev are
    // used.
    Record live_, garbage_, survivors_;
    Sync::CriticalSection releaseLock_;
    // Held through a whole pass except around the release callbacks in DestroyGarbage, during
    // which NotifyObject may take it on the same thread.
    Sync::CriticalSection collectionLock_;
    Sync::AtomicStack<Request> freeRequests_;
    Sync::AtomicStack<Record> freeRecords_;
    Sync::AtomicStack<Record> newRecords_;
    Sync::AtomicStack<Edge> freeEdges_;
    Sync::AtomicStack<Edge> newEdges_;
    Sync::AtomicStack<Request> requests_;
    std::atomic<uint32_t> freeRequestCount_{0}, freeRecordCount_{0}, freeEdgeCount_{0};
    // The id of the thread releasing garbage, or 0. NotifyObject compares against it to choose
    // between acting at once and queueing.
    std::atomic<uint64_t> destroyingThread_{0};
    Sync::SharedMutex stripes_[64];

    std::atomic<bool> running_{false};
    // Callers blocked in ForcedCollection, guarded by controlLock_. Whoever releases pass_ by this
    // number must also set it to 0 under the same lock.
    uint32_t waiters_ = 0;
    std::unique_ptr<ThreadImpl> thread_;
    Sync::AutoEvent wake_;
    Sync::Semaphore pass_{0};
    Sync::CriticalSection controlLock_;
    std::atomic<int32_t> countdown_{42};
    std::atomic<uint64_t> idlePasses_{0};
};

// ---- process-wide state -------------------------------------------------------------------

namespace {

std::atomic<uint32_t> g_clientId{0};
std::atomic<Collector*> g_noticeCollector{nullptr};
// Needed to create records and edges. Unregister clears it first, while g_noticeCollector stays
// set until the collector's destructor, so that during the last passes nothing new is registered
// but notices, rebinds and frees still arrive.
std::atomic<Collector*> g_controlCollector{nullptr};
std::atomic<bool> g_staticInitDone{false};
std::atomic<bool> g_startPending{false};
std::atomic<uint32_t> g_edgeSerial{0};
void (*g_exitCheck)(int32_t) = nullptr;

// The locks and the client registry are never destroyed: they serve until
// the last exit action of the process.  The locks are constant-initialised
// static storage, valid before any dynamic initialisation.
Sync::RecursiveMutex g_recordLock;
Sync::RecursiveMutex& RecordLock() { return g_recordLock; }

struct ClientRegistry {
    // Raised before use, so the first id is 1 and 0 can mean that there is no client.
    uint32_t lastId = 0;
    std::set<uint32_t> ids;
};
Sync::RecursiveMutex g_registryLock;
Sync::RecursiveMutex& RegistryLock() { return g_registryLock; }
ClientRegistry* g_registry = nullptr;

}  // namespace

// ---- Collector: construction and nodes --------------------------------------------------

Collector::Collector() {
    ListInit(live_);
    ListInit(garbage_);
    ListInit(survivors_);
}

Collector::~Collector() {
    std::unique_ptr<ThreadImpl> thread;
    {
        std::lock_guard<Sync::CriticalSection> g(controlLock_);
        thread = std::move(thread_);
        // From here on Rebind, Drop and Free take their paths without a collector.
        g_noticeCollector.store(nullptr, std::memory_order_release);
    }
    // Done after controlLock_ is released, because ThreadMain needs that lock to finish.
    thread.reset();
    // Requests that came after the last pass; memory is freed now.
    for (Request* q = requests_.Flush(); q;) {
        Request* next = q->next;
        // Only a request of kind 2 owns its item; for the other kinds the item is a record.
        if (q->kind == 2) std::free(q->item);
        delete q;
        q = next;
    }
    for (Request* q = freeRequests_.Flush(); q;) {
        Request* next = q->next;
        delete q;
        q = next;
    }
    for (Record* r = freeRecords_.Flush(); r;) {
        Record* next = r->next;
        delete r;
        r = next;
    }
    for (Edge* e = freeEdges_.Flush(); e;) {
        Edge* next = e->next;
        delete e;
        e = next;
    }
    for (Edge* e = newEdges_.Flush(); e;) {
        Edge* next = e->next;
        // An edge that was not dropped may still be in use by its holder: Rebind reads its
        // callback and data even when there is no collector.
        if (IsDropped(e)) delete e;
        e = next;
    }
}

Record* Collector::NewRecord(RefObject* object) {
    Record* r = Take(freeRecords_, freeRecordCount_);
    r->next = nullptr;
    r->lnext = r->lprev = nullptr;
    r->outEdges = nullptr;
    r->weakIn = nullptr;
    r->state.store(0, std::memory_order_relaxed);
    // Level 7 stands for no edge seen, as Scan only lowers it. Without kVisited the record is
    // ignored by Blacken and Collect until a scan has looked at it.
    r->mark = kLevelMask;
    r->incoming.store(0, std::memory_order_relaxed);
    r->count = &object->CountWord();
    // The record joins live_ only when LinkNew empties this stack, so creating one does not need
    // the collection lock.
    newRecords_.Push(r);
    return r;
}

Edge* Collector::NewEdge() {
    Edge* e = Take(freeEdges_, freeEdgeCount_);
    e->next = nullptr;
    e->owner = nullptr;
    e->target.store(nullptr, std::memory_order_relaxed);
    e->id.store(0, std::memory_order_relaxed);
    e->data = nullptr;
    e->callback = nullptr;
    return e;
}

void Collector::RecycleEdge(Edge* e) { Recycle(freeEdges_, freeEdgeCount_, e); }

// Callable without the collection lock; nothing happens to the item until ProcessRequests takes
// the request.
void Collector::QueueRequest(uint32_t kind, void* item) {
    Request* q = Take(freeRequests_, freeRequestCount_);
    q->kind = kind;
    q->item = item;
    requests_.Push(q);
}

void Collector::RecycleOutEdges(Record* r) {
    Edge* e = r->outEdges;
    r->outEdges = nullptr;
    while (e) {
        Edge* next = e->next;
        RecycleEdge(e);
        e = next;
    }
}

void Collector::RecycleRecord(Record* r) {
    // Claimed first, so that Connect and Rebind see the record as not alive and add no weak edge
    // after the existing ones are cut.
    r->state.fetch_or(kClaimed, std::memory_order_acq_rel);
    if (r->lnext) Unlink(r);
    if (r->weakIn) CutWeakEdges(r);
    RecycleOutEdges(r);
    Recycle(freeRecords_, freeRecordCount_, r);
}

// Tells every weak reference to the record that its target is gone. The lock is taken anew for
// each edge, which lets other users of edgeLock in between callbacks; the edge leaves the list
// before its callback runs.
void Collector::CutWeakEdges(Record* r) {
    for (;;) {
        std::lock_guard<Sync::CriticalSection> g(edgeLock);
        Edge* e = r->weakIn;
        if (!e) return;
        r->weakIn = e->next;
        e->next = nullptr;
        e->callback(kEdgeRebind, e->data, nullptr);
        e->target.store(nullptr, std::memory_order_release);
    }
}

uint64_t Collector::ThreadId() {
    std::lock_guard<Sync::CriticalSection> g(controlLock_);
    return thread_ ? thread_->GetId() : 0;
}

Statistics Collector::Stats() {
    Statistics s{};
    s.freeRequestNodes = freeRequestCount_.load();
    s.freeRecords = freeRecordCount_.load();
    s.freeEdges = freeEdgeCount_.load();
    {
        std::lock_guard<Sync::CriticalSection> g(collectionLock_);
        // Waits for a running pass to give up the lock. Records still on the new stack are not
        // counted.
        for (Record* r = live_.lnext; r != &live_; r = r->lnext) ++s.liveRecords;
    }
    s.idlePasses = idlePasses_.load();
    s.running = Running();
    return s;
}

// ---- requests -----------------------------------------------------------------------------------

void Collector::LinkNew() {
    for (Record* r = newRecords_.Flush(); r;) {
        Record* next = r->next;
        r->next = nullptr;
        Pin(r);
        LinkTail(live_, r);
        Unpin(r);
        r = next;
    }
    for (Edge* e = newEdges_.Flush(); e;) {
        Edge* next = e->next;
        // Dropped before it was ever linked, so no owner list holds it.
        if (IsDropped(e)) {
            RecycleEdge(e);
        } else {
            Record* owner = e->owner;
            // Pinning and unpinning clears the owner's mark: its edges have changed, so a scan
            // made before this says nothing about it.
            Pin(owner);
            e->next = owner->outEdges;
            owner->outEdges = e;
            Unpin(owner);
            // The edge was invisible to a scan that may already have run:
            // its target counts as touched.
            if (Record* t = e->target.load(std::memory_order_acquire))
                t->state.fetch_and(~kMarked, std::memory_order_acq_rel);
        }
        e = next;
    }
}

void Collector::ProcessRequests() {
    // Requests must be taken before LinkNew runs. A record is pushed before any request can name
    // it, so each record named in this batch is linked by then. In the other order a record could
    // be recycled while still on the new stack, and both stacks use its next field.
    Request* all = requests_.Flush();
    LinkNew();
    Request* lists[3] = {nullptr, nullptr, nullptr};
    while (all) {
        Request* next = all->next;
        if (all->kind < 3) {
            all->next = lists[all->kind];
            lists[all->kind] = all;
        } else {
            Recycle(freeRequests_, freeRequestCount_, all);
        }
        all = next;
    }
    // Released objects: their weak references are cut.
    for (Request* q = lists[0]; q;) {
        Request* next = q->next;
        Record* r = static_cast<Record*>(q->item);
        // A dead record had its weak references cut already. The test is repeated under the lock
        // before acting.
        if (!(r->state.load() & kDead)) {
            std::lock_guard<Sync::CriticalSection> g(releaseLock_);
            uint32_t s = r->state.load();
            if (!(s & kDead) && (s & (kClaimed | kDestroyRequested))) {
                CutWeakEdges(r);
                r->state.fetch_or(kDead);
            }
        }
        Recycle(freeRequests_, freeRequestCount_, q);
        q = next;
    }
    // Dropped edges may stay linked until a later pass, because the walks over outEdges test
    // IsDropped before they follow an edge.
    if (!lists[1] && !lists[2]) return;
    // Dropped member references leave their owners.
    for (Record* r = live_.lnext; r != &live_; r = r->lnext) {
        // link is the address of the pointer that leads to the current edge, so the first edge is
        // removed in the same way as any other. After a removal link stays, as it already leads to
        // the next edge.
        Edge** link = &r->outEdges;
        while (Edge* e = *link) {
            if (IsDropped(e)) {
                *link = e->next;
                RecycleEdge(e);
            } else {
                link = &e->next;
            }
        }
    }
    for (Request* q = lists[1]; q;) {
        Request* next = q->next;
        RecycleRecord(static_cast<Record*>(q->item));
        Recycle(freeRequests_, freeRequestCount_, q);
        q = next;
    }
    // Memory goes last: a record reads the count word of its object, so the record must have left
    // the lists before a block that holds this word is freed.
    for (Request* q = lists[2]; q;) {
        Request* next = q->next;
        std::free(q->item);
        Recycle(freeRequests_, freeRequestCount_, q);
        q = next;
    }
}

// ---- scan and collection ----------------------------------------------------------------------

// Black propagation from every record on `work`: white targets of this pass
// become black (and, when asked, lose their marked bit so that they count as
// touched).
void Collector::Blacken(std::vector<Record*>& work, bool clearMarks) {
    while (!work.empty()) {
        Record* q = work.back();
        work.pop_back();
        for (Edge* e = q->outEdges; e; e = e->next) {
            if (IsDropped(e)) continue;
            Record* t = e->target.load(std::memory_order_acquire);
            // Targets without kVisited were not part of this scan. A record is blackened before it
            // is pushed and black ones are skipped, so the walk ends even on cycles.
            if (!t || t == q || !(t->mark & kVisited) || (t->mark & kBlack)) continue;
            t->mark |= kBlack;
            if (clearMarks) t->state.fetch_and(~kMarked, std::memory_order_acq_rel);
            work.push_back(t);
        }
    }
}

// Marks every live record.  A record is white when all its references come
// from member references of framework objects (count equal to incoming) and
// nothing touched it since it was marked; black propagates along member
// references.  What stays white is referenced only from white records.
void Collector::Scan() {
    std::vector<Record*> work;
    for (Record* r = live_.lnext; r != &live_; r = r->lnext) {
        // The mark is set before the counts are read. A touch during or after the reading clears
        // it, and Collect then discards the verdict.
        r->state.fetch_or(kMarked, std::memory_order_acq_rel);
        int32_t count = r->count->load(std::memory_order_acquire);
        int32_t incoming = r->incoming.load(std::memory_order_acquire);
        r->mark = kVisited | kLevelMask;
        // With count 2 and incoming 2 all references are member references and the record stays
        // white. With count 3 one comes from outside, such as a local variable, and the record is
        // black.
        if (count == 0 || count != incoming || !IsStable(r)) r->mark |= kBlack;
        if (r->mark & kBlack) work.push_back(r);
    }
    Blacken(work, false);
    // Level: the smallest kind of edge by which a white record is reached.
    for (Record* r = live_.lnext; r != &live_; r = r->lnext) {
        if (r->mark & kBlack) continue;
        for (Edge* e = r->outEdges; e; e = e->next) {
            Record* t = e->target.load(std::memory_order_acquire);
            if (!t || IsDropped(e) || !(t->mark & kVisited) || (t->mark & kBlack)) continue;
            uint32_t k = KindOf(e);
            // A white record reached by edges of kind 2 and kind 1 goes from level 7 to 2 and then
            // to 1. Collect uses the level to order destruction.
            if ((t->mark & kLevelMask) > k) t->mark = (t->mark & ~kLevelMask) | k;
        }
    }
}

// Turns the result of the scan into garbage and destroys it. Returns true when garbage was
// destroyed or a claim failed, both of which call for another scan, and false when no candidate is
// left.
bool Collector::Collect() {
    LinkNew();
    // Selection: touched records and what they reach are not garbage.
    std::vector<Record*> work;
    for (Record* r = live_.lnext; r != &live_; r = r->lnext) {
        // The scan ran while other threads worked. Whatever was touched since becomes black
        // together with all it reaches, as a new reference may lead there.
        if ((r->mark & kVisited) && !IsStable(r)) {
            r->mark |= kBlack;
            work.push_back(r);
        }
    }
    Blacken(work, true);
    for (Record* r = live_.lnext; r != &live_;) {
        Record* next = r->lnext;
        bool white = (r->mark & kVisited) && !(r->mark & kBlack);
        // The visited bit is valid only from Scan to here; the next Scan sets it again.
        r->mark &= ~kVisited;
        // Stability is tested once more, since a record may be touched after the selection above.
        // From the candidate bit on, TryPinForCopy waits for the outcome.
        if (white && IsStable(r)) {
            r->state.fetch_or(kCandidate, std::memory_order_acq_rel);
            MoveTail(garbage_, r);
        }
        r = next;
    }
    if (ListEmpty(garbage_)) return false;
    // Pruning: a candidate that refers to nothing is not part of a cycle.
    for (bool moved = true; moved;) {
        // The walk is repeated until one finds nothing to move. Any target that is not null counts
        // as a reference, whether it is garbage or not.
        moved = false;
        for (Record* r = garbage_.lnext; r != &garbage_;) {
            Record* next = r->lnext;
            bool refers = false;
            for (Edge* e = r->outEdges; e && !refers; e = e->next)
                refers = !IsDropped(e) && e->target.load(std::memory_order_acquire) != nullptr;
            if (!refers) {
                r->state.fetch_and(~(kCandidate | kClaimed), std::memory_order_acq_rel);
                MoveTail(live_, r);
                moved = true;
            }
            r = next;
        }
    }
    if (ListEmpty(garbage_)) return false;
    // Claiming: every candidate must be untouched since it was marked.
    for (Record* r = garbage_.lnext; r != &garbage_; r = r->lnext) {
        uint32_t s = r->state.load(std::memory_order_acquire);
        bool claimed = false;
        while ((s & kMarked) && !(s & kPinMask) && !(s & (kClaimed | kDestroyRequested))) {
            // Candidate turns into claimed in a single exchange, so a waiting TryPinForCopy sees
            // one or the other and never a moment in which it could pin. On failure s is reloaded
            // and the conditions are tested again.
            if (r->state.compare_exchange_weak(s, (s & ~kCandidate) | kClaimed, std::memory_order_acq_rel)) {
                claimed = true;
                break;
            }
        }
        if (!claimed) {
            // One touched record spoils the whole set, since it may be using the others. Those
            // already claimed are given back too, and true asks for a new scan.
            MoveAllToLive(garbage_);
            return true;
        }
    }
    // Order of destruction.
    std::vector<Record*> order;
    for (Record* r = garbage_.lnext; r != &garbage_; r = r->lnext) order.push_back(r);
    std::stable_sort(order.begin(), order.end(), [](const Record* a, const Record* b) {
        // With visited and black clear, mark is just the level. Higher levels go first, then
        // higher counts; a record of level 2 and count 1 precedes one of level 1 and count 5. The
        // address decides between equals.
        if (a->mark != b->mark) return a->mark > b->mark;
        int32_t ca = a->count->load(), cb = b->count->load();
        if (ca != cb) return ca > cb;
        return a < b;
    });
    // The old links are simply overwritten, which works because order holds every record of the
    // list.
    ListInit(garbage_);
    for (Record* r : order) LinkTail(garbage_, r);
    DestroyGarbage();
    // Memory given to Free during the callbacks may only have been queued; it is freed here.
    ProcessRequests();
    return true;
}

// Releases the member references among the garbage until every candidate
// died; a candidate that outlives all its references is a survivor.
void Collector::DestroyGarbage() {
    // In a nested call previous holds the id left by the outer one, and it is restored at the end.
    // Only the outermost call, which finds 0, returns the survivors to the live list.
    uint64_t previous = destroyingThread_.exchange(Sync::CurrentThreadId());
    while (!ListEmpty(garbage_)) {
        // Looks for one edge from any garbage record to the first one and releases it, then starts
        // over, because the lists may have changed while the lock was open.
        Record* x = garbage_.lnext;
        Edge* found = nullptr;
        for (Record* r = garbage_.lnext; r != &garbage_ && !found; r = r->lnext) {
            for (Edge* e = r->outEdges; e; e = e->next) {
                if (!IsDropped(e) && e->target.load(std::memory_order_acquire) == x) {
                    found = e;
                    break;
                }
            }
        }
        if (!found) {
            // No garbage record refers to it any more, yet it did not die. Moving it out lets the
            // loop end.
            MoveTail(survivors_, x);
            continue;
        }
        // The release may destroy objects, whose notices take collectionLock_ on this thread.
        collectionLock_.unlock();
        found->callback(kEdgeRelease, found->data, nullptr);
        collectionLock_.lock();
    }
    destroyingThread_.store(previous);
    if (previous == 0) MoveAllToLive(survivors_);
}

// One full pass; true means that another is worthwhile. Garbage left from an interrupted
// destruction is finished first, so that Collect starts with an empty garbage list.
bool Collector::Step() {
    std::lock_guard<Sync::CriticalSection> g(collectionLock_);
    if (!ListEmpty(garbage_)) DestroyGarbage();
    ProcessRequests();
    Scan();
    return Collect();
}

void Collector::FinalStep() {
    std::lock_guard<Sync::CriticalSection> g(collectionLock_);
    if (!ListEmpty(garbage_)) DestroyGarbage();
    bool more;
    do {
        ProcessRequests();
        Scan();
        // Goes round again only if something was collected and that queued further requests.
        more = Collect();
    } while (more && !requests_.IsEmpty());
}

// ---- notices -------------------------------------------------------------------------------------

bool Collector::NotifyObject(Record* r, bool destroying) {
    if (Sync::CurrentThreadId() != destroyingThread_.load(std::memory_order_acquire)) {
        if (!destroying) {
            if (r->state.load() & kDestroyRequested) return false;
            // CopyOut tests the count and pins weak targets under this same lock. So either the
            // copy comes first and the count here is above 0, or the request comes first and the
            // copy fails.
            std::lock_guard<Sync::CriticalSection> g(edgeLock);
            if (r->count->load() > 0) return false;
            r->state.fetch_or(kDestroyRequested);
        } else {
            r->state.fetch_or(kDestroyRequested);
        }
        QueueRequest(destroying ? 1 : 0, r);
        CountNotice();
        return true;
    }
    // On the destroying thread the work is done at once, because the callback in DestroyGarbage
    // must see its effect on the lists when it returns.
    std::lock_guard<Sync::CriticalSection> g(collectionLock_);
    LinkNew();
    if (!destroying) {
        if ((r->state.load() & kDestroyRequested) || r->count->load() > 0) return false;
        // Dead is set here as well, since the weak references are cut right below and
        // ProcessRequests has nothing left to do for this record.
        r->state.fetch_or(kDestroyRequested | kDead);
        CutWeakEdges(r);
        if (r->lnext) {
            r->state.fetch_and(~(kCandidate | kClaimed));
            // Taken out of the garbage so that DestroyGarbage stops looking for edges to it.
            // kDestroyRequested stays set, so the record is still not alive.
            MoveTail(live_, r);
        }
        return true;
    }
    RecycleRecord(r);
    return true;
}

void Collector::FreeThroughCollector(void* memory) {
    QueueRequest(2, memory);
    // Without a thread no pass would come to free the block, so the requests are processed by the
    // caller.
    if (!Running()) {
        std::lock_guard<Sync::CriticalSection> g(collectionLock_);
        ProcessRequests();
    }
    CountNotice();
}

// ---- the thread ---------------------------------------------------------------------------------

void Collector::StartThread() {
    // Declared before the lock guard and so destroyed after it: an earlier thread may need
    // controlLock_ to end.
    std::unique_ptr<ThreadImpl> previous;
    std::lock_guard<Sync::CriticalSection> g(controlLock_);
    if (Running()) return;
    running_.store(true);
    wake_.Reset();
    // Lets go of callers still waiting from an earlier run, before their number is reset.
    pass_.Release(waiters_);
    waiters_ = 0;
    previous = std::move(thread_);
    thread_ = ThreadImpl::Create(false);
    // ThreadMain begins by taking controlLock_, so it makes no pass until this function has
    // returned.
    StartBoundCall<Collector>(thread_.get(), this, &Collector::ThreadMain, 0);
    thread_->SetPriority(1);
}

void Collector::StopThread() {
    ThreadImpl* thread = nullptr;
    {
        std::lock_guard<Sync::CriticalSection> g(controlLock_);
        if (Running()) {
            running_.store(false);
            wake_.Set();
        }
        thread = thread_.get();
    }
    // Joined without the lock, which the thread needs to see that running_ is false. The collector
    // thread itself must not join, as it would wait for its own end.
    if (thread && thread->GetId() != Sync::CurrentThreadId()) thread->Join();
}

void Collector::ForcedCollection() {
    std::unique_lock<Sync::CriticalSection> g(controlLock_);
    if (Running() && thread_ && thread_->GetId() != Sync::CurrentThreadId()) {
        // ThreadMain holds controlLock_ during its passes, so a waiter can be added only between
        // them, and the pass that releases it began after the call.
        ++waiters_;
        wake_.Set();
        g.unlock();
        pass_.Wait();
        g.lock();
        std::unique_ptr<ThreadImpl> ended;
        // Ownership is taken under the lock, so only one of several waiters gets the thread to
        // join.
        if (!Running()) ended = std::move(thread_);
        g.unlock();
        return;   // `ended` joins a thread that has finished its last pass
    }
    // On the collector thread waiting would never end, so the passes are made directly. When the
    // collector is not running nothing happens.
    if (Running()) {
        while (Step()) {
        }
    }
}

void Collector::ThreadMain(uint8_t) {
    std::unique_lock<Sync::CriticalSection> g(controlLock_);
    for (;;) {
        do {
            // Step repeats while it finds something; HasWork then catches requests that arrived
            // during the last step.
            while (Step()) {
            }
        } while (HasWork());
        pass_.Release(waiters_);
        waiters_ = 0;
        idlePasses_.fetch_add(1);
        g.unlock();
        // The timeout makes passes happen even when too few notices arrive to wake the thread. The
        // lock is free during the wait so that ForcedCollection and StopThread can enter.
        wake_.TimedWait(1000);
        countdown_.store(42);
        g.lock();
        if (!Running()) break;
    }
    do {
        FinalStep();
    } while (HasWork());
    // Callers that joined during the last wait are released here; otherwise they would block
    // forever.
    pass_.Release(waiters_);
    waiters_ = 0;
}

// ---- entry points -------------------------------------------------------------------------------

void Start() {
    // Register stores an id before it builds the collector, so a call from within that
    // construction returns here.
    if (g_clientId.load(std::memory_order_acquire) != 0) return;
    // The optional collector library is not declared by this program; there
    // is nothing to bind.
    uint32_t id = Register(nullptr);
    g_clientId.store(id, std::memory_order_release);
}

uint32_t Register(void*) {
    std::lock_guard<Sync::RecursiveMutex> g(RegistryLock());
    if (!g_registry) g_registry = new ClientRegistry;
    // Only the first client creates a collector; later ones just receive an id.
    if (g_registry->ids.empty()) {
        g_clientId.store(1, std::memory_order_release);   // no nested start below
        Collector* c = new Collector();
        g_noticeCollector.store(c, std::memory_order_release);
        g_controlCollector.store(c, std::memory_order_release);
        // The framework's reference is the creator's first count.
        if (g_staticInitDone.load()) {
            c->StartThread();
        } else {
            // Too early for a thread: the FrameworkLifetime constructor sees this flag and starts
            // it.
            g_startPending.store(true);
        }
    }
    uint32_t id = ++g_registry->lastId;
    g_registry->ids.insert(id);
    return id;
}

void Unregister(uint32_t id) {
    std::lock_guard<Sync::RecursiveMutex> g(RegistryLock());
    if (!g_registry) return;
    g_registry->ids.erase(id);
    Collector* c = g_controlCollector.load();
    // The last client ends the collector, in a fixed order: no new records, one more collection
    // while the thread still runs, the stop, and then the creator's reference.
    if (g_registry->ids.empty() && c) {
        g_controlCollector.store(nullptr, std::memory_order_release);
        c->ForcedCollection();
        c->StopThread();
        c->Release();
    }
}

void Shutdown() {
    uint32_t id = g_clientId.load();
    if (!id) return;
    SetLogMinimumLevel(6);
    // The singletons go first, so that the collection after them can find the cycles they kept
    // alive; it needs the collector, which Unregister takes away.
    SingletonShutdownBase::RunList();
    Touch();
    Unregister(id);
    // A second Shutdown returns at once, and Start could register again.
    g_clientId.store(0);
}

// Returns the object's record and creates it on first use. Null comes back for a null object, or
// when there is neither a record nor a collector to make one.
Record* GetRecord(RefObject* object) {
    if (!object) return nullptr;
    Record* r = object->CollectorRecord().load(std::memory_order_acquire);
    if (r) return r;
    Collector* c = g_controlCollector.load(std::memory_order_acquire);
    if (!c) return nullptr;
    std::lock_guard<Sync::RecursiveMutex> g(RecordLock());
    // Another thread may have made the record while this one waited for the lock. The release
    // store below pairs with the first load, so a reader without the lock sees a filled record.
    r = object->CollectorRecord().load(std::memory_order_acquire);
    if (!r) {
        r = c->NewRecord(object);
        object->CollectorRecord().store(r, std::memory_order_release);
    }
    return r;
}

// Registers a reference and returns its edge, or null without a collector. The edge is to be given
// back through Drop, which accepts null.
Edge* Connect(RefObject* owner, RefObject* target, EdgeCallback callback, uint32_t kind, void* data) {
    Collector* c = g_controlCollector.load(std::memory_order_acquire);
    if (!c) return nullptr;
    Record* ro = GetRecord(owner);
    Record* rt = GetRecord(target);
    Edge* e = c->NewEdge();
    e->owner = ro;
    e->target.store(rt, std::memory_order_release);
    e->data = data;
    e->callback = callback;
    // The first edge of kind 2 gets 0x40000001. The mask keeps a serial that overflows out of the
    // flag and kind bits.
    e->id.store((kind << 29) | ((g_edgeSerial.fetch_add(1) + 1) & kSerialMask), std::memory_order_release);
    if (kind == kWeakEdge) {
        std::lock_guard<Sync::CriticalSection> g(c->edgeLock);
        if (rt && IsAlive(rt)) {
            e->next = rt->weakIn;
            rt->weakIn = e;
        } else if (rt) {
            // The target is already dying, so the holder is told at once to forget it.
            callback(kEdgeRebind, data, nullptr);
            e->target.store(nullptr, std::memory_order_release);
        }
        return e;
    }
    // An edge without an owner enters no list; it stays with the caller, and Drop recycles it
    // directly.
    if (ro) c->PushNewEdge(e);
    // Only references from a known owner with a kind above 0 count as incoming. A count held by
    // any other reference makes count differ from incoming, so Scan keeps the target alive.
    if (ro && rt && kind != 0) {
        Pin(rt);
        rt->incoming.fetch_add(1, std::memory_order_acq_rel);
        Unpin(rt);
    }
    return e;
}


// Points an edge at another object, or at nothing when record is null. The callback changes the
// reference itself, while this function keeps target, incoming and the weak lists in step with it.
void Rebind(Edge* edge, RefObject* newObject, RebindRecord* record) {
    Collector* c = g_noticeCollector.load(std::memory_order_acquire);
    if (!c) {
        edge->callback(kEdgeRebind, edge->data, record);
        edge->target.store(nullptr, std::memory_order_release);
        return;
    }
    Record* rn = record ? GetRecord(newObject) : nullptr;
    uint32_t kind = KindOf(edge);
    if (kind == kWeakEdge) {
        std::lock_guard<Sync::CriticalSection> g(c->edgeLock);
        if (Record* old = edge->target.load(std::memory_order_acquire)) {
            for (Edge** link = &old->weakIn; *link; link = &(*link)->next) {
                if (*link == edge) {
                    *link = edge->next;
                    break;
                }
            }
            edge->next = nullptr;
        }
        edge->callback(kEdgeRebind, edge->data, record);
        edge->target.store(nullptr, std::memory_order_release);
        if (record && rn) {
            if (IsAlive(rn)) {
                edge->target.store(rn, std::memory_order_release);
                edge->next = rn->weakIn;
                rn->weakIn = edge;
            } else {
                // The new target began to die, so the binding just made is undone by a second call
                // with null.
                edge->callback(kEdgeRebind, edge->data, nullptr);
            }
        }
    } else {
        // Exclusive here and shared in CopyOut, so no copy is taken while the reference changes.
        std::unique_lock<Sync::SharedMutex> g(c->Stripe(edge));
        Record* owner = edge->owner;
        if (owner) {
            Pin(owner);
            Record* old = edge->target.load(std::memory_order_acquire);
            if (old) {
                // While count and incoming disagree in the middle of the change, the pin keeps
                // Collect from claiming the record, and the unpin voids any verdict made
                // meanwhile.
                Pin(old);
                if (kind) old->incoming.fetch_sub(1, std::memory_order_acq_rel);
            }
            edge->callback(kEdgeRebind, edge->data, record);
            edge->target.store(rn, std::memory_order_release);
            if (rn) {
                Pin(rn);
                if (kind) rn->incoming.fetch_add(1, std::memory_order_acq_rel);
            }
            Unpin(rn);
            Unpin(old);
            Unpin(owner);
        } else {
            edge->callback(kEdgeRebind, edge->data, record);
            edge->target.store(rn, std::memory_order_release);
        }
    }
    c->CountNotice();
}

// Hands out a reference to the target through the callback. When the target is null, claimed or
// dying, the callback is not run and out is left as it was.
void CopyOut(Edge* edge, void* out) {
    Collector* c = g_noticeCollector.load(std::memory_order_acquire);
    if (!c) return;
    if (KindOf(edge) == kWeakEdge) {
        std::lock_guard<Sync::CriticalSection> g(c->edgeLock);
        Record* t = edge->target.load(std::memory_order_acquire);
        // The pin holds off a claim until the callback has finished; the unpin then leaves the
        // record touched.
        if (t && t->count->load() != 0 && TryPinForCopy(t)) {
            edge->callback(kEdgeCopyOut, edge->data, out);
            Unpin(t);
        }
        return;
    }
    std::shared_lock<Sync::SharedMutex> g(c->Stripe(edge));
    Record* t = edge->target.load(std::memory_order_acquire);
    if (t && !(t->state.load() & kDestroyRequested) && TryPinForCopy(t)) {
        edge->callback(kEdgeCopyOut, edge->data, out);
        Unpin(t);
    }
}

void Drop(Edge* edge) {
    if (!edge) return;
    Collector* c = g_noticeCollector.load(std::memory_order_acquire);
    // Such an edge is in no owner's list, so it can go at once. A weak edge must have left its
    // target's list before, for instance through Rebind with a null record, since nothing here
    // unlinks it.
    if (KindOf(edge) == kWeakEdge || !edge->owner) {
        if (c) {
            c->RecycleEdge(edge);
        } else {
            delete edge;
        }
        return;
    }
    // An owned edge sits on the new stack or in its owner's list, which only the collector may
    // change. It is flagged here and recycled by a later pass.
    edge->id.fetch_or(kEdgeDropped, std::memory_order_acq_rel);
}

bool Notify(Record* record, bool destroying) {
    Collector* c = g_noticeCollector.load(std::memory_order_acquire);
    // With no collector nobody can object, so the release goes ahead.
    if (!c) return true;
    return c->NotifyObject(record, destroying);
}

void Free(void* memory) {
    Collector* c = g_noticeCollector.load(std::memory_order_acquire);
    if (c) {
        c->FreeThroughCollector(memory);
    } else {
        std::free(memory);
    }
}

void Touch() {
    // Does nothing once the last client has unregistered, as the control pointer is null by then.
    Collector* c = g_controlCollector.load(std::memory_order_acquire);
    if (c) c->ForcedCollection();
}

Statistics GetStatistics() {
    Collector* c = g_noticeCollector.load(std::memory_order_acquire);
    return c ? c->Stats() : Statistics{};
}

uint64_t CollectorThreadId() {
    Collector* c = g_noticeCollector.load(std::memory_order_acquire);
    return c ? c->ThreadId() : 0;
}

void SetExitCheck(void (*check)(int32_t)) { g_exitCheck = check; }

namespace Testing {

// Creates the record if the object has none; the unpin below uses the existing one and ignores
// null.
void PinObject(RefObject* object) { Pin(GetRecord(object)); }
void UnpinObject(RefObject* object) { Unpin(object->CollectorRecord().load()); }
uint32_t CountNotices(uint32_t n) {
    Collector* c = g_noticeCollector.load(std::memory_order_acquire);
    uint32_t wakes = 0;
    for (uint32_t i = 0; c && i < n; ++i) wakes += c->CountNotice() ? 1 : 0;
    return wakes;
}
int32_t NoticesUntilWake() {
    Collector* c = g_noticeCollector.load(std::memory_order_acquire);
    return c ? c->NoticesUntilWake() : 0;
}

}  // namespace Testing

// ---- start and end of the process ----------------------------------------------------------------

namespace {

// Built before the other static objects of the program and destroyed after
// them: the collector thread starts when static initialisation is under
// way, and the framework's shutdown is the last exit action.
struct FrameworkLifetime {
    FrameworkLifetime() {
        g_staticInitDone.store(true);
        // The exchange reads and clears the flag in one step, so the pending start is carried out
        // once.
        if (g_startPending.exchange(false)) {
            if (Collector* c = g_controlCollector.load()) c->StartThread();
        }
    }
    ~FrameworkLifetime() {
        Shutdown();
        DeleteAllMetaClasses();
        // Runs after the collector and the metaclasses are gone, so the number passed is what
        // remained alive through the shutdown.
        if (g_exitCheck) g_exitCheck(LiveObjectCount());
    }
};

#if defined(__GNUC__)
// Priorities up to 100 are reserved for the implementation, so 101 is the earliest a program may
// use.
FrameworkLifetime g_lifetime __attribute__((init_priority(101)));
#else
FrameworkLifetime g_lifetime;
#endif

}  // namespace

}  // namespace GC
}  // namespace Processor
