#define WZT_SOURCE_ID 0x00F70144
// The block numbers a resize renumbers where they stand: the pointers of
// classic mapping blocks and inode maps, and the entries of extent-tree
// nodes (an index node's children, a leaf's extents).  A leaf whose
// extents come apart beyond its room cannot be renumbered in place: its
// inode's tree is rebuilt instead (the resize chooses those inodes first).
// Also the walk that turns an inode into runs and the list of its tree's
// blocks, which the choice and the rebuild read.
#include <algorithm>
#include <cstring>

#include "resizer/ext/ext.h"

namespace resizer {

namespace {

// The inode's 60-byte map, its flags and the flag of an extent tree.
constexpr uint32_t kRemapInodeMap = 0x28, kRemapInodeFlags = 0x20, kRemapExtentFlag = 0x80000;
constexpr uint16_t kRemapExtentMagic = 0xF30A;

bool HasExtentTree(const uint8_t* inode) { return (GetLe32(inode + kRemapInodeFlags) & kRemapExtentFlag) != 0; }

[[noreturn]] void RunOutsideVolume() { RESIZER_THROW(1, kErrInvalidBlockList, "Invalid block list"); }

}  // namespace

// ---- walking an inode into runs ----

void Ext2fsProcessor::InodeLocationProcessor::OnBlock(uint32_t block, const uint8_t* content) {
    if (check && block >= processor->blockCount) RunOutsideVolume();
    if (!content) map->Append(logical, block);
}

void Ext2fsProcessor::InodeLocationProcessor::OnRun(uint32_t first, uint32_t count) {
    if (check && (uint64_t(first) + count > processor->blockCount)) RunOutsideVolume();
    map->Add({logical, first, count, runUninitialised});
}

void Ext4fsProcessor::InodeLocationProcessorEx::OnBlock(uint32_t block, const uint8_t* content) {
    InodeLocationProcessor::OnBlock(block, content);
    if (!content) return;
    const uint8_t leaf = HasExtentTree(inode) && GetLe16(content + 6) == 0;
    mappingBlocks->push_back({block, leaf, GetLe16(content + 2), GetLe16(content + 4)});
}

void Ext4fsProcessor::CollectInodeRuns(BlockRunMap& runs, const uint8_t* inode, std::vector<MappingBlock>& list) {
    runs.Clear();
    list.clear();
    InodeLocationProcessorEx walk(this, &runs, false, &list, inode);
    WalkInodeBlocks(&walk, inode);
}

uint32_t Ext2fsProcessor::CountInodeTableBlocks(const uint32_t* indexes, uint32_t count) const {
    uint32_t blocks = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (i == 0 || indexes[i] / inodesPerBlock != indexes[i - 1] / inodesPerBlock) ++blocks;
    return blocks;
}

// ---- renumbering in place ----

void Ext2fsProcessor::RemapIndirectBlock(uint32_t, uint8_t* content, const Renumbering& plan) const {
    for (uint32_t k = 0; k < pointersPerBlock; ++k)
        if (const uint32_t b = GetLe32(content + 4 * k)) PutLe32(content + 4 * k, plan.RemapBlock(b));
}

void Ext2fsProcessor::RemapInodeBlocks(uint8_t* inode, uint32_t, const Renumbering& plan) const {
    for (uint32_t i = 0; i < 15; ++i)
        if (const uint32_t b = GetLe32(inode + kRemapInodeMap + 4 * i)) PutLe32(inode + kRemapInodeMap + 4 * i, plan.RemapBlock(b));
}

// A pointer block of a block-map inode (every mapping block of a file
// system without extents) is renumbered as such; any other is a node.
void Ext4fsProcessor::RemapIndirectBlock(uint32_t block, uint8_t* content, const Renumbering& plan) const {
    if (!(features & kExtExtents) || (legacyIndirectBlocks.Bits() && legacyIndirectBlocks.Test(block))) {
        Ext3fsProcessor::RemapIndirectBlock(block, content, plan);
        return;
    }
    RemapExtentNode(content, BlockBytes(), plan);
}

// The root of an inode whose tree is rebuilt within it is written by the
// rebuild; any other root is renumbered as a node.
void Ext4fsProcessor::RemapInodeBlocks(uint8_t* inode, uint32_t index, const Renumbering& plan) const {
    if (!HasExtentTree(inode)) {
        Ext3fsProcessor::RemapInodeBlocks(inode, index, plan);
        return;
    }
    uint8_t* root = inode + kRemapInodeMap;
    if (GetLe16(root + 6) == 0 && rebuildInodes.Count() && IsRebuildInode(plan.RemapInode(index))) return;
    RemapExtentNode(root, 60, plan);
}

void Ext4fsProcessor::RemapExtentNode(uint8_t* node, uint32_t size, const Renumbering& plan) const {
    const uint32_t entries = GetLe16(node + 2), capacity = GetLe16(node + 4);
    if (GetLe16(node) != kRemapExtentMagic || capacity < entries || size < 12 + 12 * capacity)
        RESIZER_INTERNAL(2, "invalid extent header");
    if (GetLe16(node + 6)) {
        for (uint32_t i = 0; i < entries; ++i) {
            uint8_t* e = node + 12 + 12 * i;
            const uint32_t child = GetLe16(e + 8) ? 0xFFFFFFFFu : GetLe32(e + 4);
            PutLe32(e + 4, plan.RemapBlock(child));
            PutLe16(e + 8, 0);
        }
        return;
    }
    BlockRunMap renumbered, pieces;
    for (uint32_t i = 0; i < entries; ++i) {
        RemapRun(ExtentToRun(node + 12 + 12 * i), pieces, plan);
        for (uint32_t k = 0; k < pieces.Count(); ++k) renumbered.Add(pieces.At(k));
    }
    if (renumbered.Count() > capacity) RESIZER_INTERNAL(3, "indirect block contents can't be remapped inplace");
    PutLe16(node + 2, uint16_t(renumbered.Count()));
    for (uint32_t l = 0; l < renumbered.Count(); ++l) RunToExtent(renumbered.At(l), node + 12 + 12 * l);
}

void Ext4fsProcessor::RemapRun(const BlockRun& run, BlockRunMap& out, const Renumbering& plan) {
    out.Clear();
    // The piece being gathered: consecutive logical blocks whose new
    // numbers follow on.  A stretch that keeps its numbers is taken whole,
    // other blocks one at a time.
    BlockRun piece{run.logical, 0, 0, run.uninitialised};
    for (uint32_t k = 0; k < run.length;) {
        const uint32_t n = std::max(plan.StayingRun(run.physical + k, run.length - k), 1u);
        const uint32_t to = plan.RemapBlock(run.physical + k);
        if (piece.length && piece.physical + piece.length == to) {
            piece.length += n;
        } else {
            if (piece.length) out.Add(piece);
            piece = {run.logical + k, to, n, run.uninitialised};
        }
        k += n;
    }
    if (piece.length) out.Add(piece);
}

uint32_t Ext4fsProcessor::RemapRunList(const BlockRunMap& in, BlockRunMap& out, const Renumbering& plan) {
    out.Clear();
    uint32_t firstSplit = in.Count();
    BlockRunMap pieces;
    for (uint32_t i = 0; i < in.Count(); ++i) {
        RemapRun(in.At(i), pieces, plan);
        if (pieces.Count() > 1) firstSplit = std::min(firstSplit, i);
        for (uint32_t k = 0; k < pieces.Count(); ++k) out.Add(pieces.At(k));
    }
    return firstSplit;
}

}  // namespace resizer
