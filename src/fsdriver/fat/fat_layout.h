// On-disk records of FAT volumes: the boot sector, the FAT32 FSInfo sector,
// the 32-byte directory entry and the long-name entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/layout.h"

namespace FsDriver::Fat {

using Common::Layout::Le16;
using Common::Layout::Le32;

// The fields of the first sector that the driver reads (the FAT12/16 and
// FAT32 forms share the first 0x24 bytes).
struct BootSector {
    uint8_t jump[3];
    uint8_t oemName[8];
    Le16 bytesPerSector;       // not used: the device's sector size counts
    uint8_t sectorsPerCluster;
    Le16 reservedSectors;
    uint8_t fatCount;
    Le16 rootEntryCount;
    Le16 totalSectors16;
    uint8_t media;
    Le16 fatSize16;
    Le16 sectorsPerTrack;
    Le16 headCount;
    Le32 hiddenSectors;
    Le32 totalSectors32;
    // FAT32 from here; FAT12/16 keep the drive number and label at 0x24..
    Le32 fatSize32;
    Le16 extendedFlags;
    Le16 fsVersion;
    Le32 rootCluster;
    Le16 fsInfoSector;
    Le16 backupBootSector;
    uint8_t reserved[12];
    uint8_t driveNumber32;
    uint8_t reserved32;
    uint8_t bootSignature32;
    Le32 volumeId32;
    uint8_t label32[11];
    uint8_t fsType32[8];
};
static_assert(sizeof(BootSector) == 0x5A);
static_assert(offsetof(BootSector, sectorsPerCluster) == 0x0D);
static_assert(offsetof(BootSector, reservedSectors) == 0x0E);
static_assert(offsetof(BootSector, fatCount) == 0x10);
static_assert(offsetof(BootSector, rootEntryCount) == 0x11);
static_assert(offsetof(BootSector, totalSectors16) == 0x13);
static_assert(offsetof(BootSector, fatSize16) == 0x16);
static_assert(offsetof(BootSector, totalSectors32) == 0x20);
static_assert(offsetof(BootSector, fatSize32) == 0x24);
static_assert(offsetof(BootSector, extendedFlags) == 0x28);
static_assert(offsetof(BootSector, fsVersion) == 0x2A);
static_assert(offsetof(BootSector, rootCluster) == 0x2C);
static_assert(offsetof(BootSector, fsInfoSector) == 0x30);
static_assert(offsetof(BootSector, label32) == 0x47);

constexpr size_t kLabel16Offset = 0x2B;     // FAT12/16 boot-sector label
constexpr size_t kLabel32Offset = 0x47;     // FAT32 boot-sector label
constexpr size_t kSignatureOffset = 0x1FE;
constexpr uint16_t kBootSignature = 0xAA55;
constexpr uint16_t kMirroringOff = 0x80;     // FAT32 extended flags bit 7
constexpr uint16_t kActiveFatMask = 0x0F;

struct FsInfoSector {
    Le32 leadSignature;
    uint8_t reserved1[480];
    Le32 structSignature;
    Le32 freeCount;
    Le32 nextFree;              // neither read nor written
    uint8_t reserved2[14];
    Le16 trailSignature;
};
static_assert(sizeof(FsInfoSector) == 512);
static_assert(offsetof(FsInfoSector, structSignature) == 0x1E4);
static_assert(offsetof(FsInfoSector, freeCount) == 0x1E8);
static_assert(offsetof(FsInfoSector, trailSignature) == 0x1FE);
constexpr uint32_t kFsInfoLead = 0x41615252;
constexpr uint32_t kFsInfoStruct = 0x61417272;

// Attribute bits of a directory entry.
enum Attribute : uint8_t {
    kAttrReadOnly = 0x01,
    kAttrHidden = 0x02,
    kAttrSystem = 0x04,
    kAttrVolume = 0x08,
    kAttrDirectory = 0x10,
    kAttrArchive = 0x20,
    kAttrLongName = 0x0F,
};
// Case flags of a short entry (offset 12).
enum CaseFlag : uint8_t {
    kCaseLowerName = 0x08,
    kCaseLowerExtension = 0x10,
};
constexpr uint8_t kEntryEnd = 0x00;
constexpr uint8_t kEntryDeleted = 0xE5;
constexpr uint8_t kEntryKanjiE5 = 0x05;   // a stored first byte that stands for 0xE5

struct DirEntry {
    uint8_t name[11];
    uint8_t attributes;
    uint8_t caseFlags;
    uint8_t creationTenths;     // 10 ms units within the two-second step
    Le16 creationTime;
    Le16 creationDate;
    Le16 accessDate;
    Le16 clusterHigh;
    Le16 writeTime;
    Le16 writeDate;
    Le16 clusterLow;
    Le32 size;
};
static_assert(sizeof(DirEntry) == 32);
static_assert(offsetof(DirEntry, creationTenths) == 13);
static_assert(offsetof(DirEntry, clusterHigh) == 20);
static_assert(offsetof(DirEntry, writeTime) == 22);
static_assert(offsetof(DirEntry, clusterLow) == 26);
static_assert(offsetof(DirEntry, size) == 28);

struct LongNameEntry {
    uint8_t ordinal;
    Le16 chars1[5];
    uint8_t attributes;
    uint8_t type;
    uint8_t checksum;
    Le16 chars2[6];
    Le16 firstCluster;
    Le16 chars3[2];
};
static_assert(sizeof(LongNameEntry) == 32);
static_assert(offsetof(LongNameEntry, attributes) == 11);
static_assert(offsetof(LongNameEntry, checksum) == 13);
static_assert(offsetof(LongNameEntry, chars2) == 14);
static_assert(offsetof(LongNameEntry, firstCluster) == 26);
static_assert(offsetof(LongNameEntry, chars3) == 28);
constexpr uint8_t kLastLongEntry = 0x40;
constexpr size_t kCharsPerLongEntry = 13;
constexpr size_t kMaxLongEntries = 20;
constexpr size_t kMaxLongName = 255;

}  // namespace FsDriver::Fat
