// The extent tree: lookup, insertion of one block (merging into a
// neighbour, rewriting a leaf, splitting nodes and growing the root) and
// removal of a range.
#define WZT_SOURCE_ID 0x00F50308

#include <algorithm>
#include <cstring>
#include <vector>

#include "fsdriver/extfs/ext_allocator.h"
#include "fsdriver/extfs/ext_driver.h"
#include "fsdriver/extfs/ext_mapping.h"

namespace FsDriver::extfs {

namespace {

[[noreturn]] void TreeCorrupt(uint32_t site1, uint32_t site2) { RaiseFileError(site1, site2, Common::kErrorCorrupted); }

// Keys are stored on disk as 32-bit block numbers, so this is one past the highest key. MapBlock
// also takes it as the end of a hole that has no extent behind it.
constexpr uint64_t kKeyLimit = uint64_t(1) << 32;

// Clamps instead of truncating: block 2^32 + 5 cut to 32 bits would become key 5 and send the
// search to the start of the file, while the clamped key leads to the last entries.
uint32_t SearchKey(uint64_t logical) { return logical >= kKeyLimit ? 0xFFFFFFFFu : uint32_t(logical); }

// One node of the tree: the root in the inode's area or a block.
struct TreeNode {
    uint8_t* base = nullptr;       // the header
    CacheBlockRef ref;             // none for the root
    // Counts down from the root, while the header's depth runs the other way and is 0 in a leaf.
    // Level picks the slot in the path cache; depth tells whether the node holds index or leaf
    // records.
    uint32_t level = 0;            // 0 for the root
    bool prepared = false;

    ExtentHeaderRecord& Header() const { return *reinterpret_cast<ExtentHeaderRecord*>(base); }
    uint32_t Count() const { return Header().entries; }
    uint32_t Max() const { return Header().max; }
    uint32_t Depth() const { return Header().depth; }
    // Records of 12 bytes follow the 12-byte header, so entry 3 starts at byte 48. The index is
    // not checked here; callers keep it below the count, or below the maximum while they make
    // room.
    ExtentLeafRecord& Leaf(uint32_t i) const { return *reinterpret_cast<ExtentLeafRecord*>(base + 12 + size_t(i) * 12); }
    ExtentIndexRecord& Index(uint32_t i) const {
        return *reinterpret_cast<ExtentIndexRecord*>(base + 12 + size_t(i) * 12);
    }
    // Index and leaf records both begin with their 32-bit key, so reading through the leaf type
    // serves either kind of node.
    uint32_t FirstKey(uint32_t i) const { return Leaf(i).firstBlock; }
    // Before the first change of a block node.
    void Change() {
        // Has to run before the first byte of the node is altered. The flag keeps a second call
        // from preparing the block again, and the root, which has no ref, is changed directly in
        // the area it was built on.
        if (ref && !prepared) {
            ref.PrepareWrite();
            prepared = true;
        }
    }
    // Counterpart of Change, called by the code that obtained the node once its last change is
    // made. A node that was merely searched is left unmarked.
    void Done() {
        if (ref && prepared) ref.MarkDirty();
    }
};

// Runs on a node before any entry is read. The maximum must fit the space, since later code trusts
// it when it inserts entries, and an index node must have an entry, since ChildIndexFor answers 0
// even for an empty node and Child would then follow a record that is not there.
void ValidateHeader(const uint8_t* base, uint64_t space) {
    const auto& header = *reinterpret_cast<const ExtentHeaderRecord*>(base);
    if (header.magic != kExtentMagic) TreeCorrupt(WZT_SITE(1));
    if (header.entries > header.max) TreeCorrupt(WZT_SITE(2));
    if (space < 12 + uint64_t(header.max) * 12) TreeCorrupt(WZT_SITE(3));
    if (header.depth != 0 && header.entries == 0) TreeCorrupt(WZT_SITE(4));
}

// Block numbers have 48 bits, split into a low half of 32 and a high part of 16. The casts to
// unsigned types keep a set top bit from spreading into the upper bits of the result.
uint64_t ChildOf(const ExtentIndexRecord& entry) {
    return uint64_t(uint32_t(entry.childLo)) | uint64_t(uint16_t(entry.childHi)) << 32;
}
uint64_t PhysicalOf(const ExtentLeafRecord& entry) {
    return uint64_t(uint32_t(entry.startLo)) | uint64_t(uint16_t(entry.startHi)) << 32;
}
void SetPhysical(ExtentLeafRecord& entry, uint64_t block) {
    entry.startLo = uint32_t(block);
    entry.startHi = uint16_t(block >> 32);
}
// One field holds both length and state: a raw value up to kMaxWrittenExtent is a written extent
// of that length, and a larger one is an unwritten extent whose length is the excess. A raw value
// of kMaxWrittenExtent + 5 thus means 5 unwritten blocks.
uint32_t LengthOf(const ExtentLeafRecord& entry, bool& unwritten) {
    const uint32_t raw = entry.length;
    unwritten = raw > kMaxWrittenExtent;
    return unwritten ? raw - kMaxWrittenExtent : raw;
}
void SetLength(ExtentLeafRecord& entry, uint32_t length, bool unwritten) {
    // A length of 0 or beyond the limit for its state must not be stored: an unwritten length of 0
    // would encode as kMaxWrittenExtent and read back as a written extent of full size.
    if (length == 0 || length > (unwritten ? kMaxUnwrittenExtent : kMaxWrittenExtent)) TreeCorrupt(WZT_SITE(5));
    entry.length = uint16_t(unwritten ? length + kMaxWrittenExtent : length);
}

// Index of the last entry whose key is <= key (0 when all are above).
uint32_t ChildIndexFor(const TreeNode& node, uint32_t key) {
    // Relies on ascending keys, which let the scan stop at the first larger one. With keys 0, 50
    // and 100, key 60 gives entry 1. A key below all of them still gives entry 0, and Insert
    // lowers that entry's key afterwards.
    uint32_t chosen = 0;
    for (uint32_t i = 1; i < node.Count(); ++i) {
        if (node.FirstKey(i) <= key) chosen = i;
        else break;
    }
    return chosen;
}

// First extent whose start is >= key, by halving.
uint32_t FirstAtOrAfter(const TreeNode& node, uint32_t key) {
    // With starts 0, 10 and 20, key 10 gives 1, key 11 gives 2 and key 21 gives 3, the count. The
    // extent that holds a key is therefore at the result or one before it, which is why callers
    // look at both.
    uint32_t low = 0, high = node.Count();
    while (low < high) {
        const uint32_t mid = (low + high) / 2;
        if (node.FirstKey(mid) < key) low = mid + 1;
        else high = mid;
    }
    return low;
}

// Serves one operation on one tree. The reservation for the data block is a member, so that it
// outlives a failed attempt in a full leaf and the retry after a split uses the same block.
class TreeEditor {
public:
    TreeEditor(ExtfsDriver& driver, BlockPathCache& path) : driver_(driver), path_(path) {}

