// An emulation source over disk image files: each image is one disk
// (keys 1, 2, ...).  It traces every sector transfer and can make chosen
// transfers fail through the engine core's error simulation; images can be
// added and withdrawn while a computer uses the source.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/emulated.h"
#include "fdisk/error_simulation.h"

namespace Engine {

struct TraceRecord {
    uint32_t disk;       // the image's key
    uint32_t operation;  // 2 read, 3 write
    uint64_t sector;
    uint64_t count;
    bool failed;
};

class ImageEmulationSource : public EmulationSource {
public:
    ImageEmulationSource();
    ~ImageEmulationSource() override;

    // Adds an image as the next disk; BIOS numbers 0x80, 0x81, ... in order.
    Common::Error AddImage(const std::string& path, bool readOnly, uint32_t sectorSize = 512);
    // The disk with this key is no longer described (its device stays open
    // for those who hold it).
    void Withdraw(uint64_t key);
    // Transfers of `operation` touching [first, first + count) fail.
    void FailIo(uint64_t key, uint32_t operation, uint64_t first, uint64_t count);
    // Transfers of `operation` touching the range go through `description`,
    // which decides, transfer by transfer, whether each fails.
    void FailIo(uint64_t key, uint32_t operation, uint64_t first, uint64_t count,
                std::shared_ptr<Fdisk::ErrorSimulation::ErrorDescription> description);
    // The transfers so far.  Devices are used from several threads at once
    // (a resize reads on one and writes on another), so the trace is kept
    // under a lock and handed out as a copy.
    std::vector<TraceRecord> Trace() const;
    void ClearTrace();
    // Tells the registered handlers that the disks changed.
    void SignalChange();

    uint32_t DiskCount() override;
    std::shared_ptr<Fdisk::SimpleDisk> OpenDisk(uint64_t key) override;
    Common::Error DescribeByNumber(uint32_t number, EmulatedDiskDescription& out) override;
    Common::Error DescribeByKey(uint64_t key, EmulatedDiskDescription& out) override;
    void RegisterRefreshHandler(RefreshHandler* handler) override;
    void UnregisterRefreshHandler(RefreshHandler* handler) override;
    std::string SourceComputerName() const override { return computerName_; }
    void SetSourceComputerName(std::string name) { computerName_ = std::move(name); }

private:
    struct Image;
    Image* Find(uint64_t key);
    Image* Described(uint32_t number);

    std::vector<std::unique_ptr<Image>> images_;
    std::vector<RefreshHandler*> handlers_;
    mutable std::mutex traceLock_;
    std::vector<TraceRecord> trace_;
    std::string computerName_;
};

}  // namespace Engine
