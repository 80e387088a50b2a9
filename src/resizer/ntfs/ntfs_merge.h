// The plan of an NTFS resize into larger clusters (k source clusters per
// target cluster).  A target cluster holds data of one attribute only, so
// the file data is first laid out as one sequence of k-slot groups, one
// group per future target cluster, with each slot's VCN congruent to its
// position modulo k.  Compression units that the new cluster size no longer
// leaves compressed are marked for expansion.  Over the same disk, groups
// whose clusters already fill a target cluster's place (once the target's
// start moves by a few sectors) stay where they are; the others are ordered
// (the boot area first, then what the target overlaps, the rest in the
// order of their clusters on the source) and given their target clusters
// around those and a reserved hole for the MFT bitmap, the log and the
// cluster bitmap.  The class holds no I/O: the processor feeds it the runs
// of every attribute.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "resizer/bits.h"

namespace resizer {

// One run of an extent: an LCN (kNone32 for a hole) and its length in clusters.
struct MergeRun {
    uint32_t lcn;
    uint32_t length;
};

class NtfsMergePlan {
public:
    // Slot values: an empty slot, a hole (sparse data or alignment), or the
    // used source cluster of rank r stored as r + kSlotRankBase.
    static constexpr uint32_t kSlotEmpty = 0;
    static constexpr uint32_t kSlotHole = 1;
    static constexpr uint32_t kSlotRankBase = 2;
    // Unit states of a group: no unit to expand; the first group of a unit
    // expanded whole (with the following continuation groups when the unit
    // spans several target clusters); other values index the unit table.
    static constexpr uint8_t kUnitNone = 0;
    static constexpr uint8_t kUnitFirst = 1;
    static constexpr uint8_t kUnitMore = 2;

    // Starts an empty plan over the used source clusters.
    void Start(uint32_t factor, uint32_t sourcePerCluster, uint32_t targetPerCluster, const CountedBitmap* used,
               const Bitmap* usedBits);

    // ---- the cluster sequence ----
    // The compression unit in source clusters (1 uncompressed); builds the
    // unit table at the first compressed attribute.
    uint32_t PrepareCompressionTable(uint32_t unit);
    // Starts the next attribute (running VCN 0).
    void BeginAttribute(uint32_t unit);
    // Appends one extent of the current attribute.  Raises "Internal error"
    // for a VCN out of order, a cluster not in use or one referenced twice,
    // and FullCopyingRequired for data after a hole that ends inside a unit.
    void AddExtentToSequence(uint64_t lowestVcn, uint64_t highestVcn, const std::vector<MergeRun>& runs);
    // Ends the current attribute: pads its last group and sets the unit
    // states of its groups.  Answers the attribute's target clusters.
    uint32_t MarkCompressionUnits();
    // Every used cluster must have been referenced; fixes the group count.
    void FinishSequence();

    // ---- order and placement ----
    // Where source and target lie on one disk (sectors), for the groups left
    // in place and the order of the copy.
    struct Placement {
        uint64_t sourceStart = 0;
        uint32_t sourceClusters = 0;
        uint32_t sourceBoot = 0;      // boot-area clusters (all used: rank = cluster)
        uint64_t targetStart = 0;
        uint64_t targetLength = 0;    // sectors
        uint32_t targetBoot = 0;
        uint32_t targetClusters = 0;  // the block count at this start
        uint64_t room = 0;            // sectors the target can give up at its start (0: the start is fixed)
        uint32_t zoneClusters = 0;    // the system areas the driver places: MFT bitmap, log, cluster bitmap
    };

    // ---- groups left in place (one disk, the target over the source) ----
    // The key of a group whose slots hold consecutive source clusters: the
    // cluster after its last slot, taken back to where slot k - 1 ends;
    // kNone32 when its slots do not line up, it holds a unit to expand, or
    // the key lies outside [lowest, highest] or off `phase` (mod k; kNone32:
    // any).  Raises "Internal error" for a group without data.
    uint32_t GroupEndCluster(uint32_t group, uint32_t lowest, uint32_t highest, uint32_t phase) const;
    // Chooses the shift of the target's start (sectors, below one target
    // cluster) that lines the most groups up with a target cluster of their
    // own, marks them, places the system areas where they collide with the
    // fewest and takes the marked groups out of the sequence.  Answers the
    // shift, or kNone32 when no group can stay (nothing changed).  The caller
    // moves the target by the shift and passes its new block count.
    uint32_t ChooseExactShift(const Placement& where);
    void MarkExactClusters(const Placement& moved);
    uint32_t exactClusters = 0;      // target clusters left in place
    uint32_t exactFirst = 0;         // the target cluster of bit 0 of the exact set
    Bitmap exact;                    // one bit per target cluster from exactFirst
    Bitmap exactHoles;               // k bits per exact cluster (by exact rank): its hole slots
    uint32_t zoneStart = 0;          // target clusters of the system areas
    uint32_t zoneEnd = 0;
    bool IsExact(uint32_t cluster) const {
        return cluster >= exactFirst && cluster - exactFirst < exact.Bits() && exact.Test(cluster - exactFirst);
    }
    // Calls `run(first source-sized slot, count)` for every run of hole slots
    // of the exact clusters, as source-cluster offsets from the target's
    // start; each run at most 2k - 2 slots long.  The exact clusters `skip`
    // answers true for are passed over.
    void ForEachExactHoleRun(const std::function<void(uint64_t, uint32_t)>& run,
                             const std::function<bool(uint32_t)>& skip = nullptr) const;
    // Calls `cluster(target cluster, holes)` for every exact cluster with
    // hole slots; bit i of `holes` (k bits) stands for its slot i.
    void ForEachExactClusterWithHoles(const std::function<void(uint32_t, const Bitmap&)>& cluster) const;

