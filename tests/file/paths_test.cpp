/*
 * Checks the functions that build full Windows paths from UTF-16 text, validate names, and find or
 * rewrite path prefixes. The expected values come from a shared case table and from literals here,
 * and no test creates a file. Failure shows up in different ways: make_full_path returns false and
 * leaves its output string alone, root_length answers 0, and server_part returns false with its
 * argument unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "file/paths.h"
#include "file/full_path_cases.h"

namespace {

std::string Show(const char16_t* text) { return text ? Common::Utf16ToUtf8(text) : "(null)"; }

TEST(MakeFullPath, TableOfCases) {
    for (const auto& c : Testing::kFullPathCases) {
        SCOPED_TRACE("base '" + Show(c.base) + "' path '" + Show(c.path) + "'");
        std::u16string out = u"untouched";
        bool valid = make_full_path(c.base, out, c.path, c.streams);
        // A wrong verdict ends the test here, because the check that follows picks its expectation
        // by this value.
        ASSERT_EQ(valid, c.valid);
        if (valid)
            EXPECT_EQ(Show(out.c_str()), Show(c.expected));
        else
            EXPECT_EQ(Show(out.c_str()), "untouched");
    }
}

TEST(MakeFullPath, ElementLengthLimit) {
    std::u16string out;
    std::u16string ok = Testing::LongElement(255);
    std::u16string too_long = Testing::LongElement(256);
    EXPECT_TRUE(make_full_path(u"C:\\", out, ok.c_str(), false));
    // The result gains a closing backslash although the input had none.
    EXPECT_EQ(out, u"C:\\" + ok + u"\\");
    EXPECT_FALSE(make_full_path(u"C:\\", out, too_long.c_str(), false));
    // The limit counts after trimming.
    EXPECT_TRUE(make_full_path(u"C:\\", out, (ok + u" ..").c_str(), false));
}

TEST(MakeFullPath, NullPathIsInvalid) {
    std::u16string out;
    EXPECT_FALSE(make_full_path(u"C:\\", out, nullptr, false));
}

TEST(MakeFullPath, ShortInputsAreNotReadPastTheirEnd) {
    // Each prefix of a long-form path, in a buffer of exactly its size, so
    // that the sanitizer sees any read behind the NUL.
    const std::u16string full = u"\\\\?\\UNC\\s\\t";
    // The full text has 11 characters, so n runs from 1 to 11 and cuts it at each position. The
    // result is ignored, since what counts is how far the function reads.
    for (size_t n = 1; n <= full.size(); ++n) {
        std::unique_ptr<char16_t[]> exact(new char16_t[n + 1]);
        std::copy(full.begin(), full.begin() + n, exact.get());
        exact[n] = 0;
        std::u16string out;
        make_full_path(u"C:\\d\\", out, exact.get(), true);
    }
    // These texts stop just where a parser would look for the next character of a drive or prefix.
    for (const char16_t* text : {u"c", u"c:", u"\\", u"\\\\", u"\\\\?", u"\\\\?\\c", u"\\\\?\\c:", u"a:"}) {
        size_t n = std::char_traits<char16_t>::length(text);
        std::unique_ptr<char16_t[]> exact(new char16_t[n + 1]);
        std::copy(text, text + n + 1, exact.get());
        std::u16string out;
        make_full_path(u"C:\\d\\", out, exact.get(), true);
    }
}

TEST(IsValidName, DriveFormAndEntryNames) {
    // drive_form picks one of two rules. With it, a name must be exactly a letter and a colon, so
    // a third character already fails. Without it, a name made up of dots and spaces is refused,
    // but a leading space before other text is accepted.
    struct Case {
        const char16_t* name;
        bool drive_form;
        bool valid;
    } cases[] = {
        {u"c:", true, true},     {u"Z:", true, true},   {u"c:\\", true, false},
        {u"cc", true, false},    {u"1:", true, false},  {u"", true, false},
        {u"a.txt", false, true}, {u". .", false, false}, {u"", false, false},
        {u"...", false, false},  {u" x", false, true},  {u"a:b", false, false},
        {u"a/b", false, false},  {u"a\\b", false, false}, {u"a\x1f", false, false},
        {u"a|", false, false},   {u"a*", false, false}, {u"a?", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Show(c.name));
        EXPECT_EQ(is_valid_name(c.name, c.drive_form), c.valid);
    }
    EXPECT_FALSE(is_valid_name(nullptr, false));
}

TEST(RootLength, Forms) {
    EXPECT_EQ(root_length(u"C:\\data\\"), 3u);
    EXPECT_EQ(root_length(u"C:"), 0u);
    EXPECT_EQ(root_length(u""), 0u);
    // The root takes in the share and its closing backslash: 2 + 3 + 1 + 3 + 1 = 10.
    EXPECT_EQ(root_length(u"\\\\srv\\shr\\dir\\"), 10u);
    EXPECT_EQ(root_length(u"\\\\?\\Volume{1}\\x\\"), 14u);
    // A server without a share has no root.
    EXPECT_EQ(root_length(u"\\\\srv\\"), 0u);
}

TEST(LongForms, Prefixes) {
    std::u16string out;
    ASSERT_TRUE(long_form(u"C:\\data\\f.txt", out));
    EXPECT_EQ(out, u"\\\\?\\C:\\data\\f.txt");
    ASSERT_TRUE(long_form(u"\\\\srv\\shr\\f", out));
    // The UNC prefix replaces the two leading backslashes instead of standing in front of them.
    EXPECT_EQ(out, u"\\\\?\\UNC\\srv\\shr\\f");
    ASSERT_TRUE(long_form(u"\\\\?\\Volume{1}\\x", out));
    EXPECT_EQ(out, u"\\\\?\\Volume{1}\\x");
    EXPECT_FALSE(long_form(u"", out));

    EXPECT_TRUE(is_unc_long(u"\\\\?\\UNC\\srv"));
    // The UNC marker is matched with its case.
    EXPECT_FALSE(is_unc_long(u"\\\\?\\unc\\srv"));
    EXPECT_FALSE(is_unc_long(u"\\\\?\\UN"));
    EXPECT_TRUE(is_share_path(u"\\\\?\\UNC\\srv\\shr"));
    // A separator after the server is enough, even with an empty share name, while a further
    // element behind the share is too much.
    EXPECT_TRUE(is_share_path(u"\\\\?\\UNC\\srv\\"));
    EXPECT_FALSE(is_share_path(u"\\\\?\\UNC\\srv"));
    EXPECT_FALSE(is_share_path(u"\\\\?\\UNC\\srv\\shr\\x"));

    // The forward slash counts as a separator too, so the last element starts at index 5.
    EXPECT_EQ(last_element(u"C:\\a/b"), 5u);
    EXPECT_EQ(last_element(u"name"), 0u);
    std::u16string server = u"\\\\srv\\shr\\x";
    // The string is cut in place, down to the server.
    EXPECT_TRUE(server_part(server));
    EXPECT_EQ(server, u"\\\\srv");
    std::u16string plain = u"C:\\x";
    EXPECT_FALSE(server_part(plain));
    EXPECT_EQ(plain, u"C:\\x");
}

}  // namespace
