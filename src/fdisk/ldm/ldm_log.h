// The dynamic-disk engine's log: printf-style lines handed to the engine's
// log sink with the words 12 and 0, written only while the switch is on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Fdisk {

void LdmTraceOn();
void LdmTraceOff();
bool LdmTraceIsOn();

// One line, cut at 1023 characters.
void LdmLog(const char* format, ...)
#if defined(__GNUC__) && !defined(_WIN32)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// `caption` followed by the 16 bytes in storage order as four groups of
// eight upper-case hexadecimal digits ("00112233-44556677-8899AABB-CCDDEEFF").
void LdmLogGuid(const char* caption, const uint8_t guid[16]);

// While the hex-dump switch is on: `caption`, a line break, and the bytes
// as "%02X " items, 16 to a line, each line ended by a line break (the dump
// cut at 4095 characters, the line then as any log line).  The switch is
// off; nothing in the product turns it on.
void LdmLogHex(const char* caption, const uint8_t* bytes, size_t length);
void SetLdmHexDump(bool on);

}  // namespace Fdisk
