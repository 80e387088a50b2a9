// The FAT12/16/32 processor: one object per FAT volume being examined,
// copied or resized.  The FAT is never held in its on-disk form: the active
// copy is loaded once into a chain table over the used clusters only (a
// used-cluster bitmap with a rank index and bit-packed links), the other
// copies are compared with it while they are read, and a walk of the
// directory tree then learns which chains are files and directories, checks
// them and repairs what it can in memory.
//
// Blocks are clusters: block n is cluster n + 2.  Special block numbers:
// kNoBlock (-1: no block, end of chain), kFixedRoot (-2: the fixed root area
// of FAT12/16), kUnknownBlock (-3: invalid or not known).  Links are stored
// biased by 3: 0 invalid, 1 bad cluster, 2 end of chain, k + 3 the used
// block of compact index (rank) k.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/md5.h"
#include "resizer/bits.h"
#include "resizer/error.h"
#include "resizer/file_info.h"
#include "resizer/processor.h"

namespace resizer {

constexpr uint32_t kNoBlock = 0xFFFFFFFFu;
constexpr uint32_t kFixedRoot = 0xFFFFFFFEu;
constexpr uint32_t kUnknownBlock = 0xFFFFFFFDu;
// The largest cluster count every reader takes as FAT12.
constexpr uint32_t kFat12Clusters = 4085;

// Condition flags a FAT processor sets.
enum FatCondition : uint32_t {
    kFatRepaired = 0x1,         // inconsistencies repaired in memory
    kFatCopiesDiffer = 0x2,
    kFatBrokenLongName = 0x4,
    kFatShortTable = 0x40,      // the FAT addresses fewer clusters than the area holds
};

// The FAT copies differ; never leaves the FAT loading, which turns it into
// a condition flag.
class DifferentFATCopies : public Error {
public:
    using Error::Error;
};

// Up to n pairs (key, value), each packed into the bit widths of the
// largest key and value, in pages of about the square root of the total
// size; a page is allocated when it is first written.
class PackedPairPages {
public:
    void Init(uint32_t capacity, uint32_t keyMaximum, uint32_t valueMaximum);
    void Append(uint32_t key, uint32_t value);
    // Append(0, values[i]) for i in [0, n): a page at a time.
    void AppendValues(const uint32_t* values, uint32_t n);
    void Set(uint32_t index, uint32_t key, uint32_t value);
    uint32_t GetValue(uint32_t index) const;
    // f(index, value) for every entry in index order.
    template <typename F>
    void ForEachValue(F f) const {
        for (uint32_t index = 0, page = 0; index < count_; ++page) {
            const uint32_t* words = pages_[page].get();
            const uint32_t stop = std::min(count_, index + perPage_);
            for (uint64_t bit = keyBits_; index < stop; ++index, bit += entryBits_) f(index, ValueAt(words, bit));
        }
    }
    void Clear();

    uint32_t Count() const { return count_; }
    uint32_t EntriesPerPage() const { return perPage_; }
    uint32_t WordsPerPage() const { return wordsPerPage_; }
    uint32_t PageCount() const { return pageCount_; }
    uint8_t ValueBits() const { return valueBits_; }

private:
    // The entry at bit `bit` of a page's words.
    void Put(uint32_t* words, uint64_t bit, uint32_t key, uint32_t value);
    // The value at bit `bit` of a page's words.
    uint32_t ValueAt(const uint32_t* words, uint64_t bit) const;
    uint8_t keyBits_ = 0, valueBits_ = 0, entryBits_ = 0;
    uint32_t keyMask_ = 0, valueMask_ = 0;
    uint32_t perPage_ = 1, wordsPerPage_ = 0, pageCount_ = 0;
    std::vector<std::unique_ptr<uint32_t[]>> pages_;
    uint32_t count_ = 0;
    // The page and the place in it of entry count_ (the next appended).
    uint32_t tailPage_ = 0, tailSlot_ = 0;
};

// The set bits of a bitmap below `end` from `from` on, in rising order,
// read a word at a time; then `end` for good.
class SetBitWalk {
public:
    SetBitWalk(const Bitmap& bits, uint32_t end, uint32_t from)
        : bits_(bits), end_(end), stop_(std::min(end, bits.Bits())), base_(from),
          word_(from < stop_ ? bits.Bits64(from) : 0) {}
    uint32_t Next() {
        while (!word_) {
            base_ += 64;
            if (base_ >= stop_) return end_;
            word_ = bits_.Bits64(int64_t(base_));
        }
        const uint64_t at = base_ + uint32_t(__builtin_ctzll(word_));
        word_ &= word_ - 1;
        return at < stop_ ? uint32_t(at) : end_;
    }

private:
    const Bitmap& bits_;
    uint32_t end_, stop_;
    uint64_t base_;
    uint64_t word_;
};

// The copy driver's first pass cannot hold what the source hands out in
// one piece; the second pass lets it through unchanged.
class GetBlocksError : public Error {
public:
    using Error::Error;
};

class FATProcessor;

// Flags of GetSectorState.
enum FatSectorState : uint8_t {
    kSectorUsed = 0x01,         // used data
    kSectorPending = 0x02,      // data not yet handed out
    kSectorBad = 0x04,          // a bad cluster
    kSectorExact = 0x08,        // exactly one whole block
    kSectorFree = 0x10,         // free space
};

// The source side of a FAT copy or resize (also the merge processors').
class FATSourceProcessor : public FSProcessor {
public:
    FATSourceProcessor();

