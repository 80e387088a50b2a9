// Builds the layout in memory first and then writes it out. InitSuperblock fills the superblock
// and gives each group its bitmaps and inode table; Format then takes blocks for the journal and
// the two directories, writes them group by group and hands over to FinishFormat, which writes the
// journal's contents and the headers. The free counts in the group descriptors are the shared
// ledger: every allocator here draws on them, so they must be set before the first allocation and
// settled before the headers go out. KeepGroupPlaces is the other way to place metadata, reusing
// the places of a source file system.
#define WZT_SOURCE_ID 0x00F70142
// Writing a new, empty ext2/3/4 file system in the layout the parameters
// calculation fixed: the superblock and the group descriptors, every
// group's bitmaps and inode table, the root directory, lost+found and the
// journal, then the superblock copies.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/guid.h"
#include "resizer/chunks.h"
#include "resizer/ext/ext.h"

namespace resizer {

namespace {

// Superblock offsets written here.
namespace sbf {
constexpr uint32_t kInodes = 0x00, kFirstData = 0x14, kLogBlock = 0x18, kLogFrag = 0x1C,
                   kBlocksPerGroup = 0x20, kFragsPerGroup = 0x24, kInodesPerGroup = 0x28, kMountTime = 0x2C,
                   kWriteTime = 0x30, kMountCount = 0x34, kMaxMountCount = 0x36, kMagic = 0x38,
                   kState = 0x3A, kErrors = 0x3C, kLastCheck = 0x40, kCheckInterval = 0x44,
                   kCreator = 0x48, kRevision = 0x4C, kFirstInode = 0x54, kInodeSize = 0x58,
                   kGroupOfCopy = 0x5A, kCompat = 0x5C, kIncompat = 0x60, kRoCompat = 0x64,
                   kVolumeId = 0x68, kLabel = 0x78, kReservedGdt = 0xCE, kJournalId = 0xD0,
                   kJournalInode = 0xE0, kJournalDevice = 0xE4, kOrphanHead = 0xE8, kHashSeed = 0xEC,
                   kHashVersion = 0xFC, kJournalBackupType = 0xFD, kCreationTime = 0x108,
                   kJournalBackup = 0x10C, kFlags = 0x160, kLogFlex = 0x174;
constexpr uint32_t kFreeInodes = 0x10;
}  // namespace sbf
// Groups per flexible group of a new file system: 1 << 4.
constexpr uint8_t kNewFlexLog = 4;
// 120 KiB, or 30 blocks of 4096 bytes: the piece in which inode tables and the journal are
// written.
constexpr uint32_t kChunkBytes = 0x1E000;

// Ties one bit of the processor's own features word to a bit in one of the superblock's three
// feature words.
struct FeatureMapping {
    // Bit tested in features.
    uint32_t word;
    // Superblock offset of the feature word that takes the mask.
    uint32_t offset;
    uint32_t mask;
};
// With kExtExtents set, for example, 0x40 is ORed into the word at 0x60. The journal bit is not in
// the table, because InitSuperblock sets it only when there is a journal inode.
constexpr FeatureMapping kFeatureMappings[] = {
    {kExtFileType, sbf::kIncompat, 0x2},       {kExtExtents, sbf::kIncompat, 0x40},
    {kExt64Bit, sbf::kIncompat, 0x80},         {kExtFlexGroups, sbf::kIncompat, 0x200},
    {kExtSparseSuper, sbf::kRoCompat, 0x1},    {kExtLargeFile, sbf::kRoCompat, 0x2},
    {kExtHugeFile, sbf::kRoCompat, 0x8},       {kExtGroupChecksums, sbf::kRoCompat, 0x10},
    {kExtDirNlink, sbf::kRoCompat, 0x20},      {kExtAttributes, sbf::kCompat, 0x8},
    {kExtDirPrealloc, sbf::kCompat, 0x1},      {kExtDirIndex, sbf::kCompat, 0x20},
};

// Journal fields are big-endian.
void PutJournal32(uint8_t* p, uint32_t v) { PutLe32(p, ByteSwap32(v)); }

void OrLe32(uint8_t* p, uint32_t bits) { PutLe32(p, GetLe32(p) | bits); }

}  // namespace

// Works in memory only. It needs the superblock buffer and the calculated geometry (block, group
// and inode counts) in place, and leaves descriptors with free counts and metadata places for
// every group.
void Ext2fsProcessor::InitSuperblock() {
    // The layout made here has no reserved descriptor blocks, and each superblock copy is followed
    // by the whole descriptor table, so neither feature could be honoured.
    if (features & (kExtMetaGroups | kExtResizeInode))
        RESIZER_INTERNAL(1, "invalid options for destination fs");
    uint8_t* sb = superblock.get();
    const uint32_t B = BlockBytes();
    PutLe16(sb + sbf::kMagic, 0xEF53);
    PutLe32(sb + sbf::kRevision, 1);
    // The words are cleared first because the loop only ORs bits in; bits already in a copied
    // superblock would otherwise survive.
    PutLe32(sb + sbf::kCompat, 0);
    PutLe32(sb + sbf::kIncompat, 0);
    PutLe32(sb + sbf::kRoCompat, 0);
    for (const FeatureMapping& m : kFeatureMappings)
        if (features & m.word) OrLe32(sb + m.offset, m.mask);
    sb[sbf::kLogFlex] = (features & kExtFlexGroups) ? kNewFlexLog : 0;
    PutLe32(sb + sbf::kInodes, inodeCount);
    SetSuperblockBlockCount(blockCount);
    PutLe32(sb + sbf::kFirstData, firstDataBlock);
    // The size is stored as a shift over 1024, so 4096-byte blocks give 2. The fragment size gets
    // the same value, as fragments equal blocks here.
    PutLe32(sb + sbf::kLogBlock, Log2(B / 1024));
    PutLe32(sb + sbf::kLogFrag, Log2(B / 1024));
    PutLe32(sb + sbf::kBlocksPerGroup, blocksPerGroup);
    PutLe32(sb + sbf::kFragsPerGroup, blocksPerGroup);
    PutLe32(sb + sbf::kInodesPerGroup, inodesPerGroup);
    // Inode numbers count from 1 while the code's indexes count from 0. With 10 reserved inodes
    // the first ordinary one is number 11 at index 10, which Format gives to lost+found.
    PutLe32(sb + sbf::kFirstInode, reservedInodes + 1);
    PutLe16(sb + sbf::kInodeSize, uint16_t(inodeSize));
    PutLe16(sb + sbf::kReservedGdt, 0);
    std::memcpy(sb + sbf::kVolumeId, volumeId, 16);
    EncodeVolumeLabel(sb + sbf::kLabel, volumeLabel, 16);
    // One clock reading serves all the fields. The inode builders read it back from the last-check
    // field, so the new inodes carry the same time as the superblock.
    const uint32_t now = GetCurrentTime32();
    PutLe32(sb + sbf::kMountTime, now);
    PutLe32(sb + sbf::kWriteTime, now);
    PutLe32(sb + sbf::kLastCheck, now);
    PutLe16(sb + sbf::kState, 1);
    PutLe16(sb + sbf::kMountCount, 0);
    // Orphan list and journal fields are cleared before the journal is considered, so a copied
    // superblock cannot keep pointing at its former journal. FinishFormat fills the journal backup
    // again.
    PutLe32(sb + sbf::kOrphanHead, 0);
    PutLe32(sb + sbf::kJournalDevice, 0);
    sb[sbf::kJournalBackupType] = 0;
    std::memset(sb + sbf::kJournalBackup, 0, 17 * 4);
    std::memset(sb + sbf::kJournalId, 0, 16);
    PutLe32(sb + sbf::kJournalInode, 0);
    if (GetKind() != 6 && journalInode != 0xFFFFFFFFu) {
        // journalInode is an index with 0xFFFFFFFF for none, whereas the superblock wants a
        // number: index 7 is stored as 8.
        PutLe32(sb + sbf::kJournalInode, journalInode + 1);
        OrLe32(sb + sbf::kCompat, 0x4);
    }
    // A copied superblock keeps the hash flavour its directories were
    // indexed with.
    if (!(GetLe32(sb + sbf::kFlags) & 0x3)) PutLe32(sb + sbf::kFlags, (features & kExtDirIndex) ? 1 : 0);

    descriptors.Reset(size_t(GetDescriptorSize()) * groupCount, GetDescriptorSize());
    std::memset(descriptors.Data(), 0, descriptors.Size());
    for (uint32_t g = 0; g < groupCount; ++g) {
        const uint64_t start = uint64_t(g) * blocksPerGroup + firstDataBlock;
        // The last group may be short: with 100000 blocks, 32768 to a group and first data block
        // 0, group 3 starts at 98304 and has 1696 blocks.
        const uint32_t length = uint32_t(std::min<uint64_t>(blocksPerGroup, blockCount - start));
        // Only the header is deducted so far. These counts must stand before the placement below,
        // since AllocateMetadataBlocks tells from them which groups are still untouched.
        SetGroupFreeBlocks(g, length - GetGroupHeaderBlocks(g));
        SetGroupFreeInodes(g, inodesPerGroup);
    }
    const uint32_t F = GetFlexGroupSize();
    for (uint32_t first = 0; first < groupCount; first += F) {
        const uint32_t end = uint32_t(std::min<uint64_t>(uint64_t(first) + F, groupCount));
        // One cursor runs through all three loops, so a flexible group's block bitmaps come first,
        // then its inode bitmaps, then its inode tables, packed from its first group on. Passing
        // end as the limit makes an allocation fail rather than spill into the next flexible
        // group.
        uint32_t cursor = first * blocksPerGroup + firstDataBlock;
        for (uint32_t g = first; g < end; ++g) SetBlockBitmapBlock(g, AllocateMetadataBlocks(cursor, 1, end));
        for (uint32_t g = first; g < end; ++g) SetInodeBitmapBlock(g, AllocateMetadataBlocks(cursor, 1, end));
        for (uint32_t g = first; g < end; ++g)
            SetInodeTableBlock(g, AllocateMetadataBlocks(cursor, inodeTableBlocks, end));
    }
}

// Takes n adjoining blocks at or after the cursor, returns the first and moves the cursor behind
// the last. The run is recorded only in the free counts, so the caller must store the result and
// keep the cursor. Nothing free may lie before the cursor in its group past the header, because a
// run that leaves the group sets its count to 0.
uint32_t Ext2fsProcessor::AllocateMetadataBlocks(uint32_t& cursor, uint32_t n, uint32_t limit) {
    if (cursor >= blockCount) RESIZER_INTERNAL(2, "out of range");
    if (n == 0) return cursor;
    // A limit of 0 stands for no limit but the end of the file system.
    if (limit == 0) limit = groupCount;
    cursor = std::max(cursor, firstDataBlock);
    auto groupOf = [&](uint64_t block) { return uint32_t((block - firstDataBlock) / blocksPerGroup); };
    auto groupStart = [&](uint32_t g) { return uint64_t(g) * blocksPerGroup + firstDataBlock; };
    auto groupEnd = [&](uint32_t g) { return std::min<uint64_t>(groupStart(g) + blocksPerGroup, blockCount); };
    uint32_t g = groupOf(cursor);
    // A cursor inside the group's header moves behind it; one already past the header stays.
    cursor = uint32_t(std::max<uint64_t>(cursor, groupStart(g) + GetGroupHeaderBlocks(g)));
    for (;;) {
        const uint64_t end = uint64_t(cursor) + n;
        if (end > blockCount) RESIZER_INTERNAL(3, "allocation failed");
        const uint32_t last = groupOf(end - 1);
        if (last >= limit) RESIZER_INTERNAL(4, "allocation failed due to group limitation");
        uint32_t busy = 0xFFFFFFFFu;
        // Each further group the run enters must be entirely free. With 8192 blocks to a group and
        // first data block 0, 200 blocks from 8100 reach group 1; if that has a 3-block header,
        // its count is 8189 and the run restarts at 8195. A short last group also differs from
        // blocksPerGroup and forces a restart.
        for (uint32_t h = g + 1; h <= last; ++h)
            if (GetGroupFreeBlocks(h) != blocksPerGroup) {
                busy = h;
                break;
            }
        if (busy == 0xFFFFFFFFu) break;
        // A group on the way starts with a superblock copy (or holds
        // metadata already): start over after its header, in a group
        // nothing has been taken from yet.
        g = busy;
        cursor = uint32_t(groupStart(g) + GetGroupHeaderBlocks(g));
        if (groupEnd(g) != uint64_t(cursor) + GetGroupFreeBlocks(g))
            RESIZER_INTERNAL(5, "allcation attempt on non-empty group");
    }
    const uint32_t first = cursor;
    const uint32_t last = groupOf(uint64_t(first) + n - 1);
    // Groups the run leaves behind are full to their end. The last group loses just the part
    // inside it: 200 blocks from 8100, with groups of 8192 and a free group 1, take 108 there. A
    // run within one group takes all n.
    for (uint32_t h = g; h < last; ++h) SetGroupFreeBlocks(h, 0);
    const uint64_t taken = uint64_t(first) + n - std::max<uint64_t>(first, groupStart(last));
    TakeGroupFreeBlocks(last, uint32_t(taken));
    cursor = first + n;
    return first;
}

// Tries to leave the source's inode tables and bitmaps where they are, so that the new layout can
// share their places. The descriptors must already hold a complete layout: on failure that layout
// is left or put back, and on success places and free counts both describe the new one.
bool Ext2fsProcessor::KeepGroupPlaces(const Ext2fsProcessor& source) {
    const Ext2fsProcessor& S = source;
    // A source place only carries over when block size, group borders and table length are the
    // same in both layouts.
    if (S.BlockBytes() != BlockBytes() || S.blocksPerGroup != blocksPerGroup ||
        S.firstDataBlock != firstDataBlock || S.inodeTableBlocks != inodeTableBlocks || S.groupCount == 0)
        return false;
    const uint32_t kept = std::min(S.groupCount, groupCount);
    const uint32_t F = GetFlexGroupSize();
    // The steps below overwrite both counts and places, so a failure halfway needs the whole table
    // back.
    const std::vector<uint8_t> saved(descriptors.Data(), descriptors.Data() + descriptors.Size());
    auto groupStart = [&](uint64_t g) { return g * blocksPerGroup + firstDataBlock; };
    auto groupOf = [&](uint64_t b) { return uint32_t((b - firstDataBlock) / blocksPerGroup); };
    for (uint32_t g = 0; g < groupCount; ++g) {
        const uint64_t length = std::min<uint64_t>(blocksPerGroup, blockCount - groupStart(g));
        // Counts restart with only the headers deducted, which undoes what the earlier placement
        // took.
        SetGroupFreeBlocks(g, uint32_t(length) - GetGroupHeaderBlocks(g));
    }
    ChunkedBitmap taken;
    taken.Resize(blockCount);
    // n blocks from b on for group g: inside g's flexible group (an inode
    // table ends before that group's end, as the layout check wants), off
    // every header and every place taken before; taken from the free
    // counts of the groups they lie in.
    auto place = [&](uint32_t g, uint64_t b, uint32_t n, bool table) {
        // With flexible groups of 16, group 18 may use blocks of groups 16 to 31.
        const uint64_t first = g - g % F;
        const uint64_t lo = groupStart(first), hi = std::min<uint64_t>(groupStart(first + F), blockCount);
        if (b < lo || b + n > hi || (table && b + n == hi)) return false;
        for (uint64_t x = b; x < b + n; ++x) {
            const uint32_t h = groupOf(x);
            if (x - groupStart(h) < GetGroupHeaderBlocks(h) || taken.Test(uint32_t(x))) return false;
        }
        // Marks and counts change only after every block has passed, so a refused place leaves no
        // trace and the caller can try another.
        taken.SetRange(uint32_t(b), uint32_t(b + n), true);
        for (uint64_t x = b; x < b + n;) {
            const uint32_t h = groupOf(x);
            // The run is split at group borders, as each group keeps its own free count.
            const uint64_t upTo = std::min<uint64_t>(b + n, groupStart(uint64_t(h) + 1));
            TakeGroupFreeBlocks(h, uint32_t(upTo - x));
            x = upTo;
        }
        return true;
    };
    // A bitmap whose place this layout's larger header takes goes to a
    // block of its flexible group the source uses for nothing (the source
    // does not read it, the checker of neither layout misses it).
    auto placeElsewhere = [&](uint32_t g, uint32_t& block) {
        // Choosing a block by what the source leaves unused has a meaning only when both file
        // systems occupy the same area of the same disk.
        if (disk != S.disk || startSector != S.startSector) return false;
        const uint64_t first = g - g % F;
        const uint64_t lo = groupStart(first), hi = std::min<uint64_t>(groupStart(first + F), blockCount);
        for (uint64_t x = lo; x < hi; ++x) {
            // Blocks past the source's end cannot be in its use; testing the range first also
            // keeps the two lookups within the source's size.
            if (x < S.blockCount && (S.usedBlockPair.IsSet(uint32_t(x)) || S.IsMetadataBlock(uint32_t(x)))) continue;
            if (place(g, x, 1, false)) {
                block = uint32_t(x);
                return true;
            }
        }
        return false;
    };
    bool fits = true;
    for (uint32_t g = 0; fits && g < kept; ++g) {
        uint32_t blocks = S.GetBlockBitmapBlock(g), inodes = S.GetInodeBitmapBlock(g);
        const uint32_t table = S.GetInodeTableBlock(g);
        // The table first: it is what must keep its place.
        fits = place(g, table, inodeTableBlocks, true) && (place(g, blocks, 1, false) || placeElsewhere(g, blocks)) &&
               (place(g, inodes, 1, false) || placeElsewhere(g, inodes));
        if (!fits) break;
        SetBlockBitmapBlock(g, blocks);
        SetInodeBitmapBlock(g, inodes);
        SetInodeTableBlock(g, table);
    }
    for (uint32_t first = 0; fits && first < groupCount; first += F) {
        const uint32_t end = uint32_t(std::min<uint64_t>(uint64_t(first) + F, groupCount));
        // With 20 kept groups, 40 in all and flexible groups of 16, groups 0-15 are done, 20-31
        // are placed one by one below, and 32-39 follow the normal placement.
        if (end <= kept) continue;
        if (first >= kept) {
            // A flexible group of new groups only: the placement rule.
            uint32_t cursor = uint32_t(groupStart(first));
            // These allocations leave no marks in taken. None are needed, since place never goes
            // beyond the flexible group it was asked for.
            for (uint32_t g = first; g < end; ++g) SetBlockBitmapBlock(g, AllocateMetadataBlocks(cursor, 1, end));
            for (uint32_t g = first; g < end; ++g) SetInodeBitmapBlock(g, AllocateMetadataBlocks(cursor, 1, end));
            for (uint32_t g = first; g < end; ++g)
                SetInodeTableBlock(g, AllocateMetadataBlocks(cursor, inodeTableBlocks, end));
            continue;
        }
        // New groups of a flexible group the source has part of: each in
        // its own group, after its header, where nothing of the source lies.
        for (uint32_t g = kept; fits && g < end; ++g) {
            const uint64_t at = groupStart(g) + GetGroupHeaderBlocks(g);
            // place alone would accept blocks anywhere in the flexible group; the sum keeps both
            // bitmaps and the table inside group g itself.
            fits = at + inodeTableBlocks + 2 <= std::min<uint64_t>(groupStart(uint64_t(g) + 1), blockCount) &&
                   place(g, at, 1, false) && place(g, at + 1, 1, false) && place(g, at + 2, inodeTableBlocks, true);
            if (!fits) break;
            SetBlockBitmapBlock(g, uint32_t(at));
            SetInodeBitmapBlock(g, uint32_t(at + 1));
            SetInodeTableBlock(g, uint32_t(at + 2));
        }
    }
    if (!fits) std::memcpy(descriptors.Data(), saved.data(), saved.size());
    return fits;
}

// Fills out with n free blocks in ascending order, not necessarily adjoining, and moves the cursor
// behind the last. Apart from the free counts, the cursor is the only record of what was taken, so
// successive calls must pass the same one on.
void Ext2fsProcessor::AllocateFreeBlocks(uint32_t& cursor, uint32_t* out, uint32_t n) {
    if (cursor >= blockCount) RESIZER_INTERNAL(6, "invalid start position");
    cursor = std::max(cursor, firstDataBlock);
    if (n == 0) return;
    SectorBuffer bitmap(BlockBytes(), 8);
    uint32_t taken = 0;
    for (uint32_t g = (cursor - firstDataBlock) / blocksPerGroup; g < groupCount; ++g) {
        const uint32_t start = g * blocksPerGroup + firstDataBlock;
        const uint32_t length = std::min(blocksPerGroup, blockCount - start);
        BuildFreshGroupBitmap(g, bitmap.Data());
        // Only the cursor's own group starts midway: cursor 9000 in a group starting at 8192
        // begins at bit 808, later groups at 0.
        uint32_t from = cursor > start ? cursor - start : 0;
        while (taken < n && from < length) {
            const uint32_t k = FindNthClearBit(bitmap.Data(), from, length, 0);
            if (k >= length) break;
            out[taken++] = start + k;
            TakeGroupFreeBlocks(g, 1);
            from = k + 1;
        }
        if (taken == n) {
            cursor = out[n - 1] + 1;
            return;
        }
    }
    RESIZER_INTERNAL(7, "unable to allocate blocks");
}

// journalBlockList must hold the journalSize data blocks first and the mapping blocks behind them,
// journalBlocks entries in all. The inode is a regular file with mode 0600 and a single link.
void Ext2fsProcessor::BuildJournalInode(uint8_t* inode) {
    if (journalBlockList.empty()) RESIZER_INTERNAL(8, "journal block list is not initialized");
    const uint32_t B = BlockBytes();
    std::memset(inode, 0, inodeSize);
    const uint32_t now = GetLe32(superblock.get() + sbf::kLastCheck);
    PutLe16(inode + 0x00, 0x8180);
    // The byte size is split over two words: 1048576 blocks of 4096 bytes are exactly 4 GiB,
    // stored as low 0 and high 1.
    PutLe32(inode + 0x04, uint32_t(uint64_t(journalSize) * B));
    PutLe32(inode + 0x6C, uint32_t((uint64_t(journalSize) * B) >> 32));
    for (uint32_t at : {0x08u, 0x0Cu, 0x10u}) PutLe32(inode + at, now);
    PutLe16(inode + 0x1A, 1);
    // Counted in 512-byte units and including the mapping blocks: 1025 blocks of 4096 bytes give
    // 8200.
    PutLe32(inode + 0x1C, B / 512 * journalBlocks);
    if (features & kExtExtents) PutLe32(inode + 0x20, 0x80000);
    BlockRunMap map;
    BlockRunMap::FromBlockList(journalBlockList.data(), journalSize, map);
    BuildIndirects(inode, map, journalBlockList.data() + journalSize, journalBlocks - journalSize, true);
}

// Lays out a one-block directory whose record lengths add up to the block size, as a reader steps
// from entry to entry by them.
void Ext2fsProcessor::BuildFormatDirectoryBlock(uint8_t* block, bool root) const {
    const uint32_t B = BlockBytes();
    const uint8_t type = (features & kExtFileType) ? 2 : 0;
    const uint32_t lostFound = reservedInodes + 1;
    std::memset(block, 0, B);
    auto entry = [&](uint32_t at, uint32_t inode, uint32_t length, const char* name) {
        const size_t nameLength = std::strlen(name);
        PutLe32(block + at, inode);
        PutLe16(block + at + 4, uint16_t(length));
        block[at + 6] = uint8_t(nameLength);
        // Entries carry type 2, directory, only when the file system records types; the unused
        // closing entry has type 0 in either case.
        block[at + 7] = inode ? type : 0;
        std::memcpy(block + at + 8, name, nameLength);
    };
    entry(0, root ? 2 : lostFound, 12, ".");
    entry(12, 2, 12, "..");
    if (root) {
        entry(24, lostFound, 20, "lost+found");
        // An entry with inode 0 spans the rest of the block. With 4096-byte blocks the root's
        // records start at 0, 12, 24 and 44, and the last is 4052 long.
        entry(44, 0, B - 44, "");
    } else {
        entry(24, 0, B - 24, "");
    }
}

// Leaves mode and link count to the caller, since the root and lost+found differ in both. The one
// block is entered as a direct pointer and no extent flag is set, whatever the features.
void Ext2fsProcessor::BuildFormatDirectoryInode(uint8_t* inode, uint32_t block) const {
    const uint32_t B = BlockBytes();
    std::memset(inode, 0, inodeSize);
    PutLe32(inode + 0x04, B);
    const uint32_t now = GetLe32(superblock.get() + sbf::kLastCheck);
    for (uint32_t at : {0x08u, 0x0Cu, 0x10u}) PutLe32(inode + at, now);
    PutLe32(inode + 0x1C, B / 512);
    PutLe32(inode + 0x28, block);
}

// Blocks and inodes are all taken before anything is written, because the bitmaps, the descriptors
// and the expected amount of writing depend on the final counts.
void Ext2fsProcessor::Format() {
    const uint32_t B = BlockBytes();
    const uint32_t S = sectorsPerBlock;
    superblock.reset(new uint8_t[1024]());
    InitSuperblock();
    uint8_t* sb = superblock.get();
    PutLe32(sb + sbf::kCreator, 0);
    PutLe16(sb + sbf::kMaxMountCount, 20);
    PutLe16(sb + sbf::kErrors, 1);
    PutLe32(sb + sbf::kCheckInterval, 15552000);
    // One twentieth, 5 percent, of the data and free blocks is reserved.
    SetSuperblockReservedBlocks(uint32_t((uint64_t(usedDataBlocks) + freeBlocks) / 20));
    sb[sbf::kHashVersion] = 1;
    // The directory hash seed comes from the system's random source, or from the fallback
    // generator if that fails.
    if (!Common::GenerateRandomBytes(sb + sbf::kHashSeed, 16, false))
        Common::FillFallbackRandom(sb + sbf::kHashSeed, 16);
    PutLe32(sb + sbf::kCreationTime, GetLe32(sb + sbf::kWriteTime));
    // The allocator raises 0 to the first data block. From then on the cursor marks the end of the
    // blocks taken for data.
    uint32_t cursor = 0;
    minimumBlockCount = 0;

    // The journal's data blocks first, then its mapping blocks after them.
    if (journalSize) {
        std::vector<uint32_t> data(journalSize);
        AllocateFreeBlocks(cursor, data.data(), journalSize);
        // How many mapping blocks are needed depends on how scattered the data blocks are, so it
        // is known only now. With 1024 data blocks, 1030 planned and 1025 needed, 5 blocks go back
        // to the free count and one mapping block is taken.
        const uint32_t need = GetBlockListBlocks(data.data(), journalSize);
        if (journalBlocks < need) RESIZER_INTERNAL(9, "journal size was incorrectly calculated");
        const uint32_t surplus = journalBlocks - need;
        usedDataBlocks -= surplus;
        freeBlocks += surplus;
        journalBlocks = need;
        journalBlockList = std::move(data);
        journalBlockList.resize(need);
        if (need > journalSize) AllocateFreeBlocks(cursor, journalBlockList.data() + journalSize, need - journalSize);
    }
    uint32_t directoryBlocks[2];
    AllocateFreeBlocks(cursor, directoryBlocks, 2);

    // Indexes 1, 7 and reservedInodes are the root, the journal and lost+found. They can fall in
    // different groups: with 8 inodes to a group and 10 reserved, lost+found is in group 1 and the
    // others in group 0.
    const uint32_t rootGroup = 1 / inodesPerGroup, lostFoundGroup = reservedInodes / inodesPerGroup;
    const uint32_t journalGroup = journalSize ? 7 / inodesPerGroup : 0xFFFFFFFFu;
    // The bound is inclusive, so lost+found is counted along with the reserved inodes.
    for (uint32_t i = 0; i <= reservedInodes; ++i) TakeGroupFreeInodes(i / inodesPerGroup, 1);
    SetGroupUsedDirectories(rootGroup, GetGroupUsedDirectories(rootGroup) + 1);
    SetGroupUsedDirectories(lostFoundGroup, GetGroupUsedDirectories(lostFoundGroup) + 1);
    UpdateGroupChecksums();

    // Every block that is not free gets written, except the bitmaps and inode tables of
    // uninitialised groups, which the group loop skips.
    uint64_t expected = uint64_t(blockCount) - freeBlocks;
    for (uint32_t g = 0; g < groupCount; ++g) {
        if (IsBlockBitmapUninitialised(g)) expected -= 1;
        if (IsInodeBitmapUninitialised(g)) expected -= uint64_t(inodeTableBlocks) + 1;
    }
    expectedSectors = expected * S;
    progress.Start(expectedSectors, sectorSize);

    SectorBuffer buffer(kChunkBytes, sectorSize);
    uint8_t* work = buffer.Data();
    BuildFormatDirectoryBlock(work, true);
    BuildFormatDirectoryBlock(work + B, false);
    WriteBlocks(directoryBlocks, 2, work);

    FreeBlockCounter counter(blockCount - firstDataBlock, freeBlocks, blocksPerGroup);
    const uint64_t tableBytes = uint64_t(inodeTableBlocks) * B;
    for (uint32_t g = 0; g < groupCount; ++g) {
        const uint32_t start = g * blocksPerGroup + firstDataBlock;
        BuildFreshGroupBitmap(g, work);
        // The allocator took each free block it passed, so all blocks below the cursor are in use.
        // With cursor 9000, groups of 8192 and first data block 0, group 0 is filled and group 1
        // gets 808 bits.
        if (start < cursor) SetBits(work, 0, std::min(cursor - start, blocksPerGroup));
        counter.Add(work);
        if (!IsBlockBitmapUninitialised(g)) WriteSectors(uint64_t(GetBlockBitmapBlock(g)) * S, S, work);

        std::memset(work, 0xFF, B);
        // Used inodes sit at the front of the numbering, and the maximum stops the difference
        // going below 0: with 11 used and 8192 to a group, group 0 has 11 and group 1 has 0. Bits
        // past inodesPerGroup stay set as padding.
        const uint64_t used = std::max<uint64_t>(uint64_t(inodeCount) - freeInodes, uint64_t(g) * inodesPerGroup) -
                              uint64_t(g) * inodesPerGroup;
        if (used < inodesPerGroup) ClearBits(work, uint32_t(used), inodesPerGroup);
        const bool inodesUninitialised = IsInodeBitmapUninitialised(g);
        if (!inodesUninitialised) WriteSectors(uint64_t(GetInodeBitmapBlock(g)) * S, S, work);

        const uint32_t firstBytes = uint32_t(std::min<uint64_t>(tableBytes, kChunkBytes));
        std::memset(work, 0, firstBytes);
        bool special = false;
        if (g == rootGroup) {
            uint8_t* inode = work + size_t(1 % inodesPerGroup) * inodeSize;
            BuildFormatDirectoryInode(inode, directoryBlocks[0]);
            PutLe16(inode + 0x00, 0x41ED);
            // Three links: the root's own "." and "..", and the ".." of lost+found. The mode is
            // 0755.
            PutLe16(inode + 0x1A, 3);
            special = true;
        }
        if (g == journalGroup) {
            BuildJournalInode(work + size_t(7 % inodesPerGroup) * inodeSize);
            special = true;
        }
        if (g == lostFoundGroup) {
            uint8_t* inode = work + size_t(reservedInodes % inodesPerGroup) * inodeSize;
            BuildFormatDirectoryInode(inode, directoryBlocks[1]);
            PutLe16(inode + 0x00, 0x41C0);
            // Two links: the name in the root and its own ".". The mode is 0700.
            PutLe16(inode + 0x1A, 2);
            special = true;
            // The cursor becomes minimumBlockCount after the loop, so it must also cover this
            // group's inode table.
            cursor = std::max(cursor, GetInodeTableBlock(g) + inodeTableBlocks);
        }
        const uint64_t table = uint64_t(GetInodeTableBlock(g)) * S;
        uint64_t done = 0;
        if (special) {
            WriteSectors(table, firstBytes / sectorSize, work);
            done = firstBytes;
            // The buffer still holds the special inodes; without clearing it they would be
            // repeated in every later piece of the table.
            std::memset(work, 0, firstBytes);
        }
        // An uninitialised group's table stays unwritten unless it holds one of the special
        // inodes. A 2 MiB table takes 18 pieces, the last of 8192 bytes.
        if (!inodesUninitialised || special) {
            for (; done < tableBytes; done += kChunkBytes) {
                const uint32_t bytes = uint32_t(std::min<uint64_t>(tableBytes - done, kChunkBytes));
                WriteSectors(table + done / sectorSize, bytes / sectorSize, work);
            }
        }
        progress.Advance(writtenSectors);
    }
    minimumSectors = (uint64_t(firstDataBlock) + counter.Check()) * S;
    minimumBlockCount = cursor;
    FinishFormat();
}

// Completes the superblock and writes what must come last. Without a journalInodeBlock it reads
// the journal's inode back from the disk, so the inode tables must have been written before.
void Ext2fsProcessor::FinishFormat(const uint8_t* journalInodeBlock) {
    const uint32_t B = BlockBytes();
    const uint32_t S = sectorsPerBlock;
    uint8_t* sb = superblock.get();
    if (journalSize) {
        SectorBuffer block(B, sectorSize);
        if (journalInodeBlock) std::memcpy(block.Data(), journalInodeBlock, B);
        else ReadBlockRun(GetInodeTableBlockOf(journalInode), 1, block.Data());
        uint8_t* inode = block.Data() + size_t(journalInode % inodesPerBlock) * inodeSize;
        sb[sbf::kJournalBackupType] = 1;
        // The 60 bytes are the inode's block map, kept in the superblock so that the journal can
        // still be found if its inode is damaged.
        std::memcpy(sb + sbf::kJournalBackup, inode + 0x28, 60);
        PutLe32(sb + sbf::kJournalBackup + 60, 0);
        PutLe32(sb + sbf::kJournalBackup + 64, GetLe32(inode + 0x04));
        // An empty list means there are no journal blocks to initialise, and only the backup is
        // refreshed.
        if (!journalBlockList.empty()) {
            BlockRunMap map;
            BlockRunMap::FromBlockList(journalBlockList.data(), journalSize, map);
            BuildIndirects(inode, map, journalBlockList.data() + journalSize, journalBlocks - journalSize, false);
            SectorBuffer chunks(kChunkBytes, sectorSize);
            uint8_t* j = chunks.Data();
            // Block 0 of the journal is its own superblock: magic, type 4 (version 2), block size,
            // length, first log block 1 and first sequence number 1.
            PutJournal32(j + 0x00, 0xC03B3998);
            PutJournal32(j + 0x04, 4);
            PutJournal32(j + 0x0C, B);
            PutJournal32(j + 0x10, journalSize);
            PutJournal32(j + 0x14, 1);
            PutJournal32(j + 0x18, 1);
            std::memcpy(j + 0x30, volumeId, 16);
            PutJournal32(j + 0x40, 1);
            WriteSectors(uint64_t(journalBlockList[0]) * S, S, j);
            // The journal superblock must not be repeated in the blocks that follow, which are
            // written from the same buffer.
            std::memset(j, 0, B);
            const uint32_t perChunk = std::max(kChunkBytes / B, 1u);
            for (uint32_t i = 1; i < journalSize; i += perChunk) {
                const uint32_t n = std::min(perChunk, journalSize - i);
                WriteBlocks(journalBlockList.data() + i, n, j);
            }
            journalBlockList.clear();
            journalBlockList.shrink_to_fit();
        }
    }
    std::memset(sb + sbf::kJournalId, 0, 16);
    SetSuperblockFreeBlocks(freeBlocks);
    PutLe32(sb + sbf::kFreeInodes, freeInodes);

    // The header: block 0 (boot area), the superblock at byte 1024 and the
    // descriptor table from the block after the superblock's.
    UpdateGroupChecksums();
    // With 1024-byte blocks the boot area is block 0, the superblock block 1 and the descriptors
    // start at block 2; when the first data block is 0, the first two share block 0 and the
    // descriptors start at block 1.
    const uint32_t headerBlocks = firstDataBlock + 1 + descriptorBlocks;
    SectorBuffer header(size_t(headerBlocks) * B, sectorSize);
    uint8_t* h = header.Data();
    if (bootBlock) std::memcpy(h, bootBlock.get(), 1024);
    PutLe16(sb + sbf::kGroupOfCopy, 0);
    std::memcpy(h + 1024, sb, 1024);
    std::memcpy(h + size_t(firstDataBlock + 1) * B, descriptors.Data(), descriptors.Size());

    // The copies are written before the primary superblock, so that a
    // failure on the way leaves no primary superblock describing a file
    // system that was only partly written.  A copy is the header from the
    // superblock's block on, the superblock at the block's start: written
    // from the header itself (its first 2 KiB kept aside meanwhile when
    // the superblock shares block 0 with the boot area).
    uint8_t* c = h + size_t(firstDataBlock) * B;
    uint8_t front[2048];
    if (firstDataBlock == 0) {
        std::memcpy(front, h, sizeof front);
        std::memcpy(c, sb, 1024);
        // In block 0 this range held the primary superblock, which has no place in a copy.
        std::memset(c + 1024, 0, 1024);
    }
    for (uint32_t g = 1; g < groupCount; ++g) {
        if (!HasSuperblockCopy(g)) continue;
        PutLe16(c + sbf::kGroupOfCopy, uint16_t(g));
        WriteSectors((uint64_t(g) * blocksPerGroup + firstDataBlock) * S, (descriptorBlocks + 1) * S, c);
        progress.Advance(writtenSectors);
    }
    if (firstDataBlock == 0) std::memcpy(h, front, sizeof front);
    // When the first data block is 1, c points at the primary superblock itself, and the loop has
    // left the last copy's group number in it.
    PutLe16(h + 1024 + sbf::kGroupOfCopy, 0);
    WriteSectors(0, headerBlocks * S, h);
    progress.Advance(writtenSectors);
    CheckCopiedSectors();
}

}  // namespace resizer
