/*
 * Compares RankIndex, which answers Count, Select and SelectFree from prefix sums over groups of
 * 128 positions, with plain answers from its source. VectorSource is the reference: it defines
 * only the range and single bits, and the Raw functions it inherits supply the expected values.
 * Hand-computed cases cover empty, full and short groups, while seeded random cases cover ranges
 * that are reversed or reach outside the source. The bitmap-backed sources are checked both
 * directly and through an index.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "resizer/rank_index.h"

using namespace resizer;

namespace rank_index_tests {

class VectorSource : public RankSource {
public:
    VectorSource(uint32_t lo, std::vector<bool> bits) : lo_(lo), bits_(std::move(bits)) {}
    uint32_t Low() const override { return lo_; }
    uint32_t High() const override { return lo_ + uint32_t(bits_.size()); }
    // Positions outside [lo_, High()) read as clear; the range test must come first, because p -
    // lo_ would wrap for p below lo_.
    bool IsSet(uint32_t p) const override { return p >= lo_ && p < High() && bits_[p - lo_]; }

private:
    uint32_t lo_;
    std::vector<bool> bits_;
};

// The result of Select when fewer than n + 1 set positions lie in the range.
constexpr uint32_t kAll = 0xFFFFFFFFu;

TEST(RankIndexTest, EmptyRange) {
    VectorSource source(40, {});
    RankIndex index(&source);
    EXPECT_EQ(index.Prefix().size(), 2u);
    EXPECT_EQ(index.Count(0, 1000), 0u);
    EXPECT_EQ(index.Select(0, 0, 1000), kAll);
}

TEST(RankIndexTest, FullShortLastGroup) {
    std::vector<bool> bits(128 + 20, false);
    for (uint32_t i = 0; i < 128; i += 3) bits[i] = true;
    for (uint32_t i = 128; i < 148; ++i) bits[i] = true;
    VectorSource source(0, bits);
    RankIndex index(&source);
    // The last group holds only 20 positions, yet being entirely set it is entered as a full 128.
    // Count must still return the true number, as the next checks show.
    EXPECT_EQ(index.Prefix()[2] - index.Prefix()[1], 128u);
    // 43 multiples of 3 lie below 128 (0 to 126), and the last 20 positions are all set. Select
    // counts from zero, so n = 62 finds 147 and n = 63 finds nothing.
    uint32_t set = 43 + 20;
    EXPECT_EQ(index.Count(0, 148), set);
    EXPECT_EQ(index.Count(0, 10000), set);
    EXPECT_EQ(index.Select(0, set - 1, 148), 147u);
    EXPECT_EQ(index.Select(0, set, 148), kAll);
    EXPECT_EQ(index.Select(130, 17, 148), 147u);
    EXPECT_EQ(index.Select(130, 18, 148), kAll);
    // Positions past the end count as free, so the search runs on beyond 148.
    EXPECT_EQ(index.SelectFree(128, 0), 148u);
    EXPECT_EQ(index.SelectFree(200, 5), 205u);
}

TEST(RankIndexTest, MatchesTheRawAnswers) {
    std::mt19937 random(5);
    for (uint32_t lo : {0u, 77u}) {
        std::vector<bool> bits(2000);
        for (uint32_t i = 0; i < bits.size(); ++i) {
            // Runs of 300 cycle through one-third random, all set and all clear. A run that long
            // contains at least one whole 128-position group wherever it starts.
            uint32_t zone = (i / 300) % 3;
            bits[i] = zone == 0 ? random() % 3 == 0 : zone == 1;
        }
        VectorSource source(lo, bits);
        RankIndex index(&source);
        for (int trial = 0; trial < 400; ++trial) {
            uint32_t from = random() % 2200, to = random() % 2200, n = random() % 700;
            // Clips the query to the source before asking for the raw answer: with lo = 77, the
            // query 50 to 2190 becomes 77 to 2077. When a >= b nothing is left, and the expected
            // answer is 0 or kAll.
            uint32_t a = std::max(from, lo), b = std::min(to, lo + 2000);
            EXPECT_EQ(index.Count(from, to), a < b ? source.RawCount(a, b) : 0u);
            // Mind the argument order: Select takes n before the end, RawSelect takes it last.
            EXPECT_EQ(index.Select(from, n, to), a < b ? source.RawSelect(a, b, n) : kAll)
                << lo << " " << from << " " << n << " " << to;
            if (lo == 0) {
                EXPECT_EQ(index.SelectFree(from, n), source.RawSelectClear(from, n)) << from << " " << n;
            }
        }
    }
}

// The word-at-a-time sources over a bitmap (through the virtual word and
// with the word function inline) answer as the position-by-position model
// does, and so do indexes over them.
TEST(RankIndexTest, BitmapSourceMatchesThePositionModel) {
    std::mt19937 random(11);
    for (uint32_t lo : {0u, 77u, 130u}) {
        for (uint32_t size : {0u, 1u, 63u, 64u, 65u, 200u, 2000u}) {
            std::vector<bool> bits(size);
            Bitmap bitmap;
            bitmap.Resize(size);
            for (uint32_t i = 0; i < size; ++i) {
                const uint32_t zone = (i / 300) % 3;
                bits[i] = zone == 0 ? random() % 3 == 0 : zone == 1;
                if (bits[i]) bitmap.Set(i, true);
            }
            VectorSource model(lo, bits);
            BitmapRankSource words(&bitmap, lo, lo + size);
            // The subtraction is done in 64-bit signed arithmetic, so a position below lo gives a
            // negative offset (70 - 77 = -7) instead of wrapping to a huge one.
            auto word = [&bitmap, lo](uint32_t p) { return bitmap.Bits64(int64_t(p) - lo); };
            FunctionRankSource<decltype(word)> inlined(lo, lo + size, word);
            RankIndex fast(&words), slow(&model), direct(&inlined);
            EXPECT_EQ(fast.Prefix(), slow.Prefix());
            EXPECT_EQ(direct.Prefix(), slow.Prefix());
            for (int trial = 0; trial < 300; ++trial) {
                const uint32_t from = random() % (size + lo + 100), to = random() % (size + lo + 100);
                // The + 3 keeps the divisor nonzero for the empty bitmap and lets n exceed the
                // number of set bits in small ones.
                const uint32_t n = random() % (size / 2 + 3);
                const uint32_t a = std::max(from, lo), b = std::min(to, lo + size);
                EXPECT_EQ(words.IsSet(from), model.IsSet(from));
                EXPECT_EQ(words.RawCount(a, b), a < b ? model.RawCount(a, b) : 0u);
                EXPECT_EQ(words.RawSelect(a, b, n), a < b ? model.RawSelect(a, b, n) : kAll);
                // These two get the unclipped query, so both must treat reversed and outside
                // ranges alike.
                EXPECT_EQ(inlined.RawCount(from, to), words.RawCount(from, to));
                EXPECT_EQ(inlined.RawSelect(from, to, n), words.RawSelect(from, to, n));
                EXPECT_EQ(fast.Count(from, to), slow.Count(from, to));
                EXPECT_EQ(fast.Select(from, n, to), slow.Select(from, n, to));
                EXPECT_EQ(direct.Count(from, to), slow.Count(from, to));
                EXPECT_EQ(direct.Select(from, n, to), slow.Select(from, n, to));
                if (lo == 0) {
                    EXPECT_EQ(words.RawSelectClear(from, n), model.RawSelectClear(from, n)) << size << " " << from;
                    EXPECT_EQ(inlined.RawSelectClear(from, n), model.RawSelectClear(from, n)) << size << " " << from;
                    EXPECT_EQ(fast.SelectFree(from, n), slow.SelectFree(from, n));
                    EXPECT_EQ(direct.SelectFree(from, n), slow.SelectFree(from, n));
                }
            }
        }
    }
}

TEST(RankIndexTest, EverythingSet) {
    VectorSource source(0, std::vector<bool>(300, true));
    RankIndex index(&source);
    // Free positions begin at 300, so number 4, counted from zero, is 304.
    EXPECT_EQ(index.SelectFree(0, 4), 304u);
    EXPECT_EQ(index.Select(0, 299, 300), 299u);
    EXPECT_EQ(index.Select(0, 300, 300), kAll);
}

}  // namespace rank_index_tests
