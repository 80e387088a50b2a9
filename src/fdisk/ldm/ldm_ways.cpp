// Carries out three changes to dynamic disks (a new volume, its drive hint, the conversion of a
// disk) through one of two Windows services, chosen by the way number. Each function tests the
// number, hands the work to the matching Win or Vds method and returns that method's error. A way
// other than these two is refused, with a site number that tells which function refused it.
#define WZT_SOURCE_ID 0x5D1C0345
#include "fdisk/ldm/ldm_ways.h"

#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_log.h"
#include "fdisk/ldm/ldm_request.h"
#include "fdisk/ldm/ldm_windows_way.h"

namespace Fdisk {

namespace {

Common::Error Restricted(uint32_t site) {
    return Fdisk::Error(site, uint32_t(WZT_SOURCE_ID), 0x109012, u"Forced way is restricted.");
}

}  // namespace

Common::Error LdmCreateVolumeByWay(uint32_t way, LdmDgAccess& group, uint32_t type, uint64_t size, uint32_t mirrors,
                                   uint64_t stripe, const std::vector<LdmSpaceRequest>& requests, uint32_t& newObjectId) {
    if (way == kLdmWayWindows) {
        Common::Error e = group.WinCreateVolume(type, size, mirrors, stripe, requests, newObjectId);
        if (e.IsEmpty()) LdmLog("CreatePortion(): Volume Luid = %d", int(newObjectId));
        return e;
    }
    if (way != kLdmWayVds) return Restricted(1);
    LdmOpRequests entries;
    for (const LdmSpaceRequest& r : requests) {
        LdmOpRequest entry;
        entry.diskKey = r.diskRid;
        // Example: for a mirrored volume of size 2048 over two disks, both entries ask for 2048
        // whatever their own counts say; other types keep each request's count.
        entry.count = type == kLdmVolMirrored ? size : r.count;
        entry.plex = r.plex;
        entries.push_back(entry);
    }
    Common::Error e = group.VdsCreateVolume(type, entries, newObjectId);
    if (!e.IsEmpty()) LdmLog("CREATE VOLUME: VdsCreateVolume() failed");
    return e;
}

Common::Error LdmSetDriveHintByWay(uint32_t way, LdmDgAccess& group, LdmRecord& volume, const std::string& hint) {
    if (way == kLdmWayWindows) return group.WinSetDriveLetter(volume, &hint);
    if (way != kLdmWayVds) return Restricted(2);
    // Counts as success without calling the service; the Windows way above gets the hint even
    // then.
    if (hint.empty() || hint[0] == ' ') return Common::Error();
    return group.VdsAddAccessPath(volume, hint);
}

Common::Error LdmConvertDiskByWay(uint32_t way, LdmComputer& computer, LdmDgAccess*& group, LdmDisk& disk,
                                  bool holdsPartitions) {
    // Kept in a constant because `group` is reassigned below, after the conversion.
    const bool firstGroup = group == nullptr;
    Common::Error e;
    if (way == kLdmWayWindows)
        e = firstGroup ? computer.WinEncapsulateDisk(disk) : group->WinAddDiskToGroup(disk, holdsPartitions);
    else if (way == kLdmWayVds)
        e = firstGroup ? computer.VdsCreateGroupWithDisk(disk) : group->VdsAddDiskToGroup(disk);
    else
        return Restricted(3);
    if (!e.IsEmpty()) return e;
    if (firstGroup) {
        // The new group is read from the disk; a disk that does not show as
        // dynamic yet joins none.
        (void)computer.JoinDisk(disk);
        // Stays null when the model still has no group, and the call succeeds all the same, so
        // callers must check `group`.
        group = computer.groups.empty() ? nullptr : computer.groups.front();
    }
    if (way == kLdmWayVds) LdmBroadcastDriveArrival();
    return Common::Error();
}

}  // namespace Fdisk
