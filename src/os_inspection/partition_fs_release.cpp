// The command interface's release of cached file systems, connected to the
// driver cache of partition file-system access.
#include "da_api/seams/inspection_seam.h"
#include "os_inspection/partition_fs.h"

namespace qzv {

namespace {
Common::Error ReleaseEveryDisk() { return release_cached_partition_file_systems(nullptr); }
}  // namespace

void connect_partition_file_system_release() { SetPartitionFileSystemRelease(&ReleaseEveryDisk); }

}  // namespace qzv
