// Lets the copying code read two FAT volumes as if they were one. The merge owns both: the first
// nearly as it is, the second in a wrapper that numbers root blocks past the volume's own, and
// either inside an adapter when its clusters exceed the common unit. SetDestination fixes units
// and offset_, PrepareChains then the index ranges, StartCoping the source to begin with; after
// that GetBlocks hands out block numbers and ReadBlocks fetches them. Numbers below offset_ belong
// to the first volume and the rest to the second, and destination indexes divide likewise at the
// first's destinationBlocks. The new directory entries are added in the read buffers.
#define WZT_SOURCE_ID 0x00F7021A
// The merge of two FAT volumes as one copy source (see fat_merge.h): the
// block numbering of the two, the second's root directory turned into a
// subdirectory, and volumes of larger clusters presented in smaller units.
#include <algorithm>
#include <cstring>
#include <vector>

#include "resizer/fat/fat_merge.h"

namespace resizer {

// Clusters of 2^shift sectors that a root of this many 32-byte entries fills, both divisions
// rounding up and an empty root still taking one. With 512-byte sectors and shift 2, 512 entries
// are 32 sectors and (31 >> 2) + 1 = 8 clusters; 513 entries are 33 sectors and 9 clusters.
uint32_t RootClustersAt(uint32_t entries, uint32_t sectorSize, uint32_t shift) {
    const uint64_t sectors = std::max<uint64_t>(1, (uint64_t(entries) * 32 + sectorSize - 1) / sectorSize);
    return uint32_t(((sectors - 1) >> shift) + 1);
}

// ---- FATProcessor: what a merge needs of a volume ----

FSProcessor* FATProcessor::Merge(FSProcessor* second, const char16_t* folder) {
    // A null or non-FAT second fails the cast and raises here, before its kind or sector size is
    // looked at. The same volume twice is refused because the merge would then own it twice.
    auto* other = dynamic_cast<FATProcessor*>(second);
    if (!other || other == this || (second->GetKind() != 12 && second->GetKind() != 13) ||
        second->sectorSize != sectorSize)
        RESIZER_THROW(1, kErrMergeImpossible, "Merge impossible");
    // The result takes ownership of this object as well as of the other, so the caller must not
    // delete either afterwards.
    return new FATMergeProcessor(this, other, folder);
}

// The label is held in two forms, and both go: volumeLabel ends as zeros, label_ as blanks, the
// padding FAT uses for names.
void FATProcessor::DropVolumeLabel() {
    std::memset(volumeLabel, 0, sizeof volumeLabel);
    std::memset(label_.bytes, ' ', sizeof label_.bytes);
}

// ---- the common base ----

void FATSourceProcessorEx::ReadSuperblock() { RESIZER_INTERNAL(2, "FATSourceProcessorEx::ReadSuperblock is dummy"); }

// Like its neighbours, this raises with a number of its own: a source put together from volumes
// that already exist has nothing to load, size or write.
void FATSourceProcessorEx::ReadControlStructures(uint32_t, const PartitionInfo*) {
    RESIZER_INTERNAL(3, "FATSourceProcessorEx::ReadControlStructures is dummy");
}

void FATSourceProcessorEx::CalculateParameters(const OperationParameters*, FSProcessor*) {
    RESIZER_INTERNAL(4, "FATSourceProcessorEx::CalculateParameters is dummy");
}

void FATSourceProcessorEx::Resize(FSProcessor*) { RESIZER_INTERNAL(5, "FATSourceProcessorEx::Resize is dummy"); }

void FATSourceProcessorEx::Format() { RESIZER_INTERNAL(6, "FATSourceProcessorEx::Format is dummy"); }

void FATSourceProcessorEx::GetBitmap(Bitmap*) { RESIZER_INTERNAL(7, "FATSourceProcessorEx::GetBitmap is dummy"); }

// Copies the description only. destinationBlocks is left to PrepareChains and clustersPerSize to
// the constructors, which also replace sectorsPerBlock. fsSectors starts at zero here; the merge
// sets it afterwards.
void FATSourceProcessorEx::TakeVolumeData(const FSProcessor& from) {
    disk = from.disk;
    sectorSize = from.sectorSize;
    startSector = from.startSector;
    sectorCount = from.sectorCount;
    fsSectors = 0;
    sectorsPerBlock = from.sectorsPerBlock;
    freeBlocks = from.freeBlocks;
    badBlocks = from.badBlocks;
    blockCount = from.blockCount;
    conditionFlags = from.conditionFlags;
    std::memcpy(volumeLabel, from.volumeLabel, sizeof volumeLabel);
    std::memcpy(volumeId, from.volumeId, sizeof volumeId);
    filesCount = from.filesCount;
    directoriesCount = from.directoriesCount;
    totalFileBytes = from.totalFileBytes;
    cancelFlag = from.cancelFlag;
}

// ---- the adapter ----

FATAdapterProcessor::FATAdapterProcessor(std::unique_ptr<FATSourceProcessor> wrapped, uint32_t factor)
    : wrapped_(std::move(wrapped)), factor_(factor) {
    kind_ = wrapped_->GetKind();
    TakeVolumeData(*wrapped_);
    // One cluster is shown as factor_ units: 32 sectors with a factor of 4 give units of 8. The
    // volume is reached through wrapped_ because the parameter has been moved from.
    sectorsPerBlock = std::max(1u, wrapped_->GetFATProcessor()->SectorsPerCluster() / factor_);
    std::memcpy(clustersPerSize, wrapped_->clustersPerSize, sizeof clustersPerSize);
}

void FATAdapterProcessor::PrepareChains() {
    wrapped_->PrepareChains();
    // Taken over unscaled: it counts destination clusters, whose size does not depend on the unit
    // the source is presented in.
    destinationBlocks = wrapped_->destinationBlocks;
}

uint32_t FATAdapterProcessor::GetBlocks(FSProcessor* restrict, uint32_t* out, uint32_t capacity,
                                        uint32_t* rootPosition) {
    // The wrapped source may fill only the share of the buffer that still fits once expanded, so
    // capacity must be at least factor_. With factor 4 and capacity 10 it is asked for 2 entries;
    // {7, 9} becomes 7, three holes, 9, three holes, and 8 is returned.
    const uint32_t got = wrapped_->GetBlocks(restrict, out, capacity / factor_, rootPosition);
    // The position is an index into out and moves with the expansion, 1 becoming 4 at factor 4.
    // The unknown marker must stay as it is to be recognised.
    if (*rootPosition != kUnknownBlock) *rootPosition *= factor_;
    // Every entry becomes itself followed by holes, from the back so that
    // nothing is overwritten before it moved.
    for (uint32_t i = got; i-- > 0;) {
        const uint32_t v = out[i];
        for (uint32_t k = factor_; k-- > 1;) out[size_t(i) * factor_ + k] = kNoBlock;
        out[size_t(i) * factor_] = v;
    }
    return got * factor_;
}

void FATAdapterProcessor::ReadBlocks(uint8_t* buffer, const uint32_t* blocks, uint32_t n, uint32_t base,
                                     const NumberArray* remap, uint32_t remapOffset) {
    // GetBlocks puts real numbers only at multiples of factor_, so a count that is no multiple
    // would cut a wrapped block in two.
    if (n % factor_) RESIZER_INTERNAL(8, "invalid count in FATAdapterProcessor::ReadBlocks");
    std::vector<uint32_t> gathered(n / factor_);
    for (uint32_t i = 0; i < gathered.size(); ++i) gathered[i] = blocks[size_t(i) * factor_];
    // Each block of the wrapped source fills factor units in place.
    wrapped_->ReadBlocks(buffer, gathered.data(), uint32_t(gathered.size()), base, remap, remapOffset);
}

// ---- the second volume as a subdirectory ----

FATSecondProcessor::FATSecondProcessor(std::unique_ptr<FATProcessor> wrapped) : wrapped_(std::move(wrapped)) {
    kind_ = wrapped_->GetKind();
    TakeVolumeData(*wrapped_);
    sectorsPerBlock = wrapped_->SectorsPerCluster();
    // The root gains "." and ".." and loses its label entry: one entry more
    // than it counted (its count keeps room for the label).
    const uint32_t entries = wrapped_->RootEntries();
    // The entry count was read before this growth, so that the loop below compares the root before
    // and after it.
    wrapped_->GrowRootEntries(1);
    // Only the difference is added for each cluster size of 2^i sectors. With 512-byte sectors and
    // i = 0, going from 512 to 513 entries adds one cluster, from 511 to 512 none. Adding before
    // subtracting keeps the unsigned sum from going below zero.
    for (uint32_t i = 0; i < 8; ++i)
        clustersPerSize[i] = wrapped_->clustersPerSize[i] + RootClustersAt(entries + 1, sectorSize, i) -
                             RootClustersAt(entries, sectorSize, i);
    wrapped_->DropVolumeLabel();
    // TakeVolumeData copied the label before the wrapped volume dropped it, so this copy has to be
    // cleared as well.
    std::memset(volumeLabel, 0, sizeof volumeLabel);
}

void FATSecondProcessor::SetDestination(const FSProcessor* destination) {
    // The unit is the smaller of the two cluster sizes, and split_ says how many units make a
    // destination cluster. A destination of 32 sectors over a source of 8 gives unit 8 and split_
    // 4; 4 over 16 gives unit 4 and split_ 1.
    const uint32_t unit = std::min(destination->sectorsPerBlock, wrapped_->SectorsPerCluster());
    if (unit == 0) RESIZER_THROW(9, kErrResizeImpossible, "Resize impossible");
    unitBytes_ = unit * sectorSize;
    split_ = destination->sectorsPerBlock / unit;
    wrapped_->SetDestination(destination);
    // The first number free for root blocks. It is asked for after the wrapped volume has its
    // destination, and the numbering methods below all divide their range at it.
    wrappedBlocks_ = wrapped_->GetBlockCount();
}

void FATSecondProcessor::PrepareChains() {
    wrapped_->PrepareChains();
    // A fixed root directory becomes blocks of its own after the volume's;
    // a root in clusters may need one block more for its new entry.
    const uint32_t rootBlocks =
        wrapped_->GetRootBlock() == kFixedRoot ? std::max(1u, wrapped_->GetRootBlockCount() / split_) : 1;
    // Needs split_ from SetDestination. For a root in clusters the extra block is reserved whether
    // or not it will be used, since only GetBlocks finds out if the root grew.
    destinationBlocks = wrapped_->destinationBlocks + rootBlocks;
    // Stays at this marker for a fixed root, which has no cluster chain to extend.
    rootLast_ = kNoBlock;
    if (wrapped_->GetRootBlock() != kFixedRoot) {
        uint32_t block = wrapped_->GetRootBlock();
        // The walk finds the chain's last block, where GetNextBlock attaches the growth. The limit
        // ends it even if the chain runs in a circle.
        for (uint32_t steps = 0; steps <= wrappedBlocks_; ++steps) {
            const uint32_t next = wrapped_->GetNextBlock(block);
            if (next == kNoBlock) break;
            block = next;
        }
        rootLast_ = block;
    }
}

uint32_t FATSecondProcessor::GetRootBlock() {
    const uint32_t root = wrapped_->GetRootBlock();
    // The fixed root's marker is replaced by the first number past the volume, so callers can
    // treat this root like an ordinary block.
    return root == kFixedRoot ? wrappedBlocks_ : root;
}

// Root blocks past the wrapped volume's are numbered per unit, one index
// per destination cluster (split units).
uint32_t FATSecondProcessor::GetFirstBlockIndex(uint32_t block) {
    // With wrappedBlocks_ 1000, split_ 4 and 250 destination blocks in the wrapped volume, block
    // 1005 gives 5 / 4 + 250 = 251. GetBlockByIndex turns 251 back into 1004, the first unit of
    // that cluster, not into 1005.
    if (block < wrappedBlocks_) return wrapped_->GetFirstBlockIndex(block);
    return (block - wrappedBlocks_) / split_ + wrapped_->destinationBlocks;
}

uint32_t FATSecondProcessor::GetBlockByIndex(uint32_t index) {
    if (index < wrapped_->destinationBlocks) return wrapped_->GetBlockByIndex(index);
    return (index - wrapped_->destinationBlocks) * split_ + wrappedBlocks_;
}

uint32_t FATSecondProcessor::GetNextBlock(uint32_t block) {
    if (block < wrappedBlocks_) {
        const uint32_t next = wrapped_->GetNextBlock(block);
        // rootGrown_ is set by GetBlocks, so the chain goes on into the added block only after the
        // root's blocks have been handed out; before that it ends at rootLast_.
        return next == kNoBlock && rootGrown_ && block == rootLast_ ? wrappedBlocks_ : next;
    }
    const uint32_t rootBlocks = destinationBlocks - wrapped_->destinationBlocks;
    // Root blocks follow each other in steps of a destination cluster. With wrappedBlocks_ 1000,
    // split_ 4 and two root blocks, 1000 leads to 1004 and 1004 ends the chain.
    return (block - wrappedBlocks_) / split_ + 1 < rootBlocks ? block + split_ : kNoBlock;
}

uint32_t FATSecondProcessor::GetBlocks(FSProcessor* restrict, uint32_t* out, uint32_t capacity,
                                       uint32_t* rootPosition) {
    uint32_t position = kUnknownBlock;
    const uint32_t got = wrapped_->GetBlocks(restrict, out, capacity, &position);
    *rootPosition = kUnknownBlock;
    // The root is not in this batch, so there is nothing to renumber.
    if (position == kUnknownBlock || position >= got) return got;
    // The root's units that are no ordinary blocks (the fixed root's -2 and
    // -1 entries, or the growth of a root in clusters) get numbers of their
    // own after the volume's blocks.
    const uint64_t end = std::min<uint64_t>(got, uint64_t(position) + wrapped_->GetRootBlockCount());
    // Passes over the root's ordinary blocks to the first marker; from there to the root's end
    // everything is renumbered. With wrappedBlocks_ 1000, a root of {40, hole, hole} becomes {40,
    // 1000, 1001}, and a fixed root of two units becomes {1000, 1001}.
    uint32_t at = position;
    while (at < end && out[at] != kNoBlock && out[at] != kFixedRoot) ++at;
    // A hole met first means a root in clusters that outgrew its chain; a fixed root begins with
    // its own marker and does not count as grown.
    if (at < end && out[at] == kNoBlock) rootGrown_ = true;
    for (uint32_t number = wrappedBlocks_; at < end; ++at) out[at] = number++;
    return got;
}

void FATSecondProcessor::ReadBlocks(uint8_t* buffer, const uint32_t* blocks, uint32_t n, uint32_t base,
                                    const NumberArray* remap, uint32_t remapOffset) {
    wrapped_->ReadBlocks(buffer, blocks, n, base, remap, remapOffset);
    // The numbers in blocks still include the caller's base, so the root has to be looked for with
    // the base added.
    const uint32_t root = base + GetRootBlock();
    const uint32_t perUnit = unitBytes_ / 32;
    for (uint32_t i = 0; i < n; ++i) {
        if (blocks[i] != root) continue;
        // The dot entries go in where the root begins, in the buffer just read. The range given is
        // cut to the units present in this read, at unitBytes_ / 32 entries each.
        // MergedFolderCluster must have been set before.
        const uint32_t units = std::min(wrapped_->GetRootBlockCount(), n - i);
        AddDotEntries(*wrapped_, wrapped_->MergedFolderCluster(), buffer + size_t(i) * unitBytes_, units * perUnit);
        break;
    }
}

// ---- the merge ----

FATMergeProcessor::FATMergeProcessor(FATProcessor* first, FATProcessor* second, const char16_t* folder) {
    // Everything that may raise comes before the two volumes are taken.
    CleanFolderName(folder, folder_);
    kind_ = first->GetKind();
    const uint32_t entries = first->RootEntries();
    uint32_t digits = 1;
    // The suffix number is given as many digits as the root's entry count has, 512 entries
    // allowing for three.
    for (uint32_t v = entries; v >= 10; v /= 10) ++digits;
    uint32_t length = 0;
    while (folder_[length]) ++length;
    if (length == 0) length = 255;   // no name: room for the longest one
    // The folder's entry with a " (k)" suffix: its long-name entries and
    // its short entry.
    const uint32_t needed = length + 3 + digits;
    // A long-name entry holds 13 characters, so this is needed / 13 rounded up, plus one short
    // entry: 12 characters take 37 / 13 = 2 entries, 14 take 3. From 256 on the longest name of
    // 255 applies, with 280 / 13 = 21 entries.
    const uint32_t growth = needed < 256 ? (needed + 25) / 13 : 280 / 13;

    auto* wrapper = new FATSecondProcessor(std::unique_ptr<FATProcessor>(second));
    first_.reset(first);
    second_.reset(wrapper);

    TakeVolumeData(*first);
    const uint32_t a = first->SectorsPerCluster(), b = second->SectorsPerCluster();
    // Blocks are counted in the smaller cluster size. For clusters of 8 and 32 sectors the unit is
    // 8, and 1000 and 500 blocks add up to 1000 + 500 * 4 = 3000.
    const uint32_t unit = std::min(a, b);
    sectorsPerBlock = unit;
    freeBlocks = first->freeBlocks * (a / unit) + second->freeBlocks * (b / unit);
    badBlocks = first->badBlocks * (a / unit) + second->badBlocks * (b / unit);
    blockCount = first->blockCount * (a / unit) + second->blockCount * (b / unit);
    conditionFlags = first->conditionFlags | second->conditionFlags;
    filesCount = first->filesCount + wrapper->filesCount;
    directoriesCount = first->directoriesCount + wrapper->directoriesCount;
    totalFileBytes = first->totalFileBytes + wrapper->totalFileBytes;
    // The span of both on a shared disk, so that a target overlapping
    // either counts as written in place.
    fsSectors = first->fsSectors;
    if (second->disk == first->disk) {
        // The span also takes in whatever lies between the volumes: starts 2048 and 50000 with
        // lengths 10000 and 20000 give start 2048 and 67952 sectors.
        const uint64_t start = std::min(first->startSector, second->startSector);
        const uint64_t end = std::max(first->startSector + first->fsSectors, second->startSector + second->fsSectors);
        startSector = start;
        fsSectors = end - start;
    }
    sectorCount = fsSectors;

    first->GrowRootEntries(growth);
    // The wrapper's figures already contain its own root's new entry, so only the growth of the
    // first's root by the folder entry is added here.
    for (uint32_t i = 0; i < 8; ++i)
        clustersPerSize[i] = first->clustersPerSize[i] + wrapper->clustersPerSize[i] +
                             RootClustersAt(entries + growth, sectorSize, i) - RootClustersAt(entries, sectorSize, i);
}

// Picks the part to read first: the one starting lower when both are on the merge's disk,
// otherwise the one that is there. Without a match, or with equal starts, it is the first.
FATSourceProcessor* FATMergeProcessor::Leading() const {
    FATProcessor* a = first_->GetFATProcessor();
    FATProcessor* b = second_->GetFATProcessor();
    if (b->disk != disk) return first_.get();
    if (a->disk != disk) return second_.get();
    return b->startSector < a->startSector ? second_.get() : first_.get();
}

void FATMergeProcessor::PrepareChains() {
    first_->PrepareChains();
    second_->PrepareChains();
    // The second's indexes follow the first's: with 300 and 200 blocks, the second's index 5 is
    // 305 in the merge.
    destinationBlocks = first_->destinationBlocks + second_->destinationBlocks;
}

uint8_t FATMergeProcessor::GetSectorState(uint64_t first, uint32_t count) {
    uint8_t state = 0;
    // A part on another disk is left out, since the same sector number would mean a different
    // place there.
    if (OnMergeDisk(first_.get())) state |= first_->GetSectorState(first, count);
    if (OnMergeDisk(second_.get())) state |= second_->GetSectorState(first, count);
    return state;
}

void FATMergeProcessor::SetDestination(const FSProcessor* destination) {
    FATProcessor* b = second_->GetFATProcessor();
    // The merge counts as being on the second's disk only if the destination is there; in all
    // other cases it is on the first's. Leading and the sector queries depend on this choice.
    disk = destination->disk && destination->disk == b->disk ? b->disk : first_->GetFATProcessor()->disk;
    const uint32_t unit = std::min(destination->sectorsPerBlock, sectorsPerBlock);
    if (unit == 0) RESIZER_THROW(10, kErrResizeImpossible, "Resize impossible");
    unitBytes_ = unit * sectorSize;
    split_ = destination->sectorsPerBlock / unit;
    for (std::unique_ptr<FATSourceProcessor>* part : {&first_, &second_}) {
        // A part needs the adapter only if its cluster holds several units of the same destination
        // cluster. For clusters of 8 and 32 sectors and a destination of 32, unit is 8 and split_
        // 4: the first gets factor 1 and stays bare, the second min(4, 32 / 8) = 4.
        const uint32_t factor = std::min(split_, (*part)->GetFATProcessor()->SectorsPerCluster() / unit);
        // The part is replaced by its adapter, so this method is to run once per merge; another
        // call could wrap it a second time.
        if (factor > 1) part->reset(new FATAdapterProcessor(std::move(*part), factor));
    }
    first_->SetDestination(destination);
    second_->SetDestination(destination);
    // Read after the parts know their destination, as that settles their block counts. With 1000
    // blocks in the first, the second's block 7 becomes 1007. The minimum of 1 keeps block 0 with
    // the first.
    offset_ = std::max(1u, first_->GetBlockCount());
}

void FATMergeProcessor::StartCoping(FSProcessor* restrict) {
    // Only a source on the restricting destination's disk is restricted.
    for (FATSourceProcessor* part : {first_.get(), second_.get()})
        part->StartCoping(restrict && restrict->disk == part->GetFATProcessor()->disk ? restrict : nullptr);
    // State 1 is the restricted pass, 2 the unrestricted one; GetBlocks raises in any other state.
    copyPassState = 1;
    current_ = Leading();
    switched_ = false;
}

uint64_t FATMergeProcessor::GetNextCopySector() {
    if (!current_) RESIZER_INTERNAL(11, "source sector is undefined");
    return current_->GetNextCopySector();
}

uint32_t FATMergeProcessor::GetBlocks(FSProcessor* restrict, uint32_t* out, uint32_t capacity,
                                      uint32_t* rootPosition) {
    if (copyPassState == 2 && restrict) RESIZER_INTERNAL(12, "coping not restarted during merge");
    if (copyPassState != 1 && copyPassState != 2) RESIZER_INTERNAL(13, "coping not started during merge");
    // The first call without a restriction ends the restricted pass and starts again at the
    // leading part. Going back to a restricted pass takes a new StartCoping.
    if (copyPassState == 1 && !restrict) {
        copyPassState = 2;
        current_ = Leading();
        switched_ = false;
    }
    for (;;) {
        FATSourceProcessor* source = current_;
        FSProcessor* limit = restrict && restrict->disk == source->GetFATProcessor()->disk ? restrict : nullptr;
        const uint32_t got = source->GetBlocks(limit, out, capacity, rootPosition);
        // An empty answer moves on to the other part once; a second empty answer is returned and
        // tells the caller that both are finished.
        if (got == 0 && !switched_) {
            switched_ = true;
            current_ = source == first_.get() ? second_.get() : first_.get();
            continue;
        }
        if (source == second_.get())
            for (uint32_t i = 0; i < got; ++i)
                if (out[i] != kNoBlock) out[i] += offset_;
        return got;
    }
}

void FATMergeProcessor::ReadBlocks(uint8_t* buffer, const uint32_t* blocks, uint32_t n, uint32_t base,
                                   const NumberArray* remap, uint32_t remapOffset) {
    // The merge is the outermost numbering; it supplies the second part's base and remap offset
    // itself.
    if (base != 0 || remapOffset != 0) RESIZER_INTERNAL(14, "offset is not zero");
    const uint32_t firstIndexes = first_->destinationBlocks;
    FATProcessor* secondVolume = second_->GetFATProcessor();
    if (!folderPlaced_) {
        // The folder's cluster: where the second's root directory went.
        const uint32_t index = second_->GetFirstBlockIndex(second_->GetRootBlock()) + firstIndexes;
        const uint32_t value = remap && index < remap->Count() ? remap->Get(index) : 0;
        if (value < 3) RESIZER_INTERNAL(15, "merged folder not placed");
        // remap holds the cluster number plus one, so 3 stands for cluster 2, the first data
        // cluster of a FAT volume. This must be set before any reading below, as the dot entries
        // and the folder's entry both use it.
        secondVolume->SetMergedFolderCluster(value - 1);
        folderPlaced_ = true;
    }
    const uint32_t firstRoot = first_->GetRootBlock();
    const uint32_t perUnit = unitBytes_ / 32;
    // Runs of destination clusters (split units each) that one source
    // reads; holes stay with the run they follow.
    auto isFirst = [&](uint32_t v, bool current) { return v == kNoBlock ? current : v == kFixedRoot || v < offset_; };
    // Holes at the very start have no run to follow and go to the first part.
    bool toFirst = true;
    for (uint32_t i = 0; i < n;) {
        toFirst = isFirst(blocks[i], toFirst);
        // Only the first unit of each destination cluster decides whose it is. With offset_ 1000
        // and split_ 1, {5, 6, hole, 1003} is read as three units from the first, then one from
        // the second.
        uint32_t j = i + split_;
        while (j < n && isFirst(blocks[j], toFirst) == toFirst) j += split_;
        // The steps of split_ can pass the end when n is not a multiple of it.
        j = std::min(j, n);
        uint8_t* at = buffer + size_t(i) * unitBytes_;
        if (toFirst) {
            first_->ReadBlocks(at, blocks + i, j - i, 0, remap, 0);
            for (uint32_t p = i; p < j; p += split_) {
                if (blocks[p] != firstRoot) continue;
                // The folder's entry is written into the root as just read, within the units this
                // run holds; the source volume is left unchanged.
                const uint32_t units = std::min(first_->GetRootBlockCount(), j - p);
                AddFolderEntry(*GetFATProcessor(), folder_, secondVolume->MergedFolderCluster(),
                               buffer + size_t(p) * unitBytes_, units * perUnit);
                break;
            }
        } else {
            // The block numbers are passed with offset_ still in them, and firstIndexes leads the
            // second part to its own section of the shared remap table.
            second_->ReadBlocks(at, blocks + i, j - i, offset_, remap, firstIndexes);
        }
        i = j;
    }
}

uint32_t FATMergeProcessor::GetFirstBlockIndex(uint32_t block) {
    if (block < offset_) return first_->GetFirstBlockIndex(block);
    return second_->GetFirstBlockIndex(block - offset_) + first_->destinationBlocks;
}

uint32_t FATMergeProcessor::GetBlockByIndex(uint32_t index) {
    if (index < first_->destinationBlocks) return first_->GetBlockByIndex(index);
    return second_->GetBlockByIndex(index - first_->destinationBlocks) + offset_;
}

uint32_t FATMergeProcessor::GetNextBlock(uint32_t block) {
    if (block < offset_) return first_->GetNextBlock(block);
    const uint32_t next = second_->GetNextBlock(block - offset_);
    // The end marker is passed on unshifted; with the offset added it would no longer be
    // recognised as the end of a chain.
    return next == kNoBlock ? kNoBlock : next + offset_;
}

uint32_t FATMergeProcessor::TakeExactBlock(uint64_t sector) {
    // Sector numbers mean something only on the merge's disk.
    if (OnMergeDisk(first_.get())) {
        // The second part is asked only if the first does not know the sector, and its answer is
        // moved into the merge's numbering unless it is the unknown marker.
        const uint32_t block = first_->TakeExactBlock(sector);
        if (block != kUnknownBlock) return block;
    }
    if (!OnMergeDisk(second_.get())) return kUnknownBlock;
    const uint32_t block = second_->TakeExactBlock(sector);
    return block == kUnknownBlock ? kUnknownBlock : block + offset_;
}

uint32_t FATMergeProcessor::GetDataAlignment(uint32_t* out, uint32_t unit) {
    // The second's entries are written right behind the first's, so out needs room for both; the
    // sum of the two counts is returned.
    const uint32_t n = first_->GetDataAlignment(out, unit);
    return n + second_->GetDataAlignment(out + n, unit);
}

}  // namespace resizer
