// Room split_merge/ (on operation/): split and merge, their mover list, movers and partition mounter.
//
// Split and merge as the command interface holds them: at most one split
// and one merge at a time, each a mover list with the paths it moves, its
// parameter and result blocks, its status word and its phase.  The
// partition changes around the moves go through the command interface's
// own commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/layout.h"
#include "da_api/split_merge/mover_list.h"
#include "da_api/split_merge/partition_mounter.h"
#include "da_api/split_merge/weighted_progress.h"
#include "da_api/state/da_saved_values.h"

namespace Engine {
class Holder;
}

namespace DaApi {

// ---- the blocks exchanged with clients ------------------------------------
// Every block begins with a 32-bit word holding its allocated size.  The
// sender allocates (DaApiAllocBlock), the receiver frees (DaApiFreeBlock;
// both in da_saved_values.h).

// The work the mover list counted, in the order of the external forms.
struct MoveCountsRecord {
    Common::Layout::Le32 sparse;
    Common::Layout::Le32 links;
    Common::Layout::Le32 encrypted;
    Common::Layout::Le32 compressed;
    Common::Layout::Le32 inUse;
};
static_assert(sizeof(MoveCountsRecord) == 20);

// One candidate placement of a split, measured after it was emulated.
struct SplitPlacementRecord {
    Common::Layout::Le64 sourceUse;       // sectors in use on the source
    Common::Layout::Le64 destinationUse;  // sectors in use on the destination
    Common::Layout::Le64 freeBoth;        // free sectors on both together
};
static_assert(sizeof(SplitPlacementRecord) == 24);

struct SplitParameterBlock {
    Common::Layout::Le32 size;
    SplitPlacementRecord placements[3];
    uint8_t spare;
};
static_assert(sizeof(SplitParameterBlock) == 77 && offsetof(SplitParameterBlock, placements) == 4);

struct SplitResultBlock {
    Common::Layout::Le32 size;
    MoveCountsRecord counts;
    Common::Layout::Le32 fields[8];  // the seventh and eighth: the estimate size
    uint8_t last;
    uint8_t spare;
};
static_assert(sizeof(SplitResultBlock) == 58 && offsetof(SplitResultBlock, fields) == 24 &&
              offsetof(SplitResultBlock, last) == 56);

struct MergeParameterBlock {
    Common::Layout::Le32 size;
    Common::Layout::Le64 availableSectors;
    uint8_t spare;
};
static_assert(sizeof(MergeParameterBlock) == 13);

struct MergeResultBlock {
    Common::Layout::Le32 size;
    MoveCountsRecord counts;
    Common::Layout::Le64 expectedUsed;  // sectors the destination uses afterwards
    Common::Layout::Le64 client;        // the estimate size
    uint8_t spare;
};
static_assert(sizeof(MergeResultBlock) == 41 && offsetof(MergeResultBlock, expectedUsed) == 24);

// ---- the operations ------------------------------------------------------

// The status word shared with the mover list.
enum SplitMergeStatus : uint32_t {
    kSmReady = 0,
    kSmNeedPrepare = 1,
    kSmPrepareFailed = 2,
    kSmNeedResize = 3,
    kSmNeedFreeSpace = 4,
    kSmLocked = 5,
    kSmDone = 6,
    kSmDoneNotAll = 7,
    kSmFreeHalf = 10,
    kSmFreeQuarter = 11,
    kSmFreeBelowQuarter = 12,
    kSmFreeBelowMinimum = 13,
    kSmCannotCreate = 15,
    kSmCannotResize = 16,
    kSmObjectsLeft = 17,
};

enum SplitMergePhase : uint32_t {
    kPhaseIdle = 0,
    kPhaseCommit = 1,
    kPhasePreCheck = 2,
    kPhaseFileCheck = 3,
    kPhaseEmulate = 4,
};

// The error words a check answers.
enum SplitMergeErrorWord : uint32_t {
    kSmErrorFreeSpace = 32,
    kSmErrorFreeSpaceRisk = 33,
    kSmErrorEncrypted = 36,
    kSmErrorPrepare = 37,
};

// The counters the mover list hands on after every prepare.
struct MoveCounters {
    uint32_t sparse = 0;
    uint32_t links = 0;
    uint32_t encrypted = 0;
    uint32_t compressed = 0;
    uint32_t inUse = 0;
};

}  // namespace DaApi

