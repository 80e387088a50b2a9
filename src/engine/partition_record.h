// A partition record as holders and backup archives hand it over: the
// 688-byte record of backup_records.h and, for a dynamic or composite
// volume, the group table it counts; and the buffer of a 656-byte disk
// description.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/layout.h"
#include "engine/backup_records.h"

namespace Engine {

// One member of a dynamic volume's group (a plex): a range of one disk.
struct VolumeGroupMember {
    uint64_t start = 0;
    uint64_t length = 0;
    uint32_t driveKey = 0;  // the member disk's position among its archive point's disks
};

struct VolumeGroup {
    std::vector<VolumeGroupMember> members;
};

// The record with its group table.  The record's group-table address stays
// 0: the table travels in `groups`.
struct PartitionRecordWithGroups {
    HolderPartitionRecord record{};
    std::vector<VolumeGroup> groups;

    // Whether the kind flags say the record carries a group table.
    bool HasGroupTable() const;
    void Clear();
};

// Copies the record whole; the group table only when the kind flags say it
// belongs to the record.
void CopyPartitionRecord(PartitionRecordWithGroups& to, const PartitionRecordWithGroups& from);

using DiskDescriptionBuffer = std::array<uint8_t, sizeof(DiskDescription)>;

// Text of a terminated UTF-16 field (at most `units` characters).
std::u16string TerminatedUtf16(const Common::Layout::Le16* field, size_t units);

}  // namespace Engine
