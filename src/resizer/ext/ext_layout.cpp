#define WZT_SOURCE_ID 0x00F70140
// The layout of a new ext2/3/4 file system: block size, groups, inode
// tables, descriptor blocks, feature word and journal, either for an empty
// file system of a region or for what a source file system holds.
#include <algorithm>
#include <cstring>

#include "common/guid.h"
#include "common/log_text.h"
#include "resizer/bits.h"
#include "resizer/ext/ext.h"

namespace resizer {

namespace {

// Feature bits a copy carries over from its source and the ones the
// caller may switch.
constexpr uint32_t kCarriedFeatures = 0x15076;
constexpr uint32_t kSwitchableFeatures = 0x15066;
constexpr uint32_t kLargestGroup = 0xFFF8;
constexpr uint32_t kLargestBlockCount = 0xFFFFFFFCu;
// A new journal's length in blocks, and the larger lengths tried from
// these file-system sizes on.
constexpr uint32_t kJournalBlocks = 1024;
constexpr uint32_t kMediumJournalFrom = 0x8000, kLargeJournalFrom = 0x40000;
// Superblock fields the group geometry reads: log2 of the block size in
// KiB, log2 of the groups per flexible group.
constexpr uint32_t kLogBlockSizeField = 0x18, kLogFlexSizeField = 0x174;

bool IsExtKind(uint32_t kind) { return kind >= 4 && kind <= 6; }

[[noreturn]] void ResizeImpossible() {
    RESIZER_THROW(1, kErrResizeImpossible, "Resize impossible");
}

}  // namespace

void Ext2fsProcessor::CalculateParameters(const OperationParameters* given, FSProcessor* sourceProcessor) {
    const OperationParameters none;
    const OperationParameters& params = given ? *given : none;
    Ext2fsProcessor* source = nullptr;
    if (sourceProcessor) {
        source = dynamic_cast<Ext2fsProcessor*>(sourceProcessor);
        if (!source || !IsExtKind(sourceProcessor->GetKind())) ResizeImpossible();
        if (source->GetKind() == 4 && GetKind() != 4) ResizeImpossible();
    }
    const uint32_t S = sectorSize;
    if (S == 0) RESIZER_INTERNAL(2, "sector size not specified");

    // The feature word.
    if (source) {
        features = source->features & kCarriedFeatures;
        largeFileSeen = source->largeFileSeen;
        if (largeFileSeen) features |= kExtLargeFile;
    } else {
        features = GetDefaultFeatures();
    }
    const uint32_t switched = (features ^ params.fsOptions) & params.fsOptionsMask & kSwitchableFeatures;
    features ^= switched;
    // Descriptor checksums are kept by the ext4 kind alone; and the files
    // of a source with extents are carried as extent trees, which a target
    // without extents could not read.
    if ((features & kExtGroupChecksums) && GetKind() != 4) ResizeImpossible();
    if (source && (switched & kExtExtents) && !(features & kExtExtents)) ResizeImpossible();
    if (source) {
        if (switched & kExtFileType) source->convertFileTypes = 1;
        if (switched & kExtDirIndex) source->convertDirIndex = 1;
    }

    // The block size.
    if (source) {
        const uint32_t B = source->sectorsPerBlock * source->sectorSize;
        if (B % S) ResizeImpossible();
        sectorsPerBlock = B / S;
        if (params.blockSize && params.blockSize != sectorsPerBlock) ResizeImpossible();
        conditionFlags = source->conditionFlags & 0x10;
    } else if (params.blockSize) {
        sectorsPerBlock = params.blockSize;
    } else if (params.minimizeSize || fsSectors < 0x20000000u / S) {
        sectorsPerBlock = 1023 / S + 1;
        const uint32_t preferred = params.kindWord;
        if (preferred > sectorsPerBlock && IsPowerOfTwo(preferred) && uint64_t(preferred) * S <= 4096)
            sectorsPerBlock = preferred;
    } else {
        sectorsPerBlock = 4095 / S + 1;
    }
    const uint64_t blockBytes = uint64_t(sectorsPerBlock) * S;
    if (blockBytes < 1024 || blockBytes > 8192 || !IsPowerOfTwo(uint32_t(blockBytes)))
        RESIZER_THROW(3, kErrFormatImpossible, "Format impossible");
    const uint32_t B = uint32_t(blockBytes);
    // The accessors of the group geometry read the block size (and the
    // flexible-group size) from the superblock: give the target one now;
    // the format or the resize writes it in full.
    superblock.reset(new uint8_t[1024]());
    PutLe32(superblock.get() + kLogBlockSizeField, Log2(B / 1024));
    if (features & kExtFlexGroups) superblock[kLogFlexSizeField] = 4;

    inodeSize = source ? source->inodeSize : (GetKind() == 6 ? 128 : 256);
    if (inodeSize == 0 || B % inodeSize) ResizeImpossible();
    inodesPerBlock = B / inodeSize;
    uint32_t bytesPerInode = params.bytesPerInode;
    uint32_t inodesInUse;
    const bool noDisk = disk == nullptr;
    bool inPlace = false;
    // Without a disk (a layout alone) the places are the ones the records
    // name.  A place over the source's on its disk is laid out as the
    // resize in place will lay it out, with the geometry of the source read
    // there; any other place without a disk may start up to a block's
    // sectors less one further on than asked, which the layout keeps off.
    recordedSource.reset();
    heldSource = placesSource = nullptr;
    const Ext2fsProcessor* geometry = source;
    uint64_t placeStart = startSector, unplacedSectors = 0;
    if (source && noDisk && recordDisk && recordDisk == source->recordDisk &&
        recordStart < source->recordStart + source->fsSectors && source->recordStart < recordStart + fsSectors)
        recordedSource = source->ReadRecordedVolume();

    if (source) {
        const uint64_t sourceStart = noDisk ? source->recordStart : source->startSector;
        if (noDisk && !recordedSource) {
            if (fsSectors < sectorsPerBlock) RESIZER_THROW(4, kErrFormatImpossible, "Format impossible");
            unplacedSectors = sectorsPerBlock - 1;
            fsSectors -= unplacedSectors;
        } else if (noDisk || (disk == source->disk && startSector < source->startSector + source->fsSectors &&
                              source->startSector < startSector + fsSectors)) {
            inPlace = true;
            if (noDisk) {
                placeStart = recordStart;
                geometry = recordedSource.get();
            }
            if (source->badBlocks)
                RESIZER_THROW(5, kErrBadBlocks, "Unable to resize partition with bad blocks");
            int64_t shift = int64_t(sourceStart % sectorsPerBlock) - int64_t(placeStart % sectorsPerBlock);
            if (shift < 0) shift += sectorsPerBlock;
            if (shift) {
                // Blocks fall on the same sector boundaries in both, so
                // they can move in place.
                if (params.disableFitting || placeStart == 0) ResizeImpossible();
                if (uint64_t(shift) >= fsSectors) ResizeImpossible();
                placeStart += uint64_t(shift);
                fsSectors -= uint64_t(shift);
                if (noDisk) {
                    unplacedSectors = uint64_t(shift);
                } else {
                    startSector += uint64_t(shift);
                    sectorCount -= uint64_t(shift);
                }
            }
        }
        usedDataBlocks = source->usedDataBlocks + source->GetExtentReserve();
        reservedInodes = source->reservedInodes;
        reservedInodeBlocks = source->reservedInodeBlocks;
        inodesInUse = source->inodeCount - source->freeInodes;
        std::memcpy(inodeKindCounts, source->inodeKindCounts, sizeof inodeKindCounts);
        filesCount = source->filesCount;
        totalFileBytes = source->totalFileBytes;
        directoriesCount = source->directoriesCount;
        std::memcpy(volumeLabel, source->volumeLabel, sizeof volumeLabel);
        if (!params.newSerialNumber) std::memcpy(volumeId, source->volumeId, sizeof volumeId);
        if (bytesPerInode == 0 && source->inodeTableBlocks)
            bytesPerInode =
                uint32_t(uint64_t(source->blocksPerGroup) * source->inodeSize / source->inodeTableBlocks);
        if (source->GetKind() != 6) {
            if (GetKind() != 6) {
                journalInode = source->journalInode;
                journalSize = source->journalSize;
                journalBlocks = source->journalBlocks;
            } else {
                usedDataBlocks -= std::min(usedDataBlocks, source->journalBlocks);
            }
        }
    } else {
        usedDataBlocks = 2;  // the root and lost+found directory blocks
        reservedInodes = 10;
        reservedInodeBlocks = 9 / inodesPerBlock + 1;
        inodesInUse = 11;
        directoriesCount = 2;
    }
    // A new volume (or one whose source carried no id to keep) gets its
    // own id.
    if (!source || params.newSerialNumber)
        if (!Common::GenerateRandomBytes(volumeId, sizeof volumeId, false)) std::memset(volumeId, 0, 16);
    pointersPerBlock = B / 4;
    const bool newJournal = GetKind() != 6 && (!source || source->GetKind() == 6);
    if (newJournal) {
        journalInode = 7;
        journalSize = kJournalBlocks;
        journalBlocks = GetBlocksWithIndirects(kJournalBlocks);
        usedDataBlocks += journalBlocks;
    }
    usedInodeBlocks = (inodesInUse - 1) / inodesPerBlock + 1;

    blockCount = uint32_t(std::min<uint64_t>(fsSectors / sectorsPerBlock, kLargestBlockCount));
    firstDataBlock = B == 1024 ? 1 : 0;
    if (firstDataBlock >= blockCount) RESIZER_THROW(6, kErrFormatImpossible, "Format impossible");
    blocksPerGroup = std::min(kLargestGroup, 8 * B);
    // In place, the groups both layouts have keep their inode tables, of
    // the source's size, where they are: an inode keeps its number and its
    // place, so that until the superblock switches the source's view of
    // every inode the resize writes is the inode itself.  (Tables of
    // another size would be written over the source's, renumbered, before
    // the superblock that describes them.)
    keptInodeTableBlocks = 0;
    const uint32_t sourceBytesPerInode =
        geometry && geometry->inodeTableBlocks
            ? uint32_t(uint64_t(geometry->blocksPerGroup) * geometry->inodeSize / geometry->inodeTableBlocks)
            : 0;
    if (inPlace && geometry->inodeTableBlocks && geometry->blocksPerGroup <= 8 * B &&
        (params.bytesPerInode == 0 || params.bytesPerInode == sourceBytesPerInode) &&
        (geometry->groupCount > 1 || geometry->blocksPerGroup == blocksPerGroup)) {
        blocksPerGroup = geometry->blocksPerGroup;
        keptInodeTableBlocks = geometry->inodeTableBlocks;
        placesSource = geometry;
        if (placeStart == (noDisk ? source->recordStart : source->startSector)) heldSource = geometry;
    }
    groupCount = (blockCount - firstDataBlock - 1) / blocksPerGroup + 1;
    if (!DoCalculateParameters(&params, bytesPerInode)) {
        if (keptInodeTableBlocks)
            Common::LogTextA(Common::kLogError, WZT_SITE(13),
                             "ext resize: in place the inode tables keep their size and place, and the source's "
                             "metadata its blocks until the superblock is replaced: the new size is too small for "
                             "them and the data");
        ResizeImpossible();
    }

    if (params.minimizeSize) {
        if (uint32_t whole = freeBlocks / blocksPerGroup) {
            groupCount -= whole;
            blockCount = blocksPerGroup * groupCount + firstDataBlock;
            if (!DoCalculateParameters(&params, bytesPerInode))
                RESIZER_INTERNAL(9, "DoCalculateParameters failed for new group count");
        }
        while (groupCount > 1) {
            const uint32_t kept = blockCount;
            --groupCount;
            blockCount = blocksPerGroup * groupCount + firstDataBlock;
            if (DoCalculateParameters(&params, bytesPerInode)) continue;
            ++groupCount;
            blockCount = kept;
            if (!DoCalculateParameters(&params, bytesPerInode))
                RESIZER_INTERNAL(10, "DoCalculateParameters failed after restore");
            break;
        }
        // What the source's metadata takes among the data blocks stays free,
        // and the last group ends after the bitmaps and table it keeps.
        const uint32_t held = std::min(freeBlocks, HeldSourceBlocks());
        uint32_t cut = freeBlocks - held;
        if (placesSource && groupCount <= placesSource->groupCount) {
            const Ext2fsProcessor& S = *placesSource;
            const uint32_t g = groupCount - 1;
            const uint64_t end = std::max({uint64_t(S.GetInodeTableBlock(g)) + S.inodeTableBlocks,
                                           uint64_t(S.GetBlockBitmapBlock(g)) + 1,
                                           uint64_t(S.GetInodeBitmapBlock(g)) + 1}) + 1;
            if (end > blockCount - cut) cut = uint32_t(blockCount - std::min<uint64_t>(end, blockCount));
        }
        blockCount -= cut;
        freeBlocks -= cut;
    } else if (newJournal && blockCount >= kMediumJournalFrom) {
        for (uint32_t size = blockCount < kLargeJournalFrom ? 4096 : 8192; size > journalSize; size /= 2) {
            const uint32_t extra = GetBlocksWithIndirects(size) - journalBlocks;
            if (extra <= freeBlocks) {
                journalSize = size;
                freeBlocks -= extra;
                usedDataBlocks += extra;
                journalBlocks += extra;
                break;
            }
        }
    }

    inodesPerGroup = inodeTableBlocks * inodesPerBlock;
    inodeCount = inodesPerGroup * groupCount;
    fsSectors = uint64_t(blockCount) * sectorsPerBlock;
    fsSectors += unplacedSectors;
    if (fsSectors > sectorCount || inodeCount < inodesInUse)
        RESIZER_INTERNAL(11, "ext2fs parameters are incorrectly calculated");
    freeInodes = inodeCount - inodesInUse;
    // A single group is as long as the file system; rounded up to whole
    // bitmap bytes like the inode count.
    if (groupCount == 1 && !keptInodeTableBlocks)
        blocksPerGroup = (std::max(blockCount - firstDataBlock, inodesPerGroup) + 7) & ~7u;
    if (params.setVolumeLabel) std::memcpy(volumeLabel, params.volumeLabel, sizeof volumeLabel);
}

bool Ext2fsProcessor::DoCalculateParameters(const OperationParameters* params, uint32_t bytesPerInode) {
    const uint32_t B = BlockBytes();
    const uint32_t largestTable = kLargestGroup / (B / inodeSize);
    const uint32_t savedGroups = groupCount, savedBlocks = blockCount;
    const uint32_t perBlock = B / GetDescriptorSize();
    uint64_t reduction = 0;
    auto restore = [&]() {
        groupCount = savedGroups;
        blockCount = savedBlocks;
    };
    for (;;) {
        uint64_t table = 0;
        if (!params || !params->minimizeSize) {
            const uint64_t ratio = bytesPerInode == 0 ? 8192 : std::max(bytesPerInode, B);
            const uint64_t span = groupCount == 1 ? blockCount - firstDataBlock : blocksPerGroup;
            table = span * inodeSize / ratio;
        }
        const uint64_t least = (uint64_t(usedInodeBlocks) + groupCount - 1) / groupCount;
        table = std::min<uint64_t>(std::max(table, least), largestTable);
        if (keptInodeTableBlocks) {
            // The size is fixed: no smaller table to fall back on.
            if (keptInodeTableBlocks < least || reduction) {
                restore();
                return false;
            }
            table = keptInodeTableBlocks;
        }
        if (table < least || table - least < reduction) {
            restore();
            return false;
        }
        table -= reduction;
        // Inodes per group a multiple of 8, so that every group's inode
        // bitmap is whole bytes (the checker reads it byte-wise).
        const uint32_t grain = std::max(1u, 8 / inodesPerBlock);
        if (const uint64_t extra = keptInodeTableBlocks ? 0 : table % grain) table = table - extra >= least ? table - extra : table + grain - extra;
        inodeTableBlocks = uint32_t(table);
        descriptorBlocks = (groupCount - 1) / perBlock + 1;
        uint64_t lastMetadataEnd = uint64_t(groupCount - 1) * blocksPerGroup + firstDataBlock +
                                   inodeTableBlocks + 2 + GetGroupHeaderBlocks(groupCount - 1);
        // In place the last group's bitmaps and table keep the source's
        // places, which may lie further on.
        if (placesSource && groupCount <= placesSource->groupCount) {
            const Ext2fsProcessor& S = *placesSource;
            const uint32_t g = groupCount - 1;
            lastMetadataEnd = std::max({lastMetadataEnd, uint64_t(S.GetInodeTableBlock(g)) + S.inodeTableBlocks,
                                        uint64_t(S.GetBlockBitmapBlock(g)) + 1,
                                        uint64_t(S.GetInodeBitmapBlock(g)) + 1});
        }
        if (lastMetadataEnd < blockCount) {
            const uint64_t held = HeldSourceBlocks();
            const uint64_t need = uint64_t(CountMetadataBlocks()) + usedDataBlocks + held;
            if (need <= blockCount) {
                freeBlocks = uint32_t(blockCount - need + held);
                return true;
            }
            restore();
            if (blockCount < need) reduction += (need - blockCount - 1) / groupCount;
            ++reduction;
        } else if (groupCount == 1 || (blockCount - firstDataBlock) % blocksPerGroup == 0) {
            ++reduction;
        } else {
            --groupCount;
            blockCount = groupCount * blocksPerGroup + firstDataBlock;
        }
    }
}

std::unique_ptr<Ext2fsProcessor> Ext2fsProcessor::ReadRecordedVolume() const {
    std::unique_ptr<Ext2fsProcessor> volume;
    switch (GetKind()) {
    case 4: volume.reset(new Ext4fsProcessor); break;
    case 5: volume.reset(new Ext3fsProcessor); break;
    default: volume.reset(new Ext2fsProcessor); break;
    }
    try {
        volume->SetPlacement(recordDisk, sectorSize, recordStart, fsSectors, nullptr, nullptr, nullptr, nullptr);
        volume->ReadSuperblock();
        // The record may describe a volume the place does not hold (yet).
        if (volume->blockCount != blockCount || volume->sectorsPerBlock != sectorsPerBlock ||
            volume->inodeCount != inodeCount || volume->inodeSize != inodeSize ||
            std::memcmp(volume->volumeId, volumeId, sizeof volumeId) != 0)
            return nullptr;
        volume->ReadGroupDescriptors();
    } catch (const Common::Error&) {
        return nullptr;
    }
    return volume;
}

uint32_t Ext2fsProcessor::HeldSourceBlocks() const {
    if (!heldSource) return 0;
    const Ext2fsProcessor& S = *heldSource;
    const uint32_t end = blockCount;
    uint64_t held = 0;
    // Blocks [from, to) of the source below the end.
    auto add = [&](uint64_t from, uint64_t to) {
        to = std::min<uint64_t>(to, end);
        if (from < to) held += to - from;
    };
    // The source's descriptor blocks past this layout's.
    add(uint64_t(firstDataBlock) + 1 + descriptorBlocks, uint64_t(S.firstDataBlock) + 1 + S.descriptorBlocks);
    const uint32_t perBlock = S.BlockBytes() / S.GetDescriptorSize();
    for (uint64_t g = uint64_t(S.descriptorBlocks) * perBlock; g < S.groupCount; g += perBlock) {
        const uint64_t at = g * S.blocksPerGroup + S.firstDataBlock + (S.HasSuperblockCopy(uint32_t(g)) ? 1 : 0);
        if (g >= groupCount || at >= g * blocksPerGroup + firstDataBlock + GetGroupHeaderBlocks(uint32_t(g)))
            add(at, at + 1);
    }
    // The bitmaps and tables of the groups this layout drops (those of the
    // groups it keeps stay where they are).
    for (uint32_t g = groupCount; g < S.groupCount; ++g) {
        for (uint64_t b : {uint64_t(S.GetBlockBitmapBlock(g)), uint64_t(S.GetInodeBitmapBlock(g))}) add(b, b + 1);
        add(S.GetInodeTableBlock(g), uint64_t(S.GetInodeTableBlock(g)) + S.inodeTableBlocks);
    }
    return uint32_t(std::min<uint64_t>(held, 0xFFFFFFFFu));
}

bool Ext4fsProcessor::IsMetadataBlock(uint32_t block) const {
    const uint32_t F = GetFlexGroupSize();
    if (F == 1) return Ext3fsProcessor::IsMetadataBlock(block);
    if (block >= blockCount) RESIZER_INTERNAL(12, "invalid block");
    if (block < firstDataBlock) return true;
    const uint32_t g = (block - firstDataBlock) / blocksPerGroup;
    if (block < g * blocksPerGroup + firstDataBlock + GetGroupHeaderBlocks(g)) return true;
    const uint32_t first = g - g % F;
    const uint32_t end = uint32_t(std::min<uint64_t>(uint64_t(first) + F, groupCount));
    for (uint32_t h = first; h < end; ++h) {
        if (block == GetBlockBitmapBlock(h) || block == GetInodeBitmapBlock(h)) return true;
        const uint32_t table = GetInodeTableBlock(h);
        if (block >= table && block - table < inodeTableBlocks) return true;
    }
    return false;
}

}  // namespace resizer
