// Treats a partition as a plain run of sectors, so a block is one sector and nothing needs
// parsing. CalculateParameters fits the target to its source and sets the length, the boot-sector
// flag and the hidden-sector count; Resize depends on all three and must run after it. Resize
// copies in the direction that an overlap allows, stamps sector 0 on the way and then rebases the
// tracked sector numbers. The enumerator walks the same sectors in fixed steps.
#define WZT_SOURCE_ID 0x00F7010A
#include "resizer/nofs/nofs.h"

#include <algorithm>
#include <cstring>

#include "resizer/request.h"
#include "resizer/writers.h"

namespace resizer {

namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFFull;
constexpr uint32_t kCopyBytes = 16u << 20;

FSProcessor* CreateNoFSProcessor() { return new NoFSProcessor; }

}  // namespace

void RegisterNoFSProcessor() { RegisterProcessorFactory(0, CreateNoFSProcessor); }

NoFSProcessor::NoFSProcessor() { directoriesCount = 0; }

// Only blockCount is clamped to 32 bits. The copy loops run on the 64-bit fsSectors, so a longer
// partition is still copied whole.
void NoFSProcessor::ReadSuperblock() { blockCount = uint32_t(std::min(fsSectors, kMax32)); }

void NoFSProcessor::SetPartitionInfo(const PartitionInfo* info) {
    if (info->sectorCount == 0 || info->sectorSize == 0) RESIZER_INTERNAL(1, "invalid FS NONE partition information");
    fsSectors = info->sectorCount;
    sectorSize = info->sectorSize;
    if (info->kind >= 10 && info->kind <= 13) fixBootSector = 1;
    blockCount = uint32_t(std::min(fsSectors, kMax32));
}

void NoFSProcessor::CalculateParameters(const OperationParameters* params, FSProcessor* source) {
    // Sizes 0 and 1 pass because a block here is one sector.
    if (params && params->blockSize > 1) RESIZER_THROW(2, kErrFormatImpossible, "Format impossible");
    if (!source) {
        if (params && params->minimizeSize) fsSectors = 1;
        freeBlocks = uint32_t(std::min(fsSectors, kMax32));
    } else {
        uint32_t t = sectorSize, s = source->sectorSize;
        if (t == 0 || s == 0) RESIZER_THROW(3, kErrResizeImpossible, "Resize impossible");
        if (t < s) {
            if (s % t) RESIZER_THROW(4, kErrResizeImpossible, "Resize impossible");
            // With 4096-byte source and 512-byte target sectors r is 8, so 1000 source sectors
            // need 8000. Dividing fsSectors by r in the check, before multiplying, keeps the
            // product from overflowing.
            uint64_t r = s / t;
            if (source->fsSectors > fsSectors / r) RESIZER_THROW(5, kErrResizeImpossible, "Resize impossible");
            fsSectors = source->fsSectors * r;
        } else {
            if (t % s) RESIZER_THROW(6, kErrResizeImpossible, "Resize impossible");
            uint64_t r = t / s;
            // Rounds up so that a partly filled last sector is kept: 1001 sectors of 512 bytes
            // need 126 of 4096. CopyForward pads the remainder.
            uint64_t n = (source->fsSectors + r - 1) / r;
            if (n > fsSectors) RESIZER_THROW(7, kErrResizeImpossible, "Resize impossible");
            fsSectors = n;
        }
        uint32_t kind = source->GetKind();
        // A raw source hands on its own flag, so data that once needed stamping still gets it
        // after several raw copies.
        if (kind == 0) {
            if (auto* raw = dynamic_cast<NoFSProcessor*>(source)) fixBootSector = raw->fixBootSector;
        } else if (kind >= 10 && kind <= 13) {
            fixBootSector = 1;
        }
    }
    // A request that keeps the boot record's geometry and hidden sectors
    // (a disk clone) copies the boot sector as it is.
    if (params && params->doNotFixGeometry) fixBootSector = 0;
    blockCount = uint32_t(std::min(fsSectors, kMax32));
    // Counted from extPartitionStart when parameters are given: a start of 1050624 with an
    // extended start of 1048576 gives 2048.
    hiddenSectors = uint32_t(startSector - (params ? params->extPartitionStart : 0));
}