namespace parter_operation {

// The command interface's codes the operations' steps send and ask.
enum StepCommand : int32_t {
    kCmdChange = 8,
    kCmdChangeFull = 9,
    kCmdCreate = 14,
    kCmdDelete = 16,
    kCmdFlush = 20,
    kCmdFlushCache = 38,
    kCmdSelectComputer = 48,
    kCmdSelectDisk = 61,
    kCmdTypeValue = 72,
    kCmdSelectPartition = 74,
    kCmdLabel = 75,
    kCmdMark = 82,
    kCmdPop = 87,
    kCmdPush = 88,
    kCmdFormat = 111,
    kCmdDisk = 112,
    kCmdStart = 114,
    kCmdClusterSectors = 116,
    kCmdFs = 120,
    kCmdWritableOpen = 121,
    kCmdPrimary = 134,
    kCmdSize = 136,
    kCmdDiscardRedo = 154,
    kCmdLock = 164,
    kCmdReadOnly = 190,
};
enum StepQuery : int32_t {
    kQueryComputer = 48,
    kQueryCurrentDisk = 61,
    kQueryTypeValue = 72,
    kQueryCurrentObject = 73,
    kQueryId = 74,
    kQueryLabel = 75,
    kQueryDisk = 112,
    kQueryStart = 114,
    kQueryClusterSectors = 116,
    kQueryFsKind = 120,
    kQueryWritableOpen = 121,
    kQuerySize = 136,
    kQueryClusters = 202,
    kQueryFreeClusters = 204,
    kQueryTableStart = 262,  // the start of the table the partition's entry is in
    kQueryLowestStart = 268,
    kQueryLargestSize = 271,
    kQueryPlacedStart = 277,
    kQueryPendingCount = 279,
    kQueryChangeAccepted = 284,
    kQueryMinimalSize = 309,
    kQuerySectorSize = 330,
};

// The command interface as the steps reach it: the interface's own entries
// unless a test puts its own in their place (null: the interface's).
struct StepInterface {
    uint64_t (*command)(int32_t code, uint64_t argument, bool& ok) = nullptr;
    uint64_t (*query)(int32_t code) = nullptr;
};
void SetStepInterface(const StepInterface* steps);

// The free space every move keeps at the least (23 MiB).
constexpr uint64_t kMinimumMoveFreeBytes = 0x1700000;
// The engine's answer to a resize it cannot make ("Resizing is
// unavailable."), also the cause of a plan refused before it is carried out.
constexpr uint32_t kResizeRefusedCode = 0x70008;
// The engine's answer to a partition it cannot place ("Invalid partition
// size."), the cause of a split whose new partition was refused.
constexpr uint32_t kCreateRefusedCode = 0x70006;
// Too little free space for a move ("Disk is full.").
constexpr uint32_t kNoRoomCode = 0x70015;
// A partition whose file system the move cannot open ("Unsupported file
// system.").
constexpr uint32_t kCannotOpenCode = 0x70010;

// a - b, or 0 when b is larger: counts read from a damaged volume never
// wrap.
inline uint64_t SubtractOrZero(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
// a * b and a + b, stopping at the largest value.
inline uint64_t MultiplyOrMax(uint64_t a, uint64_t b) { return a != 0 && b > ~uint64_t(0) / a ? ~uint64_t(0) : a * b; }
inline uint64_t AddOrMax(uint64_t a, uint64_t b) { return a > ~b ? ~uint64_t(0) : a + b; }

// The two mounters are made before the list that moves between them.
class OperationMounters {
protected:
    Mounter sourceMounter_;
    Mounter destinationMounter_;
};

// What a split and a merge share: the list of what moves, the partitions it
// moves between, the progress bar over its phases, and the three entries
// (check, emulation, commit).  Every partition change goes through the
// command interface's own commands, so the same steps work on the emulated
// state and on the disks.
class MainOperation : protected OperationMounters, public MoverListImpl {
public:
    // The source is the current partition; the progress goes to the client's
    // callback as it is now.
    MainOperation();
    ~MainOperation() override;

    // Error word 0, 32, 33, 36 or 37.
    uint32_t Check(bool preCheck);
    // The destination partition's id; 0 when the emulation failed.
    virtual uint64_t Emulate();
    // Runs the whole operation on the disks; the destination id, or 0 after
    // one report (code 0x70024) through the error callback.
    uint64_t Commit();
    // Whether `available` bytes leave the reserve the moves need; sets the
    // status word.
    virtual bool CheckFreeSpace(uint64_t available);
    // The partitions' file-system kinds decide whether hard links and
    // security descriptors can be carried over.
    void ClassifyFileSystems();

    // The client's texts (null is ignored).
    void AddPathText(const char16_t* path);
    void AddExcludedPathText(const char16_t* path);
    void SetTargetDirectoryText(const char16_t* path);

    virtual uint64_t GetEstimateSize() const = 0;
    // A new copy of the block (the caller frees it); null when none.
    virtual uint8_t* GetParameterBlock() const = 0;
    virtual void SetParameterBlock(Common::Layout::ByteView block) = 0;
    virtual uint8_t* GetResultBlock() const = 0;
    virtual void SetResultBlock(Common::Layout::ByteView block) = 0;
    // The command that runs the operation (94 split, 81 merge).
    virtual uint32_t GetCommandCode() const = 0;

    DaApi::ProgressCallback progressCallback = nullptr;
    uint64_t sourceId = 0;
    uint64_t destinationId = 0;
    uint64_t destinationKind = 0;
    DaApi::ProgressAccumulator progress;
    uint32_t phase = DaApi::kPhaseIdle;
    DaApi::MoveCounters counters;
    // The cause of the last failure.
    Common::Error lastError;

    // Whether the run reached its end with every object moved (status 6).
    virtual bool Completed() const;
    // Objects found on the source after the move that the list never named.
    std::vector<std::u16string> leftOnSource_;
    // Each object the last run left on the source and each folder it could
    // not read, named (a chain of file errors, their texts the paths) in
    // front of `tail`, and written to the log.
    Common::Error ObjectsLeftBehind(const Common::Error& tail);

protected:
    // The list's prepare between the partitions the operation names now.
    bool PrepareList();
    // The move loop: steps the list while its status lets it go on, making
    // room (MakeRoom) when it asks for some, its progress one range of
    // `weight`.  True when the list came to its end; false when a status
    // stopped it or no room could be made.
    bool RunMoves(double weight);
    // Room for the list during the move; false ends the move loop.
    virtual bool MakeRoom() = 0;
    // The source is at its minimal size: when the list asked for room,
    // status 4 and false (the move stops); otherwise status 0 and true.
    bool NothingMoreToFree();
    // The free-space rule after the room the list needs beyond its writes
    // (its extra allocated bytes) is taken off `available`.
    bool CheckFreeSpaceBeyondExtra(uint64_t available);
    // The list's counters, after each of its prepares.
    void CopyCounters();
    // Locks the source's and then the destination's volume for a resize,
    // dismounting a volume that cannot be locked; status 5 when refused.
    bool LockPartitions();
    // Unmounts both partitions before one of them changes: the file systems
    // the move wrote through are written back and closed, so that nothing
    // of the old layout is written over the changed one.  False (the
    // write-back error kept as the last error) when their writes did not
    // all reach the disk.
    bool UnmountForChange();

    // The command interface as the steps use it: a command (false when it
    // set an error word), a query, a partition selected by id, a change
    // begun on the current partition, the engine's verdict on the change.
    static bool Command(int32_t code, uint64_t argument = 0, uint64_t* result = nullptr);
    static uint64_t Query(int32_t code);
    static bool Select(uint64_t id);
    // Whether a test plays the command interface to the steps.
    static bool StepsPlayed();
    static bool BeginChange();
    // Begins a change only to read the engine's answers about the current
    // partition.  On the disks, beginning a change would write the table
    // in the engine's normal form (type bytes, active flag) even when
    // nothing changes; a look writes nothing.  Ended by EndLook.  With
    // `fullRead` the file system is read whole, so that its minimal size
    // counts what it holds.
    bool BeginLook(bool fullRead = false);
    static bool ChangeAccepted();
    // Applies the change; in a commit with the engine's progress fed into
    // the operation's bar and a refused volume lock answered by a dismount.
    bool ApplyChange(double weight);
    // Sets a new start and length and answers the engine's verdict on the
    // two together: the start alone may not fit with the old length, which
    // the engine refuses until the length follows.
    static bool SetPlace(uint64_t start, uint64_t length);
    // Ends a change begun only to read the engine's answers; in a commit it
    // is dropped, so that reading writes nothing.
    void EndLook();
    // Inside a look: the minimal size the engine answers for a new file
    // system of `kind` in the current partition's place.  Nothing is
    // formatted: on the disks the look is dropped, elsewhere the caller
    // applies the format it asked for.
    uint64_t MinimalOfNew(uint64_t kind);
    // `error` becomes the cause of the failure unless one was kept before;
    // the command interface's own cause of the command that just failed
    // goes under it.
    void KeepCause(Common::Error error);
    // The sectors the current partition's file system holds in use.
    static uint64_t SectorsInUse();
    // Whether the engine's minimal size of the current partition can be
    // true: a file system is never smaller than what it holds, and a
    // smaller answer stands for a smallest layout the engine could not
    // compute, which the resize itself then refuses.
    static bool MinimalHolds(uint64_t minimal);
    // The least size the current partition can be cut to: the minimal size
    // when it holds, else what the file system holds and a margin for its
    // own structures (a thirty-second of it and 2048 sectors).
    static uint64_t LeastSize(uint64_t minimal);
    // The volume label of the current partition (at most 32 units), and
    // setting it back.
    static std::u16string SaveLabel();
    static void RestoreLabel(const std::u16string& label);

private:
    // The partition's open flag before a full look (-1: no full look open).
    int64_t lookOpenFlag_ = -1;
};

// The current partition's change as the engine holds it reaches the disk's
// file system: its cache is flushed.
void ApplyPartitionChanges();

// A refused volume lock of commands 164 is answered by a dismount, once,
// instead of a question to the user; the saved answer comes back after.
void PrepareAnswerUmount();
void RestoreSavedCallback();

// The command interface's selection, kept to be put back.
class UndoDaApiParametrs {
public:
    explicit UndoDaApiParametrs(bool active);
    ~UndoDaApiParametrs();
    UndoDaApiParametrs(const UndoDaApiParametrs&) = delete;
    UndoDaApiParametrs& operator=(const UndoDaApiParametrs&) = delete;

protected:
    bool active_;

private:
    uint64_t computer_, disk_, partition_;
};

// A pre-check's changes recorded after a mark and rolled back to it when
// the record goes (`MakeUndo`): the check leaves no trace.  Inactive, it
// does nothing.
class UndoDaApi : public UndoDaApiParametrs {
public:
    explicit UndoDaApi(bool active);
    ~UndoDaApi();
    void MakeUndo();

private:
    size_t commandsBefore_ = 0;
    bool undone_ = false;
};

class Split : public MainOperation {
public:
    Split();
    bool Prepare() override;
    bool Execute() override;
    uint64_t Emulate() override;
    bool CheckFreeSpace(uint64_t available) override;
    uint64_t GetEstimateSize() const override;
    uint8_t* GetParameterBlock() const override;
    void SetParameterBlock(Common::Layout::ByteView block) override;
    uint8_t* GetResultBlock() const override;
    void SetResultBlock(Common::Layout::ByteView block) override;
    uint32_t GetCommandCode() const override { return 94; }

    // The resize during the move (the destination gives room to the
    // source's files, `last` false) or after it (the space shared out by
    // the ratio).
    bool TryResize(bool last);
    bool DaApiPartitionSplit();
    // Before a commit cuts the source: whether the split can have the least
    // free space a move needs (status 13 when not).
    bool RoomBeforeTheCut();

    uint64_t bytesPerSector = 1;
    float ratio = 0.5f;  // the share of the spare space the source keeps
    DaApi::SplitPlacementRecord placements[3] = {};
    uint32_t resultFields[8] = {};
    uint32_t lastWord = 2;
    uint64_t expectedSourceUse = 0;
    uint64_t expectedDestinationUse = 0;
    uint64_t wholeSize = 0;
    uint32_t chosenPlacement = 0;

protected:
    bool MakeRoom() override;

private:
    // The source's share of a region of `region` sectors when each side
    // needs `least` at the least beyond its expected use (the region grows
    // to hold both): the rule the plan is made by.
    uint64_t PlannedSourceSize(uint64_t& region, uint64_t least) const;
    // The smallest size of a new file system of the source's kind, read by
    // the commit before the cut (0: not read).
    uint64_t planMinimal_ = 0;
    // A commit's split that stops before anything moved: the new partition
    // is deleted and the source gets its place back.
    void UndoTheSplit();
    // Before a commit cuts the source: whether the move can open its file
    // system (a disk of sectors other than 512 bytes is not mounted for a
    // move); the cause kept when not.
    bool SourceOpensForTheMove();
    // The end of the region the cut shares out (0: no cut made).
    uint64_t regionEnd_ = 0;
    // The source's place before the cut.
    struct Place {
        uint64_t start = 0, size = 0;
    } placeBefore_;
    // The length the current change's region leaves from `start` to its end
    // (the largest value when the engine names no region).
    static uint64_t RoomFrom(uint64_t start);
    // Where the engine places the current partition from when its start is
    // kept: a logical partition's table (its data lies behind it), else
    // its start.
    static uint64_t PlacedFrom();
    void ResizeForState(uint32_t placement, uint64_t sourceSize, uint64_t start, uint64_t size);
    void FillPlacement(DaApi::SplitPlacementRecord& record);
};

class Merge : public MainOperation {
public:
    Merge();
    bool Prepare() override;
    bool Execute() override;
    uint64_t Emulate() override;
    bool CheckFreeSpace(uint64_t available) override;
    bool MovesWholeRoot() const override { return true; }
    uint64_t GetEstimateSize() const override { return clientValue; }
    uint8_t* GetParameterBlock() const override;
    void SetParameterBlock(Common::Layout::ByteView block) override;
    uint8_t* GetResultBlock() const override;
    void SetResultBlock(Common::Layout::ByteView block) override;
    uint32_t GetCommandCode() const override { return 81; }

    bool Completed() const override { return created_; }
    bool PrecheckFreeSize();
    // After the move: the source's root lists nothing but the folders the
    // list leaves by design, and its listing ends at its last entry.
    bool SourceLeftEmpty();
    // Whether the destination can take what the source holds, by itself or
    // with the free space of an adjacent source that can shrink (after
    // PrecheckFreeSize).
    bool RoomForTheMove();
    // Makes room during the move: the source gives up its free space to
    // the destination next to it.
    bool DeletePartition();
    // Deletes the source and grows the destination over its space.
    bool EmulateCreation();

    uint64_t bytesPerSector = 1;
    uint8_t adjacent = 0;
    uint8_t destinationFirst = 0;
    uint64_t availableSectors = 0;
    uint64_t expectedUsed = 0;
    uint64_t clientValue = 0;

protected:
    bool MakeRoom() override;

private:
    bool created_ = false;  // the source went and the destination took its space
};

}  // namespace parter_operation

namespace DaApi {

using SplitMergeOperation = parter_operation::MainOperation;
using SplitOperation = parter_operation::Split;
using MergeOperation = parter_operation::Merge;

// The operations' hooks into the command interface.
// Marks the parameter block of a partition a split takes space from: Begin
// refuses it (error 31) until the commit clears the mark.
void MarkTakenBySplit(Engine::Holder* holder);
// The reboot-reason bits of a split (8) and a merge (0x10).
constexpr uint32_t kRebootForSplit = 0x8;
constexpr uint32_t kRebootForMerge = 0x10;

// While an operation runs one of its steps, the commands it issues are
// neither recorded nor turned into operation records.
class SplitMergeStepScope {
public:
    SplitMergeStepScope();
    ~SplitMergeStepScope();
    SplitMergeStepScope(const SplitMergeStepScope&) = delete;
    SplitMergeStepScope& operator=(const SplitMergeStepScope&) = delete;

private:
    uint32_t recordOperations_;
    uint8_t noRecord_;
};

// The context's slots.
struct SplitMergeSlots {
    std::unique_ptr<SplitOperation> split;
    std::unique_ptr<MergeOperation> merge;
    uint8_t emulating = 0;     // an operation emulates its change
    uint32_t replayWarnings = 0;
};
SplitMergeSlots& SplitMergeState();

}  // namespace DaApi