    virtual void PrepareChains() = 0;
    // The FatSectorState flags of a sector range of the disk.
    virtual uint8_t GetSectorState(uint64_t first, uint32_t count) = 0;
    // GetSectorState of n consecutive ranges of `count` sectors from
    // `first` on, into out[0, n).
    virtual void GetSectorStates(uint64_t first, uint32_t count, uint32_t n, uint8_t* out);
    // The next blocks to copy into `out` (at most `capacity`): file
    // clusters in cluster order, every directory as its whole chain;
    // `rootPosition` gets where the root directory's blocks start (or
    // kUnknownBlock).  With `restrict`, only units whose place on that
    // destination is free.
    virtual uint32_t GetBlocks(FSProcessor* restrict, uint32_t* out, uint32_t capacity, uint32_t* rootPosition) = 0;
    virtual void SetDestination(const FSProcessor* destination) = 0;
    virtual void StartCoping(FSProcessor* restrict) = 0;
    // The absolute sector of the next cluster to hand out, or the
    // partition's end.
    virtual uint64_t GetNextCopySector() = 0;
    // Fills n blocks of `buffer` (each a destination block, the source's
    // cluster divided by the split factor) from a list in the numbering of
    // a copy offset by `base`: kNoBlock entries are zeros, kFixedRoot (or
    // the first number past this source's blocks, with a base) starts the
    // converted fixed root directory, a directory's first block its whole
    // directory converted through `remap` (destination cluster + 3 at copy
    // block number + `remapOffset`).
    using FSProcessor::ReadBlocks;
    virtual void ReadBlocks(uint8_t* buffer, const uint32_t* blocks, uint32_t n, uint32_t base,
                            const NumberArray* remap, uint32_t remapOffset) = 0;
    virtual uint32_t GetFirstBlockIndex(uint32_t block) = 0;
    virtual uint32_t GetBlockByIndex(uint32_t index) = 0;
    virtual uint32_t GetNextBlock(uint32_t block) = 0;
    // The block that lies exactly at a destination cluster starting at
    // `sector` (marked handed out), or kUnknownBlock.
    virtual uint32_t TakeExactBlock(uint64_t sector) = 0;
    // TakeExactBlock of the clusters at[0, n) of a layout whose cluster c
    // starts at sector first + c * count, in that order, into out[0, n).
    virtual void TakeExactBlocks(uint64_t first, uint32_t count, const uint32_t* at, uint32_t n, uint32_t* out);
    virtual uint32_t GetDataAlignment(uint32_t* out, uint32_t unit) = 0;
    virtual FATProcessor* GetFATProcessor() = 0;
    virtual uint32_t GetRootBlockCount() = 0;
    virtual uint32_t GetRootBlock() = 0;
    // The block numbers the source hands out: used clusters x split factor.
    virtual uint32_t GetBlockCount() const = 0;

    // Destination blocks that the used chains fill (at least 1 once prepared).
    uint32_t destinationBlocks = 0;
    // Entry i: clusters all objects take with 2^i sectors per cluster.
    uint32_t clustersPerSize[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    uint32_t copyPassState = 0;
};

class FATProcessor : public FATSourceProcessor {
public:
    FATProcessor();
    ~FATProcessor() override;

    // ---- the processor interface ----
    void ReadSuperblock() override;
    void ReadControlStructures(uint32_t mode, const PartitionInfo* known) override;
    void CalculateParameters(const OperationParameters* params, FSProcessor* source) override;
    void Resize(FSProcessor* source) override;
    void Format() override;
    // The FAT part of the record: reservedSectors, fatSize, fatCount,
    // rootSize (fixed root sectors, 0 for FAT32), usedRootEntries,
    // fsOptions (bit 0x1 FAT12, bits 8 to 11 the active FAT) and
    // kindValues[0..7] (clusters per cluster size).
    void GetPartitionInfo(PartitionInfo* out) override;
    void SetPartitionInfo(const PartitionInfo* info) override;
    // Hands over the used-cluster bitmap (the caller's old one stays here)
    // without the excluded files' chains and the bad clusters.
    void GetBitmap(Bitmap* out) override;
    // Brings the boot sector in line with the partition's place (geometry,
    // hidden sectors, dirty bit) and copies the active FAT onto the others.
    void Finalize(const OperationParameters* params) override;
    // The starts of the system area's parts in sector order: the reserved
    // area at 0, then alternately parts a copy may leave out (the other FAT
    // copies) and parts it needs (the active FAT, the fixed root, the data).
    void InitRemapTable(NumberArray* table) override;
    // Label flag, label and mark-dirty request of the parameters.
    void SetVolumeLabel(const OperationParameters* params) override;
    // Reads a volume saved as chunks from a chunk store: every cluster
    // number stands for a whole chunk.
    void SetAlternateMode() override { alternateMode_ = true; }
    void SetExcludePagefiles(uint8_t exclude) override { excludeSwapFiles_ = exclude; }
    void SetExcludedFile(uint64_t position) override { fileReference_ = position; }
    bool RoomToClearFirst(OperationParameters* first) const override;
    // Takes a selection made earlier (a bit per cluster index: the first
    // clusters of the chosen files and directories, as GetSystemBlocks
    // gives it): the walk, a copy and the final fix-up leave out every
    // entry whose first cluster is not in it.
    void SetFileFilter(Bitmap* filter) override;
    // Asks `callback` about every file and directory of the tree (read
    // again through the snapshot) and keeps only the chains of the chosen
    // ones: the others get no links, so that they drop out of the bitmap,
    // the chunks and the block maps.
    void SetFileCallback(FileCallback* callback, uint32_t value) override;
    // The first clusters of the chosen chains, a bit per cluster index.
    void GetSystemBlocks(Bitmap* inOut) override;
    // Compares this volume's file records with those of an earlier save
    // (`map`: a bit per first cluster; `digests`: 16 bytes per set bit in
    // bit order) and marks every cluster of the unchanged files in
    // `unchanged`; the map and the digests then describe this volume.  A
    // record whose digest lies beyond the earlier buffer counts as changed.
    void GetBlockMaps(Bitmap* map, SectorBuffer* digests, Bitmap* unchanged) override;
    // The chunks of a save (the chunk size set): the volume read again
    // through the snapshot, the excluded files' chains left out.
    ChunkEnumerator* CreateChunkEnumerator(const Bitmap* used) override;

