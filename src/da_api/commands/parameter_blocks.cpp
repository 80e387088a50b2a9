// Parameter blocks made for partitions that have none: the block's
// file-system object reads the partition's range through the file-system
// parameter seam.
#include "da_api/state/virt_fs.h"

#include "engine/disk.h"

namespace DaApi {

VirtFs* EnsureParameterBlock(Engine::Holder* holder) {
    if (!holder || !holder->IsPartition()) return nullptr;
    auto* partition = static_cast<Engine::PartitionHolder*>(holder);
    if (VirtFs* block = get_virt_fs(partition)) return block;
    auto fsObject = std::make_shared<RangeFsObject>(partition->disk, partition->start, partition->length);
    fsObject->ownerId = partition->GetId();
    auto* block = new VirtFs(fsObject);
    // A volume that cannot be read still gets its block; the error stays in
    // its parameters for the file-system queries.
    Common::DropError(block->OpenFileSystem(kFsOpenReadOnly, nullptr));
    delete partition->userData;
    partition->userData = block;
    return block;
}

}  // namespace DaApi
