// Property operations and the delete of the operation context.
//
// Every change goes to the engine's in-memory model; only in direct mode
// (set while the commit replays the pending commands) are the tables
// written, and a failed write becomes error word 8 with the I/O error as
// last error, so the commit stops and the disk is read again as it is.
#include "da_api/da_context_ops.h"

#include "da_api/da_callbacks.h"
#include "da_api/da_engine_ops.h"
#include "da_api/da_label_step.h"
#include "da_api/da_letters.h"
#include "da_api/da_operation.h"
#include "da_api/da_records.h"
#include "da_api/da_state.h"
#include "da_api/virt_fs.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/holder.h"
#include "engine/holder_ops.h"
#include "engine/locks.h"
#include "engine/partition_types.h"
#include "engine/refresh.h"

namespace DaApi {

namespace {

constexpr uint32_t kAccessLevelWrite = 2;
// The same code goes to the step callback, the failure record and the operation record, so a
// change carries one number in all three.
constexpr uint32_t kCodeActive = 2;
constexpr uint32_t kCodeDelete = 16;
constexpr uint32_t kCodeHidden = 72;
constexpr uint32_t kCodeType = 100;
constexpr uint32_t kCodeSlot = 107;

// Null for a holder without a disk or on another kind of disk. RefreshDisk accepts that null and
// does nothing.
Engine::PlainDisk* PlainDiskOf(Engine::Holder* holder) {
    if (!holder || !holder->disk || !holder->disk->IsPlainDisk()) return nullptr;
    return static_cast<Engine::PlainDisk*>(holder->disk);
}

// Upper case C to Z only: 'A', 'B', lower case and 0 do not count. The range also keeps the shift
// by letter - 'C' in DeleteCurrent between 0 and 23.
bool IsDriveLetter(uint8_t letter) { return letter >= 'C' && letter <= 'Z'; }

// The pattern of the property commands up to the change itself: the
// current partition, a ready disk where needed, write access unless
// read-only, the before image for the record.  Null when refused.
Engine::Holder* BeginPropertyChange(bool readyAlways, std::unique_ptr<HolderImage>& before) {
    DaOperationContext& context = Context();
    Engine::Holder* holder = context.CurrentHolder();
    if (!holder) {
        context.error = kDaNoPartition;
        return nullptr;
    }
    // The type byte and the table slot ask for a ready disk in every mode, the active mark and the
    // restore code only when the commit writes.
    if ((readyAlways || context.direct) && !(holder->disk && holder->disk->IsReady())) {
        context.error = kDaNotWritable;
        return nullptr;
    }
    if (!context.readOnly) Common::DropError(Common::Error()), Engine::HolderRequestAccess(*holder, kAccessLevelWrite, true);
    // Taken before the caller touches the model. Without recordOperations it stays null, and
    // FinishPropertyChange tests the same flag before it uses it.
    if (context.recordOperations) before = MakeHolderImage(*holder);
    return holder;
}

// A change of the partition that has a prepared operation goes into that
// operation, which is placed again; true when it was folded so.
template <typename Change>
bool FoldIntoPrepared(Change change) {
    DaOperationContext& context = Context();
    // On false nothing has been touched and the caller goes on with the engine's model. On true
    // the caller must return at once, because the change now lives only in the prepared operation.
    if (!PreparedOnCurrent()) return false;
    change(context.prepared);
    End();
    return true;
}

void FinishPropertyChange(uint32_t code, Engine::Holder* holder, std::unique_ptr<HolderImage> before,
                          const Common::Error& writeError) {
    DaOperationContext& context = Context();
    // A failed write ends here, so it leaves neither a refresh nor an operation record.
    if (FailWithIoError(code, holder->GetId(), writeError)) return;
    // Refreshing comes before the after image, so that the image shows the partition as the type
    // normalization leaves it. A failure in the refresh sets the error word, but the record is
    // still built.
    RefreshDisk(PlainDiskOf(holder));
    if (context.recordOperations)
        BuildOperationRecord(code, std::move(before), MakeHolderImage(*holder), nullptr, 0);
}

}  // namespace

// An empty error changes neither the error word nor the last error, so callers can pass every
// result through here. True means that the failure is stored and reported and the caller has to
// stop.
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
    // Only direct mode lets the normalization write. Its failure is reported with code 0 and
    // object 0, yet still sets the error word that the setters test afterwards.
    Common::Error error = Engine::NormalizePartitionTypes(disk->GetComputer(), true, disk, context.direct != 0);
    FailWithIoError(0, 0, error);
}

