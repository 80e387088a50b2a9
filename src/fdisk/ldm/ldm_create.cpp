// Raw changes of a disk group's records: new simple, spanned and striped
// volumes on the disks' free space, deleting volumes, and the marks and
// saved copies that let a change that fails half-way be undone.  Nothing
// here writes to a disk; the caller stores the group afterwards.
#define WZT_SOURCE_ID 0x5D1C0307

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/guid.h"
#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/ldm/ldm_layout.h"
#include "fdisk/ldm/ldm_log.h"

namespace Fdisk {

namespace {

bool IsKind(const LdmRecord& r, uint8_t kind) { return (r.kind & 0x0F) == kind; }

// The fill comes first so that a shorter text leaves nothing of an older state behind: "ACTIVE"
// gives six letters and eight zeros. A text of 14 characters or more has no terminating zero.
void SetState(std::array<uint8_t, 14>& field, const char* text) {
    field.fill(0);
    std::memcpy(field.data(), text, std::min(std::strlen(text), field.size()));
}

// The first name "<prefix><i>" (or "<prefix>-<ii>") the group does not use.
std::string FreeName(const LdmDgAccess& group, const std::string& prefix, bool dashed) {
    // The lowest free number wins, so gaps are filled again: with Volume1 and Volume3 taken the
    // result is Volume2.
    for (uint32_t i = 1;; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, dashed ? "-%02u" : "%u", i);
        // Names hold 31 characters: the prefix gives way to the number.
        std::string name = prefix.substr(0, 31 - std::min<size_t>(31, std::strlen(number))) + number;
        if (!group.FindRecordByName(name)) return name;
    }
}

Common::Error CreateError(uint32_t site, uint32_t code, const char16_t* text) {
    return Ldm::Error(site, uint32_t(WZT_SOURCE_ID), code, text);
}

}  // namespace

// ---- free space ----------------------------------------------------------------

const LdmRegion* LdmDisk::FindFreeSpace(uint64_t wanted, uint64_t windowStart, uint64_t windowLength) {
    // A window of 0, 0 means the whole disk. A start without a length leaves the window open at
    // its upper end.
    const bool windowed = windowStart != 0 || windowLength != 0;
    const uint64_t windowEnd = windowLength ? windowStart + windowLength : UINT64_MAX;
    std::vector<LdmRegion*> taking;
    for (LdmRegion& r : freeSpaces) {
        const uint64_t end = r.start + r.count;
        if (end <= windowStart || (windowLength && r.start >= windowEnd)) continue;
        if (windowed) {
            const uint64_t s = std::max(r.start, windowStart), e = std::min(end, windowEnd);
            // The clipped bounds are written into freeSpaces itself, so after a windowed search
            // the list no longer describes the whole disk. GetLdmFreeSpaces has to rebuild it
            // before a search with another window.
            r.start = s;
            r.count = e - s;
        }
        taking.push_back(&r);
    }
    // Best fit: the smallest region that holds the whole amount is taken, which keeps larger ones
    // unbroken. With regions of 100, 40 and 60 sectors, a wish for 50 gets the 60.
    const LdmRegion* best = nullptr;
    for (const LdmRegion* r : taking)
        if (r->count >= wanted && (!best || r->count < best->count)) best = r;
    if (best) return best;
    // Nothing is large enough, so the largest region is returned and the caller must compare its
    // count with the wish: 200 wanted from the same regions gets the 100. Null means that no
    // region lies in the window. The pointer leads into freeSpaces and ends with the next rebuild
    // of that list.
    for (const LdmRegion* r : taking)
        if (!best || r->count > best->count) best = r;
    return best;
}

// ---- model helpers -------------------------------------------------------------

uint64_t LdmDgAccess::NextRid() { return nextRid++; }

// Raised by 2 before it is returned, while NextRid returns first and raises after. From 1028 the
// first commit id is 1030, the first rid 1028.
uint64_t LdmDgAccess::NextCommitId() {
    nextCommitId += 2;
    return nextCommitId;
}

// Gives the lowest number from 5 up that no listed volume record holds: with 5, 6 and 8 in use the
// result is 7.
uint32_t LdmDgAccess::FreeVolumeNumber() const {
    for (uint32_t n = 5;; ++n) {
        bool used = false;
        for (const auto& r : records)
            if (IsKind(*r, kLdmRecordVolume) && r->volume.volNum == n) used = true;
        if (!used) return n;
    }
}