    // ---- the source interface (chains in the numbering of a copy) ----
    void PrepareChains() override;
    uint8_t GetSectorState(uint64_t first, uint32_t count) override;
    // Whole clusters of a volume handed out cluster by cluster: one walk
    // of the cluster map over the run.
    void GetSectorStates(uint64_t first, uint32_t count, uint32_t n, uint8_t* out) override;
    uint32_t GetBlocks(FSProcessor* restrict, uint32_t* out, uint32_t capacity, uint32_t* rootPosition) override;
    void SetDestination(const FSProcessor* destination) override;
    void StartCoping(FSProcessor* restrict) override;
    uint64_t GetNextCopySector() override;
    uint32_t TakeExactBlock(uint64_t sector) override;
    // Whole clusters of a volume handed out cluster by cluster, in rising
    // order: the compact indexes counted along.
    void TakeExactBlocks(uint64_t first, uint32_t count, const uint32_t* at, uint32_t n, uint32_t* out) override;
    uint32_t GetDataAlignment(uint32_t* out, uint32_t unit) override;
    FATProcessor* GetFATProcessor() override { return this; }
    uint32_t GetRootBlockCount() override;
    uint32_t GetRootBlock() override;
    uint32_t GetFirstBlockIndex(uint32_t block) override;
    uint32_t GetBlockByIndex(uint32_t index) override;
    uint32_t GetNextBlock(uint32_t block) override;
    using FATSourceProcessor::ReadBlocks;
    void ReadBlocks(uint8_t* buffer, const uint32_t* blocks, uint32_t n, uint32_t base, const NumberArray* remap,
                    uint32_t remapOffset) override;
    uint32_t GetBlockCount() const override { return usedCount_ * splitFactor_; }
    // Writes whole clusters of this (destination) layout from `buffer` in
    // list order: runs of consecutive cluster indexes with one write each,
    // kFixedRoot followed by kNoBlock entries into the fixed root area.
    void WriteBlockList(const uint8_t* buffer, const uint32_t* blocks, uint32_t n);
    // The fixed root directory converted into `entries` entries of
    // `buffer` (FAT12/16 only).
    virtual void ReadFixedRoot(uint8_t* buffer, uint32_t entries, const NumberArray* remap, uint32_t remapOffset);
    // Directory data taken as the new fixed root area, zeros after it
    // (FAT12/16 only); it reaches the disk with the system area.
    virtual void WriteFixedRoot(const uint8_t* data, size_t bytes);
    const SectorBuffer& FixedRootArea() const { return fixedRoot_; }

    // ---- the FAT-type operations the variants supply ----
    virtual uint32_t GetUsedClusterCount() const;
    virtual uint32_t GetFirstDataSector() const;
    virtual void ParseBootSector(const uint8_t* boot) = 0;
    virtual uint32_t GetFATSize(uint32_t clusters) const = 0;
    virtual void QueueRootDirectory() = 0;
    virtual uint32_t GetEntryFirstBlock(const uint8_t* entry) const = 0;
    virtual void LoadFATCopy(uint32_t index) = 0;
    // The boot-code kind of a boot sector: 8, 7 or 6 when its code is the
    // own loader's program of that kind up to the loader name, else the
    // kind (1 to 5) of the boot file named in the code, else 0.
    virtual uint32_t DetectBootCodeKind(const uint8_t* boot) const;
    // The layout ones: the root directory's size from the request, the
    // cluster count for the current cluster size (false when it had to be
    // capped; true when the size is a preferred one), the room by which the
    // system area may still grow, and its growth.
    virtual void ApplyRootSize(const OperationParameters* params) {}
    virtual bool ComputeClusterCount(const OperationParameters* params) = 0;
    virtual uint32_t GetSystemAreaRoom() const = 0;
    virtual void GrowSystemArea(uint32_t sectors) = 0;
    // The parameter block of a new layout into its boot sector.
    virtual void FillBootSector(uint8_t* boot) = 0;
    // The 11 bytes the new boot sector's label field gets.
    const uint8_t* BootSectorLabel() const;
    // Prepares the reserved area (default boot sector) and the chain
    // table of an empty volume of the calculated layout.
    void InitNewLayout();
    // The boot code of the processor's boot-code kind (its loader name put
    // in for the own loader's kinds), or the default boot sector for kind 0,
    // into sector 0 of the zeroed reserved area; FAT32 also gets the
    // continuation sectors at 2, 8 and 12 that the area holds.
    void InitBootArea();
    // The built-in 512-byte boot sector of a kind 1 to 8 for this FAT type
    // into `boot` (kind 2: kind 3 with its loader renamed); raises an
    // internal error for any other kind.
    void WriteBootCode(uint8_t* boot, uint32_t kind) const;
    // Writes the FATs, the root directory, the information sector and the
    // boot-sector copies, and the boot sector last.  Over `old`, a volume
    // this layout overlaps on the same disk, the boot sector follows what
    // the new volume cannot be read without (the fixed root, the first FAT)
    // and the redundant parts come after it (see the comment there).
    void WriteSystemArea(const FATProcessor* old = nullptr);
    uint32_t MinimumClusters() const { return minClusters_; }
    uint32_t FirstDataSector() const { return firstDataSector_; }
    uint32_t RootSectors() const { return rootSectors_; }
    uint32_t HiddenSectors() const { return hiddenSectors_; }
    // Offset of the boot sector's dirty byte and of its label field.
    virtual uint32_t DirtyByteOffset() const = 0;
    virtual uint32_t LabelOffset() const = 0;
    virtual void WriteBootSectorCopy(const uint8_t* boot);
    void SetDirtyFlag(uint8_t* boot) const { boot[DirtyByteOffset()] |= 1; }
    void WriteVolumeLabel();

