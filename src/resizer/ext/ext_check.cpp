// Walks the metadata of an ext2, ext3 or ext4 volume, checks it against itself and leaves the
// bitmaps and totals that later steps work from. ReadFull drives it: the inode bitmaps give the
// used inodes, inode records are handed to check objects, and Process sends each inode's blocks
// back into its object through the Add calls, which fill the used-block and structure-block
// bitmaps and the counters. Link counts, attribute blocks and block bitmaps are compared with
// those totals only after the walk. GetBitmap and the Free functions work on what ReadFull left,
// and GetBitmap empties usedBlocks when done.
#define WZT_SOURCE_ID 0x00F70124
// The full read of an ext file system: the block walks over block maps and
// extent trees, the inode checks that build the used-block bitmaps and the
// reference counts, the orphan chain, the attribute blocks and the block
// bitmaps' verification.
#include <algorithm>
#include <cstring>

#include "resizer/ext/ext.h"

namespace resizer {

namespace {

// Byte offsets in the superblock: the read-only-compatible feature word, and the number of the
// first inode on the orphan chain, zero when the chain is empty.
constexpr uint32_t kFullSbRoCompat = 0x64, kFullSbFirstOrphan = 0xE8;
// Flag bits of the inode's word at 0x20. The first says that the block area holds an extent tree
// and not a block map, the second that the block count is in file system blocks and not in
// 512-byte sectors.
constexpr uint32_t kInodeExtents = 0x80000, kInodeHuge = 0x40000;
constexpr uint32_t kTypeFifo = 0x1000, kTypeChar = 0x2000, kTypeDir = 0x4000, kTypeBlock = 0x6000,
                   kTypeFile = 0x8000, kTypeLink = 0xA000, kTypeSocket = 0xC000;
// The deepest extent tree 32-bit block numbers can need: four entries in
// the root and at least 84 per node reach 2^32 blocks within five levels.
constexpr uint32_t kMaxExtentDepth = 5;

// The file type is the top four bits of the mode; the permission bits below are masked off.
uint32_t InodeType(const uint8_t* inode) { return GetLe16(inode + 0x00) & 0xF000u; }
uint32_t LinkCount(const uint8_t* inode) { return GetLe16(inode + 0x1A); }

[[noreturn]] void InodeCorrupted() { RESIZER_THROW(1, kErrInodeCorrupted, "I-node corrupted"); }
[[noreturn]] void InvalidBlockList() { RESIZER_THROW(2, kErrInvalidBlockList, "Invalid block list"); }
[[noreturn]] void DirectoryCorrupted() { RESIZER_THROW(3, kErrDirectoryCorrupted, "Directory corrupted"); }
[[noreturn]] void AttributesCorrupted() {
    RESIZER_THROW(4, kErrAttributeListCorrupted, "Attribute list corrupted");
}
[[noreturn]] void LinkCountWrong() { RESIZER_THROW(5, kErrLinkCount, "Inconsistent link count"); }

// Sixteen fixed bytes plus the name, rounded up to a multiple of four: a name of 5 bytes takes (5
// + 19) & ~3 = 24.
uint32_t AttributeEntrySize(uint32_t nameLength) { return (nameLength + 19) & ~3u; }

// A data run of the resize inode, joined to the last one it continues.
void NoteResizeInodeRun(Ext2fsProcessor& p, uint32_t first, uint32_t count) {
    auto& runs = p.resizeInodeRuns;
    // The sum is 64-bit so that a run ending at block 0xFFFFFFFF does not seem to continue at
    // block 0. Noting (100, 4) and then (104, 2) leaves the single run (100, 6).
    if (!runs.empty() && uint64_t(runs.back().first) + runs.back().second == first) runs.back().second += count;
    else runs.emplace_back(first, count);
}

// Marks [offset, offset + length) of an attribute block's byte map; any
// byte marked twice or past the block is a malformed block.
void MarkAttributeRange(Bitmap& map, uint32_t offset, uint32_t length) {
    // Compared by subtraction because both numbers come from the volume and offset + length could
    // wrap in 32 bits.
    if (offset > map.Bits() || map.Bits() - offset < length) AttributesCorrupted();
    for (uint32_t i = offset; i < offset + length; ++i)
        if (map.Test(i)) AttributesCorrupted();
    map.SetRange(offset, offset + length, true);
}

}  // namespace

// ---- inode lists ----

void Ext2fsProcessor::InodeList::Sort() { std::sort(items_.begin(), items_.end()); }

// A binary search, so it holds only after Sort; ReadOrphanList sorts once its last Add is done.
bool Ext2fsProcessor::InodeList::Contains(uint32_t index) const {
    return std::binary_search(items_.begin(), items_.end(), index);
}

uint32_t Ext2fsProcessor::InodeList::Get(uint32_t i) const {
    if (i >= items_.size()) RESIZER_INTERNAL(6, "invalid inode list index");
    return items_[i];
}

// ---- visitors ----

void Ext2fsProcessor::InodeBlocksProcessor::OnRun(uint32_t first, uint32_t count) {
    // The default hands a run to OnBlock one block at a time, with `logical` moving along so that
    // each call sees its own position. The start is put back at the end because AddRun itself
    // advances `logical` by the whole length.
    const uint32_t start = logical;
    for (uint32_t i = 0; i < count; ++i) {
        OnBlock(first + i, nullptr);
        ++logical;
    }
    logical = start;
}

// OnBlock runs before the counters move, so it sees the logical number of the block it is given.
void Ext2fsProcessor::InodeBlocksProcessor::AddDataBlock(uint32_t block) {
    OnBlock(block, nullptr);
    ++logical;
    ++blocksCounted;
    ++dataBlocksCounted;
}

void Ext2fsProcessor::InodeBlocksProcessor::AddRun(const BlockRun& run) {
    // Runs must ascend without overlapping: after a run at 0 of length 8, `logical` is 8 and a run
    // claiming to start at 5 is refused. A start beyond `logical` is simply a hole.
    if (run.logical < logical) InodeCorrupted();
    logical = run.logical;
    // Set only for the length of the OnRun call, so that a visitor can tell an extent that was
    // allocated but never written.
    runUninitialised = run.uninitialised;
    OnRun(run.physical, run.length);
    runUninitialised = 0;
    logical += run.length;
    blocksCounted += run.length;
    dataBlocksCounted += run.length;
}

// A mapping block counts towards the inode's total but takes no logical position, so neither
// `logical` nor the data count moves. The non-null content is what tells OnBlock it is not a data
// block.
void Ext2fsProcessor::InodeBlocksProcessor::AddIndexBlock(uint32_t block, const uint8_t* content) {
    OnBlock(block, content);
    ++blocksCounted;
}

void Ext2fsProcessor::InodeBlocksProcessor::AddAttributeBlock(uint32_t block) {
    OnAttributeBlock(block);
    ++blocksCounted;
}

// Checks one inode record and walks its blocks. `index` is the inode number less one, so the root,
// inode 2, has index 1. `state` is 0 for a free inode, 1 for one in use and 2 for one on the
// orphan chain with no links left. The hooks come in a fixed order: attribute block, OnBegin, the
// blocks, OnEnd.
void Ext2fsProcessor::InodeProcessor::Process() {
    Ext2fsProcessor& p = *processor;
    if (index >= p.inodeCount) RESIZER_INTERNAL(7, "invalid number of inode to be processed");
    const uint32_t links = LinkCount(inode);
    if (links > (p.GetKind() == 4 ? 65000u : 32000u)) InodeCorrupted();
    // Past the reserved inodes no links means free or orphaned; a free one ends here without any
    // further check, and one the bitmap calls used is a contradiction. An inode that is reserved
    // or has links must be in state 1.
    if (links == 0 && index >= p.reservedInodes) {
        if (state == 0) return;
        if (state == 1) RESIZER_THROW(8, kErrInodeBitmapCorrupted, "I-node bitmap corrupted");
    } else if (state != 1) {
        RESIZER_THROW(9, kErrInodeBitmapCorrupted, "I-node bitmap corrupted");
    }
    const uint32_t type = InodeType(inode);
    const uint32_t mode = GetLe16(inode + 0x00);
    bool walk = false;
    bool ordinary = true;
    if (index == 1) {
        if (type != kTypeDir || links == 0) InodeCorrupted();
    } else if (index == p.journalInode) {
        if (type != kTypeFile || links == 0) InodeCorrupted();
        if (index < p.reservedInodes && p.HasAttributeBlock(inode)) InodeCorrupted();
    } else if (index < p.reservedInodes) {
        // Reserved inodes other than the root and the journal follow rules of their own by index,
        // and their blocks are walked whenever the count says they have some.
        ordinary = false;
        bool bad = false;
        switch (index) {
        case 0: bad = mode != 0 || p.HasAttributeBlock(inode); break;
        case 4: bad = type == kTypeDir; break;
        case 6: bad = (mode != 0 && type != kTypeFile) || p.HasAttributeBlock(inode); break;
        case 7: bad = mode != 0 || p.GetInodeBlockCount(inode) != 0; break;
        default: bad = mode != 0; break;
        }
        if (bad) InodeCorrupted();
        walk = p.GetInodeBlockCount(inode) != 0;
    }
    if (ordinary) {
        // For an orphan the field at 0x14 links to the next inode of the chain, so it has to be
        // zero only for an inode in use.
        if ((state == 1 && GetLe32(inode + 0x14) != 0) || GetLe32(inode + 0x70) != 0) InodeCorrupted();
        switch (type) {
        case kTypeFifo:
        case kTypeChar:
        case kTypeBlock:
        case kTypeSocket: break;
        case kTypeDir: {
            uint32_t size = GetLe32(inode + 0x04);
            // A directory is made of whole blocks and its size fits in 32 bits, so the word at
            // 0x6C has to be zero.
            if (size == 0 || size % p.BlockBytes() || GetLe32(inode + 0x6C)) InodeCorrupted();
            walk = true;
            break;
        }
        case kTypeFile: walk = true; break;
        // A short link keeps its text in the block pointer area; walking that would take the text
        // for block numbers.
        case kTypeLink: walk = p.HasDataBlocks(inode); break;
        default: InodeCorrupted();
        }
    }
    if (p.HasAttributeBlock(inode)) {
        if (!(p.features & kExtAttributes)) InodeCorrupted();
        uint32_t block = p.GetAttributeBlock(inode);
        // The check comes before any hook sees the number, as the hooks index bitmaps with it. An
        // ext4 block number above 32 bits arrives as 0xFFFFFFFF and fails here too.
        if (block >= p.blockCount) InvalidBlockList();
        AddAttributeBlock(block);
    }
    OnBegin();
    if (walk) p.WalkInodeBlocks(this, inode);
    // For index 0 the stored count is held against the data blocks alone; for the others mapping
    // blocks and the attribute block are included. OnEnd therefore runs only for inodes whose
    // count agreed.
    uint32_t expected = index == 0 ? dataBlocksCounted : blocksCounted;
    if (expected != p.GetInodeBlockCount(inode)) InvalidBlockList();
    OnEnd();
}

// ---- the classic walk ----

bool Ext2fsProcessor::HasDataBlocks(const uint8_t* inode) const {
    // The attribute block is part of the inode's count, so a link with a count of 1 and an
    // attribute block has no data blocks.
    return GetInodeBlockCount(inode) > (HasAttributeBlock(inode) ? 1u : 0u);
}

void Ext2fsProcessor::WalkInodeBlocks(InodeBlocksProcessor* visitor, const uint8_t* inode) {
    SectorBuffer copy(inodeSize, 4);
    std::memcpy(copy.Data(), inode, inodeSize);
    // The access time is cleared in a copy, so what AddInodeBytes receives does not change when a
    // file is merely read, and the caller's record stays as it was.
    PutLe32(copy.Data() + 0x08, 0);
    visitor->AddInodeBytes(copy.Data(), inodeSize);
    WalkBlockPointers(visitor, copy.Data() + 0x28, 0);
}

// Walks one array of block pointers and calls itself for each pointer block. Level 0 is the
// inode's own 15 pointers; otherwise `level` is the depth of the block holding the array, so the
// pointers in a block of level 1 name data. Logical order is kept, which AddRun relies on.
void Ext2fsProcessor::WalkBlockPointers(InodeBlocksProcessor* visitor, const uint8_t* pointers, uint32_t level) {
    const uint32_t blockSize = BlockBytes();
    const uint32_t count = level == 0 ? 15 : pointersPerBlock;
    if (level == 0 && extentNodeBuffer.Size() < size_t(3) * blockSize)
        extentNodeBuffer.Allocate(size_t(3) * blockSize, sectorSize);
    if (level == 0 && pointerStretches.Size() < size_t(3) * kPointerStretch * blockSize)
        pointerStretches.Allocate(size_t(3) * kPointerStretch * blockSize, sectorSize, false);
    // Data pointers are taken a stretch at a time: consecutive holes as one
    // hole, consecutive block numbers as one run.
    const uint32_t dataPointers = level == 0 ? 12 : level == 1 ? count : 0;
    // Pointer blocks with consecutive numbers are read together into the
    // stretch of their depth: [heldFrom, heldTo) is what it holds (walks
    // below use the stretches of lesser depths).
    uint32_t heldFrom = 0, heldTo = 0, heldDepth = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // In the inode, pointers 0 to 11 name data, and 12, 13 and 14 give depths 1, 2 and 3. In a
        // pointer block every entry is one level lower than the block.
        uint32_t depth = level ? level - 1 : (i < 12 ? 0 : i - 11);
        uint32_t v = GetLe32(pointers + 4 * i);
        // Pointers 100, 101, 102, 0, 0, 500 become a run of three, a hole of two and one more
        // block. The comparison of neighbours is 64-bit, so block 0xFFFFFFFF is not followed by a
        // zero pointer. The last data pointer has no neighbour and takes the single path below.
        if (depth == 0 && i + 1 < dataPointers) {
            uint32_t n = 1;
            if (v == 0) {
                while (i + n < dataPointers && GetLe32(pointers + 4 * (i + n)) == 0) ++n;
                visitor->SkipHole(n);
            } else {
                while (i + n < dataPointers && GetLe32(pointers + 4 * (i + n)) == uint64_t(v) + n) ++n;
                if (n == 1) visitor->AddDataBlock(v);
                else visitor->AddRun({visitor->logical, v, n, 0});
            }
            // One less than the stretch, as the loop adds the last step itself.
            i += n - 1;
            continue;
        }
        if (v == 0) {
            // An empty pointer stands for all the data its subtree could map: with 1024 pointers
            // to a block, an empty one of depth 2 skips 1024 * 1024 logical blocks.
            uint32_t s = 1;
            for (uint32_t k = 0; k < depth; ++k) s *= pointersPerBlock;
            visitor->SkipHole(s);
        } else if (depth == 0) {
            visitor->AddDataBlock(v);
        } else {
            // Pointer blocks are read before a visitor sees them, so the range is checked here;
            // data block numbers are left to the visitor.
            if (v >= blockCount) InvalidBlockList();
            uint8_t* stretch = pointerStretches.Data() + size_t(depth - 1) * kPointerStretch * blockSize;
            // Reads again only when this block is not in the stretch already. The depth is part of
            // the test because each depth has its own area and a different depth says nothing
            // about this one.
            if (depth != heldDepth || v < heldFrom || v >= heldTo) {
                // The batch ends at the first number that does not follow on, at the volume's end
                // or at a change of depth. The inode's last three pointers differ in depth, so
                // each of them is read alone.
                uint32_t n = 1;
                while (n < kPointerStretch && i + n < count && (level || i + n < 15) &&
                       GetLe32(pointers + 4 * (i + n)) == uint64_t(v) + n && uint64_t(v) + n < blockCount &&
                       (level ? level - 1 : i + n - 11) == depth)
                    ++n;
                ReadBlocksThroughJournal(v, n, stretch);
                heldFrom = v;
                heldTo = v + n;
                heldDepth = depth;
            }
            uint8_t* buffer = stretch + size_t(v - heldFrom) * blockSize;
            // The visitor is given the pointer block before its entries, so a checking visitor
            // refuses a block already taken before anything below it is walked.
            visitor->AddIndexBlock(v, buffer);
            WalkBlockPointers(visitor, buffer, depth);
        }
    }
}

