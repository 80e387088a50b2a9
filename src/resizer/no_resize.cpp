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

std::vector<uint32_t> NoResizeFSProcessor::CommitBlocks() const { return {}; }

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
    const uint32_t spb = sectorsPerBlock;
    const uint32_t blockBytes = spb * sectorSize;
    const uint32_t batch = BatchBlocks(blockBytes);

    // The blocks that make the copy a volume (superblocks, group headers)
    // are read now and written after every other block, in the order the
    // kind gives, its commit point last: until then the target is no
    // volume, and what they point at is in place before them.
    std::vector<uint32_t> commit;
    for (uint32_t b : static_cast<NoResizeFSProcessor*>(source)->CommitBlocks())
        if (b < usedEnd && used.Test(b) && std::find(commit.begin(), commit.end(), b) == commit.end())
            commit.push_back(b);
    const uint32_t alignment = sectorSize != 0 && kCopyAlignment % sectorSize == 0 ? kCopyAlignment : sectorSize;
    SectorBuffer held(std::max<size_t>(commit.size(), 1) * blockBytes, alignment, false);
    if (!commit.empty()) source->ReadBlocks(commit.data(), uint32_t(commit.size()), held.Data());
    Bitmap rest;
    rest.Assign(used);
    for (uint32_t b : commit) rest.Set(b, false);

    // Every byte is read from the source before it is written, so the
    // buffer is not cleared first (16 MiB of first touches); it starts on a
    // page boundary where the sector size allows, so that unbuffered
    // transfers of whole blocks map whole pages.
    SectorBuffer data(size_t(batch) * blockBytes, alignment, false);
    std::vector<uint32_t> list(batch);
    const bool sameDisk = source->disk == disk;
    const uint64_t from = source->startSector, to = startSector;
    const bool overlap = sameDisk && to < from + uint64_t(usedEnd) * spb && from < to + uint64_t(usedEnd) * spb;
    // Whether block b of the target lands on a used block of the source.
    const auto landsOnUsed = [&](uint32_t b) {
        if (!overlap) return false;
        const int64_t at = int64_t(to) + int64_t(b) * spb - int64_t(from);
        const int64_t last = at + spb - 1;
        if (last < 0 || at >= int64_t(usedEnd) * spb) return false;
        const uint32_t first = uint32_t(std::max<int64_t>(at, 0) / spb);
        const uint32_t end = uint32_t(std::min<int64_t>(last / spb, int64_t(usedEnd) - 1));
        for (uint32_t k = first; k <= end; ++k)
            if (used.Test(k)) return true;
        return false;
    };
    // Copies the blocks of `rest` that `wanted` picks, ascending or
    // descending batch by batch (ascending within a batch, each batch read
    // whole before it is written).
    const auto copy = [&](bool descending, auto wanted) {
        if (!descending) {
            ParallelBlockWriter writer(list.data(), batch, data.Data(), this, source->disk);
            uint32_t filled = 0;
            for (uint32_t b = 0; b < usedEnd; ++b) {
                if (!rest.Test(b) || !wanted(b)) continue;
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
            return;
        }
        uint32_t slot = batch;
        for (uint32_t b = usedEnd; b > 0; --b) {
            if (!rest.Test(b - 1) || !wanted(b - 1)) continue;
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
    };
    if (!overlap) {
        copy(false, [](uint32_t) { return true; });
    } else {
        // First the blocks whose new place holds nothing of the source: the
        // source stays whole while they are written.  Then the rest, in the
        // direction that reads every block before it is overwritten (from
        // the end when the target lies behind the source): from the first
        // of these on the old place is given up.
        const bool descending = to > from;
        copy(descending, [&](uint32_t b) { return !landsOnUsed(b); });
        copy(descending, [&](uint32_t b) { return landsOnUsed(b); });
    }
    for (size_t i = 0; i < commit.size(); ++i) WriteBlocks(&commit[i], 1, held.Data() + i * blockBytes);
    CheckCopiedSectors();
}

}  // namespace resizer
