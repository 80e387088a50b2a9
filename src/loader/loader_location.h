// Finding the loader of a machine from the MBR of its first BIOS disk.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "fdisk/simple_disk.h"
#include "loader/loader_machine.h"
#include "loader/loader_mbr.h"

namespace LoaderActivator {

struct LoaderLocation {
    std::shared_ptr<Fdisk::SimpleDisk> device;   // the partition holding the boot sector
    uint64_t partition_start = 0;                // absolute
    uint64_t partition_sectors = 0;
    uint64_t boot_sector = 0;                    // relative to the partition
    std::array<uint8_t, kMbrSize> boot_copy{};   // the loader boot sector as read
    bool switched = false;                       // the two copies changed places

    // The patch record inside the boot sector copy.
    BootPatchRecord Patch() const;
    void SetPatch(const BootPatchRecord& patch);
};

// The disk with BIOS number 0x80; throws "Disk with BIOS number %d not
// found" (0x5F0000).
std::shared_ptr<Fdisk::SimpleDisk> GetBootBiosDisk(LoaderMachine& machine);

// Reads and checks the MBR of the first BIOS disk, finds the partition that
// holds the loader boot sector it points at and reads that sector.  Throws
// the loader errors (0x5F0000, 0x5F000F, 0x5F001A, 0x5F001B, 0x5F001C), and
// "Sector size %d is not supported" (0x5F0011) for a partition whose
// sectors are not 512 bytes: the loader area is laid out in 512-byte
// sectors.
LoaderLocation LocateLoader(LoaderMachine& machine);

}  // namespace LoaderActivator
