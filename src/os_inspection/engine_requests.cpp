// Answers about the current selection taken from the engine's object model.
#include "os_inspection/engine_requests.h"

#include <cstring>

#include "common/text.h"
#include "da_api/state/da_saved_values.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/holder.h"

namespace qzv {

Engine::Holder* current_holder() { return reinterpret_cast<Engine::Holder*>(uintptr_t(ask(kCodeHolder))); }

Engine::Disk* current_disk_object() {
    const uint64_t disk = ask(kCodeDisk);
    return disk == 0 ? nullptr : Engine::FindDiskByNumber(int32_t(uint32_t(disk)));
}

std::vector<engine_extent> current_extents() {
    std::vector<engine_extent> extents;
    Engine::Holder* holder = current_holder();
    if (!holder || !holder->IsPartition() || !holder->disk) return extents;
    if (holder->disk->IsEasyVolDisk()) {
        // The engine keeps an easy volume's places on the real disks by
        // their disk numbers, which are the disks' ids.
        for (const Engine::VolumeLocation& location :
             static_cast<const Engine::PartitionHolder*>(holder)->GetLocations())
            extents.push_back({location.diskNumber, location.firstSector, location.sectorCount});
        return extents;
    }
    extents.push_back({uint64_t(uint32_t(holder->disk->GetNumber())), holder->start, holder->length});
    return extents;
}

Guid16 current_volume_guid() {
    Guid16 guid{};
    Engine::Holder* holder = current_holder();
    uint8_t bytes[16] = {};
    if (holder && holder->GetVolumeGuid(bytes))
        for (size_t i = 0; i < guid.size(); ++i) guid[i] = bytes[i];
    return guid;
}

bool current_is_primary() {
    Engine::Holder* holder = current_holder();
    return holder && holder->IsPrimary();
}

// The primary dynamic-disk group of the current computer, as the command
// interface answers it (queries 324 and 325 hand over copies this side frees).
Guid16 current_group_guid() {
    Guid16 guid{};
    const auto* copy = reinterpret_cast<const char16_t*>(uintptr_t(ask(kCodeGroupGuid)));
    if (!copy) return guid;
    std::memcpy(guid.data(), copy, guid.size());
    DaApi::DaApiFreeText(copy);
    return guid;
}

std::string current_group_name() {
    const auto* copy = reinterpret_cast<const char16_t*>(uintptr_t(ask(kCodeGroupName)));
    if (!copy) return std::string();
    const std::string name = Common::Utf16ToUtf8(std::u16string(copy));
    DaApi::DaApiFreeText(copy);
    return name;
}

}  // namespace qzv
