// Commands that set modes, store client values, walk the operation
// records, lock and release, and save and restore values.
#include <chrono>
#include <random>
#include <thread>

#include "da_api/da_api.h"
#include "da_api/state/da_callbacks.h"
#include "da_api/state/da_engine_ops.h"
#include "da_api/commands/da_handlers.h"
#include "da_api/operation/da_label_step.h"
#include "da_api/state/da_pending.h"
#include "da_api/state/da_records.h"
#include "da_api/state/da_saved_values.h"
#include "da_api/state/da_state.h"
#include "da_api/state/virt_fs.h"
#include "da_api/state/da_shared_values.h"
#include "engine/change_notice.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/engine_state.h"
#include "engine/holder.h"
#include "engine/holder_order.h"
#include "engine/locks.h"
#include "engine/system_volume.h"
#include "engine/table_changes.h"

namespace DaApi {

namespace {

bool Flag(const CommandCall& call) { return call.argument != 0; }

constexpr uint32_t kReleaseLock = 9;
constexpr uint32_t kAccessLevelOne = 1;
constexpr uint32_t kAccessLevelEight = 8;
constexpr uint32_t kFsOpenWritableFlags = 8;
constexpr int32_t kCodeCheckFull = 32;
constexpr int32_t kCodeRange = 103;

}  // namespace

void CmdClearFlags(CommandCall&) {
    for (Engine::Disk* d = Engine::NextDisk(nullptr); d; d = Engine::NextDisk(d)) {
        // Undoes CmdFlag everywhere: the mark of each disk and the lockState of each holder on it
        // go back to 0, whichever holder is current.
        d->mark = 0;
        for (Engine::Holder* h = d->holders.First(); h; h = Engine::HolderList::Next(h)) h->lockState = 0;
    }
}

void CmdCreateGroup(CommandCall&) {
    std::random_device device;
    uint8_t* id = Module().groupId;
    for (int i = 0; i < 16; i += 4) {
        const uint32_t value = device();
        for (int b = 0; b < 4; ++b) id[i + b] = uint8_t(value >> (8 * b));
    }
    // Setting the upper half of id[7] to 4 also means a generated id cannot be all zero, the state
    // in which ConvertToDynamic generates one.
    id[7] = uint8_t((id[7] & 0x0F) | 0x40);  // version 4 (the third group, stored little-endian)
    id[8] = uint8_t((id[8] & 0x3F) | 0x80);  // the RFC variant
}

void CmdFlush(CommandCall&) { ClosePrepared(); }

void CmdSyncDisks(CommandCall&) {
    if (!Context().direct) return;
    Engine::AcceptTableChanges();
    Engine::ReleaseAllHolderLocks(kReleaseAll);
    RefreshAllDisks();
    // The platform needs the time to take the new tables in.
    std::this_thread::sleep_for(std::chrono::seconds(10));
}

void CmdForceCheck(CommandCall&) { ApplyPendingParameters(); }

void CmdCheck(CommandCall& call) {
    DaOperationContext& context = Context();
    VirtFs* block = get_virt_fs(context.CurrentHolder());
    if (!block) {
        context.error = kDaNoPartition;
        return;
    }
    // Code 32 opens with flags 8, other codes with 0. The result replaces lastError even when it
    // is empty, so the text of an earlier failure is gone after a good check.
    context.lastError = block->OpenFileSystem(call.code == kCodeCheckFull ? kFsOpenWritableFlags : 0, nullptr);
    if (!context.lastError.IsEmpty()) context.error = kDaFileSystem;
}

void CmdFastCheck(CommandCall&) {
    Engine::Holder* holder = Context().CurrentHolder();
    Rescan(false, holder ? holder->GetId() : 0);
}

void CmdFlag(CommandCall&) {
    Engine::Holder* holder = Context().CurrentHolder();
    if (!holder || !holder->disk) {
        Context().error = kDaNoPartition;
        return;
    }
    // The holder and its disk are marked together, which is why a holder without a disk is refused
    // above.
    holder->lockState = 1;
    holder->disk->mark = 1;
}

void CmdFlushResizes(CommandCall&) { DaApiFlushStoredParameters(); }

void CmdFlushCache(CommandCall&) {
    VirtFs* block = get_virt_fs(Context().CurrentHolder());
    if (!block || !block->fsState) Context().error = kDaNoPartition;
}

void CmdPushSort(CommandCall&) {
    for (int32_t code : {187, 178, 180, 181, 182, 183, 184, 185, 186}) DaApiCommand64(88, uint32_t(code));
}

// Stored under the current disk's number and overwritten by a repeated call; query 65 looks it up
// by the disk's own number and answers 0 when nothing was stored.
void CmdDiskData(CommandCall& call) { Module().diskData[Context().currentDisk] = call.argument; }

void CmdEasyVolShow(CommandCall& call) { Context().easyVolShow = Flag(call) ? 1 : 0; }

void CmdOpMark(CommandCall&) {}

void CmdPop(CommandCall& call) {
    const int32_t code = int32_t(uint32_t(call.argument));
    // Which command the pop re-issues decides whether the pop is recorded.
    const int32_t reissued = code == 0 && SavedValueDepth() ? TopSavedCode() : code;
    if (!DaApiRestoreValue(code)) Context().error = kDaStackEmpty;
    if (IsUnrecordedCode(reissued)) call.leaveOut = true;
}

void CmdPush(CommandCall& call) {
    const int32_t code = int32_t(uint32_t(call.argument));
    DaApiSaveValue(code);
    // Follows the same rule as CmdPop, so a push and the pop that re-issues its code are both
    // recorded or both left out.
    if (IsUnrecordedCode(code)) call.leaveOut = true;
}

void CmdUserData(CommandCall& call) {
    DaOperationContext& context = Context();
    Engine::Holder* holder = context.CurrentHolder();
    VirtFs* block = get_virt_fs(holder);
    if (!holder || !holder->IsPartition() || !block) {
        context.error = kDaNoPartition;
        return;
    }
    block->preparedValue = call.argument;
}

void CmdUserProperty(CommandCall& call) {
    DaOperationContext& context = Context();
    // The low word comes first: argument 0x500000002 gives the pair {2, 5}, and query 103 packs
    // lastRange the same way round.
    uint32_t newPair[2] = {uint32_t(call.argument), uint32_t(call.argument >> 32)};
    // Counted before the record and the apply step, so both pass the same number; a refused range
    // uses up its number too.
    ++context.rangeCounter;
    if (context.recordOperations) {
        // lastRange still holds the previous pair here, so the call sees the old and the new one
        // together; its answer is stored as the record's duration below.
        const uint64_t value = DaApiRangeValue(context.rangeCounter, context.lastRange, newPair);
        // The client reads the pair against the partition structure of the
        // current disk and the current partition: the record keeps both as
        // they are (the structure as the before image, the partition as the
        // after image; either is missing when there is none).
        Engine::Disk* disk = context.CurrentDisk();
        Engine::PlainDisk* plain = disk && disk->IsPlainDisk() ? static_cast<Engine::PlainDisk*>(disk) : nullptr;
        Engine::Holder* partition = context.CurrentHolder();
        OperationRecord* record =
            BuildOperationRecord(kCodeRange, plain && plain->root ? MakeHolderImage(*plain->root) : nullptr,
                                 partition ? MakeHolderImage(*partition) : nullptr, nullptr, call.argument);
        record->rangeBefore[0] = context.lastRange[0];
        record->rangeBefore[1] = context.lastRange[1];
        record->rangeAfter[0] = newPair[0];
        record->rangeAfter[1] = newPair[1];
        record->duration = value;
    }
    if (context.direct) {
        DaApiStepStarted(kCodeRange);
        // A refusal returns before lastRange is updated, so the next command is still measured
        // from the last pair that was taken.
        if (!DaApiRangeApply(context.rangeCounter, context.lastRange, newPair)) {
            context.error = kDaRangeRefused;
            return;
        }
    }
    context.lastRange[0] = newPair[0];
    context.lastRange[1] = newPair[1];
}

void CmdCancelFlag(CommandCall& call) { Context().stop = Flag(call) ? 1 : 0; }

void CmdClientWord(CommandCall& call) { Context().CurrentComputer()->clientWord = uint32_t(call.argument); }

// Unlike the switches read through Flag, this one is turned on by exactly 1; a value of 2 turns it
// off.
void CmdConsistency(CommandCall& call) { Context().verify = call.argument == 1 ? 1 : 0; }

void CmdDiscardRedo(CommandCall& call) {
    // The redo part goes when DaApiUndoMark answers nonzero or the caller insists with a nonzero
    // argument; otherwise nothing is dropped or rebuilt. The rebuild comes second so that it sees
    // the state after the drop.
    if (DaApiUndoMark() || Flag(call)) {
        DaApiDropRedo();
        DaApiRebuild(1);
    }
}

void CmdDiskLock(CommandCall& call) {
    DaOperationContext& context = Context();
    Engine::Disk* disk = context.CurrentDisk();
    Engine::Holder* current = context.CurrentHolder();
    // Code 159 spares the current holder by passing its id; other codes, or 159 with no current
    // holder, pass 0. Lock and release get the same id, so the spared holder is treated alike in
    // both.
    const uint32_t skipId = call.code == 159 && current ? current->GetId() : 0;
    if (Flag(call)) {
        Engine::CancelRecord cancel;
        cancel.cancelled = context.stop;
        call.result = Engine::LockDiskVolumes(*disk, kAccessLevelOne, &cancel, true, skipId) ? 1 : 0;
    } else {
        Engine::ReleaseDiskVolumesUntil(*disk, kAccessLevelOne, skipId, nullptr);
    }
}

void CmdDiskRestored(CommandCall& call) { Module().diskRestored[Context().currentDisk] = uint32_t(call.argument); }

void CmdError(CommandCall& call) { Context().error = uint32_t(call.argument); }

void CmdLock(CommandCall& call) {
    Engine::Holder* holder = Context().CurrentHolder();
    if (!holder) {
        Context().error = kDaNoPartition;
        return;
    }
    if (call.argument == 0) {
        Engine::HolderReleaseAccess(*holder, kReleaseLock);
        return;
    }
    // Argument 0 was handled as a release above, 1 asks for level 1, and anything else, such as 2,
    // asks for level 8. A refusal is reported as 0 in call.result.
    const uint32_t level = call.argument == 1 ? kAccessLevelOne : kAccessLevelEight;
    call.result = Engine::HolderRequestAccess(*holder, level, false) ? 1 : 0;
}

void CmdLockForceReboot(CommandCall& call) {
    // The local computer's system volume: a lock the user forces over a
    // refusal is counted, and the count asks for a restart (query 311).
    Engine::Computer* local = Engine::GetPlainComputer();
    if (Flag(call)) call.result = Engine::LockSystemVolume(local, true, kAccessLevelOne) ? 1 : 0;
    else static_cast<void>(Engine::LockSystemVolume(local, false, kAccessLevelOne));  // a release always answers true
}

void CmdLockPartStruc(CommandCall& call) {
    Engine::Disk* disk = Context().CurrentDisk();
    if (Flag(call)) call.result = Engine::DiskRequestAccess(*disk, kAccessLevelOne) ? 1 : 0;
    else Engine::DiskReleaseAccess(*disk, kAccessLevelOne);
}

void CmdNoRelock(CommandCall& call) { Module().noRelock = Flag(call) ? 1 : 0; }

void CmdOptionFlag(CommandCall& call) {
    DaOperationContext& context = Context();
    const uint8_t value = Flag(call) ? 1 : 0;
    // These switches choose what the queries read: 169 the record's third image, which wins over
    // the after image of 172, while answerOriginal turns partition queries to the file system as
    // read.
    if (call.code == 169) context.answerThirdImage = value;
    else if (call.code == 172) context.answerAfterImage = value;
    else context.answerOriginal = value;
}

void CmdOpMode(CommandCall& call) {
    // The rebuild runs while loopMode still has its former value; switching the mode off rebuilds
    // nothing. With loopMode on, DaApiQuery sends partition codes to the record under auxCursor.
    if (Flag(call)) DaApiRebuild(1);
    Context().loopMode = Flag(call) ? 1 : 0;
}

void CmdOpNext(CommandCall& call) {
    DaOperationContext& context = Context();
    // Argument 0 goes back to the first record and other values step forward. Once a step has left
    // the cursor null, further steps leave it null until a rewind; query 171 tells whether it
    // stands on a record.
    if (!Flag(call)) context.auxCursor = FirstOperationRecord();
    else if (context.auxCursor) context.auxCursor = NextOperationRecord(context.auxCursor);
}

void CmdProgressCheck(CommandCall& call) { DaApiRegisterNotifyObject(call.argument); }

void CmdRefreshAllow(CommandCall& call) { Engine::BeginEndBatch(Flag(call) ? 1 : 0); }

void CmdRefreshPrevent(CommandCall& call) { Engine::SetBatchMode(Flag(call)); }

void CmdRestored(CommandCall& call) {
    Engine::Holder* holder = Context().CurrentHolder();
    if (!holder || !holder->IsPartition()) {
        Context().error = kDaNoPartition;
        return;
    }
    static_cast<Engine::PartitionHolder*>(holder)->fileSystemCode = uint32_t(call.argument);
}

void CmdSort(CommandCall& call) {
    Engine::HolderOrderRule& order = Module().holderOrderRule;
    const uint8_t flag = Flag(call) ? 1 : 0;
    const uint32_t word = uint32_t(call.argument);
    switch (call.code) {
    case 178: order.includeAll = flag; break;
    case 179: order.computerFilter = word; break;
    case 180: order.descending = flag; break;
    case 181: order.diskFilter = word; break;
    case 182: order.letterKeyArgument = word; break;
    case 183: order.orderKind = word; break;
    case 184: order.useNumberedKey = flag; break;
    case 185: order.numberedKeyArgument = word; break;
    case 186: order.skipFreeSpace = flag; break;
    default: return;
    }
    // A key argument only matters while the order is by that key.
    const bool byKey = order.orderKind == Engine::kOrderByKey;
    if (call.code == kSortLetters && (order.useNumberedKey || !byKey)) return;
    if (call.code == kSortNumbers && (!order.useNumberedKey || !byKey)) return;
    // BuildHolderOrder takes no argument, so the rule has to be handed over first.
    Engine::SetHolderOrderSpec(&order);
    Engine::BuildHolderOrder();
}

void CmdStoreResizes(CommandCall& call) {
    DaModuleState& module = Module();
    // The table is emptied on switching off as well as on, so copies from an earlier storing
    // period are not carried into a new one.
    for (uint8_t& set : module.storedSet) set = 0;
    module.storeResizes = Flag(call) ? 1 : 0;
}

// While this is set, ConvertToDynamic and RunObjectCommand return without acting.
void CmdTmp(CommandCall& call) { Context().readOnly = Flag(call) ? 1 : 0; }
void CmdTraceDisk(CommandCall& call) { Module().traceDisk = uint32_t(call.argument); }
void CmdTraceSector(CommandCall& call) { Module().traceSector = call.argument; }
void CmdUseBareMetal(CommandCall& call) { Module().bareMetal = Flag(call) ? 1 : 0; }

}  // namespace DaApi
