// Where a volume lies on one physical disk, for the offline inspection of
// an installation: an inspected volume (or an engine holder) becomes one
// disk, first sector and sector count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace Engine {

class Computer;
class Disk;
class Holder;
struct VolumeLocation;

// The answer handed to the inspection; all zero until it is filled.
struct OfflineVolumeLocation {
    Disk* disk = nullptr;
    uint32_t unused = 0;
    uint64_t firstSector = 0;
    uint64_t sectorCount = 0;
};

// What an inspected volume says about itself.
struct VolumeIdentification {
    uint32_t holderId = 0;          // the engine holder it stands for; 0: none
    const void* computerKey = nullptr;  // none: the local computer
    std::u16string volumeKey;       // the platform's name of the volume (a path)
    uint32_t preferredIndex = 0;
};

// A volume as the OS inspection holds it.
class InspectedVolume {
public:
    virtual ~InspectedVolume() = default;
    virtual Common::Error Identify(VolumeIdentification& out) = 0;
};

Common::Error FillOfflineDiskInfo(InspectedVolume& volume, OfflineVolumeLocation& out);
Common::Error HolderLocation(const Holder* holder, uint32_t preferredIndex, OfflineVolumeLocation& out);
// One location of `records`: a single one as it is; several only for a
// simple dynamic mirror on the local computer, on its disk of the lowest
// BIOS number.
Common::Error ChooseLocation(Computer* computer, const Holder* holder, const VolumeLocation* records, size_t count,
                             uint32_t preferredIndex, OfflineVolumeLocation& out);
// The BIOS-visible disk of a location record: by disk number over all
// computers, else by device number on `computer`.
Disk* FindLocationDisk(Computer* computer, const VolumeLocation& record);

}  // namespace Engine
