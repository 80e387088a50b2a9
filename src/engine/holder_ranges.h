// The regions of a disk that a disk backup copies: its partition-table
// sectors, or the gaps between its partitions.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace Engine {

class Disk;

enum class RangeMode {
    kTableSectors = 0,  // the top-level table's first track, one sector per further table
    kFreeGaps = 1,      // what lies between the partitions
};

struct SectorRange {
    uint64_t start = 0;
    uint64_t length = 0;
};

// The regions of `disk` in disk order; with `skipFirstTrack`, tables that
// lie inside the first track (already in the top-level table's track) are
// left out.  Nothing for a disk without partition tables of its own.
std::optional<std::vector<SectorRange>> CollectHolderRanges(const Disk& disk, RangeMode mode, bool skipFirstTrack);
// The sum of the regions' lengths; 0 when there are none.
uint64_t CountHolderRanges(const Disk& disk, RangeMode mode, bool skipFirstTrack);

}  // namespace Engine
