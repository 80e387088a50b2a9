#include "engine/holder_ranges.h"

#include "engine/disk.h"
#include "engine/holder.h"

namespace Engine {
namespace {

// Tables are walked in the tree, never read from the disk: the saved tree
// is the state on disk, the current tree stands in while nothing was saved.
void CollectTables(const TableHolder* table, const Disk& disk, bool skipFirstTrack, std::vector<SectorRange>& out,
                   uint32_t& budget) {
    if (!table || budget == 0) return;
    --budget;
    const uint64_t track = disk.GetGeometry().sector;
    if (table->IsRoot())
        out.push_back({table->start, track});
    else if (!(skipFirstTrack && table->start < track))
        out.push_back({table->start, 1});
    for (const TableEntry& entry : table->entries)
        if (entry.holder && entry.holder->IsTable())
            CollectTables(static_cast<const TableHolder*>(entry.holder), disk, skipFirstTrack, out, budget);
}

// As many tables as a scan of the chain accepts.
constexpr uint32_t kMaxTables = 1024;

}  // namespace

std::optional<std::vector<SectorRange>> CollectHolderRanges(const Disk& disk, RangeMode mode, bool skipFirstTrack) {
    if (!disk.IsPlainDisk()) return std::nullopt;
    std::vector<SectorRange> ranges;
    if (mode == RangeMode::kFreeGaps) {
        uint64_t previousEnd = 0;
        for (const Holder* h = disk.holders.First(); h; h = HolderList::Next(h)) {
            if (!h->IsPartition()) continue;
            if (h->start > previousEnd) ranges.push_back({previousEnd, h->start - previousEnd});
            previousEnd = h->start + h->length;
        }
        if (disk.GetLastSector() >= previousEnd)
            ranges.push_back({previousEnd, disk.GetLastSector() - previousEnd + 1});
        return ranges;
    }
    const auto& plain = static_cast<const PlainDisk&>(disk);
    uint32_t budget = kMaxTables;
    CollectTables(plain.savedRoot ? plain.savedRoot : plain.root, disk, skipFirstTrack, ranges, budget);
    return ranges;
}

uint64_t CountHolderRanges(const Disk& disk, RangeMode mode, bool skipFirstTrack) {
    uint64_t total = 0;
    if (const auto ranges = CollectHolderRanges(disk, mode, skipFirstTrack))
        for (const SectorRange& range : *ranges) total += range.length;
    return total;
}

}  // namespace Engine
