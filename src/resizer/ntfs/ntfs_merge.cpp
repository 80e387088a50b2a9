// Plans how the used clusters of a volume are regrouped when k source clusters become one target
// cluster. After Start, each attribute goes through BeginAttribute, AddExtentToSequence and
// MarkCompressionUnits, which fill the slots of sequence and one state per group; FinishSequence
// checks and closes the result. ChooseExactShift and MarkExactClusters can then take out groups
// that already lie right on disk, and BuildBlockMap orders and places the others; PlaceGroups is
// the plainer placement. Source clusters are named by rank, their index among the used ones, and
// ClusterOfRank turns a rank back into a cluster.
#define WZT_SOURCE_ID 0x00F70448
// The plan of an NTFS resize into larger clusters, without I/O: the cluster
// sequence of k-slot groups, the unit states that say which compression
// units are expanded, the order and places of the groups, and the run-list
// conversion.  A target cluster holds data of one attribute only, and a
// compression unit that would fill all of its target clusters can no longer
// stay compressed (NTFS stores a unit without a sparse tail as plain data),
// so such units are marked here and decoded while they pass through memory.
#include "resizer/ntfs/ntfs_merge.h"

#include <algorithm>

#include "resizer/error.h"
#include "resizer/ntfs/ntfs_lznt1.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

// Clears the sequence, tables and placement of an earlier plan. Both bitmaps are kept as pointers
// and read again by later steps, so they must outlive the plan and stay unchanged: one bit set or
// cleared in between would shift the rank of every used cluster after it.
void NtfsMergePlan::Start(uint32_t factor, uint32_t sourcePerCluster, uint32_t targetPerCluster,
                          const CountedBitmap* used, const Bitmap* usedBits) {
    k = factor;
    sourcePerCluster_ = sourcePerCluster;
    targetPerCluster_ = targetPerCluster;
    used_ = used;
    usedBits_ = usedBits;
    usedClusters = used->Count(0, usedBits->Bits());
    referenced_.Resize(usedClusters);
    sequence.clear();
    unitStates.clear();
    std::fill(std::begin(unitTable), std::end(unitTable), 0);
    unitEntries = 0;
    compressed_.clear();
    rankTarget_.clear();
    dataClusters = holeStart = holeLength = 0;
    cacheRank_ = kNone32;
    exactClusters = exactFirst = zoneStart = zoneEnd = gap = 0;
    exact.Resize(0);
    exactHoles.Resize(0);
    blockMap.clear();
    targetUsed.Resize(0);
}

// The unit is counted in source clusters, 1 meaning no compression. The table is built once, with
// entry 0 as the mark for that. Source clusters of 8 sectors and target clusters of 64 give the
// entries 1, 2, 16, 32; a target of 128 gives 1, 16, 32, 64. Entry 2 thus has two meanings, and
// Multi() has to be asked before a state is read as kUnitMore.
uint32_t NtfsMergePlan::PrepareCompressionTable(uint32_t unit) {
    if (unit == 0) RESIZER_INTERNAL(60, "invalid compression method");
    if (unit == 1 || unitTable[0]) return unit;
    // Entry 1 stands for a unit that fills its target cluster; entry 2 for
    // the further clusters of a unit over several target clusters, while
    // those can exist; then the unit sizes (sectors) below the target cluster.
    unitTable[0] = 1;
    unitTable[++unitEntries] = 1;
    if (targetPerCluster_ < 128) unitTable[++unitEntries] = 2;
    for (uint32_t v = std::max(16u, 2 * sourcePerCluster_); v < targetPerCluster_ && unitEntries < 4; v *= 2)
        unitTable[++unitEntries] = v;
    return unit;
}

// The sequence must stand at a group boundary here, which MarkCompressionUnits ensures by padding
// the attribute before.
void NtfsMergePlan::BeginAttribute(uint32_t unit) {
    attrStart_ = sequence.size();
    runningVcn_ = 0;
    unit_ = unit;
    sparseTail_ = false;
}

void NtfsMergePlan::Pad(uint32_t value, uint64_t multiple) {
    while (sequence.size() % multiple) sequence.push_back(value);
}

