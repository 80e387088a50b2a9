// Date and time-span formats.  Natively on the emulated services with pinned
// zones (one northern, one southern, hand-computed values); under Windows the
// local-time rule is also checked against the system's own conversion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "processor/date_format.h"

#ifdef _WIN32
#include <windows.h>
#endif

using namespace Processor;

namespace {

// toUTF8String appends to its target, so out has to start empty. Comparing as UTF-8 lets the
// tables use plain char literals and makes failure messages readable.
std::string DateUtf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// Values go in unchecked, because the failure rows need impossible clocks such as month 13 or hour
// 24. dayOfWeek is not set here, so tests that care about the weekday carry it separately.
SystemTime Clock(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    SystemTime t;
    t.year = uint16_t(y);
    t.month = uint16_t(mo);
    t.day = uint16_t(d);
    t.hour = uint16_t(h);
    t.minute = uint16_t(mi);
    t.second = uint16_t(s);
    return t;
}

// Builds a recurring rule, not a date: day holds which occurrence of the weekday is meant, with 5
// standing for the last one, and dayOfWeek counts from 0 for Sunday. The year is left alone
// because ResolveTransition supplies it.
SystemTime Rule(int month, int dayOfWeek, int nth, int hour) {
    SystemTime t;
    t.month = uint16_t(month);
    t.dayOfWeek = uint16_t(dayOfWeek);
    t.day = uint16_t(nth);
    t.hour = uint16_t(hour);
    return t;
}

// Central Europe: UTC+1, summer time from the last Sunday of March 02:00 to
// the last Sunday of October 03:00.
TimeZoneRule Berlin() {
    TimeZoneRule z;
    // Bias is the number of minutes added to local time to reach UTC, so zones east of Greenwich
    // are negative. In summer daylightBias is added on top: -60 + -60 = -120, which turns 12:00
    // UTC into 14:00.
    z.bias = -60;
    z.standardDate = Rule(10, 0, 5, 3);
    z.daylightDate = Rule(3, 0, 5, 2);
    z.daylightBias = -60;
    return z;
}

// Eastern Australia: UTC+10, summer time from the first Sunday of October
// 02:00 to the first Sunday of April 03:00.
TimeZoneRule Sydney() {
    TimeZoneRule z;
    z.bias = -600;
    // The return to standard time comes earlier in the year than the start of daylight time, so
    // daylight time runs across New Year. Code that assumes start before end passes for Berlin and
    // fails here.
    z.standardDate = Rule(4, 0, 1, 3);
    z.daylightDate = Rule(10, 0, 1, 2);
    z.daylightBias = -60;
    return z;
}

// Milliseconds since 1970 of a UTC clock time (hand-checked day counts).
double Utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    // Starting from zero keeps the result defined if the conversion fails. The failure is reported
    // with EXPECT because the ASSERT macros need a function returning void.
    uint64_t ft = 0;
    EXPECT_TRUE(SystemTimeToFileTime(Clock(y, mo, d, h, mi, s), ft));
    // File times count 100 ns units, so 10000 of them make a millisecond. The cast to signed comes
    // before the division so that an instant before 1970 would come out negative rather than huge.
    return double(int64_t(ft - kFileTimeOf1970) / 10000);
}

std::string Show(const SystemTime& t) {
    char b[64];
    // Equality in these tests means equal text, so the weekday is not compared through Show. Six
    // 16-bit fields of at most five digits plus five separators need 35 characters, well within
    // the buffer.
    std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return b;
}

}  // namespace

