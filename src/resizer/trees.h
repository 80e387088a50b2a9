// Containers of the processors that hold millions of keyed entries for one
// run: an intrusive scapegoat tree (no balance data in the nodes, no
// recursion), a pooled 32-bit-key tree, a counting bitmap that costs one bit
// for numbers counted once, a view over two bitmaps, and a file's
// logical-to-physical block run map.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "common/tree_balance.h"
#include "resizer/bits.h"

namespace resizer {

// Entry i: the smallest integer not below 1.5^i.
constexpr uint32_t kScapegoatDepthEntries = 55;
extern const uint32_t kScapegoatDepth[kScapegoatDepthEntries];
// The walks' explicit path stack.
constexpr uint32_t kScapegoatStack = 57;

// A key of two words, ordered by the first and then the second.
struct KeyPair {
    uint32_t first;
    uint32_t second;
    bool operator<(const KeyPair& o) const { return first != o.first ? first < o.first : second < o.second; }
    bool operator==(const KeyPair& o) const { return first == o.first && second == o.second; }
};

template <typename Key>
struct ScapegoatNode : Common::TreeNode {
    Key key;
};

// Links are addresses of child pointers (or of the root pointer): lookups
// return the link that holds a node so that the caller can unlink it.
template <typename Key>
class ScapegoatTree {
public:
    using Node = ScapegoatNode<Key>;
    using Link = Common::TreeNode**;

    Link Find(const Key& key) {
        Link link = &tree_.root;
        while (*link) {
            Node* node = static_cast<Node*>(*link);
            if (key < node->key) link = &node->left;
            else if (node->key < key) link = &node->right;
            else return link;
        }
        return nullptr;
    }

    // Key-pair form: equal keys go to the right.
    Link Insert(Node* node) { return InsertNode(node, false, nullptr); }
    // Unique form: an existing key clears `newKey` and returns its link.
    Link Insert(Node* node, bool* newKey) { return InsertNode(node, true, newKey); }

    // The node with the greatest key not above `key` (see the class notes).
    Link LowerBound(const Key& key) {
        Link result = nullptr;
        Link link = &tree_.root;
        while (*link) {
            Node* node = static_cast<Node*>(*link);
            if (!(key < node->key)) result = link;
            if (node->key < key) link = &node->right;
            else link = &node->left;
        }
        return result;
    }

    // Unlinks the node the link holds (the owner frees it).
    void Remove(Link link) { Common::TreeRemoveRoot(&tree_, link); }

    // Frees every node (post-order, explicit stack) through `free`.
    template <typename Free>
    void Clear(Free free) {
        Common::TreeNode* stack[kScapegoatStack + 8];
        uint32_t depth = 0;
        Common::TreeNode* node = tree_.root;
        Common::TreeNode* lastDone = nullptr;
        while (node || depth) {
            while (node) {
                stack[depth++] = node;
                node = node->left;
            }
            Common::TreeNode* top = stack[depth - 1];
            if (top->right && top->right != lastDone) {
                node = top->right;
            } else {
                --depth;
                lastDone = top;
                free(static_cast<Node*>(top));
            }
        }
        Forget();
    }
    void Forget() { tree_ = {nullptr, 0, 0}; }

    Common::TreeNode* Root() const { return tree_.root; }
    uint32_t Size() const { return tree_.count; }
    uint32_t MaxSize() const { return tree_.maxCount; }
    Common::Tree& Header() { return tree_; }

private:
    Link InsertNode(Node* node, bool unique, bool* newKey);
    Common::Tree tree_{nullptr, 0, 0};
};

template <typename Key>
typename ScapegoatTree<Key>::Link ScapegoatTree<Key>::InsertNode(Node* node, bool unique, bool* newKey) {
    node->left = node->right = nullptr;
    if (newKey) *newKey = true;
    if (!tree_.root) {
        tree_.root = node;
        tree_.count = 1;
        if (tree_.maxCount < 1) tree_.maxCount = 1;
        return &tree_.root;
    }
    Common::TreeNode* path[kScapegoatStack];
    uint32_t d = 0;
    Link link = &tree_.root;
    for (;;) {
        Node* current = static_cast<Node*>(*link);
        if (d >= kScapegoatStack) break;   // cannot happen while the depth rule holds
        path[d++] = current;
        Link next;
        if (node->key < current->key) next = &current->left;
        else if (current->key < node->key || !unique) next = &current->right;
        else {
            if (newKey) *newKey = false;
            return link;
        }
        if (!*next) {
            *next = node;
            link = next;
            break;
        }
        link = next;
    }
    ++tree_.count;
    if (tree_.count > tree_.maxCount) tree_.maxCount = tree_.count;
    if (d < kScapegoatDepthEntries && tree_.count >= kScapegoatDepth[d]) return link;
    uint32_t s = 1;
    Common::TreeNode* previous = node;
    for (uint32_t i = 1; i < d; ++i) {
        Common::TreeNode* u = path[d - i];
        Common::TreeNode* other = u->left == previous ? u->right : u->left;
        s += Common::TreeCount(other) + 1;
        previous = u;
        if (i < kScapegoatDepthEntries && s < kScapegoatDepth[i]) {
            Common::TreeNode* above = path[d - i - 1];
            Link holder = above->left == u ? &above->left : &above->right;
            Common::TreeRebalance(holder, s);
            return Find(node->key);
        }
    }
    Common::TreeRebalance(&tree_.root, tree_.count);
    tree_.maxCount = tree_.count;
    return Find(node->key);
}

// ---- pooled tree ---------------------------------------------------------------------

struct PooledNode : ScapegoatNode<uint32_t> {
    int32_t count;
};

// Nodes come 1024 to a block; blocks are freed only by Clear.
class NodePool {
public:
    NodePool() = default;
    ~NodePool() { Release(); }
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;

