// The classic block map (12 direct pointers, single-, double- and
// triple-indirect blocks), the run list and block reservations shared with
// the extent tree.
#define WZT_SOURCE_ID 0x00F50306

#include <algorithm>
#include <cstring>

#include "fsdriver/extfs/ext_allocator.h"
#include "fsdriver/extfs/ext_driver.h"
#include "fsdriver/extfs/ext_mapping.h"

namespace FsDriver::extfs {

namespace {

// Maps file blocks to disk blocks through a tree of 32-bit pointers whose root is the inode's
// block area, and grows and cuts that tree. MakePath turns a file block into one table index per
// level, and the lookup, allocation and freeing code follow that path from the area downwards,
// where a zero pointer means a hole. Allocation reserves its blocks before it links them; freeing
// gathers blocks in a BlockRunList and releases them after the pointers are cleared. Pointers met
// on the way are checked against the volume's block count before use.
[[noreturn]] void MapCorrupt(uint32_t site1, uint32_t site2) { RaiseFileError(site1, site2, Common::kErrorCorrupted); }

constexpr uint32_t kDirectPointers = 12;
constexpr uint32_t kAreaPointers = 15;

uint32_t PointerAt(const uint8_t* table, uint32_t index) {
    Le32 v;
    std::memcpy(&v, table + size_t(index) * 4, 4);
    return v;
}
void SetPointerAt(uint8_t* table, uint32_t index, uint32_t value) {
    const Le32 v = Le32::From(value);
    std::memcpy(table + size_t(index) * 4, &v, 4);
}

}  // namespace

// ---- run list and reservation ------------------------------------------------------

void BlockRunList::Add(const Extent& run) {
    // The list stays sorted by logical start and without overlap. Runs may touch: after 10 with
    // length 5, a run at 15 is accepted and one at 14 raises.
    if (run.length == 0) MapCorrupt(WZT_SITE(1));
    auto at = std::lower_bound(runs_.begin(), runs_.end(), run.logical,
                               [](const Extent& e, uint64_t logical) { return e.logical < logical; });
    if (at != runs_.end() && run.logical + run.length > at->logical) MapCorrupt(WZT_SITE(2));
    if (at != runs_.begin() && std::prev(at)->logical + std::prev(at)->length > run.logical) MapCorrupt(WZT_SITE(3));
    // Taken before the insert, which invalidates the iterator. AddBlock uses it to try extending
    // the newest run first.
    last_ = size_t(at - runs_.begin());
    runs_.insert(at, run);
    total_ += run.length;
}

// Extends the run touched last when the block follows it both logically and physically, and
// otherwise adds a run of one. Physical 0 stands for a hole and is ignored.
void BlockRunList::AddBlock(uint64_t logical, uint64_t physical) {
    if (physical == 0) return;
    if (last_ < runs_.size()) {
        Extent& run = runs_[last_];
        // If the next run already starts at this block, the extension is refused and Add reports
        // the overlap.
        if (!run.unwritten && run.logical + run.length == logical && run.physical + run.length == physical &&
            (last_ + 1 == runs_.size() || runs_[last_ + 1].logical > logical)) {
            ++run.length;
            ++total_;
            return;
        }
    }
    Add(Extent{logical, physical, 1, false});
}

// A reservation that still holds a block gives it back, which is how a failed allocation undoes
// itself. Errors are recorded instead of raised, since an exception must not leave a destructor.
BlockReservation::~BlockReservation() {
    if (block_ == kNoBlock) return;
    try {
        driver_.GetBlockAllocator().Free(block_, 0);
    } catch (const Common::Error& error) {
        // The block stays marked in use: lost space, never a block in two files.
        driver_.RecordWriteError(error);
    }
}

uint64_t BlockReservation::Reserve(bool zero) {
    // Reserving again would overwrite the number of the block already held, and nothing could then
    // free it.
    if (block_ != kNoBlock) MapCorrupt(WZT_SITE(4));
    // Stored before the zeroing, so that the destructor returns the block if that step raises.
    block_ = driver_.GetBlockAllocator().Allocate(0);
    if (zero) {
        CacheBlockRef block = driver_.GetBlock(block_, true);
        block.PrepareWrite();
        std::memset(block.Data(), 0, driver_.GetBlockSize());
        block.MarkDirty();
    }
    return block_;
}

void InodeLocationProcessor::FreeRuns(const BlockRunList& runs, BlockPathCache& path) {
    ExtfsBlockAllocator& allocator = driver_.GetBlockAllocator();
    for (const Extent& run : runs.Runs()) {
        // The path cache lets go of these blocks before the allocator can hand them out for
        // another use.
        path.DropRange(run.physical, run.physical + run.length);
        for (uint64_t b = run.physical; b < run.physical + run.length; ++b) allocator.Free(b, 0);
    }
}

// ---- classic map ---------------------------------------------------------------------

LegacyLocationProcessor::LegacyLocationProcessor(ExtfsDriver& driver)
    : InodeLocationProcessor(driver), perBlock_(driver.GetBlockSize() / 4) {
    const uint64_t n = perBlock_;
    // Blocks reachable through the 12 direct and three indirect slots. With 1024-byte blocks n is
    // 256, giving 12 + 256 + 65536 + 16777216 = 16843020.
    capacity_ = kDirectPointers + n + n * n + n * n * n;
}

// For each level, index is the table slot, base the first file block that slot covers and span how
// many it covers. With n = 1024, block 3000 lies in the double-indirect part that starts at 1036:
// slot 13, then (3000 - 1036) / 1024 = 1 with base 2060, then 940. Blocks beyond the capacity
// raise.
LegacyLocationProcessor::Path LegacyLocationProcessor::MakePath(uint64_t b) const {
    const uint64_t n = perBlock_;
    Path path;
    if (b < kDirectPointers) {
        path.depth = 1;
        path.index[0] = uint32_t(b);
        path.base[0] = b;
        path.span[0] = 1;
        return path;
    }
    uint64_t c = b - kDirectPointers;
    uint64_t base = kDirectPointers;
    uint64_t span = n;
    for (uint32_t level = 1; level <= 3; ++level) {
        if (c < span) {
            path.depth = level + 1;
            path.index[0] = kDirectPointers + level - 1;
            path.base[0] = base;
            path.span[0] = span;
            for (uint32_t k = 1; k <= level; ++k) {
                const uint64_t sub = path.span[k - 1] / n;
                const uint64_t index = (b - path.base[k - 1]) / sub;
                path.index[k] = uint32_t(index);
                path.base[k] = path.base[k - 1] + index * sub;
                path.span[k] = sub;
            }
            return path;
        }
        c -= span;
        base += span;
        span *= n;
    }
    RaiseFileError(WZT_SITE(5), Common::kErrorSeekFailed);
}

void LegacyLocationProcessor::InitBlockArea(uint8_t* area) { std::memset(area, 0, kBlockAreaSize); }

// The result may be an indirect block, as slots 12 to 14 are searched too; 0 means the area holds
// no pointer.
uint64_t LegacyLocationProcessor::GetFirstBlock(const uint8_t* area) {
    for (uint32_t i = 0; i < kAreaPointers; ++i)
        if (uint32_t p = PointerAt(area, i)) return p;
    return 0;
}

// Returns the disk block for b, or kNoBlock for a hole, and sets run to how many blocks from b on
// are known to continue the same way. The run stops at the end of the table examined, so a longer
// stretch takes several calls.
uint64_t LegacyLocationProcessor::MapBlock(const uint8_t* area, uint64_t b, uint64_t& run, bool& unwritten,
                                           BlockPathCache& cache) {
    unwritten = false;
    const Path path = MakePath(b);
    const uint8_t* table = area;
    uint32_t entries = kAreaPointers;
    CacheBlockRef held;
    for (uint32_t level = 0; level < path.depth; ++level) {
        const uint32_t index = path.index[level];
        const uint32_t pointer = PointerAt(table, index);
        const bool last = level + 1 == path.depth;
        if (pointer == 0) {
            if (last) {
                // In the area, slots from 12 on point to tables, so a run of data pointers must
                // stop before them.
                const uint32_t end = level == 0 ? kDirectPointers : perBlock_;
                uint32_t k = index;
                while (k < end && PointerAt(table, k) == 0) ++k;
                run = k - index;
            } else {
                // An empty pointer above the last level makes its whole span a hole. In the
                // example of block 3000, an empty slot 13 gives 1036 + 1048576 - 3000 = 1046612
                // blocks.
                uint64_t holeEnd = path.base[level] + path.span[level];
                if (level > 0) {
                    // Empty neighbours in the same table have equal spans and lengthen the hole.
                    // This is not done in the area, where slots 12 to 14 cover different spans.
                    uint32_t k = index + 1;
                    while (k < entries && PointerAt(table, k) == 0) ++k;
                    holeEnd = path.base[level] + uint64_t(k - index) * path.span[level];
                }
                run = holeEnd - b;
            }
            if (run == 0) run = 1;
            return kNoBlock;
        }
        if (pointer >= driver_.GetBlocksCount()) MapCorrupt(WZT_SITE(6));
        if (last) {
            const uint32_t end = level == 0 ? kDirectPointers : perBlock_;
            uint32_t k = index + 1;
            while (k < end && PointerAt(table, k) == pointer + (k - index)) ++k;
            run = k - index;
            return pointer;
        }
        // Kept in a reference for as long as table points into the block's data.
        held = cache.GetLevelBlock(level, pointer);
        table = held.Data();
        entries = perBlock_;
    }
    MapCorrupt(WZT_SITE(7));
}

// Returns the existing block with count 0 if b is already mapped. Otherwise count is the number of
// blocks added, indirect ones included: block 3000 in an empty map with n = 1024 adds two tables
// and one data block. Unwritten blocks are refused because a plain pointer has no room for that
// state.
uint64_t LegacyLocationProcessor::AllocateBlock(uint8_t* area, uint64_t b, uint32_t& count, bool unwritten,
                                                BlockPathCache& cache) {
    count = 0;
    if (unwritten) RaiseFileError(WZT_SITE(8), Common::kErrorNotSupported);
    const Path path = MakePath(b);
    uint8_t* table = area;
    CacheBlockRef tableRef;
    uint32_t level = 0;
    for (; level < path.depth; ++level) {
        const uint32_t pointer = PointerAt(table, path.index[level]);
        if (pointer == 0) break;
        if (pointer >= driver_.GetBlocksCount()) MapCorrupt(WZT_SITE(9));
        if (level + 1 == path.depth) return pointer;
        tableRef = cache.GetLevelBlock(level, pointer);
        table = tableRef.Data();
    }
    // Reserve every missing block first (indirect blocks zeroed), so that a
    // full disk leaves the map as it was.
    std::vector<std::unique_ptr<BlockReservation>> reserved;
    for (uint32_t k = level; k < path.depth; ++k) {
        reserved.push_back(std::make_unique<BlockReservation>(driver_));
        // Tables are zeroed because old contents would be read as pointers. The data block, last
        // on the path, is not zeroed here.
        const uint64_t block = reserved.back()->Reserve(k + 1 < path.depth);
        // Pointers are 32 bits wide, so a higher block number cannot be stored. Raising here
        // unwinds the vector and frees the reservations.
        if (block >> 32) RaiseFileError(WZT_SITE(10), Common::kErrorDiskFull);
    }
    uint64_t result = kNoBlock;
    for (uint32_t k = level, r = 0; k < path.depth; ++k, ++r) {
        const uint64_t block = reserved[r]->Block();
        // At the top level table is the inode's own area, with no cache block to prepare or mark.
        if (tableRef) tableRef.PrepareWrite();
        SetPointerAt(table, path.index[k], uint32_t(block));
        if (tableRef) tableRef.MarkDirty();
        // Committed once the pointer is in place, so a failure further down frees just the blocks
        // that nothing points to yet.
        reserved[r]->Commit();
        ++count;
        if (k + 1 == path.depth) {
            result = block;
        } else {
            tableRef = cache.GetLevelBlock(k, block);
            table = tableRef.Data();
        }
    }
    return result;
}

// Gathers a block and everything below it without freeing anything. levelsBelow drops by one for
// each step down, so even a table that points back to itself ends the recursion.
void LegacyLocationProcessor::CollectSubtree(uint64_t block, uint32_t levelsBelow, uint32_t pathLevel,
                                             BlockRunList& runs, BlockPathCache& cache) {
    if (block >= driver_.GetBlocksCount()) MapCorrupt(WZT_SITE(11));
    if (levelsBelow > 0) {
        CacheBlockRef ref = cache.GetLevelBlock(pathLevel, block);
        // Working from a copy lets the cache block be released before the recursion, which may
        // load many more tables.
        std::vector<uint8_t> copy(ref.Data(), ref.Data() + driver_.GetBlockSize());
        ref.Reset();
        for (uint32_t i = 0; i < perBlock_; ++i)
            if (uint32_t p = PointerAt(copy.data(), i)) CollectSubtree(p, levelsBelow - 1, pathLevel + 1, runs, cache);
    }
    // Disk numbers serve as logical positions too, so neighbouring blocks merge and a block
    // reached twice raises as an overlap before FreeRuns is called.
    runs.AddBlock(block, block);
}

// Clears the pointers from s up to s + count or the capacity, whichever is lower, and returns how
// many blocks were released, tables included. Each round restarts at the area for the current s
// and either clears entries or jumps over a hole. A table covered just in part stays, with its
// covered entries zeroed.
uint64_t LegacyLocationProcessor::FreeRange(uint8_t* area, uint64_t s, uint64_t count, BlockPathCache& cache) {
    const uint64_t e = std::min(s + count, capacity_);
    BlockRunList runs;
    while (s < e) {
        const Path path = MakePath(s);
        uint8_t* table = area;
        CacheBlockRef tableRef;
        uint32_t entries = kAreaPointers;
        bool advanced = false;
        for (uint32_t level = 0; level < path.depth && !advanced; ++level) {
            const uint32_t index = path.index[level];
            const uint64_t span = path.span[level];
            const uint32_t below = path.depth - 1 - level;
            // The entry lies wholly inside the range. Freeing 3000 to 4999 with n = 1024 clears
            // single blocks up to 3083, then the table for 3084 to 4107 as a whole, then single
            // blocks from 4108.
            if (path.base[level] == s && s + span <= e) {
                if (tableRef) tableRef.PrepareWrite();
                // Neighbours in an indirect table share one span and are cleared in one go; in the
                // area one slot is taken per round, because the spans differ there.
                for (uint32_t k = index; k < entries && s + span <= e && (level > 0 || k == index); ++k) {
                    if (uint32_t p = PointerAt(table, k)) CollectSubtree(p, below, level, runs, cache);
                    SetPointerAt(table, k, 0);
                    s += span;
                }
                if (tableRef) tableRef.MarkDirty();
                advanced = true;
                break;
            }
            const uint32_t pointer = PointerAt(table, index);
            if (pointer == 0) {
                // Nothing is mapped under this entry, so s moves to its end, which may lie beyond
                // e and finish the loop.
                s = path.base[level] + span;
                advanced = true;
                break;
            }
            if (pointer >= driver_.GetBlocksCount()) MapCorrupt(WZT_SITE(12));
            tableRef = cache.GetLevelBlock(level, pointer);
            table = tableRef.Data();
            entries = perBlock_;
        }
        // At the last level span is 1 and base equals s, so the walk ends there by clearing at the
        // latest.
        if (!advanced) MapCorrupt(WZT_SITE(13));
    }
    // Released after the walk, so that no block returns to the allocator while the walk may still
    // read it as a table.
    FreeRuns(runs, cache);
    return runs.GetTotal();
}

}  // namespace FsDriver::extfs
