// The framework log: levels, the console line, parameter records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "processor/log.h"
#include "processor/variant.h"

using namespace Processor;

namespace {

std::vector<std::string> g_lines;
void Capture(const char* line) { g_lines.push_back(line); }

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_lines.clear();
        SetLogOutputHook(Capture);
    }
    // The hook and the minimum level are global. Without this reset, the level 6 set by one test
    // would silence the tests that run after it.
    void TearDown() override {
        SetLogOutputHook(nullptr);
        SetLogMinimumLevel(2);
    }
};

}  // namespace

TEST_F(LogTest, LineLayout) {
    // A tag from "<" to ">" is removed, but a line break inside it stays: "p<q\nr>s" becomes
    // "p\ns". A doubled "<<" gives one "<", and a ">" with no opening is kept. Levels 4 and 5
    // share the letter E, and level 9 gives "?".
    struct Case {
        int32_t level;
        uint16_t category, number;
        const char* text;
        const char* line;
    } cases[] = {
        {3, 0x5F, 0, "a<b>c", "W005F0000:ac\n"},
        {2, 0xABCD, 0x12, "x<<y", "I ABCD0012:x<y\n"},
        {4, 0, 1, "p<q\nr>s", "E00000001:p\ns\n"},
        {5, 1, 1, "a>b", "E00010001:a>b\n"},
        {9, 1, 1, "t", "?00010001:t\n"},
    };
    for (const auto& c : cases) {
        std::string expected = c.line;
        // The level 2 row is written with a blank after its letter; it is taken out here, so the
        // line really expected is "IABCD0012:x<y\n".
        if (expected[1] == ' ') expected.erase(1, 1);
        EXPECT_EQ(BuildLogLine(c.level, c.category, c.number, c.text), expected);
    }
}

TEST_F(LogTest, LevelsAndEmptyTexts) {
    LogText(1, 1, 2, u"dropped");
    LogText(2, 1, 2, u"kept");
    LogText(3, 1, 2, u"");       // empty: nothing
    LogText(3, 1, 2, nullptr);   // null: the line ends after the colon
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], "I00010002:kept\n");
    EXPECT_EQ(g_lines[1], "W00010002:\n");
    LogTextA(2, 0x5F, 0, "n\xE9");
    ASSERT_EQ(g_lines.size(), 3u);
#ifndef _WIN32
    EXPECT_EQ(g_lines[2], "I005F0000:n\xE9\n");
#endif
    SetLogMinimumLevel(6);
    LogText(5, 1, 1, u"silenced");
    EXPECT_EQ(g_lines.size(), 3u);
}

TEST_F(LogTest, ParameterRecords) {
    LogRecord(2, 1, 1, u"text", nullptr, 0);
    // The type selects which member of value is read: 0 the 32-bit integer, 7 the narrow text, 10
    // the bytes, which are written as Base64, so 1, 2, 3 becomes "AQID". For type 9 the name is
    // still written, with an empty value.
    LogParameter p[2];
    p[0].name = "n";
    p[0].type = 0;
    p[0].value.i32 = -3;
    p[1].name = "m";
    p[1].type = 7;
    p[1].value.narrow = "v";
    LogRecord(2, 1, 1, u"text", p, 2);
    LogParameter b;
    b.name = "b";
    b.type = 10;
    const uint8_t bytes[] = {1, 2, 3};
    b.value.bytes.data = bytes;
    b.value.bytes.count = 3;
    LogRecord(2, 1, 1, u"bin", &b, 1);
    LogParameter other;
    other.name = "o";
    other.type = 9;
    LogRecord(2, 1, 1, u"unknown", &other, 1);
    ASSERT_EQ(g_lines.size(), 4u);
    EXPECT_EQ(g_lines[0], "I00010001:text\n");
    EXPECT_EQ(g_lines[1], "I00010001:text; n=\"-3\", m=\"v\"\n");
    EXPECT_EQ(g_lines[2], "I00010001:bin; b=\"AQID\"\n");
    EXPECT_EQ(g_lines[3], "I00010001:unknown; o=\"\"\n");
}

TEST_F(LogTest, ErrorsAndFormattedRecords) {
    // The eight digits in the line come from the third argument, 0x00BE0002; the 1 and 2 before it
    // do not appear.
    Log(4, Common::Error(1, 2, 0x00BE0002, u"bad key"));
    Variant args[1] = {Variant(u"X")};
    LogFormatted(2, 3, 4, String(u"got {0}"), args, 1);
    // A count of 0 leaves the placeholder as it is, even though the array holds a value.
    LogFormatted(2, 3, 4, String(u"raw {0}"), args, 0);
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_EQ(g_lines[0], "E00BE0002:bad key\n");
    EXPECT_EQ(g_lines[1], "I00030004:got X\n");
    EXPECT_EQ(g_lines[2], "I00030004:raw {0}\n");
}
