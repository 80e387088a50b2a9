// The inspection interfaces over the test machine's records.
#include "fake_model.h"

#include <cctype>

// Each computer, disk and partition object holds a shared pointer to one FakeMachine plus indices
// into its vectors, and looks up its record again when a call needs it. A test can therefore
// change a record and see the change through objects made earlier, but removing or reordering
// elements makes held indices name another record or run past the end. Callers walk down from a
// workspace through iterators, which build their objects with the Make functions, and climb back
// with GetDisk and GetComputer. Transfers made through a disk or partition object end at the
// device in the disk record and are counted in ioCount.
#define WZT_SOURCE_ID 0x0A11FF01

namespace OsInspectionTest {
namespace {

using qzv::Guid16;

// A window of a sector device: `count` sectors from `first`.
class RangeDisk : public Fdisk::SimpleDisk {
public:
    // The pointer and range are copied, so the window outlives the object that made it and does
    // not follow later changes to the record.
    RangeDisk(Fdisk::SimpleDisk* device, uint64_t first, uint64_t count) : device_(device), first_(first), count_(count) {}
    uint32_t GetSectorSize() const override { return device_->GetSectorSize(); }
    // An empty window answers 0, just as a one-sector window does, because count_ - 1 would wrap;
    // Io still refuses to move even one sector on it.
    uint64_t GetLastSector() const override { return count_ ? count_ - 1 : 0; }
    Fdisk::ChsAddress GetGeometry() const override { return device_->GetGeometry(); }
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        // Testing sector first keeps count_ - sector from wrapping, and no sum is formed that
        // could overflow. With count_ 100, sector 98 takes a count of 2 but not 3; sector 100
        // passes only with a count of 0.
        if (sector > count_ || count > count_ - sector) return Common::Error(WZT_SITE(1), 0x100404);
        return device_->Io(operation, first_ + sector, buffer, count);
    }

private:
    // Borrowed from the disk record, which does not own it either; the test must keep the device
    // alive while a window is in use.
    Fdisk::SimpleDisk* device_;
    uint64_t first_, count_;
};

// One partition, found by computer, disk and partition index. Sector numbers given to it are
// relative to the partition's start.
class Partition : public qzv::partition_info_base {
public:
    Partition(std::shared_ptr<FakeMachine> m, size_t c, size_t d, size_t p) : m_(std::move(m)), c_(c), d_(d), p_(p) {}
    // The indices are not checked, so the record must still exist whenever a method is called.
    const FakePartition& P() const { return m_->computers[c_].disks[d_].partitions[p_]; }
    const FakeDisk& D() const { return m_->computers[c_].disks[d_]; }

    uint64_t GetStart() const override { return P().start; }
    uint64_t GetSize() const override { return P().size; }
    // A scheme outside 0 to 2 answers 0, the same value as a record whose number was never set.
    int GetNumber(int scheme) const override { return scheme >= 0 && scheme < 3 ? P().numbers[scheme] : 0; }
    char GetDriveLetter(int view) const override { return view >= 0 && view < 9 ? P().letters[view] : 0; }
    char GetCurrentDriveLetter() const override { return P().currentLetter; }
    std::unique_ptr<qzv::disk_info> GetDisk() const override { return MakeDisk(m_, c_, d_); }
    std::unique_ptr<qzv::partition_info> Clone() const override { return std::make_unique<Partition>(m_, c_, d_, p_); }
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) const override {
        // Counted before the checks, so refused transfers count too. Transfers through a disk from
        // CreateSimpleDisk go straight to the device and are not counted.
        ++m_->ioCount;
        if (!D().device) return Common::Error(WZT_SITE(2), qzv::kErrorPartitionIo, "no device");
        // The same overflow-proof test as in RangeDisk, made before the start is added. A
        // partition at 63 with size 100 maps its sector 99 to device sector 162 and refuses sector
        // 100 for any count above 0.
        if (sector > P().size || count > P().size - sector) return Common::Error(WZT_SITE(3), 0x100404);
        return D().device->Io(operation, P().start + sector, buffer, count);
    }
    uint32_t GetSectorsPerCluster() const override { return P().sectorsPerCluster; }
    uint32_t GetSectorsPerFat() const override { return P().sectorsPerFat; }
    uint32_t GetFatCount() const override { return P().fatCount; }
    uint32_t GetRootEntries() const override { return P().rootEntries; }
    uint32_t GetReservedSectors() const override { return P().reservedSectors; }
    int GetFileSystemKind() const override { return P().fileSystem; }
    uint8_t GetType() const override { return P().type; }
    // Calling an empty std::function would throw, so a record without an opener gives a null
    // folder instead.
    std::unique_ptr<rio_dir> GetRootDirectory() const override { return P().openRoot ? P().openRoot() : nullptr; }
    std::unique_ptr<qzv::partition_identifier> GetIdentifier() const override {
        return std::make_unique<qzv::da1_partition_identifier>(P().id);
    }
    std::unique_ptr<qzv::partition_identifier> GetOriginIdentifier() const override {
        // An id of 0 means no origin, which callers see as a null pointer rather than an
        // identifier holding 0.
        if (!P().originId) return nullptr;
        return std::make_unique<qzv::da1_partition_identifier>(P().originId);
    }
    Guid16 GetGuid() const override { return P().guid; }
    std::string GetSerialNumber() const override { return P().serial; }
    std::unique_ptr<Fdisk::SimpleDisk> CreateSimpleDisk() const override {
        if (!D().device) return nullptr;
        return std::make_unique<RangeDisk>(D().device, P().start, P().size);
    }
    std::u16string GetPath() const override { return u""; }

private:
    std::shared_ptr<FakeMachine> m_;
    size_t c_, d_, p_;
};