void LdmDgAccess::NameVolume(LdmRecord& volume, uint32_t type) {
    const char* prefix = type == kLdmVolStriped || type == kLdmVolRaid01 ? "Stripe"
                         : type == kLdmVolRaid5 || type == kLdmVolParityStripeSet ? "Raid"
                         : type >= 1 && type <= 8 ? "Volume" : nullptr;
    if (prefix) volume.name = FreeName(*this, prefix, false);
}

// Builds on the volume's name, as in Volume1-01, so the parent must be linked and named first.
// NameSubDisk needs diskParent in the same way.
void LdmDgAccess::NamePlex(LdmRecord& plex) {
    if (plex.parent) plex.name = FreeName(*this, plex.parent->name, true);
}

void LdmDgAccess::NameSubDisk(LdmRecord& subdisk) {
    if (subdisk.diskParent) subdisk.name = FreeName(*this, subdisk.diskParent->name, true);
}

// Takes the record out of both lists that can point at it. The records below it keep their parent
// pointer, so a tree has to be taken apart from the bottom up, as DeleteVolume does.
void LdmDgAccess::UnlinkRecord(LdmRecord& r) {
    auto drop = [&r](std::vector<LdmRecord*>& list) { list.erase(std::remove(list.begin(), list.end(), &r), list.end()); };
    if (r.parent) drop(r.parent->children);
    if (r.diskParent) drop(r.diskParent->diskChildren);
    r.parent = nullptr;
    r.diskParent = nullptr;
}

// The list owns its records, so this destroys r and leaves the caller's reference dangling.
// Unlinking comes first because it still reads r's parent pointers.
void LdmDgAccess::EraseRecord(LdmRecord& r) {
    UnlinkRecord(r);
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&r](const std::unique_ptr<LdmRecord>& owned) { return owned.get() == &r; }),
                  records.end());
}

// Rebuilds the parent and child pointers from the rids stored in the records. RollBack depends on
// it, as it removes and restores records without regard to links.
void LdmDgAccess::LinkRecords() {
    for (const auto& owned : records) {
        owned->parent = owned->diskParent = nullptr;
        owned->children.clear();
        owned->diskChildren.clear();
    }
    // The list runs newest first; linking from its end keeps each child list
    // newest first as the scan makes it.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        LdmRecord& r = **it;
        if (IsKind(r, kLdmRecordPlex)) {
            LdmRecord* volume = FindRecordByRid(r.plex.parent);
            // The kind is checked as well as the rid, so a plex whose stored parent is no volume
            // stays unlinked. The same goes for a sub-disk's plex and disk.
            if (volume && IsKind(*volume, kLdmRecordVolume)) {
                r.parent = volume;
                volume->children.insert(volume->children.begin(), &r);
            }
        } else if (IsKind(r, kLdmRecordSubdisk)) {
            LdmRecord* plex = FindRecordByRid(r.subdisk.plexRid);
            if (plex && IsKind(*plex, kLdmRecordPlex)) {
                r.parent = plex;
                plex->children.insert(plex->children.begin(), &r);
            }
            LdmRecord* disk = FindRecordByRid(r.subdisk.diskRid);
            if (disk && IsKind(*disk, kLdmRecordDisk)) {
                r.diskParent = disk;
                disk->diskChildren.insert(disk->diskChildren.begin(), &r);
            }
        }
    }
}

void LdmDgAccess::RefreshFreeSpaces() {
    for (LdmDisk* d : disks)
        if (d->type == kLdmDiskDynamic || d->type == kLdmDiskStalled) d->GetLdmFreeSpaces();
}

