// CHS and alignment-unit arithmetic of the object model.  The fourteen CHS
// adjustments are the engine core's boundary moves (fdisk/chs.h); the unit
// adjustments and the entry packing with the 1023-cylinder cap are here.
#pragma once

#include <cstdint>

#include "fdisk/chs.h"

namespace Engine {

class Disk;

struct UnitPosition {
    uint16_t offset = 0;
    uint64_t unit = 0;
    uint16_t unitSize = 0;
};

// Writes the three CHS bytes of an entry field (head | cylinder bits 10-11,
// sector | cylinder bits 8-9, cylinder bits 0-7).
void ChsPack(uint8_t chs[3], const Fdisk::ChsAddress& address);
// Packs the address when it fits the geometry and the limit (1023 when
// `use1023`, else the disk's cylinder limit); otherwise with cylinder 1023.
// True when it fitted.
bool ChsPackChecked(uint8_t chs[3], Fdisk::ChsAddress address, const Disk& disk, bool use1023);
// Converts `sector` under the disk's geometry and stores it with the 1023
// cap; true when the three bytes changed.
bool EntrySetChs(uint8_t chs[3], uint64_t sector, const Disk& disk);

// 1023 when the disk has more than 64 heads, else 4095; never above the
// disk's own cylinder value.
uint64_t MaxCylinderLimit(const Disk& disk);

// The CHS adjustments 0-13 on a sector number; false leaves it unchanged.
bool LbaRoundToChs(int kind, uint64_t& sector, const Fdisk::ChsAddress& geometry);

// 1 MiB in sectors for a disk of 4 GiB or more, else 64 KiB.
uint16_t AlignmentUnitSectors(const Disk& disk);
bool UnitAdjust(int kind, UnitPosition& position, const Disk& disk);
// Applies a unit adjustment to a sector; the sector is rewritten also when
// the adjustment failed.
bool LbaRoundToUnit(int kind, uint64_t& sector, const Disk& disk);

// The last sector addressable through CHS (cylinder capped at 1023), never
// above the disk's last sector.
uint64_t ChsLimitSectors(const Disk& disk);

enum UnitAdjustment : int {
    kUnitStart = 0,
    kUnitEnd = 1,
    kUnitPrevious = 2,
    kUnitNext = 3,
    kUnitPreviousBoundary = 4,
    kUnitNextStart = 5,
    kUnitUpToStart = 6,
    kUnitAfterNextStart = 7,
    kUnitDownToEnd = 8,
    kUnitIsEnd = 9,
};

}  // namespace Engine
