// ext2/3/4 driver over crafted volumes in memory: conversions, descriptor
// locations, the inode cache, extent-tree growth, directory removal and
// write-back failures.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "fsdriver/extfs/ext_convert.h"
#include "fsdriver/extfs/ext_directory.h"
#include "fsdriver/extfs/ext_driver.h"
#include "fsdriver/extfs/ext_mapping.h"
#include "extfs_test_support.h"
#include "test_support.h"

using namespace FsDriver;
using namespace FsDriver::extfs;
using FsDriverTest::CountingDisk;
using FsDriverTest::ExtGeometry;

namespace {

uint32_t nextExtKey = 700;

uint32_t ExtCode(const std::function<void()>& body) {
    try {
        body();
    } catch (const Common::Error& error) {
        return error.GetCode();
    }
    return 0;
}

std::unique_ptr<CountingDisk> MakeExtDisk(const ExtGeometry& g) {
    auto disk = std::make_unique<CountingDisk>(FsDriverTest::ExtDiskSectors(g), g.sectorSize);
    FsDriverTest::FormatExt(*disk, g);
    return disk;
}

struct ExtMounted {
    explicit ExtMounted(Fdisk::SimpleDisk& disk, const uint8_t* filter = nullptr, uint32_t bits = 0)
        : driver(static_cast<ExtfsDriver*>(
              extfs::OpenExtfsVolume(&disk, 0, disk.GetLastSector() + 1, nextExtKey++, nullptr, filter, bits))),
          held(driver) {}
    ExtfsDriver* driver;
    ReferencePtr<FileSystemDriver> held;
};

// Marks inode numbers [first, last] in use as empty regular files.
void AddEmptyFiles(CountingDisk& disk, uint32_t first, uint32_t last) {
    auto& bytes = disk.Bytes();
    const uint8_t* d = bytes.data() + 2 * 1024;
    const uint32_t table = uint32_t(d[8]) | uint32_t(d[9]) << 8;
    const uint32_t bitmap = uint32_t(d[4]) | uint32_t(d[5]) << 8;
    for (uint32_t n = first; n <= last; ++n) {
        uint8_t* inode = bytes.data() + table * 1024 + (n - 1) * 128;
        FsDriverTest::PutLe16(inode, 0x81A4);
        FsDriverTest::PutLe16(inode + 26, 1);
        bytes[bitmap * 1024 + (n - 1) / 8] |= uint8_t(1 << ((n - 1) % 8));
    }
}

}  // namespace

// ---- conversions -------------------------------------------------------------------------

TEST(ExtConvert, TimesAsLinuxReadsAndWritesThem) {
    struct Row {
        uint32_t seconds;
        uint32_t extra;
        int64_t millis;
    };
    const int64_t y2040 = 2209086245;    // 2040-01-02 03:04:05 UTC
    const int64_t y1960 = -315619200;    // 1960-01-01 00:00:00 UTC
    const Row rows[] = {
        {0x7FFFFFFF, 0, 2147483647000},
        {0, 1, (int64_t(1) << 32) * 1000},
        {10, 500000000u << 2, 10500},
        {0xFFFFFFFF, 0, -1000},
        {uint32_t(y2040), 1, y2040 * 1000},
        {uint32_t(y1960), 0, y1960 * 1000},
        {uint32_t(-2), 500000000u << 2, -1500},
        {uint32_t(-1), 999000000u << 2, -1},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ExtTimeToMillis(row.seconds, row.extra), row.millis) << row.millis;
        uint32_t seconds = 0, extra = 0;
        MillisToExtTime(row.millis, seconds, extra);
        EXPECT_EQ(seconds, row.seconds) << row.millis;
        EXPECT_EQ(extra, row.extra) << row.millis;
    }
    // The old encoding of a time before 1970: both epoch bits over a
    // negative seconds field.
    EXPECT_EQ(ExtTimeToMillis(uint32_t(y1960), 3), y1960 * 1000);
    EXPECT_EQ(MillisToSeconds(-1500), uint32_t(-1));
}

