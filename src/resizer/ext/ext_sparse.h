// Sets of block numbers whose memory follows what they hold, not the
// volume: a bitmap kept in chunks of 4096 positions of which only those
// neither all clear nor all set keep their bits, and a rank-and-select index
// over such sets that stores one entry per stretch of uniform chunks and
// one per mixed chunk.  A 2 TiB volume of 4 KiB blocks is 131,072 chunks:
// half a megabyte of chunk states, and bits only where files and metadata
// meet free space.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "resizer/bits.h"

namespace resizer {

enum class ChunkState : uint8_t { kClear, kSet, kMixed };

class ChunkedBitmap {
public:
    static constexpr uint32_t kChunkBits = 4096;
    static constexpr uint32_t kChunkWords = kChunkBits / 64;

    ChunkedBitmap() = default;
    ChunkedBitmap(ChunkedBitmap&& other) noexcept { Swap(other); }
    ChunkedBitmap& operator=(ChunkedBitmap&& other) noexcept {
        ChunkedBitmap tmp(std::move(other));
        Swap(tmp);
        return *this;
    }
    ChunkedBitmap(const ChunkedBitmap&) = delete;
    ChunkedBitmap& operator=(const ChunkedBitmap&) = delete;

    uint32_t Bits() const { return bits_; }
    // Every position clear, the count `bits`.
    void Resize(uint32_t bits);
    void Assign(const ChunkedBitmap& other);
    void Swap(ChunkedBitmap& other) noexcept;

    // Position i; false at or beyond the count.
    bool Test(uint32_t i) const;
    // Position i; at or beyond the count raises "invalid bitmap index".
    bool Get(uint32_t i) const;
    // At or beyond the count raises "invalid bitmap index".
    void Set(uint32_t i, bool value);
    // [from, to), to at most the count.
    void SetRange(uint32_t from, uint32_t to, bool value);
    // Positions [from, from + 64) as a word; those outside [0, Bits()) clear.
    uint64_t Bits64(int64_t from) const;
    // Sets the positions [at, at + 64) that are set in `word`; one at or
    // beyond the count raises "invalid bitmap index".
    void OrBits64(uint32_t at, uint64_t word);
    // Set positions in [from, to).
    uint32_t Count(uint32_t from, uint32_t to) const;
    // Whether positions [from, from + kChunkBits) are all clear, all set or
    // neither (positions outside [0, Bits()) count as clear).
    ChunkState StateAt(int64_t from) const;
    // The first set position at or after `from`, or kNone32.
    uint32_t NextSet(uint32_t from) const;
    // Chunks whose bits have become all clear or all set give them up.
    void Compact();
    // The same positions as a plain bitmap (for callers that take one), and
    // those of one.
    void CopyTo(Bitmap& out) const;
    void CopyFrom(const Bitmap& in);
    size_t MemoryBytes() const;

private:
    static constexpr uint32_t kClearChunk = 0, kSetChunk = 1, kFirstStored = 2;
    uint64_t* Store(uint32_t chunk);
    const uint64_t* Stored(uint32_t chunk) const;
    void Drop(uint32_t chunk, uint32_t state);
    // The chunk's word w (0 .. kChunkWords - 1) as it stands.
    uint64_t WordOf(uint32_t chunk, uint32_t w) const;
    uint64_t Valid(uint64_t position) const;
    // A stored chunk become all clear or all set gives its bits up.
    void Collapse(uint32_t chunk);

    uint32_t bits_ = 0;
    std::vector<uint32_t> chunks_;  // per chunk: clear, set, or kFirstStored + its words' slot
    std::vector<uint64_t> words_;   // kChunkWords per slot
    std::vector<uint32_t> freeSlots_;
};

// A set of positions that only grows while it is built, kept as its
// disjoint runs (sorted and joined when first asked after a change): the
// metadata of a layout (headers, bitmaps, tables) takes a few runs per
// flexible group, whatever the volume's size.
class BlockRuns {
public:
    uint32_t Bits() const { return bits_; }
    // Empty, over [0, bits).
    void Resize(uint32_t bits);
    void Assign(const BlockRuns& other);
    // Only ever sets (a clear raises "invalid bitmap index", as does a
    // position at or beyond the count).
    void Set(uint32_t i, bool value);
    void SetRange(uint32_t from, uint32_t to, bool value);
    void OrBits64(uint32_t at, uint64_t word);
    bool Test(uint32_t i) const;
    // Positions [from, from + 64) as a word; those outside [0, Bits()) clear.
    uint64_t Bits64(int64_t from) const;
    // As ChunkedBitmap::StateAt.
    ChunkState StateAt(int64_t from) const;
    uint32_t RunCount() const;
    size_t MemoryBytes() const { return runs_.capacity() * sizeof(Run); }

private:
    struct Run {
        uint32_t first, end;
    };
    void Add(uint32_t first, uint32_t end);
    void Normalize() const;
    // The first run that ends after p.
    size_t After(int64_t p) const;

