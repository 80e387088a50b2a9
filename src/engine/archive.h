// Archive computers: a backup archive opened as a computer of its own, so
// that the disks and partitions kept in it are listed, selected and read
// like live ones.  The archive object is the engine client's; per archive
// point it lists disk descriptions, partition images and disk images.
// Nothing of an archive computer is ever written: it has no live tables,
// and its disks answer I/O only through the disk images.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/computer.h"
#include "engine/partition_record.h"

namespace Resizer {
class ResizerCallback;
}  // namespace Resizer
namespace resizer {
struct OperationParameters;
}  // namespace resizer

namespace Engine {

class ArchiveComputer;

enum ArchiveItemKind : uint32_t {
    kItemArchivePoint = 1,         // the start of one backup
    kItemDisk = 2,                 // a disk with its description
    kItemDiskWithoutDescription = 3,
    kItemPartition = 4,
};

// What the archive's partition description says about a volume image, and
// the holder's letters and numbers as loading left them.  The command
// interface builds its parameter block (the holder's user data) from it.
struct ArchiveVolumeImage {
    enum Kind : uint32_t { kKindNone = 0, kKindPartition = 2, kKindDynamicVolume = 3 };

    uint32_t kind = kKindNone;
    uint32_t argument = 0;  // the partition-object argument of the archive computer
    // Filled by the archive.
    uint64_t firstSector = 0;
    uint64_t sectorCount = 0;
    uint8_t dynamicVolume = 0;
    // Taken from the holder.
    uint8_t viewLetters[kViewCount] = {};
    uint32_t viewValues[kViewCount] = {};
    uint32_t numbers[3] = {};
};

// What an archive's index tells about one archive point (one backup).
struct ArchivePointInfo {
    uint8_t id[16] = {};
    std::u16string description;
    uint64_t time = 0;   // the archive's own time value, handed out unchanged
    uint32_t type = 0;   // the archive's own kind of backup, handed out unchanged
};

// The index of an archive: the descriptions of its archive points.  An
// archive without one answers none from OpenIndex; the index is asked again
// after every commit, since the archive may have changed under it.
class ArchiveIndex {
public:
    virtual ~ArchiveIndex() = default;
    // The archive point that starts at item `item`; false when the index
    // knows none there.
    virtual bool DescribePoint(uint32_t item, ArchivePointInfo& info) = 0;
};

// Where the archive copies a partition image to: a range of an engine disk,
// the caller's stop flag and progress.
struct ArchiveCopyTarget {
    Fdisk::SimpleDisk* disk = nullptr;
    uint64_t start = 0;
    uint64_t length = 0;
    const volatile uint8_t* stop = nullptr;
};

// The client's archive.  Item indexes run from 0 to ItemCount() - 1.  The
// operations beyond the item list have defaults that answer "not supported"
// (or nothing), so a client that offers only the listing still works.
class ArchiveObject {
public:
    virtual ~ArchiveObject() = default;
    virtual uint32_t ItemCount() = 0;
    // One of ArchiveItemKind.
    virtual uint32_t ItemKind(uint32_t item) = 0;
    // Fills the image's range and dynamic-volume byte and the partition
    // record (688 bytes and the group table).
    virtual Common::Error DescribePartition(uint32_t item, ArchiveVolumeImage& image, PartitionRecordWithGroups& record) = 0;
    virtual Common::Error VolumeNumber(uint32_t item, uint32_t& number) = 0;
    virtual Common::Error DescribeDisk(uint32_t item, DiskDescriptionBuffer& description) = 0;
    virtual Common::Error ClientValue(uint32_t item, uint32_t& value) = 0;
    // The disk's sectors, or none when the archive keeps no image of it.
    virtual std::unique_ptr<Fdisk::SimpleDisk> OpenDiskImage(uint32_t item) = 0;
    // The 16-byte id of the archive point that starts at item `item`; false
    // when the archive names none (an archive without ids answers false).
    virtual bool ArchivePointId(uint32_t item, uint8_t (&id)[16]) {
        (void)item, (void)id;
        return false;
    }
    // The archive's size in bytes.
    virtual uint64_t Size() { return 0; }
    // The archive's index; none when it keeps none.
    virtual std::unique_ptr<ArchiveIndex> OpenIndex() { return nullptr; }
    // Writes the partition-table areas of the disk image of item `diskItem`
    // onto `target` (the same sectors the image has them in).
    virtual Common::Error CopyTableAreas(uint32_t diskItem, Fdisk::SimpleDisk& target,
                                         Resizer::ResizerCallback* progress, uint64_t* progressValue);
    // Writes the file system of the partition image of item `item` into the
    // target range, as `parameters` ask.
    virtual Common::Error CopyPartition(uint32_t item, const ArchiveCopyTarget& target,
                                        resizer::OperationParameters& parameters);
    // The archive check: of the archive points whose item indexes are
    // listed (`points`, `count` of them), or of the whole archive.
    virtual Common::Error CheckPoints(const uint32_t* points, uint32_t count, const volatile uint8_t* stop,
                                      Resizer::ResizerCallback* progress);
    virtual Common::Error Check(const volatile uint8_t* stop, Resizer::ResizerCallback* progress);
};

// The plain disk over a disk image from the archive, through which the
// image's own partition tables are read.
class ArchivePlainDisk : public PlainDisk {
public:
    ArchivePlainDisk(Computer* owner, std::unique_ptr<Fdisk::SimpleDisk> image);
    ~ArchivePlainDisk() override;
    Common::Error OpInt(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override;

private:
    std::unique_ptr<Fdisk::SimpleDisk> image_;
};

class ArchiveDisk : public Disk {
public:
    ArchiveDisk(ArchiveComputer* computer, uint32_t item, int32_t archivePoint);
    ~ArchiveDisk() override;

