// Fuzz target: the MBR/EBR chain reader and the edits the cleanup makes.
// The input is the disk (zero-padded to whole sectors).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fdisk/mbr/disk_model.h"
#include "fdisk/simple_disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint64_t sectors = size / 512 + 1;
    Fdisk::MemoryDisk disk(sectors);
    std::memcpy(disk.Bytes().data(), data, size);
    Fdisk::Mbr::DiskModel model(disk);
    if (!model.Load().IsEmpty()) return 0;
    model.NumberPartitions();
    auto list = model.ListWithFreeSpace();
    try {
        for (const auto& p : list)
            if (p.model) {
                model.DeletePartitionAt(p.start);
                break;
            }
        model.Commit();
        Fdisk::Mbr::DiskModel again(disk);
        // Only a crash matters: a table the second load refuses is fine.
        Common::DropError(again.Load());
    } catch (const Common::Error&) {
        // refused edits are fine; crashes are not
    }
    return 0;
}