void NoFSProcessor::StampBootSector(uint8_t* sector) const {
    if (!fixBootSector) return;
    PutLe32(sector + 0x18, GetDiskGeometry());
    PutLe32(sector + 0x1C, hiddenSectors);
}

void NoFSProcessor::RestampBootSector() {
    if (!fixBootSector) return;
    SectorBuffer buffer(sectorSize, sectorSize);
    ReadSectors(0, 1, buffer.Data());
    StampBootSector(buffer.Data());
    WriteSectors(0, 1, buffer.Data());
}

void NoFSProcessor::Finalize(const OperationParameters* params) {
    // Recomputed even when the boot sector is to be left alone, so the field follows the current
    // startSector.
    hiddenSectors = uint32_t(startSector - (params ? params->extPartitionStart : 0));
    if (!params || !params->doNotFixGeometry) RestampBootSector();
}

void NoFSProcessor::Resize(FSProcessor* source) {
    // Source and target are the same place, so the data already lies where it belongs and only the
    // boot sector's fields can need a change.
    if (source->disk == disk && source->startSector == startSector) {
        RestampBootSector();
        return;
    }
    // Sizing by the larger sector lets each buffer unit hold whole sectors of both sides. With
    // 512-byte sectors a chunk is 32768 sectors.
    uint32_t unit = std::max(sectorSize, source->sectorSize);
    uint32_t chunk = std::max<uint32_t>(64, kCopyBytes / unit);
    SectorBuffer buffer(size_t(chunk) * unit, unit);
    expectedSectors = fsSectors;
    progress.Start(fsSectors, sectorSize);
    // On one disk, a target starting inside the source would overwrite sectors not yet read if
    // copied upwards. Source 1000, target 1500 and length 2000 overlap (1500 < 3000), so that copy
    // runs from the end.
    bool forward = source->disk != disk || startSector <= source->startSector ||
                   startSector >= source->startSector + fsSectors;
    if (forward) CopyForward(source, buffer.Data(), chunk, unit);
    else CopyBackward(source, buffer.Data(), chunk);
    CarryTrackedSectors(source);
}

void NoFSProcessor::CopyForward(FSProcessor* source, uint8_t* buffer, uint32_t chunk, uint32_t unit) {
    ParallelSectorWriter writer(chunk, unit, buffer, this, source->disk == disk);
    bool first = true;
    if (sectorSize <= source->sectorSize) {
        // Here p and n count source sectors, and r converts them to target sectors for the write.
        uint32_t r = source->sectorSize / sectorSize;
        for (uint64_t p = 0; p < source->fsSectors;) {
            ParallelSectorWriter::Job& job = writer.Current();
            uint32_t n = uint32_t(std::min<uint64_t>(job.capacity, source->fsSectors - p));
            source->ReadSectors(p, n, job.buffer);
            if (first) StampBootSector(job.buffer);
            first = false;
            writer.Write(p * r, n * r);
            p += n;
        }
    } else {
        uint32_t r = sectorSize / source->sectorSize;
        for (uint64_t p = 0; p < fsSectors;) {
            ParallelSectorWriter::Job& job = writer.Current();
            uint32_t n = uint32_t(std::min<uint64_t>(job.capacity, fsSectors - p));
            uint64_t from = p * r;
            // The source may end inside the last target sector. For 1001 source sectors and r = 8,
            // the 126 target sectors span 1008, so the last 7 are zeroed instead of carrying old
            // buffer contents.
            uint64_t have = source->fsSectors > from ? std::min<uint64_t>(uint64_t(n) * r, source->fsSectors - from) : 0;
            if (have) source->ReadSectors(from, uint32_t(have), job.buffer);
            std::memset(job.buffer + have * source->sectorSize, 0,
                        size_t(uint64_t(n) * r - have) * source->sectorSize);
            if (first) StampBootSector(job.buffer);
            first = false;
            writer.Write(p, n);
            p += n;
        }
    }
    writer.Finish();
}

// Takes the highest chunk first: 70000 sectors in chunks of 32768 start at 37232, 4464 and 0. Both
// sides use the same sector numbers, so it relies on equal sector sizes. Sector 0 comes last and
// is stamped then.
void NoFSProcessor::CopyBackward(FSProcessor* source, uint8_t* buffer, uint32_t chunk) {
    uint64_t remaining = fsSectors;
    while (remaining > 0) {
        uint32_t m = uint32_t(std::min<uint64_t>(chunk, remaining));
        remaining -= m;
        source->ReadSectors(remaining, m, buffer);
        if (remaining == 0) StampBootSector(buffer);
        WriteSectors(remaining, m, buffer);
        progress.Advance(writtenSectors);
    }
}

