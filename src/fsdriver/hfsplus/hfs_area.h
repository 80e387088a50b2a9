// Inclusive runs of blocks or sectors, and the extent lists of forks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "fsdriver/hfsplus/hfs_layout.h"

namespace FsDriver::hfsplus {

// [first, last], both inclusive.  (0, 0) is the empty area, so a run made of
// block or sector 0 alone cannot be written down; nothing needs one.
template <typename T>
struct AreaLimits {
    T first = 0;
    T last = 0;

    AreaLimits() = default;
    AreaLimits(T f, T l) : first(f), last(l) {}
    static AreaLimits OfLength(T start, T length) { return length ? AreaLimits(start, T(start + length - 1)) : AreaLimits(); }

    bool IsEmpty() const { return first == 0 && last == 0; }
    T GetLength() const { return IsEmpty() ? T(0) : T(last - first + 1); }
    bool Equals(const AreaLimits& other) const { return first == other.first && last == other.last; }
    bool operator==(const AreaLimits& other) const { return Equals(other); }
    bool operator<(const AreaLimits& other) const { return first < other.first || (first == other.first && last < other.last); }
    bool Contains(T value) const { return !IsEmpty() && value >= first && value <= last; }

    void SetLength(T n) {
        if (n >= GetLength()) return;
        if (n == 0) *this = AreaLimits();
        else last = T(first + n - 1);
    }
    AreaLimits TakeFront(T n) {
        if (IsEmpty()) return {};
        if (n < GetLength()) {
            AreaLimits front = OfLength(first, n);
            first = T(first + n);
            return front;
        }
        AreaLimits whole = *this;
        *this = AreaLimits();
        return whole;
    }
    // The elements both hold, where neither area merely touches the other:
    // one element that is the last of one area and the first of the other
    // counts as no overlap unless one of them is that element alone.
    AreaLimits Intersect(const AreaLimits& other) const {
        const AreaLimits common = Overlap(other);
        if (common.IsEmpty() || common.first != common.last || GetLength() == 1 || other.GetLength() == 1)
            return common;
        return last == other.first || other.last == first ? AreaLimits() : common;
    }
    // Every element both hold: the sectors a transfer and a block have in
    // common, a replay entry that covers a sector of a run.
    AreaLimits Overlap(const AreaLimits& other) const {
        if (IsEmpty() || other.IsEmpty()) return {};
        const T f = std::max(first, other.first);
        const T l = std::min(last, other.last);
        if (f > l) return {};
        return AreaLimits(f, l);
    }
    // The part of the longer area the shorter does not cover, when both share
    // their first or their last element; empty otherwise.
    AreaLimits Difference(const AreaLimits& other) const {
        if (IsEmpty() || other.IsEmpty()) return {};
        if (first == other.first) {
            if (last < other.last) return AreaLimits(T(last + 1), other.last);
            if (other.last < last) return AreaLimits(T(other.last + 1), last);
            return {};
        }
        if (last == other.last) {
            if (other.first < first) return AreaLimits(other.first, T(first - 1));
            if (first < other.first) return AreaLimits(first, T(other.first - 1));
        }
        return {};
    }
};

using BlockArea = AreaLimits<uint32_t>;
using SectorArea = AreaLimits<uint64_t>;

// A host-order extent: a run of allocation blocks.
struct Extent {
    uint32_t start = 0;
    uint32_t count = 0;
    bool operator==(const Extent& other) const { return start == other.start && count == other.count; }
};

// The extents of one fork in file order: file block 0 is the first block of
// extent 0.  Every element is a real run (start and count both non-zero is
// not required of start: block 0 holds the boot blocks but may start a run
// in a damaged volume, which the users check).
class ExtentsDescriptorArray {
public:
    // Appends up to n on-disk descriptors: (0, 0) ends the walk, a
    // descriptor with exactly one field 0 is corruption (0x4000D).
    void AppendFromFork(const ExtentDescriptor* descriptors, size_t n);
    void AppendArea(const BlockArea& area);   // empty: 0x4000D
    void Append(const ExtentsDescriptorArray& other);

    const Extent& At(size_t i) const;          // 0x4000D beyond the count
    size_t GetCount() const { return extents_.size(); }
    uint64_t GetTotal() const { return total_; }
    bool IsEmpty() const { return extents_.empty(); }
    size_t GetGroupCount() const { return (extents_.size() + 7) / 8; }
    // Descriptors 8g .. 8g + 7 in on-disk form, zeros behind the last.
    void GetGroup(size_t g, ExtentDescriptor (&out)[8]) const;
    uint64_t BlocksBefore(size_t i) const;
    uint64_t BlocksBeforeGroup(size_t g) const { return g == 0 ? 0 : BlocksBefore(8 * g); }
    // From the volume block that holds file block k to the end of its extent.
    BlockArea FindBlock(uint64_t k) const;
    void MergeAdjacent();
    void SortAndMerge();
    // Keeps the first n blocks; the runs cut off go to `removed`.
    void TruncateTo(uint64_t n, ExtentsDescriptorArray& removed);
    void Clear() { extents_.clear(); total_ = 0; }
    const std::vector<Extent>& Items() const { return extents_; }

private:
    void Push(uint32_t start, uint32_t count);
    std::vector<Extent> extents_;
    uint64_t total_ = 0;
};

}  // namespace FsDriver::hfsplus
