// Holds every block and inode the trees reach to the volume's own maps, raising an error at a
// mismatch it cannot settle and correcting some inode counts instead. CheckControlStructures
// drives it: it marks the fixed area, has ReadInodeMap find the inode extents, then sends each
// used inode through CheckInode, which walks its extent and directory trees. The walks share
// BlockBitmap, BlockBitmap2 and the counters; each extent is tested against usedPair before it is
// marked, so a block claimed twice is refused. The inode map must therefore be read before any
// inode, and the totals and the on-disk block map are compared only after the last one.
#define WZT_SOURCE_ID 0x00F70302
// The JFS full check: the block map and the fileset inode map as read from
// disk, every allocated inode and the trees it reaches, and the accounting
// that holds them to each other.
#include <algorithm>
#include <cstring>

#include "resizer/jfs/jfs.h"
#include "resizer/jfs/jfs_layout.h"

namespace resizer {

namespace {

// These helpers are marked [[noreturn]] so that a check can end in a plain call: code after it may
// rely on the condition that was tested, and no return value is needed on the failing path.
[[noreturn]] void JfsBlockBitmapCorrupted() { RESIZER_THROW(1, kErrBlockBitmapCorrupted, "Block bitmap corrupted"); }
[[noreturn]] void JfsInodeBitmapCorrupted() { RESIZER_THROW(2, kErrInodeBitmapCorrupted, "I-node bitmap corrupted"); }
[[noreturn]] void JfsInodeCorrupted() { RESIZER_THROW(3, kErrInodeCorrupted, "I-node corrupted"); }
[[noreturn]] void JfsDirectoryCorrupted() { RESIZER_THROW(4, kErrDirectoryCorrupted, "Directory corrupted"); }

// Copies the record out, so the source needs no alignment and the copy stays valid when a walk
// reads another page into the same buffer. The caller must have sizeof(Record) bytes behind the
// pointer.
template <typename Record>
Record JfsRecord(const uint8_t* data) {
    Record record;
    std::memcpy(&record, data, sizeof record);
    return record;
}

uint32_t PopCount32(uint32_t v) {
    uint32_t n = 0;
    // Each v &= v - 1 clears the lowest set bit, so the loop runs once per set bit: 1011 becomes
    // 1010, 1000, 0 and gives 3.
    for (; v; v &= v - 1) ++n;
    return n;
}

// The aggregate inodes that describe metadata files (the block map, the
// fileset inode map) carry these marks.
bool IsMetaFileInode(const jfs::Inode& inode) {
    const uint8_t rootFlags = inode.root[offsetof(jfs::XtreeHeader, flags)];
    return (inode.mode & jfs::kModeMetaFile) == jfs::kModeMetaFile && inode.fileset == jfs::kAggregateFileset &&
           inode.linkCount == 1 && inode.generation == 1 && (rootFlags & jfs::kNodeRoot);
}

// Points into the node instead of copying, so the result is good only while the node's buffer is
// unchanged. The index counts from the start of the node, header included, which is why the loops
// begin at kXtreeFirstEntry.
const jfs::Xad* XtreeEntry(const uint8_t* node, uint32_t index) {
    return reinterpret_cast<const jfs::Xad*>(node + size_t(index) * jfs::kXadBytes);
}

// The next free entry index of an xtree node, refused beyond its slots.
uint32_t XtreeNextIndex(const uint8_t* node, uint32_t slots) {
    // Only the upper bound is refused. A value at or below kXtreeFirstEntry passes and leaves the
    // callers' entry loops with nothing to do.
    const uint32_t next = JfsRecord<jfs::XtreeHeader>(node).nextIndex;
    if (next > slots) JfsInodeCorrupted();
    return next;
}

bool IsDtreePageBytes(uint64_t bytes) { return bytes == 512 || bytes == 1024 || bytes == 2048 || bytes == 4096; }

}  // namespace

// One set of buffers serves the whole check. A walk at level n reads its child into pages[n - 1],
// so the parents stay intact while their remaining entries are visited; pages[4] takes the
// directory index pages. The extent buffer holds the 32 inodes being checked and must not be
// reused by the walks.
struct JFSProcessor::CheckBuffers {
    SectorBuffer extent;
    SectorBuffer pages[5];
};

void JFSProcessor::ReadMetaSectors(uint64_t sector, uint32_t count, uint8_t* buffer) {
    ReadSectors(sector, count, buffer);
    if (replayedPages.empty()) return;
    const uint64_t end = sector + count;
    const uint64_t firstBlock = sector / sectorsPerBlock;
    // The search starts one page early because a replayed page that begins before the requested
    // sectors can still reach into them. With 512-byte sectors and 1024-byte blocks, a read of 8
    // sectors from sector 20 begins at block 10, so the search starts at key 6 and finds the page
    // at block 8, which covers sectors 16 to 23.
    auto it = replayedPages.lower_bound(uint32_t(firstBlock >= blocksPerPage ? firstBlock - blocksPerPage : 0));
    for (; it != replayedPages.end() && uint64_t(it->first) * sectorsPerBlock < end; ++it) {
        const uint64_t from = uint64_t(it->first) * sectorsPerBlock;
        // Clips the page to the request. In that example begin is 20 and stop is 24, so four
        // sectors are copied from sector offset 4 of the page to the start of the buffer.
        const uint64_t begin = std::max(from, sector), stop = std::min(from + pageSectors, end);
        if (begin >= stop) continue;
        std::memcpy(buffer + (begin - sector) * sectorSize, it->second.data() + (begin - from) * sectorSize,
                    size_t(stop - begin) * sectorSize);
    }
}

void JFSProcessor::ReadPage(uint64_t block, uint8_t* page) {
    ReadMetaSectors(block * sectorsPerBlock, pageSectors, page);
}

const uint8_t* JFSProcessor::ReadAggregatePage(uint64_t byte, uint8_t* page) {
    // On sectors larger than the record's alignment the page starts at the
    // record's sector.
    ReadMetaSectors(byte / sectorSize, pageSectors, page);
    // The buffer holds one page, read from the record's sector and not from a page boundary. With
    // 4096-byte sectors, byte 5120 reads from sector 1 and the record starts 1024 bytes into the
    // buffer; with 512-byte sectors a 512-byte-aligned record starts at offset 0.
    return page + byte % sectorSize;
}

void JFSProcessor::ReadMetaBlocks(uint64_t block, uint32_t count, uint8_t* buffer) {
    ReadMetaSectors(block * sectorsPerBlock, count * sectorsPerBlock, buffer);
}

bool JFSProcessor::OverlapsUsed(uint64_t address, uint32_t length) const {
    // An extent that runs past the aggregate counts as overlapping, so the walks need no range
    // test of their own. The test comes before the casts below, which would otherwise cut a large
    // address down to 32 bits.
    if (address + length > blockCount) return true;
    return length != 0 && usedPair.CountInRange(uint32_t(address), uint32_t(address + length)) != 0;
}

void JFSProcessor::MarkExtent(Bitmap& bitmap, uint64_t address, uint32_t length) {
    // The bound is the bitmap's own size, which for BlockBitmap goes beyond blockCount by the fsck
    // and journal lengths. An empty extent inside the bounds marks nothing.
    if (address + length > bitmap.Bits()) JfsBlockBitmapCorrupted();
    if (length) bitmap.SetRange(uint32_t(address), uint32_t(address + length), true);
}

// Overwrites freeBlocks as a side effect, so a caller that has its own count must save it first.
// The map pages are read as one contiguous run from kBlockMapByte; the map inode's extent tree is
// not followed.
void JFSProcessor::ReadDiskBlockMap(Bitmap& blocks) {
    SectorBuffer page(jfs::kPageBytes, sectorSize);
    const jfs::Inode inode = JfsRecord<jfs::Inode>(
        ReadAggregatePage(jfs::kAggregateInodeTableByte + jfs::kBlockMapInode * jfs::kInodeBytes, page.Data()));
    if (!IsMetaFileInode(inode)) RESIZER_INTERNAL(5, "invalid bitmap inode");
    const uint64_t mapPages = inode.allocatedBlocks.Get() / blocksPerPage;
    // The map file holds at least the pages its block count needs and no
    // more than the partition has room for.
    const uint64_t roomPages = (fsSectors - jfs::kBlockMapByte / sectorSize) / pageSectors;
    if (mapPages < jfs::BlockMapPages(blockCount) || mapPages > roomPages) JfsBlockBitmapCorrupted();
    // The extra length leaves room for the journal range marked at the end, while the dmap bits
    // are taken only below blockCount.
    blocks.Resize(uint32_t(uint64_t(blockCount) + fsckLength + journalLength));
    const uint32_t limit = std::min(blockCount, blocks.Bits());
    uint64_t total = 0;
    for (uint64_t p = 2; p + 2 <= mapPages; ++p) {
        // Dmap pages share the file with the summary pages above them, which carry no block bits
        // and are skipped.
        if (!jfs::IsDmapPage(p)) continue;
        ReadMetaSectors((jfs::kBlockMapByte + p * jfs::kPageBytes) / sectorSize, pageSectors, page.Data());
        const jfs::Dmap dmap = JfsRecord<jfs::Dmap>(page.Data());
        const uint64_t first = dmap.firstBlock;
        const uint32_t covered = dmap.blockCount;
        if (first % jfs::kBlocksPerDmap != 0 || covered > jfs::kBlocksPerDmap) JfsBlockBitmapCorrupted();
        if (first >= limit) continue;
        const uint32_t end = uint32_t(std::min<uint64_t>(first + covered, limit));
        uint8_t bytes[4];
        for (uint32_t w = 0; first + uint64_t(w) * 32 < end; ++w) {
            // After the conversion, block b of the word is bit b % 8 of byte b / 8: block 13 of a
            // word is bit 5 of byte 1.
            jfs::MapWordToBytes(dmap.workingMap[w], bytes);
            for (uint32_t b = 0; b < 32; ++b) {
                const uint64_t at = first + uint64_t(w) * 32 + b;
                if (at >= end) break;
                if (bytes[b / 8] & (1u << (b % 8))) blocks.Set(uint32_t(at), true);
            }
        }
        const uint32_t counted = CountBits(blocks.Data(), uint32_t(first),
                                           uint32_t(std::min<uint64_t>(first + covered, blocks.Bits())));
        // Each dmap must agree with itself: one that covers 8192 blocks and has 3000 of them set
        // must record 5192 free.
        if (uint64_t(dmap.freeCount) + counted != covered) JfsBlockBitmapCorrupted();
        total += counted;
    }
    // The free count is settled before the journal is marked below, so the journal range does not
    // lower it.
    freeBlocks = uint32_t(blockCount - std::min<uint64_t>(total, blockCount));
    if (journalLength) blocks.SetRange(journalStart, journalStart + journalLength, true);
}

// The sign of counter chooses the job. Below zero, the leaves' pages are appended to inodeMapPages
// and, with mark, their blocks are marked; from zero on, counter is the position in that list
// which the next leaf page must match. The second pass leaves the leaf blocks unmarked, since both
// copies name the same ones and a second claim would be refused.
void JFSProcessor::WalkInodeMapXtree(uint8_t* node, int64_t& counter, bool mark, uint32_t depth) {
    const jfs::XtreeHeader header = JfsRecord<jfs::XtreeHeader>(node);
    const bool isRoot = header.flags & jfs::kNodeRoot;
    const uint32_t next = XtreeNextIndex(node, isRoot ? jfs::kXtreeRootSlots : jfs::kXtreePageSlots);
    if (header.flags & jfs::kNodeLeaf) {
        for (uint32_t e = jfs::kXtreeFirstEntry; e < next; ++e) {
            const jfs::Pxd extent = XtreeEntry(node, e)->extent;
            const uint32_t length = extent.Length();
            const uint64_t address = extent.Address();
            if (length % blocksPerPage != 0) JfsInodeCorrupted();
            if (counter < 0) {
                if (mark) {
                    if (OverlapsUsed(address, length)) JfsBlockBitmapCorrupted();
                    MarkExtent(BlockBitmap, address, length);
                }
                // An extent can hold several map pages, each entered by its first block: with four
                // blocks to a page, 12 blocks at 200 give pages 200, 204 and 208.
                for (uint32_t k = 0; k < length / blocksPerPage; ++k) {
                    // The map's size fixed its page count: a longer map is damaged.
                    if (inodeMapPages.size() >= inodeMapExpected) JfsInodeBitmapCorrupted();
                    inodeMapPages.push_back(uint32_t(address + uint64_t(k) * blocksPerPage));
                }
            } else {
                for (uint32_t k = 0; k < length / blocksPerPage; ++k) {
                    if (uint64_t(counter) >= inodeMapPages.size() ||
                        inodeMapPages[size_t(counter)] != uint32_t(address + uint64_t(k) * blocksPerPage))
                        RESIZER_INTERNAL(6, "corrupt second copy of inode map");
                    ++counter;
                }
            }
        }
        return;
    }
    if (!(header.flags & jfs::kNodeInternal)) JfsInodeCorrupted();
    // Bounds the recursion when internal pages lead back to each other, which matters most without
    // mark, as nothing is then recorded about the pages already visited.
    if (depth + 1 >= jfs::kMaxTreeLevels) JfsInodeCorrupted();
    // Each level of the recursion has its own buffer, because the parent's entries are still being
    // read after the call returns.
    SectorBuffer child(jfs::kPageBytes, sectorSize);
    for (uint32_t e = jfs::kXtreeFirstEntry; e < next; ++e) {
        const jfs::Pxd extent = XtreeEntry(node, e)->extent;
        if (extent.Length() != blocksPerPage) JfsInodeCorrupted();
        // The two copies name the same map pages through trees of their own:
        // each copy's internal pages are its own blocks.
        if (mark) {
            // A page the trees reached before closes a loop.
            if (extent.Address() + blocksPerPage <= BlockBitmap2.Bits() &&
                BlockBitmap2.Test(uint32_t(extent.Address())))
                JfsInodeCorrupted();
            if (OverlapsUsed(extent.Address(), blocksPerPage)) JfsBlockBitmapCorrupted();
            MarkExtent(BlockBitmap2, extent.Address(), blocksPerPage);
            ++xtreePages;
        } else if (extent.Address() + blocksPerPage > blockCount) {
            RESIZER_INTERNAL(7, "corrupt second copy of inode map");
        }
        ReadPage(extent.Address(), child.Data());
        WalkInodeMapXtree(child.Data(), counter, mark, depth + 1);
    }
}

void JFSProcessor::LocateInodeMap(bool mark) {
    SectorBuffer page(jfs::kPageBytes, sectorSize);
    // The first copy is an inode of the aggregate inode table; the second lies 8192 bytes before
    // the start of fixedExtentBlock. The first must be walked first, as it fills the page list the
    // second is compared with.
    const uint64_t copies[2] = {jfs::kAggregateInodeTableByte + jfs::kFilesetInodeMapInode * jfs::kInodeBytes,
                                uint64_t(fixedExtentBlock) * BlockBytes() - 8192};
    uint64_t pages = 0;
    for (int copy = 0; copy < 2; ++copy) {
        const jfs::Inode inode = JfsRecord<jfs::Inode>(ReadAggregatePage(copies[copy], page.Data()));
        if (!IsMetaFileInode(inode)) JfsInodeCorrupted();
        if (copy == 0) {
            pages = inode.size.Get() / jfs::kPageBytes;
            // The map needs its control page and at least one IAG page behind it. ReadInodeMap
            // relies on this when it reads page 0 and takes the page count less one as the number
            // of IAGs.
            if (pages < 2) JfsInodeBitmapCorrupted();
            const uint64_t aggregatePages = uint64_t(blockCount) / blocksPerPage + 1;
            // Caps the page count by the size of the aggregate before memory is reserved for it:
            // 1000 blocks of 4096 bytes allow at most 1001 pages.
            if (pages > aggregatePages) JfsInodeBitmapCorrupted();
            inodeMapExpected = size_t(pages);
            inodeMapPages.clear();
            inodeMapPages.reserve(size_t(pages));
        }
        int64_t counter = copy == 0 ? -1 : 0;
        uint8_t root[sizeof inode.root];
        std::memcpy(root, inode.root, sizeof root);
        std::memset(root, 0, 8);
        WalkInodeMapXtree(root, counter, mark, 0);
        const uint64_t found = copy == 0 ? inodeMapPages.size() : uint64_t(counter);
        // Catches a tree that ends early. The walk already refuses a surplus or differing page,
        // but a second copy that matches as far as it goes shows only here, by a counter below the
        // page count.
        if (found != pages) JfsInodeBitmapCorrupted();
    }
}

// Fills usedInodes densely: each allocated extent takes the next 32 bits in inode order and
// unallocated extents take none. InoSrc2Used turns an inode number into that position through
// extentRanks, so the two must keep the same order.
void JFSProcessor::ReadInodeMap() {
    extentByInode.clear();
    inodeByExtent.clear();
    // The pages are located and marked only when the list is still empty; a list already filled is
    // used as it stands.
    if (inodeMapPages.empty()) LocateInodeMap(true);
    SectorBuffer page(jfs::kPageBytes, sectorSize);
    ReadPage(inodeMapPages[0], page.Data());
    const jfs::InodeMapControl control = JfsRecord<jfs::InodeMapControl>(page.Data());
    backedInodes = control.backedInodes;
    freeBackedInodes = control.freeInodes;
    const uint32_t iags = uint32_t(inodeMapPages.size() - 1);
    if (!(superblockState & jfs::kStateMounted)) {
        uint32_t recount = 0;
        for (uint32_t i = 0; i < iags; ++i) {
            ReadPage(inodeMapPages[i + 1], page.Data());
            const jfs::Iag iag = JfsRecord<jfs::Iag>(page.Data());
            if (iag.number != i) JfsInodeBitmapCorrupted();
            // On an aggregate not left mounted the working and persistent maps must be equal, as
            // no allocation can still be pending between them.
            for (uint32_t w = 0; w < 128; ++w)
                if (iag.workingMap[w] != iag.persistentMap[w]) JfsInodeBitmapCorrupted();
            for (uint32_t w = 0; w < 4; ++w) recount += jfs::kInodesPerExtent * PopCount32(iag.extentSummary[w]);
        }
        // The recount from the extent summaries replaces a differing count in the control page
        // instead of failing the check. Five extents set in the summaries make 160 backed inodes.
        if (recount != backedInodes) backedInodes = recount;
    }
    // Sized by the count the map claims, but never beyond what its IAGs hold.
    usedInodes.Resize(uint32_t(std::min<uint64_t>(backedInodes, uint64_t(iags) * jfs::kInodesPerIag)));
    allocatedExtents.Resize(iags * jfs::kExtentsPerIag);
    const uint32_t extentBlocks = jfs::kExtentBytes / BlockBytes();
    uint32_t taken = 0;
    uint64_t freeTotal = 0;
    for (uint32_t i = 0; i < iags; ++i) {
        ReadPage(inodeMapPages[i + 1], page.Data());
        const jfs::Iag iag = JfsRecord<jfs::Iag>(page.Data());
        if (iag.number != i) JfsInodeBitmapCorrupted();
        for (uint32_t e = 0; e < jfs::kExtentsPerIag; ++e) {
            if (!(iag.extentSummary[e / 32] & (0x80000000u >> (e % 32)))) continue;
            // Tested before the four map bytes are written, since the bitmap was sized from a
            // count that the summaries may exceed.
            if (uint64_t(taken + 1) * jfs::kInodesPerExtent > usedInodes.Bits()) JfsInodeBitmapCorrupted();
            const uint32_t word = iag.persistentMap[e];
            jfs::MapWordToBytes(word, usedInodes.Data() + size_t(taken) * 4);
            allocatedExtents.Set(i * jfs::kExtentsPerIag + e, true);
            const jfs::Pxd extent = iag.extents[e];
            const uint64_t address = extent.Address();
            if (extent.Length() != extentBlocks || address < fixedExtentBlock || address + extentBlocks > blockCount)
                JfsInodeBitmapCorrupted();
            // Testing before marking finds an inode extent that lies on a map page, on the fixed
            // area or on another inode extent.
            if (OverlapsUsed(address, extentBlocks)) JfsBlockBitmapCorrupted();
            MarkExtent(BlockBitmap, address, extentBlocks);
            const uint32_t first = i * jfs::kInodesPerIag + e * jfs::kInodesPerExtent;
            extentByInode[first] = uint32_t(address);
            inodeByExtent[uint32_t(address)] = first;
            freeTotal += jfs::kInodesPerExtent - PopCount32(word);
            ++taken;
        }
    }
    // As with the backed count, a differing free count is replaced by the one derived from the
    // inode maps.
    if (freeTotal != freeBackedInodes) freeBackedInodes = uint32_t(freeTotal);
    // The ranks are built only now that the last extent bit is set; InoSrc2Used would give wrong
    // positions if they were taken earlier.
    extentRanks.Build(&allocatedExtents);
    if (uint64_t(taken) * jfs::kInodesPerExtent != backedInodes ||
        CountBits(allocatedExtents.Data(), 0, allocatedExtents.Bits()) != taken)
        JfsInodeBitmapCorrupted();
}

int64_t JFSProcessor::InoSrc2Used(uint32_t inode) const {
    if (inodeMapPages.empty() || uint64_t(inode) >= uint64_t(inodeMapPages.size() - 1) * jfs::kInodesPerIag)
        RESIZER_INTERNAL(8, "invalid inode in InoSrc2Used");
    const uint32_t extent = inode / jfs::kInodesPerExtent;
    if (!allocatedExtents.Test(extent)) return -1;
    // Counts the allocated extents below this one. If extents 0 and 5 are the first two allocated,
    // inode 163 is number 3 of extent 5, one extent precedes it, and its index is 32 + 3 = 35.
    const uint64_t index =
        uint64_t(jfs::kInodesPerExtent) * extentRanks.Count(0, extent) + inode % jfs::kInodesPerExtent;
    if (index >= std::min<uint64_t>(backedInodes, usedInodes.Bits()))
        RESIZER_INTERNAL(9, "invalid inode in InoSrc2Used");
    return int64_t(index);
}

// Follows the first child of each node down to a leaf and returns the steps taken, 0 when the root
// is itself a leaf. WalkXtree needs this depth in advance to choose its buffers and to hold every
// branch to the same depth.
uint32_t JFSProcessor::XtreeDepth(const uint8_t* root, uint8_t* page) {
    const uint8_t* node = root;
    uint32_t levels = 0;
    uint64_t self = kNone64;
    for (;;) {
        const jfs::XtreeHeader header = JfsRecord<jfs::XtreeHeader>(node);
        if (header.flags & jfs::kNodeLeaf) return levels;
        if (!(header.flags & jfs::kNodeInternal) || header.nextIndex <= jfs::kXtreeFirstEntry) JfsInodeCorrupted();
        const uint64_t child = XtreeEntry(node, jfs::kXtreeFirstEntry)->extent.Address();
        // Catches a page that names itself as its child; longer loops end at the level limit
        // below.
        if (child == self) JfsInodeCorrupted();
        if (++levels >= jfs::kMaxTreeLevels) JfsInodeCorrupted();
        if (child + blocksPerPage > blockCount) JfsInodeCorrupted();
        ReadPage(child, page);
        self = child;
        node = page;
    }
}

void JFSProcessor::WalkXtree(uint8_t* node, uint64_t& counter, uint32_t level, CheckBuffers& buffers,
                             uint32_t dirNext) {
    const jfs::XtreeHeader header = JfsRecord<jfs::XtreeHeader>(node);
    const bool isRoot = header.flags & jfs::kNodeRoot;
    const uint32_t slots = !isRoot ? jfs::kXtreePageSlots : dirNext ? 6 : jfs::kXtreeRootSlots;
    const uint32_t next = XtreeNextIndex(node, slots);
    if (header.flags & jfs::kNodeLeaf) {
        // A leaf above the bottom level would mean branches of unequal depth. Together with the
        // test for an internal node at level 0, this keeps pages[level - 1] from being indexed
        // below zero.
        if (level != 0) JfsInodeCorrupted();
        for (uint32_t e = jfs::kXtreeFirstEntry; e < next; ++e) {
            const jfs::Pxd extent = XtreeEntry(node, e)->extent;
            const uint64_t address = extent.Address();
            const uint32_t length = extent.Length();
            if (OverlapsUsed(address, length)) JfsBlockBitmapCorrupted();
            if (dirNext) {
                // Keeps the read below within one page buffer.
                if (uint64_t(length) * sectorsPerBlock > pageSectors) JfsDirectoryCorrupted();
                MarkExtent(BlockBitmap2, address, length);
                uint8_t* indexPage = buffers.pages[4].Data();
                // The extent may be shorter than a page. Clearing the buffer first leaves the
                // unread slots without kDirSlotValid, so CheckIndexEntries skips them and does not
                // judge what the previous page left there.
                std::memset(indexPage, 0, jfs::kPageBytes);
                ReadMetaBlocks(address, length, indexPage);
                ++directoryPages;
                CheckIndexEntries(indexPage, jfs::kDirTableEntriesPerPage, dirNext);
            } else {
                MarkExtent(BlockBitmap, address, length);
                dataBlocks += length;
            }
            counter += length;
        }
        return;
    }
    if (!(header.flags & jfs::kNodeInternal) || level == 0) JfsInodeCorrupted();
    for (uint32_t e = jfs::kXtreeFirstEntry; e < next; ++e) {
        const jfs::Pxd extent = XtreeEntry(node, e)->extent;
        if (extent.Length() != blocksPerPage) JfsInodeCorrupted();
        if (OverlapsUsed(extent.Address(), blocksPerPage)) JfsBlockBitmapCorrupted();
        // Marked before the descent, so a page further down that points back here is refused as an
        // overlap and the recursion cannot loop. Extent-tree pages go into BlockBitmap2 alone,
        // apart from the data blocks.
        MarkExtent(BlockBitmap2, extent.Address(), blocksPerPage);
        uint8_t* child = buffers.pages[level - 1].Data();
        ReadPage(extent.Address(), child);
        // A file's allocated blocks include its tree pages; a directory's
        // index size counts the table's own pages only.
        if (dirNext) {
            ++directoryPages;
        } else {
            ++xtreePages;
            counter += blocksPerPage;
        }
        WalkXtree(child, counter, level - 1, buffers, dirNext);
    }
}

void JFSProcessor::CheckIndexEntries(const uint8_t* entries, uint32_t available, uint32_t nextIndex) {
    // Index numbers start at 2, so a next index of 5 means three slots. The value must be at least
    // 2 or the subtraction wraps; CheckInode refuses smaller ones.
    const uint32_t count = std::min(nextIndex - 2, available);
    uint64_t previous = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const jfs::DirTableSlot slot = JfsRecord<jfs::DirTableSlot>(entries + size_t(i) * sizeof(jfs::DirTableSlot));
        if (!(slot.flags & jfs::kDirSlotValid)) continue;
        const uint64_t address = slot.Address();
        // Neighbouring slots often name the same directory page, and a repeat of the last accepted
        // address needs no second test.
        if (address == previous) continue;
        if (address < firstDataBlock || address >= blockCount) {
            if (address != 0) JfsDirectoryCorrupted();
            continue;
        }
        previous = address;
        // The pages named here belong to the directory's own tree, so they must still be unmarked.
        // This holds only because CheckInode checks the index before WalkDtree marks those pages.
        if (OverlapsUsed(address, blocksPerPage)) JfsBlockBitmapCorrupted();
    }
}

