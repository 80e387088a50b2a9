// Small helpers every processor shares: volume-label conversion, byte
// searches and swaps, the FAT long-name chain test, the swap and
// hibernation file names, the UTF-16 upper-case table, time stamps and the
// out-of-memory guard of an operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace resizer {

constexpr uint32_t kLabelUnits = 256;

// Decodes UTF-8 bytes (malformed sequences become "?") into at most 255
// units of `label`, zero-filling the rest of its 256 units.
void StoreVolumeLabel(char16_t* label, const uint8_t* bytes, size_t length);
// Encodes at most 255 units of `label` as UTF-8 into a field of `length`
// bytes without splitting a character; the rest of the field is zeroed.
void EncodeVolumeLabel(uint8_t* field, const char16_t* label, uint32_t length);

// The first occurrence of `pattern` in the buffer, or null.
const uint8_t* FindBytes(const uint8_t* buffer, size_t length, const uint8_t* pattern, size_t patternLength);

// The number of long-name entries of a FAT directory that precede a valid
// short entry (0 when the chain is not valid); `entries` holds `available`
// entries of 32 bytes.
uint32_t GetLongNameEntryCount(const uint8_t* entries, uint32_t available);

// The checksum that long-name entries carry of their 11-byte short name.
uint8_t LongNameChecksum(const uint8_t* name11);

// Whether `name` is one of the swap and hibernation files; without `all`
// only the two that count wherever they lie are searched.
bool IsSpecialSystemFile(const char16_t* name, bool all);

// Fills the 65536-unit UTF-16 upper-case table.
void BuildUpcaseTable(char16_t* table);

// Index of the highest set bit; 0 for 0 and 1.
uint32_t Log2(uint32_t x);
inline uint16_t ByteSwap16(uint16_t v) { return uint16_t((v >> 8) | (v << 8)); }
inline uint32_t ByteSwap32(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
inline uint64_t ByteSwap64(uint64_t v) {
    return (uint64_t(ByteSwap32(uint32_t(v))) << 32) | ByteSwap32(uint32_t(v >> 32));
}
inline uint16_t HighWord(uint32_t v) { return uint16_t(v >> 16); }

// Little-endian field access into on-disk images.
inline uint16_t GetLe16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t GetLe32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t GetLe64(const uint8_t* p) { return GetLe32(p) | (uint64_t(GetLe32(p + 4)) << 32); }
inline void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
    PutLe16(p, uint16_t(v));
    PutLe16(p + 2, uint16_t(v >> 16));
}
inline void PutLe64(uint8_t* p, uint64_t v) {
    PutLe32(p, uint32_t(v));
    PutLe32(p + 4, uint32_t(v >> 32));
}

// Low 32 bits of the current calendar time in seconds since 1970 (UTC).
uint32_t GetCurrentTime32();

// While alive, a failed allocation raises resizer::Error "Not enough
// memory" (0x70002); the destructor reinstalls the previous handler.
class NewHandlerGuard {
public:
    NewHandlerGuard();
    ~NewHandlerGuard();
    NewHandlerGuard(const NewHandlerGuard&) = delete;
    NewHandlerGuard& operator=(const NewHandlerGuard&) = delete;

private:
    std::new_handler previous_;
};

}  // namespace resizer