    // ---- directories ----
    // Copies one directory from `source` into `target` (they may be the same
    // buffer): deleted entries, broken long names and the root's label entry
    // dropped, first clusters renumbered through the remap table (or kept),
    // the label entry added at the end of the root, the rest zeroed.
    void CopyDirectory(const uint8_t* source, uint32_t sourceCount, uint8_t* target, uint32_t targetCount,
                       const NumberArray* remap, uint32_t remapOffset, bool root);
    // A zeroed entry with the creation, access and write stamps of now.
    void InitDirectoryEntry(uint8_t* entry);

    // ---- chains ----
    void ReadFATs(bool compare);
    void StoreFileSize(uint32_t firstBlock, uint32_t size, bool directory);
    void StoreFATEntry(uint32_t cluster, uint32_t value);
    // StoreFATEntry of the n FAT32 entries (little-endian words at `p`, the
    // top four bits not counted) of clusters firstCluster on, the free ones
    // left out: outside a comparison a bitmap word and a run of the list
    // at a time.
    void StoreFAT32Entries(const uint8_t* p, uint32_t firstCluster, uint32_t n);
    // Chain info of a block in compact numbering.
    void GetChainInfo(uint32_t block, uint32_t* first, uint32_t* blocks, uint32_t* sectors, bool* single);
    void DropExcludedChains();

    // ---- merging (this volume the first or the second of a merge) ----
    // Presents this volume and `second` (kind 12 or 13, same sector size)
    // as one source: the second's tree becomes a folder of this root named
    // `folder`.  Raises "Merge impossible"; on success the result owns both.
    FSProcessor* Merge(FSProcessor* second, const char16_t* folder) override;
    // Room for `entries` more entries in the root directory.
    void GrowRootEntries(uint32_t entries) { rootEntries_ += entries; }
    // No label, neither in the root directory nor in the boot sector.
    void DropVolumeLabel();
    // The on-disk cluster of the folder this volume's root becomes in a
    // merge: entries that name the root name it (0 outside a merge).
    void SetMergedFolderCluster(uint32_t cluster) { mergedFolderCluster_ = cluster; }
    uint32_t MergedFolderCluster() const { return mergedFolderCluster_; }

    // ---- label ----
    // Converts a UTF-16 label to the 11 on-disk bytes and takes them.
    void SetLabelText(const char16_t* label);
    void TakeVolumeLabel(const uint8_t* bytes);
    const uint8_t* LabelBytes() const { return label_.bytes; }

    // ---- file records (the walk of a refresh) ----
    struct FileRecord {
        uint32_t first;         // the first block of the file or directory
        uint8_t digest[16];     // its entry (or raw directory) and block list
    };
    // Reads the FAT and the directory tree again, once per processor, with
    // a digest recorded for every file and directory (files the snapshot
    // reports open get none).
    void RefreshFromSnapshot();
    const std::vector<FileRecord>& FileRecords() const { return fileRecords_; }

    // ---- file selection ----
    class FileInfo;
    // A selection is in force (SetFileFilter, or SetFileCallback done).
    bool FilterApplied() const { return filterApplied_; }
    // Sets the filter-selected bit of every block of the chain from the
    // used block of compact index `rank` on.
    void SelectChain(uint32_t rank);

