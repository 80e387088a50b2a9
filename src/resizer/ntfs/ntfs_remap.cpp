// Turns used source clusters into target cluster numbers and hands out extra target clusters once
// the layout is fixed. BeginRemap comes first, because the other planning methods find the target
// through recordSource and take their factors from remap. PlanInPlaceZone or PlanZoneWithoutFill
// may then set up a zone, recorded in source numbering in remap and in target numbering in
// target->remap; the two must change together. Lookups go from a sub-cluster to an ordinal (its
// rank among the used ones outside the zone) and on to a block, with the relocation applied last.
// SetBitmapWriteRanges needs the final zone, and AllocateTargetBlock then advances the limits it
// set.
#define WZT_SOURCE_ID 0x00F70423
// Where the clusters of an NTFS resize go.  The used source clusters (in
// sub-clusters of the target's size when the clusters shrink) are packed
// in order from target cluster 0: those before the in-place zone keep
// their order, the zone keeps its clusters at their physical sectors and
// lends its free clusters (the zone fill) to the packed clusters behind it,
// the rest follow from the zone's end, and the system areas (MFT bitmap,
// log file, cluster bitmap) come right after the last data ordinal.  One
// function, RemapBlock, answers for the data, the run lists and the new
// MFT run list alike.  Larger target clusters (merge mode) follow the
// merge plan: every used cluster goes to its group's target cluster.
#include <algorithm>

#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

// ---- SplitCountedBitmap ----

void SplitCountedBitmap::Bind(const CountedBitmap* counted, const Bitmap* bits, uint32_t factor) {
    // Both pointers are kept, not copied, so the bitmaps must outlive this view. A factor of 0 is
    // taken as 1, which keeps the divisions below valid.
    counted_ = counted;
    bits_ = bits;
    factor_ = factor ? factor : 1;
}

// Counts used sub-clusters in [from, to) by adding a partial head, a partial tail and the whole
// clusters between. With factor 4, from 6 and to 17, cluster 1 can give 2, cluster 4 can give 1,
// and clusters 2 and 3 give 4 for each used one.
uint32_t SplitCountedBitmap::Count(uint32_t from, uint32_t to) const {
    if (factor_ == 1) return counted_->Count(from, to);
    const uint64_t end = uint64_t(bits_->Bits()) * factor_;
    const uint64_t last = std::min<uint64_t>(to, end);
    // An empty range must leave here, or last - 1 could wrap below zero.
    if (from >= last) return 0;
    const uint32_t f = factor_;
    const uint32_t firstCluster = from / f;
    const uint32_t lastCluster = uint32_t((last - 1) / f);
    // A range inside one cluster would otherwise be counted as both head and tail: 5 to 7 with
    // factor 4 would give 3 + 3 instead of 2.
    if (firstCluster == lastCluster) return Used(firstCluster) ? uint32_t(last - from) : 0;
    uint64_t count = 0;
    uint32_t whole = firstCluster;
    if (from % f) {
        if (Used(firstCluster)) count += f - from % f;
        ++whole;
    }
    const uint32_t wholeEnd = uint32_t(last / f);
    if (last % f && Used(wholeEnd)) count += last % f;
    if (whole < wholeEnd) count += uint64_t(counted_->Count(whole, wholeEnd)) * f;
    return uint32_t(count);
}

// Finds the n-th used sub-cluster, counted from 0, in [from, to), or kNone32. With factor 4, from
// 6 and n 5, a used cluster 1 supplies two and leaves n at 3; if cluster 3 is the next used one,
// the answer is 3 * 4 + 3 = 15. The counted bitmap takes its last two arguments in the other
// order.
uint32_t SplitCountedBitmap::FindNth(uint32_t from, uint32_t n, uint32_t to) const {
    if (factor_ == 1) return counted_->FindNth(from, to, n);
    const uint32_t f = factor_;
    const uint64_t end = std::min<uint64_t>(to, uint64_t(bits_->Bits()) * f);
    if (from >= end) return kNone32;
    uint32_t cluster = from / f;
    if (from % f) {
        if (Used(cluster)) {
            const uint32_t left = f - from % f;
            if (n < left) return from + n < end ? from + n : kNone32;
            n -= left;
        }
        ++cluster;
    }
    // Rounded up so that a cluster cut by the end is still searched; the found sub-cluster may
    // then lie past the end, hence the last test.
    const uint32_t clusterEnd = uint32_t((end + f - 1) / f);
    const uint32_t found = counted_->FindNth(cluster, clusterEnd, n / f);
    if (found == kNone32) return kNone32;
    const uint64_t answer = uint64_t(found) * f + n % f;
    return answer < end ? uint32_t(answer) : kNone32;
}

