/*
 * Converts between sector numbers and cylinder-head-sector addresses, packs those addresses into
 * the three bytes of an MBR entry, and moves them to track and cylinder boundaries. LbaToChs
 * splits a sector number; the address is then either packed by EncodeChs or moved by Step and
 * joined again by ChsToLba. Nothing is kept between calls: the geometry comes in as an argument or
 * from the disk.
 */
#include "fdisk/chs.h"

#include <cstring>

#include "fdisk/simple_disk.h"

namespace Fdisk {

// The division drops a partial last cylinder: 1,000,000 sectors with 63 per track and highest head
// 254 give 62. Zero sectors per track leave the count at 0 instead of dividing by zero.
AdvancedLocus::AdvancedLocus(uint8_t spt, uint8_t hh, uint64_t total)
    : sectorsPerTrack(spt), highestHead(hh), cylinders(0), totalSectors(total) {
    if (spt != 0) cylinders = total / (uint64_t(hh) + 1) / spt;
}

uint64_t AdvancedLocus::GetAlignedEnd() const {
    uint64_t value = totalSectors;
    // The result is ignored because a failed move leaves the total as it is. With 63 sectors per
    // track, highest head 254 and a total of 1000, the address is head 15, sector 56; the move
    // gives head 14, sector 63, which is 944.
    AlignLba(kMoveDownToTrackEnd, value, Geometry());
    return value;
}

bool ChsIsValid(const ChsAddress& a, const ChsAddress& g) {
    return a.sector >= 1 && a.sector <= g.sector && a.head <= g.head && a.cylinder <= g.cylinder;
}

// Sectors count from 1, hence the final subtraction; sector 0 at cylinder 0, head 0 would wrap to
// the largest 64-bit number.
uint64_t ChsToLba(const ChsAddress& a, const ChsAddress& g) {
    return (a.cylinder * (uint64_t(g.head) + 1) + a.head) * g.sector + a.sector - 1;
}

ChsAddress LbaToChs(uint64_t lba, const ChsAddress& g) {
    ChsAddress a;
    if (g.sector == 0) return a;
    // Not zero once the sector count is not. With 63 sectors and highest head 254 it is 16065, so
    // sector number 2048 gives cylinder 0, head 32, sector 33.
    uint64_t perCylinder = uint64_t(g.sector) * (uint64_t(g.head) + 1);
    a.cylinder = lba / perCylinder;
    uint64_t rest = lba % perCylinder;
    a.head = uint8_t(rest / g.sector);
    a.sector = uint8_t(rest % g.sector + 1);
    return a;
}

namespace {
constexpr uint64_t kLargestChsCylinder = 1023;
}

bool EncodeChs(ChsField& field, ChsAddress address, const SimpleDisk& disk) {
    const ChsAddress geometry = disk.GetGeometry();
    bool unchanged = true;
    if (address.cylinder > kLargestChsCylinder) {
        // Beyond what three bytes can say: the largest address stands for it.
        address.cylinder = kLargestChsCylinder;
        address.head = geometry.head;
        address.sector = geometry.sector;
        unchanged = false;
    } else if (!ChsIsValid(address, geometry)) {
        address.cylinder = kLargestChsCylinder;
        unchanged = false;
    }
    field.head = address.head;
    // Cylinder bits 8-9 land in bits 6-7: 700 shifted right by 2 is 175, masked to 0x80, and the
    // low byte 188 goes to the cylinder field.
    field.sector = uint8_t((address.sector & 0x3F) | ((address.cylinder >> 2) & 0xC0));
    field.cylinder = uint8_t(address.cylinder & 0xFF);
    return unchanged;
}

ChsAddress DecodeChs(const ChsField& field) {
    ChsAddress address;
    address.cylinder = uint64_t(field.sector >> 6) * 256 + field.cylinder;
    address.sector = field.sector & 0x3F;
    address.head = field.head;
    return address;
}

bool ReencodeChs(ChsField& field, uint64_t lba, const SimpleDisk& disk) {
    ChsField scratch = field;
    // The unchanged flag only tells whether the address was clamped.
    (void)EncodeChs(scratch, LbaToChs(lba, disk.GetGeometry()), disk);
    if (std::memcmp(&scratch, &field, sizeof field) == 0) return false;
    field = scratch;
    return true;
}

bool EncodeMbrChs(uint8_t* entry, ChsAddress address, const SimpleDisk& disk) {
    ChsField field;
    bool unchanged = EncodeChs(field, address, disk);
    std::memcpy(entry + 1, &field, sizeof field);
    return unchanged;
}

ChsAddress ChsFromMbrEntry(const uint8_t* entry, bool plain) {
    ChsField field;
    std::memcpy(&field, entry + 1, sizeof field);
    ChsAddress address = DecodeChs(field);
    if (!plain) {
        // A head byte of 0x41 means head 1 and adds 1024 to the cylinder.
        address.head = field.head & 0x3F;
        address.cylinder += uint64_t(field.head >> 6) * 1024;
    }
    return address;
}

bool ReencodeMbrChs(uint8_t* entry4, uint64_t lba, const SimpleDisk& disk) {
    ChsField field;
    std::memcpy(&field, entry4 + 1, sizeof field);
    if (!ReencodeChs(field, lba, disk)) return false;
    std::memcpy(entry4 + 1, &field, sizeof field);
    return true;
}

namespace {

bool NextCylinder(ChsAddress& a, const ChsAddress& g) {
    if (a.cylinder >= g.cylinder) return false;
    ++a.cylinder;
    return true;
}

bool PreviousCylinder(ChsAddress& a) {
    if (a.cylinder == 0) return false;
    --a.cylinder;
    return true;
}

// Works directly on `a` and may have changed it already when it returns false, so StepChs hands it
// a copy.
bool Step(int move, ChsAddress& a, const ChsAddress& g) {
    switch (move) {
    case kMoveNextCylinderStart:
        a.sector = 1;
        a.head = 0;
        return NextCylinder(a, g);
    case kMoveThisCylinderStart:
        a.sector = 1;
        a.head = 0;
        return true;
    case kMoveUpToCylinderStart:
        if (a.sector == 1 && a.head == 0) return true;
        return Step(kMoveNextCylinderStart, a, g);
    case kMoveDownToCylinderEnd:
        if (a.sector == g.sector && a.head == g.head) return true;
        if (!PreviousCylinder(a)) return false;
        a.sector = g.sector;
        a.head = g.head;
        return true;
    case kMoveNextTrackStart:
        a.sector = 1;
        return Step(kMoveNextTrack, a, g);
    case kMoveUpToTrackStart:
        if (a.sector == 1) return true;
        return Step(kMoveNextTrackStart, a, g);
    case kMoveThisCylinderEnd:
        a.sector = g.sector;
        a.head = g.head;
        return true;
    case kMoveDownToTrackEnd:
        if (a.sector == g.sector) return true;
        if (!Step(kMovePreviousTrack, a, g)) return false;
        a.sector = g.sector;
        return true;
    case kMovePreviousCylinder:
        return PreviousCylinder(a);
    case kMoveNextCylinder:
        return NextCylinder(a, g);
    case kMoveNextTrack:
        if (a.head < g.head) {
            ++a.head;
            return true;
        }
        if (!NextCylinder(a, g)) return false;
        a.head = 0;
        return true;
    case kMovePreviousTrack:
        if (a.head > 0) {
            --a.head;
            return true;
        }
        if (!PreviousCylinder(a)) return false;
        a.head = g.head;
        return true;
    case kMoveNextSector:
        if (a.sector < g.sector) {
            ++a.sector;
            return true;
        }
        return Step(kMoveNextTrackStart, a, g);
    case kMoveCylinderStartOrPrevious:
        // An address already at a cylinder's start goes back one cylinder, any other to the start
        // of its own; only the start of cylinder 0 fails.
        if (a.sector == 1 && a.head == 0 && !PreviousCylinder(a)) return false;
        a.sector = 1;
        a.head = 0;
        return true;
    default:
        return false;
    }
}

}  // namespace

bool StepChs(int move, ChsAddress& address, const ChsAddress& geometry) {
    ChsAddress work = address;
    if (!Step(move, work, geometry)) return false;
    address = work;
    return true;
}

bool AlignLba(int move, uint64_t& lba, const ChsAddress& geometry) {
    // LbaToChs gives the zero address for such a geometry, which cannot be turned back into a
    // sector number.
    if (geometry.sector == 0) return false;
    ChsAddress a = LbaToChs(lba, geometry);
    if (!StepChs(move, a, geometry)) return false;
    lba = ChsToLba(a, geometry);
    return true;
}

}  // namespace Fdisk
