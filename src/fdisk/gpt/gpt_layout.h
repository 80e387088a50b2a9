// On-disk form of the GUID partition table (UEFI, chapter
// "GUID Partition Table (GPT) Disk Layout"): a header sector and an array of
// partition entries, kept twice (primary behind the protective MBR, backup
// at the end of the disk).  All integers little-endian.
#pragma once

#include <cstdint>

namespace Fdisk {
namespace Gpt {

// Header fields (byte offsets).
constexpr uint32_t kHdrSignature = 0;     // "EFI PART"
constexpr uint32_t kHdrRevision = 8;      // 0x00010000
constexpr uint32_t kHdrSize = 12;         // bytes covered by the header CRC
constexpr uint32_t kHdrCrc = 16;
constexpr uint32_t kHdrReserved = 20;
constexpr uint32_t kHdrMyLba = 24;
constexpr uint32_t kHdrAlternateLba = 32;
constexpr uint32_t kHdrFirstUsable = 40;
constexpr uint32_t kHdrLastUsable = 48;
constexpr uint32_t kHdrDiskGuid = 56;
constexpr uint32_t kHdrArrayLba = 72;
constexpr uint32_t kHdrEntryCount = 80;
constexpr uint32_t kHdrEntrySize = 84;
constexpr uint32_t kHdrArrayCrc = 88;
constexpr uint32_t kHeaderBytes = 92;

// Entry fields.
constexpr uint32_t kEntType = 0;
constexpr uint32_t kEntUnique = 16;
constexpr uint32_t kEntFirstLba = 32;
constexpr uint32_t kEntLastLba = 40;
constexpr uint32_t kEntAttributes = 48;
constexpr uint32_t kEntName = 56;        // 36 UTF-16 code units
constexpr uint32_t kEntryBytes = 128;
constexpr uint32_t kNameUnits = 36;

constexpr uint32_t kNewEntryCount = 128;
constexpr uint32_t kNewArrayBytes = 16384;
// The largest array this engine reads: more entries than any tool makes.
constexpr uint32_t kMaxEntryCount = 16384;

inline uint32_t Rd32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t Rd64(const uint8_t* p) { return uint64_t(Rd32(p)) | (uint64_t(Rd32(p + 4)) << 32); }
inline void Wr32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void Wr64(uint8_t* p, uint64_t v) {
    Wr32(p, uint32_t(v));
    Wr32(p + 4, uint32_t(v >> 32));
}

}  // namespace Gpt
}  // namespace Fdisk
