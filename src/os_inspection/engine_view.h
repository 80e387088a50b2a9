// The inspection view over the live disk engine: every object keeps only the
// engine id of what it describes and answers each question when asked, by
// selecting its object through the command interface's numbered commands and
// reading its numbered queries.  Every operation leaves the command
// interface's selection on the object it asked about; callers that need
// their own selection afterwards bracket their use with the workspace's
// SaveSelection and RestoreSelection.
#pragma once

#include <cstdint>
#include <memory>

#include "fdisk/simple_disk.h"
#include "os_inspection/model.h"

namespace qzv {

// Makes every engine-backed object; one instance lives for the process.
class da1_object_creator {
public:
    virtual ~da1_object_creator() = default;
    virtual std::unique_ptr<partition_identifier> CreatePartitionIdentifier(uint64_t partition) const;
    virtual std::unique_ptr<disk_identifier> CreateDiskIdentifier(uint64_t disk) const;
    virtual std::unique_ptr<computer_identifier> CreateComputerIdentifier(uint64_t computer) const;
    virtual std::unique_ptr<pit_identifier> CreatePitIdentifier(uint64_t computer, uint64_t archiveDisk) const;
    virtual std::unique_ptr<volume_location> CreateVolumeLocation(uint64_t disk, uint64_t first,
                                                                  uint64_t count) const;
    // An easy volume (on the engine's easy-volume disk) gets the dynamic kind.
    virtual std::unique_ptr<partition_info> CreatePartitionInfo(uint64_t partition) const;
    virtual std::unique_ptr<partition_iterator> CreatePartitionIterator(uint64_t disk) const;
    virtual std::unique_ptr<disk_info> CreateDiskInfo(uint64_t disk) const;
    virtual std::unique_ptr<disk_iterator> CreateDiskIterator(uint64_t computer) const;
    virtual std::unique_ptr<computer_info> CreateComputerInfo(uint64_t computer) const;
    virtual std::unique_ptr<computer_iterator> CreateComputerIterator() const;
    virtual std::unique_ptr<computers_workspace> CreateComputersWorkspace() const;
};

// The process-wide creator.
const da1_object_creator& da1_creator();

// The root of the live view (the creator's workspace).
std::unique_ptr<computers_workspace> create_live_computers_workspace();

// A range of another sector interface (not owned): sector s of the range is
// sector s + offset of the wrapped one; a request reaching past the range's
// last sector is refused (0x100404) without touching the wrapped one.
class simple_disk : public Fdisk::SimpleDisk {
public:
    explicit simple_disk(Fdisk::SimpleDisk* wrapped);
    simple_disk(Fdisk::SimpleDisk* wrapped, uint64_t count, uint64_t first);

    uint32_t GetSectorSize() const override { return sectorSize_; }
    uint64_t GetLastSector() const override { return lastSector_; }
    Fdisk::ChsAddress GetGeometry() const override { return geometry_; }
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override;
    Common::Error Ioctl(uint32_t, void*, uint32_t, void*, uint32_t) override { return Common::Error(); }

private:
    Fdisk::SimpleDisk* wrapped_;
    uint64_t offset_ = 0;
    uint32_t sectorSize_ = 0;
    uint64_t lastSector_ = 0;
    Fdisk::ChsAddress geometry_{};
};

// Fills the command interface's seam with the inspection's objects: the live
// workspace, the offline boot restore and the release of cached file
// systems.  The program calls it once at start-up.
void connect_os_inspection();

}  // namespace qzv
