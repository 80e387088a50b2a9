#include "common/tree_balance.h"

#include <cstddef>
#include <vector>

namespace Common {

namespace {

// Compression step of the vine-to-tree phase: `steps` times, the node in the
// slot goes down to the right of its left child.
void Compress(TreeNode** slot, uint32_t steps) {
    for (uint32_t i = 0; i < steps; ++i) {
        TreeNode* h = *slot;
        TreeNode* f = h->left;
        *slot = f;
        h->left = f->right;
        f->right = h;
        slot = &f->left;
    }
}

}  // namespace

TreeNode** TreeLeftmost(TreeNode** slot) {
    if (!slot || !*slot) return nullptr;
    while ((*slot)->left) slot = &(*slot)->left;
    return slot;
}

uint32_t TreeCount(const TreeNode* node) {
    // Trees here are at most 56 levels deep; a deeper one (a caller's broken
    // insertion rule) spills to the heap instead of overrunning the stack.
    constexpr size_t kInline = 56;
    const TreeNode* stack[kInline];
    std::vector<const TreeNode*> spill;
    size_t depth = 0;
    auto push = [&](const TreeNode* n) {
        if (depth < kInline) stack[depth] = n;
        else spill.push_back(n);
        ++depth;
    };
    auto pop = [&]() -> const TreeNode* {
        --depth;
        if (depth < kInline) return stack[depth];
        const TreeNode* n = spill.back();
        spill.pop_back();
        return n;
    };

    uint32_t count = 0;
    const TreeNode* current = node;
    while (current || depth) {
        for (; current; current = current->left) push(current);
        current = pop();
        ++count;
        current = current->right;
    }
    return count;
}

void TreeRebalance(TreeNode** slot, uint32_t count) {
    if (!slot) return;
    // Tree to vine: every node ends with a left child only, largest on top.
    for (TreeNode** s = slot; *s;) {
        TreeNode* n = *s;
        if (TreeNode* c = n->right) {
            n->right = c->left;
            c->left = n;
            *s = c;
        } else {
            s = &n->left;
        }
    }
    // Vine to tree: m is the size of the largest perfect tree not above count.
    uint64_t m = 1;
    while (m * 2 <= uint64_t(count) + 1) m *= 2;
    m -= 1;
    Compress(slot, uint32_t(count - m));
    while (m > 1) {
        m /= 2;
        Compress(slot, uint32_t(m));
    }
}

void TreeRemoveRoot(Tree* tree, TreeNode** slot) {
    TreeNode* p = *slot;
    if (!p) return;
    if (TreeNode* q = p->right) {
        if (!q->left) {
            q->left = p->left;
            *slot = q;
        } else {
            TreeNode* parent = q;
            TreeNode* r = q->left;
            while (r->left) {
                parent = r;
                r = r->left;
            }
            parent->left = r->right;
            r->left = p->left;
            r->right = p->right;
            *slot = r;
        }
    } else {
        *slot = p->left;
    }
    --tree->count;
    if (tree->count != 0 && tree->maxCount / 2 >= tree->count) {
        TreeRebalance(&tree->root, tree->count);
        tree->maxCount = tree->count;
    }
}

}  // namespace Common
