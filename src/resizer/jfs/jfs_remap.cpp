// Works out where the used blocks of a JFS volume land when it is resized, by counting and
// selecting over predicates. A CountedView keeps running totals per 128 positions, so its queries
// need a subtraction or binary search plus short direct scans. BuildRemapViews has to run before
// the remap calls: it builds the views of free target slots and moved blocks on one scale, block
// number plus the volume's blockOffset. RemapBlock then pairs the k-th moved block with the k-th
// free slot, and pages that cannot follow their blocks take whole free runs beyond those slots.
#define WZT_SOURCE_ID 0x00F70306
// Counted views of the JFS resize (see jfs_remap.h).
#include "resizer/jfs/jfs_remap.h"

#include <algorithm>

#include "resizer/error.h"
#include "resizer/jfs/jfs.h"
#include "resizer/jfs/jfs_layout.h"

namespace resizer::jfs {

namespace {
constexpr uint32_t kGroup = 128;

// Saturates instead of wrapping, so a position past the 32-bit range reads as kNone32.
uint32_t Clip32(uint64_t v) { return v >= kNone32 ? kNone32 : uint32_t(v); }
}  // namespace

// prefix_[k] becomes the total before group k. Queries call the predicate again inside mixed
// groups, so its answers must not change after Build. An inverted range becomes an empty one.
void CountedView::Build(Predicate predicate, uint32_t lo, uint32_t hi) {
    predicate_ = std::move(predicate);
    lo_ = lo;
    hi_ = std::max(lo, hi);
    const uint32_t span = hi_ - lo_;
    // A span of 300 gives 4 entries: the leading zero and groups of 128, 128 and 44.
    prefix_.assign(size_t(span / kGroup) + 2, 0);
    uint32_t total = 0;
    uint32_t g = 0;
    // The 64-bit start keeps the step of 128 from wrapping when hi_ lies near the 32-bit limit.
    for (uint64_t start = lo_; start < hi_; start += kGroup, ++g) {
        const uint32_t end = uint32_t(std::min<uint64_t>(start + kGroup, hi_));
        const uint32_t c = DirectCount(uint32_t(start), end);
        // A full group adds 128 also when it is the shorter last one, so a
        // step of 128 always means "every position holds".
        total += c == end - uint32_t(start) ? kGroup : c;
        prefix_[g + 1] = total;
    }
    // When the span is a multiple of 128 one entry is left over; filling it makes the group at hi_
    // read as empty.
    for (size_t k = size_t(g) + 1; k < prefix_.size(); ++k) prefix_[k] = total;
}

uint32_t CountedView::DirectCount(uint32_t from, uint32_t to) const {
    uint32_t n = 0;
    for (uint32_t x = from; x < to; ++x) n += predicate_(x) ? 1 : 0;
    return n;
}

// n is zero-based: 0 asks for the first position that holds.
uint32_t CountedView::DirectNth(uint32_t from, uint32_t to, uint32_t n) const {
    for (uint32_t x = from; x < to; ++x) {
        if (!predicate_(x)) continue;
        if (n == 0) return x;
        --n;
    }
    return kNone32;
}

uint32_t CountedView::DirectNthClear(uint32_t from, uint32_t n) const {
    for (uint64_t x = from;; ++x) {
        // Positions from hi_ on count as clear, which also ends the scan.
        if (x >= hi_) return Clip32(x + n);
        if (predicate_(uint32_t(x))) continue;
        if (n == 0) return uint32_t(x);
        --n;
    }
}

// [a, b) inside the domain and inside at most two groups.
uint32_t CountedView::SmallCount(uint32_t a, uint32_t b) const {
    if (a >= b) return 0;
    const uint32_t first = (a - lo_) / kGroup;
    const uint32_t last = uint32_t((uint64_t(b - lo_) + kGroup - 1) / kGroup);
    const uint32_t d = prefix_[std::min<size_t>(last, prefix_.size() - 1)];
    const uint32_t e = prefix_[first];
    if (d == e) return 0;
    // Every group touched is full, so the answer is the length itself. A full group beside an
    // empty one passes neither shortcut and is scanned.
    if (d - e == kGroup * (last - first)) return b - a;
    return DirectCount(a, b);
}

// Splits the range at group borders. With lo_ 0, counting [100, 400) scans or shortcuts 100-127
// and 384-399 and takes groups 1 and 2 from prefix_[3] - prefix_[1].
uint32_t CountedView::Count(uint32_t from, uint32_t to) const {
    from = std::max(from, lo_);
    to = std::min(to, hi_);
    if (from >= to) return 0;
    if (to - from < kGroup) return SmallCount(from, to);
    uint32_t count = 0;
    const uint32_t g = (from - lo_) % kGroup;
    if (g != 0) count += SmallCount(from, from - g + kGroup);
    const uint32_t m = (to - lo_) % kGroup;
    if (m != 0) count += SmallCount(to - m, to);
    const uint32_t first = uint32_t((uint64_t(from - lo_) + kGroup - 1) / kGroup);
    const uint32_t last = (to - lo_) / kGroup;
    // Only whole groups enter here, so the 128 credited to a full but shorter last group cannot
    // inflate the sum.
    if (last > first) count += prefix_[last] - prefix_[first];
    return count;
}

// Returns the position in [from, limit) that has exactly n holding positions before it in that
// range, or kNone32. The partial first group is used up first, so the search starts on a group
// border.
uint32_t CountedView::FindNth(uint32_t from, uint32_t n, uint32_t limit) const {
    from = std::max(from, lo_);
    limit = std::min(limit, hi_);
    if (from >= limit) return kNone32;
    const uint32_t m = (from - lo_) % kGroup;
    if (m != 0) {
        const uint32_t u = uint32_t(std::min<uint64_t>(limit, uint64_t(from) - m + kGroup));
        const uint32_t c = GroupCount((from - lo_) / kGroup);
        if (c == kGroup) {
            if (n < u - from) return from + n;
            n -= u - from;
        } else if (c != 0) {
            const uint32_t found = DirectNth(from, u, n);
            if (found != kNone32) return found;
            n -= DirectCount(from, u);
        }
        if (u >= limit) return kNone32;
        from = u;
    }
    const uint32_t i0 = (from - lo_) / kGroup;
    const uint32_t i1 = std::min<uint32_t>((limit - lo_) / kGroup, uint32_t(prefix_.size() - 2));
    // This bound may be too generous, as group i1 can reach past limit or be a full short one; the
    // returns below check limit again.
    if (uint64_t(n) >= uint64_t(prefix_[i1 + 1]) - prefix_[i0]) return kNone32;
    const uint32_t t = n + prefix_[i0];
    uint32_t low = i0, high = i1;
    while (low < high) {
        const uint32_t mid = uint32_t((uint64_t(low) + high + 1) / 2);
        // Taking the last group whose total is at most t skips empty groups: with totals 0, 5, 5,
        // 133 and t = 5 it picks group 2.
        if (prefix_[mid] <= t) low = mid;
        else high = mid - 1;
    }
    const uint32_t start = lo_ + kGroup * low;
    const uint32_t rest = t - prefix_[low];
    if (GroupCount(low) == kGroup) return uint64_t(start) + rest < limit ? start + rest : kNone32;
    return DirectNth(start, uint32_t(std::min<uint64_t>(limit, uint64_t(start) + kGroup)), rest);
}

// The counterpart of FindNth for positions that do not hold. Everything outside [lo_, hi_) counts
// as clear, so there is always an answer, clipped to kNone32.
uint32_t CountedView::FindNthClear(uint32_t a, uint32_t n) const {
    if (a < lo_) {
        if (n < lo_ - a) return a + n;
        n -= lo_ - a;
        a = lo_;
    }
    if (a >= hi_) return Clip32(uint64_t(a) + n);
    const uint32_t e = (a - lo_) % kGroup;
    if (e != 0) {
        const uint32_t u = uint32_t(std::min<uint64_t>(hi_, uint64_t(a) - e + kGroup));
        const uint32_t z = u - a - SmallCount(a, u);
        if (n < z) return z == u - a ? a + n : DirectNthClear(a, n);
        n -= z;
        a = u;
        if (a >= hi_) return Clip32(uint64_t(a) + n);
    }
    // Clear positions before group k: 128k - prefix[k] (full groups count 128).
    const uint32_t h = (a - lo_) / kGroup;
    const uint32_t k = (hi_ - lo_) / kGroup;
    // Rebased to count clear positions from lo_, so it compares directly with 128k - prefix_[k].
    uint64_t target = uint64_t(n) + uint64_t(kGroup) * h - prefix_[h];
    uint32_t low = h, high = k;
    while (low < high) {
        const uint32_t mid = uint32_t((uint64_t(low) + high + 1) / 2);
        if (uint64_t(kGroup) * mid - prefix_[mid] <= target) low = mid;
        else high = mid - 1;
    }
    target -= uint64_t(kGroup) * low - prefix_[low];
    const uint64_t start = uint64_t(lo_) + uint64_t(kGroup) * low;
    // An empty group needs no scan. If it is the last one, target may run past hi_, where all
    // positions are clear too.
    if (GroupCount(low) == 0) return Clip32(start + target);
    return DirectNthClear(uint32_t(start), uint32_t(target));
}

}  // namespace resizer::jfs

