/*
 * Checks the resizer's scapegoat tree, counting bitmap, bitmap pair and block-run map through
 * small hand-worked cases and seeded random runs. The tree tests own their nodes in vectors and
 * the tree only links them, so Depth and InOrder can walk those links to judge shape and order.
 * Random operations are compared with a plain model, a std::set or a number-by-number scan, that
 * gives the expected answer. Calls that must be refused are caught as Common::Error and judged by
 * their text.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "resizer/trees.h"
#include "support.h"

using namespace resizer;
using resizer_test::Text;

namespace trees_tests {

using Tree32 = ScapegoatTree<uint32_t>;
using Node32 = Tree32::Node;

// Counts nodes, not edges: an empty tree gives 0 and a chain of k nodes gives k.
uint32_t Depth(const Common::TreeNode* node) {
    if (!node) return 0;
    return 1 + std::max(Depth(node->left), Depth(node->right));
}

// Appends to out without clearing it. The cast holds only for trees keyed by uint32_t, because the
// links themselves are plain Common::TreeNode pointers.
void InOrder(const Common::TreeNode* node, std::vector<uint32_t>& out) {
    if (!node) return;
    InOrder(node->left, out);
    out.push_back(static_cast<const Node32*>(node)->key);
    InOrder(node->right, out);
}

TEST(ScapegoatTreeTest, AscendingKeysOneToFive) {
    // Sized once and never grown: the tree keeps the addresses of these elements, and a
    // reallocation would leave its links dangling.
    std::vector<Node32> nodes(5);
    Tree32 tree;
    bool isNew = false;
    for (uint32_t k = 1; k <= 4; ++k) {
        nodes[k - 1].key = k;
        tree.Insert(&nodes[k - 1], &isNew);
        EXPECT_TRUE(isNew);
        EXPECT_EQ(Depth(tree.Root()), k);   // still a chain: each met its table entry
    }
    // A fifth link would make a chain of depth 5. Two levels hold only three nodes, so the depth
    // of 3 expected below is the least possible for five.
    nodes[4].key = 5;
    Common::TreeNode** link = tree.Insert(&nodes[4], &isNew);
    EXPECT_EQ(*link, &nodes[4]);
    EXPECT_EQ(tree.MaxSize(), 5u);
    EXPECT_EQ(Depth(tree.Root()), 3u);   // rebuilt balanced
    // Never linked into the tree: Insert hands back the link to the node already holding key 3,
    // which is nodes[2].
    Node32 duplicate;
    duplicate.key = 3;
    link = tree.Insert(&duplicate, &isNew);
    EXPECT_FALSE(isNew);
    EXPECT_EQ(*link, &nodes[2]);
    EXPECT_EQ(tree.Size(), 5u);
}

TEST(ScapegoatTreeTest, StaysShallowAndOrderedUnderManyInsertsAndRemovals) {
    std::mt19937 random(11);
    std::vector<Node32> nodes(20000);
    Tree32 tree;
    std::set<uint32_t> model;
    for (auto& node : nodes) {
        node.key = random() % 50000;
        // Left unset on purpose of the check: Insert has to write it for new and repeated keys
        // alike.
        bool isNew;
        tree.Insert(&node, &isNew);
        EXPECT_EQ(isNew, model.insert(node.key).second);
    }
    EXPECT_EQ(tree.Size(), model.size());
    EXPECT_LT(Depth(tree.Root()), kScapegoatStack);
    // Ascending keys as well: the worst order for an unbalanced tree.
    std::vector<Node32> chain(5000);
    Tree32 ascending;
    for (uint32_t i = 0; i < chain.size(); ++i) {
        chain[i].key = i;
        bool isNew;
        ascending.Insert(&chain[i], &isNew);
    }
    // Without rebalancing the depth would be 5000; a perfectly balanced tree of 5000 nodes needs
    // 13.
    EXPECT_LT(Depth(ascending.Root()), 25u);
    // Removing until half the recorded maximum rebuilds the whole tree.
    for (uint32_t k = 0; k < 2500; ++k) ascending.Remove(ascending.Find(k));
    // The maximum stood at 5000, and the removal that leaves 2500 nodes triggers the rebuild,
    // which lowers the maximum to the current size.
    EXPECT_EQ(ascending.MaxSize(), 2500u);
    std::vector<uint32_t> keys;
    InOrder(ascending.Root(), keys);
    EXPECT_EQ(keys.size(), 2500u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(ascending.Find(2499), nullptr);
    for (uint32_t k = 2500; k < 5000; ++k) ascending.Remove(ascending.Find(k));
    EXPECT_EQ(ascending.Root(), nullptr);
}

TEST(ScapegoatTreeTest, KeyPairsAllowEqualKeysAndLowerBound) {
    using PairTree = ScapegoatTree<KeyPair>;
    std::vector<PairTree::Node> nodes(6);
    const KeyPair keys[6] = {{5, 1}, {5, 1}, {2, 9}, {7, 0}, {5, 0}, {9, 9}};
    PairTree tree;
    for (int i = 0; i < 6; ++i) {
        nodes[i].key = keys[i];
        // {5, 1} comes twice and both nodes are linked, giving six, whereas the uint32_t tree
        // above returned the existing node.
        tree.Insert(&nodes[i]);
    }
    EXPECT_EQ(tree.Size(), 6u);
    auto keyAt = [](Common::TreeNode** link) { return static_cast<PairTree::Node*>(*link)->key; };
    // Unlike std::lower_bound, this finds the greatest key not above the argument: {6, 0} gives
    // {5, 1}. Below the smallest key, {2, 9}, there is no link at all, so that case must not go
    // through keyAt, which dereferences it.
    EXPECT_TRUE((keyAt(tree.LowerBound({6, 0})) == KeyPair{5, 1}));
    EXPECT_TRUE((keyAt(tree.LowerBound({5, 0})) == KeyPair{5, 0}));
    EXPECT_TRUE((keyAt(tree.LowerBound({100, 0})) == KeyPair{9, 9}));
    EXPECT_EQ(tree.LowerBound({1, 0}), nullptr);
    int freed = 0;
    tree.Clear([&](PairTree::Node*) { ++freed; });
    EXPECT_EQ(freed, 6);
    EXPECT_EQ(tree.Size(), 0u);
}

TEST(CountingBitmapTest, CountsCostNodesOnlyAboveOne) {
    CountingBitmap counts;
    counts.bits.Resize(100);
    // A count of one is held by the bit alone. A tree node appears when the count reaches two and
    // goes away when it falls back to one.
    counts.Add(5, 1);
    EXPECT_EQ(counts.GetCount(5), 1u);
    EXPECT_EQ(counts.counts.Size(), 0u);
    counts.Add(5, 1);
    EXPECT_EQ(counts.GetCount(5), 2u);
    EXPECT_EQ(counts.counts.Size(), 1u);
    counts.Add(5, -1);
    EXPECT_EQ(counts.GetCount(5), 1u);
    EXPECT_EQ(counts.counts.Size(), 0u);
    counts.Add(5, -1);
    EXPECT_EQ(counts.GetCount(5), 0u);
    EXPECT_FALSE(counts.bits.Test(5));
    // Taking one from zero wraps to the largest uint32_t, which counts as non-zero, so the bit is
    // set.
    counts.Add(7, -1);
    EXPECT_TRUE(counts.bits.Test(7));
    EXPECT_EQ(counts.GetCount(7), uint32_t(-1));
    counts.Add(7, 0);
    EXPECT_EQ(counts.GetCount(7), uint32_t(-1));
    try {
        counts.Add(100, 1);
        FAIL();
    } catch (const Common::Error& e) {
        EXPECT_EQ(Text(e), "Internal error: invalid bitmap index");
    }
    // Key 7 wraps back, -1 + 3 = 2, and the other keys reach 3. Every key therefore needs a node,
    // and all 100 fit in one pool block.
    for (uint32_t k = 0; k < 100; ++k) counts.Add(k, 3);
    EXPECT_EQ(counts.counts.Pool().BlockCount(), 1u);
    EXPECT_EQ(counts.GetCount(7), 2u);
}

TEST(BitmapPairTest, EitherBitmapCounts) {
    Bitmap a, b;
    a.Resize(100);
    b.Resize(200);
    // Range ends are exclusive: together the bitmaps hold 0-19 and 150-159, 30 numbers in all.
    a.SetRange(0, 10, true);
    b.SetRange(5, 20, true);
    b.SetRange(150, 160, true);
    BitmapPair pair(&a, &b);
    EXPECT_EQ(pair.end, 200u);
    EXPECT_TRUE(pair.IsSet(155));
    EXPECT_FALSE(pair.IsSet(120));
    EXPECT_EQ(pair.CountInRange(0, 1000), 30u);
    EXPECT_EQ(pair.CountUsedAndTail(), 30u + 10);
    EXPECT_EQ(pair.FindNth(0, 19), 19u);
    EXPECT_EQ(pair.FindNth(0, 20), 150u);
    // Positions count from zero. From 151 only nine numbers are set, 151-159, so index 9 has no
    // answer.
    EXPECT_EQ(pair.FindNth(151, 9), kNone32);
    EXPECT_EQ(pair.FindNthClear(0, 0), 20u);
    EXPECT_EQ(pair.FindNthClear(145, 5), 160u);
    // The clear search cannot run out: 195-204 take indexes 0-9, and index 10 lands on 205, past
    // the end.
    EXPECT_EQ(pair.FindNthClear(195, 10), 205u);
}

// The word-at-a-time counts and searches against a number-by-number model,
// with bitmaps of different lengths and one of them missing.
TEST(BitmapPairTest, WordSearchesMatchTheModel) {
    std::mt19937 random(3);
    for (int shape = 0; shape < 3; ++shape) {
        Bitmap a, b;
        a.Resize(700);
        // Shape 0 makes b the longer bitmap, shape 1 the shorter; shape 2 fills b but leaves it
        // out of the pair.
        b.Resize(shape == 0 ? 1000 : 333);
        for (uint32_t i = 0; i < 700; ++i)
            if (random() % 5 == 0 || (i > 100 && i < 300)) a.Set(i, true);
        for (uint32_t i = 0; i < b.Bits(); ++i)
            if (random() % 7 == 0) b.Set(i, true);
        BitmapPair pair(&a, shape == 2 ? nullptr : &b);
        // The loops below go up to pair.end, so Test is also asked about numbers past the shorter
        // bitmap and has to answer false there.
        auto set = [&](uint32_t n) { return a.Test(n) || (shape != 2 && b.Test(n)); };
        for (int trial = 0; trial < 300; ++trial) {
            // from may lie past the end or above to; the model then counts nothing, and the pair
            // must agree.
            const uint32_t from = random() % 1100, to = random() % 1100, n = random() % 200;
            uint32_t count = 0;
            for (uint32_t k = from; k < std::min(to, pair.end); ++k) count += set(k);
            EXPECT_EQ(pair.CountInRange(from, to), count);
            uint32_t nth = kNone32, seen = 0;
            for (uint32_t k = from; k < pair.end; ++k)
                if (set(k) && seen++ == n) {
                    nth = k;
                    break;
                }
            EXPECT_EQ(pair.FindNth(from, n), nth);
            // Numbers at or beyond the end count as clear.
            uint32_t clear = 0;
            // Needs no bound, since numbers past the end are clear. The short circuit lowers left
            // only on clear numbers.
            for (uint32_t k = from, left = n;; ++k)
                if ((k >= pair.end || !set(k)) && left-- == 0) {
                    clear = k;
                    break;
                }
            EXPECT_EQ(pair.FindNthClear(from, n), clear) << shape << " " << from << " " << n;
        }
    }
}

TEST(BlockRunMapTest, BuildLookupAndCursor) {
    BlockRunMap map;
    const uint32_t blocks[] = {100, 101, 102, 0, 0, 200, 201, 50};
    // A zero block is a hole, so the eight entries become three runs: indexes 0-2 at 100, 5-6 at
    // 200, and 7 at 50. Total counts the six mapped blocks, End the holes too.
    BlockRunMap::FromBlockList(blocks, 8, map);
    EXPECT_EQ(map.Count(), 3u);
    EXPECT_EQ(map.End(), 8u);
    EXPECT_EQ(map.Total(), 6u);
    EXPECT_EQ(map.Lookup(1), 101u);
    EXPECT_EQ(map.Lookup(4), 0u);   // a hole: the cursor moves to the run after it
    EXPECT_EQ(map.Cursor(), &map.At(1));
    EXPECT_EQ(map.Lookup(6), 201u);
    EXPECT_EQ(map.Lookup(7), 50u);
    EXPECT_EQ(map.Cursor(), &map.At(2));
    // In turn: an index at End, a run overlapping index 2, a run of no blocks, and a position
    // equal to Count. The count of four further down shows that the refused runs left nothing
    // behind.
    for (auto bad : {std::function<void()>([&] { (void)map.Lookup(8); }),
                     std::function<void()>([&] { map.Add({2, 500, 1, 0}); }),
                     std::function<void()>([&] { map.Add({3, 500, 0, 0}); }),
                     std::function<void()>([&] { (void)map.At(3); })}) {
        try {
            bad();
            FAIL();
        } catch (const Common::Error& e) {
            EXPECT_EQ(e.GetCode(), 0x70012u);
            EXPECT_EQ(Text(e), "I-node corrupted");
        }
    }
    map.Add({3, 500, 2, 0});   // touches both neighbours without overlapping
    EXPECT_EQ(map.Lookup(4), 501u);
    BlockRunMap other;
    other.Swap(map);
    EXPECT_EQ(map.Count(), 0u);
    EXPECT_EQ(other.Count(), 4u);
    EXPECT_EQ(other.Lookup(0), 100u);
}

}  // namespace trees_tests
