/*
 * These tests drive a GPT partition table kept on an in-memory disk and check both the table
 * object's answers and the raw bytes it stores. Some stay in memory: InitNew, a few entries, then
 * edits that must succeed or fail with a given code. The others write the table with Store and
 * load it into a second object, so what they check has passed through the disk image. Several of
 * them damage a header, an entry or the disk's size in between, then look at which header copy is
 * accepted, what is logged and which sectors a further Store touches.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fdisk/fdisk_error.h"
#include "fdisk/gpt/gpt_partitions.h"
#include "fdisk/simple_disk.h"
#include "support/catalog_fixture.h"
#include "support/error_expect.h"
#include "support/log_capture.h"

using namespace Fdisk;

namespace {

using Testing::CodeOf;

// EXPECT is used because the ASSERT macros return without a value and can't stand in a function
// that returns one. After a failed read the test is marked failed but carries on with the header
// that was zeroed at the start.
Gpt::HeaderRecord HeaderAt(MemoryDisk& disk, uint64_t lba) {
    Gpt::HeaderRecord header{};
    EXPECT_TRUE(Common::Layout::ByteView(disk.Bytes()).Read(lba * 512, header));
    return header;
}

// Changes a stored header and gives it a valid checksum again.
void RewriteHeader(MemoryDisk& disk, uint64_t lba, const std::function<void(Gpt::HeaderRecord&)>& change) {
    Gpt::HeaderRecord header = HeaderAt(disk, lba);
    change(header);
    // The size field may just have been broken on purpose, so the checksummed length is held
    // between 92 and 512: 91 gives 92, and 513 or 600 gives 512. Without the upper bound the
    // checksum would read past the one-sector buffer.
    const uint32_t covered = std::max<uint32_t>(std::min<uint32_t>(header.headerSize, 512), 92);
    std::vector<uint8_t> bytes(disk.Bytes().begin() + lba * 512, disk.Bytes().begin() + lba * 512 + 512);
    Common::Layout::MutableByteView view(bytes);
    ASSERT_TRUE(view.Write(0, header));
    // A GPT header checksum is computed with its own field at zero, so the field has to be cleared
    // before the sum is taken and stored.
    ASSERT_TRUE(view.PutLe32(offsetof(Gpt::HeaderRecord, headerCrc), 0));
    ASSERT_TRUE(view.PutLe32(offsetof(Gpt::HeaderRecord, headerCrc), Gpt::Crc32(bytes.data(), covered)));
    // The sector goes back last, so a failed ASSERT above leaves the disk as it was. Such a
    // failure ends this helper but not the test that called it.
    std::copy(bytes.begin(), bytes.end(), disk.Bytes().begin() + lba * 512);
}

const Common::Guid kType = {0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};

class GptModelTest : public ::testing::Test {
protected:
    void SetUp() override { Testing::EnsureProductCatalog(); }
    // GoogleTest builds a new fixture object for each test, so no test sees another's writes. With
    // sectors 0 to 20479 the layout is: header at 1, entry array at 2 to 33, usable area 34 to
    // 20446, backup array 20447 to 20478, backup header 20479.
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
    // The backup is mirrored: its 32-sector array lies in front of its header, not behind it as in
    // the primary copy.
    EXPECT_EQ(HeaderAt(disk, 20479).entryArrayLba.Get(), 20480u - 33);
    // This object shares nothing with the first but the disk, so the load succeeds only if the
    // stored bytes form a complete table.
    Gpt::GptPartitions loaded(disk, 1, 0xFFFFFFFF);
    EXPECT_TRUE(loaded.Load().IsEmpty());
    EXPECT_TRUE(loaded.LoadedFromPrimary());
}

TEST_F(GptModelTest, EntryLimitsAndOverlaps) {
    Gpt::GptPartitions table(disk, 1, 0xFFFFFFFF);
    ASSERT_TRUE(table.InitNew().IsEmpty());
    // The arguments are first sector and count, so this entry covers 100 to 109. The next one, 110
    // to 119, only touches it, while one starting at 119 shares that single sector and is refused.
    table.CreateEntry(100, 10, kType, u"a");
    EXPECT_NO_THROW(table.CreateEntry(110, 10, kType, u"touching"));
    EXPECT_EQ(CodeOf([&] { table.CreateEntry(119, 10, kType, u"sharing"); }), 0x108001u);
    EXPECT_EQ(CodeOf([&] { table.CreateEntry(20, 10, kType, u"early"); }), 0x108001u);
    // Sectors 20440 to 20459 start inside the usable area but run past its end at 20446.
    EXPECT_EQ(CodeOf([&] { table.CreateEntry(20440, 20, kType, u"late"); }), 0x108001u);
    // This adds 125 entries to the two above, the first at 220 and the last at 1460 to 1469. The
    // total of 127 also shows that the three refused calls added nothing.
    for (int i = 2; i < 127; ++i) table.CreateEntry(200 + 10 * i, 10, kType, u"x");
    EXPECT_EQ(table.Entries().size(), 127u);
    // Sectors 10000 to 10009 are free, so the refusal comes from the number of entries and has a
    // code of its own.
    EXPECT_EQ(CodeOf([&] { table.CreateEntry(10000, 10, kType, u"128th"); }), 0x108802u);
}

TEST_F(GptModelTest, RequiredEntryAndNames) {
    Gpt::GptPartitions table(disk, 1, 0xFFFFFFFF);
    ASSERT_TRUE(table.InitNew().IsEmpty());
    Common::Guid id = table.CreateEntry(100, 10, kType, u"Basic data partition");
    table.SetEntryName(id, u"Data");
    EXPECT_EQ(Gpt::EntryName(table.Entries()[0]), u"Data");
    // The new name is shorter than the old one, so the units behind its four characters must be
    // cleared or the tail of "Basic data partition" would stay in the entry.
    for (size_t i = 4; i < Gpt::kNameUnits; ++i) EXPECT_EQ(table.Entries()[0].name[i].Get(), 0) << i;
    // The value has bits 63, 2 and 1 set and bit 0, the required flag of GPT, clear. Setting and
    // clearing that flag below must bring back exactly this value, which shows that the other bits
    // are left alone.
    const_cast<Gpt::Entry&>(table.Entries()[0]).attributes = 0x8000000000000006ull;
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
    ASSERT_TRUE(table.InitNew().IsEmpty());
    Common::Guid a = table.CreateEntry(100, 10, kType, u"a");
    table.CreateEntry(200, 10, kType, u"b");
    // Plain auto makes a copy, so the comparison below is with the entries as they were and not
    // with the live list.
    auto before = table.Entries();
    // The target 195 to 204 runs into b at 200 to 209.
    EXPECT_EQ(CodeOf([&] { table.MoveEntry(a, 195, 10); }), 0x108001u);
    EXPECT_EQ(table.Entries(), before);
}

TEST_F(GptModelTest, FreeSpaceListing) {
    Gpt::GptPartitions table(disk, 1, 0xFFFFFFFF);
    ASSERT_TRUE(table.InitNew().IsEmpty());
    table.CreateEntry(34, 10, kType, u"a");
    table.CreateEntry(45, 10, kType, u"b");
    table.CreateEntry(20446 - 10, 10, kType, u"c");  // ends one before the last usable
    auto list = table.ListWithFreeSpace();
    // The five rows are a at 34 to 43, free 44, b at 45 to 54, free 55 to 20435, and c at 20436 to
    // 20445. The single free sector 20446 behind c adds no row.
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(Gpt::EntryFirst(list[1]), 44u);  // a single free sector between entries is listed
    EXPECT_EQ(Gpt::EntryLast(list[1]), 44u);
}

// Header fields from disk are checked before use.
TEST_F(GptModelTest, InsaneHeadersAreInvalid) {
    // Each change breaks one field and leaves the rest valid. The entry count is chosen large
    // enough that multiplied by 128 bytes it gives 2 to the power of 35, which would wrap to 0 in
    // 32 bits.
    struct Case {
        const char* what;
        std::function<void(Gpt::HeaderRecord&)> breakIt;
    } cases[] = {
        {"header size below 92", [](Gpt::HeaderRecord& h) { h.headerSize = 91; }},
        {"header size above the sector", [](Gpt::HeaderRecord& h) { h.headerSize = 513; }},
        {"entry size 64", [](Gpt::HeaderRecord& h) { h.entrySize = 64; }},
        {"huge entry count", [](Gpt::HeaderRecord& h) { h.entryCount = 0x10000000; }},
        {"own LBA elsewhere", [](Gpt::HeaderRecord& h) { h.myLba = 5000; }},
        {"array inside the usable area", [](Gpt::HeaderRecord& h) { h.entryArrayLba = 100; }},
        {"last usable beyond the disk", [](Gpt::HeaderRecord& h) { h.lastUsableLba = 50000; }},
    };
    for (const Case& c : cases) {
        // Each case needs its own disk, since the damage of the case before would otherwise still
        // be there. With both copies broken there is nothing to fall back on, so Load has to fail.
        MemoryDisk d(20480);
        Gpt::GptPartitions fresh(d, 1, 0xFFFFFFFF);
        ASSERT_TRUE(fresh.InitNew().IsEmpty());
        fresh.CreateEntry(100, 10, kType, u"a");
        fresh.Store();
        // Break both copies the same way, with valid header CRCs.
        for (uint64_t lba : {uint64_t(1), uint64_t(20479)}) RewriteHeader(d, lba, c.breakIt);
        Gpt::GptPartitions table(d, 1, 0xFFFFFFFF);
        EXPECT_EQ(table.Load().GetCode(), 0x108801u) << c.what;
    }
}

TEST_F(GptModelTest, OverlappingEntriesRefuseEdits) {
    Gpt::GptPartitions fresh(disk, 1, 0xFFFFFFFF);
    ASSERT_TRUE(fresh.InitNew().IsEmpty());
    Common::Guid a = fresh.CreateEntry(100, 10, kType, u"a");
    fresh.CreateEntry(200, 10, kType, u"b");
    fresh.Store();
    // Make b overlap a, with valid checksums.
    uint8_t* array = disk.Bytes().data() + 2 * 512;
    // Entries are 128 bytes long, so offset 128 is the second slot, which holds b. Its first
    // sector drops from 200 to 105 while its last stays 209, so it now covers a's sectors 105 to
    // 109.
    Common::Layout::MutableByteView(array, 16384).PutLe64(128 + offsetof(Gpt::EntryRecord, firstLba), 105);
    // The array's checksum sits in the header, so it is replaced first and RewriteHeader then
    // renews the header's own. The array pointer stays good because the helper copies into the
    // disk's buffer in place.
    for (uint64_t lba : {uint64_t(1), uint64_t(20479)})
        RewriteHeader(disk, lba, [&](Gpt::HeaderRecord& h) { h.entryArrayCrc = Gpt::Crc32(array, 16384); });
    // The backup array gets the same bytes, as both headers now carry the checksum of the changed
    // array.
    std::memcpy(disk.Bytes().data() + (20480 - 33) * 512, array, 16384);
    Gpt::GptPartitions table(disk, 1, 0xFFFFFFFF);
    // Overlapping entries don't make the load fail: the table can be read but not edited. Even
    // deleting a, which would end the overlap, is refused.
    ASSERT_TRUE(table.Load().IsEmpty());
    EXPECT_TRUE(table.EntriesInvalid());
    EXPECT_EQ(CodeOf([&] { table.DeleteEntry(a); }), 0x108001u);
}

}  // namespace

namespace {

using Testing::LogCapture;

// A 20,480-sector disk with a stored table holding one entry at 2048..6143,
// whose data sectors carry a pattern.
void MakeTable(MemoryDisk& disk) {
    Gpt::GptPartitions fresh(disk, 1, 0xFFFFFFFF);
    ASSERT_TRUE(fresh.InitNew().IsEmpty());
    fresh.CreateEntry(2048, 4096, kType, u"data");
    fresh.Store();
    // Each sector is filled with the low byte of its number, so a stray write into the partition
    // shows up in a later comparison.
    for (uint64_t s = 2048; s < 6144; ++s) std::memset(disk.Bytes().data() + s * 512, int(s & 0xFF), 512);
    std::memset(disk.Bytes().data(), 0x5A, 446);  // boot code of the protective MBR
}

}  // namespace

// Each header field a reader acts on is checked; a copy refused for it names
// the field and its value in the log, once, and the table comes from the
// other copy.
TEST_F(GptModelTest, EachRefusedHeaderFieldIsLogged) {
    // The value is the number expected in the log line. For a first usable sector of 0 that is the
    // last usable one, 20446. The two checksum rows hold a 0 that is not compared.
    struct Case {
        const char* reason;
        std::function<void(Gpt::HeaderRecord&)> breakIt;
        uint64_t value;
    } cases[] = {
        {"header size", [](Gpt::HeaderRecord& h) { h.headerSize = 600; }, 600},
        {"entry size", [](Gpt::HeaderRecord& h) { h.entrySize = 64; }, 64},
        {"entry count", [](Gpt::HeaderRecord& h) { h.entryCount = 0; }, 0},
        {"own LBA", [](Gpt::HeaderRecord& h) { h.myLba = 7; }, 7},
        {"alternate LBA", [](Gpt::HeaderRecord& h) { h.alternateLba = 1; }, 1},
        {"usable range", [](Gpt::HeaderRecord& h) { h.firstUsableLba = 0; }, 20446},
        {"usable range", [](Gpt::HeaderRecord& h) { h.lastUsableLba = 30000; }, 30000},
        {"entry array LBA", [](Gpt::HeaderRecord& h) { h.entryArrayLba = 0; }, 0},
        {"entry array CRC", [](Gpt::HeaderRecord& h) { h.entryArrayCrc = h.entryArrayCrc ^ 1; }, 0},
        {"header CRC", nullptr, 0},
        {"signature", [](Gpt::HeaderRecord& h) { h.signature[0] = 'X'; }, 0},
    };
    for (const Case& c : cases) {
        MemoryDisk d(20480);
        MakeTable(d);
        if (c.breakIt) {
            RewriteHeader(d, 1, c.breakIt);
        } else {
            // RewriteHeader would renew the checksum, so this case flips one bit directly in the
            // stored sector.
            d.Bytes()[512 + offsetof(Gpt::HeaderRecord, diskGuid)] ^= 1;  // the CRC no longer matches
        }
        // Capturing starts after the disk is prepared, so the count below covers only lines logged
        // from here on.
        LogCapture log;
        Gpt::GptPartitions table(d, 1, 0xFFFFFFFF);
        ASSERT_TRUE(table.Load().IsEmpty()) << c.reason;
        EXPECT_FALSE(table.LoadedFromPrimary()) << c.reason;
        EXPECT_EQ(std::string(Gpt::HeaderRefusalText(table.GetVerdict(Gpt::HeaderCopy::Primary).refusal)), c.reason);
        const std::string line = std::string("Gpt primary header at 1 refused: ") + c.reason;
        // The lines are counted because Contains would also be satisfied by a refusal logged
        // twice.
        int seen = 0;
        for (const std::string& l : log.lines)
            if (l.find(line) != std::string::npos) ++seen;
        EXPECT_EQ(seen, 1) << c.reason;
        if (c.breakIt && std::string(c.reason) != "entry array CRC")
            EXPECT_TRUE(log.Contains(line + " (value " + std::to_string(c.value) + ")")) << c.reason;
        ASSERT_EQ(table.Entries().size(), 1u);
        EXPECT_EQ(Gpt::EntryFirst(table.Entries()[0]), 2048u);
    }
}

// An alternate LBA of 0, or inside the usable area (in front of or inside a
// partition), is refused on both paths: through the primary copy a store
// then writes only the right places; through the backup copy (the primary
// damaged) the table is not loaded and nothing is written.
TEST_F(GptModelTest, AlternateLocationMustLieOutsideTheDiskData) {
    // Both 2100 and 4000 lie within the entry at 2048 to 6143. A backup header put at 2100, with
    // its array in the 32 sectors before it, would overwrite partition data.
    for (uint64_t alternate : {uint64_t(0), uint64_t(2100), uint64_t(4000)}) {
        MemoryDisk d(20480);
        MakeTable(d);
        RewriteHeader(d, 1, [&](Gpt::HeaderRecord& h) { h.alternateLba = alternate; });
        // The copy is taken after the damage, so later differences come from the table object
        // alone.
        const std::vector<uint8_t> before = d.Bytes();
        {
            Gpt::GptPartitions table(d, 1, 0xFFFFFFFF);
            ASSERT_TRUE(table.Load().IsEmpty()) << alternate;
            EXPECT_EQ(table.GetVerdict(Gpt::HeaderCopy::Primary).refusal, Gpt::HeaderRefusal::AlternateLba);
            EXPECT_FALSE(table.LoadedFromPrimary());
            // The new entry at 8192 to 8291 gives Store something to write and keeps clear of the
            // patterned sectors compared below.
            table.CreateEntry(8192, 100, kType, u"new");
            table.Store();
        }
        EXPECT_EQ(std::memcmp(d.Bytes().data(), before.data(), 512), 0) << alternate;
        EXPECT_EQ(std::memcmp(d.Bytes().data() + 2048 * 512, before.data() + 2048 * 512, 4096 * 512), 0)
            << alternate;
        // Store has also repaired the primary header: the two copies name each other again.
        EXPECT_EQ(HeaderAt(d, 1).alternateLba.Get(), 20479u);
        EXPECT_EQ(HeaderAt(d, 20479).alternateLba.Get(), 1u);

        MemoryDisk f(20480);
        MakeTable(f);
        // The flipped bit spoils the primary's checksum, which leaves the backup as the only
        // candidate. Its own alternate field is then the one under test.
        f.Bytes()[512 + offsetof(Gpt::HeaderRecord, diskGuid)] ^= 1;  // primary damaged
        RewriteHeader(f, 20479, [&](Gpt::HeaderRecord& h) { h.alternateLba = alternate; });
        const std::vector<uint8_t> unchanged = f.Bytes();
        Gpt::GptPartitions fallback(f, 1, 0xFFFFFFFF);
        EXPECT_EQ(fallback.Load().GetCode(), 0x108801u) << alternate;
        EXPECT_EQ(fallback.GetVerdict(Gpt::HeaderCopy::Alternate).refusal, Gpt::HeaderRefusal::AlternateLba);
        EXPECT_TRUE(f.Bytes() == unchanged) << alternate;
    }
}

// A disk made smaller lost its backup copy: the valid primary copy keeps the
// disk GPT, the loss is reported, and the next store puts the backup at the
// new last sector with both headers naming each other.
TEST_F(GptModelTest, MissingBackupIsRewrittenAtTheLastSector) {
    MemoryDisk big(20480);
    MakeTable(big);
    MemoryDisk cut(18432);
    // The first 18432 sectors include the primary header, its array and the whole partition, which
    // ends at 6143. The backup at 20479 is left behind.
    std::copy(big.Bytes().begin(), big.Bytes().begin() + 18432 * 512, cut.Bytes().begin());
    LogCapture log;
    Gpt::GptPartitions table(cut, 1, 20479);
    ASSERT_TRUE(table.Load().IsEmpty());
    EXPECT_TRUE(table.LoadedFromPrimary());
    EXPECT_TRUE(table.BackupMissing());
    EXPECT_TRUE(log.Contains("backup header missing"));
    // The new places are worked out by Load, before anything is stored: header at 18431, array at
    // 18399 to 18430, and so 18398 as the last usable sector.
    EXPECT_EQ(table.GetAlternateLba(), 18431u);
    EXPECT_EQ(table.GetLastUsable(), 18431u - 33);
    table.Store();
    // The reload checks that the rewritten backup is accepted on its own account, not just that
    // the primary still loads.
    Gpt::GptPartitions again(cut, 1, 0xFFFFFFFF);
    ASSERT_TRUE(again.Load().IsEmpty());
    EXPECT_TRUE(again.GetVerdict(Gpt::HeaderCopy::Alternate).Accepted());
    EXPECT_FALSE(again.BackupMissing());
    EXPECT_EQ(HeaderAt(cut, 1).alternateLba.Get(), 18431u);
    EXPECT_EQ(HeaderAt(cut, 18431).myLba.Get(), 18431u);
    EXPECT_EQ(HeaderAt(cut, 18431).entryArrayLba.Get(), 18431u - 32);
    ASSERT_EQ(again.Entries().size(), 1u);
}

// A disk made smaller whose last partition now reaches past its end: the
// backup's place at the new end lies inside that partition.  Its table
// refuses edits, and a store writes nothing at all (neither the primary
// header nor a backup over the partition's data); the loss stays logged.
TEST_F(GptModelTest, MissingBackupInsideAPartitionIsNotWritten) {
    MemoryDisk big(20480);
    {
        Gpt::GptPartitions fresh(big, 1, 0xFFFFFFFF);
        ASSERT_TRUE(fresh.InitNew().IsEmpty());
        fresh.CreateEntry(2048, 4096, kType, u"first");
        // The count comes to 14303, so the entry ends at 20446, the last usable sector of the
        // larger disk.
        fresh.CreateEntry(6144, 20480 - 34 - 6144 + 1, kType, u"to the end");
        fresh.Store();
    }
    MemoryDisk cut(18432);
    std::copy(big.Bytes().begin(), big.Bytes().begin() + 18432 * 512, cut.Bytes().begin());
    // The pattern fills the second partition up to the cut disk's end, including sectors 18399 to
    // 18431 where a backup would go.
    for (uint64_t s = 6144; s < 18432; ++s) std::memset(cut.Bytes().data() + s * 512, int(s & 0xFF), 512);
    const std::vector<uint8_t> before = cut.Bytes();
    LogCapture log;
    Gpt::GptPartitions table(cut, 1, 20479);
    ASSERT_TRUE(table.Load().IsEmpty());
    EXPECT_TRUE(table.BackupMissing());
    EXPECT_TRUE(table.EntriesInvalid());
    EXPECT_TRUE(log.Contains("backup header missing"));
    // The first entry lies wholly on the cut disk, yet renaming it is refused too: one bad entry
    // blocks edits to the whole table.
    const Common::Guid first = Gpt::EntryUnique(table.Entries().front());
    EXPECT_EQ(CodeOf([&] { table.SetEntryName(first, u"x"); }), 0x108001u);
    // Store doesn't throw here. It leaves every byte as it was and reports the skipped write in
    // the log.
    table.Store();
    EXPECT_TRUE(cut.Bytes() == before);
    EXPECT_TRUE(log.Contains("not written"));
}
