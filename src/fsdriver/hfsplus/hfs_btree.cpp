// B-tree files: node cache, map, search and changes.
#define WZT_SOURCE_ID 0x00F51407

#include "fsdriver/hfsplus/hfs_btree.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "fsdriver/hfsplus/hfs_driver.h"
#include "fsdriver/hfsplus/hfs_names.h"

namespace FsDriver::hfsplus {

namespace {


// A power of two has a single bit set, so clearing the lowest set bit leaves 0. 4096 & 4095 is 0,
// while 6144 & 6143 leaves 4096 and is refused.
bool ValidNodeSize(uint32_t size) {
    return size >= 512 && size <= 32768 && (size & (size - 1)) == 0;
}

// Compares without subtracting, since the difference of two unsigned values would wrap and lose
// its sign.
int CompareKeyFields(uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// Each tree owns one bit of a byte that it shares with the other trees, so one can become dirty
// while the others stay clean.
uint8_t CleanBitOf(TreeKind kind) {
    switch (kind) {
    case TreeKind::kExtents: return kCleanExtents;
    case TreeKind::kCatalog: return kCleanCatalog;
    default: return kCleanAttributes;
    }
}

uint32_t CnidOf(TreeKind kind) {
    switch (kind) {
    case TreeKind::kExtents: return kExtentsFileId;
    case TreeKind::kCatalog: return kCatalogFileId;
    default: return kAttributesFileId;
    }
}

// Sizes include the two bytes of the key length. The catalog's 518 is 2 + 6 + 2 * 255 for the
// longest name, the attributes tree's 268 is 2 + 12 + 2 * 127.
uint32_t MaxKeySizeOf(TreeKind kind) {
    switch (kind) {
    case TreeKind::kExtents: return 12;
    case TreeKind::kCatalog: return 518;
    default: return 268;
    }
}

uint32_t MaxDataSizeOf(TreeKind kind) {
    switch (kind) {
    case TreeKind::kExtents: return 64;
    case TreeKind::kCatalog: return 248;
    default: return 88;
    }
}

// Positions of the header record and the map record within node 0; the record between them is not
// used here.
constexpr uint32_t kHeaderRecordIndex = 0;
constexpr uint32_t kMapRecordIndex = 2;

}  // namespace

// The tree starts closed, and its record buffers are sized for the largest key and data of its
// kind. Its clean bit is set here, cleared by MarkDirty and set again once WriteReferencedNodes
// has finished.
SpecialFileWithBTree::SpecialFileWithBTree(TreeKind kind, HFSPlusDriver& driver, HFSPlusJournal* journal,
                                           HFSPlusVolumeHeader& header, HFSPlusReplayItemsMap& replay,
                                           AllocationFile& allocation, uint8_t* cleanFlags)
    : SpecialFile(CnidOf(kind), driver, journal, header, replay),
      allocation_(allocation),
      kind_(kind),
      clean_(cleanFlags),
      cleanBit_(CleanBitOf(kind)),
      records_(2, RecordSize(MaxKeySizeOf(kind), MaxDataSizeOf(kind))) {
    *clean_ |= cleanBit_;
}

// ---- record buffers ----------------------------------------------------------------------

RecordBufferTree::RecordBufferTree(uint32_t levels, uint32_t slotSize) : slotSize_(slotSize), levels_(levels) {}

RecordList& RecordBufferTree::GetLevel(uint32_t level) {
    if (level >= levels_.size()) RaiseFileError(WZT_SITE(41), Common::kErrorCorrupted);
    return levels_[level];
}

void RecordBufferTree::Add(uint32_t level, std::vector<uint8_t> record) {
    RecordList& list = GetLevel(level);
    // The slot size is a hard limit: a larger record is refused even though the vector could hold
    // it.
    if (record.size() > slotSize_) RaiseFileError(WZT_SITE(42), Common::kErrorNoMemory);
    list.push_back(std::move(record));
}

void RecordBufferTree::Clear() {
    for (RecordList& list : levels_) list.clear();
}

SpecialFileWithBTree::~SpecialFileWithBTree() = default;

uint32_t SpecialFileWithBTree::MaxKeySize() const { return MaxKeySizeOf(kind_); }
uint32_t SpecialFileWithBTree::MaxDataSize() const { return MaxDataSizeOf(kind_); }

// The reference points into the header node's own bytes, so an assignment through it changes the
// node at once. Call SetNodeDirty(0) after such a change, or StageNodes may not write it.
HeaderRecord& SpecialFileWithBTree::Header() {
    if (!open_) RaiseFileError(WZT_SITE(1), Common::kErrorNotSupported);
    return *reinterpret_cast<HeaderRecord*>(headerNode_.data() + kNodeDescriptorSize);
}

// Never 0: an 8192-byte node on 4096-byte blocks takes 2, and a node smaller than a block counts
// as 1.
uint32_t SpecialFileWithBTree::GetBlocksPerNode() const {
    const uint32_t perNode = nodeSize_ / header_.Data().blockSize;
    return perNode ? perNode : 1;
}

void SpecialFileWithBTree::Open(uint32_t nodeSize) {
    RequireConsistent();
    const ForkData& fork = GetForkData();
    // Only the attributes tree may have no blocks. It then stays closed, and a walk over its
    // leaves visits nothing, while a search is refused.
    if (fork.totalBlocks == 0) {
        if (kind_ == TreeKind::kAttributes) return;
        RaiseFileError(WZT_SITE(2), Common::kErrorCorrupted);
    }
    if (!ValidNodeSize(nodeSize) || GetSize() < nodeSize) RaiseFileError(WZT_SITE(3), Common::kErrorCorrupted);
    nodeSize_ = nodeSize;
    headerNode_.assign(nodeSize_, 0);
    nodeCount_ = 1;
    LoadNode(0, headerNode_);
    NodeBlock node(headerNode_.data(), nodeSize_);
    // Node 0 must be a header node with its three records, because the header and map records are
    // reached by fixed index from here on.
    if (node.GetBackwardLink() != 0 || node.Kind() != kHeaderNode || node.Height() != 0 || node.GetRecordCount() != 3 ||
        node.GetRecordLength(kHeaderRecordIndex) < sizeof(HeaderRecord))
        RaiseFileError(WZT_SITE(7), Common::kErrorCorrupted);
    const HeaderRecord& h = *reinterpret_cast<const HeaderRecord*>(headerNode_.data() + kNodeDescriptorSize);
    const uint64_t totalNodes = h.totalNodes;
    // The product is formed in 64 bits: 200000 nodes of 32768 bytes are more than 32 bits can
    // hold.
    if (h.nodeSize != nodeSize_ || totalNodes == 0 || totalNodes * nodeSize_ > GetSize())
        RaiseFileError(WZT_SITE(6), Common::kErrorCorrupted);
    nodeCount_ = uint32_t(totalNodes);
    // Each node number must lie inside the tree, and depth and root must both be 0 or both not, so
    // an empty tree has one form only.
    if (h.freeNodes > nodeCount_ || h.rootNode >= nodeCount_ || h.firstLeafNode >= nodeCount_ ||
        h.lastLeafNode >= nodeCount_ || (h.treeDepth == 0) != (h.rootNode == 0))
        RaiseFileError(WZT_SITE(8), Common::kErrorCorrupted);
    // Set before the map is loaded because GetNode refuses a closed tree; a failure in LoadMap
    // closes it again.
    open_ = true;
    slots_.assign(kNodeBuffers, Slot());
    for (Slot& slot : slots_) slot.bytes.assign(nodeSize_, 0);
    order_.clear();
    full_ = false;
    descriptions_.assign(nodeCount_, NodeDescription());
    try {
        LoadMap();
    } catch (...) {
        open_ = false;
        throw;
    }
    // The committed copies describe the tree as the disk has it. They decide which nodes may be
    // overwritten early, and change only when a flush has finished.
    committedMap_ = map_;
    committedNodeCount_ = nodeCount_;
    committedHeaderNode_ = headerNode_;
}

// ---- node input and output -----------------------------------------------------------

void SpecialFileWithBTree::CheckRecordKey(const NodeBlock& node, uint32_t i) const {
    const uint32_t length = node.GetRecordLength(i);
    const uint8_t* record = node.GetRecord(i);
    if (length < 2) RaiseFileError(WZT_SITE(9), Common::kErrorCorrupted);
    const uint32_t keyLength = LoadBe16(record);
    const uint32_t keySize = KeySize(record);
    // A key longer than its tree allows refuses the node.
    if (keySize > MaxKeySize() || keySize > length) RaiseFileError(WZT_SITE(10), Common::kErrorCorrupted);
    switch (kind_) {
    case TreeKind::kExtents:
        if (keyLength != 10) RaiseFileError(WZT_SITE(11), Common::kErrorCorrupted);
        break;
    case TreeKind::kCatalog:
        // Six bytes are the parent id and the name's length; the name follows with two bytes a
        // unit. A name of 5 units needs a key length of at least 16.
        if (keyLength < 6 || 6 + 2 * uint32_t(LoadBe16(record + 6)) > keyLength) RaiseFileError(WZT_SITE(12), Common::kErrorCorrupted);
        break;
    case TreeKind::kAttributes:
        if (keyLength < 12 || 12 + 2 * uint32_t(LoadBe16(record + 12)) > keyLength) RaiseFileError(WZT_SITE(13), Common::kErrorCorrupted);
        break;
    }
    // An index record must have room for a four-byte child number after its key, which is padded
    // to an even size: a key of 17 bytes needs a record of 22.
    if (node.Kind() == kIndexNode && (keySize + 1) / 2 * 2 + 4 > length) RaiseFileError(WZT_SITE(14), Common::kErrorCorrupted);
}

void SpecialFileWithBTree::LoadNode(uint32_t node, std::vector<uint8_t>& bytes) {
    uint32_t done = 0;
    ++loads_;
    Read(bytes.data(), int64_t(uint64_t(node) * nodeSize_), nodeSize_, done);
    if (done != nodeSize_) RaiseFileError(WZT_SITE(15), Common::kErrorReadFailed);
    NodeBlock block(bytes.data(), nodeSize_);
    block.Validate();
    if (block.Kind() == kLeafNode || block.Kind() == kIndexNode) {
        // Leaves are at height 1 and index nodes above it; height 0 is refused for both kinds.
        if ((block.Kind() == kLeafNode) != (block.Height() == 1) || block.Height() == 0)
            RaiseFileError(WZT_SITE(16), Common::kErrorCorrupted);
        for (uint32_t i = 0; i < block.GetRecordCount(); ++i) CheckRecordKey(block, i);
    }
}

// Hands the bytes to the block cache. The order in which nodes reach the disk is settled later, by
// WriteNodeToDisk.
void SpecialFileWithBTree::WriteNode(uint32_t node, const std::vector<uint8_t>& bytes) {
    uint32_t done = 0;
    Write(bytes.data(), int64_t(uint64_t(node) * nodeSize_), nodeSize_, done);
    if (done != nodeSize_) RaiseFileError(WZT_SITE(17), Common::kErrorWriteFailed);
}

// Looks without moving the node in the order, unlike SlotOf, so asking does not affect which node
// is evicted next.
bool SpecialFileWithBTree::IsCached(uint32_t node) const {
    for (uint32_t index : order_)
        if (slots_[index].node == node) return true;
    return false;
}

// Returns either the slot that holds the node or one made ready for it. The caller tells them
// apart by slot.node, which is kNoNode in the second case.
SpecialFileWithBTree::Slot& SpecialFileWithBTree::SlotOf(uint32_t node) {
    if (!open_) RaiseFileError(WZT_SITE(18), Common::kErrorNotSupported);
    // Node 0 lives in headerNode_ and has no slot.
    if (node == 0 || node >= nodeCount_) RaiseFileError(WZT_SITE(19), Common::kErrorCorrupted);
    for (size_t p = 0; p < order_.size(); ++p) {
        if (slots_[order_[p]].node != node) continue;
        // A hit climbs one place away from eviction (one place towards the
        // front while the cache is still filling).
        Slot& slot = slots_[order_[p]];
        // With nodes a, b, c in the order and a hit on b, a full cache gives a, c, b and a filling
        // one b, a, c. Eviction takes the front, so a node in a full cache is kept longer the more
        // often it is hit.
        if (full_) {
            if (p + 1 < order_.size()) std::swap(order_[p], order_[p + 1]);
        } else if (p > 0) {
            std::swap(order_[p - 1], order_[p]);
        }
        return slot;
    }
    uint32_t index;
    if (!full_) {
        index = uint32_t(order_.size());
        order_.push_back(index);
        if (order_.size() == kNodeBuffers) full_ = true;
    } else {
        // The index stays at the front of the order, so a node just loaded is also the next to go
        // unless a hit moves it first.
        index = order_[0];
        // A changed node is never dropped from its buffer: its bytes would be
        // lost, or written out of order.  The tree's nodes go to the block
        // cache before a miss (GetNode).
        if (slots_[index].dirty) RaiseFileError(WZT_SITE(43), Common::kErrorCorrupted);
        // Done while the old bytes are still there, so that Search can often pass the node later
        // without loading it again.
        Describe(slots_[index].node, slots_[index].bytes.data());
    }
    Slot& slot = slots_[index];
    // The slot names no node until its bytes are loaded. If the read fails, it is not taken for a
    // valid copy.
    slot.node = RecordPosition::kNoNode;
    slot.dirty = false;
    return slot;
}

void SpecialFileWithBTree::Describe(uint32_t node, const uint8_t* bytes) {
    if (node >= descriptions_.size()) return;
    NodeDescription& d = descriptions_[node];
    // The old description is dropped first and known is set last, so an early return leaves the
    // node undescribed and Search loads it.
    d = NodeDescription();
    NodeBlock block(const_cast<uint8_t*>(bytes), nodeSize_);
    if ((block.Kind() != kLeafNode && block.Kind() != kIndexNode) || block.GetRecordCount() == 0) return;
    d.kind = block.Kind();
    d.height = block.Height();
    d.count = uint16_t(block.GetRecordCount());
    d.forward = block.GetForwardLink();
    const uint8_t* first = block.GetRecord(0);
    const uint8_t* last = block.GetRecord(d.count - 1);
    d.firstKey.assign(first, first + KeySize(first));
    d.lastKey.assign(last, last + KeySize(last));
    // For an index node the outermost children are kept as well, since these are the two that a
    // search can choose from the outer keys alone.
    if (d.kind == kIndexNode) {
        uint32_t length = 0;
        const uint8_t* data = RecordData(block, 0, length);
        if (length < 4) return;
        d.firstChild = LoadBe32(data);
        data = RecordData(block, d.count - 1, length);
        if (length < 4) return;
        d.lastChild = LoadBe32(data);
    }
    d.known = true;
}

const SpecialFileWithBTree::NodeDescription* SpecialFileWithBTree::DescriptionOf(uint32_t node) const {
    if (node == 0 || node >= descriptions_.size() || !descriptions_[node].known) return nullptr;
    // While a node is in a buffer its bytes may have changed since it was described, so the
    // description counts only for nodes that are not cached.
    for (uint32_t index : order_)
        if (slots_[index].node == node) return nullptr;
    return &descriptions_[node];
}

std::vector<uint32_t> SpecialFileWithBTree::CachedNodeOrder() const {
    std::vector<uint32_t> nodes;
    for (uint32_t index : order_) nodes.push_back(slots_[index].node);
    return nodes;
}

// The result is a view of a buffer and not a copy. A later call that misses can put another node
// into the same buffer.
NodeBlock SpecialFileWithBTree::GetNode(uint32_t node) {
    if (node == 0) {
        if (!open_) RaiseFileError(WZT_SITE(44), Common::kErrorNotSupported);
        return NodeBlock(headerNode_.data(), nodeSize_);
    }
    if (!open_) RaiseFileError(WZT_SITE(45), Common::kErrorNotSupported);
    if (node >= nodeCount_) RaiseFileError(WZT_SITE(46), Common::kErrorCorrupted);
    // A miss in a full cache evicts a node, and SlotOf refuses to evict a changed one. Staging
    // first makes the slots clean.
    if (full_ && !IsCached(node)) StageNodes();
    return Lookup(node);
}

NodeBlock SpecialFileWithBTree::Lookup(uint32_t node) {
    Slot& slot = SlotOf(node);
    if (slot.node != node) {
        LoadNode(node, slot.bytes);
        slot.node = node;
    }
    return NodeBlock(slot.bytes.data(), nodeSize_);
}

// Call it while the node is still in its buffer, before a further GetNode that could evict it.
// Node 0 is never evicted and has a flag of its own.
void SpecialFileWithBTree::SetNodeDirty(uint32_t node) {
    ++changes_;
    driver_.NoteChange();
    if (node == 0) {
        headerDirty_ = true;
        return;
    }
    for (Slot& slot : slots_) {
        if (slot.node != node) continue;
        slot.dirty = true;
        return;
    }
    // A change to bytes no buffer holds any more is lost.
    RaiseFileError(WZT_SITE(51), Common::kErrorCorrupted);
}

// ---- keys ------------------------------------------------------------------------------

uint32_t SpecialFileWithBTree::KeySize(const uint8_t* key) const {
    // An extents key has a fixed size, so its length field is not consulted; the other keys store
    // their length without the two bytes that hold it.
    return kind_ == TreeKind::kExtents ? 12u : uint32_t(LoadBe16(key)) + 2;
}

int SpecialFileWithBTree::CompareKeys(const uint8_t* a, const uint8_t* b) const {
    switch (kind_) {
    case TreeKind::kExtents: {
        // The sort order is file id, fork type, start block, though the fork type comes first in
        // the key's bytes. All extents of file 20, of either fork, thus stand before those of file
        // 21.
        int c = CompareKeyFields(LoadBe32(a + 4), LoadBe32(b + 4));
        if (!c) c = CompareKeyFields(a[2], b[2]);
        if (!c) c = CompareKeyFields(LoadBe32(a + 8), LoadBe32(b + 8));
        return c;
    }
    case TreeKind::kCatalog: {
        int c = CompareKeyFields(LoadBe32(a + 2), LoadBe32(b + 2));
        if (c) return c;
        // Binary order needs both the HFSX signature and the compare type in the header node; in
        // all other cases catalog names use CompareCatalogNames. Another order than the one the
        // tree was built with would miss records that exist.
        const bool binary = open_ && headerNode_[kNodeDescriptorSize + offsetof(HeaderRecord, keyCompareType)] == kCompareBinary &&
                            header_.Data().signature == kSignatureHfsx;
        return binary ? CompareBinaryNames(a + 8, LoadBe16(a + 6), b + 8, LoadBe16(b + 6))
                      : CompareCatalogNames(a + 8, LoadBe16(a + 6), b + 8, LoadBe16(b + 6));
    }
    default: {
        // The start block comes last, so the records of one attribute stand together, ordered by
        // position.
        int c = CompareKeyFields(LoadBe32(a + 4), LoadBe32(b + 4));
        if (!c) c = CompareBinaryNames(a + 14, LoadBe16(a + 12), b + 14, LoadBe16(b + 12));
        if (!c) c = CompareKeyFields(LoadBe32(a + 8), LoadBe32(b + 8));
        return c;
    }
    }
}

const uint8_t* SpecialFileWithBTree::RecordData(const NodeBlock& node, uint32_t i, uint32_t& length) const {
    const uint8_t* record = node.GetRecord(i);
    const uint32_t recordLength = node.GetRecordLength(i);
    // Data begins at an even offset, so a key of odd size is followed by one byte of padding. A
    // record too short for that gives length 0 and a pointer to its end, never past it.
    const uint32_t at = (KeySize(record) + 1) / 2 * 2;
    length = at <= recordLength ? recordLength - at : 0;
    return record + std::min(at, recordLength);
}

uint32_t SpecialFileWithBTree::ChildOf(const NodeBlock& node, uint32_t i) const {
    uint32_t length = 0;
    const uint8_t* data = RecordData(node, i, length);
    if (length < 4) RaiseFileError(WZT_SITE(20), Common::kErrorCorrupted);
    const uint32_t child = LoadBe32(data);
    // Node 0 is the header node and can be no one's child; following it would lead the search out
    // of the tree.
    if (child == 0 || child >= nodeCount_) RaiseFileError(WZT_SITE(21), Common::kErrorCorrupted);
    return child;
}

// ---- search --------------------------------------------------------------------------

RecordPosition SpecialFileWithBTree::Search(const uint8_t* key, int level) {
    RequireConsistent();
    // Levels are counted from the leaves, which are level 1.
    if (level <= 0) RaiseFileError(WZT_SITE(22), Common::kErrorCorrupted);
    if (!open_) RaiseFileError(WZT_SITE(23), Common::kErrorNotSupported);
    const uint32_t depth = Header().treeDepth;
    uint32_t node = Header().rootNode;
    // An empty tree, or one with fewer levels than asked for, gives an invalid position and not an
    // error.
    if (depth < uint32_t(level) || node == 0) return {};
    for (uint32_t d = depth; d > uint32_t(level); --d) {
        // Below the first key or from the last key on, the description alone
        // names the child.
        if (const NodeDescription* known = DescriptionOf(node)) {
            if (known->kind != kIndexNode || known->height != d) RaiseFileError(WZT_SITE(37), Common::kErrorCorrupted);
            uint32_t child = 0;
            // Keys on the edge or outside it need only the outermost children. A key between them
            // leaves child at 0, and the node is loaded below.
            if (CompareKeys(key, known->firstKey.data()) <= 0) child = known->firstChild;
            else if (CompareKeys(key, known->lastKey.data()) >= 0) child = known->lastChild;
            if (child) {
                if (child >= nodeCount_) RaiseFileError(WZT_SITE(38), Common::kErrorCorrupted);
                node = child;
                continue;
            }
        }
        NodeBlock block = GetNode(node);
        if (block.Kind() != kIndexNode || block.Height() != d || block.GetRecordCount() == 0)
            RaiseFileError(WZT_SITE(24), Common::kErrorCorrupted);
        const uint32_t count = block.GetRecordCount();
        // Stands when every key in the node is below the one searched for.
        uint32_t chosen = count - 1;
        for (uint32_t i = 0; i < count; ++i) {
            const int c = CompareKeys(block.GetRecord(i), key);
            if (c >= 0) {
                // Takes the last key not above the one searched for. With keys 10, 20, 30, a
                // search for 25 stops at 30 and steps back to 20, a search for 20 takes it
                // directly, and one for 5 stays at the first child.
                chosen = (c == 0 || i == 0) ? i : i - 1;
                break;
            }
        }
        node = ChildOf(block, chosen);
    }
    // The key may lie beyond the node that the descent reached, so the search goes right along the
    // siblings. The step limit ends a chain that runs in a circle.
    for (uint32_t steps = 0;; ++steps) {
        if (steps > nodeCount_) RaiseFileError(WZT_SITE(25), Common::kErrorCorrupted);
        const int8_t expected = level == 1 ? kLeafNode : kIndexNode;
        if (const NodeDescription* known = DescriptionOf(node)) {
            if (known->kind != expected || known->height != uint32_t(level))
                RaiseFileError(WZT_SITE(39), Common::kErrorCorrupted);
            // The answer is the place of the first record not below the key, whether or not it is
            // equal, so a caller must compare the keys before it treats this as a match.
            if (CompareKeys(key, known->firstKey.data()) <= 0) return {node, 0};
            const int last = CompareKeys(key, known->lastKey.data());
            if (last == 0) return {node, uint16_t(known->count - 1)};
            if (last > 0) {
                if (known->forward == 0) return {node, known->count};
                if (known->forward >= nodeCount_) RaiseFileError(WZT_SITE(40), Common::kErrorCorrupted);
                node = known->forward;
                continue;
            }
        }
        NodeBlock block = GetNode(node);
        if (block.Kind() != expected || block.Height() != uint32_t(level) || block.GetRecordCount() == 0)
            RaiseFileError(WZT_SITE(26), Common::kErrorCorrupted);
        const uint32_t count = block.GetRecordCount();
        if (CompareKeys(key, block.GetRecord(0)) <= 0) return {node, 0};
        const int last = CompareKeys(key, block.GetRecord(count - 1));
        if (last == 0) return {node, uint16_t(count - 1)};
        if (last < 0) {
            for (uint32_t i = 1; i < count; ++i)
                if (CompareKeys(block.GetRecord(i), key) >= 0) return {node, uint16_t(i)};
        }
        const uint32_t next = block.GetForwardLink();
        // Past the last key of the last node the record number equals the count: the place where
        // the key would be added, with no record there yet.
        if (next == 0) return {node, uint16_t(count)};
        if (next >= nodeCount_) RaiseFileError(WZT_SITE(27), Common::kErrorCorrupted);
        node = next;
    }
}

RecordPosition SpecialFileWithBTree::NextRecordPosition(RecordPosition position) {
    if (position.node == RecordPosition::kNoNode || position.record == 0xFFFF)
        RaiseFileError(WZT_SITE(28), Common::kErrorCorrupted);
    NodeBlock block = GetNode(position.node);
    const uint32_t count = block.GetRecordCount();
    // A place past the last record, as Search can return it, has no successor and gives an invalid
    // position.
    if (position.record >= count) return {};
    if (uint32_t(position.record) + 1 < count) return {position.node, uint16_t(position.record + 1)};
    const uint32_t next = block.GetForwardLink();
    if (next == 0) return {};
    if (next >= nodeCount_) RaiseFileError(WZT_SITE(29), Common::kErrorCorrupted);
    // A walk forward does not use backward links: one left behind by a change
    // whose last writes did not reach the disk (a checker mends it) does not
    // keep the records behind it from being read.
    NodeBlock following = GetNode(next);
    if (following.Kind() != block.Kind() || following.GetRecordCount() == 0)
        RaiseFileError(WZT_SITE(30), Common::kErrorCorrupted);
    return {next, 0};
}

void SpecialFileWithBTree::ForEachLeafRecord(
    const std::function<void(const uint8_t* key, const uint8_t* data, uint32_t length)>& visit) {
    if (!open_ || Header().rootNode == 0) return;
    // Bounded by the nodes the walk enters (each at most once in a sound
    // chain), not by the header's record count, which a change whose last
    // writes did not reach the disk may have left behind.
    RecordPosition position{Header().firstLeafNode, 0};
    uint64_t nodes = 0;
    for (uint32_t last = RecordPosition::kNoNode; !position.IsInvalid();) {
        // The count goes up only when the walk enters another node, so many records in one leaf do
        // not use up the limit.
        if (position.node != last && ++nodes > nodeCount_) RaiseFileError(WZT_SITE(35), Common::kErrorCorrupted);
        last = position.node;
        NodeBlock block = GetNode(position.node);
        if (block.Kind() != kLeafNode) RaiseFileError(WZT_SITE(36), Common::kErrorCorrupted);
        if (position.record >= block.GetRecordCount()) break;
        uint32_t length = 0;
        const uint8_t* data = RecordData(block, position.record, length);
        // Key and data point into the node's buffer and hold only for this call; a visitor that
        // keeps them must copy them.
        visit(block.GetRecord(position.record), data, length);
        position = NextRecordPosition(position);
    }
}

// ---- map -------------------------------------------------------------------------------

void SpecialFileWithBTree::LoadMap() {
    NodeBlock header = GetNode(0);
    // The header node holds the first part of the map and the chained map nodes the rest. Joined
    // in that order, they give one bit per node, indexed by node number.
    map_.assign(header.GetRecord(kMapRecordIndex), header.GetRecord(kMapRecordIndex) + header.GetRecordLength(kMapRecordIndex));
    mapNodes_.clear();
    uint32_t next = header.GetForwardLink();
    for (uint32_t steps = 0; next; ++steps) {
        if (steps >= nodeCount_ || next >= nodeCount_) RaiseFileError(WZT_SITE(31), Common::kErrorCorrupted);
        NodeBlock node = GetNode(next);
        if (node.Kind() != kMapNode || node.GetRecordCount() < 1) RaiseFileError(WZT_SITE(32), Common::kErrorCorrupted);
        map_.insert(map_.end(), node.GetRecord(0), node.GetRecord(0) + node.GetRecordLength(0));
        // The order of this list is kept, because StageNodes cuts the map into the same pieces
        // when it writes it back.
        mapNodes_.push_back(next);
        next = node.GetForwardLink();
    }
    // The map may be longer than the tree needs but not shorter, so each node below the count has
    // its bit.
    if (map_.size() * 8 < nodeCount_) RaiseFileError(WZT_SITE(33), Common::kErrorCorrupted);
    mapChanged_ = false;
}

bool SpecialFileWithBTree::MapBit(uint32_t node) const {
    if (size_t(node / 8) >= map_.size()) RaiseFileError(WZT_SITE(47), Common::kErrorCorrupted);
    // The highest bit of a byte stands for the lowest node: node 10 is bit 0x20 of byte 1.
    return map_[node / 8] & (0x80 >> (node % 8));
}

// Changes only the joined map in memory. StageNodes copies it into the nodes, and the header's
// count of free nodes is not touched here.
void SpecialFileWithBTree::SetMapBit(uint32_t node, bool used) {
    if (size_t(node / 8) >= map_.size()) RaiseFileError(WZT_SITE(48), Common::kErrorCorrupted);
    if (used) map_[node / 8] = uint8_t(map_[node / 8] | (0x80 >> (node % 8)));
    else map_[node / 8] = uint8_t(map_[node / 8] & ~(0x80 >> (node % 8)));
    mapChanged_ = true;
    ++changes_;
    driver_.NoteChange();
}

bool SpecialFileWithBTree::CommittedBit(uint32_t node) const {
    // Nodes added since the last commit lie past the committed count and are free as far as the
    // disk knows.
    return node < committedNodeCount_ && (committedMap_[node / 8] & (0x80 >> (node % 8)));
}

uint32_t SpecialFileWithBTree::FindFreeNode() const {
    // The lowest free node that the disk has free as well: a node freed
    // since the last commit may still be named by a parent on the disk, and
    // new bytes in it would be read there.  Only when there is none, the
    // lowest free node.
    for (uint32_t n = 1; n < nodeCount_; ++n)
        if (!(map_[n / 8] & (0x80 >> (n % 8))) && !CommittedBit(n)) return n;
    for (uint32_t n = 1; n < nodeCount_; ++n)
        if (!(map_[n / 8] & (0x80 >> (n % 8)))) return n;
    return RecordPosition::kNoNode;
}

// Counts just the nodes that FindFreeNode takes as its first choice. Nodes freed since the last
// commit are left out, so the result can be lower than the number of clear bits in the map.
uint32_t SpecialFileWithBTree::UsableFreeNodes() const {
    uint32_t count = 0;
    for (uint32_t n = 1; n < nodeCount_; ++n)
        if (!(map_[n / 8] & (0x80 >> (n % 8))) && !CommittedBit(n)) ++count;
    return count;
}

// ---- writing back ----------------------------------------------------------------------

void SpecialFileWithBTree::RequireIntact() {
    // Every path that writes nodes calls this first, so a tree marked broken puts nothing more on
    // the disk.
    if (broken_) RaiseFileError(WZT_SITE(49), Common::kErrorCorrupted);
}

// Clears the tree's bit in the shared byte at the first sign of a change; it returns only after
// the last write of a flush.
void SpecialFileWithBTree::MarkDirty() {
    *clean_ = uint8_t(*clean_ & ~cleanBit_);
    SpecialFile::MarkDirty();
}

// Moves changed buffers into the block cache without forcing them to the disk. staged_ remembers
// their numbers, from which the flush later works out its order.
void SpecialFileWithBTree::StageNodes() {
    if (!open_ || driver_.IsReadOnly()) return;
    RequireIntact();
    auto stageSlots = [&] {
        for (Slot& slot : slots_) {
            if (slot.node == RecordPosition::kNoNode || !slot.dirty) continue;
            WriteNode(slot.node, slot.bytes);
            slot.dirty = false;
            staged_.insert(slot.node);
        }
    };
    // Runs before the map is copied, because fetching the map nodes may evict buffers, which must
    // be clean by then.
    stageSlots();
    if (mapChanged_) {
        // The map's bytes go back into the header node's map record and the
        // records of the map nodes, in chain order.
        mapChanged_ = false;
        // The map's flag is cleared by now: GetNode can call StageNodes again on a miss, and that
        // inner call must not begin the copy a second time.
        NodeBlock header = GetNode(0);
        size_t at = header.GetRecordLength(kMapRecordIndex);
        std::memcpy(header.GetRecord(kMapRecordIndex), map_.data(), at);
        headerDirty_ = true;
        for (uint32_t mapNode : mapNodes_) {
            NodeBlock node = GetNode(mapNode);
            const size_t length = node.GetRecordLength(0);
            if (node.Kind() != kMapNode || at + length > map_.size()) RaiseFileError(WZT_SITE(34), Common::kErrorCorrupted);
            std::memcpy(node.GetRecord(0), map_.data() + at, length);
            SetNodeDirty(mapNode);
            at += length;
            // Each map node is staged at once, so fetching the next one finds no changed buffer in
            // its way.
            stageSlots();
        }
    }
    // The header node comes last because the map copy above may have changed it.
    if (headerDirty_) {
        WriteNode(0, headerNode_);
        headerDirty_ = false;
        headerStaged_ = true;
    }
}

std::vector<SectorArea> SpecialFileWithBTree::NodeAreas(uint32_t node) {
    return WriteAreas(uint64_t(node) * nodeSize_, nodeSize_);
}

// Forces one node, already in the block cache, to the disk. Its areas leave changed_ so that the
// closing flush does not write them again.
void SpecialFileWithBTree::WriteNodeToDisk(uint32_t node) {
    std::set<SectorArea> areas;
    for (const SectorArea& area : NodeAreas(node)) {
        areas.insert(area);
        changed_.erase(area);
    }
    driver_.FlushAreas(areas);
}

void SpecialFileWithBTree::WriteGrownHeader() {
    // Starts from the header as the disk has it, so root, depth and leaf links still describe the
    // old tree while the size and the map already cover the new nodes.
    std::vector<uint8_t> image = committedHeaderNode_;
    NodeBlock block(image.data(), nodeSize_);
    NodeBlock current(headerNode_.data(), nodeSize_);
    if (block.GetRecordCount() != 3 || block.GetRecordLength(kMapRecordIndex) != current.GetRecordLength(kMapRecordIndex))
        RaiseFileError(WZT_SITE(52), Common::kErrorCorrupted);
    // The map nodes the growth added (new nodes themselves) join the chain;
    // every node in use on the disk stays so, and the nodes this change
    // takes (written already) are marked in use before anything names them.
    block.Descriptor().fLink = current.GetForwardLink();
    std::vector<uint8_t> map = committedMap_;
    map.resize(map_.size(), 0);
    // A node counts as used if either map says so. Old bits 0xE0 and new bits 0xB0 (node 1 freed,
    // node 3 taken) give 0xF0, so the freed node is not offered while the disk may still name it.
    for (size_t i = 0; i < map.size(); ++i) map[i] = uint8_t(map[i] | map_[i]);
    uint32_t used = 0;
    // Counted over the joined map, so that the free count written below agrees with the bits
    // written beside it.
    for (uint32_t n = 0; n < nodeCount_; ++n) used += (map[n / 8] >> (7 - n % 8)) & 1;
    std::memcpy(block.GetRecord(kMapRecordIndex), map.data(), block.GetRecordLength(kMapRecordIndex));
    HeaderRecord& h = *reinterpret_cast<HeaderRecord*>(image.data() + kNodeDescriptorSize);
    h.totalNodes = nodeCount_;
    h.freeNodes = nodeCount_ - used;
    uint32_t done = 0;
    Write(image.data(), 0, nodeSize_, done);
    if (done != nodeSize_) RaiseFileError(WZT_SITE(53), Common::kErrorWriteFailed);
    // On the disk before the changed nodes are, since WriteReferencedNodes calls this ahead of
    // them.
    WriteNodeToDisk(0);
    // The header node's own bytes go back into the cache for its last write.
    done = 0;
    Write(headerNode_.data(), 0, nodeSize_, done);
    if (done != nodeSize_) RaiseFileError(WZT_SITE(54), Common::kErrorWriteFailed);
    // The true header has so far only reached the cache; the flag makes WriteReferencedNodes write
    // it after the nodes it describes.
    headerStaged_ = true;
}

void SpecialFileWithBTree::WriteUnreferencedNodes() {
    if (!open_ || driver_.IsReadOnly()) return;
    RequireIntact();
    if (moved_) {
        // A tree moved to new runs: all of it is new to the disk, and the
        // fork data that points at it is written after it.
        JournaledFileSystemObject::Flush();
        return;
    }
    auto committed = [&](uint32_t node) { return CommittedBit(node); };
    // Nodes that are free in the disk's map can go first, because nothing there should name them
    // yet. If the flush stops here, the old tree is still whole.
    for (uint32_t node : staged_)
        if (!committed(node)) WriteNodeToDisk(node);
    WriteTakenNodes();
}

void SpecialFileWithBTree::WriteTakenNodes() {
    // The header node as the disk has it, with the nodes this change takes
    // within the tree's old size marked in use: the changed nodes written
    // next name them, and a node named on the disk but free in its map is
    // one a checker's repair, or any later change, may give to another use.
    // A tree that grew marks its taken nodes with its new size.
    std::vector<uint8_t> image = committedHeaderNode_;
    NodeBlock block(image.data(), nodeSize_);
    if (block.GetRecordCount() != 3) RaiseFileError(WZT_SITE(55), Common::kErrorCorrupted);
    uint8_t* map = block.GetRecord(kMapRecordIndex);
    // Limited to nodes that both the old size and the header's own map record cover. A record of
    // 256 bytes covers the first 2048 nodes.
    const uint32_t bits = std::min<uint32_t>(committedNodeCount_, uint32_t(block.GetRecordLength(kMapRecordIndex)) * 8);
    uint32_t taken = 0;
    for (uint32_t node : staged_) {
        // Skips nodes the disk already has in use, and those taken and freed again since the last
        // commit.
        if (node >= bits || CommittedBit(node) || !MapBit(node)) continue;
        map[node / 8] = uint8_t(map[node / 8] | (0x80 >> (node % 8)));
        ++taken;
    }
    // Without taken nodes the header on the disk is already right, and the extra write is saved.
    if (!taken) return;
    HeaderRecord& h = *reinterpret_cast<HeaderRecord*>(image.data() + kNodeDescriptorSize);
    // Guards the unsigned subtraction below, which would wrap to a huge free count.
    if (h.freeNodes < taken) RaiseFileError(WZT_SITE(56), Common::kErrorCorrupted);
    h.freeNodes = h.freeNodes - taken;
    uint32_t done = 0;
    Write(image.data(), 0, nodeSize_, done);
    if (done != nodeSize_) RaiseFileError(WZT_SITE(57), Common::kErrorWriteFailed);
    WriteNodeToDisk(0);
    // The header node's own bytes go back into the cache for its last write.
    done = 0;
    Write(headerNode_.data(), 0, nodeSize_, done);
    if (done != nodeSize_) RaiseFileError(WZT_SITE(58), Common::kErrorWriteFailed);
    headerStaged_ = true;
}

// Second half of a flush. It relies on StageNodes and WriteUnreferencedNodes having run, so that
// nodes new to the disk are there before any node written here names them.
void SpecialFileWithBTree::WriteReferencedNodes() {
    if (!open_) {
        dirty_ = false;
        return;
    }
    RequireIntact();
    if (driver_.IsReadOnly()) {
        dirty_ = false;
        return;
    }
    header_.Data().modifyDate = NowHfsLocal();
    auto committed = [&](uint32_t node) { return CommittedBit(node); };
    // The changed nodes, the leaves first and each level from the left: a
    // node that gave records to a new node (written already) is written
    // before the parent that names the new node, so no record is ever on
    // the disk in two places; siblings' links and parents follow.  Then the
    // map nodes and the header node (root, depth, counts, the map), then
    // the freed nodes, which nothing names any more.
    struct Changed {
        uint32_t node;
        uint8_t height;
        std::vector<uint8_t> firstKey;
    };
    std::vector<Changed> changed;
    std::vector<uint32_t> freed;
    std::vector<uint8_t> bytes(nodeSize_);
    for (uint32_t node : staged_) {
        // Nodes new to the disk have been written already, and map nodes have their own turn
        // below.
        if (!committed(node) || std::find(mapNodes_.begin(), mapNodes_.end(), node) != mapNodes_.end()) continue;
        if (!MapBit(node)) {
            freed.push_back(node);
            continue;
        }
        uint32_t done = 0;
        // Read back through the file because the buffer that held the node may have been given to
        // another since.
        Read(bytes.data(), int64_t(uint64_t(node) * nodeSize_), nodeSize_, done);
        if (done != nodeSize_) RaiseFileError(WZT_SITE(50), Common::kErrorReadFailed);
        const NodeBlock block(bytes.data(), nodeSize_);
        Changed entry{node, block.Height(), {}};
        if (block.GetRecordCount() > 0) {
            const uint8_t* key = block.GetRecord(0);
            entry.firstKey.assign(key, key + KeySize(key));
        }
        changed.push_back(std::move(entry));
    }
    std::sort(changed.begin(), changed.end(), [&](const Changed& a, const Changed& b) {
        if (a.height != b.height) return a.height < b.height;
        // Empty nodes have no key to compare and sort first within their level. Two empty ones
        // compare as equal, which keeps the ordering consistent as std::sort requires.
        if (a.firstKey.empty() || b.firstKey.empty()) return a.firstKey.empty() && !b.firstKey.empty();
        return CompareKeys(a.firstKey.data(), b.firstKey.data()) < 0;
    });
    // A tree that grew must announce its new size before a changed node can name a node past the
    // old end.
    if (nodeCount_ != committedNodeCount_) WriteGrownHeader();
    for (const Changed& entry : changed) WriteNodeToDisk(entry.node);
    for (uint32_t mapNode : mapNodes_)
        if (staged_.count(mapNode) && committed(mapNode)) WriteNodeToDisk(mapNode);
    if (headerStaged_) {
        WriteNodeToDisk(0);
        headerStaged_ = false;
    }
    // Freed nodes go last: by now the parents and the header that no longer name them are on the
    // disk.
    for (uint32_t node : freed) WriteNodeToDisk(node);
    JournaledFileSystemObject::Flush();
    // The committed copies move on only when all writes have succeeded. An exception before this
    // point leaves them, and staged_, describing the last commit.
    committedMap_ = map_;
    committedNodeCount_ = nodeCount_;
    committedHeaderNode_ = headerNode_;
    staged_.clear();
    moved_ = false;
    *clean_ |= cleanBit_;
    dirty_ = false;
}

void SpecialFileWithBTree::Flush() {
    if (!open_) {
        dirty_ = false;
        return;
    }
    RequireConsistent();
    // Staged nodes and a staged header count as work too, since an earlier StageNodes may have
    // left the buffers clean with nothing forced to the disk.
    if (!dirty_ && staged_.empty() && !headerStaged_) return;
    // The three steps must keep this order: bytes into the cache, then the nodes the disk does not
    // use, then those it does.
    StageNodes();
    WriteUnreferencedNodes();
    WriteReferencedNodes();
}

bool SpecialFileWithBTree::ForkChanged(const ForkData& written) {
    // Compares the raw bytes, so a change of size, block count or any extent counts as a
    // difference.
    return std::memcmp(&GetForkData(), &written, sizeof(ForkData)) != 0;
}

}  // namespace FsDriver::hfsplus
