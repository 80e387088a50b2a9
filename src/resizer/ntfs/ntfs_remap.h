// The planning state of an NTFS resize that says where every used source
// cluster goes: the used clusters packed in order into the target, an
// optional in-place zone whose clusters keep their physical sectors when
// source and target share a disk, and the cursors that hand out new target
// clusters.  Clusters are counted through the 128-bit group counts of a
// counted bitmap, so one lookup never scans the whole bitmap.
#pragma once

#include <cstdint>

#include "resizer/bits.h"

namespace resizer {

// A counted bitmap of clusters seen as `factor` sub-clusters each (a
// sub-cluster is used when its cluster is).  All positions are sub-clusters.
class SplitCountedBitmap {
public:
    void Bind(const CountedBitmap* counted, const Bitmap* bits, uint32_t factor);

    // Used sub-clusters in [from, to), `to` limited to the bitmap's end.
    uint32_t Count(uint32_t from, uint32_t to) const;
    // The n-th (from 0) used sub-cluster at or after `from` and before `to`; kNone32 when none.
    uint32_t FindNth(uint32_t from, uint32_t n, uint32_t to) const;
    // The n-th (from 0) free sub-cluster at or after `from`; those past the end are free.
    uint32_t FindNthClear(uint32_t from, uint32_t n) const;

private:
    bool Used(uint32_t cluster) const { return bits_->Test(cluster); }
    const CountedBitmap* counted_ = nullptr;
    const Bitmap* bits_ = nullptr;
    uint32_t factor_ = 1;
};

// The source processor's part of a resize plan (numbers in sub-clusters of
// the source unless said otherwise; the target's zone ends in its own clusters).
struct NtfsRemapPlan {
    CountedBitmap used;              // over the clusters to move
    SplitCountedBitmap subClusters;
    uint32_t splitFactor = 1;        // source cluster / target cluster, when not larger
    uint32_t mergeFactor = 1;        // target cluster / source cluster, when larger
    uint32_t dataOrdinals = 0;       // packing ordinals the data uses; the system areas follow
    uint32_t zoneStart = 0;          // the in-place zone [start, end); 0, 0 = none
    uint32_t zoneEnd = 0;
    uint32_t usedBeforeZone = 0;
    uint32_t zoneFill = 0;           // ordinals placed in free clusters inside the zone
    // Target clusters: where new clusters are handed out from.
    uint32_t zoneFillEnd = 0;
    uint32_t writeZoneEnd = 0;
    uint32_t systemEnd = 0;
    // What the zone plan changed in the target, to undo it.
    struct TargetPlacement {
        uint64_t startSector, sectorCount, fsSectors;
        uint32_t hiddenSectors, blockCount, freeBlocks;
    } savedTarget{};
    uint32_t zoneUsed = 0;           // used sub-clusters inside the zone
};

}  // namespace resizer
