// libFuzzer target of the resizer core: the fuzzer's bytes are a partition
// on a memory disk (its first byte picks the sector size, and with bit 7
// says the rest lists the non-zero runs of the partition); every registered
// kind is detected, quickly and fully read, asked for its used-block bitmap and for a
// replay disk that is then read.  A FAT volume is also saved chunk by chunk
// (the enumerator walked to its end) and copied to a second memory disk,
// then its files are chosen by a callback and a copy follows the choice.
// An ext file system's files are chosen by its directory walk and the
// choice is applied to a copy, and to a copy made by the resizer; a small
// ext file system is also copied whole and shrunk in place.
// Errors are expected; crashes, hangs and allocations sized from the bytes
// are not.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "../plain_snapshot.h"
#include "fdisk/simple_disk.h"
#include "fdisk/snapshot_volume.h"
#include "resizer/chunks.h"
#include "resizer/fat/fat_processor.h"
#include "resizer/helpers.h"
#include "resizer/swap/linux_swap.h"
#include "resizer/ext/ext.h"
#include "resizer/nofs/nofs.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/reiserfs/reiserfs.h"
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
    resizer::RegisterFATProcessors();
    resizer::RegisterNTFSProcessor();
}

// A volume's place on a disk, found among the kinds of the mask.
resizer::PartitionInfo Region(Fdisk::SimpleDisk* disk, uint64_t start, uint64_t sectors, uint32_t sectorSize,
                              uint32_t kinds) {
    resizer::PartitionInfo info;
    info.disk = disk;
    info.sectorSize = sectorSize;
    info.startSector = start;
    info.sectorCount = sectors;
    info.candidateKinds = kinds;
    return info;
}

constexpr uint32_t kFatKinds = (1u << 12) | (1u << 13);
constexpr uint32_t kExtKinds = 0x70;

resizer::PartitionInfo FatRegion(Fdisk::SimpleDisk* disk, uint64_t sectors, uint32_t sectorSize) {
    return Region(disk, 0, sectors, sectorSize, kFatKinds);
}

// A resize of the volume in `source` into `target` (another disk, or a
// region of the same one) as a volume of the kind given, ruled by a
// selection when one is given.
void ResizeVolume(resizer::PartitionInfo source, resizer::PartitionInfo target, uint32_t kind,
                  resizer::Bitmap* chosen) {
    resizer::OperationParameters params;
    params.fs = kind;
    resizer::ResizeRequest resize;
    resize.flags = 0x518 | (chosen ? resizer::kReqFileFilter : 0);
    resize.params = &params;
    resize.source = &source;
    resize.destination = &target;
    resize.filterOrBlocks = chosen;
    Common::DropError(resizer::RunRequest(resize));   // failures are the point
}

void FuzzFatSelection(Fdisk::SimpleDisk& disk, uint64_t sectors, uint32_t sectorSize, uint32_t kind);

// A copy of a FAT volume onto a second memory disk, ruled by a selection
// when one is given.
void CopyToSecondDisk(Fdisk::SimpleDisk& disk, uint64_t sectors, uint32_t sectorSize, uint32_t kind,
                      resizer::Bitmap* chosen) {
    Fdisk::MemoryDisk target(sectors, sectorSize);
    ResizeVolume(FatRegion(&disk, sectors, sectorSize), FatRegion(&target, sectors, sectorSize), kind, chosen);
}

