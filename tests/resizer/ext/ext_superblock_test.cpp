// The ext superblock over memory disks: which kind opens which feature
// sets, the order of the opening checks (the first failing one decides the
// error), the mapping-block and superblock-copy counts, and the label write
// at both sector sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "resizer/ext/ext.h"
#include "resizer/helpers.h"
#include "../support.h"

using namespace resizer;

namespace ext_superblock_tests {

// A small valid ext2: 1 KiB blocks, 8192 blocks in one group, 2048
// inodes of 128 bytes, revision 1, sparse superblocks and file types.
void WriteSuperblock(std::vector<uint8_t>& disk) {
    // The superblock starts 1024 bytes into the volume at any sector size. Only its own 1024 bytes
    // are cleared, so a pattern laid on the rest of the disk survives.
    uint8_t* sb = disk.data() + 1024;
    std::memset(sb, 0, 1024);
    PutLe32(sb + 0x00, 2048);
    PutLe32(sb + 0x04, 8192);
    PutLe32(sb + 0x08, 400);
    PutLe32(sb + 0x0C, 7000);
    PutLe32(sb + 0x10, 2030);
    PutLe32(sb + 0x14, 1);
    PutLe32(sb + 0x20, 8192);
    PutLe32(sb + 0x24, 8192);
    PutLe32(sb + 0x28, 2048);
    PutLe16(sb + 0x38, 0xEF53);
    PutLe32(sb + 0x4C, 1);
    PutLe32(sb + 0x54, 11);
    PutLe16(sb + 0x58, 128);
    PutLe32(sb + 0x60, 0x2);
    PutLe32(sb + 0x64, 0x1);
    std::memcpy(sb + 0x78, "root", 4);
}

// Opens a processor of `kind` over the disk; the code of the error (0 when it opens).
uint32_t Open(uint32_t kind, Fdisk::SimpleDisk& disk, uint64_t sectors,
              std::unique_ptr<Ext2fsProcessor>* out = nullptr) {
    std::unique_ptr<Ext2fsProcessor> p(kind == 6   ? new Ext2fsProcessor
                                       : kind == 5 ? new Ext3fsProcessor
                                                   : new Ext4fsProcessor);
    // The partition starts at sector 0 and its length is given apart from the disk's, so a case
    // can describe a partition shorter than the disk under it.
    p->SetPlacement(&disk, disk.GetSectorSize(), 0, sectors, nullptr, nullptr, nullptr, nullptr);
    uint32_t code = 0;
    // Handlers are tried in order, so the broad Error one stays last and takes only what the two
    // before it did not. The two high bits keep equal codes from different exception types apart.
    try {
        p->ReadSuperblock();
    } catch (const InvalidFileSystem& e) {
        code = e.Code();
    } catch (const ErrorInSuperblock& e) {
        code = e.Code() | 0x80000000u;  // marks the recognised-but-refused kind
    } catch (const Error& e) {
        code = e.Code() | 0x40000000u;
    }
    // The processor is handed over even when opening failed, so callers check the code before they
    // use it. It goes on working on the disk, which must outlive it.
    if (out) *out = std::move(p);
    return code;
}

constexpr uint32_t kInvalid = kErrInvalidFormat;
constexpr uint32_t kVersion = kErrUnsupportedVersion | 0x80000000u;
constexpr uint32_t kSize = kErrInvalidPartitionSize | 0x80000000u;

// One row: an edit of the valid superblock, the partition length in 512-byte sectors, and the
// result expected from each of the three kinds.
struct Case {
    const char* name;
    std::function<void(uint8_t*)> edit;
    uint64_t sectors;
    uint32_t ext2, ext3, ext4;
};

TEST(ExtSuperblockTest, KindsAndCheckOrder) {
    // Captures by value because the returned lambda outlives this call. It replaces all 32 bits: a
    // feature word must repeat the bits it keeps (0x42 is 0x40 plus the original 0x2), and an edit
    // of a 16-bit field also zeroes the two bytes after it.
    auto set32 = [](uint32_t off, uint32_t v) { return [=](uint8_t* sb) { PutLe32(sb + off, v); }; };
    // An exact partition is 16384 * 512 bytes = 8192 blocks of 1 KiB. Three sectors are 1536 bytes
    // and end before the superblock does, at 2048. A 1 KiB bitmap has 8192 bits, too few for 8200
    // blocks per group. A kind that does not match the features answers kInvalid, even where the
    // matching kind reports a size or version error.
    const Case cases[] = {
        {"plain ext2", [](uint8_t*) {}, 16384, 0, kInvalid, kInvalid},
        {"journal", [](uint8_t* sb) { PutLe32(sb + 0x5C, 0x4); PutLe32(sb + 0xE0, 8); }, 16384, kInvalid, 0, kInvalid},
        {"extents", set32(0x60, 0x42), 16384, kInvalid, kInvalid, 0},
        {"metadata checksums", set32(0x64, 0x401), 16384, kInvalid, kInvalid, kVersion},
        {"compression", set32(0x60, 0x3), 16384, kInvalid, kInvalid, kVersion},
        {"recovery without journal", set32(0x60, 0x6), 16384, kInvalid, kInvalid, kInvalid},
        {"journal inode 0", [](uint8_t* sb) { PutLe32(sb + 0x5C, 0x4); }, 16384, kInvalid, kInvalid, kInvalid},
        {"journal inode reserved", [](uint8_t* sb) { PutLe32(sb + 0x5C, 0x4); PutLe32(sb + 0xE0, 5); }, 16384,
         kInvalid, kInvalid, kInvalid},
        {"journal inode 12", [](uint8_t* sb) { PutLe32(sb + 0x5C, 0x4); PutLe32(sb + 0xE0, 12); }, 16384, kInvalid,
         0, kInvalid},
        {"bad magic", set32(0x38, 0xEF54), 16384, kInvalid, kInvalid, kInvalid},
        {"block size 16 KiB", set32(0x18, 4), 16384, kInvalid, kInvalid, kInvalid},
        {"zero blocks", set32(0x04, 0), 16384, kInvalid, kInvalid, kInvalid},
        {"first inode 10", set32(0x54, 10), 16384, kInvalid, kInvalid, kInvalid},
        {"revision 0 ignores first inode and size", [](uint8_t* sb) { PutLe32(sb + 0x4C, 0); PutLe32(sb + 0x54, 3);
             // Revision 1 refuses a first inode of 10 and an inode size of 100, so the values 3
             // and 7 pass here only because revision 0 leaves both fields unread.
             PutLe16(sb + 0x58, 7); }, 16384, 0, kInvalid, kInvalid},
        {"blocks per group above a bitmap", set32(0x20, 8200), 16384, kInvalid, kInvalid, kInvalid},
        {"inode size 100", set32(0x58, 100), 16384, kInvalid, kInvalid, kInvalid},
        {"inode count", set32(0x00, 2047), 16384, kInvalid, kInvalid, kInvalid},
        {"no room in the group", set32(0x04, 260), 16384, kInvalid, kInvalid, kInvalid},
        {"partition one sector short", [](uint8_t*) {}, 16383, kSize, kInvalid, kInvalid},
        {"partition exact", [](uint8_t*) {}, 16384, 0, kInvalid, kInvalid},
        {"partition below 2048 bytes", [](uint8_t*) {}, 3, kInvalid, kInvalid, kInvalid},
        // The size check comes before the version checks.
        {"size before version", set32(0x48, 1), 16000, kSize, kInvalid, kInvalid},
        {"creator", set32(0x48, 1), 16384, kVersion, kInvalid, kInvalid},
        {"first data block 0", set32(0x14, 0), 16384, kVersion, kInvalid, kInvalid},
        {"fragment size", set32(0x1C, 1), 16384, kVersion, kInvalid, kInvalid},
        {"fragments per group", set32(0x24, 4096), 16384, kVersion, kInvalid, kInvalid},
        {"free inodes", set32(0x10, 2038), 16384, kInvalid, kInvalid, kInvalid},
        {"free inodes at the limit", set32(0x10, 2037), 16384, 0, kInvalid, kInvalid},
        {"free blocks", set32(0x0C, 8192), 16384, kInvalid, kInvalid, kInvalid},
        {"reserved blocks", set32(0x08, 8192), 16384, kInvalid, kInvalid, kInvalid},
    };
    for (const Case& c : cases) {
        // A fresh disk for each row keeps edits from adding up. The edit has to follow
        // WriteSuperblock, which would wipe it.
        Fdisk::MemoryDisk disk(16384);
        WriteSuperblock(disk.Bytes());
        c.edit(disk.Bytes().data() + 1024);
        EXPECT_EQ(Open(6, disk, c.sectors), c.ext2) << c.name;
        EXPECT_EQ(Open(5, disk, c.sectors), c.ext3) << c.name;
        EXPECT_EQ(Open(4, disk, c.sectors), c.ext4) << c.name;
    }
}

TEST(ExtSuperblockTest, SixtyFourBitCounts) {
    // A high block-count word makes the count unreadable in 32 bits.
    Fdisk::MemoryDisk disk(16384);
    WriteSuperblock(disk.Bytes());
    uint8_t* sb = disk.Bytes().data() + 1024;
    // 0xC2 is 0x80 (64-bit), 0x40 (extents) and the 0x2 (file types) that the base superblock
    // already had.
    PutLe32(sb + 0x60, 0xC2);
    PutLe16(sb + 0xFE, 64);
    std::unique_ptr<Ext2fsProcessor> p;
    ASSERT_EQ(Open(4, disk, 16384, &p), 0u);
    EXPECT_EQ(p->GetDescriptorSize(), 64u);
    EXPECT_EQ(p->features & (kExt64Bit | kExtExtents | kExtFileType), uint32_t(kExt64Bit | kExtExtents | kExtFileType));
    // The high word makes the count 2^32 + 8192 blocks. Any error will do here.
    PutLe32(sb + 0x150, 1);
    EXPECT_NE(Open(4, disk, 16384), 0u);
    // The high word goes back to zero so that the descriptor size of 48 is the only thing left to
    // refuse.
    PutLe32(sb + 0x150, 0);
    PutLe16(sb + 0xFE, 48);
    EXPECT_EQ(Open(4, disk, 16384), kInvalid);
}

TEST(ExtSuperblockTest, Geometry) {
    Fdisk::MemoryDisk disk(16384);
    WriteSuperblock(disk.Bytes());
    std::unique_ptr<Ext2fsProcessor> p;
    ASSERT_EQ(Open(6, disk, 16384, &p), 0u);
    EXPECT_EQ(p->groupCount, 1u);
    // 2048 inodes * 128 bytes / 1024 = 256 blocks.
    EXPECT_EQ(p->inodeTableBlocks, 256u);
    EXPECT_EQ(p->reservedInodes, 10u);
    // The ten inodes before the first usable one, 11, take 1280 bytes, rounded up to two blocks.
    EXPECT_EQ(p->reservedInodeBlocks, 2u);
    EXPECT_EQ(p->descriptorBlocks, 1u);
    // Boot block, superblock, one descriptor block, two bitmaps, the inode table.
    EXPECT_EQ(p->CountMetadataBlocks(), 1u + 1 + 1 + 2 + 256);
    // Of the 1192 blocks not free, 261 are the metadata counted above, which leaves 931 holding
    // data.
    EXPECT_EQ(p->usedDataBlocks, 8192u - 7000 - 261);

    // Groups with superblock copies: 0, 1 and powers of 3, 5 and 7.
    EXPECT_EQ(CountSuperblockGroups(kExtSparseSuper, 2), 2u);
    EXPECT_EQ(CountSuperblockGroups(kExtSparseSuper, 10), 6u);  // 0 1 3 5 7 9
    // The second argument is a number of groups: 25 covers groups 0 to 24, so group 25 counts only
    // from 26 on.
    EXPECT_EQ(CountSuperblockGroups(kExtSparseSuper, 25), 6u);
    EXPECT_EQ(CountSuperblockGroups(kExtSparseSuper, 26), 7u);  // and 25
    EXPECT_EQ(CountSuperblockGroups(0, 26), 26u);
    for (uint32_t g : {0u, 1u, 3u, 5u, 7u, 9u, 25u, 27u, 49u, 125u, 343u}) EXPECT_TRUE(p->HasSuperblockCopy(g)) << g;
    // Products of different bases, such as 15 = 3 * 5 and 45 = 9 * 5, hold no copy. The answer
    // does not depend on the volume's own group count, which is 1 here.
    for (uint32_t g : {2u, 4u, 6u, 8u, 10u, 15u, 21u, 35u, 45u}) EXPECT_FALSE(p->HasSuperblockCopy(g)) << g;
}

TEST(ExtSuperblockTest, IndirectBlocks) {
    // A pointer block holds 1024 / 4 = 256 block numbers. The first 12 blocks need none; block 13
    // + p needs the single block, the double block and one below it, so 3. A full double level
    // costs 1 + 1 + p, and one block more adds a block at each of the three triple levels: p + 5.
    const uint32_t p = 256;  // 1 KiB blocks
    struct {
        uint32_t n, want;
    } cases[] = {
        {0, 0}, {12, 0}, {13, 1}, {12 + p, 1}, {13 + p, 3}, {12 + p + p, 3}, {13 + p + p, 4},
        {12 + p + p * p, p + 2}, {13 + p + p * p, p + 5},
    };
    for (auto c : cases) EXPECT_EQ(CountIndirectBlocks(c.n, 1024), c.want) << c.n;
    // Triple indirection ends at 12 + p + p^2 + p^3 blocks; one more has no place in the map and
    // must throw.
    try {
        (void)CountIndirectBlocks(13 + p + p * p + p * p * p, 1024);
        ADD_FAILURE() << "beyond triple indirection";
    } catch (const Error& e) {
        EXPECT_EQ(e.Code(), uint32_t(kErrInternal));
    }
}

TEST(ExtSuperblockTest, RunMapBlocks) {
    Fdisk::MemoryDisk disk(16384);
    WriteSuperblock(disk.Bytes());
    std::unique_ptr<Ext2fsProcessor> p;
    ASSERT_EQ(Open(6, disk, 16384, &p), 0u);
    BlockRunMap whole;
    // The second run starts at file block 200, where the first ends, so there is no hole. Of 300
    // blocks, 12 are direct, 256 go through the single block and 32 through the double one.
    whole.Add({0, 1000, 200, 0});
    whole.Add({200, 5000, 100, 0});
    EXPECT_EQ(p->GetRunMapBlocks(whole), 300u + 3);  // single, double and one second-level block
    BlockRunMap holey;
    // The first run ends at file block 10 and the next starts at 20; the gap is refused rather
    // than counted.
    holey.Add({0, 1000, 10, 0});
    holey.Add({20, 2000, 10, 0});
    try {
        (void)p->GetRunMapBlocks(holey);
        ADD_FAILURE() << "a file with a hole";
    } catch (const Error& e) {
        EXPECT_EQ(e.Code(), uint32_t(kErrInternal));
    }
}

TEST(ExtSuperblockTest, LabelWriteKeepsTheBytesAround) {
    for (uint32_t sectorSize : {512u, 4096u}) {
        resizer_test::RecordingDisk disk(16384 * 512 / sectorSize, sectorSize);
        // The nonzero fill makes stray writes outside the superblock visible.
        disk.Fill(7);
        WriteSuperblock(disk.Bytes());
        if (sectorSize == 4096) {  // 4 KiB blocks: 2048 of them
            uint8_t* sb = disk.Bytes().data() + 1024;
            PutLe32(sb + 0x04, 2048);
            PutLe32(sb + 0x08, 100);
            PutLe32(sb + 0x0C, 1000);
            // With 4 KiB blocks the superblock lies inside block 0, so the first data block is 0.
            // The free and reserved counts are lowered too, as they must stay below the 2048
            // blocks.
            PutLe32(sb + 0x14, 0);
            PutLe32(sb + 0x18, 2);
            PutLe32(sb + 0x1C, 2);
        }
        std::vector<uint8_t> before = disk.Bytes();
        std::unique_ptr<Ext2fsProcessor> p;
        ASSERT_EQ(Open(6, disk, 16384 * 512 / sectorSize, &p), 0u);
        EXPECT_EQ(p->volumeLabel[0], u'r');
        OperationParameters params;
        params.setVolumeLabel = 1;
        std::u16string label = u"linux";
        std::copy(label.begin(), label.end(), params.volumeLabel);
        // Drops the reads made while opening, so the counts below belong to the label write alone.
        disk.log.clear();
        p->SetVolumeLabel(&params);
        std::vector<uint8_t> after = disk.Bytes();
        EXPECT_EQ(std::memcmp(after.data() + 1024 + 0x78, "linux\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
        // With the old label put back, the whole disk must equal the snapshot: only those 16 bytes
        // may have changed.
        std::memcpy(after.data() + 1024 + 0x78, before.data() + 1024 + 0x78, 16);
        EXPECT_EQ(after, before) << sectorSize;
        // 512-byte sectors: sectors 2 and 3 written without a read; 4096: sector 0 read and written.
        EXPECT_EQ(disk.Count(Fdisk::kIoRead), sectorSize == 512 ? 0u : 1u);
        EXPECT_EQ(disk.Count(Fdisk::kIoWrite), 1u);
        // With the flag off the call must not touch the disk at all, not even to read.
        params.setVolumeLabel = 0;
        disk.log.clear();
        p->SetVolumeLabel(&params);
        EXPECT_TRUE(disk.log.empty());
    }
}

}  // namespace ext_superblock_tests
