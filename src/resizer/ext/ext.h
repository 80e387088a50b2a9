// The ext2/3/4 processors: one family of three kinds (ext2 6, ext3 5,
// ext4 4).  A file system belongs to the lowest kind whose feature sets
// hold every feature it uses, so exactly one kind opens it.  This file
// holds what the three share: the superblock and its checks, the feature
// word, the superblock and descriptor accessors, the group geometry, the
// partition-information exchange and the label.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "resizer/bits.h"
#include "resizer/ext/ext_sparse.h"
#include "resizer/file_info.h"
#include "resizer/processor.h"
#include "resizer/remap_disk.h"
#include "resizer/trees.h"

namespace resizer {

// Bits of the feature word (`features`).
enum ExtFeature : uint32_t {
    kExtSparseSuper = 0x2,
    kExtFileType = 0x4,
    kExtLargeFile = 0x8,
    kExtAttributes = 0x10,
    kExtDirPrealloc = 0x20,
    kExtDirIndex = 0x40,
    kExtMetaGroups = 0x80,
    kExtResizeInode = 0x100,
    kExtHugeFile = 0x800,
    kExtGroupChecksums = 0x1000,
    kExtDirNlink = 0x2000,
    kExtExtents = 0x4000,
    kExt64Bit = 0x8000,
    kExtFlexGroups = 0x10000,
};

// The accepted superblock feature sets of one kind.
struct ExtFeatureSets {
    uint32_t compat;
    uint32_t incompat;
    uint32_t roCompat;
};

// The number of groups below n that carry a superblock copy.
uint32_t CountSuperblockGroups(uint32_t features, uint32_t n);
// Mapping blocks needed by n data blocks mapped through 12 direct pointers
// and single, double and triple indirect blocks.
uint32_t CountIndirectBlocks(uint32_t n, uint32_t blockSize);

class Ext2fsProcessor : public FSProcessor {
public:
    Ext2fsProcessor();
    ~Ext2fsProcessor() override;

    uint32_t GetKind() const override { return 6; }
    void ReadSuperblock() override;
    void ReadControlStructures(uint32_t mode, const PartitionInfo* previous) override;
    void CalculateParameters(const OperationParameters* params, FSProcessor* source) override;
    void Resize(FSProcessor* source) override;
    void Format() override;
    void GetPartitionInfo(PartitionInfo* out) override;
    void SetPartitionInfo(const PartitionInfo* info) override;
    void SetVolumeLabel(const OperationParameters* params) override;
    void GetBitmap(Bitmap* out) override;
    void SetExcludePagefiles(uint8_t) override {}
    void SetExcludedFile(uint64_t) override {}

    // A growable list of inode indexes; `Contains` needs `Sort` first.
    class InodeList {
    public:
        void Add(uint32_t index) { items_.push_back(index); }
        void Sort();
        bool Contains(uint32_t index) const;
        uint32_t Get(uint32_t i) const;
        uint32_t Count() const { return uint32_t(items_.size()); }
        void Clear() { items_.clear(); }

    private:
        std::vector<uint32_t> items_;
    };

    // Receives the blocks of one inode in logical order: mapping blocks
    // before the blocks they map, the attribute block and the inode's
    // bytes first.
    class InodeBlocksProcessor {
    public:
        virtual ~InodeBlocksProcessor() = default;
        // A data block at the logical position (content null) or a mapping
        // block with its bytes.
        virtual void OnBlock(uint32_t block, const uint8_t* content) = 0;
        // `count` data blocks from `first` at consecutive logical positions.
        virtual void OnRun(uint32_t first, uint32_t count);
        virtual void OnAttributeBlock(uint32_t) {}
        virtual void OnInodeBytes(const uint8_t*, uint32_t) {}

        void AddDataBlock(uint32_t block);
        void SkipHole(uint32_t n) { logical += n; }
        void AddRun(const BlockRun& run);
        void AddIndexBlock(uint32_t block, const uint8_t* content);
        void AddAttributeBlock(uint32_t block);
        void AddInodeBytes(const uint8_t* bytes, uint32_t size) { OnInodeBytes(bytes, size); }

        uint32_t logical = 0;
        uint32_t blocksCounted = 0;
        uint32_t dataBlocksCounted = 0;
        // Whether the run `AddRun` is passing to `OnRun` is an
        // uninitialised extent (0 for every block-map walk).
        uint8_t runUninitialised = 0;
    };

