// One MBR or EBR table entry, which may itself hold a table (the root, the
// primary extended partition and every EBR link).  A plain value: copies
// are made by the compiler, the table tail included.
#pragma once

#include <cstdint>
#include <optional>

#include "fdisk/mbr/mbr_layout.h"

namespace Fdisk {
namespace Mbr {

class DiskModel;

enum HiddenMode : uint32_t {
    NotHidden = 0,
    HiddenByType = 1,      // stored as type | 0x10, or 0xBB with the real type in the hidden-type area
    HiddenByZeroType = 2,  // stored as type 0 with the real type in the hidden-type area
};

// How regular a table holder's own table is.
enum class LayoutClass : int32_t {
    RootOrIrregular = 0,  // the MBR, or an EBR whose data entry starts too close to it
    LinkOnly = 1,         // an EBR without data entry (at most a link)
    Regular = 2,          // an EBR with its data entry a track or more behind it
};

bool IsExtendedType(uint32_t type);
bool IsHideableType(uint32_t type);

class Partition {
public:
    // From a stored entry and the slot's hidden-type byte (0 unless the
    // holder's hidden-type area is valid).
    static Partition FromEntry(DiskModel* model, const EntryRecord& entry, uint8_t hiddenType);
    // A new partition: count = low 32 bits of `length`, CHS fields updated.
    static Partition New(DiskModel* model, uint64_t start, uint64_t length);

    uint64_t Length() const { return entry.sectorCount; }
    uint64_t End() const { return start + Length(); }  // one past the last sector
    uint32_t FirstSectorField() const { return entry.firstSector; }
    void SetFirstSectorField(uint32_t value) { entry.firstSector = value; }
    uint8_t StoredType() const { return entry.type; }
    uint8_t Status() const { return entry.status; }
    bool IsEmptySlotEntry() const { return entry.IsFreeSlot(); }
    bool IsExtended() const { return IsExtendedType(realType); }
    // An extended container: the primary extended partition or an EBR link.
    bool IsExtendedContainer() const { return IsExtended() && start != 0; }
    bool IsData() const { return realType != 0 && !IsExtended(); }

    void SetType(uint32_t type);
    void ApplyHiddenMode();
    void SetHiddenMode(HiddenMode mode);
    void SetStart(uint64_t value);
    void SetLength(uint64_t value);
    void UpdateChs();
    void AdjustTypeForLba();
    void Rebase(uint64_t newBase);

    // Table operations (holders only).
    int FindFreeSlot(bool forData);
    void AddEntry(Partition& child, int slot);
    void ClearSlot(int slot);
    void WriteHiddenByte(const Partition& child, int slot);
    void NewTableTail();
    // Takes the tail of this holder's table sector (as read) and classifies it.
    void SetTableTail(const TableTail& tableTail);
    void ClassifyLayout();
    TableTail& Tail();

    DiskModel* model = nullptr;
    EntryRecord entry{};
    uint64_t start = 0;
    uint64_t tableSector = 0;
    bool primary = false;
    uint64_t extendedBase = 0;
    int32_t slot = -1;
    bool dirty = false;
    LayoutClass layoutClass = LayoutClass::RootOrIrregular;
    HiddenMode hiddenMode = NotHidden;
    uint32_t realType = 0;
    bool hiddenAreaValid = false;
    std::optional<TableTail> tail;  // table holders only
    // A link slot of this holder's table that the walk did not follow (it
    // pointed back into the chain or to sector 0): the next link written
    // into this table replaces it instead of taking another slot.
    int32_t ignoredLinkSlot = -1;
    uint32_t numbers[3] = {0, 0, 0};
};

}  // namespace Mbr
}  // namespace Fdisk
