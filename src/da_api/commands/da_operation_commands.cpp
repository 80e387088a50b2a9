// The commands of the prepared operation: 8 to 14 start one, the
// parameter commands 109 to 137 fill it in and place it again, and the
// context commands 62 (convert to dynamic), 102 (client command object)
// and 105 (wipe a partition's area).
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "da_api/state/da_callbacks.h"
#include "da_api/state/da_engine_ops.h"
#include "da_api/commands/da_handlers.h"
#include "da_api/operation/da_operation.h"
#include "da_api/commands/da_operation_commands.h"
#include "da_api/state/da_records.h"
#include "da_api/state/da_saved_values.h"
#include "da_api/state/da_state.h"
#include "da_api/state/virt_fs.h"
#include "da_api/state/da_shared_values.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/holder.h"
#include "engine/locks.h"
#include "engine/lookups.h"
#include "engine/table_changes.h"
#include "engine/vol_handler.h"
#include "fdisk/simple_disk.h"

namespace DaApi {

namespace {

constexpr int32_t kCodeContextFull = 9;
constexpr int32_t kCodeContextNone = 10;
constexpr int32_t kCodeFormat = 111;
constexpr uint32_t kCodeDeploy = 62;
constexpr uint32_t kCodeWipe = 105;
constexpr uint32_t kRebootForDeploy = 0x200;
constexpr uint32_t kChangedDisks = 0x1;
constexpr uint32_t kVolumesChanged = 0x8;
constexpr uint64_t kWipeStepBytes = 1u << 20;


// Clears the recorded copies of parameter codes that a new target
// invalidates (the table of commands 37 and 188).
void ForgetStored(std::initializer_list<int32_t> codes) {
    DaModuleState& module = Module();
    if (!module.storeResizes) return;
    // Slots count from command 107, so code 134 clears slot 27; codes below 107 must not be
    // passed.
    for (int32_t code : codes) module.storedSet[code - 107] = 0;
}

// Option bits of commands 127 to 133.
uint32_t OptionBit(int32_t code) {
    static const uint32_t kBits[] = {1, 2, 4, 32, 64, 512, 1024};
    // The case labels in RunParameter keep the code within 127 to 133, index 0 to 6: 130 gives 32.
    // Queries 216 to 222 use an equal table, and the two must stay in step.
    return kBits[code - 127];
}

void RunParameter(const CommandCall& call) {
    DaOperationContext& context = Context();
    PreparedOperation& op = context.prepared;
    Resizer::OperationParameters& p = context.parameters;
    const uint64_t argument = call.argument;
    const bool flag = argument != 0;
    switch (call.code) {
    case 109:
        // Requests 0 to 8 are kept and anything larger becomes 0; the test is on all 64 bits,
        // before the cast could cut a large value down.
        op.alignmentRequest = argument < 9 ? uint32_t(argument) : 0;
        ChooseAlignment();
        break;
    case 110:
        op.clone = flag ? 1 : 0;
        // The source's flags, slot, letter and cluster choice are taken over when a copy source is
        // set; the letter reset below the branch runs in either case.
        if (flag && op.copySource) {
            Engine::Holder* source = op.copySource;
            op.active = source->IsActive() ? 1 : 0;
            op.tableSlot = source->index;
            op.primary = source->IsPrimary() ? 1 : 0;
            const uint8_t letter = source->IsPartition() ? static_cast<Engine::PartitionHolder*>(source)->GetLetter() : 0;
            op.rememberedLetter = IsDriveLetter(letter) ? letter : kNoRememberedLetter;
            const VirtFs* block = get_virt_fs(source);
            p.enable64KClusters = block && block->sectorsPerBlock == kSectorsPerCluster128 ? 1 : 0;
        }
        // With letterGiven set and driveLetter 0, no particular letter is asked for;
        // PreparedLetterQuery then answers with rememberedLetter.
        op.driveLetter = 0;
        op.letterGiven = 1;
        break;
    case 111:
        // Retarget comes first, so the kind asked for here stands over whatever it leaves in fs.
        // Code 120 sets fs alone, without retargeting.
        Retarget();
        p.fs = uint32_t(argument);
        break;
    case 112:
        // A new disk makes the old start and table slot meaningless: the start goes back to 0 and
        // the slot to automatic, after the alignment and primary choice are worked out for the new
        // targetDisk.
        ForgetStored({134, 114, 107});
        op.targetDisk = int32_t(uint32_t(argument));
        ChooseAlignment();
        RecomputePrimary();
        op.requestedStart = 0;
        op.tableSlot = kAutomaticSlot;
        break;
    case 113: {
        ForgetStored({112, 114, 136, 134, 107});
        // Argument 0 clears the source by passing null on. An unknown nonzero id sets
        // kDaNoPartition and leaves the source as it was.
        Engine::Holder* holder = argument != 0 ? FindHolderById(uint32_t(argument)) : nullptr;
        if (argument != 0 && !holder) {
            context.error = kDaNoPartition;
            break;
        }
        SetSource(holder);
        break;
    }
    case 114: op.requestedStart = argument; break;
    case 115: op.exactPlacement = flag ? 1 : 0; break;
    case 116: p.blockSize = uint8_t(argument); break;
    case 117: p.enable64KClusters = flag ? 1 : 0; break;
    case 118: p.reservedSectors = uint16_t(argument); break;
    case 119: p.fatCount = uint8_t(argument); break;
    case 120: p.fs = uint32_t(argument); break;
    case 121: op.writableOpen = flag ? 1 : 0; break;
    case 122: p.bytesPerInode = uint32_t(argument); break;
    case 123:
    case 124:
        SetMergeSource(FindHolderById(uint32_t(argument)), call.code == 123);
        break;
    case 125: SetMergeFolder(ArgumentText(argument)); break;
    case 126: p.disableFitting = flag ? 1 : 0; break;
    case 127: case 128: case 129: case 130: case 131: case 132: case 133: {
        const uint32_t bit = OptionBit(call.code);
        // The option has three states: 0 drops the bit from the mask, so it is not asked for; 2
        // asks for it on; other values ask for it off. Command 128 with 2 sets bit 2 in both
        // words, and query 217 then answers 2.
        if (argument == 0) {
            p.fsOptionsMask &= ~bit;
        } else {
            p.fsOptionsMask |= bit;
            if (argument == 2) p.fsOptions |= bit;
            else p.fsOptions &= ~bit;
        }
        break;
    }
    case 134:
        ForgetStored({107});
        op.primary = flag ? 1 : 0;
        op.tableSlot = kAutomaticSlot;
        break;
    // Kept in units of 16, rounded up: 500 gives 515 / 16 = 32, which query 223 reports as 512.
    case 135: p.rootSize = uint16_t((argument + 15) / 16); break;
    case 136: op.requestedLength = argument; break;
    case 137: op.placementMode = uint32_t(argument); break;
    default: break;
    }
}

// Clears [start, start + count) of `disk` with `passes` passes, the last
// one writing zeros; false on a failed write, true when stopped.
bool ClearSectors(Engine::Disk& disk, uint64_t start, uint64_t count, uint64_t passes) {
    const uint32_t sectorSize = disk.GetSectorSize();
    if (count == 0 || passes == 0 || sectorSize == 0) return true;
    // At 512 bytes a sector this is 2048 sectors; the lower bound of 1 keeps the loop moving if a
    // sector were larger than the step.
    const uint64_t chunk = std::max<uint64_t>(1, kWipeStepBytes / sectorSize);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size_t(chunk * sectorSize)]);
    if (!buffer) return false;
    // The first fill is chosen by parity so that the last pass writes zeros: 3 passes write 00,
    // FF, 00 and 2 passes write FF, 00.
    uint8_t fill = (passes % 2) ? 0x00 : 0xFF;
    for (uint64_t pass = 0; pass < passes; ++pass, fill = uint8_t(~fill)) {
        std::fill(buffer.get(), buffer.get() + chunk * sectorSize, fill);
        for (uint64_t at = 0; at < count; at += chunk) {
            // Checked before each write. Stopping answers true, so ZeroPartition does not report a
            // wipe failure, but sectors not yet reached keep their contents.
            if (Context().stop) return true;
            const uint64_t n = std::min(chunk, count - at);
            Common::Error error = disk.Io(Fdisk::kIoWrite, start + at, buffer.get(), n);
            if (!error.IsEmpty()) {
                Context().lastError = error;
                return false;
            }
        }
    }
    return true;
}