// Descends by the first table entry of each node and returns the number of levels below the root,
// checking on the way only the nodes it passes; WalkDtree later checks every branch.
uint32_t JFSProcessor::GetDtreeLevel(const uint8_t* root, uint8_t* page) {
    const uint8_t* node = root;
    uint32_t slots = jfs::kDtreeRootSlots;
    // Starting from 0 makes a child at block 0 fail the same test that catches a page naming
    // itself.
    uint64_t previous = 0;
    uint32_t levels = 0;
    if (!(JfsRecord<jfs::DtreeHeader>(root).flags & jfs::kNodeRoot))
        RESIZER_INTERNAL(10, "corrupt dtree root in GetDtreeLevel");
    for (;;) {
        const jfs::DtreeHeader header = JfsRecord<jfs::DtreeHeader>(node);
        if (header.flags & jfs::kNodeLeaf) {
            if (levels >= jfs::kMaxTreeLevels) JfsDirectoryCorrupted();
            return levels;
        }
        if (!(header.flags & jfs::kNodeInternal) || levels >= jfs::kMaxTreeLevels || header.entryCount == 0)
            JfsDirectoryCorrupted();
        const uint8_t* table = node == root ? node + jfs::kDtreeRootTableByte
                                            : node + size_t(header.tableSlot) * jfs::kDtreeSlotBytes;
        if (node != root && uint32_t(header.tableSlot) >= slots) JfsDirectoryCorrupted();
        const int8_t first = int8_t(table[0]);
        if (first < 0 || uint32_t(first) >= slots) JfsDirectoryCorrupted();
        const jfs::Pxd child = JfsRecord<jfs::Pxd>(node + size_t(first) * jfs::kDtreeSlotBytes);
        const uint64_t address = child.Address();
        if (child.Length() != blocksPerPage || address == previous || address + blocksPerPage > blockCount)
            JfsDirectoryCorrupted();
        ReadPage(address, page);
        const uint64_t bytes = uint64_t(JfsRecord<jfs::DtreeHeader>(page).self.Length()) * BlockBytes();
        if (!IsDtreePageBytes(bytes)) JfsDirectoryCorrupted();
        // This is the slot count of the page just read; it bounds the table slot and first entry
        // examined in the next round.
        slots = uint32_t(bytes / jfs::kDtreeSlotBytes);
        previous = address;
        ++levels;
        node = page;
    }
}

