// The processor of a ReiserFS volume (kind 2), 3.5 and 3.6 superblocks
// with the standard journal.  So far it recognises and checks the
// superblock, reports size, free blocks, label and volume id, reads the
// journal's committed transactions into a block remap list (nothing is
// written back) for the remap table and the replay disk, reads the
// block bitmaps through it and walks the tree; it sets the label (after flushing the
// journal, which would otherwise bring the old superblock back); the tree walk and every writing operation are
// still to come: a resize or format answers "Resize impossible" /
// "Format impossible".
#pragma once

#include <cstdint>

#include "resizer/processor.h"
#include "resizer/remap_disk.h"

namespace resizer {

class ReiserFSProcessor : public FSProcessor {
public:
    static bool IsValidBlockSize(uint32_t bytes);

    ReiserFSProcessor();
    uint32_t GetKind() const override { return 2; }
    void ReadSuperblock() override;
    void ReadControlStructures(uint32_t mode, const PartitionInfo* info) override;
    void CalculateParameters(const OperationParameters* params, FSProcessor* source) override;
    void Resize(FSProcessor* source) override;
    void Format() override;
    void GetBitmap(Bitmap* out) override;
    // The base record plus the kind's words: the six statistics, the
    // journal size, the used-area end in sectors, 0x200 in fsOptions for
    // the 3.5 format.
    void GetPartitionInfo(PartitionInfo* out) override;
    void SetPartitionInfo(const PartitionInfo* info) override;
    void SetVolumeLabel(const OperationParameters* params) override;
    void GetRemapTable(NumberArray* out) override;
    Fdisk::SimpleDisk* CreateReplayDisk() override;

    // Reads the journal's committed transactions into the block map
    // (once); a logged superblock must still describe this volume.
    void ReadJournal();
    // Reads `count` blocks from `first`, each logged block from its
    // newest journal copy.
    void ReadBlocksThroughJournal(uint32_t first, uint32_t count, uint8_t* buffer);
    // Reads the block bitmaps (once) and checks the fixed area, the bitmap
    // blocks and the root are used; afterwards `usedBlocks` holds only
    // tree and data blocks.
    void ReadBitmaps();
    // Writes every logged block home from its newest journal copy and
    // marks the journal flushed in its header (nothing when it is empty).
    void FlushJournal();
    // Walks the tree (once) in block order through the counted index,
    // checks every node and pointer, counts the objects and learns which
    // nodes hold block pointers; every used block must be reached.
    void WalkTree();
    // Checks one node and counts its objects; whether it holds a pointer.
    bool ProcessNode(const uint8_t* node);
    // Sets or clears the fixed area and every group's bitmap block.
    void MarkFixedBlocks(bool value);

    uint32_t superblockBlock = 0;      // S = 65536 / block size
    uint32_t firstAfterJournal = 0;    // F: everything below is the fixed area
    uint32_t rootBlock = 0;
    uint32_t journalSize = 0;          // blocks, without the header block
    uint8_t oldFormat = 0;             // the 3.5 superblock: no label, no id
    uint32_t maxTransaction = 0;       // from the journal header, 1024 when 0
    uint32_t nextDescription = 0;      // journal offset after the last replayed transaction
    uint32_t lastTransaction = 0;
    uint32_t nextMount = 0;
    BlockRemapList journalMap;         // real block -> journal block of its newest copy
    uint32_t readState = 0;            // 0 nothing read, 1 journal, 2 bitmaps, 3 tree walked
    Bitmap usedBlocks;
    CountedBitmap usedIndex;           // ranks of the used tree and data blocks
    Bitmap pointerNodes;               // by rank: a node holding block pointers
    Bitmap reached;                    // by rank, during the walk
    uint32_t usedAreaEnd = 0;
    // Extra hard links, symbolic links, block and character devices,
    // sockets, FIFOs.
    uint32_t statistics[6] = {};

private:
    [[noreturn]] void CheckOldSuperblock();
    bool CheckTransaction(uint8_t* buffer, uint32_t block, uint32_t& broken, uint32_t minimumMount);
    bool ReplayTransaction(uint8_t* buffer, uint32_t block, uint32_t firstId, uint32_t mount);
    void CheckLoggedSuperblock();
    uint32_t BlockBytes32() const { return sectorsPerBlock * sectorSize; }
};

// Stores the factory in slot 2.
void RegisterReiserFSProcessor();

}  // namespace resizer
