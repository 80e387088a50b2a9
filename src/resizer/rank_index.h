// Rank and select over a set of positions that is not stored as a bitmap
// but answered by a test: one 32-bit count per 128 positions lets a count,
// a select and a select of clear positions run in a handful of steps.
#pragma once

#include <cstdint>
#include <vector>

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
