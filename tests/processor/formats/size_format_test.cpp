// The size format: unit and decimal choice, the size text and parsing.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "processor/number_format.h"
#include "processor/size_format.h"
#include "processor/variant.h"
#include "support/catalog_fixture.h"

using Processor::SizeFormatImpl;
using Processor::String;
using Processor::Variant;

namespace {

// Checks the size format from its parts upward: first the unit and the number of decimals, then
// the whole text, then parsing. Units are numbered 0 to 4 from bytes to TB, and 5 stands for an
// automatic choice. Expected texts are put together from the user's number format and the
// catalog's unit names, so they hold under other locales; literal texts are compared only outside
// Windows.
constexpr double KB = 1024.0, MB = KB * 1024, GB = MB * 1024, TB = GB * 1024;

std::string SizeUtf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// The number part as the user's number format writes it with d decimals.
String Number(double v, int32_t d) {
    std::unique_ptr<Processor::NumberFormat> f(Processor::NewNumberFormat(0));
    f->SetFractionDigits(d);
    String out;
    f->Format(out, Variant(v), 0);
    return out;
}

class SizeFormatTest : public ::testing::Test {
protected:
    void SetUp() override { Testing::EnsureProductCatalog(); }
    // A test gets a fixture object of its own, so the format object is not shared between tests.
    SizeFormatImpl format;
};

}  // namespace

TEST_F(SizeFormatTest, UnitNamesComeFromTheCatalog) {
    const char16_t* names[] = {u" bytes", u" KB", u" MB", u" GB", u" TB"};
    for (int u = 0; u < 5; ++u) EXPECT_EQ(Processor::SizeUnitName(u), String(names[u]));
}

TEST_F(SizeFormatTest, ChooseUnit) {
    // A unit is kept up to 999 of it: 999 * 1024 = 1022976 is still KB and one byte more is MB.
    // The lowest unit is a floor, so 10 bytes with floor 2 are shown in MB, and above TB there is
    // nothing to move to.
    struct Row {
        double size;
        int32_t lowest, unit;
    } rows[] = {
        {0, 0, 0},           {999, 0, 0},     {1000, 0, 1},    {1022976, 0, 1},
        {1022977, 0, 2},     {999 * MB, 0, 2}, {999 * MB + 1, 0, 3}, {999 * GB + 1, 0, 4},
        {2 * TB, 0, 4},      {1e30, 0, 4},    {10, 2, 2},      {5 * MB, 1, 2},
    };
    for (const Row& r : rows) EXPECT_EQ(format.ChooseUnit(r.size, r.lowest), r.unit) << r.size;
}

TEST_F(SizeFormatTest, ChooseDecimals) {
    // The decimals follow the value in its unit: three below 10, two below 100, one below 1000 and
    // none from there on. 150 MB has one. The maximum is a cap, which turns the three of 9.99 into
    // one.
    struct Row {
        double size;
        int32_t unit, maximum, decimals;
    } rows[] = {
        {999.9, 0, 1000, 1}, {1000, 0, 1000, 0}, {9.99, 0, 1000, 3}, {10, 0, 1000, 2},
        {100, 0, 1000, 1},   {9.99, 0, 1, 1},    {1000, 5, 1000, 3},  // 1000 bytes: 0.977 KB
        {1536, 5, 1000, 3},  {150 * MB, 2, 1000, 1}, {5000 * MB, 2, 1000, 0},
    };
    for (const Row& r : rows)
        EXPECT_EQ(format.ChooseDecimals(r.size, r.unit, r.maximum), r.decimals) << r.size;
}

