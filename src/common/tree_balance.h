// Balancing of intrusive binary search trees that keep no balance
// information in their nodes (Day-Stout-Warren rebuild, scapegoat deletion
// rule with the factor one half).  Keys and comparisons belong to the user.
#pragma once

#include <cstdint>

namespace Common {

// A node starts with its two links; the user's fields follow.  Because the
// left link comes first, a node is also the link slot of its left child.
struct TreeNode {
    TreeNode* left;
    TreeNode* right;
};

// The root link first, so the tree is the slot of its root.
struct Tree {
    TreeNode* root;
    uint32_t count;      // nodes in the tree
    uint32_t maxCount;   // largest count since the last full rebuild
};

// The slot holding the leftmost node of the subtree in `slot` (the slot
// itself when its node has no left child); null when the slot is empty.
TreeNode** TreeLeftmost(TreeNode** slot);

// Nodes in the subtree; 0 for null.  No recursion.
uint32_t TreeCount(const TreeNode* node);

// Rebuilds the subtree held by `slot` (of `count` nodes) into a balanced tree
// with the same in-order sequence, in place and in linear time.
void TreeRebalance(TreeNode** slot, uint32_t count);

// Unlinks the node held by `slot` from `tree` (the node is not freed), and
// rebuilds the whole tree when it has shrunk to half its recorded maximum.
void TreeRemoveRoot(Tree* tree, TreeNode** slot);

}  // namespace Common