// Takes the extents of one attribute in VCN order without gaps, as runningVcn_ carries over
// between calls. Groups that are all hole get no slots. With k = 4, two data clusters, a hole of
// eight and two more data clusters give the groups data, data, hole, hole and hole, hole, data,
// data; VCNs 4 to 7 leave no trace in the sequence.
void NtfsMergePlan::AddExtentToSequence(uint64_t lowestVcn, uint64_t highestVcn, const std::vector<MergeRun>& runs) {
    if (lowestVcn != runningVcn_) RESIZER_INTERNAL(61, "invalid vcn when filling table");
    const uint32_t u = unit_;
    for (const MergeRun& run : runs) {
        const uint64_t end = runningVcn_ + run.length;
        if (run.lcn == kNone32) {
            // A hole closes the group (or, below the group, the unit) it reaches the end of.
            if (end / k > runningVcn_ / k) Pad(kSlotHole, k);
            else if (u > 1 && u < k && end / u > runningVcn_ / u) Pad(kSlotHole, u);
            // With a unit of 16, a hole ending at VCN 20 stops inside the unit of VCNs 16 to 31. A
            // data run coming next would put data behind a hole in one compression unit, which
            // this plan does not handle, so it asks for full copying.
            sparseTail_ = end % u != 0;
            runningVcn_ = end;
            continue;
        }
        if (sparseTail_) RESIZER_THROW_KIND(NTFSProcessor::FullCopyingRequired, 62, kErrResizeImpossible,
                                            "Resize impossible");
        // Ranks only exist for used clusters, so a run over a cluster the bitmap calls free could
        // not be named in the sequence.
        if (uint64_t(run.lcn) + run.length > usedBits_->Bits() ||
            used_->Count(run.lcn, run.lcn + run.length) != run.length)
            RESIZER_INTERNAL(63, "runlist and bitmap not match");
        while (sequence.size() % k != runningVcn_ % k) sequence.push_back(kSlotHole);
        // The run's clusters are all used, so their ranks follow one another: with clusters 3, 7,
        // 8 and 9 in use, a run of three at 7 gets ranks 1, 2 and 3.
        const uint32_t rank = used_->Count(0, run.lcn);
        if (CountBits(referenced_.Data(), rank, rank + run.length))
            RESIZER_INTERNAL(64, "block referenced twice");
        referenced_.SetRange(rank, rank + run.length, true);
        if (u > k) {
            // Every unit that starts inside the run starts a target cluster.
            const uint64_t position = sequence.size();
            // The position is taken after the leading holes and before the run's own slots are
            // pushed, so the groups computed here are the ones those slots will fall in. With k =
            // 4 and u = 16, a run of 20 clusters from VCN 0 on an empty sequence marks groups 0
            // and 4.
            for (uint64_t x = (runningVcn_ + u - 1) / u * u; x < end; x += u) {
                const uint64_t group = (position + (x - runningVcn_)) / k;
                if (unitStates.size() <= group) unitStates.resize(group + 1, kUnitNone);
                unitStates[group] = kUnitFirst;
            }
        }
        for (uint32_t i = 0; i < run.length; ++i) sequence.push_back(rank + i + kSlotRankBase);
        runningVcn_ = end;
    }
    if (highestVcn + 1 != runningVcn_) RESIZER_INTERNAL(65, "runlist got corrupted");
}

// Closes the attribute and returns how many groups it takes. The last group is filled with empty
// slots, not holes, so a unit cut short by the attribute's end is not mistaken for one with a
// sparse tail, and the next attribute shares no group with this one.
uint32_t NtfsMergePlan::MarkCompressionUnits() {
    if (sparseTail_ && sequence.size() % k)
        RESIZER_THROW_KIND(NTFSProcessor::FullCopyingRequired, 66, kErrResizeImpossible, "Resize impossible");
    Pad(kSlotEmpty, k);
    const uint64_t first = attrStart_ / k, end = sequence.size() / k;
    unitStates.resize(end, kUnitNone);
    const uint32_t u = unit_;
    if (u == 1) return uint32_t(end - first);
    if (u > k) {
        // A unit over several target clusters stays compressed while it
        // leaves at least one of them out; one that fills them all keeps a
        // hole only inside its last cluster and is expanded.
        if (!Multi()) RESIZER_INTERNAL(67, "failed to encode compression unit");
        const uint64_t per = u / k;
        for (uint64_t e = first; e < end;) {
            if (unitStates[e] != kUnitFirst) RESIZER_INTERNAL(68, "error in decompress map #1");
            uint64_t j = e + 1;
            while (j < end && unitStates[j] == kUnitNone) ++j;
            if (j - e > per) RESIZER_INTERNAL(69, "error in decompress map #2");
            // With k = 4 and u = 16, a unit of 14 data clusters and 2 holes takes all four groups
            // and is expanded. One of 11 data clusters takes three groups and stays compressed.
            // One of 16 data clusters ends in data, so it is plain already and its mark is
            // removed.
            if (j - e == per && sequence[j * k - 1] == kSlotHole) {
                for (uint64_t x = e + 1; x < j; ++x) unitStates[x] = kUnitMore;
            } else {
                unitStates[e] = kUnitNone;
            }
            e = j;
        }
        return uint32_t(end - first);
    }
    uint8_t state = kUnitFirst;
    if (u < k) {
        state = 0;
        // The state stored is the index of the unit's size in the table; ExpandUnits reads the
        // size back from there.
        for (uint32_t i = 1; i <= unitEntries && !state; ++i)
            if (unitTable[i] == u * sourcePerCluster_) state = uint8_t(i);
        if (!state) RESIZER_INTERNAL(70, "failed to encode compression unit");
    }
    for (uint64_t g = first; g < end; ++g) {
        for (uint64_t slot = g * k; slot < (g + 1) * k; slot += u) {
            // Data in the first slot and a hole in the last identify a compressed unit. One such
            // unit marks the whole group, as ExpandUnits repeats the test for each unit in it.
            if (sequence[slot + u - 1] == kSlotHole && sequence[slot] >= kSlotRankBase) {
                unitStates[g] = state;
                break;
            }
        }
    }
    return uint32_t(end - first);
}