TEST(ExtConvert, KindsChecksumAndNames) {
    EXPECT_EQ(Crc16(0, "abc", 3), 0x9738);
    EXPECT_EQ(ModeToKind(0x41ED), 128u);
    EXPECT_EQ(ExtCode([] { (void)ModeToKind(0); }), Common::kErrorCorrupted);
    EXPECT_EQ(EntryTypeToKind(0), 137u);
    EXPECT_EQ(ExtCode([] { (void)EntryTypeToKind(8); }), Common::kErrorCorrupted);
    EXPECT_EQ(ExtCode([] { (void)KindToMode(137); }), Common::kErrorNotSupported);
    EXPECT_EQ(KindToEntryType(extfs::kKindSymlink), 7);
    EXPECT_EQ(DefaultPermissions(extfs::kKindDirectory), 0755);
    EXPECT_EQ(BytesToWide("gr\xC3\xBC\xC3\x9F"), u"gr\u00fc\u00df");
}

// ---- mount and groups ----------------------------------------------------------------------

TEST(ExtMount, NamesAndRefusals) {
    struct Case {
        uint32_t compat, incompat, roCompat;
        const char* name;   // null: refused
        bool readOnly;
    };
    const Case cases[] = {
        {0, 0, 0, "Ext2", false},
        {kCompatHasJournal, kIncompatFiletype, 0, "Ext3", false},
        {0, kIncompatFiletype | kIncompatExtents, 0, "Ext4", false},
        {0, kIncompatFiletype, 0x4, "Ext2", true},        // hashed b-tree directories: read-only
        {0, kIncompatFiletype, 0x400, "Ext2", true},      // checksummed metadata: read-only
        {0, kIncompatFiletype | 0x1, 0, nullptr, false},  // compression: refused
        {0, kIncompatRecover, 0, nullptr, false},         // a journal to replay: refused
    };
    for (const Case& c : cases) {
        ExtGeometry g;
        g.compat = c.compat, g.incompat = c.incompat, g.roCompat = c.roCompat;
        auto disk = MakeExtDisk(g);
        ExtMounted mounted(*disk);
        if (!c.name) {
            EXPECT_EQ(mounted.driver, nullptr) << std::hex << c.incompat;
            continue;
        }
        ASSERT_NE(mounted.driver, nullptr) << std::hex << c.incompat << " " << c.roCompat;
        EXPECT_STREQ(mounted.driver->GetName(), c.name);
        EXPECT_EQ(mounted.driver->IsReadOnly(), c.readOnly);
        if (c.readOnly) {
            const auto before = disk->Bytes();
            DriverLock lock(*mounted.driver);
            ReferencePtr<DirectoryObject> root(mounted.driver->GetDirectory(0));
            EXPECT_EQ(ExtCode([&] { root->CreateDirectory(u"x"); }), Common::kErrorReadOnly);
            EXPECT_EQ(ExtCode([&] { mounted.driver->Dismount(); }), 0u);
            EXPECT_TRUE(disk->Bytes() == before);
        }
    }
}

// Bitmaps and inode tables outside the volume's data area refuse the mount,
// as the kernel refuses it.
TEST(ExtMount, GroupMetadataOutsideTheVolumeIsRefused) {
    for (uint32_t field : {0u, 4u, 8u}) {
        for (uint32_t location : {0u, 1025u, 0xFFFFFFFFu}) {
            ExtGeometry g;
            auto disk = MakeExtDisk(g);
            FsDriverTest::PutLe32(disk->Bytes().data() + 2 * 1024 + field, location);
            ExtMounted mounted(*disk);
            EXPECT_EQ(mounted.driver, nullptr) << field << " " << location;
        }
    }
}

TEST(ExtMount, InodeFilterMakesTheVolumeReadOnly) {
    ExtGeometry g;
    auto disk = MakeExtDisk(g);
    const uint8_t filter[2] = {0xFF, 0xFF};
    ExtMounted mounted(*disk, filter, 16);
    ASSERT_NE(mounted.driver, nullptr);
    DriverLock lock(*mounted.driver);
    EXPECT_TRUE(mounted.driver->IsInodeExcluded(20));
    EXPECT_FALSE(mounted.driver->IsInodeExcluded(1));
    ReferencePtr<DirectoryObject> root(mounted.driver->GetDirectory(0));
    EXPECT_EQ(ExtCode([&] { root->CreateFile(u"f"); }), Common::kErrorReadOnly);
}

