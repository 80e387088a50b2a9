/*
 * Checks the table that maps a partition's blocks to copies elsewhere in it, and the disk that
 * reads through that table and can write the copies home. Mappings are added to a pending batch,
 * take effect on commit and then stand sorted by block. A disk takes the entries out of the list
 * it is built from, so a second disk needs a list filled afresh. The memory disk underneath gives
 * each sector a known byte and logs its transfers, which shows where data came from.
 */
#include <gtest/gtest.h>

#include <vector>

#include "resizer/remap_disk.h"
#include "support.h"

using namespace resizer;
using resizer_test::RecordingDisk;
using resizer_test::Text;

namespace remap_disk_tests {

std::vector<std::pair<uint32_t, uint32_t>> Entries(const BlockRemapList& list) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (uint32_t i = 0; i < list.Count(); ++i) out.push_back({list.BlockAt(i), list.TargetAt(i)});
    return out;
}

using E = std::vector<std::pair<uint32_t, uint32_t>>;
constexpr uint32_t kRemove = BlockRemapList::kRemove;

// Each step adds one entry and may close the batch. In the last case blocks 9, 3 and 5 arrive
// unsorted, 4 comes in a second commit and 3 is removed in a third, which leaves 4, 5, 9 in block
// order.
TEST(BlockRemapListTest, CommitRules) {
    struct Step {
        uint32_t block, target;
        bool commit;
    };
    struct Case {
        std::vector<Step> steps;
        E expected;
    } cases[] = {
        {{{7, 100, false}, {7, 200, true}}, {{7, 200}}},
        // A removal sorts after every mapping of its block in one batch.
        {{{7, kRemove, false}, {7, 300, true}}, {}},
        {{{7, 300, false}, {7, kRemove, true}}, {}},
        {{{7, 100, true}, {7, kRemove, true}}, {}},
        {{{8, kRemove, true}}, {}},
        {{{9, 1, false}, {3, 2, false}, {5, 3, true}, {4, 4, true}, {3, kRemove, true}}, {{4, 4}, {5, 3}, {9, 1}}},
    };
    for (const Case& c : cases) {
        BlockRemapList list;
        for (const Step& s : c.steps) {
            list.Add(s.block, s.target, false);
            if (s.commit) list.Commit();
        }
        EXPECT_EQ(Entries(list), c.expected);
        EXPECT_EQ(list.Pending(), 0u);
    }
}

TEST(BlockRemapListTest, LookupExportAndIndexErrors) {
    BlockRemapList list;
    // The last argument marks block 20 alone as escaped; it does not commit, so all three entries
    // stay pending in the order added and index 1 is block 10.
    for (uint32_t b : {40u, 10u, 20u}) list.Add(b, b + 1000, b == 20);
    EXPECT_EQ(list.PendingTargetAt(1), 1010u);
    list.Commit();
    uint32_t target;
    bool escaped;
    // Lookup finds the first mapped block at or above the one asked for: 11 yields 20 with its
    // target, and 41, above the last entry, yields kNone32 for both.
    EXPECT_EQ(list.Lookup(11, &target, &escaped), 20u);
    EXPECT_EQ(target, 1020u);
    EXPECT_TRUE(escaped);
    EXPECT_EQ(list.Lookup(41, &target, &escaped), kNone32);
    EXPECT_EQ(target, kNone32);
    NumberArray blocks;
    list.ExportBlocks(blocks);
    EXPECT_EQ(blocks.Count(), 3u);
    EXPECT_EQ(blocks.Get(2), 40u);
    try {
        (void)list.BlockAt(3);
        FAIL();
    } catch (const Common::Error& e) {
        EXPECT_EQ(Text(e), "Internal error: invalid remap table index");
    }
    BlockRemapList empty;
    empty.ExportBlocks(blocks);
    EXPECT_EQ(blocks.Count(), 0u);
}

// A partition of 16 blocks of 2 sectors at sector 10 of a 64-sector disk;
// each sector holds its own number.
struct Fixture {
    RecordingDisk disk{64};
    Fixture() {
        for (uint32_t s = 0; s < 64; ++s) std::memset(disk.Bytes().data() + s * 512, int(s), 512);
    }
    uint8_t SectorByte(uint32_t s) { return disk.Bytes()[s * 512 + 100]; }
};

class EscapingDisk : public BlockRemapDisk {
public:
    using BlockRemapDisk::BlockRemapDisk;
    void GetEscapeWord(uint32_t* word) override { *word = 0xC03B3998; }
};

