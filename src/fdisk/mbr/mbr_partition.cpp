#include "fdisk/mbr/mbr_partition.h"

#include <cstring>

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

Partition::Partition(const Partition& o)
    : model(o.model), start(o.start), tableSector(o.tableSector), primary(o.primary),
      extendedBase(o.extendedBase), slot(o.slot), dirty(o.dirty), layoutClass(o.layoutClass),
      hiddenMode(o.hiddenMode), realType(o.realType), hiddenAreaValid(o.hiddenAreaValid),
      tail(o.tail ? new TableTail(*o.tail) : nullptr) {
    std::memcpy(entry, o.entry, sizeof entry);
    std::memcpy(numbers, o.numbers, sizeof numbers);
}

Partition& Partition::operator=(const Partition& o) {
    if (this != &o) {
        Partition copy(o);
        model = copy.model;
        std::memcpy(entry, copy.entry, sizeof entry);
        start = copy.start;
        tableSector = copy.tableSector;
        primary = copy.primary;
        extendedBase = copy.extendedBase;
        slot = copy.slot;
        dirty = copy.dirty;
        layoutClass = copy.layoutClass;
        hiddenMode = copy.hiddenMode;
        realType = copy.realType;
        hiddenAreaValid = copy.hiddenAreaValid;
        tail = std::move(copy.tail);
        std::memcpy(numbers, copy.numbers, sizeof numbers);
    }
    return *this;
}

Partition Partition::FromEntry(DiskModel* m, const uint8_t* e, uint8_t h) {
    Partition p;
    p.model = m;
    std::memcpy(p.entry, e, 16);
    uint8_t stored = e[4];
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

Partition Partition::New(DiskModel* m, uint64_t s, uint64_t length) {
    Partition p;
    p.model = m;
    PutLe32(p.entry + 12, uint32_t(length));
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
        entry[4] = uint8_t(realType);
        break;
    case HiddenByType:
        entry[4] = IsHideableType(realType) ? uint8_t(realType | 0x10) : 0xBB;
        break;
    case HiddenByZeroType:
        entry[4] = 0;
        break;
    }
}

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
    PutLe32(entry + 12, uint32_t(value));
    UpdateChs();
}

void Partition::UpdateChs() {
    if (!model) return;
    const SimpleDisk& disk = model->GetDisk();
    ReencodeMbrChs(entry, start, disk);
    uint64_t last = start + Length() - (Length() ? 1 : 0);
    uint8_t scratch[4];
    std::memcpy(scratch, entry + 4, 4);
    ReencodeMbrChs(scratch, last, disk);
    std::memcpy(entry + 4, scratch, 4);
    AdjustTypeForLba();
}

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
    primary = (newBase == start);
    AdjustTypeForLba();
    SetFirstSectorField(uint32_t(primary ? start : start - newBase));
    if (!tail) return;
    for (int s = 0; s < 4; ++s) {
        uint8_t* e = tail->Entry(s);
        if (!IsExtendedType(e[4])) continue;
        PutLe32(e + 8, uint32_t(Le32(e + 8) + (oldBase - newBase)));
        dirty = true;
    }
}

TableTail& Partition::Tail() {
    if (!tail) NewTableTail();
    return *tail;
}

void Partition::NewTableTail() { tail.reset(new TableTail); }

int Partition::FindFreeSlot(bool forData) {
    static const int kData[4] = {0, 1, 2, 3};
    static const int kOther[4] = {1, 2, 3, 0};
    const int* order = forData ? kData : kOther;
    TableTail& t = Tail();
    for (int i = 0; i < 4; ++i) {
        const uint8_t* e = t.Entry(order[i]);
        if (e[4] == 0 && Le32(e + 8) == 0) return order[i];
    }
    return -1;
}

void Partition::WriteHiddenByte(const Partition& child, int s) {
    uint8_t byte = 0;
    if (child.hiddenMode == HiddenByZeroType) byte = uint8_t(child.realType);
    else if (child.hiddenMode == HiddenByType && !IsHideableType(child.realType)) byte = uint8_t(child.realType);
    Tail().SetHiddenType(s, byte);
    hiddenAreaValid = true;
}

void Partition::AddEntry(Partition& child, int s) {
    if (s < 0) s = FindFreeSlot(child.realType != 0 && !IsExtendedType(child.realType));
    if (s < 0 || s > 3) throw Mbr::Error(WZT_SITE(3), kErrMbrSlotsFull);
    std::memcpy(Tail().Entry(s), child.entry, 16);
    child.slot = s;
    WriteHiddenByte(child, s);
    child.tableSector = start;
    ClassifyLayout();
    dirty = true;
}

void Partition::ClearSlot(int s) {
    if (s < 0 || s > 3) return;
    Partition empty;
    std::memset(Tail().Entry(s), 0, 16);
    WriteHiddenByte(empty, s);
    ClassifyLayout();
    dirty = true;
}

void Partition::ReadTable() {
    const SimpleDisk& disk = model->GetDisk();
    uint32_t sectorSize = disk.GetSectorSize() < 512 ? 512 : disk.GetSectorSize();
    AlignedBuffer buffer(sectorSize, sectorSize);
    Common::Error e = model->ReadSectors(start, buffer.Data(), 1);
    if (!e.IsEmpty()) throw WithCause(Mbr::Error(WZT_SITE(4), kErrMbrTableRead), e);
    const uint8_t* b = buffer.Data();
    if (Le16(b + 510) != kBootSignature) throw Mbr::Error(WZT_SITE(5), kErrMbrCorrupt);
    std::unique_ptr<TableTail> t(new TableTail);
    std::memcpy(t->bytes, b + kTailOffset, kTailSize);
    tail = std::move(t);
    hiddenAreaValid = tail->HiddenAreaValid();
    ClassifyLayout();
}

void Partition::ClassifyLayout() {
    if (start == 0) {
        layoutClass = 0;
        return;
    }
    const ChsAddress g = model ? model->GetDisk().GetGeometry() : ChsAddress();
    uint64_t base = start + 1;
    uint64_t a = base;
    AlignLba(kMoveNextCylinderStart, a, g);
    uint64_t b = a;
    AlignLba(kMoveNextTrackStart, b, g);
    uint64_t d = (a - base) + (b - a);
    int count = 0;
    bool irregular = false;
    const TableTail& t = Tail();
    for (int s = 0; s < 4; ++s) {
        const uint8_t* e = t.Entry(s);
        if (e[4] == 0 && Le32(e + 8) == 0) continue;
        if (IsExtendedType(e[4])) {
            ++count;
        } else {
            count = 2;
            if (Le32(e + 8) < d) irregular = true;
        }
    }
    if (count < 2) layoutClass = 1;
    else layoutClass = irregular ? 0 : 2;
}

void Partition::WriteTable() {
    const SimpleDisk& disk = model->GetDisk();
    uint32_t sectorSize = disk.GetSectorSize() < 512 ? 512 : disk.GetSectorSize();
    AlignedBuffer buffer(sectorSize, sectorSize);
    std::memcpy(buffer.Data() + kTailOffset, Tail().bytes, kTailSize);
    Common::Error e = model->WriteSectors(start, buffer.Data(), 1);
    dirty = false;
    if (!e.IsEmpty()) throw WithCause(Mbr::Error(WZT_SITE(6), kErrMbrTableWrite), e);
}

}  // namespace Mbr
}  // namespace Fdisk
