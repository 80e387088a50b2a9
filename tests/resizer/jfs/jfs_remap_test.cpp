// The JFS resize's block remapping: counted views against a direct walk of
// their predicate, and where the used blocks of a hand-built source land in
// a hand-built target (kept in place, or moved in order into the free data
// positions, tree pages whole).
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../fs_images.h"
#include "resizer/error.h"
#include "resizer/jfs/jfs.h"
#include "resizer/jfs/jfs_remap.h"

using resizer::JFSProcessor;
using resizer_test::Outcome;
using resizer::kNone32;
using resizer::jfs::CountedView;

namespace {

// The answers of a counted view worked out position by position.
struct DirectView {
    std::vector<bool> holds;   // by position - lo
    uint32_t lo;
    bool At(uint64_t x) const { return x >= lo && x - lo < holds.size() && holds[size_t(x - lo)]; }
    uint32_t Count(uint32_t from, uint32_t to) const {
        uint32_t n = 0;
        for (uint64_t x = from; x < to && x < uint64_t(lo) + holds.size(); ++x) n += At(x);
        return n;
    }
    uint32_t FindNth(uint32_t from, uint32_t n, uint32_t limit) const {
        for (uint64_t x = std::max(from, lo); x < limit && x < uint64_t(lo) + holds.size(); ++x)
            if (At(x) && n-- == 0) return uint32_t(x);
        return kNone32;
    }
    uint32_t FindNthClear(uint32_t a, uint32_t n) const {
        for (uint64_t x = a;; ++x)
            if (!At(x) && n-- == 0) return uint32_t(x);
    }
};

struct ViewCase {
    const char* name;
    uint32_t lo;
    uint32_t length;
    // Density in percent; runs make whole groups full or empty.
    uint32_t density;
    uint32_t run;
};

TEST(JfsCountedViewTest, AnswersAsADirectWalk) {
    const ViewCase cases[] = {
        {"empty domain", 40, 0, 50, 1},
        {"one short group", 0, 77, 60, 1},
        {"whole groups, scattered", 0, 128 * 9, 30, 1},
        {"offset domain, runs", 1000, 128 * 7 + 45, 50, 200},
        {"all holding, short last group", 513, 128 * 5 + 3, 100, 1},
        {"nothing holding", 7, 128 * 4 + 9, 0, 1},
        {"dense with gaps", 130, 128 * 11 + 127, 95, 3},
    };
    std::mt19937 random(44);
    for (const ViewCase& c : cases) {
        SCOPED_TRACE(c.name);
        DirectView direct{std::vector<bool>(c.length), c.lo};
        for (uint32_t i = 0; i < c.length; i += c.run) {
            const bool on = random() % 100 < c.density;
            for (uint32_t k = i; k < std::min(c.length, i + c.run); ++k) direct.holds[k] = on;
        }
        CountedView view;
        view.Build([&direct](uint32_t x) { return direct.At(x); }, c.lo, c.lo + c.length);
        const uint32_t span = c.lo + c.length + 300;
        EXPECT_EQ(view.Count(0, kNone32), direct.Count(0, kNone32));
        for (int k = 0; k < 400; ++k) {
            const uint32_t a = random() % span, b = random() % span, n = random() % 300;
            ASSERT_EQ(view.Count(a, b), direct.Count(a, b)) << a << ".." << b;
            ASSERT_EQ(view.FindNth(a, n, b), direct.FindNth(a, n, b)) << a << " " << n << " " << b;
            ASSERT_EQ(view.FindNth(a, n), direct.FindNth(a, n, kNone32)) << a << " " << n;
            ASSERT_EQ(view.FindNthClear(a, n), direct.FindNthClear(a, n)) << a << " " << n;
        }
    }
}

// A source of 4096 blocks of 1024 bytes (4 blocks a page, 16 an inode
// extent) and its target, laid out by hand.
struct Pair {
    JFSProcessor source;
    JFSProcessor target;

