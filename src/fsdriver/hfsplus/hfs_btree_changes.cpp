// B-tree changes: node allocation and release, growth of the tree file and
// of its map, the insertion and removal of records, and a structure check
// over every level.
#define WZT_SOURCE_ID 0x00F51408

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "fsdriver/hfsplus/hfs_btree.h"
#include "fsdriver/hfsplus/hfs_driver.h"

namespace FsDriver::hfsplus {

namespace {

std::vector<uint8_t> ChildPointer(uint32_t node) {
    return {uint8_t(node >> 24), uint8_t(node >> 16), uint8_t(node >> 8), uint8_t(node)};
}

}  // namespace

// ---- node allocation ---------------------------------------------------------------------

uint32_t SpecialFileWithBTree::AllocateNode(int8_t kind, uint8_t height, uint32_t previous) {
    if (!open_) RaiseFileError(WZT_SITE(1), Common::kErrorNotSupported);
    if (kind == kHeaderNode) RaiseFileError(WZT_SITE(2), Common::kErrorNotSupported);
    if (Header().freeNodes < 2) ExtendTree();
    const uint32_t n = FindFreeNode();
    if (n == RecordPosition::kNoNode || Header().freeNodes == 0) RaiseFileError(WZT_SITE(3), Common::kErrorCorrupted);
    HeaderRecord& h = Header();
    if (kind == kLeafNode) {
        if (h.rootNode == 0) {
            h.treeDepth = 1;
            h.rootNode = n;
            h.firstLeafNode = n;
        }
        h.lastLeafNode = n;
    }
    h.freeNodes = h.freeNodes - 1;
    SetNodeDirty(0);
    // A free node's old bytes mean nothing, and checkers want them zero: the
    // buffer is taken without reading them.
    if (full_ && !IsCached(n)) StageNodes();
    Slot& slot = SlotOf(n);
    std::fill(slot.bytes.begin(), slot.bytes.end(), 0);
    slot.node = n;
    NodeBlock(slot.bytes.data(), nodeSize_).InitNode(kind, previous, 0, height);
    SetNodeDirty(n);
    SetMapBit(n, true);
    if (previous) {
        NodeBlock before = GetNode(previous);
        before.Descriptor().fLink = n;
        SetNodeDirty(previous);
    }
    return n;
}

uint32_t SpecialFileWithBTree::CreateSiblingAfter(uint32_t node, int8_t kind) {
    if (!open_) RaiseFileError(WZT_SITE(4), Common::kErrorNotSupported);
    // A root never gets a sibling here: it gets a parent first.
    if (node == 0 || node >= nodeCount_ || !MapBit(node) || kind < kLeafNode || kind > kMapNode ||
        Header().rootNode == 0 || node == Header().rootNode)
        RaiseFileError(WZT_SITE(5), Common::kErrorCorrupted);
    uint8_t height;
    {
        NodeBlock block = GetNode(node);
        if (block.Kind() != kind) RaiseFileError(WZT_SITE(6), Common::kErrorCorrupted);
        height = block.Height();
    }
    const uint32_t lastLeaf = Header().lastLeafNode;
    const uint32_t created = AllocateNode(kind, height, 0);
    const uint32_t next = GetNode(node).GetForwardLink();
    if (next) {
        NodeBlock after = GetNode(next);
        if (after.GetBackwardLink() != node) RaiseFileError(WZT_SITE(7), Common::kErrorCorrupted);
        after.Descriptor().bLink = created;
        SetNodeDirty(next);
        NodeBlock fresh = GetNode(created);
        fresh.Descriptor().fLink = next;
        SetNodeDirty(created);
        if (kind == kLeafNode) {
            Header().lastLeafNode = lastLeaf;   // the new leaf is not the last one
            SetNodeDirty(0);
        }
    }
    {
        NodeBlock before = GetNode(node);
        before.Descriptor().fLink = created;
        SetNodeDirty(node);
    }
    NodeBlock fresh = GetNode(created);
    fresh.Descriptor().bLink = node;
    SetNodeDirty(created);
    return created;
}

void SpecialFileWithBTree::FreeNode(uint32_t node) {
    if (!open_) RaiseFileError(WZT_SITE(8), Common::kErrorNotSupported);
    int8_t kind;
    uint32_t backward, forward;
    {
        NodeBlock block = GetNode(node);
        if (block.GetRecordCount() != 0) RaiseFileError(WZT_SITE(9), Common::kErrorCorrupted);
        kind = block.Kind();
        backward = block.GetBackwardLink();
        forward = block.GetForwardLink();
    }
    if (!MapBit(node)) return;
    HeaderRecord& h = Header();
    const uint32_t first = h.firstLeafNode, last = h.lastLeafNode;
    if (node == h.rootNode) {
        if (kind == kIndexNode && first == last) {
            h.rootNode = first;
            h.treeDepth = first ? 1 : 0;
        } else if (kind == kLeafNode && first == last) {
            h.treeDepth = 0;
            h.rootNode = 0;
            h.leafRecords = 0;
            h.firstLeafNode = 0;
            h.lastLeafNode = 0;
        } else {
            RaiseFileError(WZT_SITE(10), Common::kErrorCorrupted);
        }
        SetNodeDirty(0);
    }
    if (backward == 0 && forward == 0) {
        if (kind == kLeafNode) {
            if (first != last) RaiseFileError(WZT_SITE(11), Common::kErrorCorrupted);
            h.firstLeafNode = 0;
            h.lastLeafNode = 0;
            SetNodeDirty(0);
        }
    } else {
        if (backward == 0) {
            if (kind == kLeafNode) {
                if (first != node) RaiseFileError(WZT_SITE(12), Common::kErrorCorrupted);
                h.firstLeafNode = forward;
                SetNodeDirty(0);
            }
        } else {
            NodeBlock before = GetNode(backward);
            if (before.GetForwardLink() != node) RaiseFileError(WZT_SITE(13), Common::kErrorCorrupted);
            before.Descriptor().fLink = forward;
            SetNodeDirty(backward);
        }
        if (forward == 0) {
            if (kind == kLeafNode) {
                if (last != node) RaiseFileError(WZT_SITE(14), Common::kErrorCorrupted);
                Header().lastLeafNode = backward;
                SetNodeDirty(0);
            }
        } else {
            NodeBlock after = GetNode(forward);
            if (after.GetBackwardLink() != node) RaiseFileError(WZT_SITE(15), Common::kErrorCorrupted);
            after.Descriptor().bLink = backward;
            SetNodeDirty(forward);
        }
    }
    Header().freeNodes = Header().freeNodes + 1;
    SetNodeDirty(0);
    SetMapBit(node, false);
    NodeBlock block = GetNode(node);
    std::fill(block.GetData(), block.GetData() + nodeSize_, 0);
    SetNodeDirty(node);
    descriptions_[node] = NodeDescription();
}

void SpecialFileWithBTree::GrowMap() {
    // A map node of one record filling the node, linked behind the last map
    // node; its number is the first one the old map does not cover, and its
    // own bit is set in its own record.
    const uint32_t recordLength = nodeSize_ - kNodeDescriptorSize - 2 * 2 - 2;
    while (map_.size() * 8 < nodeCount_) {
        const uint32_t mapNode = uint32_t(map_.size() * 8);
        map_.resize(map_.size() + recordLength, 0);
        SetMapBit(mapNode, true);
        HeaderRecord& h = Header();
        if (h.freeNodes == 0) RaiseFileError(WZT_SITE(16), Common::kErrorCorrupted);
        h.freeNodes = h.freeNodes - 1;
        SetNodeDirty(0);
        const uint32_t previous = mapNodes_.empty() ? 0 : mapNodes_.back();
        if (full_ && !IsCached(mapNode)) StageNodes();
        Slot& slot = SlotOf(mapNode);
        std::fill(slot.bytes.begin(), slot.bytes.end(), 0);
        slot.node = mapNode;
        NodeBlock block(slot.bytes.data(), nodeSize_);
        block.InitNode(kMapNode, previous, 0, 0);
        RecordList records;
        records.emplace_back(recordLength, 0);
        block.AppendRecords(records);
        if (!records.empty()) RaiseFileError(WZT_SITE(17), Common::kErrorCorrupted);
        SetNodeDirty(mapNode);
        NodeBlock before = GetNode(previous);
        before.Descriptor().fLink = mapNode;
        SetNodeDirty(previous);
        mapNodes_.push_back(mapNode);
    }
}

// The tree cannot grow where it lies: it takes a new set of runs for its
// nodes and one clump more, and its nodes are copied there one at a time.
// Nothing is written to the old runs, which stay the tree's on the disk
// until the fork data that names the new runs is written after the copy.
void SpecialFileWithBTree::MoveToNewRuns() {
    StageNodes();
    const ExtentsDescriptorArray old = extents_;
    const ExtentsDescriptorArray moved = allocation_.RelocateSpecialFile(*this, GetBlocksPerNode(), false);
    if (moved.IsEmpty()) RaiseFileError(WZT_SITE(18), Common::kErrorDiskFull);
    const uint32_t perNode = GetBlocksPerNode();
    const uint64_t perBlock = header_.Data().blockSize / driver_.GetSectorSize();
    // The changes of the old place are copied with it and never written there.
    std::vector<SectorArea> oldSectors;
    for (const Extent& e : old.Items())
        oldSectors.push_back(SectorArea::OfLength(uint64_t(e.start) * perBlock, uint64_t(e.count) * perBlock));
    for (auto it = changed_.begin(); it != changed_.end();) {
        const bool inOld = std::any_of(oldSectors.begin(), oldSectors.end(),
                                       [&](const SectorArea& area) { return !area.Overlap(*it).IsEmpty(); });
        it = inOld ? changed_.erase(it) : std::next(it);
    }
    for (uint64_t block = 0; block < old.GetTotal(); block += perNode) {
        BlockArea from = old.FindBlock(block);
        BlockArea to = moved.FindBlock(block);
        if (from.GetLength() < perNode || to.GetLength() < perNode)
            RaiseFileError(WZT_SITE(19), Common::kErrorCorrupted);
        const SectorArea source = SectorArea::OfLength(uint64_t(from.first) * perBlock, perNode * perBlock);
        const SectorArea destination = SectorArea::OfLength(uint64_t(to.first) * perBlock, perNode * perBlock);
        MoveSectors(source, destination);
    }
    extents_ = moved;
    allocation_.ReleaseExtents(old);
    moved_ = true;
}

void SpecialFileWithBTree::ExtendTree() {
    if (driver_.IsReadOnly()) RaiseFileError(WZT_SITE(20), Common::kErrorReadOnly);
    RequireConsistent();
    ForkData& fork = GetForkData();
    const uint32_t blockSize = header_.Data().blockSize;
    const uint32_t clumpBlocks = fork.clumpSize / blockSize;
    const uint64_t clumpBytes = uint64_t(clumpBlocks) * blockSize;
    const uint32_t newNodes = uint32_t(clumpBytes / nodeSize_);
    if (clumpBlocks == 0 || newNodes == 0) RaiseFileError(WZT_SITE(21), Common::kErrorCorrupted);
    if (allocation_.IsLoaded() && clumpBlocks > allocation_.GetBitmap().GetFreeCount())
        RaiseFileError(WZT_SITE(22), Common::kErrorDiskFull);
    if (!allocation_.ExtendSpecialFile(*this, GetBlocksPerNode())) MoveToNewRuns();
    // The extents overflow file keeps all its runs in its fork data.
    if (kind_ == TreeKind::kExtents && extents_.GetCount() > 8) RaiseFileError(WZT_SITE(23), Common::kErrorCorrupted);
    fork.logicalSize = uint64_t(fork.logicalSize) + clumpBytes;
    fork.totalBlocks = fork.totalBlocks + clumpBlocks;
    ExtentDescriptor group[8];
    extents_.GetGroup(0, group);
    std::memcpy(fork.extents, group, sizeof(group));
    header_.MarkDirty();
    if (extents_.GetGroupCount() > 1) WriteOverflowExtents();
    const uint32_t firstNew = nodeCount_;
    HeaderRecord& h = Header();
    h.totalNodes = h.totalNodes + newNodes;
    h.freeNodes = h.freeNodes + newNodes;
    nodeCount_ += newNodes;
    descriptions_.resize(nodeCount_);
    SetNodeDirty(0);
    // The new nodes are free, and checkers expect a free node to hold zeros:
    // the blocks may still hold a deleted file's bytes.  Before the map
    // grows, which may take one of them.
    const std::vector<uint8_t> zeros(nodeSize_, 0);
    for (uint32_t node = firstNew; node < nodeCount_; ++node) {
        WriteNode(node, zeros);
        staged_.insert(node);
    }
    GrowMap();
    MarkDirty();
}

void SpecialFileWithBTree::WriteOverflowExtents() {
    if (extents_.GetCount() > 8) RaiseFileError(WZT_SITE(24), Common::kErrorCorrupted);
}

void SpecialFileWithBTree::ReserveNodes(uint32_t insertions) {
    // Every node an insertion may need is there before anything changes: at
    // every level a split and the node its overflow takes, and the new
    // levels above; one more keeps two free before each allocation, below
    // which an allocation would grow the tree half way.  (Should an
    // insertion still run out and the volume have no room to grow the tree,
    // the tree refuses every further change: nothing half made reaches the
    // disk.)
    const uint32_t perInsertion = 2u * (uint32_t(Header().treeDepth) + 1) + 2;
    const uint64_t needed = uint64_t(perInsertion) * insertions + 1;
    while (UsableFreeNodes() < needed) ExtendTree();
}

void SpecialFileWithBTree::ReserveNodesFor(const std::vector<std::vector<uint8_t>>& keys,
                                           const std::vector<uint32_t>& lengths) {
    RequireConsistent();
    // Records that every node on their way takes without a split or an
    // overflow (a separator above may grow to the largest key) need no node
    // but the parent a leaf root gets.
    const uint32_t depth = Header().treeDepth;
    bool fits = depth != 0 && keys.size() == lengths.size();
    std::map<uint32_t, uint64_t> demand;
    const uint32_t largestIndexRecord = RecordSize(MaxKeySize(), 4) + 2;
    for (size_t k = 0; fits && k < keys.size(); ++k) {
        for (uint32_t level = 1; fits && level <= depth; ++level) {
            const RecordPosition position = Search(keys[k].data(), int(level));
            if (position.IsInvalid()) fits = false;
            else demand[position.node] += level == 1 ? lengths[k] + 2u : largestIndexRecord;
        }
    }
    for (auto it = demand.begin(); fits && it != demand.end(); ++it) fits = GetNode(it->first).GetFreeSpace() > it->second;
    if (!fits) {
        ReserveNodes(uint32_t(keys.size()));
        return;
    }
    while (UsableFreeNodes() < 2) ExtendTree();
}

// ---- queries of the tree file ------------------------------------------------------------

bool SpecialFileWithBTree::IsLeafChainEmpty() { return Header().firstLeafNode == 0 || Header().lastLeafNode == 0; }
bool SpecialFileWithBTree::IsDepthBelowTwo() { return Header().treeDepth < 2; }

bool SpecialFileWithBTree::IsRootLeaf() {
    const uint32_t root = Header().rootNode;
    if (root == 0) return false;
    if (const NodeDescription* known = DescriptionOf(root)) return known->kind == kLeafNode;
    return GetNode(root).Kind() == kLeafNode;
}

bool SpecialFileWithBTree::RootHasSibling() {
    RequireConsistent();
    const uint32_t root = Header().rootNode;
    if (root == 0) return false;
    if (const NodeDescription* known = DescriptionOf(root)) return known->forward != 0;
    return GetNode(root).GetForwardLink() != 0;
}

bool SpecialFileWithBTree::NonEmptyRootHasSibling() {
    RequireConsistent();
    return Header().treeDepth != 0 && RootHasSibling();
}

uint32_t SpecialFileWithBTree::LastNodeAtLevel(int level) {
    RequireConsistent();
    if (level <= 0) RaiseFileError(WZT_SITE(25), Common::kErrorCorrupted);
    const uint32_t root = Header().rootNode;
    const uint32_t depth = Header().treeDepth;
    if (depth < uint32_t(level)) return root;
    if (root == 0) {
        if (level > 1) RaiseFileError(WZT_SITE(26), Common::kErrorCorrupted);
        return 0;
    }
    uint32_t node = root;
    for (uint32_t d = depth; d > uint32_t(level); --d) {
        if (const NodeDescription* known = DescriptionOf(node)) {
            if (known->kind != kIndexNode || known->lastChild == 0 || known->lastChild >= nodeCount_)
                RaiseFileError(WZT_SITE(27), Common::kErrorCorrupted);
            node = known->lastChild;
            continue;
        }
        NodeBlock block = GetNode(node);
        if (block.Kind() != kIndexNode || block.GetRecordCount() == 0) RaiseFileError(WZT_SITE(28), Common::kErrorCorrupted);
        node = ChildOf(block, block.GetRecordCount() - 1u);
    }
    return node;
}

bool SpecialFileWithBTree::IsNodeFull(uint32_t node) {
    RequireConsistent();
    NodeBlock block = GetNode(node);
    if (block.Kind() == kHeaderNode || block.Kind() == kMapNode) return true;
    // The largest key (with a child pointer in an index node), each part
    // rounded up to even.
    uint32_t limit;
    switch (kind_) {
    case TreeKind::kExtents: limit = block.Kind() == kIndexNode ? 16 : 76; break;
    case TreeKind::kCatalog: limit = block.Kind() == kIndexNode ? 522 : 518; break;
    default: limit = block.Kind() == kIndexNode ? 272 : 268; break;
    }
    return block.GetFreeSpace() < limit;
}

const uint8_t* SpecialFileWithBTree::FirstKeyOf(uint32_t node) {
    RequireConsistent();
    return GetNode(node).GetRecord(0);
}

uint32_t SpecialFileWithBTree::FirstKeySizeOf(uint32_t node) {
    RequireConsistent();
    return KeySize(GetNode(node).GetRecord(0));
}

std::vector<uint8_t> SpecialFileWithBTree::CopyFirstKey(uint32_t node) {
    const uint8_t* key = FirstKeyOf(node);
    return std::vector<uint8_t>(key, key + KeySize(key));
}

void SpecialFileWithBTree::UpdateKeyLimits(uint32_t node) {
    if (driver_.IsReadOnly()) RaiseFileError(WZT_SITE(29), Common::kErrorReadOnly);
    RequireConsistent();
    NodeBlock block = GetNode(node);
    Describe(node, block.GetData());
}

bool SpecialFileWithBTree::IsPastEnd(const RecordPosition& position, int level) {
    RequireConsistent();
    if (level <= 0) RaiseFileError(WZT_SITE(30), Common::kErrorCorrupted);
    if (Header().treeDepth < uint32_t(level) || position.IsInvalid()) return true;
    return position.record == GetNode(position.node).GetRecordCount();
}

void SpecialFileWithBTree::BuildIndexRecords(uint32_t parent, uint32_t firstChild, RecordList& records) {
    if (driver_.IsReadOnly()) RaiseFileError(WZT_SITE(31), Common::kErrorReadOnly);
    RequireConsistent();
    uint32_t child = firstChild;
    for (uint32_t steps = 0; child; ++steps) {
        if (steps > nodeCount_ || child >= nodeCount_) RaiseFileError(WZT_SITE(32), Common::kErrorCorrupted);
        const std::vector<uint8_t> key = CopyFirstKey(child);
        const std::vector<uint8_t> pointer = ChildPointer(child);
        records.push_back(BuildRecord(key.data(), uint32_t(key.size()), pointer.data(), 4));
        NodeBlock block = GetNode(parent);
        block.AppendRecords(records);
        if (!records.empty()) RaiseFileError(WZT_SITE(33), Common::kErrorCorrupted);
        SetNodeDirty(parent);
        UpdateKeyLimits(parent);
        child = GetNode(child).GetForwardLink();
    }
    MarkDirty();
}

void SpecialFileWithBTree::ReplaceParentKeys(uint32_t node, int level, const uint8_t* oldKey, uint32_t oldKeySize) {
    if (!oldKey) RaiseFileError(WZT_SITE(34), Common::kErrorNotSupported);
    if (driver_.IsReadOnly()) RaiseFileError(WZT_SITE(35), Common::kErrorReadOnly);
    RequireConsistent();
    if (level <= 0 || oldKeySize < KeySize(oldKey)) RaiseFileError(WZT_SITE(36), Common::kErrorCorrupted);
    const std::vector<uint8_t> old(oldKey, oldKey + KeySize(oldKey));
    const uint32_t depth = Header().treeDepth;
    uint32_t child = node;
    for (uint32_t l = uint32_t(level) + 1; l <= depth; ++l) {
        // The index record that led to the changed node.
        const RecordPosition p = Search(old.data(), int(l));
        {
            if (p.IsInvalid()) RaiseFileError(WZT_SITE(37), Common::kErrorCorrupted);
            NodeBlock parent = GetNode(p.node);
            if (p.record >= parent.GetRecordCount() || ChildOf(parent, p.record) != child)
                RaiseFileError(WZT_SITE(38), Common::kErrorCorrupted);
        }
        const std::vector<uint8_t> key = CopyFirstKey(node);
        if (kind_ == TreeKind::kExtents) {
            // Keys of one size: the record keeps its place.
            NodeBlock parent = GetNode(p.node);
            std::memcpy(parent.GetRecord(p.record), key.data(), key.size());
            SetNodeDirty(p.node);
        } else {
            while (records_.LevelCount() <= l) records_.AddLevel();
            RecordList& waiting = records_.GetLevel(l);
            if (!waiting.empty()) RaiseFileError(WZT_SITE(39), Common::kErrorCorrupted);
            const std::vector<uint8_t> pointer = ChildPointer(child);
            records_.Add(l, BuildRecord(key.data(), uint32_t(key.size()), pointer.data(), 4));
            uint32_t remaining;
            {
                NodeBlock parent = GetNode(p.node);
                parent.RemoveRecord(p.record);
                SetNodeDirty(p.node);
                remaining = parent.GetRecordCount();
            }
            NodeBlock parent = GetNode(p.node);
            if (p.record >= remaining) {
                parent.AppendRecords(waiting);
                SetNodeDirty(p.node);
            } else if (parent.CanInsertAt(p.record, uint32_t(waiting.front().size()))) {
                parent.InsertRecords(p.record, waiting);
                SetNodeDirty(p.node);
            } else {
                // Not even with the records behind it moved out: the node
                // splits at the separator, as an insertion there would.
                SplitAndInsert(p, int(l), kIndexNode, key);
            }
            if (!waiting.empty()) PlaceOverflow(int(l), p.node);
        }
        UpdateKeyLimits(p.node);
        if (p.record != 0) break;
        child = p.node;
    }
    MarkDirty();
}

// ---- insertion ------------------------------------------------------------------------

void SpecialFileWithBTree::Guarded(const std::function<void()>& change) {
    const uint64_t before = changes_;
    try {
        change();
    } catch (...) {
        records_.Clear();
        // Half an insertion or removal must never reach the disk: the tree
        // refuses every further change and commit of this mount.
        if (changes_ != before) broken_ = true;
        throw;
    }
    for (uint32_t level = 0; level < records_.LevelCount(); ++level)
        if (!records_.GetLevel(level).empty()) {
            broken_ = true;
            RaiseFileError(WZT_SITE(40), Common::kErrorCorrupted);
        }
}

void SpecialFileWithBTree::InsertRecord(const uint8_t* key, uint32_t keySize, const uint8_t* data, uint32_t dataSize) {
    if (driver_.IsReadOnly()) RaiseFileError(WZT_SITE(41), Common::kErrorReadOnly);
    RequireConsistent();
    RequireIntact();
    if (!open_) RaiseFileError(WZT_SITE(42), Common::kErrorNotSupported);
    // A thread record's long name sits in its data: the bound is the
    // record's size, the largest key with the largest data.
    if (keySize < 2 || keySize > MaxKeySize() || KeySize(key) != keySize ||
        RecordSize(keySize, dataSize) > RecordSize(MaxKeySize(), MaxDataSize()))
        RaiseFileError(WZT_SITE(43), Common::kErrorNotSupported);
    if (!FitsEmptyNode(RecordSize(keySize, dataSize))) RaiseFileError(WZT_SITE(44), Common::kErrorCorrupted);
    ReserveNodesFor({std::vector<uint8_t>(key, key + keySize)}, {RecordSize(keySize, dataSize)});
    Guarded([&] { InsertRecord(key, keySize, data, dataSize, 1); });
    MarkDirty();
}

void SpecialFileWithBTree::InsertRecord(const uint8_t* keyBytes, uint32_t keySize, const uint8_t* data,
                                        uint32_t dataSize, int level) {
    if (!open_ || level <= 0) RaiseFileError(WZT_SITE(45), Common::kErrorNotSupported);
    // The key may lie in a node buffer that the search reuses.
    const std::vector<uint8_t> key(keyBytes, keyBytes + keySize);
    const int8_t kind = level == 1 ? kLeafNode : kIndexNode;
    while (records_.LevelCount() <= uint32_t(level)) records_.AddLevel();
    RecordList& waiting = records_.GetLevel(uint32_t(level));
    if (!waiting.empty()) RaiseFileError(WZT_SITE(46), Common::kErrorCorrupted);
    records_.Add(uint32_t(level), BuildRecord(key.data(), keySize, data, dataSize));
    const RecordPosition position = Search(key.data(), level);
    if (position.IsInvalid() && !(kind == kLeafNode ? IsLeafChainEmpty() : IsDepthBelowTwo()))
        RaiseFileError(WZT_SITE(47), Common::kErrorCorrupted);
    if (IsPastEnd(position, level)) {
        InsertPastEnd(level, kind, key);
    } else {
        const uint32_t length = uint32_t(waiting.front().size());
        if (GetNode(position.node).CanInsertAt(position.record, length)) InsertIntoNode(position, level);
        else if (!FitsEmptyNode(length)) RaiseFileError(WZT_SITE(48), Common::kErrorCorrupted);
        else SplitAndInsert(position, level, kind, key);
    }
    if (kind == kLeafNode) {
        Header().leafRecords = Header().leafRecords + 1;
        SetNodeDirty(0);
    }
}

void SpecialFileWithBTree::InsertPastEnd(int level, int8_t kind, const std::vector<uint8_t>& key) {
    if (!open_ || level <= 0 || (kind != kLeafNode && kind != kIndexNode))
        RaiseFileError(WZT_SITE(49), Common::kErrorNotSupported);
    RecordList& waiting = records_.GetLevel(uint32_t(level));
    if (kind == kLeafNode && IsLeafChainEmpty()) {
        // The first leaf of an empty tree: root, first and last leaf.
        const uint32_t created = AllocateNode(kLeafNode, uint8_t(level), LastNodeAtLevel(level));
        GetNode(created).AppendRecords(waiting);
        SetNodeDirty(created);
        UpdateKeyLimits(created);
        if (!waiting.empty()) PlaceOverflow(level, created);
        return;
    }
    if (kind == kIndexNode && IsDepthBelowTwo()) {
        // The first index level: a new root above the leaf root.
        const uint32_t created = AllocateNode(kIndexNode, uint8_t(level), 0);
        GetNode(created).AppendRecords(waiting);
        SetNodeDirty(created);
        UpdateKeyLimits(created);
        Header().rootNode = created;
        Header().treeDepth = uint16_t(level);
        SetNodeDirty(0);
        if (!waiting.empty()) PlaceOverflow(level, created);
        return;
    }
    const uint32_t last = LastNodeAtLevel(level);
    if (GetNode(last).CanTake(uint32_t(waiting.front().size()))) {
        GetNode(last).AppendRecords(waiting);
        SetNodeDirty(last);
        UpdateKeyLimits(last);
        if (IsRootLeaf()) AddRootToParent(level);
        if (!waiting.empty()) PlaceOverflow(level, last);
        return;
    }
    const uint32_t created = AllocateNode(kind, uint8_t(level), last);
    GetNode(created).AppendRecords(waiting);
    SetNodeDirty(created);
    UpdateKeyLimits(created);
    if (IsRootLeaf()) AddRootToParent(level);
    InsertIndexRecordFor(created, key, level, kind);
    if (!waiting.empty()) PlaceOverflow(level, created);
}

void SpecialFileWithBTree::InsertIntoNode(RecordPosition position, int level) {
    if (!open_ || level <= 0) RaiseFileError(WZT_SITE(50), Common::kErrorNotSupported);
    const uint32_t node = position.node;
    const uint32_t index = position.record;
    RecordList& waiting = records_.GetLevel(uint32_t(level));
    // A new first record changes the separators above: the old first key
    // finds them.
    std::vector<uint8_t> oldFirst;
    if (index == 0) oldFirst = CopyFirstKey(node);
    GetNode(node).InsertRecords(index, waiting);
    SetNodeDirty(node);
    UpdateKeyLimits(node);
    if (index == 0) ReplaceParentKeys(node, level, oldFirst.data(), uint32_t(oldFirst.size()));
    // A leaf root gets its parent.  So does an index root that pushed
    // records out: they go to a sibling behind it, which a root cannot have.
    if (node == Header().rootNode && (IsRootLeaf() || !waiting.empty())) AddRootToParent(level);
    if (!waiting.empty()) PlaceOverflow(level, node);
}

void SpecialFileWithBTree::SplitAndInsert(RecordPosition position, int level, int8_t kind,
                                          const std::vector<uint8_t>& key) {
    if (!open_ || level <= 0 || (kind != kLeafNode && kind != kIndexNode))
        RaiseFileError(WZT_SITE(51), Common::kErrorNotSupported);
    const uint32_t node = position.node;
    const uint32_t index = position.record;
    if (index == 0) RaiseFileError(WZT_SITE(52), Common::kErrorCorrupted);
    // A root gets its parent before a record moves: its sibling needs one.
    if (node == Header().rootNode) AddRootToParent(level);
    RecordList& waiting = records_.GetLevel(uint32_t(level));
    {
        // The node keeps the records before the insertion point; the new
        // record and those from the insertion point on wait, in order.
        NodeBlock block = GetNode(node);
        while (block.GetRecordCount() > index) {
            const uint8_t* record = block.GetRecord(index);
            waiting.emplace_back(record, record + block.GetRecordLength(index));
            block.RemoveRecord(index);
        }
        SetNodeDirty(node);
    }
    UpdateKeyLimits(node);
    const uint32_t created = CreateSiblingAfter(node, kind);
    GetNode(created).AppendRecords(waiting);
    SetNodeDirty(created);
    UpdateKeyLimits(created);
    // The new node's separator is the inserted record's key, its first key.
    InsertIndexRecordFor(created, key, level, kind);
    if (!waiting.empty()) PlaceOverflow(level, created);
}

void SpecialFileWithBTree::PlaceOverflow(int level, uint32_t node) {
    if (!open_ || level <= 0) RaiseFileError(WZT_SITE(53), Common::kErrorNotSupported);
    if (node >= nodeCount_) RaiseFileError(WZT_SITE(54), Common::kErrorCorrupted);
    RecordList& waiting = records_.GetLevel(uint32_t(level));
    // The records go into new nodes directly behind, as many as fit in each,
    // never into the right neighbour: a record moved between two nodes the
    // disk already has would, until both are written, be in both (which a
    // checker cannot mend: two records own the same blocks) or in neither.
    // A new node is written before the node that gave the records up.
    uint32_t current = node;
    for (uint32_t steps = 0; !waiting.empty(); ++steps) {
        if (steps > nodeCount_) RaiseFileError(WZT_SITE(55), Common::kErrorCorrupted);
        if (current == Header().rootNode) AddRootToParent(level);
        const uint32_t created = CreateSiblingAfter(current, level == 1 ? kLeafNode : kIndexNode);
        GetNode(created).AppendRecords(waiting);
        SetNodeDirty(created);
        if (GetNode(created).GetRecordCount() == 0) RaiseFileError(WZT_SITE(57), Common::kErrorCorrupted);
        UpdateKeyLimits(created);
        const std::vector<uint8_t> first = CopyFirstKey(created);
        const std::vector<uint8_t> pointer = ChildPointer(created);
        InsertRecord(first.data(), uint32_t(first.size()), pointer.data(), 4, level + 1);
        // What is left goes behind the node just filled, in order.
        current = created;
    }
}

void SpecialFileWithBTree::AddRootToParent(int level) {
    if (Header().treeDepth != uint32_t(level)) RaiseFileError(WZT_SITE(58), Common::kErrorCorrupted);
    const uint32_t root = Header().rootNode;
    const std::vector<uint8_t> first = CopyFirstKey(root);
    const std::vector<uint8_t> pointer = ChildPointer(root);
    if (IsDepthBelowTwo()) {
        // The search one level up finds no level there: the insertion makes
        // the new root.
        InsertRecord(first.data(), uint32_t(first.size()), pointer.data(), 4, level + 1);
        return;
    }
    // An index root: a new root above it with one record for it.
    while (records_.LevelCount() <= uint32_t(level) + 1) records_.AddLevel();
    RecordList& waiting = records_.GetLevel(uint32_t(level) + 1);
    if (!waiting.empty()) RaiseFileError(WZT_SITE(59), Common::kErrorCorrupted);
    records_.Add(uint32_t(level) + 1, BuildRecord(first.data(), uint32_t(first.size()), pointer.data(), 4));
    const uint32_t created = AllocateNode(kIndexNode, uint8_t(level + 1), 0);
    GetNode(created).AppendRecords(waiting);
    if (!waiting.empty()) RaiseFileError(WZT_SITE(60), Common::kErrorCorrupted);
    SetNodeDirty(created);
    UpdateKeyLimits(created);
    Header().rootNode = created;
    Header().treeDepth = uint16_t(level + 1);
    SetNodeDirty(0);
}

void SpecialFileWithBTree::InsertIndexRecordFor(uint32_t node, const std::vector<uint8_t>& key, int level, int8_t kind) {
    if (!open_ || level <= 0 || (kind != kLeafNode && kind != kIndexNode))
        RaiseFileError(WZT_SITE(61), Common::kErrorNotSupported);
    if (node >= nodeCount_) RaiseFileError(WZT_SITE(62), Common::kErrorCorrupted);
    const std::vector<uint8_t> pointer = ChildPointer(node);
    if (kind == kLeafNode || !NonEmptyRootHasSibling()) {
        if (kind == kIndexNode && uint32_t(level) >= Header().treeDepth) RaiseFileError(WZT_SITE(63), Common::kErrorCorrupted);
        InsertRecord(key.data(), uint32_t(key.size()), pointer.data(), 4, level + 1);
        return;
    }
    // The root gained a right neighbour at its level: a new root above the
    // chain, one record for each of its nodes.
    const uint32_t oldRoot = Header().rootNode;
    Header().treeDepth = uint16_t(Header().treeDepth + 1);
    SetNodeDirty(0);
    const uint32_t root = AllocateNode(kIndexNode, uint8_t(level + 1), 0);
    BuildIndexRecords(root, oldRoot, records_.GetLevel(0));
    SetNodeDirty(root);
    Header().rootNode = root;
    SetNodeDirty(0);
}

// ---- replacement -----------------------------------------------------------------------

void SpecialFileWithBTree::ReplaceRecord(RecordPosition position, const uint8_t* key, uint32_t keySize,
                                         const uint8_t* data, uint32_t dataSize) {
    if (driver_.IsReadOnly()) RaiseFileError(WZT_SITE(75), Common::kErrorReadOnly);
    RequireConsistent();
    RequireIntact();
    if (!open_) RaiseFileError(WZT_SITE(76), Common::kErrorNotSupported);
    if (keySize < 2 || keySize > MaxKeySize() || KeySize(key) != keySize ||
        RecordSize(keySize, dataSize) > RecordSize(MaxKeySize(), MaxDataSize()))
        RaiseFileError(WZT_SITE(77), Common::kErrorNotSupported);
    if (!FitsEmptyNode(RecordSize(keySize, dataSize))) RaiseFileError(WZT_SITE(82), Common::kErrorCorrupted);
    const std::vector<uint8_t> newKey(key, key + keySize);
    std::vector<uint8_t> oldKey;
    {
        NodeBlock block = GetNode(position.node);
        if (block.Kind() != kLeafNode || position.record >= block.GetRecordCount())
            RaiseFileError(WZT_SITE(78), Common::kErrorCorrupted);
        const uint8_t* record = block.GetRecord(position.record);
        oldKey.assign(record, record + KeySize(record));
        if (CompareKeys(oldKey.data(), newKey.data()) != 0) RaiseFileError(WZT_SITE(79), Common::kErrorCorrupted);
    }
    const RecordPosition found = Search(newKey.data(), 1);
    if (found.node != position.node || found.record != position.record) RaiseFileError(WZT_SITE(80), Common::kErrorCorrupted);
    CheckPathTo(position.node, oldKey, Header().treeDepth);
    ReserveNodesFor({newKey}, {RecordSize(keySize, dataSize)});
    Guarded([&] { ReplaceInNode(position, oldKey, newKey, data, dataSize); });
    MarkDirty();
}

void SpecialFileWithBTree::ReplaceInNode(RecordPosition position, const std::vector<uint8_t>& oldKey,
                                         const std::vector<uint8_t>& key, const uint8_t* data, uint32_t dataSize) {
    // The record takes its predecessor's place in the same node: a removal
    // and an insertion of one key would put it at the front of the next
    // node when it was the node's last, a move between two nodes the disk
    // has, which the disk would see as two writes.  What the node cannot
    // hold any more goes into new nodes behind it, as an insertion's does.
    const uint32_t node = position.node;
    const uint32_t index = position.record;
    while (records_.LevelCount() <= 1) records_.AddLevel();
    RecordList& waiting = records_.GetLevel(1);
    if (!waiting.empty()) RaiseFileError(WZT_SITE(81), Common::kErrorCorrupted);
    records_.Add(1, BuildRecord(key.data(), uint32_t(key.size()), data, dataSize));
    uint32_t remaining;
    {
        NodeBlock block = GetNode(node);
        block.RemoveRecord(index);
        SetNodeDirty(node);
        remaining = block.GetRecordCount();
    }
    const uint32_t length = uint32_t(waiting.front().size());
    if (index < remaining && !GetNode(node).CanInsertAt(index, length)) {
        SplitAndInsert(position, 1, kLeafNode, key);
        return;
    }
    if (index < remaining) GetNode(node).InsertRecords(index, waiting);
    else GetNode(node).AppendRecords(waiting);
    SetNodeDirty(node);
    if (GetNode(node).GetRecordCount() > 0) UpdateKeyLimits(node);
    // A key that compares equal but is spelt otherwise (a change of case)
    // is the node's new first key in the levels above.
    if (index == 0 && GetNode(node).GetRecordCount() > 0 && oldKey != key)
        ReplaceParentKeys(node, 1, oldKey.data(), uint32_t(oldKey.size()));
    if (!waiting.empty()) PlaceOverflow(1, node);
}

// ---- removal ---------------------------------------------------------------------------

void SpecialFileWithBTree::CheckPathTo(uint32_t node, const std::vector<uint8_t>& key, uint32_t levels) {
    // levels: how many levels above the leaf the removal reaches at most.
    uint32_t child = node;
    bool emptied;
    bool firstChanged;
    {
        NodeBlock block = GetNode(node);
        emptied = block.GetRecordCount() == 1;
        firstChanged = block.GetRecordCount() > 0 && CompareKeys(block.GetRecord(0), key.data()) == 0;
    }
    const uint32_t depth = Header().treeDepth;
    for (uint32_t l = 2; l <= depth && l <= levels + 1 && (emptied || firstChanged); ++l) {
        const RecordPosition p = Search(key.data(), int(l));
        if (p.IsInvalid()) RaiseFileError(WZT_SITE(64), Common::kErrorCorrupted);
        NodeBlock parent = GetNode(p.node);
        if (p.record >= parent.GetRecordCount() || ChildOf(parent, p.record) != child)
            RaiseFileError(WZT_SITE(65), Common::kErrorCorrupted);
        emptied = emptied && parent.GetRecordCount() == 1;
        firstChanged = p.record == 0;
        child = p.node;
    }
}

void SpecialFileWithBTree::DeleteRecord(RecordPosition position) {
    if (driver_.IsReadOnly()) RaiseFileError(WZT_SITE(66), Common::kErrorReadOnly);
    RequireConsistent();
    RequireIntact();
    if (!open_) RaiseFileError(WZT_SITE(67), Common::kErrorNotSupported);
    if (Header().leafRecords == 0) RaiseFileError(WZT_SITE(68), Common::kErrorCorrupted);
    std::vector<uint8_t> key;
    {
        NodeBlock block = GetNode(position.node);
        if (block.Kind() != kLeafNode) RaiseFileError(WZT_SITE(69), Common::kErrorCorrupted);
        const uint8_t* record = block.GetRecord(position.record);
        key.assign(record, record + KeySize(record));
    }
    // The record is where a search for its key leads, and so are the index
    // records the removal changes: found before anything changes.
    const RecordPosition found = Search(key.data(), 1);
    if (found.node != position.node || found.record != position.record) RaiseFileError(WZT_SITE(70), Common::kErrorCorrupted);
    CheckPathTo(position.node, key, Header().treeDepth);
    Guarded([&] { DeleteRecord(key, position); });
    MarkDirty();
}

void SpecialFileWithBTree::DeleteRecord(const std::vector<uint8_t>& key, RecordPosition position) {
    if (!open_) RaiseFileError(WZT_SITE(71), Common::kErrorNotSupported);
    if (position.node >= nodeCount_ || Header().leafRecords == 0) RaiseFileError(WZT_SITE(72), Common::kErrorCorrupted);
    uint32_t remaining;
    {
        NodeBlock block = GetNode(position.node);
        block.RemoveRecord(position.record);
        SetNodeDirty(position.node);
        remaining = block.GetRecordCount();
    }
    Header().leafRecords = Header().leafRecords - 1;
    SetNodeDirty(0);
    if (remaining) {
        UpdateKeyLimits(position.node);
        if (position.record == 0) ReplaceParentKeys(position.node, 1, key.data(), uint32_t(key.size()));
        return;
    }
    FreeNode(position.node);
    // The emptied node's index record goes, and every index node that loses
    // its last record with it.  Nodes are never merged.
    const uint32_t depth = Header().treeDepth;
    for (uint32_t l = 1; l < depth; ++l) {
        const RecordPosition p = Search(key.data(), int(l + 1));
        if (p.IsInvalid()) RaiseFileError(WZT_SITE(73), Common::kErrorCorrupted);
        {
            NodeBlock parent = GetNode(p.node);
            if (p.record >= parent.GetRecordCount()) RaiseFileError(WZT_SITE(74), Common::kErrorCorrupted);
            parent.RemoveRecord(p.record);
            SetNodeDirty(p.node);
            remaining = parent.GetRecordCount();
        }
        if (remaining) {
            UpdateKeyLimits(p.node);
            if (p.record == 0) ReplaceParentKeys(p.node, int(l + 1), key.data(), uint32_t(key.size()));
            return;
        }
        FreeNode(p.node);
    }
}

// ---- structure check -------------------------------------------------------------------

void SpecialFileWithBTree::CheckLevel(uint32_t first, uint32_t level, const std::vector<uint32_t>& named,
                                      std::vector<uint32_t>& children, uint64_t& records, std::string* why, bool& ok) {
    auto fail = [&](const std::string& text) {
        if (ok && why) *why = text;
        ok = false;
    };
    std::vector<uint8_t> previousKey;
    uint32_t previous = 0;
    uint32_t node = first;
    size_t place = 0;
    for (uint32_t steps = 0; node && ok; ++steps) {
        if (steps > nodeCount_) return fail("chain loops at level " + std::to_string(level));
        // The chain and the records of the level above name the same nodes in
        // the same order: a node nobody names is unreachable by a search.
        if (place >= named.size() || named[place] != node)
            return fail("node " + std::to_string(node) + " at level " + std::to_string(level) +
                        " is not the one the level above names there");
        ++place;
        NodeBlock block = GetNode(node);
        if (block.Height() != level || block.Kind() != (level == 1 ? kLeafNode : kIndexNode) ||
            block.GetBackwardLink() != previous || block.GetRecordCount() == 0 || !MapBit(node))
            return fail("node " + std::to_string(node) + " does not belong at level " + std::to_string(level));
        for (uint32_t i = 0; i < block.GetRecordCount(); ++i) {
            const uint8_t* key = block.GetRecord(i);
            if (!previousKey.empty() && CompareKeys(previousKey.data(), key) >= 0)
                return fail("keys out of order in node " + std::to_string(node));
            previousKey.assign(key, key + KeySize(key));
            if (level > 1) {
                const uint32_t child = ChildOf(block, i);
                children.push_back(child);
                std::vector<uint8_t> separator = previousKey;
                NodeBlock down = GetNode(child);
                if (down.GetRecordCount() == 0 || KeySize(down.GetRecord(0)) != separator.size() ||
                    std::memcmp(down.GetRecord(0), separator.data(), separator.size()) != 0)
                    return fail("separator of node " + std::to_string(child) + " differs from its first key");
                block = GetNode(node);
            }
        }
        if (level == 1) records += block.GetRecordCount();
        previous = node;
        node = block.GetForwardLink();
    }
    if (ok && place != named.size())
        fail("the level above names node " + std::to_string(named[place]) + " that the chain of level " +
             std::to_string(level) + " leaves out");
    if (level == 1 && ok && Header().lastLeafNode != previous) fail("last leaf is not the chain's end");
}

bool SpecialFileWithBTree::CheckStructure(std::string* why) {
    if (!open_) return true;
    HeaderRecord& h = Header();
    bool ok = true;
    uint64_t records = 0;
    uint32_t node = h.rootNode;
    std::vector<uint32_t> named{node};
    for (uint32_t level = h.treeDepth; level >= 1 && ok; --level) {
        std::vector<uint32_t> children;
        CheckLevel(node, level, named, children, records, why, ok);
        if (!ok) break;
        named.swap(children);
        if (level > 1) {
            node = named.front();
        } else if (node != h.firstLeafNode) {
            if (why) *why = "first leaf is not the leftmost leaf";
            ok = false;
        }
    }
    if (ok && records != h.leafRecords) {
        if (why) *why = "leafRecords " + std::to_string(uint32_t(h.leafRecords)) + " but " + std::to_string(records) + " records";
        ok = false;
    }
    uint32_t used = 0;
    for (uint32_t n = 0; n < nodeCount_; ++n) used += MapBit(n);
    if (ok && nodeCount_ - used != h.freeNodes) {
        if (why) *why = "freeNodes disagrees with the map";
        ok = false;
    }
    return ok;
}

}  // namespace FsDriver::hfsplus
