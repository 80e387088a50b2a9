// The dynamic-disk model of one machine: its disks, their disk groups with
// each group's database records, and one volume object per volume record;
// the queries every user of the model shares, and the start-up scan that
// fills it from the disks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/guid.h"
#include "fdisk/driver.h"
#include "fdisk/ldm/ldm_disk.h"
#include "fdisk/ldm/ldm_record.h"
#include "fdisk/ldm/ldm_request.h"

namespace Fdisk {

class LdmComputer;
class LdmDgAccess;
class VdsConnection;

// Volume layouts as computed from the records.
enum LdmVolType : uint32_t {
    kLdmVolInvalid = 0,
    kLdmVolSimple = 2,
    kLdmVolSpanned = 3,
    kLdmVolStriped = 4,
    kLdmVolMirrored = 5,
    kLdmVolRaid5 = 6,
    kLdmVolParityStripeSet = 7,   // the older kind of stripe set with parity
    kLdmVolRaid01 = 8,
};

// The marks of a plex (PlxFlags) and of a sub-disk (Flags) whose contents
// are older than the volume's: the plex awaits its resynchronisation, the
// sub-disk its column's rebuild.
constexpr uint32_t kLdmPlexStale = 0x2;
constexpr uint32_t kLdmSubDiskStale = 0x8;

enum LdmVolumeHealth : uint32_t {
    kLdmHealthInvalid = 0,
    kLdmHealthHealthy = 1,
    kLdmHealthFailedRedundancy = 2,
    kLdmHealthFailed = 3,
};

const char* LdmLayoutLine(uint32_t layout);
const char* LdmHealthLine(uint32_t health);

class LdmVolume {
public:
    LdmVolume(LdmRecord* record, LdmDgAccess* group);
    void Refresh();

    LdmDgAccess* group;
    LdmRecord* record;
    uint32_t number = 0;
    uint64_t rid = 0;
    std::string name;
    uint32_t layout = kLdmVolInvalid;
    uint64_t size = 0;
    uint32_t health = kLdmHealthInvalid;
};

// Space for a new volume on one disk of the group: the disk by its disk
// record's RID, the sectors wanted there, the plex they belong to, and the
// window they must lie in (start and length 0: anywhere; length 0: no end).
struct LdmSpaceRequest {
    uint64_t diskRid = 0;
    uint64_t count = 0;
    uint32_t plex = 0;
    uint64_t windowStart = 0;
    uint64_t windowLength = 0;
};

// A retained simple volume: the drivers of the layer below, and the flags
// of its partition.
struct LdmRetain {
    PSDriverFactory* factory = nullptr;
    bool primary = true;
    bool active = false;
};

// An MBR partition as a conversion sees it.
struct LdmMbrPartition {
    uint64_t start = 0, count = 0;
    uint32_t type = 0;
    bool logical = false, active = false;
};

// One sub-disk of a volume as the volume's I/O sees it: on a present disk
// (dynamic or stalled) the start is absolute and the item online, with the
// disk's state; on any other the start is the sub-disk's own and the state
// is Dynamic Missing.
struct LdmLayoutItem {
    LdmDisk* disk = nullptr;
    uint64_t start = 0;
    uint64_t size = 0;
    uint64_t volumeOffset = 0;
    uint32_t plexIndex = 0;     // the number after "-" in the plex's name
    uint32_t column = 0;
    uint8_t online = 0;
    uint32_t resync = 0;        // the plex awaits resynchronisation (PlxFlags 0x2)
    uint32_t diskState = 0;
    uint8_t rebuild = 0;        // the sub-disk awaits its column's rebuild (Flags 0x8)
    uint64_t rid = 0;           // the sub-disk's record
};

// The OEM partition types a conversion leaves alone: 0x12, 0x84, 0xA0,
// 0xDE and 0xFE.
bool IsReservedPartitionType(uint32_t type);

class LdmDgAccess {
public:
    explicit LdmDgAccess(LdmComputer* computer) : computer(computer) {}

    // Takes the group identity from a dynamic disk.
    void InitFromDisk(const LdmDisk& disk);
    void AddDisk(LdmDisk* disk);
    void AddRecord(std::unique_ptr<LdmRecord> record);