// Checks both directions of the conversion against the same rows. 951782400 seconds are 11016 days
// after 1970; counting from a Thursday (4), 11016 mod 7 = 5 gives weekday 2, a Tuesday. The last
// row is one second before 2100.
TEST(DateCalendar, FileTimeTable) {
    struct Row {
        uint64_t ft;
        SystemTime clock;
        int dayOfWeek;
    } rows[] = {
        {0, Clock(1601, 1, 1), 1},
        {116444736000000000ull, Clock(1970, 1, 1), 4},
        {116444736000000000ull + 951782400ull * 10000000ull, Clock(2000, 2, 29), 2},
        {116444736000000000ull + (4102444799ull * 10000000ull), Clock(2099, 12, 31, 23, 59, 59), 4},
    };
    for (const Row& r : rows) {
        SystemTime t;
        ASSERT_TRUE(FileTimeToSystemTime(r.ft, t));
        EXPECT_EQ(Show(t), Show(r.clock));
        EXPECT_EQ(t.dayOfWeek, r.dayOfWeek) << Show(t);
        // Starts at a wrong value so that the first row, whose answer is 0, passes only if the
        // function really writes its result.
        uint64_t back = 1;
        ASSERT_TRUE(SystemTimeToFileTime(r.clock, back));
        EXPECT_EQ(back, r.ft);
    }
    SystemTime t;
    // The first value with the top bit set must be refused, as it would be negative when read as a
    // signed 64-bit number.
    EXPECT_FALSE(FileTimeToSystemTime(0x8000000000000000ull, t));
    uint64_t ft;
    // These cover a year before the 1601 epoch, months on both sides of the range, days missing
    // from their month and an hour past 23. The leap day checked after the loop shows that
    // February 29 is refused by year, not outright.
    for (const SystemTime& bad : {Clock(1600, 12, 31), Clock(2024, 13, 1), Clock(2024, 0, 1),
                                  Clock(2023, 2, 29), Clock(2024, 2, 30), Clock(2024, 1, 1, 24)}) {
        EXPECT_FALSE(SystemTimeToFileTime(bad, ft)) << Show(bad);
    }
    EXPECT_TRUE(SystemTimeToFileTime(Clock(2024, 2, 29), ft));
}

// An occurrence of 5 has to fall back when the month has just four such weekdays. March 2024 has
// Sundays on 3, 10, 17, 24 and 31, so the fifth exists; October 2024 has 6, 13, 20 and 27, so the
// fourth is taken.
TEST(DateCalendar, Transitions) {
    struct Row {
        SystemTime rule;
        int year;
        SystemTime expected;
    } rows[] = {
        {Rule(3, 0, 5, 2), 2024, Clock(2024, 3, 31, 2)},    // last Sunday
        {Rule(10, 0, 5, 3), 2024, Clock(2024, 10, 27, 3)},
        {Rule(3, 0, 5, 2), 2025, Clock(2025, 3, 30, 2)},
        {Rule(4, 0, 1, 3), 2024, Clock(2024, 4, 7, 3)},     // first Sunday
        {Rule(10, 0, 1, 2), 2024, Clock(2024, 10, 6, 2)},
        {Rule(3, 0, 2, 2), 2024, Clock(2024, 3, 10, 2)},    // second Sunday
        {Rule(2, 4, 5, 0), 2024, Clock(2024, 2, 29, 0)},    // five Thursdays in a leap February
        {Rule(2, 4, 5, 0), 2023, Clock(2023, 2, 23, 0)},    // only four: the last one
    };
    for (const Row& r : rows) {
        SystemTime t;
        ASSERT_TRUE(ResolveTransition(r.rule, uint16_t(r.year), t));
        EXPECT_EQ(Show(t), Show(r.expected));
    }
}

