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

// Counts and selects over a set given as a word function: word(p) holds
// positions p to p + 63 (bit i for position p + i), and only positions in
// [lo, hi) belong to the set.  Inline, so that a set whose word function
// the compiler sees runs without a call per word.
namespace words {
// The bits of positions [from, to) of the word at position p.
inline uint64_t Window(uint32_t p, uint64_t from, uint64_t to) {
    const uint64_t a = from > p ? from - p : 0, b = std::min<uint64_t>(to - p, 64);
    if (b <= a) return 0;
    const uint64_t upTo = b == 64 ? ~uint64_t(0) : (uint64_t(1) << b) - 1;
    return upTo & ~((uint64_t(1) << a) - 1);
}

template <typename Word>
uint32_t Count(const Word& word, uint32_t lo, uint32_t hi, uint32_t from, uint32_t to) {
    from = std::max(from, lo);
    to = std::min(to, hi);
    uint32_t count = 0;
    for (uint64_t p = from; p < to; p += 64) count += PopCount64(word(uint32_t(p)) & Window(uint32_t(p), p, to));
    return count;
}

template <typename Word>
uint32_t Select(const Word& word, uint32_t lo, uint32_t hi, uint32_t from, uint32_t to, uint32_t n) {
    from = std::max(from, lo);
    to = std::min(to, hi);
    for (uint64_t p = from; p < to; p += 64) {
        const uint64_t w = word(uint32_t(p)) & Window(uint32_t(p), p, to);
        const uint32_t c = PopCount64(w);
        if (n < c) return uint32_t(p + NthSetBit64(w, n));
        n -= c;
    }
    return kNone32;
}

template <typename Word>
uint32_t SelectClear(const Word& word, uint64_t lo, uint64_t hi, uint32_t from, uint32_t n) {
    uint64_t p = from;
    // Positions below lo are clear as well.
    for (; p < hi; p += 64) {
        const uint64_t inside = Window(uint32_t(p), std::max<uint64_t>(p, lo), hi);
        const uint64_t valid = Window(uint32_t(p), p, hi);
        const uint64_t clear = ~(word(uint32_t(p)) & inside) & valid;
        const uint32_t c = PopCount64(clear);
        if (n < c) return uint32_t(p + NthSetBit64(clear, n));
        n -= c;
        if (hi - p < 64) {
            p = hi;
            break;
        }
    }
    p += n;
    return p >= kNone32 ? kNone32 : uint32_t(p);
}
}  // namespace words

// A set answered 64 positions at a time: Word(p) holds positions p to
// p + 63 (bit i for position p + i); bits for positions outside [Low(),
// High()) are ignored.  The raw counts and selects run a word at a time.
class WordRankSource : public RankSource {
public:
    virtual uint64_t Word(uint32_t p) const = 0;
    bool IsSet(uint32_t p) const override { return p >= Low() && p < High() && (Word(p) & 1); }
    uint32_t RawCount(uint32_t from, uint32_t to) const override {
        return words::Count([this](uint32_t p) { return Word(p); }, Low(), High(), from, to);
    }
    uint32_t RawSelect(uint32_t from, uint32_t to, uint32_t n) const override {
        return words::Select([this](uint32_t p) { return Word(p); }, Low(), High(), from, to, n);
    }
    uint32_t RawSelectClear(uint32_t from, uint32_t n) const override {
        return words::SelectClear([this](uint32_t p) { return Word(p); }, Low(), High(), from, n);
    }
};

// A word-function set whose function is a callable of type F, its word
// loops compiled with the function inline.
template <typename F>
class FunctionRankSource final : public WordRankSource {
public:
    FunctionRankSource(uint32_t lo, uint32_t hi, F word) : lo_(lo), hi_(std::max(lo, hi)), word_(std::move(word)) {}
    uint32_t Low() const override { return lo_; }
    uint32_t High() const override { return hi_; }
    uint64_t Word(uint32_t p) const override { return word_(p); }
    uint32_t RawCount(uint32_t from, uint32_t to) const override { return words::Count(word_, lo_, hi_, from, to); }
    uint32_t RawSelect(uint32_t from, uint32_t to, uint32_t n) const override {
        return words::Select(word_, lo_, hi_, from, to, n);
    }
    uint32_t RawSelectClear(uint32_t from, uint32_t n) const override {
        return words::SelectClear(word_, lo_, hi_, from, n);
    }

private:
    uint32_t lo_, hi_;
    F word_;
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