    LdmRecord* FindRecordByRid(uint64_t rid) const;
    LdmRecord* FindRecordByName(const std::string& name) const;
    LdmDisk* FindDiskOfDiskRecord(const LdmRecord& record) const;
    LdmDisk* FindDiskByRid(uint64_t rid) const;
    uint64_t MaxRid() const;
    uint64_t MaxCommitId() const;

    uint32_t ClassifyVolume(const LdmRecord& volume) const;
    uint32_t GetVolumeState(const LdmRecord& volume);
    uint64_t GetVolumeSize(const LdmRecord& volume) const { return volume.volume.volSize; }

    // Reads the group's database from its primary disk (see the scan).  A
    // group scanned again keeps its records: those read again take their
    // new contents in place, new ones are added, and those no longer on the
    // disk stay; links are made once.
    void ScanDiskGroup();

    // A copy owned by `target`: identity, database state and records (tree
    // links rebuilt among the copies, the list in reverse order), with the
    // target's disks of the same identity as members.  The source remembers
    // the copy in `copy`.
    static std::unique_ptr<LdmDgAccess> CopyGroup(LdmDgAccess& source, LdmComputer& target);

    // ---- raw changes of the records (ldm_create.cpp) ----
    // An empty group of `computer` (may be null) named `name` (cut to 31
    // characters) with a new GUID, RIDs and commit ids counted from 1028,
    // and its disk-group record.
    static std::unique_ptr<LdmDgAccess> InitNewGroup(const std::string& name, LdmComputer* computer);
    uint64_t NextRid();
    // Advances the next commit id by 2 and returns it.
    uint64_t NextCommitId();
    // The lowest number from 5 up that no volume record uses.
    uint32_t FreeVolumeNumber() const;
    // Volume<i>, Stripe<i> (types 4, 8) or Raid<i> (6, 7); <volume>-<ii> for
    // a plex, <disk record>-<ii> for a sub-disk: the first the group does
    // not use.
    void NameVolume(LdmRecord& volume, uint32_t type);
    void NamePlex(LdmRecord& plex);
    void NameSubDisk(LdmRecord& subdisk);
    // A new volume record of `type` ("raid5" for the parity types, else
    // "gen"), named, numbered, with fresh commit ids and GUID; and a new
    // plex record of `layout` linked under `volume`.  Both are marked and
    // added to the group.
    LdmRecord& NewVolumeRecord(uint32_t type, uint64_t size, uint32_t partType, uint32_t volFlags);
    LdmRecord& NewPlexRecord(LdmRecord& volume, uint8_t layout);
    // A new sub-disk record linked under `plex` and `diskRecord`, marked and
    // added; `start` relative to the disk's public region.
    LdmRecord& NewSubDiskRecord(LdmRecord& plex, LdmRecord& diskRecord, uint64_t start, uint64_t volumeOffset,
                                uint64_t size, uint32_t column);
    // A record leaves its parents' child lists; EraseRecord also takes it
    // out of the group and frees it.
    void UnlinkRecord(LdmRecord& record);
    void EraseRecord(LdmRecord& record);
    // Rebuilds every parent and child link from the RIDs.
    void LinkRecords();
    void RefreshFreeSpaces();
    // Marks and saved copies: SaveVolume keeps copies of a volume, its
    // plexes and sub-disks (none: only clears); RollBack drops every marked
    // record and puts the copies back; Commit forgets both.
    void ClearMarks();
    void SaveVolume(LdmRecord* volume);
    void Commit();
    void RollBack();
    Common::Error CheckAllocationDisks(const std::vector<LdmSpaceRequest>& requests) const;
    // A volume of `type` (LdmVolType, 2 to 8) and `size` sectors on the
    // free space of the requested disks: one request for a simple volume,
    // each request's count for a spanned one, one column (or one mirror
    // plex) per request otherwise; `stripe` in sectors for the striped
    // layouts, `mirrors` the mirrors of a RAID 0+1 volume beside the first
    // plex (1).  A stripe, size or column count that leaves nothing to
    // divide gives 0x109009.  On failure the group is as it was.  Nothing
    // is stored.
    // With `retain` a simple volume takes one free region whole (cut to it
    // when smaller than `size`) and keeps a 0x42 partition of its own in
    // the disk's MBR (see RetainPartition).
    Common::Error CreateVolume(uint32_t type, uint64_t size, uint32_t mirrors, uint64_t stripe,
                               const std::vector<LdmSpaceRequest>& requests, uint32_t partType, LdmRecord** made,
                               const LdmRetain* retain = nullptr);
    // Takes the volume, its plexes and sub-disks out of the group and frees
    // them; the disks' free space grows back.  Nothing is stored.
    void DeleteVolume(LdmRecord& volume);
    // The option of DeleteVolume that takes the volume's stalled disks back first.
    static constexpr uint32_t kReactivateStalledDisks = 0x04;