    // A walk into a run map of the inode's data blocks; mapping blocks are
    // not in it.  With the check flag a block past the volume is refused.
    // Runs keep the uninitialised flag of the extents they come from.
    class InodeLocationProcessor : public InodeBlocksProcessor {
    public:
        InodeLocationProcessor(Ext2fsProcessor* owner, BlockRunMap* runs, bool checked)
            : processor(owner), map(runs), check(checked) {}
        void OnBlock(uint32_t block, const uint8_t* content) override;
        void OnRun(uint32_t first, uint32_t count) override;

        Ext2fsProcessor* processor;
        BlockRunMap* map;
        uint8_t check;
    };

    // Lays out the mapping blocks of a file given as a run map: fills the
    // inode's 60-byte map and writes each mapping block to the block it is
    // given (`OnBlock`), unless it is a dry run.
    class IndirectsBuilder : public InodeBlocksProcessor {
    public:
        IndirectsBuilder(Ext2fsProcessor* owner, uint8_t* record, BlockRunMap* runs, bool dry)
            : inode(record), blockSize(owner->BlockBytes()), map(runs), processor(owner), dryRun(dry) {}
        void OnBlock(uint32_t block, const uint8_t* content) override;
        virtual uint32_t GetIndirectCount() const { return indirectCount; }
        virtual void Build(const uint32_t* indirects, uint32_t count) = 0;

        uint8_t* inode;
        uint32_t blockSize;
        BlockRunMap* map;
        Ext2fsProcessor* processor;
        uint8_t dryRun;
        uint32_t indirectCount = 0;
    };

    // The classic map: 12 direct pointers, single, double and triple
    // indirect blocks, for a run map without holes.
    class LegacyIndirectsBuilder : public IndirectsBuilder {
    public:
        LegacyIndirectsBuilder(Ext2fsProcessor* owner, uint8_t* record, BlockRunMap* runs, bool dry);
        void Build(const uint32_t* indirects, uint32_t count) override;
    };

    // Renumbers the source's blocks and inodes into the target's during a
    // resize (the plan answers).
    class Renumbering {
    public:
        virtual ~Renumbering() = default;
        virtual uint32_t RemapBlock(uint32_t block) const = 0;
        virtual uint32_t RemapInode(uint32_t index) const = 0;
        // How many blocks from `block` on (at most n) renumber to the
        // numbers that follow RemapBlock(block): a stretch that needs no
        // block-by-block renumbering (0 or 1: one block).
        virtual uint32_t StayingRun(uint32_t, uint32_t) const { return 0; }
    };
    // The block numbers in one mapping block, or in an inode's map,
    // renumbered in place.
    virtual void RemapIndirectBlock(uint32_t block, uint8_t* content, const Renumbering& plan) const;
    virtual void RemapInodeBlocks(uint8_t* inode, uint32_t index, const Renumbering& plan) const;
    // The number of distinct inode-table blocks among sorted inode indexes.
    uint32_t CountInodeTableBlocks(const uint32_t* indexes, uint32_t count) const;

    // Validates one inode (number, kind, links, reserved role, block count)
    // and walks it between `OnBegin` and `OnEnd`.  Bitmap state: 1 in use,
    // 0 free, 2 free but an unlinked orphan.
    class InodeProcessor : public InodeBlocksProcessor {
    public:
        InodeProcessor(Ext2fsProcessor* owner, uint32_t inodeIndex, int32_t bitmapState, const uint8_t* record)
            : processor(owner), index(inodeIndex), state(bitmapState), inode(record) {}
        void OnBlock(uint32_t, const uint8_t*) override {}
        virtual void OnBegin() {}
        virtual void OnEnd() {}
        void Process();

        Ext2fsProcessor* processor;
        uint32_t index;
        int32_t state;
        const uint8_t* inode;
    };

    // Block ownership, attribute and orphan blocks, counters and sizes.
    // A run of a file that is neither a directory nor a symbolic link is
    // marked at once: the subclasses below look into the data blocks of
    // those two kinds only.
    class FastCheckInodeProcessor : public InodeProcessor {
    public:
        FastCheckInodeProcessor(Ext2fsProcessor* owner, uint32_t inodeIndex, const uint8_t* record);
        void OnBlock(uint32_t block, const uint8_t* content) override;
        void OnRun(uint32_t first, uint32_t count) override;
        void OnBegin() override;
        void OnEnd() override;

        uint32_t dataExtent = 0;

    protected:
        uint32_t Type() const;
    };

