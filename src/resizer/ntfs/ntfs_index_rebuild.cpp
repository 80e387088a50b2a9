#define WZT_SOURCE_ID 0x00F70431
// Rebuilding one index B-tree from the entries of the selected files: the
// entries are collected with their place in the old tree, put in key order
// by an in-order walk, packed bottom-up into new nodes (the top level goes
// into the root when it fits), and the new nodes are written into the
// index's own blocks.  A new node is written only once every old block it
// replaces has given up the entries later nodes still copy from it.
#include <algorithm>
#include <string>

#include "resizer/ntfs/ntfs_index_layout.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

namespace ntfs_rebuild {

constexpr uint32_t kRootNode = kNone32;

// Trees deeper than this are not built from real directories.
constexpr uint32_t kMaxLevels = 32;

// One entry of the old tree, later of the new one.
struct Item {
    uint32_t node;         // old node VCN; kRootNode for the root
    uint32_t child;        // VCN of the entry's child node, kNone32 for none
    uint32_t order;        // key order of a kept entry, later its level in the new tree
    uint32_t newNode;      // new node number; kRootNode for the root
    uint16_t keptLength;   // bytes kept without the child VCN; 0 for a dropped or end entry
    uint16_t position;     // index of the entry in its old node
    uint32_t newChild;     // new node number of the child, kNone32 for none
};


// Collects the items of one index and notes what the allocation looks like.
class DeleteFromIndexTraverser : public NTFSProcessor::IndexTraverser {
public:
    DeleteFromIndexTraverser(NTFSProcessor& processor, NTFSProcessor::ReferenceExtractor extract)
        : processor_(processor), extract_(extract) {}

    void OnEntry(uint32_t node, const uint8_t* entry) override {
        const uint32_t length = HeaderAt<Le16>(entry + kIndexEntryLength), flags = HeaderAt<Le32>(entry + kIndexEntryFlags);
        Item item{};
        item.node = node;
        item.child = kNone32;
        item.newChild = kNone32;
        item.newNode = kRootNode;
        item.order = kNone32;
        if (flags & kIndexEntryHasChild) {
            const uint64_t vcn = HeaderAt<Le64>(entry + length - kIndexChildBytes);
            if (vcn >= kNone32) ThrowIndexCorrupted();
            item.child = uint32_t(vcn);
        }
        const bool sameNode = !items.empty() && items.back().node == node;
        if (sameNode && items.back().position == 0xFFFF) ThrowIndexCorrupted();
        item.position = sameNode ? uint16_t(items.back().position + 1) : 0;
        if (flags & kIndexEntryLast) {
            ++nodes;
        } else {
            const uint32_t record = GetRecordNumber(extract_(entry));
            if (record >= processor_.recordCount) ThrowIndexCorrupted();
            if (processor_.IsSelected(record))
                item.keptLength = uint16_t(length - (flags & kIndexEntryHasChild ? kIndexChildBytes : 0));
            else
                dropped = true;
        }
        items.push_back(item);
    }

    void OnAttribute(const uint8_t* attribute) override {
        if (AttrType(attribute) == kAttrIndexAllocation) allocationBytes = DataSize(attribute);
        if (AttrType(attribute) == kAttrBitmap) bitmapNonResident = IsNonResident(attribute);
    }