    // ---- checks before the Windows way (ldm_win_check.cpp) ----
    // Whether the service may create the volume: the group must be the
    // machine's own; with platform flag 0x20 the size is lowered to whole
    // MiB when `align` (else refused); the type, stripe, mirror and disk
    // counts the service takes.  Striped sizes are lowered to whole rows.
    Common::Error WinCheckCreateVolume(uint32_t type, uint64_t& size, uint32_t mirrors, uint64_t stripe,
                                       const std::vector<LdmSpaceRequest>& requests, uint32_t platform,
                                       bool align) const;
    // Only simple and spanned volumes grow through the service, on 1 to 32 disks.
    Common::Error WinCheckGrowVolume(const LdmRecord& volume, size_t n) const;
    // The volume's drive hint (its mount name); none leaves a blank.
    static void SetDriveHint(LdmRecord& volume, const std::string* hint);

    // ---- the Windows dynamic-disk service's way (ldm_win_ops.cpp, ldm_win_sync.cpp) ----
    // Each sends one request to the service (LdmWinApi) and, on success,
    // reads the service's objects back into the group's records.  A failed
    // request leaves the model as it was.
    // A volume of `type` (2 to 6) over the requests' disks; the new volume
    // record's object id is the result.  0x109055 when the service reports
    // success but no new volume shows.
    Common::Error WinCreateVolume(uint32_t type, uint64_t size, uint32_t mirrors, uint64_t stripe,
                                  const std::vector<LdmSpaceRequest>& requests, uint32_t& newObjectId);
    Common::Error WinDeleteVolume(LdmRecord& volume);
    Common::Error WinGrowVolume(LdmRecord& volume, uint64_t size, const std::vector<LdmSpaceRequest>& requests);
    Common::Error WinCheckRemoveMirror(const LdmRecord& volume, const LdmRecord& plex, uint32_t platform) const;
    Common::Error WinRemoveMirror(LdmRecord& volume, LdmRecord& plex);
    Common::Error WinCheckAddMirror(const LdmRecord& volume, size_t n, uint32_t platform) const;
    Common::Error WinAddMirror(LdmRecord& volume, const std::vector<LdmSpaceRequest>& requests);
    Common::Error WinReplaceRaid5Column(LdmRecord& volume, uint32_t column, uint64_t newDiskRid);
    Common::Error WinSetDriveLetter(LdmRecord& volume, const std::string* letter);
    // A basic disk into this group (encapsulated: its partitions kept), then synchronised.
    Common::Error WinAddDiskToGroup(LdmDisk& disk, bool encapsulate);
    Common::Error WinConvertEmptyDiskToBasic(LdmDisk& disk);
    Common::Error WinReactivateDisk(LdmDisk& disk);
    // The group's records take the service's objects: found ones their
    // fields, new ones are made (new mark), unseen ones go; disks the
    // service made dynamic join the group.  Failures are only logged.
    void SynchronizeWinAndRawLdm();

    // ---- automatic allocation (ldm_allocate.cpp) ----
    // The caller's requests when it gives some (each must name a disk),
    // else AutoAllocate's.  0x109017 when neither serves.
    Common::Error PrepareAllocation(uint32_t type, uint64_t size, uint32_t mirrors, uint64_t unit,
                                    const LdmOpRequests& given, uint32_t strategy, LdmOpRequests& out);
    // Chooses the disks (dynamic, foreign or stalled ones), the sectors each
    // gives and their plex and column for a volume of `type` (1: simple in
    // one region, else LdmVolType) and `size`, by `strategy` (bit 0: best
    // fit, the smallest that suffices; bit 1: spread over as many disks or
    // columns as possible).  Any failure is 0x109017 and outputs nothing.
    Common::Error AutoAllocate(uint32_t type, uint64_t size, uint32_t mirrors, uint64_t unit, uint32_t strategy,
                               LdmOpRequests& out);
    // AutoAllocate's choice as space requests for CreateVolume.
    Common::Error AutoSpaceRequests(uint32_t type, uint64_t size, uint32_t mirrors, uint64_t unit, uint32_t strategy,
                                    std::vector<LdmSpaceRequest>& out);