class PartitionIterator : public qzv::partition_iterator {
public:
    PartitionIterator(std::shared_ptr<FakeMachine> m, size_t c, size_t d) : m_(std::move(m)), c_(c), d_(d) {}
    // Compared with the vector's present size, so partitions appended during a walk are still
    // reached.
    bool IsValid() const override { return at_ < m_->computers[c_].disks[d_].partitions.size(); }
    void Next() override {
        // Stops at the end, so extra calls to Next are harmless and Get keeps returning null.
        if (IsValid()) ++at_;
    }
    std::unique_ptr<qzv::partition_info> Get() const override {
        return IsValid() ? MakePartition(m_, c_, d_, at_) : nullptr;
    }

private:
    std::shared_ptr<FakeMachine> m_;
    size_t c_, d_, at_ = 0;
};

// One disk, found by computer and disk index. Its transfers use device sector numbers unchanged,
// unlike those of a partition.
class Disk : public qzv::disk_info_base {
public:
    Disk(std::shared_ptr<FakeMachine> m, size_t c, size_t d) : m_(std::move(m)), c_(c), d_(d) {}
    const FakeDisk& D() const { return m_->computers[c_].disks[d_]; }

    // The device reports its highest sector index, so the count is one more: a last sector of 2047
    // gives 2048. Without a device the disk has 0 sectors.
    uint64_t GetSectorCount() const override { return D().device ? D().device->GetLastSector() + 1 : 0; }
    uint8_t GetBiosNumber() const override { return D().biosNumber; }
    uint32_t GetSignature() const override { return D().signature; }
    std::unique_ptr<qzv::computer_info> GetComputer() const override { return MakeComputer(m_, c_); }
    std::unique_ptr<qzv::partition_iterator> CreatePartitionIterator() const override {
        return std::make_unique<PartitionIterator>(m_, c_, d_);
    }
    std::unique_ptr<qzv::disk_info> Clone() const override { return std::make_unique<Disk>(m_, c_, d_); }
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) const override {
        ++m_->ioCount;
        if (!D().device) return Common::Error(WZT_SITE(4), qzv::kErrorNoDiskObject, "no device");
        // No range check is made here; a sector past the end is left for the device to answer.
        return D().device->Io(operation, sector, buffer, count);
    }
    // Taken from the record, while a disk from CreateSimpleDisk asks the device, so a test can
    // make the two differ.
    uint32_t GetSectorSize() const override { return D().sectorSize; }
    Fdisk::ChsAddress GetGeometry() const override { return D().geometry; }
    Common::Error ApplyBiosNumber(const qzv::disk_info&, uint32_t, uint32_t) override {
        return Common::Error(WZT_SITE(5), qzv::kErrorUnsupported, "Unsupported");
    }
    std::unique_ptr<qzv::volume_location> FindLocationAt(uint64_t) const override { return nullptr; }
    std::unique_ptr<qzv::disk_identifier> GetIdentifier() const override {
        return std::make_unique<qzv::da1_disk_identifier>(D().id);
    }
    std::unique_ptr<qzv::disk_identifier> GetOriginIdentifier() const override {
        if (!D().originId) return nullptr;
        return std::make_unique<qzv::da1_disk_identifier>(D().originId);
    }
    std::unique_ptr<qzv::pit_identifier> GetPitIdentifier() const override {
        // A live disk has no archive point and gives null; otherwise the identifier pairs the
        // computer's id with the disk's point.
        if (!D().pit) return nullptr;
        return std::make_unique<qzv::da1_pit_identifier>(m_->computers[c_].id, D().pit);
    }
    std::unique_ptr<Fdisk::SimpleDisk> CreateSimpleDisk() const override {
        if (!D().device) return nullptr;
        // The window spans the whole device, so sector numbers stay the same, but its Io adds the
        // range check that the disk's own Io leaves out.
        return std::make_unique<RangeDisk>(D().device, 0, D().device->GetLastSector() + 1);
    }
    std::u16string GetPath() const override { return u""; }
    uint8_t GetSchemeType() const override { return D().scheme; }