    TreeNode Root(uint8_t* area) {
        ValidateHeader(area, kBlockAreaSize);
        TreeNode node;
        node.base = area;
        return node;
    }

    TreeNode Child(const TreeNode& parent, uint32_t i) {
        const uint64_t block = ChildOf(parent.Index(i));
        // Checked before the block is fetched, because the parent's level is the slot number
        // handed to the path cache.
        if (parent.level + 1 >= kMaxTreeLevels) TreeCorrupt(WZT_SITE(6));
        TreeNode child;
        child.ref = path_.GetLevelBlock(parent.level, block);
        child.base = child.ref.Data();
        child.level = parent.level + 1;
        ValidateHeader(child.base, driver_.GetBlockSize());
        // Depth has to fall with each step down. This ends the descent even if an index entry
        // points back to a node above it.
        if (child.Depth() >= parent.Depth()) TreeCorrupt(WZT_SITE(7));
        return child;
    }

    // Entries that fit behind the header of a tree block: 4096 bytes give 4084 / 12 = 340, with 4
    // bytes left over.
    uint32_t NodeMax() const { return (driver_.GetBlockSize() - 12) / 12; }

    // ---- insertion -------------------------------------------------------------------
    bool Insert(TreeNode& node, uint64_t b, bool unwritten, uint64_t& physical) {
        // First tries the insert without changing the shape of the tree. A false result means
        // there was no room in the leaf, and it travels up to the nearest index node with a free
        // slot, which then splits the path below it. The root never returns false, as it can grow.
        bool done = false;
        if (node.Depth() > 0) {
            TreeNode child = Child(node, ChildIndexFor(node, SearchKey(b)));
            done = Insert(child, b, unwritten, physical);
            child.Done();
        } else {
            done = InsertInLeaf(node, b, unwritten, physical);
        }
        if (!done) {
            // A leaf cannot split itself, since the new sibling needs an entry in its parent, and
            // a full index node has no slot for such an entry. Both cases pass the job upward
            // unless the node is the root.
            if (node.Count() == node.Max() || node.Depth() == 0) {
                if (node.ref) return false;
                // The root's entries move into a block with room to spare and
                // the insert goes on there, as the kernel deepens a tree: a
                // split now would leave two half-empty nodes that e2fsck
                // offers to merge.
                Grow(node);
                TreeNode child = Child(node, 0);
                SplitInsert(child, b, unwritten, physical);
                child.Done();
            } else {
                SplitInsert(node, b, unwritten, physical);
            }
        }
        // A block below every key of the node moves its first key down, so
        // that each index entry keeps covering its subtree.
        if (b < kKeyLimit && node.Count() > 0 && b < node.FirstKey(0)) {
            node.Change();
            node.Leaf(0).firstBlock = uint32_t(b);
        }
        return true;
    }

