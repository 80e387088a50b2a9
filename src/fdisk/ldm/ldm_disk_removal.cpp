// A disk leaving its group, a stalled disk taken back, and the layout of a
// volume as its I/O sees it.
//
// A disk that leaves is first taken out of every volume: volumes without
// redundancy on it go, a RAID-5 volume loses that column and a mirror the
// plexes on it; then its disk record goes and the disk itself is detached.
// A stalled disk (one whose database is older than its group's) held its
// parts of redundant volumes while writes went elsewhere: taking it back
// marks those parts as stale, so that reads leave them out until a
// reactivation has brought them in line again.  Nothing here writes the
// database; the caller stores the group.
#define WZT_SOURCE_ID 0x5D1C0310

#include <algorithm>
#include <set>

#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/ldm/ldm_log.h"

namespace Fdisk {

namespace {

constexpr uint32_t kPlexStaleMark = kLdmPlexStale;
constexpr uint32_t kSubDiskStaleMark = kLdmSubDiskStale;

bool IsVolume(const LdmRecord& r) { return (r.kind & 0x0F) == kLdmRecordVolume; }
bool IsDiskRecord(const LdmRecord& r) { return (r.kind & 0x0F) == kLdmRecordDisk; }

bool IsParityLayout(uint32_t type) { return type == kLdmVolRaid5 || type == kLdmVolParityStripeSet; }
bool IsMirrorLayout(uint32_t type) { return type == kLdmVolMirrored || type == kLdmVolRaid01; }

bool HasSubDiskOn(const LdmRecord& volume, uint64_t diskRid) {
    for (const LdmRecord* plex : volume.children)
        for (const LdmRecord* sd : plex->children)
            if (sd->subdisk.diskRid == diskRid) return true;
    return false;
}

}  // namespace

void LdmDgAccess::DropSubDisk(LdmRecord& subdisk) {
    const uint64_t diskRid = subdisk.subdisk.diskRid;
    EraseRecord(subdisk);
    LdmDisk* d = FindDiskByRid(diskRid);
    if (d && (d->type == kLdmDiskDynamic || d->type == kLdmDiskStalled)) d->GetLdmFreeSpaces();
}

void LdmDgAccess::DeleteVolume(LdmRecord& volume, uint32_t options) {
    if (options & kReactivateStalledDisks) {
        Common::Error e = ReactivateVolumeDisks(volume);
        if (!e.IsEmpty()) {
            LdmLog("DeleteVolume: auto reactivation of stalled disks failed");
            Common::DropError(e);   // the deletion reports no result; the volume stays
            return;
        }
    }
    DeleteVolume(volume);
}

Common::Error LdmDgAccess::GetVolumeLayout(const LdmRecord& volume, LdmLayoutItem* items, uint32_t& count) const {
    uint32_t needed = 0;
    for (const LdmRecord* plex : volume.children) needed += uint32_t(plex->children.size());
    if (count == 0) {
        count = needed;
        return Common::Error();
    }
    if (count < needed || !items) {
        count = needed;
        return Ldm::Error(1, uint32_t(WZT_SOURCE_ID), kErrLdmNoSpace,
                          u"Not enough entries for keeping the volume layout.");
    }
    // A sub-disk whose disk the group lacks still gets its item (as on an
    // absent disk, without one), so that a caller that reads the volume
    // anyway sees every member; the error comes after the last item.
    uint32_t n = 0;
    bool lacking = false;
    for (const LdmRecord* plex : volume.children)
        for (const LdmRecord* sd : plex->children) {
            LdmDisk* d = FindDiskByRid(sd->subdisk.diskRid);
            if (!d) {
                LdmLog("GetVolumeLayout: Can't get disk access object for rid = %d", uint32_t(sd->subdisk.diskRid));
                lacking = true;
            }
            LdmLayoutItem& item = items[n++];
            const bool present = d && (d->type == kLdmDiskDynamic || d->type == kLdmDiskStalled);
            item.disk = d;
            item.start = (present ? d->publicStart : 0) + sd->subdisk.start;
            item.size = sd->subdisk.size;
            item.volumeOffset = sd->subdisk.volumeOffset;
            item.plexIndex = plex->GetPlexIndexFromName();
            item.column = sd->subdisk.plexIndex;
            item.online = present ? 1 : 0;
            item.resync = (plex->plex.plexFlags & kPlexStaleMark) ? 1 : 0;
            item.diskState = present ? d->type : uint32_t(kLdmDiskMissing);
            item.rebuild = (sd->subdisk.flags & kSubDiskStaleMark) ? 1 : 0;
            item.rid = sd->rid;
        }
    count = n;
    if (lacking) return Ldm::Error(2, uint32_t(WZT_SOURCE_ID), kErrLdmCorrupt, u"LDM database is corrupt.");
    return Common::Error();
}

void LdmDgAccess::RemoveDiskFromVolumes(uint64_t diskRid) {
    // Every pass takes the disk out of one volume for good, so the loop
    // ends after at most as many passes as the group has volumes.
    for (;;) {
        LdmRecord* volume = nullptr;
        for (const auto& r : records)
            if (IsVolume(*r) && HasSubDiskOn(*r, diskRid)) {
                volume = r.get();
                break;
            }
        if (!volume) return;
        const uint32_t type = ClassifyVolume(*volume);
        if (IsParityLayout(type)) {
            // The column on the disk goes; the others still give the data
            // back while at most one column is missing.
            uint32_t columns = 0;
            std::set<uint32_t> kept;
            for (LdmRecord* plex : std::vector<LdmRecord*>(volume->children)) {
                columns = std::max(columns, plex->plex.numColumns);
                for (LdmRecord* sd : std::vector<LdmRecord*>(plex->children)) {
                    if (sd->subdisk.diskRid == diskRid) DropSubDisk(*sd);
                    else kept.insert(sd->subdisk.plexIndex);
                }
            }
            if (kept.size() + 1 < columns) {
                DeleteVolume(*volume);
            } else {
                volume->volume.logComId = NextCommitId();
                RefreshLdmVolume(*volume);
            }
        } else if (IsMirrorLayout(type)) {
            for (LdmRecord* plex : std::vector<LdmRecord*>(volume->children)) {
                bool onDisk = false;
                for (const LdmRecord* sd : plex->children) onDisk = onDisk || sd->subdisk.diskRid == diskRid;
                if (!onDisk) continue;
                for (LdmRecord* sd : std::vector<LdmRecord*>(plex->children)) DropSubDisk(*sd);
                EraseRecord(*plex);
            }
            if (volume->children.empty()) {
                DeleteVolume(*volume);
            } else {
                volume->volume.logComId = NextCommitId();
                RefreshLdmVolume(*volume);
            }
        } else {
            DeleteVolume(*volume);
        }
    }
}

Common::Error LdmDgAccess::RemoveDiskRecord(uint64_t rid) {
    LdmRecord* record = FindRecordByRid(rid);
    if (!record || !IsDiskRecord(*record))
        return Ldm::Error(10, uint32_t(WZT_SOURCE_ID), kErrLdmNoDisk, u"No such disk in the LDM database.");
    // Sub-disks still naming the record lose their link to it rather than
    // keep a pointer to a freed record.
    for (LdmRecord* sd : record->diskChildren) sd->diskParent = nullptr;
    record->diskChildren.clear();
    EraseRecord(*record);
    NextCommitId();   // the change's own commit id, as a deletion takes one
    return Common::Error();
}

void LdmDgAccess::LeaveDiskList(LdmDisk& disk) {
    if (primary == &disk) {
        primary = nullptr;
        for (LdmDisk* d : disks)
            if (d != &disk && d->type == kLdmDiskDynamic) {
                primary = d;
                break;
            }
        // No member is left to hold the database: the group has no primary
        // until a disk joins it.
        if (!primary) Common::DropError(Fdisk::Error(11, uint32_t(WZT_SOURCE_ID), kErrNoDisk));
    }
    disks.erase(std::remove(disks.begin(), disks.end(), &disk), disks.end());
}

void LdmDgAccess::DetachDisk(LdmDisk& disk) {
    LeaveDiskList(disk);
    disk.group = nullptr;
    disk.rid = 0;
    disk.type = kLdmDiskBasic;
}

void LdmDgAccess::ReactivateDisk(LdmDisk& disk) {
    for (const auto& r : records) {
        if (!IsVolume(*r) || !IsRedundantVolume(*r)) continue;
        const uint32_t type = ClassifyVolume(*r);
        for (LdmRecord* plex : r->children)
            for (LdmRecord* sd : plex->children) {
                if (sd->subdisk.diskRid != disk.rid) continue;
                if (IsMirrorLayout(type) && !(plex->plex.plexFlags & kPlexStaleMark)) {
                    plex->plex.plexFlags |= kPlexStaleMark;
                    plex->plex.logComId = NextCommitId();
                } else if (!IsMirrorLayout(type) && !(sd->subdisk.flags & kSubDiskStaleMark)) {
                    sd->subdisk.flags |= kSubDiskStaleMark;
                    sd->subdisk.logComId = NextCommitId();
                }
            }
    }
    disk.type = kLdmDiskDynamic;
    for (const auto& r : records)
        if (IsVolume(*r)) RefreshLdmVolume(*r);
}

Common::Error LdmDgAccess::ReactivateVolumeDisks(LdmRecord& volume) {
    std::vector<LdmDisk*> stalled;
    for (const LdmRecord* plex : volume.children)
        for (const LdmRecord* sd : plex->children) {
            LdmDisk* d = FindDiskByRid(sd->subdisk.diskRid);
            if (d && d->type == kLdmDiskStalled && std::find(stalled.begin(), stalled.end(), d) == stalled.end())
                stalled.push_back(d);
        }
    for (LdmDisk* d : stalled) ReactivateDisk(*d);
    return Common::Error();
}

Common::Error LdmDgAccess::ReactivateStalledDisks(const std::vector<LdmSpaceRequest>& requests) {
    if (requests.empty())
        return Ldm::Error(20, uint32_t(WZT_SOURCE_ID), kErrLdmParameter,
                          u"The space allocation list must contain at least one entry.");
    for (const LdmSpaceRequest& q : requests) {
        LdmDisk* d = FindDiskByRid(q.diskRid);
        if (!d) return Ldm::Error(21, uint32_t(WZT_SOURCE_ID), kErrLdmNoDisk, u"No such disk in the LDM database.");
        if (d->type == kLdmDiskStalled) ReactivateDisk(*d);
    }
    return Common::Error();
}

}  // namespace Fdisk