// Call this after the last attribute and the last NoteCompressedAttr. A used cluster that no run
// list named would be lost in the move, so it stops the plan here. The sort is what lets
// CompressedAttrClusters search by halving.
void NtfsMergePlan::FinishSequence() {
    if (CountBits(referenced_.Data(), 0, usedClusters) != usedClusters)
        RESIZER_INTERNAL(71, "found unrefernced blocks");
    dataClusters = uint32_t(sequence.size() / k);
    unitStates.resize(dataClusters, kUnitNone);
    std::sort(compressed_.begin(), compressed_.end(), [](const CompressedAttr& a, const CompressedAttr& b) {
        return a.record != b.record ? a.record < b.record : a.id < b.id;
    });
}

// Number of groups that must travel and be decoded together: more than 1 only for the first group
// of an expanded unit that covers several target clusters.
uint32_t NtfsMergePlan::UnitSpan(uint32_t group) const {
    if (!Multi() || unitStates[group] != kUnitFirst) return 1;
    uint32_t span = 1;
    while (group + span < dataClusters && unitStates[group + span] == kUnitMore) ++span;
    return span;
}

// Puts the groups into the order in which they are read. Those with an urgent rank come first,
// sorted by their lowest urgent one, so that sources about to be overwritten are read early; the
// others follow by lowest rank. Groups with boot ranks have the smallest keys and therefore get
// the first free places in BuildBlockMap. The groups of an expanded unit move as one entry,
// because ExpandUnits needs them side by side.
void NtfsMergePlan::SortGroups(uint32_t bootRanks, uint32_t overlapFirst, uint32_t overlapEnd,
                              const Placement* where) {
    struct Unit {
        uint32_t key;
        uint32_t first;
        uint32_t span;
    };
    // A rank is read early when it is in the boot area, or in the overlap
    // outside the clusters left in place (which nothing overwrites).
    auto urgent = [&](uint32_t rank) {
        if (rank < bootRanks) return true;
        if (rank < overlapFirst || rank >= overlapEnd) return false;
        if (!where || !exactClusters) return true;
        // A result above kNone32 means the cluster starts before the target, so it cannot belong
        // to a cluster left in place.
        const uint64_t t = RankToTargetCluster(*where, rank, 0);
        return t > kNone32 || !IsExact(uint32_t(t));
    };
    std::vector<Unit> early, rest;
    for (uint32_t g = 0; g < dataClusters;) {
        const uint32_t span = UnitSpan(g);
        uint32_t lowest = kNone32, lowestUrgent = kNone32;
        for (uint64_t slot = uint64_t(g) * k; slot < uint64_t(g + span) * k; ++slot) {
            if (sequence[slot] < kSlotRankBase) continue;
            const uint32_t rank = sequence[slot] - kSlotRankBase;
            lowest = std::min(lowest, rank);
            if (rank < lowestUrgent && urgent(rank)) lowestUrgent = rank;
        }
        if (lowest == kNone32) RESIZER_INTERNAL(72, "empty destination block");
        if (lowestUrgent != kNone32) early.push_back({lowestUrgent, g, span});
        else rest.push_back({lowest, g, span});
        g += span;
    }
    auto byKey = [](const Unit& a, const Unit& b) { return a.key < b.key; };
    std::sort(early.begin(), early.end(), byKey);
    std::sort(rest.begin(), rest.end(), byKey);
    std::vector<uint32_t> slots;
    std::vector<uint8_t> states;
    slots.reserve(sequence.size());
    states.reserve(unitStates.size());
    for (const auto* list : {&early, &rest}) {
        for (const Unit& unit : *list) {
            slots.insert(slots.end(), sequence.begin() + uint64_t(unit.first) * k,
                         sequence.begin() + uint64_t(unit.first + unit.span) * k);
            states.insert(states.end(), unitStates.begin() + unit.first, unitStates.begin() + unit.first + unit.span);
        }
    }
    if (states.size() != dataClusters) RESIZER_INTERNAL(73, "failed to init index table");
    sequence.swap(slots);
    unitStates.swap(states);
}

// Records the target cluster of every rank in the sequence. Existing entries are kept, since the
// groups left in place are no longer in the sequence and have theirs from MarkExactClusters.
void NtfsMergePlan::IndexRanks() {
    if (rankTarget_.empty()) rankTarget_.assign(usedClusters, kNone32);
    for (uint64_t slot = 0; slot < sequence.size(); ++slot)
        if (sequence[slot] >= kSlotRankBase) rankTarget_[sequence[slot] - kSlotRankBase] = GroupPosition(uint32_t(slot / k));
}

