/*
 * Decodes stored MBR and EBR entries into partitions with a real type, and keeps the entry's type
 * and CHS bytes in step as a partition is moved, resized, retyped or hidden. Changes of type,
 * start and length all end in AdjustTypeForLba, which picks the CHS or LBA variant of the type. A
 * table holder reaches its table through Tail(), which creates one on first use. AddEntry copies
 * the child's entry into that table, so later edits of the child do not change the table.
 */
#include "fdisk/mbr/mbr_partition.h"


#include "fdisk/chs.h"
#include "fdisk/fdisk_error.h"
#include "fdisk/mbr/disk_model.h"
#include "fdisk/simple_disk.h"

#define WZT_SOURCE_ID 0x5D1C0101

namespace Fdisk {
namespace Mbr {

bool IsExtendedType(uint32_t t) { return t == 0x05 || t == 0x0F || t == 0x85; }

bool IsHideableType(uint32_t t) {
    switch (t) {
    case 0x01: case 0x04: case 0x06: case 0x0E: case 0x0B: case 0x0C: case 0x07:
        return true;
    default:
        return false;
    }
}

// A nonzero h matters only for stored types 0xBB and 0, where it is the real type. With h zero,
// the 0x10 bit marks hiding if the rest is hideable: 0x17 gives 0x07. Start and primary keep their
// defaults.
Partition Partition::FromEntry(DiskModel* m, const EntryRecord& e, uint8_t h) {
    Partition p;
    p.model = m;
    p.entry = e;
    const uint8_t stored = e.type;
    p.realType = stored;
    if (h != 0) {
        if (stored == 0xBB) {
            p.realType = h;
            p.hiddenMode = HiddenByType;
        } else if (stored == 0) {
            p.realType = h;
            p.hiddenMode = HiddenByZeroType;
        }
    } else if ((stored & 0x10) && IsHideableType(stored & 0xEF)) {
        p.realType = stored & 0xEF;
        p.hiddenMode = HiddenByType;
    }
    return p;
}

// The real type stays 0 until SetType, so the type adjustment at the end of UpdateChs changes
// nothing here.
Partition Partition::New(DiskModel* m, uint64_t s, uint64_t length) {
    Partition p;
    p.model = m;
    p.entry.sectorCount = uint32_t(length);
    p.start = s;
    p.UpdateChs();
    return p;
}

void Partition::SetType(uint32_t t) {
    if (t > 255) throw Mbr::Error(WZT_SITE(1), kErrMbrUnsupported);
    realType = t;
    ApplyHiddenMode();
    AdjustTypeForLba();
}

void Partition::ApplyHiddenMode() {
    switch (hiddenMode) {
    case NotHidden:
        entry.type = uint8_t(realType);
        break;
    case HiddenByType:
        // For example 0x07 is stored as 0x17, but 0x83 as 0xBB, which loses the real type unless
        // WriteHiddenByte saves it in the holder.
        entry.type = IsHideableType(realType) ? uint8_t(realType | 0x10) : 0xBB;
        break;
    case HiddenByZeroType:
        entry.type = 0;
        break;
    }
}

// Changes this entry's type byte only; the holder's hidden-type byte is written by
// WriteHiddenByte.
void Partition::SetHiddenMode(HiddenMode m) {
    if (tableSector == 0 && !hiddenAreaValid) throw Mbr::Error(WZT_SITE(2), kErrMbrCannotHide);
    hiddenMode = m;
    ApplyHiddenMode();
}

void Partition::SetStart(uint64_t value) {
    start = value;
    UpdateChs();
}

void Partition::SetLength(uint64_t value) {
    entry.sectorCount = uint32_t(value);
    UpdateChs();
}

void Partition::UpdateChs() {
    if (!model) return;
    const SimpleDisk& disk = model->GetDisk();
    // Start 2048 with length 100 ends at 2147; a zero length uses the start itself instead of the
    // sector before it.
    const uint64_t lastSector = start + Length() - (Length() ? 1 : 0);
    // Whether the bytes changed matters to no one here.
    (void)ReencodeChs(entry.firstChs, start, disk);
    (void)ReencodeChs(entry.lastChs, lastSector, disk);
    AdjustTypeForLba();
}

// The mutual recursion with SetType ends after one swap, since the new type matches nothing in the
// same branch: a primary 0x0B past the limit becomes 0x0C and stays so. Entries that are not
// primary take the CHS variant whatever their end.
void Partition::AdjustTypeForLba() {
    if (!model) return;
    uint64_t end = start + Length() - (Length() ? 1 : 0);
    uint64_t limit = model->ChsLimit();
    if (primary && end > limit) {
        if (realType == 0x04) SetType(0x0E);
        else if (realType == 0x05) SetType(0x0F);
        else if (realType == 0x0B) SetType(0x0C);
    } else {
        if (realType == 0x0C) SetType(0x0B);
        else if (realType == 0x0E) SetType(0x04);
        else if (realType == 0x0F) SetType(0x05);
    }
}

void Partition::Rebase(uint64_t newBase) {
    uint64_t oldBase = extendedBase;
    extendedBase = newBase;
    if (!IsExtended()) return;
    // Must precede AdjustTypeForLba, which reads primary. The primary container stores its
    // absolute start, a nested one its distance from the new base.
    primary = (newBase == start);
    AdjustTypeForLba();
    SetFirstSectorField(uint32_t(primary ? start : start - newBase));
    if (!tail) return;
    for (EntryRecord& link : tail->entries) {
        if (!IsExtendedType(link.type)) continue;
        // Links count from the extended base, so their targets stay put: base 1000 to 800 turns
        // link 300 into 500, still sector 1300. A growing base wraps the unsigned difference, and
        // the cut to 32 bits still gives the right sum.
        link.firstSector = uint32_t(link.firstSector + (oldBase - newBase));
        dirty = true;
    }
}

TableTail& Partition::Tail() {
    if (!tail) NewTableTail();
    return *tail;
}

void Partition::NewTableTail() { tail = TableTail::Fresh(); }

void Partition::SetTableTail(const TableTail& tableTail) {
    tail = tableTail;
    hiddenAreaValid = tail->HiddenAreaValid();
    ClassifyLayout();
}

// Data entries try slot 0 first and links slot 1, each falling back to the remaining slots; -1
// means the table is full.
int Partition::FindFreeSlot(bool forData) {
    static const int kData[4] = {0, 1, 2, 3};
    static const int kOther[4] = {1, 2, 3, 0};
    const int* order = forData ? kData : kOther;
    TableTail& table = Tail();
    for (int i = 0; i < kSlotCount; ++i)
        if (table.Entry(order[i]).IsFreeSlot()) return order[i];
    return -1;
}

// A type hidden by its 0x10 bit must get byte 0, because FromEntry tests that bit only when the
// byte is 0.
void Partition::WriteHiddenByte(const Partition& child, int s) {
    uint8_t byte = 0;
    if (child.hiddenMode == HiddenByZeroType) byte = uint8_t(child.realType);
    else if (child.hiddenMode == HiddenByType && !IsHideableType(child.realType)) byte = uint8_t(child.realType);
    Tail().SetHiddenType(s, byte);
    hiddenAreaValid = true;
}

void Partition::AddEntry(Partition& child, int s) {
    // A negative slot asks for a free one; an explicit slot is overwritten even if occupied.
    if (s < 0) s = FindFreeSlot(child.realType != 0 && !IsExtendedType(child.realType));
    if (s < 0 || s >= kSlotCount) throw Mbr::Error(WZT_SITE(3), kErrMbrSlotsFull);
    Tail().Entry(s) = child.entry;
    if (s == ignoredLinkSlot) ignoredLinkSlot = -1;
    child.slot = s;
    WriteHiddenByte(child, s);
    child.tableSector = start;
    ClassifyLayout();
    dirty = true;
}

void Partition::ClearSlot(int s) {
    if (s < 0 || s >= kSlotCount) return;
    // A default partition is not hidden, so its hidden byte is 0. A stale byte beside the cleared
    // type 0 would read back as a partition hidden by zero type.
    Partition empty;
    Tail().Entry(s) = EntryRecord{};
    if (s == ignoredLinkSlot) ignoredLinkSlot = -1;
    WriteHiddenByte(empty, s);
    ClassifyLayout();
    dirty = true;
}

void Partition::ClassifyLayout() {
    if (start == 0) {
        layoutClass = LayoutClass::RootOrIrregular;
        return;
    }
    const ChsAddress geometry = model ? model->GetDisk().GetGeometry() : ChsAddress();
    // The least distance a regular data entry keeps from its EBR: from the
    // sector behind the EBR to the next cylinder start, then to the next
    // track start (a move that fails moves by 0).
    const uint64_t behindTable = start + 1;
    uint64_t cylinderStart = behindTable;
    (void)AlignLba(kMoveNextCylinderStart, cylinderStart, geometry);
    uint64_t trackStart = cylinderStart;
    (void)AlignLba(kMoveNextTrackStart, trackStart, geometry);
    const uint64_t leastDataOffset = (cylinderStart - behindTable) + (trackStart - cylinderStart);
    int entryWeight = 0;  // links count 1 each, a data entry makes it 2
    bool irregular = false;
    for (const EntryRecord& e : Tail().entries) {
        if (e.IsFreeSlot()) continue;
        if (IsExtendedType(e.type)) {
            ++entryWeight;
        } else {
            entryWeight = 2;
            if (e.firstSector < leastDataOffset) irregular = true;
        }
    }
    // An empty table weighs 0 and a lone link 1; a data entry brings the weight to at least 2,
    // whichever order the slots come in.
    if (entryWeight < 2) layoutClass = LayoutClass::LinkOnly;
    else layoutClass = irregular ? LayoutClass::RootOrIrregular : LayoutClass::Regular;
}

}  // namespace Mbr
}  // namespace Fdisk
