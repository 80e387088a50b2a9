// The ext layout of a new file system for a region (block size, first
// block, blocks per group, inode size, journal length; refused block
// sizes), and the mapping blocks built from runs: what the classic map and
// the extent tree write is read back by the processor's own walk as the
// same blocks, and the extent tree takes exactly the blocks its count
// names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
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

// ---- renumbering in place ----

// Renumbers every block b to b + shift, but the blocks listed, which go
// where the table says.
struct ShiftedRenumbering : Ext2fsProcessor::Renumbering {
    uint32_t shift = 1000;
    std::map<uint32_t, uint32_t> moved;
    uint32_t RemapBlock(uint32_t b) const override {
        auto it = moved.find(b);
        return it != moved.end() ? it->second : b + shift;
    }
    uint32_t RemapInode(uint32_t a) const override { return a; }
};

// A node of B bytes (or the 60-byte root) with the given extents.
std::vector<uint8_t> Leaf(uint32_t bytes, const std::vector<BlockRun>& runs) {
    std::vector<uint8_t> node(bytes);
    PutLe16(node.data(), 0xF30A);
    PutLe16(node.data() + 2, uint16_t(runs.size()));
    PutLe16(node.data() + 4, uint16_t((bytes - 12) / 12));
    for (size_t i = 0; i < runs.size(); ++i) RunToExtent(runs[i], node.data() + 12 + 12 * i);
    return node;
}

std::vector<BlockRun> Extents(const std::vector<uint8_t>& node) {
    std::vector<BlockRun> out;
    for (uint32_t i = 0; i < GetLe16(node.data() + 2); ++i) out.push_back(ExtentToRun(node.data() + 12 + 12 * i));
    return out;
}

bool Same(const std::vector<BlockRun>& a, const std::vector<BlockRun>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].logical != b[i].logical || a[i].physical != b[i].physical || a[i].length != b[i].length ||
            a[i].uninitialised != b[i].uninitialised)
            return false;
    return true;
}

TEST(ExtRemapTest, ExtentsAndRunsConvertAtTheLengthLimits) {
    struct {
        BlockRun run;
        uint16_t length;  // the extent's length field, 0: refused
    } cases[] = {
        {{0, 100, 32768, 0}, 32768}, {{0, 100, 1, 1}, 32769}, {{0, 100, 32767, 1}, 65535},
        {{0, 100, 32769, 0}, 0},     {{0, 100, 32768, 1}, 0},
    };
    for (const auto& c : cases) {
        uint8_t extent[12] = {};
        const std::string text = resizer_test::ErrorTextOf([&] { RunToExtent(c.run, extent); });
        if (!c.length) {
            EXPECT_EQ(text, "Internal error: invalid extent length") << c.run.length;
            continue;
        }
        EXPECT_EQ(text, "") << c.run.length;
        EXPECT_EQ(GetLe16(extent + 4), c.length);
        EXPECT_TRUE(Same({ExtentToRun(extent)}, {c.run})) << c.run.length;
    }
}

