// The expected time of a recorded change: sector counts taken from the
// pictures of the partitions before and after it, timed by the transfer
// rates of their disks.  The commit weighs its steps with it.
#pragma once

#include <cstdint>

#include "da_api/state/da_records.h"

namespace DaApi {

// The caller's values besides the pictures: the 64-bit size and the two
// extra words of the record, and the backup loop's rate (bytes per second;
// 0 counts as 1).
struct WorkEstimateValues {
    uint64_t size = 0;
    uint32_t wordA = 0;
    uint32_t wordB = 0;
    uint64_t loopRate = 0;
};

// Milliseconds a change of command `kind` takes, at least 1.  `before`,
// `after` and `other` may be null (they count as empty partitions on a disk
// of 512-byte sectors at rate 1).  Never divides by zero and never wraps:
// a rate of 0 counts as 1, and so does free space of 0 where a size is
// divided by it; products and sums stop at the largest value.
uint64_t EstimateWorkMilliseconds(uint32_t kind, const HolderImage* before, const HolderImage* after,
                                  const HolderImage* other, const WorkEstimateValues& values);

}  // namespace DaApi
