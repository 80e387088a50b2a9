// The lock algorithms shared by all platforms: recursive mutex, reader/writer
// lock, lock-free stack.
#include "common/sync.h"

#include <new>

#include "common/sync_internal.h"

namespace Common {

// ---- RecursiveMutex ---------------------------------------------------------------

bool RecursiveMutex::HasEvent() const {
    const uintptr_t v = eventSlot_.load();
    return v != 0 && v != kClosedMarker;
}

uintptr_t RecursiveMutex::WaitWhileClosing() {
    uintptr_t v;
    while ((v = eventSlot_.load()) == kClosedMarker) SyncPlatform::YieldThread();
    return v;
}

// The event is created on first contention. Several threads may create one at once, but the
// compare-exchange lets a single event into the slot; a loser closes its own and uses the value
// left in expected. The result can be 0 or, without waitOutClosing, the closing marker, so callers
// loop.
uintptr_t RecursiveMutex::GetEvent(bool waitOutClosing) {
    uintptr_t v = eventSlot_.load();
    // The owner's CloseEvent never overlaps its own Unlock, so an unlocking
    // thread cannot meet the marker; waiting it out anyway keeps a wake-up
    // from going to a non-event.
    if (v == kClosedMarker) v = WaitWhileClosing();
    if (v != 0) return v;

    const uintptr_t created = SyncPlatform::CreateAutoResetEvent();
    if (created == 0) return 0;
    uintptr_t expected = 0;
    if (eventSlot_.compare_exchange_strong(expected, created)) return created;
    // Another thread installed its event first.
    SyncPlatform::CloseEvent(created);
    v = expected;
    if (v == kClosedMarker && waitOutClosing) v = WaitWhileClosing();
    return v;
}

// lockCount_ counts holds and waiting threads together, and whoever raises it from 0 to 1 owns the
// mutex. A relaxed read of owner_ is enough, because it can equal self only if this thread stored
// it.
void RecursiveMutex::Lock() {
    const uint32_t self = CurrentThreadId();
    if (lockCount_.fetch_add(1) + 1 == 1) {
        depth_ = 1;
        owner_.exchange(self);
    } else if (owner_.load(std::memory_order_relaxed) == self) {
        ++depth_;
    } else {
        uintptr_t event;
        // Creating the event can only fail when the system runs out of
        // resources; try again rather than enter without the lock.
        while ((event = GetEvent(true)) == 0 || event == kClosedMarker) SyncPlatform::YieldThread();
        SyncPlatform::WaitEvent(event);
        depth_ = 1;
        owner_.exchange(self);
    }
    // Once closing_ is set, every Lock tries again to drop the event, which covers one kept for
    // waiters or created after Close.
    if (closing_.load()) CloseEvent();
}

void RecursiveMutex::Unlock() {
    if (--depth_ > 0) {
        lockCount_.fetch_sub(1);
        return;
    }
    // The owner is cleared before the count drops; done later, it could wipe the id of a thread
    // that has just entered.
    owner_.exchange(0);
    // A count still above 0 hands the mutex over: newcomers cannot take the fast path, and the
    // woken thread sets depth_ and owner_ itself.
    if (lockCount_.fetch_sub(1) - 1 > 0) {
        // Another thread waits or is about to: wake exactly one.
        uintptr_t event;
        while ((event = GetEvent(false)) == 0 || event == kClosedMarker) SyncPlatform::YieldThread();
        SyncPlatform::SignalEvent(event);
    }
}

// The caller must hold the mutex. Other threads raise lockCount_ before they read the slot, so
// each is either counted here or finds the marker and waits. With depth_ 1 and lockCount_ 2, one
// other thread is pending and the event is put back.
void RecursiveMutex::CloseEvent() {
    const uintptr_t old = eventSlot_.exchange(kClosedMarker);
    if (lockCount_.load() > depth_) {
        // Pending Lock calls of other threads still need the event.
        eventSlot_.store(old);
        return;
    }
    eventSlot_.store(0);
    if (old != 0 && old != kClosedMarker) SyncPlatform::CloseEvent(old);
}

void RecursiveMutex::Close() {
    Lock();
    closing_.store(true);
    CloseEvent();
    Unlock();
}

// ---- SharedMutex --------------------------------------------------------------------

SharedMutex::SharedMutex() : wake_(0) {}

SharedMutex::~SharedMutex() {
    for (Node* n = freeNodes_; n;) {
        Node* next = n->next;
        delete n;
        n = next;
    }
    for (Node* n = holders_; n;) {
        Node* next = n->next;
        delete n;
        n = next;
    }
}

// Call with section_ held. Each hold gets its own node, so a thread locking twice appears twice.
// The exclusive owner may also lock shared. The node is obtained before the holder list changes,
// so a failed allocation leaves the state as it was.
bool SharedMutex::TryShared(uint32_t self) {
    if (exclusiveOwner_ != 0 && exclusiveOwner_ != self) return false;
    Node* node = freeNodes_;
    if (node) freeNodes_ = node->next;
    else node = new Node;   // std::bad_alloc ends the operation
    node->threadId = self;
    node->next = holders_;
    holders_ = node;
    return true;
}

bool SharedMutex::TryExclusive(uint32_t self) {
    if (exclusiveOwner_ == self) {
        ++exclusiveDepth_;
        return true;
    }
    if (exclusiveOwner_ != 0) return false;
    // A thread that is the sole shared holder may go on to exclusive; a single node of another
    // thread refuses it.
    for (Node* n = holders_; n; n = n->next)
        if (n->threadId != self) return false;
    exclusiveOwner_ = self;
    exclusiveDepth_ = 1;
    return true;
}

// Call with section_ held. Every waiter is released and tries again from the start, so waking
// grants no lock by itself.
void SharedMutex::WakeAll() {
    if (waiters_ > 0) {
        wake_.Release(waiters_);
        waiters_ = 0;
    }
}

void SharedMutex::LockShared() {
    const uint32_t self = CurrentThreadId();
    for (;;) {
        section_.Enter();
        bool ok;
        try {
            ok = TryShared(self);
        } catch (...) {
            section_.Leave();
            throw;
        }
        if (ok) {
            section_.Leave();
            return;
        }
        // Counted in the same section as the failed attempt, so an unlock that follows Leave
        // already includes this thread in its release.
        ++waiters_;
        section_.Leave();
        wake_.Wait();
    }
}

void SharedMutex::LockExclusive() {
    const uint32_t self = CurrentThreadId();
    for (;;) {
        section_.Enter();
        if (TryExclusive(self)) {
            section_.Leave();
            return;
        }
        ++waiters_;
        section_.Leave();
        wake_.Wait();
    }
}

// Removes one hold of the calling thread, and does nothing if it has none. The node goes to the
// free list for TryShared to reuse.
void SharedMutex::UnlockShared() {
    const uint32_t self = CurrentThreadId();
    CriticalSectionLock lock(section_);
    for (Node** link = &holders_; *link; link = &(*link)->next) {
        Node* node = *link;
        if (node->threadId != self) continue;
        *link = node->next;
        node->next = freeNodes_;
        freeNodes_ = node;
        WakeAll();
        return;
    }
}

void SharedMutex::UnlockExclusive() {
    // The depth needs no section, as only the owning thread changes it while exclusiveOwner_ is
    // set.
    if (--exclusiveDepth_ > 0) return;
    CriticalSectionLock lock(section_);
    exclusiveOwner_ = 0;
    WakeAll();
}

// ---- AtomicStack ----------------------------------------------------------------------
//
// Head layout: the first node's address in the low word; above it the depth
// (16 bits) and the sequence number (16 bits).

namespace {

#if UINTPTR_MAX > 0xFFFFFFFFu
using HeadWord = unsigned __int128;
constexpr unsigned kAddressBits = 64;

// On failure expected receives the value found, so the loops below retry without loading the head
// again.
__attribute__((target("cx16"))) bool CompareExchange(HeadWord* target, HeadWord& expected, HeadWord desired) {
    const HeadWord seen = __sync_val_compare_and_swap(target, expected, desired);
    if (seen == expected) return true;
    expected = seen;
    return false;
}

__attribute__((target("cx16"))) HeadWord LoadHead(const HeadWord* target) {
    // A compare-exchange that changes nothing reads all 128 bits at once.
    return __sync_val_compare_and_swap(const_cast<HeadWord*>(target), HeadWord(0), HeadWord(0));
}
#else
using HeadWord = uint64_t;
constexpr unsigned kAddressBits = 32;

bool CompareExchange(HeadWord* target, HeadWord& expected, HeadWord desired) {
    return __atomic_compare_exchange_n(target, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

HeadWord LoadHead(const HeadWord* target) { return __atomic_load_n(target, __ATOMIC_SEQ_CST); }
#endif

// Reverses Encode: the cast to uintptr_t keeps the address. With 32 address bits, depth sits in
// bits 32 to 47 and sequence in bits 48 to 63.
AtomicStackHead Decode(HeadWord w) {
    AtomicStackHead h;
    h.first = reinterpret_cast<AtomicStackNode*>(uintptr_t(w));
    h.depth = uint16_t(w >> kAddressBits);
    h.sequence = uint16_t(w >> (kAddressBits + 16));
    return h;
}

HeadWord Encode(AtomicStackNode* first, uint16_t depth, uint16_t sequence) {
    return HeadWord(reinterpret_cast<uintptr_t>(first)) | HeadWord(depth) << kAddressBits |
           HeadWord(sequence) << (kAddressBits + 16);
}

}  // namespace

AtomicStack::AtomicStack() : head_(0) {}

AtomicStackHead AtomicStack::Head() const { return Decode(LoadHead(&head_)); }

// Returns the head as it was before the push, so a null first means the stack was empty. next is
// set before the exchange publishes the node. Depth and sequence wrap to 0 after 65535.
AtomicStackHead AtomicStack::Push(AtomicStackNode* node) {
    HeadWord old = LoadHead(&head_);
    for (;;) {
        const AtomicStackHead h = Decode(old);
        node->next = h.first;
        if (CompareExchange(&head_, old, Encode(node, uint16_t(h.depth + 1), uint16_t(h.sequence + 1))))
            return h;
    }
}

// Returns the old head, whose first is the popped node, or null when empty. Suppose this thread
// reads X and its next Y, then others pop both and push X again: the address matches, but the push
// raised the sequence, so the exchange fails instead of installing Y. Popped nodes must stay
// readable, as a slower thread may still read next.
AtomicStackHead AtomicStack::Pop() {
    HeadWord old = LoadHead(&head_);
    for (;;) {
        const AtomicStackHead h = Decode(old);
        if (!h.first) return h;
        // A stale first node fails the exchange: the sequence has moved on.
        AtomicStackNode* next = h.first->next;
        if (CompareExchange(&head_, old, Encode(next, uint16_t(h.depth - 1), h.sequence))) return h;
    }
}

// Detaches the whole chain in one exchange. The caller gets its first node and depth and can
// follow next from there.
AtomicStackHead AtomicStack::Flush() {
    HeadWord old = LoadHead(&head_);
    for (;;) {
        const AtomicStackHead h = Decode(old);
        if (!h.first) return h;
        if (CompareExchange(&head_, old, Encode(nullptr, 0, h.sequence))) return h;
    }
}

void AtomicSet(volatile int32_t* location, int32_t value) {
    __atomic_exchange_n(location, value, __ATOMIC_SEQ_CST);
}

}  // namespace Common
