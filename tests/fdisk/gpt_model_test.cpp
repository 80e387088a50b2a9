#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "fdisk/fdisk_error.h"
#include "fdisk/gpt/gpt_partitions.h"
#include "fdisk/simple_disk.h"
#include "support/catalog_fixture.h"

using namespace Fdisk;

namespace {

uint32_t CodeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Common::Error& e) {
        return e.GetCode();
    }
    return 0;
}

const Common::Guid kType = {0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};

class GptModelTest : public ::testing::Test {
protected:
    void SetUp() override { Testing::EnsureProductCatalog(); }
    MemoryDisk disk{20480};
};

TEST_F(GptModelTest, NewTableLayout) {
    Gpt::GptPartitions table(disk, 1, 0xFFFFFFFF);
    ASSERT_TRUE(table.InitNew().IsEmpty());
    EXPECT_EQ(table.GetFirstUsable(), 34u);
    EXPECT_EQ(table.GetLastUsable(), 20480u - 34);
    EXPECT_EQ(table.GetAlternateLba(), 20479u);
    table.Store();
    EXPECT_EQ(std::memcmp(disk.Bytes().data() + 512, "EFI PART", 8), 0);
    EXPECT_EQ(std::memcmp(disk.Bytes().data() + 20479 * 512, "EFI PART", 8), 0);
    EXPECT_EQ(Gpt::Rd64(disk.Bytes().data() + 20479 * 512 + Gpt::kHdrArrayLba), 20480u - 33);
    Gpt::GptPartitions loaded(disk, 1, 0xFFFFFFFF);
    EXPECT_TRUE(loaded.Load().IsEmpty());
    EXPECT_TRUE(loaded.LoadedFromPrimary());
}

TEST_F(GptModelTest, EntryLimitsAndOverlaps) {
    Gpt::GptPartitions table(disk, 1, 0xFFFFFFFF);
    table.InitNew();
    table.CreateEntry(100, 10, kType, u"a");
    EXPECT_NO_THROW(table.CreateEntry(110, 10, kType, u"touching"));
    EXPECT_EQ(CodeOf([&] { table.CreateEntry(119, 10, kType, u"sharing"); }), 0x108001u);
    EXPECT_EQ(CodeOf([&] { table.CreateEntry(20, 10, kType, u"early"); }), 0x108001u);
    EXPECT_EQ(CodeOf([&] { table.CreateEntry(20440, 20, kType, u"late"); }), 0x108001u);
    for (int i = 2; i < 127; ++i) table.CreateEntry(200 + 10 * i, 10, kType, u"x");
    EXPECT_EQ(table.Entries().size(), 127u);
    EXPECT_EQ(CodeOf([&] { table.CreateEntry(10000, 10, kType, u"128th"); }), 0x108802u);
}

TEST_F(GptModelTest, RequiredEntryAndNames) {
    Gpt::GptPartitions table(disk, 1, 0xFFFFFFFF);
    table.InitNew();
    Common::Guid id = table.CreateEntry(100, 10, kType, u"Basic data partition");
    table.SetEntryName(id, u"Data");
    EXPECT_EQ(Gpt::EntryName(table.Entries()[0]), u"Data");
    for (size_t i = Gpt::kEntName + 8; i < Gpt::kEntryBytes; ++i) EXPECT_EQ(table.Entries()[0][i], 0) << i;
    Gpt::Wr64(const_cast<uint8_t*>(table.Entries()[0].data()) + Gpt::kEntAttributes, 0x8000000000000006ull);
    table.SetEntryRequired(id, true);
    EXPECT_EQ(CodeOf([&] { table.DeleteEntry(id); }), 0x108803u);
    EXPECT_EQ(CodeOf([&] { table.MoveEntry(id, 200, 10); }), 0x108803u);
    table.SetEntryRequired(id, false);
    EXPECT_EQ(Gpt::EntryAttributes(table.Entries()[0]), 0x8000000000000006ull);
    table.DeleteEntry(id);
    EXPECT_TRUE(table.Entries().empty());
}

