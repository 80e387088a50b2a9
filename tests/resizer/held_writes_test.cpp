#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "resizer/held_writes.h"
#include "support.h"

using resizer::HeldWriteDisk;
using resizer_test::RecordingDisk;
using resizer_test::Transfer;

namespace held_writes_tests {

std::vector<uint8_t> Sector(uint8_t value) { return std::vector<uint8_t>(512, value); }

std::vector<std::pair<uint64_t, uint64_t>> Writes(const RecordingDisk& disk) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const Transfer& t : disk.log)
        if (t.operation == Fdisk::kIoWrite) out.emplace_back(t.sector, t.count);
    return out;
}

// Held writes reach no disk, yet every read sees them; released, they go
// by rank, adjacent sectors of one rank in one request, a negative rank
// staying held; a write that goes through replaces what was held.
TEST(HeldWriteDiskTest, HoldsReadsBackAndReleasesInRankOrder) {
    RecordingDisk disk(64);
    HeldWriteDisk held(&disk);
    held.Hold(true);
    for (uint64_t s : {10u, 11u, 12u, 30u, 40u}) {
        std::vector<uint8_t> data = Sector(uint8_t(s));
        ASSERT_TRUE(held.Write(s, data.data(), 1).IsEmpty());
    }
    EXPECT_TRUE(Writes(disk).empty());
    std::vector<uint8_t> two(1024);
    ASSERT_TRUE(held.Read(11, two.data(), 2).IsEmpty());
    EXPECT_EQ(two[0], 11);
    EXPECT_EQ(two[512], 12);
    EXPECT_EQ(held.HeldSectors(), 5u);
    // Through: sector 40 goes to the disk and is no longer held.
    held.Hold(false);
    std::vector<uint8_t> direct = Sector(99);
    ASSERT_TRUE(held.Write(40, direct.data(), 1).IsEmpty());
    EXPECT_EQ(held.HeldSectors(), 4u);
    // Rank: 30 first, then 10-12 in one request; 12 alone stays held.
    ASSERT_TRUE(held.Release([](uint64_t s) { return s == 30 ? 0 : s == 12 ? -1 : 1; }).IsEmpty());
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {{40, 1}, {30, 1}, {10, 2}};
    EXPECT_EQ(Writes(disk), expected);
    EXPECT_EQ(held.HeldSectors(), 1u);
    EXPECT_EQ(disk.Bytes()[40 * 512], 99);
    EXPECT_EQ(disk.Bytes()[30 * 512], 30);
    EXPECT_EQ(disk.Bytes()[11 * 512], 11);
    EXPECT_EQ(disk.Bytes()[12 * 512], 0);
}

// A failed write stops the release there: the request is answered with the
// disk's error and what follows is neither written nor dropped.
TEST(HeldWriteDiskTest, ReleaseStopsAtTheFirstFailedWrite) {
    RecordingDisk disk(64);
    HeldWriteDisk held(&disk);
    held.Hold(true);
    for (uint64_t s : {5u, 20u, 21u, 50u}) {
        std::vector<uint8_t> data = Sector(uint8_t(s));
        ASSERT_TRUE(held.Write(s, data.data(), 1).IsEmpty());
    }
    disk.failWrite = 2;
    EXPECT_FALSE(held.Release().IsEmpty());
    const std::vector<std::pair<uint64_t, uint64_t>> tried = {{5, 1}, {20, 2}};
    EXPECT_EQ(Writes(disk), tried);
    EXPECT_EQ(disk.Bytes()[5 * 512], 5);
    EXPECT_EQ(disk.Bytes()[20 * 512], 0);
    EXPECT_EQ(disk.Bytes()[50 * 512], 0);
    EXPECT_EQ(held.HeldSectors(), 3u);
}

// Past its limit the disk writes what it holds and lets writes through: the
// result stays right.
TEST(HeldWriteDiskTest, PastTheLimitEverythingGoesThrough) {
    RecordingDisk disk(64);
    HeldWriteDisk held(&disk, 2 * 512);
    held.Hold(true);
    for (uint64_t s : {3u, 1u, 2u}) {
        std::vector<uint8_t> data = Sector(uint8_t(s));
        ASSERT_TRUE(held.Write(s, data.data(), 1).IsEmpty());
    }
    EXPECT_FALSE(held.Holding());
    EXPECT_EQ(held.HeldSectors(), 0u);
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {{1, 3}};
    EXPECT_EQ(Writes(disk), expected);
}

}  // namespace held_writes_tests
