// Opens ext2, ext3 and ext4 volumes, checks that their structures agree with each other, and gives
// access to superblock, group descriptors and inode fields. ReadSuperblock comes first: it keeps a
// copy of the superblock, derives the feature word and from both the group geometry.
// ReadControlStructures then loads the descriptors and proves the group layout before anything is
// computed from bitmaps or inodes. Ext3 and ext4 replace the steps where their format differs,
// above all the feature checks and, for ext4, wide block numbers, wide counts and descriptor
// checksums. All descriptor changes pass through GetDescriptorForWrite, where ext4 notes that the
// checksums are stale.
#define WZT_SOURCE_ID 0x00F70120
#include "resizer/ext/ext.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/log_text.h"

#include "resizer/request.h"

namespace resizer {

namespace {

// The compatible, incompatible and read-only compatible bits each processor accepts. Each set
// contains the one before it, and CheckFeatures depends on that: a volume belongs to the smallest
// set that holds all its bits.
constexpr ExtFeatureSets kExt2Sets = {0x39, 0x12, 0x3};
constexpr ExtFeatureSets kExt3Sets = {0x3D, 0x16, 0x3};
constexpr ExtFeatureSets kExt4Sets = {0x3D, 0x3D6, 0x7B};

// Superblock offsets.
constexpr uint32_t kSbInodes = 0x00, kSbBlocks = 0x04, kSbReserved = 0x08, kSbFreeBlocks = 0x0C,
                   kSbFreeInodes = 0x10, kSbFirstData = 0x14, kSbLogBlock = 0x18, kSbLogFrag = 0x1C,
                   kSbBlocksPerGroup = 0x20, kSbFragsPerGroup = 0x24, kSbInodesPerGroup = 0x28, kSbMagic = 0x38,
                   kSbCreator = 0x48, kSbRevision = 0x4C, kSbFirstInode = 0x54, kSbInodeSize = 0x58,
                   kSbCompat = 0x5C, kSbIncompat = 0x60, kSbRoCompat = 0x64, kSbVolumeId = 0x68,
                   kSbLabel = 0x78, kSbJournalInode = 0xE0, kSbDescSize = 0xFE, kSbReservedGdt = 0xCE, kSbFirstMetaGroup = 0x104,
                   kSbBlocksHigh = 0x150, kSbReservedHigh = 0x154, kSbFreeHigh = 0x158, kSbLogFlex = 0x174;

// Journal and recovery have no bit in the feature tables below, so ReadSuperblock tests them in
// the superblock itself.
constexpr uint32_t kCompatJournal = 0x4;
constexpr uint32_t kRoCompatMetadataChecksums = 0x400;
constexpr uint32_t kIncompatRecover = 0x4;

// The factories return null when memory runs out instead of throwing.
FSProcessor* CreateExt2() { return new (std::nothrow) Ext2fsProcessor; }
FSProcessor* CreateExt3() { return new (std::nothrow) Ext3fsProcessor; }
FSProcessor* CreateExt4() { return new (std::nothrow) Ext4fsProcessor; }

// One feature-set bit carried into the feature word.
struct FeatureBit {
    // Superblock offset of the 32-bit feature field to look in.
    uint32_t offset;
    uint32_t mask;
    // The bit set in `features` when the masked bit is present.
    uint32_t word;
};

// Features that each of the three processors looks for.
constexpr FeatureBit kCommonBits[] = {
    {kSbRoCompat, 0x1, kExtSparseSuper}, {kSbIncompat, 0x2, kExtFileType},  {kSbRoCompat, 0x2, kExtLargeFile},
    {kSbCompat, 0x8, kExtAttributes},    {kSbCompat, 0x1, kExtDirPrealloc}, {kSbCompat, 0x20, kExtDirIndex},
    {kSbIncompat, 0x10, kExtMetaGroups}, {kSbCompat, 0x10, kExtResizeInode},
};
// Looked for by ext4 alone. Incompatible 0x100 and read-only compatible 0x40 pass kExt4Sets but
// have no row, so `features` does not show them.
constexpr FeatureBit kExt4Bits[] = {
    {kSbRoCompat, 0x8, kExtHugeFile}, {kSbRoCompat, 0x10, kExtGroupChecksums}, {kSbRoCompat, 0x20, kExtDirNlink},
    {kSbIncompat, 0x40, kExtExtents}, {kSbIncompat, 0x80, kExt64Bit},         {kSbIncompat, 0x200, kExtFlexGroups},
};

// Divides the base out for as long as it goes: 9 gives 3, then 1, and is a power of 3; 15 stops at
// 5 and is not. 1 counts as a power of any base, 0 of none.
bool IsPowerOf(uint32_t n, uint32_t base) {
    while (n > 1 && n % base == 0) n /= base;
    return n == 1;
}

}  // namespace

void RegisterExt2fsProcessor() { RegisterProcessorFactory(6, CreateExt2); }
void RegisterExt3fsProcessor() { RegisterProcessorFactory(5, CreateExt3); }
void RegisterExt4fsProcessor() { RegisterProcessorFactory(4, CreateExt4); }

// Counts the groups below n that HasSuperblockCopy accepts, so the two must change together. With
// sparse superblocks these are 0, 1 and the powers of 3, 5 and 7; for n = 10 that is 0, 1, 3, 9, 5
// and 7, six groups.
uint32_t CountSuperblockGroups(uint32_t features, uint32_t n) {
    if (!(features & kExtSparseSuper) || n <= 2) return n;
    uint32_t count = 2;
    for (uint32_t base : {3u, 5u, 7u})
        for (uint64_t p = base; p < n; p *= base) ++count;
    return count;
}

// Pointer blocks needed by a file of n data blocks without holes. Twelve blocks hang on the inode
// itself, the next p on the single indirect block. With 1024-byte blocks p is 256: 268 blocks need
// 1 pointer block, while 269 need 3, namely the single one, the double one and one leaf below it.
uint32_t CountIndirectBlocks(uint32_t n, uint32_t blockSize) {
    uint32_t p = blockSize / 4;
    if (n <= 12) return 0;
    // Leaf pointer blocks beyond the single indirect one, rounded up.
    uint32_t c = (n - 13) / p;
    if (c == 0) return 1;
    // Middle-level blocks that the triple indirect block needs once the double one is full.
    uint32_t d = (c - 1) / p;
    if (d == 0) return c + 2;
    uint32_t e = (d - 1) / p;
    // The 3 stands for the single, double and triple indirect blocks. A larger e would take a
    // second triple block, which an inode has no pointer for.
    if (e == 0) return c + d + 3;
    RESIZER_INTERNAL(1, "too many indirect blocks");
}

Ext2fsProcessor::Ext2fsProcessor() = default;
Ext2fsProcessor::~Ext2fsProcessor() = default;

// ---- opening ----

void Ext2fsProcessor::ReadSuperblock() {
    const uint32_t s = sectorSize;
    // Sectors covering the first 2048 bytes, boot block and superblock: 4 for 512-byte sectors, 1
    // for 4096-byte ones.
    uint32_t n = 2047 / s + 1;
    // At this point fsSectors still holds the size set before the open; further down it is
    // replaced by the length the superblock states.
    if (n > fsSectors) RESIZER_THROW_KIND(InvalidFileSystem, 2, kErrInvalidFormat, "Invalid format");
    {
        SectorBuffer buffer(size_t(n) * s, s);
        ReadSectors(0, n, buffer.Data());
        bootBlock.reset(new uint8_t[1024]);
        superblock.reset(new uint8_t[1024]);
        std::memcpy(bootBlock.get(), buffer.Data(), 1024);
        std::memcpy(superblock.get(), buffer.Data() + 1024, 1024);
    }
    const uint8_t* sb = superblock.get();
    auto invalid = []() { RESIZER_THROW_KIND(InvalidFileSystem, 3, kErrInvalidFormat, "Invalid format"); };
    if (GetLe16(sb + kSbMagic) != 0xEF53) invalid();
    // The order matters. CheckFeatures reads the raw superblock, UpdateFeatures then fills
    // `features`, and the ext4 accessors for counts and descriptor size consult that word.
    CheckFeatures();
    UpdateFeatures();
    // Must come before the shift below, which is undefined for a count of 32 or more.
    if (IsBlockSizeUnsupported()) invalid();
    uint32_t logBlock = GetLe32(sb + kSbLogBlock);
    uint32_t blockSize = 1024u << logBlock;
    // Also refuses blocks smaller than a sector, so sectorsPerBlock is at least 1.
    if (blockSize % s) invalid();
    sectorsPerBlock = blockSize / s;
    pointersPerBlock = blockSize / 4;
    blockCount = GetSuperblockBlockCount();
    if (blockCount == 0) invalid();
    fsSectors = uint64_t(blockCount) * sectorsPerBlock;
    if (features & kExt64Bit) {
        uint32_t size = GetLe16(sb + kSbDescSize);
        // A size that divides the block keeps each descriptor inside one block.
        if (size < 64 || size > 1024 || blockSize % size) invalid();
    }
    // Revision 0 superblocks have no fields for the first inode and the inode size; 11 and 128 are
    // their fixed values.
    uint32_t firstInode = GetLe32(sb + kSbRevision) ? GetLe32(sb + kSbFirstInode) : 11;
    if (firstInode < 11) invalid();
    reservedInodes = firstInode - 1;
    blocksPerGroup = GetLe32(sb + kSbBlocksPerGroup);
    inodesPerGroup = GetLe32(sb + kSbInodesPerGroup);
    if (IsBlocksPerGroupInvalid(blocksPerGroup) || IsInodesPerGroupInvalid(inodesPerGroup)) invalid();
    inodeSize = GetLe32(sb + kSbRevision) ? GetLe16(sb + kSbInodeSize) : 128;
    if (inodeSize < 128 || blockSize % inodeSize) invalid();
    inodesPerBlock = blockSize / inodeSize;
    if (inodesPerGroup % inodesPerBlock) invalid();
    inodeTableBlocks = inodesPerGroup / inodesPerBlock;
    if (inodeTableBlocks == 0) invalid();
    // Inodes count their blocks in 512-byte units, and this shift turns them into blocks:
    // 4096-byte blocks have logBlock 2, shift 3, so 8 units each.
    blockShift = logBlock + 1;
    firstDataBlock = GetLe32(sb + kSbFirstData);
    if (firstDataBlock >= blockCount) invalid();
    // Rounds up, so a short last group counts. With first data block 1 and 8192 blocks per group,
    // 16385 blocks make 2 groups and 16386 make 3. The check above keeps the subtraction from
    // going below zero.
    groupCount = uint32_t((uint64_t(blockCount) - firstDataBlock - 1) / blocksPerGroup + 1);
    inodeCount = GetLe32(sb + kSbInodes);
    if (inodeCount != uint32_t(inodesPerGroup * groupCount) || reservedInodes >= inodeCount) invalid();
    // Blocks of the descriptor table, rounded up: at 128 descriptors per block, 129 groups need 2.
    descriptorBlocks = (groupCount - 1) / (sectorsPerBlock * s / GetDescriptorSize()) + 1;
    if (features & kExtMetaGroups) {
        // With meta groups just this many table blocks follow the superblock, possibly none; the
        // remaining descriptors lie in the meta groups they describe.
        uint32_t firstMeta = GetLe32(sb + kSbFirstMetaGroup);
        if (firstMeta > descriptorBlocks) invalid();
        descriptorBlocks = firstMeta;
    }
    // The 3 covers a superblock copy and the two bitmaps. Together with the descriptors and the
    // inode table they must leave at least one block free in the first group, which is shorter
    // than blocksPerGroup on a tiny volume.
    uint64_t room = uint64_t(std::max(descriptorBlocks, 1u)) + inodeTableBlocks + 3;
    uint64_t limit = std::min<uint64_t>(blocksPerGroup, uint64_t(blockCount) - firstDataBlock);
    if (room >= limit) invalid();
    // GetFlexGroupSize shifts a 32-bit 1 by this byte.
    if ((features & kExtFlexGroups) && sb[kSbLogFlex] >= 32) invalid();
    if (GetLe32(sb + kSbCompat) & kCompatJournal) {
        uint32_t number = GetLe32(sb + kSbJournalInode);
        if (number == 0) invalid();
        // The journal is either in reserved inode 8 or in an ordinary inode past the reserved
        // ones.
        if (number != 8 && (number <= reservedInodes || number > inodeCount)) invalid();
        // Inode numbers start at 1 but the code indexes from 0, so number 8 becomes 7.
        journalInode = number - 1;
    } else if (GetLe32(sb + kSbIncompat) & kIncompatRecover) {
        // A volume marked for recovery but without a journal contradicts itself.
        invalid();
    }
    // From the superblock the volume is recognisable as ext but reaches past the partition, hence
    // the other kind of error.
    if (fsSectors > sectorCount)
        RESIZER_THROW_KIND(ErrorInSuperblock, 4, kErrInvalidPartitionSize, "Invalid partition size");
    // With 1024-byte blocks the superblock fills block 1 and the first group starts there; with
    // larger blocks it lies within block 0. Fragments must be as large as blocks.
    if (firstDataBlock != (blockSize == 1024 ? 1u : 0u) || GetLe32(sb + kSbLogFrag) != logBlock ||
        GetLe32(sb + kSbFragsPerGroup) != blocksPerGroup || GetLe32(sb + kSbRevision) > 1 ||
        GetLe32(sb + kSbCreator) != 0)
        RESIZER_THROW_KIND(ErrorInSuperblock, 5, kErrUnsupportedVersion, "Unsupported filesystem version");
    // Blocks of the inode table that the reserved inodes touch, rounded up: 10 inodes at 8 per
    // block take 2.
    reservedInodeBlocks = (reservedInodes - 1) / inodesPerBlock + 1;
    freeInodes = GetLe32(sb + kSbFreeInodes);
    // At least one inode besides the reserved ones must be in use. The subtraction cannot wrap,
    // because reservedInodes was checked to be below inodeCount.
    if (freeInodes > inodeCount - (reservedInodes + 1)) invalid();
    freeBlocks = GetSuperblockFreeBlocks();
    // Also refuses an ext4 count above 32 bits, which is read as all ones.
    if (freeBlocks >= blockCount || GetSuperblockReservedBlocks() >= blockCount) invalid();
    StoreVolumeLabel(volumeLabel, sb + kSbLabel, 16);
    std::memcpy(volumeId, sb + kSbVolumeId, 16);
    // Comes last because it needs the feature word, the geometry and the free count.
    CountUsedDataBlocks();
}

// ---- operations built in later steps ----

void Ext2fsProcessor::ReadControlStructures(uint32_t mode, const PartitionInfo* info) {
    // The layout check reads the descriptors, and both paths below rely on its result. With bit 0
    // of the mode clear everything is read; with it set, the minimum size is estimated from the
    // descriptors and at most one bitmap, plus the journal's inode.
    ReadGroupDescriptors();
    CheckGroupLayout();
    if (!(mode & 1)) {
        ReadFull(info);
        return;
    }
    const uint32_t blockSize = BlockSize();
    // The free blocks that lie beyond as many blocks as are in use: what
    // packing the used blocks to the front would let a shrink cut off.
    uint32_t used = blockCount - firstDataBlock - freeBlocks;
    // The group in which the packed blocks would end. With 8192 blocks per group and 20000 used,
    // that is group 2 at bit 3616: the free bits from there on are counted singly, and later
    // groups add their descriptor's free count.
    uint32_t g = used / blocksPerGroup;
    uint64_t tail = 0;
    if (g < groupCount) {
        if (uint32_t e = used % blocksPerGroup) {
            SectorBuffer bitmap(blockSize, sectorSize);
            ReadBlockBitmap(g, bitmap.Data());
            uint64_t start = uint64_t(g) * blocksPerGroup + firstDataBlock;
            // The last group may be short; bits past its end stand for no block and are not
            // counted.
            uint32_t n = uint32_t(std::min<uint64_t>(blocksPerGroup, blockCount - start));
            // A clear bit is a free block.
            for (uint32_t k = e; k < n; ++k) tail += !((bitmap.Data()[k >> 3] >> (k & 7)) & 1);
            ++g;
        }
        for (; g < groupCount; ++g) tail += GetGroupFreeBlocks(g);
    }
    // The descriptors may add up to more than the superblock's free count, so the smaller figure
    // is taken; this also keeps the result above zero.
    minimumSectors = (uint64_t(blockCount) - std::min<uint64_t>(freeBlocks, tail)) * sectorsPerBlock;
    // An index within the inode count means that there is a journal.
    if (journalInode < inodeCount) {
        SectorBuffer block(blockSize, sectorSize);
        ReadBlockRun(GetInodeTableBlockOf(journalInode), 1, block.Data());
        const uint8_t* inode = block.Data() + size_t(journalInode % inodesPerBlock) * inodeSize;
        // The journal must be a regular file with a link, and the high halves of its size and
        // block count must be zero, since the code below reads the low halves alone.
        if ((GetLe16(inode + 0x00) & 0xF000) != 0x8000 || GetLe16(inode + 0x1A) == 0 || GetLe32(inode + 0x6C) ||
            GetLe16(inode + 0x74))
            RESIZER_THROW(21, kErrInodeCorrupted, "I-node corrupted");
        journalSize = uint32_t((uint64_t(GetLe32(inode + 0x04)) + blockSize - 1) / blockSize);
        journalBlocks = GetInodeBlockCount(inode);
    }
}

void Ext2fsProcessor::ReadBlockRun(uint32_t first, uint32_t count, uint8_t* buffer) {
    // Added in 64 bits so that a large start cannot wrap round. The all-ones number that ext4
    // returns for a block beyond 32 bits fails here for any nonzero count.
    if (uint64_t(first) + count > blockCount) RESIZER_INTERNAL(22, "invalid block");
    ReadSectors(uint64_t(first) * sectorsPerBlock, count * sectorsPerBlock, buffer);
}

// Collects the descriptors into one array indexed by group, wherever they lie on disk: first the
// table behind the superblock, covering c groups, then one block for each meta group of d groups.
void Ext2fsProcessor::ReadGroupDescriptors() {
    const uint32_t size = GetDescriptorSize(), blockSize = BlockSize();
    const uint32_t d = blockSize / size;
    const uint64_t c = uint64_t(descriptorBlocks) * d;
    descriptors.Reset(size_t(size) * groupCount, size);
    if (descriptorBlocks) {
        SectorBuffer table(size_t(descriptorBlocks) * blockSize, sectorSize);
        ReadBlockRun(firstDataBlock + 1, descriptorBlocks, table.Data());
        // The last table block may have room for more groups than exist; that tail is not copied.
        std::memcpy(descriptors.Data(), table.Data(), size_t(std::min<uint64_t>(groupCount, c)) * size);
    }
    // Entered with meta groups alone, since otherwise the table covers every group.
    if (c < groupCount) {
        SectorBuffer block(blockSize, sectorSize);
        for (uint64_t g = c; g < groupCount; g += d) {
            // Each meta group keeps its descriptors in its first group, behind the superblock copy
            // if that group has one. With d = 128, group 128 has no sparse copy, so its first
            // block is read.
            uint64_t at = g * blocksPerGroup + firstDataBlock + (HasSuperblockCopy(uint32_t(g)) ? 1 : 0);
            if (at >= blockCount) RESIZER_THROW(23, kErrGroupDescriptorCorrupted, "Group descriptor corrupted");
            ReadBlockRun(uint32_t(at), 1, block.Data());
            size_t bytes = size_t(std::min<uint64_t>(groupCount - g, d)) * size;
            std::memcpy(descriptors.Data() + g * size, block.Data(), bytes);
        }
    }
}

// Rebuilds the map of metadata blocks from the descriptors, claiming each block once. A block
// claimed twice or outside its allowed range means corrupt descriptors.
void Ext2fsProcessor::CheckGroupLayout() {
    auto corrupted = []() { RESIZER_THROW(24, kErrGroupDescriptorCorrupted, "Group descriptor corrupted"); };
    usedBlocks.Resize(blockCount);
    // Blocks before the first group belong to no group and count as used.
    usedBlocks.SetRange(0, firstDataBlock, true);
    // Groups per flex group, 1 without that feature. The bitmaps and inode table of a group may
    // lie anywhere in its flex group, not just in the group itself.
    const uint64_t F = GetFlexGroupSize();
    uint64_t groupStart = firstDataBlock, flexStart = firstDataBlock;
    for (uint32_t i = 0; i < groupCount; ++i) {
        uint64_t groupEnd = groupStart + std::min<uint64_t>(blocksPerGroup, blockCount - groupStart);
        // The last flex group may be incomplete and then ends with the volume.
        uint64_t flexEnd = F > (blockCount - flexStart) / blocksPerGroup ? blockCount : flexStart + F * blocksPerGroup;
        uint32_t h = GetGroupHeaderBlocks(i);
        if (h > groupEnd - groupStart) corrupted();
        usedBlocks.SetRange(uint32_t(groupStart), uint32_t(groupStart + h), true);
        for (uint32_t b : {GetBlockBitmapBlock(i), GetInodeBitmapBlock(i)}) {
            // The range test must come first, since it keeps the bit lookup within the map.
            if (b < flexStart || b >= flexEnd || usedBlocks.Get(b)) corrupted();
            usedBlocks.Set(b, true);
        }
        uint64_t t = GetInodeTableBlock(i);
        if (!(t >= flexStart && t + inodeTableBlocks < flexEnd)) {
            // A last group that is alone in its flex group may have its inode table in the first
            // flex group: with F = 16 this is group 16 of 17. For F = 1 the remainder is 0, so the
            // exception cannot apply.
            bool loneLast = i + 1 == groupCount && groupCount % F == 1;
            if (!loneLast) corrupted();
            uint64_t r = blockCount - uint64_t(i) * blocksPerGroup;
            // The exception holds just for a short remainder, at most the bitmaps and tables of F
            // groups, and the table must lie wholly within the first flex group.
            if (r > (inodeTableBlocks + 2) * F || t < firstDataBlock ||
                t + inodeTableBlocks > std::min<uint64_t>(F * blocksPerGroup + firstDataBlock, blockCount))
                corrupted();
        }
        for (uint64_t b = t; b < t + inodeTableBlocks; ++b) {
            // Both branches above have bounded the table by the end of the volume, so b is a valid
            // index.
            if (usedBlocks.Get(uint32_t(b))) corrupted();
            usedBlocks.Set(uint32_t(b), true);
        }
        groupStart += blocksPerGroup;
        if ((i + 1) % F == 0) flexStart = groupStart;
    }
}

void Ext2fsProcessor::ReadBlockBitmap(uint32_t group, uint8_t* buffer) {
    // An uninitialised group's bitmap on disk has no meaning, so its content is derived instead of
    // read.
    if (IsBlockBitmapUninitialised(group)) BuildFreshGroupBitmap(group, buffer);
    else ReadBlockRun(GetBlockBitmapBlock(group), 1, buffer);
}

void Ext2fsProcessor::BuildFreshGroupBitmap(uint32_t g, uint8_t* buffer) {
    const uint32_t blockSize = BlockSize();
    // Starts with everything used and then clears the free blocks, so the bits past the end of a
    // short last group stay set.
    std::memset(buffer, 0xFF, blockSize);
    const uint32_t start = g * blocksPerGroup + firstDataBlock;
    const uint32_t n = std::min(blocksPerGroup, blockCount - start);
    auto put = [&](uint32_t k, bool on) {
        if (on) buffer[k >> 3] |= uint8_t(1u << (k & 7));
        else buffer[k >> 3] &= uint8_t(~(1u << (k & 7)));
    };
    if (IsBlockBitmapUninitialised(g)) {
        uint32_t header = GetGroupHeaderBlocks(g);
        // The descriptor blocks kept in reserve for growing follow the
        // descriptors of a group with a superblock copy; the resize inode
        // owns them, uninitialised group or not.
        if ((features & kExtResizeInode) && HasSuperblockCopy(g) &&
            uint64_t(g) < uint64_t(BlockSize() / GetDescriptorSize()) * descriptorBlocks)
            header = std::min(n, header + GetLe16(superblock.get() + kSbReservedGdt));
        for (uint32_t k = header; k < n; ++k) put(k, false);
        if (GetFlexGroupSize() == 1) {
            // Sets the bit of a block if it falls into this group and ignores it otherwise.
            auto own = [&](uint64_t b) {
                if (b >= start && b - start < n) put(uint32_t(b - start), true);
            };
            own(GetBlockBitmapBlock(g));
            own(GetInodeBitmapBlock(g));
            for (uint32_t k = 0; k < inodeTableBlocks; ++k) own(uint64_t(GetInodeTableBlock(g)) + k);
        }
        return;
    }
    // Past the header, the blocks that IsMetadataBlock recognises keep their bits and the rest
    // become free.
    for (uint32_t k = GetGroupHeaderBlocks(g); k < n; ++k)
        if (!IsMetadataBlock(start + k)) put(k, false);
}


// ---- partition information and label ----

// The ext part of the record: kindValues[0..5] the inode kind counters,
// kindValues[6] the journal length and kindValues[7] the data blocks in
// use; kindData[0..3] the journal's blocks, kindData[4] the large-file flag
// and kindData[5] the huge-file flag; kindData[8..15] the ext minimum
// size in sectors (the blocks that must stay where they are);
// kindData[16..19] the blocks the extent trees rebuilt by a resize may
// need besides the ones they hold (ext4).
void Ext2fsProcessor::GetPartitionInfo(PartitionInfo* out) {
    FSProcessor::GetPartitionInfo(out);
    out->fsOptions = features;
    out->inodeSize = inodeSize;
    out->inodeCount = inodeCount;
    out->freeInodeCount = freeInodes;
    for (int i = 0; i < 6; ++i) out->kindValues[i] = inodeKindCounts[i];
    // Equals group bytes over inodes per group, with the block size cancelled out: 32768 blocks,
    // 256-byte inodes and a 512-block table give 16384.
    out->bytesPerInode = inodeTableBlocks ? uint32_t(uint64_t(blocksPerGroup) * inodeSize / inodeTableBlocks) : 0;
    // Stored in sectors; SetPartitionInfo divides by the block's sectors to get blocks back.
    PutLe64(out->kindData + 8, uint64_t(minimumBlockCount) * sectorsPerBlock);
    out->kindValues[6] = journalSize;
    out->kindValues[7] = usedDataBlocks;
    PutLe32(out->kindData, journalBlocks);
    out->kindData[4] = largeFileSeen;
}

void Ext2fsProcessor::SetPartitionInfo(const PartitionInfo* info) {
    FSProcessor::SetPartitionInfo(info);
    features = info->fsOptions;
    inodeSize = info->inodeSize;
    inodeCount = uint32_t(info->inodeCount);
    freeInodes = uint32_t(info->freeInodeCount);
    for (int i = 0; i < 6; ++i) inodeKindCounts[i] = uint32_t(info->kindValues[i]);
    journalSize = uint32_t(info->kindValues[6]);
    usedDataBlocks = uint32_t(info->kindValues[7]);
    journalBlocks = GetLe32(info->kindData);
    largeFileSeen = info->kindData[4];
    uint32_t blockSize = sectorsPerBlock * sectorSize;
    // Must come before the divisions by these two values below.
    if (inodeSize == 0 || sectorsPerBlock == 0) RESIZER_INTERNAL(11, "invalid ext partition information");
    pointersPerBlock = blockSize / 4;
    inodesPerBlock = blockSize / inodeSize;
    minimumBlockCount = uint32_t(GetLe64(info->kindData + 8) / sectorsPerBlock);
    // A processor made from a record carries the bytes-per-inode ratio in
    // these two fields until its layout is calculated.
    blocksPerGroup = info->bytesPerInode;
    inodeTableBlocks = inodeSize;
}

// Changes the label in the superblock copy held in memory, then writes the sectors of the main
// superblock. The superblock must have been loaded before.
void Ext2fsProcessor::SetVolumeLabel(const OperationParameters* params) {
    if (!params->setVolumeLabel) return;
    ResetCancelFlag();
    std::memcpy(volumeLabel, params->volumeLabel, sizeof volumeLabel);
    EncodeVolumeLabel(superblock.get() + kSbLabel, volumeLabel, 16);
    const uint32_t s = sectorSize;
    // The sectors holding bytes 1024 to 2047: with 512-byte sectors 2 and 3, with 4096-byte
    // sectors just sector 0.
    uint32_t first = 1024 / s, count = 2047 / s - first + 1;
    SectorBuffer buffer(size_t(count) * s, s);
    // When sectors are larger than the superblock, the neighbouring bytes, boot block included,
    // must be read first or the write would destroy them.
    if (size_t(count) * s > 1024) ReadSectors(first, count, buffer.Data());
    // The offset is 0 for sectors up to 1024 bytes and 1024 for larger ones.
    std::memcpy(buffer.Data() + 1024 % s, superblock.get(), 1024);
    WriteSectors(first, count, buffer.Data());
}

// ---- inode-level operations ----

bool Ext2fsProcessor::HasAttributeBlock(const uint8_t* inode) const { return GetLe32(inode + 0x68) != 0; }
uint32_t Ext2fsProcessor::GetAttributeBlock(const uint8_t* inode) const { return GetLe32(inode + 0x68); }

// Turns the inode's count of 512-byte units into blocks and refuses a count that is no whole
// number of them: with 4096-byte blocks 24 units are 3 blocks, while 20 units raise an error.
uint32_t Ext2fsProcessor::GetInodeBlockCount(const uint8_t* inode) const {
    uint32_t units = GetLe32(inode + 0x1C);
    if (units & ((1u << blockShift) - 1)) RESIZER_THROW(12, kErrInodeCorrupted, "I-node corrupted");
    return units >> blockShift;
}

uint32_t Ext2fsProcessor::GetFirstBlock(const uint8_t* inode) const { return GetLe32(inode + 0x28); }

// Tries the single, double and triple indirect pointers in that order and returns the first in
// use, or 0 if the file has none.
uint32_t Ext2fsProcessor::GetFirstIndirectBlock(const uint8_t* inode) const {
    for (uint32_t i = 12; i < 15; ++i)
        if (uint32_t b = GetLe32(inode + 0x28 + 4 * i)) return b;
    return 0;
}

// Blocks past the end of the map are ignored without an error.
void Ext2fsProcessor::MarkInodeBlock(uint32_t block, const uint8_t*) {
    if (block < structureBlocks.Bits()) structureBlocks.Set(block, true);
}

// Consults the descriptors of the group the block lies in, so these must be loaded. Blocks before
// the first group count as metadata.
bool Ext2fsProcessor::IsMetadataBlock(uint32_t block) const {
    if (block >= blockCount) RESIZER_INTERNAL(13, "invalid block");
    if (block < firstDataBlock) return true;
    uint32_t g = (block - firstDataBlock) / blocksPerGroup;
    uint32_t start = g * blocksPerGroup + firstDataBlock;
    if (block < start + GetGroupHeaderBlocks(g)) return true;
    uint32_t table = GetInodeTableBlock(g);
    // The first comparison keeps the unsigned subtraction from wrapping.
    if (block >= table && block - table < inodeTableBlocks) return true;
    return block == GetBlockBitmapBlock(g) || block == GetInodeBitmapBlock(g);
}

uint32_t Ext2fsProcessor::GetBlocksWithIndirects(uint32_t n) const {
    // Pointers are 4 bytes, so the product is the block size again.
    return n + CountIndirectBlocks(n, pointersPerBlock * 4);
}

uint32_t Ext2fsProcessor::GetRunMapBlocks(const BlockRunMap& map) const {
    // With holes, the number of pointer blocks depends on where the data lies and not just on how
    // much there is, so the count below would not hold.
    if (map.End() != map.Total()) RESIZER_INTERNAL(32, "unsupported for sparse files");
    return GetBlocksWithIndirects(map.Total());
}

// ---- superblock accessors ----

bool Ext2fsProcessor::IsBlockSizeUnsupported() const { return GetLe32(superblock.get() + kSbLogBlock) > 3; }
uint32_t Ext2fsProcessor::GetSuperblockBlockCount() const { return GetLe32(superblock.get() + kSbBlocks); }
uint32_t Ext2fsProcessor::GetSuperblockFreeBlocks() const { return GetLe32(superblock.get() + kSbFreeBlocks); }
uint32_t Ext2fsProcessor::GetSuperblockReservedBlocks() const { return GetLe32(superblock.get() + kSbReserved); }
void Ext2fsProcessor::SetSuperblockBlockCount(uint32_t n) { PutLe32(superblock.get() + kSbBlocks, n); }
void Ext2fsProcessor::SetSuperblockFreeBlocks(uint32_t n) { PutLe32(superblock.get() + kSbFreeBlocks, n); }
void Ext2fsProcessor::SetSuperblockReservedBlocks(uint32_t n) { PutLe32(superblock.get() + kSbReserved, n); }

bool Ext2fsProcessor::IsBlocksPerGroupInvalid(uint32_t n) const {
    // A group's bitmap is one block, hence 8 bits per byte of block size. The fixed limit keeps
    // the group's counts within the 16-bit descriptor fields.
    return n == 0 || n > 8 * BlockSize() || n > 65528;
}
bool Ext2fsProcessor::IsInodesPerGroupInvalid(uint32_t n) const {
    return n == 0 || n > 8 * BlockSize() || n > 65528;
}

bool Ext2fsProcessor::HasFeaturesOutside(const ExtFeatureSets& sets) const {
    const uint8_t* sb = superblock.get();
    return (GetLe32(sb + kSbCompat) & ~sets.compat) || (GetLe32(sb + kSbIncompat) & ~sets.incompat) ||
           (GetLe32(sb + kSbRoCompat) & ~sets.roCompat);
}

bool Ext2fsProcessor::HasUnsupportedFeatures() const { return HasFeaturesOutside(kExt2Sets); }

void Ext2fsProcessor::CheckFeatures() const {
    if (HasFeaturesOutside(kExt2Sets)) RESIZER_THROW_KIND(InvalidFileSystem, 14, kErrInvalidFormat, "Invalid format");
}

void Ext2fsProcessor::UpdateFeatures() {
    features = 0;
    for (const FeatureBit& bit : kCommonBits)
        if (GetLe32(superblock.get() + bit.offset) & bit.mask) features |= bit.word;
}

void Ext2fsProcessor::CountUsedDataBlocks() {
    uint32_t metadata = CountMetadataBlocks();
    uint32_t used = blockCount - freeBlocks;
    // The metadata figure is calculated, not read, and may exceed the used count of an
    // inconsistent volume; the result is then 0.
    usedDataBlocks = used > metadata ? used - metadata : 0;
}

// ---- descriptor accessors ----

const uint8_t* Ext2fsProcessor::GetDescriptor(uint32_t group) const {
    // The buffer is checked as well as groupCount, because the two are set separately and the
    // array may have been sized for fewer groups.
    if (group >= groupCount || size_t(group + 1) * GetDescriptorSize() > descriptors.Size())
        RESIZER_THROW(15, kErrGroupDescriptorCorrupted, "Group descriptor corrupted");
    return descriptors.Data() + size_t(group) * GetDescriptorSize();
}

// The setters must come through here and not through GetDescriptor, because ext4's version marks
// the checksums as stale.
uint8_t* Ext2fsProcessor::GetDescriptorForWrite(uint32_t group) { return const_cast<uint8_t*>(GetDescriptor(group)); }

uint32_t Ext2fsProcessor::GetBlockBitmapBlock(uint32_t g) const { return GetLe32(GetDescriptor(g) + 0x00); }
uint32_t Ext2fsProcessor::GetInodeBitmapBlock(uint32_t g) const { return GetLe32(GetDescriptor(g) + 0x04); }
uint32_t Ext2fsProcessor::GetInodeTableBlock(uint32_t g) const { return GetLe32(GetDescriptor(g) + 0x08); }
void Ext2fsProcessor::SetBlockBitmapBlock(uint32_t g, uint32_t b) { PutLe32(GetDescriptorForWrite(g) + 0x00, b); }
void Ext2fsProcessor::SetInodeBitmapBlock(uint32_t g, uint32_t b) { PutLe32(GetDescriptorForWrite(g) + 0x04, b); }
void Ext2fsProcessor::SetInodeTableBlock(uint32_t g, uint32_t b) { PutLe32(GetDescriptorForWrite(g) + 0x08, b); }
uint32_t Ext2fsProcessor::GetGroupFreeBlocks(uint32_t g) const { return GetLe16(GetDescriptor(g) + 0x0C); }
uint32_t Ext2fsProcessor::GetGroupFreeInodes(uint32_t g) const { return GetLe16(GetDescriptor(g) + 0x0E); }
uint32_t Ext2fsProcessor::GetGroupUsedDirectories(uint32_t g) const { return GetLe16(GetDescriptor(g) + 0x10); }
void Ext2fsProcessor::SetGroupFreeBlocks(uint32_t g, uint32_t n) {
    PutLe16(GetDescriptorForWrite(g) + 0x0C, uint16_t(n));
}
void Ext2fsProcessor::SetGroupFreeInodes(uint32_t g, uint32_t n) {
    PutLe16(GetDescriptorForWrite(g) + 0x0E, uint16_t(n));
}
void Ext2fsProcessor::SetGroupUsedDirectories(uint32_t g, uint32_t n) {
    PutLe16(GetDescriptorForWrite(g) + 0x10, uint16_t(n));
}

// Lowers the free count for n blocks being allocated and refuses to take more than the group has,
// which would wrap the unsigned count.
void Ext2fsProcessor::TakeGroupFreeBlocks(uint32_t g, uint32_t n) {
    uint32_t have = GetGroupFreeBlocks(g);
    if (have < n) RESIZER_INTERNAL(16, "not enough free blocks in group");
    SetGroupFreeBlocks(g, have - n);
}

void Ext2fsProcessor::TakeGroupFreeInodes(uint32_t g, uint32_t n) {
    uint32_t have = GetGroupFreeInodes(g);
    if (have < n) RESIZER_INTERNAL(17, "not enough free blocks in group");
    SetGroupFreeInodes(g, have - n);
}

// ---- group geometry ----

bool Ext2fsProcessor::HasSuperblockCopy(uint32_t g) const {
    // Without sparse superblocks every group has a copy. Groups 0 and 1 have one either way.
    if (!(features & kExtSparseSuper) || g <= 1) return true;
    return IsPowerOf(g, 3) || IsPowerOf(g, 5) || IsPowerOf(g, 7);
}

// Blocks at the front of a group taken by the superblock copy and descriptors. A group covered by
// the main table has both or neither.
uint32_t Ext2fsProcessor::GetGroupHeaderBlocks(uint32_t g) const {
    uint32_t d = BlockSize() / GetDescriptorSize();
    bool copy = HasSuperblockCopy(g);
    if (uint64_t(g) < uint64_t(d) * descriptorBlocks) return copy ? descriptorBlocks + 1 : 0;
    // In a meta group, the first, second and last groups hold one descriptor block each. With d =
    // 32, groups 32, 33 and 63 give remainders 1, 2 and 0, all below 3.
    return (copy ? 1 : 0) + ((g + 1) % d < 3 ? 1 : 0);
}

// Takes an index from 0. All inode tables are treated as one sequence of blocks: at 16 inodes per
// block and 512 blocks per table, index 8200 is in block 512, the first block of group 1's table.
uint32_t Ext2fsProcessor::GetInodeTableBlockOf(uint32_t inodeIndex) const {
    uint32_t b = inodeIndex / inodesPerBlock;
    return GetInodeTableBlock(b / inodeTableBlocks) + b % inodeTableBlocks;
}

uint32_t Ext2fsProcessor::CountMetadataBlocks() const {
    uint32_t d = BlockSize() / GetDescriptorSize();
    // Blocks before the first group, the superblock copies, and for each group two bitmaps and the
    // inode table. The descriptor blocks are added below.
    uint64_t m = firstDataBlock + CountSuperblockGroups(features, groupCount) +
                 uint64_t(inodeTableBlocks + 2) * groupCount;
    if (uint64_t(descriptorBlocks) * d < groupCount) {
        // Groups under the main table carry it whole beside each superblock copy; each full meta
        // group adds 3 blocks and a partial one at most 2, as its last group does not exist. With
        // no main table, d = 128 and 300 groups, that is 2 * 3 + 2 = 8.
        m += uint64_t(CountSuperblockGroups(features, descriptorBlocks * d)) * descriptorBlocks +
             (uint64_t(groupCount / d) - descriptorBlocks) * 3 + std::min(groupCount % d, 2u);
    } else {
        m += uint64_t(CountSuperblockGroups(features, groupCount)) * descriptorBlocks;
    }
    return uint32_t(std::min<uint64_t>(m, 0xFFFFFFFFu));
}

// ---- ext3 ----

bool Ext3fsProcessor::HasUnsupportedFeatures() const { return HasFeaturesOutside(kExt3Sets); }

void Ext3fsProcessor::CheckFeatures() const {
    // Demands a feature beyond ext2's set, such as the journal, so that a plain ext2 volume is
    // left to the ext2 processor.
    if (HasFeaturesOutside(kExt3Sets) || !HasFeaturesOutside(kExt2Sets))
        RESIZER_THROW_KIND(InvalidFileSystem, 18, kErrInvalidFormat, "Invalid format");
}

// ---- ext4 ----

bool Ext4fsProcessor::HasUnsupportedFeatures() const { return HasFeaturesOutside(kExt4Sets); }

void Ext4fsProcessor::CheckFeatures() const {
    if (HasFeaturesOutside(kExt4Sets)) {
        // Said in the log: which features the refusal is for.
        const uint8_t* sb = superblock.get();
        // What remains of each field after removing the accepted bits.
        const uint32_t compat = GetLe32(sb + kSbCompat) & ~kExt4Sets.compat,
                       incompat = GetLe32(sb + kSbIncompat) & ~kExt4Sets.incompat,
                       roCompat = GetLe32(sb + kSbRoCompat) & ~kExt4Sets.roCompat;
        char why[200];
        std::snprintf(why, sizeof why,
                      "ext4 with features the resizer does not support: compatible 0x%X, incompatible 0x%X, "
                      "read-only compatible 0x%X%s",
                      compat, incompat, roCompat,
                      (roCompat & kRoCompatMetadataChecksums) ? " (metadata checksums, metadata_csum)" : "");
        Common::LogTextA(Common::kLogError, WZT_SITE(34), why);
        // Raised as a recognised file system with an unsupported feature, unlike the refusals of
        // ext2 and ext3, which say that the volume is not theirs.
        RESIZER_THROW_KIND(ErrorInSuperblock, 19, kErrUnsupportedVersion, "Unsupported filesystem version");
    }
    // Without a feature beyond ext3's set, the volume belongs to one of the other two processors.
    if (!HasFeaturesOutside(kExt3Sets))
        RESIZER_THROW_KIND(InvalidFileSystem, 20, kErrInvalidFormat, "Invalid format");
}

void Ext4fsProcessor::UpdateFeatures() {
    // Must run first, because it resets `features` to 0 before setting the common bits.
    Ext3fsProcessor::UpdateFeatures();
    for (const FeatureBit& bit : kExt4Bits)
        if (GetLe32(superblock.get() + bit.offset) & bit.mask) features |= bit.word;
}

// Allows blocks up to 1024 << 6, which is 65536 bytes.
bool Ext4fsProcessor::IsBlockSizeUnsupported() const { return GetLe32(superblock.get() + kSbLogBlock) > 6; }

bool Ext4fsProcessor::IsBlocksPerGroupInvalid(uint32_t n) const {
    // The bitmap size is the limit up to 32768-byte blocks; at 65536 bytes the bitmap would hold
    // 524288 bits and the fixed limit applies.
    return n == 0 || n > 8 * BlockSize() || n > 524280;
}
bool Ext4fsProcessor::IsInodesPerGroupInvalid(uint32_t n) const {
    return n == 0 || n > 8 * BlockSize() || n > 524280;
}

namespace {
// Reads a count whose upper half lies in a separate field. The code works with 32-bit block
// numbers, so a larger value is returned as all ones. Without the 64-bit feature the upper field
// is ignored.
uint32_t LowUnlessHigh(const uint8_t* sb, uint32_t features, uint32_t low, uint32_t high) {
    if ((features & kExt64Bit) && GetLe32(sb + high)) return 0xFFFFFFFFu;
    return GetLe32(sb + low);
}
}  // namespace

uint32_t Ext4fsProcessor::GetSuperblockBlockCount() const {
    return LowUnlessHigh(superblock.get(), features, kSbBlocks, kSbBlocksHigh);
}
uint32_t Ext4fsProcessor::GetSuperblockFreeBlocks() const {
    return LowUnlessHigh(superblock.get(), features, kSbFreeBlocks, kSbFreeHigh);
}
uint32_t Ext4fsProcessor::GetSuperblockReservedBlocks() const {
    return LowUnlessHigh(superblock.get(), features, kSbReserved, kSbReservedHigh);
}
void Ext4fsProcessor::SetSuperblockBlockCount(uint32_t n) {
    Ext3fsProcessor::SetSuperblockBlockCount(n);
    // Clears the upper half, so that an old value there cannot turn the new count into a larger
    // one.
    if (features & kExt64Bit) PutLe32(superblock.get() + kSbBlocksHigh, 0);
}
void Ext4fsProcessor::SetSuperblockFreeBlocks(uint32_t n) {
    Ext3fsProcessor::SetSuperblockFreeBlocks(n);
    if (features & kExt64Bit) PutLe32(superblock.get() + kSbFreeHigh, 0);
}
void Ext4fsProcessor::SetSuperblockReservedBlocks(uint32_t n) {
    Ext3fsProcessor::SetSuperblockReservedBlocks(n);
    if (features & kExt64Bit) PutLe32(superblock.get() + kSbReservedHigh, 0);
}

uint32_t Ext4fsProcessor::GetFlexGroupSize() const {
    // ReadSuperblock has made sure that the shift is below 32. A stored 4 means 16 groups.
    return (features & kExtFlexGroups) ? 1u << superblock[kSbLogFlex] : 1;
}

uint32_t Ext4fsProcessor::GetDescriptorSize() const {
    // Descriptors have 32 bytes unless the 64-bit feature is on; just then does the size field
    // count.
    return (features & kExt64Bit) ? GetLe16(superblock.get() + kSbDescSize) : 32;
}

void Ext4fsProcessor::GetPartitionInfo(PartitionInfo* out) {
    Ext3fsProcessor::GetPartitionInfo(out);
    out->kindData[5] = hugeFileSeen;
    PutLe32(out->kindData + 16, extentReserve);
}

void Ext4fsProcessor::SetPartitionInfo(const PartitionInfo* info) {
    Ext3fsProcessor::SetPartitionInfo(info);
    hugeFileSeen = info->kindData[5];
    extentReserve = GetLe32(info->kindData + 16);
}

// ---- ext4 descriptors: 64-bit halves and checksums ----

namespace {

// Table-driven CRC-16 with the reflected polynomial 0xA001. Start value and result have the same
// form, so a checksum over several pieces is made by passing each result into the next call.
uint16_t Crc16Arc(uint16_t crc, const uint8_t* data, size_t n) {
    // Built once, on the first call.
    static const auto table = [] {
        struct Table {
            uint16_t v[256];
        } t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
            t.v[i] = uint16_t(c);
        }
        return t;
    }();
    for (size_t i = 0; i < n; ++i) crc = uint16_t(table.v[(crc ^ data[i]) & 0xFF] ^ (crc >> 8));
    return crc;
}

}  // namespace

