// Property operations and the delete of the operation context.
//
// Every change goes to the engine's in-memory model; only in direct mode
// (set while the commit replays the pending commands) are the tables
// written, and a failed write becomes error word 8 with the I/O error as
// last error, so the commit stops and the disk is read again as it is.
#include "da_api/operation/da_context_ops.h"

#include "da_api/state/da_callbacks.h"
#include "da_api/state/da_engine_ops.h"
#include "da_api/operation/da_label_step.h"
#include "da_api/operation/da_letters.h"
#include "da_api/operation/da_operation.h"
#include "da_api/state/da_records.h"
#include "da_api/state/da_state.h"
#include "da_api/state/virt_fs.h"
#include "da_api/state/da_shared_values.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/engine_state.h"
#include "engine/holder.h"
#include "engine/holder_marks.h"
#include "engine/holder_ops.h"
#include "engine/locks.h"
#include "engine/partition_types.h"
#include "engine/refresh.h"

namespace DaApi {

namespace {

constexpr uint32_t kAccessLevelWrite = 2;
constexpr uint32_t kCodeActive = 2;
constexpr uint32_t kCodeDelete = 16;
constexpr uint32_t kCodeHidden = 72;
constexpr uint32_t kCodeLbaFlag = 76;
constexpr uint32_t kCodeLetter = 77;
constexpr uint32_t kCodeType = 100;
constexpr uint32_t kCodeSlot = 107;

Engine::PlainDisk* PlainDiskOf(Engine::Holder* holder) {
    if (!holder || !holder->disk || !holder->disk->IsPlainDisk()) return nullptr;
    return static_cast<Engine::PlainDisk*>(holder->disk);
}


// The pattern of the property commands up to the change itself: the
// current partition, a ready disk where needed (`testsReady` clear: never,
// as for a drive letter, which is the platform's and not the disk's),
// write access unless read-only, the before image for the record.  Null
// when refused.
Engine::Holder* BeginPropertyChange(bool readyAlways, std::unique_ptr<HolderImage>& before, bool testsReady = true) {
    DaOperationContext& context = Context();
    Engine::Holder* holder = context.CurrentHolder();
    if (!holder) {
        context.error = kDaNoPartition;
        return nullptr;
    }
    if (testsReady && (readyAlways || context.direct) && !(holder->disk && holder->disk->IsReady())) {
        context.error = kDaNotWritable;
        return nullptr;
    }
    if (!context.readOnly) Common::DropError(Common::Error()), Engine::HolderRequestAccess(*holder, kAccessLevelWrite, true);
    if (context.recordOperations) before = MakeHolderImage(*holder);
    return holder;
}

// A change of the partition that has a prepared operation goes into that
// operation, which is placed again; true when it was folded so.
template <typename Change>
bool FoldIntoPrepared(Change change) {
    DaOperationContext& context = Context();
    if (!PreparedOnCurrent()) return false;
    change(context.prepared);
    End();
    return true;
}

void FinishPropertyChange(uint32_t code, Engine::Holder* holder, std::unique_ptr<HolderImage> before,
                          const Common::Error& writeError) {
    DaOperationContext& context = Context();
    if (FailWithIoError(code, holder->GetId(), writeError)) return;
    RefreshDisk(PlainDiskOf(holder));
    if (context.recordOperations)
        BuildOperationRecord(code, std::move(before), MakeHolderImage(*holder), nullptr, 0);
}

}  // namespace

bool FailWithIoError(uint32_t operationCode, uint32_t objectId, const Common::Error& error) {
    if (error.IsEmpty()) return false;
    DaOperationContext& context = Context();
    context.lastError = error;
    context.error = kDaOperationFailed;
    DaFailureRecord record;
    record.errorWord = kDaOperationFailed;
    record.objectId = objectId;
    record.operationCode = operationCode;
    record.error = error;
    DaApiReportError(record);
    return true;
}

void RefreshDisk(Engine::PlainDisk* disk) {
    if (!disk) return;
    DaOperationContext& context = Context();
    Common::Error error = Engine::NormalizePartitionTypes(disk->GetComputer(), true, disk, context.direct != 0);
    FailWithIoError(0, 0, error);
}

namespace {

// The letter an operation prepared on a partition gives it: the one asked
// for, else the one the partition had.
uint8_t PreparedLetter() {
    const PreparedOperation& op = Context().prepared;
    return op.driveLetter != 0 ? op.driveLetter : op.rememberedLetter;
}

// A delete of a partition that has a prepared operation: the operation
// lets go of its partner (a partner a merge takes away, only marked while
// the disks are written or nothing is recorded, goes now, as the recording
// already took it out of the model), of the file system it would have
// written, and of the id its partition would have had.
void ReleasePreparedParts() {
    DaOperationContext& context = Context();
    PreparedOperation& op = context.prepared;
    Engine::Holder* partner = op.secondHolder;
    op.secondFs = nullptr;
    op.ownedSecond.reset();
    op.secondFsOwned = 0;
    op.secondHolder = nullptr;
    if (partner && partner->IsPartition() && partner->lockState == Engine::kLockDeleted) {
        if (context.recordOperations)
            BuildOperationRecord(kCodeDelete, MakeHolderImage(*partner), nullptr, nullptr, 0);
        if (context.direct) {
            auto* partition = static_cast<Engine::PartitionHolder*>(partner);
            Engine::PlainDisk* disk = PlainDiskOf(partner);
            const uint32_t id = partner->GetId();
            Engine::MarkDeleted(partition, false);
            if (FailWithIoError(kCodeDelete, id, Engine::DeletePartition(partition, true, false, nullptr, true)))
                return;
            RefreshDisk(disk);
        }
    }
    // The file system a partition not placed yet would have been made from
    // goes with it.  A placed partition keeps its own until the close below
    // carried the change out: without it the close would write a new file
    // system into a partition that is deleted next.
    if (!context.preparedHolder) {
        if (context.direct && context.preparedFs) context.preparedFs->fsState.reset();
        static_cast<void>(Engine::NextObjectId());  // the deleted partition's id
    }
}

// A new partition (or a copy) that is not placed yet has no holder to
// delete: its operation goes, unfinished, so that no later close makes the
// partition that was deleted.  The letter it reserved is given back and
// the partitions it marked are marked no more, as a close does.
void DropUnplacedOperation() {
    DaOperationContext& context = Context();
    PreparedOperation& op = context.prepared;
    ReleaseDriveLetter(op.reservation);
    if (op.idRemembered) Engine::SetObjectIdCounter(int32_t(op.rememberedId));
    context.prepared = PreparedOperation();
    context.preparedHolder = nullptr;
    context.preparedFs = nullptr;
    for (Engine::Computer* c = Engine::NextComputer(nullptr); c; c = Engine::NextComputer(c))
        Engine::UnmarkDeletedHolders(c);
}

}  // namespace

void DeleteCurrent(bool keepVolume, bool internal) {
    DaOperationContext& context = Context();
    Engine::Holder* holder = context.CurrentHolder();
    const bool prepared = PreparedOnCurrent();
    if (!prepared && (!holder || !holder->IsPartition())) {
        context.error = kDaNoPartition;
        return;
    }
    if (holder && !(holder->disk && (holder->disk->IsReady() || holder->disk->IsEasyVolDisk()))) {
        context.error = kDaNotWritable;
        return;
    }
    // Refused before the prepared operation lets go of anything: a delete
    // in read-only mode changes nothing.
    if (holder && context.readOnly) {
        context.error = kDaReadOnlyDelete;
        return;
    }
    if (prepared) {
        ReleasePreparedParts();
        if (context.error != kDaOk) return;
        if (!holder) {
            DropUnplacedOperation();
            return;
        }
    }
    if (!holder->IsPartition()) {
        context.error = kDaNoPartition;
        return;
    }
    static_cast<void>(Engine::HolderRequestAccess(*holder, kAccessLevelWrite, true));  // a refusal shows below
    if (context.direct && !Engine::HolderIsWritable(*holder)) {
        context.error = kDaDirectNotWritable;
        return;
    }
    const PreparedOperation& op = context.prepared;
    const bool involved = context.HasPrepared() && (context.IsPreparedHolder() || holder == op.copySource ||
                                                    holder == op.secondHolder || holder == op.reusedHolder ||
                                                    holder == op.keptHolder);
    if (involved) {
        // Closing carries a prepared change out in direct mode, which puts
        // a new holder in the old one's place: delete that one.
        ClosePrepared();
        if (context.error != kDaOk) return;
        holder = context.CurrentHolder();
        if (!holder || !holder->IsPartition()) {
            context.error = kDaNoPartition;
            return;
        }
    }
    if (!keepVolume && !internal && context.recordOperations)
        BuildOperationRecord(kCodeDelete, MakeHolderImage(*holder), nullptr, nullptr, 0);
    VirtFs* block = get_virt_fs(holder);
    if (context.direct) DaApiStepStarted(kCodeDelete);
    // Freed in direct mode, detached from the holder otherwise: either way
    // the block no longer names the file system of a partition that is gone.
    if (block) block->fsState.reset();
    auto* partition = static_cast<Engine::PartitionHolder*>(holder);
    const uint8_t letter = partition->GetLetter();
    Engine::Computer* computer = holder->GetComputer();
    Engine::PlainDisk* disk = PlainDiskOf(holder);
    const uint32_t id = holder->GetId();
    const bool write = keepVolume ? false : context.direct != 0;
    context.currentPartition = nullptr;
    Common::Error error = Engine::DeletePartition(partition, write, false, nullptr, write);
    if (FailWithIoError(kCodeDelete, id, error)) return;
    RefreshDisk(disk);
    if (IsDriveLetter(letter) && computer && (computer->openFlags & Engine::kOpenKeepLetters))
        computer->freeLetters |= 1u << (letter - 'C');
}

void SetActive() {
    if (FoldIntoPrepared([](PreparedOperation& op) { op.active = 1, op.recomputeMark = 1; })) return;
    std::unique_ptr<HolderImage> before;
    Engine::Holder* holder = BeginPropertyChange(false, before);
    if (!holder) return;
    if (Context().direct) DaApiStepStarted(kCodeActive);
    FinishPropertyChange(kCodeActive, holder, std::move(before), Engine::MakeActive(holder, Context().direct != 0));
}

void SetTypeByte(uint8_t type) {
    if (FoldIntoPrepared([type](PreparedOperation& op) { op.typeByte = type; })) return;
    std::unique_ptr<HolderImage> before;
    Engine::Holder* holder = BeginPropertyChange(true, before);
    if (!holder) return;
    if (type == 0 || type == Engine::kTypeExtended || type == Engine::kTypeExtendedLba) {
        Context().error = kDaInvalidType;
        return;
    }
    if (Context().direct) DaApiStepStarted(kCodeType);
    FinishPropertyChange(kCodeType, holder, std::move(before),
                         Engine::SetHolderType(holder, type, Context().direct != 0));
    if (Context().error == kDaOk) RederiveCurrentLetter();
}

void SetRestoreCode(uint8_t code) {
    if (FoldIntoPrepared([code](PreparedOperation& op) { op.restoreCode = code; })) return;
    std::unique_ptr<HolderImage> before;
    Engine::Holder* holder = BeginPropertyChange(false, before);
    if (!holder) return;
    if (Context().direct) DaApiStepStarted(kCodeHidden);
    FinishPropertyChange(kCodeHidden, holder, std::move(before),
                         Engine::SetRestoreCode(holder, code, Context().direct != 0));
    if (Context().error == kDaOk) RederiveCurrentLetter();
}

void SetEntrySlot(uint8_t slot) {
    if (FoldIntoPrepared([slot](PreparedOperation& op) { op.tableSlot = slot; })) return;
    std::unique_ptr<HolderImage> before;
    Engine::Holder* holder = BeginPropertyChange(true, before);
    if (!holder) return;
    Engine::TableHolder* table = holder->parent;
    if (!table || slot > 3 || slot == holder->index) {
        FinishPropertyChange(kCodeSlot, holder, std::move(before), Common::Error());
        return;
    }
    if (Context().direct) DaApiStepStarted(kCodeSlot);
    // The 40-byte entry moves to the free slot; the old one is cleared.
    if (!table->entries[slot].Empty()) Engine::MakeEntryRoom(table, slot);
    if (!table->entries[slot].Empty()) {
        Context().error = kDaCannotPlace;
        return;
    }
    table->entries[slot] = table->entries[holder->index];
    table->entries[holder->index].Clear();
    holder->index = slot;
    table->modified = true;
    Engine::PlainDisk* disk = PlainDiskOf(holder);
    Common::Error error = Engine::ApplyDiskChanges(disk->GetComputer(), Context().direct != 0,
                                                   Context().direct ? disk : nullptr, false);
    FinishPropertyChange(kCodeSlot, holder, std::move(before), error);
}

void SetDriveLetter(uint8_t letter) {
    if (FoldIntoPrepared([letter](PreparedOperation& op) {
            op.driveLetter = letter;
            op.letterGiven = IsDriveLetter(letter) ? 0 : 1;
            op.recomputeMark = 1;
        }))
        return;
    DaOperationContext& context = Context();
    std::unique_ptr<HolderImage> before;
    Engine::Holder* holder = BeginPropertyChange(false, before, false);
    if (!holder) return;
    if (!IsDriveLetter(letter)) letter = 0;
    // The letter belongs to the partition of another prepared operation,
    // which gives it up: that operation is closed first, so the letter is
    // free when it is chosen below.
    Engine::Holder* preparedHolder = context.HasPrepared() ? context.preparedHolder : nullptr;
    if (letter != 0 && preparedHolder && preparedHolder->IsPartition() &&
        static_cast<Engine::PartitionHolder*>(preparedHolder)->GetLetter() == letter && PreparedLetter() != letter) {
        ClosePrepared();
        if (context.error != kDaOk) return;
        holder = context.CurrentHolder();
        if (!holder) {
            context.error = kDaNoPartition;
            return;
        }
    }
    if (context.direct) DaApiStepStarted(kCodeLetter);
    if (VirtFs* block = get_virt_fs(holder)) {
        block->driveLetter = letter;
        block->letterGiven = 1;
    }
    RederiveCurrentLetter();
    if (context.error != kDaOk) return;
    FinishPropertyChange(kCodeLetter, holder, std::move(before), Common::Error());
}

void SetLabel(const char16_t* label) { SetVolumeLabel(label); }

void SetDiskFlag(bool on) {
    DaOperationContext& context = Context();
    Engine::Disk* disk = context.CurrentDisk();
    if (!disk) {
        context.error = kDaNoDisk;
        return;
    }
    if (context.direct && !disk->IsReady()) {
        context.error = kDaNotWritable;
        return;
    }
    // The flag is the disk's: its partition structure stands for it in the
    // access request and in the operation record.
    Engine::PlainDisk* plain = disk->IsPlainDisk() ? static_cast<Engine::PlainDisk*>(disk) : nullptr;
    Engine::Holder* root = plain ? plain->root : nullptr;
    if (!context.readOnly) static_cast<void>(Engine::DiskRequestAccess(*disk, kAccessLevelWrite));  // advisory here
    std::unique_ptr<HolderImage> before;
    if (context.recordOperations && root) before = MakeHolderImage(*root);
    if (context.direct) DaApiStepStarted(kCodeLbaFlag);
    if (plain) plain->beyondChs = on;
    if (root) {
        FinishPropertyChange(kCodeLbaFlag, root, std::move(before), Common::Error());
        return;
    }
    RefreshDisk(plain);
    if (context.error == kDaOk && context.recordOperations)
        BuildOperationRecord(kCodeLbaFlag, nullptr, nullptr, nullptr, 0);
}

}  // namespace DaApi
