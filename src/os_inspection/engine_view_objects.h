// The classes of the engine-backed view (made only by the creator of
// engine_view.h).  Each holds the creator and the engine id it describes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os_inspection/engine_requests.h"
#include "os_inspection/engine_view.h"

namespace Engine {
// A declaration is enough, because the computer iterator below only holds a pointer.
class Computer;
}

namespace qzv {

// Unlike the other objects here, it answers start and length from values stored when it was made.
// It is a snapshot: if the engine's layout changes later, a new location has to be fetched.
class da1_volume_location : public volume_location_base {
public:
    da1_volume_location(const da1_object_creator* creator, uint64_t disk, uint64_t first, uint64_t count)
        : creator_(creator), disk_(disk), first_(first), count_(count) {}
    std::unique_ptr<volume_location> Clone() const override;
    std::unique_ptr<disk_info> GetDisk() const override;
    uint64_t GetStart() const override { return first_; }
    uint64_t GetLength() const override { return count_; }

private:
    const da1_object_creator* creator_;
    // The engine's disk id, then the first sector counted from the start of that disk, and the
    // length in sectors.
    uint64_t disk_, first_, count_;
};

// A partition as the engine sees it now. Nothing but the id is kept, so a getter's answer can
// change between calls when the engine's state changes, and two objects with the same id agree.
class da1_partition_info : public partition_info_base {
public:
    // Does not touch the selection or check the id. Objects should come from CreatePartitionInfo,
    // which decides whether the dynamic class is needed.
    da1_partition_info(const da1_object_creator* creator, uint64_t id) : creator_(creator), id_(id) {}
    uint64_t GetStart() const override;
    uint64_t GetSize() const override;
    int GetNumber(int scheme) const override;
    // The view is passed to the engine as a setting and influences the answer;
    // GetCurrentDriveLetter does without it.
    char GetDriveLetter(int view) const override;
    char GetCurrentDriveLetter() const override;
    std::unique_ptr<disk_info> GetDisk() const override;
    std::unique_ptr<partition_info> Clone() const override;
    // The sector is relative to the partition. A request past its last sector is refused by the
    // range that CreateSimpleDisk puts in between.
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) const override;
    uint32_t GetSectorsPerCluster() const override;
    uint32_t GetSectorsPerFat() const override;
    uint32_t GetFatCount() const override;
    uint32_t GetRootEntries() const override;
    uint32_t GetReservedSectors() const override;
    int GetFileSystemKind() const override;
    uint8_t GetType() const override;
    std::unique_ptr<rio_dir> GetRootDirectory() const override;
    std::unique_ptr<partition_identifier> GetIdentifier() const override;
    std::unique_ptr<partition_identifier> GetOriginIdentifier() const override;
    // A basic partition has no GUID of its own to report and answers with zeros; the dynamic class
    // overrides this.
    Guid16 GetGuid() const override { return Guid16{}; }
    std::string GetSerialNumber() const override;
    // Returns a new interface on each call, owned by the caller, or null when the partition has
    // neither a usable volume nor a range on a disk.
    std::unique_ptr<Fdisk::SimpleDisk> CreateSimpleDisk() const override;
    std::u16string GetPath() const override;
    bool IsPrimary() const override;
    bool IsActive() const override;
    std::vector<std::shared_ptr<volume_location>> GetLocations() const override;

protected:
    // Has to run before a query is read, since all objects of the view share one selection.
    // Protected so that the dynamic class can use it in its own getters.
    void Select() const;
    // Borrowed; the process-wide creator is never destroyed.
    const da1_object_creator* creator_;
    uint64_t id_;
};

// A volume of the engine's easy-volume disk (a dynamic volume or a GPT
// partition): placed by its first extent, type 0x42, with its own GUID.
class da1_dynamic_partition_info : public da1_partition_info {
public:
    using da1_partition_info::da1_partition_info;
    // Overridden together with GetDisk: start and disk must come from the same extent, or the pair
    // would name a place that does not belong to the volume.
    uint64_t GetStart() const override;
    std::unique_ptr<disk_info> GetDisk() const override;
    uint8_t GetType() const override { return 0x42; }
    Guid16 GetGuid() const override;
};

