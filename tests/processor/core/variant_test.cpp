// Variants: copies and the string pool, type checks, the conversion matrix,
// and the enumeration name table of the type tags.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "processor/enum_table.h"
#include "processor/variant.h"

// The framework's FormatMessage, not the name windows.h turns into FormatMessageW
// (a batch of the Windows build may carry that macro from an earlier file).
#undef FormatMessage

using namespace Processor;

namespace {

// Runs `f` and answers the code of the Variant::Error it raises (0: none).
template <typename F>
uint32_t CodeOf(F f) {
    // Only a Variant::Error is turned into a code. Another exception type passes through and fails
    // the running test, so it can't be mistaken for a result.
    try {
        f();
    } catch (const Variant::Error& e) {
        return e.GetCode();
    }
    return 0;
}

// Runs `f` and answers the text of the Common::Error it raises. The text stays empty when nothing
// is thrown, so a comparison with an expected message also fails if the call succeeds.
template <typename F>
std::u16string TextOf(F f) {
    try {
        f();
    } catch (const Common::Error& e) {
        return e.GetText();
    }
    return u"";
}

// The Binary gets its full size first, because std::copy writes straight through Data() and can't
// make the block grow. The reference is then moved, which leaves the variant as the block's
// holder.
Variant Bytes(std::initializer_list<uint8_t> bytes) {
    AutoRef<Binary> b = Binary::Create(uint32_t(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), b->Data());
    return Variant(std::move(b));
}

// Expected when an As... method finds no way to turn the value into the wanted type.
constexpr uint32_t kConversion = 0x000F0001;
// Expected when a typed access such as GetLong or CheckType meets a value that carries another
// tag.
constexpr uint32_t kMismatch = 0x000F0002;

// Answers according to the tag it is asked for, so the result of a conversion shows which tag the
// variant requested: 7 for TLong, "seven" for TString.
class Provider : public ValueProvider {
public:
    void ProvideValue(Variant& out, int32_t tag) override {
        switch (tag) {
        case Variant::TLong:
            out = Variant(int32_t(7));
            break;
        case Variant::TString:
            out = Variant(u"seven");
            break;
        default:
            // Every other tag gets text. AsDouble thus receives a TString where it wanted a
            // double, which must end in kMismatch and not in kConversion.
            out = Variant(u"wrong");
            break;
        }
    }
    // An unknown id clears `out`, so a caller can't go on with an entry left from an earlier
    // query.
    void QueryInterface(InterfaceEntry& out, uint32_t id) override {
        if (!AnswerInterface<ValueProvider>(this, id, out)) out = InterfaceEntry();
    }
};

}  // namespace

// Each source is emptied after the copy was made. A copy that merely borrowed the source's string
// would then read one that had already been given back.
TEST(VariantTest, CopiesOwnTheirStrings) {
    Variant a(u"text");
    Variant b(a);
    a.Clear();
    EXPECT_EQ(a.GetType(), Variant::TEmpty);
    EXPECT_EQ(b.GetString().ToU16(), u"text");
    Variant id(std::string("ident"));
    Variant id2 = id;
    id = Variant();
    EXPECT_EQ(id2.GetIdentifier(), "ident");
}

TEST(VariantTest, PoolKeepsTenStrings) {
    {
        // At least eleven strings are alive at once when the vector goes. Their release offers the
        // pool one more than it keeps, so the count is ten whatever earlier tests left in it.
        std::vector<Variant> v;
        for (int i = 0; i < 11; ++i) v.emplace_back(u"x");
    }
    AutoRef<Variant::Allocator> a = Variant::Allocator::Instance();
    EXPECT_EQ(a->FreeStringCount(), 10u);
    {
        std::vector<Variant> v;
        for (int i = 0; i < 11; ++i) v.emplace_back(std::string("x"));
    }
    // Identifiers have a free list of their own with the same limit, counted apart from the
    // strings.
    EXPECT_EQ(a->FreeIdentifierCount(), 10u);
    // Pooled strings come back empty and are filled again.
    Variant again(u"fresh");
    EXPECT_EQ(again.GetString().ToU16(), u"fresh");
}

