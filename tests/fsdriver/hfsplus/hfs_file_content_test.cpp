// The data fork of catalog files over the volume made on macOS (rebuilt in
// memory): reads at the edges, writes that grow, growth with zeros,
// shrinking that frees blocks, locked files, fragments and files of more
// than eight extents, modes, and read-only mounts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fsdriver/hfsplus/hfs_driver.h"
#include "fsdriver/hfsplus/hfs_file_content.h"
#include "fsdriver/hfsplus/hfs_trees.h"
#include "fsdriver/hfsplus/hfsplus_zlib_volume.h"
#include "fsdriver/test_support.h"

namespace HfsContentTest {

using namespace FsDriver;
using namespace FsDriver::hfsplus;
using FsDriverTest::CountingDisk;

// The tests work on a fresh disk image from FixtureDisk, mounted through Mount, and drive the
// FileContent objects that Mount opens or creates. They then compare the data with the catalog
// record, the free block count or the raw bytes of the disk. Where a test asks whether data lasts,
// it calls Flush and then Dismount, and mounts the same disk a second time. Refusals are compared
// by error code through CodeOf. The mounts share this counter, which goes up by one for each, so
// that no two of them pass the same key.
uint32_t nextContentKey = 0x4C00;
constexpr uint32_t kBlockSize = 4096;

// Gives 0 when the action raises nothing, so a test can also expect 0 for success. Exceptions of
// another type than Common::Error pass through and fail the test.
uint32_t CodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Common::Error& error) {
        return error.GetCode();
    }
    return 0;
}

// The disk has one sector per 512 bytes of the volume, and only the stored runs are copied in. Run
// offsets and lengths are in bytes. Each call builds its own disk, so a test may change or fail it
// freely.
std::unique_ptr<CountingDisk> FixtureDisk() {
    auto disk = std::make_unique<CountingDisk>(HfsFixture::kVolumeBytes / 512);
    for (const HfsFixture::Run& run : HfsFixture::kRuns)
        std::memcpy(disk->Bytes().data() + run.offset, run.bytes, run.length);
    return disk;
}

// Holds one mounted volume. The order of the last two members matters: held is initialised from
// driver, so driver has to be declared first. The disk is handed over by address and has to
// outlive the mount. A bitmap with its length goes straight through to the open call; the
// read-only test mounts that way.
struct Mount {
    explicit Mount(CountingDisk& disk, const uint8_t* bitmap = nullptr, uint32_t length = 0)
        : driver(static_cast<HFSPlusDriver*>(
              OpenHfsPlusVolume(&disk, 0, disk.GetLastSector() + 1, nextContentKey++, nullptr, bitmap, length))),
          held(driver) {}
    CatalogFile& Catalog() { return driver->GetMetadata().GetCatalogFile(); }
    // Returns a copy of the record as the catalog holds it now, so a test calls it again after a
    // change. The name has to be that of a file: a full FileRecord is copied without a look at the
    // record's type.
    FileRecord Record(const std::u16string& name, uint32_t parent = kRootFolderId) {
        FileRecord record;
        std::memcpy(&record, Catalog().GetRecordByName(HFSPlusString(name), parent).data(), sizeof(record));
        return record;
    }
    std::unique_ptr<FileContent> Open(const std::u16string& name) {
        return std::make_unique<FileContent>(*driver, Record(name));
    }
    // The catalog entry has to exist before Open can read its record. With size 0 nothing is
    // written and the fork stays empty. Otherwise the bytes run 1, 8, 15 and so on, repeating
    // after 256. Nothing is flushed here; a test that goes on to the record or to a new mount does
    // that itself.
    std::unique_ptr<FileContent> Create(const std::u16string& name, uint64_t size = 0) {
        Catalog().CreateFile(HFSPlusString(name), kRootFolderId);
        auto content = Open(name);
        if (size) {
            std::vector<uint8_t> bytes(size);
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + 1);
            uint32_t done = 0;
            content->Write(bytes.data(), 0, uint32_t(size), done);
        }
        return content;
    }
    uint32_t FreeBlocks() { return driver->GetVolumeHeaderData().freeBlocks; }
    // Checks the catalog and the extents overflow tree. Both are expectations rather than
    // assertions, so the second tree is still checked when the first one fails.
    void ExpectSound() {
        std::string why;
        EXPECT_TRUE(Catalog().CheckStructure(&why)) << why;
        EXPECT_TRUE(driver->GetMetadata().GetExtentsOverflowFile().CheckStructure(&why)) << why;
    }
    HFSPlusDriver* driver;
    ReferencePtr<FileSystemDriver> held;
};

