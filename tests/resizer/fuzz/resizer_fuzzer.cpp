// libFuzzer target of the resizer core: the fuzzer's bytes are a partition
// on a memory disk (its first byte picks the sector size); every registered
// kind is detected, quickly and fully read, asked for its used-block bitmap and for a
// replay disk that is then read.  Errors are expected; crashes, hangs and
// allocations sized from the bytes are not.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fdisk/simple_disk.h"
#include "resizer/linux_swap.h"
#include "resizer/ext/ext.h"
#include "resizer/nofs.h"
#include "resizer/reiserfs.h"
#include "resizer/request.h"

namespace {

// The processors of the program; each processor's issue adds its registrar.
void RegisterProcessors() {
    resizer::RegisterNoFSProcessor();
    resizer::RegisterLinuxSwapProcessor();
    resizer::RegisterReiserFSProcessor();
    resizer::RegisterExt2fsProcessor();
    resizer::RegisterExt3fsProcessor();
    resizer::RegisterExt4fsProcessor();
}

uint32_t AllKinds() {
    uint32_t mask = 0;
    for (uint32_t k = 1; k < resizer::kProcessorKinds; ++k)
        if (resizer::ProcessorFactories[k]) mask |= 1u << k;
    return mask;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool registered = (RegisterProcessors(), true);
    (void)registered;
    if (size < 2) return 0;
    static const uint32_t kSizes[4] = {512, 1024, 2048, 4096};
    const uint32_t sectorSize = kSizes[data[0] & 3];
    ++data;
    --size;
    const uint64_t sectors = (size + sectorSize - 1) / sectorSize + 1;
    Fdisk::MemoryDisk disk(sectors, sectorSize);
    std::memcpy(disk.Bytes().data(), data, size);
    for (uint32_t flags : {0x8u, 0x9u, 0x18u, 0x2018u}) {
        resizer::PartitionInfo info;
        info.disk = &disk;
        info.sectorSize = sectorSize;
        info.sectorCount = sectors;
        info.candidateKinds = AllKinds();
        resizer::Bitmap bitmap;
        resizer::ResizeRequest request;
        request.flags = flags;
        request.source = &info;
        resizer::PartitionInfo out;
        request.destination = &out;
        request.bitmap = &bitmap;
        Common::DropError(resizer::RunRequest(request));   // failures are the point
    }
    resizer::PartitionInfo info;
    info.disk = &disk;
    info.sectorSize = sectorSize;
    info.sectorCount = sectors;
    info.candidateKinds = AllKinds();
    Fdisk::SimpleDisk* replay = nullptr;
    if (resizer::OpenReplayDisk(info, &replay).IsEmpty() && replay) {
        std::unique_ptr<Fdisk::SimpleDisk> owned(replay);
        std::vector<uint8_t> buffer(size_t(sectorSize) * 8);
        for (uint64_t s = 0; s < sectors; s += 8)
            Common::DropError(owned->Io(Fdisk::kIoRead, s, buffer.data(), std::min<uint64_t>(8, sectors - s)));
    }
    return 0;
}
