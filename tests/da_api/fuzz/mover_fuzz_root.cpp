// The mover fuzzer's stand-in for the command interface's opener of a
// partition's file system: every root there comes from the target itself.
#include "da_api/split_merge/partition_mounter.h"

namespace parter_operation {

rio_dir* OpenPartitionRoot(uint64_t) { return nullptr; }

}  // namespace parter_operation
