// Text and number conversions shared by the whole system.
//
// Portable: byte widening and narrowing, UTF-8 <-> UTF-16 by this system's
// own rules (units one by one, no surrogate pairing), case mapping, and the
// fixed-width decimal and hexadecimal formatters with their parser.
// Windows only: conversions through the system's code pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Common {

// ---- byte widening --------------------------------------------------------

// Each byte becomes the UTF-16 unit of the same value (up to the NUL).
std::u16string WideFromNarrow(const char* text);
std::u16string WideFromNarrow(const char* bytes, size_t count);
// Each unit keeps its low byte (up to the NUL).
std::string NarrowFromWide(const char16_t* text);

// ---- UTF-8 ----------------------------------------------------------------

// Encodes the units up to the first NUL or `count`, each on its own: one,
// two or three bytes (a surrogate pair becomes two three-byte sequences).
// Always true.
bool Utf16ToUtf8(std::string& out, const char16_t* units, size_t count);

// Decodes the bytes up to the first NUL or `count`: one-, two- and three-byte
// forms; anything else (stray continuation, C0/C1, F0 and above, missing or
// cut-off continuation, overlong three-byte form) gives "?" for its lead
// byte and the result false.  Never reads past `count`.
bool Utf8ToUtf16(std::u16string& out, const char* bytes, size_t count);

// ---- case mapping (locale-independent simple mapping, unit by unit) -------

bool ToUpperCase(std::u16string& text);
bool ToLowerCase(std::u16string& text);

// ---- number texts ---------------------------------------------------------

// Formatting flags.
enum : uint8_t {
    kFormatPadSpaces = 0x01,   // decimal: leading zeros become spaces
    kFormatBlankField = 0x02,  // decimal: the whole field is first filled with spaces
    kFormatTerminate = 0x04,   // a NUL follows the text
    kFormatUpperMarks = 0x10,  // hex: "X" and "H" instead of "x" and "h"
    kFormatCPrefix = 0x20,     // hex: "0x" in front
    kFormatSuffix = 0x40,      // hex: "0" in front and "h" behind
};

// Each writes at the start of the caller's buffer (room for the field, the
// marks and the NUL: 11 narrow characters for FormatDecimal32 with a NUL, 13
// for FormatHex32 with all marks) and returns the number of characters
// written before the NUL.  With kFormatBlankField the full field is filled,
// whatever the count returned.
size_t FormatDecimal32(char* buffer, uint32_t value, uint8_t flags);
size_t FormatDecimal16W(char16_t* buffer, uint16_t value, uint8_t flags);
size_t FormatDecimal64W(char16_t* buffer, uint64_t value, uint8_t flags);
size_t FormatHex8(char* buffer, uint32_t value, uint8_t flags);
size_t FormatHex16(char* buffer, uint32_t value, uint8_t flags);
size_t FormatHex32(char* buffer, uint32_t value, uint8_t flags);
size_t FormatHex8W(char16_t* buffer, uint32_t value, uint8_t flags);
size_t FormatHex16W(char16_t* buffer, uint32_t value, uint8_t flags);
size_t FormatHex32W(char16_t* buffer, uint32_t value, uint8_t flags);

// Parses a NUL-terminated number text.  Base 10 is automatic: decimal, or
// hexadecimal with a "0x" prefix or an "h" suffix; any other base from 2 to
// 36 is fixed.  Spaces may stand before and after the number.  False on a
// null text, a base outside 2..36, a wrong character, no digit, or a value
// above 2^64-1; `result` then holds the value read so far.
bool ParseNumber(uint64_t& result, const char* text, unsigned base = 10);
bool ParseNumberW(uint64_t& result, const char16_t* text, unsigned base = 10);

// ---- code pages ------------------------------------------------------------
//
// On Windows through the system's conversions.  Natively through ICU, with
// the code pages of a US-English Windows: OEM 437 and ANSI 1252; any other
// number names the Windows or IBM code page of that number.

enum : unsigned { kCodePageAnsi = 0, kCodePageOem = 1 };   // CP_ACP, CP_OEMCP

// Empty input: empty string and true.  Otherwise MultiByteToWideChar without
// flags; false (string unchanged) when nothing was converted.
bool MultiByteToWString(unsigned codePage, std::u16string& out, const char* bytes, size_t count);
// The characters up to the first NUL or `maxCount` to the OEM code page;
// false and an empty string when the conversion fails.
bool WideToOem(std::string& out, const char16_t* text, size_t maxCount);
// The bytes up to the first NUL within `length` from the OEM code page.
bool OemToWString(std::u16string& out, const char* bytes, size_t length);

#ifdef _WIN32
// LCMapString with `mapFlags` for locale 0 (the ANSI form on the 9x family);
// false and the string unchanged when a step fails.
bool MapStringCase(uint32_t mapFlags, std::u16string& text);
#endif

}  // namespace Common
