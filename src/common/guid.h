// Random bytes, random (version 4) GUIDs and the GUID text form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Common {

// A GUID in the Windows layout: the integer parts are kept in host order in
// memory; GuidFromBytes/GuidToBytes give the little-endian 16-byte form used
// on disk.
struct Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(Guid) == 16, "a GUID is 16 bytes");

inline bool operator==(const Guid& a, const Guid& b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.data4[i] != b.data4[i]) return false;
    return true;
}
inline bool operator!=(const Guid& a, const Guid& b) { return !(a == b); }

Guid GuidFromBytes(const uint8_t bytes[16]);
void GuidToBytes(const Guid& guid, uint8_t bytes[16]);

// Fills `buffer` with `count` bytes from the system's cryptographic source.
// When that source is unavailable or fails: with `strict` gives false,
// otherwise uses the runtime library's generator and gives true.
bool GenerateRandomBytes(void* buffer, size_t count, bool strict);

// The fallback generator: srand(time) once, then one rand() per byte.
void SeedFallbackRandom();
void FillFallbackRandom(void* buffer, size_t count);

// Mode 0: a random version-4 GUID (variant bits 10); true.  Any other mode is
// refused: false and the GUID untouched.
bool GenerateGuid(Guid& guid, int mode = 0);
// The same into 16 bytes in the GUID's memory layout (host order).
bool GenerateGuid(void* guid16, int mode);

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (upper case, no braces) with its NUL
// into `buffer` (at least 37 characters); returns `buffer`.  A null buffer is
// returned as it is.
char* GuidToText(char* buffer, const Guid& guid);
std::string GuidToString(const Guid& guid);

// Reads the text form (hex digits of either case; each field's width is a
// maximum, as with the runtime's formatted input).  True exactly when all
// eleven fields were read; the last eight bytes are stored only then.  A null
// text gives false.
bool ParseGuid(Guid& guid, const char* text);

// For tests: makes GenerateRandomBytes behave as if the system source were
// missing.
void SetSystemRandomUnavailableForTesting(bool unavailable);

}  // namespace Common
