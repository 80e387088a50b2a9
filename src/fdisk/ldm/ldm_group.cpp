// Builds the in-memory model of dynamic disk groups from the databases their disks carry, and
// derives the layout and health of the volumes. LdmStartInit wraps the disks and sorts the dynamic
// ones into groups. Then ScanDiskGroup picks the member with the latest database, assembles its
// VBLK slots into records, merges them by RID, links them and makes the volume objects. The links
// must stand before a volume is classified, and the members must be in the group before it is
// scanned. LdmComputer owns disks, groups and volumes, a group owns its records, and the other
// lists hold plain pointers with the newest entry first.
#define WZT_SOURCE_ID 0x5D1C0302

#include "fdisk/ldm/ldm_group.h"

#include <algorithm>
#include <set>
#include <cstring>
#include <map>

#ifdef _WIN32
#include <windows.h>
#endif

#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_driver.h"
#include "fdisk/ldm/ldm_layout.h"
#include "fdisk/ldm/ldm_log.h"
#include "fdisk/stage.h"

namespace Fdisk {

namespace {

using LdmLayout::kSlotBytes;
using LdmLayout::kSlotsPerSector;

// The scan reads at most this many sectors of a config area, whatever the
// headers claim: a database written by Windows has 1481.
constexpr uint64_t kMaxConfigSectors = 65536;

// Numbers in the database are big-endian and may lie at odd offsets, so they are put together byte
// by byte. Each byte is widened before its shift, or a top byte of 0x80 and more would reach the
// sign bit of an int. The bytes 00 00 05 C9 give 0x5C9, which is 1481.
uint32_t ReadBe32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t ReadBe16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint64_t ReadBe64(const uint8_t* p) { return uint64_t(ReadBe32(p)) << 32 | ReadBe32(p + 4); }

// The state is a fixed field of 14 bytes, so its size goes along and no ending zero has to be
// relied on.
std::string StateText(const std::array<uint8_t, 14>& state) {
    return LdmLayout::FieldText(reinterpret_cast<const char*>(state.data()), state.size());
}

// The 64-bit fields are cut to their low 32 bits to match the %x they are printed with. A size of
// 0x100000010 sectors therefore shows as 10 in the log.
void LogRecord(const LdmRecord& r) {
    switch (r.kind) {
    case kLdmRecordVolume: {
        const LdmVolumeFields& v = r.volume;
        LdmLog("  Volume   = '%s'", r.name.c_str());
        LdmLog("    RID      = %x", uint32_t(r.rid));
        LdmLog("    VolType  = '%s'", v.volType.c_str());
        LdmLog("    Comment  = '%s'", v.comment.c_str());
        LdmLog("    VolState = '%s'", StateText(v.volState).c_str());
        LdmLog("    VolType  = %x", v.volTypeCode);
        LdmLog("    VolNum   = %x", v.volNum);
        LdmLog("    VolFlags = %x", v.volFlags);
        LdmLog("    NumChild = %x", v.numChild);
        LdmLog("    LogComId = %x", uint32_t(v.logComId));
        LdmLog("    Id       = %x", uint32_t(v.id));
        LdmLog("    VolSize  = %x", uint32_t(v.volSize));
        LdmLog("    DrlSize  = %x", uint32_t(v.drlSize));
        LdmLog("    PartType = %x", v.partType);
        LdmLog("    GUID     = ");
        LdmLog("    Prefer   = %x", uint32_t(v.prefer));
        LdmLog("    LogRid   = %x", uint32_t(v.logRid));
        LdmLog("    SubVolSiz= %x", uint32_t(v.subVolSize));
        LdmLog("    Checkpnt = %x", uint32_t(v.checkpoint));
        LdmLog("    RecverSeq= %x", v.recoverSeq);
        LdmLog("    NtMntName= '%s'", v.ntMountName.c_str());
        break;
    }
    case kLdmRecordPlex: {
        const LdmPlexFields& p = r.plex;
        LdmLog("  Plex     = '%s'", r.name.c_str());
        LdmLog("    RID      = %x", uint32_t(r.rid));
        LdmLog("    PlxState = '%s'", p.plexState.c_str());
        LdmLog("    Layout   = %x", p.layout);
        LdmLog("    PlxFlags = %x", p.plexFlags);
        LdmLog("    NumChild = %x", p.numChild);
        LdmLog("    LogComId = %x", uint32_t(p.logComId));
        LdmLog("    Unknown  = %x", uint32_t(p.unknown));
        LdmLog("    Parent   = %x", uint32_t(p.parent));
        LdmLog("    LogPart  = %x", uint32_t(p.logPart));
        LdmLog("    StripeSiz= %x", uint32_t(p.stripeSize));
        LdmLog("    NumCol   = %x", p.numColumns);
        LdmLog("    SnapId   = %x", uint32_t(p.snapId));
        LdmLog("    DcoPlex  = %x", uint32_t(p.dcoPlex));
        break;
    }
    case kLdmRecordSubdisk: {
        const LdmSubdiskFields& s = r.subdisk;
        LdmLog("  Sdisk   = '%s'", r.name.c_str());
        LdmLog("    RID     = %x", uint32_t(r.rid));
        LdmLog("    Flags   = %x", s.flags);
        LdmLog("    LogComId= %x", uint32_t(s.logComId));
        LdmLog("    Start   = %x", uint32_t(s.start));
        LdmLog("    Size    = %x", uint32_t(s.size));
        LdmLog("    VolOff  = %x", uint32_t(s.volumeOffset));
        LdmLog("    PlexRID = %x", uint32_t(s.plexRid));
        LdmLog("    DiskRID = %x", uint32_t(s.diskRid));
        LdmLog("    PlexIdx = %x", s.plexIndex);
        LdmLog("    Deatach = %x", uint32_t(s.deatach));
        LdmLog("    Detach  = %x", uint32_t(s.detach));
        LdmLog("    Minor   = %x", s.minor);
        LdmLog("    HidSec  = %x", uint32_t(s.hiddenSectors));
        LdmLog("    OrigRid = %x", uint32_t(s.origRid));
        LdmLog("    OrigPar = %x", uint32_t(s.origParent));
        break;
    }
    case kLdmRecordDisk:
        LdmLog("  Disk    = '%s'", r.name.c_str());
        LdmLog("    RID     = %x", uint32_t(r.rid));
        LdmLog("    AltName = '%s'", r.disk.altName.c_str());
        LdmLog("    Flags   = %x", r.disk.flags);
        LdmLog("    LogId   = %x", uint32_t(r.disk.logId));
        break;
    case kLdmRecordDiskGroup:
        LdmLog("  Dg        = '%s'", r.name.c_str());
        LdmLog("    RID     = %x", uint32_t(r.rid));
        LdmLog("    DgGUID  = '%s'", r.group.groupGuid.c_str());
        LdmLog("    DgFlags = %x", r.group.flags);
        LdmLog("    LogId   = %x", uint32_t(r.group.logId));
        LdmLog("    Ncopy1  = %x", r.group.copies1);
        LdmLog("    Ncopy2  = %x", r.group.copies2);
        LdmLog("    DgVer   = %x", r.group.version);
        LdmLog("    DgBaseMn= %x", r.group.baseMinor);
        break;
    default:
        break;
    }
}

// Compares RIDs, not pointers. ScanDiskGroup asks this before it links a child, so that a second
// scan of the same group does not list the child twice.
bool HasChildRid(const std::vector<LdmRecord*>& list, uint64_t rid) {
    return std::any_of(list.begin(), list.end(), [rid](const LdmRecord* r) { return r->rid == rid; });
}

}  // namespace

// The text carries its own indent because ScanDiskGroup prints it as a whole log line. A code that
// is not listed gets the invalid text, so the result is never null.
const char* LdmLayoutLine(uint32_t layout) {
    switch (layout) {
    case kLdmVolSimple: return "    SIMPLE";
    case kLdmVolSpanned: return "    SPANNED";
    case kLdmVolStriped: return "    STRIPED";
    case kLdmVolMirrored: return "    MIRRORED";
    case kLdmVolRaid5: return "    RAID 5";
    case kLdmVolParityStripeSet: return "    STRIPE SET W/PARITY (NT4)";
    case kLdmVolRaid01: return "    RAID 0+1";
    default: return "    !!! INVALID !!!";
    }
}

const char* LdmHealthLine(uint32_t health) {
    switch (health) {
    case kLdmHealthHealthy: return "    HEALTHY";
    case kLdmHealthFailedRedundancy: return "    FAILED REDUNDANCY";
    case kLdmHealthFailed: return "    FAILED";
    default: return "    !!! INVALID !!!";
    }
}

// ---- volumes ---------------------------------------------------------------

LdmVolume::LdmVolume(LdmRecord* volumeRecord, LdmDgAccess* owner) : group(owner), record(volumeRecord) {
    rid = record->rid;
    name = record->name;
    Refresh();
}

// Layout, size and health are copies worked out from the record and its links, and they do not
// follow later changes until this runs again. A record whose plexes are not linked yet comes out
// as invalid, which is why volume objects are made at the end of a scan.
void LdmVolume::Refresh() {
    layout = group->ClassifyVolume(*record);
    size = group->GetVolumeSize(*record);
    health = group->GetVolumeState(*record);
}

// ---- groups ----------------------------------------------------------------

void LdmDgAccess::InitFromDisk(const LdmDisk& disk) {
    hostGuid = disk.hostGuid;
    groupGuid = disk.groupGuid;
    groupName = disk.groupName;
    LdmLog("-------------------------------------");
    LdmLog("Detect Disk Group = '%s'", groupName.c_str());
}

// The group does not own the disk, it only points at it; the disk has to outlive its place in this
// list. There is no check for a disk that is already a member, so callers add it once.
void LdmDgAccess::AddDisk(LdmDisk* disk) {
    disks.insert(disks.begin(), disk);
    disk->group = this;
}

// Inserting at the front moves the owning pointers, not the records, so plain pointers to records
// held by links and volumes stay valid.
void LdmDgAccess::AddRecord(std::unique_ptr<LdmRecord> record) {
    records.insert(records.begin(), std::move(record));
}

// Walks the list and gives null when no record has the RID. The scan relies on that for links
// whose target is absent from the database.
LdmRecord* LdmDgAccess::FindRecordByRid(uint64_t rid) const {
    for (const auto& r : records)
        if (r->rid == rid) return r.get();
    return nullptr;
}

LdmRecord* LdmDgAccess::FindRecordByName(const std::string& name) const {
    for (const auto& r : records)
        if (r->name == name) return r.get();
    return nullptr;
}

LdmDisk* LdmDgAccess::FindDiskOfDiskRecord(const LdmRecord& record) const {
    // Only version-3 records carry the disk's GUID text as the PRIVHEAD has it.
    if (record.kind != kLdmRecordDisk || record.version != 3) return nullptr;
    for (LdmDisk* d : disks)
        if (d->diskGuid == record.disk.diskGuid) return d;
    return nullptr;
}

// A disk gets its RID from its disk record while the group is scanned. Before that this lookup
// finds nothing for it, and GetVolumeState reports volumes on it as invalid.
LdmDisk* LdmDgAccess::FindDiskByRid(uint64_t rid) const {
    for (LdmDisk* d : disks)
        if (d->rid == rid) return d;
    return nullptr;
}

// An empty group gives 0, so the first RID handed out after a scan is then 1.
uint64_t LdmDgAccess::MaxRid() const {
    uint64_t best = 0;
    for (const auto& r : records) best = std::max(best, r->rid);
    return best;
}

uint64_t LdmDgAccess::MaxCommitId() const {
    uint64_t best = 0;
    for (const auto& r : records) best = std::max(best, r->CommitId());
    return best;
}

// Works from the links alone, so the plexes and sub-disks must be linked first. With more than one
// plex the front plex decides for all: layout 1 makes it RAID 0+1 and layout 2 a mirror. With one
// plex, layout 1 is striped, 3 is one of the two parity kinds, and 2 is simple or spanned by the
// number of disks it touches.
uint32_t LdmDgAccess::ClassifyVolume(const LdmRecord& v) const {
    if (v.children.empty()) return kLdmVolInvalid;
    // The child list holds the newest link first, as the scan made it.
    const LdmRecord& plex = *v.children.front();
    if (v.children.size() > 1) {
        if (plex.plex.layout == 1) return kLdmVolRaid01;
        if (plex.plex.layout == 2) return kLdmVolMirrored;
        return kLdmVolInvalid;
    }
    switch (plex.plex.layout) {
    case 1: return kLdmVolStriped;
    case 3: return (v.volume.volFlags & 0x100000) ? kLdmVolParityStripeSet : kLdmVolRaid5;
    case 2: {
        if (plex.children.empty()) return kLdmVolInvalid;
        // Sub-disks on disk RIDs 5 and 5 make a simple volume, however many pieces there are; 5
        // and 7 make it spanned at the first piece that differs.
        const uint64_t first = plex.children.front()->subdisk.diskRid;
        for (const LdmRecord* sd : plex.children)
            if (sd->subdisk.diskRid != first) return kLdmVolSpanned;
        return kLdmVolSimple;
    }
    default: return kLdmVolInvalid;
    }
}

// Judges health by the type of the disks under the volume and by the stale flags, in three ways:
// by whole plexes for mirrors, by lost columns for parity layouts, and by the first bad disk for
// the rest. A sub-disk whose disk RID is not in the group gives invalid, which is not the same as
// failed. It writes the mark of the group's disks, so it is not const.
uint32_t LdmDgAccess::GetVolumeState(const LdmRecord& v) {
    const uint32_t layout = ClassifyVolume(v);
    if (layout < kLdmVolSimple || layout > kLdmVolRaid01) return kLdmHealthInvalid;
    // A plex or column marked stale (it missed writes) serves no read, as
    // surely as one on a disk that is not there.
    if (layout == kLdmVolMirrored || layout == kLdmVolRaid01) {
        bool anyWhole = false, anyBroken = false;
        for (const LdmRecord* plex : v.children) {
            // A plex counts as whole when it is not stale and all its sub-disks lie on dynamic
            // disks. Of two plexes, one whole and one on a missing disk give failed redundancy;
            // two broken ones give failed; two whole ones give healthy.
            bool whole = !(plex->plex.plexFlags & kLdmPlexStale);
            for (const LdmRecord* sd : plex->children) {
                LdmDisk* d = FindDiskByRid(sd->subdisk.diskRid);
                if (!d) return kLdmHealthInvalid;
                // A stalled disk breaks its plex here, because its type is no longer dynamic. The
                // simple, spanned and striped volumes checked at the end of this method accept a
                // stalled disk.
                if (d->type != kLdmDiskDynamic) {
                    whole = false;
                    break;
                }
            }
            (whole ? anyWhole : anyBroken) = true;
        }
        if (!anyWhole) return kLdmHealthFailed;
        return anyBroken ? kLdmHealthFailedRedundancy : kLdmHealthHealthy;
    }
    if (v.children.empty()) {
        if (layout != kLdmVolRaid5 && layout != kLdmVolParityStripeSet) LdmLog("GetVolumeState: Plex not found");
        return kLdmHealthInvalid;
    }
    const LdmRecord& plex = *v.children.front();
    if (layout == kLdmVolRaid5 || layout == kLdmVolParityStripeSet) {
        // The mark is scratch state that keeps a lost disk from being counted twice when several
        // sub-disks lie on it. It has to be reset first, since an earlier call may have left it
        // set.
        for (LdmDisk* d : disks) d->mark = false;
        uint32_t counted = 0;
        std::set<uint32_t> held;    // the columns with a sub-disk
        std::set<uint32_t> stale;   // columns marked for their rebuild on a disk not counted
        for (const LdmRecord* sd : plex.children) {
            LdmDisk* d = FindDiskByRid(sd->subdisk.diskRid);
            if (!d) return kLdmHealthInvalid;
            // Only indexes below the number of columns go in, so the set never grows past that
            // number and the subtraction after the loop cannot wrap.
            if (sd->subdisk.plexIndex < plex.plex.numColumns) held.insert(sd->subdisk.plexIndex);
            if (d->type != kLdmDiskDynamic && !d->mark) {
                d->mark = true;
                ++counted;
            } else if (d->type == kLdmDiskDynamic && (sd->subdisk.flags & kLdmSubDiskStale)) {
                stale.insert(sd->subdisk.plexIndex);
            }
        }
        // A column without any sub-disk (its disk taken out of the group)
        // is lost as surely as one on a missing disk.
        counted += uint32_t(plex.plex.numColumns - held.size()) + uint32_t(stale.size());
        // Parity makes up for one lost column, not two. With three columns, one on a missing disk
        // gives 1 and failed redundancy. If another column has no sub-disk at all, the set holds 2
        // of 3, the count becomes 2 and the volume has failed.
        return counted >= 2 ? kLdmHealthFailed : counted == 1 ? kLdmHealthFailedRedundancy : kLdmHealthHealthy;
    }
    for (const LdmRecord* sd : plex.children) {
        LdmDisk* d = FindDiskByRid(sd->subdisk.diskRid);
        if (!d) {
            LdmLog("GetVolumeState: Disk not found");
            return kLdmHealthInvalid;
        }
        if (d->type != kLdmDiskDynamic && d->type != kLdmDiskStalled) return kLdmHealthFailed;
    }
    // The stale plex of a mirror left alone holds no current data and
    // serves no read.
    if (plex.plex.plexFlags & kLdmPlexStale) return kLdmHealthFailed;
    return kLdmHealthHealthy;
}

// May run again on a group that was scanned before, as JoinDisk does: the timestamp and the
// primary disk carry over, so a disk that joins competes with the present primary. Known records
// take new contents in place, and volume objects that exist are kept. It returns early, before any
// linking, when there is no primary disk or its config area cannot be scanned.
void LdmDgAccess::ScanDiskGroup() {
    LdmTraceOn();
    LdmLog("Default Dg DB Timestamp = %x", uint32_t(timestamp));
    LdmLog("--------------------------");
    LdmLog("Scan Dg = '%s'", groupName.c_str());

    // Timestamp pass: the disk with the latest database is the primary.
    for (LdmDisk* d : disks) {
        LdmLog("Scan Disk = '%s'", d->diskGuid.c_str());
        // The returned error is dropped because the outcome is read from the disk itself, through
        // its type and its dbState just below.
        if (d->type == kLdmDiskDynamic) Common::DropError(d->ValidateDatabase());  // shows in the disk's type
        if (d->dbState != kLdmDbValid) {
            LdmLog("Database is invalid");
            continue;
        }
        const uint64_t t = d->vmdbTimestamp;
        LdmLog("Disk VMDB timestamp = %x%x", uint32_t(t >> 32), uint32_t(t));
        // With timestamps 5, 9 and 7 in list order and a start value of 0, the first disk becomes
        // primary, the second replaces it and marks it stalled, and the third is marked stalled
        // for being older.
        if (t > timestamp) {
            LdmLog("Disk Timestamp is late that DB");
            if (primary) {
                LdmLog("Replace primary disk");
                primary->type = kLdmDiskStalled;
                LdmLog("Disk is stalled");
            } else {
                LdmLog("Select as temp Primary disk");
            }
            primary = d;
            timestamp = t;
        } else if (t < timestamp) {
            LdmLog("Disk Timestamp is early that DB");
            d->type = kLdmDiskStalled;
            LdmLog("Disk is stalled");
        } else {
            // A timestamp equal to the value the scan started with is neither later nor earlier,
            // so without this case such a disk could not become primary.
            if (!primary) {
                LdmLog("Select as temp Primary disk");
                primary = d;
            }
            LdmLog("Disk Timestamp is equal to DB");
        }
    }
    // The loop above stalls only the disk it replaces as primary. With timestamps 5, 5 and 9 the
    // second disk was equal when it was looked at and is still dynamic; this pass marks it now
    // that the final timestamp is known.
    for (LdmDisk* d : disks)
        if (d->type == kLdmDiskDynamic && d->vmdbTimestamp < timestamp) d->type = kLdmDiskStalled;
    if (!primary) {
        LdmLog("No primary disk selected");
        return;
    }
    LdmLog("Primary disk selected");
    LdmLog("Read Database from primary disk");
    damagedRecords = 0;
    std::vector<std::unique_ptr<LdmRecord>> read;
    // False means that no sector of the config area lies on the disk. The records from an earlier
    // scan then stay as they were.
    if (!ReadRecordsOf(*primary, read, damagedRecords)) return;
    if (damagedRecords) {
        LdmLog("Database of disk '%s' not read whole: %u records damaged", primary->diskGuid.c_str(),
               damagedRecords);
        // Every disk of the group stored at the same time holds the same
        // database: one that reads whole stands in for the damaged copy.
        LdmDisk* damagedCopy = primary;
        // Each try overwrites the group's vmdb, nextCommitId and dirtyRegionMark with those of the
        // disk tried. This flag tells that the primary disk must be read once more when no other
        // copy was whole, so that these members match the records kept.
        bool tried = false;
        for (LdmDisk* d : disks) {
            if (d == damagedCopy || d->type != kLdmDiskDynamic || d->dbState != kLdmDbValid ||
                d->vmdbTimestamp != timestamp)
                continue;
            std::vector<std::unique_ptr<LdmRecord>> copy;
            uint32_t damaged = 0;
            tried = true;
            // An empty result is turned down too: an area too short to hold records reports no
            // damage, yet it cannot stand in for the primary's database.
            if (!ReadRecordsOf(*d, copy, damaged) || damaged || copy.empty()) continue;
            LdmLog("Database read from disk '%s' instead", d->diskGuid.c_str());
            // The primary moves along with the records, so that it names the disk the group's vmdb
            // and commit id now come from.
            primary = d;
            read = std::move(copy);
            damagedRecords = 0;
            break;
        }
        // None did: the group keeps what the primary disk gave, and refuses changes.
        if (damagedRecords && tried && !ReadRecordsOf(*primary, read, damagedRecords)) return;
    }
    MergeRecords(std::move(read));
    LdmLog("Dirty Region Mark = %x", dirtyRegionMark);
    LdmLog("Preprocess Database");

    // Links are looked up by RID over the whole list, so it does not matter whether a parent comes
    // before or after its child. The loop adds disks but no records, which keeps the iteration and
    // the record pointers valid. Children go in at the front, so a child list runs against the
    // order of the records.
    for (const auto& owned : records) {
        LdmRecord& r = *owned;
        LdmLog("- - - - - - - - - - - - - - - - - - - - - - - - - - - - - -");
        LogRecord(r);
        switch (r.kind) {
        case kLdmRecordPlex: {
            LdmRecord* volume = FindRecordByRid(r.plex.parent);
            if (volume && volume->kind == kLdmRecordVolume) {
                // After a merge the volume still has its children from the last scan. Linking the
                // plex again would give a one-plex volume two entries, and ClassifyVolume would
                // take a simple volume for a mirror.
                if (!HasChildRid(volume->children, r.rid)) {
                    r.parent = volume;
                    volume->children.insert(volume->children.begin(), &r);
                }
            } else {
                LdmLog("    PARENT VOLUME NOT FOUND");
            }
            break;
        }
        case kLdmRecordSubdisk: {
            LdmRecord* plex = FindRecordByRid(r.subdisk.plexRid);
            if (plex && plex->kind == kLdmRecordPlex) {
                if (!HasChildRid(plex->children, r.rid)) {
                    r.parent = plex;
                    plex->children.insert(plex->children.begin(), &r);
                }
            } else {
                LdmLog("    PARENT PLEX NOT FOUND");
            }
            // A sub-disk hangs in two trees, below its plex and below its disk record. The two are
            // linked independently, so one missing parent does not cost the other link.
            LdmRecord* diskRecord = FindRecordByRid(r.subdisk.diskRid);
            if (diskRecord && diskRecord->kind == kLdmRecordDisk) {
                if (!HasChildRid(diskRecord->diskChildren, r.rid)) {
                    r.diskParent = diskRecord;
                    diskRecord->diskChildren.insert(diskRecord->diskChildren.begin(), &r);
                }
            } else {
                LdmLog("    PARENT DISK NOT FOUND");
            }
            break;
        }
        case kLdmRecordDisk: {
            LdmDisk* member = FindDiskOfDiskRecord(r);
            if (member) {
                // Ties the disk found on the machine to its record. From here on FindDiskByRid can
                // answer for the sub-disks that name this RID.
                member->rid = r.rid;
                member->name = r.name;
                member->LogDiskType();
                LdmLog("     DB Time  = %08x%08x", uint32_t(member->vmdbTimestamp >> 32),
                       uint32_t(member->vmdbTimestamp));
                LdmLog("     PubStart = %x", uint32_t(member->publicStart));
                // The end is inclusive, hence the minus one: a start of 0x3F and a length of 0x64
                // end at 0xA2.
                LdmLog("     PubEnd   = %x", uint32_t(member->publicStart + member->publicLength - 1));
                LdmLog("        - - - - Partitional Area");
                for (const LdmRegion& region : member->partitionalArea)
                    LdmLog("        start=%08x, size=%08x", uint32_t(region.start), uint32_t(region.count));
                member->GetLdmFreeSpaces();
                LdmLog("        - - - - Free Spaces Area");
                for (const LdmRegion& region : member->freeSpaces)
                    LdmLog("        start=%08x, size=%08x", uint32_t(region.start), uint32_t(region.count));
            } else {
                // The database names a disk that matches no member, so an entry is made from the
                // record's GUID and RID. Without it, sub-disks on that disk would find nothing and
                // their volumes would be invalid instead of being judged by a disk that is not
                // there. The computer owns the entry; the group only points at it.
                auto missing = std::make_unique<LdmDisk>(this, r.disk.diskGuid, r.rid);
                missing->name = r.name;
                LdmDisk* added = computer->AddDisk(std::move(missing));
                disks.insert(disks.begin(), added);
                added->LogDiskType();
            }
            break;
        }
        default:
            break;
        }
    }
    nextRid = MaxRid() + 1;
    LdmLog("Next Database RID = %x", uint32_t(nextRid));

    LdmLog("------------ Volume Info --------------");
    for (const auto& owned : records) {
        if (owned->kind != kLdmRecordVolume) continue;
        // Runs after all links are made, because the constructor of a volume already classifies
        // it. A volume known from an earlier scan keeps its object and number, so pointers to it
        // stay good.
        LdmVolume* volume = FindLdmVolumeByRid(owned->rid);
        if (!volume) {
            volume = computer->AddVolume(std::make_unique<LdmVolume>(owned.get(), this));
            volumes.insert(volumes.begin(), volume);
        }
        LdmLog("- - - - - - - - - - - - - - - -");
        LdmLog("  Volume   = '%s'", volume->name.c_str());
        LdmLog("    RID      = %x", uint32_t(volume->rid));
        LdmLog("%s", LdmLayoutLine(ClassifyVolume(*owned)));
        LdmLog("%s", LdmHealthLine(GetVolumeState(*owned)));
    }
}

// Reads one disk's VMDB and record slots without touching the group's record list. It does replace
// the group's vmdb, nextCommitId and dirtyRegionMark, also when it returns false, so the last disk
// read decides what the group holds. The list passed in is emptied first.
bool LdmDgAccess::ReadRecordsOf(LdmDisk& disk, std::vector<std::unique_ptr<LdmRecord>>& read, uint32_t& damaged) {
    damaged = 0;
    read.clear();
    vmdb.fill(0);
    // A failed read is only logged. While the buffer stays zero the last slot is 0, which lies in
    // the VMDB's own sector, and no record comes out.
    if (!disk.ReadSectors(disk.configStart, vmdb.data(), 1).IsEmpty()) LdmLog("Error read VMDB");
    // The VMDB holds two 64-bit commit numbers side by side, 8 bytes apart. Taking the larger one
    // keeps the next id from falling below either.
    nextCommitId = std::max(ReadBe64(&vmdb[0x75]), ReadBe64(&vmdb[0x7D]));
    LdmLog("Next Log Commit Id = %x", uint32_t(nextCommitId));
    dirtyRegionMark = 0;

    // The slots scanned end with the config area (and the disk), whatever
    // bound the VMDB gives.
    uint64_t configSectors = std::min(disk.configSize, kMaxConfigSectors);
    const uint64_t diskSectors = disk.GetSectorCount();
    // A config area that starts past the end of the disk gets no sectors; subtracting there would
    // wrap to a huge count. Otherwise the area is cut at the end of the disk: a start of 999000 on
    // a disk of 1000000 sectors leaves at most 1000.
    if (disk.configStart >= diskSectors) configSectors = 0;
    else configSectors = std::min(configSectors, diskSectors - disk.configStart);
    uint64_t lastSlot = ReadBe32(&vmdb[0x04]);
    // Must come before the next step, where zero sectors minus one would wrap and lift the limit
    // on the last slot.
    if (configSectors == 0) return false;
    lastSlot = std::min(lastSlot, configSectors * kSlotsPerSector - 1);

    // Every slot is read once; the blocks of a record are found through
    // (record group, block number).
    std::vector<uint8_t> area;
    std::vector<bool> readable;
    // Counts sectors up to the one that holds the last slot: with four slots to a sector, last
    // slot 9 needs sectors 0 to 2. The cap on config sectors bounds this buffer, to 32 MiB at 512
    // bytes a sector.
    const uint64_t sectors = lastSlot / kSlotsPerSector + 1;
    area.assign(size_t(sectors) * LdmLayout::kSectorBytes, 0);
    readable.assign(size_t(sectors), false);
    // Sector 0 is the VMDB, so it stays marked unreadable and no record is looked for in it.
    // Reading one sector at a time means that a bad sector costs only its own slots.
    for (uint64_t s = 1; s < sectors; ++s)
        readable[size_t(s)] = disk.ReadSectors(disk.configStart + s, &area[size_t(s) * 512], 1).IsEmpty();
    read = LdmAssembleRecords(area, readable, lastSlot, dirtyRegionMark, &damaged);
    return true;
}

// Gives an empty error when the last scan read the database whole. A group with damaged records is
// refused, since storing its partial view would drop the records that were not read.
Common::Error LdmDgAccess::CheckDatabaseWhole() const {
    if (!damagedRecords) return Common::Error();
    LdmLog("Database of group '%s' not read whole: no change is stored", groupName.c_str());
    return Ldm::Error(WZT_SITE(1), kErrLdmCorrupt);
}

// The incoming list is newest first and AddRecord puts each record at the front, so the walk goes
// backwards: C, B, A is added as A, B, C and ends up as C, B, A again.
void LdmDgAccess::MergeRecords(std::vector<std::unique_ptr<LdmRecord>> read) {
    // Oldest first, so that new records end up in the order they were read.
    for (auto it = read.rbegin(); it != read.rend(); ++it) {
        LdmRecord* known = FindRecordByRid((*it)->rid);
        if (!known) {
            AddRecord(std::move(*it));
            continue;
        }
        // Volume objects and other records point at the record in memory:
        // it takes the new contents and keeps its links and engine id.
        LdmRecord* parent = known->parent;
        LdmRecord* diskParent = known->diskParent;
        std::vector<LdmRecord*> children = std::move(known->children);
        std::vector<LdmRecord*> diskChildren = std::move(known->diskChildren);
        const uint32_t objectId = known->objectId;
        *known = std::move(**it);
        known->parent = parent;
        known->diskParent = diskParent;
        known->children = std::move(children);
        known->diskChildren = std::move(diskChildren);
        known->objectId = objectId;
    }
}

// Works on the bytes in memory alone, with no disk access. The first pass indexes the blocks by
// record group and block number, the second starts at each first block and gathers the rest, and a
// last check finds blocks left without a head. One torn record can add to the damage count more
// than once, so what matters is whether the count is zero.
std::vector<std::unique_ptr<LdmRecord>> LdmAssembleRecords(const std::vector<uint8_t>& area,
                                                           const std::vector<bool>& readable, uint64_t lastSlot,
                                                           uint32_t& dirtyRegionMark, uint32_t* damaged) {
    std::vector<std::unique_ptr<LdmRecord>> records;
    dirtyRegionMark = 0;
    uint32_t lost = 0;
    if (damaged) *damaged = 0;
    const uint64_t slotsInArea = area.size() / kSlotBytes;
    // An area with no room for record slots gives an empty list and no damage; callers that need
    // records have to check for the empty list themselves.
    if (slotsInArea <= LdmLayout::kFirstRecordSlot) return records;
    // Keeps each slot visited below inside the buffer, whatever bound the caller passes.
    lastSlot = std::min<uint64_t>(lastSlot, slotsInArea - 1);
    auto readableSlot = [&](uint64_t slot) {
        const uint64_t sector = slot / kSlotsPerSector;
        return sector < readable.size() && readable[size_t(sector)];
    };
    auto slotData = [&](uint64_t slot) { return &area[size_t(slot) * kSlotBytes]; };
    // A slot is in use when its sector was read, it starts with the VBLK signature and its block
    // count is not zero.
    auto slotUsed = [&](uint64_t slot) {
        const uint8_t* p = slotData(slot);
        return readableSlot(slot) && std::memcmp(p, "VBLK", 4) == 0 && ReadBe16(p + 0x0E) != 0;
    };
    // If two slots claim the same record group and block number, emplace keeps the first, which is
    // the one in the lower slot.
    std::map<std::pair<uint32_t, uint16_t>, uint64_t> blockIndex;
    for (uint64_t slot = LdmLayout::kFirstRecordSlot; slot <= lastSlot; ++slot)
        if (slotUsed(slot))
            blockIndex.emplace(std::make_pair(ReadBe32(slotData(slot) + 8), ReadBe16(slotData(slot) + 0x0C)), slot);
    // Used only inside the loop below, which does not run at all when the last slot lies before
    // the first record slot.
    const uint64_t slotCount = lastSlot + 1 - LdmLayout::kFirstRecordSlot;
    // The blocks each record's first block says it has, by record group.
    std::map<uint32_t, uint16_t> heads;

    for (uint64_t slot = LdmLayout::kFirstRecordSlot; slot <= lastSlot; ++slot) {
        // Slots of an unreadable sector are skipped one by one, but the sector adds a single loss,
        // at its first slot or where the scan begins.
        if (!readableSlot(slot)) {
            LdmLog("  Error read record %x", uint32_t(slot));
            // What the sector held is not known: a record may be lost.
            if (slot % kSlotsPerSector == 0 || slot == LdmLayout::kFirstRecordSlot) ++lost;
            continue;
        }
        if (!slotUsed(slot)) continue;
        const uint8_t* p = slotData(slot);
        LdmLog("Scanning Records %x", uint32_t(slot));
        // Overwritten at each used slot, so it ends as the number of the last one: used slots 4, 5
        // and 9 leave 9, and an area without any leaves 0.
        dirtyRegionMark = uint32_t(slot);
        // The kind is the low half of this byte, so 0x35 gives kind 5.
        const uint8_t kind = p[0x13] & 0x0F;
        const uint16_t count = ReadBe16(p + 0x0E);
        // Every first block counts its record's blocks, a record passed over too.
        if (ReadBe16(p + 0x0C) == 0) heads.emplace(ReadBe32(p + 8), count);
        // Only block 0 starts a record, since the later blocks are fetched through the index. A
        // record with a nonzero word at 0x10 or a kind outside 1 to 5 is passed over without
        // counting as lost.
        if (ReadBe16(p + 0x0C) != 0 || ReadBe16(p + 0x10) != 0 || kind == 0 || kind > 5) continue;
        LdmLog("  Accept Record");
        // A record cannot have more blocks than the area has slots.
        if (count > slotCount) {
            LdmLog("  Record damaged: %d blocks", count);
            ++lost;
            continue;
        }
        auto record = std::make_unique<LdmRecord>(count);
        std::memcpy(record->Blocks().data(), p, kSlotBytes);
        bool complete = true;
        if (count > 1) {
            LdmLog("  Multiple record, len = %d", count);
            const uint32_t groupNumber = ReadBe32(p + 8);
            // Block j is copied to offset j times the slot size, so the blocks end up in order
            // even when their slots are scattered. The first block that is not in the index ends
            // the search and makes the record incomplete.
            for (uint16_t j = 1; j < count && complete; ++j) {
                auto it = blockIndex.find(std::make_pair(groupNumber, j));
                if (it == blockIndex.end()) complete = false;
                else std::memcpy(record->Blocks().data() + size_t(j) * kSlotBytes, slotData(it->second), kSlotBytes);
            }
        } else {
            LdmLog("  Single record found");
        }
        // Unpack runs only on a record with all its blocks. It has to come before the search
        // below, which goes by the RID taken from those blocks.
        if (!complete || record->Unpack() == LdmUnpackResult::kDamaged) {
            LdmLog("  Record damaged: not read whole");
            ++lost;
            continue;
        }
        // A later record with the same RID replaces the earlier one whole.
        auto same = std::find_if(records.begin(), records.end(),
                                 [&](const std::unique_ptr<LdmRecord>& r) { return r->rid == record->rid; });
        if (same != records.end()) *same = std::move(record);
        else records.insert(records.begin(), std::move(record));
    }
    // A block whose record has no first block that counts it is what is
    // left of a record torn at its start.
    std::set<uint32_t> orphans;
    for (const auto& block : blockIndex) {
        if (block.first.second == 0) continue;
        auto head = heads.find(block.first.first);
        // Block numbers start at 0, so a head that counts 2 blocks covers numbers 0 and 1. Block 2
        // of that group is an orphan, as is block 1 of a group without a head. The set holds a
        // group once, however many of its blocks are left.
        if (head == heads.end() || head->second <= block.first.second) orphans.insert(block.first.first);
    }
    for (uint32_t group : orphans) LdmLog("  Record group %x damaged: its first block is lost", group);
    lost += uint32_t(orphans.size());
    if (damaged) *damaged = lost;
    return records;
}

// ---- computer --------------------------------------------------------------

LdmDisk* LdmComputer::AddDisk(std::unique_ptr<LdmDisk> disk) {
    // Taken before the move, which leaves the owning pointer null. The owning list only keeps the
    // disk alive; the public list is the one the lookups walk.
    LdmDisk* raw = disk.get();
    ownedDisks_.push_back(std::move(disk));
    disks.insert(disks.begin(), raw);
    return raw;
}

LdmDgAccess* LdmComputer::AddGroup(std::unique_ptr<LdmDgAccess> group) {
    LdmDgAccess* raw = group.get();
    ownedGroups_.push_back(std::move(group));
    groups.insert(groups.begin(), raw);
    return raw;
}

LdmVolume* LdmComputer::AddVolume(std::unique_ptr<LdmVolume> volume) {
    LdmVolume* raw = volume.get();
    // Numbers rise in the order volumes are added, and removing one does not free its number. They
    // start again at 0 after Clear.
    raw->number = volumeCounter++;
    ownedVolumes_.push_back(std::move(volume));
    volumes.insert(volumes.begin(), raw);
    return raw;
}

// The target must already hold its copies of the disks, because the new group picks its members
// from there by host GUID, group GUID and group name. The source is not const, as it is given a
// pointer to its copy for LdmComputer::Copy to use.
std::unique_ptr<LdmDgAccess> LdmDgAccess::CopyGroup(LdmDgAccess& source, LdmComputer& target) {
    auto made = std::make_unique<LdmDgAccess>(&target);
    made->hostGuid = source.hostGuid;
    made->groupGuid = source.groupGuid;
    made->groupName = source.groupName;
    made->ordinal = source.ordinal;
    made->timestamp = source.timestamp;
    made->vmdb = source.vmdb;
    made->dirtyRegionMark = source.dirtyRegionMark;
    made->nextCommitId = source.nextCommitId;
    made->nextRid = source.nextRid;
    for (LdmDisk* d : target.disks)
        if (d->hostGuid == source.hostGuid && d->groupGuid == source.groupGuid && d->groupName == source.groupName)
            made->AddDisk(d);
    // Records first, then their links: each source link points to the copy
    // of the same record.
    std::map<const LdmRecord*, LdmRecord*> copies;
    // A copied record still points at the records of the source. All copies have to exist before
    // the links can be turned over, so this pass only fills the map from old to new.
    for (const auto& r : source.records) {
        auto record = std::make_unique<LdmRecord>(*r);
        copies[r.get()] = record.get();
        made->AddRecord(std::move(record));
    }
    // Null is not in the map and so stays null; a link to a record outside the source group
    // becomes null as well.
    auto mapped = [&copies](const LdmRecord* r) -> LdmRecord* {
        auto it = copies.find(r);
        return it == copies.end() ? nullptr : it->second;
    };
    // The order of the list is kept, which matters because ClassifyVolume goes by the front plex.
    // Links without a copy are left out.
    auto mapList = [&mapped](std::vector<LdmRecord*>& list) {
        std::vector<LdmRecord*> kept;
        for (LdmRecord* r : list)
            if (LdmRecord* c = mapped(r)) kept.push_back(c);
        list.swap(kept);
    };
    for (const auto& owned : made->records) {
        LdmRecord& r = *owned;
        r.parent = mapped(r.parent);
        r.diskParent = mapped(r.diskParent);
        mapList(r.children);
        mapList(r.diskChildren);
    }
    // The copy has other disk objects, so the primary is found again by its RID. A source without
    // a primary leaves the copy without one.
    if (source.primary)
        for (LdmDisk* d : made->disks)
            if (d->rid == source.primary->rid) {
                made->primary = d;
                break;
            }
    source.copy = made.get();
    return made;
}

// Matches the record object and the group, not the RID, because each group numbers its RIDs on its
// own and two groups may use the same one.
LdmVolume* LdmComputer::FindLdmVolume(const LdmRecord* record, const LdmDgAccess* group) const {
    for (LdmVolume* v : volumes)
        if (v->record == record && v->group == group) return v;
    return nullptr;
}

// Takes the volume out of the computer's list only. The object stays in ownedVolumes_, so pointers
// to it remain valid until Clear or the end of the computer. A record without a volume is ignored.
void LdmComputer::RemoveLdmVolume(const LdmRecord* record, const LdmDgAccess* group) {
    LdmVolume* found = FindLdmVolume(record, group);
    if (found) volumes.erase(std::find(volumes.begin(), volumes.end(), found));
}

// Goes in the order disks, groups, volumes, as each step looks up what the one before has made.
// Nothing in the copy points back at the groups or records of this computer once it is done.
std::unique_ptr<LdmComputer> LdmComputer::Copy() {
    auto made = std::make_unique<LdmComputer>();
    for (const LdmDisk* d : disks) {
        auto disk = std::make_unique<LdmDisk>(*d);
        disk->computer = made.get();
        // The copied pointer still names a group of the source. It stays null until CopyGroup adds
        // the disk to its new group.
        disk->group = nullptr;
        made->AddDisk(std::move(disk));
    }
    for (LdmDgAccess* g : groups) made->AddGroup(LdmDgAccess::CopyGroup(*g, *made));
    for (const LdmVolume* v : volumes) {
        LdmDgAccess* group = v->group ? v->group->copy : nullptr;
        LdmRecord* record = group && v->record ? group->FindRecordByRid(v->record->rid) : nullptr;
        if (!group || !record) continue;   // every volume object belongs to a group's record
        // Placed by hand and not through AddVolume, which would hand out a new number: the copy
        // keeps the number of its source, and the counter is carried over at the end.
        auto volume = std::make_unique<LdmVolume>(*v);
        volume->group = group;
        volume->record = record;
        group->volumes.insert(group->volumes.begin(), volume.get());
        made->volumes.insert(made->volumes.begin(), volume.get());
        made->ownedVolumes_.push_back(std::move(volume));
    }
    // These pointers were needed only to match volumes to their new groups. Left set, they would
    // dangle once the copy is destroyed.
    for (LdmDgAccess* g : groups) g->copy = nullptr;
    made->volumeCounter = volumeCounter;
    made->hostGuid = hostGuid;
    made->lowerLayer = lowerLayer;
    return made;
}

// The plain lists go first, then the objects: volumes before groups, since they point at records
// the groups own, and groups before the disks they point at.
void LdmComputer::Clear() {
    volumes.clear();
    groups.clear();
    disks.clear();
    ownedVolumes_.clear();
    ownedGroups_.clear();
    ownedDisks_.clear();
    volumeCounter = 0;
}

void LdmComputer::LogVolumes() const {
    LdmLog("------ Volumes Objects ------");
    for (const LdmVolume* v : volumes) LdmLog("VOLUME: %08x: %x '%s'", v->number, uint32_t(v->rid), v->name.c_str());
    LdmLog("LDM initialization complete");
}

// Puts a disk this computer already owns into its group and scans that group again. The old type,
// group and RID are cleared first, because a leftover RID could match a sub-disk of the new group.
// Returns null when the disk turns out not to be dynamic. The disk must no longer be in the list
// of the group it joins.
LdmDgAccess* LdmComputer::JoinDisk(LdmDisk& disk) {
    disk.type = kLdmDiskUndetermined;
    disk.group = nullptr;
    disk.rid = 0;
    Common::Error e = disk.DetectDiskType();
    if (e.GetCode() == kErrLdmCorrupt) {
        LdmLog("LDM disk PRIVHEADs corrupted");
        disk.type = kLdmDiskCorrupted;
    }
    if (disk.type != kLdmDiskDynamic) return nullptr;
    disk.CalculatePartitionalSpace();
    LdmDgAccess* group = FindGroupForDisk(disk);
    if (!group) {
        auto made = std::make_unique<LdmDgAccess>(this);
        made->InitFromDisk(disk);
        made->ordinal = 1;
        group = AddGroup(std::move(made));
    }
    // The disk has to be a member before the scan, or its own disk record would match nobody and
    // get an entry for a missing disk.
    group->AddDisk(&disk);
    group->ScanDiskGroup();
    MarkRootGroups();
    return group;
}

// Runs in three passes: wrap and probe the disks, sort the dynamic ones into groups, scan the
// groups. Problems of single disks end up in their type or the log, so the result is an empty
// error in all cases.
Common::Error LdmStartInit(const DiskMap& diskMap, LdmComputer& computer) {
    LdmTraceOff();
    for (const auto& item : diskMap) {
        Disk* disk = item.second;
        SimpleDisk* io = disk ? disk->GetSimpleDisk() : nullptr;
        // Offsets and slot counts are worked out for one sector size, so disks with another one
        // are left out of the model altogether.
        if (!io || io->GetSectorSize() != LdmLayout::kSectorBytes) continue;
        LdmDisk* ldmDisk = computer.AddDisk(std::make_unique<LdmDisk>(disk, &computer));
        if (ldmDisk->type == kLdmDiskUndetermined) {
            Common::Error e = ldmDisk->DetectDiskType();
            // ReadPrivHead reports a damaged header; the disk stays dynamic
            // and its validation fails later.
            if (e.GetCode() == kErrLdmCorrupt) LdmLog("LDM disk PRIVHEAD sec 6 corrupted");
        }
    }
    LdmLog("Building List of Disk Groups");
    uint32_t ordinal = 0;
    const std::vector<LdmDisk*> found = computer.disks;
    for (LdmDisk* d : found) {
        if (d->type != kLdmDiskDynamic) continue;
        LdmLog("Calculate partitional space");
        d->CalculatePartitionalSpace();
        LdmLog("Calculate partitional space finish");
        LdmDgAccess* group = computer.FindGroupForDisk(*d);
        if (!group) {
            auto made = std::make_unique<LdmDgAccess>(&computer);
            made->InitFromDisk(*d);
            made->ordinal = ++ordinal;
            // The first dynamic disk that opens a group with no host GUID set yet gives the
            // computer its own.
            if (computer.hostGuid.empty()) computer.hostGuid = d->hostGuid;
            group = computer.AddGroup(std::move(made));
        }
        group->AddDisk(d);
    }
    const std::vector<LdmDgAccess*> groups = computer.groups;
    // All groups are complete before the first scan. A scan compares the timestamps of all members
    // and makes entries for disks it cannot find, so a member added later would have been taken
    // for missing.
    for (LdmDgAccess* g : groups) g->ScanDiskGroup();
    // Each scan turns the trace on by itself; this covers the case where there was no group to
    // scan.
    LdmTraceOn();
    computer.MarkRootGroups();
    computer.LogVolumes();
    return Common::Error();
}

namespace {

// Both values must be read for this to succeed. On false the name may already be filled in, so
// callers use the two only after true. On other platforms there is no such source and the answer
// is false.
bool ReadPrimaryGroupFromSystem(std::string& name, std::string& id) {
#ifdef _WIN32
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\dmio\\Boot Info\\Primary Disk Group", 0,
                      KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    auto readText = [key](const char* value, DWORD room, std::string& out) {
        char buffer[65] = {};
        DWORD type = 0;
        DWORD size = room;
        if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
            type != REG_SZ)
            return false;
        // Registry text need not end with a zero, so the length is bounded by the room given. A
        // name may take 32 bytes with its ending zero; longer data makes the query fail and the
        // reader return false.
        out.assign(buffer, strnlen(buffer, room));
        return true;
    };
    // The id is not asked for when the name fails, and the key is closed in both cases before
    // returning.
    const bool ok = readText("Name", 32, name) && readText("ID", 65, id);
    RegCloseKey(key);
    return ok;
#else
    (void)name;
    (void)id;
    return false;
#endif
}

LdmPrimaryGroupReader g_primaryGroupReader = nullptr;

}  // namespace

