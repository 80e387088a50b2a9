// The sectors of an engine volume handler as a sector interface: what the
// file-system drivers mount, what a partition's own sector access reads
// through when the engine has a volume for it, and what the resizer writes
// when its place is a volume rather than a range of one disk.
#pragma once

#include "engine/disk.h"
#include "engine/vol_handler.h"
#include "fdisk/simple_disk.h"

namespace Engine {

// Holds a reference on the handler so that a rescan that drops the
// partition object leaves the reader a live device.  Sector 0 is the
// volume's first sector; reads and writes that reach past the last sector
// of a volume of known size are refused (0x102C01) before the handler sees them, since
// a handler over a range of a disk would carry them onto the sectors
// beyond.
class VolumeSectors : public Fdisk::SimpleDisk {
public:
    VolumeSectors(VolHandler* handler, const Disk& disk)
        : handler_(handler), sectorSize_(disk.GetSectorSize()), geometry_(disk.GetGeometry()) {
        handler_->AddRef();
    }
    ~VolumeSectors() override { handler_->Release(); }
    VolumeSectors(const VolumeSectors&) = delete;
    VolumeSectors& operator=(const VolumeSectors&) = delete;

    uint32_t GetSectorSize() const override { return sectorSize_; }
    uint64_t GetLastSector() const override { return handler_->GetSectorCount() - 1; }
    Fdisk::ChsAddress GetGeometry() const override { return geometry_; }
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override;

private:
    VolHandler* handler_;
    uint32_t sectorSize_;
    Fdisk::ChsAddress geometry_;
};

}  // namespace Engine
