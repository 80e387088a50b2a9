#include <gtest/gtest.h>

#include "fdisk/chs.h"
#include "fdisk/simple_disk.h"
#include "sparse_disk.h"

using namespace Fdisk;

namespace {

const ChsAddress kGeometry{63, 254, 1023};

TEST(ChsTest, LbaConversionsRoundTrip) {
    struct Case {
        uint64_t lba;
        uint64_t cylinder;
        uint8_t head, sector;
    } cases[] = {{0, 0, 0, 1}, {62, 0, 0, 63}, {63, 0, 1, 1}, {16065, 1, 0, 1}, {16064, 0, 254, 63}};
    for (const Case& c : cases) {
        ChsAddress a = LbaToChs(c.lba, kGeometry);
        EXPECT_EQ(a.cylinder, c.cylinder) << c.lba;
        EXPECT_EQ(a.head, c.head) << c.lba;
        EXPECT_EQ(a.sector, c.sector) << c.lba;
        EXPECT_EQ(ChsToLba(a, kGeometry), c.lba);
    }
}

TEST(ChsTest, MbrFieldCarriesHighCylinderBits) {
    SparseDisk disk(20000000);
    disk.SetGeometry(ChsAddress{63, 254, 2000});
    uint8_t entry[16] = {};
    ChsAddress a{5, 3, 1500};
    EXPECT_TRUE(EncodeMbrChs(entry, a, disk));
    EXPECT_EQ(ChsFromMbrEntry(entry, false).cylinder, 1500u);
    EXPECT_EQ(ChsFromMbrEntry(entry, true).cylinder, 476u);
    EXPECT_EQ(ChsFromMbrEntry(entry, false).head, 3);
    EXPECT_EQ(entry[1] & 0x40, 0x40);
}

TEST(ChsTest, InvalidLowAddressIsWrittenAsCylinder1023) {
    SparseDisk disk(20000000);
    disk.SetGeometry(ChsAddress{63, 15, 2000});
    uint8_t entry[16] = {};
    EXPECT_FALSE(EncodeMbrChs(entry, ChsAddress{1, 200, 100}, disk));
    EXPECT_EQ(ChsFromMbrEntry(entry, false).cylinder, 1023u);
}

TEST(ChsTest, ReencodeReportsChange) {
    SparseDisk disk(20000000);
    disk.SetGeometry(kGeometry);
    uint8_t entry[16] = {0x80};
    EXPECT_TRUE(ReencodeMbrChs(entry, 16065, disk));
    EXPECT_EQ(entry[0], 0x80);
    EXPECT_FALSE(ReencodeMbrChs(entry, 16065, disk));
}

TEST(ChsTest, Moves) {
    struct Case {
        int move;
        uint64_t in, out;
        bool ok;
    } cases[] = {
        {kMoveUpToCylinderStart, 16065, 16065, true}, {kMoveUpToCylinderStart, 16066, 32130, true},
        {kMovePreviousCylinder, 5, 5, false},        {kMoveDownToCylinderEnd, 16065, 16064, true},
        {kMoveUpToTrackStart, 1, 63, true},          {kMoveUpToTrackStart, 63, 63, true},
        {kMoveNextTrackStart, 63, 126, true},        {kMoveDownToTrackEnd, 100, 62, true},
        {kMoveCylinderStartOrPrevious, 16065, 0, true}, {kMoveCylinderStartOrPrevious, 0, 0, false},
        {42, 7, 7, false},
    };
    for (const Case& c : cases) {
        uint64_t v = c.in;
        EXPECT_EQ(AlignLba(c.move, v, kGeometry), c.ok) << c.move << " " << c.in;
        EXPECT_EQ(v, c.out) << c.move << " " << c.in;
    }
}

TEST(ChsTest, AdvancedLocus) {
    AdvancedLocus l(63, 254, 16065 * 10 + 100);
    EXPECT_EQ(l.cylinders, 10u);
    EXPECT_EQ(l.GetAlignedEnd(), 16065u * 10 + 62);
}

}  // namespace