void ReportFailure(uint32_t word, uint32_t objectId, uint32_t code) {
    DaFailureRecord record;
    record.errorWord = word;
    record.objectId = objectId;
    record.operationCode = code;
    // Taken from the context, so callers must have the failure in lastError before calling.
    record.error = Context().lastError;
    DaApiReportError(record);
}

}  // namespace

void CmdContextChange(CommandCall& call) {
    DaOperationContext& context = Context();
    Begin(kOpChange);
    if (context.error != kDaOk) return;
    if (call.code == kCodeContextFull) context.prepared.writableOpen = 1;
    if (call.code == kCodeContextNone) context.parameters.fs = Resizer::kFsNone;
    if (!context.preparedFs->fsState || context.prepared.doneMark) {
        // Nothing to keep: the change formats the partition.
        Retarget();
        // Recorded as command 111 with the file-system kind instead of the code given. The kind is
        // read after Retarget, so a change made there is in the record.
        call.recordCode = kCodeFormat;
        call.recordArgument = context.parameters.fs;
    }
    End();
}

void CmdContextNew(CommandCall& call) {
    const bool writable = call.code == 13;
    // Code 13 starts a copy and then has it opened writable. The record takes the kind Begin
    // answers, not the code that came in.
    const uint32_t kind = Begin(writable ? uint32_t(kOpCopy) : uint32_t(call.code));
    call.recordCode = int32_t(kind);
    call.recordArgument = 0;
    if (writable && Context().error == kDaOk) Context().prepared.writableOpen = 1;
    End();
}

