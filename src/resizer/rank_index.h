// Rank and select over a set of positions that is not stored as a bitmap
// but answered by a test: one 32-bit count per 128 positions lets a count,
// a select and a select of clear positions run in a handful of steps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "resizer/bits.h"

namespace resizer {

// A set of positions in [Low(), High()).
class RankSource {
public:
    virtual ~RankSource() = default;
    virtual uint32_t Low() const = 0;
    virtual uint32_t High() const = 0;
    virtual bool IsSet(uint32_t position) const = 0;
    // Counted without an index.
    virtual uint32_t RawCount(uint32_t from, uint32_t to) const;
    // The n-th set position in [from, to), or all ones.
    virtual uint32_t RawSelect(uint32_t from, uint32_t to, uint32_t n) const;
    // The n-th clear position at or after `from`, positions at or beyond
    // High() counting as clear.
    virtual uint32_t RawSelectClear(uint32_t from, uint32_t n) const;
};

// A set answered 64 positions at a time: Word(p) holds positions p to
// p + 63 (bit i for position p + i); bits for positions outside [Low(),
// High()) are ignored.  The raw counts and selects run a word at a time.
class WordRankSource : public RankSource {
public:
    virtual uint64_t Word(uint32_t p) const = 0;
    bool IsSet(uint32_t p) const override { return p >= Low() && p < High() && (Word(p) & 1); }
    uint32_t RawCount(uint32_t from, uint32_t to) const override;
    uint32_t RawSelect(uint32_t from, uint32_t to, uint32_t n) const override;
    uint32_t RawSelectClear(uint32_t from, uint32_t n) const override;
};

// The set bits of a bitmap (not owned) as the positions lo + i.
class BitmapRankSource : public WordRankSource {
public:
    BitmapRankSource(const Bitmap* bitmap, uint32_t lo, uint32_t hi) : bitmap_(bitmap), lo_(lo), hi_(std::max(lo, hi)) {}
    uint32_t Low() const override { return lo_; }
    uint32_t High() const override { return hi_; }
    bool IsSet(uint32_t p) const override { return p >= lo_ && p < hi_ && bitmap_->Test(p - lo_); }
    uint64_t Word(uint32_t p) const override { return bitmap_->Bits64(int64_t(p) - lo_); }

private:
    const Bitmap* bitmap_;
    uint32_t lo_, hi_;
};

class RankIndex {
public:
    explicit RankIndex(const RankSource* source);

    uint32_t Count(uint32_t from, uint32_t to) const;
    uint32_t Select(uint32_t from, uint32_t n, uint32_t to) const;
    // Used with Low() = 0.
    uint32_t SelectFree(uint32_t from, uint32_t n) const;
    const std::vector<uint32_t>& Prefix() const { return prefix_; }

private:
    uint32_t SmallCount(uint32_t a, uint32_t b) const;
    const RankSource* source_;
    uint32_t lo_;
    uint32_t hi_;
    std::vector<uint32_t> prefix_;
};

}  // namespace resizer
