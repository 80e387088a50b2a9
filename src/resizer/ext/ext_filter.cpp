#define WZT_SOURCE_ID 0x00F70143
// The file filter of an ext file system: a copy carries the blocks of the
// chosen inodes, and the final step on the copied file system drops every
// other inode from it.  The journal is replayed first; then the kept
// inodes are checked again, the directory entries naming dropped inodes are
// cleared, link counts and attribute reference counts lose what went away,
// and the free counts, the superblock and descriptor copies, the bitmaps
// and the inode tables are rewritten.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "resizer/ext/ext.h"

namespace resizer {

namespace {

constexpr uint32_t kFilterSbFreeInodes = 0x10, kFilterSbBlockGroup = 0x5A, kFilterSbFirstOrphan = 0xE8;
constexpr uint32_t kFilterRecover = 0x4;

[[noreturn]] void FilterLinkCountWrong() { RESIZER_THROW(1, kErrLinkCount, "Inconsistent link count"); }

bool IsDirectoryInode(const uint8_t* inode) { return (GetLe16(inode) & 0xF000u) == 0x4000u; }

}  // namespace

void Ext2fsProcessor::SetFileFilter(Bitmap* filter) {
    if (!filter) RESIZER_INTERNAL(2, "no file filter given");
    usedInodes.CopyFrom(*filter);
    fileFilterSet = true;
}

void Ext2fsProcessor::FitFileFilter() {
    if (usedInodes.Bits() == inodeCount) return;
    ChunkedBitmap kept;
    kept.Resize(inodeCount);
    for (uint32_t i = usedInodes.NextSet(0); i < inodeCount && i != kNone32; i = usedInodes.NextSet(i + 1))
        kept.Set(i, true);
    usedInodes.Swap(kept);
}

void Ext2fsProcessor::AdjustLinkCount(uint32_t index, uint8_t* inode) {
    if (!usedInodes.Test(index)) {
        std::memset(inode, 0, inodeSize);
        return;
    }
    if (index < reservedInodes && index != 1) return;
    const uint32_t gone = linkCounts.GetCount(index);
    if (gone == 0) return;
    const uint32_t links = GetLe16(inode + 0x1A);
    if (gone >= links) RESIZER_INTERNAL(5, "failed to update link count");
    PutLe16(inode + 0x1A, uint16_t(links - gone));
}

void Ext2fsProcessor::FixCheckInodeProcessor::OnDirectoryBlockChanged(uint32_t, uint32_t block,
                                                                      const uint8_t* bytes) {
    Ext2fsProcessor& p = *processor;
    p.WriteSectors(uint64_t(block) * p.sectorsPerBlock, p.sectorsPerBlock, bytes);
}

uint32_t Ext2fsProcessor::BuildGroupHeader(uint32_t g, uint8_t* buffer) {
    const uint32_t blockSize = BlockBytes(), size = GetDescriptorSize();
    const uint32_t d = blockSize / size;
    uint32_t n = 0;
    const bool copy = HasSuperblockCopy(g);
    if (copy) {
        std::memset(buffer, 0, blockSize);
        uint32_t at = 0;
        if (g == 0 && firstDataBlock == 0) {
            if (bootBlock) std::memcpy(buffer, bootBlock.get(), 1024);
            at = 1024;
        }
        std::memcpy(buffer + at, superblock.get(), 1024);
        PutLe16(buffer + at + kFilterSbBlockGroup, uint16_t(g));
        n = 1;
    }
    if (uint64_t(g) < uint64_t(descriptorBlocks) * d) {
        if (!copy) return 0;
        UpdateGroupChecksums();
        uint8_t* table = buffer + size_t(n) * blockSize;
        std::memset(table, 0, size_t(descriptorBlocks) * blockSize);
        std::memcpy(table, descriptors.Data(),
                    std::min<size_t>(size_t(size) * groupCount, size_t(descriptorBlocks) * blockSize));
        return n + descriptorBlocks;
    }
    // Meta groups: the first, second and last group of each carry its one
    // descriptor block, after the superblock copy when there is one.
    if ((g + 1) % d < 3) {
        UpdateGroupChecksums();
        const uint32_t first = g / d * d;
        uint8_t* table = buffer + size_t(n) * blockSize;
        std::memset(table, 0, blockSize);
        std::memcpy(table, descriptors.Data() + size_t(first) * size, size_t(std::min(groupCount - first, d)) * size);
        ++n;
    }
    return n;
}

void Ext2fsProcessor::Finalize(const OperationParameters*) {
    ReadSuperblock();
    ReadGroupDescriptors();
    const uint32_t blockSize = BlockBytes();
    // A superblock copy with the descriptor table, or with one meta
    // group's descriptor block.
    SectorBuffer header(size_t(std::max(descriptorBlocks, 1u) + 1) * blockSize, sectorSize);
    auto writeHeaders = [&](uint32_t from) {
        for (uint32_t g = from; g < groupCount; ++g) {
            const uint32_t n = BuildGroupHeader(g, header.Data());
            if (n == 0) continue;
            const uint64_t start = g == 0 && firstDataBlock == 0 ? 0 : uint64_t(g) * blocksPerGroup + firstDataBlock;
            WriteSectors(start * sectorsPerBlock, n * sectorsPerBlock, header.Data());
        }
    };
    if (!fileFilterSet) {
        writeHeaders(1);
        return;
    }

    // The journal's committed transactions go home first, so that what
    // follows reads and rewrites the file system as it stands.
    CheckGroupLayout();
    ScanJournal();
    if (journalRemap.Count()) {
        std::unique_ptr<Fdisk::SimpleDisk> replay(CreateReplayDisk());
        auto* journal = dynamic_cast<JournalReplayDisk*>(replay.get());
        if (!journal) RESIZER_INTERNAL(3, "no journal replay disk");
        writeIssued = true;
        Common::Error error = journal->CommitReplay();
        if (!error.IsEmpty()) throw error;
        journalRemap.Clear();
        // The superblock and descriptors as the log left them.
        ReadSuperblock();
        ReadGroupDescriptors();
        CheckGroupLayout();
        if (GetLe32(superblock.get() + 0x60) & kFilterRecover) RESIZER_INTERNAL(6, "journal replay left recovery");
    }
    PutLe32(superblock.get() + kFilterSbFirstOrphan, 0);
    orphanInodes.Clear();
    linkedOrphanInodes.Clear();
    orphanBlocks.Resize(0);

    structureBlocks.Resize(blockCount);
    usedBlockPair = ChunkedPair(&usedBlocks, &structureBlocks);
    resizeInodeRuns.clear();
    resizeInodePointers.clear();
    resizeInodeNoted = false;
    fullWalkNoted = false;
    linkCounts.Reset(inodeCount);
    if (features & kExtAttributes) {
        attributeRefCounts.Clear();
    }
    FitFileFilter();

    // The kept inodes, group by group: their blocks, their names and the
    // entries that name dropped inodes.
    SectorBuffer tables(size_t(inodeTableBlocks) * blockSize, sectorSize);
    std::vector<uint32_t> list;
    freeInodes = 0;
    for (uint32_t g = 0; g < groupCount; ++g) {
        const uint32_t first = g * inodesPerGroup;
        const uint32_t kept = usedInodes.Count(first, first + inodesPerGroup);
        SetGroupFreeInodes(g, inodesPerGroup - kept);
        freeInodes += inodesPerGroup - kept;
        uint32_t directories = 0;
        list.clear();
        const uint32_t table = GetInodeTableBlock(g);
        for (uint32_t b = 0; b < inodeTableBlocks; ++b)
            if (usedInodes.Count(first + b * inodesPerBlock, first + (b + 1) * inodesPerBlock))
                list.push_back(table + b);
        if (!list.empty()) ReadBlockListThroughJournal(list.data(), uint32_t(list.size()), tables.Data());
        for (size_t n = 0; n < list.size(); ++n) {
            const uint32_t base = first + (list[n] - table) * inodesPerBlock;
            for (uint32_t k = 0; k < inodesPerBlock; ++k) {
                if (!usedInodes.Test(base + k)) continue;
                const uint8_t* inode = tables.Data() + n * blockSize + size_t(k) * inodeSize;
                FixCheckInodeProcessor check(this, base + k, inode);
                check.Process();
                if (IsDirectoryInode(inode)) ++directories;
            }
        }
        SetGroupUsedDirectories(g, directories);
    }
    PutLe32(superblock.get() + kFilterSbFreeInodes, freeInodes);

    // Each kept inode's count becomes the number of its names that went
    // away.
    for (uint32_t i = 0; i < inodeCount; ++i) {
        if (!usedInodes.Test(i)) continue;
        const int32_t count = int32_t(linkCounts.GetCount(i));
        const int32_t gone = 1 - count;
        if (gone < 0) FilterLinkCountWrong();
        linkCounts.Add(i, gone - count);
    }

    // Attribute blocks lose the references of dropped inodes.
    const uint32_t batch = std::max({inodeTableBlocks, descriptorBlocks + 1, (16u << 20) / blockSize});
    if (features & kExtAttributes) {
        SectorBuffer block(blockSize, sectorSize);
        std::vector<uint32_t> counted;
        attributeRefCounts.ForEach([&](uint32_t b) { counted.push_back(b); });
        for (uint32_t b : counted) {
            const uint32_t references = attributeRefCounts.GetCount(b);
            if (references == 0 || b >= blockCount) continue;
            ReadBlocksThroughJournal(b, 1, block.Data());
            const uint32_t stored = GetLe32(block.Data() + 4);
            if (GetLe32(block.Data()) != 0xEA020000u || GetLe32(block.Data() + 8) != 1 || stored == 0)
                RESIZER_THROW(4, kErrAttributeListCorrupted, "Attribute list corrupted");
            if (references > stored) FilterLinkCountWrong();
            if (references == stored) continue;
            PutLe32(block.Data() + 4, references);
            WriteBlocks(&b, 1, block.Data());
        }
    }

    freeBlocks = 0;
    for (uint32_t g = 0; g < groupCount; ++g) {
        const uint32_t start = g * blocksPerGroup + firstDataBlock;
        const uint32_t end = uint32_t(std::min<uint64_t>(uint64_t(start) + blocksPerGroup, blockCount));
        const uint32_t free = (end - start) - usedBlockPair.CountInRange(start, end);
        SetGroupFreeBlocks(g, free);
        freeBlocks += free;
    }
    SetSuperblockFreeBlocks(freeBlocks);

    writeHeaders(0);

    // Per group its block bitmap, inode bitmap and inode table, in the
    // order of their blocks.
    SectorBuffer bitmap(blockSize, sectorSize);
    SectorBuffer tableBuffer(size_t(std::max(batch, 1u)) * blockSize, sectorSize);
    for (uint32_t g = 0; g < groupCount; ++g) {
        const uint32_t start = g * blocksPerGroup + firstDataBlock;
        const uint32_t count = uint32_t(std::min<uint64_t>(blocksPerGroup, uint64_t(blockCount) - start));
        const uint32_t first = g * inodesPerGroup;
        const uint32_t table = GetInodeTableBlock(g);
        auto writeBlockBitmap = [&]() {
            BuildFreshGroupBitmap(g, bitmap.Data());
            for (uint32_t k = 0; k < count; ++k)
                if (usedBlockPair.IsSet(start + k)) bitmap.Data()[k >> 3] |= uint8_t(1u << (k & 7));
            WriteSectors(uint64_t(GetBlockBitmapBlock(g)) * sectorsPerBlock, sectorsPerBlock, bitmap.Data());
        };
        auto writeInodeBitmap = [&]() {
            std::memset(bitmap.Data(), 0xFF, blockSize);
            for (uint32_t k = 0; k < inodesPerGroup; ++k)
                if (!usedInodes.Test(first + k)) bitmap.Data()[k >> 3] &= uint8_t(~(1u << (k & 7)));
            WriteSectors(uint64_t(GetInodeBitmapBlock(g)) * sectorsPerBlock, sectorsPerBlock, bitmap.Data());
        };
        auto writeInodeTable = [&]() {
            // Blocks all of whose inodes stay as they are are left alone; the
            // others are read (when they hold a kept inode), cleared of the
            // dropped inodes, and lose the kept inodes' vanished links.
            list.clear();
            for (uint32_t b = 0; b < inodeTableBlocks; ++b) {
                const uint32_t base = first + b * inodesPerBlock;
                bool untouched = true;
                for (uint32_t k = 0; k < inodesPerBlock && untouched; ++k)
                    untouched = usedInodes.Test(base + k) && linkCounts.GetCount(base + k) == 0;
                if (!untouched) list.push_back(b);
            }
            for (size_t at = 0; at < list.size();) {
                const size_t n = std::min<size_t>(batch, list.size() - at);
                std::vector<uint32_t> blocks(n);
                std::memset(tableBuffer.Data(), 0, n * blockSize);
                for (size_t j = 0; j < n; ++j) {
                    const uint32_t b = list[at + j];
                    blocks[j] = table + b;
                    const uint32_t base = first + b * inodesPerBlock;
                    if (usedInodes.Count(base, base + inodesPerBlock))
                        ReadBlocksThroughJournal(table + b, 1, tableBuffer.Data() + j * blockSize);
                    for (uint32_t k = 0; k < inodesPerBlock; ++k)
                        AdjustLinkCount(base + k, tableBuffer.Data() + j * blockSize + size_t(k) * inodeSize);
                }
                WriteBlocks(blocks.data(), uint32_t(n), tableBuffer.Data());
                at += n;
            }
        };
        struct Area {
            uint32_t block;
            int which;
        } order[3] = {{GetBlockBitmapBlock(g), 0}, {GetInodeBitmapBlock(g), 1}, {table, 2}};
        std::sort(std::begin(order), std::end(order), [](const Area& a, const Area& b) { return a.block < b.block; });
        for (const Area& area : order) {
            if (area.which == 0) writeBlockBitmap();
            else if (area.which == 1) writeInodeBitmap();
            else writeInodeTable();
        }
    }
}

}  // namespace resizer
