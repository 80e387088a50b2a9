// Operations on the partition tree: create, delete, activate, entry edits
// and the boot-record info kept consistent with the partitions.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "engine/boot_info.h"

namespace Engine {

class Holder;
class PartitionHolder;
class PlainDisk;
class TableHolder;
class VolHandler;

// A partition's identity carried over a delete and a re-create.
struct HolderIdentity {
    uint32_t id = 0;            // 0 asks for a new id
    uint8_t letter = 0;
    bool keepVolume = false;
    uint32_t fileSystemCode = 0;
    VolHandler* handler = nullptr;  // one reference

    void Clear();
    // Drops the reference to the handler.
    void Release();
};

// Creates a partition at `start` (`gap` sectors behind its new extended
// boot record for a logical partition; the start itself for a primary).
// None when there is no room, or when a value does not fit the 32-bit entry
// fields (then neither the tree nor the disk changes).  With `writeNow` the
// tables are written; a failed write comes back in `error` (the partition
// stays in the model, which is read again after the acceptance).
PartitionHolder* CreateHolder(uint64_t start, uint64_t gap, uint64_t count, bool primary, PlainDisk* disk,
                              uint8_t type, HolderIdentity* identity, bool writeNow, uint32_t slotIndex,
                              Common::Error* error = nullptr);

// Deletes a partition (the holder is freed).
Common::Error DeletePartition(PartitionHolder* partition, bool writeNow, bool closeVolume, HolderIdentity* identityOut,
                              bool clearBootInfo);

// Makes a primary partition the only active entry of the MBR.
Common::Error MakeActive(Holder* partition, bool writeNow);

Common::Error SetRestoreCode(Holder* holder, uint32_t code, bool write);
Common::Error SetHolderType(Holder* holder, uint8_t type, bool write);
// Moves the holder's entry to slot `index` of its table (the entries in
// the way shift toward a free slot); refreshes, and writes with `write`.
Common::Error MoveHolderEntry(Holder* holder, uint32_t index, bool write);
// Frees slot `index` of the table by shifting used entries toward a free one.
void MakeEntryRoom(TableHolder* table, uint32_t index);

// A disk's boot-record pointer as one edit: `set` when the disk's info
// block points into the holder's range.  Kind 0 looks at the computer's
// boot disk and expects the BIOS number of the holder's disk as drive;
// kind 1 looks at the holder's own disk (none when that is the 0x80 disk)
// and expects drive 0x80.
struct BootInfoEdit {
    PlainDisk* disk = nullptr;
    bool set = false;
};
BootInfoEdit FillBootInfoEdit(const Holder& holder, int kind);
// Makes `info` the disk's boot-record info with the standard boot code
// marked for installation, and writes the disk's MBR through the
// computer's change pass (into `renderBuffer` instead when given).
Common::Error ApplyBootInfo(PlainDisk& disk, const BootRecordInfo& info, uint8_t* renderBuffer);
// The record alone: the disk keeps `info` (standard boot code marked for
// installation) and nothing is written now; its MBR carries the info from
// the next time that table is written.
void SetBootInfoRecord(PlainDisk& disk, const BootRecordInfo& info);

// Whether the boot disk's info block points into the holder.
bool CheckHolderRange(const Holder& holder);
// The boot disk's info block when it points into [start, start + length)
// (the holder names the disk whose BIOS number the block must carry).
bool FindBootPointer(const Holder& holder, uint64_t start, uint64_t length, BootRecordInfo* info);
// Removes a boot-record pointer into the partition (boot disk and own disk)
// and marks the standard boot code for installation.
Common::Error ClearBootInfoInHolder(Holder& partition, uint8_t* renderBuffer);

}  // namespace Engine
