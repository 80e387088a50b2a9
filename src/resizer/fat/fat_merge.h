// The directory entries a merge of two FAT volumes writes while the root
// directories pass through the copy buffer: the folder that holds the
// second volume, entered in the first's root directory under a long name
// made unique there and a short name with a numeric tail when needed, and
// the "." and ".." entries at the head of the second's former root.
//
// The merge itself is an ordinary FAT copy whose source answers for both
// volumes at once: FATMergeProcessor numbers the first volume's blocks
// first and the second's after them, FATSecondProcessor presents the
// second's root directory as a subdirectory (a FAT12/16 fixed root becoming
// ordinary blocks after the volume's others), and FATAdapterProcessor
// presents a volume of large clusters in the smaller units of the other.
#pragma once

#include <cstdint>
#include <memory>

#include "resizer/fat/fat_processor.h"

namespace resizer {

constexpr uint32_t kFolderNameUnits = 256;

// The folder name of a merge request made fit for a FAT directory: at most
// 255 characters, control characters and "*/:<>?\| turned into '_',
// trailing spaces and dots dropped, '_' for what is left empty.  Without a
// name the result is empty.
void CleanFolderName(const char16_t* requested, char16_t* out /* kFolderNameUnits */);

// The 8.3 form of a long name: upper case, spaces and dots left out,
// characters short names cannot hold replaced by '_'.
struct FatShortName {
    uint8_t name[11];
    bool exact;            // the long name is this short name unchanged
    bool needsLongName;    // not exact, or it had lower-case letters
};
FatShortName MakeShortName(const char16_t* longName);

// Makes `name` differ (ignoring case) from every long and short name of the
// `count` entries up to the first free one, by a " (k)" suffix from k = 2.
void MakeUniqueFolderName(char16_t* name /* kFolderNameUnits */, const uint8_t* entries, uint32_t count);

// Enters the folder `name` (made unique in place) with first cluster
// `cluster` at the first free entry of the directory data, with long-name
// entries when the short name does not say it all; `stamp` gives the
// entry's times.  Raises "Internal error: no space in root directory".
void AddFolderEntry(FATProcessor& stamp, char16_t* name, uint32_t cluster, uint8_t* entries, uint32_t count);

// Moves the live entries of a former root directory down by two and puts
// "." (first cluster `cluster`) and ".." (the root) in front.  Raises
// "Internal error: no space in merged directory".
void AddDotEntries(FATProcessor& stamp, uint32_t cluster, uint8_t* entries, uint32_t count);

// The common base of the merge sources: the file-system operations that
// make no sense on a merge source raise internal errors.
class FATSourceProcessorEx : public FATSourceProcessor {
public:
    uint32_t GetKind() const override { return kind_; }
    void ReadSuperblock() override;
    void ReadControlStructures(uint32_t mode, const PartitionInfo* known) override;
    void CalculateParameters(const OperationParameters* params, FSProcessor* source) override;
    void Resize(FSProcessor* source) override;
    void Format() override;
    void GetBitmap(Bitmap* out) override;

protected:
    // Takes the placement, counts, label and id of `from` (length 0).
    void TakeVolumeData(const FSProcessor& from);

    uint32_t kind_ = 0;
};

// A source whose blocks each stand for `factor` units: every entry it hands
// out is followed by factor - 1 holes, and its reads fill factor units.
class FATAdapterProcessor : public FATSourceProcessorEx {
public:
    FATAdapterProcessor(std::unique_ptr<FATSourceProcessor> wrapped, uint32_t factor);

    void PrepareChains() override;
    uint8_t GetSectorState(uint64_t first, uint32_t count) override { return wrapped_->GetSectorState(first, count); }
    uint32_t GetBlocks(FSProcessor* restrict, uint32_t* out, uint32_t capacity, uint32_t* rootPosition) override;
    void SetDestination(const FSProcessor* destination) override { wrapped_->SetDestination(destination); }
    void StartCoping(FSProcessor* restrict) override { wrapped_->StartCoping(restrict); }
    uint64_t GetNextCopySector() override { return wrapped_->GetNextCopySector(); }
    using FATSourceProcessor::ReadBlocks;
    void ReadBlocks(uint8_t* buffer, const uint32_t* blocks, uint32_t n, uint32_t base, const NumberArray* remap,
                    uint32_t remapOffset) override;
    uint32_t GetFirstBlockIndex(uint32_t block) override { return wrapped_->GetFirstBlockIndex(block); }
    uint32_t GetBlockByIndex(uint32_t index) override { return wrapped_->GetBlockByIndex(index); }
    uint32_t GetNextBlock(uint32_t block) override { return wrapped_->GetNextBlock(block); }
    uint32_t TakeExactBlock(uint64_t sector) override { return wrapped_->TakeExactBlock(sector); }
    uint32_t GetDataAlignment(uint32_t* out, uint32_t unit) override { return wrapped_->GetDataAlignment(out, unit); }
    FATProcessor* GetFATProcessor() override { return wrapped_->GetFATProcessor(); }
    uint32_t GetRootBlockCount() override { return wrapped_->GetRootBlockCount() * factor_; }
    uint32_t GetRootBlock() override { return wrapped_->GetRootBlock(); }
    uint32_t GetBlockCount() const override { return wrapped_->GetBlockCount(); }