// Reads the file in one call of its present size. A short read is recorded as a failure here, so
// callers need to compare just the returned bytes.
std::vector<uint8_t> ReadAll(FileContent& content) {
    std::vector<uint8_t> bytes(size_t(content.GetSize()));
    uint32_t done = 0;
    content.Read(bytes.data(), 0, uint32_t(bytes.size()), done);
    EXPECT_EQ(done, bytes.size());
    return bytes;
}

TEST(HfsFileContent, ReadsAtTheEdgesOfAFile) {
    auto disk = FixtureDisk();
    Mount m(*disk);
    auto content = m.Open(u"PASSWORDS.TXT");
    ASSERT_EQ(content->GetSize(), 116u);
    // The bytes on the disk at the fork's first block.
    const uint32_t start = content->DataExtents().At(0).start;
    // The volume is mounted from sector 0, so the block number times 4096 is also the offset in
    // the whole disk.
    const uint8_t* onDisk = disk->Bytes().data() + size_t(start) * kBlockSize;
    EXPECT_EQ(ReadAll(*content), std::vector<uint8_t>(onDisk, onDisk + 116));
    // A block of 4096 bytes is 8 sectors of 512, hence the factor.
    EXPECT_EQ(content->GetSectorOfOffset(0), uint64_t(start) * (kBlockSize / 512));
    // The file has 116 bytes. A read of 100 from 106 is cut to the 10 that remain, and one of 2
    // from 115 to a single byte. Reads at the end or from a negative offset give 0 bytes and raise
    // nothing.
    struct Case {
        int64_t offset;
        uint32_t count;
        uint32_t expected;
    } cases[] = {{106, 100, 10}, {116, 5, 0}, {-1, 5, 0}, {0, 0, 0}, {115, 2, 1}};
    for (const Case& c : cases) {
        uint8_t buffer[128] = {};
        uint32_t done = 0;
        content->Read(buffer, c.offset, c.count, done);
        EXPECT_EQ(done, c.expected) << c.offset;
        // The check also keeps the pointer from being formed for the offset -1, where nothing was
        // read.
        if (done) {
            EXPECT_EQ(std::memcmp(buffer, onDisk + c.offset, done), 0);
        }
    }
    uint32_t done = 0;
    // A null buffer is an error once a byte is asked for, and the offset 116, one past the last
    // byte, has no sector.
    EXPECT_EQ(CodeOf([&] { content->Read(nullptr, 0, 1, done); }), 0x40001u);
    EXPECT_EQ(CodeOf([&] { (void)content->GetSectorOfOffset(116); }), 0x40005u);
}

