/*
 * Rebuilds what the program shows of each listed plain disk by walking its partition tree and
 * deriving the rest from the holders that walk links. ApplyComputerChanges drives the work per
 * disk: the walk numbers partitions and, for the named disk, may write tables; the gaps between
 * holders then become free-space holders, and the capability flags are settled from gaps and root
 * entries. Letters come last, since they run across disks. The capability flags are both input and
 * result of the fit tests, so the order of these steps matters. NormalizePartitionTypes sits on
 * top and refreshes up to twice, because its second step needs letters based on its first.
 */
#include "engine/refresh.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/chs_align.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/disk_order.h"
#include "engine/holder_order.h"
#include "engine/partition_types.h"
#include "engine/scanner.h"

namespace Engine {
namespace {

// Indexes into the three counters of a disk's walk and, in SetNumber, the numbering view that is
// set.
enum NumberScheme : int { kSchemeSlot = 0, kSchemeFirstExtended = 1, kSchemeFirstLink = 2 };

// Null for a holder without a disk or on a disk that is not plain; the fit tests answer false for
// both.
const PlainDisk* PlainOf(const Holder& holder) {
    return holder.disk && holder.disk->IsPlainDisk() ? static_cast<const PlainDisk*>(holder.disk) : nullptr;
}

// Both ends are inclusive, so an empty range cannot be expressed; callers leave out holders of
// length 0.
struct Range {
    uint64_t first;
    uint64_t last;
};

// Sorts the ranges by their first sector and merges those that share a
// sector into one; ranges that only touch stay apart.  One sort and one
// sweep, however many ranges a deep chain brings.
void MergeRanges(std::vector<Range>& ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
    size_t kept = 0;
    for (const Range& r : ranges) {
        // Ranges 63-100 and 100-200 become 63-200, while 63-100 and 101-200 stay two. The larger
        // end is kept because a range can lie wholly inside the one before it: 0-1000 with 10-20
        // must still end at 1000.
        if (kept != 0 && r.first <= ranges[kept - 1].last) {
            ranges[kept - 1].last = std::max(ranges[kept - 1].last, r.last);
            continue;
        }
        // Compacts in place: the write position never passes the read position, so no unread range
        // is overwritten.
        ranges[kept++] = r;
    }
    ranges.resize(kept);
}

// Inserts `holder` behind the last holder that starts no later than it.
// The search goes back from `from` (the list's end when null): the caller
// passes a holder that starts behind the new one, and that every holder
// after it does too.
void InsertByStart(PlainDisk& disk, Holder* holder, Holder* from) {
    Holder* after = from ? from : disk.holders.Last();
    while (after && after->start > holder->start) after = HolderList::Prev(after);
    disk.holders.InsertAfter(after, holder);
}

// Records which fit tests at least one kept gap passed. BuildFreeSpace fills it while the disk's
// own flags are forced up, and SetCapabilities uses it to lower them again.
struct FitNotes {
    bool logicalChs = false, logicalUnit = false, primaryChs = false, primaryUnit = false;
};

// Needs the finished holder list, since gaps are whatever the linked holders leave uncovered. Only
// space behind a range is looked at: sectors before the first range yield no gap, nor does a disk
// without ranges.
void BuildFreeSpace(PlainDisk& disk, FitNotes& notes, bool& anyKept) {
    std::vector<Range> ranges;
    for (Holder* h = disk.holders.Last(); h; h = HolderList::Prev(h))
        if (h->length != 0) ranges.push_back(Range{h->start, h->start + h->length - 1});
    MergeRanges(ranges);
    uint64_t diskLast = disk.GetLastSector();
    // Table entries hold start and count in 32 bits, so space past sector 0xFFFFFFFF is not
    // offered.
    if (diskLast > 0xFFFFFFFFu) diskLast = 0xFFFFFFFFu;
    // While the gaps are tested every create flag is up: the tests check
    // only the geometry.
    disk.capabilities.logicalChs = disk.capabilities.logicalUnit = true;
    disk.capabilities.primaryChs = disk.capabilities.primaryUnit = true;
    // The gaps come from the disk's end to its start: each goes in front of
    // the one before it, so the search for its place starts there.
    Holder* lastGap = nullptr;
    for (size_t i = ranges.size(); i-- > 0;) {
        const uint64_t first = ranges[i].last + 1;
        uint64_t last = i + 1 < ranges.size() ? ranges[i + 1].first - 1 : diskLast;
        if (last > diskLast) last = diskLast;
        // With ranges 0-0, 63-1000 and 1001-2000 and a last sector of 4999, the loop finds
        // 2001-4999, then skips 1001-1000 because those ranges touch, then finds 1-62. The first
        // test drops a range that already reaches the disk's end.
        if (ranges[i].last >= diskLast || first > last) continue;
        auto* gap = new Holder(&disk, first, last - first + 1, 0, nullptr);
        const bool primaryChs = FitsPrimaryChs(*gap);
        const bool primaryUnit = FitsPrimaryUnit(*gap);
        // The primary tests alone decide whether a gap is kept, so the logical notes below come
        // only from kept gaps. The holder is not linked yet and can simply be deleted.
        if (!primaryChs && !primaryUnit) {
            delete gap;
            continue;
        }
        InsertByStart(disk, gap, lastGap);
        lastGap = gap;
        anyKept = true;
        notes.primaryChs |= primaryChs;
        notes.primaryUnit |= primaryUnit;
        notes.logicalChs |= FitsLogicalChs(*gap);
        notes.logicalUnit |= FitsLogicalUnit(*gap);
    }
}

// Works in two steps: the root entries raise the flags a slot would allow, then the notes take
// away those no gap can satisfy. Must follow BuildFreeSpace, whose forced flags are wiped here.
void SetCapabilities(PlainDisk& disk, const FitNotes& notes, bool anyKept) {
    DiskCapabilities& c = disk.capabilities;
    c = DiskCapabilities();
    if (disk.root && disk.root->entriesValid && anyKept) {
        for (const TableEntry& entry : disk.root->entries) {
            // An entry that is empty, deleted, or extended with link state 0 opens all four ways
            // to create. Any other extended entry opens only the logical ones, and a FAT or NTFS
            // entry only marks a primary that could be hidden. Three NTFS entries and an empty one
            // thus raise all five flags.
            const bool allFour = entry.Empty() ||
                                 (IsExtendedType(entry.raw.type) && entry.linkState == 0) ||
                                 (!IsExtendedType(entry.raw.type) && entry.holder &&
                                  entry.holder->lockState == kLockDeleted);
            if (allFour) {
                c.logicalChs = c.logicalUnit = c.primaryChs = c.primaryUnit = true;
            } else if (IsExtendedType(entry.raw.type)) {
                c.logicalChs = c.logicalUnit = true;
            } else if (IsFatOrNtfsType(entry.raw.type)) {
                c.hideablePrimary = true;
            }
        }
    }
    // Tested before the notes are applied, so it reflects the table's slots and not whether a gap
    // fits. It also applies when the entries were not examined, for want of a valid root or a kept
    // gap.
    if (!c.primaryChs && !c.primaryUnit) c.hideablePrimary = true;
    c.logicalChs = c.logicalChs && notes.logicalChs;
    c.logicalUnit = c.logicalUnit && notes.logicalUnit;
    c.primaryChs = c.primaryChs && notes.primaryChs;
    c.primaryUnit = c.primaryUnit && notes.primaryUnit;
}

// Zeroed partitions get a slot number only and take nothing from the other two counters. The
// scanner's counters are read at its current position, so this belongs inside the walk.
void NumberPartition(PartitionHolder& partition, const PartitionScanner& scanner, uint32_t counters[3]) {
    partition.ResetViews();
    const bool zeroed = partition.GetRestoreCode() == kRestoreZeroed;
    if (partition.IsPrimary()) {
        // A primary's number is tied to its table slot: index 2 gives 3, even when slots 0 and 1
        // are empty.
        partition.SetNumber(kSchemeSlot, uint32_t(partition.index) + 1);
        if (!zeroed) {
            partition.NumberFromCounter(kSchemeFirstExtended, counters);
            partition.NumberFromCounter(kSchemeFirstLink, counters);
        }
        return;
    }
    // Numbers 1 to 4 stay reserved for the four root slots, so the first logical partition is 5
    // even on a disk with a single primary.
    if (counters[kSchemeSlot] < 5) counters[kSchemeSlot] = 5;
    partition.NumberFromCounter(kSchemeSlot, counters);
    if (zeroed) return;
    if (scanner.CounterA() == 0) partition.NumberFromCounter(kSchemeFirstExtended, counters);
    if (scanner.CounterB() == 0) partition.NumberFromCounter(kSchemeFirstLink, counters);
}

// Expects the refreshed trees of all disks. The two letter counters live outside the disk loop, so
// they are not started again for each disk.
void AssignDosLetters(Computer& computer) {
    uint8_t view0 = 'C';
    uint8_t view5 = 'C';
    const std::vector<PlainDisk*> biosDisks = ListBiosDisks(computer);
    for (PlainDisk* disk : biosDisks) {
        PartitionScanner scanner;
        // A read-only walk links no holders, so the list just built keeps its order and its free
        // space.
        scanner.Init(disk, kScanReadOnly);
        while (!scanner.Visit()) {
            Holder* holder = scanner.Current();
            const uint8_t type = scanner.CurrentType();
            if (type != 0 && holder && holder->IsPartition()) {
                auto* partition = static_cast<PartitionHolder*>(holder);
                if (IsFatType(type)) partition->AssignViewLetter(0, view0, 0);
                if (IsFatChsType(type) && partition->GetRestoreCode() == kRestoreNone && scanner.CounterC() == 0)
                    partition->AssignViewLetter(5, view5, 0);
            }
            if (!scanner.Advance()) break;
        }
    }
    AssignViewLetters(computer, biosDisks);
}

// The CHS form of a FAT12/FAT16 partition's type: 0x01 for a partition
// whose parameter block says FAT12, else chosen by size (a table: 0x06).
uint8_t FatFormFor(const Holder& holder) {
    if (!holder.IsPartition()) return kTypeFat16;
    const UserHolderData* data = GetUserData(&holder);
    if (data && data->MarksFat12()) return kTypeFat12;
    // The size limit is what a 16-bit sector count can hold: 65535 sectors give 0x04, 65536 give
    // 0x06.
    return holder.length > 0xFFFF ? kTypeFat16 : kTypeFat16Small;
}

}  // namespace

// Like the other three tests, this needs the matching capability flag up: BuildFreeSpace forces
// it, and later callers get the settled answer. The start is rounded twice, the second step
// working on the result of the first, and a rounding that fails counts as no fit.
bool FitsLogicalChs(const Holder& h) {
    const PlainDisk* disk = PlainOf(h);
    if (!h.IsFreeSpace() || !disk || !disk->capabilities.logicalChs || h.length == 0) return false;
    const Fdisk::ChsAddress g = disk->GetGeometry();
    uint64_t first = h.start, last = h.LastSector();
    if (!LbaRoundToChs(Fdisk::kMoveUpToCylinderStart, first, g) ||
        !LbaRoundToChs(Fdisk::kMoveNextTrackStart, first, g) ||
        !LbaRoundToChs(Fdisk::kMoveDownToCylinderEnd, last, g))
        return false;
    // Rounding moves the two ends towards each other, so in a small gap they can cross.
    return first <= last;
}

bool FitsLogicalUnit(const Holder& h) {
    const PlainDisk* disk = PlainOf(h);
    if (!h.IsFreeSpace() || !disk || !disk->capabilities.logicalUnit || h.length == 0) return false;
    uint64_t first = h.start, last = h.LastSector();
    if (!LbaRoundToUnit(kUnitAfterNextStart, first, *disk) || !LbaRoundToUnit(kUnitDownToEnd, last, *disk))
        return false;
    return first <= last;
}

bool FitsPrimaryChs(const Holder& h) {
    const PlainDisk* disk = PlainOf(h);
    if (!h.IsFreeSpace() || !disk || !disk->capabilities.primaryChs || h.length == 0) return false;
    const Fdisk::ChsAddress g = disk->GetGeometry();
    uint64_t first = h.start, last = h.LastSector();
    if (!LbaRoundToChs(Fdisk::kMoveUpToTrackStart, first, g) ||
        !LbaRoundToChs(Fdisk::kMoveDownToCylinderEnd, last, g))
        return false;
    // Asks for at least one full cylinder after rounding. With g.sector 63 and g.head 255 that is
    // 16065 sectors: 63 to 16064 holds 16002 and fails, 63 to 32129 holds 32067 and passes.
    return first <= last && last - first + 1 >= uint64_t(g.sector) * g.head;
}

bool FitsPrimaryUnit(const Holder& h) {
    const PlainDisk* disk = PlainOf(h);
    if (!h.IsFreeSpace() || !disk || !disk->capabilities.primaryUnit || h.length == 0) return false;
    uint64_t first = h.start, last = h.LastSector();
    if (!LbaRoundToUnit(kUnitUpToStart, first, *disk) || !LbaRoundToUnit(kUnitDownToEnd, last, *disk))
        return false;
    // Unlike the CHS test for primaries, there is no minimum size beyond the rounded ends not
    // crossing.
    return first <= last;
}

// A computer without live tables only gets its holder order rebuilt. Otherwise every listed plain
// disk is walked, and only the named one can be written.
Common::Error ApplyComputerChanges(Computer* computer, uint32_t mode, PlainDisk* named, bool* processed) {
    if (processed) *processed = false;
    if (!computer || !computer->HasLiveTables()) {
        BuildHolderOrder();
        return Common::Error();
    }
    computer->canCreate = false;
    Common::Error writeError;
    for (Disk* d = computer->disks.First(); d; d = DiskList::Next(d)) {
        if (!d->listed || !d->IsPlainDisk()) continue;
        auto* disk = static_cast<PlainDisk*>(d);
        // Must precede the scanner's Init, which judges whether the list is disjoint. The walk
        // compares each entry with the holders already linked, so leftovers of the last refresh
        // would count as overlaps.
        disk->UnlinkHolders();
        uint32_t counters[3] = {1, 1, 1};
        uint32_t ordinal = 0;
        uint32_t walkMode = 0;
        // Without a named disk all disks get the mode minus the write flag; with one, it gets the
        // full mode and the others 0, so they are neither repaired nor written.
        if (!named) walkMode = mode & ~kScanWrite;
        else if (disk == named) walkMode = mode;
        PartitionScanner scanner;
        scanner.Init(disk, walkMode);
        while (!scanner.Visit()) {
            Holder* holder = scanner.Current();
            if (scanner.CurrentType() != 0 && holder) {
                // Counts in walk order, not sector order, and tables take a number too. Within a
                // table the scanner visits data entries before links.
                holder->sequence = ordinal++;
                if (holder->IsPartition()) NumberPartition(*static_cast<PartitionHolder*>(holder), scanner, counters);
            }
            if (!scanner.Advance()) break;
        }
        // Read only after the walk, because the scanner writes a modified table when it climbs out
        // of it.
        if (disk == named && writeError.IsEmpty()) writeError = scanner.WriteError();
        FitNotes notes;
        bool anyKept = false;
        BuildFreeSpace(*disk, notes, anyKept);
        SetCapabilities(*disk, notes, anyKept);
        const DiskCapabilities& c = disk->capabilities;
        if (c.logicalChs || c.logicalUnit || c.primaryChs || c.primaryUnit) computer->canCreate = true;
    }
    AssignDosLetters(*computer);
    BuildHolderOrder();
    if (processed) *processed = true;
    return writeError;
}

// Passing write without a disk writes nothing, since the write flag is dropped when no disk is
// named.
Common::Error ApplyDiskChanges(Computer* computer, bool write, PlainDisk* disk, bool repair) {
    const uint32_t mode = (repair ? kScanRepair : 0) | (write ? kScanWrite : 0);
    return ApplyComputerChanges(computer, mode, disk);
}

// Runs in stages: CHS forms for all entries, a refresh without writing, LBA forms where needed,
// then the final refresh. Without `refresh` the LBA stage is skipped along with the first refresh.
Common::Error NormalizePartitionTypes(Computer* computer, bool refresh, PlainDisk* onlyDisk, bool write) {
    Common::Error firstError;
    for (Computer* c = computer ? computer : NextComputer(nullptr); c; c = computer ? nullptr : NextComputer(c)) {
        for (Disk* d = c->disks.First(); d; d = DiskList::Next(d)) {
            if (!d->IsPlainDisk() || (onlyDisk && d != onlyDisk)) continue;
            auto* disk = static_cast<PlainDisk*>(d);
            PartitionScanner scanner;
            scanner.Init(disk, kScanReadOnly);
            while (!scanner.Visit()) {
                Holder* holder = scanner.Current();
                TableEntry* entry = holder ? holder->Entry() : nullptr;
                // Hidden and zeroed entries keep the type they were restored to.
                if (scanner.CurrentType() != 0 && entry && entry->restoreCode == kRestoreNone) {
                    const uint8_t type = entry->raw.type;
                    uint8_t wanted = type;
                    if (IsFat16Type(type)) wanted = FatFormFor(*holder);
                    else if (IsFat32Type(type)) wanted = kTypeFat32;
                    else if (IsExtendedType(type)) wanted = kTypeExtended;
                    // For example 0x0C becomes 0x0B and 0x0F becomes 0x05. The model changes even
                    // without `write`; only the table's modified mark depends on it.
                    if (wanted != type) {
                        entry->raw.type = wanted;
                        if (write) holder->parent->modified = true;
                    }
                }
                if (!scanner.Advance()) break;
            }
        }
        if (refresh) {
            // The code below reads view letters and holder lists, which must first reflect the
            // types just changed.
            Common::Error error = ApplyDiskChanges(c, false, onlyDisk, false);
            Common::DropError(error);  // a refresh without writing has nothing to fail
            for (Disk* d = c->disks.First(); d; d = DiskList::Next(d)) {
                if (!d->listed || !d->IsPlainDisk() || (onlyDisk && d != onlyDisk)) continue;
                auto* disk = static_cast<PlainDisk*>(d);
                if (!disk->beyondChs || !disk->root) continue;
                uint64_t limit = disk->chsLastSector ? disk->chsLastSector : ChsLimitSectors(*disk);
                // b. The extended partition becomes 0x0F when a lettered
                // logical partition, or one of the tables from the highest
                // lettered one up to the first, lies beyond the CHS limit.
                PartitionHolder* highest = nullptr;
                // Finds the logical partition with the highest letter from C to Z in view 3;
                // without one, the extended entry is left alone.
                for (Holder* h = disk->holders.First(); h; h = HolderList::Next(h)) {
                    if (!h->IsPartition() || h->IsPrimary()) continue;
                    const uint8_t letter = h->GetViewLetter(3);
                    if (letter < 'C' || letter > 'Z') continue;
                    if (!highest || letter > highest->GetViewLetter(3)) highest = static_cast<PartitionHolder*>(h);
                }
                bool beyondLimit = false;
                // Climbs from that partition's table and stops before the root, which has no
                // parent. With a limit of 1000, a lettered logical partition at 901-1500 in one of
                // these tables is enough; tables deeper in the chain are not looked at.
                for (TableHolder* t = highest ? highest->parent : nullptr; t && t->parent; t = t->parent) {
                    if (t->start > limit) beyondLimit = true;
                    for (const TableEntry& e : t->entries) {
                        const Holder* h = e.holder;
                        if (!h || !h->IsPartition()) continue;
                        const uint8_t letter = h->GetViewLetter(3);
                        if (letter >= 'C' && letter <= 'Z' && h->LastSector() > limit) beyondLimit = true;
                    }
                }
                if (beyondLimit) {
                    for (TableEntry& entry : disk->root->entries) {
                        if (!IsExtendedType(entry.raw.type) || entry.raw.type == kTypeExtendedLba) continue;
                        entry.raw.type = kTypeExtendedLba;
                        if (write) disk->root->modified = true;
                    }
                }
                for (TableEntry& entry : disk->root->entries) {
                    Holder* h = entry.holder;
                    if (!h || !h->IsPartition() || !IsFatType(entry.raw.type)) continue;
                    const uint8_t letter = h->GetViewLetter(3);
                    // A partition that ends exactly on the limit keeps its CHS type; one sector
                    // more turns FAT32 into 0x0C and other FAT types into 0x0E.
                    if (letter < 'C' || letter > 'Z' || h->LastSector() <= limit) continue;
                    const uint8_t lba = IsFat32Type(entry.raw.type) ? kTypeFat32Lba : kTypeFat16Lba;
                    if (entry.raw.type != lba) {
                        entry.raw.type = lba;
                        if (write) disk->root->modified = true;
                    }
                }
            }
        }
        // Rebuilds the model with the final types and writes the marked tables of the named disk.
        // A failure does not stop the loop: the remaining computers are still handled, and the
        // first error is returned.
        Common::Error error = ApplyDiskChanges(c, write, onlyDisk, false);
        if (firstError.IsEmpty()) firstError = error;
    }
    return firstError;
}

}  // namespace Engine