TEST(ExtRemapTest, NodesAreRenumberedInPlace) {
    Fdisk::MemoryDisk disk(16384);
    auto fs = OpenSmall(disk, true);
    auto& ext4 = dynamic_cast<Ext4fsProcessor&>(*fs);
    ShiftedRenumbering plan;
    // An index node: its children renumbered, their high halves cleared.
    std::vector<uint8_t> index(1024);
    PutLe16(index.data(), 0xF30A);
    PutLe16(index.data() + 2, 2);
    PutLe16(index.data() + 4, 84);
    PutLe16(index.data() + 6, 1);
    PutLe32(index.data() + 12 + 4, 500);
    PutLe32(index.data() + 24 + 0, 70);
    PutLe32(index.data() + 24 + 4, 600);
    ext4.RemapExtentNode(index.data(), 1024, plan);
    EXPECT_EQ(GetLe32(index.data() + 12 + 4), 1500u);
    EXPECT_EQ(GetLe32(index.data() + 24 + 4), 1600u);
    EXPECT_EQ(GetLe32(index.data() + 24), 70u);
    // A leaf: each extent renumbered, pieces where its blocks part, the
    // uninitialised flag kept on every piece.
    plan.moved = {{202, 9000}, {203, 9001}};
    std::vector<uint8_t> leaf = Leaf(1024, {{0, 200, 5, 0}, {5, 300, 3, 1}});
    ext4.RemapExtentNode(leaf.data(), 1024, plan);
    EXPECT_TRUE(Same(Extents(leaf), {{0, 1200, 2, 0}, {2, 9000, 2, 0}, {4, 1204, 1, 0}, {5, 1300, 3, 1}}));
    // The root within an inode has room for four.
    plan.moved = {{201, 9000}, {203, 9100}};
    std::vector<uint8_t> root = Leaf(60, {{0, 200, 5, 0}, {5, 300, 3, 1}});
    EXPECT_EQ(resizer_test::ErrorTextOf([&] { ext4.RemapExtentNode(root.data(), 60, plan); }),
              "Internal error: indirect block contents can't be remapped inplace");
    // A header that is not one, a capacity past the node.
    std::vector<uint8_t> bad = Leaf(1024, {{0, 200, 1, 0}});
    PutLe16(bad.data(), 0xF30B);
    EXPECT_EQ(resizer_test::ErrorTextOf([&] { ext4.RemapExtentNode(bad.data(), 1024, plan); }),
              "Internal error: invalid extent header");
    bad = Leaf(60, {{0, 200, 1, 0}});
    PutLe16(bad.data() + 4, 5);
    EXPECT_EQ(resizer_test::ErrorTextOf([&] { ext4.RemapExtentNode(bad.data(), 60, plan); }),
              "Internal error: invalid extent header");
}

TEST(ExtRemapTest, RunListsNameTheirFirstSplit) {
    ShiftedRenumbering plan;
    BlockRunMap in, out;
    for (uint32_t i = 0; i < 4; ++i) in.Add({10 * i, 100 * (i + 1), 4, 0});
    EXPECT_EQ(Ext4fsProcessor::RemapRunList(in, out, plan), 4u);
    EXPECT_EQ(out.Count(), 4u);
    plan.moved = {{301, 7000}};
    EXPECT_EQ(Ext4fsProcessor::RemapRunList(in, out, plan), 2u);
    EXPECT_EQ(out.Count(), 6u);
    EXPECT_EQ(out.Total(), 16u);
}

// A tree the builder writes walks back into the same runs, uninitialised
// extents among them, and the list of its blocks marks the leaves.
TEST(ExtRemapTest, InodeRunsKeepUninitialisedExtents) {
    Fdisk::MemoryDisk disk(16384);
    auto fs = OpenSmall(disk, true);
    auto& ext4 = dynamic_cast<Ext4fsProcessor&>(*fs);
    BlockRunMap map;
    std::vector<BlockRun> runs;
    for (uint32_t i = 0; i < 100; ++i) runs.push_back({3 * i, 200000 + 5 * i, 3, uint8_t(i % 3 == 1)});
    for (const BlockRun& run : runs) map.Add(run);
    const uint32_t count = Ext4fsProcessor::ExtentTreeBlocks(100, 1024);
    std::vector<uint32_t> blocks(count);
    for (uint32_t i = 0; i < count; ++i) blocks[i] = 6000 + i;
    std::vector<uint8_t> inode(128);
    PutLe32(inode.data() + 0x20, 0x80000);
    fs->BuildIndirects(inode.data(), map, blocks.data(), count, false);
    BlockRunMap walked;
    std::vector<Ext4fsProcessor::MappingBlock> list;
    ext4.CollectInodeRuns(walked, inode.data(), list);
    std::vector<BlockRun> back;
    for (uint32_t i = 0; i < walked.Count(); ++i) back.push_back(walked.At(i));
    EXPECT_TRUE(Same(back, runs));
    ASSERT_EQ(list.size(), count);
    for (const auto& node : list) EXPECT_TRUE(node.leaf) << node.block;
    EXPECT_EQ(ext4.CountInodeTableBlocks(std::vector<uint32_t>{3, 5, 16, 17, 40}.data(), 5), 3u);
}

}  // namespace ext_layout_tests
