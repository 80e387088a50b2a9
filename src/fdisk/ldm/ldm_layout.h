// On-disk form of a dynamic disk's private region: the PRIVHEAD (the disk's
// identity and the map of the region), the TOCBLOCK (table of contents), the
// VMDB (header of the record area) and the 128-byte VBLK slots that follow
// it.  Every integer is big-endian; the sector is 512 bytes whatever the
// disk reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/layout.h"

namespace Fdisk {
namespace LdmLayout {

using Common::Layout::Be16;
using Common::Layout::Be32;
using Common::Layout::Be64;

constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kSlotBytes = 128;
constexpr uint32_t kSlotsPerSector = kSectorBytes / kSlotBytes;
constexpr uint32_t kFirstRecordSlot = 4;   // slots 0 to 3 are the VMDB sector
constexpr uint64_t kMbrPrivHeadSector = 6;
// TOCBLOCK copies, relative to the private region start, in reading order.
constexpr uint64_t kTocOffsets[4] = {1, 2, 2046, 2045};

// GPT partition types of a dynamic disk (text form).
constexpr const char* kLdmDataType = "AF9B60A0-1431-4F62-BC68-3311714A69AD";
constexpr const char* kLdmMetadataType = "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3";
constexpr uint8_t kLdmMbrType = 0x42;

struct PrivHead {
    char magic[8];               // "PRIVHEAD"
    uint8_t zero[2];
    Be16 checksum;               // byte sum with these two bytes counted as 0
    Be16 versionMajor;           // 2
    Be16 versionMinor;           // 11 or 12
    Be64 timestamp;              // FILETIME
    Be64 sequence;               // database sequence number
    Be64 endCopyOffset;          // end-of-region copy, from the private start
    Be64 middleCopyOffset;       // middle copy, from the private start
    char diskGuid[64];
    char hostGuid[64];
    char groupGuid[64];
    char groupName[31];
    Be32 bytesPerSector;
    uint8_t reserved1[8];
    Be64 publicStart;
    Be64 publicLength;
    Be64 privateStart;
    Be64 privateLength;
    Be64 tocFirst;               // 2
    Be64 tocSecond;              // 2045
    Be32 tocCount1;
    Be32 tocCount2;
    Be64 configSize;
    Be64 logSize;
    uint8_t rest[kSectorBytes - 0x163];
};
static_assert(sizeof(PrivHead) == kSectorBytes, "one sector");
static_assert(offsetof(PrivHead, checksum) == 0x0A, "checksum");
static_assert(offsetof(PrivHead, timestamp) == 0x10, "timestamp");
static_assert(offsetof(PrivHead, endCopyOffset) == 0x20, "end copy");
static_assert(offsetof(PrivHead, diskGuid) == 0x30, "disk GUID");
static_assert(offsetof(PrivHead, hostGuid) == 0x70, "host GUID");
static_assert(offsetof(PrivHead, groupGuid) == 0xB0, "group GUID");
static_assert(offsetof(PrivHead, groupName) == 0xF0, "group name");
static_assert(offsetof(PrivHead, bytesPerSector) == 0x10F, "sector size");
static_assert(offsetof(PrivHead, publicStart) == 0x11B, "public start");
static_assert(offsetof(PrivHead, privateStart) == 0x12B, "private start");
static_assert(offsetof(PrivHead, privateLength) == 0x133, "private length");
static_assert(offsetof(PrivHead, configSize) == 0x153, "config size");
static_assert(offsetof(PrivHead, logSize) == 0x15B, "log size");
static_assert(Common::Layout::kIsRecord<PrivHead>, "plain bytes");

struct TocEntry {
    uint8_t zero1[2];
    char name[8];                // "config" or "log", NUL-padded
    uint8_t zero2[2];
    Be64 start;                  // relative to the private start
    Be64 size;
    uint8_t tail[6];             // 00 06 00 01 00 00
};
static_assert(sizeof(TocEntry) == 0x22, "34 bytes");

struct TocBlock {
    char magic[8];               // "TOCBLOCK"
    uint8_t zero[2];
    Be16 checksum;
    Be64 sequence;
    uint8_t reserved[0x22 - 0x14];
    TocEntry entries[2];
    uint8_t rest[kSectorBytes - 0x66];
};
static_assert(sizeof(TocBlock) == kSectorBytes, "one sector");
static_assert(offsetof(TocBlock, sequence) == 0x0C, "sequence");
static_assert(offsetof(TocBlock, entries) == 0x22, "entries");
static_assert(Common::Layout::kIsRecord<TocBlock>, "plain bytes");

struct Vmdb {
    char magic[4];               // "VMDB"
    Be32 lastSlot;               // highest VBLK slot number
    Be32 slotBytes;              // 128
    Be32 firstSlotOffset;        // 512
    Be16 state;                  // 1: consistent
    Be16 versionMajor;           // 4
    Be16 versionMinor;           // 10
    char groupName[31];
    char groupGuid[64];
    Be64 commitId1;
    Be64 commitId2;
    Be32 volumeCount2;
    Be32 plexCount2;
    Be32 subdiskCount2;
    Be32 diskCount;
    uint8_t reserved1[12];
    Be32 volumeCount1;
    Be32 plexCount1;
    Be32 subdiskCount1;
    uint8_t reserved2[16];
    Be64 timestamp;              // FILETIME of the last store
    uint8_t rest[kSectorBytes - 0xC5];
};
static_assert(sizeof(Vmdb) == kSectorBytes, "one sector");
static_assert(offsetof(Vmdb, state) == 0x10, "state");
static_assert(offsetof(Vmdb, groupGuid) == 0x35, "group GUID");
static_assert(offsetof(Vmdb, commitId1) == 0x75, "commit id");
static_assert(offsetof(Vmdb, volumeCount2) == 0x85, "counts");
static_assert(offsetof(Vmdb, volumeCount1) == 0xA1, "counts");
static_assert(offsetof(Vmdb, timestamp) == 0xBD, "timestamp");
static_assert(Common::Layout::kIsRecord<Vmdb>, "plain bytes");

// The header of every 128-byte slot.
struct VblkHeader {
    char magic[4];               // "VBLK"
    Be32 slot;                   // the slot's own number
    Be32 group;                  // record group number, shared by a record's blocks
    Be16 fragment;               // number of this block within its record
    Be16 fragmentCount;          // blocks of the record; 0: empty slot
};
static_assert(sizeof(VblkHeader) == 16, "16 bytes");

// The record header after the block header of a record's first block.
struct RecordHeader {
    Be16 status;                 // 0: live
    uint8_t flags;               // optional fields present
    uint8_t kindVersion;         // version << 4 | kind
    Be32 bodyLength;
};
static_assert(sizeof(RecordHeader) == 8, "8 bytes");
constexpr uint32_t kRecordHeaderOffset = 0x10;
constexpr uint32_t kBodyOffset = 0x18;

// The 16-bit byte sum of a header sector with bytes 0x0A and 0x0B counted
// as zero.
uint16_t HeaderChecksum(const uint8_t* sector);

// The text form of a binary GUID stored with its first three fields
// little-endian: lower-case, bytes 3 2 1 0 - 5 4 - 7 6 - 8 9 - 10..15.
std::string GuidText(const uint8_t guid[16]);

// A NUL-padded text field as a string (stops at the first NUL).
std::string FieldText(const char* field, size_t width);

}  // namespace LdmLayout
}  // namespace Fdisk