// The rows sit on both sides of each change. For Sydney, 15:59 UTC on October 5 is 01:59 standard
// time and stays so; one minute later 02:00 standard becomes 03:00 daylight. The December row also
// carries the extra hour into the next year.
TEST(DateCalendar, LocalTimeNorthAndSouth) {
    struct Row {
        const char* zone;
        double instant;
        SystemTime local;
    } rows[] = {
        {"berlin", Utc(2024, 1, 15, 12), Clock(2024, 1, 15, 13)},
        {"berlin", Utc(2024, 7, 1, 12), Clock(2024, 7, 1, 14)},
        {"berlin", Utc(2024, 3, 31, 0, 30), Clock(2024, 3, 31, 1, 30)},
        // 02:30 standard time on the day summer time starts: daylight by
        // the hour-granular rule.
        {"berlin", Utc(2024, 3, 31, 1, 30), Clock(2024, 3, 31, 3, 30)},
        {"berlin", Utc(2024, 10, 27, 0, 30), Clock(2024, 10, 27, 2, 30)},
        // 02:30 standard time on the day summer time ends is still before
        // the rule's hour 3, so the framework shows daylight time (03:30)
        // where the system shows 02:30.
        {"berlin", Utc(2024, 10, 27, 1, 30), Clock(2024, 10, 27, 3, 30)},
        {"berlin", Utc(2024, 10, 27, 2, 30), Clock(2024, 10, 27, 3, 30)},
        {"berlin", Utc(2024, 10, 27, 3, 0), Clock(2024, 10, 27, 4, 0)},
        {"sydney", Utc(2024, 1, 15, 0), Clock(2024, 1, 15, 11)},
        {"sydney", Utc(2024, 7, 1, 0), Clock(2024, 7, 1, 10)},
        {"sydney", Utc(2024, 4, 6, 16), Clock(2024, 4, 7, 3)},     // 02:00 standard: daylight
        {"sydney", Utc(2024, 4, 6, 17), Clock(2024, 4, 7, 3)},     // 03:00 standard: standard
        {"sydney", Utc(2024, 10, 5, 15, 59), Clock(2024, 10, 6, 1, 59)},
        {"sydney", Utc(2024, 10, 5, 16), Clock(2024, 10, 6, 3)},
        {"sydney", Utc(2024, 12, 31, 13), Clock(2025, 1, 1, 0)},
    };
    for (const Row& r : rows) {
        EmulatedDateServices services;
        // Wrapping the name in std::string compares characters; comparing the two char pointers
        // would test addresses instead.
        services.zone = std::string(r.zone) == "berlin" ? Berlin() : Sydney();
        SystemTime t;
        ASSERT_TRUE(DateToClock(r.instant, false, services, t));
        EXPECT_EQ(Show(t), Show(r.local)) << r.zone;
    }
    // Back again, outside the ambiguous hours.
    EmulatedDateServices south;
    // The reverse conversion has to pick the season from the local clock: 11:00 in January goes
    // back 11 hours and 10:00 in July goes back 10, both to midnight UTC. Near the April change
    // two instants share the local time 03:00, so no single answer could be expected there.
    south.zone = Sydney();
    double ms = 0;
    ASSERT_TRUE(ClockToDate(Clock(2024, 1, 15, 11), false, south, ms));
    EXPECT_EQ(ms, Utc(2024, 1, 15, 0));
    ASSERT_TRUE(ClockToDate(Clock(2024, 7, 1, 10), false, south, ms));
    EXPECT_EQ(ms, Utc(2024, 7, 1, 0));
    // No daylight rule: the bias alone.
    EmulatedDateServices plain;
    // A positive bias lies west of Greenwich: 300 minutes turn 12:00 UTC into 07:00.
    plain.zone.bias = 300;
    SystemTime t;
    ASSERT_TRUE(DateToClock(Utc(2024, 7, 1, 12), false, plain, t));
    EXPECT_EQ(Show(t), Show(Clock(2024, 7, 1, 7)));
}

TEST(DateFormatWin, FormatsByStyleAndKind) {
    EmulatedDateServices services;
    // A zone with an offset is needed to tell local styles from style 4: the same instant shows as
    // 14:05:09 in the former and as 12:05:09 in the latter.
    services.zone = Berlin();
    double instant = Utc(2024, 7, 1, 12, 5, 9);
    // Kind 0 gives the date, 2 the time and 1 both, joined by a space. Style 5 yields an empty
    // text with length 0.
    struct Row {
        int style, kind;
        const char* expected;
    } rows[] = {
        {0, 1, "7/1/2024 2:05:09 PM"},
        {0, 0, "7/1/2024"},
        {0, 2, "2:05:09 PM"},
        {1, 0, "Monday, July 1, 2024"},
        {3, 1, "Monday, July 1, 2024 2:05:09 PM"},
        {4, 1, "2024-07-01 12:05:09 UNC"},
        {4, 0, "2024-07-01"},
        {4, 2, "12:05:09 UNC"},
        {5, 0, ""},
    };
    for (const Row& r : rows) {
        DateFormatWin format(r.style, r.kind, services);
        String out;
        int32_t n = format.Format(out, instant);
        EXPECT_EQ(DateUtf8(out), r.expected) << r.style << "/" << r.kind;
        // The returned count is in UTF-16 units, the same measure as length().
        EXPECT_EQ(n, out.length());
    }
}