// Runs over the volume id, the group number as four little-endian bytes and the descriptor without
// its checksum field. Binding in id and number makes a descriptor from another volume or group
// fail.
uint16_t Ext4fsProcessor::DescriptorChecksum(uint32_t group, const uint8_t* descriptor) const {
    const uint8_t* sb = superblock.get();
    uint8_t number[4];
    PutLe32(number, group);
    uint16_t crc = Crc16Arc(0xFFFF, sb + kSbVolumeId, 16);
    crc = Crc16Arc(crc, number, 4);
    // Stops before the checksum itself, which lies at 0x1E.
    crc = Crc16Arc(crc, descriptor, 30);
    uint32_t size = GetLe16(sb + kSbDescSize);
    // The part past 32 bytes exists with the 64-bit feature alone and is then covered to its full
    // size.
    if ((GetLe32(sb + kSbIncompat) & 0x80) && size > 32) crc = Crc16Arc(crc, descriptor + 32, size - 32);
    return crc;
}

void Ext4fsProcessor::CheckDescriptorChecksums() const {
    // After a change the stored checksums are out of date, and comparing them would report
    // corruption that is not on the disk.
    if (descriptorsDirty) RESIZER_INTERNAL(25, "checksum recalc was not done");
    if (!(features & kExtGroupChecksums)) return;
    for (uint32_t g = 0; g < groupCount; ++g) {
        const uint8_t* d = GetDescriptor(g);
        if (GetLe16(d + 0x1E) != DescriptorChecksum(g, d))
            RESIZER_THROW(26, kErrGroupDescriptorCorrupted, "Group descriptor corrupted");
    }
}

