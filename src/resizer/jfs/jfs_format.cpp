// Formats a volume as JFS, touching its metadata area and journal but not the data blocks. Format
// drives the rest and needs the positions that CalculateParameters sets. The log goes first,
// because the id made there belongs in the superblock. The block map is built whole in memory,
// bitmaps before summary trees, since the trees are derived from the bitmaps. The superblocks go
// out last, when the structures they point to have been written.
#define WZT_SOURCE_ID 0x00F70304
// A new, empty JFS aggregate on the layout the processor computed: the
// inline journal, the aggregate inode tables and maps in two copies, the
// fileset's first inode extent with the root directory, the fileset inode
// map, the block map with its summary trees, and the two superblocks.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/guid.h"
#include "resizer/jfs/jfs.h"
#include "resizer/jfs/jfs_layout.h"

namespace resizer {

namespace {

constexpr uint32_t kJfsNoLink = 0xFFFFFFFFu;

// Rounds down and gives 0 for 0 as well as 1, so callers pass powers of two: 4096 gives 12.
uint32_t JfsLog2(uint32_t v) {
    uint32_t n = 0;
    while (v > 1) v >>= 1, ++n;
    return n;
}

// The largest k of 3..0 such that an aligned run of 2^k bits of a map byte
// (bit 7 the first block) is all free; -1 for a full byte.
int8_t BuddyOfByte(uint8_t v) {
    // Larger runs are tried first, so the first hit is the answer. For 0x0F the run of 8 fails,
    // then the upper four bits are clear: 2.
    for (int k = 3; k >= 0; --k) {
        const uint32_t run = 1u << k;
        const uint32_t mask = (1u << run) - 1;
        for (uint32_t at = 0; at < 8; at += run)
            if (((v >> (8 - at - run)) & mask) == 0) return int8_t(k);
    }
    return -1;
}

// Log2 of the largest aligned free run in a word's 32 blocks: 5 for the whole word, 4 for a free
// half, otherwise the best byte. 0xFFFF00FF gives 3, a full word -1.
int8_t DmapLeaf(uint32_t word) {
    if (word == 0) return 5;
    if ((word & 0xFFFF) == 0 || (word >> 16) == 0) return 4;
    int8_t best = -1;
    for (int b = 0; b < 4; ++b) best = std::max(best, BuddyOfByte(uint8_t(word >> (24 - 8 * b))));
    return best;
}

// The page of dmap k in the block map file.
uint64_t DmapPage(uint64_t k) { return 4 + k + k / 1024; }

uint8_t* DmapAt(std::vector<uint8_t>& map, uint64_t page) { return map.data() + page * jfs::kPageBytes; }

// Marks blocks from..to-1 as used in both bitmaps of a dmap. Block 33 is word 1, mask 0x40000000.
// The free count at byte 4 is left to the caller.
void SetMapBits(uint8_t* dmap, uint32_t from, uint32_t to) {
    for (uint32_t b = from; b < to; ++b)
        for (uint32_t base : {2048u, 3072u}) {
            uint8_t* word = dmap + base + 4 * (b / 32);
            PutLe32(word, GetLe32(word) | (0x80000000u >> (b % 32)));
        }
}

}  // namespace

// Turns raw leaves into a buddy tree in place and returns the root, the log2 of the largest free
// run or -1. The leaf count must be a power of four, so that (leaves - 1) / 3 inner nodes precede
// the leaves: 85 for 256. budmin is the value of a wholly free leaf.
int8_t JFSProcessor::InitSummaryTree(int8_t* tree, uint32_t leaves, uint32_t budmin) {
    const uint32_t base = (leaves - 1) / 3;
    const uint32_t levels = JfsLog2(leaves);
    // Each pass joins buddies twice as large as the last. 256 free leaves of value 5 end as 13 in
    // the first leaf, for 8192 blocks, and -1 in the others.
    for (uint32_t l = 0, s = 1; l < levels; ++l, s <<= 1) {
        const int8_t value = int8_t(budmin + l);
        for (uint32_t i = 0; i + s < leaves; i += 2 * s)
            if (tree[base + i] == value && tree[base + i + s] == value) {
                tree[base + i] = int8_t(value + 1);
                // The left leaf now speaks for the pair; a value kept here would offer the same
                // blocks twice.
                tree[base + i + s] = -1;
            }
    }
    // Children have higher indexes than their parent, so counting down finds them already filled.
    for (uint32_t p = base; p-- > 0;)
        tree[p] = std::max({tree[4 * p + 1], tree[4 * p + 2], tree[4 * p + 3], tree[4 * p + 4]});
    return tree[0];
}

// Builds one inode in an extent buffer, without writing to disk. Kinds 1 and 2 describe one run of
// size bytes at dataByte; kind 3 is an empty extent tree and ignores dataByte. The slot is cleared
// first, so callers must patch it afterwards.
void JFSProcessor::InitInode(uint8_t* extent, uint32_t fileset, uint32_t number, uint64_t dataByte,
                             uint64_t extentByte, uint64_t size, uint32_t mode, uint32_t kind, uint32_t stamp) {
    const uint32_t blockBytes = BlockBytes();
    uint8_t* inode = extent + size_t(number % jfs::kInodesPerExtent) * jfs::kInodeBytes;
    std::memset(inode, 0, jfs::kInodeBytes);
    PutLe32(inode + 0, stamp);
    PutLe32(inode + 4, fileset);
    PutLe32(inode + 8, number);
    PutLe32(inode + 12, 1);
    jfs::Pxd own;
    own.Set(jfs::kExtentBytes / blockBytes, extentByte / blockBytes);
    std::memcpy(inode + 16, &own, sizeof own);
    PutLe64(inode + 24, size);
    PutLe64(inode + 32, size / blockBytes);
    PutLe32(inode + 40, 1);
    PutLe32(inode + 52, mode);
    const uint32_t now = GetCurrentTime32();
    for (size_t at : {56, 64, 72, 80}) PutLe32(inode + at, now);
    PutLe32(inode + 120, 2);
    switch (kind) {
    case 0:
        inode[240] = 0x40;
        inode[248] = 0, inode[249] = 1, inode[250] = 0;
        break;
    case 1:
    case 2: {
        inode[240] = 0x83;
        // The tree's header takes entries 0 and 1, so a next index of 3 means one entry, and 2 in
        // the empty case below means none.
        PutLe16(inode + 242, 3);
        PutLe16(inode + 244, jfs::kXtreeRootSlots);
        jfs::Pxd data;
        data.Set(uint32_t(size / blockBytes), dataByte / blockBytes);
        std::memcpy(inode + 264, &data, sizeof data);
        break;
    }
    case 3:
        inode[240] = 0x83;
        PutLe16(inode + 242, 2);
        PutLe16(inode + 244, jfs::kXtreeRootSlots);
        break;
    default: RESIZER_INTERNAL(1, "unrecognized inode data type");
    }
}

// Writes the control page and first allocation page of an inode map with a single inode extent.
// used must equal the number of bits set in the map chosen below, 6 for the aggregate and 4 for
// the fileset, or the free counts contradict the bitmap.
void JFSProcessor::WriteInodeMap(uint32_t fileset, uint64_t mapByte, uint64_t extentByte, uint32_t used) {
    const uint32_t blockBytes = BlockBytes();
    const uint32_t extentBlocks = jfs::kExtentBytes / blockBytes;
    const uint64_t extentBlock = extentByte / blockBytes;
    const uint64_t group = extentBlock / agSize;
    // The upper half of the control page holds 128 entries of 16 bytes, so a later group could not
    // be listed.
    if (group > 127) RESIZER_INTERNAL(2, "inode table location invalid");
    SectorBuffer pages(2 * jfs::kPageBytes, sectorSize);
    std::memset(pages.Data(), 0, pages.Size());
    uint8_t* control = pages.Data();
    PutLe32(control + 0, kJfsNoLink);
    PutLe32(control + 4, 1);
    PutLe32(control + 8, jfs::kInodesPerExtent);
    PutLe32(control + 12, jfs::kInodesPerExtent - used);
    PutLe32(control + 16, extentBlocks);
    PutLe32(control + 20, JfsLog2(extentBlocks));
    for (uint32_t g = 0; g < 128; ++g) {
        uint8_t* entry = control + 2048 + 16 * g;
        const bool holds = g == group;
        PutLe32(entry + 0, holds ? 0 : kJfsNoLink);
        PutLe32(entry + 4, holds ? 0 : kJfsNoLink);
        PutLe32(entry + 8, holds ? jfs::kInodesPerExtent : 0);
        PutLe32(entry + 12, holds ? jfs::kInodesPerExtent - used : 0);
    }
    uint8_t* iag = pages.Data() + jfs::kPageBytes;
    // Masking works because agSize is a power of two: with groups of 8192, block 9000 belongs to
    // the group starting at 8192.
    PutLe64(iag + 0, extentBlock & ~uint64_t(agSize - 1));
    for (size_t at = 12; at <= 28; at += 4) PutLe32(iag + at, kJfsNoLink);
    // Extent 0 has an address and free inodes; the other 127 have neither.
    PutLe32(iag + 32, 0x7FFFFFFFu);
    for (size_t w = 1; w < 4; ++w) PutLe32(iag + 32 + 4 * w, kJfsNoLink);
    PutLe32(iag + 48, 0x80000000u);
    PutLe32(iag + 64, jfs::kInodesPerExtent - used);
    PutLe32(iag + 68, 127);
    // The highest bit is inode 0: 0xF8008000 marks inodes 0 to 4 and 16, 0xF0000000 marks 0 to 3.
    const uint32_t map = fileset == jfs::kAggregateFileset ? 0xF8008000u : 0xF0000000u;
    PutLe32(iag + 2048, map);
    PutLe32(iag + 2560, map);
    jfs::Pxd extent;
    extent.Set(extentBlocks, extentBlock);
    std::memcpy(iag + 3072, &extent, sizeof extent);
    WriteSectors(mapByte / sectorSize, 2 * pageSectors, pages.Data());
}

// The two copies differ: inode 1 describes the map of its own copy, and the inodes built here
// carry their own extent's address. Inodes 2 and 16 point to the same block map and fileset map in
// both.
void JFSProcessor::WriteAggregateInodeTables(uint32_t stamp) {
    const uint32_t blockBytes = BlockBytes();
    const uint64_t fixedByte = uint64_t(fixedExtentBlock) * blockBytes;
    // The second map takes 8192 bytes and the second table 16384, so they end exactly where the
    // fileset extent begins.
    const uint64_t maps[2] = {jfs::kAggregateInodeMapByte, fixedByte - 24576};
    const uint64_t tables[2] = {jfs::kAggregateInodeTableByte, fixedByte - 16384};
    WriteInodeMap(jfs::kAggregateFileset, maps[0], tables[0], 6);
    WriteInodeMap(jfs::kAggregateFileset, maps[1], tables[1], 6);
    SectorBuffer extent(jfs::kExtentBytes, sectorSize);
    const uint64_t mapPages = jfs::BlockMapPages(blockCount);
    for (int copy = 0; copy < 2; ++copy) {
        uint8_t* e = extent.Data();
        std::memset(e, 0, jfs::kExtentBytes);
        const uint64_t table = tables[copy];
        InitInode(e, jfs::kAggregateFileset, 1, maps[copy], table, 8192, jfs::kModeMetaFile, 1, stamp);
        InitInode(e, jfs::kAggregateFileset, 2, jfs::kBlockMapByte, table, mapPages * jfs::kPageBytes,
                  jfs::kModeMetaFile, 1, stamp);
        InitInode(e, jfs::kAggregateFileset, 3, 0, table, 0, jfs::kModeMetaFile, 3, stamp);
        InitInode(e, jfs::kAggregateFileset, 4, 0, table, 0, 0x38000, 3, stamp);
        InitInode(e, jfs::kAggregateFileset, 16, fixedByte + 16384, table, 8192, jfs::kModeMetaFile, 1, stamp);
        // Inode 0 is marked used but not built, so it gets just a link count. The two patches
        // below must follow InitInode, which clears the slot.
        PutLe32(e + 40, 1);
        PutLe32(e + 1 * jfs::kInodeBytes + 132, 1);
        PutLe32(e + 16 * jfs::kInodeBytes + 132, 1);
        WriteSectors(table / sectorSize, jfs::kExtentBytes / sectorSize, e);
    }
}

void JFSProcessor::BuildSuperblock(uint8_t* page, uint32_t stamp, const uint8_t* journalId) {
    const uint32_t blockBytes = BlockBytes();
    std::memset(page, 0, jfs::kPageBytes);
    jfs::Superblock sb{};
    sb.magic = jfs::kMagic;
    sb.version = 1;
    sb.size = uint64_t(blockCount) * sectorsPerBlock;
    sb.blockSize = blockBytes;
    sb.blockLog = uint16_t(JfsLog2(blockBytes));
    sb.blockFactorLog = uint16_t(JfsLog2(sectorsPerBlock));
    sb.physicalBlockSize = sectorSize;
    sb.physicalBlockLog = uint16_t(JfsLog2(sectorSize));
    sb.agSize = agSize;
    sb.flags = 0x10200900;
    sb.state = 0;
    // Must agree with WriteAggregateInodeTables: with 4096-byte blocks the table is 4 blocks at
    // fixedExtentBlock - 4 and the map 2 blocks at fixedExtentBlock - 6.
    sb.secondaryInodeTable.Set(16384 / blockBytes, fixedExtentBlock - 16384 / blockBytes);
    sb.secondaryInodeMap.Set(8192 / blockBytes, fixedExtentBlock - 24576 / blockBytes);
    sb.log.Set(journalLength, journalStart);
    sb.fsckArea.Set(fsckLength, fsckStart);
    sb.timeSeconds = stamp;
    sb.fsckLogLength = 204800 / blockBytes;
    std::memcpy(sb.uuid, volumeId, sizeof sb.uuid);
    std::memcpy(sb.logUuid, journalId, sizeof sb.logUuid);
    std::memcpy(page, &sb, sizeof sb);
    // Encoded straight into the page, so this has to come after the struct is copied there.
    EncodeVolumeLabel(page + offsetof(jfs::Superblock, shortName), volumeLabel, jfs::kShortNameBytes);
    EncodeVolumeLabel(page + offsetof(jfs::Superblock, label), volumeLabel, jfs::kLabelBytes);
}

// Writes an empty, cleanly closed log and returns its new id in journalId, 16 bytes, or zeros if
// no random bytes can be had. Page 0 is not written; page 1 is the log's superblock.
void JFSProcessor::FormatLog(uint8_t* journalId) {
    const uint32_t blockBytes = BlockBytes();
    const uint32_t pages = JournalPages();
    const uint64_t base = uint64_t(journalStart) * blockBytes / sectorSize;
    if (!Common::GenerateRandomBytes(journalId, 16, false)) std::memset(journalId, 0, 16);
    // Written in runs of up to 64 pages.
    constexpr uint32_t kRun = 64;
    SectorBuffer run(size_t(kRun) * jfs::kPageBytes, sectorSize);
    uint8_t* page = run.Data();
    // Page 2 holds one sync point (data of none, its descriptor at byte 8)
    // that the superblock names as the end; the other pages are empty.
    constexpr uint32_t kSyncEnd = sizeof(jfs::LogPageEnd) + sizeof(jfs::LogRecordDescriptor);
    jfs::LogSuperblock super{};
    super.magic = jfs::kLogMagic;
    super.version = 1;
    super.pages = pages;
    super.blockSize = blockBytes;
    super.blockLog = JfsLog2(blockBytes);
    super.flags = 0x900;
    super.state = jfs::kLogStateClean;
    super.end = 2 * jfs::kPageBytes + kSyncEnd;
    std::memcpy(super.uuid, journalId, sizeof super.uuid);
    EncodeVolumeLabel(reinterpret_cast<uint8_t*>(super.label), volumeLabel, jfs::kLabelBytes);
    std::memset(page, 0, jfs::kPageBytes);
    std::memcpy(page, &super, sizeof super);
    WriteSectors(base + pageSectors, pageSectors, page);
    // Page number and end offset stand at both ends of a page, so a page written in part shows as
    // a mismatch.
    auto logPage = [](uint32_t number, uint16_t end) {
        jfs::LogPage p{};
        p.header.page = number;
        p.header.endOffset = end;
        p.trailer = p.header;
        return p;
    };
    // Numbering starts at 0 on page 3, which makes page 2 the newest in the ring. With 256 pages,
    // page 2 gets 253, page 3 gets 0 and page 255 gets 252.
    jfs::LogPage withSync = logPage(pages - 3, kSyncEnd);
    jfs::LogRecordDescriptor sync{};
    sync.type = 0x4000;
    std::memcpy(withSync.data, &sync, sizeof sync);
    std::memcpy(page, &withSync, sizeof withSync);
    WriteSectors(base + 2 * uint64_t(pageSectors), pageSectors, page);
    for (uint32_t first = 3; first < pages; first += kRun) {
        const uint32_t count = std::min(kRun, pages - first);
        for (uint32_t i = 0; i < count; ++i) {
            const jfs::LogPage empty = logPage(first + i - 3, sizeof(jfs::LogPageEnd));
            std::memcpy(run.Data() + size_t(i) * jfs::kPageBytes, &empty, sizeof empty);
        }
        WriteSectors(base + uint64_t(first) * pageSectors, count * pageSectors, run.Data());
    }
}

uint32_t JFSProcessor::JournalPages() const {
    return uint32_t(uint64_t(sectorsPerBlock) * journalLength / pageSectors) & ~3u;
}

// Sets bitmaps and free counts with the blocks below firstDataBlock used. BuildDmapControls must
// run afterwards to cut off the blocks past the end and fill in the trees.
void JFSProcessor::InitDmaps(std::vector<uint8_t>& map) {
    const uint32_t last = firstDataBlock - 1;
    const uint64_t dmaps = (uint64_t(blockCount) + 8191) / 8192;
    const uint64_t pages = map.size() / jfs::kPageBytes;
    std::fill(map.begin() + jfs::kPageBytes, map.end(), uint8_t(0));
    for (uint64_t k = 0; k <= dmaps && DmapPage(k) < pages; ++k) {
        uint8_t* dmap = DmapAt(map, DmapPage(k));
        PutLe32(dmap + 0, 8192);
        if (k < last / 8192) {
            PutLe32(dmap + 4, 0);
            std::memset(dmap + 2048, 0xFF, 2048);
        } else if (k == last / 8192) {
            // For firstDataBlock 10000 the last used block is 9999, number 1807 of dmap 1: bits 0
            // to 1807 are set and 6384 blocks stay free.
            PutLe32(dmap + 4, 8191 - last % 8192);
            SetMapBits(dmap, 0, last % 8192 + 1);
        } else {
            PutLe32(dmap + 4, 8192);
        }
    }
}

// Counts from BlockBitmap, which must already mark the used blocks; blocks past the bitmap's end
// count as free. largestFree is filled in by Format once the trees exist.
void JFSProcessor::BuildBlockMapControl(uint8_t* page) {
    std::memset(page, 0, jfs::kPageBytes);
    const uint32_t groups = (blockCount + agSize - 1) / agSize;
    const uint32_t topLevel = blockCount > 8388608 ? 1 : 0;
    const uint32_t groupLevel = agSize > 8388608 ? 1 : 0;
    // Finds the tree nodes that stand for one allocation group. A leaf covers 2^13 blocks at level
    // 0 and 2^23 at level 1. Groups of 2^17 blocks give x = 4, height 2, width 1 and first node
    // 21; 2^14 gives x = 1, two leaves from node 341 on.
    const uint32_t x = JfsLog2(agSize) - (groupLevel * 10 + 13);
    const uint32_t height = x >> 1;
    const uint32_t used = CountBits(BlockBitmap.Data(), 0, std::min(blockCount, BlockBitmap.Bits()));
    uint32_t highest = 0;
    for (uint32_t b = std::min(blockCount, BlockBitmap.Bits()); b-- > 0;)
        if (BlockBitmap.Test(b)) {
            highest = b;
            break;
        }
    jfs::BlockMapControl control{};
    control.blockCount = blockCount;
    control.freeBlocks = blockCount - used;
    control.pageBlocksLog = JfsLog2(blocksPerPage);
    control.groupCount = groups;
    control.topLevel = topLevel;
    control.highestGroup = highest / agSize;
    control.preferredGroup = 0;
    control.groupLevel = groupLevel;
    control.groupHeight = height;
    control.groupWidth = 1u << (x & 1);
    control.groupStart = ((1u << ((5 - height) * 2)) - 1) / 3;
    control.groupSizeLog = JfsLog2(agSize);
    for (uint32_t g = 0; g < groups && g < 128; ++g) {
        const uint32_t first = g * agSize;
        const uint32_t size = g + 1 == groups ? blockCount - first : agSize;
        const uint32_t end = std::min(first + size, BlockBitmap.Bits());
        const uint32_t set = first < end ? CountBits(BlockBitmap.Data(), first, end) : 0;
        control.groupFree[g] = size - set;
    }
    control.groupSize = agSize;
    std::memcpy(page, &control, sizeof control);
}

// Lays out a control page and the pages under it, depth first, and returns the log2 of the largest
// free run beneath. counter is the next map page and first the next block number, both advanced
// for the caller. The page order must match DmapPage, where InitDmaps put the bitmaps.
int8_t JFSProcessor::BuildDmapControls(std::vector<uint8_t>& map, uint32_t level, uint64_t& first, uint64_t count,
                                       uint64_t& counter) {
    uint8_t* control = DmapAt(map, counter++);
    const uint32_t budmin = level * 10 + 13;
    jfs::Dmapctl head{};
    head.leafCount = 1024;
    head.leafCountLog = 10;
    head.firstLeaf = jfs::kDmapctlFirstLeaf;
    head.height = 5;
    head.smallestBuddy = int8_t(budmin);
    // Leaves without a child stay -1, so space beyond the end is not reported free.
    std::memset(head.tree, 0xFF, sizeof head.tree);
    std::memcpy(control, &head, sizeof head);
    // The tree is filled in place, below the page's fields.
    int8_t* tree = reinterpret_cast<int8_t*>(control + offsetof(jfs::Dmapctl, tree));
    const uint64_t span = uint64_t(1) << budmin;
    const uint64_t children = (count + span - 1) / span;
    uint64_t left = count;
    for (uint64_t c = 0; c < children; ++c) {
        const uint64_t n = std::min(left, span);
        int8_t leaf;
        if (level > 0) {
            leaf = BuildDmapControls(map, level - 1, first, n, counter);
        } else {
            uint8_t* dmap = DmapAt(map, counter++);
            if (n < 8192) {
                // A short last dmap: with 3616 blocks, bits 3616 to 8191 are marked used and those
                // 4576 blocks leave the free count.
                SetMapBits(dmap, uint32_t(n), 8192);
                PutLe32(dmap + 0, uint32_t(n));
                PutLe32(dmap + 4, GetLe32(dmap + 4) - uint32_t(8192 - n));
            }
            PutLe64(dmap + 8, first);
            PutLe32(dmap + 16, 256);
            PutLe32(dmap + 20, 8);
            PutLe32(dmap + 24, 85);
            PutLe32(dmap + 28, 4);
            dmap[32] = 5;
            int8_t* dtree = reinterpret_cast<int8_t*>(dmap + 33);
            std::memset(dtree, 0xFF, 341);
            for (uint32_t w = 0; w < 256; ++w) dtree[85 + w] = DmapLeaf(GetLe32(dmap + 2048 + 4 * w));
            // A wholly free dmap gives 13, the level 0 budmin, so it can join with its neighbours
            // in the control page above.
            leaf = InitSummaryTree(dtree, 256, 5);
            first += n;
        }
        tree[jfs::kDmapctlFirstLeaf + c] = leaf;
        left -= n;
    }
    return InitSummaryTree(tree, 1024, budmin);
}

void JFSProcessor::Format() {
    const uint32_t blockBytes = BlockBytes();
    // Checked before the first write, so a refusal leaves the disk as it was.
    if (uint64_t(firstDataBlock) * blockBytes < 139264 || firstDataBlock >= blockCount)
        RESIZER_THROW(3, kErrFormatImpossible, "Format impossible");
    minimumSectors = uint64_t(firstDataBlock) * sectorsPerBlock;
    const uint32_t journalPages = JournalPages();
    // Sectors about to be written; the journal counts one page less because FormatLog skips its
    // page 0.
    expectedSectors = uint64_t(firstDataBlock) * sectorsPerBlock + uint64_t(journalPages - 1) * pageSectors;
    uint8_t journalId[16] = {};
    FormatLog(journalId);

    SectorBuffer head(32768, sectorSize);
    ReadSectors(0, 1, head.Data());
    // With the JFS name at byte 36 of the first sector, the first 32768 bytes are kept and come
    // off the expected count.
    if (std::memcmp(head.Data() + 36, "JFS     ", 8) != 0) {
        std::memset(head.Data(), 0, 32768);
        WriteSectors(0, 32768 / sectorSize, head.Data());
    } else {
        expectedSectors -= 32768 / sectorSize;
    }

    const uint32_t stamp = GetCurrentTime32();
    WriteAggregateInodeTables(stamp);

    const uint64_t fixedByte = uint64_t(fixedExtentBlock) * blockBytes;
    SectorBuffer extent(jfs::kExtentBytes, sectorSize);
    uint8_t* e = extent.Data();
    std::memset(e, 0, jfs::kExtentBytes);
    for (uint32_t n : {0u, 1u, 3u})
        InitInode(e, jfs::kFilesetNumber, n, 0, fixedByte, 0, jfs::kModeMetaFile, 3, stamp);
    InitInode(e, jfs::kFilesetNumber, 2, 0, fixedByte, 256, 0x141ED, 3, stamp);
    uint8_t* root = e + 2 * jfs::kInodeBytes;
    PutLe32(root + 40, 2);
    // Replaces the extent tree root left by InitInode with an empty directory root: no entries,
    // eight free slots chained from slot 1, and inode 2 as its own parent.
    root[240] = 0x83;
    root[241] = 0;
    root[242] = 8;
    root[243] = 1;
    PutLe32(root + 244, 2);
    for (uint32_t slot = 1; slot <= 8; ++slot) {
        uint8_t* s = root + 256 + 32 * (slot - 1);
        s[0] = slot == 8 ? 0xFF : uint8_t(slot + 1);
        s[1] = 1;
    }
    PutLe32(e + 40, 1);
    WriteSectors(fixedByte / sectorSize, jfs::kExtentBytes / sectorSize, e);
    WriteInodeMap(jfs::kFilesetNumber, fixedByte + 16384, fixedByte, 4);

    const uint64_t mapPages = jfs::BlockMapPages(blockCount);
    std::vector<uint8_t> map(mapPages * jfs::kPageBytes, 0);
    InitDmaps(map);
    BlockBitmap.Resize(firstDataBlock);
    BlockBitmap.SetRange(0, firstDataBlock, true);
    BuildBlockMapControl(map.data());
    const uint32_t topLevel = blockCount > 8388608 ? 1 : 0;
    // Up to 8388608 blocks need level 0 alone, whose first page is 3; a larger volume starts with
    // the level 1 page at 2. Skipped pages stay zero.
    uint64_t counter = 3 - topLevel, first = 0;
    map[offsetof(jfs::BlockMapControl, largestFree)] = uint8_t(BuildDmapControls(map, topLevel, first, blockCount, counter));
    SectorBuffer aligned(map.size(), sectorSize);
    std::memcpy(aligned.Data(), map.data(), map.size());
    WriteSectors(jfs::kBlockMapByte / sectorSize, uint32_t(map.size() / sectorSize), aligned.Data());

    if (!Common::GenerateRandomBytes(volumeId, sizeof volumeId, false)) std::memset(volumeId, 0, sizeof volumeId);
    SectorBuffer page(jfs::kPageBytes, sectorSize);
    BuildSuperblock(page.Data(), stamp, journalId);
    WriteSectors(jfs::kSuperblockByte / sectorSize, pageSectors, page.Data());
    WriteSectors(jfs::kSecondarySuperblockByte / sectorSize, pageSectors, page.Data());
    CheckCopiedSectors();
}

}  // namespace resizer
