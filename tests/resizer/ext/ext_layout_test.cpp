// The ext layout of a new file system for a region (block size, first
// block, blocks per group, inode size, journal length; refused block
// sizes), and the mapping blocks built from runs: what the classic map and
// the extent tree write is read back by the processor's own walk as the
// same blocks, and the extent tree takes exactly the blocks its count
// names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "resizer/ext/ext.h"
#include "resizer/helpers.h"
#include "../support.h"

using namespace resizer;

namespace ext_layout_tests {

std::unique_ptr<Ext2fsProcessor> Make(uint32_t kind) {
    if (kind == 6) return std::make_unique<Ext2fsProcessor>();
    if (kind == 5) return std::make_unique<Ext3fsProcessor>();
    return std::make_unique<Ext4fsProcessor>();
}

TEST(ExtLayoutTest, NewFileSystems) {
    const uint64_t MiB = 1 << 20;
    struct Case {
        uint32_t kind;
        uint32_t sectorSize;
        uint64_t bytes;
        uint32_t sectorsPerBlock;  // requested, 0: the processor's choice
        uint32_t preferred;        // the kind-specific word
        uint32_t blockSize, firstDataBlock, blocksPerGroup, inodeSize, journalSize;
    } cases[] = {
        {6, 512, 100 * MiB, 0, 0, 1024, 1, 8192, 128, 0},
        {5, 512, 1024 * MiB, 0, 0, 4096, 0, 32768, 256, 8192},
        // One block fewer than 0x40000 tries 4096 first.
        {5, 512, 1024 * MiB - 4096, 0, 0, 4096, 0, 32768, 256, 4096},
        {4, 512, 300 * MiB, 0, 4, 2048, 0, 16384, 256, 4096},
        // 16 sectors of 512 bytes exceed 4096: the word is ignored.
        {4, 512, 300 * MiB, 0, 16, 1024, 1, 8192, 256, 8192},
        {6, 4096, 100 * MiB, 0, 0, 4096, 0, 25600, 128, 0},  // one group: as long as the file system
        {6, 512, 1024 * MiB, 16, 0, 8192, 0, 65528, 128, 0},
        // Below 32768 blocks the journal keeps 1024 blocks.
        {5, 512, 16 * MiB, 0, 0, 1024, 1, 8192, 256, 1024},
    };
    for (const Case& c : cases) {
        auto p = Make(c.kind);
        p->SetPlacement(nullptr, c.sectorSize, 0, c.bytes / c.sectorSize, nullptr, nullptr, nullptr, nullptr);
        OperationParameters params;
        params.blockSize = c.sectorsPerBlock;
        params.kindWord = c.preferred;
        p->CalculateParameters(&params, nullptr);
        const std::string what = std::to_string(c.kind) + "/" + std::to_string(c.bytes / MiB) + " MiB";
        EXPECT_EQ(p->BlockBytes(), c.blockSize) << what;
        EXPECT_EQ(p->firstDataBlock, c.firstDataBlock) << what;
        EXPECT_EQ(p->blocksPerGroup, c.blocksPerGroup) << what;
        EXPECT_EQ(p->inodeSize, c.inodeSize) << what;
        EXPECT_EQ(p->journalSize, c.journalSize) << what;
        EXPECT_EQ(p->inodesPerGroup % 8, 0u) << what;
        EXPECT_LE(p->fsSectors, c.bytes / c.sectorSize) << what;
    }
    // Block sizes outside 1024-8192 or not a power of two.
    for (uint32_t sectors : {1u, 3u, 32u}) {
        Ext2fsProcessor p;
        p.SetPlacement(nullptr, 512, 0, 16384, nullptr, nullptr, nullptr, nullptr);
        OperationParameters params;
        params.blockSize = sectors;
        try {
            p.CalculateParameters(&params, nullptr);
            ADD_FAILURE() << sectors << " sectors per block accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.Code(), uint32_t(kErrFormatImpossible)) << sectors;
        }
    }
}

// The feature bits a new file system's options set or clear: only the
// switchable ones move (never extended attributes), and descriptor
// checksums are refused to a kind that does not keep them.
TEST(ExtLayoutTest, FeatureSwitchesOfNewFileSystems) {
    const uint32_t refused = 0xFFFFFFFFu;
    struct Case {
        uint32_t kind, options, mask, features;
    } cases[] = {
        {6, 0x10, 0x10, 0x46},          // extended attributes stay off
        {6, 0x0, 0x66, 0x0},            // sparse copies, file types, hashed directories off
        {6, 0x20, 0x20, 0x66},          // directory preallocation on
        {4, 0x0, 0x10000, 0x5056},      // flexible groups off
        {4, 0x0, 0x1000, 0x14056},      // descriptor checksums off
        {5, 0x1000, 0x1000, refused},   // descriptor checksums on ext3
        {6, 0x1000, 0x1000, refused},   // and on ext2
    };
    for (const Case& c : cases) {
        auto p = Make(c.kind);
        p->SetPlacement(nullptr, 512, 0, 32768, nullptr, nullptr, nullptr, nullptr);
        OperationParameters params;
        params.fsOptions = c.options;
        params.fsOptionsMask = c.mask;
        const std::string what = std::to_string(c.kind) + " mask " + std::to_string(c.mask);
        try {
            p->CalculateParameters(&params, nullptr);
            EXPECT_EQ(p->features, c.features) << what;
        } catch (const Error& e) {
            EXPECT_EQ(c.features, refused) << what << ": " << e.Code();
            EXPECT_EQ(e.Code(), uint32_t(kErrResizeImpossible)) << what;
        }
    }
}

// An ext2 (or ext4 with extents) of 8192 blocks of 1 KiB on a memory disk,
// opened by its processor, to build maps on and walk them back.
std::unique_ptr<Ext2fsProcessor> OpenSmall(Fdisk::MemoryDisk& disk, bool extents) {
    uint8_t* sb = disk.Bytes().data() + 1024;
    std::memset(sb, 0, 1024);
    PutLe32(sb + 0x00, 2048);
    PutLe32(sb + 0x04, 8192);
    PutLe32(sb + 0x0C, 7000);
    PutLe32(sb + 0x10, 2030);
    PutLe32(sb + 0x14, 1);
    PutLe32(sb + 0x20, 8192);
    PutLe32(sb + 0x24, 8192);
    PutLe32(sb + 0x28, 2048);
    PutLe16(sb + 0x38, 0xEF53);
    PutLe32(sb + 0x4C, 1);
    PutLe32(sb + 0x54, 11);
    PutLe16(sb + 0x58, 128);
    PutLe32(sb + 0x60, extents ? 0x42 : 0x2);
    PutLe32(sb + 0x64, 0x1);
    auto p = Make(extents ? 4 : 6);
    p->SetPlacement(&disk, 512, 0, 16384, nullptr, nullptr, nullptr, nullptr);
    p->ReadSuperblock();
    return p;
}

struct Collect : Ext2fsProcessor::InodeBlocksProcessor {
    void OnBlock(uint32_t block, const uint8_t* content) override {
        if (content) mapping.push_back(block);
        else data.push_back(block);
    }
    std::vector<uint32_t> data, mapping;
};

TEST(ExtLayoutTest, ClassicMapsWalkBackAsBuilt) {
    const uint32_t p = 256;  // pointers per 1 KiB block
    for (uint32_t n : {12u, 13u, 12 + p, 13 + p, 13 + p + 5 * p, 12 + p + p * p, 13 + p + p * p + 3}) {
        Fdisk::MemoryDisk disk(16384);
        auto fs = OpenSmall(disk, false);
        BlockRunMap map;
        map.Add({0, 100000, n, 0});
        const uint32_t count = CountIndirectBlocks(n, 1024);
        std::vector<uint32_t> blocks(count);
        for (uint32_t i = 0; i < count; ++i) blocks[i] = 4000 + i;
        std::vector<uint8_t> inode(128);
        fs->BuildIndirects(inode.data(), map, blocks.data(), count, false);
        Collect walk;
        fs->WalkInodeBlocks(&walk, inode.data());
        ASSERT_EQ(walk.data.size(), n) << n;
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(walk.data[i], 100000 + i) << n << " at " << i;
        std::vector<uint32_t> sorted = walk.mapping;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, blocks) << n;
    }
}