// A disk of the engine, known by its id. Its partitions come from its own holders or from the
// easy-volume disk, depending on the scheme type, and the searches and the iterator both hide that
// difference from the caller.
class da1_disk_info : public disk_info_base {
public:
    da1_disk_info(const da1_object_creator* creator, uint64_t id) : creator_(creator), id_(id) {}
    uint64_t GetSectorCount() const override;
    uint8_t GetBiosNumber() const override;
    uint32_t GetSignature() const override;
    std::unique_ptr<computer_info> GetComputer() const override;
    std::unique_ptr<partition_iterator> CreatePartitionIterator() const override;
    std::unique_ptr<disk_info> Clone() const override;
    // The sector is counted from the start of the disk. Writes first need the engine's write
    // access.
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) const override;
    uint32_t GetSectorSize() const override;
    Fdisk::ChsAddress GetGeometry() const override;
    // Only kBiosNumberWriteNow and kBiosNumberRecordOnly are accepted as mode; another value is
    // answered with an error. The BIOS number comes from source, while the edit applies to this
    // disk.
    Common::Error ApplyBiosNumber(const disk_info& source, uint32_t value, uint32_t mode) override;
    std::unique_ptr<partition_info> FindPartitionAt(uint64_t sector) const override;
    // Gives the bounds of the single extent around the sector, not of the whole partition, which
    // may consist of several.
    std::unique_ptr<volume_location> FindLocationAt(uint64_t sector) const override;
    std::unique_ptr<disk_identifier> GetIdentifier() const override;
    std::unique_ptr<disk_identifier> GetOriginIdentifier() const override;
    std::unique_ptr<pit_identifier> GetPitIdentifier() const override;
    std::unique_ptr<Fdisk::SimpleDisk> CreateSimpleDisk() const override;
    uint8_t GetSchemeType() const override;
    std::u16string GetPath() const override;
    uint32_t GetDeviceKind() const override;
    uint32_t GetDeviceNumber1() const override;
    uint32_t GetDeviceNumber2() const override;
    uint32_t GetDeviceNumber3() const override;

private:
    void Select() const;
    // This and SmartLockRefused build their text from the selected disk, so they may only be
    // called after Select.
    Common::Error NoDiskObject() const;
    Common::Error SmartLockRefused() const;
    // Returns the partition id, or 0 when no extent matches. The caller chooses the disk to walk
    // by selecting it first; found may be null and is written only on a match.
    uint64_t WalkExtents(uint64_t sector, engine_extent* found) const;
    const da1_object_creator* creator_;
    uint64_t id_;
};

// Walks the holders of a disk and lists those that are partitions. The position is kept as a
// holder handle and sent to the engine again on every step, so other queries may move the
// selection between calls without disturbing the walk.
class da1_partition_iterator : public partition_iterator {
public:
    // Moves to the first partition at once, so IsValid can be asked straight away, and is false
    // for a disk without partitions.
    da1_partition_iterator(const da1_object_creator* creator, uint64_t disk);
    bool IsValid() const override { return handle_ != 0; }
    void Next() override;
    std::unique_ptr<partition_info> Get() const override;

protected:
    // For derived classes: it sets the fields but takes no step. A virtual call made during base
    // construction would reach the base's Accept, so the derived constructor must call Step
    // itself.
    da1_partition_iterator(const da1_object_creator* creator, uint64_t disk, uint64_t walkedDisk);
    void Step();
    // Whether the holder selected now is listed.
    virtual bool Accept() const { return true; }
    const da1_object_creator* creator_;
    // The disk the caller asked about. It differs from walkedDisk_ when the volumes of a physical
    // disk are looked up on the easy-volume disk.
    uint64_t disk_;
    uint64_t walkedDisk_;   // the disk whose holders are walked
    // The holder reached, or 0 both before the first step and after the last. Next checks IsValid
    // so that the end is not taken for the beginning.
    uint64_t handle_ = 0;
};