void Ext4fsProcessor::VerifyDescriptors() const {
    CheckDescriptorChecksums();
    // Group 0 holds the superblock and the reserved inodes, so its bitmaps must be initialised.
    if (IsBlockBitmapUninitialised(0) || IsInodeBitmapUninitialised(0))
        RESIZER_THROW(27, kErrGroupDescriptorCorrupted, "Group descriptor corrupted");
}

void Ext4fsProcessor::ReadGroupDescriptors() {
    Ext3fsProcessor::ReadGroupDescriptors();
    // Runs before CheckGroupLayout, so block numbers are examined after their checksums have
    // matched.
    VerifyDescriptors();
}

// Block numbers: the low u32 at `low`, its high u32 at low + 0x20 (64-bit
// only); a high half other than 0 reads as all ones, which no check accepts.
uint32_t Ext4fsProcessor::GetBlockField(uint32_t g, uint32_t low) const {
    const uint8_t* d = GetDescriptor(g);
    if ((features & kExt64Bit) && GetLe32(d + low + 0x20)) return 0xFFFFFFFFu;
    return GetLe32(d + low);
}

void Ext4fsProcessor::SetBlockField(uint32_t g, uint32_t low, uint32_t block) {
    // Refuses the number before the descriptor is touched or marked as changed.
    if (block >= blockCount) RESIZER_INTERNAL(28, "invalid block");
    uint8_t* d = GetDescriptorForWrite(g);
    PutLe32(d + low, block);
    if (features & kExt64Bit) PutLe32(d + low + 0x20, 0);
}

