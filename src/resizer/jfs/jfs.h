// The JFS processor (aggregates whose journal lies inside them, 4096-byte
// metadata pages, 512-byte inodes in extents of 32): recognises and checks
// the superblock, reads the block map and the fileset inode map, walks
// every inode and the extent and directory trees reachable from it and
// holds the volume to its own maps, changes the label and carries its
// counts through the partition record.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "resizer/jfs/jfs_remap.h"
#include "resizer/processor.h"
#include "resizer/trees.h"

namespace resizer {

constexpr uint32_t kJfsKind = 3;

class JFSJournalReplay;
class HeldWriteDisk;

class JFSProcessor : public FSProcessor {
public:
    JFSProcessor();
    ~JFSProcessor() override;

    uint32_t GetKind() const override { return kJfsKind; }
    void ReadSuperblock() override;
    void ReadControlStructures(uint32_t mode, const PartitionInfo* previous) override;
    void CalculateParameters(const OperationParameters* params, FSProcessor* source) override;
    void Resize(FSProcessor* source) override;
    void Format() override;
    void GetPartitionInfo(PartitionInfo* out) override;
    void SetPartitionInfo(const PartitionInfo* info) override;
    void SetVolumeLabel(const OperationParameters* params) override;
    void GetBitmap(Bitmap* out) override;
    // Replays the journal onto the disk when the aggregate was left mounted.
    void Finalize(const OperationParameters* params) override;

    // Re-reads the superblock and replays the journal when it holds
    // unfinished work: onto the disk, or into the replayed pages.
    void ReplayJournalIfNeeded(bool toDisk);

    // The backed-inode index of an inode (its rank among the inodes of
    // allocated extents), or -1 when its extent is not allocated.
    int64_t InoSrc2Used(uint32_t inode) const;
    // The block allocation as the on-disk block map records it; sets the
    // free block count.
    void ReadDiskBlockMap(Bitmap& blocks);
    void LocateInodeMap(bool mark);
    void ReadInodeMap();
    void CheckControlStructures();

    // ---- format builders ----
    // Fills the leaves' summary tree above (the leaves from index
    // (leaves - 1) / 3); the root's value.
    static int8_t InitSummaryTree(int8_t* tree, uint32_t leaves, uint32_t budmin);
    void InitInode(uint8_t* extent, uint32_t fileset, uint32_t number, uint64_t dataByte, uint64_t extentByte,
                   uint64_t size, uint32_t mode, uint32_t kind, uint32_t stamp);
    void WriteInodeMap(uint32_t fileset, uint64_t mapByte, uint64_t extentByte, uint32_t used);
    void WriteAggregateInodeTables(uint32_t stamp);
    void BuildSuperblock(uint8_t* page, uint32_t stamp, const uint8_t* journalId);
    void FormatLog(uint8_t* journalId);
    uint32_t JournalPages() const;
    void InitDmaps(std::vector<uint8_t>& map);
    void BuildBlockMapControl(uint8_t* page);
    int8_t BuildDmapControls(std::vector<uint8_t>& map, uint32_t level, uint64_t& first, uint64_t count,
                             uint64_t& counter);

    // ---- geometry and fixed layout ----
    uint32_t pageSectors = 0;
    uint32_t blocksPerPage = 0;
    uint32_t superblockBlock = 0;
    uint32_t fixedExtentBlock = 0;
    uint32_t firstDataBlock = 0;
    uint32_t agSize = 0;
    uint16_t sectorsPer512 = 0;
    uint32_t blockSize512 = 0;

    // ---- inode summary, journal and fsck area ----
    uint32_t backedInodes = 0;
    uint32_t freeBackedInodes = 0;
    uint32_t journalStart = 0;
    uint32_t journalLength = 0;
    uint32_t fsckStart = 0;
    uint32_t fsckLength = 0;

    // ---- block and inode bitmaps ----
    Bitmap diskBlockMap;
    Bitmap BlockBitmap;
    Bitmap BlockBitmap2;
    BitmapPair usedPair;
    Bitmap usedInodes;
    Bitmap freedInodes;
    Bitmap allocatedExtents;
    // Ranks over the allocated-extent bitmap, built when it is complete.
    CountedBitmap extentRanks;

    // ---- counters of the check ----
    uint32_t regularFiles = 0;
    uint32_t directories = 0;
    uint32_t linkTotal = 0;
    uint32_t symlinks = 0;
    uint32_t blockDevices = 0;
    uint32_t charDevices = 0;
    uint32_t sockets = 0;
    uint32_t fifos = 0;
    uint32_t dataBlocks = 0;
    uint32_t directoryPages = 0;
    uint32_t xtreePages = 0;

