// The snapshot's records and the offline objects that read them.
#define WZT_SOURCE_ID 0x0A110301

#include "os_inspection/offline_snapshot.h"

#include <utility>
#include <vector>

#include "file/file_object.h"

namespace qzv {

namespace {

struct computer_record;
struct disk_record;

// Copies of a partition's values, taken so that they can still be read after the layout has
// changed. `numbers` has one entry for each numbering scheme from 0 to 2.
struct partition_record {
    uint64_t start = 0, size = 0;
    int numbers[3] = {};
    std::unique_ptr<partition_identifier> id;
    Guid16 guid{};
    std::string serial;
    // Points back to the owner. Records are held through unique_ptr, so their addresses stay the
    // same while the vectors around them grow.
    const disk_record* disk = nullptr;
};

struct disk_record {
    uint64_t sectors = 0;
    uint32_t bios = 0;
    // 0 for a disk of a computer that is not local; the offline object then asks `source`.
    uint32_t signature = 0;
    uint32_t sectorSize = 0;
    std::unique_ptr<disk_identifier> id;
    std::unique_ptr<pit_identifier> pit;
    const computer_record* computer = nullptr;
    std::vector<std::unique_ptr<partition_record>> partitions;
    // For a disk of a computer that is not local: the live disk, asked for
    // its signature when the offline object is asked.
    std::unique_ptr<disk_info> source;
};

using computer_list = std::vector<std::unique_ptr<computer_record>>;

struct computer_record {
    bool local = false, archive = false, emulated = false;
    std::unique_ptr<computer_identifier> id;
    // A plain pointer, because a shared one would make the list keep itself alive.
    const computer_list* owner = nullptr;
    std::vector<std::unique_ptr<disk_record>> disks;
};

// The process-wide slot for the latest snapshot. It is allocated once and not deleted, so it can
// still be used while static objects are destroyed at exit, and it holds a list, if only an empty
// one, from its first use on.
std::shared_ptr<computer_list>& Snapshot() {
    static std::shared_ptr<computer_list>* snapshot = new std::shared_ptr<computer_list>(std::make_shared<computer_list>());
    return *snapshot;
}

// The answer to requests that need a real device or path. The site number, 1 to 4, tells which
// method refused.
Common::Error Unsupported(uint32_t site) {
    return Common::Error(site, uint32_t(WZT_SOURCE_ID), kErrorUnsupported, "Unsupported");
}

// One iterator for all three levels: it walks a vector of records and wraps the current one in a
// new offline object. It refers to the vector without copying or owning it, so the record list has
// to outlive the iterator.
template <typename Record, typename Object, typename Interface>
class offline_iterator : public Interface {
public:
    explicit offline_iterator(const std::vector<std::unique_ptr<Record>>& records) : records_(records) {}
    bool IsValid() const override { return position_ < records_.size(); }
    void Next() override {
        // Stays at the end once there, so extra calls are harmless and Get keeps returning null.
        if (IsValid()) ++position_;
    }
    // The return type is taken from the interface's own Get. It must match exactly, since a
    // unique_ptr to a derived type is not accepted as an override's return type.
    auto Get() const -> decltype(std::declval<Interface>().Get()) override {
        if (!IsValid()) return nullptr;
        return std::make_unique<Object>(records_[position_].get());
    }

private:
    const std::vector<std::unique_ptr<Record>>& records_;
    size_t position_ = 0;
};

class offline_computer_info;
class offline_disk_info;

// A thin view of one record: copies and clones point to the same record and do not keep it alive.
// Only a workspace or the slot holds the list, so one of them must last as long as the views are
// used. What was not recorded is answered with 0, null or an empty text.
class offline_partition_info : public partition_info_base {
public:
    explicit offline_partition_info(const partition_record* record) : r_(record) {}
    uint64_t GetStart() const override { return r_->start; }
    uint64_t GetSize() const override { return r_->size; }
    // Schemes outside 0 to 2 give 0 instead of reading past the array.
    int GetNumber(int scheme) const override { return scheme >= 0 && scheme < 3 ? r_->numbers[scheme] : 0; }
    char GetDriveLetter(int) const override { return 0; }
    char GetCurrentDriveLetter() const override { return 0; }
    std::unique_ptr<disk_info> GetDisk() const override;
    std::unique_ptr<partition_info> Clone() const override { return std::make_unique<offline_partition_info>(r_); }
    Common::Error Io(uint32_t, uint64_t, void*, uint64_t) const override { return Unsupported(1); }
    uint32_t GetSectorsPerCluster() const override { return 0; }
    uint32_t GetSectorsPerFat() const override { return 0; }
    uint32_t GetFatCount() const override { return 0; }
    uint32_t GetRootEntries() const override { return 0; }
    uint32_t GetReservedSectors() const override { return 0; }
    int GetFileSystemKind() const override { return kFsNone; }
    uint8_t GetType() const override { return 0; }
    std::unique_ptr<rio_dir> GetRootDirectory() const override { return nullptr; }
    std::unique_ptr<partition_identifier> GetIdentifier() const override {
        // The caller gets its own copy, and the record keeps the identifier for later lookups.
        return r_->id ? r_->id->Clone() : nullptr;
    }
    // The origin is not recorded, so a snapshot partition can be matched by its own identifier but
    // not by what it was restored from.
    std::unique_ptr<partition_identifier> GetOriginIdentifier() const override { return nullptr; }
    Guid16 GetGuid() const override { return r_->guid; }
    std::string GetSerialNumber() const override { return r_->serial; }
    std::unique_ptr<Fdisk::SimpleDisk> CreateSimpleDisk() const override { return nullptr; }
    std::u16string GetPath() const override { return std::u16string(); }

private:
    const partition_record* r_;
};

using offline_partition_iterator = offline_iterator<partition_record, offline_partition_info, partition_iterator>;

class offline_disk_info : public disk_info_base {
public:
    explicit offline_disk_info(const disk_record* record) : r_(record) {}
    uint64_t GetSectorCount() const override { return r_->sectors; }
    uint8_t GetBiosNumber() const override { return uint8_t(r_->bios); }
    // A recorded signature is returned as it is, and a local disk's 0 stays 0. For a disk of
    // another computer the live disk is asked on each call, so the answer is that of the moment of
    // the call, not of the snapshot.
    uint32_t GetSignature() const override {
        if (r_->signature != 0 || r_->computer->local || !r_->source) return r_->signature;
        return r_->source->GetSignature();
    }
    std::unique_ptr<computer_info> GetComputer() const override;
    std::unique_ptr<partition_iterator> CreatePartitionIterator() const override {
        // The iterator refers to the record's vector, not to this object, so it stays usable after
        // the disk object is gone.
        return std::make_unique<offline_partition_iterator>(r_->partitions);
    }
    std::unique_ptr<disk_info> Clone() const override { return std::make_unique<offline_disk_info>(r_); }
    Common::Error Io(uint32_t, uint64_t, void*, uint64_t) const override { return Unsupported(2); }
    uint32_t GetSectorSize() const override { return r_->sectorSize; }
    Fdisk::ChsAddress GetGeometry() const override { return Fdisk::ChsAddress(); }
    Common::Error ApplyBiosNumber(const disk_info&, uint32_t, uint32_t) override { return Unsupported(3); }
    std::unique_ptr<volume_location> FindLocationAt(uint64_t) const override { return nullptr; }
    std::unique_ptr<disk_identifier> GetIdentifier() const override { return r_->id ? r_->id->Clone() : nullptr; }
    std::unique_ptr<disk_identifier> GetOriginIdentifier() const override { return nullptr; }
    std::unique_ptr<pit_identifier> GetPitIdentifier() const override { return r_->pit ? r_->pit->Clone() : nullptr; }
    std::unique_ptr<Fdisk::SimpleDisk> CreateSimpleDisk() const override { return nullptr; }
    std::u16string GetPath() const override { return std::u16string(); }

private:
    const disk_record* r_;
};

using offline_disk_iterator = offline_iterator<disk_record, offline_disk_info, disk_iterator>;

class offline_computer_info : public computer_info_base {
public:
    explicit offline_computer_info(const computer_record* record) : r_(record) {}
    std::unique_ptr<disk_iterator> CreateDiskIterator() const override {
        return std::make_unique<offline_disk_iterator>(r_->disks);
    }
    std::unique_ptr<computer_info> Clone() const override { return std::make_unique<offline_computer_info>(r_); }
    bool IsLocal() const override { return r_->local; }
    bool IsArchive() const override { return r_->archive; }
    bool IsEmulated() const override { return r_->emulated; }
    std::unique_ptr<partition_info> FindPartitionOfFile(file_object*) const override { return nullptr; }
    Common::Error ResolvePath(const std::u16string&, std::unique_ptr<partition_info>&,
                              std::unique_ptr<disk_info>&) const override {
        return Unsupported(4);
    }
    std::unique_ptr<volume_location> GetLocationOfFile(file_object*) const override { return nullptr; }
    std::unique_ptr<computer_identifier> GetIdentifier() const override {
        return r_->id ? r_->id->Clone() : nullptr;
    }

private:
    const computer_record* r_;
};

using offline_computer_iterator = offline_iterator<computer_record, offline_computer_info, computer_iterator>;

// Defined here because the body needs the complete disk class, which comes after the partition
// class. The computer getter below has the same reason. Both build a new view from the back
// pointer on each call.
std::unique_ptr<disk_info> offline_partition_info::GetDisk() const {
    return std::make_unique<offline_disk_info>(r_->disk);
}
std::unique_ptr<computer_info> offline_disk_info::GetComputer() const {
    return std::make_unique<offline_computer_info>(r_->computer);
}

// The entry point to the records and the object that keeps them alive. Clones share the list
// rather than copy it.
class offline_computers_workspace : public computers_workspace_base {
public:
    explicit offline_computers_workspace(std::shared_ptr<computer_list> list) : list_(std::move(list)) {}
    std::unique_ptr<computers_workspace> Clone() const override {
        return std::make_unique<offline_computers_workspace>(list_);
    }
    std::unique_ptr<computer_iterator> CreateComputerIterator() const override {
        return std::make_unique<offline_computer_iterator>(*list_);
    }
    bool HasMarks() const override { return false; }
    void Reserved8(uint32_t, uint32_t) override {}
    void SetBatchMode(bool) override {}

private:
    // The workspace only reads the list; the snapshot may be released while
    // it lives (it then lists what it held).
    std::shared_ptr<computer_list> list_;
};

// Copies everything at once, so the live partition object is not needed afterwards. `disk` must be
// the record that will own the result.
std::unique_ptr<partition_record> RecordPartition(const partition_info& source, const disk_record* disk) {
    auto record = std::make_unique<partition_record>();
    record->start = source.GetStart();
    record->size = source.GetSize();
    for (int scheme = 0; scheme < 3; ++scheme) record->numbers[scheme] = source.GetNumber(scheme);
    record->id = source.GetIdentifier();
    record->guid = source.GetGuid();
    record->serial = source.GetSerialNumber();
    record->disk = disk;
    return record;
}

std::unique_ptr<disk_record> RecordDisk(const disk_info& source, const computer_record* computer) {
    auto record = std::make_unique<disk_record>();
    record->sectors = source.GetSectorCount();
    record->bios = source.GetBiosNumber();
    // A local disk's signature has to be read now, because the change of layout that follows may
    // alter it.
    record->signature = computer->local ? source.GetSignature() : 0;
    record->sectorSize = source.GetSectorSize();
    record->id = source.GetIdentifier();
    record->pit = source.GetPitIdentifier();
    record->computer = computer;
    // A clone of its own, since the object passed in belongs to the caller's loop and is gone
    // after this disk.
    if (!computer->local) record->source = source.Clone();
    std::unique_ptr<partition_iterator> partitions = source.CreatePartitionIterator();
    for (; partitions && partitions->IsValid(); partitions->Next())
        if (std::unique_ptr<partition_info> partition = partitions->Get())
            record->partitions.push_back(RecordPartition(*partition, record.get()));
    return record;
}

}  // namespace

// Records the chosen computers with their disks and partitions, walking the workspace in its own
// order. Each call starts a new list and puts it in the slot; a workspace from an earlier call
// keeps its own reference and goes on showing the older records.
std::unique_ptr<computers_workspace> snapshot_computers_workspace(
    const computers_workspace& source, const std::vector<std::unique_ptr<computer_identifier>>& computers,
    const std::vector<std::unique_ptr<pit_identifier>>& points) {
    auto list = std::make_shared<computer_list>();
    Snapshot() = list;
    std::unique_ptr<computer_iterator> it = source.CreateComputerIterator();
    for (; it && it->IsValid(); it->Next()) {
        std::unique_ptr<computer_info> computer = it->Get();
        // A computer that is not in `computers` is left out entirely, so an empty list of
        // identifiers gives an empty snapshot if nothing matches it.
        if (!computer || !computer_in_list(*computer, computers)) continue;
        auto record = std::make_unique<computer_record>();
        record->local = computer->IsLocal();
        record->archive = computer->IsArchive();
        record->emulated = computer->IsEmulated();
        record->id = computer->GetIdentifier();
        record->owner = list.get();
        std::unique_ptr<disk_iterator> disks = computer->CreateDiskIterator();
        for (; disks && disks->IsValid(); disks->Next()) {
            std::unique_ptr<disk_info> disk = disks->Get();
            if (!disk) continue;
            // An archive computer whose disks are all filtered out is still recorded, with no
            // disks. An empty `points` lets every disk through.
            if (record->archive && !points.empty() && !disk_in_pit_list(points, *disk)) continue;
            // The disk keeps a pointer to the computer's record. Moving the unique_ptr into the
            // list below does not move the record, so that pointer stays valid.
            record->disks.push_back(RecordDisk(*disk, record.get()));
        }
        list->push_back(std::move(record));
    }
    return std::make_unique<offline_computers_workspace>(list);
}

// Puts in an empty list rather than null, so the slot still holds a list. The old records are
// freed here only if no workspace shares them.
void release_offline_snapshot() { Snapshot() = std::make_shared<computer_list>(); }

}  // namespace qzv