void NoFSProcessor::CarryTrackedSectors(const FSProcessor* source) {
    if (sectorSize != 512 || source->sectorSize != 512) return;
    for (int i = 0; i < 4; ++i) {
        uint64_t s = source->trackedSectors[i];
        // Tracked numbers are absolute on the disk. Those inside the source shift with it (2060
        // becomes 10252 when the start goes from 2048 to 10240); others stay.
        if (s >= source->startSector && s < source->startSector + fsSectors)
            trackedSectors[i] = s - source->startSector + startSector;
        else
            trackedSectors[i] = s;
    }
    uint64_t tracked = trackedSectors[0];
    if (tracked <= startSector || tracked - startSector >= fsSectors) return;
    uint64_t relative = tracked - startSector;
    SectorBuffer sector(sectorSize, sectorSize);
    ReadSectors(relative, 1, sector.Data());
    uint8_t* b = sector.Data();
    // Without the 0xAA55 signature and a jump opcode the sector is no boot record, so tracking is
    // dropped and nothing is written.
    if (GetLe16(b + 510) != 0xAA55 || (b[0] != 0xE9 && b[0] != 0xEB)) {
        trackedSectors[0] = 0;
        return;
    }
    if (fixBootSector) {
        PutLe32(b + 0x18, GetDiskGeometry());
        PutLe32(b + 0x1C, uint32_t(startSector));
        WriteSectors(relative, 1, b);
    }
}

void NoFSProcessor::Format() {
    // Rounds 69632 bytes up to whole sectors: 136 of 512 bytes or 17 of 4096. The tail takes only
    // sectors beyond the head, so the two never overlap on a short partition.
    uint64_t head = std::min<uint64_t>(69631 / sectorSize + 1, fsSectors);
    uint64_t tail = fsSectors > head ? std::min<uint64_t>(511 / sectorSize + 1, fsSectors - head) : 0;
    SectorBuffer zeros(size_t(std::max(head, tail)) * sectorSize, sectorSize);
    expectedSectors = head + tail;
    WriteSectors(0, uint32_t(head), zeros.Data());
    if (tail) WriteSectors(fsSectors - tail, uint32_t(tail), zeros.Data());
}

ChunkEnumerator* NoFSProcessor::CreateChunkEnumerator(const Bitmap*) {
    return new NoFSChunkEnumerator(sectorSize, chunkBlocks, fsSectors);
}

NoFSChunkEnumerator::NoFSChunkEnumerator(uint32_t sectorSize, uint32_t chunkSectors, uint64_t totalSectors)
    : sectorSize_(sectorSize), chunkSectors_(chunkSectors), totalSectors_(totalSectors) {
    if (chunkSectors_ == 0) RESIZER_INTERNAL(8, "invalid chunk size");
}

// The first chunk is current before any call. With 1000 sectors in chunks of 256 the starts are 0,
// 256, 512 and 768; the next call returns false and leaves the position alone.
bool NoFSChunkEnumerator::Next() {
    if (current_ + chunkSectors_ >= totalSectors_) return false;
    current_ += chunkSectors_;
    return true;
}

void NoFSChunkEnumerator::SeekToSector(uint64_t sector) {
    if (sector >= totalSectors_) RESIZER_INTERNAL(9, "attempt to map sector ouside of partition");
    // Rounds down to a chunk start, which Next relies on: sector 700 with chunks of 256 gives 512.
    current_ = sector - sector % chunkSectors_;
}

uint32_t NoFSChunkEnumerator::GetRuns(ChunkRun* out) const {
    // The last run is cut at the end: 232 sectors for the chunk at 768 of 1000.
    out[0] = {current_, uint32_t(std::min<uint64_t>(chunkSectors_, totalSectors_ - current_))};
    return 1;
}

uint32_t NoFSChunkEnumerator::ChunkBytes() const {
    return uint32_t(std::min<uint64_t>(chunkSectors_, totalSectors_ - current_) * sectorSize_);
}

}  // namespace resizer
