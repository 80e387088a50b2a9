// Verifies the structure of NTFS indexes before other code relies on it. CheckIndexTree starts
// from the root, compares the child references with the allocation bitmap, and passes each block
// through CheckIndexBlock to CheckIndexHeader, which walks the entries. When the root references
// every marked block, contiguous blocks go into indexQueue instead, and CheckIndexBlocks reads
// them in batches sorted by sector. The queue is flushed here only when it fills up, so a last
// CheckIndexBlocks call must follow the final tree. Damage found on the way ends in a throw.
#define WZT_SOURCE_ID 0x00F70408
// Index checks: the root, the header and its entries, the tree of one index
// (every marked block referenced exactly once, every reference marked), and
// the deferred check of leaf blocks read in disk order.
#include <algorithm>
#include <string>

#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

namespace {

uint32_t Field32(const uint8_t* p) { return HeaderAt<Le32>(p); }
uint64_t Field64(const uint8_t* p) { return HeaderAt<Le64>(p); }

// Offsets of an index block.
constexpr uint32_t kBlockVcnOffset = 0x10;
constexpr uint32_t kBlockHeaderOffset = 0x18;

}  // namespace

// Answers the number of child references, 0 for a leaf. The caller vouches for size bytes from
// header on; each entry is then held to the bytes left before inUse.
uint32_t NTFSProcessor::CheckIndexHeader(const uint8_t* header, uint32_t size, uint32_t units,
                                         std::vector<uint32_t>* children) {
    const uint32_t first = Field32(header), inUse = Field32(header + 4), allocated = Field32(header + 8);
    if (allocated != size || inUse > size || first < 0x10 || first >= inUse) ThrowIndexCorrupted();
    const bool hasChildren = Field32(header + 12) & 1;
    uint32_t count = 0, left = inUse - first;
    for (const uint8_t* entry = header + first;;) {
        if (left < 0x10) ThrowIndexCorrupted();
        const uint32_t length = HeaderAt<Le16>(entry + 8), keyLength = HeaderAt<Le16>(entry + 10);
        const uint32_t flags = Field32(entry + 12);
        // The minimum length of 0x10 also guarantees that the walk moves on. An entry of a node
        // with children needs 8 more bytes for the child VCN, and the end entry has one too.
        if (bool(flags & 1) != hasChildren || length > left || length < keyLength + 0x10u + (hasChildren ? 8 : 0))
            ThrowIndexCorrupted();
        if (hasChildren) {
            const uint64_t vcn = Field64(entry + length - 8);
            if (vcn % units) ThrowIndexCorrupted();
            // A block number beyond 32 bits becomes kNone32 rather than being cut down to the
            // number of some other block.
            if (children) children->push_back(vcn / units > 0xFFFFFFFFu ? kNone32 : uint32_t(vcn / units));
            ++count;
        }
        left -= length;
        if (flags & 2) {
            // The end entry must finish exactly at inUse.
            if (left != 0) ThrowIndexCorrupted();
            return count;
        }
        entry += length;
    }
}

uint32_t NTFSProcessor::CheckIndexRoot(const uint8_t* attribute, IndexShape* shape, std::vector<uint32_t>* children) {
    if (AttrType(attribute) != kAttrIndexRoot) RESIZER_INTERNAL(2, "not index root");
    // 0x20 bytes cover the 16 of the root's own fields and the 16 of the index header.
    if (IsNonResident(attribute) || ValueLength(attribute) < 0x20) ThrowIndexCorrupted();
    const uint8_t* value = attribute + ValueOffset(attribute);
    const uint32_t blockBytes = Field32(value + 8), units = value[0x0C];
    if (blockBytes % sectorSize || !IsPowerOfTwoUpTo128(blockBytes / sectorSize)) ThrowIndexCorrupted();
    // The stored unit count must agree with the block size, since later code multiplies and
    // divides block numbers by it.
    if (units != blockBytes / IndexVcnUnit(blockBytes, BlockBytes())) ThrowIndexCorrupted();
    if (shape) {
        shape->blockBytes = blockBytes;
        shape->units = units;
    }
    return CheckIndexHeader(value + 0x10, ValueLength(attribute) - 0x10, units, children);
}