// ---- the ext4 inode accessors and the extent walk ----

bool Ext4fsProcessor::HasAttributeBlock(const uint8_t* inode) const {
    return GetLe32(inode + 0x68) != 0 || GetLe16(inode + 0x76) != 0;
}

uint32_t Ext4fsProcessor::GetAttributeBlock(const uint8_t* inode) const {
    // Block numbers are 32-bit here. A nonzero upper half becomes 0xFFFFFFFF, which is past the
    // end of the volume and fails the callers' range check.
    return GetLe16(inode + 0x76) ? 0xFFFFFFFFu : GetLe32(inode + 0x68);
}

// Returns the count in file system blocks, whichever unit the inode stores, and raises for a count
// the volume cannot hold.
uint32_t Ext4fsProcessor::GetInodeBlockCount(const uint8_t* inode) const {
    uint32_t lo = GetLe32(inode + 0x1C), hi = GetLe16(inode + 0x74);
    bool huge = (GetLe32(inode + 0x20) & kInodeHuge) != 0;
    if (!(features & kExtHugeFile) && (huge || hi)) InodeCorrupted();
    uint64_t v = (uint64_t(hi) << 32) | lo;
    if (!huge) {
        // Without the huge flag the unit is 512-byte sectors. With 4096-byte blocks the shift is
        // 3: 24 sectors are 3 blocks, while 20 are not a whole number and are refused.
        if (lo & ((1u << blockShift) - 1)) InodeCorrupted();
        v >>= blockShift;
    }
    // This also guarantees that the 64-bit value fits the 32-bit result.
    if (v >= blockCount) InodeCorrupted();
    return uint32_t(v);
}

