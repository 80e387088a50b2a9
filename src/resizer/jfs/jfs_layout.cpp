// Computes where the parts of a JFS volume lie, without writing to the disk. The space is divided
// from both ends: the journal is last, the fsck area before it, the fixed metadata in front, and
// data blocks fill the middle. With a source, its counts decide whether the contents fit. When
// minimizing, the layout is recomputed with ever smaller totals, because a smaller volume also
// needs less metadata. Reminimize repeats that from the original length with a lower limit.
#define WZT_SOURCE_ID 0x00F70303
// The JFS layout of a new aggregate: block size, journal and fsck areas,
// fixed metadata, allocation groups, the room the source's contents need,
// the shrink to the smallest size that holds them and, on an overlapping
// move, the block grid and the blocks that stay where they are.
#include <algorithm>

#include "resizer/jfs/jfs.h"
#include "resizer/jfs/jfs_layout.h"

namespace resizer {

namespace {

[[noreturn]] void JfsResizeImpossible() { RESIZER_THROW(1, kErrResizeImpossible, "Resize impossible"); }

uint32_t CeilDiv(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// Xtree pages (254 entries a page) an aggregate needs for D data blocks.
uint32_t DataXtreePages(uint32_t d) {
    if (d <= 8) return 0;
    // Assumes the worst, one entry for each block. The limits are 8 times powers of 254, as a new
    // tree level starts when 8 entries no longer suffice. 3000 blocks need 12 leaf pages and 1
    // page above them: 13.
    uint64_t pages = CeilDiv(d, 254);
    if (d <= 2032) return uint32_t(pages);
    pages += CeilDiv(d / 254, 254);
    if (d <= 516128) return uint32_t(pages);
    pages += CeilDiv(d / 64516, 254);
    if (d <= 131096512) return uint32_t(pages);
    if (d / 64516 <= 516128) return uint32_t(pages + CeilDiv(d / 64516 / 254, 254));
    return 0xFFFFFFFFu;
}

// Xtree pages of an inode map of g + 1 IAGs.
uint32_t InodeMapXtreePages(uint32_t g) {
    // Here the limit without extra pages is 16 entries, and 4064 is 16 * 254. For g = 16 there are
    // 17 entries and one page.
    const uint64_t n = uint64_t(g) + 1;
    if (n <= 16) return 0;
    uint64_t pages = (uint64_t(g) + 254) / 254;
    if (n <= 4064) return uint32_t(pages);
    pages += (uint64_t(g) + 253) / 254;
    if (n <= 1032256) return uint32_t(pages);
    pages += (uint64_t(g) + 253) / 254;
    if (n <= 262193024) return uint32_t(pages);
    if (n / 64516 <= 1032256) return uint32_t(pages + (uint64_t(g) + 253) / 254);
    return 0xFFFFFFFFu;
}

uint32_t BitLength(uint32_t v) {
    uint32_t n = 0;
    for (; v; v >>= 1) ++n;
    return n;
}

// Ranges are half open, so two that merely touch do not overlap.
bool Overlaps(uint64_t aStart, uint64_t aLength, uint64_t bStart, uint64_t bLength) {
    return aStart < bStart + bLength && bStart < aStart + aLength;
}

}  // namespace

// Null params mean defaults; a null source means a new, empty volume. Throws when the layout is
// impossible, by which time fields may already have changed.
void JFSProcessor::CalculateParameters(const OperationParameters* params, FSProcessor* sourceBase) {
    const OperationParameters none;
    if (!params) params = &none;
    pageSectors = jfs::kPageBytes / sectorSize;
    if (sourceBase && sourceBase->GetKind() != kJfsKind) JfsResizeImpossible();
    if (sectorCount < 16777216 / sectorSize) JfsResizeImpossible();
    JFSProcessor* source = static_cast<JFSProcessor*>(sourceBase);
    bool overlapping = false;
    if (source) {
        if (params->blockSize != 0 && params->blockSize != source->sectorsPerBlock) JfsResizeImpossible();
        sectorsPerBlock = source->sectorsPerBlock;
        // The counts copied below come from the source's control structures, so they are read now
        // if that has not happened yet.
        if (!source->controlRead && source->disk) source->CheckControlStructures();
        dataBlocks = source->dataBlocks;
        directoryPages = source->directoryPages;
        backedInodes = source->backedInodes;
        freeBackedInodes = source->freeBackedInodes;
        regularFiles = source->regularFiles;
        directories = source->directories;
        linkTotal = source->linkTotal;
        symlinks = source->symlinks;
        blockDevices = source->blockDevices;
        charDevices = source->charDevices;
        sockets = source->sockets;
        fifos = source->fifos;
        totalFileBytes = source->totalFileBytes;
        filesCount = source->filesCount;
        directoriesCount = source->directoriesCount;
        std::copy(std::begin(source->volumeLabel), std::end(source->volumeLabel), volumeLabel);
        if (!params->newSerialNumber) std::copy(std::begin(source->volumeId), std::end(source->volumeId), volumeId);
        overlapping = source->disk == disk &&
                      Overlaps(source->startSector, source->fsSectors, startSector, fsSectors);
        if (overlapping) {
            // The target's blocks must lie on the source's grid.
            const uint32_t sourceRest = uint32_t(source->startSector % sectorsPerBlock);
            const uint32_t targetRest = uint32_t(startSector % sectorsPerBlock);
            // With 8 sectors per block, a source at 2048 and a target at 2051 give a shift of 5:
            // the target starts at 2056 and its end stays put.
            const uint32_t shift = (sourceRest + sectorsPerBlock - targetRest) % sectorsPerBlock;
            if (shift != 0) {
                if (params->disableFitting) JfsResizeImpossible();
                if (fsSectors <= shift) JfsResizeImpossible();
                startSector += shift;
                fsSectors -= shift;
                sectorCount -= shift;
            }
        }
    } else {
        sectorsPerBlock = params->blockSize ? params->blockSize : pageSectors;
        if (!params->newSerialNumber) std::fill(std::begin(volumeId), std::end(volumeId), uint8_t(0));
        const uint64_t bytes = uint64_t(sectorsPerBlock) * sectorSize;
        if (bytes != 512 && bytes != 1024 && bytes != 2048 && bytes != 4096)
            RESIZER_THROW(2, kErrFormatImpossible, "Format impossible");
    }
    // A label asked for with the operation replaces the source's.
    if (params->setVolumeLabel) std::copy(std::begin(params->volumeLabel), std::end(params->volumeLabel), volumeLabel);
    minimizing = params->minimizeSize != 0;
    // Saved once, after the shift, so that Reminimize can return to the full length.
    if (minimizing && placeSectors == 0) {
        layoutParams = *params;
        placeSectors = fsSectors;
    }
    const uint32_t blockBytes = sectorsPerBlock * sectorSize;
    blocksPerPage = jfs::kPageBytes / blockBytes;
    superblockBlock = uint32_t(jfs::kSuperblockByte / blockBytes);
    const uint32_t perMiB = 1048576 / blockBytes;
    uint64_t total = fsSectors / sectorsPerBlock;
    // Beyond 32-bit block numbers nothing below holds.
    if (total > 0xFFFFFFFFu) JfsResizeImpossible();
    for (;;) {
        const uint64_t length = total * sectorsPerBlock;
        if (length > sectorCount) RESIZER_INTERNAL(3, "JFS parameters are incorrectly calculated");
        fsSectors = length;
        const uint32_t all = uint32_t(total);
        // One 256th of the volume, rounded up to whole MiB and capped at 32 MiB. 262144 blocks of
        // 4096 bytes give 1024 blocks, 4 MiB.
        journalLength = std::min((all / 256 + perMiB - 1) & ~(perMiB - 1), 32 * perMiB);
        if (journalLength >= all / 10) RESIZER_THROW(4, kErrFormatImpossible, "Format impossible");
        journalStart = all - journalLength;
        blockCount = all - journalLength;
        // One bit per block, in pages of 32768 bits, plus 51 pages. The count is first rounded up
        // to 8192: 261120 blocks give 8 + 51 = 59 pages.
        fsckLength = uint32_t(((((uint64_t(blockCount) + 8191) & ~uint64_t(8191)) + 32767) / 32768 + 51) *
                              pageSectors / sectorsPerBlock);
        fsckStart = blockCount - fsckLength;
        blockCount -= fsckLength;
        if ((uint64_t(blockCount) + 8191) / 8192 + 1 > 1048576) JfsResizeImpossible();
        // The 24576 bytes just below this block are for the second aggregate inode map and table.
        fixedExtentBlock =
            uint32_t((81920 + (uint64_t(jfs::BlockMapPages(blockCount)) + 2) * jfs::kPageBytes) / blockBytes);
        firstDataBlock = fixedExtentBlock + 24576 / blockBytes;
        if (firstDataBlock > blockCount) JfsResizeImpossible();
        freeBlocks = blockCount - firstDataBlock;
        uint32_t log2 = 13;
        // Rounds log2 of the block count up and takes off 7, which keeps the groups to 128 at
        // most. 3000000 blocks give 22 - 7 = 15, so 92 groups of 32768.
        if (blockCount >= 1048576) log2 = BitLength(blockCount) - ((blockCount & (blockCount - 1)) == 0 ? 1 : 0) - 7;
        agSize = 1u << log2;
        blockSize512 = blockBytes / 512;
        sectorsPer512 = uint16_t(sectorSize <= 512 ? 512 / sectorSize : 0);
        if (source) {
            const uint32_t used = source->backedInodes - std::min(source->freeBackedInodes, source->backedInodes);
            // Counts what is needed beyond the first extent and allocation page, which the fixed
            // area already holds. 5000 used inodes need 157 extents of 32, so 156 more, and one
            // more page of 128 extents.
            const uint32_t extents = std::max<uint32_t>((used + 31) >> 5, 1) - 1;
            const uint32_t iags = ((extents + 128) >> 7) - 1;
            const uint64_t inodeRoom = (uint64_t(iags) * jfs::kPageBytes + uint64_t(extents) * jfs::kExtentBytes) / blockBytes;
            if (freeBlocks < inodeRoom) JfsResizeImpossible();
            freeBlocks -= uint32_t(inodeRoom);
            const uint64_t pages = uint64_t(DataXtreePages(dataBlocks)) + InodeMapXtreePages(iags) + directoryPages;
            const uint64_t needed = pages * pageSectors / sectorsPerBlock + dataBlocks;
            if (freeBlocks < needed) JfsResizeImpossible();
            freeBlocks -= uint32_t(needed);
            if (overlapping) {
                // Blocks may stay where they lie in the data areas of both volumes. a and b are
                // disk sectors, then turned into each volume's own block numbers, since the two
                // starts differ.
                const uint64_t a = std::max(source->startSector + uint64_t(source->firstDataBlock) * sectorsPerBlock,
                                            startSector + uint64_t(firstDataBlock) * sectorsPerBlock);
                const uint64_t b = std::min(source->startSector + source->fsSectors,
                                            startSector + uint64_t(blockCount) * sectorsPerBlock);
                if (a >= b) JfsResizeImpossible();
                keepFirst = (a - startSector) / sectorsPerBlock;
                keepEnd = (b - startSector) / sectorsPerBlock;
                source->keepFirst = (a - source->startSector) / sectorsPerBlock;
                source->keepEnd = (b - source->startSector) / sectorsPerBlock;
            }
        }
        if (!params->minimizeSize) return;
        if (uint64_t(fsSectors) * sectorSize == 16777216 || freeBlocks == 0 || total <= minimizeFloor) return;
        // This is total less the free blocks. Each round must lower total, or the loop ends, so it
        // cannot run forever.
        const uint64_t smallest = uint64_t(journalLength) + fsckLength + blockCount - freeBlocks;
        const uint64_t next = std::max<uint64_t>({smallest, 16777216 / blockBytes, minimizeFloor});
        if (next >= total) return;
        total = next;
    }
}

// Lays out again with at least floor blocks. Returns false, changing nothing, if no minimizing was
// asked for or floor exceeds the original space; CalculateParameters can still throw.
bool JFSProcessor::Reminimize(JFSProcessor* source, uint64_t floor) {
    if (!minimizing) return false;
    const uint64_t longest = placeSectors / sectorsPerBlock;
    if (floor > longest) return false;
    minimizeFloor = floor;
    fsSectors = placeSectors;
    CalculateParameters(&layoutParams, source);
    return true;
}

}  // namespace resizer
