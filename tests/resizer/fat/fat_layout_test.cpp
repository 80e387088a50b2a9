// The FAT layout calculation through the request driver: defaults, the
// cluster-size choice and its permissions, the minimum size, alignment, the
// FAT12/FAT16 border that every reader must agree on, and what a layout
// takes over from its source.
#include <gtest/gtest.h>

#include <string>

#include "resizer/fat/fat_processor.h"
#include "resizer/request.h"
#include "resizer/support.h"

using namespace resizer;
using resizer_test::Text;

namespace fat_layout_tests {

class FatLayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetProcessorFactoriesForTesting();
        RegisterFATProcessors();
    }
    void TearDown() override { ResetProcessorFactoriesForTesting(); }
    // The layout of `kind` over `sectors`; the error text ("" on success).
    std::string Layout(uint32_t kind, uint64_t sectors, OperationParameters params, PartitionInfo* out,
                       uint32_t sectorSize = 512) {
        PartitionInfo info;
        info.sectorSize = sectorSize;
        info.startSector = 2048;
        info.sectorCount = sectors;
        info.kind = kind;
        params.fs = kind;
        Common::Error error = CalculateLayout(info, params);
        *out = info;
        return error.IsEmpty() ? "" : Text(error);
    }
};

// Every layout is whole: its length fits the partition, its FATs hold its
// clusters, and its cluster count is never the one the readers disagree on.
void ExpectWhole(const PartitionInfo& info, uint64_t partition, uint32_t kind) {
    EXPECT_LE(info.fsSectors, partition);
    const uint64_t first = info.reservedSectors + uint64_t(info.fatCount) * info.fatSize + info.rootSize;
    EXPECT_EQ(info.fsSectors, first + info.blockCount * info.sectorsPerBlock);
    const uint64_t entries = uint64_t(info.fatSize) * info.sectorSize * 8 /
                             (kind == 13 ? 32 : info.blockCount <= kFat12Clusters ? 12 : 16);
    EXPECT_GE(entries, info.blockCount + 2);
    EXPECT_NE(info.blockCount, kFat12Clusters);
    if (kind == 12) EXPECT_LE(info.blockCount, 65518u);
}

TEST_F(FatLayoutTest, Defaults) {
    PartitionInfo info;
    ASSERT_EQ(Layout(12, 200000, {}, &info), "");
    EXPECT_EQ(info.reservedSectors, 1u);
    EXPECT_EQ(info.fatCount, 2u);
    EXPECT_EQ(info.rootSize, 32u);          // 16 KiB of root directory
    EXPECT_EQ(info.sectorsPerBlock, 4u);    // the smallest size below the FAT16 cap
    ExpectWhole(info, 200000, 12);

    ASSERT_EQ(Layout(13, 2097152, {}, &info), "");
    EXPECT_GE(info.reservedSectors, 32u);
    EXPECT_EQ(info.sectorsPerBlock, 8u);    // 4 KiB clusters on 1 GiB
    EXPECT_EQ(info.fatCount, 2u);
    EXPECT_EQ(info.rootSize, 0u);
    // 4 KiB clusters start on a 4 KiB boundary of the partition.
    EXPECT_EQ((info.reservedSectors + 2 * info.fatSize) % 8, 0u);
    ExpectWhole(info, 2097152, 13);
}