// A FAT volume: its chunks of four clusters walked to the end, each read
// and finished as a save would; then a copy onto a second memory disk.  The
// disk takes the size the boot sector gives (within bounds), since the
// seeds lose their trailing zeros.
void FuzzFat(const uint8_t* data, size_t size, uint32_t sectorSize) {
    if (size < 64) return;
    uint64_t sectors = (size + sectorSize - 1) / sectorSize + 1;
    const uint32_t declared = uint32_t(data[19] | data[20] << 8) ? uint32_t(data[19] | data[20] << 8)
                                                                 : uint32_t(data[32] | data[33] << 8 | data[34] << 16 |
                                                                            uint32_t(data[35]) << 24);
    if (declared > sectors && declared <= 16384) sectors = declared;
    Fdisk::MemoryDisk disk(sectors, sectorSize);
    std::memcpy(disk.Bytes().data(), data, size);
    resizer_test::PlainSnapshot snapshot(&disk);
    resizer::PartitionInfo info = FatRegion(&snapshot, sectors, sectorSize);
    resizer::PartitionInfo found;
    {
        resizer::ResizeRequest request;
        request.flags = 0x18;
        request.source = &info;
        request.destination = &found;
        if (!resizer::RunRequest(request).IsEmpty() || (found.kind != 12 && found.kind != 13)) return;
    }
    const uint64_t chunk = uint64_t(found.sectorsPerBlock) * sectorSize * 4;
    if (chunk == 0 || chunk > (1u << 24)) return;
    resizer::ChunkEnumerator* enumerator = nullptr;
    resizer::ResizeRequest request;
    request.flags = 0x80018;
    request.source = &info;
    request.destination = &info;
    request.chunkSize = uint32_t(chunk);
    request.enumeratorOut = &enumerator;
    if (resizer::RunRequest(request).IsEmpty() && enumerator) {
        std::unique_ptr<resizer::ChunkEnumerator> owned(enumerator);
        std::vector<resizer::ChunkRun> runs(chunk / sectorSize + 1);
        std::vector<uint8_t> buffer(chunk);
        try {
            for (uint32_t steps = 0; steps < 100000; ++steps) {
                const uint32_t count = owned->GetRuns(runs.data());
                uint64_t at = 0;
                for (uint32_t r = 0; r < count && r < runs.size(); ++r) {
                    if (runs[r].start == resizer::kNone64) continue;
                    const uint64_t bytes = uint64_t(runs[r].length) * sectorSize;
                    if (at + bytes > buffer.size() || runs[r].start + runs[r].length > sectors) break;
                    Common::DropError(disk.Io(Fdisk::kIoRead, runs[r].start, buffer.data() + at, runs[r].length));
                    at += bytes;
                }
                if (owned->FinishChunk(buffer.data()) > chunk) __builtin_trap();
                if (!owned->Next()) break;
            }
        } catch (const Common::Error&) {
            // A damaged chain the walk meets is an answer, not a fault.
        }
    }
    CopyToSecondDisk(disk, sectors, sectorSize, found.kind, nullptr);
    FuzzFatSelection(disk, sectors, sectorSize, found.kind);
}

// Answers by a hash of the path, so that every answer (cancelling ones
// included) meets the walk's paths.
class HashChooser : public resizer::FileCallback {
public:
    uint32_t ChooseFile(resizer::BackupFileInfo* file) override {
        uint32_t h = 2166136261u;
        for (const char16_t* p = file->GetPath(); *p; ++p) h = (h ^ uint32_t(*p)) * 16777619u;
        (void)file->short_name();
        (void)file->write_time();
        (void)file->kind();
        (void)file->size();
        (void)file->link_count();
        (void)file->device_minor();
        return h % 11 == 0 ? 5 : h % 5;
    }
};

// A FAT volume's files chosen while it is read again (with its block maps),
// then a copy ruled by the choice.
void FuzzFatSelection(Fdisk::SimpleDisk& disk, uint64_t sectors, uint32_t sectorSize, uint32_t kind) {
    resizer_test::PlainSnapshot snapshot(&disk);
    resizer::PartitionInfo info = FatRegion(&snapshot, sectors, sectorSize);
    HashChooser chooser;
    resizer::Bitmap chosen, map, unchanged;
    resizer::SectorBuffer digests;
    resizer::ResizeRequest request;
    request.flags = 0x18 | resizer::kReqFileCallback | resizer::kReqBlockMaps;
    request.source = &info;
    request.fileCallback = &chooser;
    request.filterOrBlocks = &chosen;
    request.blockMap = &map;
    request.blockMapBuffer = &digests;
    request.unchangedMap = &unchanged;
    if (!resizer::RunRequest(request).IsEmpty()) return;
    CopyToSecondDisk(disk, sectors, sectorSize, kind, &chosen);
}

// The image a sparse input describes: after the first byte, the image
// length (u32, at most kMaxSparseBytes) and runs of (u32 offset, u16 count,
// count bytes) over zeros.  Volumes whose first tree block lies past a
// long journal fit the input limit only this way.
constexpr uint32_t kMaxSparseBytes = 36u << 20;

std::vector<uint8_t> ExpandRuns(const uint8_t* data, size_t size) {
    if (size < 4) return {};
    const uint32_t length = std::min<uint32_t>(resizer::GetLe32(data), kMaxSparseBytes);
    std::vector<uint8_t> image(length);
    for (size_t at = 4; at + 6 <= size;) {
        const uint32_t offset = resizer::GetLe32(data + at);
        const size_t count = std::min<size_t>(resizer::GetLe16(data + at + 4), size - at - 6);
        at += 6;
        if (offset < length) std::memcpy(image.data() + offset, data + at, std::min<size_t>(count, length - offset));
        at += count;
    }
    return image;
}

