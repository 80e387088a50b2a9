// Rebuilds a JFS volume in a new geometry, driven from the source side: the target's Resize checks
// the source and passes itself to the source's RunResize, so there and in the copying methods
// `this` is the old volume and `target` or `t` the new one. Planning repeats placement, remap
// views and a counting walk until the layout fits; copying then claims blocks in the target's
// bitmap, from which the block map is derived at the end. The source's two bitmaps tell moved
// blocks apart: the first alone marks plain data, both a directory page, the second alone a tree
// or index-table page.
#define WZT_SOURCE_ID 0x00F70308
// The JFS resize, move and copy: the source's used inodes are renumbered
// densely into inode extents placed in the target, every used block either
// stays or moves into a free data position of the target, and every tree
// that points at a moved block or inode is rewritten on the way.  Fresh
// fixed metadata for the new geometry follows; the superblocks come last.
// Where source and target share the disk the writes are held back and put
// on the disk in an order that keeps the old volume whole until the new
// fixed metadata is written: moved blocks, then the pages and inodes that
// point at them, then the fixed metadata, the primary superblock last.
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include "resizer/error.h"
#include "resizer/held_writes.h"
#include "resizer/helpers.h"
#include "resizer/jfs/jfs.h"
#include "resizer/jfs/jfs_layout.h"
#include "resizer/writers.h"