// IndexRanks comes last because it stores each group's position as it stands at that moment; a
// hole or block map changed afterwards would leave rankTarget_ out of date.
void NtfsMergePlan::PlaceGroups(uint32_t start, uint32_t length) {
    holeStart = start;
    holeLength = length;
    blockMap.clear();
    IndexRanks();
}

// Valid only after PlaceGroups or BuildBlockMap for ranks of copied groups; a rank without a place
// is an internal error.
uint32_t NtfsMergePlan::RankTarget(uint32_t rank) const {
    if (rank >= rankTarget_.size() || rankTarget_[rank] == kNone32)
        RESIZER_INTERNAL(74, "non-first block in NTFSProcessor::RemapBlock #1");
    return rankTarget_[rank];
}

// Finds the used cluster with this rank. A rank above the last one asked for is searched from
// there on: with rank 10 cached at cluster 50, rank 12 is the second used cluster from 51. Other
// ranks are searched from the start. The cache changes although the method is const, so calls on
// one plan must not run at the same time.
uint32_t NtfsMergePlan::ClusterOfRank(uint32_t rank) const {
    uint32_t cluster;
    if (cacheRank_ != kNone32 && rank > cacheRank_)
        cluster = used_->FindNth(cacheCluster_ + 1, usedBits_->Bits(), rank - cacheRank_ - 1);
    else
        cluster = used_->FindNth(0, usedBits_->Bits(), rank);
    if (cluster == kNone32) RESIZER_INTERNAL(76, "invalid block in NTFSProcessor::RemapBlock");
    cacheRank_ = rank;
    cacheCluster_ = cluster;
    return cluster;
}

// The result has no upper limit: a sector past the target's end gives a number beyond its last
// cluster, which the caller has to compare itself.
uint64_t NtfsMergePlan::RankToTargetCluster(const Placement& where, uint32_t rank, uint32_t sector) const {
    const uint64_t at = uint64_t(ClusterOfRank(rank)) * sourcePerCluster_ + where.sourceStart + sector;
    // Sectors before the target's start belong to no target cluster.
    if (at < where.targetStart) return ~uint64_t(0);
    return (at - where.targetStart) / targetPerCluster_;
}

// Returns the source cluster just past the group if its data already lies as one target cluster
// would hold it, else kNone32. Each data slot i must give the same cluster + k - i: with k = 4,
// clusters 100, 101, a hole and 103 all give 104. Groups to be expanded are refused, as their
// bytes change on the way.
uint32_t NtfsMergePlan::GroupEndCluster(uint32_t group, uint32_t lowest, uint32_t highest, uint32_t phase) const {
    if (unitStates[group] != kUnitNone) return kNone32;
    uint64_t key = kNone32;
    bool data = false, lined = true;
    for (uint32_t i = 0; i < k; ++i) {
        const uint32_t slot = sequence[uint64_t(group) * k + i];
        if (slot == kSlotEmpty) break;
        if (slot == kSlotHole) continue;
        const uint64_t end = uint64_t(ClusterOfRank(slot - kSlotRankBase)) + (k - i);
        if (data && end != key) lined = false;
        key = end;
        data = true;
    }
    if (!data) RESIZER_INTERNAL(77, "empty destination block");
    if (!lined || key < lowest || key > highest) return kNone32;
    if (phase != kNone32 && key % k != phase) return kNone32;
    return uint32_t(key);
}