    std::vector<Item> items;
    uint32_t nodes = 0;
    uint64_t allocationBytes = 0;
    bool bitmapNonResident = false;
    bool dropped = false;

private:
    NTFSProcessor& processor_;
    NTFSProcessor::ReferenceExtractor extract_;
};

// Numbers the kept entries in key order: an in-order walk from the root,
// each entry's child node before the entry.  Every item must be reached once.
void OrderByKey(std::vector<Item>& items) {
    size_t rootCount = 0;
    while (rootCount < items.size() && items[rootCount].node == kRootNode) ++rootCount;
    // Block items were collected by ascending VCN.
    const auto firstBlock = items.begin() + std::ptrdiff_t(rootCount);
    std::vector<uint8_t> reached(items.size(), 0);
    std::fill(reached.begin(), reached.begin() + std::ptrdiff_t(rootCount), 1);
    size_t reachedCount = rootCount;
    struct Frame {
        size_t at, end;
        bool descended;
    };
    std::vector<Frame> stack{{0, rootCount, false}};
    uint32_t next = 0;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.at == frame.end) {
            stack.pop_back();
            continue;
        }
        Item& item = items[frame.at];
        if (item.child != kNone32 && !frame.descended) {
            frame.descended = true;
            const auto lo = std::lower_bound(firstBlock, items.end(), item.child,
                                             [](const Item& x, uint32_t vcn) { return x.node < vcn; });
            const auto hi = std::upper_bound(lo, items.end(), item.child,
                                             [](uint32_t vcn, const Item& x) { return vcn < x.node; });
            const size_t begin = size_t(lo - items.begin()), end = size_t(hi - items.begin());
            if (begin == end || reached[begin]) ThrowIndexCorrupted();   // a missing or shared child
            std::fill(reached.begin() + std::ptrdiff_t(begin), reached.begin() + std::ptrdiff_t(end), 1);
            reachedCount += end - begin;
            stack.push_back(Frame{begin, end, false});
            continue;
        }
        if (item.keptLength) item.order = next++;
        ++frame.at;
        frame.descended = false;
    }
    if (reachedCount != items.size()) ThrowIndexCorrupted();   // a block no entry leads to
    items.erase(std::remove_if(items.begin(), items.end(), [](const Item& x) { return x.order == kNone32; }),
                items.end());
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.order < b.order; });
}

// The new tree's shape: every kept entry (in key order) gets its level in
// `order`; answers the number of levels (the top one is the root) and the
// nodes of each level.
uint32_t ShapeTree(std::vector<Item>& kept, uint32_t usable, uint32_t rootRoom, std::vector<uint32_t>& levelNodes) {
    std::vector<size_t> current(kept.size());
    for (size_t i = 0; i < kept.size(); ++i) current[i] = i;
    for (uint32_t level = 0;; ++level) {
        if (level == kMaxLevels) ThrowIndexCorrupted();
        const uint32_t base = level ? kIndexEndEntryBytes + kIndexChildBytes : kIndexEndEntryBytes;
        const uint32_t extra = level ? kIndexChildBytes : 0;
        std::vector<size_t> promoted;
        uint64_t bytes = base;
        size_t lastStayed = kNone64;
        for (size_t i : current) {
            const uint32_t length = kept[i].keptLength + extra;
            if (base + length > usable) ThrowIndexCorrupted();   // no block could hold it
            if (bytes + length <= usable) {
                bytes += length;
                lastStayed = i;
                kept[i].order = level;
            } else {
                promoted.push_back(i);   // it closes this node; the next node starts empty
                bytes = base;
            }
        }
        if (promoted.empty() && bytes + 32 <= rootRoom) {
            levelNodes.push_back(1);
            return level + 1;
        }
        if (!promoted.empty() && !current.empty() && promoted.back() == current.back()) {
            // The last node would be empty: the entry before the last moves up instead.
            kept[promoted.back()].order = level;
            promoted.back() = lastStayed;
        }
        levelNodes.push_back(uint32_t(promoted.size() + 1));
        current = std::move(promoted);
    }
}

// The items of the new tree in key order, one end entry closing every node:
// an entry of level k closes the open nodes of the levels below it, and the
// end closes one node on every level.
std::vector<Item> CloseNodes(const std::vector<Item>& kept, uint32_t levels, size_t collected) {
    std::vector<Item> out;
    auto end = [&](uint32_t level) {
        Item item{};
        item.order = level;
        item.child = item.newChild = kNone32;
        out.push_back(item);
    };
    size_t total = kept.size();
    for (const Item& item : kept) total += item.order;
    total += levels;
    if (total > collected) RESIZER_INTERNAL(41, "index increased in size");
    out.reserve(total);
    for (const Item& item : kept) {
        for (uint32_t level = 0; level < item.order; ++level) end(level);
        out.push_back(item);
    }
    for (uint32_t level = 0; level < levels; ++level) end(level);
    if (out.size() != total) RESIZER_INTERNAL(42, "index size miscalculated");
    return out;
}