// The same search for free sub-clusters, with no upper limit passed in, so callers compare the
// result with their own range.
uint32_t SplitCountedBitmap::FindNthClear(uint32_t from, uint32_t n) const {
    if (factor_ == 1) return counted_->FindNthClear(from, n);
    const uint32_t f = factor_;
    uint32_t cluster = from / f;
    if (from % f) {
        if (!Used(cluster)) {
            const uint32_t left = f - from % f;
            if (n < left) return from + n;
            n -= left;
        }
        ++cluster;
    }
    const uint32_t found = counted_->FindNthClear(cluster, n / f);
    if (found == kNone32) return kNone32;
    const uint64_t answer = uint64_t(found) * f + n % f;
    return answer < kNone32 ? uint32_t(answer) : kNone32;
}

// ---- the plan ----

void NTFSProcessor::BeginRemap(NTFSProcessor* target) {
    // Cluster sizes are compared in sectors, and at most one factor exceeds 1: from 8 sectors to 2
    // the split factor is 4, from 8 to 32 the merge factor is 4. Zeroed zone bounds on both sides
    // mean no zone, and OrdinalToBlock then returns the ordinal itself when not merging.
    recordSource = target;
    const uint32_t source = sectorsPerBlock, to = target->sectorsPerBlock;
    remap.splitFactor = to <= source ? source / to : 1;
    remap.mergeFactor = to > source ? to / source : 1;
    remap.used.Build(&blockBitmap);
    remap.subClusters.Bind(&remap.used, &blockBitmap, remap.splitFactor);
    remap.dataOrdinals = target->reqBlocks[0];
    remap.zoneStart = remap.zoneEnd = remap.usedBeforeZone = remap.zoneFill = remap.zoneUsed = 0;
    target->remap.zoneStart = target->remap.zoneEnd = 0;
}

// Places the packed clusters around the zone. With a target zone of 100 to 200 and a zone fill of
// 5, ordinal 99 stays 99, ordinals 100 to 104 take the first five free clusters inside the zone,
// and 105 becomes 200. The relocation is not applied here.
uint32_t NTFSProcessor::OrdinalToBlock(uint32_t ordinal) const {
    const NTFSProcessor* target = recordSource;
    uint32_t block;
    const uint32_t targetZoneStart = target->remap.zoneStart;
    if (remap.mergeFactor > 1) {
        block = OrdinalToBlockMerged(ordinal);
    } else if (ordinal < targetZoneStart) {
        block = ordinal;
    } else {
        const uint32_t k = ordinal - targetZoneStart;
        // The difference of the two zone starts may wrap in 32 bits; added to the sub-cluster
        // number it still gives the right target number.
        if (k < remap.zoneFill) {
            // The k-th free cluster inside the zone, in the target's numbering.
            block = remap.subClusters.FindNthClear(remap.zoneStart, k) + (targetZoneStart - remap.zoneStart);
        } else {
            block = target->remap.zoneEnd + (k - remap.zoneFill);
        }
    }
    if (block >= target->blockCount) RESIZER_INTERNAL(2, "invalid block after remap #1");
    return block;
}

// The sub-cluster must be in use, since the rank of a free one belongs to the next used one and
// two callers would share a target cluster. Behind the zone the rank leaves out the zone's own
// clusters, which take no ordinal.
uint32_t NTFSProcessor::RemapBlock(uint32_t subCluster) const {
    const NTFSProcessor* target = recordSource;
    const uint32_t cluster = subCluster / remap.splitFactor;
    if (!blockBitmap.Test(cluster)) {
        if (cluster >= blockCount) RESIZER_INTERNAL(3, "invalid block in NTFSProcessor::RemapBlock");
        RESIZER_INTERNAL(4, "free block in NTFSProcessor::RemapBlock");
    }
    uint32_t block;
    if (remap.mergeFactor > 1) {
        block = RemapMerged(subCluster);
    } else if (subCluster < remap.zoneStart) {
        block = OrdinalToBlock(remap.subClusters.Count(0, subCluster));
    } else if (subCluster < remap.zoneEnd) {
        block = KeptBlock(subCluster);
    } else {
        block = OrdinalToBlock(remap.subClusters.Count(remap.zoneEnd, subCluster) + remap.usedBeforeZone);
    }
    if (block >= target->blockCount) RESIZER_INTERNAL(6, "invalid block after remap #2");
    // While the relocation tables are empty this is the plain placement; PlanRelocation relies on
    // that and fills them only after its last lookup.
    return relocation.from.empty() ? block : Relocated(block);
}

