// Where a partition of the old layout (a snapshot taken before the change)
// lies on the new layout of a computer.  A partition that stayed in place
// keeps its identifier; a restored copy carries the old partition's
// identifier as its origin, and several copies may exist.
#pragma once

#include <memory>

#include "os_inspection/model.h"

namespace qzv {

enum class partition_mapping_kind {
    kSamePartition,   // the partition with the old identifier
    kRestoredCopy,    // a partition whose origin is the old identifier
};

// The new partition, or null.  Among several restored copies the one that is
// `preferred_partition` wins, then the first on `preferred_disk`, then the
// first found; either preference may be null.
std::unique_ptr<partition_info> map_partition_to_layout(const computer_info& new_computer,
                                                        const partition_info& old_partition,
                                                        partition_mapping_kind kind,
                                                        const partition_info* preferred_partition,
                                                        const disk_info* preferred_disk);

}  // namespace qzv
