// The merge: one partition's whole tree moves into a folder of another,
// then the emptied source is deleted and the destination grows over its
// space when the two lie next to each other.  A source that still holds
// anything (an object not moved, a folder that could not be read) is never
// deleted: both partitions stay and the commit fails.
#include <algorithm>

#include "da_api/state/da_fs_kinds.h"
#include "da_api/state/da_state.h"
#include "da_api/split_merge/split_merge.h"
#include "fdisk/fdisk_error.h"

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
    if (!Select(sourceId) || !BeginLook(true) || !ChangeAccepted()) return false;
    const uint64_t sourceDisk = Query(kQueryDisk);
    const uint64_t sourceStart = Query(kQueryStart);
    const uint64_t sourceLowest = Query(kQueryLowestStart);
    const uint64_t sourceLargest = Query(kQueryLargestSize);
    const uint64_t sourceFree = Query(kQueryFreeClusters);
    const uint64_t sourceCluster = Query(kQueryClusterSectors);
    EndLook();

    if (!Select(destinationId) || !BeginLook(true) || !ChangeAccepted()) return false;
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
        // As when the run was recorded: the commit stops before anything
        // moves.
        if (!RoomForTheMove()) {
            SetStatus(kSmFreeBelowMinimum);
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
        // Nothing has moved yet; the commit names why it stops.
        if (!result && phase == kPhaseCommit) KeepCause(Fdisk::Error(0x7D, 29, kNoRoomCode, u"Disk is full."));
    }
    if (result && phase != kPhasePreCheck) SetStatus(kSmReady);
    return result;
}

bool Merge::CheckFreeSpace(uint64_t available) { return CheckFreeSpaceBeyondExtra(available); }

bool Merge::Execute() {
    // Only a source that holds nothing any more goes: every object moved,
    // every folder read, and a listing of its root after the move shows
    // nothing but what the merge leaves there by design.  Otherwise both
    // partitions stay as they are and the commit reports the merge as
    // failed.
    if (RunMoves(kMergeMoveWeight) && GetStatus() == kSmDone && GetSkippedCount() == 0) {
        if (!SourceLeftEmpty()) {
            SetStatus(kSmDoneNotAll);
            return false;
        }
        ProgressRange range(progress, progressCallback, kFinishWeight);
        created_ = EmulateCreation();
    }
    return false;
}

bool Merge::SourceLeftEmpty() {
    bool empty = false;
    {
        std::unique_ptr<rio_dir> root = sourceMounter_.OpenDir(std::u16string());
        std::unique_ptr<i_dir::iterator> it(root && root->ok() ? root->iterate_all() : nullptr);
        const char16_t separator = sourceMounter_.GetSeparator();
        bool foreign = false;
        for (; it && it->ok(); it->next()) {
            const char16_t* text = it->name();
            const std::u16string name = text ? text : u"";
            if (!it->ok() || name == u"." || name == u"..") continue;
            if (IsExcluded(name + separator)) continue;
            foreign = true;
            if (leftOnSource_.size() < MoverListImpl::kMaxSkippedPaths) leftOnSource_.push_back(name);
        }
        const bool whole = ListedToTheEnd(it.get());
        if (!whole) AddSkippedPath(std::u16string());
        empty = !foreign && whole;
    }
    UmountAll();
    return empty;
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
    // A look first: a source that cannot give anything is left as it is.
    if (!Select(sourceId) || !BeginLook(true)) {
        SetStatus(kSmCannotResize);
        return false;
    }
    const uint64_t start = Query(kQueryStart);
    const uint64_t size = Query(kQuerySize);
    const uint64_t minimal = Query(kQueryMinimalSize);
    const bool holds = MinimalHolds(minimal);
    EndLook();
    if (!holds) {
        SetStatus(kSmCannotResize);
        return false;
    }
    if (minimal >= size) return NothingMoreToFree();
    // The source gives up its end, or its front when the destination lies
    // before it.
    const uint64_t newStart = destinationFirst ? start + size - minimal : start;
    if (!Select(sourceId) || !BeginChange() || !SetPlace(newStart, minimal) || !ApplyChange(1.0)) {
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

bool Merge::RoomForTheMove() {
    if (!Select(sourceId) || !BeginLook(true)) return false;
    const uint64_t need = SectorsInUse();
    const uint64_t size = Query(kQuerySize);
    const uint64_t minimal = Query(kQueryMinimalSize);
    const bool shrinks = MinimalHolds(minimal);
    const uint64_t sourceFree = MultiplyOrMax(Query(kQueryFreeClusters), Query(kQueryClusterSectors));
    EndLook();
    if (!Select(destinationId) || !BeginLook(true)) return false;
    const uint64_t own = MultiplyOrMax(Query(kQueryFreeClusters), Query(kQueryClusterSectors));
    EndLook();
    // Beyond its own free space the destination gets the source's only when
    // the two lie next to each other and the source can shrink, and then
    // only what the source gives up by shrinking to its minimal size, not
    // all of its free space (a FAT32 volume keeps its least cluster count
    // however empty it is); the reserve of the free-space rule is judged by
    // the commit before it changes anything.
    const uint64_t gives = std::min(sourceFree, SubtractOrZero(size, minimal));
    const uint64_t offered = AddOrMax(SubtractOrZero(availableSectors, sourceFree), gives);
    const uint64_t room = adjacent && shrinks ? std::max(own, offered) : own;
    if (room >= need) return true;
    lastError = Fdisk::Error(0x7D, 22, kResizeRefusedCode, u"Resizing is unavailable.");
    return false;
}

uint64_t Merge::Emulate() {
    MainOperation::Emulate();
    Select(destinationId);
    bytesPerSector = Query(kQuerySectorSize);
    if (bytesPerSector == 0) bytesPerSector = 512;
    // What the commit will need is measured now: a plan that could only
    // end on the disks half done is refused when it is made.
    if (!PrecheckFreeSize() || !RoomForTheMove()) {
        SetStatus(kSmFreeBelowMinimum);
        return 0;
    }
    return EmulateCreation() ? destinationId : 0;
}

}  // namespace parter_operation
