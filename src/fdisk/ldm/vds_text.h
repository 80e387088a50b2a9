// Texts exchanged with the Virtual Disk Service, kept apart from COM so
// that they are tested on every platform: the disk number at the end of a
// disk name, the access path given to a volume, and the service's volume
// type and stripe size for a dynamic volume type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace Fdisk {

// The decimal number that ends a disk name such as "\\?\PhysicalDrive12",
// read from at most `capacity` UTF-16 units (the name need not be
// terminated within them).  None when the name is 15 units or shorter, does
// not end in a digit, or the number does not fit 32 bits; a null name is
// none.
std::optional<uint32_t> VdsDiskNumberFromName(const char16_t* name, size_t capacity);

// The access path handed to the service for a drive hint: a path that
// already holds ":\" as it stands; a bare letter gets ":\"; a letter with
// its colon ("E:") gets only the backslash.
std::string VdsAccessPathText(const std::string& hint);

// The service's volume type and stripe size (bytes) of a dynamic volume type
// (the engine's numbering: 2 simple .. 8 RAID 0+1).  0 on success; else the
// engine error code that refuses the type before the service is asked.
struct VdsVolumeShape {
    uint32_t type = 0;
    uint32_t stripeBytes = 0;
};
uint32_t VdsVolumeShapeFor(uint32_t ldmVolType, VdsVolumeShape& shape);

}  // namespace Fdisk
