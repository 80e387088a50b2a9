/*
 * Exercises the Error value type and the reference-counted record behind it, then the helpers that
 * turn system codes into texts and causes. An Error is either empty, with no record, or holds one
 * reference to a record that copies share. A record carries a code, a text, parameters and a link
 * to its cause, so walking GetCause follows a chain of records. Adding a cause to a shared record
 * must first split it from the other holders. The fixture makes the message catalog available
 * before each test, because several texts are looked up there.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/error.h"
#include "common/message_catalog.h"
#include "support/catalog_fixture.h"

#define WZT_SOURCE_ID 0x7E570001

using Common::Error;

namespace {

class ErrorTest : public ::testing::Test {
protected:
    void SetUp() override { Testing::EnsureProductCatalog(); }
};

// An empty Error has no record to read a count from, so it is reported as 0.
int32_t CountOf(const Error& e) { return e.Record() ? e.Record()->count : 0; }

TEST_F(ErrorTest, CodeZeroIsEmptyWhateverTheText) {
    // A zero code wins over the text that comes with it: no record is made and the text is
    // dropped. All getters must still work on such a value.
    const Error errors[] = {Error(), Error(WZT_SITE(1), 0), Error(WZT_SITE(2), 0, "text"),
                            Error(WZT_SITE(3), 0, u"text")};
    for (const Error& e : errors) {
        EXPECT_TRUE(e.IsEmpty());
        EXPECT_EQ(e.GetCode(), 0u);
        EXPECT_EQ(e.GetText(), u"");
        EXPECT_TRUE(e.GetCause().IsEmpty());
        EXPECT_EQ(e.GetNumber("code"), 0u);
        EXPECT_EQ(e.GetTextA("function"), nullptr);
        EXPECT_EQ(e.GetTextW("path"), nullptr);
        EXPECT_EQ(e.ParameterNames(), nullptr);
        EXPECT_EQ(e.Position(), 0u);
    }
}

TEST_F(ErrorTest, CatalogTextIsReferencedOtherTextsAreCopied) {
    const char16_t* catalogText = Common::MessageText(2193);
    ASSERT_EQ(std::u16string(catalogText), u"Access is denied.");
    Error byReference(WZT_SITE(4), 0x40014, catalogText);
    // A catalog string is not copied: the text field holds its address as an integer, and the
    // record needs no room beyond its fixed part.
    EXPECT_EQ(byReference.Record()->text, reinterpret_cast<uintptr_t>(catalogText));
    EXPECT_EQ(byReference.Record()->size, sizeof(Common::ErrorRecord));
    EXPECT_EQ(byReference.GetText(), u"Access is denied.");

    std::u16string copy = catalogText;
    Error byCopy(WZT_SITE(5), 0x40014, copy.c_str());
    // For a copied text the same field is an offset into the record, which is why it is below the
    // record size. The 17 characters and the terminator add 2 * 18 = 36 bytes.
    EXPECT_LT(byCopy.Record()->text, byCopy.Record()->size);
    EXPECT_EQ(byCopy.Record()->size, sizeof(Common::ErrorRecord) + 2 * (copy.size() + 1));
    copy[0] = u'X';   // the record holds its own copy
    EXPECT_EQ(byCopy.GetText(), u"Access is denied.");
}

TEST_F(ErrorTest, NarrowTextBytesBecomeUnitsOfTheSameValue) {
    // No code page is applied: 0xE9 becomes U+00E9 and 0x80 becomes U+0080. Bytes above 0x7F must
    // be widened as unsigned, since sign extension would turn 0xE9 into 0xFFE9.
    Error e(WZT_SITE(6), 0x140001, "caf\xE9 \x80\xFF");
    EXPECT_EQ(e.GetText(), std::u16string(u"caf\u00E9 \u0080\u00FF"));
}

TEST_F(ErrorTest, PositionJoinsTheSiteIdentifiers) {
    Error e(7, 0x7E570001, 0x40001);
    // The source identifier fills the high 32 bits and the site number the low 32 bits.
    EXPECT_EQ(e.Position(), 0x7E57000100000007ull);
}

TEST_F(ErrorTest, CopiesShareOneRecordAndSelfAssignmentIsSafe) {
    Error a(WZT_SITE(8), 0x40001, "x");
    {
        Error b = a;
        EXPECT_EQ(a.Record(), b.Record());
        EXPECT_EQ(CountOf(a), 2);
        Error& same = b;
        // The alias makes b assign to itself. The count must come out at 2 again, with no
        // reference gained or lost.
        b = same;
        EXPECT_EQ(CountOf(a), 2);
    }
    EXPECT_EQ(CountOf(a), 1);
}

TEST_F(ErrorTest, AddCauseOnEmptyBecomesTheCause) {
    Error cause(WZT_SITE(9), 0x40003);
    Error e;
    e.AddCause(cause);
    // There is no record to attach a cause to, so the Error takes over the cause's own record
    // instead of wrapping it.
    EXPECT_EQ(e.Record(), cause.Record());
}

TEST_F(ErrorTest, AddCauseReplacesTheDirectCause) {
    Error e(WZT_SITE(10), 0x40001);
    e.AddCause(Error(WZT_SITE(11), 0x40002));
    e.AddCause(Error(WZT_SITE(12), 0x40003));
    EXPECT_EQ(e.GetCause().GetCode(), 0x40003u);
    // The second cause takes the place of the first and does not inherit it: 0x40002 is gone from
    // the chain.
    EXPECT_TRUE(e.GetCause().GetCause().IsEmpty());
}

TEST_F(ErrorTest, AddCauseOnSharedRecordLeavesOtherHoldersAlone) {
    Error original(WZT_SITE(13), 0x40001, u"shared");
    Error holder = original;
    // The record has two holders here, so original moves to a clone before the cause is set. That
    // leaves each record with one holder and keeps the cause out of what holder sees.
    original.AddCause(Error(WZT_SITE(14), 0x40005));
    EXPECT_NE(original.Record(), holder.Record());
    EXPECT_TRUE(holder.GetCause().IsEmpty());
    EXPECT_EQ(CountOf(holder), 1);
    EXPECT_EQ(original.GetCause().GetCode(), 0x40005u);
    EXPECT_EQ(original.GetText(), u"shared");   // the clone keeps its inline text
    EXPECT_EQ(CountOf(original), 1);
}

TEST_F(ErrorTest, Win32AndHResultCauses) {
    // Positive codes keep their low 16 bits under 0x80070000, so 0x12345 becomes 0x80072345. Zero
    // stays zero, and a value with the top bit set, such as 0xC00000BB, passes through unchanged.
    struct Case { int32_t win32; uint32_t expected; } cases[] = {
        {5, 0x80070005}, {0x12345, 0x80072345}, {0, 0}, {int32_t(0xC00000BB), 0xC00000BB}};
    for (const Case& c : cases) {
        Error e(WZT_SITE(15), 0x40001);
        e.AddWin32Cause(c.win32);
        Error cause = e.GetCause();
        EXPECT_EQ(cause.GetCode(), Common::kErrorSystem);
        EXPECT_EQ(cause.GetNumber("code"), c.expected) << c.win32;
        EXPECT_STREQ(cause.ParameterNames(), "code");
    }
    Error h(WZT_SITE(16), 0x40001);
    // An HRESULT is stored as given, so 5 stays 5 where AddWin32Cause would make it 0x80070005.
    h.AddHResultCause(5);
    EXPECT_EQ(h.GetCause().GetNumber("code"), 5u);
    Error w(WZT_SITE(17), 0x40001);
    w.AddWin32Cause(5);
    // The two helpers stamp their causes with different positions, so a cause tells which of them
    // made it.
    EXPECT_NE(h.GetCause().Position(), w.GetCause().Position());
}

TEST_F(ErrorTest, LongCauseChainIsReleasedWithoutRecursion) {
    Error head;
    for (int i = 0; i < 200000; ++i) {
        Error next(WZT_SITE(18), 0x40001);
        // Each round puts a new record on top of the chain so far. Dropping the head then releases
        // 200000 records in one go, which has to be done in a loop, because one stack frame per
        // record could exhaust the stack.
        next.AddCause(head);
        head = next;
    }
    head = Error();   // must not overflow the stack
    SUCCEED();
}

TEST_F(ErrorTest, OutOfMemoryRecordIsNeverFreed) {
    Common::ErrorRecord* oom = Common::OutOfMemoryErrorRecord();
    // The record is shared, so the count is compared with its value beforehand. The references of
    // a, b and c must balance out and leave at least one, so that the count never reaches zero.
    const int32_t before = oom->count;
    {
        Error a(oom), b(oom);
        Error c = a;
        EXPECT_EQ(c.GetCode(), Common::kErrorOutOfMemory);
        EXPECT_EQ(c.GetText(), u"");
    }
    EXPECT_EQ(oom->count, before);
    EXPECT_GE(oom->count, 1);
}

TEST_F(ErrorTest, NtStatusErrors) {
    Error known = Common::MakeNtStatusError(0xC0000022, WZT_SITE(19));
    EXPECT_EQ(known.GetCode(), 9u);
    EXPECT_EQ(known.GetText(), u"Access is denied.");
    EXPECT_EQ(known.GetNumber("code"), 0xC0000022u);
    EXPECT_TRUE(known.GetCause().IsEmpty());
    // The text of a known status comes straight from the catalog by address, without a copy.
    EXPECT_EQ(known.Record()->text, reinterpret_cast<uintptr_t>(Common::MessageText(2193)));

    Error unknown = Common::MakeNtStatusError(0xC0001234, WZT_SITE(20));
    EXPECT_EQ(unknown.GetText(), u"Unknown status.");
    // An unknown status gets a generic text, so its number is kept in a system cause. A known
    // status has no cause and carries the number itself.
    EXPECT_EQ(unknown.GetCause().GetCode(), Common::kErrorSystem);
    EXPECT_EQ(unknown.GetCause().GetNumber("code"), 0xC0001234u);

    const struct { uint32_t status; const char16_t* text; } table[] = {
        {0x102, u"Timeout error."},          {0xC0000008, u"The handle is invalid."},
        {0xC00000BB, u"Incorrect function."}, {0xE000000A, u"Timeout error."},
        {0xE000000D, u"VSS error"},
        {0xE000000C, u"An invalid session has been detected. Cannot retrieve IDs of the session."}};
    for (const auto& row : table) EXPECT_EQ(std::u16string(Common::NtStatusText(row.status)), row.text);
    // Status 0 has no text at all, so callers must be ready for null.
    EXPECT_EQ(Common::NtStatusText(0), nullptr);
}

TEST_F(ErrorTest, SystemMessageCleanUp) {
    // Carriage returns go wherever they stand, and so does the line break at the end. A closing
    // period is dropped from the one-line texts, but the two-line text keeps its own.
    const struct { const char16_t* in; const char16_t* out; } cases[] = {
        {u"Access is denied.\r\n", u"Access is denied"},
        {u"Line one.\r\nLine two.\r\n", u"Line one.\nLine two."},
        {u"No period\r\n", u"No period"},
        {u"", u""},
        {u".", u""},
        {u"a\rb.", u"ab"},
    };
    for (const auto& c : cases) {
        std::u16string text = c.in;
        Common::CleanSystemErrorText(text);
        EXPECT_EQ(text, c.out);
    }
}

TEST_F(ErrorTest, FileErrorFallbackTexts) {
    EXPECT_EQ(std::u16string(Common::FileErrorCatalogText(0x40002)), u"End of file has been encountered.");
    EXPECT_EQ(std::u16string(Common::FileErrorCatalogText(0x4000E)), u"Operation is not supported.");
    EXPECT_EQ(std::u16string(Common::FileErrorCatalogText(0x4001A)), u"Failed to restore the file (folder).");
    // Null means that there is no fallback text for the code.
    EXPECT_EQ(Common::FileErrorCatalogText(0x40018), nullptr);
    EXPECT_EQ(Common::FileErrorCatalogText(0x50001), nullptr);
}

}  // namespace
