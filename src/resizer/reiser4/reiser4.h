// The Reiser4 processor (format 40, 4096-byte blocks): recognises and
// checks the volume, reads the block bitmaps into a used-block bitmap,
// changes the label and carries its counts through the partition record.
// It is never resized or formatted; a move or copy takes the used blocks
// unchanged, and committed transactions still waiting in the journal are
// counted in the bitmap before a copy and replayed on the target after it.
#pragma once

#include <cstdint>

#include "resizer/no_resize.h"

namespace resizer {

constexpr uint32_t kReiser4Kind = 1;

class Reiser4Processor : public NoResizeFSProcessor {
public:
    uint32_t GetKind() const override { return kReiser4Kind; }
    void ReadSuperblock() override;
    void ReadControlStructures(uint32_t mode, const PartitionInfo* previous) override;
    void Finalize(const OperationParameters* params) override;
    void GetPartitionInfo(PartitionInfo* out) override;
    void SetPartitionInfo(const PartitionInfo* info) override;
    void SetVolumeLabel(const OperationParameters* params) override;
    void GetBitmap(Bitmap* out) override;

    // Reads the journal header and footer words; true when they are equal
    // (no committed transaction waits to be copied home).
    bool IsJournalClean();
    bool IsDataBlock(uint32_t n) const { return n >= firstDataBlock && n < blockCount; }
    bool IsValidBlock(uint32_t n) const { return n >= masterBlock && n < blockCount; }
    // Changes bit n of the used-block bitmap and the free count with it.
    void SetBlockUsed(uint32_t n, bool used);

    uint32_t masterBlock = 0;
    uint32_t firstDataBlock = 0;
    uint32_t rootBlock = 0;
    Bitmap usedBlocks;
    uint32_t journalLength = 0;
    uint32_t fileStatistics[6] = {};
    bool bitmapsRead = false;
    uint32_t journalHeaderWord = 0;
    uint32_t journalFooterWord = 0;

private:
    void ReadBitmaps();
    void ReadBlock(uint32_t block, SectorBuffer& buffer);
};

FSProcessor* CreateReiser4Processor();
void RegisterReiser4Processor();

// Adler-32 (initial value 1) of bytes 4 to the end of a bitmap block.
uint32_t Reiser4BitmapChecksum(const uint8_t* block, uint32_t blockBytes);

}  // namespace resizer