uint32_t NTFSProcessor::KeptBlock(uint32_t subCluster) const {
    // The same physical sectors in the target's numbering.
    const NTFSProcessor* target = recordSource;
    // The source start is added before the target start is subtracted, so a target that starts
    // later does not wrap the sum. Sub-cluster 100 of 2 sectors, with starts 64 and 60, becomes
    // (200 + 64 - 60) / 2 = 102.
    const uint64_t perCluster = target->sectorsPerBlock;
    return uint32_t((uint64_t(subCluster) * perCluster + startSector - target->startSector) / perCluster);
}

// Returns how many sub-clusters, from this one on, go to consecutive target clusters starting at
// block, so that a caller can treat them as one run. Outside the zone, and when merging, the
// answer is 1.
uint32_t NTFSProcessor::RemapSpan(uint32_t subCluster, uint32_t count, uint32_t& block) const {
    block = RemapBlock(subCluster);
    if (count <= 1 || remap.mergeFactor > 1 || subCluster < remap.zoneStart || subCluster >= remap.zoneEnd) return 1;
    const NTFSProcessor* target = recordSource;
    // Inside the zone a sub-cluster keeps its sectors: the next one is the
    // next target cluster, unless relocated.
    if (KeptBlock(subCluster) != block) return 1;
    uint32_t n = std::min(count, remap.zoneEnd - subCluster);
    n = std::min(n, target->blockCount - block);
    const uint32_t first = subCluster / remap.splitFactor, last = (subCluster + n - 1) / remap.splitFactor;
    if (last > first) {
        // The run must stop at a free cluster, which RemapBlock refuses. With factor 4,
        // sub-cluster 10 and n 10, a free cluster 4 cuts the run to 16 - 10 = 6.
        const uint32_t free = FindNthClearBit(blockBitmap.Data(), first + 1, last + 1, 0);
        if (free <= last) n = std::min(n, free * remap.splitFactor - subCluster);
    }
    if (!relocation.from.empty()) {
        // The run also ends before the next relocated cluster: from block 50 with 53 relocated, at
        // most 3 remain.
        const auto next = std::upper_bound(relocation.from.begin(), relocation.from.end(), block);
        if (next != relocation.from.end() && *next - block < n) n = *next - block;
    }
    return n;
}

// Checks that the records starting at a source cluster stay in one piece in the target. It steps
// by one target cluster's worth of source, and the answer includes the relocation in force at the
// time of the call.
void NTFSProcessor::CheckContiguous(uint32_t first, uint32_t records) const {
    const uint32_t perCluster = recordSource->sectorsPerBlock;
    const uint32_t clusters = uint32_t((uint64_t(records) * recordSectors + perCluster - 1) / perCluster);
    if (clusters < 2) return;
    const uint32_t start = first * remap.splitFactor;
    const uint32_t base = RemapBlock(start);
    for (uint32_t i = 1; i < clusters; ++i)
        if (RemapBlock(start + i * remap.mergeFactor) != base + i)
            RESIZER_THROW_KIND(FullCopyingRequired, 7, kErrResizeImpossible, "Resize impossible");
}

void NTFSProcessor::CheckMftContiguous() const {
    // The boot sector names only the first cluster of the MFT and of its mirror, so the records
    // reached from there without a run list must lie together.
    CheckContiguous(mftLcn, mftHeadRecords);
    CheckContiguous(mirrLcn, mirrRecordCount);
}

