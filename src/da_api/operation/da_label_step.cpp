// The label step: commands 75 (label) and 26 (apply the pending
// parameters with a check).
//
// Outside direct mode the change only waits in the partition's parameter
// block (and, while the emulated state is rebuilt with records, becomes an
// operation record 75 with the images before and after).  In direct mode
// it is written: a refused write is error word 13 with the cause in
// last_error, never word 8, so the commit goes on with the commands that
// follow; a run the user stopped (0x70022) counts as no error.
#include "da_api/operation/da_label_step.h"

#include <cstdint>
#include <memory>
#include <string>

#include "da_api/state/da_callbacks.h"
#include "da_api/state/da_fs_kinds.h"
#include "da_api/operation/da_operation.h"
#include "da_api/state/da_records.h"
#include "da_api/state/da_state.h"
#include "da_api/seams/label_platform.h"
#include "da_api/seams/resizer_seam.h"
#include "da_api/state/virt_fs.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/holder.h"
#include "engine/locks.h"
#include "engine/vol_handler.h"

namespace DaApi {

namespace {

constexpr uint32_t kCodeLabel = 75;
constexpr size_t kLabelLimit = 32;
// The file-system code that tells whether the running system mounts the
// volume's kind itself.
constexpr int32_t kQuerySystemMountsKind = 206;

enum class LabelTarget {
    kRefused,    // the error word says why
    kPrepared,   // the operation prepared on the current partition takes it
    kPartition,  // the current partition's parameter block takes it
};

// The checks both commands begin with: a partition to change (or an
// operation prepared on it) whose disks are ready.
LabelTarget CheckLabelTarget(Engine::Holder*& holder) {
    DaOperationContext& context = Context();
    holder = context.CurrentHolder();
    const bool prepared = PreparedOnCurrent();
    if (!prepared && (!holder || !holder->IsPartition())) {
        context.error = kDaNoPartition;
        return LabelTarget::kRefused;
    }
    if (holder && !CheckDisksReady(*holder)) {
        context.error = kDaNotWritable;
        return LabelTarget::kRefused;
    }
    return prepared ? LabelTarget::kPrepared : LabelTarget::kPartition;
}

// At most 32 characters of `text`, the rest of the field cleared.
void CopyLabel(char16_t (&field)[Resizer::kLabelUnits], const char16_t* text) {
    size_t units = 0;
    for (; text && text[units] != 0 && units < kLabelLimit; ++units) field[units] = text[units];
    for (size_t i = units; i < Resizer::kLabelUnits; ++i) field[i] = 0;
}

// A write that did not happen: error word 13.  A stopped run leaves no
// error; any other cause stays in last_error and is reported.
void RefuseWrite(const Engine::Holder& holder, const Common::Error& cause) {
    DaOperationContext& context = Context();
    if (cause.GetCode() == Resizer::kResizerStopped) {
        context.lastError = Common::Error();
    } else {
        context.lastError = cause;
        DaFailureRecord record;
        record.errorWord = kDaStepRefused;
        record.objectId = holder.GetId();
        record.operationCode = kCodeLabel;
        record.error = cause;
        DaApiReportError(record);
    }
    context.error = kDaStepRefused;
}

// Whether the system writes the label: the volume is mounted at a path,
// no lock of ours is on it, and either the system knows its file system
// or it cannot be locked for writing (the system keeps it busy).  `root`
// receives the path.
bool SystemTakesLabel(Engine::Holder& holder, const VirtFs& block, std::u16string& root) {
    Engine::VolHandler* volume = holder.GetVolume();
    if (!volume) return false;
    const char16_t* path = nullptr;
    Common::Error error = volume->VolGetPath(path);
    if (!error.IsEmpty()) {
        Common::DropError(error);  // a volume without a path is not mounted by the system
        return false;
    }
    if (!path || !*path) return false;
    root = path;  // the handler keeps its text only until its next call
    if (Engine::GetHolderLockMode(holder) != 0) return false;
    bool known = false;
    if (DaApiQueryObjectInfo(kQuerySystemMountsKind, block, known) != 0) return true;
    return !Engine::HolderRequestAccess(holder, Engine::kAccessWriteNoAsk, true);
}

bool WriteLabelBySystem(const std::u16string& root, VirtFs& block) {
    DaOperationContext& context = Context();
    DaApiReportProgress(0, 1, 0, 0, 0, 0, 0, 0);
    const bool written = PlatformSetVolumeLabel(root.c_str(), block.pending.volumeLabel, Module().osNt != 0);
    DaApiReportProgress(1, 1, 0, 0, 0, 0, 0, 0);
    if (!written) {
        context.error = kDaStepRefused;
        return false;
    }
    // The volume carries the new label now: the next open reads it there.
    block.fsState->ForgetVolumeState();
    return true;
}

bool WriteThroughResizer(Engine::Holder& holder, VirtFs& block) {
    DaOperationContext& context = Context();
    // A refusal shows in the writability test that follows.
    static_cast<void>(Engine::HolderRequestAccess(holder, Engine::kAccessWriteNoAsk, true));
    if (!Engine::HolderIsWritable(holder)) {
        context.error = kDaDirectNotWritable;
        return false;
    }
    if (Engine::VolHandler* volume = holder.GetVolume())
        Common::DropError(volume->VolUmount());  // a volume that stays mounted is written all the same
    bool alsoTheObjects = false;  // the label step keeps the cause in last_error only
    context.lastError = Resizer::SetLabelWithResize(block.fsState->Parameters(), block.pending, alsoTheObjects);
    if (context.lastError.IsEmpty()) return true;
    RefuseWrite(holder, context.lastError);
    return false;
}

// Direct mode: the pending parameters go to the volume.  False when the
// write was refused (the error word is set).
bool WritePending(Engine::Holder& holder, VirtFs& block, bool systemMayWrite) {
    DaOperationContext& context = Context();
    DaApiStepStarted(kCodeLabel);
    if (!block.fsState) {
        context.error = kDaStepRefused;
        return false;
    }
    std::u16string root;
    if (systemMayWrite && SystemTakesLabel(holder, block, root)) return WriteLabelBySystem(root, block);
    return WriteThroughResizer(holder, block);
}

}  // namespace

void SetVolumeLabel(const char16_t* label) {
    DaOperationContext& context = Context();
    Engine::Holder* holder = nullptr;
    const LabelTarget target = CheckLabelTarget(holder);
    if (target == LabelTarget::kRefused) return;
    if (target == LabelTarget::kPrepared) {
        CopyLabel(context.parameters.volumeLabel, label);
        context.parameters.setVolumeLabel = 1;
        End();
        return;
    }
    context.lastError = Common::Error();
    VirtFs* block = get_virt_fs(holder);
    if (!block || max_label_length(block->fsKind) == 0) {
        context.error = kDaStepRefused;
        return;
    }
    std::unique_ptr<HolderImage> before;
    if (context.recordOperations) before = MakeHolderImage(*holder);
    CopyLabel(block->pending.volumeLabel, label);
    block->pending.setVolumeLabel = 1;
    if (context.direct && !WritePending(*holder, *block, true)) return;
    block->ReapplyPendingLabel();
    if (context.recordOperations)
        BuildOperationRecord(kCodeLabel, std::move(before), MakeHolderImage(*holder), nullptr, 0);
}

void ApplyPendingParameters() {
    DaOperationContext& context = Context();
    Engine::Holder* holder = nullptr;
    const LabelTarget target = CheckLabelTarget(holder);
    if (target == LabelTarget::kRefused) return;
    if (target == LabelTarget::kPrepared) {
        context.parameters.markDirty = 1;
        End();
        return;
    }
    context.lastError = Common::Error();
    VirtFs* block = get_virt_fs(holder);
    if (!block) {
        context.error = kDaStepRefused;
        return;
    }
    std::unique_ptr<HolderImage> before;
    if (context.recordOperations) before = MakeHolderImage(*holder);
    block->pending.markDirty = 1;
    if (context.direct && !WritePending(*holder, *block, false)) return;
    // Only the check request changed: the label shown stays as it is.
    if (context.recordOperations)
        BuildOperationRecord(kCodeLabel, std::move(before), MakeHolderImage(*holder), nullptr, 0);
}

}  // namespace DaApi
