/*
 * Keeps at most one engine-core computer for a PlainComputer, reached through the stage and
 * computer ids stored on it; a zero coreComputerId means there is no twin. CreateCoreTwin has to
 * come first, because without a twin the other calls that take a computer do nothing or answer
 * null. The list functions empty the twin's disk list and refill it with the listed disks, and a
 * Refresh then makes the core rebuild from it.
 */
#include "engine/bridge/core_twin.h"

#include "engine/computer.h"
#include "fdisk/old_disk_list.h"
#include "fdisk/stage.h"
#include "fdisk/var_keys.h"

namespace Engine {

void CreateCoreTwin(PlainComputer& computer) {
    // A second call stops here, so a twin holds a single count on the registry.
    if (computer.coreComputerId) return;
    Fdisk::AcquireStageRegistry();
    Fdisk::StageRegistry& registry = Fdisk::GetStageRegistry();
    computer.coreStageId = registry.GetRealStageId();
    computer.coreComputerId = registry.GetStage(computer.coreStageId).CreateLocalComputer();
}

void ReleaseCoreTwin(PlainComputer& computer) {
    if (!computer.coreComputerId) return;
    try {
        Fdisk::GetStage(computer.coreStageId).RemoveComputer(computer.coreComputerId);
    } catch (const Common::Error&) {
        // The stage went with the registry: nothing is left to remove.
    }
    // Zeroing the id turns a repeated release into a no-op, so the registry count is given back
    // once even when the stage was already gone.
    computer.coreComputerId = 0;
    Fdisk::ReleaseStageRegistry();
}

Fdisk::Computer* GetCoreComputer(PlainComputer& computer) {
    if (!computer.coreComputerId) return nullptr;
    try {
        return &Fdisk::GetComputer(computer.coreStageId, computer.coreComputerId);
    } catch (const Common::Error&) {
        return nullptr;
    }
}

void RebuildCoreComputer(PlainComputer& computer) {
    if (Fdisk::Computer* core = GetCoreComputer(computer)) core->Refresh();
}

Common::Error RebuildCoreDiskSet(PlainComputer& computer) {
    Fdisk::Computer* core = GetCoreComputer(computer);
    // Having no twin counts as success: the empty error is returned.
    if (!core) return Common::Error();
    Fdisk::ResetOldDiskList(*core);
    for (Disk* disk = computer.disks.First(); disk; disk = DiskList::Next(disk))
        if (disk->listed) Fdisk::AddOldDisk(*core, disk);
    try {
        core->Refresh();
    } catch (const Common::Error& error) {
        return error;
    }
    return Common::Error();
}

void ResetCoreDiskList(Computer& computer) {
    // A computer that is not a PlainComputer has no twin, so the call leaves without an error.
    auto* plain = dynamic_cast<PlainComputer*>(&computer);
    Fdisk::Computer* core = plain ? GetCoreComputer(*plain) : nullptr;
    if (!core) return;
    Fdisk::ResetOldDiskList(*core);
    for (Disk* disk = computer.disks.First(); disk; disk = DiskList::Next(disk))
        if (disk->listed) Fdisk::AddOldDisk(*core, disk);
}

void CoreForgetDisk(PlainComputer& computer, Disk& disk) {
    if (Fdisk::Computer* core = GetCoreComputer(computer)) Fdisk::RemoveOldDisk(*core, &disk);
}

unsigned int GetCoreDiskNumber(const Fdisk::VarContainer& bag) {
    return bag.Get<unsigned int>(Fdisk::Keys::kDiskNumber);
}

}  // namespace Engine
