// The seam through which the file-replacement queue opens a partition's
// file system: the inspection library's mount cache when it connects
// itself, else the program's own drivers mounted for the one run.
#pragma once

#include <cstdint>

class rio_dir;

namespace DaApi {

// The root directory (owned by the caller) of the file system on the
// partition with that object id; null when none can be opened.
using PartitionFileSystemOpener = rio_dir* (*)(uint64_t partitionId);
// Null puts the default back.
void SetPartitionFileSystemOpener(PartitionFileSystemOpener opener);

}  // namespace DaApi
