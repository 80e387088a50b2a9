// Processor::String: constructors, the terminated view, Clear, IsEqual and
// Replace.
#include <gtest/gtest.h>

#include <string>

#include <unicode/ucnv.h>

#include "processor/string.h"

using Processor::String;

namespace {

// Covers how String is built, viewed as a terminated buffer, compared and cut. Results are turned
// into std::u16string by this helper, which keeps embedded NULs and so lets a comparison cover the
// full length. The edge cases are null pointers, NULs inside the text, the bogus state of the
// underlying ICU string, and ranges that run past either end.
std::u16string Units(const String& s) { return s.ToU16(); }

struct ConstructorCase {
    const char* name;
    String value;
    std::u16string expected;
};

}  // namespace

TEST(StringTest, Constructors) {
    const char16_t trueThenMore[] = {u't', u'r', u'u', u'e', u'X', u'Y'};   // no NUL
    const char16_t withNul[] = {u'a', 0, u'b'};
    // The same shape as withNul but with the opposite outcome: given a count of 3, the narrow
    // constructor still stops at the NUL and yields "a", while the wide one keeps all three units.
    const char narrowWithNul[] = {'a', 0, 'b'};
    const ConstructorCase cases[] = {
        {"default", String(), u""},
        {"wide up to NUL", String(u"abc"), u"abc"},
        {"wide null", String(static_cast<const char16_t*>(nullptr)), u""},
        {"units and count keep NULs", String(withNul, 3), std::u16string(withNul, 3)},
        {"units and count need no NUL", String(trueThenMore, 4), u"true"},
        {"units and negative count", String(u"xyz", -1), u"xyz"},
        {"units null", String(static_cast<const char16_t*>(nullptr), 3), u""},
        {"narrow byte E9 widens", String("\xE9"), u"\u00E9"},
        {"narrow bytes 80..FF", String("\x80\xFF"), u"\u0080\u00FF"},
        {"narrow null", String(static_cast<const char*>(nullptr)), u""},
        {"narrow bytes stop at NUL", String(narrowWithNul, 3), u"a"},
        {"narrow bytes null", String(static_cast<const char*>(nullptr), 3), u""},
        {"one unit", String(u'Q'), u"Q"},
        {"one NUL unit", String(char16_t(0)), std::u16string(1, u'\0')},
        {"copy", String(String(u"copy")), u"copy"},
    };
    // The case name is printed on failure, since the loop gives every case the same source line.
    for (const auto& c : cases) EXPECT_EQ(Units(c.value), c.expected) << c.name;
}

TEST(StringTest, BogusCopyStaysBogus) {
    String bogus;
    bogus.setToBogus();
    String copy(bogus);
    EXPECT_TRUE(copy.isBogus());
    // A bogus string counts as empty, yet it is not equal to an empty text and has no terminated
    // view. Clear turns it back into a usable empty string.
    EXPECT_TRUE(bogus.IsEmpty());
    EXPECT_EQ(bogus.c_str(), nullptr);
    EXPECT_FALSE(bogus.IsEqual(u""));
    bogus.Clear();
    EXPECT_FALSE(bogus.isBogus());
    ASSERT_NE(bogus.c_str(), nullptr);
    EXPECT_EQ(bogus.c_str()[0], u'\0');
}

TEST(StringTest, TerminatedView) {
    String empty;
    ASSERT_NE(empty.c_str(), nullptr);
    EXPECT_EQ(empty.c_str()[0], u'\0');

    const char16_t withNul[] = {u'a', 0, u'b'};
    String s(withNul, 3);
    const char16_t* p = s.c_str();
    EXPECT_EQ(s.length(), 3);
    EXPECT_EQ(std::u16string(p), u"a");   // the view ends at the embedded NUL
    EXPECT_EQ(p[2], u'b');
    // The terminator comes after the counted units, at index 3, not at the NUL inside the text.
    EXPECT_EQ(p[3], u'\0');

    // A buffer open for writing has no terminated view.
    String open(u"abc");
    // Until releaseBuffer closes the buffer the string's length is not settled, so c_str answers
    // null. The 3 passed there sets the length again.
    open.getBuffer(10);
    EXPECT_EQ(open.c_str(), nullptr);
    open.releaseBuffer(3);
    ASSERT_NE(open.c_str(), nullptr);
    EXPECT_EQ(std::u16string(open.c_str()), u"abc");
}

TEST(StringTest, IsEqual) {
    String s(u"abc");
    EXPECT_TRUE(s.IsEqual(u"abc"));
    EXPECT_FALSE(s.IsEqual(u"ab"));
    EXPECT_FALSE(s.IsEqual(u"abcd"));
    // A null pointer compares as empty text.
    EXPECT_TRUE(String().IsEqual(nullptr));
    EXPECT_FALSE(String::IsDifferent(s, String(u"abc")));
    EXPECT_TRUE(String::IsDifferent(s, String(u"abC")));
    EXPECT_TRUE(s.IsEqualText("abc"));
    EXPECT_FALSE(s.IsEqualText("ab"));
    // Through the library's default converter (UTF-8 in Debian's build,
    // where it cannot be changed; the ANSI code page on Windows).
    const char* name = ucnv_getDefaultName();
    // The expected bytes follow the converter: é is the single byte E9 in Latin-1 and code page
    // 1252, but C3 A9 in UTF-8.
    const char* bytes = std::string(name).find("8859-1") != std::string::npos ||
                                std::string(name).find("1252") != std::string::npos
                            ? "\xE9t\xE9"
                            : "\xC3\xA9t\xC3\xA9";
    EXPECT_TRUE(String(u"\u00E9t\u00E9").IsEqualText(bytes)) << name;
    EXPECT_FALSE(String(u"\u00E9").IsEqualText("e"));
}

TEST(StringTest, Replace) {
    // Ranges are pinned to the six units of the source. Start 4 with length 10 leaves only "ef",
    // start 9 lies past the end and gives nothing, and start -2 moves to 0 while the length stays
    // 2, giving "ab".
    struct Case {
        int32_t start, length;
        std::u16string expected;
    } cases[] = {
        {0, 3, u"abc"}, {4, 10, u"ef"}, {2, 4, u"cdef"}, {6, 2, u""}, {9, 1, u""}, {-2, 2, u"ab"}, {1, 0, u""},
    };
    const String source(u"abcdef");
    for (const auto& c : cases) {
        // Filled beforehand to show that the old content is replaced, even when the selected range
        // is empty.
        String target(u"old");
        // The chosen part of the source goes into the target; the source itself stays as it was.
        source.Replace(c.start, c.length, target);
        EXPECT_EQ(Units(target), c.expected) << c.start << "," << c.length;
        EXPECT_EQ(Units(source), u"abcdef");
    }
    String self(u"abcdef");
    // Source and target are the same object here, so the part must survive the overwriting of the
    // string it is taken from.
    self.Replace(2, 4, self);
    EXPECT_EQ(Units(self), u"cdef");
}
