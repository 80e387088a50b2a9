// The 688-byte partition record that holders describe themselves with and
// that a backup archive keeps for each partition image, and the 656-byte
// disk description of a disk image.  Both are exchanged with the engine's
// clients as byte buffers; these are their layouts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/layout.h"

namespace Engine {

// Kind flags of a partition record.
enum PartitionRecordKind : uint32_t {
    kRecordGpt = 0x8,
    kRecordDynamicVolume = 0x10,
    kRecordComposite = 0x20,
};

struct HolderPartitionRecordLayout {
    uint8_t levelAboveOne;            // 0: backup level above 1
    uint8_t reserved1;
    uint8_t primary;                  // 2
    uint8_t active;                   // 3
    Common::Layout::Le32 restoreCode; // 4
    uint8_t type;                     // 8
    uint8_t viewLetters[9];           // 9: views 0..8
    uint8_t reserved18[2];
    Common::Layout::Le32 numbers[3];  // 20: numbers of schemes 0..2
    uint8_t volumeGuid[16];           // 32
    Common::Layout::Le16 label[256];  // 48: UTF-16, terminated
    // What the holder itself fills behind the described part.
    Common::Layout::Le32 kindFlags;   // 560
    Common::Layout::Le32 tableMember; // 564: non-zero when the partition is an entry of a table
    Common::Layout::Le32 volumeType;  // 568
    Common::Layout::Le32 volumeState; // 572
    Common::Layout::Le32 volumeFlags; // 576
    Common::Layout::Le32 viewValues[9];  // 580
    Common::Layout::Le32 groupCount;  // 616: groups of the group table that travels with the record
    uint8_t reserved620[68];
};
static_assert(sizeof(HolderPartitionRecordLayout) == 688);
static_assert(offsetof(HolderPartitionRecordLayout, restoreCode) == 4);
static_assert(offsetof(HolderPartitionRecordLayout, viewLetters) == 9);
static_assert(offsetof(HolderPartitionRecordLayout, numbers) == 20);
static_assert(offsetof(HolderPartitionRecordLayout, volumeGuid) == 32);
static_assert(offsetof(HolderPartitionRecordLayout, label) == 48);
static_assert(offsetof(HolderPartitionRecordLayout, kindFlags) == 560);
static_assert(offsetof(HolderPartitionRecordLayout, groupCount) == 616);

constexpr size_t kPartitionRecordSize = sizeof(HolderPartitionRecordLayout);

// One member of a dynamic volume's group (a plex): a range of one disk.
struct VolumeGroupMember {
    uint64_t start = 0;
    uint64_t length = 0;
    uint32_t driveKey = 0;  // the member disk's position among its archive point's disks
};

struct VolumeGroup {
    std::vector<VolumeGroupMember> members;
};

// A partition record as it is handed over: the record's bytes and the group
// table of a dynamic or composite volume (its deep part).
struct HolderPartitionRecord {
    std::array<uint8_t, kPartitionRecordSize> bytes{};
    std::vector<VolumeGroup> groups;

    bool HasGroupTable() const;
    // The decoded fixed part; zero when the bytes are short (never: they are not).
    HolderPartitionRecordLayout Fields() const;
    void Clear();
};

// Copies the record whole; the group table only when the kind flags say it
// belongs to the record.
void CopyHolderPartitionRecord(HolderPartitionRecord& to, const HolderPartitionRecord& from);
void FreeHolderPartitionRecord(HolderPartitionRecord& record);

// The disk description of a disk image (656 bytes).
struct DiskDescriptionLayout {
    Common::Layout::Le32 diskNumber;   // 0: the disk's number inside its archive point
    uint8_t reserved4[4];
    Common::Layout::Le64 lastSector;   // 8
    // 16: the geometry as the disk keeps it: sectors per track, highest
    // head, the 64-bit cylinder value in two words (low first).
    Common::Layout::Le32 sectorsPerTrack;
    Common::Layout::Le32 highestHead;
    Common::Layout::Le32 cylinderLow;
    Common::Layout::Le32 cylinderHigh;
    Common::Layout::Le32 sectorSize;   // 32
    uint8_t biosPresent;               // 36
    uint8_t bios;                      // 37
    uint8_t reserved38[2];
    Common::Layout::Le32 busType;      // 40
    Common::Layout::Le32 busA;         // 44
    Common::Layout::Le32 busB;         // 48
    Common::Layout::Le32 busC;         // 52
    char model[64];                    // 56
    Common::Layout::Le32 clientValue;  // 120
    Common::Layout::Le16 deviceName[256];  // 124: UTF-16, terminated
    uint8_t reserved636[4];
    Common::Layout::Le64 tableSize;    // 640: bytes of partition-table areas kept
    uint8_t noTable;                   // 648
    uint8_t reserved649[7];
};
static_assert(sizeof(DiskDescriptionLayout) == 656);
static_assert(offsetof(DiskDescriptionLayout, lastSector) == 8);
static_assert(offsetof(DiskDescriptionLayout, sectorsPerTrack) == 16);
static_assert(offsetof(DiskDescriptionLayout, sectorSize) == 32);
static_assert(offsetof(DiskDescriptionLayout, biosPresent) == 36);
static_assert(offsetof(DiskDescriptionLayout, busType) == 40);
static_assert(offsetof(DiskDescriptionLayout, model) == 56);
static_assert(offsetof(DiskDescriptionLayout, clientValue) == 120);
static_assert(offsetof(DiskDescriptionLayout, deviceName) == 124);
static_assert(offsetof(DiskDescriptionLayout, tableSize) == 640);
static_assert(offsetof(DiskDescriptionLayout, noTable) == 648);

constexpr size_t kDiskDescriptionSize = sizeof(DiskDescriptionLayout);
using DiskDescriptionBuffer = std::array<uint8_t, kDiskDescriptionSize>;

// Text of a terminated UTF-16 field (at most `units` characters).
std::u16string TerminatedUtf16(const Common::Layout::Le16* field, size_t units);

}  // namespace Engine
