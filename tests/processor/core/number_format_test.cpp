// Number formats: hexadecimal and decimal digits, number text parsing, the
// locale format over table-driven locale values, the pattern format and the
// factory.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "processor/number_format.h"
#include "processor/variant.h"

using namespace Processor;

TEST(NumberFormatHexTest, Format) {
    // Negative integers are formatted as unsigned values of their own width: -1 gives 4294967295
    // from 32 bits and 18446744073709551615 from 64. A double or a text is not accepted and yields
    // an empty result with length 0.
    struct Case {
        int32_t radix;
        Variant value;
        int32_t minimum;
        std::u16string expected;
    } cases[] = {
        {16, Variant(uint32_t(255)), 4, u"00FF"},
        {16, Variant(int32_t(-1)), 0, u"FFFFFFFF"},
        {10, Variant(int32_t(-1)), 0, u"4294967295"},
        {10, Variant(uint64_t(0)), 0, u"0"},
        {16, Variant(uint64_t(0xFEDCBA9876543210ull)), 0, u"FEDCBA9876543210"},
        {10, Variant(int64_t(-1)), 0, u"18446744073709551615"},
        {10, Variant(uint32_t(7)), 40, std::u16string(32, u'0') + u"7"},   // at most 33 units
        {16, Variant(1.5), 0, u""},
        {16, Variant(u"1"), 0, u""},
    };
    for (const auto& c : cases) {
        NumberFormatHEX f(c.radix);
        // The old content makes sure that the output is replaced in every row, including those
        // whose result is empty.
        String out(u"old");
        int32_t n = f.Format(out, c.value, c.minimum);
        EXPECT_EQ(out.ToU16(), c.expected);
        EXPECT_EQ(n, int32_t(c.expected.size()));
    }
    // When the buffer is too short, the low digits win: 12345 in three units leaves "345". No
    // terminator is counted on, so the string is built with an explicit length.
    char16_t small[3];
    EXPECT_EQ(NumberFormatHEX(10).FormatDigits(small, 3, Variant(uint32_t(12345)), 0), 3);
    EXPECT_EQ(std::u16string(small, 3), u"345");
}

TEST(NumberFormatHexTest, Parse) {
    // The consumed count includes the sign and the 0x prefix, which is accepted for radix 10 as
    // well: "-0XfF" consumes 5. Only one sign is taken, so "+-1" stops after 1 unit with value 0.
    // The colon in "12:3" directly follows "9" in the character table and checks the upper edge of
    // the digit range.
    struct Case {
        int32_t radix;
        const char16_t* text;
        double value;
        int32_t consumed;
    } cases[] = {
        {10, u"0x1F", 31, 4},
        {10, u"-12abc", -12, 3},
        {10, u"+-1", 0, 1},
        {10, u"12:3", 12, 2},
        {10, u"0", 0, 1},
        {10, u"x1", 0, 0},
        {16, u"ff", 255, 2},
        {16, u"-0XfF", -255, 5},
        {10, u"007", 7, 3},
        {10, u"1.5", 1, 1},
        {10, u"9223372036854775807", 9223372036854775807.0, 19},
        {10, u"-9223372036854775808", -9223372036854775808.0, 20},
        // Beyond the signed 64-bit range the parse fails instead of wrapping.
        {10, u"9223372036854775808", 0, 0},
        {10, u"18446744073709551616", 0, 0},
        {10, u"-9223372036854775809", 0, 0},
        {16, u"0x10000000000000000", 0, 0},
        {16, u"FFFFFFFFFFFFFFFF", 0, 0},
    };
    for (const auto& c : cases) {
        int32_t consumed = -1;
        double v = NumberFormatHEX(c.radix).Parse(String(c.text), &consumed);
        // As a double, 9223372036854775807 rounds to 9223372036854775808, so the value alone
        // cannot show which of the two was read. The consumed count can: 19 for the accepted text,
        // 0 for the one that is out of range.
        EXPECT_EQ(v, c.value) << "radix " << c.radix << ", length " << std::char_traits<char16_t>::length(c.text);
        EXPECT_EQ(consumed, c.consumed);
    }
}