// Looks for the largest span both volumes share where clusters can stay on their sectors. Each
// refusal comes before the first assignment to remap or the target, so a false result leaves both
// unchanged.
bool NTFSProcessor::PlanInPlaceZone() {
    NTFSProcessor* target = recordSource;
    if (remap.mergeFactor > 1 || !disk || target->disk != disk) return false;
    const uint32_t perCluster = target->sectorsPerBlock;
    const uint32_t targetAlign = uint32_t(target->startSector % perCluster);
    const uint32_t sourceAlign = uint32_t(startSector % perCluster);
    if (targetAlign != sourceAlign && target->keepStart) return false;
    // Moves the target start up until both cluster grids coincide: with 8 sectors per cluster,
    // source start 63 and target start 64, the shift is 7 and the new start 71.
    const uint32_t shift = (sourceAlign + perCluster - targetAlign) % perCluster;
    if (target->fsSectors <= shift + 1) return false;
    // One sector is held back for the backup boot sector behind the last cluster.
    const uint32_t clusters =
        uint32_t(std::min<uint64_t>((target->fsSectors - shift - 1) / perCluster, kMaxClusters));
    const uint32_t clusterBytes = target->BlockBytes();
    const uint64_t need = uint64_t(target->reqBlocks[0]) + target->logClusters +
                          BitmapClusters(clusters, clusterBytes) + BitmapClusters(recordCount, clusterBytes);
    if (clusters < need) return false;
    // The sectors both volumes cover, past the source's boot area.
    const uint64_t targetStart = target->startSector + shift;
    const uint64_t zoneFrom = std::max<uint64_t>(startSector, targetStart) + uint64_t(sectorsPerBlock) * bootClusters;
    const uint64_t zoneTo = std::min<uint64_t>(targetStart + uint64_t(perCluster) * clusters,
                                               startSector + uint64_t(sectorsPerBlock) * blockCount);
    if (zoneFrom >= zoneTo) return false;
    const uint32_t low = uint32_t((zoneFrom - startSector) / perCluster);
    const uint32_t high = uint32_t((zoneTo - startSector) / perCluster);
    const uint32_t used = remap.subClusters.Count(low, high);
    if (!used) return false;
    // The records the zone could hold must cover the records still to write.
    const uint64_t holdable = uint64_t(used) * perCluster / recordSectors;
    if (holdable < recordCount && CountBits(pendingRecords.Data(), 0, pendingRecords.Bits()) > holdable)
        return false;

    // The zone shrinks to its first and last used sub-clusters, so free ones at its edges do not
    // count as inside it.
    remap.zoneStart = remap.subClusters.FindNth(low, 0, kNone32);
    remap.zoneEnd = remap.subClusters.FindNth(remap.zoneStart, used - 1, kNone32) + 1;
    remap.usedBeforeZone = remap.subClusters.Count(0, remap.zoneStart);
    remap.zoneUsed = used;
    remap.dataOrdinals -= used;
    // Must be taken before the shift below, as UndoInPlaceZone restores from it.
    remap.savedTarget = TargetPlacementNow();
    target->startSector += shift;
    target->hiddenSectors += shift;
    target->sectorCount -= shift;
    target->fsSectors -= shift;
    target->blockCount = clusters;
    target->freeBlocks = uint32_t(clusters - need);
    auto atSameSectors = [&](uint32_t subCluster) {
        return uint32_t((uint64_t(subCluster) * perCluster + startSector - target->startSector) / perCluster);
    };
    // Relies on the target start already being shifted.
    target->remap.zoneStart = atSameSectors(remap.zoneStart);
    target->remap.zoneEnd = atSameSectors(remap.zoneEnd);
    // Free clusters inside the zone may stay empty only as far as the target has free clusters;
    // the rest must take packed data. With 30 free inside and 12 free in the target, the fill is
    // 18.
    const uint32_t freeInside = remap.zoneEnd - remap.zoneStart - used;
    remap.zoneFill = freeInside > target->freeBlocks ? freeInside - target->freeBlocks : 0;
    return true;
}

// Replaces the current zone with one that starts behind the boot area and holds no more free
// clusters than the target can leave empty. It expects both volumes to start at the same sector.
bool NTFSProcessor::PlanZoneWithoutFill() {
    NTFSProcessor* target = recordSource;
    const uint32_t factor = remap.splitFactor;
    const uint32_t spare = target->freeBlocks;
    // The first free cluster the target cannot spare ends the zone.
    uint32_t end = remap.subClusters.FindNthClear(0, spare);
    if (end == kNone32 || uint64_t(end) >= uint64_t(blockCount) * factor)
        RESIZER_INTERNAL(9, "intersection miscalculated");
    const uint32_t boot = bootClusters * factor;
    if (end <= spare + boot) return false;
    // Exactly spare free sub-clusters lie before end, and the boot area counts as fully used. With
    // end 500, spare 10 and boot 4, the zone holds 486 used ones.
    const uint32_t used = end - spare - boot;
    const uint32_t last = remap.subClusters.FindNth(boot, used - 1, kNone32);
    if (last == kNone32) return false;
    // The former zone's clusters get their ordinals back before the new zone's are taken out.
    remap.dataOrdinals += remap.zoneUsed;
    remap.zoneStart = boot;
    remap.zoneEnd = last + 1;
    remap.usedBeforeZone = boot;
    remap.zoneUsed = used;
    remap.dataOrdinals -= used;
    remap.zoneFill = 0;
    // The same start: both numberings agree.
    target->remap.zoneStart = remap.zoneStart;
    target->remap.zoneEnd = remap.zoneEnd;
    return true;
}