    // ---- sizes (ldm_resize.cpp) ----
    // Cuts every column of `volume` to hold `newSize` sectors (striped
    // layouts: whole rows of stripes); sub-disks behind the cut go and their
    // space is free again.  A size not below the volume's, or 0, gives
    // 0x109009, as does a striped plex without stripe or columns; nothing
    // is changed then.
    Common::Error ShrinkVolume(LdmRecord& volume, uint64_t newSize);
    // Grows `volume` to `newSize` sectors: simple and spanned volumes on the
    // first request's disk, striped and RAID-5 volumes on every column's
    // disk (all of them requested, no other), mirrors plex by plex from the
    // requests whose plex number (from 0) is the plex's index less one.
    // The last sub-disk of a column grows in place while free space follows
    // it (never with `windowsLayout`), the rest goes to new sub-disks.  On
    // failure the group is as it was.
    Common::Error GrowVolume(LdmRecord& volume, uint64_t newSize, const std::vector<LdmSpaceRequest>& requests,
                             bool modifyType, bool windowsLayout);

    // ---- lookups (ldm_lookup.cpp); finds give nullptr when nothing matches ----
    // The volume of a sub-disk, through its plex.
    LdmRecord* VolumeOfSubDisk(const LdmRecord& subdisk) const;
    // Mirrored, RAID-5, the older parity stripe set and RAID 0+1.
    bool IsRedundantVolume(const LdmRecord& volume) const;
    LdmRecord* FindVolumeByObjectId(uint32_t objectId) const;
    LdmRecord* FindVolumeByGuid(const std::array<uint8_t, 16>& guid) const;
    const std::array<uint8_t, 16>& GetVolumeGuid(const LdmRecord& volume) const;
    // The group's GUID text as a GUID; false (and a zero GUID) when the
    // text is not one.
    bool GetGroupGuid(Common::Guid& out) const;
    void GetName(std::string& out) const;
    // The group's volume object of that RID.
    LdmVolume* FindLdmVolumeByRid(uint64_t rid) const;
    // Takes the volume object of `volume` out of the group's list (the
    // computer's list keeps it).
    void UnlistLdmVolume(const LdmRecord& volume);
    // The volume object of `volume`, when it has one, reads the records again.
    void RefreshLdmVolume(const LdmRecord& volume);
    // The stripe size of the volume's first plex; 0 without a plex.
    uint64_t FirstPlexStripeSize(const LdmRecord& volume) const;

    // ---- mirrors and RAID-5 columns (ldm_redundancy.cpp) ----
    // The plex of `volume` whose name ends in "-<index>", or nullptr.
    LdmRecord* FindPlexByIndex(const LdmRecord& volume, uint32_t index) const;
    // The highest VolOff + Size of the plex's sub-disks: a column's length.
    static uint64_t PlexExtent(const LdmRecord& plex);
    // Takes `plex` and its sub-disks out of a mirrored or RAID 0+1 volume.
    Common::Error RemoveMirror(LdmRecord& volume, LdmRecord& plex);
    // A new plex for a simple, spanned, mirrored or RAID 0+1 volume on the
    // requested disks (disk and count used; one column per request for
    // RAID 0+1).  The new plex holds no data yet: it is marked for
    // resynchronisation (PlxFlags 0x2) and stays out of reads until a
    // reactivation has copied a healthy plex onto it.
    Common::Error AddMirror(LdmRecord& volume, const std::vector<LdmSpaceRequest>& requests);
    // Moves column `column` of a RAID-5 volume onto the disk of `diskRid`.
    // The new sub-disks are marked for rebuilding (Flags 0x8) and stay out
    // of reads (the column is rebuilt from parity) until a reactivation.
    Common::Error ReplaceRAID5Column(LdmRecord& volume, uint32_t column, uint64_t diskRid);
    // Brings a volume back to health: checks its disks, lets `synchronize`
    // bring marked plexes and columns in line with the healthy ones (an
    // empty one changes no data), then clears the marks.  A failure of
    // `synchronize` keeps the marks and is returned.
    using VolumeSynchronizer = std::function<Common::Error(LdmVolume& volume)>;
    Common::Error ReactivateVolume(LdmRecord& volume, const VolumeSynchronizer& synchronize);
    // The sub-disks (by RID) of redundant `volume` missed a write that the
    // volume took without them: a mirror's plex is marked for
    // resynchronisation, a parity column's sub-disk for its rebuild, and the
    // group is stored, so that reads leave them out from now on, after a new
    // scan too.  A disk that refuses the store keeps its older database
    // (the next scan finds it stalled) while the others take the new one;
    // a store that no disk takes is the result.
    Common::Error MarkStaleMembers(LdmRecord& volume, const std::vector<uint64_t>& subDiskRids);

