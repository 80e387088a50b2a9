// A set of block numbers in [0, Bits()) that grows by whole ranges, each
// range taken only when none of it is in the set yet (a block claimed
// twice is an error its user reports).  It is kept as its disjoint runs in
// a search tree, so that a volume of large extents costs a few bytes per
// extent, not a bit per block; should the runs ever take more memory than
// a bitmap of the whole range, it turns into that bitmap (same answers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "resizer/bits.h"

namespace resizer {

class RunSet {
public:
    // Empty, over [0, bits).
    void Init(uint32_t bits);
    uint32_t Bits() const { return bits_; }

    // Adds [first, end) (end <= Bits(), first < end) unless some of it is in
    // the set already: then false, the set unchanged.
    bool Claim(uint32_t first, uint32_t end);
    bool Test(uint32_t block) const;
    // The first run that ends after `from`, clipped to start at `from` at the
    // earliest: its [first, end) and true, or false when no member lies at
    // or after `from`.  Runs are maximal (no two touch).
    bool NextRun(uint32_t from, uint32_t* first, uint32_t* end) const;

    // Memory the set holds (its tree nodes counted as the allocator's
    // blocks), and whether it is a bitmap by now.
    size_t MemoryBytes() const;
    bool IsBitmap() const { return bitmap_.Bits() != 0; }

private:
    void ToBitmap();

    uint32_t bits_ = 0;
    std::map<uint32_t, uint32_t> runs_;   // first -> end
    Bitmap bitmap_;
};

}  // namespace resizer
