// The partition mounter's default root: the command interface's opener of
// an engine partition's file system.  Kept apart so that the mounter and the
// movers build without the rest of the command interface.
#include "da_api/seams/inspection_seam.h"
#include "da_api/split_merge/partition_mounter.h"

namespace parter_operation {

rio_dir* OpenPartitionRoot(uint64_t partitionId) {
    bool connected = false;
    return qzv::open_holder_file_system(uint32_t(partitionId), false, connected);
}

}  // namespace parter_operation