    // ---- state ----
    uint8_t controlRead = 0;
    uint32_t superblockState = 0;

    // ---- resize ----
    // A layout shrunk to the smallest size (on the target): the parameters
    // and the place's length it was calculated from, and the fewest blocks
    // it may take, so that a resize that cannot place everything at the
    // smallest size tries a larger one.
    bool minimizing = false;
    OperationParameters layoutParams;
    uint64_t placeSectors = 0;
    uint64_t minimizeFloor = 0;
    // Calculates the layout again at least `floor` blocks long (0: as small
    // as it goes); false when the place cannot take a longer one.
    bool Reminimize(JFSProcessor* source, uint64_t floor);
    // The blocks that stay where they are on an overlapping move: [first, end).
    uint64_t keepFirst = 0;
    uint64_t keepEnd = 0;
    // The target of the running resize (set on the source).
    JFSProcessor* target = nullptr;
    // Block b lies at common coordinate b + blockOffset.
    uint32_t blockOffset = 0;
    // The counted views over common coordinates: target data positions the
    // source leaves free, source blocks that must move, and those of them
    // the used-block bitmap marks (tree pages of BlockBitmap2 alone aside).
    jfs::CountedView freeSlots;
    jfs::CountedView movedBlocks;
    jfs::CountedView movedUsed;
    uint32_t freeSlotCount = 0;
    uint32_t movedCount = 0;
    uint32_t movedUsedCount = 0;
    // First target block after the slots the moved blocks take, and the
    // first run for newly built tree pages.
    uint32_t freeRunFloor = 0;
    uint32_t newPageFloor = 0;
    uint32_t pageBudget = 0;
    // Source blocks of extent-tree pages the rebuilt trees no longer use.
    std::vector<uint32_t> freedXtreePages;
    // Ranks over the used-inode bitmap and the target's extents in
    // inode order (built for the inode pass).
    CountedBitmap usedInodeRanks;
    std::vector<uint32_t> targetExtentBlocks;
    // Inode blocks parked away from a block about to be overwritten.
    std::set<uint32_t> parkingPool;
    std::map<uint32_t, uint32_t> parkedAt;
    std::map<uint32_t, uint32_t> parkedFrom;
    // Parked contents kept in memory while no block is free for them.
    std::map<uint32_t, std::vector<uint8_t>> parkedInMemory;
    std::map<uint32_t, std::vector<uint8_t>> heldInodeBlocks;

    // ---- block remapping (on the source; the target through `target`) ----
    // A target block that may hold moved data: in the data area and outside
    // the inode-map pages and inode extents.
    bool IsTargetDataSlot(uint32_t t) const;
    // A block inside one of this processor's inode extents.
    bool IsInodeExtentSlot(uint32_t x) const;
    // Builds the three counted views and their counts; the target's layout
    // and the source's bitmaps must not change while they are used.
    void BuildRemapViews();
    uint32_t RemapBlock(uint32_t b) const;
    bool IsRemappedExtent(uint32_t b, uint32_t n) const;
    uint32_t RemapPage(uint32_t b) const;
    uint32_t CountUnmappedPages(uint32_t limit) const;
    // The n-th (from 0) run of `length` free slots at or after `start`
    // (target blocks), or kNone32.
    uint32_t FindFreeRun(uint32_t start, uint32_t length, uint32_t n) const;

