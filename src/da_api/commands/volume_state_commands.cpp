// Commands on the state the engine keeps for disks and volumes: the System
// Restore setting of volumes (99, 104), a disk's BIOS drive number override
// (155 to 157), its migrated flag (160), a volume's mount letter (167) and
// the type of the volume behind a folder (193).
#include <vector>

#include "da_api/state/da_callbacks.h"
#include "da_api/state/da_engine_ops.h"
#include "da_api/commands/da_handlers.h"
#include "da_api/operation/da_operation.h"
#include "da_api/state/da_records.h"
#include "da_api/state/da_state.h"
#include "da_api/commands/folder_argument.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/holder.h"
#include "engine/refresh.h"
#include "engine/system_volume.h"
#include "engine/vol_handler.h"
#include "engine/volume_location.h"

namespace DaApi {

namespace {

constexpr uint32_t kCodeVolUnsupPs = 193;
constexpr uint32_t kCodeVolSystemRestore = 104;
// A computer opened on the older Windows family: System Restore is a
// plain per-volume setting there.
constexpr uint32_t kComputerOlderWindows = 0x10000;
// The volume flag of the system volume.
constexpr uint32_t kVolumeIsSystem = 0x2;

bool ArgumentFlag(const CommandCall& call) { return call.argument != 0; }

void RefreshComputer(Engine::Computer* computer) {
    if (!computer) return;
    Common::Error error = Engine::ApplyComputerChanges(computer, 0, nullptr);
    // Nothing is written without the write mode: an error here is one of
    // reading, and the model keeps what it read.
    Common::DropError(error);
}

bool IsSystemVolume(Engine::VolHandler* handler) {
    uint32_t flags = 0;
    Common::Error error = handler->VolGetFlags(flags);
    if (!error.IsEmpty()) {
        Common::DropError(error);  // a volume that cannot tell is not the system volume
        return false;
    }
    return (flags & kVolumeIsSystem) != 0;
}

// The first volume of the computer's disks that reports itself as the
// system volume.
Engine::VolHandler* SystemVolumeHandler(Engine::Computer* computer) {
    Engine::Holder* system = Engine::SystemVolumeHolder(computer);
    return system ? system->GetVolume() : nullptr;
}

}  // namespace

void DaApiSetVolumeModes(bool realDisks) {
    // The system volume first: turning System Restore on elsewhere needs
    // it on there.
    for (const bool systemPass : {true, false}) {
        for (Engine::Disk* d = Engine::NextDisk(nullptr); d; d = Engine::NextDisk(d)) {
            for (Engine::Holder* h = d->holders.First(); h; h = Engine::HolderList::Next(h)) {
                Engine::VolHandler* handler = h->GetVolume();
                if (!handler) continue;
                const uint32_t state = handler->systemRestoreState;
                if (state != Engine::kSystemRestoreOff && state != Engine::kSystemRestoreOn) continue;
                if (IsSystemVolume(handler) != systemPass) continue;
                if (realDisks) {
                    DaApiStepStarted(kCodeVolSystemRestore);
                    // A volume the platform does not switch keeps its state.
                    static_cast<void>(handler->VolSetSystemRestore(state == Engine::kSystemRestoreOn));
                } else {
                    BuildOperationRecord(kCodeVolSystemRestore, MakeHolderImage(*h), nullptr, nullptr, state);
                }
            }
        }
    }
}

void CmdSystemRestore(CommandCall& call) {
    Engine::SetComputerHandlerStates(Context().CurrentComputer(),
                                     ArgumentFlag(call) ? Engine::kSystemRestoreOn : Engine::kSystemRestoreOff);
}

// System Restore is on for a volume only while it is on for the system
// volume; turning it off on the system volume turns it off everywhere.
void CmdVolSystemRestore(CommandCall& call) {
    DaOperationContext& context = Context();
    Engine::Holder* holder = context.CurrentHolder();
    Engine::VolHandler* handler = holder ? holder->GetVolume() : nullptr;
    if (!handler) {
        context.error = kDaNoPartition;
        return;
    }
    const uint32_t request = ArgumentFlag(call) ? Engine::kSystemRestoreOn : Engine::kSystemRestoreOff;
    Engine::Computer* computer = holder->GetComputer();
    if (computer && (computer->openFlags & kComputerOlderWindows)) {
        if (IsSystemVolume(handler) && handler->systemRestoreState != request) {
            Engine::SetComputerHandlerStates(computer, Engine::kSystemRestoreOff);
            if (request == Engine::kSystemRestoreOn) (void)handler->SetState(Engine::kSystemRestoreOn);
            return;
        }
        if (request == Engine::kSystemRestoreOn) {
            Engine::VolHandler* system = SystemVolumeHandler(computer);
            if (system && system->systemRestoreState != Engine::kSystemRestoreOn) {
                Engine::SetComputerHandlerStates(computer, Engine::kSystemRestoreOff);
                (void)system->SetState(Engine::kSystemRestoreOn);  // kept when the platform cannot answer
            }
        }
    }
    (void)handler->SetState(request);  // a volume the platform cannot answer for keeps its state
}

void CmdDiskBiosNumEmu(CommandCall& call) {
    Engine::Disk* disk = Context().CurrentDisk();
    if (disk->SetBiosOverride(uint8_t(call.argument)) && disk->BiosOverrideInForce())
        RefreshComputer(disk->GetComputer());
}

void CmdDiskBiosNumEmuActive(CommandCall& call) {
    Engine::Disk* disk = Context().CurrentDisk();
    if (disk->SetBiosOverrideInForce(ArgumentFlag(call))) RefreshComputer(disk->GetComputer());
}

void CmdDiskHasBiosNumEmu(CommandCall& call) {
    Engine::Disk* disk = Context().CurrentDisk();
    disk->SetBiosOverrideHasNumber(ArgumentFlag(call));
    if (disk->BiosOverrideInForce()) RefreshComputer(disk->GetComputer());
}

void CmdDiskMigrated(CommandCall& call) {
    Context().CurrentDisk()->migrated = ArgumentFlag(call);
    // A full rescan: no partition counts as selected.
    Rescan(false, 0);
}

void CmdMountLetter(CommandCall&) {
    // The holders of this model have no mount-letter operation: the byte
    // reaches no holder and query 167 answers false.
}

void CmdVolUnsupPs(CommandCall& call) {
    FolderArgument folder(call.argument);
    std::vector<Engine::VolumeLocation> locations;
    uint8_t type = 0;
    Common::Error error = Engine::GetVolLocationsByDir(folder.Folder(), locations, type);
    if (FailWithIoError(kCodeVolUnsupPs, 0, error)) return;
    call.result = type;
}

}  // namespace DaApi