    // ---- queries for callers and tests ----
    uint32_t UsedBlockCount() const { return usedCount_; }
    uint32_t RankOf(uint32_t block) const { return rank_.Count(0, block); }
    uint32_t BlockOfRank(uint32_t rank) const { return rank_.FindNth(0, blockCount, rank); }
    // Successor of a used block: a block, kNoBlock at the end, kFixedRoot
    // for a bad link and kUnknownBlock for an invalid one.
    uint32_t NextOf(uint32_t block) const;
    uint32_t Phase() const { return phase_; }
    uint32_t RootBlock() const { return rootBlock_; }
    uint32_t RootEntries() const { return rootEntries_; }
    uint32_t ReservedSectors() const { return reservedSectors_; }
    uint32_t SectorsPerFat() const { return fatSize_; }
    uint8_t FatCount() const { return fatCount_; }
    uint8_t ActiveFat() const { return activeFat_; }
    uint32_t SectorsPerCluster() const { return clusterSectors_; }
    uint32_t SplitFactor() const { return splitFactor_; }
    uint32_t GroupFactor() const { return groupFactor_; }
    uint32_t SectorDigit(uint32_t rank) const;
    bool ExtraSector(uint32_t rank) const { return extraSectors_.Test(rank); }
    bool IsDirectoryRank(uint32_t rank) const { return dirBlocks_.Test(rank); }
    // What a clearing of the first `front` clusters moves (the used ones
    // among them and every directory's behind them), the free clusters
    // behind them, and whether any of them is used.
    void ClearingCounts(uint32_t front, uint32_t* toMove, uint32_t* freeBehind, bool* frontUsed) const;
    const std::vector<uint32_t>& ExcludedChains() const { return excludedChains_; }
    uint64_t BootSectDosPosition() const { return bootSectDos_; }
    uint64_t BootSectDatPosition() const { return bootSectDat_; }
    uint32_t BootCodeKind() const { return bootCodeKind_; }
    const uint8_t* LoaderName() const { return loaderName_; }

protected:
    struct QueueNode {
        QueueNode* next = nullptr;
        uint32_t value = 0;
        std::vector<uint32_t> path;   // the directory's first block, then its parents'
        std::u16string name;
    };

    void QueueDirectory(uint32_t block, const QueueNode* parent, bool mustRead, uint32_t value, const char16_t* name);
    QueueNode* NextQueuedDirectory(uint32_t block);
    void ScanDirectories();
    void ProcessDirectory(uint8_t* bytes, const uint32_t* blocks, uint32_t count, const QueueNode* node);
    bool IsBlockSelected(uint32_t block);
    void UpdateMinimumSizeHint();
    void CheckFileReference();
    void ReleaseLostChains();
    // Finishes `md5` with the block list (32-bit little-endian numbers) and
    // records it for `first`.
    void AddFileRecord(uint32_t first, Common::Md5& md5, const uint32_t* blocks, uint32_t count);
    void AccountReferencedFile();
    void AccountAnonymousChains();
    // Clusters that fit `data` sectors with their FAT copies at the current
    // cluster size.
    uint32_t FitClusters(uint64_t data) const;
    void AlignDataArea(const OperationParameters* params);
    // In place at the same start: keeps the old system area's geometry when
    // the new clusters fit it (see the definition).
    void KeepSystemAreaOf(const FATProcessor* from, const OperationParameters* params);
    bool InPlaceAtSameStart(const FATProcessor* from, const FSProcessor* source,
                            const OperationParameters* params) const;
    uint32_t InPlaceClusterSize(const FATProcessor* from, const FSProcessor* source,
                                const OperationParameters* params, uint64_t length);
    // Whether this layout numbers its clusters as `old` does, with entries
    // of the same width at the same sectors.
    bool NumbersClustersAs(const FATProcessor* old) const;
    // Whether this layout's FAT entries are of another width (12 or 16
    // bits) than those of `old`.
    bool ChangesEntryWidth(const FATProcessor* old) const;
    // In place at the same start, a system area that must grow: placed
    // behind the old one, over the old volume's first clusters (see the
    // definition).
    void PlaceSystemAreaBehind(const FATProcessor* from, const OperationParameters* params);
    void PlaceSystemAreaInCopies(const FATProcessor* from, const OperationParameters* params);
    // The clusters a join of `from`'s FAT copies into one FAT gives a
    // partition of `length` sectors (see OperationParameters::
    // joinFatCopies): what that FAT and the partition hold, entries of the
    // old width; 0 when the join does not apply.
    uint32_t JoinedClusterCount(const FATProcessor* from, uint64_t length) const;
    void CalculateJoinedLayout(const FATProcessor* from, const FSProcessor* source, const OperationParameters* params);
    // Writes the join over `from`: the FAT past the old clusters (over the
    // other copies first), the boot sector, then on FAT32 the information
    // sector and the boot sector's copies.
    void JoinFATCopies(FATProcessor* from);
    void FreeQueue();
    // CopyDirectory's work: the entries used, or kNoBlock when the label
    // entry finds no room.
    uint32_t CopyEntries(const uint8_t* source, uint32_t sourceCount, uint8_t* target, uint32_t targetCount,
                         const NumberArray* remap, uint32_t remapOffset, bool root);
    uint32_t ClusterBytes() const { return clusterSectors_ * sectorSize; }
    uint32_t LinkOf(uint32_t rank) const { return links_.Get(rank); }
    // Reads sectors of the system or data area relative to the partition;
    // from a chunk store in the alternate mode.
    void ReadArea(uint64_t sector, uint32_t count, void* buffer);

    // Shared by the variants' loaders: the entry checks and the intake.
    void CheckFirstEntries(uint32_t entry0, uint32_t entry1, uint32_t media0, uint32_t endFloor);

