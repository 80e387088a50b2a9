// Raw changes of a volume's size in a group's records: shrinking cuts or
// drops sub-disks at the end of every column; growing extends the last
// sub-disk of a column in place when free space follows it directly and
// adds new sub-disks otherwise.  Every check that can refuse comes before
// the first change; a grow that fails later is rolled back.  Nothing here
// writes the database; the caller stores the group afterwards.
#define WZT_SOURCE_ID 0x5D1C030D

#include <algorithm>

#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/ldm/ldm_log.h"

namespace Fdisk {

namespace {

// Each refusal in this file has its own site number, so an error can be traced to one check: 1 to
// 3 in ShrinkVolume, 10 and 11 in ExtendColumn, 20 to 49 in GrowVolume. A new check needs a number
// not yet taken.
Common::Error ResizeError(uint32_t site, uint32_t code, const char16_t* text) {
    return Ldm::Error(site, uint32_t(WZT_SOURCE_ID), code, text);
}

// For these types a sub-disk's volumeOffset counts sectors along its own column, not along the
// volume, so a size must be divided by the data columns before it is compared with one. For the
// other types the volume's size is used as it stands.
bool IsStripedType(uint32_t type) {
    return type == kLdmVolStriped || type == kLdmVolRaid5 || type == kLdmVolParityStripeSet || type == kLdmVolRaid01;
}

// The columns of a plex that hold data: all for a stripe, one less for parity.
uint64_t DataColumns(uint32_t type, uint32_t numColumns) {
    // Without the test a column count of 0 would wrap to a huge number; 0 comes back instead, and
    // both ShrinkVolume and GrowVolume refuse it before dividing. A RAID-5 plex of 4 columns gives
    // 3.
    if (type == kLdmVolRaid5 || type == kLdmVolParityStripeSet) return numColumns ? numColumns - 1 : 0;
    return numColumns;
}

// `amount` spread over the data columns; with `raise`, first raised to a
// multiple of them.  The caller has made sure there is a data column.
uint64_t ColumnShare(uint64_t dataColumns, uint64_t amount, bool raise) {
    // With 3 data columns, an amount of 10 is raised to 12 and gives 4 each; without `raise` the
    // division drops the remainder and gives 3.
    if (raise && amount % dataColumns) amount += dataColumns - amount % dataColumns;
    return amount / dataColumns;
}

// The sub-disk of `plex` (of column `column`, or any when it is negative)
// with the highest volume offset.
LdmRecord* LastSubDisk(const LdmRecord& plex, int64_t column) {
    // No order of the children is assumed, so the whole list is searched. The result is null for a
    // plex or column without sub-disks, and callers must test for that or have ruled it out.
    LdmRecord* last = nullptr;
    for (LdmRecord* sd : plex.children) {
        // A sub-disk's plexIndex is the number of its column here, not of its plex.
        if (column >= 0 && sd->subdisk.plexIndex != uint64_t(column)) continue;
        if (!last || sd->subdisk.volumeOffset > last->subdisk.volumeOffset) last = sd;
    }
    return last;
}

}  // namespace

// Checks everything first and then edits the records in place: from ClearMarks on nothing returns
// an error, so no rollback is needed here. Each plex is cut at its own limit, since stripe size
// and column count are read per plex.
Common::Error LdmDgAccess::ShrinkVolume(LdmRecord& volume, uint64_t newSize) {
    LdmLog("ShrinkVolume LDM");
    const uint32_t type = ClassifyVolume(volume);
    if (type == kLdmVolInvalid) {
        LdmLog("ShrinkVolume: Invalid volume type");
        return ResizeError(1, kErrLdmVolumeParameter, u"An invalid volume type.");
    }
    if (newSize >= volume.volume.volSize || newSize == 0) {
        LdmLog("ShrinkVolume: New Volume size greater or equal to current volume size");
        return ResizeError(2, kErrLdmParameter,
                           u"Parameter error: volume size must be less than the current volume size.");
    }
    // A stripe or column count of 0 read from the disk leaves no unit to
    // cut by: refused before anything changes.
    if (IsStripedType(type))
        for (const LdmRecord* plex : volume.children)
            if (plex->plex.stripeSize == 0 || DataColumns(type, plex->plex.numColumns) == 0) {
                LdmLog("ShrinkVolume: plex without stripe or columns");
                return ResizeError(3, kErrLdmParameter, u"An invalid parameter for the LDM driver operation.");
            }
    ClearMarks();
    for (LdmRecord* plex : volume.children) {
        uint64_t limit = newSize;
        if (IsStripedType(type)) {
            // The limit is a column's length in whole stripes. With a stripe of 128 and 2 data
            // columns a row is 256 sectors: a new size of 1000 is raised to 1024 and each column
            // is cut at 512. Cutting both at 500 would drop sectors 500 to 511 of a plain stripe's
            // first column, which still hold volume data.
            const uint64_t columns = DataColumns(type, plex->plex.numColumns);
            const uint64_t unit = plex->plex.stripeSize * columns;
            const uint64_t raised = newSize % unit ? newSize + (unit - newSize % unit) : newSize;
            limit = raised / columns;
        }
        // The loop walks a copy because EraseRecord may change plex->children under the iterator.
        // For the same reason the disk's RID is read before the record can go.
        std::vector<LdmRecord*> subdisks = plex->children;
        for (LdmRecord* sd : subdisks) {
            const uint64_t diskRid = sd->subdisk.diskRid;
            // With a limit of 512, a sub-disk at 0 of 300 sectors stays, one at 300 of 300 is cut
            // to 212, and one at 600 is erased. A sub-disk starting exactly at the limit holds
            // nothing below it, hence >=.
            if (sd->subdisk.volumeOffset >= limit) {
                EraseRecord(*sd);
            } else if (sd->subdisk.volumeOffset + sd->subdisk.size > limit) {
                sd->subdisk.size = limit - sd->subdisk.volumeOffset;
            } else {
                continue;
            }
            // The disk's free regions are worked out anew so that the sectors just released count
            // as free. When the disk is not found, the sub-disk is still cut and only this step is
            // left out.
            LdmDisk* d = FindDiskByRid(diskRid);
            if (d && (d->type == kLdmDiskDynamic || d->type == kLdmDiskStalled)) d->GetLdmFreeSpaces();
        }
        if (IsStripedType(type)) plex->plex.logComId = NextCommitId();
    }
    volume.volume.volSize = newSize;
    volume.volume.logComId = NextCommitId();
    RefreshLdmVolume(volume);
    return Common::Error();
}

// Adds `amount` sectors behind `last` (a sub-disk of `plex` on `disk`):
// in place while free space follows it directly (unless `windowsLayout`),
// the rest in new sub-disks of `column` from the volume offset behind it.
Common::Error LdmDgAccess::ExtendColumn(LdmRecord& plex, LdmRecord* last, const LdmSpaceRequest& request,
                                        uint64_t amount, uint32_t column, bool windowsLayout, const char* noSpace) {
    // An error below can come after `last` was already made longer, so the caller must have called
    // SaveVolume before and must call RollBack on failure.
    LdmDisk* disk = FindDiskByRid(request.diskRid);
    if (!disk) return ResizeError(10, kErrLdmNoDisk, u"No such disk in the LDM database.");
    uint64_t offset = 0;
    if (last) {
        offset = last->subdisk.volumeOffset + last->subdisk.size;
        // Growth in place is possible only when the space is wanted on the disk that holds the
        // last sub-disk. With windowsLayout that record is left alone and the whole amount goes to
        // new sub-disks.
        if (!windowsLayout && last->subdisk.diskRid == request.diskRid) {
            disk->GetLdmFreeSpaces();
            // Sub-disk starts count from the disk's public region while free regions count from
            // the start of the disk, so publicStart is added. With publicStart 63, start 1000 and
            // size 500, the region must begin at 1563; one at 1564 does not touch the sub-disk.
            const uint64_t behind = disk->publicStart + last->subdisk.start + last->subdisk.size;
            for (const LdmRegion& r : disk->freeSpaces) {
                if (r.start != behind || r.count == 0) continue;
                // A region smaller than the amount is used up in full and the rest is allocated
                // below: a region of 300 for an amount of 1000 leaves 700, placed 300 sectors
                // further on.
                const uint64_t take = std::min(r.count, amount);
                last->subdisk.size += take;
                last->rid = NextRid();
                last->subdisk.logComId = NextCommitId();
                last->changeMark = true;
                offset += take;
                amount -= take;
                // The list is refreshed so that the allocation below does not count on the sectors
                // just taken. The loop has to end right after, because the refresh may replace the
                // list it walks.
                disk->GetLdmFreeSpaces();
                break;
            }
        }
    }
    if (amount == 0) return Common::Error();
    LdmSpaceRequest anywhere;
    anywhere.diskRid = request.diskRid;
    Common::Error e = AllocateOnDisk(plex, anywhere, amount, offset, column);
    if (!e.IsEmpty()) {
        LdmLog("%s", noSpace);
        return ResizeError(11, kErrLdmNoFreeSpace, u"Free space cannot be found.");
    }
    return Common::Error();
}

// Works in two passes. The first changes no record and can refuse; SaveVolume then opens the
// change, and the second edits plex by plex until Commit or RollBack closes it. What the requests
// mean depends on the type: simple and spanned volumes use the disk of the first one only, striped
// types take the disks and work out the amounts themselves, and mirrors use plex, disk and count.
Common::Error LdmDgAccess::GrowVolume(LdmRecord& volume, uint64_t newSize, const std::vector<LdmSpaceRequest>& requests,
                                      bool modifyType, bool windowsLayout) {
    const uint32_t type = ClassifyVolume(volume);
    if (type == kLdmVolInvalid) {
        LdmLog("GrowVolume: Invalid volume type");
        return ResizeError(20, kErrLdmVolumeParameter, u"An invalid volume type.");
    }
    // The amount to add is the difference: a size not above the volume's
    // would make it wrap.
    if (newSize <= volume.volume.volSize) {
        LdmLog("GrowVolume: new size not above the volume's");
        return ResizeError(21, kErrLdmParameter, u"An invalid parameter for the LDM driver operation.");
    }
    // The test for empty must come first, since front() on an empty vector is undefined. Only the
    // first request's record is looked up here; the other disks are left to the checks that
    // follow.
    if (requests.empty() || !FindRecordByRid(requests.front().diskRid)) {
        LdmLog("GrowVolume: Can't find Disk record for Rid = %x",
               uint32_t(requests.empty() ? 0 : requests.front().diskRid));
        return ResizeError(22, kErrLdmNoDisk, u"No such disk in the LDM database.");
    }
    Common::Error e = CheckAllocationDisks(requests);
    if (!e.IsEmpty()) {
        LdmLog("GrowVolume: space request array contain any of basic, missing, unsupported DB version or corrupted "
               "disks");
        return e;
    }
    const uint64_t extra = newSize - volume.volume.volSize;
    // Refreshes the disk's free regions on the way, so that a caller can ask for GetTotalFreeSpace
    // right after. A null is passed on, and each caller turns it into its own error.
    auto diskOf = [this](const LdmSpaceRequest& q) -> LdmDisk* {
        LdmDisk* d = FindDiskByRid(q.diskRid);
        if (d) d->GetLdmFreeSpaces();
        return d;
    };
    auto requested = [&requests](uint64_t diskRid) {
        return std::any_of(requests.begin(), requests.end(),
                           [diskRid](const LdmSpaceRequest& q) { return q.diskRid == diskRid; });
    };
    // What each column of a striped plex grows by.  The stripes map the
    // volume's sectors onto the columns a whole row at a time: a size that
    // ends inside a row needs the columns to hold that whole row, or its
    // last sectors lie beyond a column's end, where nothing can read or
    // write them.  The columns take the row whole (as a shrink leaves it);
    // the volume keeps the size asked for.
    auto columnGrowth = [&](const LdmRecord& plex) {
        // With a stripe of 128 and 2 data columns, growing from 1024 to 1100 sectors raises the
        // new size to 1280: 640 less 512 gives 128 per column. A parity column grows by the same
        // amount. The old share is rounded down and the new one is exact, so the growth is at
        // least 1.
        const uint64_t columns = DataColumns(type, plex.plex.numColumns);
        const uint64_t row = plex.plex.stripeSize * columns;
        const uint64_t whole = newSize % row ? newSize + (row - newSize % row) : newSize;
        return ColumnShare(columns, whole, true) - ColumnShare(columns, volume.volume.volSize, false);
    };
    // The disk of every column of `plex`, which must be a disk of the group
    // and one of the requested; `corrupt` is the layout's text for a column
    // whose disk the group lacks.
    auto scanColumns = [&](const LdmRecord& plex, uint32_t site, const char16_t* corrupt,
                           std::vector<uint64_t>& columnDisks) -> Common::Error {
        // Only the disk of a column's last sub-disk counts, because that is where the column is
        // extended. The function also uses the number after `site`, so callers must leave that one
        // free.
        for (uint32_t j = 0; j < plex.plex.numColumns; ++j) {
            const LdmRecord* sd = LastSubDisk(plex, j);
            if (!sd || !FindDiskByRid(sd->subdisk.diskRid)) {
                LdmLog("GrowVolume: Error get disk RID for plex index=%x", j);
                return ResizeError(site, kErrLdmCorrupt, corrupt);
            }
            if (!requested(sd->subdisk.diskRid)) {
                LdmLog("GrowVolume: Required disk with RID=%x not found in params", uint32_t(sd->subdisk.diskRid));
                return ResizeError(site + 1, kErrLdmParameter, u"Not all stripe disks are in the request.");
            }
            columnDisks.push_back(sd->subdisk.diskRid);
        }
        return Common::Error();
    };
    // A striped plex's columns are of one length only with a stripe and a column.
    for (const LdmRecord* plex : volume.children)
        if (IsStripedType(type) && (DataColumns(type, plex->plex.numColumns) == 0 || plex->plex.stripeSize == 0))
            return ResizeError(27, kErrLdmParameter, u"An invalid parameter for the LDM driver operation.");

    // The checks of each layout, before the first change.
    if (type == kLdmVolSimple || type == kLdmVolSpanned) {
        LdmDisk* d = diskOf(requests.front());
        if (!d) {
            LdmLog("GrowVolume: invalid parameter - Can't find Disk Access object for Rid = %x",
                   uint32_t(requests.front().diskRid));
            return ResizeError(23, kErrLdmNoDisk, u"No such disk in the LDM database.");
        }
        if (d->GetTotalFreeSpace() < extra) {
            LdmLog("GrowVolume: space allocation - not enough free disk space");
            return ResizeError(24, kErrLdmNoSpace,
                               u"If you continue the operation, the volume type will be changed since there is not "
                               u"enough space on it.");
        }
        const LdmRecord* last = LastSubDisk(*volume.children.front(), -1);
        if (!last) {
            LdmLog("GrowVolume: can't find subdisk for plex with rid=%x", uint32_t(volume.children.front()->rid));
            return ResizeError(25, kErrLdmCorrupt, u"LDM DB is corrupt: Cannot find a sub-disk for the plex.");
        }
        // With windowsLayout the last sub-disk is not extended in place, so growing would give a
        // simple volume a second sub-disk and change its type. That is refused unless the caller
        // allows it with modifyType.
        if (windowsLayout && type == kLdmVolSimple && !modifyType) {
            LdmLog("Grow Volume: not allow to grow restricted simple volume on other disk");
            return ResizeError(26, kErrLdmNoSpace,
                               u"If you continue the operation, the volume type will be changed since there is not "
                               u"enough space on it.");
        }
    } else if (type == kLdmVolStriped || type == kLdmVolRaid5 || type == kLdmVolParityStripeSet) {
        std::vector<uint64_t> columnDisks;
        const LdmRecord& plex = *volume.children.front();
        e = scanColumns(plex, 28, u"LDM DB is corrupt: Cannot get a disk for the inplex index.", columnDisks);
        if (!e.IsEmpty()) return e;
        // scanColumns made sure that each column's disk is requested; this loop checks the other
        // way round, so that requests and columns name the same disks.
        for (const LdmSpaceRequest& q : requests)
            if (std::find(columnDisks.begin(), columnDisks.end(), q.diskRid) == columnDisks.end()) {
                LdmLog("GrowVolume: Additional disk  with RID=%x found in params", uint32_t(q.diskRid));
                return ResizeError(30, kErrLdmParameter, u"In the request, there is a disk that is not a stripe.");
            }
        const uint64_t growth = columnGrowth(plex);
        for (const LdmSpaceRequest& q : requests) {
            LdmDisk* d = diskOf(q);
            if (!d) {
                LdmLog("GrowVolume: Can't find Disk Access object for Rid = %x", uint32_t(q.diskRid));
                return ResizeError(31, kErrLdmNoDisk, u"No such disk in the LDM database.");
            }
            if (type != kLdmVolStriped && d->type == kLdmDiskStalled) {
                LdmLog("GrowVolume: can't grow volume on stalled disk");
                return ResizeError(32, kErrLdmStalledDisk, u"Cannot grow a RAID-5 volume on stalled disks.");
            }
            // The space is held against the growth worked out from the new size; the request's own
            // count plays no part for these types.
            if (d->GetTotalFreeSpace() < growth) {
                LdmLog("GrowVolume: No space on disk with RID = %x", uint32_t(q.diskRid));
                return ResizeError(33, kErrLdmNoSpace, u"Not enough free space on the disk.");
            }
        }
    } else if (type == kLdmVolRaid01) {
        LdmLog("GrowVolume: RAID0+1");
        LdmLog("GrowVolume: 00");
        std::vector<uint64_t> columnDisks;
        for (const LdmRecord* plex : volume.children) {
            LdmLog("GrowVolume: Scan Plex rid=%d", uint32_t(plex->rid));
            e = scanColumns(*plex, 40, u"LDM DB corrupted: Cannot find a disk for the inplex index.", columnDisks);
            if (!e.IsEmpty()) return e;
        }
        LdmLog("GrowVolume: 01");
        LdmLog("GrowVolume: check existing of columns");
        for (const LdmSpaceRequest& q : requests)
            if (std::find(columnDisks.begin(), columnDisks.end(), q.diskRid) == columnDisks.end()) {
                LdmLog("GrowVolume: Additional disk with RID = %x", uint32_t(q.diskRid));
                return ResizeError(42, kErrLdmParameter, u"In the request, there is a disk that is not a stripe.");
            }
        LdmLog("GrowVolume: 03");
        LdmLog("GrowVolume: check free spaces");
        for (const LdmRecord* plex : volume.children) {
            const uint64_t growth = columnGrowth(*plex);
            for (uint32_t j = 0; j < plex->plex.numColumns; ++j) {
                // LastSubDisk cannot be null here, because scanColumns already refused a column
                // without a sub-disk. The change loop further down relies on the same check.
                const uint64_t diskRid = LastSubDisk(*plex, j)->subdisk.diskRid;
                LdmLog("DiskRid = %x", uint32_t(diskRid));
                LdmDisk* d = FindDiskByRid(diskRid);
                if (!d) {
                    LdmLog("GrowVolume: Can't find disk access object for Rid = %x", uint32_t(diskRid));
                    return ResizeError(43, kErrLdmNoDisk, u"No such disk in the LDM database.");
                }
                if (d->type == kLdmDiskStalled) {
                    LdmLog("GrowVolume: Can't grow RAID0+1 volume to stalled disk");
                    return ResizeError(44, kErrLdmStalledDisk, u"Cannot grow a RAID0+1 volume on stalled disks.");
                }
                d->GetLdmFreeSpaces();
                LdmLog("GetLdmFreeSpaces() ok");
                const uint64_t free = d->GetTotalFreeSpace();
                LdmLog("GetTotalFreeSpace() ok");
                if (free < growth) {
                    LdmLog("GrowVolume: No space on disk with RID=%x", uint32_t(diskRid));
                    return ResizeError(45, kErrLdmNoSpace, u"Not enough free space on the disk.");
                }
            }
        }
        LdmLog("GrowVolume: 04");
        LdmLog("GrowVolume: free space check ok");
    } else if (type == kLdmVolMirrored) {
        // Requests count plexes from 0, plex names from 1.  Every request
        // is matched with its plex before any space is counted.
        for (const LdmRecord* plex : volume.children) {
            const uint32_t index = plex->GetPlexIndexFromName();
            if (index == 0) {
                LdmLog("GrowVolume: Error retrive plex index for plex with rid=%x", uint32_t(plex->rid));
                return ResizeError(34, kErrLdmParameter, u"No such plex in the database.");
            }
            for (const LdmSpaceRequest& q : requests) {
                if (q.plex + 1 != index) continue;
                // Two plexes on one disk would lose both copies with that disk, so a request may
                // not name a disk on which another plex has a sub-disk.
                for (const LdmRecord* other : volume.children)
                    if (other != plex)
                        for (const LdmRecord* sd : other->children)
                            if (sd->subdisk.diskRid == q.diskRid) {
                                LdmLog("GrowVolume: Try to grow plex on other mirror plex disk, plexidx=%x", index);
                                return ResizeError(35, kErrLdmParameter, u"Attempt to grow a plex on other plex disks.");
                            }
            }
        }
        for (const LdmRecord* plex : volume.children) {
            const uint32_t index = plex->GetPlexIndexFromName();
            // A plex that no request names keeps both sums at 0 and is refused, because extra is
            // at least 1: the plexes of a mirror must all grow together. For an extra of 1000,
            // counts of 600 and 300 fail however much space is free.
            uint64_t total = 0, wanted = 0;
            for (const LdmSpaceRequest& q : requests) {
                if (q.plex + 1 != index) continue;
                LdmDisk* d = diskOf(q);
                if (!d) {
                    LdmLog("GrowVolume: Can't find disk access object for disk with rid=%x", uint32_t(q.diskRid));
                    return ResizeError(36, kErrLdmNoDisk, u"No such disk in the LDM database.");
                }
                if (d->type == kLdmDiskStalled) {
                    LdmLog("GrowVolume: Can't grow mirror on stalled disk");
                    return ResizeError(37, kErrLdmStalledDisk, u"Cannot grow a mirrored volume on stalled disks.");
                }
                if (d->GetTotalFreeSpace() < q.count) {
                    LdmLog("GrowVolume: No space on disk with rid=%x", uint32_t(q.diskRid));
                    return ResizeError(38, kErrLdmNoSpace, u"Not enough free space on the disk.");
                }
                total += d->GetTotalFreeSpace();
                wanted += q.count;
            }
            if (total < extra || wanted < extra) {
                LdmLog("GrowVolume: No space for grow mirror (on all selected disks)");
                return ResizeError(39, kErrLdmNoSpace, u"Not enough total space on disks for growing a mirror.");
            }
        }
    }

    // The checks above changed no record and could return directly; from here on every way out
    // must pass through RollBack or Commit.
    SaveVolume(&volume);
    if (type < kLdmVolSimple || type > kLdmVolRaid01) {
        LdmLog("GrowVolume - invalid volume type");
        RollBack();
        return ResizeError(46, kErrLdmNotImplemented, u"Cannot implement the LDM disk operation.");
    }
    if (type == kLdmVolRaid01) LdmLog("GrowVolume: Create partitions");
    for (LdmRecord* plex : volume.children) {
        if (type == kLdmVolSimple || type == kLdmVolSpanned) {
            e = ExtendColumn(*plex, LastSubDisk(*plex, -1), requests.front(), extra, 0, windowsLayout,
                             "GrowVolume: no free space found");
        } else if (IsStripedType(type)) {
            const uint64_t growth = columnGrowth(*plex);
            // A failure in one column stops the rest. The loop relies on e being empty on entry,
            // which holds because every earlier failure has returned or left the plex loop.
            for (uint32_t j = 0; j < plex->plex.numColumns && e.IsEmpty(); ++j) {
                LdmRecord* last = LastSubDisk(*plex, j);
                LdmSpaceRequest q;
                q.diskRid = last->subdisk.diskRid;
                if (type == kLdmVolRaid01) {
                    LdmLog("Disk Rid for Stripe Column %d = %d", j, uint32_t(q.diskRid));
                    if (!FindDiskByRid(q.diskRid)) {
                        LdmLog("GrowVolume: Can't find disk rid = %d", uint32_t(q.diskRid));
                        e = ResizeError(47, kErrLdmNoDisk, u"No such disk in the LDM database.");
                        break;
                    }
                }
                e = ExtendColumn(*plex, last, q, growth, j, windowsLayout,
                                 type == kLdmVolRaid01 ? "GrowVolume: internal - free space not found"
                                                       : "GrowVolume: No Free space found");
            }
        } else if (type == kLdmVolMirrored) {
            // New sub-disks only: each plex's requests in order, from the
            // volume's end.
            const uint32_t index = plex->GetPlexIndexFromName();
            uint64_t missing = extra, offset = volume.volume.volSize;
            for (const LdmSpaceRequest& q : requests) {
                if (q.plex + 1 != index || missing == 0 || !e.IsEmpty()) continue;
                const LdmDisk* d = FindDiskByRid(q.diskRid);
                if (!d) {
                    LdmLog("GrowVolume: No such disk with RID =%x", uint32_t(q.diskRid));
                    e = ResizeError(48, kErrLdmNoDisk, u"No such disk in the LDM database.");
                    break;
                }
                // The counts may add up to more than is needed, so the last share is trimmed: for
                // 1000 missing and counts of 600 and 600, the plex takes 600 and then 400, and its
                // later requests are skipped.
                const uint64_t take = std::min(q.count, missing);
                LdmSpaceRequest anywhere;
                anywhere.diskRid = q.diskRid;
                e = AllocateOnDisk(*plex, anywhere, take, offset, 0);
                if (!e.IsEmpty()) {
                    LdmLog("GrowVolume: internal error - Free space not found");
                    e = ResizeError(49, kErrLdmNoFreeSpace, u"Free space cannot be found.");
                }
                missing -= take;
            }
        }
        if (!e.IsEmpty()) break;
        plex->plex.logComId = NextCommitId();
    }
    if (!e.IsEmpty()) {
        RollBack();
        return e;
    }
    // Set only after every plex has grown, because columnGrowth and the mirror branch read the old
    // size from the record while the loop runs.
    volume.volume.volSize = newSize;
    volume.volume.logComId = NextCommitId();
    RefreshLdmVolume(volume);
    Commit();
    return Common::Error();
}

}  // namespace Fdisk
