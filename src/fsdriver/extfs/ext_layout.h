// On-disk records of the ext2/3/4 family as the kernel's ext4 documentation
// describes them (Documentation/filesystems/ext4 of the Linux tree): the
// superblock, the group descriptor, the inode, the extent tree nodes and the
// linked directory entry.  All fields are little-endian.  No logic here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/layout.h"

namespace FsDriver::extfs {

using Common::Layout::Le16;
using Common::Layout::Le32;

constexpr uint16_t kSuperMagic = 0xEF53;
// Counted in bytes and independent of the block size: the record lies in block 1 with 1024-byte
// blocks and inside block 0 with larger ones.
constexpr uint32_t kSuperblockOffset = 1024;   // bytes from the volume start
constexpr uint32_t kSuperblockSize = 1024;

// Feature bits.
constexpr uint32_t kCompatHasJournal = 0x4;
constexpr uint32_t kIncompatFiletype = 0x2;
constexpr uint32_t kIncompatRecover = 0x4;
constexpr uint32_t kIncompatMetaBg = 0x10;
constexpr uint32_t kIncompatExtents = 0x40;
constexpr uint32_t kIncompat64Bit = 0x80;
constexpr uint32_t kIncompatFlexBg = 0x200;
// The union of the six incompat bits above: 0x2 + 0x4 + 0x10 + 0x40 + 0x80 + 0x200 = 0x2D6. A new
// bit has to be added here as well.
constexpr uint32_t kIncompatKnown = 0x2D6;
constexpr uint32_t kRoCompatSparseSuper = 0x1;
constexpr uint32_t kRoCompatLargeFile = 0x2;
constexpr uint32_t kRoCompatHugeFile = 0x8;
constexpr uint32_t kRoCompatGdtCsum = 0x10;
constexpr uint32_t kRoCompatDirNlink = 0x20;
constexpr uint32_t kRoCompatExtraIsize = 0x40;
// The union of the six read-only-compatible bits above, 0x1 + 0x2 + 0x8 + 0x10 + 0x20 + 0x40 =
// 0x7B.
constexpr uint32_t kRoCompatWritable = 0x7B;

// Overlaid on raw bytes, so the order and width of the fields are the format. Values with a Lo and
// a Hi half are stored far apart and have to be joined by the reader.
struct SuperblockRecord {
    Le32 inodesCount;          // 0
    Le32 blocksCountLo;        // 4
    Le32 reservedBlocksLo;     // 8
    Le32 freeBlocksLo;         // 12
    Le32 freeInodes;           // 16
    Le32 firstDataBlock;       // 20
    // A shift, not a size: the block size is 1024 << value, so 2 means 4096 bytes.
    Le32 logBlockSize;         // 24
    Le32 logClusterSize;       // 28
    Le32 blocksPerGroup;       // 32
    Le32 clustersPerGroup;     // 36
    Le32 inodesPerGroup;       // 40
    uint8_t times[12];         // 44: mount and write time, mount counts
    Le16 magic;                // 56
    uint8_t state[14];         // 58: state, errors, minor revision, check times
    Le32 creatorOs;            // 72
    Le32 revLevel;             // 76
    Le32 defaultResIds;        // 80
    Le32 firstIno;             // 84
    Le16 inodeSize;            // 88
    Le16 blockGroupNr;         // 90
    Le32 featureCompat;        // 92
    Le32 featureIncompat;      // 96
    Le32 featureRoCompat;      // 100
    uint8_t uuid[16];          // 104
    // Padded with zeros when shorter, so a name of 16 characters has no terminator.
    uint8_t volumeName[16];    // 120
    uint8_t middle[118];       // 136: last mount point, journal fields, hash seed
    Le16 descSize;             // 254
    Le32 defaultMountOpts;     // 256
    Le32 firstMetaBg;          // 260
    uint8_t journalArea[72];   // 264: mkfs time and the journal inode's block backup
    Le32 blocksCountHi;        // 336
    Le32 reservedBlocksHi;     // 340
    Le32 freeBlocksHi;         // 344
    Le16 minExtraIsize;        // 348
    Le16 wantExtraIsize;       // 350
    uint8_t raid[20];          // 352: flags, RAID geometry, MMP
    uint8_t logGroupsPerFlex;  // 372
    uint8_t tail[651];         // 373
};
// The size and offset checks stop the build when an edit to a field moves those behind it.
static_assert(sizeof(SuperblockRecord) == kSuperblockSize);
static_assert(offsetof(SuperblockRecord, magic) == 56 && offsetof(SuperblockRecord, firstIno) == 84);
static_assert(offsetof(SuperblockRecord, uuid) == 104 && offsetof(SuperblockRecord, descSize) == 254);
static_assert(offsetof(SuperblockRecord, firstMetaBg) == 260 && offsetof(SuperblockRecord, blocksCountHi) == 336);
static_assert(offsetof(SuperblockRecord, minExtraIsize) == 348 && offsetof(SuperblockRecord, logGroupsPerFlex) == 372);

// Group descriptor; the second half exists only with 64-bit descriptors.
struct GroupDescriptorRecord {
    Le32 blockBitmapLo;        // 0
    Le32 inodeBitmapLo;        // 4
    Le32 inodeTableLo;         // 8
    Le16 freeBlocksLo;         // 12
    Le16 freeInodesLo;         // 14
    Le16 usedDirsLo;           // 16
    Le16 flags;                // 18
    uint8_t snapshot[8];       // 20: exclude bitmap, bitmap checksums
    Le16 itableUnusedLo;       // 28
    Le16 checksum;             // 30
    // Starts at byte 32, where a base descriptor ends. Read from a 32-byte descriptor, this and
    // the fields below would take their bytes from the next group's entry.
    Le32 blockBitmapHi;        // 32
    Le32 inodeBitmapHi;        // 36
    Le32 inodeTableHi;         // 40
    Le16 freeBlocksHi;         // 44
    Le16 freeInodesHi;         // 46
    Le16 usedDirsHi;           // 48
    Le16 itableUnusedHi;       // 50
    uint8_t tail[12];          // 52
};
static_assert(sizeof(GroupDescriptorRecord) == 64);
static_assert(offsetof(GroupDescriptorRecord, checksum) == 30 && offsetof(GroupDescriptorRecord, itableUnusedHi) == 50);
constexpr uint32_t kGroupDescriptorBaseSize = 32;
constexpr uint16_t kGroupInodesUninit = 0x1;
constexpr uint16_t kGroupBlocksUninit = 0x2;

// The inode: the 128 bytes every revision has, then the extra fields that
// exist when i_extra_isize covers them.
struct InodeRecord {
    Le16 mode;                 // 0
    Le16 uidLo;                // 2
    // Joined with sizeHigh for regular files only.
    Le32 sizeLo;               // 4
    Le32 atime;                // 8
    Le32 ctime;                // 12
    Le32 mtime;                // 16
    Le32 dtime;                // 20
    Le16 gidLo;                // 24
    Le16 linksCount;           // 26
    // Counts sectors, or file system blocks when the inode carries kInodeFlagHugeFile; blocksHigh
    // extends it on volumes with the matching feature.
    Le32 blocksLo;             // 28
    Le32 flags;                // 32
    Le32 osd1;                 // 36
    // 60 bytes hold either 15 block pointers of 4 bytes or a 12-byte extent header with four
    // 12-byte records. kInodeFlagExtents tells these two apart.
    uint8_t block[60];         // 40: block map, extent root, fast link text or device numbers
    Le32 generation;           // 100
    // The block with the extended attributes, 0 for none. fileAclHigh joins in only on 64-bit
    // volumes.
    Le32 fileAclLo;            // 104
    Le32 sizeHigh;             // 108
    Le32 obsoleteFaddr;        // 112
    Le16 blocksHigh;           // 116
    Le16 fileAclHigh;          // 118
    Le16 uidHigh;              // 120
    Le16 gidHigh;              // 122
    Le16 checksumLo;           // 124
    Le16 reserved;             // 126
    // The number of bytes in use after the first 128. A field exists when its end is covered:
    // crtime ends at byte 148, so it needs a value of at least 20.
    Le16 extraIsize;           // 128
    Le16 checksumHi;           // 130
    Le32 ctimeExtra;           // 132
    Le32 mtimeExtra;           // 136
    Le32 atimeExtra;           // 140
    Le32 crtime;               // 144
    Le32 crtimeExtra;          // 148
    Le32 versionHi;            // 152
    Le32 projid;               // 156
};
static_assert(sizeof(InodeRecord) == 160);
static_assert(offsetof(InodeRecord, block) == 40 && offsetof(InodeRecord, fileAclLo) == 104);
static_assert(offsetof(InodeRecord, blocksHigh) == 116 && offsetof(InodeRecord, extraIsize) == 128);
static_assert(offsetof(InodeRecord, crtime) == 144 && offsetof(InodeRecord, crtimeExtra) == 148);
constexpr uint32_t kInodeBaseSize = 128;
constexpr uint32_t kBlockAreaSize = 60;

// Types are values of the whole four bits, not separate flags. Testing only the directory bit
// 0x4000 would also match a block device (0x6000) and a socket (0xC000), so mask first and
// compare.
constexpr uint16_t kModeTypeMask = 0xF000;
constexpr uint16_t kModeFifo = 0x1000;
constexpr uint16_t kModeCharDevice = 0x2000;
constexpr uint16_t kModeDirectory = 0x4000;
constexpr uint16_t kModeBlockDevice = 0x6000;
constexpr uint16_t kModeRegular = 0x8000;
constexpr uint16_t kModeSymlink = 0xA000;
constexpr uint16_t kModeSocket = 0xC000;

constexpr uint32_t kInodeFlagIndex = 0x1000;
constexpr uint32_t kInodeFlagHugeFile = 0x40000;
constexpr uint32_t kInodeFlagExtents = 0x80000;

constexpr uint32_t kRootInodeNumber = 2;

// Extent tree.
constexpr uint16_t kExtentMagic = 0xF30A;
// Header, leaf and index records are 12 bytes each, so record i of a node starts at byte 12 + 12 *
// i.
struct ExtentHeaderRecord {
    Le16 magic;
    Le16 entries;
    Le16 max;
    // 0 in a node whose records are leaves; above that the records are index records.
    Le16 depth;
    Le32 generation;
};
struct ExtentLeafRecord {
    Le32 firstBlock;
    // 32768 itself is still a written run of full length, while 32770 is an unwritten run of 2
    // blocks.
    Le16 length;               // above 32768: unwritten, length - 32768 blocks
    // The high half comes first here, whereas the index record stores its low half first.
    Le16 startHi;
    Le32 startLo;
};
struct ExtentIndexRecord {
    Le32 firstBlock;
    Le32 childLo;
    Le16 childHi;
    Le16 unused;
};
static_assert(sizeof(ExtentHeaderRecord) == 12 && sizeof(ExtentLeafRecord) == 12 && sizeof(ExtentIndexRecord) == 12);
constexpr uint32_t kMaxWrittenExtent = 32768;
// One less than the written limit, because 32768 + 32767 = 65535 is the most the 16-bit length can
// hold.
constexpr uint32_t kMaxUnwrittenExtent = 32767;
// What the inode's area has room for: (60 - 12) / 12 = 4.
constexpr uint32_t kRootExtentSlots = 4;
constexpr uint32_t kMaxTreeLevels = 16;

// Linked directory entry; the name follows the header.
struct DirEntryHeader {
    // 0 marks an unused entry whose recLen still leads to the next one.
    Le32 inode;
    // The distance to the next entry, which can exceed what the name needs. A 5-byte name takes 8
    // + 5 = 13 bytes, rounded up to 16.
    Le16 recLen;
    uint8_t nameLen;
    uint8_t fileType;
};
static_assert(sizeof(DirEntryHeader) == 8);
constexpr uint32_t kMaxNameLength = 255;

// Extended attributes.
constexpr uint32_t kXattrMagic = 0xEA020000;

}  // namespace FsDriver::extfs