// Restores the block in place, so one buffer content can be checked only once. The fields read
// before UnpatchRecord lie near the start of the block, clear of the replaced stride ends.
uint32_t NTFSProcessor::CheckIndexBlock(uint8_t* block, uint64_t vcn, uint32_t bytes, uint32_t units, bool leaf,
                                        std::vector<uint32_t>* children) {
    const MultiSectorHeader header = HeaderAt<MultiSectorHeader>(block);
    const uint32_t first = Field32(block + kBlockHeaderOffset);
    if (header.magic != kIndexMagic || Field64(block + kBlockVcnOffset) != vcn ||
        int64_t(first) < int64_t(header.usaOffset) + 2 * int64_t(header.usaCount) - int64_t(kBlockHeaderOffset))
        ThrowIndexCorrupted();
    if (leaf && (Field32(block + kBlockHeaderOffset + 12) & 1)) ThrowIndexCorrupted();
    if (!UnpatchRecord(block, 0x28, bytes)) ThrowIndexCorrupted();
    return CheckIndexHeader(block + kBlockHeaderOffset, bytes - kBlockHeaderOffset, units, children);
}

void NTFSProcessor::CheckIndexTree(const uint8_t* attribute, Attrlist& attrs) {
    IndexShape shape;
    std::vector<uint32_t> rootChildren;
    const uint32_t rootCount = CheckIndexRoot(attribute, &shape, &rootChildren);
    if (rootCount == 0 || haveCachedTotals) return;
    // The attribute may live in an extension record that the next lookups replace.
    const std::u16string name = AttrName(attribute);

    StoredRunlist blocks;
    const uint64_t dataSize = LoadAttrRunlist(blocks, attrs, kAttrIndexAllocation, name.data(), uint32_t(name.size()));
    const uint32_t clusterBytes = BlockBytes();
    // The last byte's cluster must be covered by the runlist, and block numbers must fit in 32
    // bits.
    if (dataSize == 0 || dataSize % shape.blockBytes || (dataSize - 1) / clusterBytes >= blocks.Clusters() ||
        dataSize / shape.blockBytes > 0xFFFFFFFFu)
        ThrowIndexCorrupted();
    const uint32_t count = uint32_t(dataSize / shape.blockBytes);
    Bitmap inUse, visited;
    ReadAttrBitmap(inUse, count, true, attrs, kAttrBitmap, name.data(), uint32_t(name.size()),
                   RESIZER_RECORD(3, kErrIndexCorrupted, "Index corrupted"));
    visited.Resize(count);
    auto visit = [&](const std::vector<uint32_t>& children) {
        for (uint32_t child : children) {
            if (!inUse.Test(child) || visited.Test(child)) ThrowIndexCorrupted();   // unmarked or referenced twice
            visited.Set(child, true);
        }
    };
    visit(rootChildren);
    const uint32_t used = CountBits(inUse.Data(), 0, count);
    // The marked blocks that other blocks still have to reference: with 10 marked and 3 referenced
    // by the root, 7 remain. As visit refuses duplicates, reaching 0 means each marked block was
    // referenced once.
    int64_t expected = int64_t(used) - rootCount;
    const uint32_t blockSectors = shape.blockBytes / sectorSize;
    const uint32_t level = Log2(blockSectors);
    SectorBuffer buffer(shape.blockBytes, sectorSize, false);

    // CheckIndexBlocks assumes one block size for the whole queue, so other sizes take the path
    // below.
    if (expected == 0 && blockSectors == indexBlockSectors) {
        // Every marked block is a leaf the root references: check them later, in disk order.
        for (uint32_t b = 0; b < count; ++b) {
            if (!inUse.Test(b)) continue;
            const uint64_t vcn = uint64_t(b) * shape.units;
            uint64_t sector = 0;
            if (ContiguousItem(blocks, b, blockSectors, sector)) {
                indexQueue.push_back(IndexQueueEntry{vcn, sector});
                if (indexQueue.size() >= kIndexQueueEntries) CheckIndexBlocks();
            } else {
                TransferRunlistItem(false, buffer.Data(), blocks, b, blockSectors);
                // Leaf is demanded because all marked blocks are already visited; a child
                // reference could only be a second one.
                CheckIndexBlock(buffer.Data(), vcn, shape.blockBytes, shape.units, true, nullptr);
            }
            // Block 0 is counted only if it has children, as in the loop below, and here it has
            // none. Single-sector blocks (level 0) have no slot in workTotals.
            if (level >= 1 && b != 0) workTotals[level - 1] += blockSectors;
        }
        return;
    }
    std::vector<uint32_t> children;
    // Blocks are taken in number order, not from parent to child; the shared visited bitmap makes
    // the order irrelevant.
    for (uint32_t b = 0; b < count; ++b) {
        if (!inUse.Test(b)) continue;
        TransferRunlistItem(false, buffer.Data(), blocks, b, blockSectors);
        children.clear();
        const uint32_t references =
            CheckIndexBlock(buffer.Data(), uint64_t(b) * shape.units, shape.blockBytes, shape.units, false, &children);
        expected -= references;
        visit(children);
        if (level >= 1 && (references || b != 0)) workTotals[level - 1] += blockSectors;
    }
    if (expected != 0) ThrowIndexCorrupted();   // a marked block nobody references
}