NtfsRemapPlan::TargetPlacement NTFSProcessor::TargetPlacementNow() const {
    const NTFSProcessor* target = recordSource;
    // Values are matched by position, so their order must follow the struct's fields.
    return {target->startSector,   target->sectorCount, target->fsSectors,
            target->hiddenSectors, target->blockCount,  target->freeBlocks};
}

void NTFSProcessor::RestoreTargetPlacement(const NtfsRemapPlan::TargetPlacement& saved) {
    NTFSProcessor* target = recordSource;
    target->startSector = saved.startSector;
    target->sectorCount = saved.sectorCount;
    target->fsSectors = saved.fsSectors;
    target->hiddenSectors = saved.hiddenSectors;
    target->blockCount = saved.blockCount;
    target->freeBlocks = saved.freeBlocks;
}

void NTFSProcessor::UndoInPlaceZone() {
    NTFSProcessor* target = recordSource;
    // Equal bounds mean there is no zone, so a repeated call does not add zoneUsed again or
    // restore an old placement.
    if (remap.zoneStart == remap.zoneEnd) return;
    remap.dataOrdinals += remap.zoneUsed;
    remap.zoneStart = remap.zoneEnd = remap.usedBeforeZone = remap.zoneFill = remap.zoneUsed = 0;
    RestoreTargetPlacement(remap.savedTarget);
    target->remap.zoneStart = target->remap.zoneEnd = 0;
}

// Sets the limits that PlannedTargetUsed and AllocateTargetBlock read. From zoneFillEnd to
// writeZoneEnd the source bitmap tells what is used; below zoneFillEnd the zone is full, since the
// fill takes its lowest free clusters. A later call resets systemEnd and forgets clusters already
// allocated.
void NTFSProcessor::SetBitmapWriteRanges() {
    if (remap.mergeFactor > 1) {
        SetMergedWriteRanges();
        return;
    }
    const NTFSProcessor* target = recordSource;
    const uint32_t targetZoneStart = target->remap.zoneStart;
    remap.zoneFillEnd = remap.zoneFill ? OrdinalToBlock(targetZoneStart + remap.zoneFill - 1) + 1 : targetZoneStart;
    remap.writeZoneEnd = target->remap.zoneEnd;
    const uint32_t clusterBytes = target->BlockBytes();
    const uint64_t systemClusters = uint64_t(target->logClusters) + BitmapClusters(target->blockCount, clusterBytes) +
                                    BitmapClusters(recordCount, clusterBytes);
    remap.systemEnd = OrdinalToBlock(uint32_t(remap.dataOrdinals + systemClusters - 1)) + 1;
}

uint32_t NTFSProcessor::AllocateTargetBlock() {
    const NTFSProcessor* target = recordSource;
    // The runs the relocation took are passed over.
    auto taken = [&](uint32_t t) {
        return !relocation.taken.empty() &&
               std::binary_search(relocation.taken.begin(), relocation.taken.end(), t);
    };
    uint32_t block = remap.systemEnd;
    for (;;) {
        // Tested on each round, because stepping over taken clusters can lead into the zone.
        if (block >= remap.zoneFillEnd && block < remap.writeZoneEnd) block = remap.writeZoneEnd;
        if (block >= target->blockCount || !taken(block)) break;
        ++block;
    }
    if (block < target->blockCount) {
        remap.systemEnd = block + 1;
        return block;
    }
    // Later calls now go straight to the zone's free clusters.
    remap.systemEnd = target->blockCount;
    // The zone's free clusters beyond those the zone fill took.
    const uint32_t toSource = remap.zoneStart - target->remap.zoneStart;   // target number + this = sub-cluster
    while (remap.zoneFillEnd < remap.writeZoneEnd) {
        const uint32_t free = remap.subClusters.FindNthClear(remap.zoneFillEnd + toSource, 0);
        const uint32_t candidate = free - toSource;
        if (free != kNone32 && candidate >= remap.zoneFillEnd && candidate < remap.writeZoneEnd) {
            // Moved on before the taken test, or a taken cluster would be found again without end.
            remap.zoneFillEnd = candidate + 1;
            if (taken(candidate)) continue;
            return candidate;
        }
        remap.zoneFillEnd = remap.writeZoneEnd;
    }
    RESIZER_THROW_KIND(FullCopyingRequired, 8, kErrResizeImpossible, "Resize impossible");
}

}  // namespace resizer