    // Returns false only when the leaf lacks room, and by then it has changed nothing in the node,
    // so the caller can split and call again. A block newly reserved by that attempt stays in
    // reservation_ for the next one.
    bool InsertInLeaf(TreeNode& node, uint64_t b, bool unwritten, uint64_t& physical) {
        const uint32_t e = FirstAtOrAfter(node, SearchKey(b));
        const bool hasPred = e > 0;
        const bool hasNext = e < node.Count();
        uint64_t block = kNoBlock;
        bool fresh = false;
        // A held reservation means an earlier attempt already found that no extent covers b, so
        // the search for one is skipped and the same disk block is used.
        if (reservation_ && reservation_->Holds()) {
            block = reservation_->Block();
            fresh = true;
        } else {
            for (int k = 0; k < 2; ++k) {
                const bool exists = k == 0 ? hasPred : hasNext;
                if (!exists) continue;
                const ExtentLeafRecord& x = node.Leaf(k == 0 ? e - 1 : e);
                bool xUnwritten = false;
                const uint32_t length = LengthOf(x, xUnwritten);
                if (b >= x.firstBlock && b < uint64_t(x.firstBlock) + length) {
                    block = PhysicalOf(x) + (b - x.firstBlock);
                    // The block is already mapped in the wanted state, so its address is the whole
                    // answer and count_ stays as it was. If the state differs, the block keeps its
                    // place on disk and the rewrite below changes its state.
                    if (xUnwritten == unwritten) {
                        physical = block;
                        return true;
                    }
                }
            }
            if (block == kNoBlock) {
                if (!reservation_) reservation_ = std::make_unique<BlockReservation>(driver_);
                block = reservation_->Reserve(false);
                fresh = true;
            }
        }
        // A new block can lengthen a neighbour if it adjoins it both in the file and on disk, the
        // states match and the neighbour is below its limit. A written extent of blocks 10 to 14
        // at disk block 200 takes block 15 if that was reserved at 205.
        if (fresh) {
            const uint32_t limit = unwritten ? kMaxUnwrittenExtent : kMaxWrittenExtent;
            if (hasPred) {
                ExtentLeafRecord& x = node.Leaf(e - 1);
                bool xUnwritten = false;
                const uint32_t length = LengthOf(x, xUnwritten);
                if (xUnwritten == unwritten && length < limit && b == uint64_t(x.firstBlock) + length &&
                    block == PhysicalOf(x) + length) {
                    node.Change();
                    SetLength(x, length + 1, unwritten);
                    return Commit(block, physical);
                }
            }
            if (hasNext) {
                ExtentLeafRecord& x = node.Leaf(e);
                bool xUnwritten = false;
                const uint32_t length = LengthOf(x, xUnwritten);
                if (xUnwritten == unwritten && length < limit && b + 1 == x.firstBlock && block + 1 == PhysicalOf(x)) {
                    node.Change();
                    // Growing at the front moves the logical and the physical start back by one
                    // together; moving one alone would shift the mapping of the blocks already in
                    // the extent.
                    x.firstBlock = uint32_t(b);
                    SetPhysical(x, block);
                    SetLength(x, length + 1, unwritten);
                    return Commit(block, physical);
                }
            }
        }
        // Rewrite the neighbours with the new block between them; an extent
        // that holds b loses that block to the new one-block extent.
        std::vector<Extent> runs;
        const uint32_t firstReplaced = hasPred ? e - 1 : e;
        const uint32_t replaced = (hasPred ? 1 : 0) + (hasNext ? 1 : 0);
        auto addSplit = [&](const ExtentLeafRecord& x) {
            bool xUnwritten = false;
            const uint32_t length = LengthOf(x, xUnwritten);
            const uint64_t start = x.firstBlock;
            // Writing block 14 of an unwritten extent 10 to 19 at disk block 100 gives blocks 10
            // to 13 at 100, block 14 at 104 as written, and blocks 15 to 19 at 105. One entry
            // becomes three, so the growth is 2.
            if (b >= start && b < start + length) {
                if (b > start) runs.push_back({start, PhysicalOf(x), uint32_t(b - start), xUnwritten});
                if (b + 1 < start + length)
                    runs.push_back({b + 1, PhysicalOf(x) + (b + 1 - start), uint32_t(start + length - b - 1), xUnwritten});
            } else {
                runs.push_back({start, PhysicalOf(x), length, xUnwritten});
            }
        };
        if (hasPred) addSplit(node.Leaf(e - 1));
        runs.push_back({b, block, 1, unwritten});
        if (hasNext) addSplit(node.Leaf(e));
        // Sorting is needed because a split predecessor adds its tail, which starts at b + 1,
        // before b itself is added.
        std::sort(runs.begin(), runs.end(), [](const Extent& x, const Extent& y) { return x.logical < y.logical; });
        // Cannot go below zero: the predecessor, which starts before b, leaves at least one run,
        // and the new block makes up for a one-block successor that vanishes. In that last case
        // the growth is 0 and even a full leaf will do.
        const uint32_t growth = uint32_t(runs.size()) - replaced;
        if (node.Max() - node.Count() < growth) return false;
        node.Change();
        const uint32_t after = firstReplaced + replaced;
        // The entries behind the replaced ones move first, since the loop below writes over their
        // old places.
        std::memmove(&node.Leaf(after + growth), &node.Leaf(after), size_t(node.Count() - after) * 12);
        for (uint32_t i = 0; i < runs.size(); ++i) {
            ExtentLeafRecord& x = node.Leaf(firstReplaced + i);
            x.firstBlock = uint32_t(runs[i].logical);
            SetPhysical(x, runs[i].physical);
            SetLength(x, runs[i].length, runs[i].unwritten);
        }
        node.Header().entries = uint16_t(node.Count() + growth);
        if (fresh) return Commit(block, physical);
        physical = block;
        return true;
    }