// Both flags suppress the operation record. keepVolume also turns off writing in direct mode, so
// the holder then leaves only the model.
void DeleteCurrent(bool keepVolume, bool internal) {
    DaOperationContext& context = Context();
    Engine::Holder* holder = context.CurrentHolder();
    // The holder of a prepared operation may pass without being a partition; the test is repeated
    // once that operation is closed.
    if (!context.IsPreparedHolder() && (!holder || !holder->IsPartition())) {
        context.error = kDaNoPartition;
        return;
    }
    if (!holder->disk || !(holder->disk->IsReady() || holder->disk->IsEasyVolDisk())) {
        context.error = kDaNotWritable;
        return;
    }
    if (context.readOnly) {
        context.error = kDaReadOnlyDelete;
        return;
    }
    Engine::HolderRequestAccess(*holder, kAccessLevelWrite, true);
    // Access is requested first and tested after. The word set here is one of those that stop the
    // commit's replay.
    if (context.direct && !Engine::HolderIsWritable(*holder)) {
        context.error = kDaDirectNotWritable;
        return;
    }
    const PreparedOperation& op = context.prepared;
    // Deleting a holder that the prepared operation still points to, such as its copy source,
    // would leave that pointer dangling, so such an operation is closed first. An unrelated one
    // stays open.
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
    // Built while the holder still exists. There is no after image, as nothing remains to picture.
    if (!keepVolume && !internal && context.recordOperations)
        BuildOperationRecord(kCodeDelete, MakeHolderImage(*holder), nullptr, nullptr, 0);
    VirtFs* block = get_virt_fs(holder);
    if (context.direct) {
        DaApiStepStarted(kCodeDelete);
        if (block) block->fsState.reset();
    } else if (block) {
        block->fsState.reset();
    }
    auto* partition = static_cast<Engine::PartitionHolder*>(holder);
    // Letter, computer, disk and id are read now because the holder must not be used once
    // DeletePartition has run; the failure report and the refresh need them.
    const uint8_t letter = partition->GetLetter();
    Engine::Computer* computer = holder->GetComputer();
    Engine::PlainDisk* disk = PlainDiskOf(holder);
    const uint32_t id = holder->GetId();
    const bool write = keepVolume ? false : context.direct != 0;
    // Cleared ahead of the delete so that the context never keeps a pointer to a deleted holder.
    // It stays null when the delete fails.
    context.currentPartition = nullptr;
    Common::Error error = Engine::DeletePartition(partition, write, false, nullptr, write);
    if (FailWithIoError(kCodeDelete, id, error)) return;
    RefreshDisk(disk);
    // Reached only after a successful delete. Bit 0 stands for C, so a freed 'E' gives 'E' - 'C' =
    // 2 and sets 0x4.
    if (IsDriveLetter(letter) && computer && (computer->openFlags & Engine::kOpenKeepLetters))
        computer->freeLetters |= 1u << (letter - 'C');
}

void SetActive() {
    if (FoldIntoPrepared([](PreparedOperation& op) { op.active = 1, op.recomputeMark = 1; })) return;
    std::unique_ptr<HolderImage> before;
    Engine::Holder* holder = BeginPropertyChange(false, before);
    if (!holder) return;
    if (Context().direct) DaApiStepStarted(kCodeActive);
    // MakeActive runs while the arguments are evaluated, so the model is already changed when
    // FinishPropertyChange takes the after image. The type and restore code setters rely on the
    // same order.
    FinishPropertyChange(kCodeActive, holder, std::move(before), Engine::MakeActive(holder, Context().direct != 0));
}

void SetTypeByte(uint8_t type) {
    if (FoldIntoPrepared([type](PreparedOperation& op) { op.typeByte = type; })) return;
    std::unique_ptr<HolderImage> before;
    Engine::Holder* holder = BeginPropertyChange(true, before);
    if (!holder) return;
    // In an MBR table type 0 marks an empty entry and the extended types a container of logical
    // partitions. They are refused here before the model changes.
    if (type == 0 || type == Engine::kTypeExtended || type == Engine::kTypeExtendedLba) {
        Context().error = kDaInvalidType;
        return;
    }
    if (Context().direct) DaApiStepStarted(kCodeType);
    FinishPropertyChange(kCodeType, holder, std::move(before),
                         Engine::SetHolderType(holder, type, Context().direct != 0));
    // A failed write or refresh leaves the error word set, and the letter is then not derived
    // again.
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
    // With no parent table, a slot above 3 or the slot already held, nothing moves and no error is
    // set. The finish still runs, so a recorded command gets its record, with no move between its
    // two images.
    if (!table || slot > 3 || slot == holder->index) {
        FinishPropertyChange(kCodeSlot, holder, std::move(before), Common::Error());
        return;
    }
    if (Context().direct) DaApiStepStarted(kCodeSlot);
    // The 40-byte entry moves to the free slot; the old one is cleared.
    if (!table->entries[slot].Empty()) Engine::MakeEntryRoom(table, slot);
    // Tested again because making room can fail; the move is then refused with both entries
    // untouched by this method.
    if (!table->entries[slot].Empty()) {
        Context().error = kDaCannotPlace;
        return;
    }
    // The index must change last, since it still names the old entry for the copy and the clear.
    // Moving from 1 to 3 copies entry 1 to entry 3, clears entry 1, then sets the index to 3.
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
    // A letter is kept in the partition's VirtFs block and not in the partition table, so this
    // path asks for no write access and builds no record.
    DaOperationContext& context = Context();
    Engine::Holder* holder = context.CurrentHolder();
    if (!holder) {
        context.error = kDaNoPartition;
        return;
    }
    // Anything outside C to Z is stored as 0. letterGiven is set for that as well, so a choice of
    // no letter is marked just as a real one is.
    if (!IsDriveLetter(letter)) letter = 0;
    if (VirtFs* block = get_virt_fs(holder)) {
        block->driveLetter = letter;
        block->letterGiven = 1;
    }
    RederiveCurrentLetter();
    RefreshDisk(PlainDiskOf(holder));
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
    // Only the model's flag changes here. On another kind of disk the call does nothing and sets
    // no error.
    if (disk->IsPlainDisk()) static_cast<Engine::PlainDisk*>(disk)->beyondChs = on;
}

}  // namespace DaApi