    // The fast checks plus every directory block's entries and the
    // references they make.
    class DirectoryCheckInodeProcessor : public FastCheckInodeProcessor {
    public:
        using FastCheckInodeProcessor::FastCheckInodeProcessor;
        void OnBlock(uint32_t block, const uint8_t* content) override;
        void OnBegin() override;
        virtual void OnDirectoryBlockChanged(uint32_t, uint32_t, const uint8_t*) {}
    };

    // Frees an inode's blocks in the used-block bitmaps: data blocks from
    // `usedBlocks`, mapping blocks from `structureBlocks`.
    class FreeBlocksInodeProcessor : public InodeProcessor {
    public:
        using InodeProcessor::InodeProcessor;
        void OnBlock(uint32_t block, const uint8_t* content) override;
    };

    // Frees an inode's data blocks from `usedBlocks`, keeping its mapping
    // blocks.
    class FreeLeafsInodeProcessor : public InodeProcessor {
    public:
        using InodeProcessor::InodeProcessor;
        void OnBlock(uint32_t block, const uint8_t* content) override;
    };

    // The blocks of an inode as runs [first, end).
    struct RunList {
        std::vector<std::pair<uint32_t, uint32_t>> runs;
        void Add(uint32_t block);
    };

    // The digest of an inode: MD5 over the inode record as walked and the
    // contents of its mapping blocks, with the runs of its blocks.  A block
    // already in `usedBlocks` belongs to another file.
    class IncrementalHashInodeProcessorBase : public InodeProcessor {
    public:
        IncrementalHashInodeProcessorBase(Ext2fsProcessor* owner, uint32_t inodeIndex, bool used,
                                          const uint8_t* record);
        ~IncrementalHashInodeProcessorBase() override;
        void OnBlock(uint32_t block, const uint8_t* content) override;
        void OnInodeBytes(const uint8_t* bytes, uint32_t size) override;
        // False when the inode owns no block besides an attribute block.
        bool Digest(uint8_t out[16]);

        RunList runs;

    private:
        struct Md5State;
        std::unique_ptr<Md5State> md5_;
    };

    // The digest, marking the inode's blocks and attribute block in
    // `usedBlocks` as it goes.
    class IncrementalHashInodeProcessor : public IncrementalHashInodeProcessorBase {
    public:
        using IncrementalHashInodeProcessorBase::IncrementalHashInodeProcessorBase;
        void OnBlock(uint32_t block, const uint8_t* content) override;
        void OnBegin() override;
    };

    // The directory check of a file filter's application: the directory
    // blocks whose entries it cleared are written back.
    class FixCheckInodeProcessor : public DirectoryCheckInodeProcessor {
    public:
        using DirectoryCheckInodeProcessor::DirectoryCheckInodeProcessor;
        void OnDirectoryBlockChanged(uint32_t index, uint32_t block, const uint8_t* bytes) override;
    };

    // ---- the directory walk of a file selection (ext_walk.cpp) ----
    struct WalkItem;
    class FileInfo;
    class Walk;
    class TraverseInodeProcessor;
    // Stores the callback that chooses files; `GetBlockMaps` then walks the
    // tree from the root and builds the chosen inodes and blocks.
    void SetFileCallback(FileCallback* callback, uint32_t value) override;
    // 0 when the walk needs no block to go on with the inode (an item that
    // asks, or one without data blocks), else the block it reads next.
    uint32_t GetInodeLocationHint(const uint8_t* inode, uint32_t state) const;
    // A new item like `item` with its inode read through the walk's cached
    // inode-table block.
    std::unique_ptr<WalkItem> LoadWalkItemInode(const WalkItem& item);

    // ---- the file filter (ext_filter.cpp) ----
    // The inodes to keep (inode indexes); `Finalize` then applies them to the
    // copied file system.
    void SetFileFilter(Bitmap* filter) override;
    void Finalize(const OperationParameters* params) override;
    // A filter of another length than the inode count: the inodes it names
    // within this file system, one bit per inode.
    void FitFileFilter();
    // One inode record as a filtered copy writes it: zeros for an inode
    // left out, else fewer links by the names it lost (`linkCounts`); the
    // reserved inodes but the root keep theirs.
    void AdjustLinkCount(uint32_t index, uint8_t* inode);
    // The superblock copy and descriptors group g starts with, into
    // `buffer` (max(descriptorBlocks, 1) + 1 blocks); the number of blocks, 0 when
    // the group carries none.
    uint32_t BuildGroupHeader(uint32_t group, uint8_t* buffer);

    // ---- the copy bitmap from a volume snapshot (ext_copy_bitmap.cpp) ----
    void GetCopyBitmap(Bitmap* out) override;