    // Adds one level: the root's entries go to a new block and the root keeps a single index entry
    // for it. The copied header carries the old depth along; its maximum is then raised to what a
    // block can hold.
    void Grow(TreeNode& root) {
        if (root.Depth() > 14) RaiseFileError(WZT_SITE(8), Common::kErrorDiskFull);
        BlockReservation reserved(driver_);
        const uint64_t block = reserved.Reserve(true);
        CacheBlockRef ref = path_.GetLevelBlock(0, block);
        ref.PrepareWrite();
        std::memcpy(ref.Data(), root.base, 12 + size_t(root.Count()) * 12);
        auto& header = *reinterpret_cast<ExtentHeaderRecord*>(ref.Data());
        header.max = uint16_t(NodeMax());
        const uint32_t firstKey = root.Count() > 0 ? root.FirstKey(0) : 0;
        ref.MarkDirty();
        std::memset(root.base + 12, 0, kBlockAreaSize - 12);
        root.Header().depth = uint16_t(root.Depth() + 1);
        // The entry takes over the first key of the moved node, so that it covers the same range
        // as before.
        root.Header().entries = 1;
        root.Index(0).firstBlock = firstKey;
        root.Index(0).childLo = uint32_t(block);
        root.Index(0).childHi = uint16_t(block >> 32);
        reserved.Commit();
        ++count_;
    }