std::unique_ptr<LdmDgAccess> LdmDgAccess::InitNewGroup(const std::string& name, LdmComputer* computer) {
    auto group = std::make_unique<LdmDgAccess>(computer);
    group->groupName = name.substr(0, 31);
    uint8_t guid[16] = {};
    Common::GenerateGuid(guid, 0);
    group->groupGuid = LdmLayout::GuidText(guid);
    if (computer) group->hostGuid = computer->hostGuid;
    // The counters must be set before the first id is drawn. The group record gets rid 1028 and
    // logId 1030, and the next record gets rid 1029.
    group->nextRid = 1028;
    group->nextCommitId = 1028;
    auto record = std::make_unique<LdmRecord>(1);
    record->kind = kLdmRecordDiskGroup;
    record->version = 3;
    record->flags = 0x08;
    record->rid = group->NextRid();
    record->name = group->groupName;
    record->group.groupGuid = group->groupGuid;
    record->group.logId = group->NextCommitId();
    record->group.copies1 = 0xFFFFFFFF;
    record->group.copies2 = 0xFFFFFFFF;
    group->AddRecord(std::move(record));
    return group;
}

// Makes the volume record alone, without plexes. Name and number are picked before AddRecord, so
// the unfinished record takes no part in those searches. The returned reference outlives changes
// to the list, which holds pointers and not the records themselves.
LdmRecord& LdmDgAccess::NewVolumeRecord(uint32_t type, uint64_t size, uint32_t partType, uint32_t volFlags) {
    const bool parity = type == kLdmVolRaid5 || type == kLdmVolParityStripeSet;
    auto owned = std::make_unique<LdmRecord>(1);
    LdmRecord& volume = *owned;
    volume.kind = kLdmRecordVolume;
    volume.version = 5;
    volume.rid = NextRid();
    NameVolume(volume, type);
    volume.volume.volType = parity ? "raid5" : "gen";
    volume.volume.volTypeCode = parity ? 4 : 3;
    volume.volume.volFlags = volFlags;
    SetState(volume.volume.volState, "ACTIVE");
    volume.volume.volNum = FreeVolumeNumber();
    volume.volume.logComId = NextCommitId();
    volume.volume.id = NextCommitId();
    volume.volume.volSize = size;
    volume.volume.partType = partType;
    Common::GenerateGuid(volume.volume.guid.data(), 0);
    volume.changeMark = true;
    AddRecord(std::move(owned));
    return volume;
}

// The link to the volume is kept twice, as a pointer for walking the tree and as the rid from
// which LinkRecords rebuilds it. The two must agree, or the next relinking would move the plex.
LdmRecord& LdmDgAccess::NewPlexRecord(LdmRecord& volume, uint8_t layout) {
    auto owned = std::make_unique<LdmRecord>(1);
    LdmRecord& plex = *owned;
    plex.kind = kLdmRecordPlex;
    plex.version = 3;
    plex.rid = NextRid();
    plex.parent = &volume;
    // Plexes are listed newest first.
    volume.children.insert(volume.children.begin(), &plex);
    plex.plex.parent = volume.rid;
    NamePlex(plex);
    plex.plex.plexState = "ACTIVE";
    plex.plex.layout = layout;
    plex.plex.logComId = NextCommitId();
    plex.changeMark = true;
    AddRecord(std::move(owned));
    return plex;
}

// start counts from the disk's public area, not from sector 0: callers subtract publicStart and
// GetLdmFreeSpaces adds it back. volumeOffset is the position inside the plex or, for striped
// layouts, inside the column.
LdmRecord& LdmDgAccess::NewSubDiskRecord(LdmRecord& plex, LdmRecord& diskRecord, uint64_t start, uint64_t volumeOffset,
                                          uint64_t size, uint32_t column) {
    auto owned = std::make_unique<LdmRecord>(1);
    LdmRecord& sd = *owned;
    sd.kind = kLdmRecordSubdisk;
    sd.version = 3;
    sd.rid = NextRid();
    sd.subdisk.logComId = NextCommitId();
    sd.subdisk.start = start;
    sd.subdisk.volumeOffset = volumeOffset;
    sd.subdisk.size = size;
    sd.subdisk.plexRid = plex.rid;
    sd.subdisk.diskRid = diskRecord.rid;
    sd.subdisk.plexIndex = column;
    sd.changeMark = true;
    sd.parent = &plex;
    plex.children.insert(plex.children.begin(), &sd);
    sd.diskParent = &diskRecord;
    diskRecord.diskChildren.insert(diskRecord.diskChildren.begin(), &sd);
    NameSubDisk(sd);
    AddRecord(std::move(owned));
    return sd;
}

// ---- marks and saved copies ------------------------------------------------------

void LdmDgAccess::ClearMarks() {
    for (const auto& r : records) r->changeMark = false;
}