    // The directory checks plus the target text of slow symbolic links.
    class FullCheckInodeProcessor : public DirectoryCheckInodeProcessor {
    public:
        using DirectoryCheckInodeProcessor::DirectoryCheckInodeProcessor;
        void OnBlock(uint32_t block, const uint8_t* content) override;
    };

    // ---- inode-level operations ----
    virtual bool HasAttributeBlock(const uint8_t* inode) const;
    virtual uint32_t GetAttributeBlock(const uint8_t* inode) const;
    virtual uint32_t GetInodeBlockCount(const uint8_t* inode) const;
    virtual uint32_t GetFirstBlock(const uint8_t* inode) const;
    virtual uint32_t GetFirstIndirectBlock(const uint8_t* inode) const;
    virtual uint32_t GetDefaultFeatures() const { return 0x46; }
    virtual void MarkInodeBlock(uint32_t block, const uint8_t* inode);
    virtual bool IsMetadataBlock(uint32_t block) const;
    virtual uint32_t GetBlocksWithIndirects(uint32_t n) const;
    // Data and mapping blocks of a file given as runs; holes are refused.
    virtual uint32_t GetRunMapBlocks(const BlockRunMap& map) const;
    virtual void AddExtentReserve(uint32_t, uint32_t, const uint8_t*) {}
    // Feeds the inode's blocks to the visitor in logical order.
    virtual void WalkInodeBlocks(InodeBlocksProcessor* visitor, const uint8_t* inode);
    void WalkBlockPointers(InodeBlocksProcessor* visitor, const uint8_t* pointers, uint32_t level);
    bool HasDataBlocks(const uint8_t* inode) const;

    // ---- superblock accessors ----
    virtual bool IsBlockSizeUnsupported() const;
    virtual uint32_t GetSuperblockBlockCount() const;
    virtual uint32_t GetSuperblockFreeBlocks() const;
    virtual uint32_t GetSuperblockReservedBlocks() const;
    virtual void SetSuperblockBlockCount(uint32_t n);
    virtual void SetSuperblockFreeBlocks(uint32_t n);
    virtual void SetSuperblockReservedBlocks(uint32_t n);
    virtual bool IsBlocksPerGroupInvalid(uint32_t n) const;
    virtual bool IsInodesPerGroupInvalid(uint32_t n) const;
    virtual bool HasUnsupportedFeatures() const;
    virtual void CheckFeatures() const;
    virtual void UpdateFeatures();
    virtual void CountUsedDataBlocks();

    // ---- descriptor accessors ----
    virtual uint32_t GetFlexGroupSize() const { return 1; }
    virtual uint32_t GetDescriptorSize() const { return 32; }
    virtual uint32_t GetBlockBitmapBlock(uint32_t group) const;
    virtual uint32_t GetInodeBitmapBlock(uint32_t group) const;
    virtual uint32_t GetInodeTableBlock(uint32_t group) const;
    virtual void SetBlockBitmapBlock(uint32_t group, uint32_t block);
    virtual void SetInodeBitmapBlock(uint32_t group, uint32_t block);
    virtual void SetInodeTableBlock(uint32_t group, uint32_t block);
    virtual uint32_t GetGroupFreeBlocks(uint32_t group) const;
    virtual uint32_t GetGroupFreeInodes(uint32_t group) const;
    virtual uint32_t GetGroupUsedDirectories(uint32_t group) const;
    virtual void SetGroupFreeBlocks(uint32_t group, uint32_t n);
    virtual void SetGroupFreeInodes(uint32_t group, uint32_t n);
    virtual void SetGroupUsedDirectories(uint32_t group, uint32_t n);
    void TakeGroupFreeBlocks(uint32_t group, uint32_t n);
    void TakeGroupFreeInodes(uint32_t group, uint32_t n);