    Pair(uint32_t sourceBlocks, uint32_t targetBlocks) {
        for (JFSProcessor* p : {&source, &target}) {
            p->sectorSize = 512;
            p->sectorsPerBlock = 2;
            p->blocksPerPage = 4;
            p->firstDataBlock = 100;
        }
        source.blockCount = sourceBlocks;
        target.blockCount = targetBlocks;
        source.BlockBitmap.Resize(sourceBlocks);
        source.BlockBitmap2.Resize(sourceBlocks);
        source.usedPair.Reset();
        source.target = &target;
    }
    void Use(uint32_t from, uint32_t to) { source.BlockBitmap.SetRange(from, to, true); }
    void TreePage(uint32_t at, bool directory) {
        source.BlockBitmap2.SetRange(at, at + 4, true);
        if (directory) Use(at, at + 4);
    }
};

TEST(JfsRemapTest, MovesUsedBlocksInOrderIntoFreeDataPositions) {
    struct Case {
        const char* name;
        uint32_t sourceOffset;
        uint32_t targetOffset;
        uint32_t targetBlocks;
    };
    const Case cases[] = {
        {"shrink in place", 0, 0, 1500},
        {"grow in place", 0, 0, 6000},
        {"moved back by 37 blocks", 37, 0, 3000},
        {"moved forward by 9 blocks", 0, 9, 3000},
        {"copy elsewhere", 0, 4096 + 500, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p(4096, c.targetBlocks);
        p.source.blockOffset = c.sourceOffset;
        p.target.blockOffset = c.targetOffset;
        p.Use(1, 100);   // fixed metadata (trimmed by a real resize)
        p.Use(150, 170);
        p.Use(1490, 1530);
        p.Use(2500, 2600);
        p.TreePage(1700, true);   // a directory page
        p.TreePage(3000, false);  // an extent-tree page
        p.Use(3990, 4096);
        // Source inode extents (outside the used bitmaps) and the target's
        // layout: inode-map pages and extents inside its data area.
        p.source.inodeByExtent = {{200, 0}, {1000, 32}};
        p.target.inodeMapPages = {92, 96, 300};
        p.target.inodeByExtent = {{84, 0}, {400, 32}, {1200, 64}};
        p.source.BlockBitmap.SetRange(1, 100, false);
        p.source.BuildRemapViews();

        // What the rules say: a used block stays when its position is a
        // target data position; the others take, in order, the target data
        // positions that hold no used source block and no source inode extent.
        auto targetData = [&](uint64_t x) { return x >= c.targetOffset && p.target.IsTargetDataSlot(uint32_t(x - c.targetOffset)); };
        auto sourceAt = [&](uint64_t x, auto test) { return x >= c.sourceOffset && test(uint32_t(x - c.sourceOffset)); };
        std::vector<uint32_t> freeSlots;
        for (uint64_t x = c.targetOffset; x < uint64_t(c.targetOffset) + c.targetBlocks; ++x)
            if (targetData(x) && !sourceAt(x, [&](uint32_t b) { return p.source.usedPair.IsSet(b); }) &&
                !sourceAt(x, [&](uint32_t b) { return p.source.IsInodeExtentSlot(b); }))
                freeSlots.push_back(uint32_t(x - c.targetOffset));
        size_t moved = 0;
        std::set<uint32_t> taken;
        for (uint32_t b = 1; b < 4096; ++b) {
            if (!p.source.usedPair.IsSet(b)) continue;
            const uint64_t x = uint64_t(b) + c.sourceOffset;
            uint32_t expected;
            if (targetData(x)) {
                expected = uint32_t(x - c.targetOffset);
            } else {
                ASSERT_LT(moved, freeSlots.size());
                expected = freeSlots[moved++];
            }
            ASSERT_EQ(p.source.RemapBlock(b), expected) << b;
            EXPECT_TRUE(taken.insert(expected).second) << b;
            EXPECT_TRUE(p.target.IsTargetDataSlot(expected)) << b;
        }
        EXPECT_EQ(p.source.movedCount, moved);
        EXPECT_EQ(p.source.freeRunFloor, moved < freeSlots.size() ? freeSlots[moved] : c.targetBlocks);

        // Free runs after the moved blocks, back to back.
        const uint32_t run0 = p.source.FindFreeRun(0, 4, 0), run1 = p.source.FindFreeRun(0, 4, 1);
        for (uint32_t run : {run0, run1}) {
            ASSERT_NE(run, kNone32);
            EXPECT_GE(run, p.source.freeRunFloor);
            for (uint32_t k = 0; k < 4; ++k)
                EXPECT_TRUE(std::binary_search(freeSlots.begin(), freeSlots.end(), run + k)) << run;
        }
        EXPECT_GE(run1, run0 + 4);
        EXPECT_EQ(p.source.FindFreeRun(0, c.targetBlocks, 0), kNone32);
    }
}

TEST(JfsRemapTest, TreePagesStayWholeOrTakeAFreeRun) {
    // Grown in place: a directory page in the data area keeps its blocks.
    {
        Pair p(4096, 6000);
        p.TreePage(1700, true);
        p.source.BuildRemapViews();
        EXPECT_TRUE(p.source.IsRemappedExtent(1700, 4));
        EXPECT_EQ(p.source.RemapPage(1700), 1700u);
        EXPECT_EQ(p.source.CountUnmappedPages(kNone32), 0u);
    }
    // Shrunk: target inode extents cut the free positions, so both moved
    // pages' blocks would be scattered; each takes a whole run after the
    // moved blocks instead, in source order.
    {
        Pair p(4096, 1000);
        p.target.inodeMapPages = {92, 96};
        p.target.inodeByExtent = {{84, 0}, {102, 32}, {122, 64}};
        p.Use(100, 101);
        p.TreePage(2000, true);
        p.TreePage(2100, true);
        p.source.pageBudget = 2;
        p.source.BuildRemapViews();
        // Block 100 is a data position of the target: it stays; the moved
        // blocks take 101, 118-121 and 138-140.
        EXPECT_EQ(p.source.RemapBlock(100), 100u);
        EXPECT_EQ(p.source.RemapBlock(2000), 101u);
        EXPECT_EQ(p.source.RemapBlock(2001), 118u);
        EXPECT_FALSE(p.source.IsRemappedExtent(2000, 4));
        EXPECT_FALSE(p.source.IsRemappedExtent(2100, 4));
        EXPECT_EQ(p.source.CountUnmappedPages(kNone32), 2u);
        EXPECT_EQ(p.source.freeRunFloor, 141u);
        EXPECT_EQ(p.source.RemapPage(2000), 141u);
        EXPECT_EQ(p.source.RemapPage(2100), 145u);
        // A budget below the pages that must move is refused.
        p.source.pageBudget = 1;
        EXPECT_EQ(Outcome([&] { (void)p.source.CountUnmappedPages(kNone32); }),
                  "error 70001 Internal error: invalid calculated reference page count");
    }
}

TEST(JfsRemapTest, RefusesBlocksOutsideTheUsedOnes) {
    Pair p(4096, 2000);
    p.Use(150, 170);
    p.source.BuildRemapViews();
    const struct {
        uint32_t block;
        const char* outcome;
    } cases[] = {
        {0, "error 70001 Internal error: invalid block in RemapBlock"},
        {4096, "error 70001 Internal error: invalid block in RemapBlock"},
        {171, "error 70001 Internal error: free block in RemapBlock"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Outcome([&] { (void)p.source.RemapBlock(c.block); }), c.outcome) << c.block;
    // More blocks to move than free positions: refused when the views are built.
    Pair full(4096, 1000);
    full.Use(1000, 2000);
    EXPECT_EQ(Outcome([&] { full.source.BuildRemapViews(); }),
              "error 70001 Internal error: Resize canceled: try JFS defragfs tool first");
}

}  // namespace

namespace {

struct Extent {
    uint64_t offset;
    uint32_t length;
    uint32_t address;
    bool operator==(const Extent& o) const { return offset == o.offset && length == o.length && address == o.address; }
};
std::ostream& operator<<(std::ostream& out, const Extent& e) {
    return out << "(" << e.offset << "," << e.length << "," << e.address << ")";
}

// An inode's extent-tree root holding a leaf of the given extents.
std::vector<uint8_t> RootLeaf(const std::vector<Extent>& extents) {
    std::vector<uint8_t> root(18 * 16);
    root[16] = 0x01 | 0x02;
    root[18] = uint8_t(extents.size() + 2);
    root[20] = 18;
    for (size_t i = 0; i < extents.size(); ++i) {
        uint8_t* x = &root[(i + 2) * 16];
        x[3] = uint8_t(extents[i].offset >> 32);
        for (int k = 0; k < 4; ++k) x[4 + k] = uint8_t(extents[i].offset >> (8 * k));
        for (int k = 0; k < 3; ++k) x[8 + k] = uint8_t(extents[i].length >> (8 * k));
        for (int k = 0; k < 4; ++k) x[12 + k] = uint8_t(extents[i].address >> (8 * k));
    }
    return root;
}

std::vector<Extent> Entries(const uint8_t* node) {
    std::vector<Extent> out;
    for (uint32_t i = 2; i < uint32_t(node[18] | node[19] << 8); ++i) {
        const uint8_t* x = node + i * 16;
        Extent e{uint64_t(x[3]) << 32, uint32_t(x[8] | x[9] << 8 | x[10] << 16), 0};
        for (int k = 0; k < 4; ++k) e.offset |= uint64_t(x[4 + k]) << (8 * k);
        for (int k = 0; k < 4; ++k) e.address |= uint32_t(x[12 + k]) << (8 * k);
        out.push_back(e);
    }
    return out;
}

TEST(JfsXtreeTest, RebuiltTreesKeepEachBlockAtItsFileOffset) {
    struct Case {
        const char* name;
        uint32_t targetBlocks;
        std::vector<Extent> source;
        std::vector<Extent> rebuilt;
    };
    const Case cases[] = {
        // Kept in place: contiguous blocks across a hole stay two entries.
        {"sparse, kept", 6000, {{0, 3, 500}, {10, 2, 503}, {12, 1, 505}}, {{0, 3, 500}, {10, 3, 503}}},
        {"starting with a hole", 6000, {{5, 2, 600}}, {{5, 2, 600}}},
        // Shrunk below the data: the blocks move into the first free data
        // positions, the hole and the offsets with them.
        {"sparse, moved", 1000, {{0, 3, 1500}, {7, 1, 1503}, {9, 2, 1700}}, {{0, 3, 100}, {7, 1, 103}, {9, 2, 104}}},
        {"dense, moved and merged", 1000, {{0, 2, 1500}, {2, 2, 1700}}, {{0, 4, 100}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p(4096, c.targetBlocks);
        uint32_t blocks = 0;
        for (const Extent& e : c.source) {
            p.Use(e.address, e.address + e.length);
            blocks += e.length;
        }
        p.source.BuildRemapViews();
        p.target.BlockBitmap.Resize(c.targetBlocks);
        std::vector<uint8_t> root = RootLeaf(c.source);
        resizer::jfs::XtreeCache cache;
        cache.Clear();
        p.source.RebuildFileXtree(root.data(), cache, 0, false);
        EXPECT_EQ(cache.rootLevel, 0u);
        EXPECT_EQ(Entries(cache.Page(0)), c.rebuilt);
        EXPECT_EQ(cache.blockCounter, blocks);
        uint32_t marked = 0;
        for (const Extent& e : c.rebuilt)
            for (uint32_t k = 0; k < e.length; ++k) marked += p.target.BlockBitmap.Test(e.address + k);
        EXPECT_EQ(marked, blocks);
    }
}

TEST(JfsXtreeTest, CountsThePagesOfATreeThatOutgrowsTheRoot) {
    // Sixteen scattered extents fit the root; a seventeenth needs a leaf page.
    for (uint32_t n : {16u, 17u}) {
        Pair p(4096, 6000);
        std::vector<Extent> extents;
        for (uint32_t i = 0; i < n; ++i) {
            extents.push_back({i * 2, 1, 500 + i * 2});
            p.Use(500 + i * 2, 501 + i * 2);
        }
        p.source.BuildRemapViews();
        std::vector<uint8_t> root = RootLeaf(std::vector<Extent>(extents.begin(), extents.begin() + std::min(n, 16u)));
        resizer::jfs::XtreeCache cache;
        cache.Clear();
        if (n == 17) {
            // The seventeenth comes from a second leaf fed after the first.
            root[16] = 0x02;
            root[0] = 1;   // a next link: not the last leaf
            p.source.RebuildFileXtree(root.data(), cache, 0, true);
            std::vector<uint8_t> last = RootLeaf({extents[16]});
            last[16] = 0x02;
            p.source.RebuildFileXtree(last.data(), cache, 0, true);
            EXPECT_EQ(cache.rootLevel, 1u);
            EXPECT_EQ(p.source.xtreePages, 1u);
            EXPECT_EQ(p.source.pageBudget, 1u);
        } else {
            p.source.RebuildFileXtree(root.data(), cache, 0, true);
            EXPECT_EQ(cache.rootLevel, 0u);
            EXPECT_EQ(Entries(cache.Page(0)).size(), 16u);
            EXPECT_EQ(p.source.xtreePages, 0u);
        }
    }
}

}  // namespace