TEST(VariantTest, ReferencesAreShared) {
    AutoRef<Binary> block = Binary::Create(2);
    // A plain pointer that adds no reference. It stays usable for the counts below because `v`
    // keeps the block alive.
    Binary* raw = block.Get();
    Variant v(std::move(block));
    // Moving hands the reference over: the source becomes null and the count stays at 1.
    EXPECT_FALSE(block);
    EXPECT_EQ(raw->RefCount(), 1);
    {
        Variant copy(v);
        // A copied variant shares the block and adds one reference, which it gives back at the end
        // of the scope.
        EXPECT_EQ(raw->RefCount(), 2);
    }
    EXPECT_EQ(raw->RefCount(), 1);
    // A null reference makes an empty variant rather than a binary one with nothing behind it.
    EXPECT_TRUE(Variant(AutoRef<Binary>()).IsEmpty());

    Common::Error e(1, 2, 0x1234, u"boom");
    Variant ev(e);
    // The code is the third constructor argument, and it must survive being stored in the variant.
    EXPECT_EQ(ev.AsError().GetCode(), 0x1234u);
}

TEST(VariantTest, TypeNamesAndChecks) {
    EXPECT_EQ(Variant::GetTypeName(4), "TString");
    EXPECT_EQ(Variant::GetTypeName(13), "TEmpty");
    Variant s(u"abc");
    EXPECT_EQ(CodeOf([&] { s.CheckType(Variant::TLong); }), kMismatch);
    // The message names the wanted type first, then the tag and the quoted value that were really
    // there.
    EXPECT_EQ(TextOf([&] { s.GetLong(); }), u"Failed to get value of type 'TLong' from value TString('abc').");
    EXPECT_EQ(CodeOf([&] { s.GetString(); }), 0u);
    // An empty variant gives a null reference without an error, while a number in the next check
    // raises kMismatch.
    EXPECT_FALSE(Variant().GetInterface());
    EXPECT_EQ(CodeOf([&] { Variant(int32_t(1)).GetInterface(); }), kMismatch);
}

TEST(VariantTest, IntegerConversions) {
    // Neither NaN nor 1e300 fits 64 bits. The table expects INT64_MIN for both, and its low 32
    // bits are zero, hence the 0 in the 32-bit column.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Variant v;
        // 0 means the conversion must succeed. With any other code the value column beside it is
        // not compared.
        uint32_t error32;
        // Matches the low 32 bits of the 64-bit result, with no range error: 4294967301 is 2^32 +
        // 5 and gives 5, 0xFFFFFFFF gives -1, and 2^63 gives 0.
        int32_t as32;
        uint32_t error64;
        // An unsigned 32-bit value widens without a sign, so 0xFFFFFFFF stays 4294967295. An
        // unsigned 2^63 wraps to INT64_MIN.
        int64_t as64;
    } cases[] = {
        {"date 1500 ms", Variant(Variant::Date{1500.0}), 0, 1, 0, 1},
        {"date -1500 ms", Variant(Variant::Date{-1500.0}), 0, -1, 0, -1},
        {"double 2.75", Variant(2.75), 0, 2, 0, 2},
        {"double -2.75", Variant(-2.75), 0, -2, 0, -2},
        {"double 1e300", Variant(1e300), 0, 0, 0, INT64_MIN},
        {"double NaN", Variant(nan), 0, 0, 0, INT64_MIN},
        {"double 2^32+5", Variant(4294967301.0), 0, 5, 0, 4294967301},
        {"long -5", Variant(int32_t(-5)), 0, -5, 0, -5},
        {"ulong max", Variant(uint32_t(0xFFFFFFFF)), 0, -1, 0, 4294967295},
        {"long64 2^32+3", Variant(int64_t(4294967299)), 0, 3, 0, 4294967299},
        {"ulong64 2^63", Variant(uint64_t(1) << 63), 0, 0, 0, INT64_MIN},
        {"text 12", Variant(u"12"), 0, 12, 0, 12},
        {"text with blanks", Variant(u" 12 "), 0, 12, 0, 12},
        {"text hexadecimal", Variant(u"0x1F"), 0, 31, 0, 31},
        {"text empty", Variant(u""), kConversion, 0, kConversion, 0},
        {"text letter first", Variant(u"a1"), kConversion, 0, kConversion, 0},
        {"text trailing junk", Variant(u"12abc"), kConversion, 0, kConversion, 0},
        {"identifier 42", Variant(std::string("42")), 0, 42, 0, 42},
        {"bool true", Variant(true), 0, 1, 0, 1},
        {"bool false", Variant(false), 0, 0, 0, 0},
        {"binary", Bytes({1}), kConversion, 0, kConversion, 0},
        {"error", Variant(Common::Error(1, 2, 3)), kConversion, 0, kConversion, 0},
        {"empty", Variant(), kConversion, 0, kConversion, 0},
        {"null interface", Variant(static_cast<Interface*>(nullptr), nullptr), kConversion, 0, kConversion, 0},
    };
    for (const auto& c : cases) {
        // Set inside the lambda through the reference capture, since CodeOf hands back the error
        // code and not the converted value.
        int32_t v32 = 0;
        EXPECT_EQ(CodeOf([&] { v32 = c.v.AsInt32(); }), c.error32) << c.name;
        if (!c.error32) {
            EXPECT_EQ(v32, c.as32) << c.name;
        }
        int64_t v64 = 0;
        EXPECT_EQ(CodeOf([&] { v64 = c.v.AsInt64(); }), c.error64) << c.name;
        if (!c.error64) {
            EXPECT_EQ(v64, c.as64) << c.name;
        }
    }
    // The target is named by its tag, TLong, not by the method that was called.
    EXPECT_EQ(TextOf([] { Variant(u"a1").AsInt32(); }), u"Failed to convert from TString('a1') to TLong.");
}