TEST(ExtLayoutTest, ExtentTreesTakeTheBlocksTheirCountNames) {
    // 1 KiB blocks: 84 extents per node.
    struct {
        uint32_t runs, blocks, depth;
    } cases[] = {{1, 0, 0}, {4, 0, 0}, {5, 1, 1}, {84, 1, 1}, {85, 2, 1}, {336, 4, 1}, {337, 6, 2}, {1400, 18, 2}};
    for (auto c : cases) {
        uint32_t depth = 0;
        EXPECT_EQ(Ext4fsProcessor::ExtentTreeBlocks(c.runs, 1024, &depth), c.blocks) << c.runs;
        EXPECT_EQ(depth, c.depth) << c.runs;
        Fdisk::MemoryDisk disk(16384);
        auto fs = OpenSmall(disk, true);
        BlockRunMap map;
        for (uint32_t i = 0; i < c.runs; ++i) map.Add({3 * i, 200000 + 5 * i, 3, 0});
        std::vector<uint32_t> blocks(c.blocks);
        for (uint32_t i = 0; i < c.blocks; ++i) blocks[i] = 6000 + i;
        std::vector<uint8_t> inode(128);
        PutLe32(inode.data() + 0x20, 0x80000);
        Collect walk;
        try {
            fs->BuildIndirects(inode.data(), map, blocks.data(), c.blocks, false);
            fs->WalkInodeBlocks(&walk, inode.data());
        } catch (const Error& e) {
            FAIL() << c.runs << " runs: " << e.Code();
        }
        EXPECT_EQ(GetLe16(inode.data() + 0x28 + 6), c.depth) << c.runs;
        ASSERT_EQ(walk.data.size(), size_t(3) * c.runs) << c.runs;
        for (uint32_t i = 0; i < 3 * c.runs; ++i)
            ASSERT_EQ(walk.data[i], 200000 + 5 * (i / 3) + i % 3) << c.runs << " at " << i;
        std::vector<uint32_t> sorted = walk.mapping;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, blocks) << c.runs;
    }
}

}  // namespace ext_layout_tests