TEST(ExtGroups, MetaGroupDescriptorsAreReadAndWrittenWhereTheyLie) {
    ExtGeometry g;
    g.groups = 40;
    g.blocksPerGroup = 64;
    g.inodesPerGroup = 8;
    g.incompat = kIncompatFiletype | kIncompatMetaBg;
    g.firstMetaBg = 1;
    auto disk = MakeExtDisk(g);
    ExtMounted mounted(*disk);
    ASSERT_NE(mounted.driver, nullptr);
    ExtfsDriver& ext = *mounted.driver;
    // 32 descriptors a block: groups 0..31 in block 2, groups 32..39 in the
    // second block of group 32 (it carries a superblock copy).
    EXPECT_EQ(ext.DescriptorBlockOf(31), 2u);
    EXPECT_EQ(ext.DescriptorBlockOf(33), 1u + 32 * 64 + 1);
    {
        DriverLock lock(ext);
        ext.GetGroupDescriptorForWrite(33).usedDirsLo = 7;
        ext.Dismount();
    }
    const uint8_t* written = disk->Bytes().data() + (1 + 32 * 64 + 1) * 1024 + 1 * 32;
    EXPECT_EQ(written[16], 7);
}

// ---- inodes ---------------------------------------------------------------------------------

TEST(ExtInodeCache, The33rdInodeEvictsTheLeastRecentlyUsedAndWritesItBack) {
    ExtGeometry g;
    auto disk = MakeExtDisk(g);
    AddEmptyFiles(*disk, 12, 50);
    ExtMounted mounted(*disk);
    ASSERT_NE(mounted.driver, nullptr);
    ExtfsDriver& ext = *mounted.driver;
    DriverLock lock(ext);
    ext.InodeCache().Clear();
    ext.GetInode(11)->SetPermissions(0600);   // inode 12, changed and unreferenced
    for (uint32_t index = 12; index < 43; ++index) (void)ext.GetInode(index);
    EXPECT_EQ(ext.InodeCache().Count(), 32u);
    EXPECT_TRUE(ext.InodeCache().Contains(11));
    (void)ext.GetInode(43);
    EXPECT_EQ(ext.InodeCache().Count(), 32u);
    EXPECT_FALSE(ext.InodeCache().Contains(11));
    EXPECT_EQ(ext.GetInode(11)->GetMode(), 0x8180);
    // Referenced inodes are never evicted: the cache grows past 32.
    std::vector<ExtfsInodeRef> held;
    for (uint32_t index = 11; index < 45; ++index) held.push_back(ext.GetInode(index));
    EXPECT_EQ(ext.InodeCache().Count(), 34u);
    EXPECT_EQ(ExtCode([&] { (void)ext.GetInode(ext.GetInodeCount()); }), Common::kErrorCorrupted);
}

// The four extents of a full root move into a new leaf block that takes the
// fifth as well (the kernel's way: a split here would leave two half-empty
// leaves, which e2fsck offers to merge).
TEST(ExtExtents, AFifthExtentGrowsTheRootIntoALeafBlock) {
    ExtGeometry g;
    g.incompat = kIncompatFiletype | kIncompatExtents;
    auto disk = MakeExtDisk(g);
    ExtMounted mounted(*disk);
    ASSERT_NE(mounted.driver, nullptr);
    ExtfsDriver& ext = *mounted.driver;
    DriverLock lock(ext);
    ReferencePtr<DirectoryObject> root(ext.GetDirectory(0));
    std::unique_ptr<FileObject> file(root->CreateFile(u"f"));
    auto* dir = static_cast<ExtfsDirectory*>(root.Get());
    ExtfsInodeRef inode = dir->OpenEntryInode("f");
    uint64_t physical[5];
    for (int k = 0; k < 4; ++k) physical[k] = inode->AllocateBlock(uint64_t(k) * 2, false);
    const uint64_t before = inode->GetBlockCount();
    EXPECT_EQ(before, 4u);
    physical[4] = inode->AllocateBlock(8, false);
    EXPECT_EQ(inode->GetBlockCount(), before + 2);   // the leaf block and the data block
    const auto& header = *reinterpret_cast<const ExtentHeaderRecord*>(inode->GetRaw().block);
    EXPECT_EQ(header.depth, 1);
    EXPECT_EQ(header.entries, 1);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(inode->MapBlock(uint64_t(k) * 2), physical[k]) << k;
    uint64_t run = 0;
    EXPECT_EQ(inode->MapBlockRun(1, run), kNoBlock);
    EXPECT_EQ(run, 1u);
    EXPECT_EQ(inode->MapBlockRun(9, run), kNoBlock);
    EXPECT_EQ(run, (uint64_t(1) << 32) - 9);   // a hole reaches the next extent, here the end
    // A hole has no sector to hand out.
    EXPECT_EQ(ExtCode([&] { (void)file->GetSectorOfOffset(1024); }), Common::kErrorSeekFailed);
    EXPECT_EQ(file->GetSectorOfOffset(2048 + 5), physical[1] * 2);
}

