// The split: the source is cut down, a partition of its kind is made in the
// space behind it, the chosen files move into it, and at the end the space
// is shared out between the two by the ratio.
#include <algorithm>

#include "da_api/state/da_fs_kinds.h"
#include "da_api/state/da_state.h"
#include "da_api/split_merge/split_merge.h"
#include "fdisk/fdisk_error.h"

namespace parter_operation {

using namespace DaApi;

namespace {

constexpr uint64_t kHeldBackBytes = 0x800000;      // 8 MiB
// A cut within this many sectors of the minimal size takes the minimal size.
constexpr uint64_t kNearMinimalSectors = 512;
constexpr uint64_t kSmallestDestination = 64;
constexpr double kSplitMoveWeight = 0.975;
constexpr double kSplitWeight = 0.1;
constexpr double kResizeWeight = 1.0;


uint64_t RoundUp(uint64_t bytes, uint64_t unit) { return bytes / unit + (bytes % unit != 0 ? 1 : 0); }
// `share` of the sectors, truncated.
uint64_t Share(uint64_t sectors, float share) { return uint64_t(double(sectors) * double(share)); }

}  // namespace

Split::Split() = default;

bool Split::CheckFreeSpace(uint64_t available) { return CheckFreeSpaceBeyondExtra(available); }

bool Split::RoomBeforeTheCut() {
    // Measured by a pre-check, the chosen placement's free space; else the
    // source's own, which the cut and the new file system only share out.
    uint64_t freeSectors = placements[chosenPlacement].freeBoth;
    if (wholeSize == 0) {
        // Read whole: a file system only detected may not know its free
        // clusters (NTFS counts them in its bitmap).
        Select(sourceId);
        BeginLook(true);
        freeSectors = MultiplyOrMax(Query(kQueryFreeClusters), Query(kQueryClusterSectors));
        const uint64_t sectorSize = Query(kQuerySectorSize);
        EndLook();
        if (sectorSize != 0) bytesPerSector = sectorSize;
    }
    if (MultiplyOrMax(freeSectors, bytesPerSector) >= kMinimumMoveFreeBytes) return true;
    KeepCause(Fdisk::Error(0x7D, 26, kNoRoomCode, u"Disk is full."));
    SetStatus(kSmFreeBelowMinimum);
    return false;
}

bool Split::Prepare() {
    if (phase == kPhasePreCheck || phase == kPhaseCommit) {
        // A pre-check's changes are rolled back when the record goes.
        UndoDaApi undo(phase == kPhasePreCheck);
        const bool split = DaApiPartitionSplit();
        ClassifyFileSystems();
        if (!split) {
            // Too little room to move anything keeps its own status.
            if (GetStatus() != kSmFreeBelowMinimum) SetStatus(kSmCannotCreate);
            return false;
        }
    }
    bool result = true;
    if (phase == kPhaseFileCheck || phase == kPhaseCommit) {
        if (phase == kPhaseFileCheck && MultiplyOrMax(placements[2].freeBoth, bytesPerSector) < kMinimumMoveFreeBytes) {
            SetStatus(kSmFreeBelowMinimum);
            return false;
        }
        const bool listed = PrepareList();
        UmountAll();
        CopyCounters();
        SimpleMoverList* list = List();
        if (!listed || !list || list->GetNotMovedCount() != 0) {
            SetStatus(kSmPrepareFailed);
            KeepCause(ObjectsLeftBehind(Common::Error()));
            if (phase == kPhaseCommit) UndoTheSplit();
            return false;
        }
        if (phase == kPhaseFileCheck) {
            const uint64_t written = RoundUp(list->GetWriteSize(), bytesPerSector);
            const uint64_t extra = RoundUp(list->GetExtraAllocated(), bytesPerSector);
            const uint64_t need = AddOrMax(AddOrMax(written, extra), kMinimumMoveFreeBytes / bytesPerSector);
            if (uint64_t(placements[0].freeBoth) >= need) {
                chosenPlacement = 0;
            } else if (CheckFreeSpace(MultiplyOrMax(placements[1].freeBoth, bytesPerSector))) {
                chosenPlacement = 1;
            } else {
                chosenPlacement = 2;
                result = CheckFreeSpace(MultiplyOrMax(placements[2].freeBoth, bytesPerSector));
            }
            expectedSourceUse = SubtractOrZero(AddOrMax(placements[0].sourceUse, extra), written);
            expectedDestinationUse = AddOrMax(placements[0].destinationUse, written);
        }
    }
    if (phase == kPhaseCommit) {
        result = CheckFreeSpace(MultiplyOrMax(placements[chosenPlacement].freeBoth, bytesPerSector));
        if (!result) {
            // Nothing has moved yet: the split is taken back.
            KeepCause(Fdisk::Error(0x7D, 27, kNoRoomCode, u"Disk is full."));
            UndoTheSplit();
        }
    }
    if (result && phase != kPhasePreCheck) SetStatus(kSmReady);
    return result;
}

bool Split::SourceOpensForTheMove() {
    // Steps played to the operation have no partition behind them to open.
    if (StepsPlayed()) return true;
    sourceMounter_.SetPartition(sourceId);
    bool opens = false;
    {
        std::unique_ptr<rio_dir> root = sourceMounter_.OpenDir(std::u16string());
        opens = root && root->ok();
    }
    UmountAll();
    if (opens) return true;
    KeepCause(Fdisk::Error(0x7D, 28, kCannotOpenCode, u"Unsupported file system."));
    return false;
}

void Split::UndoTheSplit() {
    if (destinationId == 0 || !UnmountForChange()) return;
    // The new partition's entry goes first: nothing points at its volume
    // any more when the source grows back over it.
    if (!Select(destinationId) || !Command(kCmdDelete)) return;
    destinationId = 0;
    Select(sourceId);
    if (BeginChange() && SetPlace(placeBefore_.start, placeBefore_.size))
        static_cast<void>(ApplyChange(kSplitWeight));  // a failure keeps the source whole at its cut
}

bool Split::DaApiPartitionSplit() {
    // On the disks the values are read in a look, which writes nothing: a
    // split refused below leaves the table as it was.
    // The look reads the source whole: the cut is sized from its minimal
    // size, which must count what it holds.
    if (!Select(sourceId) || !BeginLook(true) || !ChangeAccepted()) return false;
    bytesPerSector = Query(kQuerySectorSize);
    if (bytesPerSector == 0) bytesPerSector = 512;
    const uint64_t disk = Query(kQueryDisk);
    const uint64_t start = Query(kQueryStart);
    const uint64_t size = Query(kQuerySize);
    const uint64_t lowest = Query(kQueryLowestStart);
    const uint64_t largest = Query(kQueryLargestSize);
    const uint64_t kind = Query(kQueryFsKind);
    const uint64_t cluster = Query(kQueryClusterSectors);
    const uint64_t minimal = Query(kQueryMinimalSize);
    const uint64_t ownStart = PlacedFrom();
    placeBefore_ = {start, size};

    // The source keeps its used part and, in a commit, an eighth of what it
    // could give up beyond it.
    uint64_t cut = minimal;
    const uint64_t commitCut = size > minimal + kNearMinimalSectors ? minimal + ((size - minimal) >> 3) : minimal;
    if (phase == kPhaseCommit) cut = commitCut;
    // Every phase measures the cut the commit makes against what the source
    // holds: a minimal size the engine could not compute would let a plan
    // pass that the disks then refuse.
    if (commitCut < LeastSize(minimal)) {
        EndLook();
        lastError = Fdisk::Error(0x7D, 21, kResizeRefusedCode, u"Resizing is unavailable.");
        return false;
    }
    if (phase == kPhaseCommit) {
        // The plan's least share of each side, as the emulation measured
        // it: the smallest size of a new file system of the kind here.
        planMinimal_ = MinimalOfNew(kind);
        // The cut is a change of its own.
        EndLook();
        // The free-space check of a commit comes after the cut; the least
        // room a move needs is known before it, and a split that cannot
        // have it stops while the disk is as it was.
        if (!RoomBeforeTheCut() || !SourceOpensForTheMove()) return false;
        if (!Select(sourceId) || !BeginChange() || !ChangeAccepted()) return false;
    }
    if (phase == kPhasePreCheck) {
        chosenPlacement = 0;
        wholeSize = size;
    }
    uint64_t regionStart = start, regionSize = size;
    if (phase == kPhaseCommit && chosenPlacement == 1) {
        regionSize = SubtractOrZero(AddOrMax(lowest, largest), start);
    } else if (phase == kPhaseCommit && chosenPlacement == 2) {
        regionStart = lowest;
        regionSize = largest;
    }
    // The space to share out at the end: what the pre-check measured, or
    // the region when no pre-check ran for this operation.
    if (phase == kPhaseCommit && wholeSize == 0) wholeSize = regionSize;

    if (phase == kPhaseEmulate) {
        regionSize = wholeSize != 0 ? wholeSize : size;
        const std::u16string label = SaveLabel();
        Command(kCmdFormat, kind);
        cut = PlannedSourceSize(regionSize, Query(kQueryMinimalSize));
        Command(kCmdFlush);
        RestoreLabel(label);
        Select(sourceId);
    }

    // A source cut where it is asks for the start it has: a logical
    // partition's is its table's (the engine places a logical partition's
    // data behind its table, so its data's start asked for would move it
    // up by that distance).
    if (!SetPlace(regionStart == start ? ownStart : regionStart, cut)) return false;
    // A cut that failed stops the split: nothing is created and nothing
    // moves.
    if (!ApplyChange(kSplitWeight)) {
        KeepCause(Fdisk::Error(0x7D, 23, kResizeRefusedCode, u"Resizing is unavailable."));
        return false;
    }

    Select(sourceId);
    // The new partition begins where the cut source ends, which is not the
    // region's start plus the cut when the engine placed the source anew
    // (its alignment may move a start).
    const uint64_t cutStart = Query(kQueryStart);
    const uint64_t cutSize = Query(kQuerySize);
    const uint64_t typeValue = Query(kQueryTypeValue);
    // It ends where the region ends: the engine may have placed the source
    // longer than asked (its end on a boundary), and a length taken from
    // the asked cut would run into what lies behind the region.
    const uint64_t madeStart = cutStart + cutSize;
    const uint64_t regionEnd = AddOrMax(regionStart, regionSize);
    regionEnd_ = regionEnd;
    Command(kCmdCreate);
    Command(kCmdDisk, disk);
    Command(kCmdStart, madeStart);
    Command(kCmdSize, cut < regionSize && regionEnd > madeStart ? regionEnd - madeStart : kSmallestDestination);
    Command(kCmdPrimary, 0);
    Command(kCmdTypeValue, typeValue);
    Command(kCmdFs, kind);
    if (IsExtKind(kind)) Command(kCmdClusterSectors, cluster);
    const bool created = ChangeAccepted();
    // The new partition's entry is in the table before any file leaves the
    // source: a creation that was refused or not written stops the split.
    const bool applied = ApplyChange(kSplitWeight);
    if (!created) {
        // Refused before anything was written: the source gets its place
        // back, so that the refused split leaves it as it was.
        KeepCause(Fdisk::Error(0x7D, 24, kCreateRefusedCode, u"Invalid partition size."));
        Select(sourceId);
        if (BeginChange() && SetPlace(start, size))
            static_cast<void>(ApplyChange(kSplitWeight));  // a failure keeps the source whole at its cut
        return false;
    }
    if (!applied) {
        KeepCause(Fdisk::Error(0x7D, 25, kCreateRefusedCode, u"Invalid partition size."));
        return false;
    }
    destinationId = Query(kQueryId);
    if (phase != kPhaseEmulate) FillPlacement(placements[chosenPlacement]);
    if (phase == kPhasePreCheck) {
        ResizeForState(1, cut, start, SubtractOrZero(AddOrMax(lowest, largest), start));
        ResizeForState(2, cut, lowest, largest);
    }
    return true;
}

void Split::ResizeForState(uint32_t placement, uint64_t sourceSize, uint64_t start, uint64_t size) {
    Select(sourceId);
    BeginChange();
    Command(kCmdStart, start);
    Command(kCmdSize, sourceSize);
    bool accepted = ChangeAccepted();
    Command(kCmdFlush);
    if (!accepted) return;
    Select(destinationId);
    BeginChange();
    Command(kCmdStart, start + sourceSize);
    Command(kCmdSize, SubtractOrZero(size, sourceSize));
    accepted = ChangeAccepted();
    Command(kCmdFlush);
    if (accepted) FillPlacement(placements[placement]);
}

void Split::FillPlacement(SplitPlacementRecord& record) {
    // Each side read whole: a file system only detected may not know its
    // free clusters (NTFS counts them in its bitmap).
    Select(sourceId);
    BeginLook(true);
    const uint64_t sourceCluster = Query(kQueryClusterSectors);
    const uint64_t sourceClusters = Query(kQueryClusters);
    const uint64_t sourceFree = Query(kQueryFreeClusters);
    EndLook();
    Select(destinationId);
    BeginLook(true);
    const uint64_t cluster = Query(kQueryClusterSectors);
    const uint64_t clusters = Query(kQueryClusters);
    const uint64_t free = Query(kQueryFreeClusters);
    EndLook();
    // A damaged count of free clusters above the count in all uses none.
    record.sourceUse = MultiplyOrMax(SubtractOrZero(sourceClusters, sourceFree), sourceCluster);
    record.destinationUse = MultiplyOrMax(SubtractOrZero(clusters, free), cluster);
    record.freeBoth = AddOrMax(MultiplyOrMax(sourceFree, sourceCluster), MultiplyOrMax(free, cluster));
}

bool Split::Execute() {
    if (RunMoves(kSplitMoveWeight) && (GetStatus() == kSmDone || GetStatus() == kSmDoneNotAll)) TryResize(true);
    return false;
}

// The resize in the middle goes on whatever it answers: a status it leaves
// that stops the list ends the loop.
bool Split::MakeRoom() {
    TryResize(false);
    return true;
}

bool Split::TryResize(bool last) {
    auto refused = [this] {
        SetStatus(kSmCannotResize);
        return false;
    };
    if (!UnmountForChange()) return refused();
    if (!LockPartitions()) return false;
    if (!last) {
        // The source gives up what its moved files freed; the destination
        // grows down into it.
        // A look first: a source that cannot give anything is left as it
        // is.
        Select(sourceId);
        BeginLook(true);
        const uint64_t size = Query(kQuerySize);
        const uint64_t minimal = Query(kQueryMinimalSize);
        const bool holds = MinimalHolds(minimal);
        EndLook();
        if (!holds) return refused();
        if (minimal >= size) return NothingMoreToFree();
        Select(sourceId);
        BeginChange();
        if (!Command(kCmdSize, minimal) || !ChangeAccepted() || !ApplyChange(kResizeWeight)) return refused();
        Select(destinationId);
        BeginChange();
        const uint64_t lowest = Query(kQueryLowestStart);
        const uint64_t start = Query(kQueryStart);
        const uint64_t destinationSize = Query(kQuerySize);
        if (!SetPlace(lowest, SubtractOrZero(start, lowest) + destinationSize) || !ApplyChange(kResizeWeight))
            return refused();
        SetStatus(kSmReady);
        return true;
    }
    // The end: the whole space shared out by the ratio, each side at least
    // its minimal size.  The share is taken from the minimal sizes a plain
    // look answers, as the plan was; a full read of each side then says
    // what it must keep at the least.
    Select(destinationId);
    BeginLook();
    const uint64_t destinationMinimal = Query(kQueryMinimalSize);
    const uint64_t destinationStart = Query(kQueryStart);
    EndLook();
    Select(sourceId);
    BeginLook();
    const uint64_t sourceStart = Query(kQueryStart);
    const uint64_t sourceMinimal = Query(kQueryMinimalSize);
    EndLook();
    // The two share at least the region from where the source begins now:
    // the engine may have placed the cut source lower than it was (a
    // logical partition right behind its table), and the size measured
    // before the cut would leave the difference unused.
    if (regionEnd_ > sourceStart) wholeSize = std::max(wholeSize, regionEnd_ - sourceStart);
    Select(destinationId);
    BeginLook(true);
    const uint64_t destinationHolds = std::max(destinationMinimal, LeastSize(Query(kQueryMinimalSize)));
    EndLook();
    Select(sourceId);
    BeginLook(true);
    const uint64_t sourceHolds = std::max(sourceMinimal, LeastSize(Query(kQueryMinimalSize)));
    EndLook();
    uint64_t sourceSize = sourceMinimal, destinationSize = destinationMinimal;
    if (planMinimal_ != 0) {
        // By the rule the plan was made by, so that the disks end as the
        // recorded plan showed them.
        uint64_t region = wholeSize;
        sourceSize = PlannedSourceSize(region, planMinimal_);
        destinationSize = SubtractOrZero(region, sourceSize);
    } else if (sourceMinimal + destinationMinimal < wholeSize) {
        sourceSize = sourceMinimal + Share(wholeSize - sourceMinimal - destinationMinimal, ratio);
        destinationSize = wholeSize - sourceSize;
    }
    if (sourceSize < sourceHolds) {
        sourceSize = sourceHolds;
        destinationSize = SubtractOrZero(wholeSize, sourceSize);
    }
    if (destinationSize < destinationHolds) {
        destinationSize = destinationHolds;
        sourceSize = std::max(sourceHolds, SubtractOrZero(wholeSize, destinationSize));
    }
    // The source grows into the destination's space: the destination moves
    // up first.  Otherwise the source shrinks first and the destination
    // moves down after it.
    const bool grows = destinationStart < sourceStart + sourceSize;
    if (grows) {
        Select(destinationId);
        BeginChange();
        if (!SetPlace(sourceStart + sourceSize, destinationSize) || !ApplyChange(kResizeWeight))
            return refused();
    }
    Select(sourceId);
    BeginChange();
    // The destination may lie further up than asked (its start on a
    // boundary, a logical one's table in front of it): the source takes
    // the room the engine leaves it from where the engine places it (a
    // logical partition from its table), never more.
    sourceSize = std::min(sourceSize, RoomFrom(PlacedFrom()));
    if (!Command(kCmdSize, sourceSize) || !ChangeAccepted() || !ApplyChange(kResizeWeight)) return refused();
    if (!grows) {
        Select(destinationId);
        BeginChange();
        const uint64_t lowest = Query(kQueryLowestStart);
        if (!SetPlace(lowest, std::min(destinationSize, RoomFrom(lowest))) || !ApplyChange(kResizeWeight))
            return refused();
    }
    return true;
}

uint64_t Split::PlannedSourceSize(uint64_t& region, uint64_t least) const {
    const uint64_t sourceUse = std::max(expectedSourceUse, least);
    const uint64_t destinationUse = std::max(expectedDestinationUse, least);
    if (region < AddOrMax(sourceUse, destinationUse)) region = AddOrMax(sourceUse, destinationUse);
    uint64_t cut = AddOrMax(sourceUse, Share(SubtractOrZero(region, AddOrMax(sourceUse, destinationUse)), ratio));
    const uint64_t heldBack = kHeldBackBytes / (bytesPerSector != 0 ? bytesPerSector : 512);
    if (cut > heldBack && cut + heldBack >= region) cut -= heldBack;
    if (cut == 0 || cut >= region) cut = region / 2;
    return cut;
}

uint64_t Split::PlacedFrom() {
    const uint64_t start = Query(kQueryStart), table = Query(kQueryTableStart);
    return table != 0 && table < start ? table : start;
}

uint64_t Split::RoomFrom(uint64_t start) {
    const uint64_t lowest = Query(kQueryLowestStart), largest = Query(kQueryLargestSize);
    // An engine that names no region leaves the length to its verdict.
    if (largest == 0 || lowest > start) return ~uint64_t(0);
    return SubtractOrZero(AddOrMax(lowest, largest), start);
}

uint64_t Split::Emulate() {
    MainOperation::Emulate();
    return DaApiPartitionSplit() ? destinationId : 0;
}

}  // namespace parter_operation
