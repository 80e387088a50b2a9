// On-disk records of NTFS as the resizer reads and writes them: the boot
// sector, the MFT record header, the resident and non-resident attribute
// headers and the attribute list entry, following the public NTFS format
// documentation (the Linux-NTFS project's on-disk description).  All
// integers are little-endian.  The file-system driver keeps its own field
// accessors; this header stands in the resizer library, below the drivers,
// so that either may declare its records from it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/layout.h"

namespace resizer::ntfs {

using Common::Layout::Le16;
using Common::Layout::Le32;
using Common::Layout::Le64;

constexpr uint32_t kRecordMagic = 0x454C4946;   // "FILE"
constexpr uint32_t kIndexMagic = 0x58444E49;    // "INDX"
constexpr uint32_t kAttrEnd = 0xFFFFFFFF;
constexpr uint32_t kStride = 512;               // update sequence stride

// Attribute types.
constexpr uint32_t kAttrStandardInformation = 0x10;
constexpr uint32_t kAttrList = 0x20;
constexpr uint32_t kAttrFileName = 0x30;
constexpr uint32_t kAttrVolumeName = 0x60;
constexpr uint32_t kAttrVolumeInformation = 0x70;
constexpr uint32_t kAttrData = 0x80;
constexpr uint32_t kAttrIndexRoot = 0x90;
constexpr uint32_t kAttrIndexAllocation = 0xA0;
constexpr uint32_t kAttrBitmap = 0xB0;

// Attribute flags.
constexpr uint16_t kAttrCompressionMask = 0x00FF;
constexpr uint16_t kAttrSparse = 0x8000;
constexpr uint16_t kAttrSizedFlags = 0x80FF;   // flags under which the header carries a compressed size

// Record flags.
constexpr uint16_t kRecordInUse = 0x0001;
constexpr uint16_t kRecordDirectory = 0x0002;

// Well-known records.
constexpr uint32_t kMftRecord = 0;
constexpr uint32_t kMirrorRecord = 1;
constexpr uint32_t kLogFileRecord = 2;
constexpr uint32_t kVolumeRecord = 3;
constexpr uint32_t kRootRecord = 5;
constexpr uint32_t kBitmapRecord = 6;
constexpr uint32_t kBootRecord = 7;
constexpr uint32_t kBadClusterRecord = 8;
constexpr uint32_t kExtendRecord = 11;
constexpr uint32_t kReservedRecords = 16;
// The data attribute of $BadClus that holds the bad clusters.
constexpr char16_t kBadClusterName[] = u"$Bad";

struct BootSector {
    uint8_t jump[3];
    char oemId[8];                // "NTFS    "
    Le16 bytesPerSector;
    uint8_t sectorsPerCluster;
    uint8_t reserved0[7];
    uint8_t mediaDescriptor;
    uint8_t reserved1[2];
    Le32 geometry;                // sectors per track (low 16 bits), heads (high 16 bits)
    Le32 hiddenSectors;
    uint8_t reserved2[8];
    Le64 totalSectors;
    Le64 mftLcn;
    Le64 mirrorLcn;
    uint8_t recordSizeCode;       // signed: clusters, or -log2(bytes)
    uint8_t reserved3[3];
    uint8_t indexSizeCode;
    uint8_t reserved4[3];
    Le64 serialNumber;
    Le32 checksum;
    uint8_t bootCode[426];
    Le16 signature;               // 0xAA55
};
static_assert(sizeof(BootSector) == 512);
static_assert(offsetof(BootSector, bytesPerSector) == 0x0B);
static_assert(offsetof(BootSector, geometry) == 0x18);
static_assert(offsetof(BootSector, hiddenSectors) == 0x1C);
static_assert(offsetof(BootSector, totalSectors) == 0x28);
static_assert(offsetof(BootSector, mftLcn) == 0x30);
static_assert(offsetof(BootSector, mirrorLcn) == 0x38);
static_assert(offsetof(BootSector, recordSizeCode) == 0x40);
static_assert(offsetof(BootSector, indexSizeCode) == 0x44);
static_assert(offsetof(BootSector, serialNumber) == 0x48);
static_assert(offsetof(BootSector, signature) == 0x1FE);

// The header every multi-sector record (MFT record, index block) starts with.
struct MultiSectorHeader {
    Le32 magic;
    Le16 usaOffset;
    Le16 usaCount;                // words: strides + 1
};
static_assert(sizeof(MultiSectorHeader) == 8);

struct RecordHeader {
    MultiSectorHeader multi;
    Le64 logSequence;
    Le16 sequenceNumber;
    Le16 linkCount;
    Le16 firstAttribute;
    Le16 flags;
    Le32 bytesInUse;
    Le32 bytesAllocated;
    Le64 baseReference;
    Le16 nextAttributeId;
    uint8_t reserved[2];
    Le32 recordNumber;            // only when the first attribute lies at 0x30 or later
};
static_assert(sizeof(RecordHeader) == 0x30);
static_assert(offsetof(RecordHeader, sequenceNumber) == 0x10);
static_assert(offsetof(RecordHeader, firstAttribute) == 0x14);
static_assert(offsetof(RecordHeader, bytesInUse) == 0x18);
static_assert(offsetof(RecordHeader, baseReference) == 0x20);
static_assert(offsetof(RecordHeader, recordNumber) == 0x2C);

struct AttrHeader {
    Le32 type;
    Le32 length;
    uint8_t nonResident;
    uint8_t nameLength;           // UTF-16 units
    Le16 nameOffset;
    Le16 flags;
    Le16 id;
};
static_assert(sizeof(AttrHeader) == 0x10);

struct ResidentAttr {
    AttrHeader header;
    Le32 valueLength;
    Le16 valueOffset;
    uint8_t indexedFlag;
    uint8_t reserved;
};
static_assert(sizeof(ResidentAttr) == 0x18);

struct NonResidentAttr {
    AttrHeader header;
    Le64 lowestVcn;
    Le64 highestVcn;
    Le16 pairsOffset;
    uint8_t compressionUnit;      // log2 of clusters
    uint8_t reserved[5];
    Le64 allocatedSize;
    Le64 dataSize;
    Le64 initializedSize;
    // The compressed size (Le64) follows at 0x40 only under kAttrSizedFlags.
};
static_assert(sizeof(NonResidentAttr) == 0x40);
static_assert(offsetof(NonResidentAttr, pairsOffset) == 0x20);
static_assert(offsetof(NonResidentAttr, allocatedSize) == 0x28);
static_assert(offsetof(NonResidentAttr, dataSize) == 0x30);
constexpr uint32_t kNonResidentHeader = 0x40;
constexpr uint32_t kCompressedSizeOffset = 0x40;
constexpr uint32_t kSizedNonResidentHeader = 0x48;

struct AttrListEntry {
    Le32 type;
    Le16 length;
    uint8_t nameLength;
    uint8_t nameOffset;
    Le64 lowestVcn;
    Le64 reference;
    Le16 id;
};
static_assert(sizeof(AttrListEntry) == 0x1A);

// The fixed part of a file-name value; the name follows at 0x42.
struct FileNameValue {
    Le64 parent;
    Le64 times[4];
    Le64 allocatedSize;
    Le64 dataSize;
    Le32 fileAttributes;
    Le32 reparseTag;
    uint8_t nameLength;
    uint8_t nameSpace;            // 0 POSIX, 1 Win32, 2 DOS, 3 Win32 and DOS
};
static_assert(sizeof(FileNameValue) == 0x42);
constexpr uint8_t kNamespaceDos = 2;
// File-name flag of a file that has a file-name index (a directory).
constexpr uint32_t kFileFlagHasIndex = 0x10000000;
// The file-name index of a directory.
constexpr char16_t kDirectoryIndexName[] = u"$I30";

// The volume information value: flags at 0x0A, bit 0 = dirty.
constexpr uint32_t kVolumeInfoMinimum = 12;
constexpr uint32_t kVolumeFlagsOffset = 0x0A;

}  // namespace resizer::ntfs
