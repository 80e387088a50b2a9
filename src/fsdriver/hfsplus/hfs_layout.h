// On-disk records of HFS+ and HFSX volumes (Apple Technical Note TN1150,
// "HFS Plus Volume Format"): the volume header and its fork data, B-tree
// nodes and header records, catalog, extents-overflow and attribute keys and
// records, and the journal's info block, header and block lists.  Everything
// is big-endian except the journal header and block lists, which this driver
// accepts only in little-endian form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/layout.h"

namespace FsDriver::hfsplus {

using Common::Layout::Be16;
using Common::Layout::Be32;
using Common::Layout::Be64;
using Common::Layout::Le16;
using Common::Layout::Le32;
using Common::Layout::Le64;

// Big-endian integers inside node and record bytes already bounds-checked
// by their callers.
inline uint16_t LoadBe16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// Each byte is widened before the shift; a first byte of 0x80 or more would otherwise be shifted
// into the sign bit of an int. The bytes 00 00 10 00 give 4096.
inline uint32_t LoadBe32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

struct ExtentDescriptor {
    Be32 startBlock;
    Be32 blockCount;
};
// These size checks matter because records are copied byte for byte from disk: padding added by a
// changed field would shift what follows it.
static_assert(sizeof(ExtentDescriptor) == 8);

// Holds a fork's first eight extents; further ones are found in the extents-overflow B-tree.
struct ForkData {
    Be64 logicalSize;
    Be32 clumpSize;
    Be32 totalBlocks;
    ExtentDescriptor extents[8];
};
static_assert(sizeof(ForkData) == 80);

// The five forks at the end take 5 * 80 = 400 bytes after the first 112, which fills the 512 bytes
// exactly.
struct VolumeHeader {
    Be16 signature;
    Be16 version;
    Be32 attributes;
    Be32 lastMountedVersion;
    Be32 journalInfoBlock;
    Be32 createDate;
    Be32 modifyDate;
    Be32 backupDate;
    Be32 checkedDate;
    Be32 fileCount;
    Be32 folderCount;
    Be32 blockSize;
    Be32 totalBlocks;
    Be32 freeBlocks;
    Be32 nextAllocation;
    Be32 rsrcClumpSize;
    Be32 dataClumpSize;
    Be32 nextCatalogID;
    Be32 writeCount;
    Be64 encodingsBitmap;
    Be32 finderInfo[8];
    ForkData allocationFile;
    ForkData extentsFile;
    ForkData catalogFile;
    ForkData attributesFile;
    ForkData startupFile;
};
static_assert(sizeof(VolumeHeader) == 512);
static_assert(offsetof(VolumeHeader, journalInfoBlock) == 12);
static_assert(offsetof(VolumeHeader, blockSize) == 40);
static_assert(offsetof(VolumeHeader, writeCount) == 68);
static_assert(offsetof(VolumeHeader, finderInfo) == 80);
static_assert(offsetof(VolumeHeader, allocationFile) == 112);
static_assert(offsetof(VolumeHeader, extentsFile) == 192);
static_assert(offsetof(VolumeHeader, catalogFile) == 272);
static_assert(offsetof(VolumeHeader, attributesFile) == 352);
static_assert(offsetof(VolumeHeader, startupFile) == 432);

// The signature and version go together: "H+" with 4, "HX" with 5.
constexpr uint16_t kSignatureHfsPlus = 0x482B;   // "H+"
constexpr uint16_t kSignatureHfsx = 0x4858;      // "HX"
constexpr uint16_t kVersionHfsPlus = 4;
constexpr uint16_t kVersionHfsx = 5;

// Volume attribute bits.
constexpr uint32_t kAttrHardwareLock = 0x80;
constexpr uint32_t kAttrUnmounted = 0x100;
constexpr uint32_t kAttrInconsistent = 0x800;    // set while mounted for writing
constexpr uint32_t kAttrIdsReused = 0x1000;
// The journal code demands this bit together with a nonzero journalInfoBlock.
constexpr uint32_t kAttrJournaled = 0x2000;
constexpr uint32_t kAttrSoftwareLock = 0x8000;

// With 512-byte sectors this is sector 2; with 4096-byte sectors the header lies inside sector 0.
constexpr uint32_t kVolumeHeaderOffset = 1024;   // bytes from the start (and end) of the volume

// Catalog node ids of the special files and folders.
constexpr uint32_t kRootParentId = 1;
// The root folder is itself filed under parent 1, while the items directly inside it have 2 as
// their parent.
constexpr uint32_t kRootFolderId = 2;
constexpr uint32_t kExtentsFileId = 3;
constexpr uint32_t kCatalogFileId = 4;
constexpr uint32_t kAllocationFileId = 6;
constexpr uint32_t kStartupFileId = 7;
constexpr uint32_t kAttributesFileId = 8;
// Ids below this one are reserved for the volume's own structures.
constexpr uint32_t kFirstUserId = 16;

// ---- B-tree nodes --------------------------------------------------------------

struct NodeDescriptor {
    // fLink and bLink are node numbers that chain the nodes of one level; 0 ends the chain.
    Be32 fLink;
    Be32 bLink;
    // Signed, because a leaf node is stored as -1.
    int8_t kind;
    uint8_t height;
    Be16 numRecords;
    Be16 reserved;
};
static_assert(sizeof(NodeDescriptor) == 14);

enum NodeKind : int8_t { kLeafNode = -1, kIndexNode = 0, kHeaderNode = 1, kMapNode = 2 };

// Lies in node 0 directly behind the 14-byte descriptor. nodeSize is thus at byte 14 + 18 = 32 of
// the tree file and can be read before the node size is known.
struct HeaderRecord {
    Be16 treeDepth;
    Be32 rootNode;
    Be32 leafRecords;
    Be32 firstLeafNode;
    Be32 lastLeafNode;
    Be16 nodeSize;
    Be16 maxKeyLength;
    Be32 totalNodes;
    Be32 freeNodes;
    Be16 reserved1;
    Be32 clumpSize;
    uint8_t btreeType;
    uint8_t keyCompareType;
    Be32 attributes;
    Be32 reserved3[16];
};
// 106 bytes works out only with byte-aligned integer types: rootNode sits at offset 2, where an
// ordinary 32-bit integer would force padding.
static_assert(sizeof(HeaderRecord) == 106);
static_assert(offsetof(HeaderRecord, nodeSize) == 18);
static_assert(offsetof(HeaderRecord, totalNodes) == 22);
static_assert(offsetof(HeaderRecord, freeNodes) == 26);
static_assert(offsetof(HeaderRecord, keyCompareType) == 37);

constexpr uint8_t kCompareBinary = 0xBC;         // HFSX catalog: names ordered by code unit
constexpr uint8_t kCompareCaseFolding = 0xCF;
constexpr uint32_t kNodeDescriptorSize = 14;

// ---- catalog ---------------------------------------------------------------------

struct CatalogKeyHead {
    // Does not count its own two bytes. A key with a name of 5 units has the length 4 + 2 + 10 =
    // 16.
    Be16 keyLength;
    Be32 parentID;
    // Counts 16-bit units, not bytes. Together with the units behind it, it has the form that
    // HFSPlusString::FromStored reads.
    Be16 nameLength;
};
static_assert(sizeof(CatalogKeyHead) == 8);

// The value stands in the first two bytes of a record and decides which struct applies. Thread
// records are filed under an item's own id and lead back to its parent and name.
enum CatalogRecordType : uint16_t {
    kFolderRecord = 1,
    kFileRecord = 2,
    kFolderThreadRecord = 3,
    kFileThreadRecord = 4,
};

// Bits of a catalog record's flags.
constexpr uint16_t kFileLockedFlag = 0x0001;   // the file's forks may not change

struct FolderRecord {
    Be16 recordType;
    Be16 flags;
    Be32 valence;
    Be32 folderID;
    // The dates in these records count seconds from the start of 1904.
    Be32 createDate;
    Be32 contentModDate;
    Be32 attributeModDate;
    Be32 accessDate;
    Be32 backupDate;
    Be32 ownerID;
    Be32 groupID;
    uint8_t adminFlags;
    uint8_t ownerFlags;
    Be16 fileMode;
    // The meaning depends on the item: a device number for device files, a link count or a link
    // reference for hard links.
    Be32 special;
    uint8_t userInfo[16];
    uint8_t finderInfo[16];
    Be32 textEncoding;
    Be32 folderCount;   // the folders in the folder, when its flags have kHasFolderCountFlag
};
static_assert(sizeof(FolderRecord) == 88);
constexpr uint16_t kHasFolderCountFlag = 0x0010;   // folderCount is kept

// Has the same offsets as FolderRecord from the start through special, with fileID in the place of
// folderID.
struct FileRecord {
    Be16 recordType;
    Be16 flags;
    Be32 reserved1;
    Be32 fileID;
    Be32 createDate;
    Be32 contentModDate;
    Be32 attributeModDate;
    Be32 accessDate;
    Be32 backupDate;
    Be32 ownerID;
    Be32 groupID;
    uint8_t adminFlags;
    uint8_t ownerFlags;
    Be16 fileMode;
    Be32 special;
    Be32 fileType;
    Be32 fileCreator;
    Be16 finderFlags;
    uint8_t location[6];
    uint8_t finderInfo[16];
    Be32 textEncoding;
    Be32 reserved2;
    ForkData dataFork;
    ForkData resourceFork;
};
static_assert(sizeof(FileRecord) == 248);
static_assert(offsetof(FileRecord, fileMode) == 42);
static_assert(offsetof(FileRecord, dataFork) == 88);

// The name's units follow directly behind these 10 bytes.
struct ThreadRecordHead {
    Be16 recordType;
    Be16 reserved;
    Be32 parentID;
    Be16 nameLength;
};
static_assert(sizeof(ThreadRecordHead) == 10);

// The casts through uint8_t stop a negative char from spreading its sign over the higher bytes.
// 'h', 'f', 's', '+' gives 0x6866732B.
constexpr uint32_t MakeFourCC(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 | uint8_t(d);
}
// A hard link is a file with this type and the creator 'hfs+'; a symbolic link pairs 'slnk' with
// 'rhap'.
constexpr uint32_t kTypeHardLink = MakeFourCC('h', 'l', 'n', 'k');
constexpr uint32_t kTypeSymlink = MakeFourCC('s', 'l', 'n', 'k');
constexpr uint32_t kCreatorHfsPlus = MakeFourCC('h', 'f', 's', '+');
constexpr uint32_t kCreatorRhapsody = MakeFourCC('r', 'h', 'a', 'p');

// ---- extents overflow and attributes ---------------------------------------------

struct ExtentKey {
    // Leaves out its own two bytes, so the value for this fixed-size key is 10.
    Be16 keyLength;
    uint8_t forkType;
    uint8_t pad;
    Be32 fileID;
    // A block number counted within the fork, not on the volume: the first block the record's
    // extents describe.
    Be32 startBlock;
};
static_assert(sizeof(ExtentKey) == 12);

constexpr uint8_t kDataFork = 0x00;
constexpr uint8_t kResourceFork = 0xFF;

struct AttributeKeyHead {
    Be16 keyLength;
    Be16 pad;
    Be32 fileID;
    Be32 startBlock;
    // The attribute name follows as 16-bit units, so the whole key has a variable length.
    Be16 nameLength;
};
static_assert(sizeof(AttributeKeyHead) == 14);

// Small values sit in the record itself; larger ones have a fork, whose extents beyond the first
// eight go into records of the third type.
enum AttributeRecordType : uint32_t { kAttrInlineData = 0x10, kAttrForkData = 0x20, kAttrExtents = 0x30 };

// ---- journal ----------------------------------------------------------------------

struct JournalInfoBlock {
    Be32 flags;
    Be32 deviceSignature[8];
    // Bytes from the start of the volume; the size below is in bytes as well and includes the
    // journal header.
    Be64 offset;
    Be64 size;
    Be32 reserved[32];
};
static_assert(sizeof(JournalInfoBlock) == 180);

constexpr uint32_t kJournalInFs = 0x1;
constexpr uint32_t kJournalOnOtherDevice = 0x2;
constexpr uint32_t kJournalNeedInit = 0x4;

struct JournalHeader {
    Le32 magic;
    Le32 endian;
    Le64 start;
    Le64 end;
    Le64 size;
    Le32 blhdrSize;
    Le32 checksum;
    Le32 jhdrSize;
};
static_assert(sizeof(JournalHeader) == 44);

constexpr uint32_t kJournalMagic = 0x4A4E4C78;
// A journal written in big-endian order would read here as 0x78563412, so the constructor refuses
// it.
constexpr uint32_t kJournalEndian = 0x12345678;

struct BlockListHeader {
    Le16 maxBlocks;
    // Includes the unused entry 0, so a list with 3 blocks to replay says 4.
    Le16 numBlocks;
    Le32 bytesUsed;
    Le32 checksum;
    Le32 flags;
};
static_assert(sizeof(BlockListHeader) == 16);

struct BlockInfo {
    // The target is a volume sector number, whereas bsize counts bytes.
    Le64 bnum;
    Le32 bsize;
    Le32 checksum;
};
static_assert(sizeof(BlockInfo) == 16);

// Without this flag the checksum in each BlockInfo is not looked at.
constexpr uint32_t kBlockListChecksums = 0x1;
constexpr uint64_t kCancelledBlock = ~uint64_t(0);

}  // namespace FsDriver::hfsplus
