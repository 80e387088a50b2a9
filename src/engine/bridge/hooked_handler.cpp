// Implements a volume handler that has no platform volume behind it: transfers go to the disk it
// is hooked onto. VolCreate or VolCreateInt sets the target, OpInt forwards to it, and VolDelete
// or the destructor clears it. The target is changed and used for transfers under one lock, so
// unhooking waits for a running transfer to end.
#define WZT_SOURCE_ID 0x00E01261
#include "engine/bridge/hooked_handler.h"

#include <cstring>

#include "engine/disk.h"
#include "engine/engine_error.h"

namespace Engine {

namespace {
constexpr uint32_t kOpWrite = Fdisk::kIoWrite;
constexpr uint32_t kHookedFlags = 4;
}  // namespace

HookedVolHandler::HookedVolHandler() : VolHandler(2) {}

HookedVolHandler::~HookedVolHandler() {
    {
        // The lock covers only the clearing of the target. The composite disk, which the target
        // may point to, is released afterwards and outside the lock.
        std::lock_guard<std::mutex> hold(lock_);
        target_ = nullptr;
    }
    compositeDisk_.reset();
}

bool HookedVolHandler::Hooked() const {
    std::lock_guard<std::mutex> hold(lock_);
    return target_ != nullptr;
}

uint64_t HookedVolHandler::GetVolumeHandle() const {
    return target_ ? uint64_t(reinterpret_cast<uintptr_t>(this)) : 0;
}

Common::Error HookedVolHandler::OpInt(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    // Every caller hooks the handler first; one that does not gets an
    // error rather than a transfer to nowhere.
    if (!target_) return EngineError(WZT_SITE(1), kErrBaseVolOpInt);
    // Counted before the transfer, so a write that fails is counted too.
    if (operation == kOpWrite) ++writeCounter_;
    // With a base sector of 2048, sector 10 of the volume becomes sector 2058 of the target.
    return target_->OpInt(operation, sector + GetBaseSector(), buffer, count);
}

Common::Error HookedVolHandler::VolCreate(Disk* device, uint64_t firstSector, uint64_t sectorCount, char letter) {
    // VolCreateInt takes lock_ itself and the mutex is not recursive, so this method must not hold
    // it here.
    Common::Error hooked = VolCreateInt(device, firstSector, sectorCount, uint8_t(letter));
    if (!hooked.IsEmpty()) return hooked;
    SetView(device, firstSector, sectorCount);
    return Common::Error();
}

Common::Error HookedVolHandler::VolCreateInt(Disk* device, uint64_t, uint64_t, uint8_t) {
    std::lock_guard<std::mutex> hold(lock_);
    target_ = device;
    return Common::Error();
}

Common::Error HookedVolHandler::VolDelete() {
    std::lock_guard<std::mutex> hold(lock_);
    target_ = nullptr;
    return Common::Error();
}

Common::Error HookedVolHandler::VolGetFlags(uint32_t& flags) {
    flags = kHookedFlags;
    return Common::Error();
}

Common::Error HookedVolHandler::VolSetParameters(const uint8_t* guid) {
    guidSet_ = guid != nullptr;
    if (guid) std::memcpy(guid_, guid, sizeof guid_);
    return Common::Error();
}

Common::Error HookedVolHandler::VolGetSysGuid(std::vector<uint8_t>& guid) {
    guid.clear();
    // Without a GUID set, the caller gets an empty vector and no error.
    if (guidSet_) guid.assign(guid_, guid_ + sizeof guid_);
    return Common::Error();
}

Common::Error HookedVolHandler::VolGetLetter(uint8_t& letter) {
    letter = 0;
    return Common::Error();
}

Common::Error HookedVolHandler::VolGetWriteCounter(uint64_t& counter) {
    counter = writeCounter_;
    return Common::Error();
}

Common::Error HookedVolHandler::VolSetLetter(uint8_t, bool& restartNeeded) {
    restartNeeded = false;
    return Common::Error();
}

}  // namespace Engine

namespace Fdisk {
namespace Old {
Engine::HookedVolHandler* CreateHookedVolHandler() { return new Engine::HookedVolHandler(); }
}  // namespace Old
}  // namespace Fdisk
