/*
 * Edits one disk's MBR layout in memory: numbering, listing with free space, creating, deleting,
 * retyping, moving. The list starts with the root, which stands for sector 0; a partition names
 * its holder by table sector and slot, and each holder keeps its own copy of the entries. An edit
 * therefore changes the element and then writes its entry into the holder again. Creation inserts
 * by start, and the chain walks rely on that order. InitEmpty or a load must come before the
 * edits, because many of them step past the root without testing for an empty list.
 */
#include "fdisk/mbr/disk_model.h"

#include <algorithm>
#include <cstring>

#include "fdisk/chs.h"
#include "fdisk/mbr/chain_reader.h"
#include "fdisk/fdisk_error.h"
#include "fdisk/simple_disk.h"

#define WZT_SOURCE_ID 0x5D1C0102

namespace Fdisk {
namespace Mbr {

namespace {

// Numbering recursion deeper than any chain the reader accepts is corrupt.
constexpr uint32_t kMaxNumberingDepth = 1024;

}  // namespace

// The partition list stays empty here, without even a root. NumberPartitions then returns at once
// and CreatePartition raises kErrMbrNotFound.
DiskModel::DiskModel(SimpleDisk& disk) : disk_(&disk) { std::memset(&image_, 0, sizeof image_); }

// A buffer of this size can hold a TableSector even when the disk reports a smaller sector size,
// or 0.
uint32_t DiskModel::SectorBytes() const {
    const uint32_t size = disk_->GetSectorSize();
    return size < sizeof(TableSector) ? uint32_t(sizeof(TableSector)) : size;
}

// An MBR entry has ten bits for the cylinder, so 1023 is the highest it can express. Larger
// geometries are capped there, smaller ones keep their own last cylinder value.
uint64_t DiskModel::ChsLimit() const {
    ChsAddress g = disk_->GetGeometry();
    ChsAddress a;
    a.cylinder = g.cylinder >= 1024 ? 1023 : g.cylinder;
    a.head = g.head;
    a.sector = g.sector;
    return ChsToLba(a, g);
}

// The boot signature is wiped along with the code and the tables. The partition list and
// imageDirty_ are left alone.
void DiskModel::ZeroImage() {
    std::memset(&image_, 0, sizeof image_);
    std::fill(sector0Rest_.begin(), sector0Rest_.end(), 0);
}

void DiskModel::InitEmpty() {
    std::memset(&image_, 0, sizeof image_);
    image_.tail.bootSignature = kBootSignature;
    const uint32_t sectorSize = disk_->GetSectorSize();
    // With a 4096-byte sector and a 512-byte image the rest is 3584 zero bytes; with 512-byte
    // sectors it is empty.
    sector0Rest_.assign(sectorSize > sizeof image_ ? sectorSize - sizeof image_ : 0, 0);
    imageDirty_ = false;
    partitions_.clear();
    Partition root = MakeRoot(*this);
    root.NewTableTail();
    // The root must be the first element: Root() returns the front, and the loops over real
    // partitions start at the second one.
    partitions_.push_back(root);
}

void DiskModel::NumberPartitions() {
    // Counters of the three numberings: slot-style (logicals from 5), and
    // two running counts.
    uint32_t counters[3] = {1, 1, 1};
    if (partitions_.empty()) return;
    // The elements of each table slot, in list order: one pass over the
    // list, however long the chain.
    SlotElements elements;
    // The root is left out by its start 0, so it cannot turn up as an entry of a table. The stored
    // pointers stay valid because numbering neither inserts nor erases list elements.
    for (Partition& p : partitions_)
        if (p.start != 0) elements[{p.tableSector, p.slot}].push_back(&p);
    NumberTable(Root(), NumberingFlags(), counters, 0, elements);
}

// Walks one table in slot order and descends into a container as soon as its slot is reached. The
// counters are shared by the whole recursion, while the flags are passed by value, so what a
// nested table sets does not come back to its parent.
void DiskModel::NumberTable(Partition& table, NumberingFlags received, uint32_t counters[3], uint32_t depth,
                            const SlotElements& elements) {
    // Tables below this depth are left without new numbers, and no error is raised.
    if (depth > kMaxNumberingDepth) return;
    // Logical partitions in this table obey `received`; a container met here changes only
    // `passedOn`, for containers in later slots. With two 0x05 containers in the MBR, logicals
    // under the first take all three numbers, those under the second only the first.
    NumberingFlags passedOn = received;
    for (int slot = 0; slot < kSlotCount; ++slot) {
        Partition* element = nullptr;
        const auto found = elements.find({table.start, slot});
        // If several elements claim the same slot, the first in list order wins. The table itself
        // is passed over, since a link pointing at its own sector would otherwise recurse into
        // itself.
        if (found != elements.end())
            for (Partition* p : found->second)
                if (p != &table) {
                    element = p;
                    break;
                }
        if (!element) continue;
        const bool counted = element->hiddenMode != HiddenByZeroType;
        if (element->IsExtendedContainer()) {
            NumberTable(*element, passedOn, counters, depth + 1, elements);
            if (element->realType == 0x05) passedOn.skipSecond = passedOn.skipThird = true;
            else if (element->realType == 0x0F) passedOn.skipSecond = true;
        } else if (element->tableSector == 0) {
            // A primary partition is numbered by position, gaps included: slot 2 gives number 3
            // even when slots 0 and 1 are empty.
            element->numbers[0] = uint32_t(slot + 1);
            if (counted) {
                element->numbers[1] = counters[1]++;
                element->numbers[2] = counters[2]++;
            }
        } else {
            // The first logical partition lifts the counter from 1 to 5, which leaves 1 to 4 to
            // the MBR slots.
            if (counters[0] < 5) counters[0] = 5;
            element->numbers[0] = counters[0]++;
            if (counted) {
                if (!received.skipSecond) element->numbers[1] = counters[1]++;
                if (!received.skipThird) element->numbers[2] = counters[2]++;
            }
        }
    }
}

// A data partition can share its start with a table sector, so a match on start alone is not
// enough: the element must be the root or a container. An entry without a holder is treated as
// corruption.
Partition& DiskModel::Owner(const Partition& p) {
    for (Partition& o : partitions_) {
        if (o.start != p.tableSector) continue;
        if (o.start == 0 || o.IsExtendedContainer()) return o;
    }
    throw Mbr::Error(WZT_SITE(6), kErrMbrCorrupt);
}

// The search begins behind the root. Where a container and a data partition have the same start,
// the data partition is returned whatever their order; otherwise the first container, or end()
// when nothing matches.
DiskModel::Iter DiskModel::FindAt(uint64_t start) {
    Iter container = partitions_.end();
    for (Iter it = std::next(partitions_.begin()); it != partitions_.end(); ++it) {
        if (it->start != start) continue;
        if (!it->IsExtendedContainer()) return it;
        if (container == partitions_.end()) container = it;
    }
    return container;
}

// For a primary holder the whole chain counts, matched by extendedBase; for a nested one only the
// data in its own table. The last match in list order wins, so the list must be ordered by start.
// With no match the holder's own end is returned. `h` may be a detached copy, as Normalise passes
// one.
uint64_t DiskModel::EndOfChain(const Partition& h) const {
    const Partition* found = nullptr;
    for (const Partition& p : partitions_) {
        if (&p == &partitions_.front()) continue;
        if (h.primary) {
            if (!p.IsExtended() && p.extendedBase == h.extendedBase) found = &p;
        } else {
            if (!p.IsExtendedContainer() && p.tableSector == h.start) found = &p;
        }
    }
    return found ? found->End() : h.End();
}

void DiskModel::ReAddEntry(Partition& p) { Owner(p).AddEntry(p, p.slot); }

void DiskModel::RebaseChain(Iter from, uint64_t newBase) {
    // The old base is read first because the loop changes `from` itself. Elements in front of
    // `from` are not visited, so it has to be the first of its chain.
    uint64_t old = from->extendedBase;
    for (Iter it = from; it != partitions_.end(); ++it)
        if (it->extendedBase == old) it->Rebase(newBase);
}

void DiskModel::MoveEbr(Iter holderIt, uint64_t newStart) {
    Partition& holder = *holderIt;
    const uint64_t oldStart = holder.start;
    // The end stays fixed while the start moves: a holder at 16065 with length 32130 moved to
    // 32130 keeps 16065 sectors. The length must be set first, as it is worked out from the old
    // start.
    holder.SetLength(holder.start + holder.Length() - newStart);
    holder.SetStart(newStart);
    for (Iter it = std::next(holderIt); it != partitions_.end(); ++it) {
        if (it->tableSector != oldStart) continue;
        // Children find their holder by its sector, so they must follow the move. Data entries
        // also count from the EBR and need a new first-sector field; links count from the primary
        // extended partition and do not depend on this EBR.
        it->tableSector = newStart;
        if (!it->IsExtendedContainer()) {
            it->SetFirstSectorField(uint32_t(it->start - newStart));
            holder.AddEntry(*it, it->slot);
        }
    }
    // A holder listed in the MBR carries an absolute first sector and is the base of its chain, so
    // the links behind it are rebased as well. A nested holder counts from a base that has not
    // moved.
    if (holder.tableSector == 0) {
        holder.SetFirstSectorField(uint32_t(newStart));
        Root().AddEntry(holder, holder.slot);
        RebaseChain(holderIt, newStart);
    } else {
        holder.SetFirstSectorField(uint32_t(newStart - holder.extendedBase));
        ReAddEntry(holder);
    }
    holder.dirty = true;
}

// Does two repairs in one pass: a Regular holder is moved forward towards its first entry, and a
// LinkOnly holder is removed with its child hung into the freed slot.
void DiskModel::Normalise() {
    const ChsAddress geometry = disk_->GetGeometry();
    Iter it = std::next(partitions_.begin());
    while (it != partitions_.end()) {
        Partition& holder = *it;
        if (holder.IsExtendedContainer() && holder.layoutClass == LayoutClass::Regular) {
            Iter next = std::next(it);
            if (next != partitions_.end() && next->tableSector == holder.start) {
                // With 16065 sectors per cylinder, a holder at 16065 whose next element starts at
                // 32193 is moved to 32130. A result at or before the present start leaves the
                // holder where it is.
                uint64_t begin = next->start;
                (void)AlignLba(kMoveThisCylinderStart, begin, geometry);  // never fails
                // The moved EBR must land on a sector nothing else uses
                // (looked for only when the EBR would move).
                bool taken = false;
                if (begin > holder.start)
                    for (const Partition& p : partitions_)
                        if (p.start == begin || (p.IsData() && p.start <= begin && begin < p.End())) taken = true;
                if (begin > holder.start && !taken) {
                    MoveEbr(it, begin);
                    holder.ClassifyLayout();
                }
            }
            ++it;
            continue;
        }
        if (holder.IsExtendedContainer() && holder.layoutClass == LayoutClass::LinkOnly) {
            // The copy is needed because erase destroys the element, while its start, slot and
            // base are still used below.
            Partition removed = holder;
            it = partitions_.erase(it);
            Iter firstChild = it;
            while (firstChild != partitions_.end() && firstChild->tableSector != removed.start) ++firstChild;
            if (removed.tableSector != 0) {
                Partition& owner = Owner(removed);
                if (firstChild != partitions_.end()) {
                    // The child takes over the removed holder's slot, so the chain stays linked
                    // without the dropped table.
                    owner.AddEntry(*firstChild, removed.slot);
                    firstChild->tableSector = owner.start;
                } else {
                    owner.ClearSlot(removed.slot);
                    for (Partition& primaryExtended : partitions_)
                        if (primaryExtended.IsExtendedContainer() && primaryExtended.start == removed.extendedBase &&
                            primaryExtended.tableSector == 0) {
                            // The chain has lost its tail, so the primary extended partition is
                            // cut back to the end of the last data partition that remains.
                            primaryExtended.SetLength(EndOfChain(primaryExtended) - primaryExtended.start);
                            Root().AddEntry(primaryExtended, primaryExtended.slot);
                            break;
                        }
                }
            } else {
                if (firstChild != partitions_.end()) {
                    // The child takes the removed holder's place in the MBR: absolute first
                    // sector, and a length that reaches the end of the whole chain. EndOfChain
                    // matches a primary holder by the old base, so it must run before RebaseChain.
                    firstChild->tableSector = 0;
                    firstChild->SetFirstSectorField(uint32_t(firstChild->start));
                    firstChild->SetLength(EndOfChain(removed) - firstChild->start);
                    Root().AddEntry(*firstChild, removed.slot);
                    RebaseChain(firstChild, firstChild->start);
                } else {
                    Root().ClearSlot(removed.slot);
                }
                Root().dirty = true;
                imageDirty_ = true;
            }
            // erase already returned the next element; advancing here would skip it.
            continue;
        }
        ++it;
    }
}

// Sweeps the list once with `cursor` as the earliest sector still free, and returns copies. The
// result depends on the list being ordered by start.
std::vector<Partition> DiskModel::ListWithFreeSpace() const {
    std::vector<Partition> out;
    const ChsAddress g = disk_->GetGeometry();
    uint64_t lastUsable = disk_->GetLastSector();
    AlignLba(kMoveDownToCylinderEnd, lastUsable, g);
    // Nothing beyond what a 32-bit entry can address is offered.
    if (lastUsable > kMaxSectorField) lastUsable = kMaxSectorField;
    // Sector 0 belongs to the MBR, so the search starts at 1 and moves up to a track start, sector
    // 63 with 63 sectors per track.
    uint64_t cursor = 1;
    AlignLba(kMoveUpToTrackStart, cursor, g);
    // Both bounds are inclusive: 63 to 16064 gives 16002 sectors. Only start and sector count are
    // set; the other fields keep their defaults.
    auto emitFree = [&out](uint64_t first, uint64_t last) {
        Partition f;
        f.start = first;
        f.entry.sectorCount = uint32_t(last - first + 1);
        out.push_back(f);
    };
    bool firstElement = true;
    for (const Partition& p : partitions_) {
        if (firstElement) {
            firstElement = false;
            continue;
        }
        uint64_t e = p.start;
        // The gap ends on a cylinder end. With 16065 sectors per cylinder, an element at 16128
        // lets the region in front of it end at 16064.
        AlignLba(kMoveDownToCylinderEnd, e, g);
        // A free region never reaches into the element that follows it.
        if (e >= p.start) e = p.start ? p.start - 1 : 0;
        if (e > cursor) emitFree(cursor, e);
        out.push_back(p);
        // A container occupies just its table sector here, so unused room inside the extended area
        // is offered as free too. End() is exclusive.
        uint64_t next = p.IsExtendedContainer() ? p.start + 1 : p.End();
        if (next > lastUsable) next = lastUsable;
        uint64_t c = next ? next - 1 : 0;
        AlignLba(kMoveUpToTrackStart, c, g);
        // ... and never starts inside the element before it.
        if (c < next) c = next;
        // The cursor never moves back, so an overlapping element that ends earlier cannot reopen
        // space already passed.
        if (c > cursor) cursor = c;
    }
    if (lastUsable > cursor) emitFree(cursor, lastUsable);
    // Containers had to take part in the sweep, to keep their table sectors out of the free
    // regions, and are dropped only from the result.
    out.erase(std::remove_if(out.begin(), out.end(), [](const Partition& p) { return p.IsExtendedContainer(); }),
              out.end());
    return out;
}

std::vector<uint64_t> DiskModel::ContainerStarts() const {
    std::vector<uint64_t> out;
    for (const Partition& p : partitions_)
        if (p.IsExtendedContainer()) out.push_back(p.start);
    return out;
}

// ---- creation ----------------------------------------------------------------

Partition DiskModel::CreatePartition(uint64_t start, uint64_t length, bool primary, uint32_t type,
                                     bool alignStart) {
    if (partitions_.empty()) throw Mbr::Error(WZT_SITE(7), kErrMbrNotFound);
    // Tested before the range checks, whose `start + length - 1` would wrap for start 0 and length
    // 0.
    if (length == 0) throw Mbr::Error(WZT_SITE(8), kErrMbrTooSmall);
    // The protective entry of a disk beyond 2^32 sectors covers what it can.
    if (type == 0xEE && start <= kMaxSectorField && start + length - 1 > kMaxSectorField)
        length = kMaxSectorField - start + 1;
    // Entries hold 32-bit sector values: refuse what they cannot express.
    if (start > kMaxSectorField || start + length - 1 > kMaxSectorField || start + length < start)
        throw Mbr::Error(WZT_SITE(9), kErrMbrNoSpace);
    // ... and what lies beyond the disk.
    if (start + length - 1 > disk_->GetLastSector()) throw Mbr::Error(WZT_SITE(25), kErrMbrNoSpace);
    // `end` is a scratch value that only proves a cylinder end can be found; the create methods
    // align again for themselves. Type 0xEE is exempt from this alignment in both places.
    uint64_t end = start + length - 1;
    if (type != 0xEE && !AlignLba(kMoveDownToCylinderEnd, end, disk_->GetGeometry()))
        throw Mbr::Error(WZT_SITE(10), kErrMbrNotAligned);
    return primary ? CreatePrimary(start, length, type, alignStart) : CreateLogical(start, length, type, alignStart);
}

// Alignment can only shrink the request: with 63 sectors per track and 16065 per cylinder, start 1
// and length 40000 become start 63 and end 32129, 32067 sectors. The overlap checks come before
// the MBR and the list are changed.
Partition DiskModel::CreatePrimary(uint64_t start, uint64_t length, uint32_t type, bool alignStart) {
    const ChsAddress g = disk_->GetGeometry();
    uint64_t end = start + length - 1;
    if (alignStart) AlignLba(kMoveUpToTrackStart, start, g);
    if (type != 0xEE) AlignLba(kMoveDownToCylinderEnd, end, g);
    if (end < start) throw Mbr::Error(WZT_SITE(11), kErrMbrTooSmall);
    length = end - start + 1;
    Iter n = std::next(partitions_.begin());
    while (n != partitions_.end() && n->start < start) ++n;
    if (n != partitions_.end() && n->start < start + length) throw Mbr::Error(WZT_SITE(12), kErrMbrCrossing);
    // Nothing in front may reach into the new partition either.
    for (Iter it = std::next(partitions_.begin()); it != n; ++it)
        if (it->tableSector == 0 && it->End() > start) throw Mbr::Error(WZT_SITE(13), kErrMbrCrossing);
    Partition p = Partition::New(this, start, length);
    p.primary = true;
    p.SetFirstSectorField(uint32_t(start));
    p.SetType(type);
    Root().AddEntry(p, -1);
    // The list stores a copy, so `p` must be complete, with its MBR entry added, before it is
    // inserted.
    Iter at = partitions_.insert(n, p);
    return *at;
}

// Splits a range into the EBR, the gap behind it and the data, which starts on the next track.
// Range 16065 with length 16065 and 63 sectors per track gives data at 16128, 16002 sectors long,
// with a first-sector field of 63. The caller still has to enter the result in a table and in the
// list.
Partition DiskModel::MakeLogicalData(uint64_t s, uint64_t l, uint32_t type, uint64_t tableSector,
                                     uint64_t extendedBase) {
    uint64_t moved = s;
    AlignLba(kMoveNextTrackStart, moved, disk_->GetGeometry());
    uint64_t d = moved - s;
    // The data must lie behind its own table sector.
    if (d == 0 || d >= l) throw Mbr::Error(WZT_SITE(14), kErrMbrTooSmall);
    Partition data = Partition::New(this, s + d, l - d);
    data.SetFirstSectorField(uint32_t(d));
    data.SetType(type);
    data.tableSector = tableSector;
    data.extendedBase = extendedBase;
    return data;
}

// A new EBR between `predecessor` (the table that links to it) and
// `successor` (the link it takes over), or at the end of the chain when
// there is no successor.
DiskModel::Iter DiskModel::InsertEbr(uint64_t start, uint64_t length, Partition& predecessor, Partition* successor,
                                     Iter before) {
    // Copying the predecessor brings over its extended base, but also its table. Slots 1 to 3 are
    // therefore set or cleared below, and the callers fill slot 0 with the new data partition.
    Partition ebr = predecessor;
    ebr.start = start;
    ebr.SetLength(length);
    ebr.SetFirstSectorField(uint32_t(start - predecessor.extendedBase));
    ebr.primary = false;
    ebr.ignoredLinkSlot = -1;
    ebr.UpdateChs();
    // At the end of the chain, a link the reader did not follow is replaced:
    // a table never carries two links.
    const int linkSlot = successor ? successor->slot : predecessor.ignoredLinkSlot;
    predecessor.AddEntry(ebr, linkSlot);
    if (successor) {
        // The successor's old slot was read before this point, since the predecessor's link there
        // now leads to the new EBR and the successor moves to slot 1 of the new table.
        ebr.AddEntry(*successor, 1);
    } else {
        ebr.ClearSlot(1);
    }
    ebr.ClearSlot(2);
    ebr.ClearSlot(3);
    ebr.dirty = true;
    // The list holds a copy, so callers must go on through the returned iterator; the local `ebr`
    // is gone.
    return partitions_.insert(before, ebr);
}

// The range includes the EBR, so it starts on a cylinder: with 16065 sectors per cylinder, start
// 16000 and length 40000 become 16065 to 48194. Four cases follow: before a nested EBR, before the
// primary extended partition, no container at all, and behind the last container. In each, the
// holder goes into the list just before its data.
Partition DiskModel::CreateLogical(uint64_t start, uint64_t length, uint32_t type, bool alignStart) {
    const ChsAddress geometry = disk_->GetGeometry();
    uint64_t end = start + length - 1;
    if (alignStart) AlignLba(kMoveUpToCylinderStart, start, geometry);
    AlignLba(kMoveDownToCylinderEnd, end, geometry);
    if (end < start) throw Mbr::Error(WZT_SITE(15), kErrMbrTooSmall);
    length = end - start + 1;
    if (type > 255) throw Mbr::Error(WZT_SITE(16), kErrMbrUnsupported);
    Iter following = std::next(partitions_.begin());
    while (following != partitions_.end() && following->start < start) ++following;
    if (following != partitions_.end() && following->start < start + length)
        throw Mbr::Error(WZT_SITE(17), kErrMbrCrossing);
    // Containers are left out of this test because a new logical partition may well lie inside the
    // area of an extended one.
    for (Iter it = std::next(partitions_.begin()); it != following; ++it)
        if (!it->IsExtendedContainer() && it->End() > start) throw Mbr::Error(WZT_SITE(18), kErrMbrCrossing);
    Iter nextContainer = following;
    while (nextContainer != partitions_.end() && !nextContainer->IsExtendedContainer()) ++nextContainer;
    bool anyContainer = false;
    for (const Partition& p : partitions_)
        if (p.IsExtendedContainer()) anyContainer = true;

    if (nextContainer != partitions_.end() && nextContainer->tableSector != 0) {
        // In front of an EBR link: a new EBR joins the chain before it.
        Partition& owner = Owner(*nextContainer);
        Iter ebr = InsertEbr(start, length, owner, &*nextContainer, following);
        Partition data = MakeLogicalData(ebr->start, ebr->Length(), type, ebr->start, ebr->extendedBase);
        ebr->AddEntry(data, 0);
        return *partitions_.insert(following, data);
    }
    if (nextContainer != partitions_.end()) {
        // In front of the extended area: the area grows to the front.
        Partition& old = *nextContainer;
        // The new primary extended partition reaches from the new start to the end of the existing
        // chain and takes the old one's MBR slot; the old one becomes the link in slot 1.
        Partition extended = Partition::New(this, start, EndOfChain(old) - start);
        extended.primary = true;
        extended.extendedBase = start;
        extended.SetFirstSectorField(uint32_t(start));
        extended.SetType(0x05);
        extended.NewTableTail();
        Root().AddEntry(extended, old.slot);
        Partition data = MakeLogicalData(start, length, type, start, start);
        extended.AddEntry(data, 0);
        // A link counts its first sector from the primary extended partition, so the old chain
        // needs the new base before `old` is entered as a link.
        RebaseChain(nextContainer, start);
        old.SetLength(EndOfChain(old) - old.start);
        extended.AddEntry(old, 1);
        extended.dirty = true;
        partitions_.insert(following, extended);
        return *partitions_.insert(following, data);
    }
    if (!anyContainer) {
        // With no container yet, the requested range itself becomes the extended partition. Its
        // first sector is the EBR and also the base of the chain.
        Partition extended = Partition::New(this, start, length);
        extended.primary = true;
        extended.extendedBase = start;
        extended.SetFirstSectorField(uint32_t(start));
        extended.SetType(0x05);
        extended.NewTableTail();
        Partition data = MakeLogicalData(start, length, type, start, start);
        extended.AddEntry(data, 0);
        Root().AddEntry(extended, -1);
        partitions_.insert(following, extended);
        return *partitions_.insert(following, data);
    }
    // Behind the end of the chain.
    Iter lastContainer = partitions_.end();
    for (Iter it = partitions_.begin(); it != partitions_.end(); ++it)
        if (it->IsExtendedContainer()) lastContainer = it;
    Iter ebr = InsertEbr(start, length, *lastContainer, nullptr, following);
    Partition data = MakeLogicalData(ebr->start, ebr->Length(), type, ebr->start, ebr->extendedBase);
    ebr->AddEntry(data, 0);
    ReAddEntry(*ebr);
    for (Partition& primaryExtended : partitions_)
        if (primaryExtended.IsExtendedContainer() && primaryExtended.tableSector == 0 &&
            primaryExtended.start == ebr->extendedBase) {
            // The primary extended partition grows to cover the new EBR's range: start 16065 with
            // a new EBR at 32130 of length 16065 gives a length of 32130.
            primaryExtended.SetLength(ebr->start + ebr->Length() - primaryExtended.start);
            primaryExtended.dirty = true;
            ReAddEntry(primaryExtended);
            break;
        }
    return *partitions_.insert(following, data);
}

// ---- edits by start -----------------------------------------------------------

void DiskModel::DeletePartitionAt(uint64_t start) {
    Iter it = FindAt(start);
    if (it == partitions_.end()) throw Mbr::Error(WZT_SITE(19), kErrMbrPartitionNotFound);
    if (it->tableSector == 0 && it->IsData()) {
        Root().ClearSlot(it->slot);
        partitions_.erase(it);
        return;
    }
    // The owner's class is read after its slot is cleared. A table left with just a link has no
    // use, and Normalise takes it out of the chain.
    Partition& owner = Owner(*it);
    owner.ClearSlot(it->slot);
    const bool becameLinkOnly = owner.layoutClass == LayoutClass::LinkOnly;
    partitions_.erase(it);
    if (becameLinkOnly) Normalise();
}

void DiskModel::ChangeTypeAt(uint64_t start, uint32_t type) {
    Iter it = FindAt(start);
    if (it == partitions_.end()) throw Mbr::Error(WZT_SITE(20), kErrMbrPartitionNotFound);
    it->SetType(type);
    ReAddEntry(*it);
}

Partition DiskModel::SetHiddenAt(uint64_t start, HiddenMode mode) {
    Iter it = FindAt(start);
    if (it == partitions_.end()) throw Mbr::Error(WZT_SITE(21), kErrMbrPartitionNotFound);
    it->SetHiddenMode(mode);
    ReAddEntry(*it);
    return *it;
}

// The status byte is stored as given, and other partitions keep theirs; clearing a previously
// active one is up to the caller.
void DiskModel::SetActiveAt(uint64_t start, uint8_t status) {
    Iter it = FindAt(start);
    if (it == partitions_.end()) throw Mbr::Error(WZT_SITE(22), kErrMbrPartitionNotFound);
    it->entry.status = status;
    ReAddEntry(*it);
}

// Converts by deleting and creating again, so the start and length may change. To logical, with 63
// sectors per track and 16065 per cylinder, a primary at 63 ending at 32129 gets its EBR at 16065
// and its data at 16128.
Partition DiskModel::SetPrimaryAt(uint64_t start, bool primary) {
    Iter it = FindAt(start);
    if (it == partitions_.end()) throw Mbr::Error(WZT_SITE(23), kErrMbrPartitionNotFound);
    if ((it->tableSector == 0) == primary) return *it;
    Partition original = *it;
    Partition result;
    if (!primary) {
        DeletePartitionAt(start);
        result = CreatePartition(original.start, original.Length(), false, original.realType, true);
    } else {
        // The EBR that held the logical partition may be dropped with it; its
        // sector can then start the new primary partition.
        const uint64_t oldTable = original.tableSector;
        DeletePartitionAt(start);
        uint64_t newStart = original.start;
        AlignLba(kMoveUpToCylinderStart, newStart, disk_->GetGeometry());
        // The min keeps the length from wrapping when alignment moves the start past the end. The
        // length is then 0, which CreatePartition refuses unless the old EBR sector can be reused
        // below.
        uint64_t length = original.Length() - std::min<uint64_t>(original.Length(), newStart - original.start);
        if (oldTable < newStart) {
            bool stillThere = false;
            for (const Partition& p : partitions_)
                if (p.start == oldTable) stillThere = true;
            if (!stillThere) {
                Iter firstAfterRoot = std::next(partitions_.begin());
                Iter firstAtOldTable = std::next(partitions_.begin());
                while (firstAtOldTable != partitions_.end() && firstAtOldTable->start < oldTable) ++firstAtOldTable;
                // Nothing starts between the root and the old EBR, so the partition may begin on
                // the first usable track instead. For data from 16128 to 32129 behind an EBR at
                // 16065, that means start 63 and length 32067; otherwise start 16065 and length
                // 16065.
                if (firstAfterRoot == firstAtOldTable) {
                    newStart = 1;
                    AlignLba(kMoveUpToTrackStart, newStart, disk_->GetGeometry());
                } else {
                    newStart = oldTable;
                }
                length = original.End() - newStart;
            }
        }
        result = CreatePartition(newStart, length, true, original.realType, true);
    }
    if (original.hiddenMode != NotHidden) {
        try {
            result = SetHiddenAt(result.start, original.hiddenMode);
        } catch (const Mbr::Error& e) {
            // A partition that cannot be hidden in its new place stays visible; other errors are
            // passed on.
            if (e.GetCode() != kErrMbrCannotHide) throw;
        }
    }
    return result;
}

// `newStart` and `newLength` carry the request in and the real values out. For a logical partition
// the request includes the EBR, so the start returned lies behind it.
Partition DiskModel::MoveResize(uint64_t start, uint64_t& newStart, uint64_t& newLength) {
    Iter it = FindAt(start);
    if (it == partitions_.end()) throw Mbr::Error(WZT_SITE(24), kErrMbrPartitionNotFound);
    Partition original = *it;
    // Deleting first keeps the new range from colliding with the partition's own old one.
    DeletePartitionAt(start);
    Partition moved = CreatePartition(newStart, newLength, original.tableSector == 0, original.realType, true);
    if (original.hiddenMode != NotHidden) {
        try {
            moved = SetHiddenAt(moved.start, original.hiddenMode);
        } catch (const Mbr::Error& e) {
            if (e.GetCode() != kErrMbrCannotHide) throw;
        }
    }
    newStart = moved.start;
    newLength = moved.Length();
    return moved;
}

// Each partition points back to its model, and a copied or swapped list still carries the pointers
// of the model it came from.
void DiskModel::Repoint() {
    for (Partition& p : partitions_) p.model = this;
}

void DiskModel::CopyFrom(const DiskModel& other) {
    image_ = other.image_;
    sector0Rest_ = other.sector0Rest_;
    partitions_ = other.partitions_;
    disk_ = other.disk_;
    imageDirty_ = other.imageDirty_;
    Repoint();
}

// Swaps the contents without copying partitions; `work` ends up with the previous state. disk_ is
// not exchanged, and both sides need their back pointers renewed.
void DiskModel::Assign(DiskModel& work) {
    partitions_.swap(work.partitions_);
    std::swap(image_, work.image_);
    sector0Rest_.swap(work.sector0Rest_);
    std::swap(imageDirty_, work.imageDirty_);
    Repoint();
    work.Repoint();
}

}  // namespace Mbr
}  // namespace Fdisk
