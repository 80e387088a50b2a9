// Answers about the current selection taken from the engine's object model.
#include "os_inspection/engine_requests.h"

#include "common/guid.h"
#include "engine/bridge/core_twin.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/holder.h"
#include "fdisk/stage.h"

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

namespace {

// The engine core's twin of the current computer; null when it has none
// (archive computers, or a computer whose twin went).
Fdisk::Computer* current_core_computer() {
    const uint64_t id = ask(kCodeComputer);
    if (id == 0) return nullptr;
    auto* plain = dynamic_cast<Engine::PlainComputer*>(Engine::FindComputer(int32_t(uint32_t(id))));
    return plain ? Engine::GetCoreComputer(*plain) : nullptr;
}

}  // namespace

// The primary dynamic-disk group is the core's: the first of its portions
// whose location carries a group with a non-zero identifier.
Guid16 current_group_guid() {
    Guid16 guid{};
    Fdisk::Computer* core = current_core_computer();
    if (!core) return guid;
    Common::GuidToBytes(Fdisk::GetDiskGroupGuid(*core), guid.data());   // the 16-byte form a volume GUID has
    return guid;
}

std::string current_group_name() {
    Fdisk::Computer* core = current_core_computer();
    return core ? Fdisk::GetDiskGroupName(*core) : std::string();
}

}  // namespace qzv
