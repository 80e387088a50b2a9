/*
 * Writes partition tables straight into the sectors of a sparse test disk, has Mbr::DiskModel load
 * them, and compares the partitions, numbers and error codes that result. Other tests begin with
 * InitEmpty and build the table through the model instead. Helpers and model share one disk
 * object, so a table must be in place before Load, and a change made in the model is looked for on
 * the disk only after Commit.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "fdisk/fdisk_error.h"
#include "fdisk/mbr/disk_model.h"
#include "fdisk/simple_disk.h"
#include "support/sparse_disk.h"
#include "support/catalog_fixture.h"
#include "support/error_expect.h"

using namespace Fdisk;
using Fdisk::Mbr::Partition;

namespace {

// A disk of 1 GiB with 63 sectors per track and 255 heads.
class MbrModelTest : public ::testing::Test {
protected:
    void SetUp() override { Testing::EnsureProductCatalog(); }

    uint8_t* Sector(uint64_t s) { return disk.Sector(s); }
    // `table` is an absolute sector, but `first` is stored as given, so for an EBR the caller
    // passes a relative start. The signature is set on each call, so one entry is enough to make a
    // sector count as a table.
    void PutEntry(uint64_t table, int slot, uint8_t type, uint32_t first, uint32_t count) {
        Mbr::EntryRecord e{};
        e.type = type;
        e.firstSector = first;
        e.sectorCount = count;
        ASSERT_TRUE(Common::Layout::MutableByteView(Sector(table), 512).Write(446 + 16 * slot, e));
        Sector(table)[510] = 0x55;
        Sector(table)[511] = 0xAA;
    }
    void SetHiddenArea(uint64_t table, int slot, uint8_t type) {
        uint8_t* a = Sector(table) + 0x1AA;
        a[4 + slot] = type;
        a[12] = 14;
        a[13] = 0;
        // The old checksum must be cleared before summing, or a second call would add it in. The
        // new one brings the 14 bytes to 0 modulo 256: with only slot 0 set to 0xBC the sum is
        // 0xBC + 14 = 0xCA, so this byte becomes 0x36.
        a[11] = 0;
        uint8_t sum = 0;
        for (int i = 0; i < 14; ++i) sum = uint8_t(sum + a[i]);
        a[11] = uint8_t(0x100 - sum);
    }

    SparseDisk disk{2097152};
};

using Testing::CodeOf;

TEST_F(MbrModelTest, EmptyDiskOffersOneFreeRegionFromTheFirstTrack) {
    Mbr::DiskModel model(disk);
    model.InitEmpty();
    // 2097152 sectors are 130 full cylinders of 16065 and part of another, so the last cylinder,
    // counted from 0, is 130. The limit is the end of that cylinder, sector 2104514, which lies
    // past the end of the disk.
    EXPECT_EQ(model.ChsLimit(), ChsToLba(ChsAddress{63, 254, 130}, disk.GetGeometry()));
    auto list = model.ListWithFreeSpace();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].start, 63u);
    EXPECT_EQ(list[0].model, nullptr);
}

TEST_F(MbrModelTest, ChsLimitOfALargeDisk) {
    SparseDisk big(1);
    big.SetGeometry(ChsAddress{63, 254, 5000});
    Mbr::DiskModel model(big);
    // An entry has 10 bits for the cylinder, so the limit stops at 1024 * 255 * 63 - 1 however
    // large the disk is.
    EXPECT_EQ(model.ChsLimit(), 16450559u);
}

TEST_F(MbrModelTest, SignatureMissingIsNoMbr) {
    Mbr::DiskModel model(disk);
    Common::Error e = model.Load();
    EXPECT_EQ(e.GetCode(), 0x108402u);
    EXPECT_TRUE(model.Partitions().empty());
}

TEST_F(MbrModelTest, HiddenEntriesReadTheirRealType) {
    PutEntry(0, 0, 0xBB, 63, 1000);
    PutEntry(0, 1, 0x00, 2000, 1000);
    PutEntry(0, 2, 0x17, 4000, 1000);
    PutEntry(0, 3, 0x12, 6000, 1000);
    // Slot 1 is found only through its stored type, since 0x00 otherwise means an unused entry.
    // Slots 2 and 3 have none stored and go by their type byte: 0x17 reads as 0x07 with 0x10
    // added, while 0x12 is taken as it stands.
    SetHiddenArea(0, 0, 0xBC);
    SetHiddenArea(0, 1, 0x07);
    Mbr::DiskModel model(disk);
    ASSERT_TRUE(model.Load().IsEmpty());
    std::vector<std::pair<uint32_t, Mbr::HiddenMode>> got;
    for (const Partition& p : model.Partitions())
        if (p.start) got.push_back({p.realType, p.hiddenMode});
    std::vector<std::pair<uint32_t, Mbr::HiddenMode>> want = {
        {0xBC, Mbr::HiddenByType}, {0x07, Mbr::HiddenByZeroType}, {0x07, Mbr::HiddenByType}, {0x12, Mbr::NotHidden}};
    EXPECT_EQ(got, want);
}

TEST_F(MbrModelTest, BadChecksumIgnoresTheHiddenArea) {
    PutEntry(0, 0, 0x83, 63, 1000);
    PutEntry(0, 1, 0x00, 2000, 1000);
    SetHiddenArea(0, 1, 0x07);
    // 0x1B5 is the checksum byte, 0x1AA + 11. With the sum spoiled, the stored 0x07 no longer
    // counts and slot 1 is an unused entry again, but Load still succeeds.
    Sector(0)[0x1B5] ^= 1;
    Mbr::DiskModel model(disk);
    ASSERT_TRUE(model.Load().IsEmpty());
    EXPECT_EQ(model.Partitions().size(), 2u);  // the root and the 0x83 entry
}

TEST_F(MbrModelTest, TypeRulesAndSlots) {
    Mbr::DiskModel model(disk);
    model.InitEmpty();
    Partition p = Partition::New(&model, 63, 100);
    p.primary = true;
    EXPECT_EQ(CodeOf([&] { p.SetType(0x100); }), 0x10840Bu);
    p.SetType(0x0C);
    EXPECT_EQ(p.realType, 0x0Bu);  // within the CHS limit: the CHS code
    Partition& root = model.Partitions().front();
    Partition data = Partition::New(&model, 63, 100);
    data.SetType(0x83);
    // -1 leaves the choice of slot to the table, which writes the chosen one back into the
    // partition.
    root.AddEntry(data, -1);
    EXPECT_EQ(data.slot, 0);
    Partition ext = Partition::New(&model, 1000, 100);
    ext.SetType(0x05);
    root.AddEntry(ext, -1);
    EXPECT_EQ(ext.slot, 1);
    root.AddEntry(data, 2);
    root.AddEntry(data, 3);
    EXPECT_EQ(CodeOf([&] { root.AddEntry(data, -1); }), 0x10840Au);
    EXPECT_TRUE(root.Tail().HiddenAreaValid());
}

TEST_F(MbrModelTest, PrimaryBeyondChsLimitKeepsLbaCodes) {
    SparseDisk big(40000000);
    Mbr::DiskModel model(big);
    model.InitEmpty();
    // The last sector, 20000062, lies past the CHS limit of 16450559, so 0x0C is kept and 0x04
    // turns into the LBA code 0x0E. At the same place a partition that is not primary still gets
    // the CHS code.
    Partition p = Partition::New(&model, 63, 20000000);
    p.primary = true;
    p.SetType(0x0C);
    EXPECT_EQ(p.realType, 0x0Cu);
    p.SetType(0x04);
    EXPECT_EQ(p.realType, 0x0Eu);
    p.primary = false;
    p.SetType(0x0C);
    EXPECT_EQ(p.realType, 0x0Bu);
}

TEST_F(MbrModelTest, PrimaryWithoutValidAreaCannotBeHidden) {
    PutEntry(0, 0, 0x07, 63, 1000);
    Mbr::DiskModel model(disk);
    ASSERT_TRUE(model.Load().IsEmpty());
    EXPECT_EQ(CodeOf([&] { model.SetHiddenAt(63, Mbr::HiddenByType); }), 0x10840Cu);
}

TEST_F(MbrModelTest, SectorValuesBeyond32BitsAreRefused) {
    SparseDisk big(1);
    big.SetGeometry(ChsAddress{63, 254, 400000});
    Mbr::DiskModel model(big);
    model.InitEmpty();
    // Start and count each fit into 32 bits, but the last sector would be 0x100000EFF. In the next
    // call the start alone is too large.
    EXPECT_EQ(CodeOf([&] { model.CreatePartition(0xFFFFFF00ull, 0x1000, true, 0x83, false); }), 0x10840Fu);
    EXPECT_EQ(CodeOf([&] { model.CreatePartition(0x100000000ull, 100, true, 0x83, false); }), 0x10840Fu);
}

TEST_F(MbrModelTest, OversizeProtectiveEntryIsCapped) {
    SparseDisk huge(6442450944ull);
    Mbr::DiskModel model(huge);
    model.InitEmpty();
    // Type 0xEE is cut to the largest count where 0x83 is refused, and the returned partition
    // agrees with the record in the table.
    Partition p = model.CreatePartition(1, 6442450943ull, true, 0xEE, false);
    EXPECT_EQ(p.Length(), 0xFFFFFFFFull);
    EXPECT_EQ(model.Partitions().front().Tail().Entry(0).sectorCount.Get(), 0xFFFFFFFFu);
}

TEST_F(MbrModelTest, FreeSpaceStopsAt32Bits) {
    // A disk of 3 TiB: the listed free space ends where 32-bit entries end.
    SparseDisk huge(6442450944ull);
    Mbr::DiskModel model(huge);
    model.InitEmpty();
    auto list = model.ListWithFreeSpace();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_LE(list[0].start + list[0].Length() - 1, 0xFFFFFFFFull);
}

// The three numberings over two extended partitions and the primaries
// around them: a container behind a 0x05 container in one table stops the
// second and third numbers of the logicals below it.
TEST_F(MbrModelTest, NumberingsFollowTheTables) {
    PutEntry(0, 0, 0x83, 63, 1000);
    PutEntry(0, 1, 0x05, 100000, 100000);
    PutEntry(0, 2, 0x0F, 300000, 100000);
    PutEntry(0, 3, 0x07, 500000, 1000);
    PutEntry(100000, 0, 0x83, 63, 1000);
    // Starts in an EBR are relative: 50000 leads from the container at 100000 to the next EBR at
    // 150000, whose own 63 gives data at 150063.
    PutEntry(100000, 1, 0x05, 50000, 2000);
    PutEntry(150000, 0, 0x0B, 63, 1000);
    PutEntry(300000, 0, 0x83, 63, 1000);
    Mbr::DiskModel model(disk);
    ASSERT_TRUE(model.Load().IsEmpty());
    std::string numbers;
    for (const Partition& p : model.Partitions())
        if (p.IsData())
            numbers += std::to_string(p.start) + '=' + std::to_string(p.numbers[0]) + ',' +
                       std::to_string(p.numbers[1]) + ',' + std::to_string(p.numbers[2]) + ' ';
    // The first number is slot + 1 for primaries and runs from 5 for logicals. The other two count
    // data partitions in list order; 300063 gets 0 and uses up no number, so 500000 is 4 there.
    EXPECT_EQ(numbers, "63=1,1,1 100063=5,2,2 150063=6,3,3 300063=7,0,0 500000=4,4,4 ");
}

TEST_F(MbrModelTest, LoopingChainEnds) {
    PutEntry(0, 0, 0x05, 100000, 200000);
    PutEntry(100000, 0, 0x83, 63, 1000);
    PutEntry(100000, 1, 0x05, 50000, 2000);
    PutEntry(150000, 0, 0x83, 63, 1000);
    PutEntry(150000, 1, 0x05, 0, 2000);  // back to the first EBR
    Mbr::DiskModel model(disk);
    ASSERT_TRUE(model.Load().IsEmpty());
    int data = 0;
    for (const Partition& p : model.Partitions())
        if (p.IsData()) ++data;
    EXPECT_EQ(data, 2);
}

TEST_F(MbrModelTest, FailedTableReadIsReported) {
    PutEntry(0, 0, 0x05, 100000, 200000);  // EBR without signature
    Mbr::DiskModel model(disk);
    // The root table is valid here, so the code differs from the 0x108402 of a disk whose first
    // sector has no signature.
    EXPECT_EQ(model.Load().GetCode(), 0x108401u);
}

}  // namespace

namespace {

// A chain whose last EBR links back to the first: the link is not followed,
// and a logical partition added behind the chain replaces it instead of
// taking a second link slot in the same table.
TEST_F(MbrModelTest, IgnoredLinkIsReplacedNotDoubled) {
    PutEntry(0, 0, 0x05, 16065, 160650);
    PutEntry(16065, 0, 0x83, 63, 16002);
    PutEntry(16065, 1, 0x05, 16065, 16065);
    PutEntry(32130, 0, 0x83, 63, 16002);
    PutEntry(32130, 1, 0x05, 0, 16065);  // back to the first EBR
    Mbr::DiskModel model(disk);
    ASSERT_TRUE(model.Load().IsEmpty());
    model.CreatePartition(64260, 16065, false, 0x83, true);
    model.Commit();
    int links = 0;
    for (int slot = 0; slot < 4; ++slot) {
        Mbr::EntryRecord e{};
        ASSERT_TRUE(Common::Layout::ByteView(Sector(32130), 512).Read(446 + 16 * slot, e));
        if (Mbr::IsExtendedType(e.type)) {
            ++links;
            EXPECT_EQ(slot, 1);
            // Links count from the container at 16065, which gives 48195, and not from the EBR at
            // 32130 that holds them.
            EXPECT_EQ(e.firstSector.Get(), 64260u - 16065u);
        }
    }
    EXPECT_EQ(links, 1);
    Mbr::DiskModel again(disk);
    ASSERT_TRUE(again.Load().IsEmpty());
    int data = 0;
    for (const Partition& p : again.Partitions())
        if (p.IsData()) ++data;
    EXPECT_EQ(data, 3);
}

}  // namespace