// Returns how many sectors to move the target's start so that the most data can stay where it is,
// or kNone32 if none can. The candidates are s0 plus up to k - 1 source clusters, as far as the
// room allows. Groups are tallied by key modulo k, because those of one phase fit the target's
// grid under the same shift. The winning phase and its key range are kept for MarkExactClusters.
uint32_t NtfsMergePlan::ChooseExactShift(const Placement& where) {
    const uint64_t sourcePer = sourcePerCluster_, targetPer = targetPerCluster_;
    // The least shift that puts the target's grid on the source's sectors.
    const uint64_t s0 = (where.sourceStart % sourcePer + sourcePer - where.targetStart % sourcePer) % sourcePer;
    // For example, source clusters of 8 sectors starting at sector 2048 and a target start of 2045
    // give s0 = (0 + 8 - 5) % 8 = 3.
    if (where.room < s0) return kNone32;
    const uint64_t extraSteps = std::min<uint64_t>(k - 1, (where.room - s0) / sourcePer);
    const uint64_t sourceStart = where.sourceStart, shiftedStart = where.targetStart + s0;
    const uint64_t lowest = (uint64_t(where.targetBoot) * targetPer + std::max(sourceStart, shiftedStart) - sourceStart) / sourcePer;
    const uint64_t targetEnd = where.targetStart + where.targetLength - s0 - 1;
    const uint64_t highest = std::min<uint64_t>(
        std::min<uint64_t>(where.sourceClusters, usedBits_->Bits()), (std::max(sourceStart, targetEnd) - sourceStart) / sourcePer);
    if (lowest >= highest || !used_->Count(uint32_t(lowest), uint32_t(highest))) return kNone32;
    // Keys are group ends, so a group that begins at the lowest usable cluster has the key lowest
    // + k.
    const uint64_t low = lowest + k;
    std::vector<PhaseRecord> phases(k);
    for (uint32_t j = 0; j < dataClusters; ++j) {
        const uint32_t key = GroupEndCluster(j, uint32_t(std::min<uint64_t>(low, kNone32)), uint32_t(highest), kNone32);
        if (key == kNone32) continue;
        PhaseRecord& record = phases[key % k];
        for (uint64_t slot = uint64_t(j) * k; slot < uint64_t(j + 1) * k; ++slot)
            if (sequence[slot] >= kSlotRankBase) ++record.slots;
        ++record.groups;
        record.lowest = std::min(record.lowest, key);
        record.highest = std::max(record.highest, key);
    }
    const int64_t offset = int64_t(shiftedStart) - int64_t(sourceStart);
    const uint64_t inCluster = uint64_t((offset % int64_t(targetPer) + int64_t(targetPer)) % int64_t(targetPer));
    if (inCluster % sourcePer) RESIZER_INTERNAL(78, "min shift miscalculated");
    // This is the phase that fits when only s0 is applied; each further source cluster of shift
    // moves on to the next phase. With 8-sector source clusters, k = 4 and an offset of -16,
    // inCluster is 16 and p0 is 2.
    const uint64_t p0 = inCluster / sourcePer;
    uint64_t best = 0;
    // The strict comparison keeps the smaller shift when two phases hold equally many slots.
    for (uint64_t e = 1; e <= extraSteps; ++e)
        if (phases[(p0 + e) % k].slots > phases[(p0 + best) % k].slots) best = e;
    phase_ = uint32_t((p0 + best) % k);
    chosen_ = phases[phase_];
    if (!chosen_.slots) return kNone32;
    // The clusters left in place lie between the chosen phase's keys.
    keyLowest_ = chosen_.lowest;
    keyHighest_ = chosen_.highest;
    return uint32_t(best * sourcePer + s0);
}

