// Implements the storage behind large keyed sets and file block maps. PooledTree pairs a tree with
// a node pool, and CountingBitmap puts a bitmap in front of it so that only counts other than 0
// and 1 cost a node. BitmapPair answers counts and searches over the union of two bitmaps, 64
// numbers per step. BlockRunMap keeps sorted runs in one array, with last_ and cursor_ pointing
// into it, so whatever moves the runs has to reset both pointers.
#define WZT_SOURCE_ID 0x00F7010D
#include "resizer/trees.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "resizer/error.h"

namespace resizer {

// Insertion compares the node count with the entry for the new node's depth. At depth 4 the tree
// needs 6 nodes, so five keys inserted in ascending order trigger a rebalance on the fifth. The
// table can stop at entry 54 because 1.5^55 no longer fits in 32 bits.
const uint32_t kScapegoatDepth[kScapegoatDepthEntries] = {
    1,         2,         3,         4,         6,         8,          12,         18,        26,
    39,        58,        87,        130,       195,       292,        438,        657,       986,
    1478,      2217,      3326,      4988,      7482,      11223,      16835,      25252,     37877,
    56816,     85223,     127835,    191752,    287627,    431440,     647160,     970740,    1456110,
    2184165,   3276247,   4914370,   7371555,   11057333,  16585999,   24878998,   37318497,  55977745,
    83966618,  125949926, 188924889, 283387334, 425081001, 637621501,  956432251,  1434648376, 2151972564,
    3227958845u,
};

// ---- node pool -------------------------------------------------------------------------

struct NodePool::Block {
    Block* previous;
    PooledNode nodes[1024];
};

// Threads the free list through the first bytes of the unused nodes. Filling from the top down
// makes Take hand out nodes[0] first, and nodes that were already free stay reachable behind the
// new ones.
void NodePool::Grow() {
    Block* block = new Block;
    block->previous = blocks_;
    for (int i = 1023; i >= 0; --i) {
        *reinterpret_cast<PooledNode**>(&block->nodes[i]) = free_;
        free_ = &block->nodes[i];
    }
    blocks_ = block;
}

// The node still holds a stale list pointer and old values; the caller must set its key and count,
// and tree insertion sets its child pointers.
PooledNode* NodePool::Take() {
    if (!free_) Grow();
    PooledNode* node = free_;
    free_ = *reinterpret_cast<PooledNode**>(node);
    return node;
}

// The node must already be out of the tree, because its first bytes are overwritten with the list
// pointer.
void NodePool::Give(PooledNode* node) {
    *reinterpret_cast<PooledNode**>(node) = free_;
    free_ = node;
}

// Ends the life of every node handed out, so a tree that uses them has to be forgotten first, as
// PooledTree::Clear does. A second call finds no blocks and does nothing.
void NodePool::Release() {
    while (blocks_) {
        Block* previous = blocks_->previous;
        delete blocks_;
        blocks_ = previous;
    }
    free_ = nullptr;
}

uint32_t NodePool::BlockCount() const {
    uint32_t n = 0;
    for (Block* b = blocks_; b; b = b->previous) ++n;
    return n;
}

// ---- pooled tree --------------------------------------------------------------------------

Common::TreeNode** PooledTree::Insert(uint32_t key, int32_t count, bool* newKey) {
    // The node is taken before it is known whether the key exists; for a duplicate it goes
    // straight back and the link leads to the existing node, whose count is unchanged.
    PooledNode* node = pool_.Take();
    node->key = key;
    node->count = count;
    try {
        Common::TreeNode** link = tree_.Insert(node, newKey);
        if (!*newKey) pool_.Give(node);
        return link;
    } catch (...) {
        pool_.Give(node);
        throw;
    }
}

void PooledTree::Remove(Common::TreeNode** link) {
    if (!link) return;
    // Read before unlinking, because afterwards the link no longer leads to this node.
    PooledNode* node = static_cast<PooledNode*>(*link);
    tree_.Remove(link);
    pool_.Give(node);
}

void PooledTree::Clear() {
    // Dropping the root is enough, with no walk over the nodes, since the pool frees them by the
    // block.
    tree_.Forget();
    pool_.Release();
}

// ---- counting bitmap ------------------------------------------------------------------------

void CountingBitmap::Add(uint32_t number, int32_t delta) {
    // Keeps two rules: a bit is set exactly when the count is not zero, and a node exists only
    // when the count is neither 0 nor 1. Adding 1, 2, -2 and -1 to a fresh number sets the bit,
    // creates a node holding 3, removes that node, and clears the bit.
    if (delta == 0) return;
    bool newKey = false;
    if (!bits.Test(number)) {
        bits.Set(number, true);
        if (delta == 1) return;
        counts.Insert(number, delta, &newKey);
        // A node under a clear bit would mean that the bitmap and the tree had come apart.
        if (!newKey) RESIZER_INTERNAL(1, "item already in tree");
        return;
    }
    Common::TreeNode** link = counts.Find(number);
    if (link) {
        int32_t updated = PooledTree::At(link)->count + delta;
        if (updated == 0) {
            bits.Set(number, false);
            counts.Remove(link);
        } else if (updated == 1) {
            counts.Remove(link);
        } else {
            PooledTree::At(link)->count = updated;
        }
        return;
    }
    // A set bit without a node stands for a count of 1. As delta is not 0 here, the sum cannot be
    // 1 again, so a nonzero result needs a node.
    int32_t updated = 1 + delta;
    if (updated == 0) {
        bits.Set(number, false);
        return;
    }
    counts.Insert(number, updated, &newKey);
    if (!newKey) RESIZER_INTERNAL(2, "item already in tree");
}

uint32_t CountingBitmap::GetCount(uint32_t number) {
    if (!bits.Test(number)) return 0;
    Common::TreeNode** link = counts.Find(number);
    return link ? uint32_t(PooledTree::At(link)->count) : 1;
}

// ---- bitmap pair --------------------------------------------------------------------------------

void BitmapPair::Reset() {
    // The end is a snapshot of the larger bitmap's size, so call this again after changing a
    // pointer or resizing a bitmap.
    start = 0;
    end = std::max(first ? first->Bits() : 0, second ? second->Bits() : 0);
}

uint64_t BitmapPair::Word(uint32_t p) const {
    uint64_t word = 0;
    if (first) word |= first->Bits64(p);
    if (second) word |= second->Bits64(p);
    return word;
}

// The counts and searches below take 64 numbers at a time.
namespace {
// The bits of numbers [p, to) of the word at p (p below to).
uint64_t Below(uint32_t p, uint64_t to) { return to - p >= 64 ? ~uint64_t(0) : (uint64_t(1) << (to - p)) - 1; }
}  // namespace

uint32_t BitmapPair::CountInRange(uint32_t from, uint32_t to) const {
    from = std::max(from, start);
    to = std::min(to, end);
    uint32_t count = 0;
    // Words start at any p, not at multiples of 64: the range 5 to 70 takes a full word at 5 and
    // one bit at 69. The 64-bit p cannot wrap near the top of the range, and Below treats a full
    // word apart because shifting by 64 is undefined.
    for (uint64_t p = from; p < to; p += 64) count += PopCount64(Word(uint32_t(p)) & Below(uint32_t(p), to));
    return count;
}

// Adds to the number of set entries those lying at or past that number. With 0, 1, 5 and 9 set, 4
// are used and two of them, 5 and 9, lie at or past 4, giving 6.
uint32_t BitmapPair::CountUsedAndTail() const {
    uint32_t used = CountInRange(0, kNone32);
    return used + CountInRange(used, kNone32);
}

uint32_t BitmapPair::FindNth(uint32_t from, uint32_t n) const {
    for (uint64_t p = std::max(from, start); p < end; p += 64) {
        const uint64_t word = Word(uint32_t(p)) & Below(uint32_t(p), end);
        const uint32_t c = PopCount64(word);
        // n counts from 0. With 3 and 70 set and n = 1, the first word uses up one, and the second
        // finds bit 6 of the word at 64.
        if (n < c) return uint32_t(p + NthSetBit64(word, n));
        n -= c;
    }
    return kNone32;
}

uint32_t BitmapPair::FindNthClear(uint32_t from, uint32_t n) const {
    uint64_t p = std::max(from, start);
    for (; p < end; p += 64) {
        const uint64_t inside = Below(uint32_t(p), end);
        const uint64_t clear = ~Word(uint32_t(p)) & inside;
        const uint32_t c = PopCount64(clear);
        if (n < c) return uint32_t(p + NthSetBit64(clear, n));
        n -= c;
        // In a partial last word, p must stop at the end itself, because the numbers from there on
        // count as clear. With end 10, two clear numbers inside and n = 5, three are left over and
        // the answer is 13.
        if (end - p < 64) {
            p = end;
            break;
        }
    }
    uint64_t answer = p + n;
    return answer >= kNone32 ? kNone32 : uint32_t(answer);
}

// ---- block run map ----------------------------------------------------------------------------

namespace {
[[noreturn]] void InodeCorrupted(uint32_t site) {
    throw Common::Error(site, uint32_t(WZT_SOURCE_ID), kErrInodeCorrupted, "I-node corrupted");
}
}  // namespace

void BlockRunMap::Clear() {
    count_ = end_ = total_ = 0;
    last_ = cursor_ = nullptr;
}

// Returns the run that holds x or, when x lies in a hole, the next run above it, so callers must
// check which they got. For runs covering 0-3 and 10-11, x = 2 gives the first, 6 the second and
// 12 null.
const BlockRun* BlockRunMap::Find(uint32_t x) const {
    if (x >= end_) return nullptr;
    BlockRun* runs = Runs();
    BlockRun* u = std::upper_bound(runs, runs + count_, x, [](uint32_t v, const BlockRun& r) { return v < r.logical; });
    if (u != runs) {
        const BlockRun& before = *(u - 1);
        // A physical block of 0 means a hole, so a nonzero result proves that the run holds x.
        if (Map(before, x) != 0) return &before;
    }
    return u == runs + count_ ? nullptr : u;
}

// Inserts at the sorted position and rejects empty or overlapping runs. The end sums are 64-bit so
// that a run near the top of the block range cannot wrap past the overlap tests.
void BlockRunMap::Add(const BlockRun& run) {
    if (run.length == 0) InodeCorrupted(1);
    const BlockRun* r = Find(run.logical);
    if (r && r->logical < uint64_t(run.logical) + run.length && run.logical < uint64_t(r->logical) + r->length)
        InodeCorrupted(2);
    // Runs before the position are those starting below the new one.
    BlockRun* runs = Runs();
    uint32_t position = r ? uint32_t(r - runs) : count_;
    // Find gives up at end_, which SetEnd can place below existing runs, so null does not prove
    // that the new run goes last. The search here covers all runs.
    if (!r) {
        position = uint32_t(std::upper_bound(runs, runs + count_, run.logical,
                                             [](uint32_t v, const BlockRun& x) { return v < x.logical; }) -
                            runs);
        // A run that starts below an existing one but ends after the file's
        // end cannot overlap it (Find saw nothing at or past its start).
    }
    if (position < count_ && runs[position].logical < uint64_t(run.logical) + run.length &&
        run.logical < runs[position].logical + uint64_t(runs[position].length))
        InodeCorrupted(3);
    if (position > 0 && runs[position - 1].logical + uint64_t(runs[position - 1].length) > run.logical)
        InodeCorrupted(4);
    // Growing the storage or shifting the runs would leave the cursor on the wrong place, so it is
    // dropped; last_ is recomputed below for the same reason.
    cursor_ = nullptr;
    size_t used = size_t(count_) * sizeof(BlockRun);
    storage_.Reserve(used, used + sizeof(BlockRun));
    runs = Runs();
    std::memmove(runs + position + 1, runs + position, size_t(count_ - position) * sizeof(BlockRun));
    runs[position] = run;
    ++count_;
    last_ = runs + count_ - 1;
    total_ += run.length;
    end_ = uint32_t(std::max<uint64_t>(end_, uint64_t(run.logical) + run.length));
}

void BlockRunMap::Append(uint32_t logical, uint32_t physical) {
    // A hole adds no run and does not move end_, so holes at the end of a file count only once
    // SetEnd is called after the appends.
    if (physical == 0) return;
    // Growing the last run in place needs no overlap test, as nothing starts above it. An
    // uninitialised run is not extended, since the new block would inherit its flag.
    if (last_ && !last_->uninitialised && logical == last_->logical + last_->length &&
        physical == last_->physical + last_->length) {
        ++last_->length;
        ++end_;
        ++total_;
        return;
    }
    Add({logical, physical, 1, 0});
}

const BlockRun& BlockRunMap::At(uint32_t i) const {
    if (i >= count_) InodeCorrupted(5);
    return Runs()[i];
}

// The list 100, 101, 0, 200 becomes a run of 2 at logical 0 and a run of 1 at logical 3, with end
// 4 and total 3.
void BlockRunMap::FromBlockList(const uint32_t* blocks, uint32_t n, BlockRunMap& map) {
    map.Clear();
    for (uint32_t i = 0; i < n; ++i) map.Append(i, blocks[i]);
}

uint32_t BlockRunMap::Lookup(uint32_t block) {
    if (block >= end_) InodeCorrupted(6);
    BlockRun* runs = Runs();
    // Sequential reads stay in the cursor's run or step into the next, so both are tried before
    // the binary search. The cursor changes on lookup, so threads must not share a map without
    // locking.
    if (cursor_) {
        uint32_t answer = Map(*cursor_, block);
        if (answer) return answer;
        if (cursor_ != runs + count_ - 1) {
            answer = Map(*(cursor_ + 1), block);
            if (answer) {
                ++cursor_;
                return answer;
            }
        }
    }
    // For a hole the cursor lands on the run after it, where Map gives 0 now and a later
    // sequential lookup hits at once.
    cursor_ = const_cast<BlockRun*>(Find(block));
    return cursor_ ? Map(*cursor_, block) : 0;
}

void BlockRunMap::Swap(BlockRunMap& other) noexcept {
    storage_.Swap(other.storage_);
    std::swap(count_, other.count_);
    std::swap(end_, other.end_);
    std::swap(total_, other.total_);
    // Both pointers aim into the storage and so have to change hands with it.
    std::swap(last_, other.last_);
    std::swap(cursor_, other.cursor_);
}

}  // namespace resizer