    uint32_t bootCodeKind_ = 0;
    uint8_t loaderName_[11];
    uint32_t firstDataSector_ = 1;
    uint32_t reservedSectors_ = 0;
    uint32_t fatSize_ = 0;
    uint8_t fatCount_ = 0;
    uint8_t activeFat_ = 0;
    uint8_t fatsMirrored_ = 1;
    uint8_t media_ = 0;
    uint32_t hiddenSectors_ = 0;
    uint32_t otherKind_ = 0;
    uint32_t clusterSectors_ = 1;
    uint32_t rootBlock_ = kUnknownBlock;
    uint32_t rootSectors_ = 0;      // the fixed root area (FAT12/16)
    uint32_t mergedFolderCluster_ = 0;

    Bitmap used_;
    CountedBitmap rank_;
    uint32_t usedCount_ = 0;
    NumberArray links_;
    PackedPairPages loadList_;
    uint32_t loadCounter_ = 0;
    bool comparing_ = false;
    Bitmap extraSectors_;
    NumberArray sectorDigits_;
    uint32_t rootRank_ = kUnknownBlock;
    uint32_t splitFactor_ = 1;
    uint32_t groupFactor_ = 1;
    Bitmap heads_;
    CountedBitmap headIndex_;
    bool headIndexBuilt_ = false;
    NumberArray grouping_;
    Bitmap dirBlocks_;
    Bitmap visited_;

    struct {
        uint8_t present = 0;
        uint8_t bytes[11];
        uint8_t dirtyRequest = 0;
    } label_;
    // The label field of the boot sector as the volume has it ("NO NAME"
    // when it has none): a new layout keeps it unless a label is set, since
    // some systems set the root directory's label entry alone.
    uint8_t bootLabel_[11];

    uint32_t minClusters_ = 0;
    uint32_t rootEntries_ = 0;
    uint32_t phase_ = 0;
    uint8_t excludeSwapFiles_ = 0;
    uint64_t fileReference_ = 0;
    uint32_t refRank_ = kUnknownBlock;
    bool refMet_ = false;
    uint64_t bootSectDos_ = 0;
    uint32_t cmdconsBlock_ = kUnknownBlock;
    uint64_t bootSectDat_ = 0;
    std::vector<uint32_t> excludedChains_;
    std::vector<uint64_t> excludedEntries_;   // byte positions of the excluded files' entries
    uint32_t dosTime_ = 0;
    SectorBuffer reservedArea_;
    QueueNode* queue_ = nullptr;
    uint32_t lastDirectoryBlock_ = 0;
    SectorBuffer fixedRoot_;
    bool refreshed_ = false;
    std::vector<uint64_t> openedPositions_;   // sorted, while a refresh runs
    std::vector<FileRecord> fileRecords_;
    // With a chunk size, for a read over the snapshot: the bytes of a
    // file's last cluster beyond its end, by compact index.
    NumberArray tailSlack_;
    bool alternateMode_ = false;
    // The caller's callback and its value, only while a selection walks.
    FileCallback* fileCallback_ = nullptr;
    uint32_t callbackValue_ = 0;
    // Blocks of the chosen chains by compact index, while a selection walks.
    Bitmap filterSelected_;
    // The selection in force: the chosen chains' first blocks.
    Bitmap fileFilter_;
    bool filterApplied_ = false;
    // The walk's decision about one entry under a callback: a FileChoice.
    uint32_t ChooseEntry(const QueueNode* node, const uint8_t* bytes, uint32_t index, uint32_t longEntries,
                         bool isRoot, uint32_t rank, uint32_t size, uint64_t position, std::u16string* path);
    // Selects the chains of the directories on a node's path, upward until
    // one already selected.
    void SelectPath(const QueueNode* node);
    // The final fix-up of a filtered copy: entries left out deleted, the
    // FATs written from the chains that stay.
    void FinalizeSelection();