// Finds the first sector of an item, or answers false if it is not one piece on the disk or its
// lcn is not below blockCount.
bool NTFSProcessor::ContiguousItem(const StoredRunlist& list, uint32_t index, uint32_t itemSectors,
                                   uint64_t& sector) const {
    const uint32_t perCluster = sectorsPerBlock;
    uint32_t left = 0;
    if (itemSectors <= perCluster) {
        const uint32_t items = perCluster / itemSectors;
        const uint32_t lcn = list.Lookup(index / items, left);
        if (lcn >= blockCount) return false;
        // Several items share a cluster: with 8-sector clusters and 2-sector items, index 5 is
        // item 1 of cluster 1, 2 sectors into it.
        sector = uint64_t(lcn) * perCluster + uint64_t(itemSectors) * (index % items);
        return true;
    }
    const uint32_t clusters = itemSectors / perCluster;
    const uint64_t vcn = uint64_t(index) * clusters;
    if (vcn > 0xFFFFFFFFu) return false;
    const uint32_t lcn = list.Lookup(uint32_t(vcn), left);
    // An item of several clusters must fit into what is left of the run.
    if (lcn >= blockCount || left < clusters) return false;
    sector = uint64_t(lcn) * perCluster;
    return true;
}

void NTFSProcessor::CheckIndexBlocks() {
    if (indexQueue.empty()) return;
    std::sort(indexQueue.begin(), indexQueue.end(),
              [](const IndexQueueEntry& a, const IndexQueueEntry& b) { return a.sector < b.sector; });
    const uint32_t blockSectors = indexBlockSectors;
    const uint32_t blockBytes = blockSectors * sectorSize;
    // The same formula that CheckIndexRoot enforced, so it matches the units behind the queued
    // VCNs.
    const uint32_t units = blockBytes / IndexVcnUnit(blockBytes, BlockBytes());
    // A batch holds 256 KiB, or one block if that is larger: with 512-byte sectors and 8-sector
    // blocks, 64 blocks.
    const uint32_t batchSectors = std::max<uint32_t>(blockSectors, 0x40000 / sectorSize);
    SectorBuffer buffer(size_t(batchSectors) * sectorSize, sectorSize, false);
    for (size_t i = 0; i < indexQueue.size();) {
        // A batch: entries whose blocks follow each other on the disk.
        size_t end = i + 1;
        // The + 1 counts the candidate block, so that a batch never outgrows the buffer.
        while (end < indexQueue.size() && (end - i + 1) * blockSectors <= batchSectors &&
               indexQueue[end].sector == indexQueue[end - 1].sector + blockSectors)
            ++end;
        ReadSectors(indexQueue[i].sector, uint32_t((end - i) * blockSectors), buffer.Data());
        for (size_t k = i; k < end; ++k)
            CheckIndexBlock(buffer.Data() + (k - i) * blockBytes, indexQueue[k].vcn, blockBytes, units, true, nullptr);
        i = end;
    }
    indexQueue.clear();
}

}  // namespace resizer
