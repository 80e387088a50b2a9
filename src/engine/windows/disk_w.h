// A physical drive of the local machine, reached through the raw disk
// library: its sectors, its lock, letters by range, a fresh MBR and hiding
// it all go through the library's drive handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "engine/disk.h"
#include "engine/sector_cache.h"
#include "engine/windows/frzcore_api.h"

namespace Engine {

// The library's version as start-up read it (the second drive name comes
// with 141); the automatic-partitioning mode, off until start-up switches
// it on.  Process-wide: the library is one per process.
uint16_t GetLibraryVersion();
void SetLibraryVersion(uint16_t version);
bool IsAutopartMode();
void SetAutopartMode(bool on);

// The operation that re-reads the drive's partition information.
constexpr uint32_t kIoInvalidate = kIoProbe;

// Open flag: the library is told the partition layout when it re-reads.
constexpr uint32_t kOpenPartitionRecord = 0x4;

class DiskW : public LocalDisk {
public:
    // Always yields an object; `error` says whether it is usable (the
    // caller deletes an unusable one).  `biosSizeFlag`: a BIOS disk without
    // an extended parameter table may still be addressed beyond its CHS
    // geometry.
    DiskW(Frz::Handle handle, uint32_t deviceNumber, bool biosSizeFlag, Common::Error& error);
    ~DiskW() override;

    uint64_t GetVolumeHandle() const override { return uint64_t(handle_); }
    uint32_t GetDeviceNumber() const override { return deviceNumber_; }
    Common::Error OpInt(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override;
    bool IsRemoved() override;
    Common::Error CloseDevice() override;
    Common::Error Disable() override;
    uint32_t GetPosition() const override { return deviceNumber_; }
    bool HasDriveInfoFlag400() const override { return (info_.flags & Frz::kDriveFlag400) != 0; }
    // The library's second drive name (version 141 on) serves as the
    // drive's serial text.
    const std::u16string& HardwareSerial() const override { return thirdDeviceName_; }
    Common::Error LockDevice(std::u16string& owner, bool& owned) override;
    Common::Error UnlockDevice() override;
    // Gives the volume over the range a letter; `restartNeeded` tells that
    // the change takes effect after a restart.
    Common::Error AssignLetterToRange(uint64_t firstSector, uint64_t sectorCount, uint8_t letter,
                                      bool& restartNeeded);
    Common::Error StartFreshMbr() override;

    const Frz::DriveInfo& Info() const { return info_; }
    const std::u16string& SecondDeviceName() const { return secondDeviceName_; }
    const std::u16string& ThirdDeviceName() const { return thirdDeviceName_; }

private:
    Common::Error Construct(bool biosSizeFlag);
    void SetBiosGeometry(bool biosSizeFlag);
    Common::Error Transfer(uint32_t operation, uint64_t sector, void* buffer, uint64_t count);
    Common::Error Invalidate();

    Frz::Handle handle_;
    uint32_t deviceNumber_;
    Frz::DriveInfo info_{};
    std::u16string secondDeviceName_;
    std::u16string thirdDeviceName_;
    // Made on the first transfer, at the sector size the disk has then.
    std::unique_ptr<SectorCache> cache_;
};

}  // namespace Engine
