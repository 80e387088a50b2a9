/*
 * Answers questions about disks by walking the engine's disk list, and a disk's holder list, anew
 * on each call, so nothing is cached here. The BIOS number is resolved to an engine disk first,
 * and the partition questions then scan that disk's holders in list order.
 */
#include "loader/engine_loader_machine.h"

#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/holder.h"
#include "fdisk/portion.h"

namespace LoaderActivator {

namespace {

Engine::Disk* FindDisk(uint8_t bios_number) {
    // A disk the BIOS does not see is passed over before its number is compared; the first match
    // wins.
    for (Engine::Disk* disk = Engine::NextDisk(nullptr); disk; disk = Engine::NextDisk(disk))
        if (disk->BiosVisible() && disk->BiosNumber() == bios_number) return disk;
    return nullptr;
}

// The engine owns its disks: the shared pointers handed out do not.
std::shared_ptr<Fdisk::SimpleDisk> Borrowed(Engine::Disk* disk) {
    return std::shared_ptr<Fdisk::SimpleDisk>(disk, [](Fdisk::SimpleDisk*) {});
}

}  // namespace

bool EngineLoaderMachine::HasDisks() { return Engine::NextDisk(nullptr) != nullptr; }

std::shared_ptr<Fdisk::SimpleDisk> EngineLoaderMachine::DiskByBiosNumber(uint8_t bios_number) {
    Engine::Disk* disk = FindDisk(bios_number);
    return disk ? Borrowed(disk) : nullptr;
}

std::optional<PartitionPlace> EngineLoaderMachine::PartitionHolding(uint8_t bios_number, uint64_t sector) {
    Engine::Disk* disk = FindDisk(bios_number);
    if (!disk) return std::nullopt;
    for (Engine::Holder* h = disk->holders.First(); h; h = Engine::HolderList::Next(h)) {
        if (!h->IsPartition() || h->length == 0) continue;
        // Testing the offset instead of start + length cannot overflow. With start 2048 and length
        // 100, sector 2147 is inside (99 < 100) and 2148 is not.
        if (sector >= h->start && sector - h->start < h->length)
            return PartitionPlace{std::make_shared<Fdisk::ContiguousDisk>(disk, h->start, h->length), h->start,
                                  h->length};
    }
    return std::nullopt;
}

std::optional<uint64_t> EngineLoaderMachine::ActivePartitionStart(uint8_t bios_number) {
    Engine::Disk* disk = FindDisk(bios_number);
    if (!disk) return std::nullopt;
    for (Engine::Holder* h = disk->holders.First(); h; h = Engine::HolderList::Next(h))
        if (h->IsPartition() && h->IsActive()) return h->start;
    return std::nullopt;
}

}  // namespace LoaderActivator