namespace resizer {

namespace {

// The throws in this code carry distinct numbers; a new one should get a number of its own.
[[noreturn]] void ResizeBitmapCorrupted() { RESIZER_THROW(1, kErrBlockBitmapCorrupted, "Block bitmap corrupted"); }
[[noreturn]] void ResizeInodeBitmapCorrupted() {
    RESIZER_THROW(2, kErrInodeBitmapCorrupted, "I-node bitmap corrupted");
}
[[noreturn]] void ResizeInodeCorrupted() { RESIZER_THROW(3, kErrInodeCorrupted, "I-node corrupted"); }
[[noreturn]] void ResizeDirectoryCorrupted() { RESIZER_THROW(4, kErrDirectoryCorrupted, "Directory corrupted"); }
// Raised when planning finds no room or the page budget would overflow 32 bits. The callers all
// run inside the plan step of RunResize, whose retry loop may still reach a layout that fits.
[[noreturn]] void ResizeCanceled() { RESIZER_INTERNAL(5, "Resize canceled: try JFS defragfs tool first"); }

// Ends the linked lists of the inode map. It also stands in inodeByExtent for an extent that is
// placed but not yet numbered, and as an all-ones word it marks 32 inodes in use.
constexpr uint32_t kNoLink = 0xFFFFFFFFu;

// Rounds down, and gives 0 for both 0 and 1. An inode extent of 4 blocks gives 2.
uint32_t ResizeLog2(uint32_t v) {
    uint32_t n = 0;
    while (v > 1) v >>= 1, ++n;
    return n;
}

// The descriptor is copied out before its fields are read, so p may point at any byte of a page or
// inode.
uint64_t PxdAddress(const uint8_t* p) {
    jfs::Pxd x;
    std::memcpy(&x, p, sizeof x);
    return x.Address();
}
uint32_t PxdLength(const uint8_t* p) {
    jfs::Pxd x;
    std::memcpy(&x, p, sizeof x);
    return x.Length();
}
// Replaces the address of a descriptor, keeping the other bits of its words.
void SetPxdAddress(uint8_t* p, uint64_t address) {
    // Byte 3 holds address bits 32 to 39 and the word after it the low 32 bits. Bytes 0 to 2
    // belong to the length and must stay untouched.
    p[3] = uint8_t(address >> 32);
    PutLe32(p + 4, uint32_t(address));
}

// The pages of an inode-map extent tree of n pages, in one copy.
uint64_t InodeMapTreePages(uint64_t n) {
    // n counts the control page too, and that page shares one extent with IAG 0, so the tree maps
    // n - 1 extents. Up to 16 of them fit in the root inside the inode and need no page. n must be
    // at least 1, because n - 1 is unsigned.
    if (n - 1 <= 16) return 0;
    // A tree page holds 254 entries: for n = 20 this is 272 / 254 = 1 leaf page, and since 19 is
    // at most 16 * 254 = 4064 the root can point at the leaves directly.
    uint64_t d = (n + 252) / 254;
    if (n - 1 <= 4064) return d;
    d += ((n - 1) / 254 + 253) / 254;
    if (n - 1 <= 1032256) return d;
    d += ((n - 1) / 64516 + 253) / 254;
    if (n - 1 <= 262193024) return d;
    return d + ((n - 1) / 16387064 + 253) / 254;
}

// Writes one 16-byte extent entry. The slot is counted from the start of the page, where two slots
// are header, so the first entry goes to slot 2. The caller raises the entry count itself.
void PutXadEntry(uint8_t* page, uint32_t slot, uint64_t offset, uint32_t length, uint64_t address) {
    uint8_t* x = page + size_t(slot) * jfs::kXadBytes;
    std::memset(x, 0, jfs::kXadBytes);
    // The file offset has 40 bits, split like a block address: the high byte here, the low word
    // after it.
    x[3] = uint8_t(offset >> 32);
    PutLe32(x + 4, uint32_t(offset));
    jfs::Pxd pxd;
    pxd.Set(length, address);
    std::memcpy(x + 8, &pxd, sizeof pxd);
}

// Puts a held-write disk under both processors while it lives (they share
// one disk when the layouts overlap), and their own disk back after.
class HeldWritesInstalled {
public:
    // real_ and held_ take the disk before the body replaces the pointer. The caller makes sure
    // that both processors use the same disk, since the destructor gives a's old disk back to
    // both.
    HeldWritesInstalled(FSProcessor* a, FSProcessor* b) : a_(a), b_(b), real_(a->disk), held_(a->disk) {
        a_->disk = b_->disk = &held_;
    }
    // Runs on an exception as well, so neither processor keeps a pointer to held_ after it is
    // gone.
    ~HeldWritesInstalled() { a_->disk = b_->disk = real_; }
    HeldWritesInstalled(const HeldWritesInstalled&) = delete;
    HeldWritesInstalled& operator=(const HeldWritesInstalled&) = delete;
    HeldWriteDisk& Disk() { return held_; }

private:
    FSProcessor* a_;
    FSProcessor* b_;
    Fdisk::SimpleDisk* real_;
    HeldWriteDisk held_;
};

}  // namespace

// The rank callback gets a sector and decides when its held write goes out: lower ranks go first,
// and -1 leaves the write held for a later release. A failed write surfaces as an exception with
// the disk's own error as its cause.
void JFSProcessor::Release(HeldWriteDisk& held, const std::function<int(uint64_t)>& rank) {
    Common::Error error = held.Release(rank);
    if (!error.IsEmpty()) throw MakeCausedError(RESIZER_RECORD(27, kErrWrite, "Write error"), error);
}

// Called on the target. A null source or another file system kind is refused before the cast,
// which relies on that test.
void JFSProcessor::Resize(FSProcessor* sourceBase) {
    if (!sourceBase || sourceBase->GetKind() != kJfsKind) RESIZER_THROW(6, kErrResizeImpossible, "Resize impossible");
    auto* source = static_cast<JFSProcessor*>(sourceBase);
    // An aggregate marked dirty (the kernel found errors, or a check left
    // some) waits for its own checker: the walk here does not see every
    // damage that mark stands for, and a copy would carry it on.
    if (source->superblockState & jfs::kStateDirty)
        throw MakeCausedError(RESIZER_RECORD(29, kErrResizeImpossible, "Resize impossible"),
                              Common::Error(WZT_SITE(30), kErrResizeImpossible,
                                            "The volume is marked dirty: run fsck.jfs -f on it first"));
    // The roles change here: from now on the source is `this`, and the target is reached through
    // its `target` member.
    source->RunResize(this);
}

// ---- placement of the target's inode extents and inode-map pages ----

uint32_t JFSProcessor::FindPlacementRun(uint32_t start, uint32_t length, uint32_t n) const {
    // Returns the first block, in target numbering, of run number n (counted from 0) of `length`
    // data blocks, or kNone32 if there are too few. It looks first for gaps the source leaves
    // inside the kept region, then through the rest of the target from `start` to the end and
    // round again. It does not consult the target's bitmap, so callers must skip or check what
    // they have already taken.
    const JFSProcessor* t = target;
    // Both volumes are compared in one common coordinate: target block plus toff, source block
    // plus soff. The lambdas take such a coordinate, and they check the range before narrowing it
    // to 32 bits.
    const uint64_t toff = t->blockOffset;
    const uint64_t soff = blockOffset;
    auto sourceUsed = [&](uint64_t x) {
        return (x >= soff && x - soff < kNone32 && usedPair.IsSet(uint32_t(x - soff))) ||
               (protectSource && IsSourceMetadata(x));
    };
    // RunResize has cleared the inode extents from the source's BlockBitmap, so they need a test
    // of their own.
    auto sourceExtent = [&](uint64_t x) {
        return x >= soff && x - soff < kNone32 && IsInodeExtentSlot(uint32_t(x - soff));
    };
    auto targetData = [&](uint64_t x) {
        return x >= toff && x - toff < kNone32 && t->IsTargetDataSlot(uint32_t(x - toff));
    };
    // Room the source leaves empty inside the kept region.
    const uint64_t keepEnd = t->keepEnd > kNone32 ? kNone64 : t->keepEnd + toff;
    uint64_t d = std::max(start, freeRunFloor) + toff;
    // A keepEnd of 0 means that no region is kept, and the search goes straight to the second
    // part.
    if (t->keepEnd != 0) {
        for (;;) {
            uint64_t e = d;
            while (sourceUsed(e)) ++e;
            if (e + length >= keepEnd) break;
            if (sourceExtent(e)) {
                d = e + 1;
                continue;
            }
            // Measures the gap from e. With length 4, e = 100 and a used block at 102, m stops at
            // 102 and the search resumes at 103, because no run of 4 can begin at 100 to 102.
            uint64_t m = e;
            while (m < e + length && !sourceUsed(m) && !sourceExtent(m)) ++m;
            if (m < e + length) {
                d = m + 1;
                continue;
            }
            if (targetData(e) && targetData(e + length - 1)) {
                if (n == 0) return uint32_t(e - toff);
                --n;
            }
            // Continues behind the whole run, so the runs counted by n do not overlap.
            d = e + length;
        }
    }
    // Target data positions outside the kept region.
    const uint64_t keepLow = t->keepFirst + toff;
    uint64_t x = start + toff;
    uint64_t limit = uint64_t(t->blockCount) + toff;
    // With start 0 the first sweep already covers the whole target, so no second one is needed.
    bool restarted = start == 0;
    for (;;) {
        while (x < limit && !targetData(x)) ++x;
        if (x >= limit) {
            if (restarted) return kNone32;
            restarted = true;
            // The second sweep takes candidates from the beginning of the target up to the
            // original start.
            limit = start + toff;
            x = toff;
            continue;
        }
        const uint64_t e = x;
        // A candidate must lie wholly before or wholly behind the kept region; what is inside it
        // was judged by the first part.
        bool counts = e + length <= keepLow || e >= keepEnd || t->keepEnd == 0;
        for (uint64_t k = 0; counts && k < length; ++k)
            counts = targetData(e + k) && !(protectSource && IsSourceMetadata(e + k));
        if (counts) {
            if (n == 0) return uint32_t(e - toff);
            --n;
            x = e + length + 1;
        } else {
            x = e + 1;
        }
    }
}

// Chooses where the target's inode extents and inode-map pages go and which numbers the extents
// carry. It expects plan to have entered the fixed extent and the first two map pages. Picks are
// marked in the target's bitmap meanwhile, so that they cannot collide.
void JFSProcessor::PlaceInodeMap() {
    JFSProcessor* t = target;
    const uint32_t bpe = jfs::kExtentBytes / BlockBytes();
    const uint32_t bpp = blocksPerPage;
    const uint32_t used = backedInodes - freeBackedInodes;
    // With 100 inodes in use this gives 131 / 32 = 4 extents, so 128 backed inodes of which 28 are
    // free. An empty volume still gets one extent.
    const uint32_t extents = std::max<uint32_t>((used + 31) / 32, 1);
    // The fixed extent is already in t->inodeByExtent and counts as the first.
    uint32_t remaining = extents - 1;
    t->backedInodes = 32 * extents;
    t->freeBackedInodes = 32 * extents - used;
    const uint32_t group = t->agSize;
    // Claims a run. A block past the end of the bitmap or claimed before stops the plan instead of
    // being shared by two owners.
    auto take = [&](uint32_t b, uint32_t length) {
        if (uint64_t(b) + length > t->BlockBitmap.Bits()) ResizeBitmapCorrupted();
        for (uint32_t k = 0; k < length; ++k)
            if (t->BlockBitmap.Test(b + k)) ResizeBitmapCorrupted();
        t->BlockBitmap.SetRange(b, b + length, true);
    };
    // Extents that lie where both layouts overlap stay, unless the old
    // volume is kept whole until the superblock: their inodes are written
    // renumbered, and over the old ones they would cut its files off.
    if (keepEnd != 0 && !protectSource) {
        for (auto it = inodeByExtent.lower_bound(uint32_t(std::min<uint64_t>(keepFirst, kNone32)));
             it != inodeByExtent.end() && remaining != 0; ++it) {
            // The source's own first extent, the one holding inode 0, is not carried over; the
            // target has its fixed extent for those numbers.
            if (it == inodeByExtent.begin() && it->second == 0) continue;
            if (it->first >= keepEnd) break;
            // From source numbering to the common coordinate, then to target numbering.
            const uint64_t c = uint64_t(it->first) + blockOffset - t->blockOffset;
            if (c + bpe > t->blockCount) continue;
            take(uint32_t(c), bpe);
            t->inodeByExtent[uint32_t(c)] = kNoLink;
            --remaining;
        }
    }
    // The rest, one allocation group after another.
    uint32_t start = t->firstDataBlock, cycle = 0;
    while (remaining != 0) {
        const uint32_t b = FindPlacementRun(start, bpe, cycle);
        if (b == kNone32) break;
        // A result below the start means that the search wrapped around, which begins another
        // round.
        if (b < start) ++cycle;
        take(b, bpe);
        t->inodeByExtent[b] = kNoLink;
        --remaining;
        // The start of the next group: with groups of 8192 blocks, b = 10000 gives 18192 / 8192 =
        // 2, so 16384.
        start = uint32_t((uint64_t(b) + group) / group * group);
        if (start >= t->blockCount) {
            start = t->firstDataBlock;
            ++cycle;
        }
    }
    if (remaining != 0) ResizeCanceled();
    // The extent count came from the inode counters. The inode bitmap must lead to the same count,
    // or the renumbering would run past the extents placed here or leave some without inodes.
    const uint32_t usedCount = usedInodes.Bits() ? CountBits(usedInodes.Data(), 0, usedInodes.Bits()) : 0;
    if (std::max<uint32_t>((usedCount + 31) / 32, 1) != extents) ResizeInodeBitmapCorrupted();
    // Numbers by allocation group; an IAG never spans two groups.
    t->extentByInode.clear();
    // An IAG numbers 128 extents of 32 inodes. The extents are visited in block order, group by
    // group, and each group begins with a fresh IAG.
    uint32_t iag = 0;
    for (uint64_t g = 0; g * group < t->blockCount; ++g) {
        auto it = t->inodeByExtent.lower_bound(uint32_t(g * group));
        if (it == t->inodeByExtent.end()) break;
        uint32_t c = 0;
        for (; it != t->inodeByExtent.end() && it->first < (g + 1) * group; ++it, ++c) {
            // In a group of 130 extents the last has c = 129, which lies in the group's second
            // IAG. The group then uses (130 + 127) / 128 = 2 IAGs, and the unused numbers of the
            // second one stay a gap.
            it->second = iag * jfs::kInodesPerIag + 32 * c;
            t->extentByInode[it->second] = it->first;
        }
        iag += (c + 127) / 128;
    }
    // The limit is 16 * 254 * 254 = 1032256 IAGs, as many as a tree with a root and two levels of
    // pages can map.
    if (iag >= 1032257) RESIZER_INTERNAL(7, "calculated number of iag pages exceeds maximum");
    // Inode-map pages beyond IAG 0.
    uint32_t pages = iag - 1;
    if (keepEnd != 0 && !protectSource) {
        // Reuses places of the source's map pages that lie wholly in the kept region and are still
        // unclaimed. The first two entries are the fixed pair and are skipped.
        for (size_t i = 2; i < inodeMapPages.size() && pages != 0; ++i) {
            const uint32_t p = inodeMapPages[i];
            if (p < keepFirst || uint64_t(p) + bpp > keepEnd) continue;
            const uint64_t g = uint64_t(p) + blockOffset - t->blockOffset;
            if (g + bpp > t->blockCount || t->BlockBitmap.Test(uint32_t(g))) continue;
            bool clear = true;
            for (uint32_t k = 0; k < bpp; ++k) clear = clear && !t->BlockBitmap.Test(uint32_t(g) + k);
            if (!clear) continue;
            t->inodeMapPages.push_back(uint32_t(g));
            t->BlockBitmap.SetRange(uint32_t(g), uint32_t(g) + bpp, true);
            --pages;
        }
    }
    // Goes on where the extent search stopped. Unlike in take, a claimed candidate is no error
    // here: the search steps over it, since extents and pages are drawn from the same free space.
    while (pages != 0) {
        const uint32_t c = FindPlacementRun(start, bpp, 0);
        if (c == kNone32) break;
        bool clear = true;
        for (uint32_t k = 0; k < bpp; ++k) clear = clear && !t->BlockBitmap.Test(c + k);
        if (clear) {
            t->inodeMapPages.push_back(c);
            t->BlockBitmap.SetRange(c, c + bpp, true);
            --pages;
        }
        start = c + bpp;
    }
    if (pages != 0) ResizeCanceled();
    // The position in this list decides the IAG number: entry j holds IAG j - 1. The sorted list
    // must therefore still begin with the control page, which the next check confirms.
    std::sort(t->inodeMapPages.begin(), t->inodeMapPages.end());
    if (t->inodeMapPages.front() != t->firstDataBlock - 2 * bpp) RESIZER_INTERNAL(8, "invalid IAG block");
    // Extent blocks are marked again when their inodes are written.
    for (const auto& extent : t->inodeByExtent)
        if (extent.first != t->fixedExtentBlock) t->BlockBitmap.SetRange(extent.first, extent.first + bpe, false);
}

// Runs on the target. It builds the control page and the IAG pages in one buffer, page j being IAG
// j - 1, and adds up the counters as it goes. It relies on the dense renumbering: extents taken in
// number order are full up to the last one, which alone may have free inodes.
void JFSProcessor::WriteInodeMapPages() {
    const uint32_t bpe = jfs::kExtentBytes / BlockBytes();
    const size_t count = inodeMapPages.size();
    SectorBuffer buffer(count * jfs::kPageBytes, 4096);
    uint8_t* control = buffer.Data();
    PutLe32(control + 0, kNoLink);
    PutLe32(control + 4, uint32_t(count - 1));
    PutLe32(control + 16, bpe);
    PutLe32(control + 20, ResizeLog2(bpe));
    for (uint32_t g = 0; g < 128; ++g) {
        PutLe32(control + 2048 + 16 * g, kNoLink);
        PutLe32(control + 2052 + 16 * g, kNoLink);
    }
    const uint32_t used = backedInodes - freeBackedInodes;
    uint32_t running = 0;
    for (size_t j = 1; j < count; ++j) {
        uint8_t* iag = buffer.Data() + j * jfs::kPageBytes;
        const uint32_t number = uint32_t(j - 1);
        // The first extent slot of an IAG is filled by the numbering in PlaceInodeMap, and its
        // block tells which allocation group the IAG serves.
        auto first = extentByInode.find(number * jfs::kInodesPerIag);
        if (first == extentByInode.end()) ResizeInodeBitmapCorrupted();
        const uint64_t agStart = uint64_t(first->second) / agSize * agSize;
        const uint32_t group = uint32_t(agStart / agSize);
        uint8_t* entry = control + 2048 + 16 * group;
        PutLe64(iag + 0, agStart);
        PutLe32(iag + 8, number);
        for (size_t at = 12; at <= 28; at += 4) PutLe32(iag + at, kNoLink);
        uint32_t allocated = 0, freeInodes = 0;
        for (uint32_t s = 0; s < 128; ++s) {
            uint8_t* summary = iag + 32 + 4 * (s / 32);
            // Starts by marking slot s as having no free inode, which also holds for a slot
            // without an extent. Bits count from the top: s = 33 is 0x40000000 in the second word.
            PutLe32(summary, GetLe32(summary) | (0x80000000u >> (s % 32)));
            auto extent = extentByInode.find(number * jfs::kInodesPerIag + 32 * s);
            if (extent == extentByInode.end() || extent->second < agStart || extent->second >= agStart + agSize) continue;
            ++allocated;
            // The working and the permanent map both start with 32 inodes in use; the partly
            // filled extent is corrected below.
            PutLe32(iag + 2048 + 4 * s, kNoLink);
            PutLe32(iag + 2560 + 4 * s, kNoLink);
            uint8_t* extents = iag + 48 + 4 * (s / 32);
            PutLe32(extents, GetLe32(extents) | (0x80000000u >> (s % 32)));
            PutLe32(entry + 8, GetLe32(entry + 8) + 32);
            PutLe32(control + 8, GetLe32(control + 8) + 32);
            jfs::Pxd pxd;
            pxd.Set(bpe, extent->second);
            std::memcpy(iag + 3072 + 8 * s, &pxd, sizeof pxd);
            // True for the extent in which the used inodes end. With 100 used, running is 96
            // there: taken = 4, the map word becomes 0xF0000000 and 28 inodes are free. If the
            // count is a multiple of 32, no extent matches and none has free inodes.
            if (running < used && used < running + 32) {
                // This extent does have free inodes, so its summary bit is taken back.
                PutLe32(summary, GetLe32(summary) & ~(0x80000000u >> (s % 32)));
                const uint32_t taken = used % 32;
                const uint32_t word = ~(0xFFFFFFFFu >> taken);
                PutLe32(iag + 2048 + 4 * s, word);
                PutLe32(iag + 2560 + 4 * s, word);
                freeInodes = 32 - taken;
                PutLe32(entry + 12, GetLe32(entry + 12) + freeInodes);
                PutLe32(control + 12, GetLe32(control + 12) + freeInodes);
            }
            running += 32;
        }
        PutLe32(iag + 64, freeInodes);
        PutLe32(iag + 68, 128 - allocated);
        // The first IAG of the group with an empty extent slot becomes the head of the group's
        // free-extent list.
        if (128 - allocated != 0 && GetLe32(entry + 4) == kNoLink) PutLe32(entry + 4, number);
        // At most one IAG has free inodes, so its list is the head alone and the links set to
        // kNoLink above need no change.
        if (freeInodes != 0 && GetLe32(entry + 0) == kNoLink) PutLe32(entry + 0, number);
    }
    // Free-extent chains per group.
    for (uint32_t g = 0; g < 128; ++g) {
        // Links the later IAGs of the same group that have empty extent slots into a doubly linked
        // list, the forward link at byte 20 and the back link at byte 24. IAG numbers rise along
        // the chain.
        const uint32_t head = GetLe32(control + 2052 + 16 * g);
        if (head == kNoLink) continue;
        uint32_t previous = head;
        const uint64_t agStart = GetLe64(buffer.Data() + (size_t(head) + 1) * jfs::kPageBytes);
        // IAG number head lies on page head + 1, so the IAG after it begins at page head + 2.
        for (size_t j = size_t(head) + 2; j < count; ++j) {
            uint8_t* iag = buffer.Data() + j * jfs::kPageBytes;
            if (GetLe64(iag) != agStart || GetLe32(iag + 68) == 0) continue;
            PutLe32(buffer.Data() + (size_t(previous) + 1) * jfs::kPageBytes + 20, uint32_t(j - 1));
            PutLe32(iag + 24, previous);
            previous = uint32_t(j - 1);
        }
    }
    // The map pages may lie anywhere in the target, so they are written one by one.
    for (size_t m = 0; m < count; ++m)
        WriteSectors(uint64_t(inodeMapPages[m]) * sectorsPerBlock, pageSectors, buffer.Data() + m * jfs::kPageBytes);
}

// Fills the leaf pages of the block map from the bitmap. Page 0 of `map` is the control page and
// is left alone; the pages behind it are cleared first, so BuildDmapControls has to run
// afterwards. The buffer must reach up to and including page `pages`.
void JFSProcessor::BuildDmapPages(const Bitmap& bitmap, uint8_t* map) const {
    const uint64_t b = blockCount;
    const uint64_t pages = ((b + 8191) >> 13) + ((b + 8191) >> 23) + 4;
    std::memset(map + jfs::kPageBytes, 0, pages * jfs::kPageBytes);
    const uint64_t last = (b - 1) >> 13;
    for (uint64_t i = 0; i <= last + 1; ++i) {
        // Leaf i lies behind the control pages mixed in among the leaves. The first leaf is page
        // 4, leaf 1023 is page 1027, and leaf 1024 is page 1029 because another control page comes
        // between them.
        const uint64_t page = i + (i >> 10) + (i >> 20) + 4;
        if (page > pages) break;
        uint8_t* dmap = map + page * jfs::kPageBytes;
        PutLe32(dmap + 0, 8192);
        const uint64_t from = 8192 * i;
        const uint64_t to = std::min<uint64_t>(8192 * (i + 1), bitmap.Bits());
        const uint32_t set = from < to ? CountBits(bitmap.Data(), uint32_t(from), uint32_t(to)) : 0;
        PutLe32(dmap + 4, 8192 - set);
        // One leaf beyond the last gets its two counters but no map words.
        if (i > last) break;
        // The last leaf writes just the words its blocks reach: with 10000 blocks, 9999 >> 5 is
        // 312, and 312 % 256 + 1 = 57 words.
        const uint32_t words = i == last ? uint32_t(((b - 1) >> 5) % 256) + 1 : 256;
        for (uint32_t w = 0; w < words; ++w) {
            uint32_t word = 0;
            for (uint32_t k = 0; k < 32; ++k) {
                const uint64_t block = from + 32 * w + k;
                // The lowest block of a word is its highest bit. Blocks past the end of the bitmap
                // leave their bits clear.
                if (block < bitmap.Bits() && bitmap.Test(uint32_t(block))) word |= 0x80000000u >> k;
            }
            PutLe32(dmap + 2048 + 4 * w, word);
            PutLe32(dmap + 3072 + 4 * w, word);
        }
    }
}

// ---- inodes ----

uint32_t JFSProcessor::RemapInode(uint32_t x) const {
    // Gives a source inode its number in the target: the count of used inodes before it picks the
    // extent and the place in it. The order of the inodes is therefore kept. usedInodeRanks must
    // have been built first.
    const int64_t b = InoSrc2Used(x);
    if (b < 0) RESIZER_INTERNAL(9, "invalid source inode in RemapInode");
    const uint32_t c = usedInodeRanks.Count(0, uint32_t(b));
    if (c / 32 >= target->targetExtentBlocks.size()) RESIZER_INTERNAL(10, "invalid calculated inode in RemapInode");
    // The list holds the first inode number of each extent, not a block. For c = 70 the result is
    // the third extent's first number plus 6.
    return target->targetExtentBlocks[c / 32] + c % 32;
}

// Copies a batch of used inodes, given as ascending source numbers, into the target's inode blocks
// and rewrites the numbers and addresses in them. `area` is two blocks: the source block last
// read, then scratch space. It and lastSourceBlock must survive between batches, since with an
// overlap the block may no longer be readable at its old place. Source inode blocks about to be
// overwritten are parked and found again through parkedAt, parkedFrom and parkedInMemory.
void JFSProcessor::CopyInodes(const uint32_t* list, uint32_t n, uint32_t& lastSourceBlock, uint8_t* area,
                              bool overlap) {
    JFSProcessor* t = target;
    const uint32_t blockBytes = BlockBytes();
    const uint32_t ipb = blockBytes / jfs::kInodeBytes;
    const uint32_t capacity = n / ipb + 2;
    SectorBuffer data(size_t(capacity) * blockBytes, 4096);
    std::vector<uint32_t> blocks;
    uint8_t* scratch = area + blockBytes;
    SectorBuffer page(jfs::kPageBytes, 4096);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t x = list[i];
        const uint32_t d = RemapInode(x);
        // A batch has to begin on a target block boundary, because output blocks are built whole
        // from zeros; a batch starting in the middle would wipe the inodes written before it.
        if (d % ipb != i % ipb) RESIZER_INTERNAL(11, "invalid destination inode in CopyInodes");
        auto extent = t->extentByInode.find(d & ~31u);
        if (extent == t->extentByInode.end()) RESIZER_INTERNAL(12, "invalid destination inode in CopyInodes");
        // With 8 inodes in a block, d % 32 = 19 means the third block of the extent, slot 3.
        const uint32_t e = extent->second + (d % 32) / ipb;
        const uint32_t eSource = e + t->blockOffset - blockOffset;
        if (blocks.empty() || blocks.back() != e) {
            if (blocks.size() == capacity) RESIZER_INTERNAL(13, "inode buffer overflow in CopyInodes");
            blocks.push_back(e);
            std::memset(data.Data() + (blocks.size() - 1) * blockBytes, 0, blockBytes);
            // The target's bitmap shows whether another owner has claimed the block already.
            // Setting the bit also tells the parking code below that the block is no longer free.
            if (t->BlockBitmap.Test(e)) RESIZER_INTERNAL(14, "overwrite inode error in CopyInodes");
            t->BlockBitmap.Set(e, true);
            if (overlap) {
                // The block leaves the pool before anything is parked again; otherwise Park could
                // choose the very block that is about to be overwritten.
                parkingPool.erase(eSource);
                auto from = parkedFrom.find(eSource);
                // If the block shelters a parked copy, that copy moves on to another place under
                // the same home.
                if (from != parkedFrom.end()) {
                    const uint32_t home = from->second;
                    parkedFrom.erase(from);
                    parkedAt.erase(home);
                    ReadBlocks(&eSource, 1, scratch);
                    Park(home, scratch);
                }
            }
        }
        auto source = extentByInode.find(x & ~31u);
        if (source == extentByInode.end()) RESIZER_INTERNAL(16, "invalid source inode in CopyInodes");
        const uint32_t g = source->second + (x % 32) / ipb;
        if (!overlap) {
            ReadMetaBlocks(g, 1, area);
            lastSourceBlock = g;
        } else if (g != lastSourceBlock) {
            lastSourceBlock = g;
            // The contents of source block g may be in memory, parked in another block or still at
            // home, and are looked up in that order. The entries are dropped after reading, since
            // ascending numbers do not come back to the block once it has been left.
            auto at = parkedAt.find(g);
            auto held = parkedInMemory.find(g);
            const bool fromMemory = held != parkedInMemory.end();
            uint32_t read = g;
            if (fromMemory) {
                // Its own block already holds the target's inodes.
                std::memcpy(area, held->second.data(), blockBytes);
                parkedInMemory.erase(held);
            } else if (at != parkedAt.end()) {
                read = at->second;
                ReadBlocks(&read, 1, area);
                parkedFrom.erase(read);
                parkedAt.erase(at);
            } else {
                ReadMetaBlocks(g, 1, area);
            }
            // A block read is free for parking unless it already received
            // inodes of the target: a parked copy would overwrite them, or be
            // overwritten when its job is written.
            const uint64_t asTarget = uint64_t(read) + blockOffset - t->blockOffset;
            if (!fromMemory &&
                (uint64_t(read) + blockOffset < t->blockOffset || asTarget >= t->BlockBitmap.Bits() ||
                 !t->BlockBitmap.Test(uint32_t(asTarget))))
                parkingPool.insert(read);
        }
        // The block about to be written may hold source inodes that are still to be read. They are
        // saved now, because the whole batch is written when this loop has ended.
        if (overlap && eSource != lastSourceBlock && !parkedAt.count(eSource) && !parkedInMemory.count(eSource)) {
            const uint32_t home = eSource - (d % 32) / ipb;
            auto key = inodeByExtent.find(home);
            // Inodes are read in rising order, so an extent whose first number is above the
            // current block's first number is still to come.
            if (key != inodeByExtent.end() && key->second > (x & ~(ipb - 1))) {
                ReadMetaBlocks(eSource, 1, scratch);
                Park(eSource, scratch);
            }
        }
        uint8_t* inode = data.Data() + (blocks.size() - 1) * blockBytes + (d % ipb) * jfs::kInodeBytes;
        std::memcpy(inode, area + (x % ipb) * jfs::kInodeBytes, jfs::kInodeBytes);
        // Inodes with number 0 or without a size skip the tree rewriting and get just their new
        // number and extent address below.
        const uint32_t number = GetLe32(inode + 8);
        const int64_t size = int64_t(GetLe64(inode + 24));
        const uint32_t mode = GetLe32(inode + 52);
        if (number != 0 && size > 0) {
            if (number != x) RESIZER_INTERNAL(18, "invalid source inode in CopyInodes");
            const uint32_t type = mode & jfs::kModeTypeMask;
            if (type == jfs::kModeDirectory) {
                // The next free index of the directory decides the form of its index table: a
                // larger one lives in pages of its own under a tree, a small one inside the inode,
                // starting with index 2.
                const uint32_t next = GetLe32(inode + 120);
                if (next > jfs::kDirInlineLimit)
                    RemapDirIndexTree(inode + jfs::kInodeIndexTableByte, next, false, jfs::kMaxTreeLevels);
                else
                    RemapDirIndexEntries(inode + jfs::kInodeIndexTableByte, 2, 12, next);
                RemapDtreeEntries(inode + jfs::kInodeRootByte);
                // The parent's inode number sits in the root header, outside the entries
                // RemapDtreeEntries walks.
                PutLe32(inode + 244, RemapInode(GetLe32(inode + 244)));
            } else if (type == jfs::kModeRegular ||
                       (type == jfs::kModeSymlink && uint64_t(size) > jfs::kInlineSymlinkBytes)) {
                uint8_t* root = inode + jfs::kInodeRootByte;
                // A tree without entries maps nothing and stays as it is.
                if (GetLe16(root + 18) > jfs::kXtreeFirstEntry) {
                    jfs::XtreeCache cache;
                    cache.Clear();
                    // The same call ran with counting on in CountRequiredPages. Both passes must
                    // visit the same files in the same order, because freed pages are handed out
                    // again in that order.
                    RebuildFileXtree(root, cache, XtreeDepth(root, page.Data()), false);
                    const uint8_t* top = cache.Page(cache.rootLevel);
                    // The root level goes back into the inode: two header slots and the entries,
                    // 16 bytes each.
                    std::memcpy(root, top, (size_t(cache.counts[cache.rootLevel]) + 2) * jfs::kXadBytes);
                    // The inode's block count also covers its extended attributes, which are not
                    // part of the tree.
                    const uint64_t ea = (inode[104] & jfs::kEaInExtent) ? PxdLength(inode + 112) : 0;
                    PutLe64(inode + 32, cache.blockCounter + ea);
                }
            }
            // The attributes' extent moves with the other blocks.
            if (inode[104] & jfs::kEaInExtent) {
                // The first block is remapped and the extent is claimed from there in one run. The
                // claim must come before CopyMovedBlocks, which refuses a data block whose target
                // place is not marked yet.
                const uint32_t a = RemapBlock(uint32_t(PxdAddress(inode + 112)));
                const uint32_t l = PxdLength(inode + 112);
                if (uint64_t(a) + l > t->BlockBitmap.Bits()) ResizeBitmapCorrupted();
                for (uint32_t k = 0; k < l; ++k)
                    if (t->usedPair.IsSet(a + k)) ResizeBitmapCorrupted();
                t->BlockBitmap.SetRange(a, a + l, true);
                SetPxdAddress(inode + 112, a);
            }
        }
        PutLe32(inode + 8, d);
        // The inode names the start of its extent, so the block's place within the extent is taken
        // off.
        SetPxdAddress(inode + 16, e - (d % 32) / ipb);
    }
    WriteInodeBlocks(blocks.data(), uint32_t(blocks.size()), data.Data());
}

