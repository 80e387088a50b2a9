// Walks an old extent tree depth first and feeds its leaf entries, block by block, into a cache
// that holds one open page per level. RebuildFileXtree checks and remaps the blocks and joins
// neighbours; when the open leaf is full or the old tree ends, FlushXtreePageCache closes it and
// enters it in the level above, going up as long as pages fill. A counting walk tallies the pages
// needed and a writing walk spends that tally, so both must take the same path. The cache must be
// clear before a tree starts and holds the new root afterwards.
#define WZT_SOURCE_ID 0x00F70307
// The extent trees a JFS resize builds anew: a regular file's mapped blocks
// remapped and laid into fresh leaf entries, at their own file offsets, and
// the pages of the new tree closed level by level.
#include <cstring>

#include "resizer/error.h"
#include "resizer/jfs/jfs.h"
#include "resizer/jfs/jfs_layout.h"

namespace resizer {

namespace {

[[noreturn]] void XtreeBitmapCorrupted() { RESIZER_THROW(1, kErrBlockBitmapCorrupted, "Block bitmap corrupted"); }
[[noreturn]] void XtreeInodeCorrupted() { RESIZER_THROW(2, kErrInodeCorrupted, "I-node corrupted"); }

constexpr uint64_t kNoPage = 0xFFFFFFFFFFull;   // 40 bits: no kept page
constexpr uint32_t kLevelEntries = jfs::kXtreePageSlots - jfs::kXtreeFirstEntry;   // 254
// The length field has 24 bits; a longer run must go on in a second entry.
constexpr uint32_t kMaxXadLength = 0xFFFFFF;

jfs::XtreeHeader XtreeHeaderAt(const uint8_t* page) {
    jfs::XtreeHeader h;
    std::memcpy(&h, page, sizeof h);
    return h;
}
void PutHeader(uint8_t* page, const jfs::XtreeHeader& h) { std::memcpy(page, &h, sizeof h); }
jfs::Xad XadAt(const uint8_t* page, uint32_t slot) {
    jfs::Xad x;
    std::memcpy(&x, page + size_t(slot) * jfs::kXadBytes, sizeof x);
    return x;
}
// A file offset is 40 bits wide and is stored split: 0x123456789 becomes offsetHigh 0x01 and
// offsetLow 0x23456789.
void PutXad(uint8_t* page, uint32_t slot, uint8_t flags, uint64_t offset, uint32_t length, uint64_t address) {
    jfs::Xad x{};
    x.flags = flags;
    x.offsetHigh = uint8_t(offset >> 32);
    x.offsetLow = uint32_t(offset);
    x.extent.Set(length, address);
    std::memcpy(page + size_t(slot) * jfs::kXadBytes, &x, sizeof x);
}

}  // namespace

// Counts and root level carry over between calls of the walk, so leftovers would mix two trees. A
// header sits behind the page of each level; the page reset in FlushXtreePageCache does not reach
// it.
void jfs::XtreeCache::Clear() {
    std::memset(buffer.Data(), 0, buffer.Size());
    for (uint32_t level = 0; level < kLevels; ++level) {
        counts[level] = 0;
        XtreeHeader kept{};
        kept.self.Set(0, kNoPage);
        PutHeader(Page(level) + kPageBytes, kept);
    }
    rootLevel = 0;
    rootSlots = kXtreeRootSlots;
    blockCounter = 0;
}

// depth is the number of levels still expected below this page. Leaves must sit at 0 and internal
// pages above it, so a damaged tree whose pages point back at each other cannot recurse for ever.
void JFSProcessor::RebuildFileXtree(uint8_t* page, jfs::XtreeCache& cache, uint32_t depth, bool counting) {
    jfs::XtreeHeader header = XtreeHeaderAt(page);
    const bool root = header.flags & jfs::kNodeRoot;
    // Zero makes a root that is itself a leaf count as the last leaf below.
    if (root) header.next = 0;
    const uint32_t slots = root ? jfs::kXtreeRootSlots : jfs::kXtreePageSlots;
    const uint32_t next = header.nextIndex.Get();
    // nextIndex is one past the last used slot, and equals kXtreeFirstEntry on an empty page. The
    // bound keeps the loops below inside the page.
    if (next < jfs::kXtreeFirstEntry || next > slots) XtreeInodeCorrupted();
    // The new root keeps the old one's size: the slots beyond it may hold
    // the inode's inline attributes.
    if (root) {
        const uint32_t maxEntries = header.maxEntries.Get();
        if (maxEntries <= jfs::kXtreeFirstEntry || maxEntries > jfs::kXtreeRootSlots || next > maxEntries)
            XtreeInodeCorrupted();
        cache.rootSlots = maxEntries;
    }
    if (header.flags & jfs::kNodeLeaf) {
        if (depth != 0) XtreeInodeCorrupted();
        uint8_t* leaf = cache.Page(0);
        for (uint32_t i = jfs::kXtreeFirstEntry; i < next; ++i) {
            const jfs::Xad xad = XadAt(page, i);
            const uint64_t address = xad.extent.Address();
            const uint32_t length = xad.extent.Length();
            // Tested in 64 bits, before the address is narrowed to 32 bits and used as a bitmap
            // index.
            if (address + length > blockCount) XtreeBitmapCorrupted();
            for (uint32_t k = 0; k < length; ++k) {
                const uint32_t b = uint32_t(address) + k;
                // A data block must be set in BlockBitmap and clear in BlockBitmap2; for the
                // tree's own pages, further down, it is the reverse.
                if (!BlockBitmap.Test(b) || BlockBitmap2.Test(b)) XtreeBitmapCorrupted();
            }
            for (uint32_t k = 0; k < length; ++k) {
                // Remapping may tear a run apart: three blocks at file offset 10, moved to 100,
                // 101 and 500, become an entry of length 2 at offset 10 and one of length 1 at
                // offset 12.
                const uint32_t moved = RemapBlock(uint32_t(address) + k);
                if (!counting) {
                    // A bit already set means the target block has been given out before.
                    if (target->BlockBitmap.Test(moved)) XtreeBitmapCorrupted();
                    target->BlockBitmap.Set(moved, true);
                }
                // The block keeps its file offset: an entry grows only when
                // both its address and its offset run on.
                const uint64_t offset = xad.Offset() + k;
                uint16_t& count = cache.counts[0];
                if (count != 0) {
                    // Entries start at slot 2, so the last of count entries is in slot count + 1.
                    const jfs::Xad current = XadAt(leaf, count + 1);
                    const uint32_t currentLength = current.extent.Length();
                    if (current.extent.Address() + currentLength == moved &&
                        current.Offset() + currentLength == offset && currentLength < kMaxXadLength) {
                        PutXad(leaf, count + 1, current.flags, current.Offset(), currentLength + 1,
                               current.extent.Address());
                        continue;
                    }
                    // The flush sets counts[0] back to 0, so the entry put below opens a fresh
                    // leaf.
                    if (count == kLevelEntries) FlushXtreePageCache(cache, cache.rootSlots, 0, false, counting);
                }
                PutXad(leaf, cache.counts[0] + jfs::kXtreeFirstEntry, xad.flags, offset, 1, moved);
                ++cache.counts[0];
            }
        }
        // After other leaves the open page stays in the cache, to be filled from the next one.
        if (header.next.Get() == 0) FlushXtreePageCache(cache, cache.rootSlots, 0, true, counting);
        return;
    }
    if (!(header.flags & jfs::kNodeInternal) || depth == 0) XtreeInodeCorrupted();
    SectorBuffer child(jfs::kPageBytes, 4096);
    for (uint32_t i = jfs::kXtreeFirstEntry; i < next; ++i) {
        const jfs::Xad xad = XadAt(page, i);
        const uint64_t address = xad.extent.Address();
        if (xad.extent.Length() != blocksPerPage) XtreeInodeCorrupted();
        if (address + blocksPerPage > blockCount) XtreeBitmapCorrupted();
        for (uint32_t k = 0; k < blocksPerPage; ++k) {
            const uint32_t b = uint32_t(address) + k;
            if (BlockBitmap.Test(b) || !BlockBitmap2.Test(b)) XtreeBitmapCorrupted();
        }
        ReadMetaBlocks(address, blocksPerPage, child.Data());
        // Listed only once its content is in child, since a flush deeper in the walk may already
        // hand this page out.
        freedXtreePages.push_back(uint32_t(address));
        RebuildFileXtree(child.Data(), cache, depth - 1, counting);
    }
}

// Closes pages from level upwards until one has room left or the root is reached. The root is not
// written here but stays in cache.Page(cache.rootLevel). With 18 root slots, 300 entries give a
// leaf of 254, a last leaf of 46 and a root of two entries.
void JFSProcessor::FlushXtreePageCache(jfs::XtreeCache& cache, uint32_t rootSlots, uint32_t level, bool last,
                                       bool counting) {
    for (uint32_t a = level; a < jfs::XtreeCache::kLevels; ++a) {
        if (a < cache.rootLevel && cache.counts[a] == 0) continue;
        uint8_t* page = cache.Page(a);
        jfs::XtreeHeader header = XtreeHeaderAt(page);
        header.flags = a == 0 ? 0x82 : 0x84;
        header.nextIndex = uint16_t(cache.counts[a] + jfs::kXtreeFirstEntry);
        header.maxEntries = uint16_t(a == cache.rootLevel ? rootSlots : jfs::kXtreePageSlots);
        if (a == 0) {
            if (cache.counts[0] == 0)
                RESIZER_INTERNAL(3, "invalid base level xad count in FlushXtreePageCache");
            uint64_t end = 0;
            for (uint32_t i = 0; i < cache.counts[0]; ++i) {
                const jfs::Xad xad = XadAt(page, i + jfs::kXtreeFirstEntry);
                // Holes between entries are kept; entries never run back.
                if (i != 0 && xad.Offset() < end) RESIZER_INTERNAL(4, "corrupt xad sequence in FlushXtreePageCache");
                end = xad.Offset() + xad.extent.Length();
                cache.blockCounter += xad.extent.Length();
            }
        }
        if (a == cache.rootLevel) {
            if (cache.counts[a] == 0) RESIZER_INTERNAL(5, "invalid root level xad count in FlushXtreePageCache");
            // With 18 root slots, 16 entries still fit (16 + 2); a 17th forces the split.
            if (rootSlots >= uint32_t(cache.counts[a]) + jfs::kXtreeFirstEntry) {
                header.flags |= jfs::kNodeRoot;
                PutHeader(page, header);
                return;
            }
            // The root splits: a new top level above this page.
            if (++cache.rootLevel >= jfs::XtreeCache::kLevels)
                RESIZER_INTERNAL(6, "root level exeeds maximum in FlushXtreePageCache");
            jfs::XtreeHeader top = header;
            top.flags |= jfs::kNodeRoot;
            // Announces the one entry that this page gets above it once written; the header is
            // derived from counts again when the loop reaches that level.
            top.nextIndex = 3;
            PutHeader(cache.Page(cache.rootLevel), top);
            header.maxEntries = uint16_t(jfs::kXtreePageSlots);
        }
        // A page split off the root early, say with 17 entries, is not full at 256 slots and stays
        // open for more unless the tree ends.
        if (header.nextIndex.Get() != header.maxEntries.Get() && !last) {
            PutHeader(page, header);
            return;
        }
        uint32_t block;
        if (!freedXtreePages.empty()) {
            // A page the old tree no longer uses, handed out once; counted
            // among the pages written, not among those to find room for.
            if (counting) {
                ++xtreePages;
                // One that cannot stay needs a free run of its own.
                if (!IsRemappedExtent(freedXtreePages.back(), blocksPerPage)) ++pageBudget;
                // No place is chosen while counting; the 0 merely fills the entry above.
                block = 0;
            } else {
                block = RemapPage(freedXtreePages.back());
            }
            freedXtreePages.pop_back();
        } else if (counting) {
            ++xtreePages;
            ++pageBudget;
            block = 0;
        } else {
            if (pageBudget == 0) RESIZER_INTERNAL(7, "invalid calculated reference page count");
            --pageBudget;
            block = FindFreeRun(newPageFloor, blocksPerPage, pageBudget);
            if (block == kNone32) RESIZER_INTERNAL(8, "invalid calculated reference page count");
        }
        // Read before the page is wiped: the entry above carries the file offset at which this
        // page begins.
        const uint64_t firstOffset = XadAt(page, jfs::kXtreeFirstEntry).Offset();
        if (!counting) {
            for (uint32_t k = 0; k < blocksPerPage; ++k) {
                if (target->BlockBitmap.Test(block + k)) XtreeBitmapCorrupted();
                target->BlockBitmap.Set(block + k, true);
            }
            header.self.Set(blocksPerPage, block);
            header.previous = 0;
            header.next = 0;
            PutHeader(page, header);
            std::vector<uint32_t> blocks(blocksPerPage);
            for (uint32_t k = 0; k < blocksPerPage; ++k) blocks[k] = block + k;
            target->WriteBlocks(blocks.data(), blocksPerPage, page);
        }
        cache.blockCounter += blocksPerPage;
        // The page is out; the level starts a fresh one.
        std::memset(page, 0, jfs::kPageBytes);
        cache.counts[a] = 0;
        const uint32_t above = a + 1;
        if (above >= jfs::XtreeCache::kLevels) RESIZER_INTERNAL(9, "root level exeeds maximum in FlushXtreePageCache");
        // There is room for this entry, because the next round writes out the level above as soon
        // as it is full.
        PutXad(cache.Page(above), cache.counts[above] + jfs::kXtreeFirstEntry, 0, firstOffset, blocksPerPage, block);
        ++cache.counts[above];
    }
}

}  // namespace resizer
