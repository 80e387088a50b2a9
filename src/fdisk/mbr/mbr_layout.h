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

#include <cstdint>
#include <cstring>

namespace Fdisk {
namespace Mbr {

constexpr uint32_t kTailOffset = 0x1AA;   // where a table's kept tail starts
constexpr uint32_t kTailSize = 86;        // 0x1AA..0x1FF
constexpr uint32_t kTailHiddenTypes = 4;  // relative to the tail
constexpr uint32_t kTailChecksum = 11;
constexpr uint32_t kTailMarker = 12;
constexpr uint32_t kTailEntries = 20;
constexpr uint32_t kTailSignature = 84;
constexpr uint32_t kHiddenAreaSize = 14;
constexpr uint16_t kHiddenAreaMarker = 14;
constexpr uint16_t kBootSignature = 0xAA55;
constexpr uint32_t kEntrySize = 16;
constexpr uint32_t kMaxSectorField = 0xFFFFFFFFu;

inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The kept 86 bytes of a table sector.
struct TableTail {
    uint8_t bytes[kTailSize];
    TableTail() {
        std::memset(bytes, 0, sizeof bytes);
        PutLe16(bytes + kTailSignature, kBootSignature);
    }
    uint8_t* Entry(int slot) { return bytes + kTailEntries + kEntrySize * slot; }
    const uint8_t* Entry(int slot) const { return bytes + kTailEntries + kEntrySize * slot; }
    uint8_t HiddenType(int slot) const { return bytes[kTailHiddenTypes + slot]; }
    // Marker 14 and a zero 8-bit sum over the 14 bytes.
    bool HiddenAreaValid() const {
        if (Le16(bytes + kTailMarker) != kHiddenAreaMarker) return false;
        uint8_t sum = 0;
        for (uint32_t i = 0; i < kHiddenAreaSize; ++i) sum = uint8_t(sum + bytes[i]);
        return sum == 0;
    }
    // Writes one hidden-type byte, the marker and the checksum.
    void SetHiddenType(int slot, uint8_t type) {
        bytes[kTailHiddenTypes + slot] = type;
        PutLe16(bytes + kTailMarker, kHiddenAreaMarker);
        bytes[kTailChecksum] = 0;
        uint8_t sum = 0;
        for (uint32_t i = 0; i < kHiddenAreaSize; ++i) sum = uint8_t(sum + bytes[i]);
        bytes[kTailChecksum] = uint8_t(0x100 - sum);
    }
};

}  // namespace Mbr
}  // namespace Fdisk