// Saves the contents of source block `home`, on the disk if a block is free for it, and records
// the place in both directions: parkedAt by home, parkedFrom by the block used.
void JFSProcessor::Park(uint32_t home, const uint8_t* bytes) {
    if (parkingPool.empty()) {
        // Every block read so far now holds target inodes (as when the
        // inodes stay in place on a grow): the contents wait in memory.
        parkedInMemory[home].assign(bytes, bytes + BlockBytes());
        return;
    }
    const uint32_t q = *parkingPool.begin();
    parkingPool.erase(parkingPool.begin());
    WriteBlocks(&q, 1, bytes);
    parkedAt[home] = q;
    parkedFrom[q] = home;
}

// Writes finished inode blocks to the target. Those of the fixed extent that still cover used
// source blocks go to heldInodeBlocks, which RunResize writes once the moved blocks have been
// copied away.
void JFSProcessor::WriteInodeBlocks(const uint32_t* blocks, uint32_t n, const uint8_t* data) {
    JFSProcessor* t = target;
    const uint32_t blockBytes = BlockBytes();
    const uint32_t bpe = jfs::kExtentBytes / blockBytes;
    std::vector<uint32_t> now;
    SectorBuffer nowData(size_t(n) * blockBytes, 4096, false);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t e = blocks[i];
        const uint8_t* bytes = data + size_t(i) * blockBytes;
        // The fixed extent lies where it must; on a move it may cover used
        // source blocks that are copied away only later: held until then.
        const uint64_t x = uint64_t(e) + t->blockOffset;
        const bool covers = e >= t->fixedExtentBlock && e < t->fixedExtentBlock + bpe && x >= blockOffset &&
                            x - blockOffset < usedPair.end && usedPair.IsSet(uint32_t(x - blockOffset));
        if (covers) {
            heldInodeBlocks[e].assign(bytes, bytes + blockBytes);
            continue;
        }
        // The other blocks are packed together, so one call writes them although held ones may lie
        // between them.
        std::memcpy(nowData.Data() + now.size() * blockBytes, bytes, blockBytes);
        now.push_back(e);
    }
    if (!now.empty()) t->WriteBlocks(now.data(), uint32_t(now.size()), nowData.Data());
}

