// The state script's vocabulary and lexical layer: names, tokens,
// letter-hex, numbers and error texts.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "operations/script_errors.h"
#include "operations/script_names.h"
#include "operations/script_text.h"

using namespace Operations;

namespace {

// Pins the words and small text codecs that the state script is built from, each against literal
// values. The name tables are walked entry by entry and looked up in both directions, the token
// reader is driven through a helper that collects every token of a text, and the letter-hex,
// number and error functions are called directly. The tests share no fixture and need no opened
// engine. A changed expectation here means a changed script format.
TEST(ScriptNames, AllCommandNamesUniqueAndRoundTripping) {
    ASSERT_EQ(kDaCommandNameCount, 331u);
    std::set<int32_t> codes;
    std::set<std::string> names;
    for (size_t i = 0; i < kDaCommandNameCount; ++i) {
        const DaCommandName& entry = DaCommandNames[i];
        if (i > 0) {
            // Comparing neighbours with a strict less-than keeps the table sorted by code, so a
            // new entry belongs at its code's place and not at the end.
            EXPECT_LT(DaCommandNames[i - 1].code, entry.code);
        }
        EXPECT_TRUE(codes.insert(entry.code).second) << entry.code;
        EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
        EXPECT_EQ(DaCommandCodeOfName(entry.name), entry.code) << entry.name;
        ASSERT_NE(DaCommandNameOfCode(entry.code), nullptr);
        EXPECT_STREQ(DaCommandNameOfCode(entry.code), entry.name);
    }
}

TEST(ScriptNames, CodesWithoutNameAndUnknownNames) {
    // The range 0 to 352 holds 353 codes; less these 22 it leaves 331, the length of the name
    // table. Naming a further code therefore changes this set and the count together.
    const std::set<int32_t> unnamed = {1,   27,  41,  42,  43,  106, 108, 138, 139, 140, 151,
                                       194, 195, 196, 261, 323, 337, 341, 346, 348, 349, 350};
    for (int32_t code = 0; code <= 352; ++code) {
        EXPECT_EQ(DaCommandNameOfCode(code) == nullptr, unnamed.count(code) == 1) << code;
    }
    EXPECT_EQ(DaCommandNameOfCode(353), nullptr);
    EXPECT_EQ(DaCommandNameOfCode(-1), nullptr);
    EXPECT_EQ(DaCommandCodeOfName("no_such_command"), 0);
    EXPECT_EQ(DaCommandCodeOfName("ID"), 0);   // names compare exactly
    const std::pair<int32_t, const char*> samples[] = {
        {7, "computer_local"}, {44, "archive_check_pits"}, {74, "id"},  {87, "pop"},
        {152, "consistency"},  {190, "tmp"},   {209, "context_op"}, {351, "commit"}, {352, "use_bare_metal"}};
    for (const auto& [code, name] : samples) {
        EXPECT_EQ(DaCommandCodeOfName(name), code) << name;
    }
}

TEST(ScriptNames, FileSystemNames) {
    EXPECT_STREQ(DaFileSystemNameOfKind(12), "fat16");   // the first of two names wins
    EXPECT_EQ(DaFileSystemKindOfName("fat"), 12u);
    EXPECT_EQ(DaFileSystemKindOfName("fat16"), 12u);
    EXPECT_EQ(DaFileSystemKindOfName("hfs+"), 7u);
    EXPECT_EQ(DaFileSystemKindOfName("lswap"), 15u);
    // An unknown name gives all bits set, while an unknown kind gives a null pointer in the other
    // direction.
    EXPECT_EQ(DaFileSystemKindOfName("btrfs"), 0xFFFFFFFFu);
    EXPECT_EQ(DaFileSystemNameOfKind(14), nullptr);
    for (size_t i = 0; i < kDaFileSystemNameCount; ++i) {
        const uint32_t kind = DaFileSystemKindOfName(DaFileSystemNames[i].name);
        EXPECT_EQ(kind, DaFileSystemNames[i].kind);
        // The kinds are compared, not the names, because two names can share a kind: "fat" gives
        // 12, and 12 gives back "fat16".
        EXPECT_EQ(DaFileSystemKindOfName(DaFileSystemNameOfKind(kind)), kind);
    }
}

// Reads until the reader reports no further token. Each token is stored as a string of its own
// before the next read.
std::vector<std::string> Tokens(std::string_view text) {
    DaScriptCursor cursor{text, 0};
    std::vector<std::string> tokens;
    while (ReadDaScriptToken(cursor)) {
        tokens.push_back(DaScriptToken());
    }
    return tokens;
}

TEST(ScriptTokens, Rules) {
    using List = std::vector<std::string>;
    // Bytes up to 0x20 and "=" separate tokens, and a quote may open inside a token. Within one
    // kind of quote the other kind is plain text, empty quotes yield no token, and a zero byte
    // ends the text even inside quotes. The explicit lengths of 7 keep the bytes after the zero in
    // the string, and the split literals stop "\x01" from swallowing the "a" as a hex digit.
    const std::pair<std::string, List> cases[] = {
        {"version 1", {"version", "1"}},
        {"version=1", {"version", "1"}},
        {"  a\t\r\nb  ", {"a", "b"}},
        {"\x01" "a\x1f" "b\x20" "c", {"a", "b", "c"}},
        {"emulated 3 \"my pc name\"", {"emulated", "3", "my pc name"}},
        {"x 'a \"b' c", {"x", "a \"b", "c"}},
        {"ab\"c d\"ef g", {"abc def", "g"}},
        {"\"\" next", {"next"}},
        {"a \"\" b", {"a", "b"}},
        {"a ''", {"a"}},
        {"\"unterminated quote", {"unterminated quote"}},
        {std::string("a b\0c d", 7), {"a", "b"}},
        {std::string("\"a\0b\" c", 7), {"a"}},
        {"a\\\"b\" c", {"a\\b", "c"}},   // no escapes: the backslash is a byte
        {"", {}},
        {"= = =", {}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(Tokens(text), expected) << text;
    }
}

TEST(ScriptTokens, BufferGrowsWithTheToken) {
    // The length is far above that of any ordinary token, so a fixed-size buffer would cut it or
    // overflow.
    const std::string longToken(100000, 'k');
    DaScriptCursor cursor{longToken, 0};
    ASSERT_TRUE(ReadDaScriptToken(cursor));
    EXPECT_EQ(DaScriptToken(), longToken);
}

TEST(LetterHex, Bytes) {
    const uint8_t bytes[] = {0x00, 0x5F, 0xA0, 0xFF};
    std::string text;
    // Each nibble becomes a letter from "a" for 0 to "p" for 15, high nibble first: 0x5F gives
    // "fp" and 0xA0 gives "ka".
    AppendLetterHex(text, bytes, sizeof(bytes));
    EXPECT_EQ(text, "aafpkapp");
    uint8_t back[4] = {};
    EXPECT_EQ(DecodeLetterHex(text, back, 4), 4u);
    EXPECT_EQ(0, std::memcmp(back, bytes, 4));

    uint8_t stopped[4] = {};
    EXPECT_EQ(DecodeLetterHex("ppqpaa", stopped, 4), 1u);   // "q" stops
    EXPECT_EQ(stopped[0], 0xFF);
    EXPECT_EQ(stopped[1], 0x00);
    uint8_t cut[2] = {};
    // "bc" is 0x12, and the lone "d" fills the high nibble of the next byte with 3, giving 0x30.
    // That byte is stored but not counted.
    EXPECT_EQ(DecodeLetterHex("bcd", cut, 2), 1u);   // a byte cut short keeps its nibble
    EXPECT_EQ(cut[0], 0x12);
    EXPECT_EQ(cut[1], 0x30);
    uint8_t bounded[1] = {};
    EXPECT_EQ(DecodeLetterHex("bcdefg", bounded, 1), 1u);   // never beyond the count
}

TEST(LetterHex, Utf16Text) {
    std::string text;
    // Each unit takes four letters with the high byte first, so "A", 0x0041, becomes "aaeb" and
    // 0x00E9 becomes "aaoj".
    AppendLetterHexText(text, u"A\u00e9\uffff");
    EXPECT_EQ(text, "aaebaaojpppp");
    std::vector<char16_t> back = DecodeLetterHexText(text);
    EXPECT_EQ(std::u16string(back.data()), u"A\u00e9\uffff");
    // Three units were written without a terminator; the decoder adds the fourth, a zero.
    EXPECT_EQ(back.size(), 4u);

    std::string empty;
    AppendLetterHexText(empty, u"");
    EXPECT_EQ(empty, "aaaa");
    EXPECT_EQ(std::u16string(DecodeLetterHexText("aaaa").data()), u"");
    // A remainder is dropped; a stop leaves the rest zero; a unit cut short
    // keeps the nibbles read.
    EXPECT_EQ(DecodeLetterHexText("aaebaa").size(), 2u);
    // Twelve letters make room for three units and the terminator. "abzc" stops at "z" after the
    // nibbles 0 and 1, which leaves 0x0100, and the valid "aaeb" behind it is no longer read.
    const std::vector<char16_t> stopped = DecodeLetterHexText("aaebabzcaaeb");
    ASSERT_EQ(stopped.size(), 4u);
    EXPECT_EQ(stopped[0], u'A');
    EXPECT_EQ(stopped[1], 0x0100);
    EXPECT_EQ(stopped[2], 0);
    EXPECT_EQ(stopped[3], 0);
}

TEST(ScriptNumbers, BaseZeroAndWidths) {
    EXPECT_EQ(ParseScriptNumber64("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(ParseScriptNumber64("0x10"), 16u);
    EXPECT_EQ(ParseScriptNumber64("010"), 8u);
    EXPECT_EQ(ParseScriptNumber64("C"), 0u);
    EXPECT_EQ(ParseScriptNumber64("12abc"), 12u);
    EXPECT_EQ(ParseScriptNumber32("4294967295"), 0xFFFFFFFFu);
    EXPECT_EQ(ParseScriptNumber32("4294967296"), 0xFFFFFFFFu);   // a 32-bit strtoul saturates
    EXPECT_EQ(ParseScriptNumber32("-1"), 0xFFFFFFFFu);
    EXPECT_EQ(ParseScriptNumber32("-2"), 0xFFFFFFFEu);
    EXPECT_EQ(ParseScriptNumber32("0X1f"), 31u);
    EXPECT_EQ(ParseScriptNumber32("*"), 0u);
    // The decimal parser knows no prefixes: "0x10" ends at the "x" after a 0, and a leading zero
    // does not mean octal.
    EXPECT_EQ(ParseScriptDecimal64("0x10"), 0u);
    EXPECT_EQ(ParseScriptDecimal64("010"), 10u);
    std::string out;
    AppendScriptNumber(out, UINT64_MAX);
    EXPECT_EQ(out, "18446744073709551615");
}

TEST(ScriptErrors, Texts) {
    EXPECT_EQ(FormatDaScriptError(0), u"");
    EXPECT_EQ(FormatDaScriptError(12), u"");
    EXPECT_EQ(FormatDaScriptError(1), u"Internal error: no computer.");
    EXPECT_EQ(FormatDaScriptError(6),
              u"Disk is not found. Make sure that all the hard disks are installed in your computer.");
    EXPECT_EQ(FormatDaScriptError(10), u"Internal error: script is corrupted.");
    EXPECT_EQ(FormatDaScriptError(11), u"Internal error: no lock.");

    EXPECT_EQ(DaEngineErrorText(Common::Error()), u"");
    EXPECT_EQ(DaEngineErrorText(Common::Error(1, 2, 0x70002)), u"Not enough memory.");
    // For this code the fixed text wins over the text the error carries; 0x7000C below shows the
    // opposite case, where the error's own text is used.
    EXPECT_EQ(DaEngineErrorText(Common::Error(1, 2, 0x70015, u"own")), u"Disk is full.");
    EXPECT_EQ(DaEngineErrorText(Common::Error(1, 2, 0x70025)), u"Index is corrupted.");
    EXPECT_EQ(DaEngineErrorText(Common::Error(1, 2, 0x7000C, u"own text")), u"own text");
    EXPECT_EQ(DaEngineErrorText(Common::Error(1, 2, 0x70011)), u"Unknown error while resizing.");
}

}  // namespace
