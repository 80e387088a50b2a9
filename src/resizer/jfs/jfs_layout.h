// On-disk records of a JFS aggregate with its journal inside: the
// superblock, the inode, extent descriptors, the extent-tree (xtree) and
// directory-tree (dtree) node headers and entries, the directory index
// slot, the inode map's control page and allocation groups (IAGs), the
// block map's control page, dmapctl and dmap pages, and the journal's
// superblock, pages and record descriptors.  Metadata pages are 4096
// bytes, inodes 512 bytes in extents of 32.  All integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/layout.h"

namespace resizer::jfs {

using Common::Layout::Le16;
using Common::Layout::Le32;
using Common::Layout::Le64;

constexpr uint32_t kPageBytes = 4096;
constexpr uint32_t kInodeBytes = 512;
constexpr uint32_t kInodesPerExtent = 32;
constexpr uint32_t kExtentBytes = kInodeBytes * kInodesPerExtent;   // 16384
constexpr uint32_t kExtentsPerIag = 128;
constexpr uint32_t kInodesPerIag = 4096;
constexpr uint32_t kBlocksPerDmap = 8192;
// Deepest extent or directory tree below its root.
constexpr uint32_t kMaxTreeLevels = 5;

// Byte positions from the start of the partition.
constexpr uint64_t kSuperblockByte = 32768;
constexpr uint64_t kAggregateInodeMapByte = 36864;
constexpr uint64_t kAggregateInodeTableByte = 45056;
constexpr uint64_t kSecondarySuperblockByte = 61440;
constexpr uint64_t kBlockMapByte = 65536;

// Aggregate inodes.
constexpr uint32_t kBlockMapInode = 2;
constexpr uint32_t kFilesetInodeMapInode = 16;
constexpr uint32_t kAggregateFileset = 1;
constexpr uint32_t kFilesetNumber = 16;

constexpr uint32_t kMagic = 0x3153464A;   // "JFS1"
constexpr uint32_t kFlagInlineLog = 0x800;
constexpr uint32_t kStateMounted = 0x1;
constexpr uint32_t kStateDirty = 0x2;

constexpr uint32_t kShortNameBytes = 11;
constexpr uint32_t kLabelBytes = 16;

// Extent descriptor: 24-bit length, address bits 32-39 and 0-31.
struct Pxd {
    uint8_t lengthBytes[3];
    uint8_t addressHigh;
    Le32 addressLow;

    uint32_t Length() const { return lengthBytes[0] | (lengthBytes[1] << 8) | (uint32_t(lengthBytes[2]) << 16); }
    uint64_t Address() const { return (uint64_t(addressHigh) << 32) | addressLow.Get(); }
    void Set(uint32_t length, uint64_t address) {
        lengthBytes[0] = uint8_t(length);
        lengthBytes[1] = uint8_t(length >> 8);
        lengthBytes[2] = uint8_t(length >> 16);
        addressHigh = uint8_t(address >> 32);
        addressLow = uint32_t(address);
    }
};
static_assert(sizeof(Pxd) == 8);

struct Superblock {
    Le32 magic;
    Le32 version;
    Le64 size;              // in physical blocks
    Le32 blockSize;
    Le16 blockLog;
    Le16 blockFactorLog;
    Le32 physicalBlockSize;
    Le16 physicalBlockLog;
    Le16 pad30;
    Le32 agSize;
    Le32 flags;
    Le32 state;
    Le32 compress;
    Pxd secondaryInodeTable;
    Pxd secondaryInodeMap;
    Le32 logDevice;
    Le32 logSerial;
    Pxd log;
    Pxd fsckArea;
    Le32 timeSeconds;
    Le32 timeNanoseconds;
    Le32 fsckLogLength;
    uint8_t fsckLogIndex;
    char shortName[kShortNameBytes];
    uint8_t reserved112[24];
    uint8_t uuid[16];
    char label[kLabelBytes];
    uint8_t logUuid[16];
};
static_assert(offsetof(Superblock, agSize) == 32);
static_assert(offsetof(Superblock, state) == 40);
static_assert(offsetof(Superblock, secondaryInodeTable) == 48);
static_assert(offsetof(Superblock, log) == 72);
static_assert(offsetof(Superblock, fsckArea) == 80);
static_assert(offsetof(Superblock, timeSeconds) == 88);
static_assert(offsetof(Superblock, fsckLogLength) == 96);
static_assert(offsetof(Superblock, shortName) == 101);
static_assert(offsetof(Superblock, uuid) == 136);
static_assert(offsetof(Superblock, label) == 152);
static_assert(offsetof(Superblock, logUuid) == 168);

// Header of an xtree node (in the inode's root or a 4096-byte page); the
// 16-byte entries follow from index 2.
struct XtreeHeader {
    Le64 next;
    Le64 previous;
    uint8_t flags;
    uint8_t reserved17;
    Le16 nextIndex;
    Le16 maxEntries;
    Le16 reserved22;
    Pxd self;
};
static_assert(sizeof(XtreeHeader) == 32);

constexpr uint8_t kNodeRoot = 0x01;
constexpr uint8_t kNodeLeaf = 0x02;
constexpr uint8_t kNodeInternal = 0x04;

// An xtree entry: flags, 40-bit logical offset, extent descriptor.
struct Xad {
    uint8_t flags;
    uint8_t reserved1[2];
    uint8_t offsetHigh;
    Le32 offsetLow;
    Pxd extent;

