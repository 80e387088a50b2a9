// Plain digits in radix 16 or 10; the number-format factory; number text
// helpers.
#include <atomic>
#include <cmath>
#include <limits>

#include "processor/number_format.h"
#include "processor/variant.h"

namespace Processor {

// Turns integer variants into unsigned hexadecimal or decimal digits, reads such text back, and
// holds the number-format factory, a replaceable restart hook and free parsing helpers. Format
// hands the digit work to FormatDigits and copies the result into the string. Parse takes the
// longest numeric start of a text, whereas ParseNumberW demands that the whole text be a number.
// ParseInt32Text narrows ParseNumberW's result, and ParseDecimalText builds on both. The restart
// function is the one piece of shared mutable state, kept in an atomic.
int32_t NumberFormatHEX::FormatDigits(char16_t* buffer, int32_t capacity, const Variant& value,
                                      int32_t minimumDigits) {
    uint64_t v;
    switch (value.GetType()) {
    case Variant::TLong:
    case Variant::TULong:
        v = value.ValueWord();
        break;
    case Variant::TLong64:
    case Variant::TULong64:
        // Joins the low and high halves as an unsigned number, so no minus sign is ever written: a
        // 64-bit -1 gives FFFFFFFFFFFFFFFF in radix 16.
        v = uint64_t(value.ValueWord()) | (uint64_t(value.AuxWord()) << 32);
        break;
    default:
        return 0;
    }
    if (!buffer || capacity <= 0) return 0;
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    uint64_t radix = uint64_t(radix_ == 16 ? 16 : 10);
    int32_t at = capacity;
    // Digits come out lowest first, so the buffer is filled from its end. Running the body once
    // before the test makes zero yield "0".
    do {
        buffer[--at] = kDigits[v % radix];
        v /= radix;
    } while (v != 0 && at > 0);
    while (capacity - at < minimumDigits && at > 0) buffer[--at] = u'0';
    int32_t count = capacity - at;
    // Moves the digits to the front without a terminating NUL; callers must use the returned
    // count. With a minimum of 4, 0x1F becomes "001F".
    for (int32_t i = 0; i < count; ++i) buffer[i] = buffer[at + i];
    return count;
}

int32_t NumberFormatHEX::Format(String& out, const Variant& value, int32_t minimumDigits) {
    // A 64-bit value needs at most 20 decimal digits; the rest is room for padding, which stops at
    // 33 units. An unsupported variant type gives length 0 and an empty string.
    char16_t buffer[33];
    int32_t n = FormatDigits(buffer, 33, value, minimumDigits);
    out.setTo(buffer, n);
    return n;
}

// Digits with an optional sign and, after a leading zero, an "x" that
// switches to radix 16.  A magnitude that does not fit the signed 64-bit
// result (with a minus sign: 2^63) fails the parse instead of wrapping.
double NumberFormatHEX::Parse(const String& text, int32_t* consumed) {
    uint64_t radix = uint64_t(radix_ == 16 ? 16 : 10);
    bool negative = false, signSeen = false, zeroSeen = false, digitSeen = false, xSeen = false;
    uint64_t acc = 0;
    int32_t n = text.length();
    int32_t i = 0;
    for (; i < n; ++i) {
        char16_t c = text.charAt(i);
        if (c < u'+' || c > u'z' || c == u'.' || c == u',' || c == u'/') break;
        if (c == u'+' || c == u'-') {
            // A sign counts only at the very start, so "5-3" stops at the minus with 5 and one
            // unit consumed.
            if (signSeen || zeroSeen || digitSeen) break;
            if (c == u'-') negative = true;
            signSeen = true;
            continue;
        }
        if (c == u'x' || c == u'X') {
            if (!zeroSeen || xSeen) break;
            radix = 16;
            xSeen = true;
            continue;
        }
        uint64_t d;
        if (c >= u'0' && c <= u'9') {
            d = uint64_t(c - u'0');
        } else if (c >= u'A' && c <= u'Z') {
            d = uint64_t(c - u'A' + 10);
        } else if (c >= u'a' && c <= u'z') {
            d = uint64_t(c - u'a' + 10);
        } else {
            break;
        }
        // The first leading zero is only noted, because an "x" may follow: "0x1F" gives 31 with
        // four units consumed.
        if (d == 0 && !digitSeen && !zeroSeen) {
            zeroSeen = true;
            continue;
        }
        if (d >= radix) break;
        const uint64_t limit = negative ? (uint64_t(1) << 63) : uint64_t(std::numeric_limits<int64_t>::max());
        // Tests before multiplying, so acc cannot wrap. In radix 10, acc 922337203685477580
        // followed by 8 passes with a minus sign and fails without one.
        if (acc > (limit - d) / radix) {
            if (consumed) *consumed = 0;
            return 0.0;
        }
        acc = acc * radix + d;
        digitSeen = true;
    }
    if (consumed) *consumed = i;
    // 2^63 has no positive int64_t form, so it is answered directly. Magnitudes above 2^53 may be
    // rounded by the double.
    if (negative) return acc == (uint64_t(1) << 63) ? -9223372036854775808.0 : -double(int64_t(acc));
    return double(int64_t(acc));
}

// ---- factory ---------------------------------------------------------------------------

NumberFormat* NewNumberFormat(uint32_t kind) {
    // The caller owns the returned object and must delete it.
    if (kind == 0) return new NumberFormatWin();
    if (kind == 1) return new NumberFormatHEX(16);
    return new NumberFormatHEX(10);
}

NumberFormat* NewNumberFormatICU(const String& pattern) { return new NumberFormatICU(pattern); }

namespace {
uint32_t NoReboot(bool) { return 120; }   // ERROR_CALL_NOT_IMPLEMENTED
std::atomic<uint32_t (*)(bool)> g_reboot{&NoReboot};
}  // namespace

// Null restores the default, so RequestReboot always has a function to call.
void SetRebootFunction(uint32_t (*reboot)(bool)) { g_reboot.store(reboot ? reboot : &NoReboot); }

bool RequestReboot(bool force) { return g_reboot.load()(force) == 0; }

// ---- number text helpers ---------------------------------------------------------------

std::u16string FormatDecimal64W(uint64_t value) {
    char16_t buffer[24];
    int at = 24;
    // The loop runs at least once, so zero gives "0"; the largest value takes 20 of the 24 units.
    do {
        buffer[--at] = char16_t(u'0' + value % 10);
        value /= 10;
    } while (value);
    return std::u16string(buffer + at, size_t(24 - at));
}

namespace {
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }
}  // namespace