// ---- directories ----

void JFSProcessor::RemapDtreeEntries(uint8_t* root) {
    // Rewrites the directory root inside an inode. The slot table names the first slot of each
    // entry: in a leaf it starts with an inode number, above that with the address of a child
    // page. Names are not touched, so the sort order stays valid.
    const uint8_t flags = root[16];
    const uint32_t count = root[17];
    if (count > 8) ResizeDirectoryCorrupted();
    for (uint32_t i = 0; i < count; ++i) {
        // Slot 0 is the header. A byte of 128 or more reads as negative and is refused by the same
        // test.
        const int8_t slot = int8_t(root[jfs::kDtreeRootTableByte + i]);
        if (slot < 1 || slot >= int(jfs::kDtreeRootSlots)) ResizeDirectoryCorrupted();
        uint8_t* entry = root + 32 * slot;
        if (flags & jfs::kNodeLeaf) PutLe32(entry, RemapInode(GetLe32(entry)));
        else SetPxdAddress(entry, RemapPage(uint32_t(PxdAddress(entry))));
    }
}

// Does for a whole directory page what RemapDtreeEntries does for the root. The slot table's place
// varies here and is read from the header, so it must be checked to lie inside the page behind
// slot 0.
void JFSProcessor::RemapDtreePage(uint8_t* page) {
    const uint8_t flags = page[16];
    const uint32_t count = page[17];
    const uint32_t table = page[21];
    const uint32_t slots = jfs::kPageBytes / 32;
    if (table == 0 || table >= slots || table * 32 + count > jfs::kPageBytes) ResizeDirectoryCorrupted();
    for (uint32_t i = 0; i < count; ++i) {
        const int8_t slot = int8_t(page[table * 32 + i]);
        if (slot < 1 || uint32_t(slot) >= slots) ResizeDirectoryCorrupted();
        uint8_t* entry = page + 32 * slot;
        if (flags & jfs::kNodeLeaf) PutLe32(entry, RemapInode(GetLe32(entry)));
        else SetPxdAddress(entry, RemapPage(uint32_t(PxdAddress(entry))));
    }
}

