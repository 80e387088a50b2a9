// The volume handler of a volume that Windows knows, reached through the raw
// disk library "frzcore.dll".  A handler is either not created (no library
// handle: the engine is about to create the volume) or open on one of the
// library's volumes.  Windows only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/sector_cache.h"
#include "engine/vol_handler.h"
#include "engine/windows/frzcore_api.h"

namespace Engine {

class WinVolHandler : public VolHandler {
public:
    // Not created: the engine creates the volume later (VolCreateInt).
    WinVolHandler();
    // Open on the library's volume `volumeNumber`; the handler owns `handle`.
    WinVolHandler(Frz::Handle handle, uint32_t volumeNumber);

    bool IsCreated() const { return handle_ != 0; }

    // Reads the library's volume information record (zeroed, size set).
    // The computer uses it when it opens a volume: sector size and count,
    // and the partition type.
    Common::Error ReadInfo(Frz::VolumeInfo& info);
    // The open-files buffer in the library's format: zero-terminated UTF-16
    // names one after the other; empty when none.
    Common::Error GetOpenFilesBuffer(std::vector<char16_t>& buffer);

    // ---- vol_handler ---------------------------------------------------
    uint64_t GetVolumeHandle() const override { return handle_; }
    uint32_t GetDeviceNumber() const override { return volumeNumber_; }
    // The device name: one UTF-16 unit per byte of the library's 8-bit name.
    Common::Error GetDeviceName(std::u16string& name) override;
    Common::Error OpInt(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override;
    Common::Error VolCreate(Disk* device, uint64_t firstSector, uint64_t sectorCount, char letter) override;
    Common::Error VolDelete() override;
    Common::Error VolExtend(uint64_t sectorCount) override;
    Common::Error VolGetFlags(uint32_t& flags) override;
    Common::Error VolGetSysGuid(std::vector<uint8_t>& guid) override;
    Common::Error VolGetLetter(uint8_t& letter) override;
    Common::Error VolGetLocations(std::vector<VolumeLocation>& locations, uint32_t& kind) override;
    std::vector<std::u16string> VolGetOpenFiles() override;
    Common::Error VolGetPath(const char16_t*& path) override;
    uint64_t GetVolumeSectors() override;
    Common::Error VolGetWriteCounter(uint64_t& counter) override;
    Common::Error VolLockFast() override;
    Common::Error VolLockFull() override;
    Common::Error VolTmpUnlock() override;
    Common::Error VolSetLetter(uint8_t letter, bool& restartNeeded) override;
    bool VolSetSystemRestore(bool on) override;
    bool QueryState(uint32_t& state) override;
    Common::Error VolUmount() override;
    Common::Error VolAllowMount() override;
    Common::Error VolUnlock() override;
    bool VolCanSnapshot() override;
    Fdisk::SnapshotVolume* VolCreateSnapshot() override;
    Common::Error VolCreateInt(Disk* device, uint64_t firstSector, uint64_t sectorCount, uint8_t flag) override;

    // The snapshot kind the next VolCreateSnapshot chooses (it may use up
    // mode bit 0); exposed for the snapshot volumes.
    uint32_t ChooseSnapshotKind();

    // The last device name read.
    const std::u16string& DeviceName() const { return deviceName_; }

protected:
    ~WinVolHandler() override;

private:
    uint32_t volumeNumber_ = 0;
    Frz::Handle handle_ = 0;
    char16_t path_[256] = {};
    std::u16string deviceName_;
    // Made on the first transfer, at the sector size the handler has then.
    std::unique_ptr<SectorCache> cache_;
};

}  // namespace Engine
