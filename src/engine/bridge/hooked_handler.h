// The volume handler of the engine core's GPT and dynamic volumes on a
// computer whose platform reports its volumes: it reaches no platform
// volume.  It is hooked onto a disk (a range of an old-model disk, or the
// composite disk of a volume of several disks) and passes every transfer
// there, shifted by its base sector, counting the writes.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/vol_handler.h"

namespace Engine {

class HookedVolHandler : public VolHandler {
public:
    HookedVolHandler();

    // Nonzero (the handler) while hooked.
    uint64_t GetVolumeHandle() const override;
    // The id of the holder it serves.
    uint32_t GetDeviceNumber() const override { return GetOwnerId(); }
    // Unhooked: an error, and the write counter stays.
    Common::Error OpInt(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override;
    // Yes, hooked or not.
    bool IsHookedKind() const override { return true; }
    // Hooks onto `device` and takes [firstSector, firstSector + sectorCount) as its view.
    Common::Error VolCreate(Disk* device, uint64_t firstSector, uint64_t sectorCount, char letter) override;
    // Hooks onto `device`; the other arguments are not used.
    Common::Error VolCreateInt(Disk* device, uint64_t firstSector, uint64_t sectorCount, uint8_t flag) override;
    Common::Error VolDelete() override;
    Common::Error VolGetFlags(uint32_t& flags) override;
    Common::Error VolSetParameters(const uint8_t* guid) override;
    Common::Error VolGetSysGuid(std::vector<uint8_t>& guid) override;
    Common::Error VolGetLetter(uint8_t& letter) override;
    Common::Error VolGetWriteCounter(uint64_t& counter) override;
    Common::Error VolLockFast() override { return Common::Error(); }
    Common::Error VolLockFull() override { return Common::Error(); }
    Common::Error VolSetLetter(uint8_t letter, bool& restartNeeded) override;
    Common::Error VolUmount() override { return Common::Error(); }

    bool Hooked() const;

protected:
    ~HookedVolHandler() override;

private:
    mutable std::mutex lock_;
    Disk* target_ = nullptr;         // not owned
    uint64_t writeCounter_ = 0;
    uint8_t guid_[16] = {};
    bool guidSet_ = false;
};

}  // namespace Engine

namespace Fdisk {
namespace Old {
// A new hooked handler (one reference, the caller's).
Engine::HookedVolHandler* CreateHookedVolHandler();
}  // namespace Old
}  // namespace Fdisk