// Expects a placement whose start already includes the shift from ChooseExactShift, since only
// then do the chosen keys fall on target cluster boundaries; the remainder checks stop a start off
// that grid. Groups left in place are taken out of the sequence, so BuildBlockMap afterwards
// orders and places only the ones to be copied.
void NtfsMergePlan::MarkExactClusters(const Placement& moved) {
    const uint64_t sourcePer = sourcePerCluster_, targetPer = targetPerCluster_;
    const int64_t first = int64_t(uint64_t(keyLowest_) * sourcePer + moved.sourceStart) - int64_t(targetPer) -
                          int64_t(moved.targetStart);
    const int64_t last = int64_t(uint64_t(keyHighest_) * sourcePer + moved.sourceStart) - int64_t(moved.targetStart);
    if (first < 0 || first >= last || first % int64_t(targetPer) || last % int64_t(targetPer))
        RESIZER_INTERNAL(79, "min/max block miscalculated");
    const uint32_t blocks = moved.targetClusters;
    exactFirst = uint32_t(first / int64_t(targetPer));
    const uint32_t exactEnd = uint32_t(std::min<int64_t>(last / int64_t(targetPer), blocks));
    if (exactFirst >= exactEnd) RESIZER_INTERNAL(79, "min/max block miscalculated");
    exact.Resize(exactEnd - exactFirst);
    // The target cluster of every group left in place (kNone32: copied).
    std::vector<uint32_t> home(dataClusters, kNone32);
    exactClusters = 0;
    for (uint32_t j = 0; j < dataClusters; ++j) {
        const uint32_t key = GroupEndCluster(j, keyLowest_, keyHighest_, phase_);
        if (key == kNone32) continue;
        // With equal starts, source clusters of 8 sectors and target clusters of 32, key 104 gives
        // 832 / 32 - 1 = 25, the target cluster over source clusters 100 to 103.
        const uint64_t t = (uint64_t(key) * sourcePer + moved.sourceStart - moved.targetStart) / targetPer - 1;
        // Two groups may end at the same cluster (data, then holes; holes,
        // then data): the first keeps it.
        if (t < exactFirst || t >= exactEnd || exact.Test(uint32_t(t - exactFirst))) continue;
        exact.Set(uint32_t(t - exactFirst), true);
        home[j] = uint32_t(t);
        ++exactClusters;
    }
    if (exactClusters > chosen_.groups) RESIZER_INTERNAL(90, "exact block count miscalculated");
    // The system areas: after the boot area, or past the exact clusters when
    // they start inside it; with no room after them, where they cover the
    // fewest exact clusters (those are then copied like the others).
    const uint32_t zone = moved.zoneClusters;
    zoneStart = moved.targetBoot;
    if (exactFirst < zoneStart + zone) {
        if (uint64_t(blocks) - exactEnd < zone) {
            auto exactAt = [&](uint32_t t) { return IsExact(t) ? 1u : 0u; };
            uint32_t inside = 0, at = zoneStart;
            for (uint32_t t = zoneStart; t < zoneStart + zone; ++t) inside += exactAt(t);
            uint32_t fewest = inside;
            for (uint32_t start = zoneStart + 1; fewest && uint64_t(start) + zone < blocks; ++start) {
                // The window slides by one cluster: the one entering at its end is added and the
                // one leaving at its start taken off, so no position needs a full recount.
                inside = inside + exactAt(start + zone - 1) - exactAt(start - 1);
                if (inside < fewest) {
                    fewest = inside;
                    at = start;
                }
            }
            zoneStart = at;
        } else {
            zoneStart = exactEnd;
        }
    }
    zoneEnd = zoneStart + zone;
    // The system areas will be written over these clusters, so their groups go back to being
    // copied. This must precede exactHoles and exactIndex below, which number the clusters that
    // remain.
    for (uint32_t t = std::max(zoneStart, exactFirst); t < std::min(zoneEnd, exactEnd); ++t) {
        if (!exact.Test(t - exactFirst)) continue;
        exact.Set(t - exactFirst, false);
        --exactClusters;
    }
    // The exact groups leave the sequence; their hole slots are cleared on
    // the target after the copy.
    exactHoles.Resize(uint32_t(uint64_t(exactClusters) * k));
    CountedBitmap exactIndex(&exact);
    if (rankTarget_.empty()) rankTarget_.assign(usedClusters, kNone32);
    uint32_t kept = 0;
    for (uint32_t j = 0; j < dataClusters; ++j) {
        const uint64_t from = uint64_t(j) * k;
        if (home[j] != kNone32 && IsExact(home[j])) {
            // exactHoles has k bits for each cluster left in place, found by the cluster's rank in
            // exact and not by its number. Empty slots past an attribute's end are not recorded as
            // holes.
            const uint32_t rank = exactIndex.Count(0, home[j] - exactFirst);
            for (uint32_t i = 0; i < k; ++i) {
                const uint32_t slot = sequence[from + i];
                if (slot == kSlotHole) exactHoles.Set(rank * k + i, true);
                else if (slot >= kSlotRankBase) rankTarget_[slot - kSlotRankBase] = home[j];
            }
            continue;
        }
        // Closes up the sequence in place; kept never passes j, so no group is overwritten before
        // it has been looked at.
        std::copy(sequence.begin() + from, sequence.begin() + from + k, sequence.begin() + uint64_t(kept) * k);
        unitStates[kept++] = unitStates[j];
    }
    sequence.resize(uint64_t(kept) * k);
    unitStates.resize(kept);
    dataClusters = kept;
}

// Reports the hole slots of the clusters in place as runs, counted in source clusters from the
// target's start. Clusters for which skip returns true are left out.
void NtfsMergePlan::ForEachExactHoleRun(const std::function<void(uint64_t, uint32_t)>& run,
                                        const std::function<bool(uint32_t)>& skip) const {
    // A run that ends a cluster goes on into the next one when that one is
    // in place too and starts with holes; a cluster in place holds data, so
    // no run is longer than 2k - 2 slots.
    uint64_t open = 0;
    uint32_t length = 0;
    auto add = [&](uint64_t slot, uint32_t count) {
        if (length && open + length == slot) {
            length += count;
        } else {
            if (length) run(open, length);
            open = slot;
            length = count;
        }
        // With k = 4, a cluster of one data slot and three holes followed by one of three holes
        // and a data slot gives the longest run, 6.
        if (length > 2 * k - 2) RESIZER_INTERNAL(92, "too many continuous sparse blocks");
    };
    uint32_t rank = 0;
    for (uint32_t bit = 0; bit < exact.Bits(); ++bit) {
        if (!exact.Test(bit)) continue;
        if (skip && skip(exactFirst + bit)) {
            // The rank counts skipped clusters too, or the bits of all later ones would be read
            // from the wrong place.
            ++rank;
            continue;
        }
        const uint64_t base = uint64_t(exactFirst + bit) * k;
        for (uint32_t i = 0; i < k;) {
            if (!exactHoles.Test(rank * k + i)) {
                ++i;
                continue;
            }
            uint32_t n = 1;
            while (i + n < k && exactHoles.Test(rank * k + i + n)) ++n;
            add(base + i, n);
            i += n;
        }
        ++rank;
    }
    if (length) run(open, length);
}

