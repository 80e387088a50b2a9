// Conversions every part of the ext driver shares: kind codes against inode
// modes and directory-entry types, default permissions, the inode time
// fields against milliseconds, the group-descriptor CRC-16 and names
// between their on-disk UTF-8 bytes and UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace FsDriver::extfs {

// Kind codes of the POSIX-style driver interface.
enum Kind : uint32_t {
    kKindRegular = 0,
    kKindCharDevice = 1,
    kKindBlockDevice = 2,
    kKindFifo = 3,
    kKindSocket = 4,
    kKindSymlink = 5,
    kKindDirectory = 128,
    kKindUnknown = 137,
};

// Mode type bits to a kind; a type outside the table raises 0x4000D.
uint32_t ModeToKind(uint16_t mode);
// Kind to mode type bits; an unknown kind raises 0x4000E.
uint16_t KindToMode(uint32_t kind);
// Directory-entry file type to a kind (0 gives 137); above 7 raises 0x4000D.
uint32_t EntryTypeToKind(uint8_t fileType);
// Kind to directory-entry file type; unknown kinds give 0.
uint8_t KindToEntryType(uint32_t kind);
uint16_t DefaultPermissions(uint32_t kind);

// Inode times: a 32-bit signed seconds field and, where the inode has room,
// an extra word holding two epoch bits (seconds bits 32 and 33, added to
// the signed seconds) and 30 bits of nanoseconds.  Older writers stored
// times before 1970 with both epoch bits set; such a field (epoch 3 and a
// negative seconds field) reads as the negative seconds alone.  Milliseconds
// count from 1970-01-01 UTC; fractions round toward minus infinity.
int64_t ExtTimeToMillis(uint32_t seconds, uint32_t extra);
void MillisToExtTime(int64_t millis, uint32_t& seconds, uint32_t& extra);
// Whole seconds (toward zero) for fields without an extra word.
uint32_t MillisToSeconds(int64_t millis);

// CRC-16 with the reflected polynomial 0xA001, no final inversion.
uint16_t Crc16(uint16_t start, const void* bytes, size_t length);

// Names: UTF-8 bytes on disk (malformed sequences read as "?").
std::u16string BytesToWide(const std::string& bytes);
std::string WideToBytes(const std::u16string& text);

int64_t CurrentTimeMillis();

}  // namespace FsDriver::extfs
