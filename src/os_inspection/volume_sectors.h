// The sectors of an engine volume handler as a sector interface: what the
// file-system drivers mount and what a partition's own sector access reads
// through when the engine has a volume for it.
#pragma once

#include "engine/disk.h"
#include "engine/vol_handler.h"
#include "fdisk/simple_disk.h"

namespace qzv {

// Holds a reference on the handler so that a rescan that drops the
// partition object leaves the reader a live device.
class volume_sectors : public Fdisk::SimpleDisk {
public:
    volume_sectors(Engine::VolHandler* handler, const Engine::Disk& disk)
        : handler_(handler), sectorSize_(disk.GetSectorSize()), geometry_(disk.GetGeometry()) {
        handler_->AddRef();
    }
    ~volume_sectors() override { handler_->Release(); }
    volume_sectors(const volume_sectors&) = delete;
    volume_sectors& operator=(const volume_sectors&) = delete;

    uint32_t GetSectorSize() const override { return sectorSize_; }
    uint64_t GetLastSector() const override { return handler_->GetSectorCount() - 1; }
    Fdisk::ChsAddress GetGeometry() const override { return geometry_; }
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        return handler_->OpInt(operation, sector, buffer, count);
    }

private:
    Engine::VolHandler* handler_;
    uint32_t sectorSize_;
    Fdisk::ChsAddress geometry_;
};

}  // namespace qzv
