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
    rankGroup_.clear();
    dataClusters = holeStart = holeLength = 0;
}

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

void NtfsMergePlan::BeginAttribute(uint32_t unit) {
    attrStart_ = sequence.size();
    runningVcn_ = 0;
    unit_ = unit;
    sparseTail_ = false;
}

void NtfsMergePlan::Pad(uint32_t value, uint64_t multiple) {
    while (sequence.size() % multiple) sequence.push_back(value);
}

void NtfsMergePlan::AddExtentToSequence(uint64_t lowestVcn, uint64_t highestVcn, const std::vector<MergeRun>& runs) {
    if (lowestVcn != runningVcn_) RESIZER_INTERNAL(61, "invalid vcn when filling table");
    const uint32_t u = unit_;
    for (const MergeRun& run : runs) {
        const uint64_t end = runningVcn_ + run.length;
        if (run.lcn == kNone32) {
            // A hole closes the group (or, below the group, the unit) it reaches the end of.
            if (end / k > runningVcn_ / k) Pad(kSlotHole, k);
            else if (u > 1 && u < k && end / u > runningVcn_ / u) Pad(kSlotHole, u);
            sparseTail_ = end % u != 0;
            runningVcn_ = end;
            continue;
        }
        if (sparseTail_) RESIZER_THROW_KIND(NTFSProcessor::FullCopyingRequired, 62, kErrResizeImpossible,
                                            "Resize impossible");
        if (uint64_t(run.lcn) + run.length > usedBits_->Bits() ||
            used_->Count(run.lcn, run.lcn + run.length) != run.length)
            RESIZER_INTERNAL(63, "runlist and bitmap not match");
        while (sequence.size() % k != runningVcn_ % k) sequence.push_back(kSlotHole);
        const uint32_t rank = used_->Count(0, run.lcn);
        if (CountBits(referenced_.Data(), rank, rank + run.length))
            RESIZER_INTERNAL(64, "block referenced twice");
        referenced_.SetRange(rank, rank + run.length, true);
        if (u > k) {
            // Every unit that starts inside the run starts a target cluster.
            const uint64_t position = sequence.size();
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
        for (uint32_t i = 1; i <= unitEntries && !state; ++i)
            if (unitTable[i] == u * sourcePerCluster_) state = uint8_t(i);
        if (!state) RESIZER_INTERNAL(70, "failed to encode compression unit");
    }
    for (uint64_t g = first; g < end; ++g) {
        for (uint64_t slot = g * k; slot < (g + 1) * k; slot += u) {
            if (sequence[slot + u - 1] == kSlotHole && sequence[slot] >= kSlotRankBase) {
                unitStates[g] = state;
                break;
            }
        }
    }
    return uint32_t(end - first);
}

void NtfsMergePlan::FinishSequence() {
    if (CountBits(referenced_.Data(), 0, usedClusters) != usedClusters)
        RESIZER_INTERNAL(71, "found unrefernced blocks");
    dataClusters = uint32_t(sequence.size() / k);
    unitStates.resize(dataClusters, kUnitNone);
    std::sort(compressed_.begin(), compressed_.end(), [](const CompressedAttr& a, const CompressedAttr& b) {
        return a.record != b.record ? a.record < b.record : a.id < b.id;
    });
}

uint32_t NtfsMergePlan::UnitSpan(uint32_t group) const {
    if (!Multi() || unitStates[group] != kUnitFirst) return 1;
    uint32_t span = 1;
    while (group + span < dataClusters && unitStates[group + span] == kUnitMore) ++span;
    return span;
}

void NtfsMergePlan::SortGroups(uint32_t bootRanks) {
    struct Unit {
        uint32_t key;
        uint32_t first;
        uint32_t span;
    };
    std::vector<Unit> boot, rest;
    for (uint32_t g = 0; g < dataClusters;) {
        const uint32_t span = UnitSpan(g);
        uint32_t lowest = kNone32, lowestBoot = kNone32;
        for (uint64_t slot = uint64_t(g) * k; slot < uint64_t(g + span) * k; ++slot) {
            if (sequence[slot] < kSlotRankBase) continue;
            const uint32_t rank = sequence[slot] - kSlotRankBase;
            lowest = std::min(lowest, rank);
            if (rank < bootRanks) lowestBoot = std::min(lowestBoot, rank);
        }
        if (lowest == kNone32) RESIZER_INTERNAL(72, "empty destination block");
        if (lowestBoot != kNone32) boot.push_back({lowestBoot, g, span});
        else rest.push_back({lowest, g, span});
        g += span;
    }
    auto byKey = [](const Unit& a, const Unit& b) { return a.key < b.key; };
    std::sort(boot.begin(), boot.end(), byKey);
    std::sort(rest.begin(), rest.end(), byKey);
    std::vector<uint32_t> slots;
    std::vector<uint8_t> states;
    slots.reserve(sequence.size());
    states.reserve(unitStates.size());
    for (const auto* list : {&boot, &rest}) {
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

void NtfsMergePlan::PlaceGroups(uint32_t start, uint32_t length) {
    holeStart = start;
    holeLength = length;
    rankGroup_.assign(usedClusters, kNone32);
    for (uint64_t slot = 0; slot < sequence.size(); ++slot)
        if (sequence[slot] >= kSlotRankBase) rankGroup_[sequence[slot] - kSlotRankBase] = uint32_t(slot / k);
}

uint32_t NtfsMergePlan::RankTarget(uint32_t rank) const {
    if (rank >= rankGroup_.size() || rankGroup_[rank] == kNone32)
        RESIZER_INTERNAL(74, "non-first block in NTFSProcessor::RemapBlock #1");
    return GroupPosition(rankGroup_[rank]);
}

void NtfsMergePlan::ExpandUnits(uint32_t first, uint32_t count, uint8_t* buffer, uint32_t clusterBytes) const {
    const size_t groupBytes = size_t(k) * clusterBytes;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t g = first + i;
        const uint8_t state = unitStates[g];
        if (state == kUnitNone || (state == kUnitMore && Multi())) continue;
        uint8_t* at = buffer + i * groupBytes;
        if (state == kUnitFirst) {
            const uint32_t span = UnitSpan(g);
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
    if (vcn != highestVcn + 1) ntfs::ThrowRunlistCorrupted();
    if (vcn % k) close(vcn / k);
    return true;
}

void NtfsMergePlan::NoteCompressedAttr(uint32_t record, uint16_t id, uint32_t clusters) {
    compressed_.push_back({record, id, clusters});
}

uint32_t NtfsMergePlan::CompressedAttrClusters(uint32_t record, uint16_t id) const {
    auto at = std::lower_bound(compressed_.begin(), compressed_.end(), CompressedAttr{record, id, 0},
                               [](const CompressedAttr& a, const CompressedAttr& b) {
                                   return a.record != b.record ? a.record < b.record : a.id < b.id;
                               });
    return at != compressed_.end() && at->record == record && at->id == id ? at->clusters : kNone32;
}

}  // namespace resizer