// The bitmap handed to the callback is reused for the next cluster, so a callback that needs it
// later must copy it. Clusters without holes are passed over.
void NtfsMergePlan::ForEachExactClusterWithHoles(const std::function<void(uint32_t, const Bitmap&)>& cluster) const {
    Bitmap holes;
    holes.Resize(k);
    uint32_t rank = 0;
    for (uint32_t bit = 0; bit < exact.Bits(); ++bit) {
        if (!exact.Test(bit)) continue;
        bool any = false;
        for (uint32_t i = 0; i < k; ++i) {
            const bool hole = exactHoles.Test(rank * k + i);
            holes.Set(i, hole);
            any = any || hole;
        }
        ++rank;
        if (any) cluster(exactFirst + bit, holes);
    }
}

// Sorts and places the groups to be copied and returns the gap: group m may be written only after
// the groups up to m + gap have been read. Positions in reader and blockMap refer to the sorted
// order, so the sequence must not be reordered afterwards.
uint32_t NtfsMergePlan::BuildBlockMap(const Placement& moved) {
    const uint64_t sourcePer = sourcePerCluster_, targetPer = targetPerCluster_;
    const uint32_t blocks = moved.targetClusters;
    // Without MarkExactClusters no zone has been chosen yet, and the system areas go right behind
    // the boot area.
    if (!zoneEnd) {
        zoneStart = moved.targetBoot;
        zoneEnd = zoneStart + moved.zoneClusters;
    }
    // The used source clusters inside the target: read before the writes
    // reach them.
    const uint64_t sourceStart = moved.sourceStart, targetStart = moved.targetStart;
    const uint64_t sourceEnd = sourceStart + uint64_t(moved.sourceClusters) * sourcePer;
    const uint64_t targetEnd = targetStart + uint64_t(blocks) * targetPer;
    uint32_t overlapFirst = 0, overlapEnd = 0;
    if (sourceStart < targetEnd && targetStart < sourceEnd) {
        const uint64_t low = targetStart <= sourceStart ? 0 : (targetStart - sourceStart) / sourcePer;
        const uint64_t high = std::min<uint64_t>(std::min<uint64_t>(moved.sourceClusters, usedBits_->Bits()),
                                                 (targetEnd - sourceStart + sourcePer - 1) / sourcePer);
        overlapFirst = used_->Count(0, uint32_t(low));
        overlapEnd = used_->Count(0, uint32_t(high));
    }
    SortGroups(moved.sourceBoot, overlapFirst, overlapEnd, &moved);
    // The last group that reads each target cluster.
    std::vector<uint32_t> reader(blocks, kNone32);
    for (uint64_t slot = 0; slot < sequence.size(); ++slot) {
        if (sequence[slot] < kSlotRankBase) continue;
        const uint32_t rank = sequence[slot] - kSlotRankBase;
        if (rank < overlapFirst || rank >= overlapEnd) continue;
        const uint64_t at = uint64_t(ClusterOfRank(rank)) * sourcePer + sourceStart;
        // A source cluster can touch two target clusters when the grids do not line up. Starting
        // 28 sectors into the target, with sizes 8 and 32, it gives from = 0 and to = 35 / 32 + 1
        // = 2, so both clusters wait for its reader.
        const uint64_t from = at < targetStart ? 0 : (at - targetStart) / targetPer;
        const uint64_t to = std::min<uint64_t>((at + sourcePer - 1 - targetStart) / targetPer + 1, blocks);
        for (uint64_t t = from; t < to; ++t)
            if (!IsExact(uint32_t(t))) reader[t] = uint32_t(slot / k);
    }
    // Positions in order, past the system areas and the clusters left in
    // place; a group is written once every group up to the last reader of
    // its cluster has been read.
    blockMap.assign(dataClusters, kNone32);
    gap = 0;
    uint32_t t = 0, end = 0;
    for (uint32_t m = 0; m < dataClusters; ++m) {
        while (t < blocks && ((t >= zoneStart && t < zoneEnd) || IsExact(t))) ++t;
        if (t >= blocks) RESIZER_INTERNAL(91, "not enough blocks while filling block map");
        const uint32_t r = reader[t];
        // If group 5 goes to a cluster last read by group 9, the gap becomes at least 4. Comparing
        // before subtracting also keeps the unsigned difference from wrapping when the reader
        // comes before m.
        if (r != kNone32 && r > m + gap) gap = r - m;
        blockMap[m] = t++;
        end = t;
    }
    holeStart = zoneStart;
    holeLength = zoneEnd - zoneStart;
    end = std::max(end, zoneEnd);
    if (exactClusters) end = std::max<uint32_t>(end, exactFirst + exact.Bits());
    // The bitmap ends with the last cluster in use by data, system areas or groups in place, and
    // not with the volume.
    targetUsed.Resize(end);
    for (uint32_t position : blockMap) targetUsed.Set(position, true);
    targetUsed.SetRange(zoneStart, zoneEnd, true);
    for (uint32_t bit = 0; bit < exact.Bits(); ++bit)
        if (exact.Test(bit)) targetUsed.Set(exactFirst + bit, true);
    IndexRanks();
    return gap;
}