void CmdParameter(CommandCall& call) {
    DaOperationContext& context = Context();
    Begin(kOpChange);
    // The mark makes PartitionParametersOf answer from the asked-for layout instead of the block's
    // own parameters.
    context.prepared.recomputeMark = 1;
    if (context.error != kDaOk) return;
    RunParameter(call);
    End();
}

void ConvertToDynamic(uint32_t value) {
    DaOperationContext& context = Context();
    Engine::Disk* disk = context.CurrentDisk();
    Engine::PlainDisk* plain = disk && disk->IsPlainDisk() ? static_cast<Engine::PlainDisk*>(disk) : nullptr;
    if (!plain || !plain->root) {
        context.error = kDaNoDisk;
        return;
    }
    if (context.readOnly) return;
    if (context.recordOperations) {
        // Recording and direct mode are separate switches, and both parts run when both are on.
        // Query 311 shows this bit once a forced lock has been counted.
        Module().rebootReasons |= kRebootForDeploy;
        BuildOperationRecord(kCodeDeploy, MakeHolderImage(*plain->root), MakeHolderImage(*plain->root), nullptr, value);
    }
    if (!context.direct) return;
    if (plain->root->stateFlags & Engine::kHolderBadSignature) Common::DropError(plain->StartFreshMbr());  // the conversion reports what fails
    DaApiStepStarted(kCodeDeploy);
    uint8_t* group = Module().groupId;
    // Sixteen zero bytes mean no group id exists yet. CmdCreateGroup writes straight into
    // Module().groupId, so the reference taken below sees the new id.
    if (std::all_of(group, group + 16, [](uint8_t b) { return b == 0; })) {
        CommandCall none;
        CmdCreateGroup(none);
    }
    const uint8_t(&id)[16] = Module().groupId;
    Common::Error error = plain->ConvertToDynamic(id, value);
    if (!error.IsEmpty()) {
        context.lastError = error;
        context.error = kDaDeployFailed;
        ReportFailure(kDaDeployFailed, 0, kCodeDeploy);
        return;
    }
    if (Engine::Computer* computer = plain->GetComputer()) computer->changeFlags |= kChangedDisks;
    plain->state |= kVolumesChanged;
    // The conversion's changes are this commit's own: taken in at once.
    static_cast<void>(DaApiCommitRemovals());
}

