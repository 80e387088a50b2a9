// Extent lists of forks.
#define WZT_SOURCE_ID 0x00F51401

#include "fsdriver/hfsplus/hfs_area.h"

#include "fsdriver/driver.h"

namespace FsDriver::hfsplus {

void ExtentsDescriptorArray::Push(uint32_t start, uint32_t count) {
    extents_.push_back({start, count});
    total_ += count;
}

void ExtentsDescriptorArray::AppendFromFork(const ExtentDescriptor* descriptors, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t start = descriptors[i].startBlock;
        const uint32_t count = descriptors[i].blockCount;
        if (start == 0 && count == 0) return;
        if (start == 0 || count == 0) RaiseFileError(WZT_SITE(1), Common::kErrorCorrupted);
        Push(start, count);
    }
}

void ExtentsDescriptorArray::AppendArea(const BlockArea& area) {
    if (area.IsEmpty()) RaiseFileError(WZT_SITE(2), Common::kErrorCorrupted);
    Push(area.first, area.GetLength());
}

void ExtentsDescriptorArray::Append(const ExtentsDescriptorArray& other) {
    for (const Extent& e : other.extents_) {
        if (e.start == 0 && e.count == 0) break;
        if (e.start == 0 || e.count == 0) RaiseFileError(WZT_SITE(3), Common::kErrorCorrupted);
        Push(e.start, e.count);
    }
}

const Extent& ExtentsDescriptorArray::At(size_t i) const {
    if (i >= extents_.size()) RaiseFileError(WZT_SITE(4), Common::kErrorCorrupted);
    return extents_[i];
}

void ExtentsDescriptorArray::GetGroup(size_t g, ExtentDescriptor (&out)[8]) const {
    if (g >= GetGroupCount()) RaiseFileError(WZT_SITE(5), Common::kErrorCorrupted);
    for (size_t k = 0; k < 8; ++k) {
        const size_t i = 8 * g + k;
        out[k].startBlock = i < extents_.size() ? extents_[i].start : 0;
        out[k].blockCount = i < extents_.size() ? extents_[i].count : 0;
    }
}

uint64_t ExtentsDescriptorArray::BlocksBefore(size_t i) const {
    if (i >= extents_.size()) RaiseFileError(WZT_SITE(6), Common::kErrorCorrupted);
    uint64_t sum = 0;
    for (size_t k = 0; k < i; ++k) sum += extents_[k].count;
    return sum;
}

BlockArea ExtentsDescriptorArray::FindBlock(uint64_t k) const {
    if (k >= total_) RaiseFileError(WZT_SITE(7), Common::kErrorCorrupted);
    uint64_t base = 0;
    for (const Extent& e : extents_) {
        if (k < base + e.count) {
            const uint64_t first = uint64_t(e.start) + (k - base);
            const uint64_t last = uint64_t(e.start) + e.count - 1;
            if (last > 0xFFFFFFFFu) RaiseFileError(WZT_SITE(8), Common::kErrorCorrupted);
            return BlockArea(uint32_t(first), uint32_t(last));
        }
        base += e.count;
    }
    RaiseFileError(WZT_SITE(9), Common::kErrorCorrupted);
}

void ExtentsDescriptorArray::MergeAdjacent() {
    std::vector<Extent> merged;
    for (const Extent& e : extents_) {
        if (!merged.empty() && merged.back().start && merged.back().count && e.start && e.count &&
            uint64_t(merged.back().start) + merged.back().count == e.start &&
            uint64_t(merged.back().count) + e.count <= 0xFFFFFFFFu) {
            merged.back().count += e.count;
        } else {
            merged.push_back(e);
        }
    }
    extents_.swap(merged);
}

void ExtentsDescriptorArray::SortAndMerge() {
    std::stable_sort(extents_.begin(), extents_.end(), [](const Extent& a, const Extent& b) { return a.start < b.start; });
    MergeAdjacent();
}

void ExtentsDescriptorArray::TruncateTo(uint64_t n, ExtentsDescriptorArray& removed) {
    if (n == total_) return;
    if (n > total_) RaiseFileError(WZT_SITE(10), Common::kErrorCorrupted);
    const BlockArea area = FindBlock(n);
    for (;;) {
        if (extents_.empty()) RaiseFileError(WZT_SITE(11), Common::kErrorCorrupted);
        Extent& last = extents_.back();
        if (last.start == 0 || last.count == 0) RaiseFileError(WZT_SITE(12), Common::kErrorCorrupted);
        const BlockArea run = BlockArea::OfLength(last.start, last.count);
        if (run.Overlap(area).IsEmpty()) {
            removed.AppendArea(run);
            total_ -= last.count;
            extents_.pop_back();
            if (total_ < n) RaiseFileError(WZT_SITE(13), Common::kErrorCorrupted);
            continue;
        }
        const uint32_t keep = area.first - last.start;
        removed.AppendArea(area);
        total_ -= area.GetLength();
        if (keep == 0) extents_.pop_back();
        else last.count = keep;
        if (total_ != n) RaiseFileError(WZT_SITE(14), Common::kErrorCorrupted);
        break;
    }
    removed.SortAndMerge();
}

}  // namespace FsDriver::hfsplus
