// Portable conversions: widening, UTF-8 and the number texts.
#include "common/convert.h"

#include <cstring>

namespace Common {

// Widens byte by byte without decoding: 0xE9 becomes U+00E9. The unsigned view matters, since a
// signed char would extend to 0xFFE9. Null gives an empty string.
std::u16string WideFromNarrow(const char* text) {
    std::u16string out;
    if (!text) return out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        out.push_back(char16_t(*p));
    return out;
}

// Unlike the form above, this one takes exactly `count` bytes and keeps zero bytes among them.
std::u16string WideFromNarrow(const char* bytes, size_t count) {
    std::u16string out;
    if (!bytes) return out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) out.push_back(char16_t(static_cast<unsigned char>(bytes[i])));
    return out;
}

// Keeps the low byte of each unit, so only units up to 0xFF survive a round trip: U+0141 becomes
// 0x41, "A".
std::string NarrowFromWide(const char16_t* text) {
    std::string out;
    if (!text) return out;
    for (; *text; ++text) out.push_back(char(uint8_t(*text)));
    return out;
}

// ---- UTF-8 ----------------------------------------------------------------

bool Utf16ToUtf8(std::string& out, const char16_t* units, size_t count) {
    out.clear();
    if (!units) return true;
    // `count` is an upper limit; a zero unit ends the text earlier.
    for (size_t i = 0; i < count && units[i] != 0; ++i) {
        const uint32_t u = units[i];
        if (u < 0x80) {
            out.push_back(char(u));
        } else if (u < 0x800) {
            out.push_back(char(0xC0 | (u >> 6)));
            out.push_back(char(0x80 | (u & 0x3F)));
        } else {
            // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
            out.push_back(char(0xE0 | (u >> 12)));
            out.push_back(char(0x80 | ((u >> 6) & 0x3F)));
            out.push_back(char(0x80 | (u & 0x3F)));
        }
    }
    return true;
}

bool Utf8ToUtf16(std::u16string& out, const char* text, size_t count) {
    out.clear();
    if (!text) return true;
    const auto* b = reinterpret_cast<const unsigned char*>(text);
    // The usable length: up to the first NUL within `count`.
    size_t n = 0;
    while (n < count && b[n] != 0) ++n;
    // The bound is tested before the byte is read, so a sequence cut off at the end fails here
    // instead of reading past it.
    auto isCont = [&](size_t i) { return i < n && (b[i] & 0xC0) == 0x80; };
    bool ok = true;
    size_t i = 0;
    while (i < n) {
        const unsigned lead = b[i];
        if (lead < 0x80) {
            out.push_back(char16_t(lead));
            i += 1;
        } else if (lead >= 0xC2 && lead <= 0xDF && isCont(i + 1)) {
            // C3 A9 gives 3 << 6 | 0x29, which is U+00E9. Leads C0 and C1 are refused above
            // because they could only encode values below 0x80, which fit one byte.
            out.push_back(char16_t((lead & 0x1F) << 6 | (b[i + 1] & 0x3F)));
            i += 2;
        } else if (lead >= 0xE0 && lead <= 0xEF && isCont(i + 1) && !(lead == 0xE0 && b[i + 1] < 0xA0) &&
                   isCont(i + 2)) {
            out.push_back(char16_t((lead & 0x0F) << 12 | (b[i + 1] & 0x3F) << 6 | (b[i + 2] & 0x3F)));
            i += 3;
        } else {
            // Only one byte is skipped, so decoding resumes at the next one. The caller gets the
            // whole text with "?" marks along with the false result.
            out.push_back(u'?');
            ok = false;
            i += 1;
        }
    }
    return ok;
}

// ---- number texts -----------------------------------------------------------

namespace {

// Divides by falling powers of ten. `topPower` must be the highest power the value can reach and
// `width` its digit count, or the first digit could exceed 9. For 305 with width 5 the result is
// "305", or "  305" with kFormatPadSpaces.
template <typename Char, typename Value>
size_t FormatDecimal(Char* buffer, Value value, uint8_t flags, unsigned width, Value topPower) {
    Char* p = buffer;
    // Blanks the full field first, so that a shorter number ends up left-aligned with spaces
    // behind it. The returned length does not count those spaces.
    if (flags & kFormatBlankField)
        for (unsigned i = 0; i < width; ++i) buffer[i] = Char(' ');
    bool started = false;
    for (Value power = topPower; power >= 10; power /= 10) {
        const unsigned digit = unsigned(value / power);
        value %= power;
        // Zeros count only once a digit has been written. The units digit is written after the
        // loop in any case, so 0 gives "0".
        if (digit != 0 || started) {
            *p++ = Char('0' + digit);
            started = true;
        } else if (flags & kFormatPadSpaces) {
            *p++ = Char(' ');
        }
    }
    *p++ = Char('0' + unsigned(value));
    const size_t written = size_t(p - buffer);
    // The terminator is not part of the returned length; the buffer needs room for it beyond the
    // full width.
    if (flags & kFormatTerminate) *p = Char(0);
    return written;
}

// Writes exactly `digits` digits, highest first, with leading zeros; higher bits of the value are
// dropped.
template <typename Char>
Char* HexDigits(Char* p, uint32_t value, unsigned digits) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (unsigned i = digits; i-- > 0;) *p++ = Char(kDigits[(value >> (4 * i)) & 0xF]);
    return p;
}