    // ---- control structures ----
    virtual void ReadGroupDescriptors();
    // Fills `usedBlocks` with every group's metadata, refusing misplaced
    // bitmaps and inode tables.
    void CheckGroupLayout();
    // One group's block bitmap into a one-block buffer.
    void ReadBlockBitmap(uint32_t group, uint8_t* buffer);
    void BuildFreshGroupBitmap(uint32_t group, uint8_t* buffer);
    virtual bool IsInodeBitmapUninitialised(uint32_t) const { return false; }
    virtual bool IsBlockBitmapUninitialised(uint32_t) const { return false; }
    virtual bool IsInodeTableZeroed(uint32_t) const { return false; }
    // The inodes at the end of a group's table that were never in use
    // since the table was zeroed (kept only with group checksums; 0 for a
    // table not marked zeroed).
    virtual uint32_t GetGroupNeverUsedInodes(uint32_t) const { return 0; }
    // Reads `count` consecutive blocks from `first`.
    void ReadBlockRun(uint32_t first, uint32_t count, uint8_t* buffer);
    // The block read every file walk and check uses.
    void ReadBlocksThroughJournal(uint32_t first, uint32_t count, uint8_t* buffer);
    // Every group's block bitmap in group order, consecutive bitmap blocks
    // read together: `visit` gets each group's bits and its first block.
    void VisitBlockBitmaps(const std::function<void(const uint8_t* bits, uint64_t firstBlock)>& visit);
    void ReadOrphanList();
    // Finds the committed transactions of a journal that needs recovery:
    // from then on every block read takes a block's logged copy.  An empty
    // journal only loses the needs-recovery mark in the superblock copy.
    void ScanJournal();
    void ReadBlockListThroughJournal(const uint32_t* blocks, uint32_t n, uint8_t* buffer);
    // One block of the journal for the scan: never outside the volume or
    // on its metadata.
    void ReadJournalBlock(uint32_t block, uint8_t* buffer);
    void GetJournalRunMap(BlockRunMap& map);
    virtual void ReloadSuperblockFromJournal();
    virtual void ReloadGroupDescriptorsFromJournal();
    void GetRemapTable(NumberArray* out) override;
    Fdisk::SimpleDisk* CreateReplayDisk() override;
    void ReadFull(const PartitionInfo* info);
    void CheckAttributeBlocks();
    void VerifyBlockBitmaps();
    // Clears from `usedBlocks` what a copy rebuilds or drops: the bad-block
    // list's and the resize inode's data, superblock and descriptor copies,
    // uninitialised groups.
    void DropCopyFreeBlocks();
    // `expected` all ones: no block-count check.
    void FreeInodeBlocks(uint32_t index, uint32_t expected, bool leafs);
    // The resize inode's blocks as the full read's walk met them: freed
    // from those (its record and pointer blocks are not read again).
    void FreeResizeInodeBlocks();
    void GetSystemBlocks(Bitmap* inOut) override;
    // Digests of every file from its inode and mapping blocks, and the
    // blocks of the files whose digest the previous save recorded.
    void GetBlockMaps(Bitmap* map, SectorBuffer* digests, Bitmap* unchanged) override;

    // ---- group geometry ----
    bool HasSuperblockCopy(uint32_t group) const;
    uint32_t GetGroupHeaderBlocks(uint32_t group) const;
    uint32_t GetInodeTableBlockOf(uint32_t inodeIndex) const;
    uint32_t CountMetadataBlocks() const;
    uint32_t BlockSize() const { return 1024u << GetLe32(superblock.get() + 0x18); }

    // ---- layout and format ----
    // Fits the inode tables and the group count to the block count; false
    // when no layout with the current group count (or fewer) fits.
    bool DoCalculateParameters(const OperationParameters* params, uint32_t bytesPerInode);
    // The superblock of the current layout over `superblock`, every
    // group's counts and its bitmaps' and inode table's places.
    void InitSuperblock();
    // The first of n consecutive metadata blocks from `cursor` on, within
    // the groups below `groupLimit` (0: all).
    uint32_t AllocateMetadataBlocks(uint32_t& cursor, uint32_t n, uint32_t groupLimit);
    // After InitSuperblock of a resize in place: the groups both layouts
    // have keep the source's bitmap and inode-table places, the groups
    // only this one has get theirs in their own group (in a flexible group
    // the source has part of) or by the placement rule (in a new one).
    // False, with the placement rule's layout left as it was, when a kept
    // place does not fit this layout (another table size, a larger header,
    // a place past the end or outside its flexible group).
    bool KeepGroupPlaces(const Ext2fsProcessor& source);
    // n free blocks from `cursor` on, in increasing order.
    void AllocateFreeBlocks(uint32_t& cursor, uint32_t* out, uint32_t n);
    // The journal inode's record over `journalBlockList` (nothing written).
    void BuildJournalInode(uint8_t* inode);
    // The journal, the superblock, the descriptors and their copies;
    // `journalInodeBlock`, when given, is the table block holding the
    // journal inode as it was written (else it is read).
    void FinishFormat(const uint8_t* journalInodeBlock = nullptr);
    // Data and mapping blocks of a file whose blocks are listed.
    uint32_t GetBlockListBlocks(const uint32_t* blocks, uint32_t n) const;
    // Lays out the mapping blocks of a file given as runs in `blocks` and
    // fills the inode's map; writes them unless `dryRun`.
    virtual void BuildIndirects(uint8_t* inode, BlockRunMap& map, const uint32_t* blocks, uint32_t count,
                                bool dryRun);
    // Recomputes the descriptors' flags and checksums after a change; only
    // ext4 keeps them.
    virtual void UpdateGroupChecksums() {}
    virtual uint32_t GetExtentReserve() const { return 0; }
    // The root and lost+found directory blocks of a new file system.
    void BuildFormatDirectoryBlock(uint8_t* block, bool root) const;
    void BuildFormatDirectoryInode(uint8_t* inode, uint32_t block) const;

