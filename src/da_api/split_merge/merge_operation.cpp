// The merge: one partition's whole tree moves into a folder of another,
// then the emptied source is deleted and the destination grows over its
// space when the two lie next to each other.  A source that still holds
// anything (an object not moved, a folder that could not be read) is never
// deleted: both partitions stay and the commit fails.
#include "da_api/state/da_fs_kinds.h"
#include "da_api/state/da_state.h"
#include "da_api/split_merge/split_merge.h"

namespace parter_operation {

using namespace DaApi;

namespace {

// The largest FAT12/16 volume the merge lets the destination reach.
constexpr uint64_t kFat16LimitBytes = 0x7CF00000;
constexpr double kMergeMoveWeight = 0.9;
constexpr double kFinishWeight = 1.0;



}  // namespace

Merge::Merge() {
    // The current partition receives; the start command names the source.
    destinationId = sourceId;
}

bool Merge::PrecheckFreeSize() {
    if (!Select(sourceId) || !BeginChange() || !ChangeAccepted()) return false;
    const uint64_t sourceDisk = Query(kQueryDisk);
    const uint64_t sourceStart = Query(kQueryStart);
    const uint64_t sourceLowest = Query(kQueryLowestStart);
    const uint64_t sourceLargest = Query(kQueryLargestSize);
    const uint64_t sourceFree = Query(kQueryFreeClusters);
    const uint64_t sourceCluster = Query(kQueryClusterSectors);
    EndLook();

    if (!Select(destinationId) || !BeginChange() || !ChangeAccepted()) return false;
    const uint64_t disk = Query(kQueryDisk);
    const uint64_t placed = Query(kQueryPlacedStart);
    const uint64_t lowest = Query(kQueryLowestStart);
    const uint64_t largest = Query(kQueryLargestSize);
    const uint64_t free = Query(kQueryFreeClusters);
    const uint64_t cluster = Query(kQueryClusterSectors);
    const uint64_t clusters = Query(kQueryClusters);
    EndLook();

    adjacent = disk == sourceDisk && ((sourceLowest <= lowest + largest && lowest < sourceLowest) ||
                                      (lowest <= sourceLowest + sourceLargest && sourceLowest < lowest))
                   ? 1
                   : 0;
    if (adjacent) destinationFirst = lowest < sourceLowest ? 1 : 0;
    Select(destinationId);
    availableSectors = MultiplyOrMax(free, cluster);
    expectedUsed = MultiplyOrMax(SubtractOrZero(clusters, free), cluster);
    if (adjacent) {
        const uint64_t gap = destinationFirst ? SubtractOrZero(sourceStart, sourceLowest) : SubtractOrZero(placed, lowest);
        availableSectors = AddOrMax(availableSectors, AddOrMax(gap, MultiplyOrMax(sourceFree, sourceCluster)));
    }
    return true;
}

bool Merge::Prepare() {
    Select(destinationId);
    bytesPerSector = Query(kQuerySectorSize);
    if (bytesPerSector == 0) bytesPerSector = 512;
    if (phase == kPhasePreCheck || phase == kPhaseCommit) {
        ClassifyFileSystems();
        if (!PrecheckFreeSize()) {
            SetStatus(kSmCannotCreate);
            return false;
        }
    }
    bool result = true;
    if (phase == kPhaseFileCheck || phase == kPhaseCommit) {
        Select(sourceId);
        ApplyPartitionChanges();
        Select(destinationId);
        ApplyPartitionChanges();
        const bool listed = PrepareList();
        UmountAll();
        CopyCounters();
        SimpleMoverList* list = List();
        if (!listed || !list || list->GetNotMovedCount() != 0) {
            SetStatus(kSmObjectsLeft);
            return false;
        }
        uint64_t available = MultiplyOrMax(availableSectors, bytesPerSector);
        if (adjacent) available = SubtractOrZero(AddOrMax(available, list->GetWriteSize()), list->GetExtraAllocated());
        expectedUsed = AddOrMax(expectedUsed, list->GetNeededSize() / bytesPerSector);
        if (destinationKind == Resizer::kFsFat16 && expectedUsed > kFat16LimitBytes / bytesPerSector) available = 0;
        result = CheckFreeSpace(available);
    }
    if (result && phase != kPhasePreCheck) SetStatus(kSmReady);
    return result;
}

bool Merge::CheckFreeSpace(uint64_t available) { return CheckFreeSpaceBeyondExtra(available); }

bool Merge::Execute() {
    // Only a source that holds nothing any more goes: every object moved
    // and every folder read.  Otherwise both partitions stay as they are
    // and the commit reports the merge as failed.
    if (RunMoves(kMergeMoveWeight) && GetStatus() == kSmDone && GetSkippedCount() == 0) {
        ProgressRange range(progress, progressCallback, kFinishWeight);
        created_ = EmulateCreation();
    }
    return false;
}

bool Merge::MakeRoom() {
    if (!DeletePartition()) {
        SetStatus(kSmCannotResize);
        return false;
    }
    SetStatus(kSmReady);
    return true;
}

bool Merge::DeletePartition() {
    if (!adjacent) {
        SetStatus(kSmCannotResize);
        return false;
    }
    if (!UnmountForChange()) {
        SetStatus(kSmCannotResize);
        return false;
    }
    if (!LockPartitions()) return false;
    if (!Select(sourceId) || !BeginChange()) {
        SetStatus(kSmCannotResize);
        return false;
    }
    const uint64_t start = Query(kQueryStart);
    const uint64_t size = Query(kQuerySize);
    const uint64_t minimal = Query(kQueryMinimalSize);
    if (minimal >= size) return NothingMoreToFree();
    // The source gives up its end, or its front when the destination lies
    // before it.
    const uint64_t newStart = destinationFirst ? start + size - minimal : start;
    if (!SetPlace(newStart, minimal) || !ApplyChange(1.0)) {
        SetStatus(kSmCannotResize);
        return false;
    }
    if (!Select(destinationId) || !BeginChange()) {
        SetStatus(kSmCannotResize);
        return false;
    }
    const uint64_t destinationStart = Query(kQueryStart);
    const uint64_t destinationSize = Query(kQuerySize);
    const uint64_t lowest = Query(kQueryLowestStart);
    const uint64_t largest = Query(kQueryLargestSize);
    uint64_t growStart = destinationStart, growSize = 0;
    if (destinationFirst) {
        growSize = SubtractOrZero(lowest + largest, destinationStart);
    } else {
        growStart = lowest;
        growSize = destinationSize + SubtractOrZero(destinationStart, lowest);
    }
    if (!SetPlace(growStart, growSize) || !ApplyChange(1.0)) {
        SetStatus(kSmCannotResize);
        return false;
    }
    SetStatus(kSmReady);
    return true;
}

bool Merge::EmulateCreation() {
    if (!UnmountForChange()) return false;
    if (phase == kPhaseCommit && !LockPartitions()) return false;
    if (!Select(sourceId)) return false;
    const uint64_t sourceDisk = Query(kQueryDisk);
    const uint64_t sourceStart = Query(kQueryStart);
    const uint64_t sourceSize = Query(kQuerySize);
    const uint64_t sourceUsed = SubtractOrZero(Query(kQueryClusters), Query(kQueryFreeClusters));
    const uint64_t sourceCluster = Query(kQueryClusterSectors);
    if (!Command(kCmdDelete)) return false;

    if (!Select(destinationId) || !BeginChange()) return false;
    const uint64_t disk = Query(kQueryDisk);
    const uint64_t start = Query(kQueryStart);
    const uint64_t size = Query(kQuerySize);
    const uint64_t lowest = Query(kQueryLowestStart);
    const uint64_t largest = Query(kQueryLargestSize);
    const uint64_t kind = Query(kQueryFsKind);
    const bool next = disk == sourceDisk && lowest <= sourceStart && sourceStart < lowest + largest;
    const bool first = next && start < sourceStart;
    if (phase == kPhaseEmulate) {
        const std::u16string label = SaveLabel();
        Command(kCmdFormat, kind);
        Command(kCmdFlush);
        RestoreLabel(label);
        Select(destinationId);
        BeginChange();
    }
    if (next) {
        if (first) {
            Command(kCmdSize, SubtractOrZero(sourceStart + sourceSize, start));
        } else {
            Command(kCmdStart, sourceStart);
            Command(kCmdSize, SubtractOrZero(start + size, sourceStart));
        }
    }
    if (!ChangeAccepted()) return false;
    if (!ApplyChange(kFinishWeight)) return false;
    Select(destinationId);
    availableSectors = MultiplyOrMax(SubtractOrZero(Query(kQueryFreeClusters), sourceUsed), sourceCluster);
    expectedUsed = MultiplyOrMax(sourceUsed, sourceCluster);
    return true;
}

uint64_t Merge::Emulate() {
    MainOperation::Emulate();
    return EmulateCreation() ? destinationId : 0;
}

}  // namespace parter_operation
