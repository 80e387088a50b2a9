// The two records in which disks and partitions are described to a backup
// client and read back from a backup archive: the 656-byte disk description
// and the 688-byte partition record.  Both cross the boundary to code that
// is not ours (the client's backup object, an archive), so they are declared
// byte for byte, little-endian, with no host padding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/layout.h"

namespace Engine {

// The geometry of a disk as the records carry it.
struct GeometryRecord {
    uint8_t sectorsPerTrack;
    uint8_t lastHead;
    uint8_t reserved[6];
    Common::Layout::Le64 cylinders;
};
static_assert(sizeof(GeometryRecord) == 16);
static_assert(offsetof(GeometryRecord, cylinders) == 8);

constexpr size_t kDiskModelBytes = 64;
constexpr size_t kDiskNameUnits = 256;

struct DiskDescription {
    Common::Layout::Le32 position;      // 1-based place in the computer's disk list (archive: its number)
    uint8_t reserved0[4];
    Common::Layout::Le64 lastSector;
    GeometryRecord geometry;
    Common::Layout::Le32 sectorSize;
    uint8_t biosPresent;
    uint8_t biosNumber;
    uint8_t reserved1[2];
    Common::Layout::Le32 busType;
    Common::Layout::Le32 busWords[3];
    char model[kDiskModelBytes];        // zero-terminated
    Common::Layout::Le32 clientValue;   // the client word of the disk's computer
    Common::Layout::Le16 deviceName[kDiskNameUnits];  // UTF-16, zero-terminated
    uint8_t reserved2[4];
    Common::Layout::Le64 tableSize;     // sectors of partition-table areas in an archive
    uint8_t noTable;
    uint8_t reserved3[7];
};
static_assert(sizeof(DiskDescription) == 656);
static_assert(offsetof(DiskDescription, lastSector) == 8);
static_assert(offsetof(DiskDescription, geometry) == 16);
static_assert(offsetof(DiskDescription, sectorSize) == 32);
static_assert(offsetof(DiskDescription, biosPresent) == 36);
static_assert(offsetof(DiskDescription, biosNumber) == 37);
static_assert(offsetof(DiskDescription, busType) == 40);
static_assert(offsetof(DiskDescription, busWords) == 44);
static_assert(offsetof(DiskDescription, model) == 56);
static_assert(offsetof(DiskDescription, clientValue) == 120);
static_assert(offsetof(DiskDescription, deviceName) == 124);
static_assert(offsetof(DiskDescription, tableSize) == 640);
static_assert(offsetof(DiskDescription, noTable) == 648);

constexpr size_t kPartitionLabelUnits = 256;
constexpr int kRecordViewCount = 9;

enum PartitionRecordKind : uint8_t {
    kRecordGpt = 0x08,
    kRecordDynamicVolume = 0x10,
    kRecordComposite = 0x20,
};

// One member of a volume spread over disks (the group table of a dynamic
// volume's record).
struct VolumeMemberRecord {
    Common::Layout::Le64 start;
    Common::Layout::Le64 length;
    Common::Layout::Le32 driveKey;
    uint8_t reserved[4];
};
static_assert(sizeof(VolumeMemberRecord) == 24);

struct HolderPartitionRecord {
    uint8_t sizedBackup;                // the backup carries the partition's length (level 2 and up)
    uint8_t kindFlags;                  // PartitionRecordKind
    uint8_t primary;
    uint8_t active;
    Common::Layout::Le32 restoreCode;
    uint8_t type;
    uint8_t viewLetters[kRecordViewCount];
    uint8_t reserved0[2];
    Common::Layout::Le32 numbers[3];
    uint8_t volumeGuid[16];
    Common::Layout::Le16 label[kPartitionLabelUnits];  // UTF-16, zero-terminated
    // From here the holder's own part.
    Common::Layout::Le32 tableMember;   // non-zero: the partition has a table entry
    Common::Layout::Le32 volumeType;
    Common::Layout::Le32 volumeState;
    Common::Layout::Le32 volumeFlags;
    Common::Layout::Le32 groupCount;
    uint8_t reserved1[4];
    Common::Layout::Le64 groupTable;    // address of the group table in memory; 0 none
    uint8_t reserved2[96];
};
static_assert(sizeof(HolderPartitionRecord) == 688);
static_assert(offsetof(HolderPartitionRecord, primary) == 2);
static_assert(offsetof(HolderPartitionRecord, active) == 3);
static_assert(offsetof(HolderPartitionRecord, restoreCode) == 4);
static_assert(offsetof(HolderPartitionRecord, type) == 8);
static_assert(offsetof(HolderPartitionRecord, viewLetters) == 9);
static_assert(offsetof(HolderPartitionRecord, numbers) == 20);
static_assert(offsetof(HolderPartitionRecord, volumeGuid) == 32);
static_assert(offsetof(HolderPartitionRecord, label) == 48);
static_assert(offsetof(HolderPartitionRecord, tableMember) == 560);
static_assert(offsetof(HolderPartitionRecord, groupTable) == 584);

}  // namespace Engine
