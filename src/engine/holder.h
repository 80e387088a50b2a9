// Holders: one region of a disk.  The base class is the free-space holder;
// `TableHolder` is one partition-table sector with its four entries and
// `PartitionHolder` one data partition.  A disk lists its holders in disk
// order; the table holders and partitions belong to the disk's table tree.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/intrusive_list.h"
#include "engine/mbr_records.h"

namespace Engine {

class Computer;
class Disk;
class PlainDisk;
class TableHolder;
class VolHandler;
struct PartitionRecordWithGroups;

enum HolderState : uint32_t {
    kHolderOverlaps = 0x1,
    kHolderReadError = 0x2,
    kHolderBadSignature = 0x4,
    kHolderWriteError = 0x8,
};

enum HolderLockState : uint32_t {
    kLockNone = 0,
    kLockTableOfDeleted = 1,  // an extended table that only holds marked partitions
    kLockDeleted = 2,         // a partition marked deleted
};

enum RestoreCode : uint32_t {
    kRestoreNone = 0,     // the type as on disk
    kRestoreHidden = 1,   // stored as 0xBB or with bit 0x10 added
    kRestoreZeroed = 2,   // stored as type 0 with start and count kept
};

constexpr uint8_t kNoLetter = 127;
constexpr uint32_t kUnnumbered = 0xFFFF;
constexpr int kViewCount = 9;
constexpr int kCurrentView = 8;

class Holder;

// One slot of a table holder.
struct TableEntry {
    MbrEntry raw{};                 // the type is the restored type
    uint32_t restoreCode = kRestoreNone;
    uint32_t reserved = 0;
    uint32_t linkState = 0;
    Holder* holder = nullptr;       // owned by the tree
    uint32_t readSize = 0;          // the count as read from disk
    uint32_t lastLogical = 0;       // MBR's extended entry: last sector of its logicals
    // Restore code 1 read from a 0xBB entry with its type in the info block
    // (rather than from bit 0x10): written back the same way.
    bool hiddenInBlock = false;

    bool Empty() const { return raw.type == 0; }
    void Clear() { *this = TableEntry(); }
};

// Where a partition's data lies.
struct VolumeLocation {
    uint32_t diskNumber = 0;
    uint32_t deviceNumber = 0;
    uint64_t firstSector = 0;
    uint64_t sectorCount = 0;
};

// Data the command interface attaches to a partition; deleted with it.
class UserHolderData {
public:
    virtual ~UserHolderData() = default;
    // The partition's volume was locked from the unlocked state.
    virtual void FirstLock() {}
    // The partition's volume returned to the unlocked state.
    virtual void LastRelease() {}
    // A copy for a prepared change of the partition, or for a holder that
    // keeps the data apart; none when the data cannot be copied.
    virtual UserHolderData* Clone() const = 0;
    // The partition holds a FAT12 file system: its FAT type is 0x01, not
    // the form by size.
    virtual bool MarksFat12() const { return false; }
};

class Holder {
public:
    // A region of `disk`; the entry at `index` of `parent` describes it.
    Holder(Disk* disk, uint64_t start, uint64_t length, uint8_t index, TableHolder* parent);
    // The plain copy: every field; the volume handler with a reference of
    // its own, so both holders may release theirs.
    Holder(const Holder& other);
    Holder& operator=(const Holder&) = delete;
    virtual ~Holder();

    // A free-space holder over the same range (the free-region lists).
    static Holder* FreeSpaceCopy(const Holder& other);

    virtual uint32_t GetId() const { return 0; }
    virtual bool IsFreeSpace() const { return true; }
    virtual bool IsPartition() const { return false; }
    virtual bool IsTable() const { return false; }
    virtual Holder* Clone() const { return nullptr; }
    virtual void ResetViews() {}
    virtual uint8_t GetViewLetter(int /*view*/) const { return ' '; }
    virtual uint32_t GetNumber(int /*scheme*/) const { return 0; }
    // The partition record of a volume that describes itself by one (a
    // dynamic volume); false for every other holder.
    virtual bool GetPartitionRecord(PartitionRecordWithGroups& /*out*/) const { return false; }
    // Saves (false) or puts back (true) what a rebuild of the pseudo-disk's
    // lists must not lose; only the platform's volume holders keep anything.
    virtual void KeepState(bool /*restore*/) {}
    // The kind word of the volume information of a platform volume holder
    // (8 dynamic-disk volume, 64 Linux LVM, 32 Linux software RAID, 0
    // other) and its volume GUID (false: none).
    virtual uint32_t GetVolumeInfoKind() const { return 0; }
    virtual bool GetVolumeGuid(uint8_t (&/*guid*/)[16]) const { return false; }
    // True for the holders that stand for a volume rather than a region of
    // a disk: the platform's volumes and a disk group's free space.
    virtual bool IsVolumeHolder() const { return false; }

