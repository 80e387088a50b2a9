/*
 * Packs sector numbers into the CHS bytes of table entries and moves sectors to alignment-unit
 * boundaries. A unit move splits the sector into unit and offset, lets UnitAdjust change that
 * position and joins the two again.
 */
#include "engine/chs_align.h"

#include <cstring>

#include "engine/disk.h"

namespace Engine {

// Cylinder 1023, head 254, sector 63 packs to FE FF FF.
void ChsPack(uint8_t chs[3], const Fdisk::ChsAddress& a) {
    chs[0] = uint8_t(a.head | ((a.cylinder >> 4) & 0xC0));
    chs[1] = uint8_t((a.sector & 0x3F) | ((a.cylinder >> 2) & 0xC0));
    chs[2] = uint8_t(a.cylinder & 0xFF);
}

uint64_t MaxCylinderLimit(const Disk& disk) {
    const Fdisk::ChsAddress g = disk.GetGeometry();
    // A head number above 63 needs the top two bits of the head byte, which leaves no room there
    // for cylinder bits 10 and 11.
    uint64_t limit = g.head > 63 ? 1023 : 4095;
    return g.cylinder < limit ? g.cylinder : limit;
}

bool ChsPackChecked(uint8_t chs[3], Fdisk::ChsAddress a, const Disk& disk, bool use1023) {
    const Fdisk::ChsAddress g = disk.GetGeometry();
    const uint64_t limit = use1023 ? 1023 : MaxCylinderLimit(disk);
    const bool fits = Fdisk::ChsIsValid(a, g) && a.cylinder <= limit;
    // Head and sector stay as computed; only the cylinder is replaced.
    if (!fits) a.cylinder = 1023;
    ChsPack(chs, a);
    return fits;
}

bool EntrySetChs(uint8_t chs[3], uint64_t sector, const Disk& disk) {
    uint8_t packed[3];
    ChsPackChecked(packed, Fdisk::LbaToChs(sector, disk.GetGeometry()), disk, true);
    if (std::memcmp(packed, chs, 3) == 0) return false;
    std::memcpy(chs, packed, 3);
    return true;
}

bool LbaRoundToChs(int kind, uint64_t& sector, const Fdisk::ChsAddress& geometry) {
    return Fdisk::AlignLba(kind, sector, geometry);
}

uint16_t AlignmentUnitSectors(const Disk& disk) {
    const uint32_t size = disk.GetSectorSize() ? disk.GetSectorSize() : 512;
    const bool large = disk.GetLastSector() >= (uint64_t(1) << 32) / size;
    // With 512-byte sectors the unit is 2048 or 128 sectors, with 4096-byte sectors 256 or 16.
    return uint16_t((large ? 0x100000u : 0x10000u) / size);
}

bool UnitAdjust(int kind, UnitPosition& p, const Disk& disk) {
    if (p.unitSize == 0) return false;
    // This is the index of the last unit, not a count: a last sector of 10000 with 2048-sector
    // units gives 4, and kUnitNext does not go past unit 4.
    const uint64_t unitCount = disk.GetLastSector() / p.unitSize;
    const uint16_t last = uint16_t(p.unitSize - 1);
    switch (kind) {
    case kUnitStart:
        p.offset = 0;
        return true;
    case kUnitEnd:
        p.offset = last;
        return true;
    case kUnitPrevious:
        if (p.unit == 0) return false;
        --p.unit;
        return true;
    case kUnitNext:
        if (p.unit >= unitCount) return false;
        ++p.unit;
        return true;
    case kUnitPreviousBoundary:
        if (p.offset != 0) {
            p.offset = 0;
            return true;
        }
        return UnitAdjust(kUnitPrevious, p, disk);
    case kUnitNextStart:
        // The offset is cleared before the step, so a failed move still changes the position: in
        // the last unit of that disk, sector 9000 comes back as 8192 with false.
        p.offset = 0;
        return UnitAdjust(kUnitNext, p, disk);
    case kUnitUpToStart:
        if (p.offset == 0) return true;
        return UnitAdjust(kUnitNextStart, p, disk);
    case kUnitAfterNextStart:
        if (!UnitAdjust(kUnitUpToStart, p, disk)) return false;
        return UnitAdjust(kUnitNextStart, p, disk);
    case kUnitDownToEnd:
        if (p.offset == last) return true;
        // Unit 0 has no earlier end to go to. Elsewhere sector 3000 (unit 1, offset 952) becomes
        // 2047.
        if (p.unit == 0) return false;
        --p.unit;
        p.offset = last;
        return true;
    case kUnitIsEnd:
        return p.offset == last;
    default:
        return false;
    }
}

bool LbaRoundToUnit(int kind, uint64_t& sector, const Disk& disk) {
    UnitPosition p;
    p.unitSize = AlignmentUnitSectors(disk);
    if (p.unitSize == 0) return false;
    p.unit = sector / p.unitSize;
    p.offset = uint16_t(sector % p.unitSize);
    const bool done = UnitAdjust(kind, p, disk);
    sector = p.unit * p.unitSize + p.offset;
    return done;
}

uint64_t ChsLimitSectors(const Disk& disk) {
    const Fdisk::ChsAddress g = disk.GetGeometry();
    const uint64_t cylinders = g.cylinder < 1023 ? g.cylinder : 1023;
    // Cylinder and head are highest numbers counted from 0, so they get the + 1; sectors count
    // from 1. For 1023, 254 and 63 this is 1024 * 255 * 63 = 16450560 sectors, the last being
    // 16450559.
    uint64_t limit = (cylinders + 1) * (uint64_t(g.head) + 1) * g.sector;
    if (limit == 0) return 0;
    --limit;
    return limit < disk.GetLastSector() ? limit : disk.GetLastSector();
}

}  // namespace Engine