    // ---- disks leaving, stalled disks coming back (ldm_disk_removal.cpp) ----
    // Takes a sub-disk out of the group; its disk's free space is computed
    // again when the disk is dynamic or stalled.
    void DropSubDisk(LdmRecord& subdisk);
    // DeleteVolume with option bits: 0x04 first reactivates the stalled
    // disks of the volume (a failure is logged and the volume stays).
    void DeleteVolume(LdmRecord& volume, uint32_t options);
    // One item per sub-disk, plexes in order: with `count` 0 only the count
    // needed is returned in `count`; a smaller `count` gets the count needed
    // and 0x10900B; a sub-disk whose disk the group lacks gives 0x109002
    // (after every item is filled, that one as on an absent disk).
    Common::Error GetVolumeLayout(const LdmRecord& volume, LdmLayoutItem* items, uint32_t& count) const;
    // Takes the disk of disk record `diskRid` out of every volume: simple,
    // spanned and striped volumes on it are deleted, a RAID-5 volume loses
    // that column (deleted when more than one column is gone), a mirror the
    // plexes on it (deleted when none is left).  Nothing is stored.
    void RemoveDiskFromVolumes(uint64_t diskRid);
    // Takes the disk record `rid` out of the group and frees it; 0x10900C
    // when the group has no such disk record.
    Common::Error RemoveDiskRecord(uint64_t rid);
    // `disk` leaves the group's disk list; a primary disk hands the role to
    // the next dynamic member (none: the group has no primary).
    void LeaveDiskList(LdmDisk& disk);
    // LeaveDiskList, and the disk becomes basic, without group or RID.
    void DetachDisk(LdmDisk& disk);
    // A stalled disk becomes dynamic again: the parts of redundant volumes
    // on it are marked as stale first (the plex of a mirror for
    // resynchronisation, the sub-disk of a RAID-5 column for its rebuild),
    // since they may have missed writes while the disk was away.
    void ReactivateDisk(LdmDisk& disk);
    // ReactivateDisk for every stalled disk under `volume`.
    Common::Error ReactivateVolumeDisks(LdmRecord& volume);
    // ReactivateDisk for every stalled disk the requests name: an empty list
    // gives 0x109009, a RID without a disk 0x10900C.
    Common::Error ReactivateStalledDisks(const std::vector<LdmSpaceRequest>& requests);

    // ---- converting disks (ldm_convert.cpp) ----
    // Refuses (0x10901B) a layout where a partition ends beyond the private
    // start, covers sector 6 (a PRIVHEAD copy) or starts below the public
    // start (only a leading OEM partition may).
    static Common::Error CheckMbrConversion(const std::vector<LdmMbrPartition>& partitions, uint64_t privateStart,
                                            uint64_t publicStart, bool leadingOem);
    // A simple volume of one sub-disk over [start, start + size) of `disk`.
    Common::Error CreateVolumeStrictlyByPartition(LdmDisk& disk, uint64_t start, uint64_t size, uint32_t partType,
                                                  bool active);
    // "Disk<n>" with the lowest n no record of the group uses.
    void NameDiskRecord(LdmRecord& record);
    // Makes basic MBR disk `disk` a member of this group: a private region
    // of 2048 sectors ending with the disk's last whole track, a disk
    // record, a simple volume per ordinary partition, the group stored,
    // then the partitions retyped to 0x42 and the free space covered by
    // 0x42 partitions through the disk's MBR driver.  Every refusal comes
    // before the first write.
    Common::Error ConvertMbrDisk(LdmDisk& disk, PSDriverFactory& factory);
    // The GPT form: the private region in the last 2048 sectors of the MS
    // reserved partition (of at least 2304 sectors; or an LDM metadata
    // partition's), the reserved partition shrunk for the metadata
    // partition, each data partition behind it a simple volume, and LDM
    // data partitions over the free space once the group is stored.  A
    // disk without a reserved partition gives 0x10901C, one too small, or a
    // data partition before the public region, 0x10901B; before any write.
    Common::Error ConvertGptDisk(LdmDisk& disk, PSDriverFactory& factory);
    // The new database of `disk` (its private region, its disk record, a
    // simple volume per partition of `volumes`), stored with the group.
    // Every sector goes through `writes`, which the caller undoes when
    // the conversion cannot finish.
    Common::Error CreateDatabase(LdmDisk& disk, bool gpt, uint64_t privateStart, uint64_t publicStart,
                                 uint64_t publicLength, const std::vector<LdmMbrPartition>& volumes,
                                 LdmSectorWrites& writes);
    // Takes an empty dynamic MBR disk out of the group: its disk record
    // goes (the group stored), its 0x42 partitions are deleted and its
    // PRIVHEAD sectors cleared; other partitions stay.  A disk that holds a
    // sub-disk gives 0x10901D; every failure is returned.
    Common::Error ConvertDiskToBasic(LdmDisk& disk, PSDriverFactory& factory);

