// The sector of a partition table (the MBR at sector 0 or an extended boot
// record) as the object model reads and writes it.
//
//   0..425    boot code (an extended table's is zero)
//   426..439  boot-record info block (three layouts, see BootInfo14/16/Chs)
//   440..443  NT disk signature (MBR only)
//   446..509  four 16-byte partition entries
//   510..511  0xAA55
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/layout.h"

namespace Engine {

using Common::Layout::Le16;
using Common::Layout::Le32;

struct MbrEntry {
    uint8_t bootFlag;      // bit 7: active
    uint8_t chsFirst[3];   // head, sector | cylinder bits 8-9, cylinder bits 0-7
    uint8_t type;
    uint8_t chsLast[3];
    Le32 start;            // relative, see the scanner
    Le32 count;
};
static_assert(sizeof(MbrEntry) == 16);
static_assert(offsetof(MbrEntry, type) == 4);
static_assert(offsetof(MbrEntry, start) == 8);

// The 14-byte block at 426: the launcher's sector and drive, the saved types
// of hidden entries; recognised when `size` is 14 and the 14 bytes sum to 0.
struct BootInfo14 {
    Le32 sector;
    uint8_t savedTypes[4];
    uint8_t drive;         // valid when bit 7 is set
    uint8_t extra[2];
    uint8_t checksum;
    Le16 size;
};
static_assert(sizeof(BootInfo14) == 14);
static_assert(offsetof(BootInfo14, drive) == 8);
static_assert(offsetof(BootInfo14, size) == 12);

// The older 16-byte block at 424; recognised when `size` is 16 and the 16
// bytes sum to 0.
struct BootInfo16 {
    uint8_t savedTypes[4];
    uint8_t drive;
    Le32 sector;
    uint8_t unused[5];
    Le16 size;
};
static_assert(sizeof(BootInfo16) == 16);
static_assert(offsetof(BootInfo16, sector) == 5);
static_assert(offsetof(BootInfo16, size) == 14);

// The CHS form at 428: marker 0x5678, drive, an entry-style CHS triple.
struct BootInfoChs {
    Le16 marker;
    uint8_t drive;
    uint8_t chs[3];
};
static_assert(sizeof(BootInfoChs) == 6);

struct TableSector {
    uint8_t bootCode[426];
    BootInfo14 info;
    Le32 ntSignature;
    Le16 reserved;
    MbrEntry entries[4];
    Le16 bootSignature;
};
static_assert(sizeof(TableSector) == 512);
static_assert(offsetof(TableSector, info) == 426);
static_assert(offsetof(TableSector, ntSignature) == 440);
static_assert(offsetof(TableSector, entries) == 446);
static_assert(offsetof(TableSector, bootSignature) == 510);

constexpr size_t kBootCodeSize = 426;
constexpr size_t kBootInfo16Offset = 424;
constexpr size_t kBootInfoChsOffset = 428;
constexpr uint16_t kBootSignature = 0xAA55;
constexpr uint16_t kBootInfoChsMarker = 0x5678;
// Bytes 508-509 of a drive's sector 0 that keep the drive out of the model.
constexpr size_t kHideMarkOffset = 508;
constexpr uint8_t kHideMark[2] = {0xDA, 0xBE};

}  // namespace Engine