// Starts a new undoable change and gives up the means to undo an earlier one. With a volume, its
// records are copied and the live ones marked, so that RollBack can swap them for the copies. With
// null nothing is copied, and only records made from now on carry marks.
void LdmDgAccess::SaveVolume(LdmRecord* volume) {
    ClearMarks();
    saved.clear();
    if (!volume) return;
    auto save = [this](LdmRecord& r) {
        // The copy is taken before the mark is set, so a restored record comes back unmarked. Its
        // pointers are emptied because they may lead to records that are gone by then; LinkRecords
        // sets them anew.
        auto copy = std::make_unique<LdmRecord>(r);
        copy->parent = copy->diskParent = nullptr;
        copy->children.clear();
        copy->diskChildren.clear();
        saved.push_back(std::move(copy));
        r.changeMark = true;
    };
    save(*volume);
    for (LdmRecord* plex : volume->children) {
        save(*plex);
        for (LdmRecord* sd : plex->children) save(*sd);
    }
}

void LdmDgAccess::Commit() {
    ClearMarks();
    saved.clear();
}

// Marked records leave, their volume objects go, saved copies return, and then links, free spaces
// and volume objects are brought up to date. Rids and commit ids drawn meanwhile are not handed
// back.
void LdmDgAccess::RollBack() {
    std::vector<std::unique_ptr<LdmRecord>> kept;
    for (auto& owned : records)
        if (!owned->changeMark) kept.push_back(std::move(owned));
    // After the swap, kept holds the old list: null where a record was moved out, and the marked
    // records that are dropped. They live until the function returns, so their volume objects can
    // still be found through them.
    records.swap(kept);
    // Volume objects of records that went away go with them.
    for (const auto& gone : kept) {
        if (!gone || !IsKind(*gone, kLdmRecordVolume)) continue;
        UnlistLdmVolume(*gone);
        if (computer) computer->RemoveLdmVolume(gone.get(), this);
    }
    for (auto& copy : saved) {
        LdmRecord* restored = copy.get();
        AddRecord(std::move(copy));
        if (LdmVolume* v = FindLdmVolumeByRid(restored->rid)) v->record = restored;
    }
    saved.clear();
    // Links may still lead to dropped records here, so they are rebuilt before kept goes out of
    // scope. Free spaces are computed from the record list, which has to be complete by now.
    LinkRecords();
    RefreshFreeSpaces();
    for (LdmVolume* v : volumes) v->Refresh();
}

// ---- checks --------------------------------------------------------------------

Common::Error LdmDgAccess::CheckAllocationDisks(const std::vector<LdmSpaceRequest>& requests) const {
    if (requests.empty())
        return CreateError(1, kErrLdmParameter, u"The space allocation list must contain at least one entry.");
    for (const LdmSpaceRequest& q : requests) {
        const LdmDisk* d = FindDiskByRid(q.diskRid);
        if (!d) return CreateError(2, kErrLdmNoDisk, u"No such disk in the LDM database.");
        // This range test relies on the numeric order of the type constants; the tests after it
        // pick out types with a message of their own. Stalled disks have none here, as
        // CreateVolume refuses them for redundant layouts only.
        if (d->type < kLdmDiskDynamic || d->type > kLdmDiskCorrupted)
            return CreateError(3, kErrLdmDiskType, u"Cannot allocate disk space on non-dynamic disks.");
        if (d->type == kLdmDiskMissing)
            return CreateError(4, kErrLdmMissingDisk, u"Cannot allocate disk space on missing disks.");
        if (d->type == kLdmDiskUnsupported)
            return CreateError(5, kErrLdmVersion,
                               u"Cannot allocate disk space on disks with a Windows LDM incompatible disk group.");
        if (d->type == kLdmDiskCorrupted)
            return CreateError(6, kErrLdmCorrupt, u"Cannot allocate disk space on disks with a corrupted LDM database.");
    }
    return Common::Error();
}

// ---- creating ------------------------------------------------------------------

