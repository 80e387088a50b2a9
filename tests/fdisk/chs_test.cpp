/*
 * Checks conversion between linear sector numbers and cylinder/head/sector addresses, their
 * packing into 16-byte partition entries, and the moves that align a sector to track or cylinder
 * bounds. Entry tests set a geometry on a sparse disk first, because encoding depends on it; the
 * others pass the geometry directly.
 */
#include <gtest/gtest.h>

#include "fdisk/chs.h"
#include "fdisk/simple_disk.h"
#include "support/sparse_disk.h"

using namespace Fdisk;

namespace {

// Order is sector, head, cylinder, each the largest value and not a count. Heads run 0 to 254, so
// a cylinder holds 63 * 255 = 16065 sectors.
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

// The stored form: the whole head byte, cylinder bits 8-9 in bits 6-7 of
// the sector byte; cylinders beyond 1023 as the largest address.
TEST(ChsTest, MbrFieldHoldsTheWholeHeadByte) {
    SparseDisk disk(40000000);
    // Cylinders up to 2000 exist here, so 1500 is within the geometry yet too large for the 10-bit
    // field.
    disk.SetGeometry(ChsAddress{63, 254, 2000});
    struct Case {
        ChsAddress address;
        bool unchanged;
        uint8_t head, sector, cylinder;
    } cases[] = {
        {{5, 200, 900}, true, 200, 0xC5, 0x84},
        {{1, 254, 1023}, true, 254, 0xC1, 0xFF},
        {{63, 254, 0}, true, 254, 0x3F, 0x00},
        {{5, 3, 1500}, false, 254, 0xFF, 0xFF},
    };
    for (const Case& c : cases) {
        uint8_t entry[16] = {};
        EXPECT_EQ(EncodeMbrChs(entry, c.address, disk), c.unchanged) << c.address.cylinder;
        EXPECT_EQ(entry[1], c.head) << c.address.cylinder;
        EXPECT_EQ(entry[2], c.sector) << c.address.cylinder;
        EXPECT_EQ(entry[3], c.cylinder) << c.address.cylinder;
        // A clamped address has lost its original values, so only unchanged ones can be decoded
        // back.
        if (c.unchanged) {
            ChsAddress back = ChsFromMbrEntry(entry, true);
            EXPECT_EQ(back.head, c.address.head);
            EXPECT_EQ(back.sector, c.address.sector);
            EXPECT_EQ(back.cylinder, c.address.cylinder);
        }
    }
}

// Head 200 exceeds this geometry's largest head, 15, so even the low cylinder 100 is not stored.
TEST(ChsTest, InvalidLowAddressIsWrittenAsCylinder1023) {
    SparseDisk disk(20000000);
    disk.SetGeometry(ChsAddress{63, 15, 2000});
    uint8_t entry[16] = {};
    EXPECT_FALSE(EncodeMbrChs(entry, ChsAddress{1, 200, 100}, disk));
    EXPECT_EQ(ChsFromMbrEntry(entry, true).cylinder, 1023u);
}

TEST(ChsTest, ReencodeReportsChange) {
    SparseDisk disk(20000000);
    disk.SetGeometry(kGeometry);
    uint8_t entry[16] = {0x80};
    // Sector 16065 is cylinder 1, head 0, sector 1, which differs from the zeroed bytes; repeating
    // it finds them already matching. Byte 0 must survive.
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
        // AlignLba changes its argument in place; refused moves, such as the unknown 42, must
        // leave it as it was.
        uint64_t v = c.in;
        EXPECT_EQ(AlignLba(c.move, v, kGeometry), c.ok) << c.move << " " << c.in;
        EXPECT_EQ(v, c.out) << c.move << " " << c.in;
    }
}

TEST(ChsTest, AdvancedLocus) {
    AdvancedLocus l(63, 254, 16065 * 10 + 100);
    EXPECT_EQ(l.cylinders, 10u);
    // The 100 sectors left after ten cylinders hold one whole track, offsets 0 to 62.
    EXPECT_EQ(l.GetAlignedEnd(), 16065u * 10 + 62);
}

}  // namespace