// The resizes below run only on volumes up to this size, so that each
// input stays quick (every resize takes a 16 MiB work buffer).
constexpr uint64_t kMaxResizeBytes = 8u << 20;

resizer::PartitionInfo ExtRegion(Fdisk::SimpleDisk* disk, uint64_t start, uint64_t sectors, uint32_t sectorSize) {
    return Region(disk, start, sectors, sectorSize, kExtKinds);
}

// The kind of the ext file system on the disk, 0 when none opens.
uint32_t ExtKind(Fdisk::SimpleDisk& disk, uint64_t sectors, uint32_t sectorSize) {
    resizer::PartitionInfo info = ExtRegion(&disk, 0, sectors, sectorSize);
    resizer::PartitionInfo found;
    resizer::ResizeRequest query;
    query.flags = 0x18;
    query.source = &info;
    query.destination = &found;
    if (!resizer::RunRequest(query).IsEmpty() || found.kind < 4 || found.kind > 6) return 0;
    return found.kind;
}

// A small ext file system copied whole to a second disk, and shrunk by a
// quarter in place on a copy of its disk.
void FuzzExtResize(Fdisk::MemoryDisk& disk, uint64_t sectors, uint32_t sectorSize) {
    if (sectors * sectorSize > kMaxResizeBytes) return;
    const uint32_t kind = ExtKind(disk, sectors, sectorSize);
    if (kind == 0) return;
    Fdisk::MemoryDisk copy(sectors, sectorSize);
    ResizeVolume(ExtRegion(&disk, 0, sectors, sectorSize), ExtRegion(&copy, 0, sectors, sectorSize), kind, nullptr);
    copy.Bytes() = disk.Bytes();
    ResizeVolume(ExtRegion(&copy, 0, sectors, sectorSize), ExtRegion(&copy, 0, sectors - sectors / 4, sectorSize), kind,
              nullptr);
}

// An ext file system's files chosen by its directory walk; the choice is
// then applied to a copy of the disk as the final step of a filtered copy,
// and rules a copy the resizer makes.
void FuzzExtSelection(Fdisk::MemoryDisk& disk, uint64_t sectors, uint32_t sectorSize) {
    resizer_test::PlainSnapshot snapshot(&disk);
    resizer::PartitionInfo info = ExtRegion(&snapshot, 0, sectors, sectorSize);
    HashChooser chooser;
    resizer::Bitmap chosen, map, used;
    resizer::SectorBuffer digests;
    resizer::ResizeRequest request;
    request.flags = resizer::kReqDetect | resizer::kReqFileCallback | resizer::kReqBlockMaps;
    request.source = &info;
    request.destination = &info;
    request.fileCallback = &chooser;
    request.filterOrBlocks = &chosen;
    request.blockMap = &map;
    request.blockMapBuffer = &digests;
    request.bitmap = &used;
    if (!resizer::RunRequest(request).IsEmpty()) return;
    Fdisk::MemoryDisk copy(sectors, sectorSize);
    copy.Bytes() = disk.Bytes();
    resizer::PartitionInfo target = ExtRegion(&copy, 0, sectors, sectorSize);
    resizer::ResizeRequest finish;
    finish.flags = resizer::kReqDetect | resizer::kReqQuick | resizer::kReqFinalize | resizer::kReqFileFilter;
    finish.source = &target;
    finish.destination = &target;
    finish.filterOrBlocks = &chosen;
    Common::DropError(resizer::RunRequest(finish));   // failures are the point
    if (sectors * sectorSize > kMaxResizeBytes) return;
    const uint32_t kind = ExtKind(disk, sectors, sectorSize);
    if (kind == 0) return;
    Fdisk::MemoryDisk filtered(sectors, sectorSize);
    ResizeVolume(ExtRegion(&disk, 0, sectors, sectorSize), ExtRegion(&filtered, 0, sectors, sectorSize), kind, &chosen);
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
    std::vector<uint8_t> expanded;
    if (data[0] & 0x80) {
        expanded = ExpandRuns(data + 1, size - 1);
        if (expanded.empty()) return 0;
        data = expanded.data();
        size = expanded.size();
    } else {
        ++data;
        --size;
    }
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
    FuzzFat(data, size, sectorSize);
    FuzzExtSelection(disk, sectors, sectorSize);
    FuzzExtResize(disk, sectors, sectorSize);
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