// The block mapping logical block 0, or 0 when there is none. For a tree with index levels it is
// the first index block and not a data block, so callers can only take it as a sign that something
// is mapped.
uint32_t Ext4fsProcessor::GetFirstBlock(const uint8_t* inode) const {
    if (!(GetLe32(inode + 0x20) & kInodeExtents)) return Ext3fsProcessor::GetFirstBlock(inode);
    const uint8_t* root = inode + 0x28;
    if (GetLe16(root + 6)) return GetFirstIndirectBlock(inode);
    // The root lies in the inode's 60 bytes, which hold a 12-byte header and four entries; a
    // larger count would read past them.
    uint32_t entries = std::min<uint32_t>(GetLe16(root + 2), 4);
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* e = root + 12 + 12 * i;
        if (GetLe32(e) == 0) return GetLe16(e + 6) ? 0xFFFFFFFFu : GetLe32(e + 8);
    }
    return 0;
}

uint32_t Ext4fsProcessor::GetFirstIndirectBlock(const uint8_t* inode) const {
    if (!(GetLe32(inode + 0x20) & kInodeExtents)) return Ext3fsProcessor::GetFirstIndirectBlock(inode);
    const uint8_t* root = inode + 0x28;
    // A root of depth 0 holds extents and has no block below it; 0 stands for none.
    if (GetLe16(root + 6) == 0 || GetLe16(root + 2) == 0) return 0;
    return GetLe16(root + 12 + 8) ? 0xFFFFFFFFu : GetLe32(root + 12 + 4);
}

void Ext4fsProcessor::MarkInodeBlock(uint32_t block, const uint8_t* inode) {
    Ext3fsProcessor::MarkInodeBlock(block, inode);
    // On a volume with extents, the mapping blocks of files still using block maps are noted
    // separately as well. The bitmap is sized at the first such block, so it stays empty when
    // there are none.
    if ((features & kExtExtents) && !(GetLe32(inode + 0x20) & kInodeExtents)) {
        if (legacyIndirectBlocks.Bits() == 0) legacyIndirectBlocks.Resize(blockCount);
        if (block < blockCount) legacyIndirectBlocks.Set(block, true);
    }
}

void Ext4fsProcessor::AddExtentReserve(uint32_t mapping, uint32_t data, const uint8_t* inode) {
    if (!(GetLe32(inode + 0x20) & kInodeExtents)) return;
    // Adds only the shortfall: with 1 mapping block now and 3 needed as an extent tree the reserve
    // grows by 2, with 5 now and 3 needed by nothing. The maximum keeps the unsigned difference
    // from wrapping.
    uint32_t need = ExtentTreeBlocks(data, BlockBytes());
    extentReserve += std::max(mapping, need) - mapping;
}

void Ext4fsProcessor::WalkInodeBlocks(InodeBlocksProcessor* visitor, const uint8_t* inode) {
    SectorBuffer copy(inodeSize, 4);
    uint8_t* c = copy.Data();
    std::memcpy(c, inode, inodeSize);
    PutLe32(c + 0x08, 0);
    // Inodes larger than 128 bytes may carry extra fields, whose length is at 0x80. It comes from
    // the volume, so it must not reach past the record.
    if (inodeSize > 128 && (GetLe32(superblock.get() + kFullSbRoCompat) & 0x40)) {
        uint32_t e = 128 + GetLe16(c + 0x80);
        if (e > inodeSize) InodeCorrupted();
        // The extra bits of the access time are the four bytes at 0x8C and end at 144. They are
        // cleared like the time itself, but only when the inode's extra area reaches that far.
        if (e >= 144) PutLe32(c + 0x8C, 0);
    }
    visitor->AddInodeBytes(c, inodeSize);
    // From this count on, the size in 512-byte sectors no longer fits in 32 bits: with a shift of
    // 3 that is 2^29 blocks.
    if ((features & kExtHugeFile) && GetInodeBlockCount(c) >= (uint64_t(1) << (32 - blockShift))) hugeFileSeen = 1;
    bool extents = (GetLe32(c + 0x20) & kInodeExtents) != 0;
    if (extents && !(features & kExtExtents)) InodeCorrupted();
    if (!extents) {
        WalkBlockPointers(visitor, c + 0x28, 0);
        return;
    }
    const uint8_t* root = c + 0x28;
    uint32_t depth = GetLe16(root + 6);
    if (depth > kMaxExtentDepth) InodeCorrupted();
    ReadExtentTree(visitor, root, depth, 0);
}

// Walks one node of an extent tree, whose leaves become AddRun calls and whose children are read
// and walked in turn. `depth` is what the node must claim for itself, falling to 0 at the leaves,
// and `level` counts from the root and chooses the node's slot in extentNodeBuffer.
void Ext4fsProcessor::ReadExtentTree(InodeBlocksProcessor* visitor, const uint8_t* node, uint32_t depth,
                                     uint32_t level) {
    const uint32_t blockSize = BlockBytes();
    const uint32_t entries = GetLe16(node + 2), capacity = GetLe16(node + 4);
    // The capacity is bounded by the space the node really has, and the entries by the capacity,
    // so no entry is read outside it. The root allows 4, a 4096-byte block (4096 - 12) / 12 = 340.
    if (12 + capacity * 12 > (level == 0 ? 60 : blockSize)) InodeCorrupted();
    // A node must sit exactly one level below its parent: a child claiming
    // its parent's depth (or more) would walk its own subtree again.
    if (GetLe16(node) != 0xF30A || entries > capacity || GetLe16(node + 6) != depth) InodeCorrupted();
    if (depth == 0) {
        for (uint32_t i = 0; i < entries; ++i) {
            const uint8_t* e = node + 12 + 12 * i;
            BlockRun run;
            run.logical = GetLe32(e);
            run.physical = GetLe16(e + 6) ? 0xFFFFFFFFu : GetLe32(e + 8);
            uint32_t length = GetLe16(e + 4);
            // Lengths above 32768 mark extents never written: 32768 is a written extent of that
            // many blocks, 32769 an unwritten one of a single block.
            run.uninitialised = length > 32768;
            run.length = length > 32768 ? length - 32768 : length;
            // A length of zero would pass to the visitor as a run that covers nothing.
            if (run.length == 0) InodeCorrupted();
            visitor->AddRun(run);
        }
        return;
    }
    // The buffer grows with the levels actually reached, one block each;
    // the nodes above are found again by level after every descent, since
    // a deeper level may have moved the buffer.
    if (extentNodeBuffer.Size() < size_t(level + 1) * blockSize) {
        SectorBuffer grown(size_t(level + 1) * blockSize, sectorSize);
        if (extentNodeBuffer.Size()) std::memcpy(grown.Data(), extentNodeBuffer.Data(), extentNodeBuffer.Size());
        extentNodeBuffer = std::move(grown);
    }
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* here = level == 0 ? node : extentNodeBuffer.Data() + size_t(level - 1) * blockSize;
        const uint8_t* e = here + 12 + 12 * i;
        uint32_t child = GetLe16(e + 8) ? 0xFFFFFFFFu : GetLe32(e + 4);
        if (child >= blockCount) InvalidBlockList();
        // Each level has a slot of its own, so reading a child leaves its parent's entries intact
        // for the next turn of the loop. This pointer is good only until the descent below.
        uint8_t* slot = extentNodeBuffer.Data() + size_t(level) * blockSize;
        ReadBlocksThroughJournal(child, 1, slot);
        visitor->AddIndexBlock(child, slot);
        ReadExtentTree(visitor, slot, depth - 1, level + 1);
    }
}