// Counts: the low u16 at `low`, its high u16 at low + 0x20 (64-bit only).
uint32_t Ext4fsProcessor::GetCountField(uint32_t g, uint32_t low) const {
    const uint8_t* d = GetDescriptor(g);
    uint32_t high = (features & kExt64Bit) ? GetLe16(d + low + 0x20) : 0;
    // For the free blocks at 0x0C the high part is at 0x2C: low 0x1170 and high 1 make 70000.
    return GetLe16(d + low) | (high << 16);
}

void Ext4fsProcessor::SetCountField(uint32_t g, uint32_t low, uint32_t n) {
    uint8_t* d = GetDescriptorForWrite(g);
    PutLe16(d + low, uint16_t(n));
    if (features & kExt64Bit) PutLe16(d + low + 0x20, uint16_t(n >> 16));
}

uint32_t Ext4fsProcessor::GetBlockBitmapBlock(uint32_t g) const { return GetBlockField(g, 0x00); }
uint32_t Ext4fsProcessor::GetInodeBitmapBlock(uint32_t g) const { return GetBlockField(g, 0x04); }
uint32_t Ext4fsProcessor::GetInodeTableBlock(uint32_t g) const { return GetBlockField(g, 0x08); }
void Ext4fsProcessor::SetBlockBitmapBlock(uint32_t g, uint32_t b) { SetBlockField(g, 0x00, b); }
void Ext4fsProcessor::SetInodeBitmapBlock(uint32_t g, uint32_t b) { SetBlockField(g, 0x04, b); }
void Ext4fsProcessor::SetInodeTableBlock(uint32_t g, uint32_t b) { SetBlockField(g, 0x08, b); }
uint32_t Ext4fsProcessor::GetGroupFreeBlocks(uint32_t g) const { return GetCountField(g, 0x0C); }
uint32_t Ext4fsProcessor::GetGroupFreeInodes(uint32_t g) const { return GetCountField(g, 0x0E); }
uint32_t Ext4fsProcessor::GetGroupUsedDirectories(uint32_t g) const { return GetCountField(g, 0x10); }

