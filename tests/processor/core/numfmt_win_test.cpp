// The locale number format against the system's own number formatting: the
// expected texts come from GetNumberFormatW with a record the test builds
// from GetLocaleInfoW, never from the formatter under test.
#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <string>

#include "processor/number_format.h"
#include "processor/variant.h"

using namespace Processor;

// Compares NumberFormatWin with Windows itself under the user's default locale. SystemText builds
// a NUMBERFMTW record from locale queries and asks GetNumberFormatW for the expected text, while
// Ours runs the formatter on a Variant. Two further tests parse formatted text back and check
// fixed texts when a locale is pinned. The pinned name is set before the tests run and only
// selects literals; it does not change the locale.
extern std::string g_pinnedLocale;

namespace {

std::wstring LocaleText(LCTYPE type) {
    wchar_t buffer[100] = {};
    GetLocaleInfoW(LOCALE_USER_DEFAULT, type, buffer, 100);
    return buffer;
}

DWORD LocaleNumber(LCTYPE type) {
    DWORD value = 0;
    // With LOCALE_RETURN_NUMBER the value is written as a binary DWORD instead of text, so the
    // variable itself is the buffer. Its size is still counted in characters: 4 bytes / 2 = 2.
    GetLocaleInfoW(LOCALE_USER_DEFAULT, type | LOCALE_RETURN_NUMBER, reinterpret_cast<LPWSTR>(&value),
                   sizeof value / sizeof(wchar_t));
    return value;
}

// The system's text for `digits` with `numDigits` fraction digits.
std::u16string SystemText(const wchar_t* digits, UINT numDigits) {
    std::wstring decimal = LocaleText(LOCALE_SDECIMAL);
    std::wstring thousand = LocaleText(LOCALE_STHOUSAND);
    std::wstring grouping = LocaleText(LOCALE_SGROUPING);
    NUMBERFMTW f;
    f.NumDigits = numDigits;
    f.LeadingZero = LocaleNumber(LOCALE_ILZERO);
    // The record wants grouping as a number, not the locale's text: "3;2;0" becomes 32, three
    // digits and then pairs, and "3;0" falls through to 3.
    f.Grouping = grouping == L"3;2;0" ? 32 : grouping == L"2" ? 2 : 3;
    // The record holds bare pointers into these local strings, so they must outlive the call
    // below.
    f.lpDecimalSep = &decimal[0];
    f.lpThousandSep = &thousand[0];
    f.NegativeOrder = LocaleNumber(LOCALE_INEGNUMBER);
    wchar_t out[200] = {};
    if (!GetNumberFormatW(GetUserDefaultLangID(), 0, digits, &f, out, 200)) return u"<failed>";
    return std::u16string(reinterpret_cast<const char16_t*>(out));
}

std::u16string Ours(const Variant& v, int32_t fraction = -1) {
    NumberFormatWin f;
    f.SetFractionDigits(fraction);
    String out;
    f.Format(out, v, 0);
    return out.ToU16();
}

}  // namespace

TEST(NumberFormatWinSystemTest, FormatMatchesTheSystem) {
    UINT digits = LocaleNumber(LOCALE_IDIGITS);
    EXPECT_EQ(Ours(Variant(1234.5)), SystemText(L"1234.5", digits));
    EXPECT_EQ(Ours(Variant(-9876543.21)), SystemText(L"-9876543.21", digits));
    EXPECT_EQ(Ours(Variant(0.5)), SystemText(L"0.5", digits));
    // A whole double shows no fraction digits even where the locale asks for some, hence the fixed
    // 0.
    EXPECT_EQ(Ours(Variant(2.0)), SystemText(L"2", 0));
    EXPECT_EQ(Ours(Variant(1234.5678), 3), SystemText(L"1234.5678", 3));
    EXPECT_EQ(Ours(Variant(int32_t(-1234567))), SystemText(L"-1234567", 0));
    EXPECT_EQ(Ours(Variant(uint32_t(4000000000u))), SystemText(L"4000000000", 0));
    // This is -(2^53 + 1), which a double cannot hold, so a detour through double would change the
    // last digit.
    EXPECT_EQ(Ours(Variant(int64_t(-9007199254740993))), SystemText(L"-9007199254740993", 0));
    EXPECT_EQ(Ours(Variant(uint64_t(18446744073709551615ull))), SystemText(L"18446744073709551615", 0));
    EXPECT_EQ(Ours(Variant(std::nan(""))), u"");
}

TEST(NumberFormatWinSystemTest, ParseReadsWhatFormatWrote) {
    NumberFormatWin f;
    // The fractions are exact in binary and need at most two decimals, so the exact comparison
    // below holds with two locale digits.
    const double values[] = {1234.5, -1234567.0, 0.25, 42.0};
    for (double v : values) {
        String text;
        ASSERT_GT(f.Format(text, Variant(v), 0), 0);
        int32_t consumed = 0;
        EXPECT_EQ(f.Parse(text, &consumed), v) << std::string(text.length(), '?');
        EXPECT_EQ(consumed, text.length());
    }
}

TEST(NumberFormatWinSystemTest, PinnedLocaleTexts) {
    if (g_pinnedLocale.empty()) GTEST_SKIP() << "no locale pinned: run_locale.sh runs it with one";
    if (g_pinnedLocale.rfind("de_DE", 0) == 0) {
        EXPECT_EQ(Ours(Variant(1234.5)), u"1.234,50");
        EXPECT_EQ(Ours(Variant(int32_t(-1234567))), u"-1.234.567");
    } else if (g_pinnedLocale.rfind("en_US", 0) == 0) {
        EXPECT_EQ(Ours(Variant(1234.5)), u"1,234.50");
        EXPECT_EQ(Ours(Variant(int32_t(-1234567))), u"-1,234,567");
    }
}
