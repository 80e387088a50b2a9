// B-tree changes: insertion with splits and new levels, removal with freed
// nodes, node allocation, growth of the tree file and of its map, and a
// structure check over every level.
#define WZT_SOURCE_ID 0x00F51408

#include <algorithm>
#include <cstring>
#include <string>

#include "fsdriver/hfsplus/hfs_btree.h"
#include "fsdriver/hfsplus/hfs_driver.h"

namespace FsDriver::hfsplus {

namespace {


bool NodeMapBit(const std::vector<uint8_t>& map, uint32_t n) { return map[n / 8] & (0x80 >> (n % 8)); }
void SetNodeMapBit(std::vector<uint8_t>& map, uint32_t n, bool used) {
    if (used) map[n / 8] = uint8_t(map[n / 8] | (0x80 >> (n % 8)));
    else map[n / 8] = uint8_t(map[n / 8] & ~(0x80 >> (n % 8)));
}

}  // namespace

// ---- node allocation -------------------------------------------------------------------

uint32_t SpecialFileWithBTree::AllocateNode(int8_t kind, uint8_t height) {
    HeaderRecord& h = Header();
    uint32_t found = RecordPosition::kNoNode;
    for (uint32_t n = 1; n < nodeCount_; ++n) {
        if (!NodeMapBit(map_, n)) {
            found = n;
            break;
        }
    }
    if (found == RecordPosition::kNoNode || h.freeNodes == 0) RaiseFileError(WZT_SITE(1), Common::kErrorCorrupted);
    SetNodeMapBit(map_, found, true);
    mapChanged_ = true;
    h.freeNodes = h.freeNodes - 1;
    headerDirty_ = true;
    // A free node's old bytes mean nothing: take a buffer without reading.
    Slot& slot = SlotOf(found);
    std::fill(slot.bytes.begin(), slot.bytes.end(), 0);
    slot.node = found;
    slot.dirty = true;
    NodeBlock(slot.bytes.data(), nodeSize_).InitNode(kind, 0, 0, height);
    return found;
}

void SpecialFileWithBTree::FreeNode(uint32_t node) {
    HeaderRecord& h = Header();
    if (!NodeMapBit(map_, node)) return;
    NodeBlock block = GetNode(node);
    if (block.GetRecordCount() != 0) RaiseFileError(WZT_SITE(2), Common::kErrorCorrupted);
    std::fill(block.GetData(), block.GetData() + nodeSize_, 0);
    SetNodeDirty(node);
    SetNodeMapBit(map_, node, false);
    mapChanged_ = true;
    h.freeNodes = h.freeNodes + 1;
    headerDirty_ = true;
}

void SpecialFileWithBTree::GrowMap() {
    // A map node of one record filling the node, linked behind the last map
    // node; its number is the first one the old map does not cover, and its
    // own bit is set in its own record.
    const uint32_t recordLength = nodeSize_ - kNodeDescriptorSize - 2 * 2 - 2;
    while (map_.size() * 8 < nodeCount_) {
        const uint32_t mapNode = uint32_t(map_.size() * 8);
        map_.resize(map_.size() + recordLength, 0);
        SetNodeMapBit(map_, mapNode, true);
        HeaderRecord& h = Header();
        if (h.freeNodes == 0) RaiseFileError(WZT_SITE(3), Common::kErrorCorrupted);
        h.freeNodes = h.freeNodes - 1;
        const uint32_t previous = mapNodes_.empty() ? 0 : mapNodes_.back();
        Slot& slot = SlotOf(mapNode);
        std::fill(slot.bytes.begin(), slot.bytes.end(), 0);
        slot.node = mapNode;
        slot.dirty = true;
        NodeBlock block(slot.bytes.data(), nodeSize_);
        block.InitNode(kMapNode, previous, 0, 0);
        RecordList records;
        records.emplace_back(recordLength, 0);
        block.AppendRecords(records);
        if (!records.empty()) RaiseFileError(WZT_SITE(4), Common::kErrorCorrupted);
        NodeBlock before = GetNode(previous);
        before.Descriptor().fLink = mapNode;
        SetNodeDirty(previous);
        mapNodes_.push_back(mapNode);
        headerDirty_ = true;
        mapChanged_ = true;
    }
}

// The tree cannot grow where it lies: it takes a new set of runs for its
// nodes and one clump more, and its nodes are copied there one at a time.
void SpecialFileWithBTree::MoveToNewRuns() {
    // The old place must hold every node before its runs are given back.
    Flush();
    const ExtentsDescriptorArray old = extents_;
    const ExtentsDescriptorArray& moved = allocation_.RelocateSpecialFile(*this, GetBlocksPerNode());
    if (moved.IsEmpty()) RaiseFileError(WZT_SITE(8), Common::kErrorDiskFull);
    const uint32_t perNode = GetBlocksPerNode();
    const uint64_t perBlock = header_.Data().blockSize / driver_.GetSectorSize();
    for (uint64_t block = 0; block < old.GetTotal(); block += perNode) {
        BlockArea from = old.FindBlock(block);
        BlockArea to = moved.FindBlock(block);
        if (from.GetLength() < perNode || to.GetLength() < perNode)
            RaiseFileError(WZT_SITE(33), Common::kErrorCorrupted);
        const SectorArea source = SectorArea::OfLength(uint64_t(from.first) * perBlock, perNode * perBlock);
        const SectorArea destination = SectorArea::OfLength(uint64_t(to.first) * perBlock, perNode * perBlock);
        MoveSectors(source, destination);
    }
    extents_ = moved;
}

void SpecialFileWithBTree::ExtendTree() {
    if (driver_.IsReadOnly()) RaiseFileError(WZT_SITE(5), Common::kErrorReadOnly);
    RequireConsistent();
    ForkData& fork = GetForkData();
    const uint32_t blockSize = header_.Data().blockSize;
    const uint32_t clumpBlocks = fork.clumpSize / blockSize;
    const uint64_t clumpBytes = uint64_t(clumpBlocks) * blockSize;
    const uint32_t newNodes = uint32_t(clumpBytes / nodeSize_);
    if (clumpBlocks == 0 || newNodes == 0) RaiseFileError(WZT_SITE(6), Common::kErrorCorrupted);
    if (allocation_.IsLoaded() && clumpBlocks > allocation_.GetBitmap().GetFreeCount())
        RaiseFileError(WZT_SITE(7), Common::kErrorDiskFull);
    if (!allocation_.ExtendSpecialFile(*this, GetBlocksPerNode())) MoveToNewRuns();
    // The extents overflow file keeps all its runs in its fork data.
    if (kind_ == TreeKind::kExtents && extents_.GetCount() > 8) RaiseFileError(WZT_SITE(9), Common::kErrorCorrupted);
    const uint64_t oldBytes = fork.logicalSize;
    fork.logicalSize = oldBytes + clumpBytes;
    fork.totalBlocks = fork.totalBlocks + clumpBlocks;
    ExtentDescriptor group[8];
    extents_.GetGroup(0, group);
    std::memcpy(fork.extents, group, sizeof(group));
    header_.MarkDirty();
    if (extents_.GetGroupCount() > 1) WriteOverflowExtents();
    // The new nodes are free, and checkers expect a free node to hold zeros: the
    // blocks may still hold a deleted file's bytes.  Before the map grows, which
    // may take one of them.
    const std::vector<uint8_t> zeros(size_t(clumpBytes), 0);
    uint32_t written = 0;
    Write(zeros.data(), int64_t(oldBytes), uint32_t(clumpBytes), written);
    if (written != clumpBytes) RaiseFileError(WZT_SITE(35), Common::kErrorWriteFailed);
    HeaderRecord& h = Header();
    h.totalNodes = h.totalNodes + newNodes;
    h.freeNodes = h.freeNodes + newNodes;
    nodeCount_ += newNodes;
    descriptions_.resize(nodeCount_);
    headerDirty_ = true;
    GrowMap();
    MarkDirty();
}

void SpecialFileWithBTree::WriteOverflowExtents() {
    if (extents_.GetCount() > 8) RaiseFileError(WZT_SITE(34), Common::kErrorCorrupted);
}

// ---- insertion ------------------------------------------------------------------------

std::vector<uint8_t> SpecialFileWithBTree::IndexRecordFor(uint32_t child) {
    NodeBlock block = GetNode(child);
    if (block.GetRecordCount() == 0) RaiseFileError(WZT_SITE(10), Common::kErrorCorrupted);
    const uint8_t* key = block.GetRecord(0);
    std::vector<uint8_t> keyBytes(key, key + KeySize(key));
    uint8_t pointer[4] = {uint8_t(child >> 24), uint8_t(child >> 16), uint8_t(child >> 8), uint8_t(child)};
    return BuildRecord(keyBytes.data(), uint32_t(keyBytes.size()), pointer, 4);
}

// path[l] is the node at level l and the index of the record that leads down
// (at level 1: the place of the key).
std::vector<SpecialFileWithBTree::PathStep> SpecialFileWithBTree::PathTo(const uint8_t* key, uint32_t level) {
    const uint32_t depth = Header().treeDepth;
    std::vector<PathStep> path(depth + 1, PathStep{0, 0});
    uint32_t node = Header().rootNode;
    for (uint32_t d = depth; d >= level && d > 0; --d) {
        NodeBlock block = GetNode(node);
        const int8_t expected = d == 1 ? kLeafNode : kIndexNode;
        if (block.Kind() != expected || block.Height() != d || block.GetRecordCount() == 0)
            RaiseFileError(WZT_SITE(11), Common::kErrorCorrupted);
        const uint32_t count = block.GetRecordCount();
        uint32_t index = count;
        for (uint32_t i = 0; i < count; ++i) {
            if (CompareKeys(block.GetRecord(i), key) >= 0) {
                index = i;
                break;
            }
        }
        if (d == level) {
            path[d] = {node, index};
            break;
        }
        uint32_t chosen = index == count ? count - 1 : index;
        if (index < count && index > 0 && CompareKeys(block.GetRecord(index), key) != 0) chosen = index - 1;
        path[d] = {node, chosen};
        node = ChildOf(block, chosen);
    }
    return path;
}

void SpecialFileWithBTree::InsertAt(std::vector<PathStep>& path, uint32_t level, uint32_t index,
                                    std::vector<uint8_t> record) {
    HeaderRecord& h = Header();
    const uint32_t node = path[level].node;
    {
        NodeBlock block = GetNode(node);
        if (index > block.GetRecordCount()) RaiseFileError(WZT_SITE(12), Common::kErrorCorrupted);
        if (block.CanTake(uint32_t(record.size()))) {
            RecordList list;
            list.push_back(std::move(record));
            if (index < block.GetRecordCount()) block.InsertRecords(index, list);
            else block.AppendRecords(list);
            if (!list.empty()) RaiseFileError(WZT_SITE(13), Common::kErrorCorrupted);
            SetNodeDirty(node);
            path[level].index = index;
            if (index == 0 && level < h.treeDepth) ReplaceSeparator(path, level);
            return;
        }
    }
    // Split: the node's records and the new one, in order, shared out by
    // bytes between the node and a new sibling behind it.  A root gets its
    // parent before it splits.
    const bool isRoot = node == h.rootNode;
    uint32_t newRoot = 0;
    if (isRoot) newRoot = AllocateNode(kIndexNode, uint8_t(level + 1));
    const uint32_t sibling = AllocateNode(level == 1 ? kLeafNode : kIndexNode, uint8_t(level));
    std::vector<std::vector<uint8_t>> records;
    uint32_t forward, backward;
    int8_t kind;
    {
        NodeBlock block = GetNode(node);
        kind = block.Kind();
        forward = block.GetForwardLink();
        backward = block.GetBackwardLink();
        for (uint32_t i = 0; i < block.GetRecordCount(); ++i)
            records.emplace_back(block.GetRecord(i), block.GetRecord(i) + block.GetRecordLength(i));
    }
    records.insert(records.begin() + index, std::move(record));
    const size_t n = records.size();
    uint64_t total = 0;
    for (const auto& r : records) total += r.size();
    // The split point nearest to half the bytes that leaves both sides able
    // to hold their records.
    auto fits = [&](size_t first, size_t last, uint64_t bytes) {
        return kNodeDescriptorSize + bytes + 2 * (last - first + 1) <= nodeSize_;
    };
    size_t split = 0;
    uint64_t best = ~uint64_t(0), left = 0;
    for (size_t k = 1; k < n; ++k) {
        left += records[k - 1].size();
        const uint64_t right = total - left;
        if (!fits(0, k, left) || !fits(k, n, right)) continue;
        const uint64_t worst = std::max(left, right);
        if (worst < best) best = worst, split = k;
    }
    if (split == 0) RaiseFileError(WZT_SITE(14), Common::kErrorCorrupted);
    {
        NodeBlock block = GetNode(node);
        std::fill(block.GetData(), block.GetData() + nodeSize_, 0);
        block.InitNode(kind, backward, sibling, uint8_t(level));
        RecordList list(records.begin(), records.begin() + split);
        block.AppendRecords(list);
        if (!list.empty()) RaiseFileError(WZT_SITE(15), Common::kErrorCorrupted);
        SetNodeDirty(node);
    }
    {
        NodeBlock block = GetNode(sibling);
        block.InitNode(kind, node, forward, uint8_t(level));
        RecordList list(records.begin() + split, records.end());
        block.AppendRecords(list);
        if (!list.empty()) RaiseFileError(WZT_SITE(16), Common::kErrorCorrupted);
        SetNodeDirty(sibling);
    }
    if (forward) {
        NodeBlock next = GetNode(forward);
        if (next.GetBackwardLink() != node) RaiseFileError(WZT_SITE(17), Common::kErrorCorrupted);
        next.Descriptor().bLink = sibling;
        SetNodeDirty(forward);
    }
    if (level == 1 && h.lastLeafNode == node) h.lastLeafNode = sibling;
    headerDirty_ = true;
    const bool inSibling = index >= split;
    if (isRoot) {
        // The new root: one record for the old root, then the sibling's.
        std::vector<uint8_t> first = IndexRecordFor(node);
        std::vector<uint8_t> second = IndexRecordFor(sibling);
        NodeBlock root = GetNode(newRoot);
        RecordList list;
        list.push_back(std::move(first));
        list.push_back(std::move(second));
        root.AppendRecords(list);
        if (!list.empty()) RaiseFileError(WZT_SITE(18), Common::kErrorCorrupted);
        SetNodeDirty(newRoot);
        h.rootNode = newRoot;
        h.treeDepth = uint16_t(level + 1);
        path.push_back(PathStep{newRoot, inSibling ? 1u : 0u});
        path[level] = inSibling ? PathStep{sibling, uint32_t(index - split)} : PathStep{node, index};
        return;
    }
    // The node's own separator when its first key changed, then the
    // sibling's separator right behind it.
    path[level] = PathStep{node, index};
    if (index == 0) ReplaceSeparator(path, level);
    const uint32_t parentIndex = path[level + 1].index;
    InsertAt(path, level + 1, parentIndex + 1, IndexRecordFor(sibling));
    if (inSibling) path[level] = PathStep{sibling, uint32_t(index - split)};
    else path[level + 1].index = parentIndex;
}

void SpecialFileWithBTree::ReplaceSeparator(std::vector<PathStep>& path, uint32_t level) {
    const uint32_t parentLevel = level + 1;
    if (parentLevel >= path.size()) return;
    const uint32_t parent = path[parentLevel].node;
    const uint32_t at = path[parentLevel].index;
    std::vector<uint8_t> record = IndexRecordFor(path[level].node);
    {
        NodeBlock block = GetNode(parent);
        if (at >= block.GetRecordCount() || ChildOf(block, at) != path[level].node)
            RaiseFileError(WZT_SITE(19), Common::kErrorCorrupted);
        if (block.GetRecordLength(at) == record.size()) {
            std::memcpy(block.GetRecord(at), record.data(), record.size());
            SetNodeDirty(parent);
            if (at == 0) ReplaceSeparator(path, parentLevel);
            return;
        }
        block.RemoveRecord(at);
        SetNodeDirty(parent);
    }
    InsertAt(path, parentLevel, at, std::move(record));
}

void SpecialFileWithBTree::InsertRecord(const uint8_t* key, uint32_t keySize, const uint8_t* data, uint32_t dataSize) {
    if (driver_.IsReadOnly()) RaiseFileError(WZT_SITE(20), Common::kErrorReadOnly);
    RequireConsistent();
    if (!open_) RaiseFileError(WZT_SITE(21), Common::kErrorNotSupported);
    // A thread record's long name sits in its data: the bound is the
    // record's size, the largest key with the largest data.
    if (keySize < 2 || keySize > MaxKeySize() || KeySize(key) != keySize ||
        RecordSize(keySize, dataSize) > RecordSize(MaxKeySize(), MaxDataSize()))
        RaiseFileError(WZT_SITE(22), Common::kErrorNotSupported);
    std::vector<uint8_t> record = BuildRecord(key, keySize, data, dataSize);
    if (record.size() + 16 > nodeSize_) RaiseFileError(WZT_SITE(23), Common::kErrorCorrupted);
    ReserveNodes(1);
    HeaderRecord& h = Header();
    if (h.rootNode == 0) {
        const uint32_t leaf = AllocateNode(kLeafNode, 1);
        NodeBlock block = GetNode(leaf);
        RecordList list;
        list.push_back(std::move(record));
        block.AppendRecords(list);
        SetNodeDirty(leaf);
        HeaderRecord& hh = Header();
        hh.rootNode = leaf;
        hh.treeDepth = 1;
        hh.firstLeafNode = leaf;
        hh.lastLeafNode = leaf;
    } else {
        std::vector<PathStep> path = PathTo(key, 1);
        InsertAt(path, 1, path[1].index, std::move(record));
    }
    HeaderRecord& hh = Header();
    hh.leafRecords = hh.leafRecords + 1;
    headerDirty_ = true;
    MarkDirty();
}

void SpecialFileWithBTree::ReserveNodes(uint32_t insertions) {
    // Every node an insertion may need is there before anything changes: a
    // split per level, each separator rewrite splitting too, and a new root
    // (and the levels a first insertion adds).
    const uint32_t perInsertion = 2u * (uint32_t(Header().treeDepth) + 1) + 2;
    const uint64_t needed = uint64_t(perInsertion) * insertions;
    while (Header().freeNodes < needed) ExtendTree();
}

// ---- removal ---------------------------------------------------------------------------

void SpecialFileWithBTree::RemoveAt(std::vector<PathStep>& path, uint32_t level, uint32_t index) {
    HeaderRecord& h = Header();
    const uint32_t node = path[level].node;
    uint32_t forward, backward, remaining;
    {
        NodeBlock block = GetNode(node);
        block.RemoveRecord(index);
        SetNodeDirty(node);
        remaining = block.GetRecordCount();
        forward = block.GetForwardLink();
        backward = block.GetBackwardLink();
    }
    if (remaining) {
        if (index == 0 && level < h.treeDepth) ReplaceSeparator(path, level);
        return;
    }
    if (node == h.rootNode) {
        // The last record of the tree went: it is empty again.
        FreeNode(node);
        h.rootNode = 0;
        h.treeDepth = 0;
        h.firstLeafNode = 0;
        h.lastLeafNode = 0;
        headerDirty_ = true;
        return;
    }
    if (backward) {
        NodeBlock before = GetNode(backward);
        if (before.GetForwardLink() != node) RaiseFileError(WZT_SITE(24), Common::kErrorCorrupted);
        before.Descriptor().fLink = forward;
        SetNodeDirty(backward);
    } else if (level == 1) {
        if (h.firstLeafNode != node) RaiseFileError(WZT_SITE(25), Common::kErrorCorrupted);
        h.firstLeafNode = forward;
    }
    if (forward) {
        NodeBlock after = GetNode(forward);
        if (after.GetBackwardLink() != node) RaiseFileError(WZT_SITE(26), Common::kErrorCorrupted);
        after.Descriptor().bLink = backward;
        SetNodeDirty(forward);
    } else if (level == 1) {
        if (h.lastLeafNode != node) RaiseFileError(WZT_SITE(27), Common::kErrorCorrupted);
        h.lastLeafNode = backward;
    }
    headerDirty_ = true;
    FreeNode(node);
    RemoveAt(path, level + 1, path[level + 1].index);
}

void SpecialFileWithBTree::DeleteRecord(RecordPosition position) {
    if (driver_.IsReadOnly()) RaiseFileError(WZT_SITE(28), Common::kErrorReadOnly);
    RequireConsistent();
    if (!open_) RaiseFileError(WZT_SITE(29), Common::kErrorNotSupported);
    if (Header().leafRecords == 0) RaiseFileError(WZT_SITE(30), Common::kErrorCorrupted);
    std::vector<uint8_t> key;
    {
        NodeBlock block = GetNode(position.node);
        if (block.Kind() != kLeafNode) RaiseFileError(WZT_SITE(31), Common::kErrorCorrupted);
        const uint8_t* record = block.GetRecord(position.record);
        key.assign(record, record + KeySize(record));
    }
    std::vector<PathStep> path = PathTo(key.data(), 1);
    if (path[1].node != position.node || path[1].index != position.record)
        RaiseFileError(WZT_SITE(32), Common::kErrorCorrupted);
    RemoveAt(path, 1, position.record);
    HeaderRecord& h = Header();
    h.leafRecords = h.leafRecords - 1;
    headerDirty_ = true;
    MarkDirty();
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
            block.GetBackwardLink() != previous || block.GetRecordCount() == 0 || !NodeMapBit(map_, node))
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
    for (uint32_t n = 0; n < nodeCount_; ++n) used += NodeMapBit(map_, n);
    if (ok && nodeCount_ - used != h.freeNodes) {
        if (why) *why = "freeNodes disagrees with the map";
        ok = false;
    }
    return ok;
}

}  // namespace FsDriver::hfsplus