// Breadth-first node numbers: the top level is the root; below it, level by
// level, each node takes the next number, and every entry above a level
// points to the node closed just before it.  Items end up sorted by node.
void NumberNodes(std::vector<Item>& items, uint32_t levels, const std::vector<uint32_t>& levelNodes) {
    std::vector<uint32_t> first(levels, 0), open(levels, 0), closed(levels, kNone32);
    uint32_t next = 0;
    for (uint32_t level = levels - 1; level-- > 0;) {
        first[level] = next;
        next += levelNodes[level];
    }
    for (Item& item : items) {
        const uint32_t level = item.order;
        item.newNode = level + 1 == levels ? kRootNode : first[level] + open[level];
        if (level > 0) {
            if (closed[level - 1] == kNone32) RESIZER_INTERNAL(43, "index size miscalculated");
            item.newChild = closed[level - 1];
        }
        if (item.keptLength == 0) {   // an end entry
            closed[level] = item.newNode;
            ++open[level];
        }
    }
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        // The root's node first, then by number.
        return uint32_t(a.newNode + 1) < uint32_t(b.newNode + 1);
    });
}

// Puts new node l into an old block whose entries no node after l + lag
// still needs (`needed`: the highest new node that copies from the block,
// -1 for none), so that node l may be written once node l + lag is built.
// The lag is the least that lets every node find a block; answers it.
uint32_t PlaceNodes(const std::vector<int64_t>& needed, std::vector<uint32_t>& placed) {
    std::vector<int64_t> sorted(needed);
    std::sort(sorted.begin(), sorted.end());
    int64_t lag = 0;
    for (size_t k = 0; k < sorted.size(); ++k) lag = std::max(lag, sorted[k] - int64_t(k));
    std::vector<uint8_t> taken(needed.size(), 0);
    for (uint32_t l = 0; l < placed.size(); ++l) {
        uint32_t b = 0;
        while (b < needed.size() && (taken[b] || needed[b] > int64_t(l) + lag)) ++b;
        if (b == needed.size()) RESIZER_INTERNAL(45, "failed to allocate index buffer");
        taken[b] = 1;
        placed[l] = b;
    }
    return uint32_t(lag);
}

}  // namespace ntfs_rebuild

