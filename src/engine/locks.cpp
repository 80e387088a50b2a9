/*
 * Grants and gives back write access in two layers: the volume handlers of a disk's holders, and
 * the device locks of that disk and of its boot disk. A write request takes the boot disk's
 * device, then the disk's own, then the volume; a release starts at the volume, and the device
 * locks follow once no write-locked volume needs them. The handler's mode and the disk's
 * accessLocked carry the state between calls. The bulk functions repeat the single-holder ones
 * over a tree walk.
 */
#include "engine/locks.h"

#include <vector>

#include "engine/callbacks.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/engine_state.h"
#include "engine/scanner.h"
#include "engine/vol_handler.h"

namespace Engine {
namespace {

// Set by the accept-all answer or by SetIgnoreAllDeviceLocks, and it stays set until that function
// clears it.
bool g_ignoreAllDeviceLocks = false;

enum DeviceAnswer : int { kDeviceFail = 1, kDeviceAccept = 2, kDeviceAcceptAll = 3 };

// The holders of a tree in walk order (read-only).
std::vector<Holder*> TreeHolders(Disk& disk, bool saved) {
    std::vector<Holder*> out;
    if (!disk.IsPlainDisk()) return out;
    auto& plain = static_cast<PlainDisk&>(disk);
    TableHolder** slot = saved ? &plain.savedRoot : &plain.root;
    if (!*slot) return out;
    PartitionScanner scanner;
    scanner.Init(&plain, kScanReadOnly, slot);
    while (!scanner.Visit()) {
        // Entries of type 0 and positions without a holder are left out, so callers may use each
        // pointer unchecked.
        if (scanner.CurrentType() != 0 && scanner.Current()) out.push_back(scanner.Current());
        if (!scanner.Advance()) break;
    }
    return out;
}

// Both trees are looked at: the volumes are attached to the current tree's
// holders, the saved tree's copies may share them.
bool AnyWriteLocked(Disk& disk, bool countRoot) {
    for (bool saved : {true, false}) {
        for (Holder* h : TreeHolders(disk, saved)) {
            // Tables are passed over, except the root (no parent) when countRoot is set, as
            // ReleaseDiskAccessIfIdle does for the boot disk.
            if (h->IsTable() && !(countRoot && !h->parent)) continue;
            if (HandlerIsWriteLocked(h->GetVolume())) return true;
        }
    }
    return false;
}

}  // namespace

void SetIgnoreAllDeviceLocks(bool on) { g_ignoreAllDeviceLocks = on; }

// Either write bit is enough, but the forced bit cancels both: 0x1, 0x2 and 0x3 answer true, 0x5
// answers false.
bool IsWriteAccess(uint32_t flags) {
    return (flags & (kAccessWrite | kAccessWriteNoAsk)) != 0 && (flags & kAccessForced) == 0;
}

uint32_t GetHolderLockMode(const Holder& holder) {
    const VolHandler* handler = holder.GetVolume();
    // 2 is kAccessWriteNoAsk, so HolderIsWritable is true for a holder without a handler, whereas
    // HandlerIsWriteLocked answers false for a null handler.
    return handler ? handler->mode : 2;
}

bool HolderIsWritable(const Holder& holder) { return IsWriteAccess(GetHolderLockMode(holder)); }

bool HandlerIsWriteLocked(const VolHandler* handler) { return handler && IsWriteAccess(handler->mode); }

bool DiskLockForWrite(Disk* disk, uint32_t flags) {
    if (!disk) return true;
    for (;;) {
        // The device lock takes the text and, on a refusal, hands back the
        // name of the lock's holder, which the question shows.
        std::u16string text = ReportLookup();
        bool locked = disk->accessLocked;
        if (!locked) {
            Common::Error error = disk->Lock(text);
            locked = error.IsEmpty();
            Common::DropError(error);  // the question below carries the refusal
            if (locked) disk->accessLocked = true;
        }
        // Going on without the lock leaves accessLocked false, so no later release unlocks a
        // device that was not locked, and the next request tries the lock again.
        if (locked || (flags & kAccessWriteNoAsk) || g_ignoreAllDeviceLocks) return true;
        const int answer = ReportQuery(uint32_t(disk->GetNumber()), text, flags & kAccessWriteNoAsk);
        // An answer other than the three below starts the loop over, which is how a retry works.
        if (answer == kDeviceFail) return false;
        if (answer == kDeviceAccept) return true;
        if (answer == kDeviceAcceptAll) {
            g_ignoreAllDeviceLocks = true;
            return true;
        }
    }
}

void ReleaseDiskAccessIfIdle(Disk* disk) {
    if (!disk) return;
    Disk* boot = GetBootDisk(disk);
    if (boot && boot->accessLocked) {
        bool busy = false;
        Computer* computer = boot->GetComputer();
        // The boot disk's lock serves the computer's BIOS-visible disks together, so it is given
        // back when none of them has a write-locked volume left.
        for (Disk* d = computer ? computer->disks.First() : nullptr; d && !busy; d = DiskList::Next(d))
            if (d->BiosVisible()) busy = AnyWriteLocked(*d, d == boot);
        if (!busy) {
            boot->accessLocked = false;
            boot->Unlock();
        }
    }
    if (disk != boot && disk->accessLocked && !AnyWriteLocked(*disk, false)) {
        disk->accessLocked = false;
        disk->Unlock();
    }
}

bool HolderRequestAccess(Holder& holder, uint32_t flags, bool noProgress) {
    VolHandler* handler = holder.GetVolume();
    if (!handler) return true;
    Disk* disk = holder.disk;
    Disk* boot = GetBootDisk(disk);
    // When the disk is itself the boot disk, the null makes the first DiskLockForWrite below a
    // plain true, so the user is not asked twice about one device.
    if (boot == disk) boot = nullptr;
    bool granted = true;
    if (IsWriteAccess(flags) && (!DiskLockForWrite(boot, flags) || !DiskLockForWrite(disk, flags))) {
        granted = false;
    } else {
        const bool wasUnlocked = handler->mode == 0;
        Common::Error error = handler->SmartLock(flags, holder.GetId(), noProgress);
        granted = error.IsEmpty();
        Common::DropError(error);  // the refusal is the answer
        // The partition's data may have changed while it was unlocked.
        if (wasUnlocked && handler->mode != 0)
            if (UserHolderData* data = GetUserData(&holder)) data->FirstLock();
    }
    // Runs after a refusal too: a boot disk locked just before the disk's own lock was refused is
    // given back here unless another volume needs it.
    ReleaseDiskAccessIfIdle(disk);
    return granted;
}

void HolderReleaseAccess(Holder& holder, uint32_t flags) {
    VolHandler* handler = holder.GetVolume();
    if (!handler) return;
    const bool wasLocked = handler->mode != 0;
    Common::DropError(handler->SmartUnlock(flags));  // releases never fail the caller
    // Others may change the volume from now on.
    if (wasLocked && handler->mode == 0)
        if (UserHolderData* data = GetUserData(&holder)) data->LastRelease();
    ReleaseDiskAccessIfIdle(holder.disk);
}

bool DiskRequestAccess(Disk& disk, uint32_t flags) {
    if (!disk.IsPlainDisk() || !static_cast<PlainDisk&>(disk).root) return true;
    return HolderRequestAccess(*static_cast<PlainDisk&>(disk).root, flags, true);
}

void DiskReleaseAccess(Disk& disk, uint32_t flags) {
    if (disk.IsPlainDisk() && static_cast<PlainDisk&>(disk).root)
        HolderReleaseAccess(*static_cast<PlainDisk&>(disk).root, flags);
}

void ReleaseAllHolderLocks(uint32_t flags) {
    for (Disk* d = NextDisk(nullptr); d; d = NextDisk(d)) {
        for (Holder* h : TreeHolders(*d, true)) {
            HolderReleaseAccess(*h, flags);
            // A forced release also clears the handler's hold mark, after the release itself.
            if ((flags & kAccessForced) && h->GetVolume()) h->GetVolume()->hold = false;
        }
    }
}

bool LockDiskVolumes(Disk& disk, uint32_t flags, const CancelRecord* cancel, bool noProgress, uint32_t skipId) {
    LockProgress& pair = GetLockProgress();
    if (!noProgress) {
        uint32_t unlocked = 0;
        // The total counts only handlers that are still unlocked; when it is 0, the closing
        // progress report below is left out.
        for (Holder* h : TreeHolders(disk, false))
            if (h->GetVolume() && h->GetVolume()->mode == 0) ++unlocked;
        pair = LockProgress{0, unlocked};
    }
    Holder* stoppedAt = nullptr;
    for (Holder* h : TreeHolders(disk, false)) {
        if (h->GetId() == skipId && skipId != 0) continue;
        // A refusal stops the walk only when kAccessWrite is asked for; with other flags it is
        // passed over and the answer is still true.
        if (!HolderRequestAccess(*h, flags, noProgress) && (flags & kAccessWrite)) {
            stoppedAt = h;
            break;
        }
        // A cancel ends the walk but not with false: the locks taken so far stay, so the caller
        // has to look at the record itself.
        if (cancel && cancel->cancelled) break;
    }
    if (!noProgress) {
        if (pair.total) ReportProgress(0, pair.total, pair.total, 0);
        pair = LockProgress();
    }
    if (stoppedAt) {
        // Undoes the holders before the refused one, without the no-ask bit: flags 0x3 are
        // released as 0x1.
        const uint32_t releaseFlags = (flags & kAccessWrite) ? (flags & ~kAccessWriteNoAsk) : flags;
        ReleaseDiskVolumesUntil(disk, releaseFlags, skipId, stoppedAt);
        return false;
    }
    return true;
}

// Walks in the same order as LockDiskVolumes and ends before `stop`, which therefore must come
// from the current tree; a null `stop` releases the whole tree.
void ReleaseDiskVolumesUntil(Disk& disk, uint32_t flags, uint32_t skipId, Holder* stop) {
    for (Holder* h : TreeHolders(disk, false)) {
        if (stop && h->GetId() == skipId && skipId != 0) continue;
        if (h == stop) return;
        HolderReleaseAccess(*h, flags);
    }
}

}  // namespace Engine
