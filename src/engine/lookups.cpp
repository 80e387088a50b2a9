/*
 * Answers questions about the model by walking its lists and trees in order and returning the
 * first match. Disk, letter, number and range lookups use the linked lists, while volume, identity
 * and id lookups go through FindInTrees, which searches the current or the saved tree of each
 * plain disk. The range functions turn the saved tables or the gaps between partitions into flat
 * (start, length) pairs. Tree walks carry a budget, so that a damaged tree cannot keep them going.
 * Pointers returned by the find functions still belong to the model; a region handed out by
 * TakeFreeRegion does not.
 */
#include "engine/lookups.h"

#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/holder.h"
#include "engine/vol_handler.h"

namespace Engine {

Disk* FindDiskByPosition(Computer* computer, uint32_t position, const DiskFilter& filter) {
    if (!computer) return nullptr;
    for (Disk* d = computer->disks.First(); d; d = DiskList::Next(d))
        if (d->GetPosition() == position && (!filter || filter(*d))) return d;
    return nullptr;
}

Disk* FindDiskBySignature(Computer* computer, uint32_t signature, const DiskFilter& filter, bool* duplicate) {
    if (duplicate) *duplicate = false;
    if (!computer) return nullptr;
    Disk* found = nullptr;
    for (Disk* d = computer->disks.First(); d; d = DiskList::Next(d)) {
        if (!d->IsPlainDisk() || static_cast<PlainDisk*>(d)->ntSignature != signature) continue;
        if (filter && !filter(*d)) continue;
        // The walk goes on after the first match just to learn whether there is a second; the
        // first one stays the answer.
        if (found) {
            if (duplicate) *duplicate = true;
            break;
        }
        found = d;
    }
    return found;
}

int32_t GetDiskNumber(const Disk* disk) { return disk ? disk->GetNumber() : 0; }

int32_t GetDiskComputerNumber(const Disk* disk) {
    return disk && disk->GetComputer() ? disk->GetComputer()->number : 0;
}

void RefreshAllDisks() {
    for (Disk* d = NextDisk(nullptr); d; d = NextDisk(d)) d->Probe();
}

void RebuildDiskFreeRegions(Disk& disk) {
    // The old copies go first; appending to the old list would leave each region in it twice.
    disk.freeRegions.DeleteAll();
    for (Holder* h = disk.holders.First(); h; h = HolderList::Next(h))
        if (h->IsFreeSpace()) disk.freeRegions.Append(Holder::FreeSpaceCopy(*h));
}

void RebuildFreeRegions() {
    for (Disk* d = NextDisk(nullptr); d; d = NextDisk(d))
        if (d->listed) RebuildDiskFreeRegions(*d);
}

Holder* TakeFreeRegion(Disk* disk, uint64_t start, uint64_t length, Holder** out) {
    if (out) *out = nullptr;
    if (!disk || length == 0) return nullptr;
    for (Holder* region = disk->freeRegions.First(); region; region = RegionList::Next(region)) {
        if (!RangesOverlap(region->start, region->length, start, length)) continue;
        // Unlinked before it is handed out or deleted, so the list does not keep a pointer to a
        // region it no longer owns.
        disk->freeRegions.Unlink(region);
        if (out) {
            *out = region;
            return region;
        }
        delete region;
        return nullptr;
    }
    return nullptr;
}

namespace {

// Adds a pair for each table and then descends into its entries. The root counts a whole track and
// the others one sector: with 63 sectors per track, a root at 0 gives (0, 63) and a table at 2048
// gives (2048, 1). A table left out by skipFirstTrack is still descended into.
void CollectTables(const Holder* holder, const PlainDisk& disk, bool skipFirstTrack, std::vector<uint64_t>& out,
                   size_t& budget) {
    if (!holder || !holder->IsTable() || budget == 0) return;
    // The budget is shared by reference across the whole recursion, so it limits the tables
    // visited in total and not per branch.
    --budget;
    const auto* table = static_cast<const TableHolder*>(holder);
    const uint64_t track = disk.GetGeometry().sector;
    if (table->IsRoot()) {
        out.push_back(table->start);
        out.push_back(track);
    } else if (!(skipFirstTrack && table->start < track)) {
        out.push_back(table->start);
        out.push_back(1);
    }
    for (const TableEntry& entry : table->entries) CollectTables(entry.holder, disk, skipFirstTrack, out, budget);
}

}  // namespace

std::vector<uint64_t> CollectHolderRanges(Disk* disk, HolderRangeMode mode, bool skipFirstTrack) {
    std::vector<uint64_t> out;
    if (!disk || !disk->IsPlainDisk()) return out;
    auto* plain = static_cast<PlainDisk*>(disk);
    if (mode == kRangesFreeGaps) {
        // Partitions 63+100 and 200+50 on a disk whose last sector is 299 give (0, 63), (163, 37)
        // and (250, 50). This relies on the holder list being ordered by start; a partition listed
        // late would lie inside a gap already reported.
        uint64_t next = 0;  // the sector after the previous partition
        for (Holder* h = plain->holders.First(); h; h = HolderList::Next(h)) {
            if (!h->IsPartition()) continue;
            if (h->start > next) {
                out.push_back(next);
                out.push_back(h->start - next);
            }
            // Moves forward only, so a partition lying inside an earlier one does not reopen space
            // that is already taken.
            if (h->start + h->length > next) next = h->start + h->length;
        }
        const uint64_t end = plain->GetLastSector() + 1;
        if (end > next) {
            out.push_back(next);
            out.push_back(end - next);
        }
        return out;
    }
    // The saved tree holds at most what one walk reads; the budget keeps a
    // damaged tree from driving the walk.
    size_t budget = 4096;
    CollectTables(plain->savedRoot, *plain, skipFirstTrack, out, budget);
    return out;
}

uint64_t CountHolderRanges(Disk* disk, HolderRangeMode mode, bool skipFirstTrack) {
    const std::vector<uint64_t> ranges = CollectHolderRanges(disk, mode, skipFirstTrack);
    uint64_t total = 0;
    // The lengths sit at the odd indexes: {0, 63, 2048, 1} counts 64 sectors.
    for (size_t i = 1; i < ranges.size(); i += 2) total += ranges[i];
    return total;
}

// A null computer is handed on to NextHolder and widens the search to all computers.
Holder* FindHolderByLetter(Computer* computer, uint8_t letter, int view) {
    for (Holder* h = NextHolder(nullptr, computer); h; h = NextHolder(h, computer))
        if (h->GetViewLetter(view) == letter) return h;
    return nullptr;
}

Holder* FindHolderByNumber(Disk* disk, uint32_t number, int scheme) {
    if (!disk || number == 0) return nullptr;
    for (Holder* h = disk->holders.First(); h; h = HolderList::Next(h))
        if (h->GetNumber(scheme) == number) return h;
    return nullptr;
}

namespace {

// Calls `visit` on every holder of a tree until it answers true.
template <typename Visit>
Holder* FindInTree(Holder* holder, Visit& visit, size_t& budget) {
    // Visits a holder before its entries, so a table is matched ahead of what it contains. An
    // exhausted budget looks the same as no match.
    if (!holder || budget == 0) return nullptr;
    --budget;
    if (visit(holder)) return holder;
    if (!holder->IsTable()) return nullptr;
    for (TableEntry& entry : static_cast<TableHolder*>(holder)->entries)
        if (Holder* found = FindInTree(entry.holder, visit, budget)) return found;
    return nullptr;
}

template <typename Visit>
Holder* FindInTrees(Computer* onlyComputer, bool saved, Visit visit) {
    // Without a computer the walk covers the disks of all computers; disks that are not plain have
    // no trees and are skipped.
    for (Disk* d = onlyComputer ? onlyComputer->disks.First() : NextDisk(nullptr); d;
         d = onlyComputer ? DiskList::Next(d) : NextDisk(d)) {
        if (!d->IsPlainDisk()) continue;
        auto* plain = static_cast<PlainDisk*>(d);
        // Renewed for each disk, so one damaged tree does not use up the search of the next disk.
        size_t budget = 1u << 16;
        if (Holder* found = FindInTree(saved ? plain->savedRoot : plain->root, visit, budget)) return found;
    }
    return nullptr;
}

}  // namespace

Holder* FindHolderByVolumeNumber(Computer* computer, uint32_t volume) {
    // The null test matters: FindInTrees would take a null computer as a request to search every
    // one.
    if (!computer || volume == 0) return nullptr;
    return FindInTrees(computer, false, [volume](Holder* h) {
        return h->GetVolume() && h->GetVolume()->GetDeviceNumber() == volume;
    });
}

Holder* FindHolderInRange(Disk* disk, uint64_t start, uint64_t length) {
    if (!disk || length == 0) return nullptr;
    for (Holder* h = disk->holders.First(); h; h = HolderList::Next(h)) {
        // Disks are compared by number and not by pointer, so a holder that refers to another
        // object with the same disk number still counts.
        if (!h->disk || h->disk->GetNumber() != disk->GetNumber()) continue;
        if (RangesOverlap(h->start, h->length, start, length)) return h;
    }
    return nullptr;
}

Holder* FindHolderInTrees(const Holder* holder) {
    if (!holder) return nullptr;
    // Compares addresses and does not look into `holder`, so a pointer whose object may be gone
    // can be tested here.
    return FindInTrees(nullptr, false, [holder](Holder* h) { return h == holder; });
}

Holder* FindHolderInTreesById(uint32_t id) {
    if (id == 0) return nullptr;
    return FindInTrees(nullptr, false, [id](Holder* h) { return h->GetId() == id; });
}

Holder* FindSavedHolderById(uint32_t id) {
    if (id == 0) return nullptr;
    return FindInTrees(nullptr, true, [id](Holder* h) { return h->GetId() == id; });
}

}  // namespace Engine
