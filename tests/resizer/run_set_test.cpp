#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "resizer/run_set.h"

using namespace resizer;

namespace run_set_tests {

// The set against a vector<bool>: every claim's answer, every block's
// membership and the runs it lists.
void ExpectSame(const RunSet& set, const std::vector<bool>& model) {
    for (uint32_t b = 0; b < model.size(); ++b) ASSERT_EQ(set.Test(b), bool(model[b])) << "block " << b;
    // The runs from every starting point of a sample, and all of them in turn.
    std::vector<bool> seen(model.size(), false);
    uint32_t from = 0, first = 0, end = 0, previousEnd = 0;
    bool any = false;
    while (set.NextRun(from, &first, &end)) {
        ASSERT_LT(first, end);
        ASSERT_LE(end, model.size());
        if (any) ASSERT_GT(first, previousEnd) << "runs touch";
        for (uint32_t b = first; b < end; ++b) seen[b] = true;
        ASSERT_TRUE(first == 0 || !model[first - 1]);
        ASSERT_TRUE(end == model.size() || !model[end]);
        previousEnd = end;
        any = true;
        from = end;
    }
    EXPECT_EQ(seen, model);
    const uint32_t step = uint32_t(model.size() / 61 + 1);
    for (uint32_t at = 0; at < model.size(); at += step) {
        uint32_t want = at;
        while (want < model.size() && !model[want]) ++want;
        const bool found = set.NextRun(at, &first, &end);
        ASSERT_EQ(found, want < model.size()) << "from " << at;
        if (!found) continue;
        uint32_t stop = want;
        while (stop < model.size() && model[stop]) ++stop;
        EXPECT_EQ(first, want);
        EXPECT_EQ(end, stop);
    }
}

bool ModelClaim(std::vector<bool>& model, uint32_t first, uint32_t end) {
    for (uint32_t b = first; b < end; ++b)
        if (model[b]) return false;
    for (uint32_t b = first; b < end; ++b) model[b] = true;
    return true;
}

// The same claims over 100 blocks (the set soon a bitmap) and, every
// position times 1000, over 100,000 (a tree of a few runs).
class RunSetTableTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RunSetTableTest, JoinsNeighboursAndRefusesOverlaps) {
    const uint32_t m = GetParam();
    RunSet set;
    set.Init(100 * m);
    std::vector<bool> model(100 * m, false);
    struct Step {
        uint32_t first, end;
        bool taken;
    };
    const Step steps[] = {
        {10, 20, true}, {30, 40, true}, {20, 30, true},   // fills the gap: one run 10..40
        {39, 41, false}, {5, 11, false}, {15, 16, false},  // overlaps at the end, the start, inside
        {40, 41, true}, {9, 10, true},                     // touching either end
        {0, 1, true},   {99, 100, true}, {1, 9, true},     // the set's edges, then joined to the first run
        {50, 60, true}, {45, 50, true},  {60, 62, true},   {44, 63, false},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(set.Claim(s.first * m, s.end * m), s.taken) << s.first << ".." << s.end;
        EXPECT_EQ(ModelClaim(model, s.first * m, s.end * m), s.taken);
    }
    ExpectSame(set, model);
    EXPECT_EQ(set.IsBitmap(), m == 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RunSetTableTest, ::testing::Values(1u, 1000u));

// Random claims, in sets small enough that scattered runs outgrow a bitmap
// of the range (the set turns into one) and large enough that they do not.
TEST(RunSetTest, RandomClaimsMatchTheModel) {
    std::mt19937 random(98);
    int bitmaps = 0, trees = 0;
    for (uint32_t bits : {1u, 63u, 64u, 65u, 700u, 4096u, 30000u}) {
        for (int round = 0; round < 6; ++round) {
            RunSet set;
            set.Init(bits);
            std::vector<bool> model(bits, false);
            const uint32_t longest = round % 2 ? 3 : std::max(1u, bits / 8);
            for (int i = 0; i < 400; ++i) {
                const uint32_t first = random() % bits;
                const uint32_t end = std::min(bits, first + 1 + uint32_t(random() % longest));
                ASSERT_EQ(set.Claim(first, end), ModelClaim(model, first, end)) << bits << ": " << first << ".." << end;
            }
            ExpectSame(set, model);
            (set.IsBitmap() ? bitmaps : trees)++;
            if (!set.IsBitmap()) EXPECT_LE(set.MemoryBytes(), Bitmap::WordBytes(bits));
        }
    }
    EXPECT_GT(bitmaps, 0);
    EXPECT_GT(trees, 0);
}

// A volume of 2^32 - 1 blocks in large extents: a few runs, no bitmap.
TEST(RunSetTest, LargeRangeStaysSmall) {
    RunSet set;
    set.Init(0xFFFFFFFFu);
    for (uint32_t k = 0; k < 1000; ++k) ASSERT_TRUE(set.Claim(k * 4000000u, k * 4000000u + 3000000u));
    ASSERT_TRUE(set.Claim(0xFFFFFF00u, 0xFFFFFFFFu));
    EXPECT_FALSE(set.Claim(0xFFFFFFFEu, 0xFFFFFFFFu));
    EXPECT_FALSE(set.IsBitmap());
    EXPECT_LT(set.MemoryBytes(), 100000u);
    EXPECT_TRUE(set.Test(3998999999u));
    EXPECT_FALSE(set.Test(3999000000u));
    EXPECT_FALSE(set.Test(3000000u));
    uint32_t first = 0, end = 0;
    ASSERT_TRUE(set.NextRun(3000000u, &first, &end));
    EXPECT_EQ(first, 4000000u);
    EXPECT_EQ(end, 7000000u);
    ASSERT_TRUE(set.NextRun(4000000000u, &first, &end));
    EXPECT_EQ(first, 0xFFFFFF00u);
    EXPECT_EQ(end, 0xFFFFFFFFu);
}

}  // namespace run_set_tests
