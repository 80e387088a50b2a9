#define WZT_SOURCE_ID 0x00F7010B
#include "resizer/no_resize.h"

#include <algorithm>
#include <vector>

#include "resizer/writers.h"

namespace resizer {

namespace {

// The copy buffer's alignment where the sector size divides it: a page.
constexpr uint32_t kCopyAlignment = 4096;

}  // namespace

uint32_t NoResizeFSProcessor::BatchBlocks(uint32_t blockBytes) {
    uint32_t batch = uint32_t((16ull << 20) / (uint64_t(blockBytes) + 4));
    return batch <= 3 ? 4 : batch;
}

void NoResizeFSProcessor::CalculateParameters(const OperationParameters* params, FSProcessor* source) {
    if (!source) RESIZER_THROW(1, kErrFormatImpossible, "Format impossible");
    if (source->GetKind() != GetKind()) RESIZER_THROW(2, kErrResizeImpossible, "Resize impossible");
    PartitionInfo record;
    source->GetPartitionInfo(&record);
    uint32_t wanted = params ? params->blockSize : 0;
    if (sectorSize != record.sectorSize || (wanted != 0 && wanted != record.sectorsPerBlock) ||
        sectorCount < record.fsSectors)
        RESIZER_THROW(3, kErrResizeImpossible, "Resize impossible");
    SetPartitionInfo(&record);
}

void NoResizeFSProcessor::Format() { RESIZER_THROW(4, kErrFormatImpossible, "Format impossible"); }

void NoResizeFSProcessor::Resize(FSProcessor* source) {
    PartitionInfo record;
    source->GetPartitionInfo(&record);
    SetPartitionInfo(&record);
    if (source->disk == disk && source->startSector == startSector) return;
    Bitmap used;
    source->GetBitmap(&used);
    uint32_t usedEnd = 0;
    for (uint32_t i = used.Bits(); i > 0; --i) {
        if (used.Test(i - 1)) {
            usedEnd = i;
            break;
        }
    }
    uint32_t usedBlocks = CountBits(used.Data(), 0, usedEnd);
    expectedSectors = uint64_t(usedBlocks) * sectorsPerBlock;
    progress.Start(expectedSectors, sectorSize);
    uint32_t blockBytes = sectorsPerBlock * sectorSize;
    uint32_t batch = BatchBlocks(blockBytes);
    // Every byte is read from the source before it is written, so the
    // buffer is not cleared first (16 MiB of first touches); it starts on a
    // page boundary where the sector size allows, so that unbuffered
    // transfers of whole blocks map whole pages.
    const uint32_t alignment = sectorSize != 0 && kCopyAlignment % sectorSize == 0 ? kCopyAlignment : sectorSize;
    SectorBuffer data(size_t(batch) * blockBytes, alignment, false);
    std::vector<uint32_t> list(batch);
    bool forward = source->disk != disk || startSector < source->startSector ||
                   startSector >= source->startSector + uint64_t(usedEnd) * sectorsPerBlock;
    if (forward) {
        ParallelBlockWriter writer(list.data(), batch, data.Data(), this, source->disk);
        uint32_t filled = 0;
        for (uint32_t b = 0; b < usedEnd; ++b) {
            if (!used.Test(b)) continue;
            ParallelBlockWriter::Job& job = writer.Current();
            job.blocks[filled++] = b;
            if (filled == job.capacity) {
                source->ReadBlocks(job.blocks, filled, job.buffer);
                writer.Write(filled);
                filled = 0;
            }
        }
        if (filled) {
            ParallelBlockWriter::Job& job = writer.Current();
            source->ReadBlocks(job.blocks, filled, job.buffer);
            writer.Write(filled);
        }
        writer.Finish();
    } else {
        uint32_t slot = batch;
        for (uint32_t b = usedEnd; b > 0; --b) {
            if (!used.Test(b - 1)) continue;
            list[--slot] = b - 1;
            if (slot == 0) {
                source->ReadBlocks(list.data(), batch, data.Data());
                WriteBlocks(list.data(), batch, data.Data());
                slot = batch;
            }
        }
        if (slot < batch) {
            source->ReadBlocks(list.data() + slot, batch - slot, data.Data());
            WriteBlocks(list.data() + slot, batch - slot, data.Data());
        }
    }
    CheckCopiedSectors();
}

}  // namespace resizer
