#define WZT_SOURCE_ID 0x00F70141
// Building the mapping blocks of a file given as runs: the classic map of
// direct, single, double and triple indirect pointers, and ext4's extent
// tree.  Both fill the inode's 60-byte map and write the blocks they are
// given unless asked for a dry run.
#include <algorithm>
#include <cstring>

#include "resizer/ext/ext.h"

namespace resizer {

namespace {

constexpr uint32_t kInodeMap = 0x28, kInodeMapBytes = 60, kInodeFlags = 0x20;
constexpr uint32_t kInodeExtentFlag = 0x80000;
constexpr uint16_t kExtentMagic = 0xF30A;
constexpr uint32_t kLongestInitialisedExtent = 32768;

uint32_t ExtentsPerNode(uint32_t blockSize) { return uint16_t((blockSize - 12) / 12); }

}  // namespace

uint32_t Ext2fsProcessor::GetBlockListBlocks(const uint32_t* blocks, uint32_t n) const {
    BlockRunMap map;
    BlockRunMap::FromBlockList(blocks, n, map);
    return GetRunMapBlocks(map);
}

void Ext2fsProcessor::IndirectsBuilder::OnBlock(uint32_t block, const uint8_t* content) {
    if (content && !dryRun) processor->WriteBlocks(&block, 1, content);
}

Ext2fsProcessor::LegacyIndirectsBuilder::LegacyIndirectsBuilder(Ext2fsProcessor* owner, uint8_t* record,
                                                               BlockRunMap* runs, bool dry)
    : IndirectsBuilder(owner, record, runs, dry) {
    if (runs->End() != runs->Total()) RESIZER_INTERNAL(1, "unsupported for sparse files");
    indirectCount = CountIndirectBlocks(runs->Total(), blockSize);
}

// The caller's array holds the single indirect blocks in file order, then
// the double indirect block, then the blocks under the triple indirect
// block that hold pointers to single indirect blocks, then the triple
// indirect block.
void Ext2fsProcessor::LegacyIndirectsBuilder::Build(const uint32_t* indirects, uint32_t count) {
    const uint32_t B = blockSize;
    const uint32_t p = B / 4;
    const uint32_t n = map->Total();
    if (count != indirectCount) RESIZER_INTERNAL(2, "invalid amount of indirects given");
    const uint32_t single = n <= 12 ? 0 : (n - 13) / p + 1;
    const uint32_t dbl = single <= 1 ? 0 : (single - 2) / p + 1;
    const uint32_t triple = dbl <= 1 ? 0 : (dbl - 2) / p + 1;
    if (triple > 1) RESIZER_INTERNAL(3, "too many indirects");
    if (single + dbl + triple != count) RESIZER_INTERNAL(4, "incorrectly calculated extents num");
    // Most files need no pointer block: their buffer is only made for the
    // others.
    SectorBuffer buffer;
    if (count) buffer.Allocate(B, processor->sectorSize);
    uint8_t* b = buffer.Data();
    uint8_t* pointers = inode + kInodeMap;
    std::memset(pointers, 0, kInodeMapBytes);
    for (uint32_t i = 0; i < std::min(n, 12u); ++i) PutLe32(pointers + 4 * i, map->Lookup(i));
    if (single) {
        PutLe32(pointers + 4 * 12, indirects[0]);
        for (uint32_t j = 0; j + 12 < n; ++j) {
            PutLe32(b + 4 * (j % p), map->Lookup(j + 12));
            if (j % p == p - 1 || j + 13 == n) {
                std::memset(b + 4 * (j % p + 1), 0, size_t(p - 1 - j % p) * 4);
                AddIndexBlock(indirects[j / p], b);
            }
        }
    }
    if (dbl) {
        PutLe32(pointers + 4 * 13, indirects[single]);
        for (uint32_t k = 0; k + 1 < single; ++k) {
            PutLe32(b + 4 * (k % p), indirects[k + 1]);
            if (k % p == p - 1 || k + 2 == single) {
                std::memset(b + 4 * (k % p + 1), 0, size_t(p - 1 - k % p) * 4);
                AddIndexBlock(indirects[single + k / p], b);
            }
        }
    }
    if (triple) {
        std::memset(b, 0, B);
        PutLe32(pointers + 4 * 14, indirects[single + dbl]);
        for (uint32_t k = 0; k + 1 < dbl; ++k) PutLe32(b + 4 * k, indirects[single + 1 + k]);
        AddIndexBlock(indirects[single + dbl], b);
    }
}

void Ext2fsProcessor::BuildIndirects(uint8_t* inode, BlockRunMap& map, const uint32_t* indirects, uint32_t count,
                                     bool dryRun) {
    LegacyIndirectsBuilder builder(this, inode, &map, dryRun);
    builder.Build(indirects, count);
}

// ---- ext4 ----

// The nodes the builder below writes: ceil(n / E^k) for every level k
// above the root's.  Counting what is written (and not each index level at
// its largest) keeps the plan, the reserve and the build in agreement.
uint32_t Ext4fsProcessor::ExtentTreeBlocks(uint32_t n, uint32_t blockSize, uint32_t* depth) {
    const uint64_t e = ExtentsPerNode(blockSize);
    uint32_t d = 0;
    for (uint64_t c = 4; c < n; c *= e) ++d;
    if (depth) *depth = d;
    uint64_t total = 0, span = 1;
    for (uint32_t k = 1; k <= d; ++k) {
        span *= e;
        total += (n + span - 1) / span;
    }
    return uint32_t(total);
}

uint32_t Ext4fsProcessor::GetBlocksWithIndirects(uint32_t n) const {
    const uint32_t legacy = Ext3fsProcessor::GetBlocksWithIndirects(n);
    if (!(features & kExtExtents)) return legacy;
    return std::max<uint64_t>(legacy, uint64_t(n) + ExtentTreeBlocks(n, BlockBytes()));
}

uint32_t Ext4fsProcessor::GetRunMapBlocks(const BlockRunMap& map) const {
    if (!(features & kExtExtents)) return Ext3fsProcessor::GetRunMapBlocks(map);
    return map.Total() + ExtentTreeBlocks(map.Count(), BlockBytes());
}

BlockRun ExtentToRun(const uint8_t* extent) {
    BlockRun run;
    run.logical = GetLe32(extent);
    run.physical = GetLe16(extent + 6) ? 0xFFFFFFFFu : GetLe32(extent + 8);
    const uint32_t length = GetLe16(extent + 4);
    run.uninitialised = length > kLongestInitialisedExtent;
    run.length = run.uninitialised ? length - kLongestInitialisedExtent : length;
    return run;
}

void RunToExtent(const BlockRun& run, uint8_t* extent) {
    const uint32_t limit = run.uninitialised ? kLongestInitialisedExtent - 1 : kLongestInitialisedExtent;
    if (run.length > limit) RESIZER_INTERNAL(7, "invalid extent length");
    PutLe32(extent + 0, run.logical);
    PutLe16(extent + 4, uint16_t(run.length + (run.uninitialised ? kLongestInitialisedExtent : 0)));
    PutLe16(extent + 6, 0);
    PutLe32(extent + 8, run.physical);
}

Ext4fsProcessor::ExtentsIndirectsBuilder::ExtentsIndirectsBuilder(Ext4fsProcessor* owner, uint8_t* record,
                                                                 BlockRunMap* runs, bool dry)
    : IndirectsBuilder(owner, record, runs, dry), extentCount(runs->Count()) {
    if (!(GetLe32(record + kInodeFlags) & kInodeExtentFlag))
        RESIZER_INTERNAL(9, "only extents inodes are supported here");
    mappingBlockCount = ExtentTreeBlocks(extentCount, blockSize, &treeDepth);
    indirectCount = mappingBlockCount;
}

// One extent per run, level by level from the root down; each node is
// written as soon as it is complete and takes the next given block, so the
// c-th node of a level is the one its parent's c-th entry points to.
void Ext4fsProcessor::ExtentsIndirectsBuilder::Build(const uint32_t* blocks, uint32_t count) {
    const uint32_t B = blockSize;
    const uint32_t E = ExtentsPerNode(B);
    const uint32_t N = extentCount, D = treeDepth, M = mappingBlockCount;
    if (count != M) RESIZER_INTERNAL(5, "invalid amount of indirects given");
    // A tree within the inode needs no node buffer; a node is cleared
    // whole before it is filled.
    SectorBuffer buffer;
    if (D) buffer.Allocate(B, processor->sectorSize, false);
    uint32_t next = 0;       // the next given block
    uint32_t levelBase = 0;  // the given block of the first node of the level below
    uint64_t span = 1;
    for (uint32_t j = 0; j < D; ++j) span *= E;
    for (uint32_t j = 0; j <= D; ++j) {
        uint8_t* node = j == 0 ? inode + kInodeMap : buffer.Data();
        const uint32_t capacity = j == 0 ? 4 : E;
        const size_t nodeBytes = j == 0 ? kInodeMapBytes : B;
        auto start = [&]() {
            std::memset(node, 0, nodeBytes);
            PutLe16(node + 0, kExtentMagic);
            PutLe16(node + 4, uint16_t(capacity));
            PutLe16(node + 6, uint16_t(D - j));
        };
        auto complete = [&]() {
            if (j == 0) return;
            if (next >= M) RESIZER_INTERNAL(6, "invalid amount of indirects given");
            AddIndexBlock(blocks[next++], node);
        };
        start();
        const uint64_t entries = j < D ? (N + span - 1) / span : N;
        // The nodes of the level below start after every node written so
        // far and the ones of this level.
        const uint32_t below = uint32_t(levelBase + (j == 0 ? 0 : (entries + capacity - 1) / capacity));
        for (uint64_t c = 0; c < entries; ++c) {
            uint8_t* entry = node + 12 + 12 * (c % capacity);
            if (j < D) {
                const BlockRun& run = map->At(uint32_t(c * span));
                PutLe32(entry + 0, run.logical);
                PutLe32(entry + 4, blocks[below + c]);
            } else {
                RunToExtent(map->At(uint32_t(c)), entry);
            }
            PutLe16(node + 2, uint16_t(c % capacity + 1));
            if (c % capacity == capacity - 1) {
                complete();
                if (c + 1 < entries) start();
            }
        }
        if (entries % capacity || entries == 0) complete();
        levelBase = below;
        span /= E;
        if (span == 0) span = 1;
    }
    if (next != M) RESIZER_INTERNAL(8, "some allocated blocks are left unused");
}

void Ext4fsProcessor::BuildIndirects(uint8_t* inode, BlockRunMap& map, const uint32_t* blocks, uint32_t count,
                                     bool dryRun) {
    if (!(GetLe32(inode + kInodeFlags) & kInodeExtentFlag)) {
        Ext3fsProcessor::BuildIndirects(inode, map, blocks, count, dryRun);
        return;
    }
    ExtentsIndirectsBuilder builder(this, inode, &map, dryRun);
    builder.Build(blocks, count);
}

// Per group, from its counts: an inode bitmap with no inode in use is
// uninitialised, and so is the block bitmap of such a group (never the
// last) whose blocks are all free but for its own bitmaps and table.
void Ext4fsProcessor::UpdateGroupChecksums() {
    if (!descriptorsDirty) return;
    const uint32_t F = GetFlexGroupSize();
    for (uint32_t g = 0; g < groupCount; ++g) {
        uint8_t* d = Ext3fsProcessor::GetDescriptorForWrite(g);
        uint16_t flags = 0;
        const bool noInodes = GetGroupFreeInodes(g) == inodesPerGroup;
        if (noInodes) flags |= 0x1;
        if (g + 1 < groupCount && noInodes &&
            GetGroupFreeBlocks(g) == blocksPerGroup - (F == 1 ? inodeTableBlocks + 2 : 0))
            flags |= 0x2;
        PutLe16(d + 0x12, uint16_t((GetLe16(d + 0x12) & ~0x3u) | flags));
        const uint32_t unused = noInodes ? inodesPerGroup : 0;
        PutLe16(d + 0x1C, uint16_t(unused));
        if (features & kExt64Bit) PutLe16(d + 0x32, uint16_t(unused >> 16));
        if (features & kExtGroupChecksums) PutLe16(d + 0x1E, DescriptorChecksum(g, d));
    }
    descriptorsDirty = 0;
}

}  // namespace resizer
