// One MBR or EBR table entry, which may itself hold a table (the root, the
// primary extended partition and every EBR link).
#pragma once

#include <cstdint>
#include <memory>

#include "fdisk/mbr/mbr_layout.h"

namespace Fdisk {
namespace Mbr {

class DiskModel;

enum HiddenMode : uint32_t {
    NotHidden = 0,
    HiddenByType = 1,      // stored as type | 0x10, or 0xBB with the real type in the hidden-type area
    HiddenByZeroType = 2,  // stored as type 0 with the real type in the hidden-type area
};

bool IsExtendedType(uint32_t type);
bool IsHideableType(uint32_t type);

class Partition {
public:
    Partition() = default;
    Partition(const Partition& other);
    Partition& operator=(const Partition& other);

    // From a stored entry and the slot's hidden-type byte (0 unless the
    // holder's hidden-type area is valid).
    static Partition FromEntry(DiskModel* model, const uint8_t* entry, uint8_t hiddenType);
    // A new partition: count = low 32 bits of `length`, CHS fields updated.
    static Partition New(DiskModel* model, uint64_t start, uint64_t length);

    uint64_t Length() const { return Le32(entry + 12); }
    uint64_t End() const { return start + Length(); }  // one past the last sector
    uint32_t FirstSectorField() const { return Le32(entry + 8); }
    void SetFirstSectorField(uint32_t v) { PutLe32(entry + 8, v); }
    uint8_t StoredType() const { return entry[4]; }
    uint8_t Status() const { return entry[0]; }
    bool IsEmptySlotEntry() const { return entry[4] == 0 && FirstSectorField() == 0; }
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
    void ReadTable();
    void WriteTable();
    void ClassifyLayout();
    TableTail& Tail();

    DiskModel* model = nullptr;
    uint8_t entry[16] = {};
    uint64_t start = 0;
    uint64_t tableSector = 0;
    bool primary = false;
    uint64_t extendedBase = 0;
    int32_t slot = -1;
    bool dirty = false;
    int32_t layoutClass = 0;
    HiddenMode hiddenMode = NotHidden;
    uint32_t realType = 0;
    bool hiddenAreaValid = false;
    std::unique_ptr<TableTail> tail;
    uint32_t numbers[3] = {0, 0, 0};
};

}  // namespace Mbr
}  // namespace Fdisk