TEST_F(SizeFormatTest, FormatAutomatic) {
    struct Row {
        double size;
        int32_t unit, decimals;
        double shown;
        int32_t shownDecimals, shownUnit;
    } rows[] = {
        {1536, 5, -1, 1.5, 3, 1},
        {999, 5, -1, 999, 1, 0},
        {1000, 5, -1, 0.9765625, 3, 1},
        {1048576, 1, -1, 1024, 0, 1},
        {1048576, 5, -1, 1, 3, 2},
        {3.5 * TB, 5, -1, 3.5, 3, 4},
        {123456789, 2, 2, 123456789 / MB, 2, 2},
    };
    for (const Row& r : rows) {
        // The old content shows that the output is replaced and not appended to, and the result is
        // the length of the new text.
        String out(u"old");
        int32_t n = format.Format(out, r.size, r.unit, r.decimals);
        String expected = Number(r.shown, r.shownDecimals) + Processor::SizeUnitName(r.shownUnit);
        EXPECT_EQ(SizeUtf8(out), SizeUtf8(expected)) << r.size;
        EXPECT_EQ(n, out.length());
    }
#ifndef _WIN32
    // The emulated US-English locale: the texts themselves.
    String out;
    format.Format(out, 1536, 5, -1);
    EXPECT_EQ(SizeUtf8(out), "1.500 KB");
    format.Format(out, 1000, 5, -1);
    EXPECT_EQ(SizeUtf8(out), "0.977 KB");
    format.Format(out, 1048576, 1, -1);
    EXPECT_EQ(SizeUtf8(out), "1,024 KB");
#endif
}

TEST_F(SizeFormatTest, FormatToBuffer) {
    // ICU's extract: the whole text or nothing, terminated when there is room.
    String full;
    format.Format(full, 1536, 5, -1);
    // The capacity passed is 3, so the fourth unit is a guard. The full length is still returned,
    // which tells the caller how much room to provide.
    char16_t small[4] = {u'x', u'x', u'x', u'x'};
    EXPECT_EQ(format.FormatToBuffer(small, 3, 1536, 5, -1), full.length());
    EXPECT_EQ(std::u16string(small, 4), u"xxxx");
    char16_t room[32];
    EXPECT_EQ(format.FormatToBuffer(room, 32, 1536, 5, -1), full.length());
    EXPECT_EQ(std::u16string(room), std::u16string(full.getBuffer(), size_t(full.length())));
}

TEST_F(SizeFormatTest, HugeSizesDoNotOverrunTheNumberBuffer) {
    // 1e300 bytes are about 9e287 TB: far beyond the fixed-point buffer of
    // the number format, which refuses them.
    String out;
    EXPECT_EQ(format.Format(out, 1e300, 5, -1), 0);
    EXPECT_TRUE(out.isEmpty());
    EXPECT_EQ(format.Format(out, 1e99 * TB, 4, 0), 0);
    // 1e70 TB has 71 digits and fits, while 1e99 TB above is refused with 0 and an empty text.
    EXPECT_GT(format.Format(out, 1e70 * TB, 4, 0), 70);
}

TEST_F(SizeFormatTest, Parse) {
    // The count covers what was used: "3 mb" is 4 units and the rest is ignored. In "12 XB" the
    // name is unknown, so the default unit 1 gives 12 * 1024 and just the two digits count. For "0
    // GB" the count stops after the zero.
    struct Row {
        const char16_t* text;
        int32_t defaultUnit;
        double value;
        int32_t consumed;
    } rows[] = {
        {u"1.5 KB", 5, 1536, 6},
        {u"1.5KB", 5, 1536, 5},
        {u"2 tb", 5, 2 * TB, 4},
        {u"3 mb and more", 5, 3 * MB, 4},
        {u"7 Bytes", 5, 7, 7},
        {u"12", 5, 0, -1},        // automatic unit with no name: 0, count not written
        {u"12", 0, 12, 2},
        {u"12 XB", 1, 12 * KB, 2},
        {u"abc", 0, 0, 0},
        {u"0 GB", 0, 0, 1},
    };
    for (const Row& r : rows) {
        // -1 cannot be a real count, so it reveals a call that left the count unwritten.
        int32_t consumed = -1;
        double v = format.Parse(String(r.text), &consumed, r.defaultUnit);
        EXPECT_DOUBLE_EQ(v, r.value) << SizeUtf8(String(r.text));
        EXPECT_EQ(consumed, r.consumed) << SizeUtf8(String(r.text));
    }
    // The count is optional: a null pointer is accepted.
    EXPECT_DOUBLE_EQ(format.Parse(String(u"4 GB"), nullptr, 5), 4 * GB);
}
