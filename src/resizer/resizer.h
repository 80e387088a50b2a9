// What the resizer layer offers the file-system drivers: the query that
// answers a processor value for a partition record (for ext3 and ext4: a
// device with the journal applied).
#pragma once

#include <cstdint>

#include "common/error.h"
#include "resizer/records.h"

namespace resizer {

// Candidate-kind bits of the journal-recovery query.
enum JournalKindBits : uint32_t {
    kKindExt3 = 0x10,
    kKindExt4 = 0x20,
};

// For ext3/ext4 (candidate kinds 0x30): reads the journal of the volume
// [startSector, startSector + sectorCount) of `info.disk` and answers a new
// Ext3BlockRemapDisk (the caller owns it) through `value`, or 0 when the
// journal holds nothing to replay.  A journal it cannot replay exactly
// (external, unknown incompatible features, damaged) gives an error.
void QueryProcessorValue(Common::Error& error, const PartitionInfo& info, uintptr_t& value);

}  // namespace resizer