void Ext4fsProcessor::SetGroupFreeBlocks(uint32_t g, uint32_t n) {
    if (n > blocksPerGroup) RESIZER_INTERNAL(29, "invalid block count");
    SetCountField(g, 0x0C, n);
}
void Ext4fsProcessor::SetGroupFreeInodes(uint32_t g, uint32_t n) {
    if (n > inodesPerGroup) RESIZER_INTERNAL(30, "invalid inodes count");
    SetCountField(g, 0x0E, n);
}
void Ext4fsProcessor::SetGroupUsedDirectories(uint32_t g, uint32_t n) {
    // Each directory takes an inode, so there cannot be more of them than inodes in the group.
    if (n > inodesPerGroup) RESIZER_INTERNAL(31, "invalid dir count");
    SetCountField(g, 0x10, n);
}

// The uninitialised and zeroed flags count only with descriptor checksums.
bool Ext4fsProcessor::IsInodeBitmapUninitialised(uint32_t g) const {
    return (features & kExtGroupChecksums) && (GetLe16(GetDescriptor(g) + 0x12) & 0x1);
}
bool Ext4fsProcessor::IsBlockBitmapUninitialised(uint32_t g) const {
    return (features & kExtGroupChecksums) && (GetLe16(GetDescriptor(g) + 0x12) & 0x2);
}
bool Ext4fsProcessor::IsInodeTableZeroed(uint32_t g) const {
    return (features & kExtGroupChecksums) && (GetLe16(GetDescriptor(g) + 0x12) & 0x4);
}

uint32_t Ext4fsProcessor::GetGroupNeverUsedInodes(uint32_t g) const {
    // Only of a table known to have been zeroed: a table initialised later
    // may still hold what the disk held before.
    if (!(features & kExtGroupChecksums) || !IsInodeTableZeroed(g)) return 0;
    const uint8_t* d = GetDescriptor(g);
    // The high half ends at 0x34, so it is read from a descriptor that reaches past 0x32.
    const uint32_t high = (features & kExt64Bit) && GetDescriptorSize() > 0x32 ? GetLe16(d + 0x32) : 0;
    // Capped so that a wrong descriptor cannot claim more inodes than the table has.
    return std::min(inodesPerGroup, GetLe16(d + 0x1C) | (high << 16));
}

uint8_t* Ext4fsProcessor::GetDescriptorForWrite(uint32_t group) {
    uint8_t* d = Ext3fsProcessor::GetDescriptorForWrite(group);
    // Set as soon as write access is given, whether or not a byte changes. Until the checksums are
    // recalculated, CheckDescriptorChecksums raises an internal error.
    if (features & kExtGroupChecksums) descriptorsDirty = 1;
    return d;
}

}  // namespace resizer
