// The boot-record info block of a table sector (bytes 424-439): where the
// boot-time launcher keeps its sector and drive and the saved types of the
// entries it hid.  Three layouts are read; only the 14-byte one is written.
#pragma once

#include <cstdint>

#include "common/layout.h"
#include "fdisk/chs.h"

namespace Engine {

// The launcher's pointer as a disk keeps it.
struct BootRecordInfo {
    uint32_t sector = 0;
    uint8_t drive = 0;        // bit 7 set when valid
    uint8_t extra[2] = {0, 0};
    uint8_t installBootCode = 0;
    bool IsSet() const { return sector != 0 || drive != 0 || extra[0] != 0 || extra[1] != 0; }
};

enum class BootInfoLayout { kNone, kFourteen, kSixteen, kChs };

struct DecodedBootInfo {
    BootInfoLayout layout = BootInfoLayout::kNone;
    bool hasSavedTypes = false;
    uint8_t savedTypes[4] = {0, 0, 0, 0};
    BootRecordInfo info;
};

// Decodes the block of a 512-byte table sector; `geometry` converts the CHS
// layout's address (more than 63 sectors per track: the head byte is whole).
DecodedBootInfo DecodeBootInfo(Common::Layout::ByteView sector, const Fdisk::ChsAddress& geometry);

// Writes the 14-byte block (sector, saved types, drive, two bytes, checksum,
// size 14) into a 512-byte table sector.
void EncodeBootInfo14(Common::Layout::MutableByteView sector, const uint8_t savedTypes[4],
                      const BootRecordInfo& info);

}  // namespace Engine
