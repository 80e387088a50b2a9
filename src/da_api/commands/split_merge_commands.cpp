// The commands of split and merge: start one for the current partition,
// give it its paths, ratio and blocks, and run it.  A start or run acts at
// once in read-only mode (the check and its blocks), waits for its run
// while recording, emulates in a rebuild and runs on the disks in the
// commit.  At most one split and one merge exist at a time.
#include <cstring>
#include <new>

#include "da_api/state/command_utilities.h"
#include "da_api/state/da_callbacks.h"
#include "da_api/state/da_engine_ops.h"
#include "da_api/commands/da_handlers.h"
#include "da_api/state/da_records.h"
#include "da_api/state/da_saved_values.h"
#include "da_api/state/da_state.h"
#include "da_api/split_merge/split_merge.h"
#include "da_api/commands/split_merge_commands.h"
#include "da_api/state/da_shared_values.h"
#include "engine/holder.h"

namespace DaApi {

using Common::Layout::ByteView;

namespace {

constexpr uint32_t kStepMerge = 8;
// The kinds of the work estimates of a split and of a merge.
constexpr uint32_t kCodeSplitStart = 94;
constexpr uint32_t kCodeMergeChange = 8;
constexpr double kRatioUnits = 10000.0;

// Warnings gathered while a rebuild replays a split or merge.
constexpr uint32_t kWarnEncrypted = 0x8;
constexpr uint32_t kWarnCompressed = 0x10;
constexpr uint32_t kWarnSparse = 0x20;
constexpr uint32_t kWarnLinks = 0x40;


// A client's block: its size word bounds it.
ByteView ClientBlock(uint64_t address) {
    const auto* data = reinterpret_cast<const uint8_t*>(uintptr_t(address));
    if (!data) return ByteView();
    const auto size = ByteView(data, sizeof(uint32_t)).Le32At(0);
    return ByteView(data, size ? *size : 0);
}

// The current partition when it is one; error 7 otherwise.
Engine::Holder* CurrentPartitionOrFail() {
    DaOperationContext& context = Context();
    Engine::Holder* holder = context.CurrentHolder();
    if (holder && holder->IsPartition()) return holder;
    context.error = kDaNoPartition;
    return nullptr;
}

SplitMergeOperation* OperationOf(bool split) {
    SplitMergeSlots& slots = SplitMergeState();
    return split ? static_cast<SplitMergeOperation*>(slots.split.get())
                 : static_cast<SplitMergeOperation*>(slots.merge.get());
}

void DropOperation(bool split) {
    if (split) SplitMergeState().split.reset();
    else SplitMergeState().merge.reset();
}

// The operation and a partition to work on; the error word says why not.
SplitMergeOperation* OperationForCommand(bool split) {
    SplitMergeOperation* operation = OperationOf(split);
    if (!operation) {
        Context().error = kDaUnknownCode;
        return nullptr;
    }
    if (!CurrentPartitionOrFail()) return nullptr;
    // A merge whose partner left the model has nothing to merge, and one
    // whose partner is its destination would delete it.
    if (!split && (!FindHolderById(uint32_t(operation->sourceId)) || operation->sourceId == operation->destinationId)) {
        Context().error = kDaNoPartition;
        return nullptr;
    }
    return operation;
}

// The check of a read-only start or run: the slot is empty meanwhile, so
// that the operation's own commands find no operation of its kind.
uint32_t CheckOutsideSlot(bool split, bool preCheck) {
    SplitMergeSlots& slots = SplitMergeState();
    uint32_t word = kDaOk;
    SplitMergeOperation* operation = nullptr;
    if (split) {
        std::unique_ptr<SplitOperation> held = std::move(slots.split);
        operation = held.get();
        word = held->Check(preCheck);
        slots.split = std::move(held);
    } else {
        std::unique_ptr<MergeOperation> held = std::move(slots.merge);
        operation = held.get();
        word = held->Check(preCheck);
        slots.merge = std::move(held);
    }
    // The cause is the operation's own, else what its commands left; a
    // check that passed has none, whatever an earlier command left.
    if (word == kDaOk) Context().lastError = Common::Error();
    else if (!operation->lastError.IsEmpty()) Context().lastError = operation->lastError;
    return word;
}

void Start(CommandCall& call, bool split) {
    DaOperationContext& context = Context();
    if (OperationOf(split)) {
        context.error = kDaUnknownCode;
        return;
    }
    if (!CurrentPartitionOrFail()) return;
    Engine::Holder* partner = nullptr;
    if (!split) {
        partner = FindHolderById(uint32_t(call.argument));
        if (!partner || !partner->IsPartition()) {
            context.error = kDaNoPartition;
            return;
        }
        // A partition merged into itself would be deleted as its own
        // source: refused before anything is recorded.
        if (partner == context.CurrentHolder()) {
            context.error = kDaNoPartition;
            call.leaveOut = true;
            return;
        }
    }
    // A prepared change is finished first, as command 20 does.
    ClosePrepared();
    if (context.error != kDaOk) return;
    Engine::Holder* current = CurrentPartitionOrFail();
    if (!current) return;
    SplitMergeSlots& slots = SplitMergeState();
    SplitMergeOperation* operation = nullptr;
    if (split) {
        slots.split.reset(new (std::nothrow) SplitOperation());
        operation = slots.split.get();
    } else {
        slots.merge.reset(new (std::nothrow) MergeOperation());
        operation = slots.merge.get();
    }
    if (!operation) {
        context.error = kDaUnusableBlock;
        return;
    }
    operation->sourceId = current->GetId();
    if (!split) {
        // The current partition receives; the argument's is merged in.
        operation->destinationId = operation->sourceId;
        operation->sourceId = partner->GetId();
    }
    if (!context.readOnly) return;  // recording: the run command follows

    context.error = CheckOutsideSlot(split, true);
    uint64_t result = 0;
    bool ownResult = false;
    if (split && call.argument != 0) {
        // The caller's block takes the check's placements and goes back.
        operation->SetParameterBlock(ClientBlock(call.argument));
        result = call.argument;
    } else {
        result = Address(operation->GetParameterBlock());
        ownResult = true;
    }
    if (context.error != kDaOk || result == 0) {
        if (ownResult) DaApiFreeBlock(reinterpret_cast<const void*>(uintptr_t(result)));
        DropOperation(split);
        return;
    }
    call.result = result;
}

void Run(CommandCall& call, bool split) {
    DaOperationContext& context = Context();
    SplitMergeSlots& slots = SplitMergeState();
    SplitMergeOperation* operation = OperationForCommand(split);
    if (!operation) {
        if (call.argument == 0) DropOperation(split);
        return;
    }
    const uint32_t rememberedId = context.CurrentHolder()->GetId();
    uint64_t newId = 0;
    std::unique_ptr<HolderImage> before, partnerBefore;
    const bool replay = context.recordOperations != 0;
    if (context.direct) {
        DaApiStepStarted(split ? uint32_t(operation->GetCommandCode()) : kStepMerge);
        newId = operation->Commit();
    } else if (replay) {
        // The pictures of the partitions before the change, for its work
        // estimate; the operation's own commands build no records.
        if (Engine::Holder* current = context.CurrentHolder()) before = MakeHolderImage(*current);
        if (!split)
            if (Engine::Holder* source = FindHolderById(uint32_t(operation->sourceId)))
                partnerBefore = MakeHolderImage(*source);
        slots.emulating = 1;
        {
            SplitMergeStepScope scope;
            newId = operation->Emulate();
        }
        slots.emulating = 0;
        const MoveCounters& counters = operation->counters;
        if (split) {
            if (counters.encrypted) slots.replayWarnings |= kWarnEncrypted;
            if (counters.compressed) slots.replayWarnings |= kWarnCompressed;
        } else {
            if (counters.sparse) slots.replayWarnings |= kWarnSparse;
            if (counters.links) slots.replayWarnings |= kWarnLinks;
        }
    } else if (context.readOnly) {
        if (call.argument == 0) {
            DropOperation(split);
            return;
        }
        operation->SetParameterBlock(ClientBlock(call.argument));
        context.error = CheckOutsideSlot(split, false);
        call.result = Address(operation->GetResultBlock());
        return;
    } else {
        slots.emulating = 1;
        {
            SplitMergeStepScope scope;
            newId = operation->Emulate();
        }
        slots.emulating = 0;
    }
    // The operation's own commands leave their error words behind: the
    // run's word is its own.
    context.error = kDaOk;
    if (Engine::Holder* again = FindHolderById(rememberedId)) context.SetPartition(again);
    if (replay) {
        Engine::Holder* current = context.CurrentHolder();
        std::unique_ptr<HolderImage> after = current ? MakeHolderImage(*current) : nullptr;
        if (split) {
            Engine::Holder* made = newId ? FindHolderById(uint32_t(newId)) : nullptr;
            BuildOperationRecord(kCodeSplitStart, std::move(before), std::move(after),
                                 made ? MakeHolderImage(*made) : nullptr, operation->GetEstimateSize());
        } else {
            BuildOperationRecord(kCodeMergeChange, std::move(before), std::move(after), std::move(partnerBefore),
                                 operation->GetEstimateSize());
        }
    }
    if (newId != 0) context.lastError = Common::Error();  // a run that gave its partition has no cause
    if (newId == 0) {
        context.error = kDaOperationFailed;
        if (!operation->lastError.IsEmpty()) context.lastError = operation->lastError;
    } else if (split) {
        const auto* done = static_cast<const SplitOperation*>(operation);
        const bool onDisk = context.direct != 0;
        SetExpectedUsage(FindHolderById(uint32_t(operation->sourceId)), onDisk ? 0 : done->expectedSourceUse);
        SetExpectedUsage(FindHolderById(uint32_t(newId)), onDisk ? 0 : done->expectedDestinationUse);
    } else {
        const auto* done = static_cast<const MergeOperation*>(operation);
        SetExpectedUsage(context.CurrentHolder(), context.direct ? 0 : done->expectedUsed);
    }
    if (call.argument == 0) DropOperation(split);
}

void AddText(CommandCall& call, bool split, void (SplitMergeOperation::*add)(const char16_t*)) {
    SplitMergeOperation* operation = OperationForCommand(split);
    // The text stays the caller's (or the recorded command's): the
    // operation keeps a copy.
    if (operation) (operation->*add)(ArgumentText(call.argument));
}

void SetResult(CommandCall& call, bool split) {
    SplitMergeOperation* operation = OperationForCommand(split);
    if (operation) operation->SetResultBlock(ClientBlock(call.argument));
}

}  // namespace

void CmdSplitAddPath(CommandCall& call) { AddText(call, true, &SplitMergeOperation::AddPathText); }
void CmdSplitDelPath(CommandCall& call) { AddText(call, true, &SplitMergeOperation::AddExcludedPathText); }
void CmdSplitInit(CommandCall& call) { Start(call, true); }
void CmdSplitParams(CommandCall& call) { SetResult(call, true); }
void CmdSplitStart(CommandCall& call) { Run(call, true); }
void CmdMergeInit(CommandCall& call) { Start(call, false); }
void CmdMergeParams(CommandCall& call) { SetResult(call, false); }
void CmdMergeSetPath(CommandCall& call) { AddText(call, false, &SplitMergeOperation::SetTargetDirectoryText); }
void CmdMergeStart(CommandCall& call) { Run(call, false); }

void CmdSplitPercent(CommandCall& call) {
    if (!OperationForCommand(true)) return;
    SplitMergeState().split->ratio = float(double(call.argument) / kRatioUnits);
}

uint64_t SplitMergeResultQuery(int32_t code) {
    SplitMergeOperation* operation = OperationOf(code == kCodeSplitParams);
    if (!operation) {
        Context().error = kDaUnknownCode;
        return 0;
    }
    return Address(operation->GetResultBlock());
}

}  // namespace DaApi