// Writes `value` only on success, so a caller's earlier value survives a failed parse.
bool ParseNumberW(uint64_t& value, const char16_t* text, uint32_t radix) {
    if (!text) return false;
    size_t n = 0;
    while (text[n]) ++n;
    size_t end = n;
    while (end > 0 && IsBlank(text[end - 1])) --end;
    // Trailing blanks are already cut, so "1Fh " is read as 31, while a blank before the "h" fails
    // in the digit loop.
    if (radix == 10 && end > 0 && (text[end - 1] == u'h' || text[end - 1] == u'H')) {
        radix = 16;
        --end;
    }
    size_t i = 0;
    while (i < end && IsBlank(text[i])) ++i;
    if (i + 1 < end && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        radix = 16;
        i += 2;
    }
    uint64_t acc = 0;
    bool digits = false;
    for (; i < end; ++i) {
        char16_t c = text[i];
        uint32_t d;
        if (c >= u'0' && c <= u'9') {
            d = c - u'0';
        } else if (c >= u'a' && c <= u'z') {
            d = c - u'a' + 10;
        } else if (c >= u'A' && c <= u'Z') {
            d = c - u'A' + 10;
        } else {
            return false;   // a sign, a blank inside or any other unit
        }
        if (d >= radix) return false;
        // Rejects overflow beforehand: in radix 10, acc 1844674407370955161 accepts a final 5 but
        // not a 6.
        if (acc > (std::numeric_limits<uint64_t>::max() - d) / radix) return false;
        acc = acc * radix + d;
        digits = true;
    }
    // Catches empty or blank text and a bare "0x" or "h".
    if (!digits) return false;
    value = acc;
    return true;
}

bool ParseInt32Text(const char16_t* text, int32_t& value) {
    uint64_t v;
    // Signs are refused by ParseNumberW, so the result lies between 0 and 2147483647.
    if (!ParseNumberW(v, text, 10) || v > 2147483647u) return false;
    value = int32_t(v);
    return true;
}

bool ParseDecimalText(const char16_t* text, double& value) {
    if (!text) return false;
    std::u16string t(text);
    size_t dot = t.find(u'.');
    if (dot == std::u16string::npos) {
        uint64_t v;
        if (!ParseNumberW(v, t.c_str(), 10)) return false;
        value = double(int64_t(v));
        return true;
    }
    int32_t integer;
    // Digits are required before the dot: ".5" fails, whereas "5." gives 5.
    if (!ParseInt32Text(t.substr(0, dot).c_str(), integer)) return false;
    std::u16string fraction = t.substr(dot + 1);
    while (!fraction.empty() && fraction.back() == u'0') fraction.pop_back();
    if (fraction.empty()) {
        value = integer;
        return true;
    }
    int32_t f;
    if (!ParseInt32Text(fraction.c_str(), f)) return false;
    // The length of the fraction sets its scale, so leading zeros count: "1.05" gives 1 + 5 / 100.
    value = double(integer) + double(f) / std::pow(10.0, double(fraction.size()));
    return true;
}

}  // namespace Processor