    // The lower-layer portion id of the 0x42 partition that holds exactly
    // the first sub-disk of `volume` (a retained volume), or 0.
    uint32_t FindPartitionOfVolume(const LdmRecord& volume) const;
    // Gives the new simple volume `volume` on `disk` a 0x42 partition of
    // its own: the 0x42 partitions no other volume retains go, the new one
    // is made (the records follow where the driver places it), the free
    // space is covered by primary 0x42 partitions and the table committed.
    Common::Error RetainPartition(LdmRecord& volume, LdmDisk& disk, PSDriverFactory& factory, bool primary,
                                  bool active);

    // ---- the disk service's way (vds_operations_*.cpp) ----
    // A volume of `type` over the entries' disks (RIDs) and sizes made by
    // the service; the group is read again from its disks and the new
    // volume record's object id is the result.  Types 1 and 8 are refused
    // before the service is called.
    Common::Error VdsCreateVolume(uint32_t type, const LdmOpRequests& entries, uint32_t& newObjectId);
    // A drive letter ("E", "E:", "E:\") or mount path for the volume.
    Common::Error VdsAddAccessPath(const LdmRecord& volume, const std::string& path);
    // Moves a basic disk into this group's pack.
    Common::Error VdsAddDiskToGroup(const LdmDisk& disk);

    // ---- storing the database (ldm_store.cpp) ----
    // The headers of a new database on `disk` (its extents set): PRIVHEAD
    // copies, TOCBLOCKs, KLOG, VMDB and empty slots, written through
    // `writes`.  The group's first disk becomes its primary.  The first
    // failed write is the result; nothing after it is written.
    Common::Error WritePrivateRegion(LdmDisk& disk, LdmSectorWrites& writes);
    // Slot n of a disk lies in sector (config start + n / 4) at byte
    // (n % 4) * 128; slots 4 to the VMDB's bound that lie inside the disk's
    // config area are valid.
    Common::Error ReadVBLK(uint32_t slot, uint8_t* block);
    Common::Error WriteVBLK(uint32_t slot, const uint8_t* block, LdmDisk& disk);
    // The slot of block `blockNumber` of record group `groupNumber` on the
    // primary disk, or 0xFFFFFFFF.
    uint32_t FindBlockSlot(uint32_t groupNumber, uint32_t blockNumber);
    // Packs every record into the primary disk's slots and updates its
    // headers.  The VMDB is marked inconsistent before the first slot is
    // written and made consistent, with the new counts and timestamp, last.
    // A store that needs more slots than every disk of the group has is
    // refused before anything is written; one that meets a failed read,
    // write or flush puts back what it wrote: the disk keeps its old
    // database, and the failure is the result.
    Common::Error PackAndStoreDB();
    // Copies the primary disk's config area and VMDB to `target` (the VMDB
    // last) and updates its headers; a failure puts the target back as it
    // was and is the result.
    Common::Error ReplicateDB(LdmDisk& target);
    // PackAndStoreDB, then the copy to every other dynamic disk, as one
    // change: the first failed read, write or flush on any disk ends it,
    // every sector written on every disk is put back, and the failure is the
    // result.  Disks that are not dynamic (stalled, missing, foreign) keep
    // their database.
    Common::Error StoreDatabase();
    // The same with the writes recorded in `writes` and left there: on a
    // failure nothing is put back here, the caller undoes (a conversion
    // undoes the store too when its partition table cannot be written).
    Common::Error StoreDatabase(LdmSectorWrites& writes);
    // 0x109002 while the scan could not read the group's database whole:
    // a store would drop the records it lost, so every change is refused
    // until the database is mended.
    Common::Error CheckDatabaseWhole() const;