// Decodes the marked units among count groups that lie in buffer from group first on; clusterBytes
// is the size of a source cluster. Further groups of a unit are passed over, as the first one
// decodes the whole span.
void NtfsMergePlan::ExpandUnits(uint32_t first, uint32_t count, uint8_t* buffer, uint32_t clusterBytes) const {
    const size_t groupBytes = size_t(k) * clusterBytes;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t g = first + i;
        const uint8_t state = unitStates[g];
        if (state == kUnitNone || (state == kUnitMore && Multi())) continue;
        uint8_t* at = buffer + i * groupBytes;
        if (state == kUnitFirst) {
            const uint32_t span = UnitSpan(g);
            // A unit cannot be decoded in parts, so the caller has to load all its groups into one
            // buffer.
            if (span > count - i) RESIZER_INTERNAL(75, "less data then gap size");
            ntfs::DecompressUnit(at, uint32_t(span * groupBytes));
            continue;
        }
        // Whole units inside the cluster: those with data and a hole at their end.
        const uint32_t slots = unitTable[state] / sourcePerCluster_;
        for (uint32_t j = 0; j + slots <= k; j += slots) {
            const uint64_t slot = uint64_t(g) * k + j;
            if (sequence[slot + slots - 1] == kSlotHole && sequence[slot] >= kSlotRankBase)
                ntfs::DecompressUnit(at + size_t(j) * clusterBytes, slots * clusterBytes);
        }
    }
}

// Rewrites one extent's runs in target clusters. A group belongs to the extent that holds its
// first VCN: with k = 4, VCNs 6 to 13 become 2 to 3, and VCNs 6 and 7 are left to the extent
// before. An extent in which no group starts, such as 5 to 6, returns false and adds nothing.
bool NtfsMergePlan::ConvertRuns(uint32_t factor, uint64_t lowestVcn, uint64_t highestVcn,
                                const std::vector<MergeRun>& runs, const std::function<uint32_t(uint32_t)>& target,
                                const std::function<void(uint32_t, uint32_t)>& add, Converted& result) {
    const uint64_t k = factor;
    result = {};
    result.lowestVcn = (lowestVcn + k - 1) / k;
    if (highestVcn == ~uint64_t(0)) {
        // An empty attribute keeps its "no cluster" mark and holds no run.
        result.highestVcn = highestVcn;
        return true;
    }
    result.highestVcn = highestVcn / k;
    if (highestVcn < lowestVcn || result.highestVcn < result.lowestVcn) return false;
    uint64_t vcn = lowestVcn;
    uint32_t first = kNone32;   // the first real source cluster of the open group
    auto close = [&](uint64_t group) {
        // The partial group at the start belongs to the extent before.
        if (group < result.lowestVcn) return;
        if (first == kNone32) {
            add(kNone32, 1);
        } else {
            // Any real cluster of a group leads to the same target cluster, so the first one found
            // stands for all. Data is added one cluster at a time, without joining neighbours
            // here.
            add(target(first), 1);
            ++result.realClusters;
        }
    };
    for (const MergeRun& run : runs) {
        uint64_t left = run.length;
        uint64_t lcn = run.lcn;
        while (left) {
            const uint64_t offset = vcn % k;
            if (run.lcn == kNone32 && offset == 0 && left >= k) {
                // Whole groups of a hole.
                const uint64_t groups = left / k;
                for (uint64_t done = 0; done < groups;) {
                    // The length passed to add has 32 bits, so a very long hole is handed over in
                    // parts.
                    const uint32_t part = uint32_t(std::min<uint64_t>(groups - done, 0x7FFFFFFF));
                    add(kNone32, part);
                    done += part;
                }
                vcn += groups * k;
                left -= groups * k;
                continue;
            }
            const uint64_t take = std::min(left, k - offset);
            if (run.lcn != kNone32 && first == kNone32) first = uint32_t(lcn);
            vcn += take;
            left -= take;
            if (run.lcn != kNone32) lcn += take;
            if (vcn % k == 0) {
                close(vcn / k - 1);
                first = kNone32;
            }
        }
    }
    // The runs must cover the extent exactly; this is checked before the last, partly filled group
    // is added.
    if (vcn != highestVcn + 1) ntfs::ThrowRunlistCorrupted();
    if (vcn % k) close(vcn / k);
    return true;
}

void NtfsMergePlan::NoteCompressedAttr(uint32_t record, uint16_t id, uint32_t clusters) {
    compressed_.push_back({record, id, clusters});
}

// Returns kNone32 for an attribute that was not noted. The order used here must match the sort in
// FinishSequence.
uint32_t NtfsMergePlan::CompressedAttrClusters(uint32_t record, uint16_t id) const {
    auto at = std::lower_bound(compressed_.begin(), compressed_.end(), CompressedAttr{record, id, 0},
                               [](const CompressedAttr& a, const CompressedAttr& b) {
                                   return a.record != b.record ? a.record < b.record : a.id < b.id;
                               });
    return at != compressed_.end() && at->record == record && at->id == id ? at->clusters : kNone32;
}

}  // namespace resizer