TEST(VariantTest, DoubleAndBoolConversions) {
    // As a double a date keeps its milliseconds. The division by 1000 belongs to the integer
    // conversions.
    EXPECT_EQ(Variant(Variant::Date{1500.0}).AsDouble(), 1500.0);
    // 2^63 is exact as a double. Going through a signed 64-bit integer would turn it negative.
    EXPECT_EQ(Variant(uint64_t(1) << 63).AsDouble(), 9223372036854775808.0);
    EXPECT_EQ(Variant(uint32_t(0xFFFFFFFF)).AsDouble(), 4294967295.0);
    EXPECT_EQ(CodeOf([] { Variant(Common::Error(1, 2, 3)).AsDouble(); }), kConversion);

    // Words match in any letter case, and numeric text counts as true unless it is zero. Blanks
    // are not trimmed here, so " true" fails although " 12 " is a valid integer. Doubles very near
    // zero are false: 1e-16 is, 1e-15 is not, with either sign. A date is true even at 0. Empty
    // variants and null interfaces give false, while as integers they raise kConversion. 2^40 has
    // 32 zero low bits, so cutting it to 32 bits first would wrongly give false.
    struct Case {
        const char* name;
        Variant v;
        uint32_t error;
        bool value;
    } cases[] = {
        {"TRUE", Variant(u"TRUE"), 0, true},   {"On", Variant(u"On"), 0, true},
        {"1", Variant(u"1"), 0, true},         {"off", Variant(u"off"), 0, false},
        {"0", Variant(u"0"), 0, false},        {"2", Variant(u"2"), 0, true},
        {"FaLsE", Variant(u"FaLsE"), 0, false}, {"blank true", Variant(u" true"), kConversion, false},
        {"word", Variant(u"maybe"), kConversion, false},
        {"identifier on", Variant(std::string("on")), 0, true},
        {"double 1e-16", Variant(1e-16), 0, false}, {"double 1e-15", Variant(1e-15), 0, true},
        {"double -1e-15", Variant(-1e-15), 0, true}, {"date 0", Variant(Variant::Date{0.0}), 0, true},
        {"long 0", Variant(int32_t(0)), 0, false}, {"ulong64 2^40", Variant(uint64_t(1) << 40), 0, true},
        {"empty", Variant(), 0, false},
        {"null interface", Variant(static_cast<Interface*>(nullptr), nullptr), 0, false},
        {"binary", Bytes({1}), kConversion, false},
        {"error", Variant(Common::Error(1, 2, 3)), kConversion, false},
    };
    for (const auto& c : cases) {
        bool b = false;
        EXPECT_EQ(CodeOf([&] { b = c.v.AsBool(); }), c.error) << c.name;
        if (!c.error) {
            EXPECT_EQ(b, c.value) << c.name;
        }
    }
    EXPECT_EQ(TextOf([] { Variant(u"maybe").AsBool(); }), u"Failed to convert from TString('maybe') to TBool.");
}

