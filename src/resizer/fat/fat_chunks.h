// The chunk enumerator of a FAT volume: the volume presented as one whose
// clusters are chunks.  The reserved area, the active FAT and the fixed
// root area are yielded in chunk-size pieces (the other FAT copies are left
// out); the data area is cut chain by chain into chunks of at most the
// chunk size in clusters, each named by its first cluster.  The FAT it
// yields is generated: it links the first clusters of consecutive chunks of
// every chain, so that the saved volume, read with the chunk as its
// cluster, finds every file in one cluster per chunk.  The entries of the
// files a copy leaves out are yielded deleted.
//
// The used clusters are walked as one path: from a cluster the next one is
// its walk jump when it has one, else the next cluster set in the
// chunk-start or the continuation bitmap.  Jumps are recorded wherever a
// chain's next cluster is not the next used one, and at the end of every
// chunk towards the next chunk start in cluster order.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "resizer/bits.h"
#include "resizer/chunks.h"

namespace resizer {

class FATChunkEnumerator : public ChunkEnumerator {
public:
    using Pair = std::pair<uint32_t, uint32_t>;
    struct Geometry {
        uint32_t sectorSize = 512;
        uint32_t clusterSectors = 1;
        uint32_t chunkSectors = 1;   // chunk clusters x sectors per cluster
        uint32_t reserved = 0;       // R: the reserved area ends
        uint32_t activeFat = 0;      // A: the active FAT starts
        uint32_t activeEnd = 0;      // A': it ends
        uint32_t fatsEnd = 0;        // F: every FAT copy ends
        uint32_t dataStart = 0;      // D: the data area starts
        uint32_t entryBits = 32;     // 12, 16 or 32
    };

    // Takes over the bitmaps, the two exception lists (walk jumps sorted,
    // chunk links sorted) and the tail slack of the chains' last chunks in
    // cluster order; positioned on the first chunk (sector 0).
    FATChunkEnumerator(const Geometry& geometry, Bitmap&& starts, Bitmap&& continued, std::vector<Pair>&& jumps,
                       std::vector<Pair>&& links, NumberArray&& tailSlack);

    bool Next() override;
    void SeekToSector(uint64_t sector) override;
    uint64_t ChunkStartSector() const override { return position_; }
    uint32_t GetRuns(ChunkRun* out) const override;
    uint32_t ChunkBytes() const override;
    bool SuppliesData() const override { return true; }
    // The FAT chunks get the generated entries; the chunk's byte length.
    uint32_t FinishChunk(uint8_t* buffer) override;
    // The generated FAT bytes of [offset, offset + bytes) of the FAT into
    // `buffer`; the two reserved entries stay as they are.
    void FillFATEntries(uint32_t offset, uint32_t bytes, uint8_t* buffer) const;
    // The FAT entry of a cluster number (2 for the first data cluster).
    uint32_t FatEntry(uint32_t cluster) const;
    // Directory entries at these byte positions of the volume are yielded
    // deleted.
    void MarkDeleted(const std::vector<uint64_t>& positions);

private:
    bool InData() const { return position_ >= geometry_.dataStart; }
    uint32_t CurrentCluster() const {
        return uint32_t((position_ - geometry_.dataStart) / geometry_.clusterSectors);
    }
    uint32_t NextSetIn(const Bitmap& bits, uint32_t from) const;
    uint32_t NextInWalk(uint32_t cluster) const;
    // The clusters of the data chunk that starts at `start`.
    uint32_t ChunkClusters(uint32_t start) const;

    Geometry geometry_;
    uint64_t position_ = 0;
    Bitmap starts_;
    Bitmap continued_;
    std::vector<Pair> jumps_;
    std::vector<Pair> links_;
    NumberArray tailSlack_;
    std::vector<std::pair<uint64_t, uint32_t>> deleted_;   // (chunk start, entry index in the chunk), sorted
    // Cache of the tail slack lookup: a cluster and the final chunks below it.
    mutable uint32_t finalCursor_ = 0;
    mutable uint32_t finalsBefore_ = 0;
};

}  // namespace resizer
