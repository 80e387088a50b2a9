/*
 * Checks the text and number conversions: parsing, decimal and hex formatting, UTF-8, byte
 * widening, case mapping and code pages. Most cases are tables of input and expected output, and
 * several fill the output with junk first so that stray or missing writes show. Where another
 * codec is at hand it serves as the oracle: text.h for UTF-8, the system for code pages on
 * Windows, and Python elsewhere. The code page cases therefore differ by platform.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/convert.h"
#include "common/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdio>
#include <vector>
#endif

namespace {

using Common::ParseNumber;
using Common::ParseNumberW;

struct ParseCase {
    const char* text;
    unsigned base;
    bool ok;
    uint64_t value;   // checked only when ok
};

// Base 10 also detects hex, by a 0x prefix or an h suffix but not both, so "0x2A" and "2Ah" give
// 42 while "0x2Ah" is refused. Other bases take bare digits only: in base 16 "ff" is 255, but
// "ffh" and "0x10" fail. Blanks may surround the number but not split it. Bases run from 2 to 36.
// The largest value is 2^64 - 1, and one more must be refused, not wrapped.
const ParseCase kParseCases[] = {
    {"42", 10, true, 42},
    {"0x2A", 10, true, 42},
    {"0X2a", 10, true, 42},
    {"2Ah", 10, true, 42},
    {"2aH", 10, true, 42},
    {"  42  ", 10, true, 42},
    {"  0x2A ", 10, true, 42},
    {" 2Ah  ", 10, true, 42},
    {"00x5", 10, true, 5},
    {"ffh", 10, true, 255},
    {"0", 10, true, 0},
    {"18446744073709551615", 10, true, 0xFFFFFFFFFFFFFFFFull},
    {"0xFFFFFFFFFFFFFFFF", 10, true, 0xFFFFFFFFFFFFFFFFull},
    {"FFFFFFFFFFFFFFFFh", 10, true, 0xFFFFFFFFFFFFFFFFull},
    {"002A", 16, true, 42},
    {"ff", 16, true, 255},
    {"101", 2, true, 5},
    {"zz", 36, true, 1295},
    {"ZZ", 36, true, 1295},
    // refused
    {"ffh", 16, false, 0},
    {"0x10", 16, false, 0},
    {"102", 2, false, 0},
    {"0x", 10, false, 0},
    {"x2A", 10, false, 0},
    {"1x2", 10, false, 0},
    {"0x0x5", 10, false, 0},
    {"0x2Ah", 10, false, 0},
    {"2A H", 10, false, 0},
    {"4 2", 10, false, 0},
    {"2A", 10, false, 0},        // a letter in decimal
    {"18446744073709551616", 10, false, 0},
    {"0x10000000000000000", 10, false, 0},
    {"99999999999999999999", 10, false, 0},
    {"-1", 10, false, 0},
    {"+1", 10, false, 0},
    {"1.5", 10, false, 0},
    {"1:", 10, false, 0},
    {"1[", 36, false, 0},
    {"1{", 36, false, 0},
    {"\xC3\xA9", 10, false, 0},
    {"h", 10, false, 0},
    {"", 10, false, 0},
    {"   ", 10, false, 0},
    {"12h3", 10, false, 0},
    {"5", 1, false, 0},
    {"5", 37, false, 0},
};

TEST(ParseNumber, NarrowTable) {
    for (const ParseCase& c : kParseCases) {
        uint64_t v = 12345;
        EXPECT_EQ(ParseNumber(v, c.text, c.base), c.ok) << '"' << c.text << "\" base " << c.base;
        // After a refusal the value is not compared, because the parser may leave a partial result
        // in it.
        if (c.ok) EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(ParseNumber, WideTableMatchesNarrow) {
    for (const ParseCase& c : kParseCases) {
        // Widening goes byte by byte, not through UTF-8, so the two bytes C3 A9 become two units
        // and the wide parser sees the same sequence as the narrow one.
        const std::u16string wide = Common::WideFromNarrow(c.text);
        uint64_t v = 12345;
        EXPECT_EQ(ParseNumberW(v, wide.c_str(), c.base), c.ok) << '"' << c.text << '"';
        if (c.ok) EXPECT_EQ(v, c.value) << c.text;
    }
    // Units above the byte range are no digits.
    uint64_t v;
    // Arabic-Indic and fullwidth one are digits in Unicode, but the parser knows only the ASCII
    // ones.
    EXPECT_FALSE(ParseNumberW(v, u"1\u0661", 10));
    EXPECT_FALSE(ParseNumberW(v, u"\uFF11", 10));
}

TEST(ParseNumber, NullTextAndPartialValue) {
    uint64_t v = 7;
    EXPECT_FALSE(ParseNumber(v, nullptr, 10));
    EXPECT_FALSE(ParseNumberW(v, nullptr, 10));
    // The value read so far stays when the parse stops.
    EXPECT_FALSE(ParseNumber(v, "12x", 10));
    // 1 and 2 are taken in before the x stops the parse, so 12 remains. Callers must test the
    // return value and not rely on the number being unchanged.
    EXPECT_EQ(v, 12u);
}

TEST(ParseNumber, StopsAtTheTerminator) {
    // Bytes after the NUL are never looked at.
    const char text[] = {'4', '2', 0, 'x', 'y'};
    uint64_t v = 0;
    EXPECT_TRUE(ParseNumber(v, text, 10));
    EXPECT_EQ(v, 42u);
}

// ---- number formatting ---------------------------------------------------

TEST(FormatNumber, DecimalTable) {
    // As the cases show, flag 0x04 adds the NUL, 0x01 right-aligns the number in a field of
    // blanks, and 0x02 puts it at the field's start. The field has 10 places, the length of
    // 4294967295.
    struct Case { uint32_t value; uint8_t flags; const char* text; };
    const Case cases[] = {
        {0, 0x04, "0"},
        {42, 0x04, "42"},
        {42, 0x05, "        42"},
        {4294967295u, 0x04, "4294967295"},
        {1000000000u, 0x04, "1000000000"},
        {7, 0x06, "7"},          // blank field, then digits from the start, NUL behind
        {100, 0x04, "100"},
    };
    for (const Case& c : cases) {
        char buffer[16];
        // The filler makes a missing terminator visible: the text would run on into '#'.
        std::memset(buffer, '#', sizeof buffer);
        const size_t n = Common::FormatDecimal32(buffer, c.value, c.flags);
        EXPECT_STREQ(buffer, c.text) << c.value;
        // The returned length counts the padding but not the NUL: 42 with flags 0x05 gives 8
        // blanks and 2 digits, so 10.
        EXPECT_EQ(n, std::strlen(c.text));
    }
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    Common::FormatDecimal32(buffer, 7, 0x02);
    // The eleventh character is still the filler, which proves that nothing was written behind the
    // field.
    EXPECT_EQ(std::string(buffer, 11), "7         #");   // field of 10, no NUL
}

TEST(FormatNumber, WideDecimal) {
    char16_t buffer[32];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    Common::FormatDecimal16W(buffer, 7, 0x02);
    // The 16-bit form has a field of 5, enough for 65535: one digit, four blanks, then the
    // untouched filler.
    EXPECT_EQ(std::u16string(buffer, 6), u"7    #");
    Common::FormatDecimal16W(buffer, 65535, 0x04);
    EXPECT_EQ(std::u16string(buffer), u"65535");
    Common::FormatDecimal16W(buffer, 9, 0x05);
    EXPECT_EQ(std::u16string(buffer), u"    9");
    Common::FormatDecimal64W(buffer, 0xFFFFFFFFFFFFFFFFull, 0x04);
    EXPECT_EQ(std::u16string(buffer), u"18446744073709551615");
    // 10^19 is the largest power of ten that fits in 64 bits and lies beyond the signed range, so
    // it tests the topmost of the 20 digits.
    Common::FormatDecimal64W(buffer, 10000000000000000000ull, 0x04);
    EXPECT_EQ(std::u16string(buffer), u"10000000000000000000");
    Common::FormatDecimal64W(buffer, 0, 0x04);
    EXPECT_EQ(std::u16string(buffer), u"0");
}

TEST(FormatNumber, HexTable) {
    // Flag 0x20 adds the prefix, 0x40 the suffix, and 0x10 makes these marks upper case; the
    // digits are upper case either way. Digits are zero-filled to the width, and higher bits are
    // dropped: 0x12345 in 16 bits is "2345". A suffix without a prefix brings one more leading
    // zero, so 0x1F with 0x44 is nine digits and an h.
    struct Case { int width; uint32_t value; uint8_t flags; const char* text; };
    const Case cases[] = {
        {32, 0x1F, 0x24, "0x0000001F"},
        {32, 0x1F, 0x54, "00000001FH"},
        {32, 0x1F, 0x44, "00000001Fh"},
        {32, 0x1F, 0x34, "0X0000001F"},
        {32, 0xABCDEF12, 0x64, "0xABCDEF12h"},
        {32, 0xABCDEF12, 0x74, "0XABCDEF12H"},
        {16, 0x12345, 0x04, "2345"},
        {8, 0x1FF, 0x04, "FF"},
        {8, 0x0A, 0x24, "0x0A"},
    };
    for (const Case& c : cases) {
        char buffer[16];
        char16_t wide[16];
        std::memset(buffer, '#', sizeof buffer);
        switch (c.width) {
        case 8: Common::FormatHex8(buffer, c.value, c.flags); Common::FormatHex8W(wide, c.value, c.flags); break;
        case 16: Common::FormatHex16(buffer, c.value, c.flags); Common::FormatHex16W(wide, c.value, c.flags); break;
        default: Common::FormatHex32(buffer, c.value, c.flags); Common::FormatHex32W(wide, c.value, c.flags); break;
        }
        EXPECT_STREQ(buffer, c.text);
        EXPECT_EQ(std::u16string(wide), Common::WideFromNarrow(c.text));
        // Round trip through the parser (the automatic base reads either mark).
        uint64_t back = 0;
        // Unmarked output is left out, since base 10 would take "2345" for a decimal number and
        // refuse "FF". With both marks the parser must refuse the text.
        if (c.flags & 0x60) {
            const bool both = (c.flags & 0x60) == 0x60;
            EXPECT_EQ(ParseNumber(back, buffer, 10), !both) << buffer;
        }
    }
    char buffer[4];
    std::memset(buffer, '#', sizeof buffer);
    Common::FormatHex8(buffer, 0xAB, 0);
    // Without flag 0x04 just the two digits are written, and the third byte keeps its filler.
    EXPECT_EQ(std::string(buffer, 3), "AB#");
}

// ---- UTF-8 -----------------------------------------------------------------

TEST(Utf8, DecodeTable) {
    // Each byte that cannot be decoded gives one '?', and decoding resumes at the next byte, so C3
    // 41 becomes "?A". A valid form such as E2 82 AC gives 0x2000 + 0x80 + 0x2C = U+20AC. Overlong
    // forms are refused: E0 9F BF would be U+07FF, which fits in two bytes, while E0 A0 80 is
    // U+0800, the first that needs three. Four-byte forms are refused as a whole.
    struct Case { std::string bytes; std::u16string text; bool ok; };
    const Case cases[] = {
        {"abc", u"abc", true},
        {"\xC3\xA9", u"\u00E9", true},
        {"\xE2\x82\xAC", u"\u20AC", true},
        {"\xEF\xBF\xBF", u"\uFFFF", true},
        {"\xE0\xA0\x80", u"\u0800", true},
        {std::string("\xED\xA0\x80", 3), std::u16string(1, char16_t(0xD800)), true},   // surrogate decoded as is
        {"\xC0\x80", u"??", false},
        {"\xC1\xBF", u"??", false},
        {"\xE0\x80\x80", u"???", false},
        {"\xE0\x9F\xBF", u"???", false},
        {"\xF0\x9F\x98\x80", u"????", false},
        {"\x80", u"?", false},
        {"a\xBF" "b", u"a?b", false},
        {"\xC3", u"?", false},                    // cut off at the end
        {"\xE2\x82", u"??", false},
        {"\xC3\x41", u"?A", false},               // missing continuation
        {"\xE2\x82\x41", u"??A", false},
        {"\xFF", u"?", false},
    };
    for (const Case& c : cases) {
        // The old content must be replaced, also when the result is false.
        std::u16string out = u"junk";
        EXPECT_EQ(Common::Utf8ToUtf16(out, c.bytes.data(), c.bytes.size()), c.ok) << c.bytes;
        EXPECT_EQ(out, c.text) << c.bytes;
    }
}

TEST(Utf8, CountAndTerminatorBoundTheInput) {
    std::u16string out;
    // A two-byte form cut off by the count.
    EXPECT_FALSE(Common::Utf8ToUtf16(out, "\xC3\xA9", 1));
    EXPECT_EQ(out, u"?");
    // The NUL ends the input even when the count is larger.
    const char text[] = "ab\0cd";
    // sizeof is 6 here and takes in both NULs, yet the input ends at the first.
    EXPECT_TRUE(Common::Utf8ToUtf16(out, text, sizeof text));
    EXPECT_EQ(out, u"ab");
    // A NUL inside a sequence is not a continuation byte.
    EXPECT_FALSE(Common::Utf8ToUtf16(out, "\xC3\0\x80", 3));
    EXPECT_EQ(out, u"?");
}

TEST(Utf8, EncodeTable) {
    std::string out;
    EXPECT_TRUE(Common::Utf16ToUtf8(out, u"\u20AC", 1));
    EXPECT_EQ(out, "\xE2\x82\xAC");
    // The count is only an upper limit: the text has two units, and its NUL stops the encoder
    // before the count of 5 is reached.
    EXPECT_TRUE(Common::Utf16ToUtf8(out, u"A\u00E9", 5));
    EXPECT_EQ(out, "A\xC3\xA9");
    // U+1F600 as a surrogate pair: each half on its own.
    EXPECT_TRUE(Common::Utf16ToUtf8(out, u"\U0001F600", 2));
    // D83D becomes ED A0 BD and DE00 becomes ED B8 80. Standard UTF-8 would be the four bytes F0
    // 9F 98 80, a form that the decoder above refuses.
    EXPECT_EQ(out, "\xED\xA0\xBD\xED\xB8\x80");
    EXPECT_TRUE(Common::Utf16ToUtf8(out, u"abc", 2));
    EXPECT_EQ(out, "ab");
}

TEST(Utf8, BmpAgreesWithTheStandardCodec) {
    // Outside the surrogate range both codecs follow the standard; the
    // standard one (text.h) is the oracle.
    for (uint32_t cp = 1; cp <= 0xFFFF; ++cp) {
        // Standard UTF-8 has no form for a lone surrogate, so the oracle cannot judge these.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const std::u16string unit(1, char16_t(cp));
        std::string bytes;
        Common::Utf16ToUtf8(bytes, unit.data(), 1);
        ASSERT_EQ(bytes, Common::Utf16ToUtf8(unit)) << cp;
        std::u16string back;
        ASSERT_TRUE(Common::Utf8ToUtf16(back, bytes.data(), bytes.size())) << cp;
        ASSERT_EQ(back, unit) << cp;
    }
}

TEST(Widening, BytesBecomeUnits) {
    // Bytes from 0x80 up must widen as unsigned: E9 becomes 00E9, not FFE9, even where char is
    // signed.
    EXPECT_EQ(Common::WideFromNarrow("A\xE9\xFF"), (std::u16string{u'A', char16_t(0xE9), char16_t(0xFF)}));
    // With an explicit count, an embedded NUL is kept, unlike in the UTF-8 functions.
    EXPECT_EQ(Common::WideFromNarrow("ab\0c", 4), (std::u16string{u'a', u'b', 0, u'c'}));
    // Narrowing keeps the low byte only, so U+0141 turns into 0x41, the letter A.
    EXPECT_EQ(Common::NarrowFromWide(u"A\u00E9\u0141"), "A\xE9\x41");
    EXPECT_EQ(Common::WideFromNarrow(nullptr), u"");
}

TEST(CaseMapping, KeepsLengthAndMapsLetters) {
    // Both accented letters have a counterpart of one unit, E9 with C9 and 0101 with 0100. The
    // digit and the hyphen have no case and must stay.
    std::u16string s = u"abc\u00E9\u0101z1-";
    EXPECT_TRUE(Common::ToUpperCase(s));
    EXPECT_EQ(s, u"ABC\u00C9\u0100Z1-");
    EXPECT_TRUE(Common::ToLowerCase(s));
    EXPECT_EQ(s, u"abc\u00E9\u0101z1-");
    std::u16string empty;
    EXPECT_TRUE(Common::ToUpperCase(empty));
    EXPECT_TRUE(empty.empty());
}

#ifdef _WIN32
// ---- code pages, against the system's own conversion -------------------------

std::u16string SystemDecode(UINT cp, const std::string& bytes) {
    wchar_t out[512];
    const int n = MultiByteToWideChar(cp, 0, bytes.data(), int(bytes.size()), out, 512);
    return std::u16string(reinterpret_cast<const char16_t*>(out), size_t(n > 0 ? n : 0));
}

TEST(CodePages, OemAndAnsiMatchTheSystem) {
    std::string all;
    // Zero is left out because a NUL ends the input of these conversions.
    for (int b = 1; b < 256; ++b) all.push_back(char(b));
    std::u16string oem;
    ASSERT_TRUE(Common::OemToWString(oem, all.data(), all.size()));
    EXPECT_EQ(oem, SystemDecode(CP_OEMCP, all));
    std::u16string ansi;
    ASSERT_TRUE(Common::MultiByteToWString(CP_ACP, ansi, all.data(), all.size()));
    EXPECT_EQ(ansi, SystemDecode(CP_ACP, all));

    // Back to OEM gives the original bytes for every character that the code
    // page maps one to one.
    std::string back;
    ASSERT_TRUE(Common::WideToOem(back, oem.c_str(), oem.size()));
    char expected[1024];
    const int n = WideCharToMultiByte(CP_OEMCP, 0, reinterpret_cast<const wchar_t*>(oem.c_str()), int(oem.size()),
                                      expected, sizeof expected, nullptr, nullptr);
    // Compared with the system's encoder and not with `all`, so characters without a way back
    // follow the system's choice.
    EXPECT_EQ(back, std::string(expected, size_t(n)));
}

TEST(CodePages, LimitsAndEmptyInput) {
    std::string out = "junk";
    EXPECT_TRUE(Common::WideToOem(out, u"ABCDEF", 3));
    EXPECT_EQ(out, "ABC");
    EXPECT_TRUE(Common::WideToOem(out, u"AB\0CD", 10));
    EXPECT_EQ(out, "AB");
    EXPECT_TRUE(Common::WideToOem(out, u"", 10));
    EXPECT_EQ(out, "");
    std::u16string wide = u"junk";
    // A count of zero still succeeds and clears the old content.
    EXPECT_TRUE(Common::MultiByteToWString(CP_ACP, wide, "x", 0));
    EXPECT_EQ(wide, u"");
    EXPECT_TRUE(Common::OemToWString(wide, "AB\0CD", 5));
    EXPECT_EQ(wide, u"AB");
    // An unknown code page fails and leaves the string as it was.
    wide = u"keep";
    // Unlike the UTF-8 decoder, which overwrites its output on failure too, this must not touch
    // the string.
    EXPECT_FALSE(Common::MultiByteToWString(12345, wide, "abc", 3));
    EXPECT_EQ(wide, u"keep");
}
#endif

#ifndef _WIN32
// ---- code pages natively, against Python's codecs -----------------------------------

// The unit of every byte 1..255 of `codec` as Python decodes it (0 where the
// codec has no character).
std::vector<char16_t> PythonTable(const char* codec) {
    // Printing 0 for an undefined byte keeps one line per byte, so byte b is found at index b - 1.
    const std::string cmd = std::string("python3 -c \"import sys\nfor b in range(1,256):\n  try: print(ord(bytes([b]).decode('") +
                            codec + "')))\n  except Exception: print(0)\"";
    std::vector<char16_t> table;
    FILE* p = popen(cmd.c_str(), "r");
    // If the command cannot be run, the table stays empty, and the size checks in the caller
    // report it.
    if (!p) return table;
    unsigned v;
    while (std::fscanf(p, "%u", &v) == 1) table.push_back(char16_t(v));
    pclose(p);
    return table;
}

TEST(CodePages, NativeTablesMatchPython) {
    const auto oem = PythonTable("cp437");
    const auto ansi = PythonTable("cp1252");
    // Asserted, not just expected, because the loop indexes both tables up to 254.
    ASSERT_EQ(oem.size(), 255u);
    ASSERT_EQ(ansi.size(), 255u);
    for (int b = 1; b < 256; ++b) {
        const char byte = char(b);
        std::u16string got;
        // A single char has no NUL behind it, so the count of 1 is what bounds the read.
        ASSERT_TRUE(Common::OemToWString(got, &byte, 1)) << b;
        EXPECT_EQ(got, std::u16string(1, oem[b - 1])) << "cp437 byte " << b;
        std::string back;
        ASSERT_TRUE(Common::WideToOem(back, got.c_str(), 1));
        EXPECT_EQ(back, std::string(1, byte)) << "cp437 byte " << b;
        ASSERT_TRUE(Common::MultiByteToWString(Common::kCodePageAnsi, got, &byte, 1)) << b;
        // Bytes that the code page leaves undefined keep their value.
        EXPECT_EQ(got, std::u16string(1, ansi[b - 1] ? ansi[b - 1] : char16_t(b))) << "cp1252 byte " << b;
    }
}

TEST(CodePages, NativeLimitsAndUnmappable) {
    std::string out = "junk";
    EXPECT_TRUE(Common::WideToOem(out, u"ABCDEF", 3));
    EXPECT_EQ(out, "ABC");
    EXPECT_TRUE(Common::WideToOem(out, u"", 3));
    EXPECT_EQ(out, "");
    // A character without a counterpart becomes '?', and the call still reports success.
    EXPECT_TRUE(Common::WideToOem(out, u"a\u20ACb", 10));   // no euro sign in code page 437
    EXPECT_EQ(out, "a?b");
    std::u16string wide;
    EXPECT_TRUE(Common::OemToWString(wide, "AB\0CD", 5));
    EXPECT_EQ(wide, u"AB");
    wide = u"keep";
    EXPECT_FALSE(Common::MultiByteToWString(99999, wide, "abc", 3));
    EXPECT_EQ(wide, u"keep");
}
#endif

}  // namespace