TEST_F(FatLayoutTest, RequestsAndRefusals) {
    struct Case {
        const char* what;
        uint32_t kind;
        uint64_t sectors;
        OperationParameters params;
        const char* error;
        uint32_t sectorsPerCluster;
    };
    auto with = [](auto set) {
        OperationParameters p;
        set(p);
        return p;
    };
    const Case cases[] = {
        {"128 sectors per cluster without permission", 12, 2000000, with([](auto& p) { p.blockSize = 128; }),
         "Format impossible", 0},
        {"128 sectors per cluster with permission", 12, 2000000,
         with([](auto& p) { p.blockSize = 128, p.enable64KClusters = 1; }), "", 128},
        {"3 sectors per cluster", 12, 200000, with([](auto& p) { p.blockSize = 3; }), "Format impossible", 0},
        {"128 FATs", 12, 200000, with([](auto& p) { p.fatCount = 128; }), "Format impossible", 0},
        {"a root directory beyond its limit", 12, 200000, with([](auto& p) { p.rootSize = 0x1000; }),
         "Format impossible", 0},
        {"one FAT, 4 reserved", 12, 200000, with([](auto& p) { p.fatCount = 1, p.reservedSectors = 4; }), "", 4},
        {"small FAT32 refused", 13, 60000, {}, "Format impossible", 0},
        {"small FAT32 allowed", 13, 60000, with([](auto& p) { p.allowSmallFat32 = 1; }), "", 0},
        {"automatic size on 4 GiB FAT16: 64, capped", 12, 8388608, {}, "", 64},
        {"automatic 128 on 4 GiB FAT16 with permission", 12, 8388608, with([](auto& p) { p.enable64KClusters = 1; }),
         "", 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PartitionInfo info;
        EXPECT_EQ(Layout(c.kind, c.sectors, c.params, &info), c.error);
        if (*c.error) continue;
        if (c.sectorsPerCluster) EXPECT_EQ(info.sectorsPerBlock, c.sectorsPerCluster);
        ExpectWhole(info, c.sectors, c.kind);
    }
}

// A layout never has 4085 clusters: every system but the old FAT12 rule
// reads that count as FAT16 while its FAT would hold 12-bit entries.
TEST_F(FatLayoutTest, NeverFourThousandEightyFive) {
    OperationParameters one;
    one.blockSize = 1;
    // 1 reserved + 32 root + 2 x 12 FAT sectors + 4085 clusters = 4142.
    for (uint64_t sectors = 4130; sectors <= 4160; ++sectors) {
        SCOPED_TRACE(sectors);
        PartitionInfo info;
        ASSERT_EQ(Layout(12, sectors, one, &info), "");
        ExpectWhole(info, sectors, 12);
    }
    PartitionInfo info;
    ASSERT_EQ(Layout(12, 4142, one, &info), "");
    EXPECT_EQ(info.blockCount, kFat12Clusters - 1);
}

// The minimum size is exactly the kind's minimum cluster count.
TEST_F(FatLayoutTest, MinimumSize) {
    OperationParameters minimum;
    minimum.minimizeSize = 1;
    PartitionInfo info;
    ASSERT_EQ(Layout(13, 2097152, minimum, &info), "");
    EXPECT_EQ(info.blockCount, 65536u);
    ExpectWhole(info, 2097152, 13);
    ASSERT_EQ(Layout(12, 200000, minimum, &info), "");
    EXPECT_EQ(info.blockCount, 1u);
    ExpectWhole(info, 200000, 12);
}

// An alignment of 8 sectors puts the data area on a multiple of 8 where the
// system area may grow; the cut to 0xFFFFFFFF sectors.
TEST_F(FatLayoutTest, AlignmentAndLength) {
    for (uint64_t sectors : {200000ull, 200001ull, 200003ull, 200007ull}) {
        SCOPED_TRACE(sectors);
        OperationParameters aligned;
        aligned.blockSize = 8;
        aligned.alignment = 8;
        PartitionInfo info;
        ASSERT_EQ(Layout(12, sectors, aligned, &info), "");
        EXPECT_EQ((info.reservedSectors + 2 * info.fatSize + info.rootSize) % 8, 0u);
        ExpectWhole(info, sectors, 12);
    }
    PartitionInfo info;
    OperationParameters big;
    big.blockSize = 64;
    ASSERT_EQ(Layout(13, 0x100000000ull + 12345, big, &info), "");
    EXPECT_LE(info.fsSectors, 0xFFFFFFFFull);
    ExpectWhole(info, 0xFFFFFFFFull, 13);
}

}  // namespace fat_layout_tests
