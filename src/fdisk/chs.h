// Cylinder-head-sector addresses and the boundary moves of the engine.
//
// A ChsAddress is also a geometry: sectors per track, highest head number
// and the highest cylinder an address may take.
#pragma once

#include <cstdint>

namespace Fdisk {

class SimpleDisk;

// The three CHS bytes of an MBR partition entry, as stored: the head, the
// sector in bits 0-5 with cylinder bits 8-9 in bits 6-7, and cylinder bits
// 0-7.  Cylinders above 1023 cannot be expressed; such addresses are stored
// as the largest one (1023, highest head, last sector), as every BIOS and
// partitioning tool does.
struct ChsField {
    uint8_t head;
    uint8_t sector;
    uint8_t cylinder;
};
static_assert(sizeof(ChsField) == 3, "a CHS field is three bytes");

struct ChsAddress {
    uint8_t sector = 0;     // counted from 1 (geometry: sectors per track)
    uint8_t head = 0;       // (geometry: highest head number)
    uint64_t cylinder = 0;  // (geometry: highest cylinder)
};

// A disk's geometry with its size.
struct AdvancedLocus {
    uint8_t sectorsPerTrack = 0;
    uint8_t highestHead = 0;
    uint64_t cylinders = 0;
    uint64_t totalSectors = 0;

    AdvancedLocus() = default;
    // cylinders = total / (highest head + 1) / sectors per track.
    AdvancedLocus(uint8_t sectorsPerTrack, uint8_t highestHead, uint64_t totalSectors);
    ChsAddress Geometry() const { return ChsAddress{sectorsPerTrack, highestHead, cylinders}; }
    // The total moved down to the end of the previous track (move 7).
    uint64_t GetAlignedEnd() const;
    bool operator==(const AdvancedLocus& o) const {
        return sectorsPerTrack == o.sectorsPerTrack && highestHead == o.highestHead &&
               cylinders == o.cylinders && totalSectors == o.totalSectors;
    }
};

// Boundary moves (see StepChs).
enum ChsMove : int {
    kMoveNextCylinderStart = 0,
    kMoveThisCylinderStart = 1,
    kMoveUpToCylinderStart = 2,
    kMoveDownToCylinderEnd = 3,
    kMoveNextTrackStart = 4,
    kMoveUpToTrackStart = 5,
    kMoveThisCylinderEnd = 6,
    kMoveDownToTrackEnd = 7,
    kMovePreviousCylinder = 8,
    kMoveNextCylinder = 9,
    kMoveNextTrack = 10,
    kMovePreviousTrack = 11,
    kMoveNextSector = 12,
    kMoveCylinderStartOrPrevious = 13,
};

bool ChsIsValid(const ChsAddress& address, const ChsAddress& geometry);
uint64_t ChsToLba(const ChsAddress& address, const ChsAddress& geometry);
// A geometry without sectors or heads (all zero) gives the zero address.
ChsAddress LbaToChs(uint64_t lba, const ChsAddress& geometry);

// Stores `address` in a CHS field; an address the disk's geometry rejects
// with a cylinder not above 1023 is written with cylinder 1023, one beyond
// cylinder 1023 as the largest address.  True when the address was written
// unchanged.
bool EncodeChs(ChsField& field, ChsAddress address, const SimpleDisk& disk);
// The address a CHS field holds.
ChsAddress DecodeChs(const ChsField& field);
// Re-encodes `field` for `lba`; true when its bytes changed.
bool ReencodeChs(ChsField& field, uint64_t lba, const SimpleDisk& disk);

// The same on raw entry bytes: bytes 1..3 of a 16-byte entry.
bool EncodeMbrChs(uint8_t* entry, ChsAddress address, const SimpleDisk& disk);
// Reads bytes 1..3 of an entry.  With `plain` the head byte is taken whole
// (the stored form); without it bits 6-7 of the head byte are read as
// cylinder bits 10-11, as some old writers stored them.
ChsAddress ChsFromMbrEntry(const uint8_t* entry, bool plain);
// Re-encodes the CHS bytes of `entry4` (the first four bytes of an entry,
// at offsets 1..3) for `lba`; true when they changed.
bool ReencodeMbrChs(uint8_t* entry4, uint64_t lba, const SimpleDisk& disk);

// Applies a move in place; false (address unchanged) when it fails.
bool StepChs(int move, ChsAddress& address, const ChsAddress& geometry);
// The same on a sector number; false leaves it unchanged.
bool AlignLba(int move, uint64_t& lba, const ChsAddress& geometry);

}  // namespace Fdisk
