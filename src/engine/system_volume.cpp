/*
 * Finds the holder whose volume handler reports the system flag by asking the holders disk by
 * disk, and requests or releases access on it. The search runs afresh on each call, so a release
 * reaches the locked holder only while that one is still found first.
 */
#include "engine/system_volume.h"

#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/holder.h"
#include "engine/locks.h"
#include "engine/vol_handler.h"

namespace Engine {

namespace {

constexpr uint32_t kVolumeIsSystem = 0x2;

bool ReportsSystemVolume(VolHandler& handler) {
    uint32_t flags = 0;
    Common::Error error = handler.VolGetFlags(flags);
    if (!error.IsEmpty()) {
        Common::DropError(error);  // a volume that cannot tell is not the system volume
        return false;
    }
    return (flags & kVolumeIsSystem) != 0;
}

}  // namespace

Holder* SystemVolumeHolder(Computer* computer) {
    if (!computer) return nullptr;
    for (Disk* d = computer->disks.First(); d; d = DiskList::Next(d))
        for (Holder* h = d->holders.First(); h; h = HolderList::Next(h))
            if (VolHandler* handler = h->GetVolume())
                if (ReportsSystemVolume(*handler)) return h;
    return nullptr;
}

bool LockSystemVolume(Computer* computer, bool lock, uint32_t flags) {
    Holder* system = SystemVolumeHolder(computer);
    // Having nothing to lock counts as success, so false can only mean a refused request.
    if (!system) return true;
    if (lock) return HolderRequestAccess(*system, flags, false);
    HolderReleaseAccess(*system, flags);
    return true;
}

}  // namespace Engine
