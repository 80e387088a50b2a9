// Fuzz target: the GPT header and entry-array reader, and delete + store.
// The input is the disk (zero-padded to whole sectors).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fdisk/gpt/gpt_partitions.h"
#include "fdisk/simple_disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint64_t sectors = size / 512 + 1;
    Fdisk::MemoryDisk disk(sectors);
    std::memcpy(disk.Bytes().data(), data, size);
    Fdisk::Gpt::GptPartitions table(disk, 1, 0xFFFFFFFFull);
    if (!table.Load().IsEmpty()) return 0;
    auto list = table.ListWithFreeSpace();
    try {
        for (const auto& e : list)
            if (!Fdisk::Gpt::IsEmptyEntry(e)) {
                table.DeleteEntry(Fdisk::Gpt::EntryUnique(e));
                break;
            }
        table.Store();
        Fdisk::Gpt::GptPartitions again(disk, 1, 0xFFFFFFFFull);
        // Only a crash matters: a table the second load refuses is fine.
        Common::DropError(again.Load());
    } catch (const Common::Error&) {
    }
    return 0;
}