    uint64_t Offset() const { return (uint64_t(offsetHigh) << 32) | offsetLow.Get(); }
};
static_assert(sizeof(Xad) == 16);

constexpr uint32_t kXadBytes = 16;
constexpr uint32_t kXtreeFirstEntry = 2;
constexpr uint32_t kXtreeRootSlots = 18;
constexpr uint32_t kXtreePageSlots = kPageBytes / kXadBytes;   // 256

// Header of a dtree node.  The root lives in the inode (9 slots of 32 bytes,
// its sorted table of 8 entries at byte 24); a page carries its own extent
// and names the slot that holds its sorted table.
struct DtreeHeader {
    uint8_t dasd[16];
    uint8_t flags;
    uint8_t entryCount;
    uint8_t freeCount;
    uint8_t freeList;
    uint8_t maxSlot;         // a page's; a root's parent inode starts at byte 20
    uint8_t tableSlot;       // a page's
    uint8_t reserved22[2];
    Pxd self;                // a page's; a root's sorted table
};
static_assert(sizeof(DtreeHeader) == 32);

constexpr uint32_t kDtreeSlotBytes = 32;
constexpr uint32_t kDtreeRootSlots = 9;
constexpr uint32_t kDtreeRootTableByte = 24;

// A leaf entry: inode number, continuation slot (-1 ends the chain).
struct DtreeLeafEntry {
    Le32 inode;
    int8_t next;
    uint8_t nameLength;
};
// An internal entry: the child page's extent, continuation slot.
struct DtreeInternalEntry {
    Pxd child;
    int8_t next;
    uint8_t nameLength;
};

// One entry of a directory's index table.
struct DirTableSlot {
    uint8_t reserved0;
    uint8_t flags;
    uint8_t slot;
    uint8_t addressHigh;
    Le32 addressLow;