// Rewrites the page addresses in a run of 8-byte index slots. `first` is the index of table[0];
// slots from `next` on are unused and stay as they are.
void JFSProcessor::RemapDirIndexEntries(uint8_t* table, uint32_t first, uint32_t count, uint32_t next) {
    // Neighbouring slots often name the same page, so the last translation is kept. The start
    // value cannot equal a 40-bit address.
    uint64_t previous = kNone64;
    uint32_t previousNew = 0;
    for (uint32_t k = 0; k < count && first + k < next; ++k) {
        uint8_t* slot = table + 8 * k;
        if (!(slot[1] & jfs::kDirSlotValid)) continue;
        const uint64_t address = (uint64_t(slot[3]) << 32) | GetLe32(slot + 4);
        if (address < firstDataBlock || address >= blockCount) {
            if (address != 0) ResizeDirectoryCorrupted();
            continue;
        }
        if (address != previous) {
            // Whatever an index slot names must be a directory page, which has its blocks set in
            // both source bitmaps.
            for (uint32_t b = 0; b < blocksPerPage; ++b)
                if (!BlockBitmap.Test(uint32_t(address) + b) || !BlockBitmap2.Test(uint32_t(address) + b))
                    ResizeBitmapCorrupted();
            previous = address;
            previousNew = RemapPage(uint32_t(address));
        }
        SetPxdAddress(slot, previousNew);
    }
}

// Walks the tree over a directory's index table, in two modes. Counting adds up the pages the copy
// will write and those that need a new place; the real pass remaps, claims and writes them. The
// depth limit ends a walk through a damaged tree that loops.
void JFSProcessor::RemapDirIndexTree(uint8_t* node, uint32_t next, bool counting, uint32_t depth) {
    JFSProcessor* t = target;
    const bool root = node[16] & jfs::kNodeRoot;
    const uint32_t slots = root ? 6 : jfs::kXtreePageSlots;
    const uint32_t entries = GetLe16(node + 18);
    if (entries < jfs::kXtreeFirstEntry || entries > slots || depth == 0) ResizeInodeCorrupted();
    const uint32_t bpp = blocksPerPage;
    if (root) {
        std::memset(node, 0, 8);
    }
    const uint64_t self = PxdAddress(node + 24);
    if (!counting && !root && self != 0) SetPxdAddress(node + 24, RemapPage(uint32_t(self)));
    // Checks that the blocks are marked in the second source bitmap alone, the mark of tree and
    // index-table pages.
    auto pageClear = [&](uint64_t a, uint32_t m) {
        if (a + m > blockCount) ResizeBitmapCorrupted();
        for (uint32_t k = 0; k < m; ++k)
            if (BlockBitmap.Test(uint32_t(a) + k) || !BlockBitmap2.Test(uint32_t(a) + k)) ResizeBitmapCorrupted();
    };
    // Finds the new place of a page and claims it as a whole page in the target, refusing one
    // already taken.
    auto place = [&](uint64_t a, uint32_t m) {
        const uint32_t moved = RemapPage(uint32_t(a));
        if (uint64_t(moved) + bpp > t->BlockBitmap.Bits()) ResizeBitmapCorrupted();
        for (uint32_t k = 0; k < std::max(m, bpp); ++k)
            if (t->BlockBitmap.Test(moved + k)) ResizeBitmapCorrupted();
        t->BlockBitmap.SetRange(moved, moved + bpp, true);
        return moved;
    };
    SectorBuffer page(jfs::kPageBytes, 4096);
    const uint32_t blockBytes = BlockBytes();
    if (node[16] & jfs::kNodeLeaf) {
        for (uint32_t i = jfs::kXtreeFirstEntry; i < entries; ++i) {
            uint8_t* xad = node + 16 * i;
            const uint64_t a = PxdAddress(xad + 8);
            const uint32_t m = PxdLength(xad + 8);
            if (m > bpp || m == 0) ResizeDirectoryCorrupted();
            pageClear(a, m);
            if (counting) {
                ++xtreePages;
                // A page whose old place does not carry over through the remap needs a new one
                // from the budget.
                if (!IsRemappedExtent(uint32_t(a), m)) ++pageBudget;
                continue;
            }
            std::memset(page.Data(), 0, jfs::kPageBytes);
            ReadMetaBlocks(a, m, page.Data());
            // The table starts with index 2: index i lies at byte (i - 2) * 8.
            const uint64_t offset = (uint64_t(xad[3]) << 32) | GetLe32(xad + 4);
            // With 4096-byte blocks an extent at offset 1 begins with index 1 * 4096 / 8 + 2 =
            // 514.
            const uint64_t first = offset * blockBytes / sizeof(jfs::DirTableSlot) + 2;
            if (first < next)
                RemapDirIndexEntries(page.Data(), uint32_t(first), m * blockBytes / 8, next);
            const uint32_t moved = place(a, m);
            std::vector<uint32_t> blocks(m);
            for (uint32_t k = 0; k < m; ++k) blocks[k] = moved + k;
            t->WriteBlocks(blocks.data(), m, page.Data());
            SetPxdAddress(xad + 8, moved);
            xad[8] = uint8_t(bpp), xad[9] = uint8_t(bpp >> 8), xad[10] = uint8_t(bpp >> 16);
        }
        return;
    }
    if (!(node[16] & jfs::kNodeInternal)) ResizeInodeCorrupted();
    for (uint32_t i = jfs::kXtreeFirstEntry; i < entries; ++i) {
        uint8_t* xad = node + 16 * i;
        const uint64_t a = PxdAddress(xad + 8);
        if (PxdLength(xad + 8) != bpp) ResizeInodeCorrupted();
        pageClear(a, bpp);
        SectorBuffer child(jfs::kPageBytes, 4096);
        ReadMetaBlocks(a, bpp, child.Data());
        // The child is finished in its buffer first, including the new addresses of its own
        // children, and is then written once at its new place.
        RemapDirIndexTree(child.Data(), next, counting, depth - 1);
        if (counting) {
            ++xtreePages;
            if (!IsRemappedExtent(uint32_t(a), bpp)) ++pageBudget;
            continue;
        }
        const uint32_t moved = place(a, bpp);
        std::vector<uint32_t> blocks(bpp);
        for (uint32_t k = 0; k < bpp; ++k) blocks[k] = moved + k;
        t->WriteBlocks(blocks.data(), bpp, child.Data());
        SetPxdAddress(xad + 8, moved);
    }
}