    // Orders the groups: those holding the first `bootRanks` used clusters
    // first, then those holding source clusters of the overlap ranks
    // [overlapFirst, overlapEnd) by the lowest such rank, all others by
    // their lowest source rank; a unit that spans several groups stays
    // together.
    void SortGroups(uint32_t bootRanks, uint32_t overlapFirst = 0, uint32_t overlapEnd = 0,
                    const Placement* where = nullptr);
    // Over its own source: orders the groups, then hands each a target
    // cluster outside the system areas and the clusters left in place, so
    // that no cluster is written before the last group that reads it has
    // been read, with writes trailing reads by the answered gap (groups).
    uint32_t BuildBlockMap(const Placement& moved);
    uint32_t gap = 0;
    std::vector<uint32_t> blockMap;  // per group: its target cluster (empty: around the hole)
    // Target clusters the plan fills: placed groups, exact clusters, the system areas.
    Bitmap targetUsed;
    // Places group g at g, or past the hole [holeStart, holeStart + holeLength)
    // when g is at or after the hole's start; indexes every rank's group.
    void PlaceGroups(uint32_t holeStart, uint32_t holeLength);
    uint32_t GroupPosition(uint32_t group) const {
        if (!blockMap.empty()) return blockMap[group];
        return group < holeStart ? group : group + holeLength;
    }
    // The target cluster of the group that holds used source rank `rank`.
    uint32_t RankTarget(uint32_t rank) const;
    // The groups from `group` on that a batch must not separate (1, or a
    // unit that spans several target clusters).
    uint32_t UnitSpan(uint32_t group) const;

    // ---- copy ----
    // Expands, in `buffer` holding `count` groups from `first` (each k
    // source clusters of `clusterBytes`), every unit the plan marked.
    void ExpandUnits(uint32_t first, uint32_t count, uint8_t* buffer, uint32_t clusterBytes) const;

    // ---- run lists ----
    struct Converted {
        uint64_t lowestVcn = 0;
        uint64_t highestVcn = 0;
        uint64_t realClusters = 0;   // target clusters with data
    };
    // One extent's runs in target clusters: a group of k VCNs becomes one
    // cluster at `target` of its first real source cluster, a group without
    // one a hole; a partial group at the extent's start belongs to the
    // previous extent.  False when the extent holds no whole target cluster.
    static bool ConvertRuns(uint32_t factor, uint64_t lowestVcn, uint64_t highestVcn,
                            const std::vector<MergeRun>& runs, const std::function<uint32_t(uint32_t)>& target,
                            const std::function<void(uint32_t, uint32_t)>& add, Converted& result);

    // The target clusters of a compressed or sparse attribute, by the
    // record and id of its first extent; kNone32 when not recorded.
    void NoteCompressedAttr(uint32_t record, uint16_t id, uint32_t clusters);
    uint32_t CompressedAttrClusters(uint32_t record, uint16_t id) const;

    // The unit table: entry 0 set when compressed attributes were met,
    // entries 1..unitEntries the sector counts the states stand for.
    uint32_t unitTable[5] = {};
    uint32_t unitEntries = 0;
    uint32_t k = 1;
    std::vector<uint32_t> sequence;      // k slots per group
    std::vector<uint8_t> unitStates;     // one per group
    uint32_t dataClusters = 0;           // groups
    uint32_t holeStart = 0;
    uint32_t holeLength = 0;
    uint32_t usedClusters = 0;

private:
    bool Multi() const { return unitEntries >= 2 && unitTable[2] == 2; }
    void Pad(uint32_t value, uint64_t multiple);

    uint32_t ClusterOfRank(uint32_t rank) const;
    // The target cluster (in a grid from `targetStart`) holding `sector` of the source cluster of `rank`.
    uint64_t RankToTargetCluster(const Placement& where, uint32_t rank, uint32_t sector) const;
    void IndexRanks();

    const CountedBitmap* used_ = nullptr;
    mutable uint32_t cacheRank_ = kNone32, cacheCluster_ = 0;
    struct PhaseRecord {
        uint64_t slots = 0;
        uint32_t groups = 0;
        uint32_t lowest = kNone32;
        uint32_t highest = 0;
    };
    PhaseRecord chosen_;
    uint32_t keyLowest_ = 0, keyHighest_ = 0, phase_ = 0;
    const Bitmap* usedBits_ = nullptr;
    uint32_t sourcePerCluster_ = 1;
    uint32_t targetPerCluster_ = 1;
    Bitmap referenced_;
    std::vector<uint32_t> rankTarget_;   // per used rank: its target cluster
    // The attribute being added.
    uint64_t attrStart_ = 0;
    uint64_t runningVcn_ = 0;
    uint32_t unit_ = 1;
    bool sparseTail_ = false;
    struct CompressedAttr {
        uint32_t record;
        uint16_t id;
        uint32_t clusters;
    };
    std::vector<CompressedAttr> compressed_;
};

}  // namespace resizer
