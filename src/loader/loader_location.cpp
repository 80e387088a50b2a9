/*
 * Follows the boot chain from the MBR of BIOS disk 0x80 to the loader boot sector. The MBR's
 * record gives a drive and an absolute sector, the machine finds the partition around that sector,
 * and the sector is read through the partition's device. Every failed step raises an error, so a
 * location that is returned has a device and a filled boot sector copy.
 */
#include "loader/loader_location.h"

#include <cstring>

#include "loader/activator_errors.h"

#define WZT_SOURCE_ID 0x00B13202

namespace LoaderActivator {

namespace {
constexpr size_t kPatchOffset = 113;
}

BootPatchRecord LoaderLocation::Patch() const {
    // The result is a copy: changes to it reach `boot_copy` only through SetPatch, and neither
    // touches the disk.
    BootPatchRecord patch{};
    Common::Layout::ByteView(boot_copy.data(), boot_copy.size()).Read(kPatchOffset, patch);
    return patch;
}

void LoaderLocation::SetPatch(const BootPatchRecord& patch) {
    Common::Layout::MutableByteView(boot_copy.data(), boot_copy.size()).Write(kPatchOffset, patch);
}

std::shared_ptr<Fdisk::SimpleDisk> GetBootBiosDisk(LoaderMachine& machine) {
    std::shared_ptr<Fdisk::SimpleDisk> disk = machine.DiskByBiosNumber(kFirstBiosDisk);
    if (!disk) RaiseDiskNotFound(WZT_SITE(1), int32_t(kFirstBiosDisk));
    return disk;
}

LoaderLocation LocateLoader(LoaderMachine& machine) {
    std::shared_ptr<Fdisk::SimpleDisk> disk = GetBootBiosDisk(machine);
    std::vector<uint8_t> mbr = ReadLoaderMbr(*disk);
    CheckLoaderMbr(mbr);
    const uint8_t drive = LoaderMbrBiosNumber(mbr);
    if (!machine.DiskByBiosNumber(drive)) RaiseDiskNotFound(WZT_SITE(2), drive);
    const uint32_t sector = LoaderMbrSector(mbr);
    std::optional<PartitionPlace> place = machine.PartitionHolding(drive, sector);
    // The start is compared as well because the subtraction below is unsigned and would wrap.
    if (!place || !place->device || sector < place->start) RaiseBootPartitionNotFound(WZT_SITE(3));
    // The read below puts one whole sector into the 512-byte `boot_copy`, so a larger sector would
    // overrun it.
    if (place->device->GetSectorSize() != kMbrSize)
        RaiseSectorSize(WZT_SITE(4), int32_t(place->device->GetSectorSize()));

    // The MBR once more: it must still point at the loader.
    std::vector<uint8_t> again = ReadLoaderMbr(*disk);
    CheckLoaderMbr(again);

    LoaderLocation location;
    location.device = place->device;
    location.partition_start = place->start;
    location.partition_sectors = place->sectors;
    // Sector 2050 in a partition that starts at 2048 becomes sector 2 of its device.
    location.boot_sector = sector - place->start;
    Common::Error error = location.device->Read(location.boot_sector, location.boot_copy.data(), 1);
    if (error.Code() != 0) RaiseReadSector(WZT_SITE(5), location.boot_sector, error);
    return location;
}

}  // namespace LoaderActivator
