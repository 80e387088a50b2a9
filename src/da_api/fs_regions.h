// What the command interface knows of the file system in one sector range
// of one disk beyond the life of the parameter blocks: the engine's rebuilds
// make the blocks and their file-system objects anew for the same ranges,
// but writes that an open for writing left pending stay pending until a
// flush brings them to the volume.
#pragma once

#include <cstdint>

namespace Engine {
class Disk;
}

namespace DaApi {

struct FsRegion {
    const Engine::Disk* disk = nullptr;
    uint64_t start = 0;
    uint64_t length = 0;
};

bool RegionWritesPending(const FsRegion& region);
void SetRegionWritesPending(const FsRegion& region, bool pending);
// Forgets every range; done when the interface closes its disks.
void ForgetFsRegions();

}  // namespace DaApi