    // The whole resize, run on the source: moves, copies and renumbers
    // into `target`, whose layout is calculated.
    void ResizeInto(Ext2fsProcessor* target);

    std::vector<uint32_t> journalBlockList;
    uint8_t convertFileTypes = 0;
    uint8_t convertDirIndex = 0;

    // ---- state ----
    uint32_t blockOffset = 0;
    std::unique_ptr<uint8_t[]> bootBlock;
    std::unique_ptr<uint8_t[]> superblock;
    SectorBuffer descriptors;
    uint32_t reservedInodes = 0;
    uint32_t reservedInodeBlocks = 0;
    uint32_t blocksPerGroup = 0;
    uint32_t inodeSize = 0;
    uint32_t inodesPerBlock = 0;
    uint32_t inodesPerGroup = 0;
    uint32_t inodeTableBlocks = 0;
    uint32_t blockShift = 0;
    uint32_t firstDataBlock = 0;
    uint32_t groupCount = 0;
    uint32_t descriptorBlocks = 0;
    uint32_t inodeCount = 0;
    uint32_t inodeKindCounts[6] = {};
    uint32_t freeInodes = 0;
    uint32_t pointersPerBlock = 0;
    uint32_t usedInodeBlocks = 0;
    uint32_t minimumBlockCount = 0;
    // On the target of a resize in place: the source's inode-table size,
    // which the layout keeps (0: the layout chooses).
    uint32_t keptInodeTableBlocks = 0;
    // The source whose bitmaps and inode tables the groups both layouts
    // have keep, in place.
    const Ext2fsProcessor* placesSource = nullptr;
    // On the target of a resize in place from the same start: the source,
    // whose metadata among the target's data blocks no copy may take
    // before the superblock switches (the layout leaves room for it).
    const Ext2fsProcessor* heldSource = nullptr;
    // Those blocks of `heldSource` under the block count of the layout.
    uint32_t HeldSourceBlocks() const;
    // A layout without a disk whose place lies over its source's on the
    // source's disk: the source's superblock and descriptors read there,
    // the geometry the resize in place keeps (null: not read).
    std::unique_ptr<Ext2fsProcessor> recordedSource;
    // The volume a source made from a record names, read at its place;
    // null when that place does not hold it (another volume, none, a
    // failed read): the record alone then describes the source.
    std::unique_ptr<Ext2fsProcessor> ReadRecordedVolume() const;
    ChunkedBitmap usedBlocks;
    ChunkedBitmap structureBlocks;
    uint32_t features = 0;
    uint8_t largeFileSeen = 0;
    uint32_t journalInode = 0xFFFFFFFFu;
    uint32_t journalSize = 0;
    uint32_t journalBlocks = 0;
    uint32_t usedDataBlocks = 0;
    uint32_t allocCursor = 0xFFFFFFFFu;
    // Filled by the full read.
    ChunkedBitmap usedInodes;
    ChunkedBitmap orphanBlocks;
    ChunkedPair usedBlockPair;
    InodeCounts linkCounts;
    BlockCounts attributeRefCounts;
    InodeList orphanInodes;
    InodeList linkedOrphanInodes;
    SectorBuffer extentNodeBuffer;
    // The classic walk's pointer blocks, kPointerStretch of them a depth.
    static constexpr uint32_t kPointerStretch = 16;
    SectorBuffer pointerStretches;
    SectorBuffer reservedInodeCopy;
    // The resize inode's data runs [first, first + count) and pointer
    // blocks, noted by the full read's walk (resizeInodeNoted once it has
    // walked the inode).
    std::vector<std::pair<uint32_t, uint32_t>> resizeInodeRuns;
    std::vector<uint32_t> resizeInodePointers;
    bool resizeInodeNoted = false;
    // Set once the full read has met every used inode: reservedInodeCopy
    // holds what it read.
    bool fullWalkNoted = false;
    // The folders in use per group, as the full read counted them.
    std::vector<uint32_t> groupDirectories;
    bool fileFilterSet = false;
    BlockRemapList journalRemap;
    uint8_t journalScanned = 0;
    // The log held transactions when it was scanned (its start was not 0),
    // whatever the superblock read through it says about recovery.
    bool journalHadLog = false;
    uint32_t journalNextSequence = 0;   // stored big-endian, as the journal holds it
    uint32_t journalSuperblockBlock = 0;
    // The caller's file choice and the walk that asks it.
    FileCallback* fileCallback = nullptr;
    uint32_t fileCallbackValue = 0;
    Walk* activeWalk = nullptr;

protected:
    // The accepted feature sets of the ext2 and ext3 kinds themselves.
    bool HasFeaturesOutside(const ExtFeatureSets& sets) const;
    const uint8_t* GetDescriptor(uint32_t group) const;
    virtual uint8_t* GetDescriptorForWrite(uint32_t group);
};

class Ext3fsProcessor : public Ext2fsProcessor {
public:
    uint32_t GetKind() const override { return 5; }
    uint32_t GetDefaultFeatures() const override { return 0x56; }
    bool HasUnsupportedFeatures() const override;
    void CheckFeatures() const override;
};

class Ext4fsProcessor : public Ext3fsProcessor {
public:
    uint32_t GetKind() const override { return 4; }
    uint32_t GetDefaultFeatures() const override { return 0x15056; }
    bool HasUnsupportedFeatures() const override;
    void CheckFeatures() const override;
    void UpdateFeatures() override;
    bool IsBlockSizeUnsupported() const override;
    bool IsBlocksPerGroupInvalid(uint32_t n) const override;
    bool IsInodesPerGroupInvalid(uint32_t n) const override;
    uint32_t GetSuperblockBlockCount() const override;
    uint32_t GetSuperblockFreeBlocks() const override;
    uint32_t GetSuperblockReservedBlocks() const override;
    void SetSuperblockBlockCount(uint32_t n) override;
    void SetSuperblockFreeBlocks(uint32_t n) override;
    void SetSuperblockReservedBlocks(uint32_t n) override;
    uint32_t GetFlexGroupSize() const override;
    uint32_t GetDescriptorSize() const override;
    bool IsInodeBitmapUninitialised(uint32_t group) const override;
    bool IsBlockBitmapUninitialised(uint32_t group) const override;
    bool IsInodeTableZeroed(uint32_t group) const override;
    uint32_t GetGroupNeverUsedInodes(uint32_t group) const override;
    void ReadGroupDescriptors() override;
    uint32_t GetBlockBitmapBlock(uint32_t group) const override;
    uint32_t GetInodeBitmapBlock(uint32_t group) const override;
    uint32_t GetInodeTableBlock(uint32_t group) const override;
    void SetBlockBitmapBlock(uint32_t group, uint32_t block) override;
    void SetInodeBitmapBlock(uint32_t group, uint32_t block) override;
    void SetInodeTableBlock(uint32_t group, uint32_t block) override;
    uint32_t GetGroupFreeBlocks(uint32_t group) const override;
    uint32_t GetGroupFreeInodes(uint32_t group) const override;
    uint32_t GetGroupUsedDirectories(uint32_t group) const override;
    void SetGroupFreeBlocks(uint32_t group, uint32_t n) override;
    void SetGroupFreeInodes(uint32_t group, uint32_t n) override;
    void SetGroupUsedDirectories(uint32_t group, uint32_t n) override;
    // CRC-16 over the volume id, the group number and the descriptor
    // without its checksum field.
    uint16_t DescriptorChecksum(uint32_t group, const uint8_t* descriptor) const;
    void CheckDescriptorChecksums() const;
    void VerifyDescriptors() const;
    void GetPartitionInfo(PartitionInfo* out) override;
    void SetPartitionInfo(const PartitionInfo* info) override;
    bool HasAttributeBlock(const uint8_t* inode) const override;
    uint32_t GetAttributeBlock(const uint8_t* inode) const override;
    uint32_t GetInodeBlockCount(const uint8_t* inode) const override;
    uint32_t GetFirstBlock(const uint8_t* inode) const override;
    uint32_t GetFirstIndirectBlock(const uint8_t* inode) const override;
    void MarkInodeBlock(uint32_t block, const uint8_t* inode) override;
    void AddExtentReserve(uint32_t mapping, uint32_t data, const uint8_t* inode) override;
    void WalkInodeBlocks(InodeBlocksProcessor* visitor, const uint8_t* inode) override;
    // One extent-tree node and everything under it; `depth` is the node's
    // own depth as its parent requires it.
    void ReadExtentTree(InodeBlocksProcessor* visitor, const uint8_t* node, uint32_t depth, uint32_t level);
    void ReloadSuperblockFromJournal() override;
    void ReloadGroupDescriptorsFromJournal() override;