TEST(VariantTest, TextConversions) {
    // Date 0 is written as empty text, not as a calendar day.
    EXPECT_EQ(Variant(Variant::Date{0.0}).AsString().ToU16(), u"");
    EXPECT_EQ(Variant(true).AsString().ToU16(), u"true");
    EXPECT_EQ(Variant(false).AsStdString(), "false");
    EXPECT_EQ(Variant(int64_t(1234567)).AsString().ToU16(), u"1234567");   // plain decimal digits
    EXPECT_EQ(Variant(uint64_t(42)).AsStdString(), "42");
    EXPECT_EQ(Variant().AsString().ToU16(), u"");
    EXPECT_EQ(Variant().AsStdString(), "");
    // Identifier bytes widen one to one, so 0xE9 becomes U+00E9. The way back keeps the low byte
    // of each unit, which is why U+20AC ends as 0xAC two lines below.
    EXPECT_EQ(Variant(std::string("\xE9x")).AsString().ToU16(), u"\u00E9x");
    EXPECT_EQ(Variant(u"\u00E9").AsStdString(), "\xE9");
    EXPECT_EQ(Variant(u"\u20AC").AsStdString(), "\xAC");
    const char16_t withNul[] = {u'a', 0, u'b'};
    // The text has three units, but the narrow form ends at the first NUL.
    EXPECT_EQ(Variant(String(withNul, 3)).AsStdString(), "a");
    EXPECT_EQ(CodeOf([] { Variant(Common::Error(1, 2, 3)).AsString(); }), kConversion);
    EXPECT_EQ(CodeOf([] { Variant(Common::Error(1, 2, 3)).AsStdString(); }), kConversion);
#ifndef _WIN32
    // The locale format of the US-English conventions used without Windows.
    EXPECT_EQ(Variant(int32_t(-1234)).AsString().ToU16(), u"-1,234");
    // Doubles show just the decimals they need, so 2.0 below has neither a point nor zeros.
    EXPECT_EQ(Variant(2.75).AsString().ToU16(), u"2.75");
    EXPECT_EQ(Variant(2.0).AsString().ToU16(), u"2");
#endif
}

TEST(VariantTest, BinaryConversions) {
    // The bits of FB FF 01 regroup into the six-bit values 62, 63, 60 and 1, which are '+', '/',
    // '8' and 'B' in Base64. The two symbols that differ between alphabets are thus both covered.
    Variant three = Bytes({0xFB, 0xFF, 0x01});
    String text = three.AsString();
    EXPECT_EQ(text.ToU16(), u"+/8B");
    AutoRef<Binary> back = Variant(text).AsBinary();
    // Fatal on purpose: the reads from Data() below need a block of this size.
    ASSERT_EQ(back->Size(), 3u);
    EXPECT_EQ(back->Data()[0], 0xFB);
    EXPECT_EQ(back->Data()[2], 0x01);
    // Four bytes are one full group and a single byte, padded with two signs. Five bytes leave two
    // over and need one sign.
    EXPECT_EQ(Bytes({1, 2, 3, 4}).AsString().ToU16(), u"AQIDBA==");
    EXPECT_EQ(Bytes({1, 2, 3, 4, 5}).AsString().ToU16(), u"AQIDBAU=");
    // Blanks between the symbols are skipped, and the remaining eight symbols give four bytes.
    EXPECT_EQ(Variant(u"AQID BA==").AsBinary()->Size(), 4u);
    EXPECT_EQ(Variant(u"").AsBinary()->Size(), 0u);
    // The narrow form of a binary is its raw bytes, with no Base64 and no stop at a NUL. The
    // expected string needs its explicit length for the same reason.
    EXPECT_EQ(Bytes({0, 'a', 0}).AsStdString(), std::string("\0a\0", 3));
    // An identifier is taken byte for byte. Unlike wide text it is not read as Base64.
    AutoRef<Binary> id = Variant(std::string("ab")).AsBinary();
    ASSERT_EQ(id->Size(), 2u);
    EXPECT_EQ(id->Data()[1], 'b');
    // Empty gives a null reference, whereas empty text above gives a block of size 0.
    EXPECT_FALSE(Variant().AsBinary());

    // In order: a symbol outside the alphabet, a group with its padding missing, one pad sign
    // where two are needed, a symbol after the padding, a single symbol that holds fewer than
    // eight bits, and a unit beyond ASCII.
    const char16_t* bad[] = {u"!", u"AQI", u"AQ=", u"AQ==x", u"A===", u"\u00E9AAA"};
    for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i)
        EXPECT_EQ(CodeOf([&] { Variant(bad[i]).AsBinary(); }), kConversion) << "case " << i;
    EXPECT_EQ(TextOf([] { Variant(u"!").AsBinary(); }), u"Failed to convert from TString('!') to TBinary.");
    for (Variant v : {Variant(1.0), Variant(int32_t(1)), Variant(true), Variant(Variant::Date{1.0})})
        EXPECT_EQ(CodeOf([&] { v.AsBinary(); }), kConversion);
}

