// Opening, refreshing and closing the command interface, the engine reset
// and the full rescan that the commands share, and the test hook that puts
// every process-wide state back to process start.
#include <cstring>

#include "common/log_text.h"
#include "da_api/commands/backup.h"
#include "da_api/da_api.h"
#include "da_api/state/da_callbacks.h"
#include "da_api/state/da_engine_ops.h"
#include "da_api/state/da_pending.h"
#include "da_api/state/da_records.h"
#include "da_api/state/da_saved_values.h"
#include "da_api/state/da_state.h"
#include "da_api/commands/disk_commands.h"
#include "da_api/commands/file_queue.h"
#include "da_api/state/fs_regions.h"
#include "da_api/seams/inspection_seam.h"
#include "da_api/seams/platform_seam.h"
#include "da_api/state/virt_fs.h"
#include "da_api/state/da_shared_values.h"
#include "engine/change_notice.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/engine_state.h"
#include "engine/holder_order.h"
#include "engine/locks.h"
#include "engine/table_changes.h"
#include "engine/vol_handler.h"

namespace DaApi {

namespace {

// Access-level flags of the replays.
constexpr uint32_t kReleaseHeld = 5;
constexpr uint32_t kRequestWrite = 1;

// Handler state 2: the System Restore state of every volume is asked for
// again when next needed.
constexpr uint32_t kHandlerStateAsk = 2;

// The version family of the platform, read once at the first open.
void ReadVersionFamily() {
    const PlatformVersion version = ReadPlatformVersion();
    Module().osNt = version.nt ? 1 : 0;
    Module().osNew = version.newFamily ? 1 : 0;
}

// The engine reset of the refresh and the close: back to the disks' state,
// and every volume's System Restore state to be asked again.
void ResetEngineAndHandlerStates() {
    ResetEngine();
    for (Engine::Computer* c = Engine::NextComputer(nullptr); c; c = Engine::NextComputer(c))
        Engine::SetComputerHandlerStates(c, kHandlerStateAsk);
}

}  // namespace

void Rescan(bool refreshAll, uint64_t partitionId) {
    Engine::SetHolderOrderSpec(&Module().holderOrderRule);
    uint32_t volumes = 0;
    for (Engine::Computer* c = Engine::NextComputer(nullptr); c; c = Engine::NextComputer(c)) {
        c->changeFlags |= Engine::kVolumesChanged;
        Engine::ProcessChangeNotes(*c, Context().openFlags);
        for (Engine::Disk* d = c->disks.First(); d; d = Engine::DiskList::Next(d))
            for (Engine::Holder* h = d->holders.First(); h; h = Engine::HolderList::Next(h))
                if (h->IsPartition()) ++volumes;
    }
    // Every volume gets its parameter block; a holder named by the caller
    // (or every one when asked) reads its file system again.
    uint32_t done = 0;
    for (Engine::Computer* c = Engine::NextComputer(nullptr); c; c = Engine::NextComputer(c)) {
        for (Engine::Disk* d = c->disks.First(); d; d = Engine::DiskList::Next(d)) {
            for (Engine::Holder* h = d->holders.First(); h; h = Engine::HolderList::Next(h)) {
                if (!h->IsPartition()) continue;
                // With `refreshAll` the partitions the backup selection takes
                // count as selected (command 30), not every partition.
                const bool selected =
                    (refreshAll && BackupSelects(*h)) || (partitionId != 0 && h->GetId() == partitionId);
                // The disk's speed value serves the operation records'
                // duration estimates; it is measured once per disk.
                if ((!(Context().openFlags & kDaOpenMeasureSelected) || selected) &&
                    Engine::MarkForSpeedMeasurement(*d))
                    Engine::MeasureDiskSpeed(*d);
                VirtFs* block = get_virt_fs(h);
                if (block && (selected || !(Context().openFlags & kDaOpenKeepImages)) && block->fsState)
                    block->fsState->ForgetVolumeState();
                block = EnsureParameterBlock(h);
                DaApiNotify(0, 1, ++done, volumes);
            }
        }
    }
    Engine::BuildHolderOrder();
    // Partition ids may now name other partitions: no file system mounted
    // before the rescan may be handed out again.  A rescan has no outcome
    // to fail: a write-back failure met here goes to the log.
    const Common::Error released = qzv::release_partition_file_systems();
    if (!released.IsEmpty()) Common::LogError(Common::kLogError, released);
}

void ResetEngine() {
    // The file queue belongs to the state being rebuilt: a replay fills it
    // again.
    ClearFileQueue();
    Engine::DiscardTableChanges();
    // A disk whose sector 0 was written since its tables were read (the
    // boot-code restore of the recovery launcher's deactivation writes it
    // directly, while the engine stays open) is read again by the rescan:
    // the next table write must keep what the sector holds now, not what
    // the first read found there.
    Engine::NoteRewrittenDisks();
    Engine::RestoreFreeLetters();
    Engine::RewindObjectIds();
    Rescan(false, 0);
}

bool ReleaseVolumeAccess() {
    for (Engine::Disk* d = Engine::NextDisk(nullptr); d; d = Engine::NextDisk(d)) {
        for (Engine::Holder* h = d->holders.First(); h; h = Engine::HolderList::Next(h)) {
            if (Engine::GetHolderLockMode(*h) == 0) continue;
            if (Engine::HolderRequestAccess(*h, kRequestWrite, true)) Engine::HolderReleaseAccess(*h, kReleaseWrite);
        }
    }
    return true;
}

void ReleaseHeldVolumes() {
    for (Engine::Disk* d = Engine::NextDisk(nullptr); d; d = Engine::NextDisk(d))
        for (Engine::Holder* h = d->holders.First(); h; h = Engine::HolderList::Next(h))
            if (Engine::GetHolderLockMode(*h) & 1) Engine::HolderReleaseAccess(*h, kReleaseHeld);
}

void RefreshAllDisks() {
    for (Engine::Disk* d = Engine::NextDisk(nullptr); d; d = Engine::NextDisk(d)) d->Probe();
}

void DaApiInit(uint32_t openFlags, uint32_t alignment) {
    DaOperationContext& context = Context();
    DaModuleState& module = Module();
    if (!module.open) {
        module.holderOrderRule.Reset();
        ReadVersionFamily();
        Resizer::RegisterNoFSProcessor();
        Engine::EngineLock(Engine::kLockCreate);
    }
    context.readOnly = (openFlags & kDaOpenRecording) ? 0 : 1;
    if (!(openFlags & kDaOpenNoLocalComputer)) Engine::EnsurePlainComputer(openFlags);
    if (module.open) {
        if (openFlags != context.openFlags) {
            bool accepted = true;
            for (Engine::Computer* c = Engine::NextComputer(nullptr); c; c = Engine::NextComputer(c)) {
                c->openFlags = openFlags;
                if (!c->lastError.IsEmpty()) accepted = false;
            }
            if (accepted) context.openFlags = openFlags;
        }
        DaApiRefreshState();
    } else {
        context.openFlags = openFlags;
        Engine::SaveFreeLetters();
        Engine::MarkObjectIds();
        Rescan(false, 0);
        context.Reset(false, 0, false);
        module.open = 1;
    }
    module.defaultAlignment = alignment;
}

void DaApiRegisterResizers() {
    TrimWorkingSet();
    Resizer::RegisterFAT16Processor();
    Resizer::RegisterFAT32Processor();
    Resizer::RegisterHPFSProcessor();
    Resizer::RegisterNTFSProcessor();
    Resizer::RegisterExt2fsProcessor();
    Resizer::RegisterExt3fsProcessor();
    Resizer::RegisterExt4fsProcessor();
    Resizer::RegisterReiserFSProcessor();
    Resizer::RegisterLinuxSwapProcessor();
    Module().resizersRegistered = 1;
}

void DaApiRegisterExtraResizers() {
    // In the order XFS, JFS, Reiser4.
    Resizer::RegisterXFSProcessor();
    Resizer::RegisterJFSProcessor();
    Resizer::RegisterReiser4Processor();
}

void DaApiRefreshState() {
    DaOperationContext& context = Context();
    Engine::SetBatchMode(true);
    DaApiClearLists();
    ResetEngineAndHandlerStates();
    Engine::ReleaseAllHolderLocks(kReleaseAll);
    context.Reset(false, 0, false);
    if (!(context.openFlags & kDaOpenRecording)) context.readOnly = 1;
    Engine::SetBatchMode(false);
}

void DaApiClose() {
    DaOperationContext& context = Context();
    Engine::ResetBatchLevel();
    DaApiClearLists();
    ResetEngineAndHandlerStates();
    Engine::ReleaseAllHolderLocks(kReleaseAll);
    Engine::RewindObjectIds();
    context.Reset(false, 0, false);
    Engine::SetHolderOrderSpec(nullptr);
    Engine::FreeHolderOrder();
    Engine::CloseAllComputers();
    ForgetFsRegions();   // their disks are gone
    context.currentComputer = 0;
    Engine::EngineLock(Engine::kLockDelete);
    Module().open = 0;
}

void DaApiResetProcessState() {
    ResetBackupState();
    ResetPendingState();
    ClearOperationRecords();
    ClearSavedValues();
    ClearFileQueue();
    SetPartitionFileSystemOpener(nullptr);
    ResetCallbackSlots();
    Engine::ResetEngineState();
    ForgetFsRegions();
    Resizer::ResetRegistrations();
    ResetStateBlock();
}

}  // namespace DaApi
