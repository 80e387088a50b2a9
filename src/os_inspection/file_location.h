// Where the volume that holds a file or folder lies on its disk, as the
// engine places volumes (one disk, a first sector and a sector count).
#pragma once

#include "common/error.h"
#include "engine/volume_location.h"

class file_object;

namespace qzv {

// A file or folder of a volume mounted by `open_partition_file_system`
// stands for its engine partition; a folder of the running system names
// its volume by its path.  Anything else cannot be placed (0x4000E).
Common::Error locate_file_volume(file_object* object, Engine::OfflineVolumeLocation& out);
// What such an object says about where it lies (the engine partition it
// stands for, or the running system's path); the command interface reads
// the objects its clients hand over through this.
Common::Error read_file_location(file_object* object, Engine::VolumeIdentification& out);

}  // namespace qzv