    uint32_t Factor() const { return factor_; }

private:
    std::unique_ptr<FATSourceProcessor> wrapped_;
    uint32_t factor_;
};

// The second volume of a merge as a subdirectory: its root directory gains
// "." and ".." and loses its label; a fixed FAT12/16 root directory is
// numbered as ordinary blocks after the volume's own.
class FATSecondProcessor : public FATSourceProcessorEx {
public:
    explicit FATSecondProcessor(std::unique_ptr<FATProcessor> wrapped);

    void PrepareChains() override;
    uint8_t GetSectorState(uint64_t first, uint32_t count) override { return wrapped_->GetSectorState(first, count); }
    uint32_t GetBlocks(FSProcessor* restrict, uint32_t* out, uint32_t capacity, uint32_t* rootPosition) override;
    void SetDestination(const FSProcessor* destination) override;
    void StartCoping(FSProcessor* restrict) override { wrapped_->StartCoping(restrict); }
    uint64_t GetNextCopySector() override { return wrapped_->GetNextCopySector(); }
    using FATSourceProcessor::ReadBlocks;
    void ReadBlocks(uint8_t* buffer, const uint32_t* blocks, uint32_t n, uint32_t base, const NumberArray* remap,
                    uint32_t remapOffset) override;
    uint32_t GetFirstBlockIndex(uint32_t block) override;
    uint32_t GetBlockByIndex(uint32_t index) override;
    uint32_t GetNextBlock(uint32_t block) override;
    uint32_t TakeExactBlock(uint64_t sector) override { return wrapped_->TakeExactBlock(sector); }
    uint32_t GetDataAlignment(uint32_t* out, uint32_t unit) override { return wrapped_->GetDataAlignment(out, unit); }
    FATProcessor* GetFATProcessor() override { return wrapped_.get(); }
    uint32_t GetRootBlockCount() override { return wrapped_->GetRootBlockCount(); }
    uint32_t GetRootBlock() override;
    uint32_t GetBlockCount() const override { return wrapped_->GetBlockCount(); }

private:
    std::unique_ptr<FATProcessor> wrapped_;
    uint32_t split_ = 1;
    uint32_t wrappedBlocks_ = 0;   // the wrapped GetBlockCount: the root's first block number
    uint32_t unitBytes_ = 0;
    // A root in clusters that grew past its chain: its last block, which
    // then links to the block numbered after the volume's.
    uint32_t rootLast_ = kNoBlock;
    bool rootGrown_ = false;
};

// Two FAT volumes as one source: the first's blocks keep their numbers,
// the second's follow them from the block offset on.
class FATMergeProcessor : public FATSourceProcessorEx {
public:
    // Takes ownership of both (nothing here raises once they are taken).
    FATMergeProcessor(FATProcessor* first, FATProcessor* second, const char16_t* folder);

    void PrepareChains() override;
    uint8_t GetSectorState(uint64_t first, uint32_t count) override;
    uint32_t GetBlocks(FSProcessor* restrict, uint32_t* out, uint32_t capacity, uint32_t* rootPosition) override;
    void SetDestination(const FSProcessor* destination) override;
    void StartCoping(FSProcessor* restrict) override;
    uint64_t GetNextCopySector() override;
    using FATSourceProcessor::ReadBlocks;
    void ReadBlocks(uint8_t* buffer, const uint32_t* blocks, uint32_t n, uint32_t base, const NumberArray* remap,
                    uint32_t remapOffset) override;
    uint32_t GetFirstBlockIndex(uint32_t block) override;
    uint32_t GetBlockByIndex(uint32_t index) override;
    uint32_t GetNextBlock(uint32_t block) override;
    uint32_t TakeExactBlock(uint64_t sector) override;
    uint32_t GetDataAlignment(uint32_t* out, uint32_t unit) override;
    FATProcessor* GetFATProcessor() override { return first_->GetFATProcessor(); }
    uint32_t GetRootBlockCount() override { return first_->GetRootBlockCount(); }
    uint32_t GetRootBlock() override { return first_->GetRootBlock(); }
    uint32_t GetBlockCount() const override { return second_->GetBlockCount() + offset_; }

    // For callers and tests.
    const char16_t* FolderName() const { return folder_; }
    uint32_t SplitFactor() const { return split_; }
    uint32_t BlockOffset() const { return offset_; }
    FATSourceProcessor* First() const { return first_.get(); }
    FATSourceProcessor* Second() const { return second_.get(); }

private:
    // The source that starts first on the merge's disk (the first on equal
    // starts or when the second lies elsewhere).
    FATSourceProcessor* Leading() const;
    bool OnMergeDisk(FATSourceProcessor* source) { return source->GetFATProcessor()->disk == disk; }

    std::unique_ptr<FATSourceProcessor> first_;
    std::unique_ptr<FATSourceProcessor> second_;
    FATSourceProcessor* current_ = nullptr;
    bool switched_ = false;          // the hand-out went on with the other source
    bool folderPlaced_ = false;      // the merged folder's cluster is known
    uint32_t split_ = 1;
    uint32_t offset_ = 0;
    uint32_t unitBytes_ = 0;
    char16_t folder_[kFolderNameUnits] = {};
};

// The clusters a root directory of `entries` entries takes at 2^shift
// sectors per cluster.
uint32_t RootClustersAt(uint32_t entries, uint32_t sectorSize, uint32_t shift);

}  // namespace resizer