// ---- the checks ----

Ext2fsProcessor::FastCheckInodeProcessor::FastCheckInodeProcessor(Ext2fsProcessor* owner, uint32_t inodeIndex,
                                                                  const uint8_t* record)
    : InodeProcessor(owner, inodeIndex, 0, record) {
    // ReadFull takes the orphans out of usedInodes before the walk, so an inode on orphanInodes is
    // reached by the second test. An inode in neither keeps state 0.
    if (owner->usedInodes.Test(inodeIndex)) state = 1;
    else if (owner->orphanInodes.Contains(inodeIndex)) state = 2;
}

uint32_t Ext2fsProcessor::FastCheckInodeProcessor::Type() const { return InodeType(inode); }

// Accounts for the attribute block, which several inodes may share, and then counts the inode by
// kind. The number was range-checked in Process before this runs.
void Ext2fsProcessor::FastCheckInodeProcessor::OnBegin() {
    Ext2fsProcessor& p = *processor;
    if (p.HasAttributeBlock(inode)) {
        uint32_t b = p.GetAttributeBlock(inode);
        // A count above zero means an earlier inode has already claimed the block, so it is not a
        // clash. If that inode was an orphan and this one is in use, the block must outlive the
        // orphan and leaves orphanBlocks.
        if (p.attributeRefCounts.GetCount(b) != 0) {
            if (state != 2 && p.orphanBlocks.Test(b)) p.orphanBlocks.Set(b, false);
        } else {
            if (p.usedBlockPair.IsSet(b)) InvalidBlockList();
            // Counted here once for each block, however many inodes share it; OnEnd leaves it out
            // of the inode's own count.
            ++p.usedDataBlocks;
            p.usedBlocks.Set(b, true);
            // During the walk this field holds the highest block number seen; ReadFull turns it
            // into a count afterwards.
            p.minimumBlockCount = std::max(p.minimumBlockCount, b);
            if (state == 2) p.orphanBlocks.Set(b, true);
        }
        p.attributeRefCounts.Add(b, 1);
    }
    // Orphans have had their blocks marked but do not appear in the counts of files, directories
    // and other kinds.
    if (state != 1) return;
    const uint32_t links = LinkCount(inode);
    switch (Type()) {
    case kTypeBlock: ++p.inodeKindCounts[2]; break;
    case kTypeChar: ++p.inodeKindCounts[3]; break;
    case kTypeSocket: ++p.inodeKindCounts[4]; break;
    case kTypeFifo: ++p.inodeKindCounts[5]; break;
    case kTypeDir:
        ++p.directoriesCount;
        if (index / p.inodesPerGroup < p.groupDirectories.size()) ++p.groupDirectories[index / p.inodesPerGroup];
        break;
    case kTypeFile:
        if (index >= p.reservedInodes) ++p.filesCount;
        // The extra names of a file: one with 3 links adds 2.
        if (links) p.inodeKindCounts[0] += links - 1;
        break;
    case kTypeLink: {
        ++p.inodeKindCounts[1];
        // The flag covers the whole volume, so once one odd link is found the others need no look.
        if (p.conditionFlags & 0x10) break;
        uint32_t size = GetLe32(inode + 0x04);
        bool odd = size == 0;
        if (!odd && !p.HasDataBlocks(inode)) {
            const uint8_t* text = inode + 0x28;
            // A short link's first zero byte must stand exactly at its length: size 5 needs text
            // in bytes 0 to 4 and a zero in byte 5. An odd link sets the flag and raises nothing.
            odd = size >= 60 || std::memchr(text, 0, 60) != text + size;
        } else if (!odd) {
            odd = size >= p.BlockBytes() || p.GetFirstBlock(inode) == 0;
        }
        if (odd) p.conditionFlags |= 0x10;
        break;
    }
    default: break;
    }
}

void Ext2fsProcessor::FastCheckInodeProcessor::OnBlock(uint32_t block, const uint8_t* content) {
    Ext2fsProcessor& p = *processor;
    // A block already in either bitmap belongs to something else, or to this inode twice.
    if (block >= p.blockCount || p.usedBlockPair.IsSet(block)) InvalidBlockList();
    p.minimumBlockCount = std::max(p.minimumBlockCount, block);
    if (state == 2) p.orphanBlocks.Set(block, true);
    if (!content) {
        p.usedBlocks.Set(block, true);
        // A directory's data blocks go into both bitmaps: they are file data and also structure.
        // Anything that tells the two sets apart has to expect this overlap.
        if (Type() == kTypeDir) p.structureBlocks.Set(block, true);
        // One past the highest logical block mapped so far, which OnEnd compares with a
        // directory's size.
        dataExtent = logical + 1;
        if (index == 6) NoteResizeInodeRun(p, block, 1);
    } else {
        p.MarkInodeBlock(block, inode);
        if (index == 6) p.resizeInodePointers.push_back(block);
    }
}

// The same marking as OnBlock, done by ranges when no block of the run can raise an error or needs
// to be read.
void Ext2fsProcessor::FastCheckInodeProcessor::OnRun(uint32_t first, uint32_t count) {
    Ext2fsProcessor& p = *processor;
    const uint32_t type = Type();
    // Block by block where a block is out of range or taken already (the
    // error comes from the block that has it), and for the kinds whose
    // blocks are read.
    if (type == kTypeDir || type == kTypeLink || count == 0 || first >= p.blockCount || p.blockCount - first < count ||
        p.usedBlockPair.CountInRange(first, first + count) != 0) {
        InodeBlocksProcessor::OnRun(first, count);
        return;
    }
    p.minimumBlockCount = std::max(p.minimumBlockCount, first + count - 1);
    if (state == 2) p.orphanBlocks.SetRange(first, first + count, true);
    p.usedBlocks.SetRange(first, first + count, true);
    // AddRun advances `logical` only after this returns, so it is still the start of the run.
    dataExtent = logical + count;
    if (index == 6) NoteResizeInodeRun(p, first, count);
}

void Ext2fsProcessor::FastCheckInodeProcessor::OnEnd() {
    Ext2fsProcessor& p = *processor;
    if (index == 6) p.resizeInodeNoted = true;
    if (index == 0) p.badBlocks = dataBlocksCounted;
    // Indexes 0 and 6 are left out of the used data. For the others, what remains of the total
    // without the attribute block and the data is the number of mapping blocks.
    if (index != 0 && index != 6) {
        uint32_t attribute = p.HasAttributeBlock(inode) ? 1 : 0;
        p.usedDataBlocks += blocksCounted - attribute;
        p.AddExtentReserve(blocksCounted - attribute - dataBlocksCounted, dataBlocksCounted, inode);
    }
    // The remaining reserved inodes have no size that follows the rules for files and directories.
    if (!(index >= p.reservedInodes || index == 1 || index == p.journalInode)) return;
    const uint64_t blockSize = p.BlockBytes();
    if (Type() == kTypeFile) {
        uint64_t size = GetLe32(inode + 0x04) | (uint64_t(GetLe32(inode + 0x6C)) << 32);
        if (size > 0x7FFFFFFF) p.largeFileSeen = 1;
        if (index != p.journalInode) {
            p.totalFileBytes += size;
        } else {
            // The size in bytes is rounded up to blocks: 4097 bytes with 4096-byte blocks give 2.
            p.journalSize = uint32_t(std::min<uint64_t>((size + blockSize - 1) / blockSize, 0xFFFFFFFFu));
            p.journalBlocks = blocksCounted;
        }
    } else if (Type() == kTypeDir) {
        uint64_t size = GetLe32(inode + 0x04);
        // A directory of 8192 bytes with 4096-byte blocks must have logical block 1 as its last
        // mapped one; a hole at the end or a block beyond the size raises.
        if ((size + blockSize - 1) / blockSize != dataExtent)
            RESIZER_THROW(10, kErrInvalidFileSize, "Invalid file size");
    }
}

