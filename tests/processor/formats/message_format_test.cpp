// The message format: a golden table of pattern edge cases, the subformats
// and the error report layout.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "processor/error_format.h"
#include "processor/message_format.h"
#include "processor/number_format.h"
#include "processor/size_format.h"
#include "support/catalog_fixture.h"

#ifdef _WIN32
#include <windows.h>
#endif

// Formats patterns and errors and compares the resulting texts. Most checks go through Format,
// which runs a new formatter on an empty output; numbers that depend on the user's settings are
// not spelled out but built by LocaleNumber from the number format itself. The fixture makes sure
// of the catalog before a test body runs, because the concord switch is read from it. Two pieces
// of state outlive a single check and are put back by the test that changes them: catalog entry
// 2221 and g_Names. The number defined here forms the upper half of the tags that the error tests
// expect.
#define WZT_SOURCE_ID 0x7E570131

using Processor::String;
using Processor::Variant;

namespace {

std::string Utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// An empty vector is a valid argument list: its count of 0 tells the formatter that there is
// nothing to read. The pattern is built from a bare pointer, so it ends at its first NUL.
String Format(const char16_t* pattern, const std::vector<Variant>& args) {
    Processor::MessageFormatImpl format;
    String out;
    format.Format(out, String(pattern), args.data(), static_cast<int32_t>(args.size()));
    return out;
}

// The user's number format of a plain digit text (the Windows number format
// the framework uses for kind 0).
String LocaleNumber(const Variant& v, int32_t fraction = -1) {
    std::unique_ptr<Processor::NumberFormat> f(Processor::NewNumberFormat(0));
    // The default of -1 keeps the format's own number of decimals, while 0 is a real request for
    // none, so the test must be >= 0 and not > 0.
    if (fraction >= 0) f->SetFractionDigits(fraction);
    String out;
    f->Format(out, v, 0);
    return out;
}

const char16_t Q = Processor::kMessageQuote;

class MessageFormatTest : public ::testing::Test {
protected:
    void SetUp() override { Testing::EnsureProductCatalog(); }
};

}  // namespace

