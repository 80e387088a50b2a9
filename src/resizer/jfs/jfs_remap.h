// Counted views of the JFS resize: a predicate over a range of positions
// (common coordinates of source and target) with one prefix count per 128
// positions, so that counting the holding positions before a position and
// finding the n-th one cost a table lookup or a binary search plus at most
// two direct scans of under 128 positions.  No per-position table is kept.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "resizer/bits.h"

namespace resizer::jfs {

class CountedView {
public:
    using Predicate = std::function<bool(uint32_t)>;

    CountedView() = default;
    // Builds the prefix table over [lo, hi) once; the predicate must not
    // change while the view is used.
    void Build(Predicate predicate, uint32_t lo, uint32_t hi);

    uint32_t Low() const { return lo_; }
    uint32_t High() const { return hi_; }
    bool Holds(uint32_t x) const { return x >= lo_ && x < hi_ && predicate_(x); }
    // Holding positions in [from, to) clipped to the domain.
    uint32_t Count(uint32_t from, uint32_t to) const;
    // The n-th (from 0) holding position in [from, limit) clipped to the
    // domain, or kNone32.
    uint32_t FindNth(uint32_t from, uint32_t n, uint32_t limit = kNone32) const;
    // The n-th position at or after `a` that does not hold; positions
    // outside the domain count as not holding.  kNone32 only past 32 bits.
    uint32_t FindNthClear(uint32_t a, uint32_t n) const;

private:
    uint32_t GroupCount(uint32_t g) const { return prefix_[g + 1] - prefix_[g]; }
    uint32_t DirectCount(uint32_t from, uint32_t to) const;
    uint32_t SmallCount(uint32_t a, uint32_t b) const;
    uint32_t DirectNth(uint32_t from, uint32_t to, uint32_t n) const;
    uint32_t DirectNthClear(uint32_t from, uint32_t n) const;

    Predicate predicate_;
    uint32_t lo_ = 0;
    uint32_t hi_ = 0;
    std::vector<uint32_t> prefix_;
};

// The pages of an extent tree being built, one level buffer of 8192 bytes
// per level (0 = leaves): the page being filled, then the level's kept
// previous page.  Entries are counted per level; the root level grows as
// the tree does, the block counter sums the mapped blocks and the written
// tree pages.
struct XtreeCache {
    static constexpr uint32_t kLevels = 5;
    static constexpr uint32_t kLevelBytes = 8192;
    // Page-aligned, so that a page is written from where it was built.
    SectorBuffer buffer = SectorBuffer(kLevels * kLevelBytes, 4096);
    uint16_t counts[kLevels] = {};
    uint32_t rootLevel = 0;
    // Slots of the root in the inode (its entries and header).
    uint32_t rootSlots = 18;
    uint32_t blockCounter = 0;

    uint8_t* Page(uint32_t level) { return buffer.Data() + size_t(level) * kLevelBytes; }
    // Empties every level and marks every kept page absent.
    void Clear();
};

}  // namespace resizer::jfs