// Starts the inode's counter so that it ends at 1 when names and links agree. A file with 2 links
// starts at 1 - 2 = -1 and two names bring it to 1. A directory gets 1 more for its own "." entry,
// which the block check does not count.
void Ext2fsProcessor::DirectoryCheckInodeProcessor::OnBegin() {
    FastCheckInodeProcessor::OnBegin();
    if (state == 1)
        processor->linkCounts.Add(index, int32_t(Type() == kTypeDir ? 1 : 0) + 1 - int32_t(LinkCount(inode)));
}

// Besides the marking, reads each directory block, checks the chain of entries and counts the
// names. Under a file filter it also blanks the names of inodes left out.
void Ext2fsProcessor::DirectoryCheckInodeProcessor::OnBlock(uint32_t block, const uint8_t* content) {
    FastCheckInodeProcessor::OnBlock(block, content);
    if (content || Type() != kTypeDir) return;
    Ext2fsProcessor& p = *processor;
    const uint32_t blockSize = p.BlockBytes();
    SectorBuffer buffer(blockSize, p.sectorSize);
    uint8_t* bytes = buffer.Data();
    p.ReadBlocksThroughJournal(block, 1, bytes);
    // `position` numbers the entries. In the first block entries 0 and 1 must be "." and "..";
    // later blocks start at 2, so these rules do not apply to them.
    uint32_t position = logical == 0 ? 0 : 2;
    bool changed = false;
    for (uint32_t at = 0; at < blockSize; ++position) {
        if (blockSize - at < 8) DirectoryCorrupted();
        uint8_t* entry = bytes + at;
        uint32_t number = GetLe32(entry), length = GetLe16(entry + 4), nameLength = entry[6];
        // A length of at least 8 also makes the loop advance on every turn, and with the bound by
        // the rest of the block the lengths have to end exactly at the block's end.
        if (length < nameLength + 8 || length > blockSize - at || length % 4 || number > p.inodeCount ||
            (number != 0 && nameLength == 0))
            DirectoryCorrupted();
        // Entries hold inode numbers, the bitmaps indexes. For an unused entry, number 0, this
        // wraps, so each use below tests `number` first.
        const uint32_t named = number - 1;
        if (number != 0 && !p.fileFilterSet && !p.usedInodes.Test(named) && !p.orphanInodes.Contains(named))
            DirectoryCorrupted();
        const char* name = reinterpret_cast<const char*>(entry + 8);
        if (number != 0 && (std::memchr(name, '/', nameLength) || std::memchr(name, 0, nameLength)))
            DirectoryCorrupted();
        if (position == 0) {
            if (nameLength != 1 || name[0] != '.' || number != index + 1) DirectoryCorrupted();
        } else if (position == 1) {
            if (nameLength != 2 || name[0] != '.' || name[1] != '.' || number == 0) DirectoryCorrupted();
        } else if (number != 0 && state != 1) {
            DirectoryCorrupted();
        }
        // Entry 0 is skipped since OnBegin has counted it, while ".." counts as a link to the
        // parent. Names in an orphaned directory count for nothing.
        if (number != 0 && state == 1 && position != 0) {
            if (p.fileFilterSet && !p.usedInodes.Test(named)) {
                // Only the inode number is cleared; the length stays, so the chain of entries
                // still reaches the next one.
                PutLe32(entry, 0);
                changed = true;
            } else {
                p.linkCounts.Add(named, 1);
            }
        }
        at += length;
    }
    // Reported once for the block with all its edits; `bytes` lives only as long as this call.
    if (changed) OnDirectoryBlockChanged(index, block, bytes);
}

// Adds the check of links whose text is in a block, which the base check could judge only by size.
void Ext2fsProcessor::FullCheckInodeProcessor::OnBlock(uint32_t block, const uint8_t* content) {
    DirectoryCheckInodeProcessor::OnBlock(block, content);
    Ext2fsProcessor& p = *processor;
    if (content || Type() != kTypeLink || (p.conditionFlags & 0x10)) return;
    // The text must fit in the first block; data at any later position makes the link odd.
    if (logical != 0) {
        p.conditionFlags |= 0x10;
        return;
    }
    const uint32_t blockSize = p.BlockBytes();
    SectorBuffer buffer(blockSize, p.sectorSize);
    p.ReadBlocksThroughJournal(block, 1, buffer.Data());
    uint32_t size = GetLe32(inode + 0x04);
    // One byte past the text is searched too: with size 70 the first zero among 71 bytes must be
    // byte 70. A size of a whole block or more can never match and sets the flag.
    uint32_t span = size < blockSize ? size + 1 : blockSize;
    const void* nul = std::memchr(buffer.Data(), 0, span);
    if (nul != buffer.Data() + size) p.conditionFlags |= 0x10;
}

// ---- the full read ----

void Ext2fsProcessor::ReadOrphanList() {
    orphanInodes.Clear();
    linkedOrphanInodes.Clear();
    const uint32_t blockSize = BlockBytes();
    SectorBuffer buffer(blockSize, sectorSize);
    // The chain holds inode numbers, starting in the superblock, and ends at 0. The caller has
    // made sure the first is not 0, so the loop may test at its end.
    uint32_t n = GetLe32(superblock.get() + kFullSbFirstOrphan), steps = 0, last = 0xFFFFFFFFu;
    do {
        uint32_t i = n - 1;
        // A chain longer than the number of inodes must visit one twice, so the step limit ends a
        // loop in it.
        if (i < reservedInodes || i >= inodeCount || steps >= inodeCount) InodeCorrupted();
        uint32_t block = GetInodeTableBlockOf(i);
        // Neighbours on the chain often share a table block, which is then read once.
        if (block != last) {
            if (block >= blockCount) InodeCorrupted();
            ReadBlockRun(block, 1, buffer.Data());
            last = block;
        }
        const uint8_t* inode = buffer.Data() + size_t(i % inodesPerBlock) * inodeSize;
        // Inodes without links are to vanish and ReadFull treats them as free; those with links
        // stay in use.
        if (LinkCount(inode) == 0) orphanInodes.Add(i);
        else linkedOrphanInodes.Add(i);
        n = GetLe32(inode + 0x14);
        ++steps;
    } while (n != 0);
    orphanInodes.Sort();
    linkedOrphanInodes.Sort();
}