// A failed conversion returns 0 and leaves the caller's text as it was, which is why out starts
// with a marker. 1601 lies about 1.16e13 ms before 1970, so -2e16 is far out of range; the huge
// value and NaN must be caught before any cast to an integer.
TEST(DateFormatWin, UnconvertibleInstantsShowNothing) {
    EmulatedDateServices services;
    DateFormatWin format(0, 1, services);
    String out(u"kept");
    EXPECT_EQ(format.Format(out, -2e16), 0);   // before 1601
    EXPECT_EQ(format.Format(out, 1e300), 0);
    EXPECT_EQ(format.Format(out, std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(DateUtf8(out), "kept");
    // The formatter already exists at this point, so it must consult the same services object
    // again when formatting. The instant itself is convertible; the unreadable zone alone makes it
    // fail.
    services.zoneReadable = false;
    EXPECT_EQ(format.Format(out, Utc(2024, 1, 1)), 0);
    EXPECT_EQ(DateUtf8(out), "kept");
    char16_t buffer[8];
    EXPECT_EQ(format.FormatToBuffer(buffer, 8, Utc(2024, 1, 1)), 0);
}

TEST(DateFormatWin, KeepsThePatternsItRead) {
    EmulatedDateServices services;
    DateFormatWin first(0, 0, services);
    String out;
    first.Format(out, Utc(2024, 7, 1));
    EXPECT_EQ(DateUtf8(out), "7/1/2024");
    // The changed pattern must not reach a formatter that has already formatted, while one created
    // afterwards picks it up. The repeated result also shows that Format replaces the text instead
    // of appending.
    services.SetLocaleText(0x1F, u"dd.MM.yyyy");
    first.Format(out, Utc(2024, 7, 1));
    EXPECT_EQ(DateUtf8(out), "7/1/2024");
    DateFormatWin second(0, 0, services);
    second.Format(out, Utc(2024, 7, 1));
    EXPECT_EQ(DateUtf8(out), "01.07.2024");
}

TEST(DateFormatWin, ParseTable) {
    EmulatedDateServices services;
    // Fields absent from the text are filled from the current clock, so it is pinned: "7:05"
    // becomes July 1, 2024 at 07:05, and "7/" takes both day and year from here.
    services.nowLocal = Clock(2024, 7, 1, 9, 30);
    services.nowUtc = Clock(2024, 7, 1, 7, 30);
    // On the 12-hour clock, 12:30 AM is hour 0 and 12:30 PM is hour 12, while 13 with PM is
    // refused. Surplus leading blanks are accepted, and an abbreviated weekday passes where the
    // pattern has the full name.
    struct Row {
        int style, kind;
        const char16_t* text;
        int32_t status;
        double value;
    } rows[] = {
        {0, 2, u"7:05", 0, Utc(2024, 7, 1, 7, 5)},
        {0, 2, u"   7:05", 0, Utc(2024, 7, 1, 7, 5)},
        {0, 2, u"12:30 AM", 0, Utc(2024, 7, 1, 0, 30)},
        {0, 2, u"12:30 PM", 0, Utc(2024, 7, 1, 12, 30)},
        {0, 2, u"1:15:20 PM", 0, Utc(2024, 7, 1, 13, 15, 20)},
        {0, 2, u"13:00 PM", -1, 0},
        {0, 2, u"24:00", -1, 0},
        {0, 2, u"x", -1, 0},
        {4, 1, u"2024-02-29T12:34:56", 0, Utc(2024, 2, 29, 12, 34, 56)},
        {4, 1, u"2024-02-29 12:34:56 UNC", 0, Utc(2024, 2, 29, 12, 34, 56)},
        {4, 1, u"2023-02-29 12:34:56", -1, 0},   // no such day: refused
        {4, 1, u"2024-13-01 12:34:56", -1, 0},
        {0, 0, u"7/1/2024", 0, Utc(2024, 7, 1)},
        {0, 0, u"7/", 0, Utc(2024, 7, 1)},       // text ends after the month: today's day
        {0, 0, u"2/30/2024", -1, 0},
        {0, 0, u"13/1/2024", -1, 0},
        {0, 0, u"7/1/1599", -1, 0},
        {1, 0, u"Monday, July 1, 2024", 0, Utc(2024, 7, 1)},
        {1, 0, u"Mon, July 1, 2024", 0, Utc(2024, 7, 1)},
        {1, 0, u"Funday, July 1, 2024", -1, 0},
        {1, 1, u"Monday, July 1, 2024 2:05:09 PM", 0, Utc(2024, 7, 1, 14, 5, 9)},
    };
    for (const Row& r : rows) {
        DateFormatWin format(r.style, r.kind, services);
        // A marker no row expects as a result: on failure Parse must leave the caller's value
        // untouched, so it has to be still there.
        double value = -7;
        int32_t status = format.Parse(String(r.text), value);
        EXPECT_EQ(status, r.status) << DateUtf8(String(r.text));
        EXPECT_EQ(value, r.status == 0 ? r.value : -7) << DateUtf8(String(r.text));
    }
}

TEST(DateFormatWin, TwoDigitYearsUseACenturyWindow) {
    EmulatedDateServices services;
    services.nowLocal = Clock(2024, 7, 1);
    DateFormatWin format(0, 0, services);
    // Year 0 marks a row that must fail. Short years up to 29 land in the 2000s and those from 30
    // in the 1900s, with 29 and 30 pinning the boundary. Under yyyy the window does not apply:
    // "0024" is the year 24, which lies before 1601.
    struct Row {
        const char16_t* pattern;
        const char16_t* text;
        int year;
    } rows[] = {
        {u"M/d/yy", u"7/1/24", 2024}, {u"M/d/yy", u"7/1/29", 2029}, {u"M/d/yy", u"7/1/30", 1930},
        {u"M/d/yy", u"7/1/99", 1999}, {u"M/d/y", u"7/1/5", 2005},   {u"M/d/y", u"7/1/45", 1945},
        {u"M/d/yyyy", u"7/1/0024", 0},
    };
    for (const Row& r : rows) {
        double value = -7;
        int32_t status = format.ParsePattern(String(r.pattern), String(r.text), value);
        if (r.year) {
            EXPECT_EQ(status, 0) << DateUtf8(String(r.text));
            EXPECT_EQ(value, Utc(r.year, 7, 1)) << DateUtf8(String(r.text));
        } else {
            // ParsePattern reports this failure as -2, whereas the failing rows of Parse above
            // expect -1, so callers cannot treat the two codes as one.
            EXPECT_EQ(status, -2) << DateUtf8(String(r.text));
            EXPECT_EQ(value, -7);
        }
    }
    double scratch = 0;
    // Text in single quotes in a pattern is literal and has to be matched by the same characters
    // in the input.
    EXPECT_EQ(format.ParsePattern(String(u"H:mm'T'"), String(u"7:05T"), scratch), 0);
    int64_t seconds = 0;
    // The result is in whole seconds since 1970, not milliseconds. Read month first, the text is
    // January 2, one day or 86400 seconds; read day first it would be February 1.
    EXPECT_EQ(format.ParseSeconds(String(u"1/2/1970"), seconds), 0);
    EXPECT_EQ(seconds, 86400);
}

// Hours are not folded into days: 90061001 ms is 25 h, 1 min, 1 s and 1 ms. The largest 32-bit
// value checks that hours may outgrow two digits: 4294967 s is 1193 h plus 167 s, or 2:47. Without
// the flag the milliseconds are dropped.
TEST(TimeSpanFormat, Table) {
    std::unique_ptr<TimeSpanFormat> format(NewTimeSpanFormat());
    struct Row {
        uint32_t ms;
        bool withMs;
        const char* expected;
    } rows[] = {
        {0, false, "00:00:00"},         {0, true, "00:00:00.000"},
        {90061001, false, "25:01:01"},  {90061001, true, "25:01:01.001"},
        {4294967295u, true, "1193:02:47.295"},
    };
    for (const Row& r : rows) {
        String out(u"old");
        // The expected texts are plain ASCII, so their byte count equals the UTF-16 length that
        // Format returns.
        EXPECT_EQ(format->Format(out, r.ms, r.withMs), int32_t(std::string(r.expected).size()));
        EXPECT_EQ(DateUtf8(out), r.expected);
    }
}

#ifdef _WIN32
// The system's conversion with an explicit zone is the oracle for every
// instant outside the hour after each transition.
TEST(DateCalendar, MatchesTheSystemConversionAwayFromTheEdges) {
    struct Services : EmulatedDateServices {};
    for (const TimeZoneRule& zone : {Berlin(), Sydney()}) {
        TIME_ZONE_INFORMATION tzi = {};
        tzi.Bias = zone.bias;
        tzi.DaylightBias = zone.daylightBias;
        // Minutes and seconds stay zero from the initialiser, as the rules change on full hours.
        // Windows reads a date with wYear 0 as a recurring rule and, like Rule, takes wDay 5 as
        // the last occurrence.
        auto copy = [](SYSTEMTIME& s, const SystemTime& t) {
            s.wYear = t.year;
            s.wMonth = t.month;
            s.wDayOfWeek = t.dayOfWeek;
            s.wDay = t.day;
            s.wHour = t.hour;
        };
        copy(tzi.StandardDate, zone.standardDate);
        copy(tzi.DaylightDate, zone.daylightDate);
        Services services;
        services.zone = zone;
        int compared = 0;
        // The step of 197 minutes shares no factor with the 1440 minutes of a day, so the samples
        // drift through different clock times instead of hitting the same ones daily.
        for (double ms = Utc(2024, 1, 1); ms < Utc(2025, 1, 1); ms += 3 * 3600 * 1000.0 + 17 * 60000.0) {
            SystemTime ours;
            ASSERT_TRUE(DateToClock(ms, false, services, ours));
            // The product exceeds 2^53 but stays exact in a double, because ms is a multiple of
            // 60000 and the result therefore ends in many zero bits.
            uint64_t ft = uint64_t(ms * 10000) + kFileTimeOf1970;
            FILETIME f;
            f.dwLowDateTime = DWORD(ft);
            f.dwHighDateTime = DWORD(ft >> 32);
            SYSTEMTIME utc, local;
            ASSERT_TRUE(::FileTimeToSystemTime(&f, &utc));
            ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(&tzi, &utc, &local));
            // A sample is skipped just when the hours disagree, in a transition month and between
            // 1 and 4 o'clock local time. Samples in the same hours that agree are still compared
            // in full.
            bool edge = (local.wMonth == zone.standardDate.month || local.wMonth == zone.daylightDate.month) &&
                        local.wDay >= 1 && local.wHour >= 1 && local.wHour <= 4 &&
                        (ours.hour != local.wHour);
            if (edge) continue;
            EXPECT_EQ(Show(ours), Show(Clock(local.wYear, local.wMonth, local.wDay, local.wHour,
                                             local.wMinute, local.wSecond)));
            ++compared;
        }
        // Guards against the skip swallowing the test: a leap year holds 2676 steps, so more than
        // 2500 must really have been compared.
        EXPECT_GT(compared, 2500);
    }
}

// The machine's own zone (the script pins it through TZ and says which bias
// to expect): the platform services read it, and the framework's rule agrees
// with the system's conversion away from the transition hours.
TEST(DateCalendar, PlatformZoneMatchesTheSystem) {
    TimeZoneRule zone;
    ASSERT_TRUE(PlatformDateServices().GetTimeZone(zone));
    // Without the variable the test still runs on whatever zone the machine has. With it, the bias
    // in minutes must match and the zone must have a daylight rule, since month 0 means there is
    // none.
    if (const char* bias = std::getenv("WZT_EXPECT_BIAS")) {
        EXPECT_EQ(zone.bias, std::atoi(bias));
        EXPECT_NE(zone.daylightDate.month, 0);
    }
    int compared = 0;
    for (double ms = Utc(2024, 1, 1); ms < Utc(2025, 1, 1); ms += 3 * 3600 * 1000.0 + 17 * 60000.0) {
        SystemTime ours;
        ASSERT_TRUE(DateToClock(ms, false, PlatformDateServices(), ours));
        uint64_t ft = uint64_t(ms * 10000) + kFileTimeOf1970;
        FILETIME f;
        f.dwLowDateTime = DWORD(ft);
        f.dwHighDateTime = DWORD(ft >> 32);
        SYSTEMTIME utc, local;
        ASSERT_TRUE(::FileTimeToSystemTime(&f, &utc));
        // A null zone makes Windows use the machine's active one, the same that the platform
        // services read.
        ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
        // In a zone without daylight time nothing may be skipped, as there is no transition to
        // disagree about.
        bool edge = zone.daylightDate.month &&
                    (local.wMonth == zone.standardDate.month || local.wMonth == zone.daylightDate.month) &&
                    local.wHour <= 4 && ours.hour != local.wHour;
        if (edge) continue;
        EXPECT_EQ(Show(ours), Show(Clock(local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute,
                                         local.wSecond)));
        ++compared;
    }
    EXPECT_GT(compared, 2500);
}

TEST(DateCalendar, MatchesTheSystemCalendar) {
    for (uint64_t ft : {0ull, 116444736000000000ull, 130000000000000000ull, 0x7FFF000000000000ull}) {
        FILETIME f;
        f.dwLowDateTime = DWORD(ft);
        f.dwHighDateTime = DWORD(ft >> 32);
        SYSTEMTIME s;
        SystemTime ours;
        BOOL theirs = ::FileTimeToSystemTime(&f, &s);
        // Success itself must match the system's. BOOL is an int, so it is reduced to a real bool
        // before the comparison.
        ASSERT_EQ(FileTimeToSystemTime(ft, ours), theirs != FALSE);
        if (theirs) {
            EXPECT_EQ(Show(ours), Show(Clock(s.wYear, s.wMonth, s.wDay, s.wHour, s.wMinute, s.wSecond)));
            EXPECT_EQ(ours.dayOfWeek, s.wDayOfWeek);
        }
    }
}

// The platform formatter uses the thread locale's patterns through the
// system's own formatting calls.
TEST(DateFormatWin, PlatformFormatsLikeTheSystem) {
    // The locale has to be set before the formatter is used, because a formatter keeps the
    // patterns it has read.
    SetThreadLocale(MAKELCID(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), SORT_DEFAULT));
    std::unique_ptr<DateFormat> format(NewDateFormat(1));
    double instant = Utc(2024, 7, 1, 12);
    SystemTime clock;
    ASSERT_TRUE(DateToClock(instant, false, PlatformDateServices(), clock));
    // wDayOfWeek stays 0 although the date is a Monday; GetDateFormatW works out the weekday from
    // the date and ignores a wrong one.
    SYSTEMTIME s = {};
    s.wYear = clock.year;
    s.wMonth = clock.month;
    s.wDay = clock.day;
    s.wHour = clock.hour;
    wchar_t pattern[100], expected[100];
    ASSERT_GT(GetLocaleInfoW(GetThreadLocale(), LOCALE_SLONGDATE, pattern, 100), 0);
    ASSERT_GT(GetDateFormatW(GetThreadLocale(), 0, &s, pattern, expected, 100), 0);
    String out;
    format->Format(out, instant);
    // wchar_t is 16 bits wide on Windows, so the system's text can be read as UTF-16 directly.
    EXPECT_EQ(DateUtf8(out), DateUtf8(String(reinterpret_cast<const char16_t*>(expected))));
}
#endif