TEST_F(GptModelTest, FailedMoveLeavesTheTable) {
    Gpt::GptPartitions table(disk, 1, 0xFFFFFFFF);
    table.InitNew();
    Common::Guid a = table.CreateEntry(100, 10, kType, u"a");
    table.CreateEntry(200, 10, kType, u"b");
    auto before = table.Entries();
    EXPECT_EQ(CodeOf([&] { table.MoveEntry(a, 195, 10); }), 0x108001u);
    EXPECT_EQ(table.Entries(), before);
}

TEST_F(GptModelTest, FreeSpaceListing) {
    Gpt::GptPartitions table(disk, 1, 0xFFFFFFFF);
    table.InitNew();
    table.CreateEntry(34, 10, kType, u"a");
    table.CreateEntry(45, 10, kType, u"b");
    table.CreateEntry(20446 - 10, 10, kType, u"c");  // ends one before the last usable
    auto list = table.ListWithFreeSpace();
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(Gpt::EntryFirst(list[1]), 44u);  // a single free sector between entries is listed
    EXPECT_EQ(Gpt::EntryLast(list[1]), 44u);
}

// Header fields from disk are checked before use.
TEST_F(GptModelTest, InsaneHeadersAreInvalid) {
    struct Case {
        const char* what;
        uint32_t offset;
        uint64_t value;
        int width;
    } cases[] = {
        {"header size below 92", Gpt::kHdrSize, 91, 4},
        {"header size above the sector", Gpt::kHdrSize, 513, 4},
        {"entry size 64", Gpt::kHdrEntrySize, 64, 4},
        {"huge entry count", Gpt::kHdrEntryCount, 0x10000000, 4},
        {"own LBA elsewhere", Gpt::kHdrMyLba, 5000, 8},
        {"array inside the usable area", Gpt::kHdrArrayLba, 100, 8},
        {"last usable beyond the disk", Gpt::kHdrLastUsable, 50000, 8},
    };
    for (const Case& c : cases) {
        MemoryDisk d(20480);
        Gpt::GptPartitions fresh(d, 1, 0xFFFFFFFF);
        fresh.InitNew();
        fresh.CreateEntry(100, 10, kType, u"a");
        fresh.Store();
        // Break both copies the same way, with valid header CRCs.
        for (uint64_t lba : {uint64_t(1), uint64_t(20479)}) {
            uint8_t* h = d.Bytes().data() + lba * 512;
            if (c.width == 4) Gpt::Wr32(h + c.offset, uint32_t(c.value));
            else Gpt::Wr64(h + c.offset, c.value);
            uint32_t size = std::min<uint32_t>(Gpt::Rd32(h + Gpt::kHdrSize), 512);
            if (size < 92) size = 92;
            Gpt::Wr32(h + Gpt::kHdrCrc, 0);
            Gpt::Wr32(h + Gpt::kHdrCrc, Gpt::Crc32(h, size));
        }
        Gpt::GptPartitions table(d, 1, 0xFFFFFFFF);
        EXPECT_EQ(table.Load().GetCode(), 0x108801u) << c.what;
    }
}

TEST_F(GptModelTest, OverlappingEntriesRefuseEdits) {
    Gpt::GptPartitions fresh(disk, 1, 0xFFFFFFFF);
    fresh.InitNew();
    Common::Guid a = fresh.CreateEntry(100, 10, kType, u"a");
    fresh.CreateEntry(200, 10, kType, u"b");
    fresh.Store();
    // Make b overlap a, with valid checksums.
    uint8_t* array = disk.Bytes().data() + 2 * 512;
    Gpt::Wr64(array + 128 + Gpt::kEntFirstLba, 105);
    for (uint64_t lba : {uint64_t(1), uint64_t(20479)}) {
        uint8_t* h = disk.Bytes().data() + lba * 512;
        Gpt::Wr32(h + Gpt::kHdrArrayCrc, Gpt::Crc32(array, 16384));
        Gpt::Wr32(h + Gpt::kHdrCrc, 0);
        Gpt::Wr32(h + Gpt::kHdrCrc, Gpt::Crc32(h, 92));
    }
    std::memcpy(disk.Bytes().data() + (20480 - 33) * 512, array, 16384);
    Gpt::GptPartitions table(disk, 1, 0xFFFFFFFF);
    ASSERT_TRUE(table.Load().IsEmpty());
    EXPECT_TRUE(table.EntriesInvalid());
    EXPECT_EQ(CodeOf([&] { table.DeleteEntry(a); }), 0x108001u);
}

}  // namespace