// With `info` given and no filter, takes the stored totals from it and makes the faster walk.
// Otherwise it counts everything itself and, when there is no filter, verifies the link counts,
// attribute blocks and block bitmaps against the volume.
void Ext2fsProcessor::ReadFull(const PartitionInfo* info) {
    const uint32_t blockSize = BlockBytes();
    ScanJournal();
    const bool orphans = GetLe32(superblock.get() + kFullSbFirstOrphan) != 0 && GetKind() != 6 && !fileFilterSet;
    orphanInodes.Clear();
    linkedOrphanInodes.Clear();
    orphanBlocks.Resize(0);
    if (orphans) {
        ReadOrphanList();
        orphanBlocks.Resize(blockCount);
    }
    usedDataBlocks = 0;
    minimumBlockCount = 0;
    std::fill(std::begin(inodeKindCounts), std::end(inodeKindCounts), 0u);
    // With 4096-byte blocks at most 0x1E000 / 4096 = 30 bitmaps are read at once, and at least one
    // whatever the group size says.
    const uint32_t batch = std::max(1u, std::min(GetFlexGroupSize(), 0x1E000u / blockSize));
    if (fileFilterSet) {
        FitFileFilter();
    } else {
        usedInodes.Resize(inodeCount);
        SectorBuffer bitmaps(size_t(batch) * blockSize, sectorSize);
        for (uint32_t g = 0; g < groupCount;) {
            // Such a group's bitmap holds nothing to read, and its inodes stay clear in
            // usedInodes.
            if (IsInodeBitmapUninitialised(g)) {
                ++g;
                continue;
            }
            uint32_t run = 1;
            while (run < batch && g + run < groupCount && !IsInodeBitmapUninitialised(g + run) &&
                   GetInodeBitmapBlock(g + run) == GetInodeBitmapBlock(g + run - 1) + 1)
                ++run;
            ReadBlocksThroughJournal(GetInodeBitmapBlock(g), run, bitmaps.Data());
            for (uint32_t j = 0; j < run; ++j) {
                const uint8_t* bits = bitmaps.Data() + size_t(j) * blockSize;
                for (uint32_t k = 0; k < inodesPerGroup; k += 64)
                    usedInodes.OrBits64((g + j) * inodesPerGroup + k, BitsAt64(bits, inodesPerGroup, k));
            }
            g += run;
        }
    }
    for (uint32_t i = 0; i < orphanInodes.Count(); ++i) {
        uint32_t index = orphanInodes.Get(i);
        // An orphan is still marked used on the volume. Clearing it here gives it state 2 in the
        // walk and makes it count as free below.
        if (!usedInodes.Test(index)) RESIZER_THROW(12, kErrInodeBitmapCorrupted, "I-node bitmap corrupted");
        usedInodes.Set(index, false);
    }
    structureBlocks.Resize(blockCount);
    // The pair looks at both bitmaps together, so a block held by either is taken for every check
    // in the walk.
    usedBlockPair = ChunkedPair(&usedBlocks, &structureBlocks);
    resizeInodeRuns.clear();
    resizeInodePointers.clear();
    resizeInodeNoted = false;
    // Cleared until the walk has finished, so that FreeInodeBlocks does not take a half-filled
    // reservedInodeCopy for the real records.
    fullWalkNoted = false;
    reservedInodeCopy.Allocate(size_t(reservedInodeBlocks) * blockSize, sectorSize);
    const bool counting = !info || fileFilterSet;
    if (counting) {
        freeInodes = inodeCount - usedInodes.Count(0, inodeCount);
        linkCounts.Reset(inodeCount);
    } else {
        // These come from `info` because the function returns before the place where they would be
        // computed.
        freeInodes = uint32_t(info->freeInodeCount);
        freeBlocks = uint32_t(info->freeBlocks);
        minimumBlockCount = uint32_t(GetLe64(info->kindData + 8) / sectorsPerBlock);
        minimumSectors = info->minimumSectors;
    }
    if (features & kExtAttributes) {
        attributeRefCounts.Clear();
    }
    directoriesCount = 0;
    groupDirectories.assign(groupCount, 0);
    filesCount = 0;
    totalFileBytes = 0;
    // Table blocks without a used or reserved inode are skipped under a filter and in the faster
    // walk without orphans. A full read takes them too, since an inode with links that its bitmap
    // calls free shows up only there.
    const bool sparse = fileFilterSet || (info && !orphans);
    // A group's inode table is read and checked a piece at a time, into a
    // buffer only the blocks read fill (so it is not cleared).
    const uint32_t piece = std::max(1u, std::min(inodeTableBlocks, (128u << 10) / blockSize));
    SectorBuffer tables(size_t(piece) * blockSize, sectorSize, false);
    // Read whole, each group's table fills every piece.
    if (!sparse) PrefaultForWrite(tables.Data(), tables.Size());
    std::vector<uint8_t> take(inodeTableBlocks);
    for (uint32_t m = 0; m < groupCount; ++m) {
        if (IsInodeBitmapUninitialised(m)) continue;
        const uint32_t t = GetInodeTableBlock(m);
        const uint32_t firstIndex = m * inodesPerGroup;
        if (sparse) {
            bool any = false;
            for (uint32_t b = 0; b < inodeTableBlocks; ++b) {
                uint32_t f = firstIndex + b * inodesPerBlock;
                const bool used = f < reservedInodes ||
                                  usedInodes.Count(f, std::min(f + inodesPerBlock, usedInodes.Bits())) != 0;
                take[b] = used;
                any = any || used;
            }
            if (!any) continue;
        } else {
            std::fill(take.begin(), take.end(), uint8_t(1));
            // With group checksums the inodes at the end of a zeroed table
            // that were never in use are not read: blocks of them alone
            // that hold no inode in use or on the orphan chain.
            const uint32_t neverUsed = GetGroupNeverUsedInodes(m);
            if (neverUsed) {
                // Rounded up, so a block with any inode that was once in use is still read: with
                // 8192 inodes, 8100 never used and 16 to a block, (92 + 15) / 16 = 6 is the first
                // block that may be skipped.
                const uint32_t from = (inodesPerGroup - neverUsed + inodesPerBlock - 1) / inodesPerBlock;
                for (uint32_t b = from; b < inodeTableBlocks; ++b) {
                    const uint32_t f = firstIndex + b * inodesPerBlock;
                    take[b] = f < reservedInodes || usedInodes.Count(f, f + inodesPerBlock) != 0;
                }
                // Orphans without links were taken out of usedInodes, so the count above does not
                // see them and their blocks are asked for by name.
                for (const InodeList* list : {&orphanInodes, &linkedOrphanInodes})
                    for (uint32_t i = 0; i < list->Count(); ++i) {
                        const uint32_t index = list->Get(i);
                        if (index / inodesPerGroup == m) take[index % inodesPerGroup / inodesPerBlock] = 1;
                    }
            }
        }
        for (uint32_t from = 0; from < inodeTableBlocks; from += piece) {
            const uint32_t to = std::min(from + piece, inodeTableBlocks);
            for (uint32_t b = from; b < to;) {
                if (!take[b]) {
                    ++b;
                    continue;
                }
                uint32_t e = b;
                while (e < to && take[e]) ++e;
                // Each stretch lands at its own place in the piece, so the loop below finds block
                // b at b - from whether or not its neighbours were read.
                ReadBlocksThroughJournal(t + b, e - b, tables.Data() + size_t(b - from) * blockSize);
                b = e;
            }
            for (uint32_t b = from; b < to; ++b) {
                if (!take[b]) continue;
                const uint8_t* block = tables.Data() + size_t(b - from) * blockSize;
                uint32_t f = firstIndex + b * inodesPerBlock;
                // Keeps the reserved inodes for FreeInodeBlocks. The copy is cut to the room left
                // in the buffer.
                if (f < reservedInodes)
                    std::memcpy(reservedInodeCopy.Data() + size_t(f) * inodeSize, block,
                                std::min<size_t>(blockSize, reservedInodeCopy.Size() - size_t(f) * inodeSize));
                for (uint32_t k = 0; k < inodesPerBlock; ++k) {
                    const uint8_t* record = block + size_t(k) * inodeSize;
                    // Under a filter only the chosen inodes are checked; in the other cases free
                    // ones go through too, and Process decides what a free record may contain.
                    if (info && !fileFilterSet) {
                        FastCheckInodeProcessor check(this, f + k, record);
                        check.Process();
                    } else if (!fileFilterSet || usedInodes.Test(f + k)) {
                        FullCheckInodeProcessor check(this, f + k, record);
                        check.Process();
                    }
                }
            }
        }
    }
    fullWalkNoted = true;
    // The orphans' blocks took part in the walk so that a clash with a live file was noticed. Now
    // they are given up, except attribute blocks that a live inode shares.
    if (orphans) {
        for (uint32_t b = orphanBlocks.NextSet(0); b != kNone32; b = orphanBlocks.NextSet(b + 1)) {
            usedBlocks.Set(b, false);
            structureBlocks.Set(b, false);
            --usedDataBlocks;
        }
        orphanBlocks.Resize(0);
    }
    // What runs of whole chunks made alike gives its bits up.
    usedBlocks.Compact();
    structureBlocks.Compact();
    if (!counting) return;
    for (uint32_t i = 0; i < inodeCount; ++i) {
        if (!usedInodes.Test(i)) {
            // Skip to the next used inode, 64 at a time.
            if (i % 64 == 0 && usedInodes.Bits64(i) == 0) i += 63;
            continue;
        }
        // 1 means names and links agree. Above 1 there are more names than links, below 1 fewer: a
        // file with 3 links and 1 name found ends at 1 - 3 + 1 = -1, so d is 2.
        const int32_t count = int32_t(linkCounts.GetCount(i));
        const int32_t d = 1 - count;
        if (d < 0) LinkCountWrong();
        // Reserved inodes other than the root may keep links no directory
        // names (the journal's, for one).
        if (d > 0 && !fileFilterSet && (i == 1 || i == 2 || i >= reservedInodes)) LinkCountWrong();
        // Under a filter a copy takes from each inode the names it loses.
        if (fileFilterSet) linkCounts.Add(i, d - count);
    }
    if (features & kExtAttributes) CheckAttributeBlocks();
    uint32_t u = 0;
    // Searches down for the highest inode in use; the step of 63 and the loop's own decrement pass
    // over an empty word of 64.
    for (uint32_t i = inodeCount; i-- > 0;) {
        if (i % 64 == 63 && usedInodes.Bits64(int64_t(i) - 63) == 0) {
            i -= 63;
            continue;
        }
        if (usedInodes.Test(i)) {
            u = i;
            break;
        }
    }
    // The last group that must remain is the later of the one holding the highest inode needed,
    // reserved ones included, and the one holding the highest used block.
    const uint32_t v = std::max(u, reservedInodes - 1);
    const uint32_t ib = v / inodesPerBlock, gi = ib / inodeTableBlocks;
    const uint32_t gb = (std::max(minimumBlockCount, firstDataBlock) - firstDataBlock) / blocksPerGroup;
    const uint32_t G = std::max(gi, gb);
    // That group's bitmaps may lie above the last file block. Adding one turns the highest block
    // number into a count.
    minimumBlockCount = std::max({GetBlockBitmapBlock(G), GetInodeBitmapBlock(G), minimumBlockCount}) + 1;
    if (G == 0)
        minimumBlockCount = std::max({minimumBlockCount, (ib + 1) * inodesPerBlock + firstDataBlock,
                                      GetInodeTableBlock(0) + ib + 1});
    else
        minimumBlockCount = std::max(minimumBlockCount, GetInodeTableBlock(G) + inodeTableBlocks);
    // Counted over the pair, so directory blocks, which are in both bitmaps, are subtracted once.
    freeBlocks = blockCount - usedBlockPair.CountInRange(0, blockCount);
    minimumSectors = uint64_t(usedBlockPair.CountUsedAndTail()) * sectorsPerBlock;
    // The bitmaps on the volume cover every file, the walk only the chosen ones, so comparing them
    // would mean nothing.
    if (fileFilterSet) return;
    VerifyBlockBitmaps();
}