    // True for an entry of the top-level table.  Holders outside every
    // table (the engine core's volumes) answer for themselves.
    virtual bool IsPrimary() const;
    virtual bool IsActive() const;
    virtual uint8_t GetType() const;
    uint32_t GetRestoreCode() const;
    // This holder's entry in its parent table; null without a parent.
    TableEntry* Entry() const;
    Computer* GetComputer() const;
    uint64_t LastSector() const { return start + length - 1; }

    // Releases the present handler and stores `handler` (the caller's
    // reference passes to the holder); tells the handler its id.
    void AttachVolume(VolHandler* handler);
    void DetachVolume() { AttachVolume(nullptr); }
    VolHandler* GetVolume() const { return handler_; }

    ListLinks<Holder> links;        // the disk's holder list
    ListLinks<Holder> regionLinks;  // the disk's free-region list
    uint64_t start = 0;
    uint64_t length = 0;
    uint8_t index = 0;
    TableHolder* parent = nullptr;
    uint32_t clientWord = 0;
    Disk* disk = nullptr;
    uint32_t stateFlags = 0;
    Holder* orderLink = nullptr;
    uint32_t sequence = 0;
    uint32_t lockState = kLockNone;
    uint8_t mark = 0;
    uint8_t stale = 0;

private:
    VolHandler* handler_ = nullptr;
};

using HolderList = IntrusiveList<Holder, &Holder::links>;
using RegionList = IntrusiveList<Holder, &Holder::regionLinks>;

class TableHolder : public Holder {
public:
    TableHolder(Disk* disk, uint64_t start, uint8_t index, TableHolder* parent);
    // A copy for `target`: entries copied without their holders.
    TableHolder(const TableHolder& other, Disk* target);
    ~TableHolder() override = default;

    bool IsFreeSpace() const override { return false; }
    bool IsTable() const override { return true; }
    uint32_t GetNumber(int scheme) const override;
    bool IsRoot() const { return parent == nullptr; }

    TableEntry entries[4];
    bool entriesValid = false;
    bool modified = false;
    uint8_t* renderBuffer = nullptr;  // 512 bytes; the next write goes here instead
};

class PartitionHolder : public Holder {
public:
    PartitionHolder(Disk* disk, uint64_t start, uint64_t count, uint8_t index, TableHolder* parent,
                    uint32_t id);
    // A copy for `target` (tree copies): on the same disk it keeps the id,
    // the file-system code and the handler, elsewhere it gets a new id.
    PartitionHolder(const PartitionHolder& other, Disk* target, TableHolder* parent);
    ~PartitionHolder() override;

    uint32_t GetId() const override { return id_; }
    void SetId(uint32_t id);
    bool IsFreeSpace() const override { return false; }
    bool IsPartition() const override { return true; }
    Holder* Clone() const override;
    void ResetViews() override;
    uint8_t GetViewLetter(int view) const override;
    uint32_t GetViewValue(int view) const;
    void SetViewLetter(int view, uint8_t letter, uint32_t value);
    // Takes the counter's letter for the view unless it passed the view's
    // last letter ('X' for view 0, 'Z' for others); else the view gets none.
    void AssignViewLetter(int view, uint8_t& counter, uint32_t value);
    uint32_t GetNumber(int scheme) const override { return scheme >= 0 && scheme < 3 ? numbers_[scheme] : 0; }
    void SetNumber(int scheme, uint32_t value) { if (scheme >= 0 && scheme < 3) numbers_[scheme] = value; }
    void NumberFromCounter(int scheme, uint32_t* counters);
    uint8_t GetLetter() const { return viewLetters_[kCurrentView]; }
    void SetLetter(uint8_t letter);
    const std::vector<VolumeLocation>& GetLocations() const { return locations_; }
    void SetLocations(std::vector<VolumeLocation> locations) { locations_ = std::move(locations); }

    uint8_t savedLetter = 0;
    uint8_t flagByte = 0;
    uint32_t fileSystemCode = 0;
    UserHolderData* userData = nullptr;  // owned

private:
    int ResolveView(int view) const;
    void FinishConstruction();

    uint8_t viewLetters_[kViewCount];
    uint32_t viewValues_[kViewCount];
    uint32_t numbers_[3];
    std::vector<VolumeLocation> locations_;
    uint32_t id_ = 0;
};

// The user data of a partition holder; null for other holders.
UserHolderData* GetUserData(const Holder* holder);

// Whether two ranges share a sector (last sectors in 64-bit arithmetic).
bool RangesOverlap(uint64_t start1, uint64_t length1, uint64_t start2, uint64_t length2);

}  // namespace Engine