Common::Error LdmDgAccess::AllocateOnDisk(LdmRecord& plex, const LdmSpaceRequest& q, uint64_t amount,
                                          uint64_t& offset, uint32_t column, bool simple) {
    LdmDisk* disk = FindDiskByRid(q.diskRid);
    // Fills the amount piece by piece. For 100 sectors on a disk with free regions of 60 and 50,
    // no region fits, so the largest gives 60 at offset 0; the remaining 40 come from the region
    // of 50 and go to offset 60. If space runs out part-way, the sub-disks already made stay
    // listed, and the caller must roll back.
    while (amount > 0) {
        LdmRecord* diskRecord = FindRecordByRid(q.diskRid);
        if (!disk || !diskRecord || !IsKind(*diskRecord, kLdmRecordDisk)) {
            LdmLog(simple ? "CreateVolume - internal - Can't find Disk Record for Rid = %x"
                          : "CreateVolume - internal - Can't find disk record for Rid = %x",
                   uint32_t(q.diskRid));
            return CreateError(10, kErrLdmNoDiskRecord, u"No such disk in the LDM database.");
        }
        const LdmRegion* region = disk->FindFreeSpace(amount, q.windowStart, q.windowLength);
        if (!region || region->count == 0) {
            LdmLog(simple ? "CreateVolume - internal - free space not found on disk"
                          : "CreateVolume - internal - Free space not found");
            return CreateError(11, kErrLdmNoFreeSpace, u"Free space cannot be found.");
        }
        const uint64_t taken = std::min(region->count, amount);
        NewSubDiskRecord(plex, *diskRecord, region->start - disk->publicStart, offset, taken, column);
        // offset belongs to the caller, so a spanned volume can go on at the next disk where this
        // one ended.
        offset += taken;
        amount -= taken;
        // The next round searches this list again, so the sub-disk just made has to be cut out of
        // it first. region points into the old list and must not be used after this line.
        disk->GetLdmFreeSpaces();
    }
    return Common::Error();
}