// Reads each attribute block once, checks its layout, and compares the references in its header
// with the number of inodes found pointing to it.
void Ext2fsProcessor::CheckAttributeBlocks() {
    const uint32_t blockSize = BlockBytes();
    SectorBuffer buffer(blockSize, sectorSize);
    Bitmap map;
    // The blocks with a count, ascending (a filter changes the counts on
    // the way).
    std::vector<uint32_t> counted;
    attributeRefCounts.ForEach([&](uint32_t b) { counted.push_back(b); });
    for (uint32_t b : counted) {
        if (b >= blockCount) continue;
        uint32_t c = attributeRefCounts.GetCount(b);
        if (c == 0) continue;
        const uint8_t* bytes = buffer.Data();
        ReadBlocksThroughJournal(b, 1, buffer.Data());
        uint32_t references = GetLe32(bytes + 4);
        if (GetLe32(bytes) != 0xEA020000u || GetLe32(bytes + 8) != 1 || references == 0) AttributesCorrupted();
        map.Resize(blockSize);
        MarkAttributeRange(map, 0, 32);
        // Entries follow the 32-byte header and end at a zero word. Every piece is marked in the
        // byte map, so an entry, a value or the end word that overlaps another raises.
        for (uint32_t p = 32;;) {
            // The first four bytes are checked and marked on their own because the end word is
            // only that long and may be the last thing before the values.
            if (p > blockSize - 4) AttributesCorrupted();
            MarkAttributeRange(map, p, 4);
            if (GetLe32(bytes + p) == 0) break;
            if (p > blockSize - 16) AttributesCorrupted();
            const uint8_t* e = bytes + p;
            if (e[1] == 0 || GetLe32(e + 4) != 0) AttributesCorrupted();
            // The size follows from the name length at byte 0; the four bytes already marked are
            // left out, as marking them twice would raise.
            uint32_t s = AttributeEntrySize(e[0]);
            MarkAttributeRange(map, p + 4, s - 4);
            // An empty value takes no space, so its offset is not looked at.
            if (uint32_t size = GetLe32(e + 8)) MarkAttributeRange(map, GetLe16(e + 2), size);
            p += s;
        }
        int64_t d = int64_t(references) - int64_t(c);
        if (d < 0 || (d > 0 && !fileFilterSet)) LinkCountWrong();
        // Under a filter a copy takes from the block the references of the
        // inodes left out; a count no counter holds is no real one.
        if (fileFilterSet) {
            if (d > INT32_MAX) AttributesCorrupted();
            // As with the links, c + (d - c) leaves d in the counter, the references the copy has
            // to drop: 5 in the header and 2 inodes kept give 3.
            attributeRefCounts.Add(b, int32_t(d - int64_t(c)));
        }
    }
}

// Calls `visit` once for each group in ascending order with the group's bitmap and the number of
// its first block. The bits stay valid only during the call, since the buffer is used again.
void Ext2fsProcessor::VisitBlockBitmaps(const std::function<void(const uint8_t* bits, uint64_t firstBlock)>& visit) {
    const uint32_t blockSize = BlockBytes();
    const uint32_t batch = std::max(1u, std::min(GetFlexGroupSize(), 0x1E000u / blockSize));
    SectorBuffer bitmaps(size_t(batch) * blockSize, sectorSize);
    uint64_t block = firstDataBlock;
    for (uint32_t g = 0; g < groupCount;) {
        uint32_t run = 1;
        if (IsBlockBitmapUninitialised(g)) {
            // A group whose bitmap was never written gets one built in memory, so the callers need
            // not tell the two apart.
            BuildFreshGroupBitmap(g, bitmaps.Data());
        } else {
            while (run < batch && g + run < groupCount && !IsBlockBitmapUninitialised(g + run) &&
                   GetBlockBitmapBlock(g + run) == GetBlockBitmapBlock(g + run - 1) + 1)
                ++run;
            ReadBlocksThroughJournal(GetBlockBitmapBlock(g), run, bitmaps.Data());
        }
        for (uint32_t j = 0; j < run; ++j, block += blocksPerGroup)
            visit(bitmaps.Data() + size_t(j) * blockSize, block);
        g += run;
    }
}

// Compares the bitmaps on the volume with the walk's result. It drops the link and attribute
// counters first, so it has to come after the checks that use them.
void Ext2fsProcessor::VerifyBlockBitmaps() {
    linkCounts.Reset(0);
    attributeRefCounts.Clear();
    VisitBlockBitmaps([this](const uint8_t* bits, uint64_t block) {
        // 64 blocks at a time: every used block and every position past the
        // last block must be set; a set bit of a block not in use marks
        // the volume.
        for (uint32_t k = 0; k < blocksPerGroup; k += 64, block += 64) {
            // `valid` masks the positions that belong to the group and `inside` those that are
            // real blocks. With 10 blocks left in the volume, `inside` is 0x3FF and bits 10 to 63
            // must be set as padding.
            const uint64_t valid = blocksPerGroup - k >= 64 ? ~uint64_t(0) : (uint64_t(1) << (blocksPerGroup - k)) - 1;
            const uint64_t set = BitsAt64(bits, blocksPerGroup, k);
            const uint64_t inside = block >= blockCount ? 0
                                    : blockCount - block >= 64 ? ~uint64_t(0)
                                                               : (uint64_t(1) << (blockCount - block)) - 1;
            const uint64_t used = block < blockCount ? usedBlockPair.Word(uint32_t(block)) & inside : 0;
            if (((~inside | used) & ~set & valid) != 0)
                RESIZER_THROW(13, kErrBlockBitmapCorrupted, "Block bitmap corrupted");
            // Blocks marked used that nobody holds cost only space, so they set a flag and do not
            // stop the read.
            if ((inside & ~used & set & valid) != 0) conditionFlags |= 0x8;
        }
    });
}

// ---- the used-block bitmap ----

