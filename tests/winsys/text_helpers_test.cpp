// The token replacer and the text helpers of the registry steps.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "common/error.h"
#include "support/catalog_fixture.h"
#include "winsys/text_lists.h"
#include "winsys/token_replacer.h"

namespace {

using Core::TokenText;
using Tool::WText;

// Records every report of a scan, to check the framework's contract.
class Recorder : public Core::TokenAnalyzer {
public:
    void Begin() override { log += u"B"; }
    // Brackets mark tokens and parentheses mark text, so even an empty report shows in the log, as
    // "()".
    void Token(const TokenText& t) override { log += u"[" + t + u"]"; }
    void Text(const TokenText& t) override { log += u"(" + t + u")"; }
    void End() override { log += u"E"; }
    std::u16string log;
};

// The replacements are a list of pairs and not a map, so a case can set the same token twice and
// the order of the calls is kept.
struct ReplaceCase {
    const char* name;
    std::u16string templ;
    std::vector<std::pair<std::u16string, std::u16string>> replacements;
    std::u16string expected;
};

class TokenReplacerTable : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(TokenReplacerTable, Replaces) {
    const ReplaceCase& c = GetParam();
    Core::TokenReplacer replacer;
    // The replacer supplies the settings and also receives the scan. All replacements go in first,
    // because the settings take their tokens from them.
    for (const auto& r : c.replacements) replacer.SetReplacement(r.first, r.second);
    Core::AnalyzeTokens(c.templ, replacer.MakeSettings(), replacer);
    EXPECT_EQ(replacer.Result(), c.expected);
}

// The function at the end names each test after its case. GoogleTest needs these names to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenReplacerTable,
    ::testing::Values(
        ReplaceCase{"brand_between_backslashes", u"\\{0}\\", {{u"{0}", u"Cvn"}}, u"\\Cvn\\"},
        ReplaceCase{"no_token", u"plain text", {{u"{0}", u"x"}}, u"plain text"},
        ReplaceCase{"empty_template", u"", {{u"{0}", u"x"}}, u""},
        ReplaceCase{"no_replacements", u"a{0}b", {}, u"a{0}b"},
        ReplaceCase{"no_rescan_of_replacement", u"{0}-{0}", {{u"{0}", u"{0}{0}"}}, u"{0}{0}-{0}{0}"},
        // "ab" sorts before "abc" and so wins wherever "abc" stands.
        ReplaceCase{"prefix_token_wins", u"xabcx", {{u"abc", u"2"}, {u"ab", u"1"}}, u"x1cx"},
        ReplaceCase{"several_tokens", u"{1}:{0}:{1}", {{u"{0}", u"zero"}, {u"{1}", u"one"}}, u"one:zero:one"},
        ReplaceCase{"overwritten_replacement", u"{0}", {{u"{0}", u"first"}, {u"{0}", u"second"}}, u"second"},
        ReplaceCase{"non_ascii", u"Σ{0}Ω", {{u"{0}", u"\u00e9"}}, u"Σ\u00e9Ω"}),
    [](const ::testing::TestParamInfo<ReplaceCase>& info) { return std::string(info.param.name); });

// One scan with the single token {0}. An empty escape text switches escaping off.
struct ScanCase {
    const char* name;
    std::u16string input;
    std::u16string escape;
    std::u16string expected;   // the recorder's log
};

class TokenScanTable : public ::testing::TestWithParam<ScanCase> {};

TEST_P(TokenScanTable, ReportsInOrder) {
    const ScanCase& c = GetParam();
    Core::AnalyzerSettings settings;
    settings.tokens.insert(u"{0}");
    settings.escape = c.escape;
    Recorder recorder;
    Core::AnalyzeTokens(c.input, settings, recorder);
    EXPECT_EQ(recorder.log, c.expected);
}

// Two escapes in a row do not cancel each other: in "!!{0}" the token still arrives as text,
// together with both marks.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenScanTable,
    ::testing::Values(
        // A token at the start is preceded by one empty text, at the end followed by one.
        ScanCase{"token_alone", u"{0}", u"", u"B()[{0}]()E"},
        ScanCase{"token_inside", u"a{0}b", u"", u"B(a)[{0}](b)E"},
        ScanCase{"empty_input", u"", u"", u"BE"},
        ScanCase{"text_only", u"abc", u"", u"B(abc)E"},
        // The escape sequence and the escaped token reach the analyzer as text.
        ScanCase{"escaped_token", u"a!{0}b", u"!", u"B(a!{0}b)E"},
        ScanCase{"double_escape", u"!!{0}", u"!", u"B()(!!{0})E"},
        ScanCase{"escape_at_end", u"a!", u"!", u"B(a!)E"},
        // The escape-aware state reports its (empty) pending text at the end too.
        ScanCase{"unescaped_token_with_escapes_on", u"a{0}", u"!", u"B(a)[{0}]()()E"}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

TEST(TokenReplacer, EmptyTokenIsRefused) {
    Testing::EnsureProductCatalog();
    Core::TokenReplacer replacer;
    // This call stands outside the try block because it accepts the empty token; the refusal comes
    // from the calls that follow.
    replacer.SetReplacement(u"", u"x");
    try {
        Core::AnalyzeTokens(u"abc", replacer.MakeSettings(), replacer);
        // Reached only if nothing was thrown; without it a missing error would let the test pass.
        FAIL() << "no error raised";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0xE60001u);
        EXPECT_EQ(error.GetText(), u"Empty tokens are not allowed.");
    }
}

