// The three record kinds of delay-load failures: their parameters, texts,
// copies and the out-of-memory path.
#include <gtest/gtest.h>

#include <cstring>

#include "common/delay_load_error.h"
#include "common/error.h"

namespace {

#define WZT_SOURCE_ID 0x7E571701

// A getter has to match a parameter in both name and type. A miss is no failure: the text getters
// give null and the number getter gives 0, so a returned 0 cannot tell an absent number from one
// that is zero.
TEST(DelayLoadErrorTest, LibraryRecordCarriesThePathOnly) {
    Common::Error error(Common::MakeDelayLoadLibraryError(WZT_SITE(1), Common::kErrorDelayLoadLibrary,
                                                          u"C:\\lib\\trellan.dll"));
    EXPECT_EQ(error.GetCode(), 0x140FA1u);
    ASSERT_NE(error.GetTextW("path"), nullptr);
    EXPECT_EQ(std::u16string(error.GetTextW("path")), u"C:\\lib\\trellan.dll");
    EXPECT_EQ(error.GetTextW("Path"), nullptr);   // names are compared exactly
    EXPECT_EQ(error.GetTextA("function"), nullptr);
    EXPECT_EQ(error.GetNumber("function"), 0u);
    EXPECT_STREQ(error.ParameterNames(), "path");
    EXPECT_TRUE(error.GetText().empty());
}

TEST(DelayLoadErrorTest, FunctionRecordCarriesPathAndName) {
    Common::Error error(Common::MakeDelayLoadFunctionError(WZT_SITE(2), Common::kErrorDelayLoadFunction,
                                                           u"frzcore.dll", "sbInitLibEx"));
    EXPECT_EQ(error.GetCode(), 0x140FA2u);
    EXPECT_EQ(std::u16string(error.GetTextW("path")), u"frzcore.dll");
    ASSERT_NE(error.GetTextA("function"), nullptr);
    EXPECT_STREQ(error.GetTextA("function"), "sbInitLibEx");
    EXPECT_EQ(error.GetTextA("path"), nullptr);
    // The record does have a parameter named "function", but it is narrow text, so asking for it
    // as a number finds nothing and gives 0.
    EXPECT_EQ(error.GetNumber("function"), 0u);
    EXPECT_STREQ(error.ParameterNames(), "path,function");
    EXPECT_TRUE(error.GetText().empty());
}

TEST(DelayLoadErrorTest, OrdinalRecordCarriesPathAndNumber) {
    // The ordinal needs more than 32 bits, so it would come back changed if any step on the way
    // narrowed it. The empty path stays a real, non-null empty string, unlike the null path in
    // NullTextsGiveNullParameters.
    Common::Error error(Common::MakeDelayLoadOrdinalError(WZT_SITE(3), Common::kErrorDelayLoadOrdinal, u"",
                                                          0x1234567890ull));
    EXPECT_EQ(error.GetCode(), 0x140FA3u);
    EXPECT_EQ(std::u16string(error.GetTextW("path")), u"");
    EXPECT_EQ(error.GetNumber("function"), 0x1234567890ull);
    EXPECT_EQ(error.GetNumber("path"), 0u);
    EXPECT_EQ(error.GetTextA("function"), nullptr);
    EXPECT_STREQ(error.ParameterNames(), "path,function");
}

TEST(DelayLoadErrorTest, NullTextsGiveNullParameters) {
    // A null path is accepted when the record is built and is read back as null, not as an empty
    // string, so readers of "path" must allow for it.
    Common::Error library(Common::MakeDelayLoadLibraryError(WZT_SITE(4), Common::kErrorDelayLoadLibrary, nullptr));
    EXPECT_EQ(library.GetTextW("path"), nullptr);
    Common::Error function(
        Common::MakeDelayLoadFunctionError(WZT_SITE(5), Common::kErrorDelayLoadFunction, nullptr, nullptr));
    EXPECT_EQ(function.GetTextW("path"), nullptr);
    EXPECT_EQ(function.GetTextA("function"), nullptr);
}

TEST(DelayLoadErrorTest, CodeZeroGivesTheEmptyValue) {
    EXPECT_EQ(Common::MakeDelayLoadLibraryError(WZT_SITE(6), 0, u"x"), nullptr);
    EXPECT_EQ(Common::MakeDelayLoadFunctionError(WZT_SITE(7), 0, u"x", "f"), nullptr);
    EXPECT_EQ(Common::MakeDelayLoadOrdinalError(WZT_SITE(8), 0, u"x", 1), nullptr);
}

TEST(DelayLoadErrorTest, CopiesKeepEveryParameterAfterTheOriginalGoes) {
    Common::ErrorRecord* original =
        Common::MakeDelayLoadFunctionError(WZT_SITE(9), Common::kErrorDelayLoadFunction, u"a.dll", "Fn");
    // Cloning and freeing go through the record's own kind. The original is freed before anything
    // is read, so a clone that still pointed into its texts would show up in the checks below.
    Common::ErrorRecord* copy = original->kind->Clone(original);
    original->kind->Free(original);
    ASSERT_NE(copy, nullptr);
    // Error takes its own reference before the clone's first one is given back. In the other order
    // the count would reach zero and the record would be gone before Error could hold it.
    Common::Error error(copy);
    Common::ReleaseErrorRecord(copy);   // a clone comes with one reference of its own
    EXPECT_EQ(error.GetCode(), 0x140FA2u);
    EXPECT_EQ(std::u16string(error.GetTextW("path")), u"a.dll");
    EXPECT_STREQ(error.GetTextA("function"), "Fn");

    Common::ErrorRecord* ordinal = Common::MakeDelayLoadOrdinalError(WZT_SITE(10), Common::kErrorDelayLoadOrdinal,
                                                                     u"b.dll", 77);
    Common::ErrorRecord* ordinalCopy = ordinal->kind->Clone(ordinal);
    ordinal->kind->Free(ordinal);
    Common::Error copied(ordinalCopy);
    Common::ReleaseErrorRecord(ordinalCopy);
    EXPECT_EQ(copied.GetNumber("function"), 77u);
    EXPECT_EQ(std::u16string(copied.GetTextW("path")), u"b.dll");
}

TEST(DelayLoadErrorTest, CauseTravelsWithTheRecord) {
    Common::Error error(Common::MakeDelayLoadLibraryError(WZT_SITE(11), Common::kErrorDelayLoadLibrary, u"x.dll"));
    error.AddWin32Cause(126);
    // 126 is 0x7E, and a Win32 code in the low 16 bits is combined with 0x80070000, which gives
    // 0x8007007E. The path must survive adding the cause.
    EXPECT_EQ(error.GetCause().GetNumber("code"), 0x8007007Eu);
    EXPECT_EQ(std::u16string(error.GetTextW("path")), u"x.dll");
}

}  // namespace