TEST(VariantTest, InterfaceValuesComeFromTheProvider) {
    AutoRef<Provider> p(new Provider);
    Variant v = Variant::FromInterface<ValueProvider>(p.Get());
    // One reference is held by `p`, the other by the variant.
    EXPECT_EQ(p->RefCount(), 2);
    EXPECT_EQ(v.AsInt32(), 7);
    EXPECT_EQ(v.AsString().ToU16(), u"seven");
    // This can't rest on the provider's answer for a boolean tag, which would be the text "wrong"
    // and no boolean word.
    EXPECT_TRUE(v.AsBool());
    // A provider answering another tag fails the typed access.
    EXPECT_EQ(CodeOf([&] { v.AsDouble(); }), kMismatch);
    // GetInterface adds a third reference. Clear then drops the variant's own, leaving 2, and
    // resetting `i` leaves the one of `p`.
    AutoRef<Interface> i = v.GetInterface();
    // Both pointers go to the common base before the comparison, because they have different
    // static types.
    EXPECT_EQ(static_cast<RefObject*>(i.Get()), static_cast<RefObject*>(p.Get()));
    v.Clear();
    EXPECT_EQ(p->RefCount(), 2);
    i.Reset();
    EXPECT_EQ(p->RefCount(), 1);
}

TEST(EnumTableTest, TypeTable) {
    const EnumTable& t = TypeEnumTable();
    EXPECT_EQ(t.NameOf(4), "TString");
    EXPECT_EQ(t.ValueOf("TBool"), 10);
    try {
        // 13 is TEmpty and 14 has no name. FAIL follows so that a lookup which returns normally
        // does not pass unnoticed.
        t.NameOf(14);
        FAIL();
    } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), 0x00010073u);
        EXPECT_EQ(e.GetText(), u"Failed to convert value '14' of enumerator 'Type' to a string value.");
        EXPECT_STREQ(e.GetTextA("ErrorValue"), "14");
        EXPECT_STREQ(e.GetTextA("EnumTypeName"), "Type");
        // Asking for a parameter the error doesn't have gives null and raises nothing.
        EXPECT_EQ(e.GetTextA("Other"), nullptr);
        EXPECT_STREQ(e.ParameterNames(), "ErrorValue,EnumTypeName");
        // A copied error must bring its parameters along, not just the code and the text.
        Common::Error copy = e;
        EXPECT_STREQ(copy.GetTextA("ErrorValue"), "14");
    }
    try {
        // Names are matched with their letter case, so "tbool" is not "TBool".
        t.ValueOf("tbool");
        FAIL();
    } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), 0x00010074u);
        EXPECT_EQ(e.GetText(), u"Failed to convert string value 'tbool' to value of enumerator 'Type'.");
        EXPECT_STREQ(e.GetTextA("ErrorValue"), "tbool");
    }
}

TEST(EnumTableTest, RowDefinitions) {
    struct Case {
        const char* definition;
        int32_t value;
    } cases[] = {{"A", 0}, {"B = 5", 5}, {"C", 6}, {"D=9", 9}, {"E = -3", 3}, {"F\t", 4}, {"G", 5}};
    // EnumRow reads and moves this counter, so the order of the rows matters. "B = 5" sets the
    // value, "C" follows with 6, and "D=9" jumps again. "E = -3" counts as 3, since the sign has
    // no effect, and "F" and "G" go on with 4 and 5.
    int32_t counter = 0;
    for (const auto& c : cases) {
        EnumRow row(c.definition, counter);
        EXPECT_EQ(row.value, c.value) << c.definition;
    }
    EnumRow named("Name = 1", counter);
    // The blank before the equals sign is not part of the name.
    EXPECT_EQ(named.name, "Name");
}

TEST(VariantTest, FormattingShortcuts) {
    String out;
    Variant args[2] = {Variant(u"x"), Variant(std::string("id"))};
    // Placeholders without a matching argument stay as they are: {2} lies past the two arguments
    // and {} has no index.
    FormatMessage(out, String(u"a{0}b{1}c{2}d{}"), args, 2);
    EXPECT_EQ(out.ToU16(), u"axbidc{2}d{}");
    // The form for a single variant. An index may be used more than once.
    FormatMessage(out, String(u"{0}/{0}"), Variant(true));
    EXPECT_EQ(out.ToU16(), u"true/true");
    // Style 1 writes upper-case hexadecimal. Style 2 below writes unsigned decimal, so the 32 bits
    // of -1 read as 4294967295.
    FormatNumber(out, 1, Variant(uint32_t(0xBEEF)));
    EXPECT_EQ(out.ToU16(), u"BEEF");
    FormatNumber(out, 2, Variant(int32_t(-1)));
    EXPECT_EQ(out.ToU16(), u"4294967295");
    FormatError(out, Common::Error(1, 2, 3, u"plain text"));
    // Looks for the error's own text only, leaving whatever surrounds it open.
    EXPECT_NE(out.ToU16().find(u"plain text"), std::u16string::npos);
    try {
        Variant::GetTypeName(14);
        FAIL();
    } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), 0x00010073u);
    }
}