// Applies to all LdmComputer objects in the process. Passing null brings back the reading from the
// system.
void SetLdmPrimaryGroupReader(LdmPrimaryGroupReader reader) { g_primaryGroupReader = reader; }

// The outputs are emptied first, so text the caller had in them cannot be taken for an answer.
bool LdmComputer::ReadPrimaryDiskGroup(std::string& name, std::string& id) const {
    name.clear();
    id.clear();
    return g_primaryGroupReader ? g_primaryGroupReader(name, id) : ReadPrimaryGroupFromSystem(name, id);
}

void LdmComputer::MarkAllGroupsRoot() {
    LdmLog("Mark All groups as Root Like Dgs");
    for (LdmDgAccess* g : groups) g->root = true;
}

// Flag 0x40 makes all groups root and skips the lookup. In the tables below it is part of 0xEC,
// 0xED and 0x3EE, but not of 0x36 or 0x3E. Otherwise both the name and the GUID text must match.
// It only sets the mark and does not take it away, so it can run again after a disk has joined.
void LdmComputer::MarkRootGroups() {
    if (LdmPlatformFlags() & 0x40) {
        MarkAllGroupsRoot();
        return;
    }
    std::string name, id;
    if (!ReadPrimaryDiskGroup(name, id)) {
        LdmLog("None Information about Root Dg available in registry\n");
        return;
    }
    for (LdmDgAccess* g : groups) {
        if (g->groupName != name || g->groupGuid != id) continue;
        LdmLog("Group '%s' is Root Dg (from registry)", g->groupName.c_str());
        g->root = true;
    }
}