    // ---- the resize driver (on the source, with its target) ----
    void RunResize(JFSProcessor* to);
    // Writes what `held` holds in the order `rank` gives; a failure raises
    // "Write error".
    static void Release(HeldWriteDisk& held, const std::function<int(uint64_t)>& rank);
    // The page budget and the extent-tree page count of the new layout,
    // by a counting run over every used inode.
    void CountRequiredPages();
    // Whether common coordinate x holds the source's own metadata: its
    // fixed area, inode-map pages, journal or fsck area.  While
    // `protectSource` is set, neither moved blocks nor the target's inode
    // extents and map pages are placed there, so that until the new
    // metadata is written the old volume stays whole.
    bool IsSourceMetadata(uint64_t x) const;
    bool protectSource = false;
    std::vector<uint32_t> sortedSourceMapPages;
    // Places and numbers the target's inode extents and inode-map pages.
    void PlaceInodeMap();
    uint32_t FindPlacementRun(uint32_t start, uint32_t length, uint32_t n) const;
    // On the target: its inode map pages, its dmap pages.
    void WriteInodeMapPages();
    void BuildDmapPages(const Bitmap& bitmap, uint8_t* map) const;
    // The new number of a used source inode.
    uint32_t RemapInode(uint32_t x) const;
    // Copies used inodes (ascending source numbers, a batch starting at a
    // block of the new numbering) to their new slots and fixes each.
    void CopyInodes(const uint32_t* list, uint32_t n, uint32_t& lastSourceBlock, uint8_t* area, bool overlap);
    // Moves the contents of inode block `home` out of the way of the target.
    void Park(uint32_t home, const uint8_t* bytes);
    // Writes inode blocks to the target, holding back those of the fixed
    // extent that cover used source blocks not yet copied away.
    void WriteInodeBlocks(const uint32_t* blocks, uint32_t n, const uint8_t* data);
    // Copies source blocks (ascending) to their target blocks: directory
    // pages are assembled whole and their links and entries rewritten.
    void CopyMovedBlocks(const std::vector<uint32_t>& blocks);
    void RemapDtreeEntries(uint8_t* root);
    void RemapDtreePage(uint8_t* page);
    // Index entries first .. first + count - 1 (below `next`) of a table.
    void RemapDirIndexEntries(uint8_t* table, uint32_t first, uint32_t count, uint32_t next);
    void RemapDirIndexTree(uint8_t* node, uint32_t next, bool counting, uint32_t depth);

    // ---- extent trees rebuilt by the resize ----
    // Feeds one page of a regular file's extent tree (the root first, depth
    // its level) into the cache: every mapped block remapped, entries kept
    // at their file offsets (holes stay holes).  Counting only measures the
    // tree pages the new tree needs; otherwise the target bitmap takes every
    // mapped block and tree page and full pages are written to the target.
    void RebuildFileXtree(uint8_t* page, jfs::XtreeCache& cache, uint32_t depth, bool counting);
    // Closes full pages (every page with `last`) from `level` upwards and
    // links them into the level above; the root keeps `rootSlots` slots.
    void FlushXtreePageCache(jfs::XtreeCache& cache, uint32_t rootSlots, uint32_t level, bool last, bool counting);

    // ---- journal replayed in memory ----
    // The metadata pages as the replay left them (block -> 4096 bytes);
    // every metadata read of the check goes through them.
    std::map<uint32_t, std::vector<uint8_t>> replayedPages;

    // ---- inode-map index ----
    std::vector<uint32_t> inodeMapPages;
    std::map<uint32_t, uint32_t> extentByInode;
    std::map<uint32_t, uint32_t> inodeByExtent;

private:
    friend class JFSJournalReplay;
    struct CheckBuffers;
    void TakeInfoEntries(const PartitionInfo& info);
    // Reads sectors and lays the replayed pages over them.
    void ReadMetaSectors(uint64_t sector, uint32_t count, uint8_t* buffer);
    void ReadPage(uint64_t block, uint8_t* page);
    // Reads the page holding the record at `byte`; the record's start.
    const uint8_t* ReadAggregatePage(uint64_t byte, uint8_t* page);
    void ReadMetaBlocks(uint64_t block, uint32_t count, uint8_t* buffer);
    void MarkExtent(Bitmap& bitmap, uint64_t address, uint32_t length);
    bool OverlapsUsed(uint64_t address, uint32_t length) const;
    void WalkInodeMapXtree(uint8_t* node, int64_t& counter, bool mark, uint32_t depth);
    bool CheckInode(const uint8_t* inode, uint32_t number, CheckBuffers& buffers);
    uint32_t XtreeDepth(const uint8_t* root, uint8_t* page);
    void WalkXtree(uint8_t* node, uint64_t& counter, uint32_t level, CheckBuffers& buffers, uint32_t dirNext);
    uint32_t GetDtreeLevel(const uint8_t* root, uint8_t* page);
    void WalkDtree(uint8_t* node, bool isRoot, uint32_t slots, uint32_t level, CheckBuffers& buffers);
    // The page count the fileset inode map's size gives.
    size_t inodeMapExpected = 0;
    void CheckIndexEntries(const uint8_t* entries, uint32_t available, uint32_t nextIndex);
    // x inside one of the inode extents (bpe blocks each).
    bool IsInodeExtentKey(uint32_t x, uint32_t bpe) const;
};

FSProcessor* CreateJFSProcessor();
void RegisterJFSProcessor();

}  // namespace resizer