void CmdDeploy(CommandCall& call) { ConvertToDynamic(uint32_t(call.argument)); }

void RunObjectCommand(DaClientCommand* object) {
    DaOperationContext& context = Context();
    if (!object) return;
    if (context.readOnly) {
        // A readOnly context does not run the object, so it is released here instead of being left
        // with its caller.
        object->Release();
        return;
    }
    // Direct mode takes precedence over recording here, unlike in ConvertToDynamic and
    // ZeroPartition, which do both; with neither on, Run is called.
    if (context.direct) {
        DaApiStepStarted(kCodeUserOp);
        object->Apply();
    } else if (context.recordOperations) {
        BuildOperationRecord(kCodeUserOp, nullptr, nullptr, nullptr, object->RecordData());
    } else {
        object->Run();
    }
}

void CmdUserOp(CommandCall& call) {
    RunObjectCommand(reinterpret_cast<DaClientCommand*>(uintptr_t(call.argument)));
}

void ZeroPartition(uint64_t passes) {
    DaOperationContext& context = Context();
    if (passes == 0) return;
    // The prepared operation is closed first, so its outcome is settled before the current holder
    // is looked up; an error from it stops the wipe.
    ClosePrepared();
    if (context.error != kDaOk) return;
    Engine::Holder* holder = context.CurrentHolder();
    if (!holder || !(holder->IsPartition() || holder->IsFreeSpace())) {
        context.error = kDaNoPartition;
        return;
    }
    Engine::Disk* disk = holder->disk;
    if (!disk) {
        context.error = kDaDiskUnusable;
        return;
    }
    if (!disk->IsReady()) {
        context.error = kDaNotWritable;
        return;
    }
    // Refused access shows when the area is written.
    if (holder->IsPartition()) static_cast<void>(Engine::HolderRequestAccess(*holder, kAccessWrite, true));
    else static_cast<void>(Engine::DiskRequestAccess(*disk, kAccessWrite));
    if (context.recordOperations) BuildOperationRecord(kCodeWipe, MakeHolderImage(*holder), nullptr, nullptr, passes);
    if (context.direct) {
        DaApiStepStarted(kCodeWipe);
        if (Engine::VolHandler* handler = holder->GetVolume())
            Common::DropError(handler->VolUmount());  // a volume that stays mounted is written all the same
        if (!ClearSectors(*disk, holder->start, holder->length, passes)) {
            context.error = kDaWipeFailed;
            ReportFailure(kDaWipeFailed, holder->GetId(), kCodeWipe);
            return;
        }
        if (VirtFs* block = get_virt_fs(holder)) {
            if (block->fsState) block->fsState->ForgetVolumeState();
            Common::DropError(block->OpenFileSystem(kFsOpenReadOnly, nullptr));  // an emptied area has no file system to read
        }
    }
    // Runs in recording mode as well, not just after a real write; a failed write returns before
    // it.
    Engine::TakeFreeRegion(disk, holder->start, holder->length, nullptr);
}

void CmdWipe(CommandCall& call) { ZeroPartition(call.argument); }

}  // namespace DaApi