    // With flexible groups a group's bitmaps and inode table may lie in
    // any group of its flexible group.
    bool IsMetadataBlock(uint32_t block) const override;
    uint32_t GetBlocksWithIndirects(uint32_t n) const override;
    uint32_t GetRunMapBlocks(const BlockRunMap& map) const override;
    void BuildIndirects(uint8_t* inode, BlockRunMap& map, const uint32_t* blocks, uint32_t count,
                        bool dryRun) override;
    void UpdateGroupChecksums() override;
    uint32_t GetExtentReserve() const override { return extentReserve; }
    // Blocks an extent tree over n extents takes besides the root, every
    // index level counted at its largest; `depth` gets the tree's depth.
    static uint32_t ExtentTreeBlocks(uint32_t n, uint32_t blockSize, uint32_t* depth = nullptr);

    // An extent walk into runs (their uninitialised flags kept) and the
    // list of the tree's blocks in walk order, leaves marked.
    struct MappingBlock {
        uint32_t block;
        uint8_t leaf;
        // A leaf's extents and its room for them.
        uint16_t entries;
        uint16_t capacity;
    };
    class InodeLocationProcessorEx : public InodeLocationProcessor {
    public:
        InodeLocationProcessorEx(Ext4fsProcessor* owner, BlockRunMap* runs, bool checked,
                                 std::vector<MappingBlock>* list, const uint8_t* record)
            : InodeLocationProcessor(owner, runs, checked), ext4(owner), mappingBlocks(list), inode(record) {}
        void OnBlock(uint32_t block, const uint8_t* content) override;

