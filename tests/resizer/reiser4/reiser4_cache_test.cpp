// The Reiser4 journal's block cache over a memory disk of 4096-byte blocks
// (512-byte sectors): ring reuse and its flush, pinning, destination marks,
// and the order of the writes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "resizer/reiser4/reiser4_cache.h"
#include "../support.h"
#include "../fs_images.h"

using resizer::Reiser4BlockCache;
using resizer_test::RecordingDisk;
using resizer_test::ToyProcessor;

namespace {

constexpr uint32_t kBlocks = 400;
constexpr uint32_t kSpb = 8;

class CacheTest : public ::testing::Test {
protected:
    CacheTest() : disk_(uint64_t(kBlocks) * kSpb), processor_(1) {
        processor_.SetPlacement(&disk_, 512, 0, uint64_t(kBlocks) * kSpb, nullptr, nullptr, nullptr, nullptr);
        processor_.sectorsPerBlock = kSpb;
        // Block n starts with its own number.
        for (uint32_t n = 0; n < kBlocks; ++n) std::memcpy(&disk_.Bytes()[size_t(n) * 4096], &n, 4);
    }
    uint32_t FirstWord(uint32_t block) {
        uint32_t v;
        std::memcpy(&v, &disk_.Bytes()[size_t(block) * 4096], 4);
        return v;
    }
    // Destination blocks of the writes logged since `from`.
    std::vector<uint64_t> Writes(size_t from = 0) {
        std::vector<uint64_t> out;
        for (size_t i = from; i < disk_.log.size(); ++i)
            if (disk_.log[i].operation == Fdisk::kIoWrite) out.push_back(disk_.log[i].sector / kSpb);
        return out;
    }
    // Destination blocks of the writes and the disk flushes (kFlush), in
    // the order they were asked for.
    static constexpr uint64_t kFlush = ~uint64_t(0);
    std::vector<uint64_t> WritesAndFlushes() {
        std::vector<uint64_t> out;
        for (const auto& t : disk_.log) {
            if (t.operation == Fdisk::kIoWrite) out.push_back(t.sector / kSpb);
            if (t.operation == Fdisk::kIoFlush) out.push_back(kFlush);
        }
        return out;
    }
    RecordingDisk disk_;
    ToyProcessor processor_;
};

TEST_F(CacheTest, TheRingFlushesWhenFullAndReusesItsFirstSlot) {
    Reiser4BlockCache cache(processor_, 128);
    // Block 10 + i is read and marked for block 200 + i.
    for (uint32_t i = 0; i < 128; ++i) EXPECT_EQ(*reinterpret_cast<const uint32_t*>(cache.Get(10 + i, 200 + i)), 10 + i);
    // The 128th load flushed the ring: every marked block reached its destination, ascending.
    std::vector<uint64_t> writes = Writes();
    ASSERT_EQ(writes.size(), 128u);
    for (uint32_t i = 0; i < 128; ++i) EXPECT_EQ(writes[i], 200 + i);
    EXPECT_EQ(FirstWord(327), 137u);
    // The 129th load reuses slot 0 (block 10): already written, so not written again.
    size_t mark = disk_.log.size();
    cache.Get(150, Reiser4BlockCache::kClean);
    EXPECT_TRUE(Writes(mark).empty());
    // Block 10 is no longer cached: reading it loads it again.
    const uint32_t reads = disk_.Count(Fdisk::kIoRead);
    cache.Read(10);
    EXPECT_EQ(disk_.Count(Fdisk::kIoRead), reads + 1);
}

TEST_F(CacheTest, AChangedBlockIsWrittenBeforeItsSlotIsReused) {
    Reiser4BlockCache cache(processor_, 4);
    uint8_t* data = cache.Get(20, 30);
    cache.Get(21, Reiser4BlockCache::kClean);
    cache.Get(22, Reiser4BlockCache::kClean);
    cache.Get(23, Reiser4BlockCache::kClean);   // the ring wraps: block 20 goes to 30
    ASSERT_EQ(FirstWord(30), 20u);
    // Changed again after that flush, then its slot is reused before the next one.
    data = cache.Get(20, 30);
    std::memcpy(data, "\x77\x00\x00\x00", 4);
    cache.Get(24, Reiser4BlockCache::kClean);
    EXPECT_EQ(FirstWord(30), 0x77u);
}

TEST_F(CacheTest, MarksMoveAndTheNewestCopyForADestinationWins) {
    Reiser4BlockCache cache(processor_, 8);
    cache.Get(40, 60);
    cache.Get(40, 61);                            // the destination moves
    cache.Get(41, 62);
    cache.Get(41, Reiser4BlockCache::kClean);     // clean again
    cache.Get(42, 61);                            // a newer copy for 61 replaces block 40's
    cache.Flush();
    EXPECT_EQ(Writes(), (std::vector<uint64_t>{61}));
    EXPECT_EQ(FirstWord(61), 42u);
    EXPECT_EQ(FirstWord(60), 60u);
    // The data meant for 61 is found by its destination.
    EXPECT_EQ(*reinterpret_cast<uint32_t*>(cache.GetForDestination(61)), 42u);
}

TEST_F(CacheTest, AFlushWithoutMarksWritesNothingAndTheLastDestinationsEndIt) {
    Reiser4BlockCache cache(processor_, 8);
    cache.Get(50, Reiser4BlockCache::kClean);
    cache.Flush();
    EXPECT_TRUE(Writes().empty());
    cache.WriteLast(17, 20);
    cache.Get(20, 20);
    cache.Get(17, 17);
    cache.Get(100, 300);
    cache.Get(101, 18);
    cache.Flush();
    EXPECT_EQ(Writes(), (std::vector<uint64_t>{18, 300, 17, 20}));
}

// The superblock and footer slots wait through every wrap of the ring and
// are never reused; the last flush writes them alone, the disk flushed
// before each and after.
TEST_F(CacheTest, TheClosingDestinationsWaitForTheLastFlushWithTheDiskFlushedAroundThem) {
    Reiser4BlockCache cache(processor_, 4);
    cache.WriteLast(17, 20);
    std::memcpy(cache.GetForDestination(20), "\x44\x00\x00\x00", 4);
    std::memcpy(cache.GetForDestination(17), "\x33\x00\x00\x00", 4);
    // Ten loads wrap the two remaining slots five times.
    for (uint32_t i = 0; i < 10; ++i) cache.Get(100 + i, 200 + i);
    std::vector<uint64_t> early = WritesAndFlushes();
    for (uint64_t n : early) EXPECT_TRUE(n >= 200 && n < 210) << n;
    EXPECT_EQ(FirstWord(17), 17u);
    EXPECT_EQ(FirstWord(20), 20u);
    // Both still cached: found again without a read.
    const uint32_t reads = disk_.Count(Fdisk::kIoRead);
    EXPECT_EQ(*reinterpret_cast<const uint32_t*>(cache.Read(17)), 0x33u);
    EXPECT_EQ(*reinterpret_cast<const uint32_t*>(cache.Read(20)), 0x44u);
    EXPECT_EQ(disk_.Count(Fdisk::kIoRead), reads);
    cache.Flush();
    std::vector<uint64_t> all = WritesAndFlushes();
    ASSERT_GE(all.size(), early.size() + 5);
    EXPECT_EQ(std::vector<uint64_t>(all.end() - 5, all.end()), (std::vector<uint64_t>{kFlush, 17, kFlush, 20, kFlush}));
    for (size_t i = early.size(); i + 5 < all.size(); ++i) EXPECT_TRUE(all[i] >= 200 && all[i] < 210) << all[i];
    EXPECT_EQ(FirstWord(17), 0x33u);
    EXPECT_EQ(FirstWord(20), 0x44u);
}

// A cached block pinned while the ring points at its slot keeps its data:
// the next load takes the following slot.
TEST_F(CacheTest, ALoadStepsOverASlotPinnedAfterTheRingReachedIt) {
    Reiser4BlockCache cache(processor_, 4);
    for (uint32_t i = 0; i < 4; ++i) cache.Get(20 + i, Reiser4BlockCache::kClean);   // wraps: next is block 20's slot
    const uint8_t* data = cache.Read(20);
    cache.Lock(20, true);
    cache.Get(30, Reiser4BlockCache::kClean);
    EXPECT_EQ(*reinterpret_cast<const uint32_t*>(data), 20u);
    EXPECT_EQ(cache.Read(20), data);
    cache.Lock(20, false);
}

TEST_F(CacheTest, NoMoreThanHalfTheSlotsArePinned) {
    Reiser4BlockCache cache(processor_, 128);
    for (uint32_t i = 0; i < 65; ++i) {
        cache.Get(100 + i, Reiser4BlockCache::kClean);
        cache.Lock(100 + i, true);
    }
    EXPECT_EQ(cache.LockedCount(), 65u);
    cache.Get(200, Reiser4BlockCache::kClean);
    const std::string failure = "error 70001 Internal error: Cache block lock failure";
    EXPECT_EQ(resizer_test::Outcome([&] { cache.Lock(200, true); }), failure);
    EXPECT_EQ(resizer_test::Outcome([&] { cache.Lock(100, true); }), failure);
    cache.Lock(100, false);
    cache.Lock(100, false);   // already released: no change
    EXPECT_EQ(cache.LockedCount(), 64u);
    EXPECT_EQ(resizer_test::Outcome([&] { cache.Lock(200, true); }), "");
    // Loads step over pinned slots: 200 more loads never touch a pinned block.
    for (uint32_t i = 0; i < 200; ++i) cache.Get(i % 60, Reiser4BlockCache::kClean);
    size_t mark = disk_.log.size();
    cache.Read(101);
    EXPECT_EQ(disk_.log.size(), mark);
}

}  // namespace