// Works in three stages. Type, disks and sizes are checked first, with the record list untouched;
// then the volume, its plexes and sub-disks are added as marked records; last come the volume
// object and, for a retained volume, its partition. A failure in the later stages goes through
// RollBack, and made is written only on success. The size can end up smaller than asked for.
Common::Error LdmDgAccess::CreateVolume(uint32_t type, uint64_t size, uint32_t mirrors, uint64_t stripe,
                                        const std::vector<LdmSpaceRequest>& requests, uint32_t partType,
                                        LdmRecord** made, const LdmRetain* retain) {
    LdmLog("CreateVolume LDM");
    const size_t n = requests.size();
    // The conditions are all evaluated while the table is built, and the first that holds is
    // reported, so their order picks the message: RAID0+1 with 3 disks is refused for having fewer
    // than 4, not for the odd number.
    struct CountCheck {
        bool refused;
        const char* log;
        const char16_t* text;
    } const counts[] = {
        {type < kLdmVolSimple || type > kLdmVolRaid01, "CreateVolume: wrong parameter - Unknown volume type",
         u"An unknown parameter of volume type."},
        {type == kLdmVolSimple && n != 1, "CreateVolume: wrong parameter -  too many disks for SIMPLE volume",
         u"A simple volume requires one disk."},
        {type == kLdmVolSpanned && n < 2, "CreateVolume: wrong parameter - spanned volume required at least 2 disks",
         u"A spanned volume requires at least 2 disks."},
        {type == kLdmVolStriped && n < 2, "CreateVolume: wrong parameter - stripped volume require at least 2 disks",
         u"A stripe volume requires at least 2 disks."},
        {type == kLdmVolMirrored && n < 2, "CreateVolume: wrong parameter - mirrored volume require at least 2 disks",
         u"A mirrored volume requires at least 2 disks."},
        {(type == kLdmVolRaid5 || type == kLdmVolParityStripeSet) && n < 3,
         "CreateVolume: wrong parameter - RAID-5 volume require at least 3 disks",
         u"A RAID-5 volume requires at least 3 disks."},
        {type == kLdmVolRaid01 && n < 4, "CreateVolume: wrong parameter - RAID0+1 volume require at least 4 disks",
         u"A RAID0+1 volume requires at least 4 disks."},
        {type == kLdmVolRaid01 && n % 2 != 0,
         "CreateVolume: wrong parameter - RAID0+1 volume required even number of disks",
         u"A RAID0+1 volume requires even number of disks."},
    };
    for (const CountCheck& c : counts)
        if (c.refused) {
            LdmLog("%s", c.log);
            return CreateError(20, kErrLdmVolumeParameter, c.text);
        }
    Common::Error e = CheckAllocationDisks(requests);
    if (!e.IsEmpty()) {
        LdmLog("CreateVolume: bad one or more disk types: basis, missing, corrupted DB, unsupported DB version");
        return e;
    }
    // Every disk's free space as the records leave it.
    std::vector<LdmDisk*> chosen;
    for (const LdmSpaceRequest& q : requests) {
        LdmDisk* d = FindDiskByRid(q.diskRid);
        if (!d) {
            LdmLog("CreateVolume: wrong parameter - can't find disk with specified RID in group");
            return CreateError(24, kErrLdmNoDisk, u"No such disk in the LDM database.");
        }
        d->GetLdmFreeSpaces();
        chosen.push_back(d);
    }
    const bool redundant = type == kLdmVolMirrored || type == kLdmVolRaid5 || type == kLdmVolParityStripeSet ||
                           type == kLdmVolRaid01;
    if (redundant)
        for (const LdmDisk* d : chosen)
            if (d->type == kLdmDiskStalled) {
                const bool mirror = type == kLdmVolMirrored, parity = type != kLdmVolRaid01 && !mirror;
                LdmLog(mirror ? "CreateVolume: group state - can't create mirrored volume on stalled disk, reactivate "
                                "disk first"
                       : parity ? "CreateVolume: group state - can't create RAID-5 volume on stalled disk, reactivate "
                                  "disk first"
                                : "CreateVolume: group state - can't create RAID0+1 volume on stalled disk, reactivate "
                                  "disk first");
                return CreateError(31, kErrLdmStalledDisk,
                                   mirror   ? u"Cannot create a mirrored volume on stalled disks."
                                   : parity ? u"Cannot create a RAID-5 volume on stalled disks."
                                            : u"Cannot create a RAID0+1 volume on stalled disks.");
            }
    // Data columns of the striped layouts: every disk for a stripe, one
    // less for parity, the disks of one plex for a mirror of stripes.
    uint64_t columns = 0;
    // With four disks a stripe has 4 data columns, RAID-5 has 3, and RAID0+1 with mirrors = 1 has
    // 4 / 2 = 2.
    if (type == kLdmVolStriped) columns = n;
    if (type == kLdmVolRaid5 || type == kLdmVolParityStripeSet) columns = n - 1;
    if (type == kLdmVolRaid01) columns = uint64_t(n) / (uint64_t(mirrors) + 1);
    uint64_t perDisk = size;
    const bool retained = retain && retain->factory && type == kLdmVolSimple;
    LdmRegion region;
    switch (type) {
    case kLdmVolSimple:
        if (retained) {
            // The volume keeps one partition: one region, whole.
            const LdmRegion* found = chosen[0]->FindFreeSpace(size, 0, 0);
            if (!found || found->count == 0) {
                LdmLog("CreateVolume: space allocation - disk have no free space totally");
                return CreateError(32, kErrLdmNoSpace, u"Not enough free space on the disk.");
            }
            // Copied by value, because found points into freeSpaces, which is rebuilt on the next
            // line.
            region = *found;
            chosen[0]->GetLdmFreeSpaces();
            if (region.count < size) {
                LdmLog("CreateVolume: space allocation - shrink volume");
                // FindFreeSpace fell back to its largest region, so the volume shrinks and is not
                // refused: 100 wanted with at most 80 in one piece gives 80.
                size = region.count;
            }
        } else if (chosen[0]->GetTotalFreeSpace() < size) {
            // The total over the free regions decides, since a plain simple volume may consist of
            // several sub-disks. The request's window is not looked at here; if it holds too
            // little, AllocateOnDisk fails later.
            LdmLog("CreateVolume: space allocation - not enough free space on disk");
            return CreateError(25, kErrLdmNoSpace, u"Not enough free disk space for volume creation.");
        }
        break;
    case kLdmVolSpanned: {
        uint64_t sum = 0;
        for (const LdmSpaceRequest& q : requests) sum += q.count;
        if (sum < size) {
            LdmLog("CreateVolume: wrong parameters - total selected space on selected disks is less that volume size");
            return CreateError(26, kErrLdmNoSpace,
                               u"Total free space on the selected disks is less than required for volume creation.");
        }
        for (size_t i = 0; i < n; ++i)
            if (chosen[i]->GetTotalFreeSpace() < requests[i].count) {
                LdmLog("CreateVolume: space allocation - free space on one of selected disks is less that selected");
                return CreateError(27, kErrLdmNoSpace,
                                   u"Not enough free disk space on one of the selected disks to create a spanned "
                                   u"volume with the specified layout.");
            }
        break;
    }
    case kLdmVolMirrored:
        for (LdmDisk* d : chosen)
            if (d->GetTotalFreeSpace() < size) {
                LdmLog("CreateVolume: space allocation - not enough free space on disk");
                return CreateError(29, kErrLdmNoSpace, u"Not enough free disk space on one of the selected disks.");
            }
        break;
    default: {
        // A stripe of 0 sectors, no column, or a size below one row of
        // stripes leaves nothing to divide.
        if (stripe == 0 || columns == 0 || size / columns < stripe) {
            LdmLog("CreateVolume: wrong parameter - stripe size");
            return CreateError(28, kErrLdmParameter, u"An invalid parameter for the LDM driver operation.");
        }
        // The check above guarantees that this product is at most size, so it can't overflow and
        // the rounded size keeps at least one row.
        const uint64_t row = stripe * columns;
        // Rounds down to whole rows. Three striped disks with a stripe of 128 and a size of 1000
        // give a row of 384, a size of 768 and 256 per disk. RAID-5 on the same disks has two data
        // columns: row 256, size 768, 384 per disk.
        size = size / row * row;
        perDisk = size / columns;
        for (LdmDisk* d : chosen)
            if (d->GetTotalFreeSpace() < perDisk) {
                LdmLog(type == kLdmVolStriped ? "CreateVolume: space allocation - disk have less free space, that "
                                                "need for striped volume with selected size"
                       : type == kLdmVolRaid01 ? "CreateVolume: space allocation - not enough free space on one of "
                                                 "disks for RAID0+1 stripe for selected volume size"
                                               : "CreateVolume: space allocation - not enough free space on one of "
                                                 "disks for RAID-5 stripe for selected volume size");
                return CreateError(29, kErrLdmNoSpace, u"Not enough free disk space on one of the selected disks.");
            }
        break;
    }
    }
    // The simple, spanned and mirrored cases let a size of 0 through, so it is caught here, before
    // a record is made.
    if (size == 0) {
        LdmLog("CreateVolume: wrong parameter - volume size");
        return CreateError(30, kErrLdmParameter, u"An invalid parameter for the LDM driver operation.");
    }

    // A volume that does not exist yet needs no copies. Clearing old marks makes sure that a
    // rollback removes just the records made below.
    SaveVolume(nullptr);
    const bool parity = type == kLdmVolRaid5 || type == kLdmVolParityStripeSet;
    LdmRecord& volume = NewVolumeRecord(type, size, partType,
                                        type == kLdmVolRaid5              ? 0x13
                                        : type == kLdmVolParityStripeSet ? 0x900013
                                        : retained                        ? 0xE00011
                                                                          : 0x11);
    if (type == kLdmVolRaid01) volume.volume.checkpoint = size;

    auto makePlex = [&]() -> LdmRecord& {
        const uint8_t layout = type == kLdmVolStriped || type == kLdmVolRaid01 ? 1 : parity ? 3 : 2;
        LdmRecord& plex = NewPlexRecord(volume, layout);
        // numColumns counts the parity disk too, unlike columns above: RAID-5 on three disks has 3
        // here and 2 there.
        if (type == kLdmVolStriped || parity) {
            plex.plex.stripeSize = stripe;
            plex.plex.numColumns = uint32_t(n);
        } else if (type == kLdmVolRaid01) {
            plex.plex.stripeSize = stripe;
            plex.plex.numColumns = uint32_t(n / 2);
        }
        return plex;
    };

    uint64_t offset = 0;
    if (type == kLdmVolMirrored) {
        for (size_t i = 0; i < n && e.IsEmpty(); ++i) {
            LdmRecord& plex = makePlex();
            offset = 0;
            e = AllocateOnDisk(plex, requests[i], size, offset, 0);
            // A fresh commit id, drawn after the sub-disks took theirs, makes the plex's the
            // higher one.
            if (e.IsEmpty()) plex.plex.logComId = NextCommitId();
        }
    } else if (type == kLdmVolRaid01) {
        const size_t half = n / 2;
        for (size_t p = 0; p < 2 && e.IsEmpty(); ++p) {
            LdmRecord& plex = makePlex();
            // The first half of the requests fills the first plex, the rest the second. With four
            // disks, j = 2 and j = 3 become columns 0 and 1 of the second plex.
            for (size_t j = p * half; j < p * half + half && e.IsEmpty(); ++j) {
                offset = 0;
                e = AllocateOnDisk(plex, requests[j], perDisk, offset, uint32_t(j % half));
            }
            if (e.IsEmpty()) plex.plex.logComId = NextCommitId();
        }
    } else {
        LdmRecord& plex = makePlex();
        LdmRecord* diskRecord = retained ? FindRecordByRid(requests[0].diskRid) : nullptr;
        if (retained && !diskRecord) {
            LdmLog("CreateVolume - internal - Can't find Disk Record for Rid = %x", uint32_t(requests[0].diskRid));
            e = CreateError(33, kErrLdmNoDiskRecord, u"No such disk in the LDM database.");
        } else if (retained) {
            // The region found during the checks is used whole. AllocateOnDisk could split the
            // space or apply the request's window, and the volume would no longer match one
            // partition.
            NewSubDiskRecord(plex, *diskRecord, region.start - chosen[0]->publicStart, 0, size, 0);
            chosen[0]->GetLdmFreeSpaces();
        }
        for (size_t i = 0; i < n && e.IsEmpty() && !retained; ++i) {
            if (type == kLdmVolSimple) {
                e = AllocateOnDisk(plex, requests[i], size, offset, 0, true);
            } else if (type == kLdmVolSpanned) {
                // offset runs on from disk to disk: shares of 100 and 50 sectors put the second
                // disk's first sub-disk at offset 100.
                e = AllocateOnDisk(plex, requests[i], requests[i].count, offset, 0);
            } else {
                offset = 0;
                e = AllocateOnDisk(plex, requests[i], perDisk, offset, uint32_t(i));
            }
        }
        if (e.IsEmpty()) plex.plex.logComId = NextCommitId();
    }
    if (!e.IsEmpty()) {
        RollBack();
        return e;
    }
    // Drawn last, which puts the volume's ids above those of its plexes and sub-disks.
    volume.volume.id = NextCommitId();
    volume.volume.logComId = NextCommitId();
    // The object is made only after allocation has succeeded, so the rollback above has none to
    // remove, while the one below does. The computer takes it over and volumes keeps a plain
    // pointer.
    if (computer) {
        LdmVolume* object = computer->AddVolume(std::make_unique<LdmVolume>(&volume, this));
        volumes.insert(volumes.begin(), object);
    }
    if (retained) {
        e = RetainPartition(volume, *chosen[0], *retain->factory, retain->primary, retain->active);
        if (!e.IsEmpty()) {
            RollBack();
            return e;
        }
        RefreshLdmVolume(volume);
    }
    if (made) *made = &volume;
    LdmLog("CreateVolume: success");
    // After this the new volume can't be rolled back, so it follows the last step that can fail.
    Commit();
    return Common::Error();
}

// Nothing is marked or copied here, so a caller that may want the records back has to call
// SaveVolume before. The volume object goes before the record it is looked up by, and the
// reference passed in is dead afterwards.
void LdmDgAccess::DeleteVolume(LdmRecord& volume) {
    // The child lists are copied because erasing a record takes it out of its parent's children,
    // which would upset a loop over that same list.
    std::vector<LdmRecord*> plexes = volume.children;
    for (LdmRecord* plex : plexes) {
        std::vector<LdmRecord*> subdisks = plex->children;
        for (LdmRecord* sd : subdisks) DropSubDisk(*sd);
        EraseRecord(*plex);
    }
    UnlistLdmVolume(volume);
    if (computer) computer->RemoveLdmVolume(&volume, this);
    EraseRecord(volume);
    // No record is left to carry a new commit id, yet the change is one:
    // the committed sequence the next store writes rises with it, so that
    // a disk that missed the store never holds the same sequence as the
    // ones that took it.
    NextCommitId();
}

}  // namespace Fdisk