    LdmComputer* computer;
    std::vector<LdmDisk*> disks;          // members, newest first
    std::vector<LdmVolume*> volumes;      // newest first
    std::string hostGuid, groupGuid, groupName;
    uint32_t ordinal = 0;
    LdmDisk* primary = nullptr;
    uint64_t timestamp = 0;
    std::array<uint8_t, 528> vmdb{};
    uint32_t dirtyRegionMark = 0;
    std::vector<std::unique_ptr<LdmRecord>> records;   // newest first
    uint64_t nextCommitId = 0;
    uint64_t nextRid = 0;
    bool root = false;                    // one of the machine's own groups
    LdmDgAccess* copy = nullptr;          // set while the computer is copied
    std::array<uint8_t, 512> ioBuffer{};  // the slot reads and writes
    std::vector<std::unique_ptr<LdmRecord>> saved;   // copies a raw change may put back
    std::array<uint8_t, 16> vdsPackId{};  // the service's pack id once bound; zero otherwise
    // Records of the primary disk's database the last scan could not read
    // whole (a torn or unreadable slot), when no other disk held the same
    // database whole.
    uint32_t damagedRecords = 0;

private:
    // Reads `disk`'s VMDB into the group's image (with the next commit id
    // and dirty region mark it gives) and the records of its config area
    // into `read`, counting in `damaged` what could not be read whole; false
    // when the disk has no config area to read.
    bool ReadRecordsOf(LdmDisk& disk, std::vector<std::unique_ptr<LdmRecord>>& read, uint32_t& damaged);
    // Takes the records read from the disk into the group (see ScanDiskGroup).
    void MergeRecords(std::vector<std::unique_ptr<LdmRecord>> read);
    // Takes `amount` sectors of the request's disk (within its window) for
    // `plex` in new sub-disks of `column`, `offset` running on; `simple`
    // for a simple volume's creation, which logs its failures in its own words.
    Common::Error AllocateOnDisk(LdmRecord& plex, const LdmSpaceRequest& request, uint64_t amount, uint64_t& offset,
                                 uint32_t column, bool simple = false);
    // Covers the free space of `disk` from sector `from` on with 0x42
    // partitions through `driver` (primary ones, then logical ones when
    // `logicalToo`); gaps the driver cannot cover stay free.
    Common::Error CoverFreeSpace(PSDriver& driver, LdmDisk& disk, uint64_t from, bool logicalToo);
    // The model's copy of the layer below takes the driver's portions of
    // `disk`; the disk's free space is computed again.
    void FollowLowerLayer(PSDriver& driver, LdmDisk& disk);
    // `noSpace` is the log line of a failed allocation.
    Common::Error ExtendColumn(LdmRecord& plex, LdmRecord* last, const LdmSpaceRequest& request, uint64_t amount,
                               uint32_t column, bool windowsLayout, const char* noSpace);
};

class LdmComputer {
public:
    LdmComputer() = default;
    LdmComputer(const LdmComputer&) = delete;
    LdmComputer& operator=(const LdmComputer&) = delete;

    LdmDisk* AddDisk(std::unique_ptr<LdmDisk> disk);
    LdmDgAccess* AddGroup(std::unique_ptr<LdmDgAccess> group);
    LdmVolume* AddVolume(std::unique_ptr<LdmVolume> volume);
    // Takes a disk of the model, made dynamic outside the model, into its
    // group (found, or founded from the disk's PRIVHEAD with ordinal 1) and
    // reads the group's database.  A disk that is not dynamic joins no
    // group (nullptr); one whose PRIVHEAD cannot be read as such gets
    // state 8 (database corrupted).
    LdmDgAccess* JoinDisk(LdmDisk& disk);
    // The first volume object of that group and record, or nullptr; removing
    // takes it out of the list only.
    LdmVolume* FindLdmVolume(const LdmRecord* record, const LdmDgAccess* group) const;
    void RemoveLdmVolume(const LdmRecord* record, const LdmDgAccess* group);
    // A deep copy; its disk, group and volume lists run in the opposite
    // order of this computer's.
    std::unique_ptr<LdmComputer> Copy();
    void Clear();
    void LogVolumes() const;