// ---- directories ------------------------------------------------------------------------------

TEST(ExtDirectory, RemovingADirectoryThatHoldsFilesIsRefused) {
    ExtGeometry g;
    auto disk = MakeExtDisk(g);
    ExtMounted mounted(*disk);
    ASSERT_NE(mounted.driver, nullptr);
    ExtfsDriver& ext = *mounted.driver;
    DriverLock lock(ext);
    uint32_t id = 0;
    {
        ReferencePtr<DirectoryObject> root(ext.GetDirectory(0));
        root->CreateDirectory(u"d");
        id = root->GetSubdirectoryId(u"d");
        ReferencePtr<DirectoryObject> d(ext.GetDirectory(id));
        delete d->CreateFile(u"inside");
    }
    // Nobody holds the directory open: only its contents stand in the way.
    ext.ClearDirectoryCache();
    {
        ReferencePtr<DirectoryObject> root(ext.GetDirectory(0));
        EXPECT_EQ(ExtCode([&] { root->RemoveDirectory(u"d"); }), Common::kErrorDeleteFailed);
        ReferencePtr<DirectoryObject> d(ext.GetDirectory(id));
        EXPECT_NE(d->OpenIterator(), nullptr);
        d->DeleteFile(u"inside");
    }
    ext.ClearDirectoryCache();
    ReferencePtr<DirectoryObject> root(ext.GetDirectory(0));
    EXPECT_EQ(ExtCode([&] { root->RemoveDirectory(u"d"); }), 0u);
    EXPECT_EQ(ExtCode([&] { (void)root->GetSubdirectoryId(u"d"); }), Common::kErrorNotFound);
}

// A folder whose link count is at the volume's maximum takes no new
// subfolder (its ".." would be one link too many), and the refusal writes
// nothing: no inode, no block, no bitmap bit taken and given back.
TEST(ExtDirectory, AFolderAtTheMaximumLinkCountRefusesASubfolderWithoutAWrite) {
    ExtGeometry g;
    auto disk = MakeExtDisk(g);
    uint32_t id = 0;
    {
        ExtMounted mounted(*disk);
        ASSERT_NE(mounted.driver, nullptr);
        DriverLock lock(*mounted.driver);
        ReferencePtr<DirectoryObject> root(mounted.driver->GetDirectory(0));
        root->CreateDirectory(u"d");
        id = root->GetSubdirectoryId(u"d");
        mounted.driver->Dismount();
    }
    // The count of 32000 links (an ext2 volume's most) put into its inode.
    auto& bytes = disk->Bytes();
    const uint8_t* d = bytes.data() + 2 * 1024;
    const uint32_t table = uint32_t(d[8]) | uint32_t(d[9]) << 8;
    FsDriverTest::PutLe16(bytes.data() + table * 1024 + id * 128 + 26, 32000);   // (the id: the inode number less one)
    const std::vector<uint8_t> before = bytes;
    ExtMounted mounted(*disk);
    ASSERT_NE(mounted.driver, nullptr);
    DriverLock lock(*mounted.driver);
    {
        ReferencePtr<DirectoryObject> folder(mounted.driver->GetDirectory(id));
        EXPECT_EQ(ExtCode([&] { folder->CreateDirectory(u"sub"); }), Common::kErrorCreateFailed);
    }
    mounted.driver->Dismount();
    EXPECT_EQ(disk->Bytes(), before);
}

TEST(ExtDismount, AFailingWriteReachesTheCaller) {
    ExtGeometry g;
    auto disk = MakeExtDisk(g);
    ExtMounted mounted(*disk);
    ASSERT_NE(mounted.driver, nullptr);
    ExtfsDriver& ext = *mounted.driver;
    DriverLock lock(ext);
    ReferencePtr<DirectoryObject> root(ext.GetDirectory(0));
    root->CreateDirectory(u"d");
    disk->failAllWrites = true;
    EXPECT_EQ(ExtCode([&] { ext.Dismount(); }), Common::kErrorWriteFailed);
    disk->failAllWrites = false;
}
