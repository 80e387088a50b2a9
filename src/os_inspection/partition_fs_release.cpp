// The command interface's release of cached file systems, connected to the
// driver cache of partition file-system access.  Kept apart from the cache:
// the command interface's seam header declares its own stand-ins of the
// inspection objects.
#include "da_api/inspection_seam.h"
#include "os_inspection/partition_fs.h"

namespace qzv {

namespace {
void ReleaseEveryDisk() { release_cached_partition_file_systems(nullptr); }
}  // namespace

void connect_partition_file_system_release() { SetPartitionFileSystemRelease(&ReleaseEveryDisk); }

}  // namespace qzv
