// Raw changes of a volume's redundancy: mirrors removed and added, a RAID-5
// column moved to another disk, and the reactivation that brings a volume
// whose pieces were marked stale back to health.  A new mirror plex or
// column holds none of the volume's data when the records are changed, so
// it is marked (plex PlxFlags 0x2, sub-disk Flags 0x8) and kept out of
// reads until a reactivation has copied or rebuilt its contents.  Nothing
// here writes the database; the caller stores the group afterwards.
#define WZT_SOURCE_ID 0x5D1C030B

#include <algorithm>
#include <cstring>

#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/ldm/ldm_log.h"

namespace Fdisk {

namespace {

constexpr uint32_t kPlexResync = kLdmPlexStale;
constexpr uint32_t kPlexResyncOther = 0x8;
constexpr uint32_t kSubDiskRebuild = kLdmSubDiskStale;
constexpr uint32_t kDiskRecordCheck = 0x200;
constexpr uint32_t kDiskRecordAccepted = 0x214;

Common::Error RedundancyError(uint32_t site, uint32_t code, const char16_t* text) {
    return Ldm::Error(site, uint32_t(WZT_SOURCE_ID), code, text);
}

bool IsActive(const std::array<uint8_t, 14>& state) { return std::strcmp((const char*)state.data(), "ACTIVE") == 0; }

// The request with its window dropped: new mirrors and columns take space
// anywhere on their disk.
LdmSpaceRequest Anywhere(const LdmSpaceRequest& q, uint64_t count) {
    LdmSpaceRequest r;
    r.diskRid = q.diskRid;
    r.count = count;
    r.plex = q.plex;
    return r;
}

}  // namespace

LdmRecord* LdmDgAccess::FindPlexByIndex(const LdmRecord& volume, uint32_t index) const {
    for (LdmRecord* plex : volume.children)
        if (plex->GetPlexIndexFromName() == index) return plex;
    return nullptr;
}

uint64_t LdmDgAccess::PlexExtent(const LdmRecord& plex) {
    uint64_t extent = 0;
    for (const LdmRecord* sd : plex.children)
        extent = std::max(extent, sd->subdisk.volumeOffset + sd->subdisk.size);
    return extent;
}

Common::Error LdmDgAccess::RemoveMirror(LdmRecord& volume, LdmRecord& plex) {
    const uint32_t type = ClassifyVolume(volume);
    if (type != kLdmVolMirrored && type != kLdmVolRaid01) {
        LdmLog("RemoveMirror: Try to remove mirror on non-mirror volume");
        return RedundancyError(1, kErrLdmVolumeParameter, u"An invalid volume type (non-mirror or RAID0+1).");
    }
    if (plex.parent != &volume) {
        LdmLog("RemoveMirror: Plex is not child of volume");
        return RedundancyError(2, kErrLdmParameter, u"No such plex index in the volume.");
    }
    // The plexes left must hold the volume's data: one marked for its
    // resynchronisation, or with a part on a disk that is not there or
    // missed a change, may not; the plex removed gives its sectors up.
    bool dataLeft = false;
    for (const LdmRecord* other : volume.children) {
        if (other == &plex || (other->plex.plexFlags & kPlexResync)) continue;
        bool whole = true;
        for (const LdmRecord* sd : other->children) {
            const LdmDisk* d = FindDiskByRid(sd->subdisk.diskRid);
            whole = whole && d && d->type == kLdmDiskDynamic;
        }
        dataLeft = dataLeft || whole;
    }
    if (!dataLeft) {
        LdmLog("RemoveMirror: no healthy plex would be left");
        return RedundancyError(3, kErrLdmUnhealthy, u"There are unhealthy plexes on the volume.");
    }
    std::vector<LdmRecord*> subdisks = plex.children;
    for (LdmRecord* sd : subdisks) DropSubDisk(*sd);
    EraseRecord(plex);
    volume.volume.logComId = NextCommitId();
    RefreshLdmVolume(volume);
    return Common::Error();
}

Common::Error LdmDgAccess::AddMirror(LdmRecord& volume, const std::vector<LdmSpaceRequest>& requests) {
    const uint32_t type = ClassifyVolume(volume);
    if (type != kLdmVolSimple && type != kLdmVolSpanned && type != kLdmVolMirrored && type != kLdmVolRaid01) {
        LdmLog("AddMirror: Invalid volume type for add mirror");
        return RedundancyError(10, kErrLdmVolumeParameter, u"An invalid volume type (cannot add mirror).");
    }
    Common::Error e = CheckAllocationDisks(requests);
    if (!e.IsEmpty()) return e;
    // Every check comes before the first change: a refusal leaves the
    // records as they were without a rollback.
    for (const LdmSpaceRequest& q : requests)
        for (const LdmRecord* plex : volume.children)
            for (const LdmRecord* sd : plex->children)
                if (sd->subdisk.diskRid == q.diskRid) {
                    LdmLog("AddMirror: Can't make mirror on disk (rid=%x), which is already in volume",
                           uint32_t(q.diskRid));
                    return RedundancyError(11, kErrLdmNoDisk, u"No such disk in the LDM database.");
                }
    const LdmRecord& first = *volume.children.front();
    const uint64_t length = PlexExtent(first);
    const bool striped = type == kLdmVolRaid01;
    const size_t columns = striped ? first.plex.numColumns : requests.size();
    if (striped && (columns == 0 || first.plex.stripeSize == 0)) {
        LdmLog("AddMirror: the first plex has no columns or stripe");
        return RedundancyError(12, kErrLdmParameter, u"An invalid parameter for the LDM driver operation.");
    }
    if (requests.size() < columns) {
        LdmLog("AddMirror: Too few disks to create mirror");
        return RedundancyError(13, kErrLdmParameter, u"Not enough disks to create a mirror.");
    }
    uint64_t total = 0;
    for (size_t i = 0; i < columns; ++i) {
        const LdmSpaceRequest& q = requests[i];
        LdmDisk* d = FindDiskByRid(q.diskRid);
        if (!d) {
            LdmLog("AddMirror: No Disk access object for disk with rid=%x", uint32_t(q.diskRid));
            return RedundancyError(14, kErrLdmNoDiskRecord, u"No such disk in the LDM database.");
        }
        if (d->type == kLdmDiskStalled) {
            LdmLog(striped ? "AddMirror: Can't add mirror to stalled disk" : "AddMirror: Can't add mirror on stalled disk");
            return RedundancyError(15, kErrLdmStalledDisk, u"Cannot add mirror on stalled disks.");
        }
        d->GetLdmFreeSpaces();
        const uint64_t wanted = striped ? length : q.count;
        if (d->GetTotalFreeSpace() < wanted) {
            LdmLog("AddMirror: No enough free space on disk with rid=%x", uint32_t(q.diskRid));
            return RedundancyError(16, kErrLdmNoSpace, u"Not enough free space on the disk.");
        }
        total += wanted;
    }
    if (!striped && total < length) {
        LdmLog("AddMirror: No enough total space on disks");
        return RedundancyError(17, kErrLdmNoSpace, u"Not enough total free space on all selected disks.");
    }

    SaveVolume(&volume);
    LdmRecord& plex = NewPlexRecord(volume, striped ? 1 : 2);
    plex.plex.plexFlags = kPlexResync;
    if (striped) {
        plex.plex.stripeSize = first.plex.stripeSize;
        plex.plex.numColumns = first.plex.numColumns;
    }
    volume.volume.logComId = NextCommitId();

    uint64_t offset = 0, missing = length;
    for (size_t i = 0; i < columns && e.IsEmpty(); ++i) {
        if (striped) {
            offset = 0;
            e = AllocateOnDisk(plex, Anywhere(requests[i], length), length, offset, uint32_t(i));
        } else if (missing > 0) {
            const uint64_t take = std::min(requests[i].count, missing);
            e = AllocateOnDisk(plex, Anywhere(requests[i], take), take, offset, 0);
            missing -= take;
        }
    }
    if (!e.IsEmpty()) {
        RollBack();
        return e;
    }
    Commit();
    RefreshLdmVolume(volume);
    return Common::Error();
}

Common::Error LdmDgAccess::ReplaceRAID5Column(LdmRecord& volume, uint32_t column, uint64_t diskRid) {
    LdmLog("ReplaceRAID5Column LDM");
    const uint32_t type = ClassifyVolume(volume);
    if (type != kLdmVolRaid5 && type != kLdmVolParityStripeSet) {
        LdmLog("ReplaceRAID5Column: not a RAID-5 volume");
        return RedundancyError(20, kErrLdmVolumeParameter, u"An invalid volume type.");
    }
    if (GetVolumeState(volume) == kLdmHealthFailed) {
        LdmLog("ReplaceRAID5Column - can't replace column on failed volume");
        return RedundancyError(21, kErrLdmUnhealthy, u"Cannot replace a column on failed volumes.");
    }
    LdmRecord& plex = *volume.children.front();
    if (column >= plex.plex.numColumns) {
        LdmLog("ReplaceRAID5Column: no column %u", column);
        return RedundancyError(22, kErrLdmParameter, u"An invalid parameter for the LDM driver operation.");
    }
    // The new column is rebuilt from all the others: while one of them
    // cannot give its data (marked for its rebuild, on a disk that is not
    // there or missed a change, or lost), moving this one would leave two
    // columns without data, and its sectors are freed at once.
    for (uint32_t other = 0; other < plex.plex.numColumns; ++other) {
        if (other == column) continue;
        bool whole = false;
        for (const LdmRecord* sd : plex.children) {
            if (sd->subdisk.plexIndex != other) continue;
            const LdmDisk* d = FindDiskByRid(sd->subdisk.diskRid);
            whole = d && d->type == kLdmDiskDynamic && !(sd->subdisk.flags & kSubDiskRebuild);
            if (!whole) break;
        }
        if (!whole) {
            LdmLog("ReplaceRAID5Column - can't replace column %u while column %u is not whole", column, other);
            return RedundancyError(28, kErrLdmUnhealthy, u"Cannot replace a column on failed volumes.");
        }
    }
    const uint64_t length = PlexExtent(plex);
    LdmDisk* disk = FindDiskByRid(diskRid);
    if (!disk) {
        LdmLog("ReplaceRAID5Column: No Disk access object for disk with rid=%x", uint32_t(diskRid));
        return RedundancyError(23, kErrLdmNoDiskRecord, u"No such disk in the LDM database.");
    }
    // Two columns on one disk would both go with it.
    for (const LdmRecord* sd : plex.children)
        if (sd->subdisk.diskRid == diskRid && sd->subdisk.plexIndex != column) {
            LdmLog("ReplaceRAID5Column: Can't replace column to disk (rid=%x), which is already in volume",
                   uint32_t(diskRid));
            return RedundancyError(29, kErrLdmNoDisk, u"No such disk in the LDM database.");
        }
    if (disk->type == kLdmDiskMissing) {
        LdmLog("ReplaceRAID5Column: Can't replace column to missing disk");
        return RedundancyError(24, kErrLdmMissingDisk, u"Cannot replace the column on missing disks.");
    }
    if (disk->type == kLdmDiskStalled) {
        LdmLog("ReplaceRAID5Column: Can't replace column to stalled disk");
        return RedundancyError(25, kErrLdmStalledDisk, u"Cannot replace the column on stalled disks.");
    }
    if (disk->type != kLdmDiskDynamic) {
        LdmLog("ReplaceRAID5Column: disk with rid=%x is not dynamic", uint32_t(diskRid));
        return RedundancyError(26, kErrLdmDiskType, u"Cannot allocate disk space on non-dynamic disks.");
    }
    disk->GetLdmFreeSpaces();
    if (disk->GetTotalFreeSpace() < length) {
        LdmLog("ReplaceRAID5Column: No enough free space on disk with rid=%x", uint32_t(diskRid));
        return RedundancyError(27, kErrLdmNoSpace, u"Not enough free space on the disk.");
    }

    SaveVolume(&volume);
    std::vector<LdmRecord*> subdisks = plex.children;
    for (LdmRecord* sd : subdisks)
        if (sd->subdisk.plexIndex == column) DropSubDisk(*sd);
    LdmSpaceRequest q;
    q.diskRid = diskRid;
    q.count = length;
    uint64_t offset = 0;
    Common::Error e = AllocateOnDisk(plex, q, length, offset, column);
    if (!e.IsEmpty()) {
        RollBack();
        return e;
    }
    for (LdmRecord* sd : plex.children)
        if (sd->subdisk.plexIndex == column) sd->subdisk.flags |= kSubDiskRebuild;
    plex.plex.logComId = NextCommitId();
    volume.volume.logComId = NextCommitId();
    Commit();
    RefreshLdmVolume(volume);
    return Common::Error();
}

Common::Error LdmDgAccess::ReactivateVolume(LdmRecord& volume, const VolumeSynchronizer& synchronize) {
    LdmLog("ReactivateVolume: LDM");
    bool healthy = IsActive(volume.volume.volState);
    for (const LdmRecord* plex : volume.children) {
        if ((plex->plex.plexFlags & (kPlexResync | kPlexResyncOther)) || plex->plex.plexState != "ACTIVE")
            healthy = false;
        for (const LdmRecord* sd : plex->children)
            if (sd->subdisk.flags & kSubDiskRebuild) healthy = false;
    }
    // A volume with a part on a disk that is not there, or that missed a
    // store of the group (stalled, which is brought back here), is not
    // healthy however its records read: the answer must not say it is.
    for (const LdmRecord* plex : volume.children)
        for (const LdmRecord* sd : plex->children) {
            const LdmDisk* d = FindDiskByRid(sd->subdisk.diskRid);
            if (!d || d->type == kLdmDiskStalled || d->type == kLdmDiskMissing) healthy = false;
        }
    if (healthy) return Common::Error();
    for (const LdmRecord* plex : volume.children)
        for (const LdmRecord* sd : plex->children) {
            const LdmDisk* d = FindDiskByRid(sd->subdisk.diskRid);
            if (!d || (d->type != kLdmDiskDynamic && d->type != kLdmDiskForeign && d->type != kLdmDiskStalled)) {
                LdmLog("ReactivateVolume: Disk not found - can't reactivate");
                return Common::Error(30, uint32_t(WZT_SOURCE_ID), kErrLdmMissingDisk,
                                     d ? u"Can't reactivate volume, disks it used missing or corrupted"
                                       : u"No LDM disk found for reactivate volume");
            }
        }
    // A disk record that needs checking is acceptable when it carries
    // `accepted` (exactly, for a plex; all its bits, for a column).
    auto recordAccepted = [this](uint64_t diskRid, bool exactly) {
        const LdmRecord* r = FindRecordByRid(diskRid);
        if (!r || !(r->disk.flags & kDiskRecordCheck)) return true;
        return exactly ? r->disk.flags == kDiskRecordAccepted
                       : (r->disk.flags & kDiskRecordAccepted) == kDiskRecordAccepted;
    };
    const uint32_t type = ClassifyVolume(volume);
    const bool redundant = IsRedundantVolume(volume);
    if (type == kLdmVolRaid5 || type == kLdmVolParityStripeSet) {
        const LdmRecord& plex = *volume.children.front();
        uint32_t healthyColumns = 0;
        for (uint32_t c = 0; c < plex.plex.numColumns; ++c) {
            bool whole = false;
            for (const LdmRecord* sd : plex.children) {
                if (sd->subdisk.plexIndex != c) continue;
                const LdmDisk* d = FindDiskByRid(sd->subdisk.diskRid);
                whole = d && d->type != kLdmDiskMissing && d->type != kLdmDiskStalled &&
                        recordAccepted(sd->subdisk.diskRid, false);
                if (!whole) break;
            }
            healthyColumns += whole;
        }
        if (healthyColumns + 1 < plex.plex.numColumns) {
            LdmLog("ReactivateVolume: more than one column failed");
            return Common::Error(31, uint32_t(WZT_SOURCE_ID), kErrLdmUnhealthy, u"More than one column in RAID-5 failed.");
        }
    } else if (type == kLdmVolMirrored || type == kLdmVolRaid01) {
        bool usable = false;
        for (const LdmRecord* plex : volume.children) {
            bool ok = !(plex->plex.plexFlags & kPlexResync);
            for (const LdmRecord* sd : plex->children) {
                const LdmDisk* d = FindDiskByRid(sd->subdisk.diskRid);
                ok = ok && d && (d->type == kLdmDiskDynamic || d->type == kLdmDiskForeign) &&
                     recordAccepted(sd->subdisk.diskRid, true);
            }
            usable = usable || ok;
        }
        if (!usable) {
            LdmLog("ReactivateVolume: no healthy plex");
            return Common::Error(32, uint32_t(WZT_SOURCE_ID), kErrLdmUnhealthy, u"There are unhealthy plexes on the volume.");
        }
    } else {
        // A volume without redundancy has no other copy to bring a plex
        // marked for its resynchronisation in line from (a mirror left
        // with its stale plex alone): it stays unreadable.
        for (const LdmRecord* plex : volume.children)
            if (plex->plex.plexFlags & kPlexResync) {
                LdmLog("ReactivateVolume: no healthy plex");
                return Common::Error(33, uint32_t(WZT_SOURCE_ID), kErrLdmUnhealthy,
                                     u"There are unhealthy plexes on the volume.");
            }
    }
    // The stalled disks become dynamic again, what redundant volumes hold
    // on them marked stale (it may have missed writes while they were
    // away), so that the stores reach them from now on.
    Common::Error e = ReactivateVolumeDisks(volume);
    if (!e.IsEmpty()) return e;
    // The stale pieces take the volume's data before their marks go: a
    // mark cleared over a plex or column that never got it would let reads
    // return whatever the disk held.
    if (redundant && synchronize) {
        LdmVolume object(&volume, this);
        e = synchronize(object);
        if (!e.IsEmpty()) {
            LdmLog("ReactivateVolume: synchronisation failed");
            return e;
        }
    }
    SaveVolume(&volume);
    if (redundant) {
        for (LdmRecord* plex : volume.children) {
            for (LdmRecord* sd : plex->children)
                if (sd->subdisk.flags & kSubDiskRebuild) {
                    sd->subdisk.flags &= ~kSubDiskRebuild;
                    sd->subdisk.logComId = NextCommitId();
                }
            if (plex->plex.plexFlags & (kPlexResync | kPlexResyncOther)) {
                plex->plex.plexFlags &= ~(kPlexResync | kPlexResyncOther);
                plex->plex.logComId = NextCommitId();
            }
            if (plex->plex.plexState != "ACTIVE") {
                plex->plex.plexState = "ACTIVE";
                plex->plex.logComId = NextCommitId();
            }
        }
        if (!IsActive(volume.volume.volState)) {
            volume.volume.volState.fill(0);
            std::memcpy(volume.volume.volState.data(), "ACTIVE", 6);
            volume.volume.logComId = NextCommitId();
        }
        RefreshLdmVolume(volume);
    }
    Commit();
    return Common::Error();
}

Common::Error LdmDgAccess::MarkStaleMembers(LdmRecord& volume, const std::vector<uint64_t>& subDiskRids) {
    const uint32_t type = ClassifyVolume(volume);
    const bool mirror = type == kLdmVolMirrored || type == kLdmVolRaid01;
    if (!mirror && type != kLdmVolRaid5 && type != kLdmVolParityStripeSet)
        return RedundancyError(40, kErrLdmVolumeParameter, u"An invalid volume type.");
    std::vector<LdmDisk*> holders;   // the disks of the stale members
    bool changed = false;
    for (uint64_t rid : subDiskRids) {
        LdmRecord* sd = FindRecordByRid(rid);
        if (!sd || sd->kind != kLdmRecordSubdisk || !sd->parent || sd->parent->parent != &volume) continue;
        LdmRecord& plex = *sd->parent;
        if (mirror && !(plex.plex.plexFlags & kPlexResync)) {
            LdmLog("MarkStaleMembers: plex '%s' missed a write", plex.name.c_str());
            plex.plex.plexFlags |= kPlexResync;
            plex.plex.logComId = NextCommitId();
            changed = true;
        } else if (!mirror && !(sd->subdisk.flags & kSubDiskRebuild)) {
            LdmLog("MarkStaleMembers: sub-disk '%s' missed a write", sd->name.c_str());
            sd->subdisk.flags |= kSubDiskRebuild;
            sd->subdisk.logComId = NextCommitId();
            changed = true;
        }
        LdmDisk* d = FindDiskByRid(sd->subdisk.diskRid);
        if (d && std::find(holders.begin(), holders.end(), d) == holders.end()) holders.push_back(d);
    }
    if (!changed) return Common::Error();
    volume.volume.logComId = NextCommitId();
    RefreshLdmVolume(volume);
    Common::Error e = StoreDatabase();
    if (e.IsEmpty()) return e;
    // The disks that stopped taking the volume's writes may refuse the
    // store too: the others take it without them.  Those keep their older
    // database, so the next scan finds them stalled, which keeps their
    // members out as well.
    std::vector<LdmDisk*> left;
    for (LdmDisk* d : holders)
        if (d->type == kLdmDiskDynamic) left.push_back(d);
    if (left.empty()) return e;
    LdmDisk* const oldPrimary = primary;
    for (LdmDisk* d : left) d->type = kLdmDiskStalled;
    if (primary && primary->type != kLdmDiskDynamic) {
        primary = nullptr;
        for (LdmDisk* d : disks)
            if (d->type == kLdmDiskDynamic) {
                primary = d;
                break;
            }
    }
    Common::Error retried = primary ? StoreDatabase() : e;
    if (!retried.IsEmpty()) {
        for (LdmDisk* d : left) d->type = kLdmDiskDynamic;
        primary = oldPrimary;
        return retried;
    }
    LdmLog("MarkStaleMembers: database stored without %u disks that refused it", uint32_t(left.size()));
    for (LdmVolume* v : volumes) v->Refresh();
    return Common::Error();
}

}  // namespace Fdisk