    // Forwarded to the disk image; without one only the probe succeeds.
    Common::Error OpInt(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override;
    uint8_t GetSchemeType() const override;
    uint32_t GetSignature() const;
    // The number of the disk inside its archive point (its position there).
    uint32_t GetDiskNumberInPoint() const { return diskNumber_; }
    // An archive disk's place is its number inside its archive point.
    uint32_t GetPosition() const override { return diskNumber_; }
    void SetDiskNumberInPoint(uint32_t number) { diskNumber_ = number; }
    bool HasTableTree() const { return hasTables_; }
    // A disk listed without description stands for a dynamic-disk group.
    bool IsEasyVolDisk() const override { return noDescription_; }
    uint32_t ItemIndex() const { return item_; }
    int32_t ArchivePoint() const { return archivePoint_; }

    // Opens the disk image once and reads its tables into the copy; none
    // when the disk may not be copied or the archive has no image.
    ArchivePlainDisk* MakePlainCopy();
    ArchivePlainDisk* PlainCopy() const { return copy_.get(); }

    // Loading.
    void SetDescribedGeometry(const DiskDescription& description);
    void SetHasTables(bool value) { hasTables_ = value; }
    void SetNoDescription(bool value) { noDescription_ = value; }
    void SetMayCopy(bool value) { mayCopy_ = value; }
    bool CopyFailed() const { return copyFailed_; }

private:
    ArchiveComputer* archiveComputer_;
    std::unique_ptr<ArchivePlainDisk> copy_;
    bool hasTables_ = false;
    bool noDescription_ = false;
    bool copyFailed_ = false;
    bool mayCopy_ = false;
    uint32_t item_;
    uint32_t diskNumber_ = 0;
    int32_t archivePoint_;
};

class ArchivePartitionHolder : public PartitionHolder {
public:
    // A partition of `disk` from the archive's item; `archive` may be none
    // (the holder then stays empty).
    ArchivePartitionHolder(ArchiveDisk* disk, ArchiveObject* archive, uint32_t item, uint32_t argument);
    ~ArchivePartitionHolder() override;

    uint8_t GetViewLetter(int view) const override;
    uint8_t GetLetterOverride() const { return letterOverride_; }
    void SetLetterOverride(uint8_t letter) { letterOverride_ = letter; }
    const uint8_t* GetVolumeGuid() const;
    // The record's 16-byte GUID.
    bool GetVolumeGuid(uint8_t (&guid)[16]) const override;
    // The record's label; empty when it has none.
    std::u16string GetVolumeDeviceName() const;
    bool RecordActive() const;
    uint32_t RecordRestoreCode() const;
    bool RecordPrimary() const;
    bool RecordTableMember() const;
    // The volume number the archive gives for the item.
    Common::Error GetVolumeNumber(uint32_t& number) const;
    // The record of a dynamic volume; false for other partitions.
    bool GetPartitionRecord(PartitionRecordWithGroups& out) const override;
    const PartitionRecordWithGroups& Record() const { return record_; }
    const ArchiveVolumeImage& Image() const { return image_; }
    const Common::Error& LoadError() const { return loadError_; }
    uint32_t ItemIndex() const { return item_; }

private:
    void RebuildGroupLocations(ArchiveDisk* disk);

    ArchiveObject* archive_;
    uint32_t item_;
    PartitionRecordWithGroups record_;
    ArchiveVolumeImage image_;
    uint8_t letterOverride_ = 0;
    Common::Error loadError_;
};

class ArchiveComputer : public Computer {
public:
    // The computer owns the archive object.
    explicit ArchiveComputer(std::unique_ptr<ArchiveObject> archive);
    ~ArchiveComputer() override;

    bool HasLiveTables() const override { return false; }
    void Load(uint32_t argument);

    ArchiveObject* GetArchive() const { return archive_.get(); }
    // The item index of the last archive-point start; -1 before loading.
    int32_t ArchivePointIndex() const { return archivePoint_; }
    // The archive's index; none when the archive keeps none.
    ArchiveIndex* GetIndex() const { return index_.get(); }
    // Asks the archive for its index again.
    void RefreshIndex();

private:
    ArchiveDisk* NewDisk(uint32_t item, int32_t archivePoint);
    void InsertDescribedDisk(ArchiveDisk* disk);

    std::unique_ptr<ArchiveObject> archive_;
    std::unique_ptr<ArchiveIndex> index_;
    int32_t archivePoint_ = -1;
};

// Builds, registers and loads an archive computer; none when it cannot be
// allocated.
ArchiveComputer* CreateArchiveComputer(std::unique_ptr<ArchiveObject> archive, uint32_t argument);
bool IsArchiveComputer(const Computer* computer);
// The number of the archive computer over `archive` (-1 for none).
int32_t GetArchiveComputerIndex(const ArchiveObject* archive);
// The computer's number when it is an archive computer, else -1.
int32_t GetArchiveComputerNumber(const Computer* computer);
// Every archive computer asks its archive for its index again (after a
// commit).
void RefreshArchiveIndexes();

}  // namespace Engine
