// Where a volume lies on one physical disk, for the offline inspection of
// an installation: an inspected volume (or an engine holder) becomes one
// disk, first sector and sector count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/holder.h"

namespace Engine {

class Computer;
class Disk;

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
// Where a folder's volume lies: every extent, and a type byte (0x8E a
// Linux LVM volume, 0xFD a Linux software RAID, else the scheme type of
// the first extent's disk).
Common::Error GetVolLocationsByDir(InspectedVolume* folder, std::vector<VolumeLocation>& locations, uint8_t& type);
// The holder that carries a folder: the one its location names by id, else
// the holder of the volume that its computer (the local one when the
// location names none) finds by the folder's path; null when the folder is
// null or cannot be placed.
Holder* FindHolderOfDir(InspectedVolume* folder);

// Whether a volume holder stands for the volume of these extents (in any
// order), this kind (0 ordinary, 1 dynamic-disk, 2 Linux LVM, 3 Linux
// software RAID) and, when given, this GUID.
bool EasyVolumeMatches(const Holder& holder, const uint8_t* guid, const std::vector<VolumeLocation>& extents,
                       uint32_t kind);
Holder* FindVolumeByExtents(HolderList& holders, const uint8_t* guid, const std::vector<VolumeLocation>& extents,
                            uint32_t kind);
Holder* FindVolumeHolderById(uint32_t id, HolderList& holders);
// The kind word of a volume's information for a VolumeKind: 8 dynamic,
// 64 Linux LVM, 32 Linux software RAID, 0 else.
uint32_t VolumeInfoKindOf(uint32_t kind);

// The BIOS-visible disk of a location record: by disk number over all
// computers, else by device number on `computer`.
Disk* FindLocationDisk(Computer* computer, const VolumeLocation& record);

}  // namespace Engine
