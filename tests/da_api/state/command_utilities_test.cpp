// The shared command routines: alignment filters, the expected usage of a
// partition and the parameter record's range key.
#include <gtest/gtest.h>

#include <memory>

#include "da_api/seams/archive_probes.h"
#include "da_api/state/command_utilities.h"
#include "../memory_model.h"

namespace DaApi {
namespace {

using CommandUtilitiesTest = MemoryModelTest;

TEST(CommandUtilities, AlignmentFilters) {
    const uint32_t requests[][2] = {{0, 0}, {6, 6}, {8, 8}, {5, 5}, {9, 0}, {0xFFFFFFFF, 0}};
    for (const auto& r : requests) EXPECT_EQ(FilterAlignmentRequest(r[0]), r[1]) << r[0];
    const uint32_t kinds[][2] = {{6, 6}, {8, 8}, {0, 0}, {7, 0}, {16, 0}};
    for (const auto& k : kinds) EXPECT_EQ(NormalizeAlignment(k[0]), k[1]) << k[0];
    EXPECT_EQ(AlignmentOfHolder(nullptr), 0u);
}

TEST_F(CommandUtilitiesTest, AlignmentOfAHolderFollowsItsEnd) {
    PlainDisk* disk = AddDisk(1);
    disk->SetLastSector(8ull * 1024 * 1024 * 1024 / 512 - 1);  // 8 GiB: 1 MiB units
    PartitionHolder* aligned = AddPartition(disk, 0, 2048, 0x07, 0, {});
    aligned->length = 4096 - 2048 + 2048 * 9;   // ends at a unit boundary
    PartitionHolder* cylinder = AddPartition(disk, 1, 63, 0x07, 0, {});
    cylinder->length = 16065 - 63;
    EXPECT_EQ(AlignmentOfHolder(aligned), 8u);
    EXPECT_EQ(AlignmentOfHolder(cylinder), 6u);
}

TEST_F(CommandUtilitiesTest, ExpectedUsage) {
    PlainDisk* disk = AddDisk(1);
    PartitionHolder* holder = AddPartition(disk, 0, 63, 0x0C, 13, {1, 2, 3, 4});   // 1000 sectors
    VirtFs* block = get_virt_fs(holder);
    ASSERT_NE(block, nullptr);
    block->sectorsPerBlock = 8;
    block->blocksFree = 77;
    struct Case {
        uint64_t used;
        uint32_t sectorsPerBlock;
        uint64_t freeBlocks;
    } cases[] = {
        {0, 8, 77},      // only the flag
        {200, 8, 100},   // (1000 - 200) / 8
        {1000, 8, 0},
        {1001, 8, 0},    // more used than the partition holds
        {200, 0, 0},     // no block size
    };
    for (const Case& c : cases) {
        block->expectedUsage = 0;
        block->blocksFree = 77;
        block->sectorsPerBlock = c.sectorsPerBlock;
        SetExpectedUsage(holder, c.used);
        EXPECT_EQ(block->expectedUsage, 1) << c.used;
        EXPECT_EQ(block->blocksFree, c.freeBlocks) << c.used << "/" << c.sectorsPerBlock;
    }
    SetExpectedUsage(nullptr, 5);
    SetExpectedUsage(AddPartition(disk, 1, 5000, 0x07, 0, {}), 5);  // no block: nothing happens
}

TEST(CommandUtilities, RangeKey) {
    PartitionParameters record;
    SetParameterKey(record, 3, 2048, 4096);
    record.fsKind = 12;
    const ParameterKey saved = SaveParameterKey(record);
    SetParameterKey(record, 4, 1, 2);
    RestoreParameterKey(record, saved);
    EXPECT_EQ(record.diskNumber, 3);
    EXPECT_EQ(record.start, 2048u);
    EXPECT_EQ(record.length, 4096u);

    PartitionParameters other;
    SetParameterKey(other, 9, 9, 9);
    other.fsKind = 13;
    other.blocks = 55;
    CopyParametersKeepingKey(record, other);
    EXPECT_EQ(record.fsKind, 13u);
    EXPECT_EQ(record.blocks, 55u);
    EXPECT_EQ(record.diskNumber, 3);
    EXPECT_EQ(record.start, 2048u);
}

}  // namespace
}  // namespace DaApi

namespace DaApi {
namespace {

TEST_F(CommandUtilitiesTest, UserDataRequestAndArchiveProbesOnLiveObjects) {
    PlainDisk* disk = AddDisk(1);
    PartitionHolder* holder = AddPartition(disk, 0, 63, 0x0C, 13, {1, 2, 3, 4});
    // A partition takes the data over (the data it had goes).
    auto* replacement = new VirtFs();
    EXPECT_TRUE(HolderSetUserData(holder, replacement));
    EXPECT_EQ(get_virt_fs(holder), replacement);
    EXPECT_TRUE(HolderSetUserData(holder, replacement));  // the same data again is kept
    EXPECT_EQ(get_virt_fs(holder), replacement);
    // A null holder and a table take nothing: the caller keeps the data.
    auto kept = std::make_unique<VirtFs>();
    EXPECT_FALSE(HolderSetUserData(nullptr, kept.get()));
    EXPECT_FALSE(HolderSetUserData(TableOf(disk), kept.get()));

    // Live objects are in no archive.
    EXPECT_FALSE(is_archive_computer(local_));
    EXPECT_FALSE(is_archive_disk(disk));
    EXPECT_EQ(ArchivePlainCopy(disk), nullptr);
    EXPECT_EQ(ArchiveOfDisk(disk), nullptr);
    EXPECT_EQ(ArchiveOfHolder(holder), nullptr);
    EXPECT_EQ(ArchiveDiskNumber(disk), 0u);
    EXPECT_EQ(ArchivePointOfDisk(disk), 0);
    EXPECT_TRUE(DiskInArchivePoint(disk, 0));
    EXPECT_TRUE(DiskInArchivePoint(disk, kAllArchivePoints));
    EXPECT_FALSE(DiskInArchivePoint(disk, 2));
    EXPECT_EQ(ArchivePartitionItem(holder), 0u);
    EXPECT_FALSE(IsArchivePartition(holder));
    uint8_t id[16] = {};
    EXPECT_FALSE(ArchivePointId(local_, 0, id));
    EXPECT_EQ(FindArchivePointIndex(local_, id), kAllArchivePoints);
}

}  // namespace
}  // namespace DaApi