TEST(HfsFileContent, WriteGrowSetsTheGapToZeroAndLasts) {
    auto disk = FixtureDisk();
    {
        Mount m(*disk);
        auto empty = m.Create(u"empty");
        uint32_t done = 0;
        // The write starts at 8 in an empty file, so bytes 0 to 7 have to read as zeros although
        // nobody wrote them.
        empty->Write("abcd", 8, 4, done);
        EXPECT_EQ(done, 4u);
        EXPECT_EQ(ReadAll(*empty), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c', 'd'}));
        auto grown = m.Create(u"grown", 1000);
        const std::vector<uint8_t> before = ReadAll(*grown);
        // Both sizes lie within one block, so the zeros from 1000 to 1999 have to come from the
        // growth itself and not from a new block.
        grown->SetSize(2000);
        std::vector<uint8_t> expected = before;
        expected.resize(2000, 0);
        EXPECT_EQ(ReadAll(*grown), expected);
        // Across a block boundary: three blocks.
        grown->Write(expected.data(), 4000, 1000, done);
        EXPECT_EQ(grown->GetSize(), 5000u);
        // 5000 bytes round up to two blocks: the write puts 96 bytes at the end of the first and
        // 904 in the second.
        EXPECT_EQ(grown->DataExtents().GetTotal(), 2u);
        empty->Flush();
        grown->Flush();
        m.ExpectSound();
        m.driver->Dismount();
    }
    // The first mount and its open files are gone by now, so what is read from here on comes from
    // the disk alone.
    Mount again(*disk);
    auto empty = again.Open(u"empty");
    EXPECT_EQ(ReadAll(*empty), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c', 'd'}));
    FileRecord record = again.Record(u"grown");
    EXPECT_EQ(uint64_t(record.dataFork.logicalSize), 5000u);
    EXPECT_EQ(uint32_t(record.dataFork.totalBlocks), 2u);
}

TEST(HfsFileContent, ShrinkingFreesBlocksAndEmptiesTheForkAtZero) {
    auto disk = FixtureDisk();
    Mount m(*disk);
    const uint32_t freeBefore = m.FreeBlocks();
    auto content = m.Create(u"three", 3 * kBlockSize);
    // The count falls by exactly three, so the new catalog record itself must not cost a block.
    EXPECT_EQ(m.FreeBlocks(), freeBefore - 3);
    // One byte still needs a whole block, so two of the three come back.
    content->SetSize(1);
    EXPECT_EQ(m.FreeBlocks(), freeBefore - 1);
    EXPECT_EQ(content->GetSize(), 1u);
    content->SetSize(0);
    EXPECT_EQ(m.FreeBlocks(), freeBefore);
    content->Flush();
    const FileRecord record = m.Record(u"three");
    EXPECT_EQ(uint32_t(record.dataFork.totalBlocks), 0u);
    // With no blocks left, all the extents in the record have to be cleared too, not just the
    // total.
    for (const ExtentDescriptor& e : record.dataFork.extents) EXPECT_EQ(uint32_t(e.blockCount), 0u);
    EXPECT_EQ(CodeOf([&] { content->SetSize(-1); }), 0x40003u);
    m.ExpectSound();
}

// Growth beyond the free blocks is the disk being full, and changes nothing:
// the file keeps its size and blocks, the free count is as before.
TEST(HfsFileContent, GrowthBeyondTheFreeBlocksIsADiskFull) {
    auto disk = FixtureDisk();
    Mount m(*disk);
    auto content = m.Create(u"too big", 1000);
    // Counted after the file took its one block. A size of free + 1 blocks is therefore the
    // largest that fits, and free + 2 is one block too many.
    const uint32_t free = m.FreeBlocks();
    // The file's one block and one more than are free.
    const uint64_t tooMuch = uint64_t(free + 2) * kBlockSize;
    EXPECT_EQ(CodeOf([&] { content->SetSize(int64_t(tooMuch)); }), 0x40004u);
    std::vector<uint8_t> bytes(kBlockSize * 2, 9);
    uint32_t done = 0;
    // The write ends exactly at the size refused above, so it needs the same number of blocks and
    // has to fail in the same way.
    EXPECT_EQ(CodeOf([&] { content->Write(bytes.data(), int64_t(tooMuch - 10), 10, done); }), 0x40004u);
    EXPECT_EQ(content->GetSize(), 1000u);
    EXPECT_EQ(m.FreeBlocks(), free);
    // Into every free block it grows.
    EXPECT_EQ(CodeOf([&] { content->SetSize(int64_t(uint64_t(free + 1) * kBlockSize)); }), 0u);
    EXPECT_EQ(m.FreeBlocks(), 0u);
    m.ExpectSound();
}

// The first change of a mount to the cache makes a test write to the
// device; when it fails, the write fails and the mount is over: the changes
// made before it (the dates, blocks taken for a growth) never reach the disk
// through a later commit, which writes nothing and raises the failure.
TEST(HfsFileContent, AFailedTestWriteEndsTheMount) {
    for (const bool grow : {false, true}) {
        SCOPED_TRACE(grow ? "a write that grows the file" : "a write in the middle");
        auto disk = FixtureDisk();
        // Taken before the mount, so the comparison at the end also covers what opening the volume
        // might write.
        const std::vector<uint8_t> before = disk->Bytes();
        Mount m(*disk);
        ASSERT_NE(m.driver, nullptr);
        auto content = m.Open(u"passwords.txt");
        const std::vector<uint8_t> bytes(grow ? 20000 : 10, 0x5A);
        disk->failAllWrites = true;
        uint32_t done = 0;
        EXPECT_NE(CodeOf([&] { content->Write(bytes.data(), grow ? 100 : 20, uint32_t(bytes.size()), done); }), 0u);
        // The device takes writes again from here. What keeps Flush and Dismount from writing has
        // to be the state of the mount, not the device.
        disk->failAllWrites = false;
        const uint64_t writes = disk->writes;
        (void)CodeOf([&] { content->Flush(); });
        EXPECT_NE(CodeOf([&] { m.driver->Dismount(); }), 0u);
        EXPECT_EQ(disk->writes, writes);
        EXPECT_TRUE(disk->Bytes() == before);
    }
}

TEST(HfsFileContent, LockedFileRefusesChangesButReads) {
    auto disk = FixtureDisk();
    Mount m(*disk);
    auto content = m.Create(u"locked", 100);
    // Brings the size into the catalog first. The record read next is changed and stored back
    // whole, so it has to be up to date.
    content->Flush();
    FileRecord record = m.Record(u"locked");
    record.flags = uint16_t(record.flags | kFileLockedFlag);
    // The lock is set through the catalog while the file is already open, so the open content has
    // to notice a flag that was not there when it was opened.
    m.Catalog().UpdateFileRecord(record.fileID, record);
    uint32_t done = 0;
    EXPECT_EQ(CodeOf([&] { content->Write("x", 0, 1, done); }), 0x40017u);
    EXPECT_EQ(CodeOf([&] { content->SetSize(10); }), 0x40017u);
    EXPECT_EQ(ReadAll(*content).size(), 100u);
}

TEST(HfsFileContent, FragmentsAndMoreThanEightExtents) {
    auto disk = FixtureDisk();
    {
        Mount m(*disk);
        // Free space in one-block holes (every other of 24 one-block files deleted)
        // and two free blocks at the end: growth takes runs from both sides.
        for (int i = 0; i < 24; ++i) m.Create(u"f" + std::u16string(1, char16_t(u'a' + i)), 1)->Flush();
        auto grown = m.Create(u"grown", 1);
        // The rest of the volume taken but two blocks.
        const uint32_t rest = m.FreeBlocks() - 2;
        {
            auto filler = m.Create(u"filler");
            filler->SetSize(int64_t(rest) * kBlockSize);
            filler->Flush();
        }
        // Frees 12 single blocks between files that stay. With the two left at the end, 14 are
        // free, and the growth below needs 11 more than the one block the file has.
        for (int i = 0; i < 24; i += 2) m.Catalog().DeleteFile(HFSPlusString(u"f" + std::u16string(1, char16_t(u'a' + i))), kRootFolderId);
        std::vector<uint8_t> bytes(12 * kBlockSize);
        // Adding the block number makes neighbouring blocks differ. The index alone repeats every
        // 256 bytes, so swapped blocks would look the same.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i / 4096 + i);
        uint32_t done = 0;
        grown->Write(bytes.data(), 0, uint32_t(bytes.size()), done);
        // A catalog record holds eight extents, so a longer list has to spill into the extents
        // overflow file.
        ASSERT_GT(grown->DataExtents().GetCount(), 8u);
        // Fragments end at their runs, also from an offset inside a sector.
        std::unique_ptr<uint8_t, decltype(&std::free)> map(grown->GetAllocationMap(100, 2 * kBlockSize), &std::free);
        uint32_t count = 0;
        // The map starts with a 4-byte count. From byte 8 on come pairs of 8-byte numbers, file
        // offset and length, 16 bytes a pair.
        std::memcpy(&count, map.get(), 4);
        ASSERT_EQ(count, 2u);
        uint64_t first[2], second[2];
        std::memcpy(first, map.get() + 8, 16);
        std::memcpy(second, map.get() + 24, 16);
        EXPECT_EQ(first[0], 100u);
        // The first fragment ends with the first run: were that one block, it would be 4096 - 100
        // = 3996 bytes, leaving 4196 for the second.
        EXPECT_EQ(first[1], uint64_t(grown->DataExtents().At(0).count) * kBlockSize - 100);
        EXPECT_EQ(second[0], first[0] + first[1]);
        EXPECT_EQ(first[1] + second[1], 2u * kBlockSize);
        // The offset is the end of the file, where no fragment can begin.
        EXPECT_EQ(CodeOf([&] { (void)grown->GetAllocationMap(bytes.size(), 1); }), 0x4000Eu);
        grown->Flush();
        m.ExpectSound();
        m.driver->Dismount();
    }
    Mount again(*disk);
    auto grown = again.Open(u"grown");
    EXPECT_GT(grown->DataExtents().GetCount(), 8u);   // read back from the overflow records
    const std::vector<uint8_t> back = ReadAll(*grown);
    ASSERT_EQ(back.size(), 12u * kBlockSize);
    for (size_t i = 0; i < back.size(); ++i)
        if (back[i] != uint8_t(i / 4096 + i)) FAIL() << "byte " << i;
    again.ExpectSound();
}

TEST(HfsFileContent, ModeKeepsTheTypeBits) {
    auto disk = FixtureDisk();
    Mount m(*disk);
    m.Catalog().CreateSymlink(HFSPlusString(u"link"), kRootFolderId);
    // The types are the octal POSIX values of a regular file and a symbolic link, which sit in the
    // top four bits of the mode.
    const struct {
        const char16_t* name;
        uint16_t type;
    } cases[] = {{u"PASSWORDS.TXT", 0100000}, {u"link", 0120000}};
    for (const auto& c : cases) {
        auto content = m.Open(c.name);
        const uint16_t before = m.Record(c.name).fileMode;
        ASSERT_EQ(before & 0xF000, c.type);
        // The argument carries no type bits, so those in the record have to be kept. The new mode
        // is read back without a Flush, so it has to reach the catalog at once.
        content->SetMode(0640);
        EXPECT_EQ(uint16_t(m.Record(c.name).fileMode), uint16_t(c.type | 0640));
        content->SetOwner(501, 20);
        EXPECT_EQ(uint32_t(m.Record(c.name).ownerID), 501u);
        EXPECT_EQ(uint32_t(m.Record(c.name).groupID), 20u);
    }
    auto content = m.Open(u"PASSWORDS.TXT");
    // The times are milliseconds from 1970, in the order modification, creation, access. HFS+
    // counts seconds from 1904, and 1970 is 2082844800 there, so -1000 gives one second less.
    content->SetTimes(0, -1000, 1000);
    const FileRecord record = m.Record(u"PASSWORDS.TXT");
    EXPECT_EQ(uint32_t(record.contentModDate), 2082844800u);
    EXPECT_EQ(uint32_t(record.createDate), 2082844799u);
    EXPECT_EQ(uint32_t(record.accessDate), 2082844801u);
}

TEST(HfsFileContent, DatesToMillisecondsAndBack) {
    const struct {
        uint32_t seconds;
        uint64_t milliseconds;
    } cases[] = {
        {2082844800u, 0},                              // 1970-01-01
        {2082844801u, 1000},
        {0xFFFFFFFFu, 2212122495000ull},               // 2040-02-06 06:28:15, the last date
        {0, 2212122496000ull},                         // 1904 wraps to 2040-02-06 06:28:16
        {2082844799u, 4294967295000ull},               // one second before 1970: the year 2106
    };
    // The difference to 1970 is taken modulo 2^32 seconds: 0 becomes 4294967296 - 2082844800 =
    // 2212122496 seconds. The way back wraps likewise, so each stored value returns to itself.
    for (const auto& c : cases) {
        EXPECT_EQ(HfsToMs(c.seconds), c.milliseconds) << c.seconds;
        EXPECT_EQ(MsToHfsUtc(int64_t(c.milliseconds)), c.seconds) << c.seconds;
    }
    // The same stored second as the 2106 row above: times before 1970 can be stored, but HfsToMs
    // gives them back as later ones.
    EXPECT_EQ(MsToHfsUtc(-1000), 2082844799u);
    EXPECT_EQ(MsToHfsUtc(1999), 2082844801u);         // whole seconds, toward zero
}

TEST(HfsFileContent, ReadOnlyMountRefusesEveryChange) {
    auto disk = FixtureDisk();
    const std::vector<uint8_t> image = disk->Bytes();
    const std::vector<uint8_t> bitmap(64, 0xFF);
    {
        // Passing a bitmap is what makes this mount read-only, as the next line asserts.
        Mount m(*disk, bitmap.data(), uint32_t(bitmap.size()));
        ASSERT_TRUE(m.driver->IsReadOnly());
        auto content = m.Open(u"PASSWORDS.TXT");
        uint32_t done = 0;
        const uint8_t permissions[16] = {};
        const std::function<void()> changes[] = {
            [&] { content->Write("x", 0, 1, done); },  [&] { content->SetSize(1); },
            [&] { content->SetTimes(0, 0, 0); },        [&] { content->SetMode(0600); },
            [&] { content->SetOwner(1, 1); },           [&] { content->SetPermissions(permissions, 16); },
        };
        // The changes run one after another on the same open file. The full 116 bytes read
        // afterwards show that the refused write and SetSize left it alone.
        for (const auto& change : changes) EXPECT_EQ(CodeOf(change), 0x4000Cu);
        EXPECT_EQ(ReadAll(*content).size(), 116u);
        // With nothing changed, Flush and Dismount have to succeed here and leave the image as it
        // was.
        content->Flush();
        m.driver->Dismount();
    }
    EXPECT_TRUE(disk->Bytes() == image);
}

}  // namespace HfsContentTest