template <typename Char>
size_t FormatHex(Char* buffer, uint32_t value, uint8_t flags, unsigned digits) {
    Char* p = buffer;
    // The suffix form also starts with "0", so the text begins with a decimal digit even for FF:
    // 0xFF gives "0FFh", and "0xFF" with the prefix. Both flags together give "0xFFh", so a buffer
    // needs `digits` + 3 units and the terminator.
    if (flags & (kFormatCPrefix | kFormatSuffix)) *p++ = Char('0');
    if (flags & kFormatCPrefix) *p++ = Char(flags & kFormatUpperMarks ? 'X' : 'x');
    p = HexDigits(p, value, digits);
    if (flags & kFormatSuffix) *p++ = Char(flags & kFormatUpperMarks ? 'H' : 'h');
    const size_t written = size_t(p - buffer);
    if (flags & kFormatTerminate) *p = Char(0);
    return written;
}

// Base 10 also accepts hexadecimal, marked by "0x" or a final "h"; other bases take plain digits
// only. After a false return `result` may hold a partly read value, so it counts only on true.
template <typename Char>
bool ParseNumberT(uint64_t& result, const Char* text, unsigned base) {
    result = 0;
    if (!text || base < 2 || base > 36) return false;
    const bool automatic = base == 10;

    if (automatic) {
        // The last character that is not a space, the first one excepted.
        size_t end = 0;
        while (text[end] != 0) ++end;
        while (end > 1 && text[end - 1] == Char(' ')) --end;
        // The suffix has to be found before the first digit is read, because it changes the base:
        // "12h" is 18.
        if (end > 1 && (text[end - 1] == Char('h') || text[end - 1] == Char('H'))) base = 16;
    }

    const Char* p = text;
    while (*p == Char(' ')) ++p;

    const uint64_t kMax = ~uint64_t(0);
    bool trailingSpace = false;  // only spaces may follow
    bool suffix = false;         // an "h" suffix was read
    bool prefix = false;         // a "0x" prefix was read
    unsigned digits = 0, digitsAfterPrefix = 0;

    for (; *p != 0; ++p) {
        const uint32_t c = uint32_t(*p) & (sizeof(Char) == 1 ? 0xFFu : 0xFFFFu);
        if (c == ' ') {
            trailingSpace = true;
            continue;
        }
        // Nothing but spaces may follow a space or the suffix, so "1 2" fails. Signs and points
        // sort below "0" and fail here as well.
        if (trailingSpace || suffix || c < '0') return false;
        if (automatic) {
            if (c == 'h' || c == 'H') {
                if (prefix) return false;
                suffix = true;
                continue;
            }
            if (c == 'x' || c == 'X') {
                // The "x" must follow zeros only: "0x1F" is 31, while "1x2" fails.
                if (prefix || digits == 0 || result != 0) return false;
                prefix = true;
                base = 16;
                continue;
            }
        }
        unsigned digit;
        if (c <= '9') digit = c - '0';
        else if (c >= 'A' && c <= 'Z') digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'z') digit = c - 'a' + 10;
        else return false;
        if (digit >= base) return false;
        // The first test keeps the product in the second from wrapping. In base 10,
        // 1844674407370955161 may be followed by 5, which gives the 64-bit maximum, but not by 6.
        if (result > kMax / base || result * base > kMax - digit) return false;
        result = result * base + digit;
        ++digits;
        if (prefix) ++digitsAfterPrefix;
    }
    // The zero before the "x" does not count as a digit of the number, so a bare "0x" fails, as do
    // empty and blank texts.
    return prefix ? digitsAfterPrefix > 0 : digits > 0;
}

}  // namespace

// In these three wrappers the width and the power belong together: 10 digits start at 10^9, 5 at
// 10^4 and 20 at 10^19.
size_t FormatDecimal32(char* buffer, uint32_t value, uint8_t flags) {
    return FormatDecimal<char, uint32_t>(buffer, value, flags, 10, 1000000000u);
}

size_t FormatDecimal16W(char16_t* buffer, uint16_t value, uint8_t flags) {
    return FormatDecimal<char16_t, uint32_t>(buffer, value, flags, 5, 10000u);
}

size_t FormatDecimal64W(char16_t* buffer, uint64_t value, uint8_t flags) {
    return FormatDecimal<char16_t, uint64_t>(buffer, value, flags, 20, 10000000000000000000ull);
}

size_t FormatHex8(char* buffer, uint32_t value, uint8_t flags) { return FormatHex(buffer, value & 0xFF, flags, 2); }
size_t FormatHex16(char* buffer, uint32_t value, uint8_t flags) { return FormatHex(buffer, value & 0xFFFF, flags, 4); }
size_t FormatHex32(char* buffer, uint32_t value, uint8_t flags) { return FormatHex(buffer, value, flags, 8); }
size_t FormatHex8W(char16_t* buffer, uint32_t value, uint8_t flags) { return FormatHex(buffer, value & 0xFF, flags, 2); }
size_t FormatHex16W(char16_t* buffer, uint32_t value, uint8_t flags) { return FormatHex(buffer, value & 0xFFFF, flags, 4); }
size_t FormatHex32W(char16_t* buffer, uint32_t value, uint8_t flags) { return FormatHex(buffer, value, flags, 8); }

bool ParseNumber(uint64_t& result, const char* text, unsigned base) { return ParseNumberT(result, text, base); }
bool ParseNumberW(uint64_t& result, const char16_t* text, unsigned base) { return ParseNumberT(result, text, base); }

}  // namespace Common