TEST(TextLists, FormatTemplate) {
    WText out, value = u"Corvane";
    EXPECT_EQ(Tool::FormatTemplate(out, u"\\{0}\\", &value), u"\\Corvane\\");
    // A null value puts nothing in the token's place, which leaves the leading space. The output
    // is replaced, not appended to: nothing of the first result remains.
    EXPECT_EQ(Tool::FormatTemplate(out, u"{0} Tarvex2 Service", nullptr), u" Tarvex2 Service");
}

TEST(TextLists, SplitStringKeepsEmptyPieces) {
    std::list<WText> pieces;
    // There is one piece more than there are separators: three semicolons give four pieces, and an
    // empty text gives one empty piece.
    Tool::SplitString(u"a;;b;", u';', pieces);
    EXPECT_EQ(pieces, (std::list<WText>{u"a", u"", u"b", u""}));
    std::vector<WText> one;
    Tool::SplitString(u"", u';', one);
    EXPECT_EQ(one, (std::vector<WText>{u""}));
}

TEST(TextLists, RemoveContainingIgnoresCaseAndKeepsOrder) {
    std::list<WText> path{u"C:\\Windows", u"C:\\Program Files\\CORVANE\\Stowline\\bin", u"D:\\Tools"};
    // A match anywhere inside an entry removes the whole entry, so the folder also takes out its
    // bin subfolder.
    Tool::RemoveContaining(path, {u"c:\\program files\\corvane\\stowline"});
    EXPECT_EQ(path, (std::list<WText>{u"C:\\Windows", u"D:\\Tools"}));

    std::list<WText> all{u"x", u"y"};
    // Every text contains the empty text, so an empty pattern clears the list. Callers must leave
    // out patterns that may be empty unless they want that.
    Tool::RemoveContaining(all, {u""});
    EXPECT_TRUE(all.empty());
}

struct PathCase {
    const char* name;
    std::u16string commandLine;
    uint32_t result;
    std::u16string path;
};

class ExecutablePathTable : public ::testing::TestWithParam<PathCase> {};

TEST_P(ExecutablePathTable, Cuts) {
    const PathCase& c = GetParam();
    // The old content shows that the output is always set: the failing case and the empty command
    // line both have to leave it empty.
    WText out = u"stale";
    EXPECT_EQ(Tool::ExecutablePathOf(c.commandLine, out), c.result);
    EXPECT_EQ(out, c.path);
}

// A quoted path ends at its closing quote, and a missing one is an error. Without quotes a space
// could belong to the path, so nothing is cut there and the arguments stay. An overlong text is
// shortened to 259 characters and still counts as success.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExecutablePathTable,
    ::testing::Values(
        PathCase{"quoted_with_arguments", u"\"C:\\Program Files\\A\\svc.exe\" -service", 0,
                 u"C:\\Program Files\\A\\svc.exe"},
        PathCase{"unquoted_taken_whole", u"C:\\A\\svc.exe -service", 0, u"C:\\A\\svc.exe -service"},
        PathCase{"quote_never_closed", u"\"C:\\A\\svc.exe", 87, u""},
        PathCase{"empty", u"", 0, u""},
        PathCase{"long_cut_at_259", std::u16string(300, u'x'), 0, std::u16string(259, u'x')}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST(RecordText, ContainsIgnoringCaseStopsAtNul) {
    EXPECT_TRUE(Tool::ContainsIgnoringCase(u"C:\\Program Files\\Corvane\\x.dll", u"\\corvane\\"));
    EXPECT_FALSE(Tool::ContainsIgnoringCase(u"C:\\Other\\x.dll", u"\\corvane\\"));
    // A registry string's terminator is its last unit: it takes no part.
    EXPECT_TRUE(Tool::ContainsIgnoringCase(WText(u"Corvane\0", 8), u"corvane"));
    // The search ends at the first NUL, so "vane" behind it is not found although the string
    // object holds it.
    EXPECT_FALSE(Tool::ContainsIgnoringCase(WText(u"Cor\0vane", 8), u"vane"));
}

TEST(RecordText, BlankAndValueText) {
    EXPECT_TRUE(Tool::IsBlank(u""));
    EXPECT_TRUE(Tool::IsBlank(WText(3, u'\0')));
    // Blank means that every unit is NUL. The test looks past the first NUL, unlike the search
    // above, so the "a" behind it counts.
    EXPECT_FALSE(Tool::IsBlank(WText(u"\0a", 2)));

    WText text;
    // No data at all is valid text and gives an empty string.
    EXPECT_TRUE(Tool::ValueText({}, text));
    EXPECT_TRUE(text.empty());
    EXPECT_FALSE(Tool::ValueText({'A', 0, 'B'}, text));   // odd size: not text
    // Each pair of bytes makes one unit, low byte first, so 'C', 0 becomes u'C'. Six bytes give
    // three units; the NUL at the end is kept until UpToNul cuts it off.
    ASSERT_TRUE(Tool::ValueText({'C', 0, 'v', 0, 0, 0}, text));
    EXPECT_EQ(text, WText(u"Cv\0", 3));
    EXPECT_EQ(Tool::UpToNul(text), u"Cv");
}

TEST(TextLists, WideFromNarrowWidensBytes) {
    EXPECT_EQ(Tool::WideFromNarrow(nullptr), nullptr);
    // Each byte becomes the unit of the same value, so 0xE9 gives U+00E9 and is not read as UTF-8.
    // Widening it as a signed char would give 0xFFE9 instead.
    EXPECT_EQ(*Tool::WideFromNarrow("{0}\xE9"), WText(u"{0}\u00e9"));
}

}  // namespace
