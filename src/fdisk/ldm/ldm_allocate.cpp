// Automatic space allocation for a new dynamic volume: which disks of the
// group give how many sectors, and to which plex and column, by volume type
// and allocation strategy.  Only the free space the disks report is
// consulted; nothing is changed.
#define WZT_SOURCE_ID 0x5D1C030E

#include <algorithm>

#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_group.h"

namespace Fdisk {

namespace {

// Bits that can be set together: in FitColumns kSpread decides the direction in which column
// counts are tried, kBestFit which surplus disks are dropped.
constexpr uint32_t kBestFit = 0x1;
constexpr uint32_t kSpread = 0x2;

struct Candidate {
    uint64_t diskRid = 0;
    bool selected = false;
    uint64_t size = 0;   // what the disk or region offers, then what it gives
    uint32_t plex = 0;
    uint32_t column = 0;
};
using Candidates = std::vector<Candidate>;

// `site` differs at each caller, so the error tells which check refused the request.
Common::Error NotEnough(uint32_t site) {
    return Ldm::Error(site, uint32_t(WZT_SOURCE_ID), kErrLdmAutoRequest, u"Not enough data to create an LDM auto request.");
}

// The unselected candidate with the most (or least) to offer; the earlier
// one on equal sizes.
Candidate* Extreme(Candidates& list, bool largest) {
    // Stays null when the list is empty or everything in it is already selected.
    Candidate* best = nullptr;
    for (Candidate& c : list)
        if (!c.selected && (!best || (largest ? c.size > best->size : c.size < best->size))) best = &c;
    return best;
}

// With m = 4, 10 becomes 12 and 8 stays 8; m must not be zero, which the check of `unit` in
// AutoAllocate ensures.
uint64_t CeilToMultiple(uint64_t x, uint64_t m) { return x % m ? x + (m - x % m) : x; }

// Selects `columns` candidates that each hold the per-disk share of `size`
// (in whole rows of `unit` over the data columns), trying column counts
// from `minimum` up (down from `maximum` when spreading).
bool FitColumns(Candidates& list, uint64_t size, uint64_t unit, uint32_t minimum, uint32_t maximum, uint32_t parity,
                uint32_t strategy, uint64_t& perDisk, uint32_t& columns) {
    uint32_t selected = 0;
    columns = 0;
    // Stops at the first column count that enough disks can serve. With 100, 60 and 50 free, size
    // 120, unit 10 and no parity, two columns need 60 each and the first two disks qualify; with
    // kSpread three columns are tried first, need 40 each, and all three disks qualify.
    for (uint32_t k = 0; (columns == 0 || selected < columns) && minimum + k <= maximum; ++k) {
        columns = (strategy & kSpread) ? maximum - k : minimum + k;
        // Rounding up to whole rows makes each share a multiple of `unit`: size 100 with unit 16
        // on three columns, one of them parity, has rows of 32, so 128 is split into 64 per disk.
        const uint64_t data = CeilToMultiple(size, uint64_t(columns - parity) * unit);
        perDisk = data / (columns - parity);
        selected = 0;
        for (Candidate& c : list) {
            c.selected = c.size >= perDisk;
            selected += c.selected;
        }
    }
    // `columns` is still 0 when `minimum` exceeds `maximum`, as the loop body never ran.
    if (columns == 0 || selected < columns) {
        for (Candidate& c : list) c.selected = false;
        return false;
    }
    // Surplus disks are dropped one by one: the largest first for best fit, which leaves the
    // tightest ones, otherwise from the end of the list, which keeps the earliest.
    while (selected > columns) {
        Candidate* drop = nullptr;
        if (strategy & kBestFit) {
            for (Candidate& c : list)
                if (c.selected && (!drop || c.size >= drop->size)) drop = &c;
        } else {
            for (auto it = list.rbegin(); it != list.rend() && !drop; ++it)
                if (it->selected) drop = &*it;
        }
        drop->selected = false;
        --selected;
    }
    return true;
}

// Mirrored disks each get a plex of their own at column 0; for other types the selected disks
// share one plex and are numbered in list order. `plex` comes back advanced, so the RAID 0+1 loop
// can pass it in again for its next plex.
void AssignColumns(Candidates& list, uint64_t perDisk, uint32_t type, uint32_t& plex) {
    uint32_t column = 0;
    for (Candidate& c : list) {
        if (!c.selected) continue;
        c.size = perDisk;
        c.plex = plex;
        if (type == kLdmVolMirrored) ++plex;
        else c.column = column++;
    }
    ++plex;
}

LdmOpRequests BuildEntries(const Candidates& list) {
    LdmOpRequests out;
    for (const Candidate& c : list)
        if (c.selected) {
            LdmOpRequest q;
            q.diskKey = c.diskRid;
            q.count = c.size;
            q.plex = c.plex;
            q.column = c.column;
            out.push_back(q);
        }
    return out;
}

}  // namespace

Common::Error LdmDgAccess::PrepareAllocation(uint32_t type, uint64_t size, uint32_t mirrors, uint64_t unit,
                                             const LdmOpRequests& given, uint32_t strategy, LdmOpRequests& out) {
    // Requests from the caller are taken over as they are, with only a nonzero disk key demanded;
    // size and strategy matter only when there are none.
    if (given.empty()) return AutoAllocate(type, size, mirrors, unit, strategy, out);
    for (const LdmOpRequest& q : given)
        if (q.diskKey == 0) return NotEnough(1);
    out = given;
    return Common::Error();
}

Common::Error LdmDgAccess::AutoAllocate(uint32_t type, uint64_t size, uint32_t mirrors, uint64_t unit,
                                        uint32_t strategy, LdmOpRequests& out) {
    if (type < 1 || type > kLdmVolRaid01 || unit == 0 || size == 0) return NotEnough(2);
    Candidates list;
    uint64_t total = 0;
    for (LdmDisk* d : disks) {
        if (d->type != kLdmDiskDynamic && d->type != kLdmDiskForeign && d->type != kLdmDiskStalled) continue;
        d->GetLdmFreeSpaces();
        const uint64_t free = d->GetTotalFreeSpace();
        // This type needs a single region that holds the whole size, so a candidate is a region
        // and one disk may appear several times. A disk with regions of 60 and 40 passes the test
        // on its total for size 70 but offers nothing.
        if (type == 1) {
            if (free < size) continue;
            // Regions in the order of the disk's area list (built newest first).
            for (auto r = d->freeSpaces.rbegin(); r != d->freeSpaces.rend(); ++r)
                if (r->count >= size) list.push_back({d->rid, false, r->count, 0, 0});
            continue;
        }
        // Simple and mirrored volumes need the full size on each chosen disk; the other types can
        // use whatever a disk has.
        if ((type == kLdmVolSimple || type == kLdmVolMirrored) ? free < size : free == 0) continue;
        list.push_back({d->rid, false, free, 0, 0});
        total += free;
    }
    const uint32_t plexes = mirrors + 1;
    switch (type) {
    case 1:
    case kLdmVolSimple: {
        Candidate* chosen = (strategy & kBestFit) ? Extreme(list, false) : (list.empty() ? nullptr : &list.front());
        if (!chosen) return NotEnough(3);
        chosen->selected = true;
        chosen->size = size;
        break;
    }
    case kLdmVolSpanned: {
        if (total < size || list.size() < 2) return NotEnough(4);
        uint64_t rest = size;
        if (strategy & kSpread) {
            size_t n = list.size();
            Candidate* c = Extreme(list, false);
            // Going from the smallest disk up lets larger ones absorb what small ones lack. For
            // size 100 on 20, 50 and 60, the shares are 34, 40 and 40, and the disks give 20, 40
            // and 40.
            while (n > 0 && rest > 0 && c) {
                const uint64_t share = rest / n + rest % n;
                c->selected = true;
                c->size = std::min(c->size, share);
                rest -= c->size;
                c = n > 1 ? Extreme(list, false) : nullptr;
                --n;
            }
        } else {
            // Takes the largest disks whole until one could hold the rest, then picks the last
            // disk separately. For size 140 on 100, 60 and 50, the first gives 100; the remaining
            // 40 goes to the 50 with best fit, else to the 60.
            Candidate* c = Extreme(list, true);
            while (c && c->size < rest) {
                c->selected = true;
                rest -= c->size;
                c = Extreme(list, true);
            }
            Candidate* last = nullptr;
            for (Candidate& x : list) {
                if (x.selected || x.size < rest) continue;
                if (!(strategy & kBestFit)) {
                    last = &x;
                    break;
                }
                if (!last || x.size < last->size) last = &x;
            }
            if (!last) return NotEnough(5);
            last->selected = true;
            last->size = rest;
        }
        // A spanned volume must name at least two disks, so when one holds everything a second is
        // added with a count of 0.
        if (std::count_if(list.begin(), list.end(), [](const Candidate& c) { return c.selected; }) < 2) {
            Candidate* extra = Extreme(list, true);
            if (!extra) return NotEnough(6);
            extra->selected = true;
            extra->size = 0;
        }
        break;
    }
    case kLdmVolStriped:
    case kLdmVolRaid5:
    case kLdmVolParityStripeSet: {
        const uint32_t minimum = type == kLdmVolStriped ? 2 : 3, parity = type == kLdmVolStriped ? 0 : 1;
        if (total < size || list.size() < minimum) return NotEnough(7);
        uint64_t perDisk = 0;
        uint32_t columns = 0, plex = 0;
        if (!FitColumns(list, size, unit, minimum, uint32_t(list.size()), parity, strategy, perDisk, columns))
            return NotEnough(8);
        AssignColumns(list, perDisk, type, plex);
        break;
    }
    case kLdmVolMirrored: {
        if (mirrors == UINT32_MAX || list.size() < plexes) return NotEnough(9);
        // Each candidate already holds the full size, and the check above guarantees enough of
        // them, so `c` cannot stay null.
        for (uint32_t k = 0; k < plexes; ++k) {
            Candidate* c = nullptr;
            if (strategy & kBestFit) c = Extreme(list, false);
            else
                for (Candidate& x : list)
                    if (!x.selected && !c) c = &x;
            c->selected = true;
        }
        uint32_t plex = 0;
        AssignColumns(list, size, type, plex);
        break;
    }
    default: {   // RAID 0+1
        const uint64_t n = list.size();
        // The order of these tests matters: UINT32_MAX mirrors would wrap `plexes` to 0 and make
        // the division fail, and the division in turn keeps size * plexes from overflowing.
        if (mirrors == UINT32_MAX || size > UINT64_MAX / plexes || total < size * plexes || n < 2ull * plexes)
            return NotEnough(10);
        uint32_t low = 2, high = uint32_t(n / plexes);
        while (low <= high) {
            // Each attempt works on a fresh copy, so a failed one leaves no marks in `list`.
            Candidates result, work = list;
            uint32_t plex = 0, from = low, to = high;
            bool placed = true;
            for (uint32_t p = 0; p < plexes && placed; ++p) {
                uint64_t perDisk = 0;
                uint32_t columns = 0;
                placed = FitColumns(work, size, unit, from, to, 0, strategy, perDisk, columns);
                if (!placed) break;
                AssignColumns(work, perDisk, type, plex);
                Candidates left;
                // Chosen disks leave the pool, so no disk serves two plexes.
                for (const Candidate& c : work) (c.selected ? result : left).push_back(c);
                work = left;
                // The first plex settles the column count and the others must match it.
                from = to = columns;
            }
            if (placed) {
                // Returns here because the choice lives in `result`; `list` has nothing selected.
                out = BuildEntries(result);
                return Common::Error();
            }
            if (strategy & kSpread) --high;
            else ++low;
        }
        return NotEnough(11);
    }
    }
    out = BuildEntries(list);
    return Common::Error();
}

Common::Error LdmDgAccess::AutoSpaceRequests(uint32_t type, uint64_t size, uint32_t mirrors, uint64_t unit,
                                             uint32_t strategy, std::vector<LdmSpaceRequest>& out) {
    LdmOpRequests chosen;
    Common::Error e = AutoAllocate(type, size, mirrors, unit, strategy, chosen);
    if (!e.IsEmpty()) return e;
    // Cleared only after success, so a refused request leaves the caller's list untouched.
    out.clear();
    for (const LdmOpRequest& q : chosen) {
        LdmSpaceRequest r;
        r.diskRid = q.diskKey;   // the allocation names disks by their records
        r.count = q.count;
        r.plex = q.plex;
        out.push_back(r);
    }
    return Common::Error();
}

}  // namespace Fdisk
