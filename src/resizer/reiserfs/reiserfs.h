// The processor of a ReiserFS volume (kind 2), 3.5 and 3.6 superblocks
// with the standard journal.  It recognises and checks the superblock,
// reports size, free blocks, label and volume id, reads the journal's
// committed transactions into a block remap list (nothing is written back
// while reading) for the remap table and the replay disk, reads the block
// bitmaps through it and walks the tree; it sets the label (after flushing
// the journal, which would otherwise bring the old superblock back).  A
// resize packs the used tree and data blocks by rank into the new layout
// (blocks of an overlapping region that may stay, stay), rewriting every
// pointer that names a moved block; a format writes an empty 3.6 volume.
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
    // With `remap` the node's layout is checked and every block pointer in
    // it replaced by its place in the target layout instead.
    bool ProcessNode(uint8_t* node, bool remap = false);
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

    // ---- relocation: the source side unless said otherwise ----
    // The block's number in the target layout.
    uint32_t RemapBlock(uint32_t block);
    // Whether the block moves (false: it stays at the same sectors).
    bool BlockIsCopied(uint32_t block);
    // The i-th tree position of the layout (positions from F that are not
    // bitmap positions).
    uint32_t IndexToBlock(uint32_t index) const;
    // The target block of the i-th placed block.
    uint32_t PlaceIndex(uint32_t index);
    // The n-th free overlap block (source numbering) that is not a target
    // bitmap position.
    uint32_t NthFreeOverlapBlock(uint32_t n);
    // Reads the listed blocks, rewrites the pointers inside the nodes and
    // replaces the list entries by their target blocks.
    void ReadAndRemapBlocks(uint32_t* list, uint32_t n, uint8_t* buffer);
    // Splits the list into runs and reads each through the journal.
    void ReadBlockList(const uint32_t* list, uint32_t n, uint8_t* buffer);
    // The body of Resize.
    void RelocateTo(ReiserFSProcessor* target);
    // On the target: its values into a copy of the source superblock.
    void FillSuperblock(uint8_t* block) const;

    ReiserFSProcessor* otherProcessor = nullptr;
    uint32_t overlapStart = 0, overlapEnd = 0;   // both: in the processor's own numbering
    uint32_t firstBitmapPosition = 0;           // both
    uint32_t usedBeforeOverlap = 0;             // source
    uint32_t freeSlots = 0;                     // source
    uint32_t collidedCount = 0;                 // source
    uint32_t overlapStartIndex = 0, overlapEndIndex = 0;   // target: tree positions before each bound

private:
    [[noreturn]] void CheckOldSuperblock();
    bool CheckTransaction(uint8_t* buffer, uint32_t block, uint32_t& broken, uint32_t minimumMount);
    bool ReplayTransaction(uint8_t* buffer, uint32_t block, uint32_t firstId, uint32_t mount);
    void CheckLoggedSuperblock();
    uint32_t BlockBytes32() const { return sectorsPerBlock * sectorSize; }
    uint32_t RankOf(uint32_t block) const { return usedIndex.Count(0, block); }
    uint32_t CheckedUsed(uint32_t block, bool copied);
    void ClearRelocation();
    void CarryTrackedSectors(ReiserFSProcessor* target, bool endOnly);
    void ResizeEndOnly(ReiserFSProcessor* target, uint8_t* superblock);
    void MoveInPlace(ReiserFSProcessor* target, uint8_t* buffer, uint32_t* list, uint32_t batch);
    void MoveAroundOverlap(ReiserFSProcessor* target, uint8_t* buffer, uint32_t* list, uint32_t batch,
                           uint64_t& copyCount);
    void CopyElsewhere(ReiserFSProcessor* target, uint8_t* buffer, uint32_t* list, uint32_t batch);
    void WriteNewBitmapsAndJournal(ReiserFSProcessor* target, uint8_t* buffer, uint32_t batch, uint32_t packedEnd,
                                   const uint8_t* superblock);
};

// Stores the factory in slot 2.
void RegisterReiserFSProcessor();

}  // namespace resizer