// Checks that every entry of a leaf names an inode in an allocated extent and that every chain of
// name slots ends, and recurses through internal entries. The root keeps its table at a fixed
// place in the inode, while other pages give the table's slot in their header.
void JFSProcessor::WalkDtree(uint8_t* node, bool isRoot, uint32_t, uint32_t level, CheckBuffers& buffers) {
    const jfs::DtreeHeader header = JfsRecord<jfs::DtreeHeader>(node);
    uint32_t slots = jfs::kDtreeRootSlots;
    const uint8_t* table = node + jfs::kDtreeRootTableByte;
    uint32_t tableEntries = 8;
    if (!isRoot) {
        const uint64_t bytes = uint64_t(header.self.Length()) * BlockBytes();
        if (!IsDtreePageBytes(bytes)) JfsDirectoryCorrupted();
        slots = uint32_t(bytes / jfs::kDtreeSlotBytes);
        // The sorted table takes one byte per entry and grows with the page. With 32-byte slots, a
        // page of 4096 bytes has 128 slots and a table of four slots, enough for 128 entries; a
        // page of 512 or 1024 bytes has a table of one slot.
        const uint32_t span = bytes <= 1024 ? 1 : uint32_t(bytes / 1024);
        if (uint32_t(header.tableSlot) + span > slots) JfsDirectoryCorrupted();
        table = node + size_t(header.tableSlot) * jfs::kDtreeSlotBytes;
        tableEntries = span * jfs::kDtreeSlotBytes;
    }
    if (header.entryCount > tableEntries) JfsDirectoryCorrupted();
    const bool leaf = header.flags & jfs::kNodeLeaf;
    if (!leaf && !(header.flags & jfs::kNodeInternal)) JfsDirectoryCorrupted();
    for (uint32_t i = 0; i < header.entryCount; ++i) {
        const int8_t s = int8_t(table[i]);
        if (s < 0 || uint32_t(s) >= slots) JfsDirectoryCorrupted();
        const uint8_t* entry = node + size_t(s) * jfs::kDtreeSlotBytes;
        int8_t next;
        if (leaf) {
            const jfs::DtreeLeafEntry e = JfsRecord<jfs::DtreeLeafEntry>(entry);
            const uint32_t m = e.inode;
            if (!allocatedExtents.Test(m / jfs::kInodesPerExtent)) JfsInodeBitmapCorrupted();
            const int64_t u = InoSrc2Used(m);
            if (u < 0) JfsInodeBitmapCorrupted();
            // An entry may name an inode that CheckInode found empty and the main loop moved to
            // freedInodes. The name proves it in use, so its bit is set again and the free count
            // taken back; if it was not moved there, the inode map is wrong.
            if (!usedInodes.Test(uint32_t(u))) {
                if (!freedInodes.Test(uint32_t(u))) JfsInodeBitmapCorrupted();
                usedInodes.Set(uint32_t(u), true);
                --freeBackedInodes;
            }
            next = e.next;
        } else {
            const jfs::DtreeInternalEntry e = JfsRecord<jfs::DtreeInternalEntry>(entry);
            if (level == 0) JfsDirectoryCorrupted();
            const uint64_t address = e.child.Address();
            if (e.child.Length() != blocksPerPage) JfsDirectoryCorrupted();
            if (OverlapsUsed(address, blocksPerPage)) JfsBlockBitmapCorrupted();
            uint8_t* child = buffers.pages[level - 1].Data();
            ReadPage(address, child);
            // Directory pages are marked in both bitmaps, unlike extent-tree pages. The marks are
            // set before the descent, so a child that leads back to this page is refused.
            MarkExtent(BlockBitmap, address, blocksPerPage);
            MarkExtent(BlockBitmap2, address, blocksPerPage);
            ++directoryPages;
            WalkDtree(child, false, 0, level - 1, buffers);
            next = e.next;
        }
        // A name continues through a chain of slots; it can never be
        // longer than the node's slots.
        for (uint32_t steps = 0; next != -1; ++steps) {
            if (next < 0 || uint32_t(next) >= slots || steps >= slots) JfsDirectoryCorrupted();
            // The first byte of a continuation slot is the index of the next one, and -1 ends the
            // chain.
            const int8_t after = int8_t(node[size_t(next) * jfs::kDtreeSlotBytes]);
            if (after == next) JfsDirectoryCorrupted();
            next = after;
        }
    }
}

