// Recognising the file system of a volume and opening its driver.
#pragma once

#include <cstdint>

#include "fsdriver/driver.h"

namespace FsDriver {

using VolumeOpener = FileSystemDriver* (*)(Fdisk::SimpleDisk* device, uint64_t volumeStart, uint64_t sectorCount,
                                            uint32_t cacheKey, const void* firstSector, const uint8_t* filter,
                                            uint32_t filterBits);

// The constant record through which the mount step reaches a probe.
struct MountDescriptor {
    VolumeOpener open;
};

// Reads the first sector once (unless given) and asks the FAT, NTFS,
// ext2/3/4 and HFS+ openers in that order; null when none accepts.
FileSystemDriver* OpenFileSystem(Fdisk::SimpleDisk* device, uint64_t volumeStart, uint64_t sectorCount,
                                 uint32_t cacheKey, const void* firstSector, const uint8_t* filter,
                                 uint32_t filterBits);

// The NTFS, ext2/3/4 and HFS+ openers.
FileSystemDriver* OpenNtfsVolume(Fdisk::SimpleDisk*, uint64_t, uint64_t, uint32_t, const void*, const uint8_t*, uint32_t);
FileSystemDriver* OpenExtfsVolume(Fdisk::SimpleDisk*, uint64_t, uint64_t, uint32_t, const void*, const uint8_t*, uint32_t);
FileSystemDriver* OpenHfsPlusVolume(Fdisk::SimpleDisk*, uint64_t, uint64_t, uint32_t, const void*, const uint8_t*, uint32_t);

extern const MountDescriptor kFileSystemProbe;
extern const MountDescriptor kFatVolumeOpener;

// The order the probe asks (replaceable by tests).
struct ProbeOpeners {
    VolumeOpener openers[4];
};
ProbeOpeners& CurrentProbeOpeners();

}  // namespace FsDriver