TEST(NumberTextTest, ParseDecimalText) {
    // Whole numbers may use the full unsigned 64-bit range but come back through a signed value,
    // so 18446744073709551615 yields -1, and one more fails. A fraction narrows the range:
    // 3000000000 passes and 3000000000.5 does not. Hexadecimal is accepted with a 0x prefix or an
    // h suffix, and blanks are allowed around the number but not inside it.
    struct Case {
        const char16_t* text;
        bool ok;
        double value;
    } cases[] = {
        {u"12.500", true, 12.5},   {u"12.", true, 12},         {u"12.000", true, 12},
        {u".5", false, 0},         {u"1.12345678901", false, 0}, {u"3000000000", true, 3000000000.0},
        {u"3000000000.5", false, 0}, {u"18446744073709551615", true, -1.0},
        {u"0x10", true, 16},       {u"1Fh", true, 31},         {u"-1", false, 0},
        {u" 7 ", true, 7},         {u"", false, 0},            {u"1 2", false, 0},
        {u"18446744073709551616", false, 0},
    };
    for (const auto& c : cases) {
        double v = 0;
        EXPECT_EQ(ParseDecimalText(c.text, v), c.ok);
        // The value is compared only after a success; for rejected texts the table makes no
        // promise about it.
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
    int32_t i = 0;
    EXPECT_TRUE(ParseInt32Text(u"2147483647", i));
    EXPECT_FALSE(ParseInt32Text(u"2147483648", i));
    EXPECT_EQ(FormatDecimal64W(0), u"0");
    EXPECT_EQ(FormatDecimal64W(18446744073709551615ull), u"18446744073709551615");
}

namespace {

AutoRef<NumberFormatWinOptions> OptionsFrom(EmulatedLocaleSource& source) {
    return AutoRef<NumberFormatWinOptions>(new NumberFormatWinOptions(source));
}

// German conventions: "," decimal, "." thousands.
void German(EmulatedLocaleSource& s) {
    s.Set(kLocaleSDecimal, u",");
    s.Set(kLocaleSThousand, u".");
}

}  // namespace

TEST(NumberFormatWinTest, Options) {
    // Group sizes are joined as decimal digits and the closing 0 is dropped, so "3;2;0" gives 32.
    // "4;0" does not give 4 but comes out as 3.
    struct Case {
        std::u16string grouping;
        uint32_t expected;
    } cases[] = {{u"3;0", 3}, {u"3;2;0", 32}, {u"2", 2}, {u"3", 3}, {u"4;0", 3}};
    for (const auto& c : cases) {
        EmulatedLocaleSource s;
        s.Set(kLocaleSGrouping, c.grouping);
        auto o = OptionsFrom(s);
        EXPECT_TRUE(o->Ready());
        EXPECT_EQ(o->grouping, c.expected);
    }
    // Five locale values fold into three sign positions: 0 gives 2, 1 and 2 give 0, 3 and 4 give
    // 1. Any other text leaves the options not ready, and then the position is not compared.
    struct Order {
        std::u16string value;
        bool ready;
        int32_t position;
    } orders[] = {{u"0", true, 2}, {u"1", true, 0}, {u"2", true, 0}, {u"3", true, 1},
                  {u"4", true, 1}, {u"5", false, 0}, {u"x", false, 0}};
    for (const auto& c : orders) {
        EmulatedLocaleSource s;
        s.Set(kLocaleINegNumber, c.value);
        auto o = OptionsFrom(s);
        EXPECT_EQ(o->Ready(), c.ready);
        if (c.ready) {
            EXPECT_EQ(o->signPosition, c.position);
        }
    }
    EmulatedLocaleSource missing;
    // One absent value is enough to make the options not ready. A formatter built on them still
    // answers, with length 0 for Format and 0.0 for Parse.
    missing.Remove(kLocaleIDigits);
    auto o = OptionsFrom(missing);
    EXPECT_FALSE(o->Ready());
    NumberFormatWin f(o);
    String out;
    EXPECT_EQ(f.Format(out, Variant(int32_t(1)), 0), 0);
    // Starts at 5 so that the check below proves that a failed parse writes 0 rather than leaving
    // the variable alone.
    int32_t consumed = 5;
    EXPECT_EQ(f.Parse(String(u"1"), &consumed), 0.0);
    EXPECT_EQ(consumed, 0);
}

TEST(NumberFormatWinTest, FormatWithTableValues) {
    EmulatedLocaleSource us;
    EmulatedLocaleSource de;
    German(de);
    // A fraction of -1 leaves the digits to the locale: 1234.5 gets two decimals, while the whole
    // double 2.0 gets none. An explicit 0 rounds 1234.5 up to 1,235. Unlike the hexadecimal
    // format, signed integers keep their sign here, and a minimum of 4 pads 7 to 0007.
    struct Case {
        EmulatedLocaleSource* source;
        Variant value;
        int32_t fraction;
        int32_t minimum;
        std::u16string expected;
    } cases[] = {
        {&de, Variant(1234.5), -1, 0, u"1.234,50"},
        {&de, Variant(2.0), -1, 0, u"2"},
        {&us, Variant(1234.5), -1, 0, u"1,234.50"},
        {&us, Variant(1234.5), 0, 0, u"1,235"},
        {&us, Variant(0.125), 3, 0, u"0.125"},
        {&us, Variant(int32_t(-1234567)), -1, 0, u"-1,234,567"},
        {&us, Variant(uint32_t(4000000000u)), -1, 0, u"4,000,000,000"},
        {&us, Variant(int64_t(-5)), -1, 0, u"-5"},
        {&us, Variant(uint64_t(18446744073709551615ull)), -1, 0, u"18,446,744,073,709,551,615"},
        {&us, Variant(int32_t(7)), -1, 4, u"0007"},
        {&us, Variant(std::nan("")), -1, 0, u""},
        {&us, Variant(1e300), -1, 0, u""},   // longer than the working buffer
        {&us, Variant(u"1"), -1, 0, u""},
    };
    for (const auto& c : cases) {
        // Each row gets its own formatter, so the fraction digits set for one row cannot carry
        // over into the next.
        NumberFormatWin f(OptionsFrom(*c.source));
        f.SetFractionDigits(c.fraction);
        String out(u"old");
        int32_t n = f.Format(out, c.value, c.minimum);
        EXPECT_EQ(out.ToU16(), c.expected);
        EXPECT_EQ(n, int32_t(c.expected.size()));
    }
}

TEST(NumberFormatWinTest, Parse) {
    EmulatedLocaleSource us;
    EmulatedLocaleSource after;
    after.Set(kLocaleINegNumber, u"3");
    EmulatedLocaleSource parens;
    parens.Set(kLocaleINegNumber, u"0");
    EmulatedLocaleSource de;
    German(de);
    EmulatedLocaleSource native;
    native.Set(kLocaleSNativeDigits, u"\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669");
    // Parsing stops at the first unit that cannot belong to the number: "-1,234.5 kg" consumes 8.
    // The sign must be where the locale puts it, so "5-" fails with the default source. With the
    // sign behind, "5 -" gives -5 but counts only 2 of its three units. A second decimal separator
    // rejects the whole text instead of ending the number.
    struct Case {
        EmulatedLocaleSource* source;
        const char16_t* text;
        double value;
        int32_t consumed;
    } cases[] = {
        {&us, u"-1,234.5 kg", -1234.5, 8},
        {&us, u"5-", 0, 0},
        {&after, u"5 -", -5, 2},
        {&after, u"5", 5, 1},
        // "(" is neither a number nor a sign character: the walk stops there.
        {&parens, u"(12)", 0, 0},
        {&parens, u"12)", 12, 2},
        {&de, u"1.234,5", 1234.5, 7},
        {&us, u"kg", 0, 0},
        {&us, u"1.5.5", 0, 0},
        {&native, u"\u0661\u0662.\u0665", 12.5, 4},
    };
    for (const auto& c : cases) {
        NumberFormatWin f(OptionsFrom(*c.source));
        int32_t consumed = -1;
        EXPECT_EQ(f.Parse(String(c.text), &consumed), c.value);
        EXPECT_EQ(consumed, c.consumed);
    }
}

TEST(NumberFormatFactoryTest, Kinds) {
    // Only kind 1 selects radix 16. Unknown kinds such as 7 or the largest 32-bit value fall back
    // to decimal, and kind 0, checked below, gives the locale format.
    struct Case {
        uint32_t kind;
        int32_t radix;
    } cases[] = {{1, 16}, {2, 10}, {7, 10}, {uint32_t(-1), 10}};
    for (const auto& c : cases) {
        std::unique_ptr<NumberFormat> f(NewNumberFormat(c.kind));
        auto* hex = dynamic_cast<NumberFormatHEX*>(f.get());
        ASSERT_NE(hex, nullptr);
        EXPECT_EQ(hex->Radix(), c.radix);
    }
    std::unique_ptr<NumberFormat> win(NewNumberFormat(0));
    EXPECT_NE(dynamic_cast<NumberFormatWin*>(win.get()), nullptr);
}

TEST(NumberFormatFactoryTest, RebootAnswer) {
    // The replacement function keeps the test from restarting the machine. Its result is an error
    // code: 5 makes the request report failure, 0 success.
    SetRebootFunction([](bool) -> uint32_t { return 5; });
    EXPECT_FALSE(RequestReboot(false));
    // Being static, the variable can be written by the lambda without a capture, and a lambda
    // without captures still converts to a plain function pointer.
    static bool forced = false;
    SetRebootFunction([](bool force) -> uint32_t {
        forced = force;
        return 0;
    });
    EXPECT_TRUE(RequestReboot(true));
    EXPECT_TRUE(forced);
    // Takes the lambda out again, so later callers do not reach this test's function.
    SetRebootFunction(nullptr);
}

TEST(NumberFormatIcuTest, PatternFormat) {
    std::unique_ptr<NumberFormat> f(NewNumberFormatICU(String(u"#,##0.00")));
    String out;
    EXPECT_EQ(f->Format(out, Variant(1234.5), 0), 8);
    EXPECT_EQ(out.ToU16(), u"1,234.50");
    // A 32-bit integer goes through the pattern with its sign. The 64-bit -7 below does not: it
    // appears as 2^64 - 7, and the minimum of 3 changes nothing because the number is already
    // longer.
    f->Format(out, Variant(int32_t(-7)), 0);
    EXPECT_EQ(out.ToU16(), u"-7.00");
    f->Format(out, Variant(int64_t(-7)), 3);   // 64-bit values as plain digits
    EXPECT_EQ(out.ToU16(), u"18446744073709551609");
    // A boolean is not a number to this format, so the returned length is 0.
    EXPECT_EQ(f->Format(out, Variant(true), 0), 0);
    int32_t consumed = 0;
    EXPECT_EQ(f->Parse(String(u"1,234.5xyz"), &consumed), 1234.5);
    // The seven units are "1,234.5"; the grouping comma counts, and the parse ends at the "x".
    EXPECT_EQ(consumed, 7);
    // Overrides the two decimals that the pattern asks for, so 2.25 is written as "2".
    f->SetFractionDigits(0);
    f->Format(out, Variant(2.25), 0);
    EXPECT_EQ(out.ToU16(), u"2");
}