private:
    std::shared_ptr<FakeMachine> m_;
    size_t c_, d_;
};

class DiskIterator : public qzv::disk_iterator {
public:
    DiskIterator(std::shared_ptr<FakeMachine> m, size_t c) : m_(std::move(m)), c_(c) {}
    bool IsValid() const override { return at_ < m_->computers[c_].disks.size(); }
    void Next() override {
        if (IsValid()) ++at_;
    }
    std::unique_ptr<qzv::disk_info> Get() const override { return IsValid() ? MakeDisk(m_, c_, at_) : nullptr; }

private:
    std::shared_ptr<FakeMachine> m_;
    size_t c_, at_ = 0;
};

class Computer : public qzv::computer_info_base {
public:
    Computer(std::shared_ptr<FakeMachine> m, size_t c) : m_(std::move(m)), c_(c) {}
    std::unique_ptr<qzv::disk_iterator> CreateDiskIterator() const override {
        return std::make_unique<DiskIterator>(m_, c_);
    }
    std::unique_ptr<qzv::computer_info> Clone() const override { return std::make_unique<Computer>(m_, c_); }
    bool IsLocal() const override { return m_->computers[c_].local; }
    // Derived from the one local flag, so a computer is exactly one of local or archive.
    bool IsArchive() const override { return !m_->computers[c_].local; }
    bool IsEmulated() const override { return false; }
    std::unique_ptr<qzv::partition_info> FindPartitionOfFile(file_object*) const override { return nullptr; }
    // Refuses without touching either output pointer, so callers keep whatever they passed in.
    Common::Error ResolvePath(const std::u16string&, std::unique_ptr<qzv::partition_info>&,
                              std::unique_ptr<qzv::disk_info>&) const override {
        return Common::Error(WZT_SITE(6), qzv::kErrorUnsupported, "Unsupported");
    }
    std::unique_ptr<qzv::volume_location> GetLocationOfFile(file_object*) const override { return nullptr; }
    std::unique_ptr<qzv::computer_identifier> GetIdentifier() const override {
        return std::make_unique<qzv::da1_computer_identifier>(m_->computers[c_].id);
    }
    Guid16 GetParameterGuid() const override { return m_->computers[c_].parameterGuid; }
    std::string GetParameterText() const override { return m_->computers[c_].parameterText; }

private:
    std::shared_ptr<FakeMachine> m_;
    size_t c_;
};

class ComputerIterator : public qzv::computer_iterator {
public:
    explicit ComputerIterator(std::shared_ptr<FakeMachine> m) : m_(std::move(m)) {}
    bool IsValid() const override { return at_ < m_->computers.size(); }
    void Next() override {
        if (IsValid()) ++at_;
    }
    std::unique_ptr<qzv::computer_info> Get() const override { return IsValid() ? MakeComputer(m_, at_) : nullptr; }

private:
    std::shared_ptr<FakeMachine> m_;
    size_t at_ = 0;
};

class Workspace : public qzv::computers_workspace_base {
public:
    explicit Workspace(std::shared_ptr<FakeMachine> m) : m_(std::move(m)) {}
    // The copy shares the same machine, including its ioCount; no records are duplicated.
    std::unique_ptr<qzv::computers_workspace> Clone() const override { return std::make_unique<Workspace>(m_); }
    std::unique_ptr<qzv::computer_iterator> CreateComputerIterator() const override {
        return std::make_unique<ComputerIterator>(m_);
    }
    bool HasMarks() const override { return false; }
    void Reserved8(uint32_t, uint32_t) override {}
    void SetBatchMode(bool) override {}

private:
    std::shared_ptr<FakeMachine> m_;
};

}  // namespace

// The factories are declared in the header so that the classes above can create one another before
// the later ones are defined. They check neither the pointer nor the index; a bad value shows only
// when a method reads the record.
std::unique_ptr<qzv::computer_info> MakeComputer(std::shared_ptr<FakeMachine> machine, size_t computer) {
    return std::make_unique<Computer>(std::move(machine), computer);
}
std::unique_ptr<qzv::disk_info> MakeDisk(std::shared_ptr<FakeMachine> machine, size_t computer, size_t disk) {
    return std::make_unique<Disk>(std::move(machine), computer, disk);
}
std::unique_ptr<qzv::partition_info> MakePartition(std::shared_ptr<FakeMachine> machine, size_t computer, size_t disk,
                                                   size_t partition) {
    return std::make_unique<Partition>(std::move(machine), computer, disk, partition);
}
std::unique_ptr<qzv::computers_workspace> MakeWorkspace(std::shared_ptr<FakeMachine> machine) {
    return std::make_unique<Workspace>(std::move(machine));
}

}  // namespace OsInspectionTest