    // The machine's own groups: every group when the platform says so,
    // otherwise those the primary-group registry values name.  Flags set
    // earlier stay set.
    void MarkRootGroups();
    void MarkAllGroupsRoot();
    // The primary group's name and id text; false when either is missing.
    bool ReadPrimaryDiskGroup(std::string& name, std::string& id) const;

    // Lookups; each gives nullptr when nothing matches.
    LdmDgAccess* FindGroupForDisk(const LdmDisk& disk) const;
    LdmDgAccess* FindFirstRootGroup() const;
    LdmDgAccess* FindGroupByGuid(const Common::Guid& guid) const;
    LdmDisk* FindDiskByEngineId(uint32_t diskId) const;
    bool IsGroupListEmpty() const { return groups.empty(); }

    // Requests 11, or 33 and 34 with `encapsulate`, for `disk` into the
    // group of id `groupId` (0: a new group).
    Common::Error WinConvertDiskToDynamic(LdmDisk& disk, bool encapsulate, uint64_t groupId);
    // The disk with encapsulation into a new group; no synchronisation.
    Common::Error WinEncapsulateDisk(LdmDisk& disk);
    // The computer's disks the service lists get their in-service mark.
    void MarkServiceDisks();

    // Binds the model's disks, groups and volumes to the Virtual Disk
    // Service through `vds`: without a connection, or with one that did not
    // reach the service, an error (and the model stays unbound).
    Common::Error BindVds();

    // The service's way: a disk (by its service id) into a pack; a new
    // dynamic group (pack) made with the disk; the service asked to look at
    // the disks again and the model bound anew.
    Common::Error VdsMigrateDisk(const std::array<uint8_t, 16>& diskId, const std::array<uint8_t, 16>& packId);
    Common::Error VdsCreateGroupWithDisk(const LdmDisk& disk);
    Common::Error VdsRefresh();

    std::vector<LdmDisk*> disks;          // newest first
    std::vector<LdmDgAccess*> groups;     // newest first
    std::vector<LdmVolume*> volumes;      // newest first
    uint32_t volumeCounter = 0;
    std::string hostGuid;                 // the first group's host
    Layer lowerLayer;                     // copies of the layer below
    VdsConnection* vds = nullptr;         // the process's connection once the VDS way is tried; not owned

private:
    std::vector<std::unique_ptr<LdmDisk>> ownedDisks_;
    std::vector<std::unique_ptr<LdmDgAccess>> ownedGroups_;
    std::vector<std::unique_ptr<LdmVolume>> ownedVolumes_;
};

// The records of a config area read into memory (slot n at byte n * 128;
// `readable` tells per sector whether it could be read), assembled from
// their blocks, newest first.  Slots 4 to `lastSlot` inside the area are
// scanned; `dirtyRegionMark` becomes the highest slot in use.  A record
// whose blocks are not all there is dropped; a later record with the RID of
// an earlier one replaces it.  `damaged` (when given) counts what could not
// be read whole: records dropped, blocks without the first block of their
// record, sectors that could not be read.
std::vector<std::unique_ptr<LdmRecord>> LdmAssembleRecords(const std::vector<uint8_t>& area,
                                                           const std::vector<bool>& readable, uint64_t lastSlot,
                                                           uint32_t& dirtyRegionMark, uint32_t* damaged = nullptr);

// The start-up scan: one LdmDisk per engine disk with 512-byte sectors, the
// dynamic ones sorted into groups, each group's database read.  Always
// succeeds; what failed shows as disk types.
Common::Error LdmStartInit(const DiskMap& disks, LdmComputer& computer);

// Where the primary-group values come from: the registry on Windows; none
// natively unless a test sets a reader.  Passing nullptr restores the default.
using LdmPrimaryGroupReader = bool (*)(std::string& name, std::string& id);
void SetLdmPrimaryGroupReader(LdmPrimaryGroupReader reader);

// The dynamic-disk flags of a running Windows, from its version kind,
// product kind and service-pack word as the system description gives them
// (the 32-bit and 64-bit systems number their kinds differently).
uint32_t LdmPlatformX86Flags(uint32_t versionKind, uint32_t productKind, uint32_t servicePack);
uint32_t LdmPlatformAmd64Flags(uint32_t versionKind, uint32_t productKind);

}  // namespace Fdisk