// Lists the easy volumes whose first extent lies on the physical disk.
class da1_dynamic_partition_iterator : public da1_partition_iterator {
public:
    da1_dynamic_partition_iterator(const da1_object_creator* creator, uint64_t disk, uint64_t easyVolumeDisk);

private:
    // Called by Step while the holder in question is selected.
    bool Accept() const override;
};

// Lists the disks of one computer without its easy-volume disk. For an archive this is a walk
// within a walk: over the archive points, and over the disks of each.
class da1_disk_iterator : public disk_iterator {
public:
    da1_disk_iterator(const da1_object_creator* creator, uint64_t computer);
    bool IsValid() const override { return disk_ != 0; }
    void Next() override;
    std::unique_ptr<disk_info> Get() const override;

private:
    void Step();
    const da1_object_creator* creator_;
    uint64_t computer_;
    // The value for no archive point, serving as the position before the first one; the walk ends
    // when the engine answers with it again.
    uint64_t archiveDisk_ = 0xFFFFFFFF;
    // 0 before the first disk, after the last, and briefly between two archive points.
    uint64_t disk_ = 0;
};

// Holds the engine's computer object itself and not an id, so that object must stay alive while
// the iterator stands on it. It does not use the selection.
class da1_computer_iterator : public computer_iterator {
public:
    explicit da1_computer_iterator(const da1_object_creator* creator);
    bool IsValid() const override { return computer_ != nullptr; }
    void Next() override;
    std::unique_ptr<computer_info> Get() const override;

private:
    const da1_object_creator* creator_;
    Engine::Computer* computer_ = nullptr;
};

class da1_computer_info : public computer_info_base {
public:
    da1_computer_info(const da1_object_creator* creator, uint64_t id) : creator_(creator), id_(id) {}
    std::unique_ptr<disk_iterator> CreateDiskIterator() const override;
    std::unique_ptr<computer_info> Clone() const override;
    bool IsLocal() const override;
    bool IsArchive() const override;
    bool IsEmulated() const override;
    std::unique_ptr<partition_info> FindPartitionOfFile(file_object* file) const override;
    std::unique_ptr<partition_info> FindPartitionByDriveLetter(char letter, int view) const override;
    Guid16 GetParameterGuid() const override;
    std::string GetParameterText() const override;
    // On success exactly one of the two outputs is set and the other is null. On failure both are
    // left as the caller passed them.
    Common::Error ResolvePath(const std::u16string& path, std::unique_ptr<partition_info>& partition,
                              std::unique_ptr<disk_info>& disk) const override;
    // The file alone decides the result; the computer's id is not used.
    std::unique_ptr<volume_location> GetLocationOfFile(file_object* file) const override;
    std::unique_ptr<computer_identifier> GetIdentifier() const override;

private:
    void Select() const;
    const da1_object_creator* creator_;
    uint64_t id_;
};

// Has no state of its own besides the creator. Whatever it saves or switches lives in the command
// interface or the engine, so a clone acts on the same things.
class da1_computers_workspace : public computers_workspace_base {
public:
    explicit da1_computers_workspace(const da1_object_creator* creator) : creator_(creator) {}
    std::unique_ptr<computer_info> GetLocalComputer() const override;
    std::unique_ptr<computers_workspace> Clone() const override;
    std::unique_ptr<computer_iterator> CreateComputerIterator() const override;
    bool HasMarks() const override;
    // Each call must be matched by one RestoreSelection, in nested order, because the values lie
    // on a stack.
    void SaveSelection() override;
    void RestoreSelection() override;
    void StopRecording() override;
    // Accepted and ignored.
    void Reserved8(uint32_t, uint32_t) override {}
    void SetBatchMode(bool enter) override;
    bool GetCallerFlag() const override;

private:
    const da1_object_creator* creator_;
};

}  // namespace qzv