// Copies the listed source blocks to their target places and rewrites directory pages on the way.
// The list must be ascending and hold directory pages whole. RunResize uses it twice: for the
// blocks that move and for directory pages that stay but need new entries.
void JFSProcessor::CopyMovedBlocks(const std::vector<uint32_t>& list) {
    JFSProcessor* t = target;
    const uint32_t blockBytes = BlockBytes();
    const uint32_t bpp = blocksPerPage;
    // About 16 MiB of blocks, cut into the writer's parts (four when the
    // target lies on another disk: one is written while the next is read).
    const uint32_t total = std::max<uint32_t>(16777216 / (blockBytes + 4), 4 * (bpp + 1));
    SectorBuffer area(size_t(total) * blockBytes, 4096, false);
    std::vector<uint32_t> targets(total);
    ParallelBlockWriter writer(targets.data(), total, area.Data(), t, disk);
    SectorBuffer in(size_t(total) * blockBytes, 4096, false);
    SectorBuffer page(jfs::kPageBytes, 4096);
    // `pending` counts the blocks of a directory page gathered so far. It outlives a batch, so a
    // page cut by the batch limit is completed in the next one.
    uint32_t pending = 0, pageFirst = 0, pageNew = 0;
    for (size_t at = 0; at < list.size();) {
        ParallelBlockWriter::Job& job = writer.Current();
        // Room for one page completed by the last blocks of the batch.
        const uint32_t n = uint32_t(std::min<size_t>(job.capacity - bpp, list.size() - at));
        const uint32_t* blocks = list.data() + at;
        uint32_t outCount = 0;
        // Neighbouring blocks are fetched with a single read.
        for (uint32_t i = 0; i < n;) {
            uint32_t c = 1;
            while (i + c < n && blocks[i + c] == blocks[i] + c) ++c;
            ReadMetaBlocks(blocks[i], c, in.Data() + size_t(i) * blockBytes);
            i += c;
        }
        for (uint32_t j = 0; j < n; ++j) {
            const uint32_t b = blocks[j];
            const uint8_t* bytes = in.Data() + size_t(j) * blockBytes;
            if (BlockBitmap.Test(b) && BlockBitmap2.Test(b)) {
                uint32_t moved;
                if (pending == 0) {
                    pageFirst = b;
                    pageNew = RemapPage(b);
                    moved = pageNew;
                } else {
                    if (b != pageFirst + pending) RESIZER_INTERNAL(19, "invalid source block in ReadAndUpdateBlocks");
                    moved = pageNew + pending;
                }
                std::memcpy(page.Data() + size_t(pending) * blockBytes, bytes, blockBytes);
                // Directory pages are claimed here, at copy time, so their place must still be
                // free. For plain data the test below is the opposite: the inode that names the
                // block has claimed its place already.
                if (t->BlockBitmap.Test(moved)) ResizeBitmapCorrupted();
                t->BlockBitmap.Set(moved, true);
                if (++pending == bpp) {
                    uint8_t* p = page.Data();
                    // The page carries its own address and links to its siblings; all three must
                    // follow the move. A link of 0 means that there is no sibling.
                    SetPxdAddress(p + 24, pageNew);
                    for (int link : {0, 8}) {
                        const uint64_t other = GetLe64(p + link);
                        if (other != 0) PutLe64(p + link, RemapPage(uint32_t(other)));
                    }
                    RemapDtreePage(p);
                    std::memcpy(job.buffer + size_t(outCount) * blockBytes, p, jfs::kPageBytes);
                    for (uint32_t k = 0; k < bpp; ++k) job.blocks[outCount++] = pageNew + k;
                    pending = 0;
                }
            } else if (BlockBitmap.Test(b)) {
                const uint32_t moved = RemapBlock(b);
                if (!t->BlockBitmap.Test(moved)) ResizeBitmapCorrupted();
                std::memcpy(job.buffer + size_t(outCount) * blockBytes, bytes, blockBytes);
                job.blocks[outCount++] = moved;
            } else {
                RESIZER_INTERNAL(20, "different numbers of source and destinaton blocks");
            }
        }
        // A batch may end inside a directory page and have nothing to write yet.
        if (outCount) writer.Write(outCount);
        at += n;
    }
    writer.Finish();
    // The check waits until the writer has finished. Blocks left over mean that the list ended in
    // the middle of a page.
    if (pending != 0) RESIZER_INTERNAL(21, "incomplete dir page found");
}

// ---- the driver ----

void JFSProcessor::CountRequiredPages() {
    // Rehearses the tree rewriting to learn how many pages need a new place (pageBudget) and how
    // many tree pages will be written (xtreePages). It must follow the same cases as CopyInodes,
    // or the budget would not match what is used later.
    const uint32_t bpe = jfs::kExtentBytes / BlockBytes();
    SectorBuffer extent(jfs::kExtentBytes, 4096);
    SectorBuffer page(jfs::kPageBytes, 4096);
    // Position in usedInodes, which has bits just for inodes in existing extents. It advances for
    // skipped inodes too.
    uint32_t index = 0;
    const uint64_t limit = uint64_t(inodeMapPages.size() - 1) * jfs::kInodesPerIag;
    for (const auto& entry : extentByInode) {
        ReadMetaBlocks(entry.second, bpe, extent.Data());
        for (uint32_t j = 0; j < 32; ++j, ++index) {
            if (!usedInodes.Test(index)) continue;
            uint8_t* inode = extent.Data() + j * jfs::kInodeBytes;
            const uint32_t number = GetLe32(inode + 8);
            // Inodes 0, 1 and 3 are passed over; the user files start with the root directory,
            // number 2.
            if (number < 2 || number == 3) continue;
            if (number >= limit) ResizeInodeCorrupted();
            const uint32_t type = GetLe32(inode + 52) & jfs::kModeTypeMask;
            const int64_t size = int64_t(GetLe64(inode + 24));
            if (type == jfs::kModeDirectory && GetLe32(inode + 120) > jfs::kDirInlineLimit) {
                RemapDirIndexTree(inode + jfs::kInodeIndexTableByte, GetLe32(inode + 120), true, jfs::kMaxTreeLevels);
            } else if ((type == jfs::kModeRegular && size > 0) ||
                       (type == jfs::kModeSymlink && size > int64_t(jfs::kInlineSymlinkBytes))) {
                uint8_t* root = inode + jfs::kInodeRootByte;
                if (GetLe16(root + 18) <= jfs::kXtreeFirstEntry) continue;
                jfs::XtreeCache cache;
                cache.Clear();
                RebuildFileXtree(root, cache, XtreeDepth(root, page.Data()), true);
            }
        }
    }
    // A freed page serves the real pass once, in the same order.
    freedXtreePages.clear();
    const uint64_t d = InodeMapTreePages(target->inodeMapPages.size());
    // The inode map's tree is written twice, for the primary and the secondary inode table, so its
    // pages count double. The sum is checked first because the counter has 32 bits.
    if (uint64_t(pageBudget) + 2 * d > 0xFFFFFFFFu) ResizeCanceled();
    pageBudget += uint32_t(2 * d);
    xtreePages += uint32_t(2 * d);
    for (uint32_t p = 0; p < BlockBitmap2.Bits();) {
        p = FindNthSetBit(BlockBitmap2.Data(), p, BlockBitmap2.Bits(), 0);
        if (p == kNone32) break;
        bool dtree = true;
        // Tree pages, with blocks missing from the first bitmap, were counted above; directory
        // pages are added here if they cannot keep or map their place.
        for (uint32_t k = 0; k < blocksPerPage; ++k) dtree = dtree && BlockBitmap.Test(p + k);
        if (dtree && !IsRemappedExtent(p, blocksPerPage)) ++pageBudget;
        p += blocksPerPage;
    }
}

