// The processor of a partition without a recognised file system: raw
// sectors, copied or moved as they are.  Data that came from a FAT, NTFS
// or HPFS partition gets its boot sector's geometry and hidden-sector
// fields re-stamped for the new place.
#pragma once

#include <cstdint>

#include "resizer/chunks.h"
#include "resizer/processor.h"

namespace resizer {

class NoFSProcessor : public FSProcessor {
public:
    NoFSProcessor();
    uint32_t GetKind() const override { return 0; }
    void ReadSuperblock() override;
    void ReadControlStructures(uint32_t, const PartitionInfo*) override {}
    void ReadControlStructuresOnSnapshot() override {}
    void CalculateParameters(const OperationParameters* params, FSProcessor* source) override;
    void Resize(FSProcessor* source) override;
    void Format() override;
    void Finalize(const OperationParameters* params) override;
    void SetPartitionInfo(const PartitionInfo* info) override;
    void GetBitmap(Bitmap*) override {}
    void GetCopyBitmap(Bitmap*) override {}
    Fdisk::SimpleDisk* CreateReplayDisk() override { return nullptr; }
    ChunkEnumerator* CreateChunkEnumerator(const Bitmap* used) override;
    void SetFileCallback(FileCallback*, uint32_t) override {}
    void SetExcludePagefiles(uint8_t) override {}
    void SetExcludedFile(uint64_t) override {}

    // Stamps geometry (0x18) and hidden sectors (0x1C) into a boot-sector
    // image when fixBootSector is set.
    void StampBootSector(uint8_t* sector) const;
    // Reads sector 0, stamps it and writes it back (nothing when clear).
    void RestampBootSector();

    uint8_t fixBootSector = 0;
    uint32_t hiddenSectors = 0;

private:
    void CopyForward(FSProcessor* source, uint8_t* buffer, uint32_t chunk, uint32_t unit);
    void CopyBackward(FSProcessor* source, uint8_t* buffer, uint32_t chunk);
    void CarryTrackedSectors(const FSProcessor* source);
};

// One run per chunk over the whole file system.
class NoFSChunkEnumerator : public ChunkEnumerator {
public:
    NoFSChunkEnumerator(uint32_t sectorSize, uint32_t chunkSectors, uint64_t totalSectors);
    bool Next() override;
    void SeekToSector(uint64_t sector) override;
    uint64_t ChunkStartSector() const override { return current_; }
    uint32_t GetRuns(ChunkRun* out) const override;
    uint32_t ChunkBytes() const override;

private:
    uint32_t sectorSize_;
    uint32_t chunkSectors_;
    uint64_t totalSectors_;
    uint64_t current_ = 0;
};

// Stores the factory in slot 0.
void RegisterNoFSProcessor();

}  // namespace resizer