TEST_F(MessageFormatTest, GoldenTable) {
    // A string of one unit rather than the bare Q, because adding Q to a literal would move the
    // literal's pointer instead of joining texts.
    const std::u16string quote(1, Q);
    // Index rows: an index outside the argument list, such as 1 or -1 with one argument, leaves
    // the placeholder in the output as written. An unclosed brace loses the text before it, and
    // what remains is the part after the last separator: "ab{0,number" gives "number".
    struct Case {
        std::u16string pattern;
        std::vector<Variant> args;
        std::u16string expected;
    };
    // Worked rows: -42 as a 32-bit word is 4294967296 - 42 = 4294967254. 90061001 ms is 90061 s,
    // thus 25 h, 1 min and 1 s; 0x100000000 + 1000 keeps its low 32 bits, 1000 ms. An ellipsis
    // limit of 10 leaves seven units and three dots, and with 12 the cut moves back from "one two
    // t" to the blank. The path limit of 12 is met exactly by "C:\...\hosts", but with 5 the
    // result still has 8 units, since drive and file name are kept.
    const Case cases[] = {
        {u"a{0}b", {Variant(u"X")}, u"aXb"},
        {u"a{1}b", {Variant(u"X")}, u"a{1}b"},
        {u"a{-1}b", {Variant(u"X")}, u"a{-1}b"},
        {u"a{ 0}b", {Variant(u"X")}, u"aXb"},                 // atoi skips blanks
        {u"a{0x}b", {Variant(u"X")}, u"aXb"},                 // digits up to the first other
        {u"a{x}b", {Variant(u"X")}, u"aXb"},                  // no digits: 0
        {u"a{99999999999}b", {Variant(u"X")}, u"a{99999999999}b"},
        {u"} and , stay", {}, u"} and , stay"},
        {u"ab{0", {Variant(u"X")}, u"0"},
        {u"ab{0,number", {Variant(u"X")}, u"number"},
        {u"x{0,nosuch}y", {Variant(u"X")}, u"xy"},
        {u"x{0, number ,hex}y", {Variant(255u)}, u"xFFy"},   // the type is trimmed
        {u"0x{0,number,hex}", {Variant(255u)}, u"0xFF"},
        {u"{0,number,simple}", {Variant(int32_t(-42))}, u"4294967254"},   // the 32-bit word
        {quote + u"{0}" + quote, {Variant(u"X")}, u"{0}"},
        {u"it" + quote + u"'s" + quote + u" {0}", {Variant(u"X")}, u"it's X"},
        {u"{0}{1}", {Variant(u"a"), Variant(u"b")}, u"ab"},
        {u"{0}", {Variant(true)}, u"true"},
        {u"{0}", {Variant(false)}, u"false"},
        {u"{0}", {Variant()}, u"<void>"},
        {u"{0}", {Variant(std::string("ident"))}, u"ident"},
        {u"{0,choice,0#no files|1#one file|1<{0} files}", {Variant(int32_t(0))}, u"no files"},
        {u"{0,choice,0#no files|1#one file|1<{0} files}", {Variant(int32_t(1))}, u"one file"},
        {u"{0,choice,0#no files|1#one file|1<{0,number,simple} files}", {Variant(int32_t(5))},
         u"5 files"},
        {u"{0,choice,0#no files|1#one file|1<many}", {Variant(0.5)}, u""},
        {u"Connect to '{0}'{1,choice,0< on {1}}", {Variant(u"srv"), Variant(u"host")},
         u"Connect to 'srv' on host"},
        {u"Connect to '{0}'{1,choice,0< on {1}}", {Variant(u"srv"), Variant(u"")},
         u"Connect to 'srv'"},
        {u"{0,choice,0\u2264small|9<big}", {Variant(int32_t(0))}, u"small"},
        {u"{0,choice,5>less|5#five}", {Variant(int32_t(3))}, u"less"},
        {u"{0,choice,1#" + quote + u"a|b" + quote + u"}", {Variant(int32_t(1))}, u"a|b"},
        {u"{0,concord,0#file|1#files}", {Variant(int32_t(1))}, u"file"},
        {u"{0,concord,0#file|1#files}", {Variant(int32_t(0))}, u"files"},
        {u"{0,concord,0#file|1#files}", {Variant(int32_t(7))}, u"files"},
        {u"{0,concord,0#file|1#files}", {Variant(0.5)}, u"files"},
        {u"{0,concord,5#x}", {Variant(int32_t(1))}, u"x"},
        {u"{0,ellipsis,10}", {Variant(u"abcdefghijklmnop")}, u"abcdefg..."},
        {u"{0,ellipsis,10}", {Variant(u"short")}, u"short"},
        {u"{0,ellipsis,3}", {Variant(u"abcdefghijklmnop")}, u"abcdefghijklmnop"},
        {u"{0,ellipsis,12}", {Variant(u"one two three four")}, u"one two ..."},
        {u"{0,path_ellipsis,25}", {Variant(u"C:\\Windows\\System32\\drivers\\etc\\hosts")},
         u"C:\\Windows\\...\\etc\\hosts"},
        {u"{0,path_ellipsis,12}", {Variant(u"C:\\Windows\\System32\\drivers\\etc\\hosts")},
         u"C:\\...\\hosts"},
        {u"{0,path_ellipsis,5}", {Variant(u"D:\\a\\b\\c")}, u"D:\\...\\c"},
        {u"{0,path_ellipsis,20}", {Variant(u"C:\\a\\b")}, u"C:\\a\\b"},
        {u"{0,time_span}", {Variant(90061001u)}, u"25:01:01"},
        {u"{0,time_span}", {Variant(int64_t(0x100000000LL + 1000))}, u"00:00:01"},
        {u"{0,time_span}", {Variant(61000.9)}, u"00:01:01"},
        {u"{0,time_span}", {Variant(u"x")}, u"<invalid time span>"},
        {u"{0,date}", {Variant(true)}, u"<invalid date>"},
        {u"{0,date}", {Variant(u"as is")}, u"as is"},
        {u"{0,error,code}", {Variant(Common::Error(WZT_SITE(1), 0x40004))}, u"0x40004"},
        {u"{0,error,message}", {Variant(Common::Error(WZT_SITE(2), 0x40004))}, u"Disk is full."},
        {u"{0,error}", {Variant(Common::Error(WZT_SITE(3), 0x40004))}, u""},
        {u"{0,error, message}", {Variant(Common::Error(WZT_SITE(4), 0x40004))}, u""},
    };
    for (const Case& k : cases) {
        String got = Format(k.pattern.c_str(), k.args);
        // Both sides are turned into UTF-8 so that a failure prints readable text, and the pattern
        // is added because the rows have no names of their own.
        EXPECT_EQ(Utf8(got), Utf8(String(k.expected))) << "pattern: " << Utf8(String(k.pattern));
    }
}