    PooledNode* Take();
    void Give(PooledNode* node);
    void Grow();
    void Release();
    uint32_t BlockCount() const;

private:
    struct Block;
    Block* blocks_ = nullptr;
    PooledNode* free_ = nullptr;
};

class PooledTree {
public:
    PooledTree() = default;
    ~PooledTree() { Clear(); }
    PooledTree(const PooledTree&) = delete;
    PooledTree& operator=(const PooledTree&) = delete;

    // The link of the node with the key; an existing key clears `newKey`
    // and leaves the tree as it was.
    Common::TreeNode** Insert(uint32_t key, int32_t count, bool* newKey);
    Common::TreeNode** Find(uint32_t key) { return tree_.Find(key); }
    void Remove(Common::TreeNode** link);
    void Clear();
    uint32_t Size() const { return tree_.Size(); }
    static PooledNode* At(Common::TreeNode** link) { return static_cast<PooledNode*>(*link); }
    const NodePool& Pool() const { return pool_; }

private:
    ScapegoatTree<uint32_t> tree_;
    NodePool pool_;
};

// A signed count per number: one bit for numbers counted once, a pooled
// node only for the other non-zero counts.
class CountingBitmap {
public:
    Bitmap bits;
    PooledTree counts;

    void Add(uint32_t number, int32_t delta);
    uint32_t GetCount(uint32_t number);
};

// A read-only view over two bitmaps: a number is set when either has it.
class BitmapPair {
public:
    BitmapPair() = default;
    BitmapPair(const Bitmap* a, const Bitmap* b) : first(a), second(b) { Reset(); }

    void Reset();
    bool IsSet(uint32_t n) const {
        return (first && first->Test(n)) || (second && second->Test(n));
    }
    // Numbers p .. p + 63 (bit i for p + i): set when set in either bitmap.
    uint64_t Word(uint32_t p) const;
    uint32_t CountInRange(uint32_t from, uint32_t to) const;
    uint32_t CountUsedAndTail() const;
    // The n-th number set in either bitmap at or after `from` (inside the
    // view), or kNone32.
    uint32_t FindNth(uint32_t from, uint32_t n) const;
    // The n-th number clear in both at or after `from`; numbers at or
    // beyond the view's end count as clear.
    uint32_t FindNthClear(uint32_t from, uint32_t n) const;

    const Bitmap* first = nullptr;
    const Bitmap* second = nullptr;
    uint32_t start = 0;
    uint32_t end = 0;
};

// ---- block run map ----------------------------------------------------------------------

// One run of a file: logical first block, physical first block, length,
// uninitialised flag.
struct BlockRun {
    uint32_t logical;
    uint32_t physical;
    uint32_t length;
    uint8_t uninitialised;
};

// A file's logical-to-physical map as runs sorted by logical block; runs
// never overlap and have a length above 0.
class BlockRunMap {
public:
    BlockRunMap() = default;
    BlockRunMap(const BlockRunMap&) = delete;
    BlockRunMap& operator=(const BlockRunMap&) = delete;

    void Clear();
    void Add(const BlockRun& run);
    void Append(uint32_t logical, uint32_t physical);
    const BlockRun& At(uint32_t i) const;
    const BlockRun* Find(uint32_t logical) const;
    static void FromBlockList(const uint32_t* blocks, uint32_t n, BlockRunMap& map);
    // The physical block of a logical block, 0 for a hole; "I-node
    // corrupted" at or beyond the file's length.
    uint32_t Lookup(uint32_t block);
    void Swap(BlockRunMap& other) noexcept;

    uint32_t Count() const { return count_; }
    uint32_t End() const { return end_; }
    uint32_t Total() const { return total_; }
    const BlockRun* LastRun() const { return last_; }
    const BlockRun* Cursor() const { return cursor_; }
    // Sets the file's length in blocks as the lookup bounds it.
    void SetEnd(uint32_t end) { end_ = end; }

private:
    BlockRun* Runs() const { return reinterpret_cast<BlockRun*>(const_cast<uint8_t*>(storage_.Data())); }
    static uint32_t Map(const BlockRun& run, uint32_t block) {
        return block >= run.logical && block - run.logical < run.length ? block - run.logical + run.physical : 0;
    }

    ByteBuffer storage_;
    uint32_t count_ = 0;
    uint32_t end_ = 0;
    uint32_t total_ = 0;
    BlockRun* last_ = nullptr;
    BlockRun* cursor_ = nullptr;
};

}  // namespace resizer