    // The node passed in must have a free slot. It splits the child on the way to b, enters the
    // new sibling and goes on in the half that covers b, which now has room itself, until the leaf
    // is reached.
    void SplitInsert(TreeNode& node, uint64_t b, bool unwritten, uint64_t& physical) {
        if (node.Depth() == 0) {
            if (!InsertInLeaf(node, b, unwritten, physical)) TreeCorrupt(WZT_SITE(9));
            return;
        }
        const uint32_t i = ChildIndexFor(node, SearchKey(b));
        TreeNode child = Child(node, i);
        if (child.Depth() + 1 != node.Depth() || child.Count() < 2) TreeCorrupt(WZT_SITE(10));
        BlockReservation reserved(driver_);
        const uint64_t block = reserved.Reserve(true);
        TreeNode fresh;
        fresh.ref = driver_.GetBlock(block);
        fresh.base = fresh.ref.Data();
        fresh.level = child.level;
        fresh.Change();
        // Appending past the child's last key starts a new node beside it,
        // as the kernel does, so that nodes filled in order stay full;
        // otherwise the upper half moves.
        const bool append = b > child.FirstKey(child.Count() - 1);
        // An appended leaf starts empty and takes b as its key. An index node may not be empty, so
        // there the last entry moves along and gives the descent a child to follow. Otherwise a
        // child with 340 entries gives up 170.
        const uint32_t moved = append ? (child.Depth() == 0 ? 0 : 1) : child.Count() / 2;
        const uint32_t kept = child.Count() - moved;
        ExtentHeaderRecord& header = fresh.Header();
        header.magic = kExtentMagic;
        header.entries = uint16_t(moved);
        header.max = uint16_t(NodeMax());
        header.depth = uint16_t(child.Depth());
        header.generation = 0;
        std::memcpy(fresh.base + 12, child.base + 12 + size_t(kept) * 12, size_t(moved) * 12);
        child.Change();
        std::memset(child.base + 12 + size_t(kept) * 12, 0, size_t(moved) * 12);
        child.Header().entries = uint16_t(kept);
        node.Change();
        // Opens the slot right behind the child's own entry, which keeps the keys in ascending
        // order because the sibling's key lies above those the child retains.
        std::memmove(&node.Index(i + 2), &node.Index(i + 1), size_t(node.Count() - i - 1) * 12);
        const uint32_t freshKey = moved ? fresh.FirstKey(0) : uint32_t(b);
        ExtentIndexRecord& entry = node.Index(i + 1);
        entry.firstBlock = freshKey;
        entry.childLo = uint32_t(block);
        entry.childHi = uint16_t(block >> 32);
        entry.unused = 0;
        node.Header().entries = uint16_t(node.Count() + 1);
        reserved.Commit();
        ++count_;
        // A sibling that was started empty has b itself as its key, so an appended block goes
        // there and not into the full child.
        if (b < freshKey) {
            SplitInsert(child, b, unwritten, physical);
        } else {
            SplitInsert(fresh, b, unwritten, physical);
        }
        child.Done();
        fresh.Done();
    }

    bool Commit(uint64_t block, uint64_t& physical) {
        // Counts the block and commits the reservation if the block came from it. Callers get here
        // after the extent that holds the block has been written into the leaf.
        if (reservation_ && reservation_->Holds() && reservation_->Block() == block) {
            reservation_->Commit();
            ++count_;
        }
        physical = block;
        return true;
    }