TEST_F(MessageFormatTest, AppendsAndCountsTheWholeOutput) {
    Processor::MessageFormatImpl format;
    String out(u">");
    Variant arg(u"X");
    // The result 3 is the length of ">aX", so it includes the unit that was in the output before
    // the call; the number of units added would be 2.
    EXPECT_EQ(format.Format(out, String(u"a{0}"), &arg, 1), 3);
    EXPECT_EQ(out, String(u">aX"));
    char16_t buffer[4];
    // The capacity is 2 but the result is 6, the length of the whole text, so a caller can tell
    // that it was cut. The last two units of the buffer have no initial value and must not be
    // compared.
    EXPECT_EQ(format.FormatToBuffer(buffer, 2, u"abcdef", 6, nullptr, 0), 6);
    EXPECT_EQ(buffer[0], u'a');
    EXPECT_EQ(buffer[1], u'b');
}

TEST_F(MessageFormatTest, LocaleNumbersAndSizes) {
    // The default subformat and the blank-styled number use the locale format.
    EXPECT_EQ(Format(u"{0}", {Variant(int32_t(1234567))}), LocaleNumber(Variant(int32_t(1234567))));
    // The blank before "hex" matters: the type is trimmed but the style is not, so " hex" is not
    // recognised and 255 is written as a decimal number instead of FF.
    EXPECT_EQ(Format(u"{0,number, hex}", {Variant(255u)}), LocaleNumber(Variant(255u)));
    // The unit names bring their own leading blank, which is why they are joined to the number
    // below without a separator.
    String kb = Processor::SizeUnitName(Processor::kSizeKB);
    String mb = Processor::SizeUnitName(Processor::kSizeMB);
    // Style KB: 1,024 (with the locale's grouping), no decimals.
    EXPECT_EQ(Format(u"{0,size,KB}", {Variant(1048576u)}), LocaleNumber(Variant(1024.0), 0) + kb);
    // A lower-case style is no unit: automatic, 1.000 MB.
    EXPECT_EQ(Format(u"{0,size,kb}", {Variant(1048576u)}), LocaleNumber(Variant(1.0), 3) + mb);
    // A size of a non-number passes the variant's error on.
    EXPECT_THROW(Format(u"{0,size}", {Variant(u"big")}), Common::Error);
}

