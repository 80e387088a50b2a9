/*
 * Answers questions about disks and partitions from a plain list of disk devices, where the list
 * index plus 0x80 is the BIOS number. The partition table is read from sector 0 again on each
 * query, so a changed table is seen at once. Only the four primary entries count: extended ones
 * are passed over and the partitions inside them are not found. Missing disks and unreadable
 * tables give an empty answer rather than an error.
 */
#include "loader/loader_machine.h"

#include "common/layout.h"
#include "fdisk/mbr/mbr_layout.h"
#include "fdisk/portion.h"

namespace LoaderActivator {

namespace {

constexpr uint8_t kActiveFlag = 0x80;
constexpr uint8_t kExtendedChs = 0x05;
constexpr uint8_t kExtendedLba = 0x0F;
constexpr uint8_t kExtendedLinux = 0x85;

// The primary entries of sector 0, or nothing when it cannot be read or
// carries no boot signature.
std::optional<Fdisk::Mbr::TableTail> ReadTable(Fdisk::SimpleDisk& disk) {
    // At least 512 bytes, so the table's tail can be read from the buffer even when the sector is
    // smaller.
    std::vector<uint8_t> sector(std::max<size_t>(disk.GetSectorSize(), 512), 0);
    if (disk.Read(0, sector.data(), 1).Code() != 0) return std::nullopt;
    Fdisk::Mbr::TableTail tail{};
    if (!Common::Layout::ByteView(sector).Read(Fdisk::Mbr::kTailOffset, tail)) return std::nullopt;
    if (tail.bootSignature.Get() != Fdisk::Mbr::kBootSignature) return std::nullopt;
    return tail;
}

bool IsDataEntry(const Fdisk::Mbr::EntryRecord& entry) {
    return entry.type != 0 && entry.type != kExtendedChs && entry.type != kExtendedLba &&
           entry.type != kExtendedLinux && entry.sectorCount.Get() != 0;
}

// A partition view that keeps its disk alive.
class PartitionDevice : public Fdisk::ContiguousDisk {
public:
    // The base class gets a bare pointer and is initialised before `disk_`, so `disk` is still set
    // when `get()` is called.
    PartitionDevice(std::shared_ptr<Fdisk::SimpleDisk> disk, uint64_t start, uint64_t count)
        : ContiguousDisk(disk.get(), start, count), disk_(std::move(disk)) {}

private:
    std::shared_ptr<Fdisk::SimpleDisk> disk_;
};

}  // namespace

LoaderMachine::~LoaderMachine() = default;

DiskListMachine::DiskListMachine(std::vector<std::shared_ptr<Fdisk::SimpleDisk>> disks)
    : disks_(std::move(disks)) {}

std::shared_ptr<Fdisk::SimpleDisk> DiskListMachine::DiskByBiosNumber(uint8_t bios_number) {
    // With two disks, 0x81 gives the second one and 0x82 gives null.
    if (bios_number < 0x80 || size_t(bios_number - 0x80) >= disks_.size()) return nullptr;
    return disks_[bios_number - 0x80];
}

std::optional<PartitionPlace> DiskListMachine::PartitionHolding(uint8_t bios_number, uint64_t sector) {
    std::shared_ptr<Fdisk::SimpleDisk> disk = DiskByBiosNumber(bios_number);
    if (!disk) return std::nullopt;
    std::optional<Fdisk::Mbr::TableTail> table = ReadTable(*disk);
    if (!table) return std::nullopt;
    const uint64_t disk_sectors = disk->GetLastSector() + 1;
    for (const auto& entry : table->entries) {
        if (!IsDataEntry(entry)) continue;
        const uint64_t start = entry.firstSector.Get();
        // Both table values are widened to 64 bits so that their sum below cannot wrap.
        const uint64_t count = entry.sectorCount.Get();
        // A partition that runs past the disk's end is not one to read.
        if (start == 0 || start + count > disk_sectors) continue;
        // For start 2048 and count 100, sector 2147 is inside and 2148 is not.
        if (sector >= start && sector - start < count)
            return PartitionPlace{std::make_shared<PartitionDevice>(disk, start, count), start, count};
    }
    return std::nullopt;
}

std::optional<uint64_t> DiskListMachine::ActivePartitionStart(uint8_t bios_number) {
    std::shared_ptr<Fdisk::SimpleDisk> disk = DiskByBiosNumber(bios_number);
    if (!disk) return std::nullopt;
    std::optional<Fdisk::Mbr::TableTail> table = ReadTable(*disk);
    if (!table) return std::nullopt;
    for (const auto& entry : table->entries)
        if ((entry.status & kActiveFlag) && IsDataEntry(entry)) return uint64_t(entry.firstSector.Get());
    return std::nullopt;
}

}  // namespace LoaderActivator
