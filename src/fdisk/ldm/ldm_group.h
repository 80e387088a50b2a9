// The dynamic-disk model of one machine: its disks, their disk groups with
// each group's database records, and one volume object per volume record;
// the queries every user of the model shares, and the start-up scan that
// fills it from the disks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/guid.h"
#include "fdisk/driver.h"
#include "fdisk/ldm/ldm_disk.h"
#include "fdisk/ldm/ldm_record.h"

namespace Fdisk {

class LdmComputer;
class LdmDgAccess;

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

    // Reads the group's database from its primary disk (see the scan).
    void ScanDiskGroup();

    // A copy owned by `target`: identity, database state and records (tree
    // links rebuilt among the copies, the list in reverse order), with the
    // target's disks of the same identity as members.  The source remembers
    // the copy in `copy`.
    static std::unique_ptr<LdmDgAccess> CopyGroup(LdmDgAccess& source, LdmComputer& target);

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
};

class LdmComputer {
public:
    LdmComputer() = default;
    LdmComputer(const LdmComputer&) = delete;
    LdmComputer& operator=(const LdmComputer&) = delete;

    LdmDisk* AddDisk(std::unique_ptr<LdmDisk> disk);
    LdmDgAccess* AddGroup(std::unique_ptr<LdmDgAccess> group);
    LdmVolume* AddVolume(std::unique_ptr<LdmVolume> volume);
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

    std::vector<LdmDisk*> disks;          // newest first
    std::vector<LdmDgAccess*> groups;     // newest first
    std::vector<LdmVolume*> volumes;      // newest first
    uint32_t volumeCounter = 0;
    std::string hostGuid;                 // the first group's host
    Layer lowerLayer;                     // copies of the layer below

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
// an earlier one replaces it.
std::vector<std::unique_ptr<LdmRecord>> LdmAssembleRecords(const std::vector<uint8_t>& area,
                                                           const std::vector<bool>& readable, uint64_t lastSlot,
                                                           uint32_t& dirtyRegionMark);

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
