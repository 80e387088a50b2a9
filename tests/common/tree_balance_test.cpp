/*
 * Checks the balancing, counting and root removal of a binary search tree whose links sit inside
 * the caller's nodes. The fixture owns the nodes and fills the tree by plain insertion; a Common
 * function then rearranges the links, and the tests compare height, counters and in-order keys.
 * Rebalancing must leave the in-order keys as they were, and a removal must take out just the
 * root's key.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/tree_balance.h"

namespace {

struct Node {
    // Has to stay the first member: AsNode and InOrder cast a link's address straight to its Node.
    Common::TreeNode links;
    int key;
};

Node* AsNode(Common::TreeNode* n) { return reinterpret_cast<Node*>(n); }

int Height(const Common::TreeNode* n) {
    return n ? 1 + std::max(Height(n->left), Height(n->right)) : 0;
}

void InOrder(const Common::TreeNode* n, std::vector<int>& out) {
    if (!n) return;
    InOrder(n->left, out);
    out.push_back(reinterpret_cast<const Node*>(n)->key);
    InOrder(n->right, out);
}

// Plain unbalanced insertion.
void Insert(Common::Tree& tree, Node* node) {
    // Pointing at the link and not at the node makes an empty tree no special case. Equal keys go
    // right.
    Common::TreeNode** slot = &tree.root;
    while (*slot) slot = node->key < AsNode(*slot)->key ? &(*slot)->left : &(*slot)->right;
    node->links = {nullptr, nullptr};
    *slot = &node->links;
    ++tree.count;
    tree.maxCount = std::max(tree.maxCount, tree.count);
}

class TreeTest : public ::testing::Test {
protected:
    // The tree points into this vector, so it must not grow while in use; Build can take 200 nodes
    // at most.
    std::vector<Node> nodes_{200};
    Common::Tree tree_{nullptr, 0, 0};

    // A degenerate tree: keys inserted in ascending order form a right spine.
    void Build(int n) {
        for (int i = 0; i < n; ++i) {
            nodes_[i].key = i + 1;
            Insert(tree_, &nodes_[i]);
        }
    }
    std::vector<int> Keys() const {
        std::vector<int> v;
        InOrder(tree_.root, v);
        return v;
    }
};

TEST_F(TreeTest, RebalanceGivesMinimalHeight) {
    struct Case { int count; int height; };
    // A height of h holds up to 2^h - 1 nodes: 7 fit in 3 levels, 8 need a fourth, and 100 lies
    // between 63 and 127 and needs 7.
    const Case cases[] = {{1, 1}, {2, 2}, {3, 2}, {7, 3}, {8, 4}, {15, 4}, {16, 5}, {100, 7}};
    for (const Case& c : cases) {
        tree_ = {nullptr, 0, 0};
        Build(c.count);
        const auto before = Keys();
        Common::TreeRebalance(&tree_.root, tree_.count);
        EXPECT_EQ(Height(tree_.root), c.height) << c.count;
        EXPECT_EQ(Keys(), before) << c.count;
        EXPECT_EQ(Common::TreeCount(tree_.root), uint32_t(c.count));
    }
}

TEST_F(TreeTest, EightNodesLeaveOneOnTheLastLevel) {
    Build(8);
    Common::TreeRebalance(&tree_.root, 8);
    // Count the nodes at depth 4.
    int deepest = 0;
    std::vector<std::pair<const Common::TreeNode*, int>> stack{{tree_.root, 1}};
    while (!stack.empty()) {
        auto [n, d] = stack.back();
        stack.pop_back();
        if (!n) continue;
        if (d == 4) ++deepest;
        stack.push_back({n->left, d + 1});
        stack.push_back({n->right, d + 1});
    }
    EXPECT_EQ(deepest, 1);
}

TEST_F(TreeTest, CountAndLeftmost) {
    EXPECT_EQ(Common::TreeCount(nullptr), 0u);
    Common::TreeNode* empty = nullptr;
    EXPECT_EQ(Common::TreeLeftmost(&empty), nullptr);

    Build(1);
    // The result is the address of the link to the node, so for a single node it is the root link
    // itself.
    EXPECT_EQ(Common::TreeLeftmost(&tree_.root), &tree_.root);

    tree_ = {nullptr, 0, 0};
    Build(60);   // a 60-deep spine: deeper than the inline stack
    EXPECT_EQ(Common::TreeCount(tree_.root), 60u);
    Common::TreeRebalance(&tree_.root, 60);
    Common::TreeNode** leftmost = Common::TreeLeftmost(&tree_.root);
    ASSERT_NE(leftmost, nullptr);
    EXPECT_EQ(AsNode(*leftmost)->key, 1);
    EXPECT_EQ((*leftmost)->left, nullptr);
}

TEST_F(TreeTest, RemovingRootsRebuildsAtHalfTheMaximum) {
    Build(10);
    EXPECT_EQ(tree_.maxCount, 10u);
    std::vector<int> expected = Keys();
    for (int removal = 1; removal <= 10; ++removal) {
        const int removedKey = AsNode(tree_.root)->key;
        Common::TreeRemoveRoot(&tree_, &tree_.root);
        expected.erase(std::find(expected.begin(), expected.end(), removedKey));
        EXPECT_EQ(Keys(), expected) << "after removal " << removal;
        EXPECT_EQ(tree_.count, uint32_t(10 - removal));
        if (removal < 5) EXPECT_EQ(tree_.maxCount, 10u) << removal;
        // The fifth removal leaves 5 of 10 nodes, half the maximum: the tree is rebuilt, the
        // maximum drops to 5, and 5 nodes need 3 levels.
        if (removal == 5) {
            EXPECT_EQ(tree_.maxCount, 5u);
            EXPECT_EQ(Height(tree_.root), 3);
        }
    }
    EXPECT_EQ(tree_.root, nullptr);
    EXPECT_EQ(tree_.count, 0u);
}

TEST_F(TreeTest, RemoveInnerNodeWithTwoChildren) {
    // Keys 50, 30, 70, 60, 65, 80: removing 50 promotes 60 (leftmost of 70).
    const int keys[] = {50, 30, 70, 60, 65, 80};
    for (int i = 0; i < 6; ++i) {
        nodes_[i].key = keys[i];
        Insert(tree_, &nodes_[i]);
    }
    tree_.maxCount = 6;
    // 60 has a right child, 65, which must stay in the tree when 60 moves up. Five of six nodes is
    // above half, so no rebuild changes the root afterwards.
    Common::TreeRemoveRoot(&tree_, &tree_.root);
    EXPECT_EQ(AsNode(tree_.root)->key, 60);
    EXPECT_EQ(Keys(), (std::vector<int>{30, 60, 65, 70, 80}));
}

}  // namespace