TEST(BlockRemapDiskTest, ReadsRemappedBlocksFromTheirCopies) {
    Fixture f;
    BlockRemapList list;
    list.Add(7, 12, false);
    list.Commit();
    BlockRemapDisk disk(&f.disk, 10, 2, 16, list);
    EXPECT_EQ(list.Count(), 0u);
    std::vector<uint8_t> buffer(10 * 512);
    f.disk.log.clear();
    // Blocks 5 and 6 go out as one transfer of 4 sectors from 20. Block 7 is read at block 12,
    // sector 10 + 12 * 2 = 34, and splits the request; blocks 8 and 9 resume at 10 + 8 * 2 = 26.
    ASSERT_TRUE(disk.Io(Fdisk::kIoRead, 10 + 10, buffer.data(), 10).IsEmpty());   // blocks 5-9
    ASSERT_EQ(f.disk.log.size(), 3u);
    EXPECT_EQ(f.disk.log[0].sector, 20u);
    EXPECT_EQ(f.disk.log[0].count, 4u);
    EXPECT_EQ(f.disk.log[1].sector, 10u + 24);
    EXPECT_EQ(f.disk.log[2].sector, 10u + 16);
    EXPECT_EQ(buffer[4 * 512], 34);    // block 7 from block 12
    EXPECT_EQ(buffer[6 * 512], 26);    // block 8 directly
    EXPECT_EQ(Text(disk.Io(Fdisk::kIoWrite, 10, buffer.data(), 1)), "Internal error: unsupported operation");
    EXPECT_EQ(Text(disk.Io(Fdisk::kIoRead, 9, buffer.data(), 1)), "Internal error: read outside of partition");
}

TEST(BlockRemapDiskTest, HalfOfAnEscapedBlockRestoresItsFirstWord) {
    Fixture f;
    BlockRemapList list;
    list.Add(3, 5, true);
    list.Commit();
    EscapingDisk disk(&f.disk, 10, 2, 16, list);
    std::vector<uint8_t> buffer(1024);
    // Sector 16 is the first half of block 3, whose copy in block 5 begins at sector 20. Only the
    // first four bytes are replaced by the escape word; byte 4 still shows 20.
    ASSERT_TRUE(disk.Io(Fdisk::kIoRead, 10 + 6, buffer.data(), 1).IsEmpty());
    EXPECT_EQ(GetLe32(buffer.data()), 0xC03B3998u);
    EXPECT_EQ(buffer[4], 20);
    ASSERT_TRUE(disk.Io(Fdisk::kIoRead, 10 + 7, buffer.data(), 1).IsEmpty());
    EXPECT_EQ(buffer[0], 21);   // the second half is the copy's as it stands
    BlockRemapList again;
    again.Add(3, 5, true);
    again.Commit();
    // The base class supplies no escape word, so an escaped entry makes the read fail.
    BlockRemapDisk plain(&f.disk, 10, 2, 16, again);
    EXPECT_EQ(Text(plain.Io(Fdisk::kIoRead, 16, buffer.data(), 2)), "Internal error: escaped journal blocks are not supported");
}

TEST(BlockRemapDiskTest, CommitWritesCopiesHomeCoalesced) {
    Fixture f;
    BlockRemapList list;
    for (uint32_t b : {1u, 2u, 3u, 9u}) list.Add(b, b + 10, false);
    list.Commit();
    BlockRemapDisk disk(&f.disk, 10, 2, 20, list);
    f.disk.log.clear();
    ASSERT_TRUE(disk.CommitReplay().IsEmpty());
    // Blocks 1 to 3 and their copies 11 to 13 are both consecutive, so they take one write; block
    // 9 takes the second.
    EXPECT_EQ(f.disk.Count(Fdisk::kIoWrite), 2u);
    EXPECT_EQ(f.SectorByte(10 + 2), 10 + 22);
    EXPECT_EQ(f.SectorByte(10 + 19), 10 + 39);
    EXPECT_EQ(disk.Remap().Count(), 0u);
    std::vector<uint8_t> buffer(512);
    ASSERT_TRUE(disk.Io(Fdisk::kIoRead, 12, buffer.data(), 1).IsEmpty());
    EXPECT_EQ(buffer[0], 32);
}

// A damaged journal names a home block beyond the partition: nothing may
// be written there (it belongs to the next partition), nor anything else.
TEST(BlockRemapDiskTest, HomeBeyondThePartitionIsRefusedBeforeAnyWrite) {
    Fixture f;
    BlockRemapList list;
    // A valid entry sorts ahead of the bad one, so writing entries as they are checked would
    // already have changed block 2.
    list.Add(2, 3, false);
    list.Add(16, 4, false);   // one past the last block
    list.Commit();
    BlockRemapDisk disk(&f.disk, 10, 2, 16, list);
    std::vector<uint8_t> before = f.disk.Bytes();
    f.disk.log.clear();
    EXPECT_EQ(Text(disk.CommitReplay()), "Internal error: read outside of partition");
    EXPECT_EQ(f.disk.Count(Fdisk::kIoWrite), 0u);
    EXPECT_EQ(f.disk.Bytes(), before);
    std::vector<uint8_t> buffer(4 * 512);
    // The partition's last sector is 10 + 31 = 41, so two sectors from there run over by one,
    // while two from 40 just fit.
    EXPECT_EQ(Text(disk.Io(Fdisk::kIoRead, 10 + 31, buffer.data(), 2)), "Internal error: read outside of partition");
    EXPECT_TRUE(disk.Io(Fdisk::kIoRead, 10 + 30, buffer.data(), 2).IsEmpty());
}

}  // namespace remap_disk_tests