// Carries out the whole resize from the source's side. Up to the progress setup it plans; behind
// that it copies, and the source's bitmaps must stay intact until the target's allocation is
// complete.
void JFSProcessor::RunResize(JFSProcessor* t) {
    target = t;
    const uint32_t blockBytes = BlockBytes();
    const uint32_t bpp = blocksPerPage;
    const uint32_t bpe = jfs::kExtentBytes / blockBytes;
    const uint32_t ipb = blockBytes / jfs::kInodeBytes;
    const uint32_t spb = sectorsPerBlock;
    const uint32_t spp = pageSectors;
    if (!controlRead) CheckControlStructures();
    // The time stamp every inode of the aggregate carries; read before
    // anything is written (a move may overwrite the old superblock).
    uint32_t stamp = 0;
    {
        SectorBuffer sb(jfs::kPageBytes, 4096);
        ReadSectors(jfs::kSuperblockByte / sectorSize, spp, sb.Data());
        stamp = GetLe32(sb.Data() + 88);
    }

    // 1. Offsets: a common coordinate is one place on the disk when both
    // lie on it and overlap, else the two never meet.
    const bool overlap = disk == t->disk && startSector < t->startSector + t->fsSectors &&
                         t->startSector < startSector + fsSectors;
    blockOffset = 0;
    t->blockOffset = 0;
    if (overlap) {
        // The volume that begins later on the disk gets the offset. A target starting 2048 sectors
        // behind the source, with 8 sectors to a block, gets 256.
        if (t->startSector > startSector) t->blockOffset = uint32_t((t->startSector - startSector) / spb);
        else blockOffset = uint32_t((startSector - t->startSector) / spb);
    } else {
        // The target is shifted past the source's blocks, fsck space and journal, so no common
        // coordinate belongs to both.
        t->blockOffset = blockCount + fsckLength + journalLength;
    }

    // 2. Only what the general copy moves stays in the source bitmap.
    BlockBitmap.SetRange(0, std::min(firstDataBlock, BlockBitmap.Bits()), false);
    if (uint64_t(journalStart) + journalLength <= BlockBitmap.Bits())
        BlockBitmap.SetRange(journalStart, journalStart + journalLength, false);
    for (size_t i = 2; i < inodeMapPages.size(); ++i) BlockBitmap.SetRange(inodeMapPages[i], inodeMapPages[i] + bpp, false);
    for (const auto& extent : inodeByExtent) BlockBitmap.SetRange(extent.first, extent.first + bpe, false);

    // 3-7 are planned first with the source's metadata kept out of the
    // way (where both share the disk); when the target has no room for
    // that, again without.  A layout shrunk to the smallest size that
    // cannot be placed there grows until it can, at each of the two.
    sortedSourceMapPages.assign(inodeMapPages.begin(), inodeMapPages.end());
    std::sort(sortedSourceMapPages.begin(), sortedSourceMapPages.end());
    // One planning attempt. It resets the target's lists and counters first, so a failed attempt
    // leaves nothing behind for the next.
    const auto plan = [&]() {
        // 3. The target's fixed structures.
        t->inodeMapPages = {t->firstDataBlock - 2 * bpp, t->firstDataBlock - bpp};
        t->inodeByExtent.clear();
        t->inodeByExtent[t->fixedExtentBlock] = 0;
        t->BlockBitmap.Resize(t->blockCount);
        t->BlockBitmap2.Resize(0);
        t->usedPair.Reset();
        // The fixed extent itself is left unmarked, because CopyInodes claims its blocks and
        // refuses a block already set.
        t->BlockBitmap.SetRange(0, t->fixedExtentBlock, true);
        t->BlockBitmap.SetRange(t->firstDataBlock - 2 * bpp, t->firstDataBlock, true);

        // 4-6. Placement, then the views over the final target layout.
        freeRunFloor = t->firstDataBlock;
        PlaceInodeMap();
        t->targetExtentBlocks.clear();
        // extent.first is an inode number here, so the list gives the first inode number of each
        // extent in rising order, as RemapInode needs.
        for (const auto& extent : t->extentByInode) t->targetExtentBlocks.push_back(extent.first);
        BuildRemapViews();

        // 7. The page budget.
        xtreePages = 0;
        pageBudget = 0;
        freedXtreePages.clear();
        CountRequiredPages();
        // Runs are counted from 0: for a budget of 5 pages, run number 4 must exist.
        if (pageBudget != 0 && FindFreeRun(0, bpp, pageBudget - 1) == kNone32) ResizeCanceled();
    };
    bool placed = false;
    // Pass 0, with the source's metadata protected, makes sense only when the volumes overlap;
    // otherwise planning begins with pass 1.
    for (int pass = overlap ? 0 : 1; !placed; ++pass) {
        protectSource = pass == 0;
        // Pass 0 may have grown the layout, so pass 1 starts again from the smallest size.
        if (pass == 1 && t->minimizing) t->Reminimize(this, 0);
        for (;;) {
            try {
                plan();
                placed = true;
                break;
            } catch (const Error&) {
                const uint64_t blocks = t->fsSectors / t->sectorsPerBlock;
                const uint64_t longest = t->placeSectors / t->sectorsPerBlock;
                // A fixed size, or one that cannot grow further, ends the pass: pass 0 falls
                // through to pass 1, and pass 1 reports the error.
                if (!t->minimizing || blocks >= longest) {
                    if (pass == 1) throw;
                    break;
                }
                // Grows by a quarter of what is left, and by at least one block so that the loop
                // advances. With 600 blocks and a limit of 1000 the requests are 700, then 775.
                t->Reminimize(this, std::min(longest, blocks + std::max<uint64_t>((longest - blocks) / 4, 1)));
            }
        }
    }
    const uint32_t unmapped = CountUnmappedPages(kNone32);
    if (pageBudget < unmapped) RESIZER_INTERNAL(22, "invalid calculated number of unmapped pages");
    // The first `unmapped` free runs are set aside for pages without a mapped place; new tree
    // pages begin with the run behind them. If there is none, the end of the target means no room.
    newPageFloor = FindFreeRun(freeRunFloor, bpp, unmapped);
    if (newPageFloor == kNone32) newPageFloor = t->blockCount;

    // 8. Directory pages that stay where they are.
    std::vector<uint32_t> stayPages;
    for (uint32_t p = 0; p < BlockBitmap2.Bits();) {
        p = FindNthSetBit(BlockBitmap2.Data(), p, BlockBitmap2.Bits(), 0);
        if (p == kNone32) break;
        bool whole = uint64_t(p) + bpp <= BlockBitmap2.Bits(), dtree = true;
        for (uint32_t k = 0; whole && k < bpp; ++k) whole = BlockBitmap2.Test(p + k);
        if (!whole) RESIZER_INTERNAL(23, "incomplete dir page found");
        for (uint32_t k = 0; k < bpp; ++k) dtree = dtree && BlockBitmap.Test(p + k);
        const uint64_t x = uint64_t(p) + blockOffset;
        bool data = dtree && x >= t->blockOffset;
        for (uint32_t k = 0; data && k < bpp; ++k) data = t->IsTargetDataSlot(uint32_t(x - t->blockOffset) + k);
        if (data) stayPages.push_back(p);
        p += bpp;
    }

    // 9. What the whole resize writes.
    const uint32_t used = backedInodes - freeBackedInodes;
    // For 100 inodes at 8 to a block this is 13 blocks; the total below rounds them up to whole
    // extents, 16 blocks with 4 to an extent.
    const uint64_t usedBlocks = (used + ipb - 1) / ipb;
    const uint64_t logPages = (uint64_t(spb) * t->journalLength / spp) & ~uint64_t(3);
    // A change to what any step writes has to be carried over into this sum, which also sets the
    // scale of the progress.
    const uint64_t total = (logPages + stayPages.size() + xtreePages + t->inodeMapPages.size() - 1) * spp +
                           (uint64_t(t->fixedExtentBlock) + movedUsedCount + (usedBlocks + bpe - 1) / bpe * bpe) * spb + 2;
    t->expectedSectors = total;
    t->writtenSectors = 0;
    t->progress.Start(total, t->sectorSize);

    // Where both layouts share the disk, every write below is held back and
    // put on the disk in an order that keeps the old view whole as long as
    // it can: the moved blocks first (they go to blocks the source leaves
    // free), then the tree pages and inodes that point at them, then the
    // fixed metadata, the superblocks last.  The computation runs as
    // written; reads see the held writes.
    std::optional<HeldWritesInstalled> held;
    if (overlap) {
        held.emplace(this, t);
        held->Disk().Hold(true);
    }

    // 10-11. The inodes, renumbered densely.
    if (inodeMapPages.size() <= 1) ResizeInodeBitmapCorrupted();
    usedInodeRanks.Build(&usedInodes);
    heldInodeBlocks.clear();
    parkingPool.clear();
    parkedAt.clear();
    parkedFrom.clear();
    parkedInMemory.clear();
    SectorBuffer area(2 * size_t(blockBytes), 4096);
    // With 4096-byte blocks the limit is 2048 * 8 = 16384 inodes.
    const uint32_t batchLimit = std::max<uint32_t>(16777216 / blockBytes / 2, 2) * ipb;
    std::vector<uint32_t> pending;
    uint32_t lastSourceBlock = kNone32;
    uint32_t collected = 0;
    const uint64_t inodeLimit = uint64_t(allocatedExtents.Bits()) * 32;
    // Runs until the used inodes counted by the control structures are collected. Reaching the end
    // of the extents earlier means that the counters and the bitmap disagree.
    for (uint64_t x = 0; collected + freeBackedInodes < backedInodes;) {
        if (x >= inodeLimit) ResizeInodeBitmapCorrupted();
        if (!allocatedExtents.Test(uint32_t(x / 32))) {
            x += 32;
            continue;
        }
        if (pending.size() > batchLimit) {
            // Hands over whole target blocks' worth and keeps the rest: of 16389 pending inodes
            // 16384 go and 5 wait, so the next batch starts on a block boundary as CopyInodes
            // demands.
            const size_t take = pending.size() / ipb * ipb;
            CopyInodes(pending.data(), uint32_t(take), lastSourceBlock, area.Data(), overlap);
            pending.erase(pending.begin(), pending.begin() + take);
        }
        for (uint32_t k = 0; k < ipb; ++k, ++x) {
            const int64_t b = InoSrc2Used(uint32_t(x));
            if (b >= 0 && usedInodes.Test(uint32_t(b))) {
                pending.push_back(uint32_t(x));
                ++collected;
            }
        }
    }
    if (!pending.empty()) CopyInodes(pending.data(), uint32_t(pending.size()), lastSourceBlock, area.Data(), overlap);

    // 12. The unused tail of the last extent.
    const uint32_t tail = uint32_t(usedBlocks % bpe);
    // The used inodes may end before the last extent does. With 13 used blocks and 4 to an extent,
    // tail is 1 and blocks 1 to 3 of the extent are claimed and cleared.
    if (tail != 0) {
        const uint32_t last = t->extentByInode.rbegin()->second;
        std::vector<uint32_t> blocks;
        for (uint32_t k = tail; k < bpe; ++k) {
            if (t->BlockBitmap.Test(last + k)) ResizeBitmapCorrupted();
            t->BlockBitmap.Set(last + k, true);
            blocks.push_back(last + k);
        }
        SectorBuffer zeros(size_t(bpe) * blockBytes, 4096);
        WriteInodeBlocks(blocks.data(), uint32_t(blocks.size()), zeros.Data());
    }

    // The moved blocks go to the disk now, ahead of the inodes and pages
    // held above that point at them.
    if (held) held->Disk().Hold(false);

    // 13. Moved blocks, in ascending order.
    {
        std::vector<uint32_t> moved;
        moved.reserve(movedUsedCount);
        uint32_t from = 0;
        for (uint32_t i = 0; i < movedUsedCount; ++i) {
            const uint32_t at = movedUsed.FindNth(from, 0);
            if (at == kNone32) RESIZER_INTERNAL(24, "BU.Find() failed");
            // The set bits are common coordinates; CopyMovedBlocks expects source numbering.
            moved.push_back(at - blockOffset);
            from = at + 1;
        }
        CopyMovedBlocks(moved);
    }

    // 14. Directory pages that stay, their entries rewritten: over pages
    // the old volume reads, so they are held with the rest.
    if (held) held->Disk().Hold(true);
    {
        std::vector<uint32_t> blocks;
        for (uint32_t p : stayPages)
            for (uint32_t k = 0; k < bpp; ++k) blocks.push_back(p + k);
        CopyMovedBlocks(blocks);
    }

    // Whether target block `block` lies where the old volume reads: its
    // metadata, its inode extents, blocks its files still name.
    const auto overOld = [&](uint64_t block) {
        const uint64_t x = block + t->blockOffset;
        const uint64_t b = x - blockOffset;
        // Covers what the old volume still needs. It looks at the source's used-block view, so it
        // must not be called after that has been reset below.
        return IsSourceMetadata(x) ||
               (x >= blockOffset && b < blockCount && (usedPair.IsSet(uint32_t(b)) || IsInodeExtentSlot(uint32_t(b))));
    };
    // The pages of the rebuilt trees before the inodes that name them.
    // What would land where the old volume reads stays held and goes after
    // the commit below.
    if (held) {
        // Tree pages and other blocks get rank 0, inode extents rank 1, and blocks the old volume
        // reads -1. That test comes first, so an inode extent lying over old blocks is held as
        // well.
        Release(held->Disk(), [&](uint64_t sector) {
            if (sector < t->startSector) return 0;
            const uint64_t block = (sector - t->startSector) / t->sectorsPerBlock;
            if (overOld(block)) return -1;
            // Finds the last extent that starts at or before the block; the block belongs to it if
            // it lies within its length.
            auto it = t->inodeByExtent.upper_bound(uint32_t(std::min<uint64_t>(block, kNone32)));
            if (it == t->inodeByExtent.begin()) return 0;
            --it;
            return block < uint64_t(it->first) + bpe ? 1 : 0;
        });
    }

    // Inode blocks held back from over used source blocks, now copied away
    // (held with the new fixed metadata they belong to).
    if (held) held->Disk().Hold(true);
    for (const auto& held : heldInodeBlocks) {
        SectorBuffer bytes(held.second.size(), 4096, false);
        std::memcpy(bytes.Data(), held.second.data(), held.second.size());
        t->WriteBlocks(&held.first, 1, bytes.Data());
    }
    heldInodeBlocks.clear();

    // 15. Fixed metadata of the new geometry.
    uint8_t journalId[16] = {};
    t->FormatLog(journalId);
    // Must come before the loop below, which reads inode 16 back from both tables and completes
    // it.
    t->WriteAggregateInodeTables(stamp);
    const uint64_t mapCount = t->inodeMapPages.size();
    if (mapCount - 1 > 1032256) RESIZER_INTERNAL(25, "inode map xtree maxlevel exceeds limit");
    for (int copy = 0; copy < 2; ++copy) {
        // The secondary table is the 16 KiB directly in front of the fixed extent.
        const uint64_t table = copy == 0 ? jfs::kAggregateInodeTableByte
                                         : uint64_t(t->fixedExtentBlock) * blockBytes - 16384;
        const uint64_t inodeByte = table + 16 * jfs::kInodeBytes;
        SectorBuffer sector(std::max<size_t>(t->sectorSize, jfs::kInodeBytes), 4096);
        t->ReadSectors(inodeByte / t->sectorSize, 1, sector.Data());
        uint8_t* inode = sector.Data() + inodeByte % t->sectorSize;
        jfs::XtreeCache cache;
        cache.Clear();
        uint64_t offset = 0;
        // The control page and IAG 0 lie side by side and share the first entry; each further map
        // page gets an entry of its own.
        uint32_t length = 2 * bpp;
        PutXadEntry(cache.Page(0), 2, offset, length, t->inodeMapPages[0]);
        cache.counts[0] = 1;
        for (size_t i = 2; i < mapCount; ++i) {
            // A full leaf of 254 entries is flushed before the next entry is added. Each round of
            // the outer loop builds a tree with its own pages, the reason the budget counts them
            // twice.
            if (cache.counts[0] == 254) FlushXtreePageCache(cache, jfs::kXtreeRootSlots, 0, false, false);
            offset += length;
            length = bpp;
            PutXadEntry(cache.Page(0), cache.counts[0] + 2, offset, length, t->inodeMapPages[i]);
            ++cache.counts[0];
        }
        FlushXtreePageCache(cache, jfs::kXtreeRootSlots, 0, true, false);
        if (cache.rootLevel > 2) RESIZER_INTERNAL(26, "inode map xtree maxlevel exceeds limit");
        std::memcpy(inode + jfs::kInodeRootByte, cache.Page(cache.rootLevel),
                    (size_t(cache.counts[cache.rootLevel]) + 2) * jfs::kXadBytes);
        PutLe64(inode + 32, cache.blockCounter);
        PutLe64(inode + 24, mapCount * jfs::kPageBytes);
        if (mapCount > 2) PutLe32(inode + 52, GetLe32(inode + 52) | 0x20000);
        SetPxdAddress(inode + 16, table / blockBytes);
        t->WriteSectors(inodeByte / t->sectorSize, 1, sector.Data());
    }

    // 17. The inode map and the new allocation.
    t->WriteInodeMapPages();
    // What the old volume reads, remembered for the order on the disk.
    Bitmap oldReads;
    // Taken before the source's bitmaps are emptied just below, since the last release needs this
    // answer when they are gone.
    if (held) {
        oldReads.Resize(uint32_t(std::min<uint64_t>(t->fsSectors / t->sectorsPerBlock, kNone32)));
        for (uint32_t block = 0; block < oldReads.Bits(); ++block)
            if (overOld(block)) oldReads.Set(block, true);
    }
    BlockBitmap.Resize(0);
    BlockBitmap2.Resize(0);
    usedPair.Reset();
    t->minimumSectors = uint64_t(CountUsedAndTail(t->BlockBitmap)) * t->sectorsPerBlock;

    // 18. The block map.
    {
        const uint64_t pages = jfs::BlockMapPages(t->blockCount);
        std::vector<uint8_t> map(pages * jfs::kPageBytes, 0);
        // The block map is a snapshot of the target's bitmap, so it can be built only after the
        // last claim. The leaf pages come before the control pages that sum them up.
        t->BuildDmapPages(t->BlockBitmap, map.data());
        t->BuildBlockMapControl(map.data());
        // One lowest-level control page serves 1024 leaves of 8192 blocks, which is 8388608
        // blocks. A larger volume needs the level above, whose page comes one earlier, so the
        // counter starts at 2 instead of 3.
        const uint32_t topLevel = t->blockCount > 8388608 ? 1 : 0;
        uint64_t counter = 3 - topLevel, first = 0;
        map[offsetof(jfs::BlockMapControl, largestFree)] = uint8_t(t->BuildDmapControls(map, topLevel, first, t->blockCount, counter));
        SectorBuffer aligned(map.size(), 4096);
        std::memcpy(aligned.Data(), map.data(), map.size());
        t->WriteSectors(jfs::kBlockMapByte / t->sectorSize, uint32_t(map.size() / t->sectorSize), aligned.Data());
    }

    // 19. The superblocks, last.
    {
        // The 32 KiB in front of the superblock are cleared, whatever they held.
        SectorBuffer head(32768, 4096);
        t->WriteSectors(0, 32768 / t->sectorSize, head.Data());
        SectorBuffer sb(jfs::kPageBytes, 4096);
        t->BuildSuperblock(sb.Data(), stamp, journalId);
        t->WriteSectors(jfs::kSuperblockByte / t->sectorSize, t->pageSectors, sb.Data());
        t->WriteSectors(jfs::kSecondarySuperblockByte / t->sectorSize, t->pageSectors, sb.Data());
    }
    // The order on the disk: first what lies where the old volume keeps
    // nothing (the log, inode-map pages in the data area); then, as one
    // request, everything from the start to the end of the new fixed
    // metadata: the cleared head, the superblock, the aggregate tables and
    // inode map, the block map, the secondary tables and the first inode
    // extent; its superblock and tables are where the old volume's are, so
    // that request is the commit point.  Last what lies where the old
    // volume reads outside it (the new log over old blocks): the checker
    // formats a log the new volume lacks.  Until the commit the old volume
    // is whole.
    if (held) {
        const uint64_t fixedEnd = uint64_t(t->firstDataBlock) * blockBytes;
        // If this fails, the new fixed metadata has not been released yet and the old volume is
        // still the valid one.
        Common::Error whole = held->Disk().HoldRange(t->startSector, fixedEnd / t->sectorSize);
        if (!whole.IsEmpty()) throw MakeCausedError(RESIZER_RECORD(28, kErrRead, "Read error"), whole);
        // Rank 0 is what lies clear of the old volume, rank 1 the fixed metadata that commits the
        // new one, and rank 2 what overwrites old blocks behind it. Giving rank 2 an earlier turn
        // would damage the old volume before the new one is valid.
        Release(held->Disk(), [&](uint64_t sector) {
            if (sector < t->startSector) return 0;
            const uint64_t byte = (sector - t->startSector) * t->sectorSize;
            if (byte < fixedEnd) return 1;
            const uint64_t block = byte / blockBytes;
            return block < oldReads.Bits() && oldReads.Test(uint32_t(block)) ? 2 : 0;
        });
    }
    t->CheckCopiedSectors();
}

}  // namespace resizer