// Returns false for an inode that the map marks used but that holds nothing, leaving the caller to
// move it to the freed ones. Damage is raised as an error, and an accepted inode has its blocks
// marked and its counters raised.
bool JFSProcessor::CheckInode(const uint8_t* bytes, uint32_t number, CheckBuffers& buffers) {
    const jfs::Inode inode = JfsRecord<jfs::Inode>(bytes);
    if (inode.fileset != jfs::kFilesetNumber) JfsInodeCorrupted();
    // The inode has its number, stamp and extent filled in but no mode, links or size: it was
    // initialised with its extent and is not in use.
    if (inode.number != 0 && inode.stamp != 0 && inode.ownExtent.addressLow != 0 && inode.ownExtent.Length() != 0 &&
        inode.mode == 0 && inode.linkCount == 0 && inode.size == 0)
        return false;
    if (uint64_t(inode.number) >= uint64_t(inodeMapPages.size() - 1) * jfs::kInodesPerIag || inode.number != number)
        JfsInodeCorrupted();
    // These inodes are held only to their fileset and number; their trees are not walked and they
    // enter no counter.
    if (number == 0 || number == 1 || number == 3) return true;
    const uint32_t mode = inode.mode;
    const uint32_t type = mode & jfs::kModeTypeMask;
    if (inode.linkCount > 65535) JfsInodeCorrupted();
    if (number == 2 && (type != jfs::kModeDirectory || inode.linkCount == 0)) JfsInodeCorrupted();
    // The inode's own record of its extent must match the inode map. Inode 100 belongs to the
    // extent that starts at inode 96.
    const auto extent = extentByInode.find(number - number % jfs::kInodesPerExtent);
    if (extent == extentByInode.end() || extent->second != uint32_t(inode.ownExtent.Address())) JfsInodeCorrupted();
    uint8_t root[sizeof inode.root];
    std::memcpy(root, inode.root, sizeof root);
    const uint8_t rootFlags = root[offsetof(jfs::XtreeHeader, flags)];
    uint8_t* levelPage = buffers.pages[0].Data();
    // The extended attributes lie in an extent whenever their descriptor
    // says so; the mode's inline bit only tells whether the inode's own
    // attribute area is free, and is set beside an extent.  The allocated-
    // block count of an inode includes that extent.
    const bool eaExtent = inode.eaFlags & jfs::kEaInExtent;
    const uint64_t eaBlocks = eaExtent ? inode.ea.Length() : 0;
    switch (type) {
    case jfs::kModeRegular: {
        ++regularFiles;
        linkTotal += inode.linkCount;
        if (!(rootFlags & jfs::kNodeRoot)) JfsInodeCorrupted();
        uint64_t counted = 0;
        WalkXtree(root, counted, XtreeDepth(root, levelPage), buffers, 0);
        // WalkXtree counts data blocks and tree pages together. With 4096-byte blocks, 40 data
        // blocks, one tree page and an attribute block make 42 allocated blocks.
        if (inode.allocatedBlocks != counted + eaBlocks) JfsInodeCorrupted();
        break;
    }
    case jfs::kModeDirectory: {
        const uint32_t next = inode.nextIndex;
        if (inode.size == 0 || next < 2) JfsDirectoryCorrupted();
        ++directories;
        // Beyond the inline limit, indexTable holds the root of an extent tree over index pages
        // instead of the slots themselves.
        if (next > jfs::kDirInlineLimit) {
            uint8_t table[sizeof inode.indexTable];
            std::memcpy(table, inode.indexTable, sizeof table);
            // Only a node flagged as the root is read with the inode's 6 slots.
            if (!(JfsRecord<jfs::XtreeHeader>(table).flags & jfs::kNodeRoot)) JfsDirectoryCorrupted();
            uint64_t counted = 0;
            WalkXtree(table, counted, XtreeDepth(table, levelPage), buffers, next);
            // A directory's size is the size of its index table, not of its entries: two index
            // blocks of 4096 bytes give 8192.
            if (inode.size != counted * BlockBytes()) JfsDirectoryCorrupted();
        } else if (next > 2) {
            // For an inline table the size follows from the slot count: a next index of 5 means
            // three slots of 8 bytes, 24 in all.
            if (inode.size != uint64_t(next - 2) * sizeof(jfs::DirTableSlot)) JfsDirectoryCorrupted();
            CheckIndexEntries(inode.indexTable, 12, next);
        } else if (inode.size != 1 && inode.size != 256) {
            JfsDirectoryCorrupted();
        }
        const uint32_t levels = GetDtreeLevel(root, levelPage);
        WalkDtree(root, true, 0, levels, buffers);
        break;
    }
    case jfs::kModeSymlink: {
        ++symlinks;
        // A shorter target lies in the inode itself and has no extents to walk.
        if (inode.size > jfs::kInlineSymlinkBytes) {
            if (!(rootFlags & jfs::kNodeRoot)) JfsInodeCorrupted();
            uint64_t counted = 0;
            WalkXtree(root, counted, XtreeDepth(root, levelPage), buffers, 0);
            if (inode.allocatedBlocks != counted + eaBlocks) RESIZER_INTERNAL(11, "corrupt symlink found");
        }
        break;
    }
    case jfs::kModeBlockDevice: ++blockDevices; break;
    case jfs::kModeCharDevice: ++charDevices; break;
    case jfs::kModeSocket: ++sockets; break;
    case jfs::kModeFifo: ++fifos; break;
    default: JfsInodeCorrupted();
    }
    if (eaExtent) {
        const uint32_t address = uint32_t(inode.ea.Address());
        // The attribute extent must be exactly one block in the data area. It is tested after the
        // inode's trees are marked, so an attribute block shared with the inode's own data is
        // caught too.
        if (address < firstDataBlock || uint64_t(address) + inode.ea.Length() > blockCount || inode.ea.Length() != 1)
            RESIZER_THROW(12, kErrAttributeListCorrupted, "Attribute list corrupted");
        if (OverlapsUsed(address, 1)) JfsBlockBitmapCorrupted();
        MarkExtent(BlockBitmap, address, 1);
        ++dataBlocks;
    }
    if (type == jfs::kModeRegular) totalFileBytes += inode.size;
    return true;
}