    uint32_t bits_ = 0;
    mutable std::vector<Run> runs_;
    mutable bool normal_ = true;
    mutable size_t normalSize_ = 0;  // the runs after the last joining
    mutable size_t hint_ = 0;        // the last answer of After
};

// A view over two chunked bitmaps: a position is set when either has it.
class ChunkedPair {
public:
    ChunkedPair() = default;
    ChunkedPair(const ChunkedBitmap* a, const ChunkedBitmap* b) : first(a), second(b) { Reset(); }
    void Reset();
    bool IsSet(uint32_t n) const { return (first && first->Test(n)) || (second && second->Test(n)); }
    // Positions p .. p + 63 (bit i for p + i), set in either.
    uint64_t Word(int64_t p) const;
    ChunkState StateAt(int64_t p) const;
    uint32_t CountInRange(uint32_t from, uint32_t to) const;
    // The used positions and, beyond as many as are used, those used again.
    uint32_t CountUsedAndTail() const;

    const ChunkedBitmap* first = nullptr;
    const ChunkedBitmap* second = nullptr;
    uint32_t start = 0;
    uint32_t end = 0;
};

// Counts of block numbers, kept for the numbers that have one.
class BlockCounts {
public:
    void Add(uint32_t number, int32_t delta);
    uint32_t GetCount(uint32_t number) const;
    void Clear() { counts_.clear(); }
    // The numbers with a count, ascending.
    template <typename F>
    void ForEach(F f) const {
        for (const auto& entry : counts_) f(entry.first);
    }

private:
    std::map<uint32_t, int32_t> counts_;
};

// Counts of inode numbers in [0, Bits()) where most numbers, once a walk
// has seen every name, come to 1 or 0: those at 1 are a position of a
// chunked bitmap, the others (negative ones too) kept as numbers.
class InodeCounts {
public:
    // Every count 0 over [0, bits).
    void Reset(uint32_t bits);
    uint32_t Bits() const { return ones_.Bits(); }
    void Add(uint32_t number, int32_t delta);
    // The count (a negative one as its two's complement).
    uint32_t GetCount(uint32_t number) const;

private:
    ChunkedBitmap ones_;
    std::map<uint32_t, int32_t> others_;
};

// A set of positions in [lo, hi) given by a word function (positions p to
// p + 63 as a word) and a chunk function (the state of the kChunkBits
// positions from a position); the index keeps for each stretch of uniform
// chunks, and for each mixed chunk, where it starts and how many positions
// come before it.
class ChunkedRankSource {
public:
    virtual ~ChunkedRankSource() = default;
    virtual uint32_t Low() const = 0;
    virtual uint32_t High() const = 0;
    virtual uint64_t Word(uint32_t p) const = 0;
    // The state of [p, p + kChunkBits) before the range limits are applied.
    virtual ChunkState StateAt(uint32_t p) const = 0;
};

template <typename WordF, typename StateF>
class FunctionChunkedSource final : public ChunkedRankSource {
public:
    FunctionChunkedSource(uint32_t lo, uint32_t hi, WordF word, StateF state)
        : lo_(lo), hi_(hi < lo ? lo : hi), word_(std::move(word)), state_(std::move(state)) {}
    uint32_t Low() const override { return lo_; }
    uint32_t High() const override { return hi_; }
    uint64_t Word(uint32_t p) const override { return word_(p); }
    ChunkState StateAt(uint32_t p) const override { return state_(p); }

private:
    uint32_t lo_, hi_;
    WordF word_;
    StateF state_;
};

class SegmentRankIndex {
public:
    explicit SegmentRankIndex(const ChunkedRankSource* source);

    uint32_t Count(uint32_t from, uint32_t to) const;
    // The n-th set position at or after `from` and before `to`, or kNone32.
    uint32_t Select(uint32_t from, uint32_t n, uint32_t to) const;
    bool IsSet(uint32_t p) const;
    // The first set position at or after `from`, or kNone32.
    uint32_t NextSet(uint32_t from) const;
    uint32_t Total() const { return total_; }
    uint32_t Low() const { return lo_; }
    uint32_t High() const { return hi_; }
    size_t MemoryBytes() const { return segments_.capacity() * sizeof(Segment); }

private:
    struct Segment {
        uint32_t first;   // its first position (lo or a chunk boundary)
        uint32_t before;  // set positions before it
        ChunkState state;
    };
    // The segment holding position p (lo <= p < hi).
    size_t Find(uint32_t p) const;
    uint32_t End(size_t s) const { return s + 1 < segments_.size() ? segments_[s + 1].first : hi_; }
    // Set positions of segment s in [first, p).
    uint32_t CountIn(size_t s, uint32_t p) const;
    uint32_t RawCount(uint32_t from, uint32_t to) const;
    uint32_t RawSelect(uint32_t from, uint32_t to, uint32_t n) const;
    // Set positions before p.
    uint32_t Rank(uint32_t p) const;

    const ChunkedRankSource* source_;
    uint32_t lo_, hi_, total_ = 0;
    std::vector<Segment> segments_;
    // The last rank asked in a mixed segment.
    mutable size_t lastSegment_ = SIZE_MAX;
    mutable uint32_t lastPosition_ = 0, lastRank_ = 0;
};

}  // namespace resizer