    // ---- the resize (this processor the destination) ----
    void PlaceAndCopyBlocks(FATSourceProcessor* source, NumberArray* remap, bool exact, bool unrestricted,
                            NumberArray* rootMap);
    void CopyReservedSectors(FATProcessor* source, uint32_t count, uint8_t* buffer);
    bool PatchBootSectorCopy(uint64_t sector, FATProcessor* source);
    // A boot-sector copy of the source's FAT type given this type's boot
    // code of the same kind, its loader name kept; false (nothing changed)
    // when the source knows no kind in it.
    bool ConvertBootCode(uint8_t* boot, FATProcessor* source) const;
    // The copy units (the smaller of the two cluster sizes) that make one
    // cluster of this layout.
    uint32_t CopyUnitsPerCluster(FATSourceProcessor* source) const;
    // A sector of the source's disk at the start of a used source cluster,
    // in this layout through the remap table; 0 for anything else.
    uint64_t TranslateSector(FATSourceProcessor* source, const NumberArray& remap, uint64_t sector);
    void TranslateChains(FATSourceProcessor* source, const NumberArray& remap, const NumberArray* rootMap);
    // Writes one FAT copy's worth of sectors from the chain table to every
    // copy, or to copy `onlyCopy` alone.
    static constexpr uint32_t kAllFatCopies = ~0u;
    // With `keep`, every entry the new table leaves free takes the value the
    // same entry has on disk now (the old volume's chains stay beside the
    // new ones).
    // With `changedOnly` (one copy), only the sectors whose bytes differ
    // from the copy on disk are written, each run of them by one request (a
    // 12-bit entry whose bytes change in two sectors goes in one).
    // One copy (or all); with `keep` the entries it leaves free take the
    // values on disk, with `changedOnly` only the sectors that change are
    // written; `at`: the first sector the copy goes to instead of its own.
    static constexpr uint64_t kOwnPlace = ~uint64_t(0);
    // `old`: the volume whose FATs lie where the copy goes (same disk and
    // start); what its copy there holds is then rebuilt from its chain table
    // instead of read, wherever the rebuilt bytes match the digests taken
    // when that copy was read (see FatDigests), or what an earlier call wrote
    // there is known.
    // `fromSector`: the copy is written from that sector of it on (only
    // where nothing is kept or compared).
    void WriteFATs(uint32_t onlyCopy = kAllFatCopies, bool keep = false, bool changedOnly = false,
                   uint64_t at = kOwnPlace, const FATProcessor* old = nullptr, uint32_t fromSector = 0);
    // Where a FAT piece's entries start in the chain table's order.
    struct FatCursor {
        uint64_t cluster = 0;
        uint32_t rank = 0;
    };
    // The n sectors of FAT content the chain table gives from `at` on into
    // `f` (the cursor moves past them).  With `rebuilding`, an entry the
    // table holds no value for (a link to nothing) is left 0 and the answer
    // is false; else that is an internal error.
    bool FillFatPiece(FatCursor& at, uint8_t* f, uint32_t n, bool rebuilding) const;
    // The digests of each FAT copy as it was read: one per kFatDigestBytes
    // of its first fatDigestBytes_ bytes (empty for a copy not read whole).
    static constexpr uint32_t kFatDigestBytes = 64u << 10;
    static uint64_t FatDigest(const uint8_t* data, size_t bytes);
    std::vector<std::vector<uint64_t>> fatDigests_;
    uint64_t fatDigestBytes_ = 0;
    // The 32-bit slots of each copy (FAT32) whose bytes on disk differ from
    // what the chain table writes there, in slot order; none kept for a copy
    // with more than kFatExceptionsMost of them (it is read again instead).
    struct FatException {
        uint64_t slot;
        uint32_t raw;
    };
    static constexpr size_t kFatExceptionsMost = 65536;
    std::vector<std::vector<FatException>> fatExceptions_;
    // What WriteFATs left in each copy of `old`'s place: 0 untouched, 1 the
    // new chains with the old ones kept beside them, 2 the new chains.
    mutable std::vector<uint8_t> oldCopyState_;
    // Of WriteFATs' pieces over `old`'s copy sameOldCopy_ (of
    // samePieceSectors_ sectors): 1 where its bytes were the new chains'
    // already (learnt by the first call over it).
    std::vector<uint8_t> samePieces_;
    const FATProcessor* sameOld_ = nullptr;
    int32_t sameOldCopy_ = -1;
    uint32_t samePieceSectors_ = 0;
    // Compact index of a used block whose data is not yet handed out.
    bool UnitPending(uint32_t rank, uint32_t unitInCluster) const;
    uint32_t UsedSectorsOf(uint32_t rank) const { return clusterSectors_ == 1 ? 1 : SectorDigit(rank) + 1; }

