// On-disk form of the master boot record and of the extended boot records
// of the logical-partition chain (the classic PC partition table).
//
// Table sector, little-endian:
//   0x000 426  boot code (the MBR's is kept as read; an EBR's is zero)
//   0x1AA  14  hidden-type area: 4 carried bytes, 4 hidden-type bytes (one
//              per slot), 3 carried bytes, checksum (8-bit sum of the area
//              is 0), marker u16 14
//   0x1B8   4  disk signature (carried)
//   0x1BC   2  carried
//   0x1BE  64  four 16-byte entries
//   0x1FE   2  boot signature 0xAA55
// Entry: status, CHS first, type, CHS last, u32 first sector, u32 count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/layout.h"
#include "fdisk/chs.h"

namespace Fdisk {
namespace Mbr {

constexpr uint16_t kHiddenAreaMarker = 14;
constexpr uint16_t kBootSignature = 0xAA55;
constexpr uint32_t kMaxSectorField = 0xFFFFFFFFu;
constexpr int kSlotCount = 4;

// One 16-byte partition entry.
struct EntryRecord {
    uint8_t status;              // 0x80 active
    ChsField firstChs;
    uint8_t type;                // as stored (hidden forms included)
    ChsField lastChs;
    Common::Layout::Le32 firstSector;  // relative: see the table's kind
    Common::Layout::Le32 sectorCount;

    // A free slot: stored type 0 and first sector 0.
    bool IsFreeSlot() const { return type == 0 && firstSector == 0; }
};
static_assert(sizeof(EntryRecord) == 16, "an MBR entry is 16 bytes");
static_assert(offsetof(EntryRecord, type) == 4, "type byte");
static_assert(offsetof(EntryRecord, firstSector) == 8, "first sector");
static_assert(offsetof(EntryRecord, sectorCount) == 12, "sector count");
static_assert(Common::Layout::kIsRecord<EntryRecord>, "plain bytes");

// The 14 bytes of the system's hidden-type area.
struct HiddenTypeArea {
    uint8_t carriedFront[4];
    uint8_t hiddenTypes[4];      // the real type of a hidden entry, per slot
    uint8_t carriedBack[3];
    uint8_t checksum;            // makes the 8-bit sum of the 14 bytes 0
    Common::Layout::Le16 marker; // 14: the length of the checked area
};
static_assert(sizeof(HiddenTypeArea) == 14, "the hidden-type area is 14 bytes");
static_assert(offsetof(HiddenTypeArea, checksum) == 11, "checksum");
static_assert(offsetof(HiddenTypeArea, marker) == 12, "marker");

// The 86 bytes 0x1AA..0x1FF that a table-holding object keeps of its sector.
struct TableTail {
    HiddenTypeArea hiddenArea;
    uint8_t diskSignature[4];    // carried, never interpreted
    uint8_t carried[2];
    EntryRecord entries[kSlotCount];
    Common::Layout::Le16 bootSignature;

    // A fresh tail: all zero but the boot signature.
    static TableTail Fresh() {
        TableTail tail;
        std::memset(&tail, 0, sizeof tail);
        tail.bootSignature = kBootSignature;
        return tail;
    }
    EntryRecord& Entry(int slot) { return entries[slot]; }
    const EntryRecord& Entry(int slot) const { return entries[slot]; }
    uint8_t HiddenType(int slot) const { return hiddenArea.hiddenTypes[slot]; }
    // Marker 14 and a zero 8-bit sum over the 14 bytes.
    bool HiddenAreaValid() const {
        return hiddenArea.marker == kHiddenAreaMarker && HiddenAreaSum() == 0;
    }
    // Writes one hidden-type byte, the marker and the checksum.
    void SetHiddenType(int slot, uint8_t type) {
        hiddenArea.hiddenTypes[slot] = type;
        hiddenArea.marker = kHiddenAreaMarker;
        hiddenArea.checksum = 0;
        hiddenArea.checksum = uint8_t(0x100 - HiddenAreaSum());
    }

private:
    uint8_t HiddenAreaSum() const {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&hiddenArea);
        uint8_t sum = 0;
        for (size_t i = 0; i < sizeof hiddenArea; ++i) sum = uint8_t(sum + bytes[i]);
        return sum;
    }
};
static_assert(sizeof(TableTail) == 86, "the kept tail is 86 bytes");
static_assert(offsetof(TableTail, entries) == 20, "entries");
static_assert(offsetof(TableTail, bootSignature) == 84, "boot signature");
static_assert(Common::Layout::kIsRecord<TableTail>, "plain bytes");

// A whole table sector (the first 512 bytes of a larger sector).
struct TableSector {
    uint8_t bootCode[0x1AA];
    TableTail tail;
};
static_assert(sizeof(TableSector) == 512, "a table sector is 512 bytes");
static_assert(offsetof(TableSector, tail) == 0x1AA, "the tail starts at 0x1AA");
static_assert(offsetof(TableSector, tail) + offsetof(TableTail, entries) == 0x1BE, "entries at 0x1BE");
static_assert(offsetof(TableSector, tail) + offsetof(TableTail, bootSignature) == 0x1FE, "signature at 0x1FE");

constexpr size_t kTailOffset = offsetof(TableSector, tail);

}  // namespace Mbr
}  // namespace Fdisk
