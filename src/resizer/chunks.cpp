// Walks a block bitmap in fixed-size chunks, skipping those without a used block, and separately
// checks a bitmap fed in pieces against a free count. The enumerator stands on its first chunk
// once constructed, so a caller handles that one before calling Next. GetRuns and ChunkBytes
// describe the current chunk. The counter needs its pieces in order, then Check.
#define WZT_SOURCE_ID 0x00F70106
#include "resizer/chunks.h"

#include <algorithm>

#include "resizer/error.h"

namespace resizer {

DefaultChunkEnumerator::DefaultChunkEnumerator(uint32_t sectorSize, uint32_t sectorsPerBlock, uint32_t chunkBlocks,
                                               const Bitmap& used)
    : sectorSize_(sectorSize), sectorsPerBlock_(sectorsPerBlock), chunkBlocks_(chunkBlocks) {
    if (chunkBlocks_ == 0) RESIZER_INTERNAL(1, "invalid chunk size");
    used_.Assign(used);
    uint32_t first = FindNthSetBit(used_.Data(), 0, used_.Bits(), 0);
    if (first == kNone32) RESIZER_INTERNAL(2, "block bitmap is empty");
    chunkStart_ = first - first % chunkBlocks_;
}

bool DefaultChunkEnumerator::Next() {
    // Summed in 64 bits, so a chunk near the top of the 32-bit range cannot wrap to a low block.
    uint64_t from = uint64_t(chunkStart_) + chunkBlocks_;
    if (from >= used_.Bits()) return false;
    uint32_t found = FindNthSetBit(used_.Data(), uint32_t(from), used_.Bits(), 0);
    if (found == kNone32) return false;
    chunkStart_ = found - found % chunkBlocks_;
    return true;
}

void DefaultChunkEnumerator::SeekToSector(uint64_t sector) {
    uint64_t b = sector / sectorsPerBlock_;
    uint32_t n = used_.Bits();
    bool accepted = false;
    if (b < n) {
        if (used_.Test(uint32_t(b))) {
            // A clear block passes only as the start of a chunk with a used block further on: with
            // 8-block chunks and only block 19 used, 16 and 19 pass, 17 raises.
            accepted = true;
        } else if (b % chunkBlocks_ == 0) {
            uint32_t end = uint32_t(std::min<uint64_t>(b + chunkBlocks_, n));
            accepted = FindNthSetBit(used_.Data(), uint32_t(b + 1), end, 0) != kNone32;
        }
    }
    if (!accepted) RESIZER_INTERNAL(3, "attempt to map unused sector");
    chunkStart_ = uint32_t(b - b % chunkBlocks_);
}

// Alternates used runs with gaps marked kNone64. With 8-block chunks and blocks 2, 3 and 6 used,
// the runs are gap 2, used 2, gap 2, used 1; the trailing clear block is dropped.
uint32_t DefaultChunkEnumerator::GetRuns(ChunkRun* out) const {
    uint32_t n = used_.Bits();
    uint64_t a = chunkStart_;
    uint64_t e = a + chunkBlocks_;
    uint32_t limit = uint32_t(std::min<uint64_t>(n, e));
    uint32_t count = 0;
    for (;;) {
        if (a < n && used_.Test(uint32_t(a))) {
            uint64_t c = a + 1 < limit ? FindNthClearBit(used_.Data(), uint32_t(a + 1), limit, 0) : limit;
            if (c == kNone32) c = limit;
            uint64_t runEnd = std::min(e, c);
            out[count++] = {a * sectorsPerBlock_, uint32_t((runEnd - a) * sectorsPerBlock_)};
            if (c >= e) break;
            a = c;
        }
        if (a + 1 >= limit) break;
        uint32_t u = FindNthSetBit(used_.Data(), uint32_t(a + 1), limit, 0);
        if (u == kNone32) break;
        out[count++] = {kNone64, uint32_t((u - a) * sectorsPerBlock_)};
        a = u;
    }
    return count;
}

uint32_t DefaultChunkEnumerator::ChunkBytes() const {
    uint32_t n = used_.Bits();
    uint64_t last = std::min<uint64_t>(uint64_t(chunkStart_) + chunkBlocks_, n);
    while (last > chunkStart_ && !used_.Test(uint32_t(last - 1))) --last;
    if (last == chunkStart_) return 0;
    return uint32_t((last - chunkStart_) * sectorsPerBlock_ * sectorSize_);
}

FreeBlockCounter::FreeBlockCounter(uint32_t total, uint32_t expectedFree, uint32_t chunkBits)
    : total_(total), expectedUsed_(0), chunkBits_(chunkBits) {
    if (expectedFree > total) RESIZER_INTERNAL(4, "free block count too big");
    expectedUsed_ = total - expectedFree;
}

void FreeBlockCounter::Add(const uint8_t* chunk) {
    uint32_t p = position_;
    if (p < expectedUsed_) {
        uint32_t d = expectedUsed_ - p;
        if (d < chunkBits_) {
            // The piece straddles the boundary: with 40 expected used and 32-bit pieces, the
            // second splits at bit 8.
            usedBelow_ += CountBits(chunk, 0, d);
            usedFrom_ += CountBits(chunk, d, std::min(chunkBits_, total_ - p));
        } else {
            usedBelow_ += CountBits(chunk, 0, std::min(chunkBits_, total_ - p));
        }
    } else if (p < total_) {
        usedFrom_ += CountBits(chunk, 0, std::min(chunkBits_, total_ - p));
    }
    position_ += chunkBits_;
}

uint32_t FreeBlockCounter::Check() const {
    if (position_ < total_) RESIZER_INTERNAL(5, "incomplete bitmap");
    if (usedBelow_ + usedFrom_ != expectedUsed_) RESIZER_INTERNAL(6, "incorrect free block count");
    // With 40 used blocks, 5 of them at or past block 40, this gives 45.
    return expectedUsed_ + usedFrom_;
}

}  // namespace resizer