    // ---- removal ----------------------------------------------------------------------
    void Remove(TreeNode& node, uint64_t s, uint64_t e, BlockRunList& runs) {
        // Removes blocks s up to but not including e, children before their parent's entry. Disk
        // blocks are merely collected in runs here; FreeRange hands them on after the whole tree
        // has been changed.
        if (node.Depth() > 0) {
            uint32_t i = ChildIndexFor(node, SearchKey(s));
            const uint32_t endKey = SearchKey(e);
            while (i < node.Count() && node.FirstKey(i) < endKey) {
                TreeNode child = Child(node, i);
                Remove(child, s, e, runs);
                child.Done();
                if (child.Count() == 0) {
                    // An emptied child gives its own block to the runs as well. The block number
                    // is read before the entries close up over it, and i stays put because the
                    // next entry has moved into its place.
                    const uint64_t block = ChildOf(node.Index(i));
                    child.ref.Reset();
                    node.Change();
                    std::memmove(&node.Index(i), &node.Index(i + 1), size_t(node.Count() - i - 1) * 12);
                    std::memset(&node.Index(node.Count() - 1), 0, 12);
                    node.Header().entries = uint16_t(node.Count() - 1);
                    runs.Add(Extent{block, block, 1, false});
                } else {
                    ++i;
                }
            }
            // An index node without entries would fail ValidateHeader, so it turns into an empty
            // leaf. For the root this is the valid form of a file with no blocks.
            if (node.Count() == 0) {
                node.Change();
                node.Header().depth = 0;
            }
            return;
        }
        uint32_t i = FirstAtOrAfter(node, SearchKey(s));
        // The extent before the first one at or after s may reach into the range, so the walk
        // starts there; if it does not, the overlap test steps over it.
        if (i > 0) --i;
        while (i < node.Count()) {
            ExtentLeafRecord& x = node.Leaf(i);
            bool xUnwritten = false;
            const uint32_t length = LengthOf(x, xUnwritten);
            const uint64_t start = x.firstBlock;
            const uint64_t end = start + length;
            if (start >= e) break;
            const uint64_t midStart = std::max(start, s);
            const uint64_t midEnd = std::min(end, e);
            if (midStart >= midEnd) {
                ++i;
                continue;
            }
            const bool before = midStart > start;
            const bool after = end > midEnd;
            if (before && after) {
                // A hole punched inside one extent needs a second entry; with
                // no room the extent is left whole and nothing is freed.
                if (node.Count() == node.Max()) {
                    ++i;
                    continue;
                }
                // Removing blocks 3 to 5 from an extent 0 to 9 at disk block 100 leaves blocks 0
                // to 2 at 100 and a new entry for 6 to 9 at 106, and frees 3 blocks from 103. The
                // shift duplicates entry i, and the copy becomes the tail.
                node.Change();
                std::memmove(&node.Leaf(i + 1), &node.Leaf(i), size_t(node.Count() - i) * 12);
                node.Header().entries = uint16_t(node.Count() + 1);
                ExtentLeafRecord& tail = node.Leaf(i + 1);
                tail.firstBlock = uint32_t(midEnd);
                SetPhysical(tail, PhysicalOf(node.Leaf(i)) + (midEnd - start));
                SetLength(tail, uint32_t(end - midEnd), xUnwritten);
                SetLength(node.Leaf(i), uint32_t(midStart - start), xUnwritten);
                runs.Add(Extent{PhysicalOf(node.Leaf(i)) + (midStart - start), PhysicalOf(node.Leaf(i)) + (midStart - start),
                                uint32_t(midEnd - midStart), false});
                i += 2;
                continue;
            }
            const uint64_t physical = PhysicalOf(x) + (midStart - start);
            runs.Add(Extent{physical, physical, uint32_t(midEnd - midStart), false});
            node.Change();
            if (before) {
                SetLength(x, uint32_t(midStart - start), xUnwritten);
                ++i;
            } else if (after) {
                // Cutting blocks 10 to 14 off an extent 10 to 19 at disk block 200 leaves 15 to 19
                // at 205. The parent's key stays at the old, lower value, which still leads
                // searches to this leaf.
                SetPhysical(x, PhysicalOf(x) + (midEnd - start));
                x.firstBlock = uint32_t(midEnd);
                SetLength(x, uint32_t(end - midEnd), xUnwritten);
                ++i;
            } else {
                // The extent is gone entirely. The next one slides into its place, so i does not
                // advance.
                std::memmove(&node.Leaf(i), &node.Leaf(i + 1), size_t(node.Count() - i - 1) * 12);
                std::memset(&node.Leaf(node.Count() - 1), 0, 12);
                node.Header().entries = uint16_t(node.Count() - 1);
            }
        }
    }

