// Old-engine disks over image files: the least the engine needs to be
// filled and refreshed without the partition object model.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fdisk/simple_disk.h"
#include "fdisk/stage.h"

namespace Fdisk {

class ImageOldDisk : public OldDisk {
public:
    // `number` is the disk's id number and its SCSI-style target.
    ImageOldDisk(uint32_t number, OldEngineComputer* owner) : number_(number), owner_(owner) {}
    Common::Error Open(const std::string& path, bool readOnly, uint32_t sectorSize = 512) {
        return disk_.Open(path, readOnly, sectorSize);
    }
    ImageDisk& Image() { return disk_; }
    // The engine reaches the image through `io` (a tool's wrapper around
    // Image(), which it outlives) instead of straight.
    void RouteIo(SimpleDisk* io) { io_ = io; }

    uint32_t GetIdNumber() const override { return number_; }
    uint32_t GetSectorSize() const override { return disk_.GetSectorSize(); }
    uint64_t GetLastSector() const override { return disk_.GetLastSector(); }
    uint8_t GetSectorsPerTrack() const override { return disk_.GetGeometry().sector; }
    uint8_t GetHighestHead() const override { return disk_.GetGeometry().head; }
    uint32_t GetHost() const override { return 0; }
    uint32_t GetBus() const override { return 0; }
    uint32_t GetTarget() const override { return number_; }
    uint32_t GetInterfaceType() const override { return 0; }
    uint32_t GetDiskNumber() const override { return number_; }
    OldEngineComputer* GetOwner() const override { return owner_; }
    SimpleDisk* GetIo() override { return io_ ? io_ : &disk_; }

private:
    uint32_t number_;
    OldEngineComputer* owner_;
    ImageDisk disk_;
    SimpleDisk* io_ = nullptr;
};

// An engine session over image files: acquires the registry, makes the
// local computer and refreshes it; releases everything when destroyed.
class ImageSession {
public:
    ImageSession();
    ~ImageSession();
    ImageSession(const ImageSession&) = delete;
    ImageSession& operator=(const ImageSession&) = delete;

    // Adds an image as the next disk (ids 1, 2, ...); not yet refreshed.
    Common::Error AddImage(const std::string& path, bool readOnly, uint32_t sectorSize = 512);
    // Simulated errors for disk `number` (applied when the disks are added).
    void AddSimulatedError(uint32_t number, const ErrorSimulation::ErrorEntry& entry);
    // Hands the disks to the computer and builds the layers.
    void Refresh();

    Computer& GetComputer();
    uint32_t GetStageId() const { return stageId_; }
    uint32_t GetComputerId() const { return computerId_; }
    ImageOldDisk& GetOldDisk(size_t index) { return *disks_.at(index); }
    size_t DiskCount() const { return disks_.size(); }

private:
    OldEngineComputer owner_;
    std::vector<std::unique_ptr<ImageOldDisk>> disks_;
    uint32_t stageId_ = 0;
    uint32_t computerId_ = 0;
};

}  // namespace Fdisk