// ---- block remapping of the resize ----

namespace resizer {

// t is in this volume's own block numbers. The page test looks only at the nearest page below,
// which relies on inodeMapPages being sorted.
bool JFSProcessor::IsTargetDataSlot(uint32_t t) const {
    if (t < firstDataBlock || t >= blockCount) return false;
    const uint32_t bpe = jfs::kExtentBytes / BlockBytes();
    // The greatest inode-map page at or below t.
    auto page = std::upper_bound(inodeMapPages.begin(), inodeMapPages.end(), t);
    if (page != inodeMapPages.begin() && t - *(page - 1) < blocksPerPage) return false;
    return !IsInodeExtentKey(t, bpe);
}

// Unlike IsTargetDataSlot, x includes blockOffset here; positions outside the volume are not
// metadata.
bool JFSProcessor::IsSourceMetadata(uint64_t x) const {
    if (x < blockOffset) return false;
    const uint64_t b = x - blockOffset;
    if (b >= blockCount) return false;
    if (b < firstDataBlock) return true;
    if (b >= journalStart && b - journalStart < journalLength) return true;
    if (b >= fsckStart && b - fsckStart < fsckLength) return true;
    auto page = std::upper_bound(sortedSourceMapPages.begin(), sortedSourceMapPages.end(), b);
    return page != sortedSourceMapPages.begin() && b - *(page - 1) < blocksPerPage;
}

// Keys are first blocks of extents of bpe blocks. With bpe 4 and x 10 the search finds the first
// key above 6; a key of 7 covers 7-10, a key of 11 does not.
bool JFSProcessor::IsInodeExtentKey(uint32_t x, uint32_t bpe) const {
    // The first extent that ends after x.
    auto extent = x < bpe ? inodeByExtent.begin() : inodeByExtent.upper_bound(x - bpe);
    return extent != inodeByExtent.end() && extent->first <= x;
}

bool JFSProcessor::IsInodeExtentSlot(uint32_t x) const {
    if (x < firstDataBlock || x >= blockCount) return false;
    return IsInodeExtentKey(x, jfs::kExtentBytes / BlockBytes());
}

// The predicates hold pointers to both volumes and read their bitmaps, extent tables and
// protectSource at query time, so these must stay alive and unchanged while the views are in use.
void JFSProcessor::BuildRemapViews() {
    const JFSProcessor* source = this;
    const JFSProcessor* t = target;
    const uint32_t soff = blockOffset;
    const uint32_t toff = t->blockOffset;
    auto targetData = [t, toff](uint32_t x) { return x >= toff && t->IsTargetDataSlot(x - toff); };
    auto targetExtent = [t, toff](uint32_t x) { return x >= toff && t->IsInodeExtentSlot(x - toff); };
    auto sourceUsed = [source, soff](uint32_t x) { return x >= soff && source->usedPair.IsSet(x - soff); };
    auto sourceExtent = [source, soff](uint32_t x) { return x >= soff && source->IsInodeExtentSlot(x - soff); };
    auto sourceMeta = [source](uint32_t x) { return source->protectSource && source->IsSourceMetadata(x); };
    // A slot must be usable in the target and also hold nothing of the source, so that a moved
    // block does not land on data still to be read.
    freeSlots.Build([=](uint32_t x) { return targetData(x) && !sourceUsed(x) && !sourceExtent(x) && !sourceMeta(x); },
                    toff,
                    uint32_t(std::min<uint64_t>(uint64_t(t->blockCount) + toff, kNone32)));
    // Blocks whose position is a data slot in the target stay put; those under a target inode
    // extent are left out as well.
    movedBlocks.Build([=](uint32_t x) { return sourceUsed(x) && !targetData(x) && !targetExtent(x); },
                      uint32_t(std::min<uint64_t>(uint64_t(usedPair.start) + soff, kNone32)),
                      uint32_t(std::min<uint64_t>(uint64_t(usedPair.end) + soff, kNone32)));
    movedUsed.Build(
        [=](uint32_t x) { return x >= soff && source->BlockBitmap.Test(x - soff) && !targetData(x) && !targetExtent(x); },
        soff, uint32_t(std::min<uint64_t>(uint64_t(BlockBitmap.Bits()) + soff, kNone32)));
    freeSlotCount = freeSlots.Count(0, kNone32);
    movedCount = movedBlocks.Count(0, kNone32);
    movedUsedCount = movedUsed.Count(0, kNone32);
    // Moved blocks take the free slots in ascending order; so many cannot.
    if (movedCount > freeSlotCount)
        RESIZER_INTERNAL(1, "Resize canceled: try JFS defragfs tool first");
    // Moved blocks use free slots 0 to movedCount - 1, so this is the first one left over. With 3
    // moved blocks and free slots 10, 11, 20, 21 it is 21.
    const uint32_t floor = freeSlots.FindNth(0, movedCount);
    freeRunFloor = floor == kNone32 ? t->blockCount : floor - toff;
}

// Takes a source block number and returns a target block number. The two can differ even for a
// block that stays in place, because each volume has its own blockOffset.
uint32_t JFSProcessor::RemapBlock(uint32_t b) const {
    if (b == 0 || b >= blockCount) RESIZER_INTERNAL(2, "invalid block in RemapBlock");
    if (!usedPair.IsSet(b)) RESIZER_INTERNAL(3, "free block in RemapBlock");
    const uint32_t toff = target->blockOffset;
    const uint32_t x = b + blockOffset;
    if (x >= toff && target->IsTargetDataSlot(x - toff)) return x - toff;
    // The rank is the number of moved blocks before this one, so distinct moved blocks get
    // distinct slots and keep their order.
    const uint32_t rank = movedBlocks.Count(0, x);
    if (rank >= freeSlotCount) RESIZER_INTERNAL(4, "invalid block in RemapBlock");
    const uint32_t slot = freeSlots.FindNth(0, rank);
    if (slot == kNone32) RESIZER_INTERNAL(5, "invalid block after remap");
    return slot - toff;
}

// True when the n blocks remain contiguous after remapping and may be written at their new place.
bool JFSProcessor::IsRemappedExtent(uint32_t b, uint32_t n) const {
    if (n == 0 || b < firstDataBlock || b > blockCount)
        RESIZER_INTERNAL(6, "invalid etxent in IsRemappedExtent");
    // A page that would stay where it lies is rewritten there; while the old
    // volume is kept whole it goes to a free run instead.
    const uint64_t end = keepEnd > kNone32 ? kNone64 : keepEnd;
    if (keepFirst <= b && uint64_t(b) + n <= end) return !protectSource;
    const uint32_t first = RemapBlock(b);
    for (uint32_t k = 1; k < n; ++k)
        if (RemapBlock(b + k) != first + k) return false;
    // With protectSource set, an extent that maps onto its own position is refused, since writing
    // it would overwrite the old copy.
    return !(protectSource && uint64_t(first) + target->blockOffset == uint64_t(b) + blockOffset);
}

// The free run is chosen by how many unmapped pages precede b, so the result does not depend on
// the order of calls.
uint32_t JFSProcessor::RemapPage(uint32_t b) const {
    if (IsRemappedExtent(b, blocksPerPage)) return RemapBlock(b);
    const uint32_t run = FindFreeRun(freeRunFloor, blocksPerPage, CountUnmappedPages(b));
    if (run == kNone32) RESIZER_INTERNAL(7, "invalid calculated reference page count");
    return run;
}

uint32_t JFSProcessor::CountUnmappedPages(uint32_t limit) const {
    const uint32_t to = std::min(limit, BlockBitmap2.Bits());
    uint32_t count = 0;
    for (uint32_t p = 0; p < to;) {
        p = FindNthSetBit(BlockBitmap2.Data(), p, to, 0);
        if (p == kNone32) break;
        if (!IsRemappedExtent(p, blocksPerPage)) ++count;
        // Each set bit found is taken as a page's first block, so the rest of that page is
        // skipped.
        p += blocksPerPage;
    }
    if (count > pageBudget) RESIZER_INTERNAL(8, "invalid calculated reference page count");
    return count;
}

// Starting no lower than freeRunFloor keeps these runs clear of the slots given to moved blocks.
uint32_t JFSProcessor::FindFreeRun(uint32_t start, uint32_t length, uint32_t n) const {
    const uint32_t toff = target->blockOffset;
    uint64_t s = uint64_t(std::max(start, freeRunFloor)) + toff;
    while (s < kNone32) {
        const uint32_t b = freeSlots.FindNth(uint32_t(s), 0);
        if (b == kNone32) return kNone32;
        const uint32_t r = freeSlots.FindNthClear(b, 0);
        if (uint64_t(r) < uint64_t(b) + length) {
            // Position r is known not to be free, so the search resumes just after it.
            s = uint64_t(r) + 1;
        } else if (n == 0) {
            return b - toff;
        } else {
            --n;
            // A long run is cut into pieces: free slots 100-111 with length 4 serve n = 0, 1 and 2
            // at 100, 104 and 108.
            s = uint64_t(b) + length;
        }
    }
    return kNone32;
}

}  // namespace resizer
