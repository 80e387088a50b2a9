// Access requests: before the engine writes a table or a volume it locks
// the volumes involved and, as devices, the disks that carry them and the
// first BIOS disk; the user is asked when a lock is refused.
#pragma once

#include <cstdint>

namespace Engine {

class Disk;
class Holder;
class VolHandler;

enum AccessFlag : uint32_t {
    kAccessWrite = 0x1,
    kAccessWriteNoAsk = 0x2,       // device failures accepted, volume failures not asked about
    kAccessForced = 0x4,           // counted as locked although the platform refused
    kAccessTemporaryUnlock = 0x8,
};

bool IsWriteAccess(uint32_t flags);
// The mode of the holder's volume handler; 2 without one.
uint32_t GetHolderLockMode(const Holder& holder);
bool HolderIsWritable(const Holder& holder);
bool HandlerIsWriteLocked(const VolHandler* handler);

bool HolderRequestAccess(Holder& holder, uint32_t flags, bool noProgress);
void HolderReleaseAccess(Holder& holder, uint32_t flags);
// The device lock with the question loop; true when held or accepted.
bool DiskLockForWrite(Disk* disk, uint32_t flags);
// Gives back the device locks no write-locked volume needs any more.
void ReleaseDiskAccessIfIdle(Disk* disk);
bool DiskRequestAccess(Disk& disk, uint32_t flags);
void DiskReleaseAccess(Disk& disk, uint32_t flags);
void ReleaseAllHolderLocks(uint32_t flags);

// A record whose first word, once non-zero, stops a bulk request.
struct CancelRecord {
    volatile uint32_t cancelled = 0;
};
bool LockDiskVolumes(Disk& disk, uint32_t flags, const CancelRecord* cancel, bool noProgress, uint32_t skipId);
void ReleaseDiskVolumesUntil(Disk& disk, uint32_t flags, uint32_t skipId, Holder* stop);

// Process-wide: device-lock failures are no longer asked about.
void SetIgnoreAllDeviceLocks(bool on);

}  // namespace Engine
