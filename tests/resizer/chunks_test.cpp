/*
 * Walks the used blocks of a volume chunk by chunk, and adds up free blocks from bitmap chunks.
 * The bitmap enumerator starts at the first chunk with a used block, passes over chunks without
 * one and describes each as runs of sectors; the raw one takes every sector as used. The counter
 * needs its chunks in order and complete before Check gives an answer.
 */
#include <gtest/gtest.h>

#include <vector>

#include "resizer/chunks.h"
#include "resizer/nofs/nofs.h"
#include "support.h"

using namespace resizer;
using resizer_test::Text;

namespace chunks_tests {

Bitmap Used(uint32_t bits, std::initializer_list<uint32_t> set) {
    Bitmap b;
    b.Resize(bits);
    for (uint32_t i : set) b.Set(i, true);
    return b;
}

std::vector<std::pair<uint64_t, uint32_t>> Runs(const ChunkEnumerator& e) {
    ChunkRun runs[64];
    uint32_t n = e.GetRuns(runs);
    std::vector<std::pair<uint64_t, uint32_t>> out;
    for (uint32_t i = 0; i < n; ++i) out.push_back({runs[i].start, runs[i].length});
    return out;
}

template <typename F>
std::string ErrorOf(F f) {
    try {
        f();
    } catch (const Common::Error& e) {
        return Text(e);
    }
    return "";
}

TEST(ChunkEnumeratorTest, RunsGapsAndChunkBytes) {
    // Blocks 0 to 3 are free, so the first chunk starts at block 4, sector 4 * 8 = 32.
    DefaultChunkEnumerator e(512, 8, 4, Used(12, {5, 6, 9}));
    EXPECT_EQ(e.ChunkStartSector(), 32u);
    using R = std::vector<std::pair<uint64_t, uint32_t>>;
    // Block 4 is a gap, marked by kNone64 in place of a start; blocks 5 and 6 follow as 16 sectors
    // from 40. Free block 7 at the end is left out, so the chunk has 3 blocks of bytes, the gap
    // included.
    EXPECT_EQ(Runs(e), (R{{kNone64, 8}, {40, 16}}));
    EXPECT_EQ(e.ChunkBytes(), 3u * 8 * 512);
    ASSERT_TRUE(e.Next());
    EXPECT_EQ(e.ChunkStartSector(), 64u);
    EXPECT_EQ(Runs(e), (R{{kNone64, 8}, {72, 8}}));
    EXPECT_FALSE(e.Next());
    EXPECT_EQ(e.ChunkStartSector(), 64u);
}

TEST(ChunkEnumeratorTest, SeekAcceptsUsedBlocksAndChunkStartsBeforeUsedOnes) {
    DefaultChunkEnumerator e(512, 1, 4, Used(12, {5, 6, 9}));
    e.SeekToSector(9);
    EXPECT_EQ(e.ChunkStartSector(), 8u);
    e.SeekToSector(4);   // a free chunk start with used blocks after it
    EXPECT_EQ(e.ChunkStartSector(), 4u);
    // Block 0 starts a chunk, but one with no used block; 7 and 10 are free and start none; 12 and
    // 100 lie past the bitmap.
    for (uint64_t free : {7u, 0u, 10u, 12u, 100u})
        EXPECT_EQ(ErrorOf([&] { e.SeekToSector(free); }), "Internal error: attempt to map unused sector") << free;
    EXPECT_EQ(ErrorOf([] { DefaultChunkEnumerator empty(512, 1, 4, Used(12, {})); }),
              "Internal error: block bitmap is empty");
}

TEST(ChunkEnumeratorTest, LastChunkEndsAtTheBitmapEnd) {
    DefaultChunkEnumerator e(512, 2, 4, Used(10, {8, 9}));
    EXPECT_EQ(e.ChunkStartSector(), 16u);
    using R = std::vector<std::pair<uint64_t, uint32_t>>;
    EXPECT_EQ(Runs(e), (R{{16, 4}}));
    EXPECT_EQ(e.ChunkBytes(), 2u * 2 * 512);
}

TEST(ChunkEnumeratorTest, RawEnumeratorOneRunPerChunk) {
    NoFSChunkEnumerator e(512, 64, 150);
    using R = std::vector<std::pair<uint64_t, uint32_t>>;
    EXPECT_EQ(Runs(e), (R{{0, 64}}));
    ASSERT_TRUE(e.Next());
    ASSERT_TRUE(e.Next());
    EXPECT_EQ(Runs(e), (R{{128, 22}}));
    EXPECT_EQ(e.ChunkBytes(), 22u * 512);
    EXPECT_FALSE(e.Next());
    // Seeking works after the end was reached, and sector 70 leads to the start of its chunk, 64.
    e.SeekToSector(70);
    EXPECT_EQ(e.ChunkStartSector(), 64u);
    EXPECT_EQ(ErrorOf([&] { e.SeekToSector(150); }), "Internal error: attempt to map sector ouside of partition");
}

TEST(FreeBlockCounterTest, ShrinkSizeFromChunks) {
    Bitmap b = Used(120, {});
    b.SetRange(0, 50, true);
    b.SetRange(70, 80, true);
    // Of the 100 blocks counted, 60 are used, which leaves the 40 free ones stated. Bits 100 to
    // 119 of the last chunk are clear but lie past the end and do not count.
    FreeBlockCounter counter(100, 40, 30);
    // Chunks of 30 bits: the bitmap's bytes from each chunk's first bit.
    for (uint32_t start = 0; start < 120; start += 30) {
        std::vector<uint8_t> chunk(4, 0);
        for (uint32_t i = 0; i < 30 && start + i < 120; ++i)
            if (b.Test(start + i)) chunk[i / 8] |= uint8_t(1 << (i % 8));
        // Three chunks cover only 90 of the 100 blocks, so an answer is refused.
        if (start == 90) {
            EXPECT_EQ(ErrorOf([&] { (void)counter.Check(); }), "Internal error: incomplete bitmap");
        }
        counter.Add(chunk.data());
    }
    // 60 blocks are used and 10 of them, 70 to 79, lie at or past block 60: 60 + 10 = 70.
    EXPECT_EQ(counter.Check(), 70u);
    // Two chunks of ones cover all 100 blocks and show none free, against the 41 stated.
    FreeBlockCounter wrong(100, 41, 50);
    std::vector<uint8_t> chunk(8, 0xFF);
    wrong.Add(chunk.data());
    wrong.Add(chunk.data());
    EXPECT_EQ(ErrorOf([&] { (void)wrong.Check(); }), "Internal error: incorrect free block count");
    EXPECT_EQ(ErrorOf([] { FreeBlockCounter c(10, 11, 8); }), "Internal error: free block count too big");
}

}  // namespace chunks_tests