void Ext2fsProcessor::GetBitmap(Bitmap* out) {
    // After a walk under a file callback `usedBlocks` holds the chosen
    // files' blocks and the metadata, and nothing else may join them.
    if (!fileCallback) {
        ScanJournal();
        // Also raised by a second call, as the first one leaves usedBlocks empty.
        if (usedBlocks.Bits() != blockCount) RESIZER_INTERNAL(14, "the control structures are not read");
        VisitBlockBitmaps([this](const uint8_t* bits, uint64_t block) {
            // 64 blocks at a time: set bits join the used blocks; a clear
            // bit of a used block or past the last block is an error.
            for (uint32_t k = 0; k < blocksPerGroup; k += 64, block += 64) {
                const uint64_t valid =
                    blocksPerGroup - k >= 64 ? ~uint64_t(0) : (uint64_t(1) << (blocksPerGroup - k)) - 1;
                const uint64_t set = BitsAt64(bits, blocksPerGroup, k) & valid;
                const uint64_t inside = block >= blockCount ? 0
                                        : blockCount - block >= 64 ? ~uint64_t(0)
                                                                   : (uint64_t(1) << (blockCount - block)) - 1;
                const uint64_t used = block < blockCount ? usedBlocks.Bits64(int64_t(block)) & inside : 0;
                if ((~set & valid & (~inside | used)) != 0)
                    RESIZER_THROW(15, kErrBlockBitmapCorrupted, "Block bitmap corrupted");
                // Blocks the volume marks used without a known owner are joined in, and so are the
                // structure blocks, which the walk keeps in a bitmap of their own.
                if (set & inside) usedBlocks.OrBits64(uint32_t(block), set & inside);
            }
        });
    } else if (usedBlocks.Bits() != blockCount) {
        RESIZER_INTERNAL(19, "the control structures are not read");
    }
    // Comes after the join, which would otherwise set the dropped blocks again.
    DropCopyFreeBlocks();
    usedBlocks.CopyTo(*out);
    usedBlocks.Resize(0);
}

void Ext2fsProcessor::GetSystemBlocks(Bitmap* inOut) {
    // The used inodes go to the caller; the caller's bitmap comes back.
    if (!inOut) return;
    // The two bitmaps change places, so a second call with the same bitmap puts both back.
    Bitmap previous;
    previous.Swap(*inOut);
    usedInodes.CopyTo(*inOut);
    usedInodes.CopyFrom(previous);
}

// Takes out of usedBlocks what is marked used but need not be in the result: the data blocks of
// inodes 0 and 6, tables and bitmaps never written, and the copies of the superblock and
// descriptors. Group 0 holds the originals and is left alone.
void Ext2fsProcessor::DropCopyFreeBlocks() {
    FreeInodeBlocks(0, 0xFFFFFFFFu, true);
    FreeInodeBlocks(6, 0xFFFFFFFFu, true);
    // The number of group descriptors in one block.
    const uint32_t d = BlockBytes() / GetDescriptorSize();
    auto clear = [&](uint64_t from, uint64_t count) {
        uint64_t to = std::min<uint64_t>(from + count, blockCount);
        if (from < to) usedBlocks.SetRange(uint32_t(from), uint32_t(to), false);
    };
    for (uint32_t g = 1; g < groupCount; ++g) {
        const uint64_t start = uint64_t(g) * blocksPerGroup + firstDataBlock;
        // The group's own bitmap and table have nothing written in them. They are named by block
        // number because they may lie in another group.
        if (IsInodeBitmapUninitialised(g)) {
            clear(GetInodeBitmapBlock(g), 1);
            clear(GetInodeTableBlock(g), inodeTableBlocks);
        }
        if (IsBlockBitmapUninitialised(g)) {
            clear(start, blocksPerGroup);
        } else if (uint64_t(g) < uint64_t(descriptorBlocks) * d) {
            // The copy is the superblock's block followed by all the descriptor blocks.
            if (HasSuperblockCopy(g)) clear(start, uint64_t(descriptorBlocks) + 1);
        } else {
            uint64_t at = start;
            if (HasSuperblockCopy(g)) clear(at++, 1);
            // Past the ordinary descriptors each set of d groups keeps its descriptor block in its
            // first, second and last group. With d = 64, group 65 (66 % 64 = 2) and group 127 (128
            // % 64 = 0) hold copies and are cleared, while the one in group 64 stays.
            if ((g + 1) % d == 0 || (g + 1) % d == 2) clear(at, 1);
        }
    }
}

// Walks one inode again to clear its blocks. `expected` is its block count without the attribute
// block, or 0xFFFFFFFF for no check; `leafs` clears the data blocks only and keeps the mapping
// blocks.
void Ext2fsProcessor::FreeInodeBlocks(uint32_t index, uint32_t expected, bool leafs) {
    // An inode the filter left out had no blocks marked, so there is nothing to clear.
    if (fileFilterSet && !usedInodes.Test(index)) return;
    const uint32_t blockSize = BlockBytes();
    SectorBuffer buffer(blockSize, sectorSize);
    // A reserved inode as the full read copied it, else as it is read.
    const uint8_t* inode;
    if (fullWalkNoted && index < reservedInodes && reservedInodeCopy.Size() >= size_t(index + 1) * inodeSize) {
        inode = reservedInodeCopy.Data() + size_t(index) * inodeSize;
    } else {
        ReadBlocksThroughJournal(GetInodeTableBlockOf(index), 1, buffer.Data());
        inode = buffer.Data() + size_t(index % inodesPerBlock) * inodeSize;
    }
    if (expected != 0xFFFFFFFFu && uint64_t(expected) + (HasAttributeBlock(inode) ? 1 : 0) != GetInodeBlockCount(inode))
        RESIZER_INTERNAL(16, "block count does not match");
    if (leafs) {
        // State 1 is passed because Process refuses any other for an inode that is reserved or has
        // links.
        FreeLeafsInodeProcessor walk(this, index, 1, inode);
        walk.Process();
    } else {
        FreeBlocksInodeProcessor walk(this, index, 1, inode);
        walk.Process();
    }
}

// Clears the blocks of inode 6 from the lists the walk noted, without reading its pointer blocks
// again. When there are no notes it walks the inode.
void Ext2fsProcessor::FreeResizeInodeBlocks() {
    if (!resizeInodeNoted) {
        FreeInodeBlocks(6, 0xFFFFFFFFu, false);
        return;
    }
    // The same checks as the walk's: a data block only in the used
    // blocks, a pointer block only in the structure blocks.
    auto free = [](ChunkedBitmap& owner, const ChunkedBitmap& other, uint32_t block) {
        if (!owner.Test(block) || other.Test(block)) RESIZER_INTERNAL(20, "invalid block");
        owner.Set(block, false);
    };
    for (uint32_t block : resizeInodePointers) free(structureBlocks, usedBlocks, block);
    for (const auto& run : resizeInodeRuns)
        for (uint32_t k = 0; k < run.second; ++k) free(usedBlocks, structureBlocks, run.first + k);
    resizeInodeRuns.clear();
    resizeInodePointers.clear();
    // The notes serve once; a block freed twice would fail the test above.
    resizeInodeNoted = false;
}

// Data blocks must be in usedBlocks alone and pointer blocks in structureBlocks alone. Directory
// data is in both, so this walk cannot be used on a directory.
void Ext2fsProcessor::FreeBlocksInodeProcessor::OnBlock(uint32_t block, const uint8_t* content) {
    Ext2fsProcessor& p = *processor;
    ChunkedBitmap& owner = content ? p.structureBlocks : p.usedBlocks;
    const ChunkedBitmap& other = content ? p.usedBlocks : p.structureBlocks;
    if (!owner.Test(block) || other.Test(block)) RESIZER_INTERNAL(17, "invalid block");
    owner.Set(block, false);
}

// Runs after GetBitmap has joined the volume's bitmaps, so pointer blocks are found in usedBlocks
// too. They are tested like the data but stay set.
void Ext2fsProcessor::FreeLeafsInodeProcessor::OnBlock(uint32_t block, const uint8_t* content) {
    Ext2fsProcessor& p = *processor;
    if (!p.usedBlocks.Test(block)) RESIZER_THROW(18, kErrBlockBitmapCorrupted, "Block bitmap corrupted");
    if (!content) p.usedBlocks.Set(block, false);
}

}  // namespace resizer
