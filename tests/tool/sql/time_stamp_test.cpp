// Time stamps: calendar fields, seconds since 1970 and their limits.  The
// same cases run natively (own arithmetic) and under Wine (the system's
// conversions), so each side checks the other.
#include <gtest/gtest.h>

#include "tool/sql/time_stamp.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

TEST(TimeStampTest, KnownInstants) {
    struct Case {
        uint16_t year, month, day, hour, minute, second, ms;
        int64_t seconds;
        uint16_t dayOfWeek;
    };
    const Case cases[] = {
        {2001, 9, 9, 1, 46, 40, 0, 1000000000, 0},      // a Sunday
        {1970, 1, 1, 0, 0, 0, 0, 0, 4},                 // the origin gives 0
        {1970, 1, 1, 0, 0, 1, 0, 1, 4},
        {2000, 2, 29, 23, 59, 59, 999, 951868799, 2},   // leap day, milliseconds dropped
        {2038, 1, 19, 3, 14, 8, 0, 2147483648LL, 2},
        {2106, 2, 7, 6, 28, 15, 0, 4294967295LL, 0},    // last 32-bit second
        {1969, 12, 31, 23, 59, 59, 0, 0, 3},            // before 1970: 0
        {1601, 1, 1, 0, 0, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
        TimeStamp stamp;
        stamp.Set(TimeStamp::kUtc, c.year, c.month, c.day, c.hour, c.minute, c.second, c.ms);
        ASSERT_TRUE(stamp.IsValid());
        EXPECT_EQ(stamp.DayOfWeek(), c.dayOfWeek);
        EXPECT_EQ(stamp.ToSecondsSince1970(), c.seconds);
    }
}

TEST(TimeStampTest, AfterThe32BitRangeTheArithmeticAnswers) {
    TimeStamp stamp;
    stamp.Set(TimeStamp::kUtc, 2106, 2, 7, 6, 28, 16, 0);
    EXPECT_EQ(stamp.ToSecondsSince1970(), 4294967296LL);
    stamp.Set(TimeStamp::kUtc, 30827, 12, 31, 23, 59, 59, 999);
    EXPECT_EQ(stamp.ToSecondsSince1970(), 910670515199LL);
}

TEST(TimeStampTest, FromSeconds) {
    TimeStamp origin = TimeStamp::FromSecondsSince1970(0);
    ASSERT_TRUE(origin.IsValid());
    EXPECT_TRUE(origin.IsUtc());
    EXPECT_EQ(origin.Year(), 1970);
    EXPECT_EQ(origin.Month(), 1);
    EXPECT_EQ(origin.Day(), 1);
    EXPECT_EQ(origin.DayOfWeek(), 4);   // Thursday
    EXPECT_EQ(origin.Hour() + origin.Minute() + origin.Second() + origin.Milliseconds(), 0);
    EXPECT_EQ(origin.ToSecondsSince1970(), 0);

    for (int64_t s : {1LL, 951868799LL, 1000000000LL, 4294967295LL, 4294967296LL, 253402300799LL}) {
        SCOPED_TRACE(s);
        TimeStamp stamp = TimeStamp::FromSecondsSince1970(s);
        ASSERT_TRUE(stamp.IsValid());
        EXPECT_EQ(stamp.ToSecondsSince1970(), s);
    }
    TimeStamp y9999 = TimeStamp::FromSecondsSince1970(253402300799LL);
    EXPECT_EQ(y9999.Year(), 9999);
    EXPECT_EQ(y9999.Month(), 12);
    EXPECT_EQ(y9999.Second(), 59);
    // Beyond the last file time there is no stamp.
    EXPECT_FALSE(TimeStamp::FromSecondsSince1970(INT64_MAX).IsValid());
}

#ifdef _WIN32
// Wine's own calendar conversion accepts 29 February of any year and years
// after 30827, which Windows refuses; those cases are left to the native run
// and to Windows.
bool UnderWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}
#else
bool UnderWine() { return false; }
#endif