void JFSProcessor::CheckControlStructures() {
    // An aggregate left mounted is checked as its journal's replay leaves it.
    if (superblockState & jfs::kStateMounted) ReplayJournalIfNeeded(false);
    regularFiles = directories = linkTotal = symlinks = 0;
    blockDevices = charDevices = sockets = fifos = 0;
    dataBlocks = directoryPages = xtreePages = 0;
    totalFileBytes = 0;
    BlockBitmap.Resize(uint32_t(uint64_t(blockCount) + fsckLength + journalLength));
    BlockBitmap2.Resize(blockCount);
    // Reset after both bitmaps have their new size and before the first overlap test.
    usedPair.Reset();
    BlockBitmap.SetRange(0, fixedExtentBlock, true);
    if (journalLength) BlockBitmap.SetRange(journalStart, journalStart + journalLength, true);
    // Reached with the flag still set when the replay did not clear it. Stopping here keeps the
    // maps of an unfinished aggregate from being judged as damaged.
    if (superblockState & jfs::kStateMounted)
        RESIZER_THROW(13, kErrUnfinishedTransactions, "Journal contains unfinished transactions");
    ReadInodeMap();

    freedInodes.Resize(usedInodes.Bits());
    CheckBuffers buffers;
    const uint32_t extentBlocks = jfs::kExtentBytes / BlockBytes();
    buffers.extent.Allocate(jfs::kExtentBytes, sectorSize);
    for (SectorBuffer& page : buffers.pages) page.Allocate(jfs::kPageBytes, sectorSize);
    // Counted from the bitmap itself, so that the free and used numbers start out as a matching
    // pair; the loop below and WalkDtree then change both together.
    freeBackedInodes = backedInodes - CountBits(usedInodes.Data(), 0, usedInodes.Bits());
    // The map is ordered by inode number, so extents are visited in ascending inode order wherever
    // they lie on the disk.
    for (const auto& [first, address] : extentByInode) {
        ReadMetaBlocks(address, extentBlocks, buffers.extent.Data());
        for (uint32_t j = 0; j < jfs::kInodesPerExtent; ++j) {
            const uint32_t n = first + j;
            const int64_t u = InoSrc2Used(n);
            // ReadInodeMap has taken the map's word for which inodes are used; free slots are
            // skipped because their contents mean nothing.
            if (u < 0 || !usedInodes.Test(uint32_t(u))) continue;
            if (!CheckInode(buffers.extent.Data() + size_t(j) * jfs::kInodeBytes, n, buffers)) {
                ++freeBackedInodes;
                usedInodes.Set(uint32_t(u), false);
                freedInodes.Set(uint32_t(u), true);
            }
        }
    }
    freedInodes.Resize(0);
    if (uint64_t(CountBits(usedInodes.Data(), 0, usedInodes.Bits())) + freeBackedInodes != backedInodes)
        JfsInodeBitmapCorrupted();
    freeBlocks = blockCount - usedPair.CountInRange(0, blockCount);
    // No block can be marked twice, so the counters and the marks must add up. With 4096-byte
    // blocks, 50 fixed blocks, 600 data blocks, 15 tree, directory and map pages and two inode
    // extents of 4 blocks make 673 used, and an aggregate of 10000 must have 9327 free.
    const uint64_t accounted = uint64_t(freeBlocks) + dataBlocks + fixedExtentBlock +
                               (uint64_t(xtreePages) + directoryPages + inodeMapPages.size()) * blocksPerPage +
                               uint64_t(extentByInode.size()) * extentBlocks;
    if (accounted != blockCount) JfsBlockBitmapCorrupted();
    minimumSectors = uint64_t(usedPair.CountUsedAndTail()) * sectorsPerBlock;
    if (!(superblockState & jfs::kStateMounted)) {
        // ReadDiskBlockMap sets freeBlocks from the disk's map, so the checked value is put aside
        // and restored.
        const uint32_t checkedFree = freeBlocks;
        ReadDiskBlockMap(diskBlockMap);
        freeBlocks = checkedFree;
        auto nextUsedOnDisk = [&](uint32_t from) {
            while (from < blockCount && !diskBlockMap.Test(from)) ++from;
            return from;
        };
        auto nextFreeOnDisk = [&](uint32_t from) {
            while (from < blockCount && diskBlockMap.Test(from)) ++from;
            return from;
        };
        // Compares the two maps run by run. If the check marked blocks 0 to 49 and 60 to 69 of
        // 100, the disk's map must have runs starting at 0 and 60 and ending before 50 and 70;
        // from 70 on, both must find no used block, which ends the loop.
        uint32_t position = 0;
        while (position < blockCount) {
            const uint32_t found = usedPair.FindNth(position, 0);
            const uint32_t used = found == kNone32 ? blockCount : std::min(found, blockCount);
            if (used != nextUsedOnDisk(position))
                RESIZER_INTERNAL(14, "BlockBitmap formed by check differs from original");
            if (used >= blockCount) break;
            // The search can go beyond the aggregate, as BlockBitmap is longer than blockCount, so
            // the result is clipped to match the helpers above.
            const uint32_t clear = std::min(usedPair.FindNthClear(used, 0), blockCount);
            if (clear != nextFreeOnDisk(used))
                RESIZER_INTERNAL(15, "BlockBitmap formed by check differs from original");
            position = clear;
        }
        diskBlockMap.Resize(0);
    }
    filesCount = regularFiles;
    directoriesCount = directories;
    // Set last, so a check that raised an error does not mark the structures as read.
    controlRead = 1;
}

}  // namespace resizer