        Ext4fsProcessor* ext4;
        std::vector<MappingBlock>* mappingBlocks;
        const uint8_t* inode;
    };
    // An extent tree over the run map, one extent per run, its nodes
    // written level by level as each is complete.
    class ExtentsIndirectsBuilder : public IndirectsBuilder {
    public:
        ExtentsIndirectsBuilder(Ext4fsProcessor* owner, uint8_t* record, BlockRunMap* runs, bool dry);
        void Build(const uint32_t* indirects, uint32_t count) override;

        uint32_t extentCount;
        uint32_t treeDepth = 0;
        uint32_t mappingBlockCount;
    };
    void CollectInodeRuns(BlockRunMap& runs, const uint8_t* inode, std::vector<MappingBlock>& list);
    void RemapIndirectBlock(uint32_t block, uint8_t* content, const Renumbering& plan) const override;
    void RemapInodeBlocks(uint8_t* inode, uint32_t index, const Renumbering& plan) const override;
    // One extent-tree node (the inode's root: 60 bytes) renumbered in place.
    void RemapExtentNode(uint8_t* node, uint32_t size, const Renumbering& plan) const;
    // A run renumbered into the runs of consecutive target blocks.
    static void RemapRun(const BlockRun& run, BlockRunMap& out, const Renumbering& plan);
    // Every run renumbered; the index of the first run that split, or the
    // run count.
    static uint32_t RemapRunList(const BlockRunMap& in, BlockRunMap& out, const Renumbering& plan);
    // The target inode indexes whose extent trees a resize rebuilds,
    // sorted once the plan has chosen them.
    bool IsRebuildInode(uint32_t index) const { return rebuildInodes.Contains(index); }
    InodeList rebuildInodes;

    uint8_t hugeFileSeen = 0;
    uint32_t extentReserve = 0;
    BlockRuns legacyIndirectBlocks;
    uint8_t descriptorsDirty = 0;

protected:
    uint8_t* GetDescriptorForWrite(uint32_t group) override;

private:
    uint32_t GetBlockField(uint32_t group, uint32_t low) const;
    void SetBlockField(uint32_t group, uint32_t low, uint32_t block);
    uint32_t GetCountField(uint32_t group, uint32_t low) const;
    void SetCountField(uint32_t group, uint32_t low, uint32_t n);
};

// An extent of a node as a run and back ("Internal error: invalid extent
// length" for a run no extent can hold).
BlockRun ExtentToRun(const uint8_t* extent);
void RunToExtent(const BlockRun& run, uint8_t* extent);

// Store the three factories in slots 6, 5 and 4 of the factory table.
void RegisterExt2fsProcessor();
void RegisterExt3fsProcessor();
void RegisterExt4fsProcessor();

}  // namespace resizer