TEST(TimeStampTest, DatesThatDoNotExistAreNotValid) {
    struct Case {
        uint16_t year, month, day, hour, minute, second, ms;
    };
    const Case cases[] = {
        {2023, 13, 1, 0, 0, 0, 0}, {2023, 2, 29, 0, 0, 0, 0}, {1900, 2, 29, 0, 0, 0, 0}, {2023, 4, 31, 0, 0, 0, 0},
        {2023, 1, 0, 0, 0, 0, 0},  {2023, 0, 1, 0, 0, 0, 0},  {2023, 1, 1, 24, 0, 0, 0}, {2023, 1, 1, 0, 60, 0, 0},
        {2023, 1, 1, 0, 0, 60, 0}, {2023, 1, 1, 0, 0, 0, 1000}, {1600, 12, 31, 0, 0, 0, 0}, {30828, 1, 1, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":"
                                        << c.minute << ":" << c.second << "." << c.ms);
        if (UnderWine() && ((c.month == 2 && c.day == 29) || c.year > 30827))
            continue;
        TimeStamp stamp;
        stamp.Set(TimeStamp::kUtc, c.year, c.month, c.day, c.hour, c.minute, c.second, c.ms);
        EXPECT_FALSE(stamp.IsValid());
    }
    TimeStamp leap;
    leap.Set(TimeStamp::kUtc, 2000, 2, 29, 0, 0, 0, 0);
    EXPECT_TRUE(leap.IsValid());
}

TEST(TimeStampTest, AddMillisecondsCrossesDaysAndYears) {
    TimeStamp stamp;
    stamp.Set(TimeStamp::kUtc, 1999, 12, 31, 23, 59, 59, 999);
    stamp.AddMilliseconds(1);
    ASSERT_TRUE(stamp.IsValid());
    EXPECT_EQ(stamp.Year(), 2000);
    EXPECT_EQ(stamp.Month(), 1);
    EXPECT_EQ(stamp.Day(), 1);
    EXPECT_EQ(stamp.DayOfWeek(), 6);   // Saturday
    EXPECT_EQ(stamp.Hour() + stamp.Minute() + stamp.Second() + stamp.Milliseconds(), 0);
    stamp.AddMilliseconds(-86400000LL * 365);
    EXPECT_EQ(stamp.Year(), 1999);
    EXPECT_EQ(stamp.Month(), 1);
    EXPECT_EQ(stamp.Day(), 1);
    // Before the first file time the stamp stops being valid and keeps its fields.
    TimeStamp early;
    early.Set(TimeStamp::kUtc, 1601, 1, 1, 0, 0, 0, 0);
    early.AddMilliseconds(-1);
    EXPECT_FALSE(early.IsValid());
    EXPECT_EQ(early.Year(), 1601);
}

TEST(TimeStampTest, InvalidAndLocalStamps) {
    TimeStamp invalid;
    EXPECT_FALSE(invalid.IsValid());
    EXPECT_EQ(invalid.GetKind(), TimeStamp::kLocal);
    EXPECT_EQ(invalid.ToSecondsSince1970(), 0);
    EXPECT_FALSE(invalid.ToUtc().IsValid());

    TimeStamp utc = TimeStamp::FromSecondsSince1970(1000000000);
    EXPECT_EQ(utc.ToUtc().ToSecondsSince1970(), 1000000000);

    // A local stamp converts through the current time zone; the result
    // lies within a day of the same fields read as UTC.
    TimeStamp local(utc.Fields(), TimeStamp::kLocal);
    const int64_t seconds = local.ToSecondsSince1970();
    EXPECT_GT(seconds, 1000000000 - 86400);
    EXPECT_LT(seconds, 1000000000 + 86400);

    TimeStamp now = TimeStamp::Now();
    EXPECT_TRUE(now.IsUtc());
    EXPECT_GT(now.ToSecondsSince1970(), 1700000000);
}

}  // namespace