    uint32_t count_ = 0;
    std::unique_ptr<BlockReservation> reservation_;

private:
    ExtfsDriver& driver_;
    BlockPathCache& path_;
};

}  // namespace

// Leaves a valid empty tree: a leaf of depth 0 that lives in the inode area, with no blocks of its
// own.
void ExtentsLocationProcessor::InitBlockArea(uint8_t* area) {
    std::memset(area, 0, kBlockAreaSize);
    auto& header = *reinterpret_cast<ExtentHeaderRecord*>(area);
    header.magic = kExtentMagic;
    header.entries = 0;
    header.max = kRootExtentSlots;
    header.depth = 0;
}

uint64_t ExtentsLocationProcessor::GetFirstBlock(const uint8_t* area) {
    ValidateHeader(area, kBlockAreaSize);
    const auto& header = *reinterpret_cast<const ExtentHeaderRecord*>(area);
    // Returns 0 for an empty tree. With index levels present, the result is the block of the first
    // child node, not of file data.
    if (header.entries == 0) return 0;
    if (header.depth > 0) return ChildOf(*reinterpret_cast<const ExtentIndexRecord*>(area + 12));
    return PhysicalOf(*reinterpret_cast<const ExtentLeafRecord*>(area + 12));
}

uint64_t ExtentsLocationProcessor::MapBlock(const uint8_t* area, uint64_t b, uint64_t& run, bool& unwritten,
                                            BlockPathCache& path) {
    // Works on a copy because TreeNode needs a writable pointer while the area is const; the
    // lookup itself changes nothing.
    uint8_t copy[kBlockAreaSize];
    std::memcpy(copy, area, kBlockAreaSize);
    TreeEditor editor(driver_, path);
    TreeNode node = editor.Root(copy);
    const uint32_t key = SearchKey(b);
    // The first logical block past the subtree being searched: a hole at
    // the end of a leaf reaches up to it.
    uint64_t limit = kKeyLimit;
    while (node.Depth() > 0) {
        const uint32_t i = ChildIndexFor(node, key);
        if (i + 1 < node.Count()) limit = std::min<uint64_t>(limit, node.FirstKey(i + 1));
        node = editor.Child(node, i);
    }
    unwritten = false;
    const uint32_t e = FirstAtOrAfter(node, key);
    for (uint32_t k = e > 0 ? e - 1 : e; k <= e && k < node.Count(); ++k) {
        const ExtentLeafRecord& x = node.Leaf(k);
        bool xUnwritten = false;
        const uint32_t length = LengthOf(x, xUnwritten);
        if (b >= x.firstBlock && b < uint64_t(x.firstBlock) + length) {
            unwritten = xUnwritten;
            run = length - (b - x.firstBlock);
            return PhysicalOf(x) + (b - x.firstBlock);
        }
    }
    // For a hole, the run reaches to the next extent or, behind the leaf's last one, to the next
    // key seen higher up. With one extent 0 to 9 in the leaf and a next index key of 100, block 20
    // gives a run of 80.
    const uint64_t next = e < node.Count() ? uint64_t(node.FirstKey(e)) : limit;
    // A block at or past the key limit has nothing ahead of it, so the run falls back to 1 and a
    // caller that steps by it still advances.
    run = next > b ? next - b : 1;
    return kNoBlock;
}

uint64_t ExtentsLocationProcessor::AllocateBlock(uint8_t* area, uint64_t b, uint32_t& count, bool unwritten,
                                                 BlockPathCache& path) {
    TreeEditor editor(driver_, path);
    TreeNode root = editor.Root(area);
    uint64_t physical = kNoBlock;
    if (!editor.Insert(root, b, unwritten, physical) || physical == kNoBlock) TreeCorrupt(WZT_SITE(11));
    // Counts the blocks this call took, tree nodes included. It is 0 when b was already mapped and
    // no node had to be added, even if its state changed.
    count = editor.count_;
    return physical;
}

uint64_t ExtentsLocationProcessor::FreeRange(uint8_t* area, uint64_t first, uint64_t count, BlockPathCache& path) {
    if (count == 0) return 0;
    TreeEditor editor(driver_, path);
    TreeNode root = editor.Root(area);
    BlockRunList runs;
    editor.Remove(root, first, first + count, runs);
    // A single child that fits into the inode moves up into it, so that a
    // shrunken file keeps no deeper tree than it needs.
    while (root.Depth() > 0 && root.Count() == 1) {
        TreeNode child = editor.Child(root, 0);
        // The child's depth is copied with its entries, so an index node can move up as well as a
        // leaf, and the loop tries again on the new root. The root's own maximum stays, as it
        // describes the inode area.
        if (child.Count() > kRootExtentSlots) break;
        const uint64_t block = ChildOf(root.Index(0));
        const uint16_t depth = uint16_t(child.Depth());
        const uint16_t entries = uint16_t(child.Count());
        std::memcpy(area + 12, child.base + 12, size_t(entries) * 12);
        std::memset(area + 12 + size_t(entries) * 12, 0, size_t(kRootExtentSlots - entries) * 12);
        root.Header().entries = entries;
        root.Header().depth = depth;
        child.ref.Reset();
        runs.Add(Extent{block, block, 1, false});
    }
    // Comes last, when no entry of the tree leads to these blocks any more. The total returned
    // covers the freed tree nodes as well as the data blocks.
    FreeRuns(runs, path);
    return runs.GetTotal();
}

}  // namespace FsDriver::extfs