TEST_F(MessageFormatTest, ConcordThreeFormRule) {
    // The catalog's switch at entry 2221 reads "1" (two forms); a catalog
    // whose entry reads 0 selects the three-form rule.
    std::vector<unsigned char> bytes = Testing::ProductCatalogBytes();
    // This has to be an ASSERT: if the entry held something else, the patch and the fixed '1'
    // written back at the end would damage the catalog text.
    ASSERT_STREQ(Common::MessageTextA(2221), "1");
    const char* entry = Common::MessageTextA(2221);
    // Patch the loaded text in place for this test and restore it after.
    char* text = const_cast<char*>(entry);
    // One character replaces another, so the text keeps its length and its terminator. The checks
    // up to the restore are EXPECTs, which go on after a mismatch, so a wrong row does not leave
    // the switch changed.
    text[0] = '0';
    // The rows follow the last digits and ignore the sign: 21, 101 and -21 end in 1 and take the
    // first form, 2, 4 and 22 the second, 0, 5, 20 and 25 the third. 111 ends in 11 and therefore
    // goes to the third form in spite of its last digit. The fraction 1.5 takes the second.
    struct Row {
        Variant value;
        const char16_t* expected;
    } rows[] = {
        {Variant(int32_t(1)), u"one"},    {Variant(int32_t(21)), u"one"},
        {Variant(int32_t(101)), u"one"},  {Variant(int32_t(2)), u"few"},
        {Variant(int32_t(4)), u"few"},    {Variant(int32_t(22)), u"few"},
        {Variant(1.5), u"few"},           {Variant(int32_t(0)), u"many"},
        {Variant(int32_t(5)), u"many"},   {Variant(int32_t(20)), u"many"},
        {Variant(int32_t(25)), u"many"},  {Variant(int32_t(111)), u"many"},
        {Variant(int32_t(-21)), u"one"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(Format(u"{0,concord,0#one|1#few|2#many}", {r.value}), String(r.expected))
            << Utf8(r.value.AsString());
    }
    // Without this the concord rows of the golden table, which have two forms, would run under the
    // three-form rule when they come later in the same process.
    text[0] = '1';
}

// ---- errors ---------------------------------------------------------------------

TEST_F(MessageFormatTest, ErrorFullTextLayout) {
    // This error carries no text, so its message has to come from the code 0x40004.
    Common::Error plain(WZT_SITE(10), 0x40004);
    String hexTag = Format(u"{0,number,hex}", {Variant(plain.Position())});
    EXPECT_EQ(Utf8(Processor::ErrorFullText(plain)),
              "Disk is full.\n\n    0x40004\n    Tag: 0x" + Utf8(hexTag));
    // The tag is a 64-bit number: the upper half is WZT_SOURCE_ID and the lower half the site,
    // here 10 = 0xA, padded to eight digits. The literal pins the value, as the check before it
    // uses the formatter on both sides.
    EXPECT_EQ(Utf8(hexTag), "7E5701310000000A");

    // Same code as before, but a text given with the error takes precedence over the one the code
    // stands for.
    Common::Error own(WZT_SITE(11), 0x40004, u"Own text.");
    EXPECT_EQ(Utf8(Processor::ErrorMessageText(own)), "Own text.");
    // A code without a framework text gives an empty string and not a failure, and so does the
    // empty error.
    EXPECT_EQ(Processor::FrameworkErrorText(Common::Error(WZT_SITE(12), 0x40018)), u"");
    EXPECT_EQ(Processor::FrameworkErrorText(Common::Error()), u"");

    // The empty error: empty message, code 0, tag 0.
    EXPECT_EQ(Utf8(Processor::ErrorFullText(Common::Error())), "\n\n    0x0\n    Tag: 0x0");

    // A cause chain: two blocks joined by a line feed.
    Common::Error outer(WZT_SITE(13), 0x40001, u"Outer.");
    // The cause has no text of its own, so its block shows the message of code 0x40002 below the
    // outer block. Sites 13 and 14 appear as the tag endings D and E.
    outer.AddCause(Common::Error(WZT_SITE(14), 0x40002));
    std::string full = Utf8(Processor::ErrorFullText(outer));
    EXPECT_EQ(full, "Outer.\n\n    0x40001\n    Tag: 0x7E5701310000000D\n"
                    "End of file has been encountered.\n\n    0x40002\n    Tag: 0x7E5701310000000E");
}

namespace {

// A record kind with named parameters for the layout tests.
const char* g_Names = nullptr;
// A name that is not known gives 0, which is why the parameter "missing" is shown as 0 (0x0). The
// value 5 for "code" is what SystemErrorMessages needs.
uint64_t ParamNumber(const Common::ErrorRecord*, const char* name) {
    std::string n(name);
    return n == "count" ? 255 : n == "code" ? 5 : 0;
}
// Null means that there is no narrow text under this name. The result points to a literal, so it
// stays valid after the local string is gone; byte E9 is outside ASCII and makes the converter
// matter.
const char* ParamTextA(const Common::ErrorRecord*, const char* name) {
    return std::string(name) == "host" ? "srv\xE9" : nullptr;
}
// Null and the empty text differ: for "empty" the line ends after the equals sign, while a name
// that has neither text is shown as a number.
const char16_t* ParamTextW(const Common::ErrorRecord*, const char* name) {
    std::string n(name);
    return n == "path" ? u"C:\\x" : n == "empty" ? u"" : nullptr;
}
const char* ParamNames(const Common::ErrorRecord*) { return g_Names; }
// The record holds a reference to its text and not a plain pointer, so it must be resolved against
// the record. CodeError may be given no text, and assigning a null pointer to the string would be
// undefined, hence the fallback.
void ParamText(const Common::ErrorRecord* r, Common::WideString& out) {
    const auto* s = static_cast<const char16_t*>(Common::ErrorTextReference(r, r->text));
    out = s ? s : u"";
}
// The entries are matched by position, so their order must follow the structure. The object is
// handed over by address and has static lifetime, which covers the errors built in the tests.
const Common::ErrorRecordKind kParamKind = {Common::FreeErrorRecordMemory,
                                            Common::CloneErrorRecordBySize,
                                            ParamText,
                                            ParamNumber,
                                            ParamTextA,
                                            ParamTextW,
                                            ParamNames};

// Builds the record directly, because the usual constructors would not attach kParamKind. The one
// text comes with the offset of the field that receives its reference, and 0x30 becomes the lower
// half of the tag. The text may be null.
Common::Error CodeError(const char16_t* text, uint32_t code) {
    Common::ErrorText t = Common::ErrorText::Wide(text);
    size_t offset = offsetof(Common::ErrorRecord, text);
    return Common::Error(Common::BuildErrorRecord(&kParamKind, 0x30, WZT_SOURCE_ID, code,
                                                  sizeof(Common::ErrorRecord), &t, &offset, 1));
}

Common::Error ParamError(const char16_t* text) { return CodeError(text, 0x40007); }

}  // namespace

TEST_F(MessageFormatTest, ErrorParameters) {
    // One error serves all rows: the names are fetched through g_Names while formatting, so
    // changing that pointer changes the output of the same object.
    Common::Error e = ParamError(u"Cannot open.");
    std::string tail = "\n    Tag: 0x7E57013100000030";
    // Texts are quoted, numbers appear in the user's format with the hex value behind them, and
    // commas of the list are kept, even the trailing one in "path,".
    struct Row {
        const char* names;
        std::string lines;
    } rows[] = {
        {"path", "\n    path = \"C:\\x\""},
        {"path,count", "\n    path = \"C:\\x\",\n    count = " + Utf8(LocaleNumber(Variant(uint64_t(255)))) +
                           " (0xFF)"},
        {"path,", "\n    path = \"C:\\x\","},
        {"empty", "\n    empty = "},
        {"missing", "\n    missing = " + Utf8(LocaleNumber(Variant(uint64_t(0)))) + " (0x0)"},
    };
    for (const Row& r : rows) {
        g_Names = r.names;
        EXPECT_EQ(Utf8(Processor::ErrorFullText(e)), "Cannot open.\n\n    0x40007" + r.lines + tail)
            << r.names;
    }
    // The system error test uses the same record kind, so a list left here would carry over to it.
    g_Names = nullptr;
    // The field style shows the parameter without quotes; narrow texts go
    // through ICU's default converter.
    EXPECT_EQ(Format(u"{0,error,field,path}", {Variant(e)}), String(u"C:\\x"));
    String host = Format(u"{0,error,field,host}", {Variant(e)});
    // The expected text is converted by ICU with a null code page name, which selects the default
    // converter, so the check holds whatever that converter makes of byte E9.
    EXPECT_EQ(host, String(icu::UnicodeString("srv\xE9", -1, nullptr)));
    EXPECT_EQ(Format(u"{0,error,tag}", {Variant(e)}), String(u"0x7E57013100000030"));
    EXPECT_EQ(Format(u"[{0,error,full}]", {Variant(e)}),
              String(u"[") + Processor::ErrorFullText(e) + String(u"]"));
    EXPECT_THROW(Format(u"{0,error,code}", {Variant(u"no error")}), Common::Error);
}

TEST_F(MessageFormatTest, SystemErrorMessages) {
    // A record of code 0xFFF0 without a text of its own and "code" 5.
    Common::Error system = CodeError(nullptr, Common::kErrorSystem);
    // The record has no text, so the message has to be found through its "code" parameter, for
    // which ParamNumber returns 5.
    String message = Format(u"{0,error,message}", {Variant(system)});
#ifdef _WIN32
    // The oracle: the system's own text for error 5, trimmed.
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer to its own memory, so the address of the
    // pointer is passed under a cast. The ASSERT keeps a failed call from reaching the code that
    // reads the buffer.
    ASSERT_GT(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                 FORMAT_MESSAGE_ALLOCATE_BUFFER,
                             nullptr, 5, 0x0400, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr),
              0u);
    // String copies the text, so the buffer can be released right after; LocalFree is the
    // counterpart of this kind of allocation.
    String expected(reinterpret_cast<const char16_t*>(buffer));
    LocalFree(buffer);
    expected.trim();
    EXPECT_EQ(Utf8(message), Utf8(expected));
#else
    EXPECT_EQ(message, String(u"Unknown Win32 error"));
#endif
    EXPECT_EQ(Processor::Win32ErrorText(0), String());
    // A number the system has no text for gives the fallback text on Windows too, whereas 0 gives
    // an empty string.
    EXPECT_EQ(Processor::Win32ErrorText(0x7FFFFFF0u), String(u"Unknown Win32 error"));
}

