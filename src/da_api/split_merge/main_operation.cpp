// What a split and a merge share: the check, the emulation and the commit
// around the mover list, the free-space rule, the file-system comparison,
// the answer to a refused volume lock and the undo record of a pre-check.
#define WZT_SOURCE_ID 0x00D0A201

#include <string>
#include <vector>

#include "da_api/da_api.h"
#include "da_api/state/da_callbacks.h"
#include "da_api/state/da_engine_ops.h"
#include "da_api/state/da_fs_kinds.h"
#include "da_api/state/da_pending.h"
#include "da_api/state/da_saved_values.h"
#include "da_api/state/da_shared_values.h"
#include "da_api/state/da_state.h"
#include "da_api/seams/inspection_seam.h"
#include "da_api/split_merge/split_merge.h"
#include "engine/callbacks.h"
#include "engine/holder.h"
#include "common/log_text.h"
#include "engine/system_volume.h"
#include "fdisk/fdisk_error.h"

namespace parter_operation {

using namespace DaApi;

namespace {

constexpr uint32_t kMergeImpossible = 0x70024;
constexpr uint32_t kAnswerDismount = 6;
constexpr uint32_t kSystemAccess = 2;
constexpr size_t kLabelUnits = 32;
// The engine session around a look at a partition: the selection saved
// and put back.
constexpr uint64_t kSelectionMark = 0xBB;

// The command codes the steps use.

// Object notifications around a prepare: the scope's events name the source.
class NotificationScope {
public:
    explicit NotificationScope(uint64_t id) : id_(uint32_t(id)) { DaApiNotify(id_, 0, 0, 1); }
    ~NotificationScope() { DaApiNotify(id_, 0, 1, 1); }
    NotificationScope(const NotificationScope&) = delete;
    NotificationScope& operator=(const NotificationScope&) = delete;

private:
    uint64_t id_;
};

// The client is not called back while a commit works on the disks: the step
// and notification slots and the engine's progress messages are emptied and
// put back afterwards, also on failure.
class SaverCallbacks {
public:
    SaverCallbacks() : saved_(DaApiGetCallbacks()), engineProgress_(Engine::GetProgressCallback()) {
        DaApiCallbacks quiet = saved_;
        quiet.step = nullptr;
        quiet.notify = nullptr;
        DaApiSetCallbacks(quiet);
        Engine::SetProgressCallback(nullptr);
    }
    ~SaverCallbacks() {
        DaApiSetCallbacks(saved_);
        Engine::SetProgressCallback(engineProgress_);
    }
    SaverCallbacks(const SaverCallbacks&) = delete;
    SaverCallbacks& operator=(const SaverCallbacks&) = delete;

private:
    DaApiCallbacks saved_;
    Engine::ProgressCallback engineProgress_;
};

// One look at a partition inside an engine session.
class SelectionSession {
public:
    SelectionSession() { DaApiCommand64(kCmdPush, kSelectionMark); }
    ~SelectionSession() {
        DaApiCommand64(kCmdPop, kSelectionMark);
        DaApiCommand64(kCmdFlush, 0);
    }
    SelectionSession(const SelectionSession&) = delete;
    SelectionSession& operator=(const SelectionSession&) = delete;
};

bool KeepsHardLinks(uint64_t kind) {
    return kind == Resizer::kFsExt4 || kind == Resizer::kFsExt3 || kind == Resizer::kFsExt2 || kind == Resizer::kFsNtfs;
}

struct SavedAnswer {
    bool saved = false;
    Engine::MessageCallback callback = nullptr;
};
SavedAnswer& Answer() {
    static SavedAnswer answer;
    return answer;
}

int LockErrorCallbackAnswerUmount(uint32_t, uint32_t, const std::vector<std::u16string>&, const Common::Error&) {
    Engine::SetMessageCallback(nullptr);
    return kAnswerDismount;
}

// The causes a failed run names at the most, and the log lines it writes.
constexpr size_t kNamedCauses = 16;
constexpr size_t kLoggedObjects = 256;

// What kept an object where it was, as a file error of its own.
uint32_t CodeOfState(int32_t state) {
    switch (state) {
        case parter_operation::kEntryNoRoom: return Common::kErrorDiskFull;
        case parter_operation::kEntrySourceFailed: return Common::kErrorReadFailed;
        case parter_operation::kEntryLinkRefused: return Common::kErrorNotSupported;
        case parter_operation::kEntryNoMover: return Common::kErrorOpenFailed;
        default: return Common::kErrorWriteFailed;
    }
}

}  // namespace

// ---- the command interface as the steps use it -----------------------------

namespace {
const StepInterface*& StepHook() {
    static const StepInterface* steps = nullptr;
    return steps;
}
}  // namespace

void SetStepInterface(const StepInterface* steps) { StepHook() = steps; }

bool MainOperation::Command(int32_t code, uint64_t argument, uint64_t* result) {
    bool ok = true;
    uint64_t value = 0;
    if (StepHook() && StepHook()->command) {
        value = StepHook()->command(code, argument, ok);
    } else {
        value = DaApiCommand64(code, argument);
        ok = Context().error == kDaOk;
    }
    if (result) *result = value;
    return ok;
}

uint64_t MainOperation::Query(int32_t code) {
    return StepHook() && StepHook()->query ? StepHook()->query(code) : DaApiQuery(code);
}

bool MainOperation::Select(uint64_t id) { return Command(kCmdSelectPartition, id); }

bool MainOperation::StepsPlayed() { return StepHook() != nullptr; }

bool MainOperation::BeginChange() { return Command(kCmdChange); }

bool MainOperation::BeginLook(bool fullRead) {
    // A full read opens the file system for writing, which is what makes
    // the engine walk it: a FAT volume only detected answers the smallest
    // size of an empty one.  The partition's own open flag is put back
    // when the look ends.
    lookOpenFlag_ = fullRead ? int64_t(Query(kQueryWritableOpen)) : -1;
    const int32_t begin = fullRead ? kCmdChangeFull : kCmdChange;
    if (phase != kPhaseCommit || StepHook()) return Command(begin);
    DaOperationContext& context = Context();
    const uint8_t direct = context.direct, readOnly = context.readOnly;
    context.direct = 0;
    context.readOnly = 1;
    const bool begun = Command(begin);
    context.direct = direct;
    context.readOnly = readOnly;
    return begun;
}

bool MainOperation::ChangeAccepted() { return Query(kQueryChangeAccepted) != 0; }

bool MainOperation::ApplyChange(double weight) {
    if (phase != kPhaseCommit) return Command(kCmdFlush);
    bool applied = false;
    {
        ProgressRedirect redirect(progress, progressCallback, weight);
        PrepareAnswerUmount();
        applied = Command(kCmdFlush);
        RestoreSavedCallback();
    }
    ApplyPartitionChanges();
    return applied;
}

bool MainOperation::SetPlace(uint64_t start, uint64_t length) {
    static_cast<void>(Command(kCmdStart, start));  // judged with the length below
    static_cast<void>(Command(kCmdSize, length));
    return ChangeAccepted();
}

void MainOperation::EndLook() {
    const int64_t openFlag = lookOpenFlag_;
    lookOpenFlag_ = -1;
    // Carried out on the disks, even a change with nothing set would place
    // the partition anew by the engine's alignment and write that.
    if (phase == kPhaseCommit && !StepHook()) {
        AbandonPrepared();
        return;
    }
    if (openFlag >= 0) static_cast<void>(Command(kCmdWritableOpen, uint64_t(openFlag)));  // as it was
    Command(kCmdFlush);
}

uint64_t MainOperation::MinimalOfNew(uint64_t kind) {
    if (phase != kPhaseCommit || StepHook()) {
        Command(kCmdFormat, kind);
        return Query(kQueryMinimalSize);
    }
    // Asked as in a look, so that the format only marks the change and the
    // file system the engine holds for the partition stays.
    DaOperationContext& context = Context();
    const uint8_t direct = context.direct, readOnly = context.readOnly;
    context.direct = 0;
    context.readOnly = 1;
    Command(kCmdFormat, kind);
    const uint64_t minimal = Query(kQueryMinimalSize);
    context.direct = direct;
    context.readOnly = readOnly;
    return minimal;
}

void MainOperation::KeepCause(Common::Error error) {
    if (!lastError.IsEmpty()) return;
    const DaOperationContext& context = Context();
    if (!StepHook() && context.error != kDaOk && !context.lastError.IsEmpty()) error.AddCause(context.lastError);
    lastError = error;
}

uint64_t MainOperation::SectorsInUse() {
    return MultiplyOrMax(SubtractOrZero(Query(kQueryClusters), Query(kQueryFreeClusters)), Query(kQueryClusterSectors));
}

bool MainOperation::MinimalHolds(uint64_t minimal) { return minimal >= SectorsInUse(); }

uint64_t MainOperation::LeastSize(uint64_t minimal) {
    constexpr uint64_t kMarginSectors = 2048;
    const uint64_t used = SectorsInUse();
    if (minimal >= used) return minimal;
    return AddOrMax(AddOrMax(used, used / 32), kMarginSectors);
}

std::u16string MainOperation::SaveLabel() {
    const char16_t* text = ArgumentText(Query(kQueryLabel));
    std::u16string label = text ? text : u"";
    if (label.size() > kLabelUnits) label.resize(kLabelUnits);
    return label;
}

void MainOperation::RestoreLabel(const std::u16string& label) {
    char16_t* copy = DaApiCopyText(label.c_str());
    if (!copy) return;
    Command(kCmdLabel, TextArgument(copy));
    // Recorded, the pending list keeps the text, and otherwise the command
    // frees it, except on the disks, in a replay and in a played interface.
    if (StepHook() || Context().direct != 0 || Context().recordOperations != 0) DaApiFreeText(copy);
}

void ApplyPartitionChanges() {
    if (DaApiQuery(kQueryCurrentObject) == 0) return;
    DaApiCommand64(kCmdFlushCache, 0);
}

void PrepareAnswerUmount() {
    SavedAnswer& answer = Answer();
    if (!answer.saved) {
        answer.callback = Engine::GetMessageCallback();
        answer.saved = true;
    }
    Engine::SetMessageCallback(LockErrorCallbackAnswerUmount);
}

void RestoreSavedCallback() {
    SavedAnswer& answer = Answer();
    if (!answer.saved) return;
    Engine::SetMessageCallback(answer.callback);
    answer = SavedAnswer();
}

// ---- the undo record --------------------------------------------------------

UndoDaApiParametrs::UndoDaApiParametrs(bool active)
    : active_(active),
      computer_(DaApiQuery(kQueryComputer)),
      disk_(DaApiQuery(kQueryCurrentDisk)),
      partition_(DaApiQuery(kQueryId)) {}

UndoDaApiParametrs::~UndoDaApiParametrs() {
    if (!active_) return;
    DaApiCommand64(kCmdReadOnly, 1);
    DaApiCommand64(kCmdSelectPartition, partition_);
    DaApiCommand64(kCmdSelectDisk, disk_);
    DaApiCommand64(kCmdSelectComputer, computer_);
}

UndoDaApi::UndoDaApi(bool active) : UndoDaApiParametrs(active) {
    if (!active_) return;
    DaApiCommand64(kCmdReadOnly, 0);
    commandsBefore_ = DaApiQuery(kQueryPendingCount);
    DaApiCommand64(kCmdMark, 0);
}

UndoDaApi::~UndoDaApi() { MakeUndo(); }

void UndoDaApi::MakeUndo() {
    if (!active_ || undone_) return;
    undone_ = true;
    // Everything from the mark on is undone and then dropped.
    size_t after = size_t(DaApiQuery(kQueryPendingCount));
    while (after > commandsBefore_ && DaApiRollback(DaRollbackMove::kOneCommandBack)) --after;
    DaApiCommand64(kCmdDiscardRedo, 1);
    DaApiCommand64(kCmdReadOnly, 1);
}

// ---- the operation ----------------------------------------------------------

MainOperation::MainOperation()
    : MoverListImpl(sourceMounter_, destinationMounter_),
      progressCallback(DaApiGetCallbacks().progress),
      sourceId(DaApiQuery(kQueryId)) {}

MainOperation::~MainOperation() { FreeMoveBuffers(); }

void MainOperation::AddPathText(const char16_t* path) {
    if (path) AddPath(path);
}

void MainOperation::AddExcludedPathText(const char16_t* path) {
    if (path) AddExcludedPath(path);
}

void MainOperation::SetTargetDirectoryText(const char16_t* path) { SetTargetDirectory(path ? path : u""); }

bool MainOperation::PrepareList() {
    sourceMounter_.SetPartition(sourceId);
    destinationMounter_.SetPartition(destinationId);
    return MoverListImpl::Prepare();
}

void MainOperation::CopyCounters() {
    SimpleMoverList* list = List();
    if (!list) return;
    counters.sparse = list->GetSparseCount();
    counters.links = list->GetLinkCount();
    counters.encrypted = list->GetEncryptedCount();
    counters.compressed = list->GetCompressedCount();
    counters.inUse = list->GetInUseCount();
}

uint32_t MainOperation::Check(bool preCheck) {
    phase = preCheck ? kPhasePreCheck : kPhaseFileCheck;
    bool prepared = false;
    {
        NotificationScope scope(sourceId);
        Mover& mover = *this;
        prepared = mover.Prepare();
    }
    const uint32_t status = GetStatus();
    if (phase == kPhaseFileCheck && counters.encrypted != 0) {
        SetStatus(kSmPrepareFailed);
        return kSmErrorEncrypted;
    }
    if (status == kSmFreeBelowMinimum) return kSmErrorFreeSpace;
    if (status == kSmFreeHalf || status == kSmFreeQuarter || status == kSmFreeBelowQuarter)
        return kSmErrorFreeSpaceRisk;
    return prepared ? uint32_t(kDaOk) : uint32_t(kSmErrorPrepare);
}

uint64_t MainOperation::Emulate() {
    phase = kPhaseEmulate;
    // Files in use move while the system starts: the system volume is asked
    // for; a refusal ends only this step.
    if (counters.inUse != 0) {
        const Engine::Holder* source = FindHolderById(uint32_t(sourceId));
        if (source) static_cast<void>(Engine::LockSystemVolume(source->GetComputer(), true, kSystemAccess));
        Module().rebootReasons |= GetCommandCode() == 94 ? kRebootForSplit : kRebootForMerge;
    }
    return 0;
}

bool MainOperation::RunMoves(double weight) {
    ProgressRange range(progress, progressCallback, weight);
    // However the moves stop, a file waiting for room stays whole on the
    // source alone: the commit that follows writes the removal of its copy
    // back with everything else before it answers.
    bool more = true;
    bool ran = true;
    while (more) {
        const uint32_t status = GetStatus();
        if (status == kSmNeedResize || status == kSmNeedFreeSpace || status == kSmLocked ||
            status == kSmCannotResize) {
            if (!MakeRoom()) {
                ran = false;
                break;
            }
        } else if (status != kSmReady && status != kSmFreeHalf && status != kSmFreeQuarter) {
            ran = false;
            break;
        }
        range.Report(uint32_t(GetDone()), uint32_t(GetTotal()));
        more = MoverListImpl::Execute();
    }
    GiveUpWaiting();
    return ran;
}

bool MainOperation::NothingMoreToFree() {
    const uint32_t status = GetStatus();
    if (status == kSmNeedResize || status == kSmNeedFreeSpace) {
        SetStatus(kSmNeedFreeSpace);
        return false;
    }
    SetStatus(kSmReady);
    return true;
}

bool MainOperation::CheckFreeSpaceBeyondExtra(uint64_t available) {
    SimpleMoverList* list = List();
    const uint64_t extra = list ? list->GetExtraAllocated() : 0;
    if (extra >= available) {
        SetStatus(kSmFreeBelowMinimum);
        return false;
    }
    return MainOperation::CheckFreeSpace(available - extra);
}

// Status 7 ("done, but some object not moved") is no success: the user's
// tree is split between the partitions.
bool MainOperation::Completed() const { return GetStatus() == kSmDone; }

Common::Error MainOperation::ObjectsLeftBehind(const Common::Error& tail) {
    // Each object that stayed and each folder that could not be read, in
    // the list's order, as a chain of causes; every one also in the log.
    std::vector<Common::Error> named;
    size_t logged = 0;
    auto note = [&](const std::u16string& what, const std::u16string& path, uint32_t code) {
        if (logged < kLoggedObjects) {
            const std::u16string line = what + path;
            Common::LogText(Common::kLogWarning, GetCommandCode(), code, line.c_str());
            ++logged;
        }
        if (named.size() < kNamedCauses) named.emplace_back(WZT_SITE(1), code, path.c_str());
    };
    if (SimpleMoverList* list = List()) {
        const MoverEntryStore& store = list->Store();
        for (uint32_t k = 0; k < store.EntryCount(); ++k) {
            const MoverEntry* entry = store.EntryAt(k);
            if (!entry || entry->state == kEntryMoved || entry->state == kEntryReady ||
                entry->state == kEntryInProgress)
                continue;
            note(u"Not moved: ", store.DirectoryPath(entry->sourceDirectory) + entry->name, CodeOfState(entry->state));
        }
    }
    for (const std::u16string& folder : GetSkippedPaths()) note(u"Not read: ", folder, Common::kErrorReadFailed);
    for (const std::u16string& object : leftOnSource_) note(u"Not moved: ", object, Common::kErrorNotFound);
    Common::Error chain = tail;
    for (auto it = named.rbegin(); it != named.rend(); ++it) {
        Common::Error link = *it;
        if (!chain.IsEmpty()) link.AddCause(chain);
        chain = link;
    }
    return chain;
}

uint64_t MainOperation::Commit() {
    SaverCallbacks quiet;
    phase = kPhaseCommit;
    leftOnSource_.clear();
    bool prepared = false;
    {
        NotificationScope scope(sourceId);
        Mover& mover = *this;
        prepared = mover.Prepare();
    }
    if (!prepared) return 0;
    ClassifyFileSystems();
    Mover& mover = *this;
    while (mover.Execute()) {
    }
    // What the move wrote reaches the disk before the commit answers.
    if (UnmountForChange() && Completed()) return destinationId;
    // The objects that stayed are named first, then what stopped the run.
    const Common::Error cause = ObjectsLeftBehind(lastError);
    lastError = Fdisk::Error(0x7D, 20, kMergeImpossible, u"Merging is unavailable.");
    if (!cause.IsEmpty()) lastError.AddCause(cause);
    DaFailureRecord record;
    record.objectId = uint32_t(sourceId);
    record.operationCode = GetCommandCode();
    record.error = lastError;
    DaApiReportError(record);
    return 0;
}

bool MainOperation::CheckFreeSpace(uint64_t available) {
    SimpleMoverList* list = List();
    const uint64_t total = list ? list->GetWriteSize() : 0;
    const uint64_t reserve = uint64_t(GetReservePercent() * double(total) / 100.0 + 1.0);
    if (available < kMinimumMoveFreeBytes) {
        SetStatus(kSmFreeBelowMinimum);
        return false;
    }
    if (available < reserve + kMinimumMoveFreeBytes) {
        if (available >= (reserve >> 1) + kMinimumMoveFreeBytes) SetStatus(kSmFreeHalf);
        else if (available >= (reserve >> 2) + kMinimumMoveFreeBytes) SetStatus(kSmFreeQuarter);
        else SetStatus(kSmFreeBelowQuarter);
        return false;
    }
    SetStatus(kSmReady);
    return true;
}

void MainOperation::ClassifyFileSystems() {
    sourceMounter_.SetPartition(sourceId);
    destinationMounter_.SetPartition(destinationId);
    flags.hardLinks = 1;
    flags.sizeByMaximum = 0;
    uint64_t sourceKind = 0, sourceCluster = 0, destinationCluster = 0;
    if (sourceId != 0) {
        SelectionSession session;
        Select(sourceId);
        sourceKind = Query(kQueryFsKind);
        sourceCluster = Query(kQueryClusterSectors);
        if (!KeepsHardLinks(sourceKind)) flags.hardLinks = 0;
    }
    if (destinationId != 0) {
        SelectionSession session;
        Select(destinationId);
        destinationKind = Query(kQueryFsKind);
        destinationCluster = Query(kQueryClusterSectors);
        if (!KeepsHardLinks(destinationKind)) flags.hardLinks = 0;
    }
    if (sourceId == 0 || destinationId == 0) return;
    const bool fat = sourceKind == Resizer::kFsFat16 || sourceKind == Resizer::kFsFat32;
    flags.copySecurity = sourceKind == destinationKind && !fat &&
                                 sourceMounter_.IsOurDriver() == destinationMounter_.IsOurDriver() &&
                                 !(IsExtKind(sourceKind) && destinationCluster < sourceCluster)
                             ? 1
                             : 0;
}

bool MainOperation::UnmountForChange() {
    UmountAll();
    // Closing its root leaves a file system open in the mount cache.
    const Common::Error error = qzv::release_partition_file_systems();
    if (!error.IsEmpty()) {
        lastError = error;
        return false;
    }
    // What the move wrote is on the volumes now, behind the engine's back:
    // the engine reads them again, so that a resize measures what they
    // hold after the move (a source the move emptied gives up that room).
    if (phase == kPhaseCommit)
        for (uint64_t id : {sourceId, destinationId})
            if (VirtFs* block = id != 0 ? get_virt_fs(FindHolderById(uint32_t(id))) : nullptr)
                if (block->fsState) {
                    block->fsState->ForgetVolumeState();
                    Common::DropError(block->OpenFileSystem(kFsOpenReadOnly, nullptr));  // its error stays in the block
                }
    return true;
}

bool MainOperation::LockPartitions() {
    for (uint64_t id : {sourceId, destinationId}) {
        Select(id);
        Command(kCmdFlushCache);
        uint64_t locked = 0;
        PrepareAnswerUmount();
        const bool answered = Command(kCmdLock, 1, &locked);
        RestoreSavedCallback();
        if (!answered || locked == 0) {
            SetStatus(kSmLocked);
            return false;
        }
    }
    return true;
}

}  // namespace parter_operation