    Bitmap handedOut_;
    Bitmap restricted_;
    uint32_t cursor_ = 0;
    bool chainsBuilt_ = false;      // the chain table holds a resized volume's chains
    std::vector<uint32_t> badDestination_;
    // As a target: the clusters of the old volume the new system area takes
    // that still hold something, and the parameters of the resize that
    // clears them first.  As the clearing resize: the clusters it leaves free.
    uint32_t clearBeforeResize_ = 0;
    OperationParameters clearing_;
    uint32_t keepFrontFree_ = 0;
    bool placedBehind_ = false;   // the layout's system area lies behind the old one's
    bool joining_ = false;        // the layout is a join of the old FAT copies
    // A change at the same start of the cluster size or of the FAT count,
    // on a partition no shorter than the old volume, whose clusters get new
    // numbers.
    bool changesClustersInPlace_ = false;
    // The layout's FATs lie in the old copies after the first, its data
    // area where the old one's is: the clusters keep their numbers.
    bool numbersKeptInCopies_ = false;
    // The layout's FATs lie over the old ones (FAT32, two copies, the old
    // first copy active): the new second copy goes over the old second
    // copy's tail and the old volume's first clusters cleared first, and a
    // boot sector that reads through the second copy makes the new volume
    // before the first copy is written (see WriteSystemArea).
    bool placedOverCopies_ = false;
    // The FAT count a layout keeps once a join of the old copies (the step
    // before it) has left the volume with one FAT; 0 when none is planned.
    uint8_t countAfterJoin_ = 0;
    Bitmap exactCandidates_;   // destination blocks an exact source block may fill

private:
    // The state of one whole used cluster of compact index `rank` of a
    // volume handed out cluster by cluster.
    uint8_t UsedClusterState(uint32_t rank) const;
    // Do ranges of `count` sectors from `first` on fall on whole clusters
    // of a volume handed out cluster by cluster?
    bool WholeClusters(uint64_t first, uint32_t count) const;
    // TakeExactBlock of data cluster `cluster`, of compact index `rank`
    // when it is used.
    uint32_t TakeWholeCluster(uint32_t cluster, uint32_t rank);
    // ReadBlocks' directory run: the whole directory whose first block has
    // compact index `rank`, converted into at most `room` blocks; the
    // blocks it takes.
    uint32_t ReadDirectoryRun(uint8_t* buffer, uint32_t rank, uint32_t room, const NumberArray* remap,
                              uint32_t remapOffset);
};

// Kind 12: FAT12 and FAT16, with the fixed root directory area.
class FAT16Processor : public FATProcessor {
public:
    FAT16Processor();
    uint32_t GetKind() const override { return 12; }
    uint32_t GetUsedClusterCount() const override;
    uint32_t GetFirstDataSector() const override;
    void ParseBootSector(const uint8_t* boot) override;
    uint32_t GetFATSize(uint32_t clusters) const override;
    void QueueRootDirectory() override;
    uint32_t GetEntryFirstBlock(const uint8_t* entry) const override;
    void LoadFATCopy(uint32_t index) override;
    void ApplyRootSize(const OperationParameters* params) override;
    bool ComputeClusterCount(const OperationParameters* params) override;
    void FillBootSector(uint8_t* boot) override;
    uint32_t GetSystemAreaRoom() const override;
    void GrowSystemArea(uint32_t sectors) override { rootSectors_ += sectors; }
    uint32_t DirtyByteOffset() const override { return 37; }
    uint32_t LabelOffset() const override { return 43; }
    bool IsFat12() const { return blockCount <= 4085; }
    void ReadFixedRoot(uint8_t* buffer, uint32_t entries, const NumberArray* remap, uint32_t remapOffset) override;
    void WriteFixedRoot(const uint8_t* data, size_t bytes) override;
};

// Kind 13: FAT32, the root directory in a chain.
class FAT32Processor : public FATProcessor {
public:
    FAT32Processor();
    uint32_t GetKind() const override { return 13; }
    void ParseBootSector(const uint8_t* boot) override;
    uint32_t GetFATSize(uint32_t clusters) const override;
    void QueueRootDirectory() override;
    uint32_t GetEntryFirstBlock(const uint8_t* entry) const override;
    void LoadFATCopy(uint32_t index) override;
    void CalculateParameters(const OperationParameters* params, FSProcessor* source) override;
    bool ComputeClusterCount(const OperationParameters* params) override;
    void FillBootSector(uint8_t* boot) override;
    uint32_t GetSystemAreaRoom() const override { return reservedSectors_ < 0xFFFF ? 0xFFFF - reservedSectors_ : 0; }
    void GrowSystemArea(uint32_t sectors) override { reservedSectors_ += sectors; }
    uint32_t DirtyByteOffset() const override { return 65; }
    uint32_t LabelOffset() const override { return 71; }
    void WriteBootSectorCopy(const uint8_t* boot) override;
};

// One directory entry as a file callback sees it: names from the entry
// (and its long-name entries), times, size and attributes from the short
// entry, which must outlive the object.
class FATProcessor::FileInfo : public BackupFileInfo {
public:
    // `directoryPath` is the path of the entry's directory ("" for the
    // root); `entries` points at the first of `longEntries` long-name
    // entries, the short entry follows them.
    FileInfo(uint32_t ownerWord, const std::u16string& directoryPath, const uint8_t* entries, uint32_t longEntries,
             uint64_t position, uint64_t allocatedSize);

    void next() override { not_supported(); }
    file_identifier* identifier() override { return nullptr; }
    const char16_t* name() override { return path_.c_str() + nameStart_; }
    const char16_t* short_name() override { return shortName_.empty() ? nullptr : shortName_.c_str(); }
    uint64_t size() override;
    uint64_t allocated_size() override { return allocatedSize_; }
    uint32_t kind() override { return (entry_[11] & 0x10) ? 128 : 0; }
    int64_t write_time() override;
    int64_t change_time() override { return 0; }
    int64_t creation_time() override;
    int64_t access_time() override;
    uint32_t attributes() override { return entry_[11]; }
    uint32_t mode() override { return 0xFFFFFFFFu; }
    bool is_hidden() override { return (entry_[11] & 0x02) != 0; }
    // The byte position of the short entry on the partition.
    uint64_t file_index() override { return position_; }
    uint32_t GetCallbackValue() override { return ownerWord_; }
    const char16_t* GetPath() override { return path_.c_str(); }

private:
    uint32_t ownerWord_;
    const uint8_t* entry_;
    uint64_t position_;
    uint64_t allocatedSize_;
    size_t nameStart_;
    std::u16string path_;
    std::u16string shortName_;
};

// The kind (1 to 5) of the first boot file name found in a boot code, in
// the order IO.SYS/MSDOS.SYS, CMLDR, NTLDR, BOOTMGR, PTSDOS.SYS; 0 for none.
uint32_t ClassifyBootFile(const uint8_t* code, size_t length);

// The built-in boot sector (512 bytes) of a kind 1 or 3 to 8 for FAT12/16 or
// FAT32; nullptr for other kinds.
const uint8_t* FatBootSector(bool fat32, uint32_t kind);
// The second sector of a FAT32 boot code (kinds 1, 3 and 4); nullptr for
// the one-sector kinds.
const uint8_t* FatBootContinuation(uint32_t kind);
// Where a boot sector of the own loader's kinds holds the 8.3 name of the
// file it loads: 440 (kind 6), 477 (kinds 7 and 8); 0 for other kinds.
uint32_t LoaderNameOffset(uint32_t kind);
// Turns every "NTLDR" of a 512-byte boot record into "CMLDR".
void PatchLoaderName(uint8_t* record);

// Store the factory of kind 12 (FAT12 and FAT16), of kind 13 (FAT32), of both.
void RegisterFAT16Processor();
void RegisterFAT32Processor();
void RegisterFATProcessors();

}  // namespace resizer
