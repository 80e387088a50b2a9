// Chunk enumeration of a copy: the used blocks of a file system walked in
// fixed-size chunks, each described as runs of sectors to copy and gaps to
// skip; and the free-block counter that checks a bitmap produced piece by
// piece against the expected free count.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "resizer/bits.h"

namespace resizer {

// One run of a chunk: a start sector (kNone64 for a gap to skip) and a
// length in sectors.
struct ChunkRun {
    uint64_t start;
    uint32_t length;
};

class ChunkEnumerator {
public:
    virtual ~ChunkEnumerator() = default;
    // Advances to the next chunk that holds a used block; false at the end.
    virtual bool Next() = 0;
    // Makes the chunk holding this used sector current.
    virtual void SeekToSector(uint64_t sector) = 0;
    virtual uint64_t ChunkStartSector() const = 0;
    // Describes the current chunk; `out` holds up to the chunk's blocks runs.
    virtual uint32_t GetRuns(ChunkRun* out) const = 0;
    // Bytes from the chunk's start through its last used block.
    virtual uint32_t ChunkBytes() const = 0;
    // Whether the enumerator supplies content of its own for the chunks.
    virtual bool SuppliesData() const { return false; }
    // Patches the current chunk's sectors, as read by its runs one after
    // the other into `buffer`, with the enumerator's own content; the
    // chunk's byte length.
    virtual uint32_t FinishChunk(uint8_t* buffer) {
        (void)buffer;
        return ChunkBytes();
    }
};

// A disk that holds a volume saved chunk by chunk: a chunk is read by its
// key, the first sector it had on the volume.  Bytes a stored chunk does
// not reach read as zeros.
class ChunkStore {
public:
    virtual ~ChunkStore() = default;
    // The bytes of a whole chunk.
    virtual uint32_t UnitBytes() const = 0;
    virtual Common::Error ReadUnit(uint64_t key, uint32_t offset, uint32_t bytes, void* buffer) = 0;
};

// The enumerator over a used-block bitmap (copied).
class DefaultChunkEnumerator : public ChunkEnumerator {
public:
    DefaultChunkEnumerator(uint32_t sectorSize, uint32_t sectorsPerBlock, uint32_t chunkBlocks, const Bitmap& used);
    bool Next() override;
    void SeekToSector(uint64_t sector) override;
    uint64_t ChunkStartSector() const override { return uint64_t(chunkStart_) * sectorsPerBlock_; }
    uint32_t GetRuns(ChunkRun* out) const override;
    uint32_t ChunkBytes() const override;

private:
    uint32_t sectorSize_;
    uint32_t sectorsPerBlock_;
    uint32_t chunkBlocks_;
    uint32_t chunkStart_ = 0;
    Bitmap used_;
};

// Counts the used bits of a bitmap fed chunk by chunk and yields the
// block count the file system could shrink to.
class FreeBlockCounter {
public:
    FreeBlockCounter(uint32_t total, uint32_t expectedFree, uint32_t chunkBits);
    // Counts the next chunkBits bits, given as the chunk's bytes.
    void Add(const uint8_t* chunk);
    // Verifies the count and returns the shrink size in blocks.
    uint32_t Check() const;

private:
    uint32_t total_;
    uint32_t expectedUsed_;
    uint32_t chunkBits_;
    uint32_t usedBelow_ = 0;
    uint32_t usedFrom_ = 0;
    uint32_t position_ = 0;
};

}  // namespace resizer