    uint64_t Address() const { return (uint64_t(addressHigh) << 32) | addressLow.Get(); }
};
static_assert(sizeof(DirTableSlot) == 8);

constexpr uint8_t kDirSlotValid = 0x01;
constexpr uint32_t kDirTableEntriesPerPage = kPageBytes / sizeof(DirTableSlot);   // 512
constexpr uint32_t kDirInlineLimit = 14;

// The 512-byte inode; the union at 128 holds a directory's inline index
// table (or its xtree root), at 224 the inode's own xtree or dtree root.
struct Inode {
    Le32 stamp;
    Le32 fileset;
    Le32 number;
    Le32 generation;
    Pxd ownExtent;
    Le64 size;
    Le64 allocatedBlocks;
    Le32 linkCount;
    Le32 uid;
    Le32 gid;
    Le32 mode;
    uint8_t times[32];
    uint8_t acl[16];
    uint8_t eaFlags;
    uint8_t eaReserved[7];
    Pxd ea;
    Le32 nextIndex;
    Le32 reserved124;
    uint8_t indexTable[96];
    uint8_t root[288];
};
static_assert(sizeof(Inode) == kInodeBytes);
static_assert(offsetof(Inode, mode) == 52);
static_assert(offsetof(Inode, eaFlags) == 104);
static_assert(offsetof(Inode, ea) == 112);
static_assert(offsetof(Inode, nextIndex) == 120);
static_assert(offsetof(Inode, indexTable) == 128);
static_assert(offsetof(Inode, root) == 224);

constexpr uint32_t kInodeRootByte = 224;
constexpr uint32_t kInodeIndexTableByte = 128;
constexpr uint32_t kModeTypeMask = 0xF000;
constexpr uint32_t kModeFifo = 0x1000;
constexpr uint32_t kModeCharDevice = 0x2000;
constexpr uint32_t kModeDirectory = 0x4000;
constexpr uint32_t kModeBlockDevice = 0x6000;
constexpr uint32_t kModeRegular = 0x8000;
constexpr uint32_t kModeSymlink = 0xA000;
constexpr uint32_t kModeSocket = 0xC000;
constexpr uint32_t kModeInlineEa = 0x40000;
constexpr uint32_t kModeMetaFile = 0x18000;
constexpr uint8_t kEaInExtent = 0x20;
// Longest symbolic link target kept inside the inode.
constexpr uint32_t kInlineSymlinkBytes = 128;

// The inode map's control page (the fields read here).
struct InodeMapControl {
    Le32 freeIag;
    Le32 nextIag;
    Le32 backedInodes;
    Le32 freeInodes;
};

// An allocation group of 4096 inodes.
struct Iag {
    Le64 agStart;
    Le32 number;
    Le32 inodeFreeForward;
    Le32 inodeFreeBack;
    Le32 extentFreeForward;
    Le32 extentFreeBack;
    Le32 iagFree;
    Le32 inodeSummary[4];
    Le32 extentSummary[4];
    Le32 freeInodes;
    Le32 freeExtents;
    uint8_t pad[1976];
    Le32 workingMap[128];
    Le32 persistentMap[128];
    Pxd extents[128];
};
static_assert(sizeof(Iag) == kPageBytes);
static_assert(offsetof(Iag, extentSummary) == 48);
static_assert(offsetof(Iag, freeExtents) == 68);
static_assert(offsetof(Iag, workingMap) == 2048);
static_assert(offsetof(Iag, persistentMap) == 2560);
static_assert(offsetof(Iag, extents) == 3072);

// A dmap page: the allocation of 8192 blocks.
struct Dmap {
    Le32 blockCount;
    Le32 freeCount;
    Le64 firstBlock;
    uint8_t tree[2032];
    Le32 workingMap[256];
    Le32 persistentMap[256];
};
static_assert(sizeof(Dmap) == kPageBytes);
static_assert(offsetof(Dmap, workingMap) == 2048);
static_assert(offsetof(Dmap, persistentMap) == 3072);

// The block map's control page (page 0 of the block map file).
struct BlockMapControl {
    Le64 blockCount;
    Le64 freeBlocks;
    Le32 pageBlocksLog;      // log2 of blocks per 4096-byte page
    Le32 groupCount;
    Le32 topLevel;           // level of the highest dmapctl
    Le32 highestGroup;       // the last group holding a used block
    Le32 preferredGroup;
    Le32 groupLevel;         // dmapctl level whose leaves are groups
    Le32 groupHeight;
    Le32 groupWidth;
    Le32 groupStart;         // first leaf of a group in that dmapctl's tree
    Le32 groupSizeLog;
    Le64 groupFree[128];
    Le64 groupSize;
    int8_t largestFree;      // log2 of the largest free run, as a buddy size
    uint8_t pad1089[3007];
};
static_assert(sizeof(BlockMapControl) == kPageBytes);
static_assert(offsetof(BlockMapControl, pageBlocksLog) == 16);
static_assert(offsetof(BlockMapControl, groupSizeLog) == 52);
static_assert(offsetof(BlockMapControl, groupFree) == 56);
static_assert(offsetof(BlockMapControl, groupSize) == 1080);
static_assert(offsetof(BlockMapControl, largestFree) == 1088);

// A dmapctl page: a summary tree over 1024 dmaps or lower dmapctls.
constexpr uint32_t kDmapctlTreeBytes = 1365;
constexpr uint32_t kDmapctlFirstLeaf = 341;
struct Dmapctl {
    Le32 leafCount;          // 1024
    Le32 leafCountLog;       // 10
    Le32 firstLeaf;          // 341
    Le32 height;             // 5
    int8_t smallestBuddy;    // log2 of the blocks one leaf stands for
    int8_t tree[kDmapctlTreeBytes];
    uint8_t pad1382[2714];
};
static_assert(sizeof(Dmapctl) == kPageBytes);
static_assert(offsetof(Dmapctl, smallestBuddy) == 16);
static_assert(offsetof(Dmapctl, tree) == 17);

// The journal's superblock (its page 1).
constexpr uint32_t kLogMagic = 0x87654321;
constexpr uint32_t kLogActiveBytes = 2048;
struct LogSuperblock {
    Le32 magic;
    Le32 version;
    Le32 serial;
    Le32 pages;              // of 4096 bytes, the journal's size
    Le32 blockSize;
    Le32 blockLog;
    Le32 flags;
    Le32 state;              // 1: nothing left to replay
    Le32 end;                // byte of the last record's descriptor
    uint8_t uuid[16];
    char label[kLabelBytes];
    uint8_t active[kLogActiveBytes];   // ids of the aggregates mounted with it
};
static_assert(offsetof(LogSuperblock, pages) == 12);
static_assert(offsetof(LogSuperblock, state) == 28);
static_assert(offsetof(LogSuperblock, end) == 32);
static_assert(offsetof(LogSuperblock, uuid) == 36);
static_assert(offsetof(LogSuperblock, label) == 52);
static_assert(offsetof(LogSuperblock, active) == 68);
constexpr uint32_t kLogStateClean = 1;

// Each journal page opens and closes with its number and the end of the
// records written into it (8 in a page without records).
struct LogPageEnd {
    Le32 page;
    Le16 reserved4;
    Le16 endOffset;
};
static_assert(sizeof(LogPageEnd) == 8);
struct LogPage {
    LogPageEnd header;
    uint8_t data[kPageBytes - 2 * sizeof(LogPageEnd)];
    LogPageEnd trailer;
};
static_assert(sizeof(LogPage) == kPageBytes);
static_assert(offsetof(LogPage, trailer) == 4088);

// The descriptor that follows each record's data; the record's kind
// chooses the meaning of the last 20 bytes.
struct LogRecordDescriptor {
    Le32 transaction;
    Le32 backLink;
    Le16 type;
    Le16 length;             // of the data before the descriptor
    Le32 aggregate;
    uint8_t body[20];
};
static_assert(sizeof(LogRecordDescriptor) == 36);
static_assert(offsetof(LogRecordDescriptor, body) == 16);
// Body of a page image (redo), a map update and a freed inode extent.
struct LogRedoPage {
    Le32 fileset;
    Le32 inode;
    Le16 pageType;
    Le16 lineLog;            // log2 of the bytes per line
    Pxd page;
};
static_assert(sizeof(LogRedoPage) == 20);
struct LogUpdateMap {
    Le32 fileset;
    Le32 inode;
    Le16 mapType;
    Le16 extentCount;
    Pxd extent;
};
static_assert(sizeof(LogUpdateMap) == 20);
struct LogNoRedoInodeExtent {
    Le32 fileset;
    Le32 iag;
    Le32 extentIndex;
    Pxd extent;
};
static_assert(sizeof(LogNoRedoInodeExtent) == 20);
// Body of a sync point: the byte of the record the replay need not go past.
struct LogSyncPoint {
    Le32 address;
    uint8_t unused[16];
};
static_assert(sizeof(LogSyncPoint) == 20);

// True for the pages of the block map file that are dmaps.
inline bool IsDmapPage(uint64_t page) { return page >= 4 && page % 1025 != 3 && page % 1049601 != 2; }

// The block map's page count for a block count: one per 8192 blocks, one
// per 8388608 blocks, and five more.
inline uint32_t BlockMapPages(uint32_t blocks) {
    const uint64_t n = uint64_t(blocks) + 8191;
    return uint32_t((n >> 13) + (n >> 23) + 5);
}

// A map word (bit 0x80000000 >> b stands for position 32w + b) as four
// bytes of a Bitmap (position p in bit p % 8 of byte p / 8).
inline void MapWordToBytes(uint32_t word, uint8_t* out) {
    for (int k = 0; k < 4; ++k) {
        uint8_t from = uint8_t(word >> (24 - 8 * k)), to = 0;
        for (int b = 0; b < 8; ++b)
            if (from & (0x80 >> b)) to = uint8_t(to | (1 << b));
        out[k] = to;
    }
}

}  // namespace resizer::jfs
