// The chunked bitmap and the segment rank index against a plain model (a
// vector of flags): random sets, ranges and words over sizes at the chunk
// edges, every query compared position by position, windows past both ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "resizer/ext/ext_sparse.h"
#include "resizer/helpers.h"

using namespace resizer;

namespace ext_sparse_tests {

// Four containers are checked by making the same change to the container and to a plain
// std::vector, then comparing their answers. ModelWord, ModelIndex and ModelState turn the vector
// into the expected word, count, next set position and chunk state, and Compare puts a
// ChunkedBitmap through all of them. SegmentRankIndex holds no bits of its own here: it reads a
// ChunkedBitmap through a FunctionChunkedSource limited to a window. Each generator has a fixed
// seed, so a failure comes back on the next run, and the message text carries the size and
// position that failed.
constexpr uint32_t C = ChunkedBitmap::kChunkBits;

// Bit k of the result stands for position from + k, and positions before 0 or past the end read as
// zero. With from = -2 and only position 0 set, the answer is 4, bit 2.
uint64_t ModelWord(const std::vector<bool>& m, int64_t from) {
    uint64_t word = 0;
    for (int k = 0; k < 64; ++k) {
        const int64_t p = from + k;
        if (p >= 0 && p < int64_t(m.size()) && m[size_t(p)]) word |= uint64_t(1) << k;
    }
    return word;
}

// The model's set positions before each position, and the first set
// position at or after each (kNone32 where none), over [0, size].
struct ModelIndex {
    // For flags 0, 1, 1 this gives before = 0, 0, 1, 2 and next = 1, 1, 2, kNone32. The extra last
    // entry lets both tables be asked at the size itself, and next is filled backwards because
    // each entry leans on the one after it.
    explicit ModelIndex(const std::vector<bool>& m) : before(m.size() + 1), next(m.size() + 1, kNone32) {
        for (size_t p = 0; p < m.size(); ++p) before[p + 1] = before[p] + m[p];
        for (size_t p = m.size(); p-- > 0;) next[p] = m[p] ? uint32_t(p) : next[p + 1];
    }
    // Both ends are clipped to the size, and an empty or reversed range counts 0. For the flags
    // above, Count(1, 3) is before[3] - before[1] = 2.
    uint32_t Count(uint32_t a, uint32_t z) const {
        const uint32_t n = uint32_t(before.size() - 1);
        a = std::min(a, n), z = std::min(z, n);
        return a < z ? before[z] - before[a] : 0;
    }
    uint32_t Next(uint32_t a) const { return a < next.size() ? next[a] : kNone32; }
    std::vector<uint32_t> before, next;
};

// ModelState by the counts.
ChunkState ModelState(const ModelIndex& model, int64_t from) {
    // The window is clipped before counting, but the count is still held against the full C. A
    // window reaching past either end can therefore be kClear or kMixed, never kSet, even if every
    // position inside it is set.
    const int64_t n = int64_t(model.before.size() - 1);
    const int64_t a = std::clamp<int64_t>(from, 0, n), z = std::clamp<int64_t>(from + C, 0, n);
    const uint32_t set = model.Count(uint32_t(a), uint32_t(z));
    return set == 0 ? ChunkState::kClear : set == C ? ChunkState::kSet : ChunkState::kMixed;
}

// An ASSERT here returns from Compare only, so the calling test carries on with its next step
// after a failure.
void Compare(const ChunkedBitmap& b, const std::vector<bool>& m, std::mt19937& rng, const std::string& what) {
    const uint32_t n = uint32_t(m.size());
    ASSERT_EQ(b.Bits(), n) << what;
    // Going 70 positions past the end covers more than a whole 64-bit word, where Test must answer
    // false and not throw.
    for (uint32_t i = 0; i < n + 70; ++i) ASSERT_EQ(b.Test(i), i < n && m[i]) << what << " at " << i;
    const ModelIndex model(m);
    std::uniform_int_distribution<int64_t> position(-100, int64_t(n) + 100);
    for (int k = 0; k < 60; ++k) {
        const int64_t from = position(rng);
        ASSERT_EQ(b.Bits64(from), ModelWord(m, from)) << what << " word at " << from;
        ASSERT_EQ(b.StateAt(from), ModelState(model, from)) << what << " state at " << from;
        // Count and NextSet take unsigned positions, so negative draws become 0. The two ends are
        // drawn independently, which also brings in reversed ranges, expected to count 0.
        const uint32_t a = uint32_t(std::max<int64_t>(0, from)), z = uint32_t(std::max<int64_t>(0, position(rng)));
        ASSERT_EQ(b.Count(a, z), model.Count(a, z)) << what << " count " << a << ".." << z;
        ASSERT_EQ(b.NextSet(a), model.Next(a)) << what << " next after " << a;
    }
    for (int64_t from = -C; from < int64_t(n) + C; from += C / 2)
        ASSERT_EQ(b.StateAt(from), ModelState(model, from)) << what << " state at " << from;
}

TEST(ExtSparseTest, ChunkedBitmapAnswersAsAPlainOne) {
    std::mt19937 rng(11);
    // The sizes sit on both sides of a 64-bit word and of a chunk; the last has three full chunks
    // and a tail of 17 bits.
    for (uint32_t n : {1u, 63u, 64u, 65u, C - 1, C, C + 1, 3 * C + 17}) {
        ChunkedBitmap b;
        b.Resize(n);
        std::vector<bool> m(n);
        std::uniform_int_distribution<uint32_t> pick(0, n - 1);
        const std::string what = "size " + std::to_string(n);
        for (int round = 0; round < 4; ++round) {
            for (int k = 0; k < 40; ++k) {
                const bool value = rng() % 2;
                switch (rng() % 4) {
                case 0: {
                    const uint32_t i = pick(rng);
                    b.Set(i, value);
                    m[i] = value;
                    break;
                }
                case 1: {
                    // A range, often whole chunks and up to the end.
                    uint32_t from = pick(rng), to = pick(rng) + 1;
                    // Widens the range to chunk edges: with n = 3C + 17, from = C + 5 and to = 2C
                    // + 3 become C and 3C, two whole chunks. The end is clipped to n, since
                    // SetRange throws past it.
                    if (rng() % 3 == 0) from = from / C * C, to = std::min<uint32_t>(n, (to / C + 1) * C);
                    // The ends come from separate draws and may be in the wrong order. They may
                    // also be equal, so an empty range has to be accepted too.
                    if (from > to) std::swap(from, to);
                    b.SetRange(from, to, value);
                    for (uint32_t p = from; p < to; ++p) m[p] = value;
                    break;
                }
                case 2: {
                    const uint32_t at = pick(rng);
                    uint64_t word = (uint64_t(rng()) << 32) | rng();
                    // Drops the bits that would land past the end, which OrBits64 refuses. For n =
                    // 65 and at = 63 two positions remain and the mask is 3. The test for less
                    // than 64 also keeps the shift below the word's width, where it would be
                    // undefined.
                    if (n - at < 64) word &= (uint64_t(1) << (n - at)) - 1;
                    b.OrBits64(at, word);
                    for (int j = 0; j < 64; ++j)
                        if ((word >> j) & 1) m[at + j] = true;
                    break;
                }
                default: {
                    const uint32_t i = pick(rng);
                    ASSERT_EQ(b.Get(i), bool(m[i])) << what << " get " << i;
                    break;
                }
                }
            }
            Compare(b, m, rng, what + " round " + std::to_string(round));
            // Compacting must not change any answer. The round after it goes on writing to the
            // compacted bitmap, so changes after Compact are covered as well.
            if (round % 2) {
                b.Compact();
                Compare(b, m, rng, what + " compacted");
            }
        }
        Bitmap plain;
        b.CopyTo(plain);
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(plain.Test(i), bool(m[i])) << what << " copy at " << i;
        ChunkedBitmap other;
        other.Assign(b);
        Compare(other, m, rng, what + " assigned");
        ChunkedBitmap swapped;
        swapped.Swap(other);
        Compare(swapped, m, rng, what + " swapped");
        // The bitmap swapped in was never resized, so other is left with its size of 0.
        EXPECT_EQ(other.Bits(), 0u);
    }
}

TEST(ExtSparseTest, ChunkedBitmapRefusesPastItsEnd) {
    ChunkedBitmap b;
    b.Resize(100);
    EXPECT_THROW(b.Set(100, true), Common::Error);
    EXPECT_THROW(b.Get(100), Common::Error);
    // Bit 40 of a word placed at 60 is position 100, the first one past the end.
    EXPECT_THROW(b.OrBits64(60, uint64_t(1) << 40), Common::Error);
    EXPECT_THROW(b.SetRange(0, 101, true), Common::Error);
    // Whole chunks of ones cost no bits; a chunk set and cleared again
    // gives its bits back once compacted.
    ChunkedBitmap big;
    big.Resize(1000 * C);
    const size_t empty = big.MemoryBytes();
    big.SetRange(3, 900 * C + 5, true);
    // Only chunks 0 and 900 are partly set; the 899 between them are all ones. The allowance is
    // the bits of eight chunks, C bytes, far below what storing 901 chunks would take.
    EXPECT_LT(big.MemoryBytes(), empty + 8 * C / 8);
    for (uint32_t i = 5 * C; i < 6 * C; ++i) big.Set(i, false);
    big.Compact();
    EXPECT_FALSE(big.Test(5 * C + 7));
    EXPECT_EQ(big.StateAt(5 * C), ChunkState::kClear);
    EXPECT_LT(big.MemoryBytes(), empty + 8 * C / 8);
    // The range set 900C + 5 - 3 positions, and clearing chunk 5 took C of them away again.
    EXPECT_EQ(big.Count(0, 1000 * C), 900 * C + 2 - C);
}

TEST(ExtSparseTest, SegmentRankIndexCountsAndSelectsAsTheModel) {
    std::mt19937 rng(5);
    for (uint32_t n : {70u, C, 5 * C + 3, 12 * C}) {
        // Stretches of ones and zeros of chunk size and finer.
        ChunkedBitmap b;
        b.Resize(n);
        std::vector<bool> m(n);
        for (uint32_t p = 0; p < n;) {
            const uint32_t length = std::min<uint32_t>(n - p, rng() % 3 == 0 ? C * (1 + rng() % 3) : 1 + rng() % 200);
            const bool value = rng() % 2;
            b.SetRange(p, p + length, value);
            for (uint32_t q = p; q < p + length; ++q) m[q] = value;
            p += length;
        }
        // The windows include the whole set, unaligned ends, a start on a chunk edge and an empty
        // one. For small sizes some come out reversed and are skipped.
        for (auto [lo, hi] : {std::pair<uint32_t, uint32_t>{0, n}, {17, n - 9}, {C, n}, {n / 3, n / 2}, {5, 5}}) {
            if (hi < lo) continue;
            // Both functions read all of b, including set bits outside [lo, hi), so the answers
            // below also show that those bits are left out.
            auto word = [&](uint32_t p) { return b.Bits64(p); };
            auto state = [&](uint32_t p) { return b.StateAt(p); };
            // The index is given a pointer to the source, so the source is declared first and
            // outlives it.
            FunctionChunkedSource<decltype(word), decltype(state)> source(lo, hi, word, state);
            SegmentRankIndex index(&source);
            const std::string what = std::to_string(n) + " [" + std::to_string(lo) + ", " + std::to_string(hi) + ")";
            std::vector<uint32_t> set;
            for (uint32_t p = lo; p < hi; ++p)
                if (m[p]) set.push_back(p);
            ASSERT_EQ(index.Total(), set.size()) << what;
            std::uniform_int_distribution<uint32_t> position(0, n + 10);
            // The model clipped to [lo, hi).
            std::vector<bool> inside(n);
            for (uint32_t p = lo; p < hi; ++p) inside[p] = m[p];
            const ModelIndex model(inside);
            for (int k = 0; k < 150; ++k) {
                uint32_t a = position(rng), z = position(rng);
                ASSERT_EQ(index.Count(a, z), model.Count(a, z)) << what << " count " << a << ".." << z;
                ASSERT_EQ(index.IsSet(a), a >= lo && a < hi && m[a]) << what << " at " << a;
                const uint32_t r = uint32_t(rng() % (set.size() + 3));
                // The r-th set position at or after a and before z.
                const uint32_t rank = model.Count(0, a) + r;
                const uint32_t want = rank < set.size() && set[rank] < z ? set[rank] : kNone32;
                ASSERT_EQ(index.Select(a, r, z), want) << what << " select " << r << " from " << a << " to " << z;
                ASSERT_EQ(index.NextSet(a), model.Next(a)) << what << " next after " << a;
            }
            // Ranks asked in ascending order, a few positions apart, as a
            // walk over the tables asks them, then once more from the start.
            for (int pass = 0; pass < 2; ++pass) {
                uint32_t before = 0, p = lo;
                while (true) {
                    ASSERT_EQ(index.Count(0, p), before) << what << " ascending rank at " << p;
                    ASSERT_EQ(index.Count(lo, p), before) << what << " ascending rank from lo at " << p;
                    // The check comes after the two counts, so the rank at hi itself is compared
                    // as well.
                    if (p >= hi) break;
                    const uint32_t step = std::min<uint32_t>(hi - p, 1 + rng() % 7);
                    for (uint32_t q = p; q < p + step; ++q) before += m[q];
                    p += step;
                }
            }
        }
    }
}

TEST(ExtSparseTest, BlockRunsAnswerAsAPlainSet) {
    std::mt19937 rng(23);
    for (uint32_t n : {64u, C + 5, 8 * C}) {
        BlockRuns runs;
        runs.Resize(n);
        std::vector<bool> m(n);
        std::uniform_int_distribution<uint32_t> pick(0, n - 1);
        const std::string what = "size " + std::to_string(n);
        // Runs added in order, out of order, overlapping and touching; enough
        // of them to be joined while they are added.
        for (int k = 0; k < 6000; ++k) {
            // Most runs are 1 to 20 long; every fiftieth step may draw one of up to 3C, which can
            // swallow many earlier runs.
            const uint32_t from = pick(rng), to = std::min(n, from + 1 + uint32_t(rng() % (k % 50 == 0 ? 3 * C : 20)));
            const uint32_t how = rng() % 3;
            switch (how) {
            case 0: runs.SetRange(from, to, true); break;
            case 1: runs.Set(from, true); break;
            default: {
                uint64_t word = (uint64_t(rng()) << 32) | rng();
                if (n - from < 64) word &= (uint64_t(1) << (n - from)) - 1;
                runs.OrBits64(from, word);
                for (int j = 0; j < 64; ++j)
                    if ((word >> j) & 1) m[from + j] = true;
                // The word's bits need not be contiguous, so the model was updated above, and this
                // skips the range update below along with the comparison for this k.
                continue;
            }
            }
            const uint32_t end = how == 1 ? from + 1 : to;
            for (uint32_t p = from; p < end; ++p) m[p] = true;
            if (k % 1500 == 0) {
                // Asked between additions: in order, then at random.
                const ModelIndex model(m);
                for (uint32_t p = 0; p < n + 70; ++p) ASSERT_EQ(runs.Test(p), p < n && m[p]) << what << " at " << p;
                for (int q = 0; q < 200; ++q) {
                    const int64_t at = int64_t(pick(rng)) - 40;
                    ASSERT_EQ(runs.Bits64(at), ModelWord(m, at)) << what << " word at " << at;
                    ASSERT_EQ(runs.StateAt(at), ModelState(model, at)) << what << " state at " << at;
                }
            }
        }
        for (int64_t at = -64; at < int64_t(n) + 64; at += 64)
            ASSERT_EQ(runs.Bits64(at), ModelWord(m, at)) << what << " ascending word at " << at;
        // Steps of 61 give unaligned, overlapping words in falling order, so the answers cannot
        // depend on queries moving forward.
        for (int64_t at = int64_t(n) + 64; at > -64; at -= 61)
            ASSERT_EQ(runs.Bits64(at), ModelWord(m, at)) << what << " descending word at " << at;
        uint32_t count = 0;
        // A run starts at a set position whose predecessor is clear, so 1, 1, 0, 1 has two.
        // RunCount must match this, which means runs that touched or overlapped count as one.
        for (uint32_t p = 0; p < n; ++p) count += m[p] && (p == 0 || !m[p - 1]);
        EXPECT_EQ(runs.RunCount(), count) << what;
        BlockRuns copy;
        copy.Assign(runs);
        for (uint32_t p = 0; p < n; ++p) ASSERT_EQ(copy.Test(p), bool(m[p])) << what << " copy at " << p;
        // BlockRuns takes additions only: clearing throws even for a position within the size.
        EXPECT_THROW(runs.Set(3, false), Common::Error);
        EXPECT_THROW(runs.SetRange(0, n + 1, true), Common::Error);
    }
}

TEST(ExtSparseTest, InodeCountsKeepEveryCount) {
    std::mt19937 rng(31);
    const uint32_t n = 5 * C + 9;
    InodeCounts counts;
    counts.Reset(n);
    std::vector<int32_t> model(n);
    std::uniform_int_distribution<uint32_t> pick(0, n - 1);
    for (int k = 0; k < 40000; ++k) {
        // Most numbers hover about 1 and 0, a few go negative or high.
        const uint32_t i = k % 3 ? pick(rng) % 300 : pick(rng);
        const int32_t delta = int32_t(rng() % 5) - 2;
        counts.Add(i, delta);
        model[i] += delta;
        if (k % 997 == 0) {
            // Counts are read back unsigned, so a number that went to -2 is expected as
            // 0xFFFFFFFE.
            for (uint32_t j = 0; j < n; ++j) ASSERT_EQ(counts.GetCount(j), uint32_t(model[j])) << "count of " << j;
        }
    }
    for (uint32_t j = 0; j < n; ++j) ASSERT_EQ(counts.GetCount(j), uint32_t(model[j])) << "count of " << j;
    // Reading past the end gives 0, while adding there throws.
    EXPECT_EQ(counts.GetCount(n + 5), 0u);
    EXPECT_THROW(counts.Add(n, 1), Common::Error);
    counts.Reset(n);
    EXPECT_EQ(counts.GetCount(7), 0u);
}

}  // namespace ext_sparse_tests
