// The volume probe and the mount descriptors.
#define WZT_SOURCE_ID 0x00F50105

#include "fsdriver/probe.h"

#include <memory>

#include "fsdriver/extfs/ext_driver.h"
#include "fsdriver/fat/fat_driver.h"
#include "fsdriver/hfsplus/hfs_driver.h"
#include "fsdriver/ntfs/ntfs_driver.h"

namespace FsDriver {

// Finds which file system a volume holds by offering it to one opener after another. The
// forwarding functions bring the NTFS, ext2/3/4 and HFS+ openers into one namespace, and the table
// in CurrentProbeOpeners lists them behind FAT. OpenFileSystem makes sure the first sector is at
// hand, then walks that table until an opener answers a driver. The mount descriptors wrap either
// the whole probe or the FAT opener alone.
FileSystemDriver* OpenNtfsVolume(Fdisk::SimpleDisk* device, uint64_t volumeStart, uint64_t sectorCount,
                                 uint32_t cacheKey, const void* firstSector, const uint8_t* filter,
                                 uint32_t filterBits) {
    return Ntfs::OpenNtfsVolume(device, volumeStart, sectorCount, cacheKey, firstSector, filter, filterBits);
}
FileSystemDriver* OpenExtfsVolume(Fdisk::SimpleDisk* device, uint64_t volumeStart, uint64_t sectorCount,
                                  uint32_t cacheKey, const void* firstSector, const uint8_t* filter, uint32_t filterBits) {
    return extfs::OpenExtfsVolume(device, volumeStart, sectorCount, cacheKey, firstSector, filter, filterBits);
}
FileSystemDriver* OpenHfsPlusVolume(Fdisk::SimpleDisk* device, uint64_t volumeStart, uint64_t sectorCount,
                                    uint32_t cacheKey, const void* firstSector, const uint8_t* filter,
                                    uint32_t filterBits) {
    return hfsplus::OpenHfsPlusVolume(device, volumeStart, sectorCount, cacheKey, firstSector, filter, filterBits);
}

// The table is built on the first call and shared from then on; a change made through the
// reference affects later probes too.
ProbeOpeners& CurrentProbeOpeners() {
    static ProbeOpeners openers{{Fat::OpenFatVolume, OpenNtfsVolume, OpenExtfsVolume, OpenHfsPlusVolume}};
    return openers;
}

FileSystemDriver* OpenFileSystem(Fdisk::SimpleDisk* device, uint64_t volumeStart, uint64_t sectorCount,
                                 uint32_t cacheKey, const void* firstSector, const uint8_t* filter,
                                 uint32_t filterBits) {
    // Declared outside the block because firstSector may point into it until the last opener has
    // run.
    Fdisk::AlignedBuffer buffer;
    if (!firstSector) {
        const uint32_t sectorSize = device->GetSectorSize();
        buffer = Fdisk::AlignedBuffer(sectorSize, sectorSize);
        Common::Error error = device->Io(Fdisk::kIoRead, volumeStart, buffer.Data(), 1);
        if (!error.IsEmpty()) {
            // An unreadable first sector means no file system to open; the
            // probe's callers only learn "nothing".
            Common::DropError(error);
            return nullptr;
        }
        firstSector = buffer.Data();
    }
    for (VolumeOpener opener : CurrentProbeOpeners().openers) {
        if (!opener) continue;
        // The first driver wins, so table order decides if two openers would accept the same
        // volume. Nothing is caught here: an error raised by an opener ends the probe.
        if (FileSystemDriver* driver = opener(device, volumeStart, sectorCount, cacheKey, firstSector, filter, filterBits))
            return driver;
    }
    return nullptr;
}

const MountDescriptor kFileSystemProbe{OpenFileSystem};
// Goes straight to the FAT opener, without the first sector read of OpenFileSystem.
const MountDescriptor kFatVolumeOpener{Fat::OpenFatVolume};

}  // namespace FsDriver
