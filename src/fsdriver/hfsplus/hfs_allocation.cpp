// Block and node maps, and the allocation file.
#define WZT_SOURCE_ID 0x00F51406

#include "fsdriver/hfsplus/hfs_allocation.h"

#include <cstring>

#include "fsdriver/hfsplus/hfs_driver.h"

namespace FsDriver::hfsplus {

// ---- bitmap ----------------------------------------------------------------------------

Bitmap::Bitmap(const uint8_t* bytes, size_t size, uint32_t n) : n_(n) {
    if (n == 0) RaiseFileError(WZT_SITE(1), Common::kErrorNotSupported);
    const size_t byteCount = (size_t(n) + 7) / 8;
    bytes_.assign(byteCount, 0);
    if (bytes) {
        if (size < byteCount) RaiseFileError(WZT_SITE(2), Common::kErrorNotSupported);
        std::memcpy(bytes_.data(), bytes, byteCount);
    }
    BuildIndex();
}

bool Bitmap::TestBit(uint32_t bit) const {
    if (bit >= n_) RaiseFileError(WZT_SITE(3), Common::kErrorCorrupted);
    return bytes_[bit / 8] & (0x80 >> (bit % 8));
}

void Bitmap::InsertRun(uint32_t first, uint32_t last) {
    runs_[first] = last;
    byLength_.insert({last - first + 1, first});
}

void Bitmap::EraseRun(uint32_t first) {
    auto it = runs_.find(first);
    if (it == runs_.end()) RaiseFileError(WZT_SITE(4), Common::kErrorCorrupted);
    byLength_.erase({it->second - first + 1, first});
    runs_.erase(it);
}

void Bitmap::BuildIndex() {
    runs_.clear();
    byLength_.clear();
    used_ = 0;
    uint32_t i = 0;
    while (i < n_) {
        const uint8_t byte = bytes_[i / 8];
        if (i % 8 == 0 && i + 8 <= n_ && (byte == 0xFF || byte == 0x00)) {
            if (byte == 0xFF) {
                used_ += 8;
            } else {
                uint32_t first = i;
                while (i < n_ && !TestBit(i)) {
                    if (i % 8 == 0 && i + 8 <= n_ && bytes_[i / 8] == 0) i += 8;
                    else ++i;
                }
                InsertRun(first, i - 1);
                continue;
            }
            i += 8;
            continue;
        }
        if (TestBit(i)) {
            ++used_;
            ++i;
            continue;
        }
        uint32_t first = i;
        while (i < n_ && !TestBit(i)) {
            if (i % 8 == 0 && i + 8 <= n_ && bytes_[i / 8] == 0) i += 8;
            else ++i;
        }
        InsertRun(first, i - 1);
    }
}

void Bitmap::SetRange(const BlockArea& area, bool used) {
    if (area.IsEmpty()) return;
    if (area.first >= n_ || area.last >= n_ || area.last < area.first) RaiseFileError(WZT_SITE(5), Common::kErrorCorrupted);
    if (used) {
        // The whole area must lie inside one free run.
        auto it = runs_.upper_bound(area.first);
        if (it == runs_.begin()) RaiseFileError(WZT_SITE(6), Common::kErrorCorrupted);
        --it;
        const uint32_t runFirst = it->first, runLast = it->second;
        if (area.last > runLast) RaiseFileError(WZT_SITE(7), Common::kErrorCorrupted);
        for (uint32_t b = area.first;; ++b) {
            bytes_[b / 8] = uint8_t(bytes_[b / 8] | (0x80 >> (b % 8)));
            if (b == area.last) break;
        }
        used_ += area.GetLength();
        EraseRun(runFirst);
        if (runFirst < area.first) InsertRun(runFirst, area.first - 1);
        if (area.last < runLast) InsertRun(area.last + 1, runLast);
        return;
    }
    uint32_t cleared = 0;
    for (uint32_t b = area.first;; ++b) {
        const uint8_t mask = uint8_t(0x80 >> (b % 8));
        if (bytes_[b / 8] & mask) {
            bytes_[b / 8] = uint8_t(bytes_[b / 8] & ~mask);
            ++cleared;
        }
        if (b == area.last) break;
    }
    used_ -= cleared;
    // Merge with every run that overlaps or touches the freed area.
    uint32_t first = area.first, last = area.last;
    auto it = runs_.upper_bound(area.first);
    if (it != runs_.begin()) {
        auto before = std::prev(it);
        if (uint64_t(before->second) + 1 >= area.first) it = before;
    }
    while (it != runs_.end() && uint64_t(it->first) <= uint64_t(area.last) + 1) {
        first = std::min(first, it->first);
        last = std::max(last, it->second);
        const uint32_t key = it->first;
        ++it;
        EraseRun(key);
    }
    InsertRun(first, last);
}

void Bitmap::MarkUsed(const BlockArea& area) {
    if (area.IsEmpty()) return;
    if (area.first >= n_ || area.last >= n_ || area.last < area.first) RaiseFileError(WZT_SITE(26), Common::kErrorCorrupted);
    std::vector<BlockArea> pieces;
    auto it = runs_.upper_bound(area.first);
    if (it != runs_.begin()) --it;
    for (; it != runs_.end() && it->first <= area.last; ++it) {
        const BlockArea piece = BlockArea(it->first, it->second).Overlap(area);
        if (!piece.IsEmpty()) pieces.push_back(piece);
    }
    for (const BlockArea& piece : pieces) SetRange(piece, true);
}

uint32_t Bitmap::FindFirstFree() const { return runs_.empty() ? 0xFFFFFFFFu : runs_.begin()->first; }

BlockArea Bitmap::FindFirstFreeRun() const {
    if (runs_.empty()) return {};
    return BlockArea(runs_.begin()->first, runs_.begin()->second);
}

BlockArea Bitmap::Search(uint32_t wanted, const BlockArea& window) const {
    if (wanted == 0 || window.IsEmpty() || runs_.empty()) return {};
    BlockArea exact, longer, shorter;
    auto it = runs_.upper_bound(window.first);
    if (it != runs_.begin()) --it;
    for (; it != runs_.end() && it->first <= window.last; ++it) {
        const BlockArea piece = BlockArea(it->first, it->second).Overlap(window);
        // (A free run of block 0 alone reads as empty and is never taken:
        // block 0 holds the boot blocks.)
        if (piece.IsEmpty()) continue;
        const uint32_t length = piece.GetLength();
        if (length == wanted) {
            if (exact.IsEmpty()) exact = piece;
        } else if (length > wanted) {
            if (longer.IsEmpty() || length < longer.GetLength()) longer = piece;
        } else if (shorter.IsEmpty() || length > shorter.GetLength()) {
            shorter = piece;
        }
    }
    if (!exact.IsEmpty()) return exact;
    if (!longer.IsEmpty()) return longer;
    return shorter;
}

// ---- allocation file ------------------------------------------------------------------

AllocationFile::AllocationFile(HFSPlusDriver& driver, HFSPlusJournal* journal, HFSPlusVolumeHeader& header,
                               HFSPlusReplayItemsMap& replay, const uint8_t* bitmap, uint32_t bitmapLength,
                               uint8_t* cleanFlags)
    : SpecialFile(kAllocationFileId, driver, journal, header, replay),
      bitmap_(bitmapLength ? bitmap : nullptr, bitmapLength, header.Data().totalBlocks),
      committed_(bitmap_.Bytes()),
      held_(bitmap_),
      clean_(cleanFlags) {
    *clean_ |= kCleanAllocation;
    loaded_ = bitmapLength != 0;
}

void AllocationFile::Load() {
    RequireConsistent();
    if (loaded_) return;
    std::vector<uint8_t>& bytes = bitmap_.MutableBytes();
    if (bytes.size() > GetSize()) RaiseFileError(WZT_SITE(8), Common::kErrorCorrupted);
    uint32_t done = 0;
    Read(bytes.data(), 0, uint32_t(bytes.size()), done);
    if (done != bytes.size()) RaiseFileError(WZT_SITE(9), Common::kErrorReadFailed);
    bitmap_.BuildIndex();
    committed_ = bitmap_.Bytes();
    held_ = bitmap_;
    loaded_ = true;
}

void AllocationFile::RequireWritable() {
    if (driver_.IsReadOnly()) RaiseFileError(WZT_SITE(10), Common::kErrorReadOnly);
    if (!IsConsistent() || !loaded_) RaiseFileError(WZT_SITE(11), Common::kErrorCorrupted);
}

bool AllocationFile::TakeRuns(uint32_t wanted, const ExtentsDescriptorArray& extents, uint32_t unit,
                              ExtentsDescriptorArray& taken, size_t maxRuns) {
    if (wanted == 0 || wanted > bitmap_.GetFreeCount()) RaiseFileError(WZT_SITE(12), Common::kErrorCorrupted);
    const uint32_t n = bitmap_.GetBitCount();
    std::vector<BlockArea> windows;
    if (extents.IsEmpty()) {
        windows.emplace_back(0, n - 1);
    } else {
        const Extent& last = extents.At(extents.GetCount() - 1);
        const Extent& first = extents.At(0);
        if (!last.start || !last.count || !first.start || !first.count || first.start >= n || last.start >= n)
            RaiseFileError(WZT_SITE(13), Common::kErrorCorrupted);
        const uint64_t after = uint64_t(last.start) + last.count;
        if (after <= n - 1) windows.emplace_back(uint32_t(after), n - 1);
        if (first.start > 1) windows.emplace_back(1, first.start - 1);
    }
    // Blocks released since the last commit are taken only when nothing
    // else is left.
    if (wanted <= held_.GetFreeCount() && TakeRunsFrom(held_, wanted, windows, unit, taken, maxRuns)) return true;
    return TakeRunsFrom(bitmap_, wanted, windows, unit, taken, maxRuns);
}

bool AllocationFile::TakeRunsFrom(Bitmap& search, uint32_t wanted, const std::vector<BlockArea>& windows, uint32_t unit,
                                  ExtentsDescriptorArray& taken, size_t maxRuns) {
    uint32_t still = wanted;
    for (size_t w = 0; w < windows.size() && still;) {
        BlockArea found = search.Search(still, windows[w]);
        if (found.IsEmpty()) {
            ++w;
            continue;
        }
        found.SetLength(still);
        if (unit > 1) found.SetLength(found.GetLength() / unit * unit);
        if (found.IsEmpty() || taken.GetCount() >= maxRuns) break;
        bitmap_.SetRange(found, true);
        held_.MarkUsed(found);
        driver_.NoteChange();
        taken.AppendArea(found);
        still -= found.GetLength();
        // The same window again: the runs taken are in use now, and free runs
        // on either side of them still count.
    }
    if (still == 0) return true;
    // Give back what this request took.
    for (const Extent& e : taken.Items()) GiveBack(BlockArea::OfLength(e.start, e.count));
    taken.Clear();
    return false;
}

void AllocationFile::GiveBack(const BlockArea& area) {
    driver_.NoteChange();
    bitmap_.SetRange(area, false);
    // Runs of the blocks the disk has free as well.
    uint32_t start = 0;
    bool open = false;
    for (uint32_t block = area.first;; ++block) {
        const bool reusable = !CommittedBit(block);
        if (reusable && !open) start = block, open = true;
        if (open && (!reusable || block == area.last)) {
            held_.SetRange(BlockArea(start, reusable ? block : block - 1), false);
            open = false;
        }
        if (block == area.last) break;
    }
}

bool AllocationFile::ExtendFork(uint32_t cnid, uint32_t blocks, ExtentsDescriptorArray& extents) {
    RequireWritable();
    if (IsSpecialFileId(cnid)) RaiseFileError(WZT_SITE(14), Common::kErrorNotSupported);
    if (blocks == 0 || blocks > bitmap_.GetFreeCount()) return false;
    ExtentsDescriptorArray taken;
    if (!TakeRuns(blocks, extents, 0, taken, ~size_t(0))) return false;
    VolumeHeader& header = header_.Data();
    if (header.freeBlocks < taken.GetTotal()) RaiseFileError(WZT_SITE(15), Common::kErrorCorrupted);
    extents.Append(taken);
    extents.MergeAdjacent();
    header.freeBlocks = uint32_t(header.freeBlocks - taken.GetTotal());
    MarkDirty();
    return true;
}

bool AllocationFile::ExtendSpecialFile(SpecialFile& file, uint32_t blocksPerNode) {
    RequireWritable();
    if (file.GetCatalogNodeId() == kAllocationFileId) RaiseFileError(WZT_SITE(16), Common::kErrorNotSupported);
    // The extents overflow file keeps all its runs in the eight extents of
    // its fork data; the other trees store theirs behind the eighth in it.
    const bool limited = file.GetCatalogNodeId() == kExtentsFileId;
    if (limited && file.Extents().GetCount() >= 8) return false;
    const uint32_t blocks = file.GetForkData().clumpSize / header_.Data().blockSize;
    if (blocks == 0 || blocks > bitmap_.GetFreeCount()) RaiseFileError(WZT_SITE(17), Common::kErrorCorrupted);
    ExtentsDescriptorArray taken;
    const size_t maxRuns = limited ? 8 - file.Extents().GetCount() : ~size_t(0);
    if (!TakeRuns(blocks, file.Extents(), blocksPerNode, taken, maxRuns)) return false;
    VolumeHeader& header = header_.Data();
    if (header.freeBlocks < taken.GetTotal()) RaiseFileError(WZT_SITE(18), Common::kErrorCorrupted);
    file.Extents().Append(taken);
    file.Extents().MergeAdjacent();
    header.freeBlocks = uint32_t(header.freeBlocks - taken.GetTotal());
    MarkDirty();
    return true;
}

const ExtentsDescriptorArray& AllocationFile::Relocate(uint64_t total, const ExtentsDescriptorArray& old, uint32_t unit,
                                                      size_t maxRuns, bool releaseOld) {
    relocation_.Clear();
    if (total == 0 || total > bitmap_.GetFreeCount()) return relocation_;
    const ExtentsDescriptorArray none;   // one window: the whole volume
    ExtentsDescriptorArray taken;
    if (!TakeRuns(uint32_t(total), none, unit, taken, maxRuns)) return relocation_;
    VolumeHeader& header = header_.Data();
    if (header.freeBlocks < taken.GetTotal()) {
        for (const Extent& e : taken.Items()) GiveBack(BlockArea::OfLength(e.start, e.count));
        RaiseFileError(WZT_SITE(23), Common::kErrorCorrupted);
    }
    taken.MergeAdjacent();
    header.freeBlocks = uint32_t(header.freeBlocks - taken.GetTotal());
    relocation_ = taken;
    if (releaseOld) ReleaseExtents(old);
    MarkDirty();
    return relocation_;
}

const ExtentsDescriptorArray& AllocationFile::RelocateFork(uint32_t cnid, uint32_t blocks,
                                                          const ExtentsDescriptorArray& extents) {
    RequireWritable();
    if (IsSpecialFileId(cnid)) RaiseFileError(WZT_SITE(24), Common::kErrorNotSupported);
    return Relocate(uint64_t(blocks) + extents.GetTotal(), extents, 0, ~size_t(0), true);
}

const ExtentsDescriptorArray& AllocationFile::RelocateSpecialFile(SpecialFile& file, uint32_t blocksPerNode,
                                                                  bool releaseOld) {
    RequireWritable();
    if (file.GetCatalogNodeId() == kAllocationFileId) RaiseFileError(WZT_SITE(25), Common::kErrorNotSupported);
    const uint64_t clump = file.GetForkData().clumpSize / header_.Data().blockSize;
    const size_t maxRuns = file.GetCatalogNodeId() == kExtentsFileId ? 8 : ~size_t(0);
    return Relocate(clump + file.Extents().GetTotal(), file.Extents(), blocksPerNode, maxRuns, releaseOld);
}

void AllocationFile::ReleaseExtents(const ExtentsDescriptorArray& extents) {
    RequireWritable();
    if (extents.IsEmpty()) return;
    uint64_t total = 0;
    for (const Extent& e : extents.Items()) {
        if (!e.start || !e.count) continue;
        if (uint64_t(e.start) + e.count > bitmap_.GetBitCount()) RaiseFileError(WZT_SITE(19), Common::kErrorCorrupted);
        total += e.count;
    }
    VolumeHeader& header = header_.Data();
    if (uint64_t(header.freeBlocks) + total > header.totalBlocks) RaiseFileError(WZT_SITE(20), Common::kErrorCorrupted);
    for (const Extent& e : extents.Items()) {
        if (!e.start || !e.count) continue;
        const BlockArea area = BlockArea::OfLength(e.start, e.count);
        GiveBack(area);
        driver_.DropCachedBlocks(area);
    }
    header.freeBlocks = uint32_t(header.freeBlocks + total);
    MarkDirty();
}

void AllocationFile::MarkDirty() {
    *clean_ = uint8_t(*clean_ & ~kCleanAllocation);
    SpecialFile::MarkDirty();
}

void AllocationFile::WriteTaken() {
    if (!IsConsistent() || !loaded_) RaiseFileError(WZT_SITE(27), Common::kErrorCorrupted);
    if (!dirty_ || driver_.IsReadOnly()) return;
    const std::vector<uint8_t>& bytes = bitmap_.Bytes();
    std::vector<uint8_t> taken = committed_;
    bool grown = false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if ((bytes[i] & ~committed_[i]) == 0) continue;
        taken[i] = uint8_t(committed_[i] | bytes[i]);
        grown = true;
    }
    if (!grown) return;
    uint32_t done = 0;
    Write(taken.data(), 0, uint32_t(taken.size()), done);
    if (done != taken.size()) RaiseFileError(WZT_SITE(28), Common::kErrorWriteFailed);
    JournaledFileSystemObject::Flush();
    committed_ = std::move(taken);
    dirty_ = true;   // the blocks released still wait for the map's final write
}

void AllocationFile::Flush() {
    if (!IsConsistent() || !loaded_) RaiseFileError(WZT_SITE(21), Common::kErrorCorrupted);
    if (!dirty_) return;
    if (!driver_.IsReadOnly()) {
        VolumeHeader& header = header_.Data();
        const uint32_t first = bitmap_.FindFirstFree();
        // With no free block the next search starts over at the first one:
        // checkers refuse a value at or past totalBlocks.
        header.nextAllocation = first == 0xFFFFFFFFu ? 0 : first;
        header.modifyDate = NowHfsLocal();
        const std::vector<uint8_t>& bytes = bitmap_.Bytes();
        uint32_t done = 0;
        Write(bytes.data(), 0, uint32_t(bytes.size()), done);
        if (done != bytes.size()) RaiseFileError(WZT_SITE(22), Common::kErrorWriteFailed);
        JournaledFileSystemObject::Flush();
        committed_ = bytes;
        held_ = bitmap_;
        *clean_ |= kCleanAllocation;
    }
    dirty_ = false;
}

}  // namespace FsDriver::hfsplus