// Host GUID, group GUID and name must all agree, the same three values InitFromDisk takes from the
// first disk. Groups that share only a name therefore stay apart.
LdmDgAccess* LdmComputer::FindGroupForDisk(const LdmDisk& disk) const {
    for (LdmDgAccess* g : groups)
        if (g->hostGuid == disk.hostGuid && g->groupGuid == disk.groupGuid && g->groupName == disk.groupName) return g;
    return nullptr;
}

LdmDgAccess* LdmComputer::FindFirstRootGroup() const {
    for (LdmDgAccess* g : groups)
        if (g->root) return g;
    return nullptr;
}

// Compares the parsed GUIDs rather than their text. A group whose GUID cannot be parsed is passed
// over.
LdmDgAccess* LdmComputer::FindGroupByGuid(const Common::Guid& guid) const {
    for (LdmDgAccess* g : groups) {
        Common::Guid parsed{};
        if (g->GetGroupGuid(parsed) && parsed == guid) return g;
    }
    return nullptr;
}

LdmDisk* LdmComputer::FindDiskByEngineId(uint32_t diskId) const {
    for (LdmDisk* d : disks)
        if (d->GetDiskId() == diskId) return d;
    return nullptr;
}

// Combinations that are not listed give 0, so no flag is set for them. The service pack counts for
// version kind 6 alone: without one the result is 0x36, with any it is 0x3E, which adds bit 0x08.
uint32_t LdmPlatformX86Flags(uint32_t versionKind, uint32_t productKind, uint32_t servicePack) {
    switch (versionKind) {
    case 4:
        if (productKind == 1 || productKind == 3) return 0x15;
        return productKind == 2 ? 0x16 : 0;
    case 5:
        return productKind == 3 ? 0x15 : 0;
    case 6:
        return servicePack == 0 ? 0x36 : 0x3E;
    case 7:
    case 8:
        if (productKind == 2) return 0x3EE;
        return productKind == 3 ? 0xED : 0xEC;
    default:
        return 0;
    }
}

// The codes are not numbered as in the x86 table and must not be mixed with it. Kinds 3 and 4 give
// what 7 and 8 give there, and product kind 1 leads to 0x3EE where the x86 table wants 2.
uint32_t LdmPlatformAmd64Flags(uint32_t versionKind, uint32_t productKind) {
    switch (versionKind) {
    case 1:
        return 0x2D;
    case 2:
        return (productKind == 2 || productKind == 3) ? 0x2D : 0x2E;
    case 3:
    case 4:
        if (productKind == 1) return 0x3EE;
        return productKind == 2 ? 0xED : 0xEC;
    default:
        return 0;
    }
}

}  // namespace Fdisk