void NTFSProcessor::RebuildIndex(Attrlist& attrs, const char16_t* name, uint32_t nameLength,
                                 ReferenceExtractor extract) {
    FileRecord* holder = nullptr;
    const uint8_t* root = attrs.FindAttr(holder, kAttrIndexRoot, 0, name, nameLength);
    if (!root) return;
    IndexShape shape;
    const bool hadChildren = CheckIndexRoot(root, &shape) != 0;
    const std::vector<uint8_t> oldRoot(root, root + AttrLength(root));
    const RecordHeader recordHeader = HeaderAt<RecordHeader>(holder->Data());
    const uint32_t rootRoom =
        AttrLength(root) + (recordHeader.bytesAllocated - recordHeader.bytesInUse) - ValueOffset(root);
    const uint32_t blockBytes = shape.blockBytes, blockSectors = blockBytes / sectorSize;

    ntfs_rebuild::DeleteFromIndexTraverser traverser(*this, extract);
    TraverseIndex(attrs, name, nameLength, traverser);
    std::vector<ntfs_rebuild::Item>& items = traverser.items;
    const uint32_t oldBlocks = traverser.nodes ? traverser.nodes - 1 : 0;
    auto advanceUnwritten = [&](uint32_t blocks, bool root) {
        if (root) writtenSectors += recordSectors;
        writtenSectors += uint64_t(blocks) * blockSectors;
        progress.Advance(writtenSectors);
    };
    if (!traverser.dropped) {
        advanceUnwritten(oldBlocks, true);
        if (hadChildren) {
            const uint64_t blocks = traverser.allocationBytes / blockBytes;
            writtenSectors += traverser.bitmapNonResident
                                  ? (blocks + 8ull * BlockBytes() - 1) / (8ull * BlockBytes()) * sectorsPerBlock
                                  : recordSectors;
            progress.Advance(writtenSectors);
        }
        return;
    }

    const size_t collected = items.size();
    ntfs_rebuild::OrderByKey(items);
    const uint32_t usable = (blockBytes - 0x28 - 2 * (blockBytes / 512 + 1)) & ~7u;
    std::vector<uint32_t> levelNodes;
    const uint32_t levels = ntfs_rebuild::ShapeTree(items, usable, rootRoom, levelNodes);
    std::vector<ntfs_rebuild::Item> tree = ntfs_rebuild::CloseNodes(items, levels, collected);
    ntfs_rebuild::NumberNodes(tree, levels, levelNodes);
    uint32_t newNodes = 0;
    for (uint32_t level = 0; level + 1 < levels; ++level) newNodes += levelNodes[level];

    // Where the new nodes go: old blocks whose entries later nodes no longer need.
    StoredRunlist blocks;
    uint32_t blockCountOld = 0;
    std::vector<uint32_t> placed(newNodes, kNone32);
    Bitmap newBitmap;
    uint32_t lag = 0;
    if (hadChildren) {
        const uint64_t dataSize = LoadAttrRunlist(blocks, attrs, kAttrIndexAllocation, name, nameLength);
        if (dataSize == 0 || dataSize % blockBytes || (dataSize - 1) / BlockBytes() >= blocks.Clusters() ||
            dataSize / blockBytes > 0xFFFFFFFFu)
            ThrowIndexCorrupted();
        blockCountOld = uint32_t(dataSize / blockBytes);
        std::vector<int64_t> needed(blockCountOld, -1);
        for (const ntfs_rebuild::Item& item : tree) {
            if (item.keptLength == 0 || item.node == ntfs_rebuild::kRootNode) continue;
            const uint32_t block = item.node / shape.units;
            if (block >= blockCountOld) RESIZER_INTERNAL(44, "index buffer vcn out of range");
            const int64_t node = item.newNode == ntfs_rebuild::kRootNode ? -1 : int64_t(item.newNode);
            needed[block] = std::max(needed[block], node);
        }
        lag = ntfs_rebuild::PlaceNodes(needed, placed);
        newBitmap.Resize(blockCountOld);
        for (uint32_t l = 0; l < newNodes; ++l) newBitmap.Set(placed[l], true);
    } else if (newNodes) {
        RESIZER_INTERNAL(46, "failed to allocate index buffer");
    }

    // The nodes, built in turn; a block is written `lag` nodes after it was built.
    const uint32_t arrayCount = blockBytes / 512 + 1;
    std::vector<SectorBuffer> buffers(lag + 1);
    for (SectorBuffer& buffer : buffers) buffer.Allocate(blockBytes, sectorSize, false);
    SectorBuffer input(blockBytes, sectorSize, false);
    uint32_t inputBlock = kNone32;
    std::vector<uint8_t> rootNode(kIndexRootHeader + rootRoom, 0);
    auto sourceEntry = [&](const ntfs_rebuild::Item& item) -> const uint8_t* {
        // The header checks proved every entry of the old node inside it.
        const uint8_t* header;
        if (item.node == ntfs_rebuild::kRootNode) {
            header = oldRoot.data() + ValueOffset(oldRoot.data()) + kIndexRootHeader;
        } else {
            const uint32_t block = item.node / shape.units;
            if (block != inputBlock) {
                TransferRunlistItem(false, input.Data(), blocks, block, blockSectors);
                CheckIndexBlock(input.Data(), uint64_t(block) * shape.units, blockBytes, shape.units, false, nullptr);
                inputBlock = block;
            }
            header = input.Data() + kIndexBlockHeader;
        }
        const uint8_t* entry = header + HeaderAt<Le32>(header + kIndexHeaderFirst);
        for (uint32_t p = 0; p < item.position; ++p) {
            if (HeaderAt<Le32>(entry + kIndexEntryFlags) & kIndexEntryLast) RESIZER_INTERNAL(47, "index record not found");
            entry += HeaderAt<Le16>(entry + kIndexEntryLength);
        }
        const uint32_t flags = HeaderAt<Le32>(entry + kIndexEntryFlags);
        if (flags & kIndexEntryLast) RESIZER_INTERNAL(48, "index record not found");
        if (HeaderAt<Le16>(entry + kIndexEntryLength) - (flags & kIndexEntryHasChild ? kIndexChildBytes : 0) != item.keptLength)
            RESIZER_INTERNAL(49, "index record size mismatch");
        return entry;
    };
    auto writeNode = [&](uint32_t l) {
        uint8_t* block = buffers[l % (lag + 1)].Data();
        PatchRecord(block);
        TransferRunlistItem(true, block, blocks, placed[l], blockSectors);
        progress.Advance(writtenSectors);
    };
    size_t at = 0;
    for (uint32_t node = ntfs_rebuild::kRootNode, l = 0; at < tree.size(); ++l, node = l - 1) {
        const bool isRoot = node == ntfs_rebuild::kRootNode;
        uint8_t* header;
        if (isRoot) {
            header = rootNode.data() + kIndexRootHeader;
            StoreAt(header + kIndexHeaderFirst, Le32::From(0x10));
        } else {
            uint8_t* block = buffers[node % (lag + 1)].Data();
            std::memset(block, 0, blockBytes);
            StoreAt(block, Le32::From(kIndexMagic));
            StoreAt(block + 4, Le16::From(kIndexBlockUsa));
            StoreAt(block + 6, Le16::From(uint16_t(arrayCount)));
            StoreAt(block + kIndexBlockVcn, Le64::From(uint64_t(placed[node]) * shape.units));
            header = block + kIndexBlockHeader;
            StoreAt(header + kIndexHeaderFirst, Le32::From((2 * arrayCount + 0x17) & ~7u));
            StoreAt(header + kIndexHeaderAllocated, Le32::From(blockBytes - kIndexBlockHeader));
        }
        uint32_t used = HeaderAt<Le32>(header + kIndexHeaderFirst);
        const uint32_t limit = isRoot ? rootRoom - kIndexRootHeader : blockBytes - kIndexBlockHeader;
        bool children = false;
        for (; at < tree.size() && tree[at].newNode == node; ++at) {
            const ntfs_rebuild::Item& item = tree[at];
            const uint32_t length = (item.keptLength ? item.keptLength : kIndexEndEntryBytes) +
                                    (item.newChild != kNone32 ? kIndexChildBytes : 0);
            if (used + length > limit) RESIZER_INTERNAL(50, "index buffer overrun");
            uint8_t* entry = header + used;
            uint32_t flags = kIndexEntryLast;
            if (item.keptLength) {
                const uint8_t* source = sourceEntry(item);
                std::memcpy(entry, source, item.keptLength);
                flags = HeaderAt<Le32>(source + kIndexEntryFlags) & ~(kIndexEntryHasChild | kIndexEntryLast);
            } else {
                std::memset(entry, 0, kIndexEndEntryBytes);
            }
            if (item.newChild != kNone32) {
                flags |= kIndexEntryHasChild;
                StoreAt(entry + length - kIndexChildBytes, Le64::From(uint64_t(placed[item.newChild]) * shape.units));
                children = true;
            }
            StoreAt(entry + kIndexEntryLength, Le16::From(uint16_t(length)));
            StoreAt(entry + kIndexEntryFlags, Le32::From(flags));
            used += length;
        }
        StoreAt(header + kIndexHeaderInUse, Le32::From(used));
        StoreAt(header + kIndexHeaderFlags, Le32::From(children ? 1u : 0u));
        if (isRoot) {
            StoreAt(header + kIndexHeaderAllocated, Le32::From(used));
            continue;
        }
        if (node >= lag) writeNode(node - lag);
    }
    for (uint32_t l = newNodes > lag ? newNodes - lag : 0; l < newNodes; ++l) writeNode(l);
    advanceUnwritten(oldBlocks > newNodes ? oldBlocks - newNodes : 0, false);

    if (hadChildren)
        WriteAttrBitmap(newBitmap, 0x00, attrs, kAttrBitmap, name, nameLength,
                        RESIZER_RECORD(1, kErrIndexCorrupted, "Index corrupted"));
    uint8_t* current = attrs.FindAttr(holder, kAttrIndexRoot, 0, name, nameLength);
    if (!current || IsNonResident(current)) RESIZER_INTERNAL(51, "index root disappeared");
    const uint32_t newValue = HeaderAt<Le32>(rootNode.data() + kIndexRootHeader + kIndexHeaderInUse) + kIndexRootHeader;
    const uint32_t valueOffset = ValueOffset(current);
    current = holder->ResizeAttr(current, valueOffset + newValue, false);
    StoreAt(current + offsetof(ResidentAttr, valueLength), Le32::From(newValue));
    std::memcpy(current + valueOffset + kIndexRootHeader, rootNode.data() + kIndexRootHeader, newValue - kIndexRootHeader);
    SaveSystemRecord(*holder);
}

}  // namespace resizer
