// The text layer of object paths: components, identifier keys and the
// simple forms, read from bounded text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "da_api/commands/path_text.h"

namespace DaApi {
namespace {

// Components count from 1. Letters are lowered outside brackets and kept inside them, so
// HD_NUM(AbC) becomes hd_num(AbC) and a name in brackets keeps its case.
TEST(PathComponent, CasesAndMoreFlag) {
    const std::u16string path = u"\\Local\\HD_NUM(AbC)\\x";
    bool more = false;
    EXPECT_EQ(GetPathComponent(path, 1, &more), std::optional<std::string>("local"));
    EXPECT_TRUE(more);
    EXPECT_EQ(GetPathComponent(path, 2, &more), std::optional<std::string>("hd_num(AbC)"));
    EXPECT_TRUE(more);
    EXPECT_EQ(GetPathComponent(path, 3, &more), std::optional<std::string>("x"));
    EXPECT_FALSE(more);
    // Asking past the last component gives no value at all, which is how a caller walking the path
    // sees its end.
    EXPECT_EQ(GetPathComponent(path, 4, &more), std::nullopt);
    // Without its leading backslash the first component is lost.
    EXPECT_EQ(GetPathComponent(u"local\\hd_num(1)", 1, &more), std::optional<std::string>("hd_num(1)"));
    // Units are narrowed to their low byte before the case is folded; text
    // after a closing bracket is folded again.
    EXPECT_EQ(GetPathComponent(u"\\\u0141(Q)Z", 1, nullptr), std::optional<std::string>("a(Q)z"));
    // A stray closing bracket lowers the depth below zero, so the next
    // opening one only brings it back to zero: everything is folded.
    EXPECT_EQ(GetPathComponent(u"\\)A(B", 1, nullptr), std::optional<std::string>(")a(b"));
    EXPECT_EQ(GetPathComponent(u"", 1, nullptr), std::nullopt);
    // A lone backslash does open a first component, so the answer is a value rather than nullopt,
    // and nothing follows it.
    EXPECT_EQ(GetPathComponent(u"\\", 1, &more), std::optional<std::string>(""));
    EXPECT_FALSE(more);
}

TEST(PathComponent, BoundedLengthStopsAtTheLimit) {
    // There is no terminator here, so the limit is all that stops the count. It is in char16_t
    // units, not bytes.
    const char16_t unterminated[3] = {u'a', u'b', u'c'};
    EXPECT_EQ(BoundedLength(unterminated, 3), 3u);
    EXPECT_EQ(BoundedLength(u"ab", 100), 2u);
    EXPECT_EQ(BoundedLength(nullptr, 100), 0u);
}

struct HexCase {
    const char* text;
    const char* name;
    const char* suffix;
    // In bytes, always a multiple of 4, because eight digits fill one word and a shorter rest
    // still takes a whole one: one digit gives 4, nine give 8.
    uint32_t size;          // 0: no match
    // In the order of the text, without byte swapping. A short last word is the plain value of its
    // digits, 9 and not 0x90000000.
    uint32_t words[4];
    // Read as decimal, unlike the key: start(2048) gives 2048.
    uint64_t suffixValue;
};

TEST(HexIdentifier, Table) {
    const HexCase cases[] = {
        {"hd_sign(1a2b3c4d)", "hd_sign", "", 4, {0x1a2b3c4d}, 0},
        {"hd_partsn(0123456789ABCDEFfedcba9876543210)", "hd_partsn", "", 16,
         {0x01234567, 0x89ABCDEF, 0xfedcba98, 0x76543210}, 0},
        // Three words are no key length: the first two are read.
        {"hd_partsn(111111112222222233333333)", "hd_partsn", "", 8, {0x11111111, 0x22222222}, 0},
        {"hd_partsn(1)", "hd_partsn", "", 4, {1}, 0},
        {"part_sn(1234ABCD)start(2048)", "part_sn", "start", 4, {0x1234ABCD}, 2048},
        // Starts beyond 32 bits are read whole.
        {"part_sn(1234ABCD)start(5000000000)", "part_sn", "start", 4, {0x1234ABCD}, 5000000000ull},
        {"part_sn(1234ABCD)start(18446744073709551615)", "part_sn", "start", 4, {0x1234ABCD}, UINT64_MAX},
        // A start that does not fit 64 bits, or none at all, reads as 0.
        {"part_sn(1234ABCD)start(18446744073709551616)", "part_sn", "start", 4, {0x1234ABCD}, 0},
        {"part_sn(1234ABCD)", "part_sn", "start", 4, {0x1234ABCD}, 0},
        {"part_sn(1234ABCD)begin(7)", "part_sn", "start", 4, {0x1234ABCD}, 0},
        {"part_sn(0000000100000002)start(9)", "part_sn", "start", 8, {1, 2}, 9},
        // Nine digits: the ninth starts the next word.
        {"hd_sign(123456789)", "hd_sign", "", 8, {0x12345678, 9}, 0},
        {"hd_sign()", "hd_sign", "", 0, {}, 0},
        {"hd_sign(xyz)", "hd_sign", "", 0, {}, 0},
        {"hd_sign 1234)", "hd_sign", "", 0, {}, 0},
        {"hd_sig", "hd_sign", "", 0, {}, 0},
        {"archpit(00000001000000020000000300000004)", "archpit", "", 16, {1, 2, 3, 4}, 0},
        {"hd_sign(-1)", "hd_sign", "", 0, {}, 0},
        {"", "hd_sign", "", 0, {}, 0},
    };
    for (const HexCase& c : cases) {
        // All rows share the same checks, so the trace names the row that failed.
        SCOPED_TRACE(c.text);
        const std::optional<HexId> id = ParseHexIdComponent(c.text, c.name, c.suffix);
        // A row without a match ends here, since there is no id whose fields could be read.
        if (c.size == 0) {
            EXPECT_FALSE(id.has_value());
            continue;
        }
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(id->sizeBytes, c.size);
        // Only the words that the size covers are compared: for 8 bytes, words 0 and 1.
        for (uint32_t i = 0; i < c.size / 4; ++i) EXPECT_EQ(id->words[i], c.words[i]) << "word " << i;
        EXPECT_EQ(id->suffixValue, c.suffixValue);
    }
    EXPECT_FALSE(ParseHexIdComponent("x(1)", "").has_value());
}

TEST(SimpleForms, Table) {
    EXPECT_EQ(ScanDiskSignature("hd_sign(DEADbeef)"), std::optional<uint32_t>(0xDEADBEEF));
    EXPECT_EQ(ScanDiskSignature("hd_sign(g)"), std::nullopt);
    EXPECT_EQ(ScanDiskNumber("hd_num(2)"), std::optional<uint32_t>(2));
    EXPECT_EQ(ScanDiskNumber("hd_num(4294967295)"), std::optional<uint32_t>(4294967295u));
    // One above the largest 32-bit value is refused, not wrapped to 0.
    EXPECT_EQ(ScanDiskNumber("hd_num(4294967296)"), std::nullopt);
    EXPECT_EQ(ScanDiskNumber("hd_num(+2)"), std::nullopt);
    EXPECT_EQ(ScanDiskNumber("hd_num()"), std::nullopt);
    EXPECT_EQ(ScanDiskNumber("hd_nu"), std::nullopt);

    const std::optional<TypeOrdinal> typed = ScanTypeOrdinal("part_type(0C)num(3)");
    // An assertion, because the next lines read through the optional.
    ASSERT_TRUE(typed.has_value());
    EXPECT_EQ(typed->type, 0x0C);
    EXPECT_EQ(typed->ordinal, 3u);
    // One hex digit is enough for the type, and ordinal 0 is a valid answer, distinct from no
    // match.
    EXPECT_EQ(ScanTypeOrdinal("part_type(7)num(0)")->ordinal, 0u);
    // Both parts must be there with their numbers, and a third type digit is refused instead of
    // being cut to a byte.
    EXPECT_FALSE(ScanTypeOrdinal("part_type(07)").has_value());
    EXPECT_FALSE(ScanTypeOrdinal("part_type(07)num()").has_value());
    EXPECT_FALSE(ScanTypeOrdinal("part_type(107)num(1)").has_value());

    EXPECT_EQ(ScanEmulatedDiskName("hd_emu(Disk A)"), std::optional<std::string_view>("Disk A"));
    EXPECT_EQ(ScanEmulatedDiskName("hd_emu()"), std::nullopt);
    const std::string longName(200, 'n');
    const std::string longComponent = "hd_emu(" + longName + ")";
    // A longer name is cut to 127 characters, not refused.
    EXPECT_EQ(ScanEmulatedDiskName(longComponent)->size(), 127u);

    EXPECT_EQ(ParseNamedComponent("comp_emu(pc1)", "comp_emu"), std::optional<std::string_view>("pc1"));
    EXPECT_EQ(ParseNamedComponent("comp_emu(pc1", "comp_emu"), std::nullopt);
    EXPECT_EQ(ParseNamedComponent("comp_emu", "comp_emu"), std::nullopt);
    // The key has to be followed directly by its bracket; a common beginning is not enough.
    EXPECT_EQ(ParseNamedComponent("comp_emux(a)", "comp_emu"), std::nullopt);
    // Empty brackets count as a match here, whereas ScanEmulatedDiskName refuses them.
    EXPECT_EQ(ParseNamedComponent("comp_emu()", "comp_emu"), std::optional<std::string_view>(""));
}

TEST(BuilderPieces, HexIdsAndEscapes) {
    std::u16string path;
    const uint32_t words[2] = {0x1a2b, 0xFFFFFFFF};
    // The count is in words. Each is padded to eight digits because the reader splits there:
    // unpadded, 1A2BFFFFFFFF would come back as 0x1A2BFFFF and 0xFFFF.
    AppendHexId(path, "sn", words, 2);
    EXPECT_EQ(path, u"sn(00001A2BFFFFFFFF)");

    // Words are stored low byte first, so 78 56 34 12 reads as 0x12345678.
    const uint8_t block[8] = {0x78, 0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x90};
    uint32_t read[4] = {};
    EXPECT_EQ(BlockToWords(block, 8, read), 2u);
    EXPECT_EQ(read[0], 0x12345678u);
    EXPECT_EQ(read[1], 0x90ABCDEFu);
    uint8_t back[8] = {};
    // The size is in bytes in both directions, and the round trip must restore the block exactly.
    WordsToBlock(read, 8, back);
    EXPECT_EQ(0, std::memcmp(back, block, 8));

    // Brackets delimit a component's value, so those within a name are written as a percent sign
    // and their hex code, 28 or 29.
    EXPECT_EQ(EscapePathChars("a(b)"), "a%28b%29");
    EXPECT_EQ(UnescapePathChars("a%28b%29"), "a(b)");
    EXPECT_EQ(UnescapePathChars("%2"), "%2");
    // Not a general percent decoder: the complete sequence %2A stays as it is, and so does a
    // trailing percent sign.
    EXPECT_EQ(UnescapePathChars("%2A%"), "%2A%");

    std::u16string wide;
    // Bytes above 0x7F must widen unsigned; sign extension would turn 0xE9 into 0xFFE9.
    AppendNarrow(wide, std::string("\xE9", 1));
    EXPECT_EQ(wide, std::u16string(1, char16_t(0xE9)));
}

}  // namespace
}  // namespace DaApi
