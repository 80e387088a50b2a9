// On-disk records of XFS version 4 (the superblock, the allocation group's
// free-space header and free list, the short-form free-space B-tree block)
// as the XFS filesystem structure documentation describes them.  All
// integers are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/layout.h"

namespace resizer::xfs {

using Common::Layout::Be16;
using Common::Layout::Be32;
using Common::Layout::Be64;

constexpr uint32_t kSuperMagic = 0x58465342;   // "XFSB"
constexpr uint32_t kAgfMagic = 0x58414746;     // "XAGF"
constexpr uint32_t kBnoMagic = 0x41425442;     // "ABTB"
constexpr uint16_t kVersionNumberMask = 0x000F;
constexpr uint16_t kVersionSharedBit = 0x0200;

struct Superblock {
    Be32 magic;
    Be32 blockSize;
    Be64 dataBlocks;
    Be64 realtimeBlocks;
    Be64 realtimeExtents;
    uint8_t uuid[16];
    Be64 logStart;
    Be64 rootInode;
    Be64 rbmInode;
    Be64 rsumInode;
    Be32 realtimeExtentSize;
    Be32 agBlocks;
    Be32 agCount;
    Be32 rbmBlocks;
    Be32 logBlocks;
    Be16 versionNumber;
    Be16 sectorSize;
    Be16 inodeSize;
    Be16 inodesPerBlock;
    char name[12];
    uint8_t blockLog;
    uint8_t sectorLog;
    uint8_t inodeLog;
    uint8_t inodesPerBlockLog;
    uint8_t agBlocksLog;
    uint8_t realtimeExtentsLog;
    uint8_t inProgress;
    uint8_t inodeMaxPercent;
    Be64 inodeCount;
    Be64 freeInodes;
    Be64 freeDataBlocks;
    Be64 freeRealtimeExtents;
    Be64 userQuotaInode;
    Be64 groupQuotaInode;
    Be16 quotaFlags;
    uint8_t flags;
    uint8_t sharedVersion;
};
static_assert(sizeof(Superblock) == 180);
static_assert(offsetof(Superblock, logStart) == 48 && offsetof(Superblock, realtimeExtentSize) == 80);
static_assert(offsetof(Superblock, logBlocks) == 96 && offsetof(Superblock, versionNumber) == 100);
static_assert(offsetof(Superblock, name) == 108 && offsetof(Superblock, agBlocksLog) == 124);
static_assert(offsetof(Superblock, inodeMaxPercent) == 127 && offsetof(Superblock, freeDataBlocks) == 144);
static_assert(offsetof(Superblock, sharedVersion) == 179);

constexpr uint32_t kNameOffset = offsetof(Superblock, name);
constexpr uint32_t kNameBytes = 12;

struct Agf {
    Be32 magic;
    Be32 version;
    Be32 sequence;         // the group's number
    Be32 length;           // blocks in the group
    Be32 bnoRoot;
    Be32 cntRoot;
    Be32 spare0;
    Be32 bnoLevel;
    Be32 cntLevel;
    Be32 spare1;
    Be32 flFirst;
    Be32 flLast;
    Be32 flCount;
    Be32 freeBlocks;
    Be32 longest;
};
static_assert(sizeof(Agf) == 60);

struct ShortBtreeBlock {
    Be32 magic;
    Be16 level;
    Be16 records;
    Be32 left;
    Be32 right;
};
static_assert(sizeof(ShortBtreeBlock) == 16);

struct FreeExtent {
    Be32 start;
    Be32 count;
};
static_assert(sizeof(FreeExtent) == 8);

// The log: 512-byte basic blocks written in cycles around the log.  A
// record starts with this header (its first words in its first block);
// every other block of the log starts with the number of the cycle that
// last wrote it.
constexpr uint32_t kLogBlockBytes = 512;
constexpr uint32_t kLogRecordMagic = 0xFEEDBABE;
constexpr uint32_t kLogVersion2 = 0x2;
constexpr uint32_t kLogHeaderCycleBytes = 32768;   // record bytes one header block covers
constexpr uint8_t kLogUnmountFlag = 0x20;          // the operation of a clean unmount

struct LogRecordHeader {
    Be32 magic;
    Be32 cycle;
    Be32 version;
    Be32 length;          // bytes of the record's data
    Be64 lsn;
    Be64 tailLsn;
    Be32 crc;
    Be32 previousBlock;
    Be32 operations;
    Be32 cycleData[64];
    Be32 format;
    uint8_t fsUuid[16];
    Be32 size;            // the log buffer's size (version 2)
};
static_assert(sizeof(LogRecordHeader) == 324);
static_assert(offsetof(LogRecordHeader, operations) == 40 && offsetof(LogRecordHeader, size) == 320);

// The header of an operation in a record's data; its first word lies where
// the block's cycle number is stored.
struct LogOperationHeader {
    Be32 transaction;
    Be32 length;
    uint8_t client;
    uint8_t flags;
    Be16 reserved;
};
static_assert(sizeof(LogOperationHeader) == 12);

}  // namespace resizer::xfs
