// Date formats over the Windows date and time formatting, the framework's
// own local-time rule, the pattern parser, and the time-span format.
#include "processor/date_format.h"

#include <cmath>
#include <ctime>
#include <memory>
#include <new>

#include "processor/number_format.h"
#include "processor/variant.h"

namespace Processor {

// ---- calendar arithmetic ----------------------------------------------------------

namespace {

// File times count steps of 100 nanoseconds, so a millisecond has 10,000 of them.
constexpr int64_t kFileTimePerMillisecond = 10000;
constexpr int64_t kFileTimePerSecond = 10000000;

// 1900 is not a leap year, 2000 is.
bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m indexes the table and must lie in 1 to 12; callers check it first.
int DaysInMonth(int64_t y, int m) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
    // Years are counted from March here, so January and February belong to the year before and the
    // leap day falls at the very end.
    y -= m <= 2;
    // Rounds down for negative years too, which keeps `yoe` within 0 to 399.
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    // Counts the days since 1 March; the 153 reflects the 31, 30, 31, 30, 31 day pattern that
    // repeats every five months.
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 moves day 0 to 1970-01-01. For 2000-03-01
    // the era is 5 and `doe` 0, so the result is 730485 - 719468 = 11017.
    return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil. Day 0 becomes 719468: era 4, `doe` 135080, `yoe` 369 and `doy` 306,
// which is month index 10, day 1. That is January, so the year goes up from 1969 to 1970.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365, so that the last day of a leap year does not
    // slip into the next year.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y += m <= 2;
}

// File times start in 1601 while the calendar helpers count from 1970; this offset of -134774 days
// joins the two.
const int64_t kDaysTo1601 = DaysFromCivil(1601, 1, 1);   // negative

// The key the transition comparison uses: month, day, hour.
uint32_t ClockKey(const SystemTime& t) { return t.month * 65536u + t.day * 256u + t.hour; }

}  // namespace

bool FileTimeToSystemTime(uint64_t fileTime, SystemTime& out) {
    // Refuses the upper half of the range, as the system's own conversion does. It also keeps the
    // year small enough for 16 bits.
    if (fileTime >= 0x8000000000000000ull) return false;
    int64_t days = static_cast<int64_t>(fileTime / kFileTimePerDay);
    int64_t rest = static_cast<int64_t>(fileTime % kFileTimePerDay);
    int64_t y;
    int m, d;
    // `days` counts from 1601, so the negative offset turns it into days since 1970.
    CivilFromDays(days + kDaysTo1601, y, m, d);
    out.year = static_cast<uint16_t>(y);
    out.month = static_cast<uint16_t>(m);
    out.day = static_cast<uint16_t>(d);
    out.dayOfWeek = static_cast<uint16_t>((days + 1) % 7);   // 1601-01-01 was a Monday
    out.hour = static_cast<uint16_t>(rest / (3600 * kFileTimePerSecond));
    out.minute = static_cast<uint16_t>(rest / (60 * kFileTimePerSecond) % 60);
    out.second = static_cast<uint16_t>(rest / kFileTimePerSecond % 60);
    out.milliseconds = static_cast<uint16_t>(rest / kFileTimePerMillisecond % 1000);
    return true;
}

bool SystemTimeToFileTime(const SystemTime& in, uint64_t& fileTime) {
    // The month is tested before DaysInMonth uses it as an index, so the order of these conditions
    // matters. dayOfWeek is not looked at.
    if (in.year < 1601 || in.year > 30827 || in.month < 1 || in.month > 12 || in.day < 1 ||
        in.day > DaysInMonth(in.year, in.month) || in.hour > 23 || in.minute > 59 ||
        in.second > 59 || in.milliseconds > 999) {
        return false;
    }
    // Not negative, because years before 1601 were refused above; the unsigned arithmetic below
    // depends on that.
    int64_t days = DaysFromCivil(in.year, in.month, in.day) - kDaysTo1601;
    fileTime = static_cast<uint64_t>(days) * kFileTimePerDay +
               static_cast<uint64_t>(in.hour) * 3600 * kFileTimePerSecond +
               static_cast<uint64_t>(in.minute) * 60 * kFileTimePerSecond +
               static_cast<uint64_t>(in.second) * kFileTimePerSecond +
               static_cast<uint64_t>(in.milliseconds) * kFileTimePerMillisecond;
    return true;
}

// Turns a rule such as "second Sunday in March" into a date of the given year. rule.day is the
// count of the weekday, not a day of the month: for 2024 that rule gives 10 March.
bool ResolveTransition(const SystemTime& rule, uint16_t year, SystemTime& out) {
    if (rule.month < 1 || rule.month > 12 || year < 1601) return false;
    int days = DaysInMonth(year, rule.month);
    int found = 0, last = 0;
    for (int d = 1; d <= days; ++d) {
        int64_t z = DaysFromCivil(year, rule.month, d);
        // z % 7 may be as low as -6; adding 11 (the 4 for Thursday plus 7) keeps the sum positive.
        // Day -1 gives 10 % 7 = 3, a Wednesday.
        int weekday = static_cast<int>(((z % 7) + 11) % 7);   // 1970-01-01 was a Thursday (4)
        if (weekday == rule.dayOfWeek) {
            last = d;
            // A count of 5 means the last one: in March 2021 the Sundays are 7, 14, 21 and 28, the
            // count stops at 4, and `last` holds 28.
            if (++found == rule.day) break;
        }
    }
    // Nothing matches when rule.dayOfWeek is outside 0 to 6.
    if (!last) return false;
    out = SystemTime();
    out.year = year;
    out.month = rule.month;
    out.day = static_cast<uint16_t>(last);
    out.hour = rule.hour;
    return true;
}

namespace {

// Is daylight time in force at local standard (or given local) clock time t?
bool InDaylightTime(const TimeZoneRule& zone, const SystemTime& t) {
    // A month of 0 marks a zone without daylight time.
    if (zone.daylightDate.month == 0 || zone.standardDate.month == 0) return false;
    SystemTime daylight, standard;
    if (!ResolveTransition(zone.daylightDate, t.year, daylight) ||
        !ResolveTransition(zone.standardDate, t.year, standard)) {
        return false;
    }
    uint32_t D = ClockKey(daylight), S = ClockKey(standard), T = ClockKey(t);
    // Daylight time spans the new year here, say from October to April, so it holds before the end
    // date or from the start date on.
    if (S < D) return T < S || T >= D;   // southern hemisphere order
    // The start hour belongs to daylight time, the end hour no longer does.
    return D <= T && T < S;
}

}  // namespace

bool DateToClock(double milliseconds, bool utc, DateServices& services, SystemTime& out) {
    double scaled = milliseconds * kFileTimePerMillisecond + static_cast<double>(kFileTimeOf1970);
    // Written as a negated range so that NaN fails as well. The limits stay just inside int64_t,
    // which makes the cast below defined.
    if (!(scaled > -9.2e18 && scaled < 9.2e18)) return false;
    int64_t fileTime = static_cast<int64_t>(scaled);
    // Times before 1601 have no file time.
    if (fileTime < 0) return false;
    if (utc) return FileTimeToSystemTime(static_cast<uint64_t>(fileTime), out);
    TimeZoneRule zone;
    if (!services.GetTimeZone(zone)) return false;
    // The bias is UTC minus local time in minutes. With a bias of 300, 12:00 UTC becomes 07:00
    // standard time.
    int64_t standard = fileTime - static_cast<int64_t>(zone.bias) * kFileTimePerMinute;
    SystemTime t;
    if (standard < 0 || !FileTimeToSystemTime(static_cast<uint64_t>(standard), t)) return false;
    if (InDaylightTime(zone, t)) {
        // Daylight time is a second shift on top of standard time: a daylightBias of -60 turns
        // 07:00 into 08:00.
        int64_t daylight = standard - static_cast<int64_t>(zone.daylightBias) * kFileTimePerMinute;
        if (daylight < 0 || !FileTimeToSystemTime(static_cast<uint64_t>(daylight), t)) return false;
    }
    // `out` is assigned only now, so a failure on the local path leaves it as it was.
    out = t;
    return true;
}

bool ClockToDate(const SystemTime& clock, bool utc, DateServices& services, double& milliseconds) {
    uint64_t fileTime;
    if (!SystemTimeToFileTime(clock, fileTime)) return false;
    int64_t ft = static_cast<int64_t>(fileTime);
    TimeZoneRule zone;
    // With no readable zone the clock is taken as UTC, whereas DateToClock fails in that case.
    if (!utc && services.GetTimeZone(zone)) {
        // The signs are opposite to DateToClock, since this goes from local time back to UTC.
        ft += static_cast<int64_t>(zone.bias) * kFileTimePerMinute;
        // The given clock is itself compared with the transition dates, without being shifted to
        // standard time first.
        if (InDaylightTime(zone, clock)) ft += static_cast<int64_t>(zone.daylightBias) * kFileTimePerMinute;
    }
    milliseconds = static_cast<double>((ft - static_cast<int64_t>(kFileTimeOf1970)) / kFileTimePerMillisecond);
    return true;
}

uint16_t ExpandTwoDigitYear(uint32_t year) {
    // 29 becomes 2029 and 30 becomes 1930.
    return static_cast<uint16_t>(year < 30 ? 2000 + year : 1900 + year);
}

// ---- patterns -------------------------------------------------------------------

namespace {

// Locale value numbers (LCTYPE).
enum : uint32_t {
    kSShortDate = 0x1F,
    kSLongDate = 0x20,
    kSTimeFormat = 0x1003,
    kS1159 = 0x28,
    kS2359 = 0x29,
    kSDayName1 = 0x2A,
    kSAbbrevDayName1 = 0x31,
    kSMonthName1 = 0x38,
    kSAbbrevMonthName1 = 0x44,
    kSMonthName13 = 0x100E,
};

// For each letter the longer form comes first, because SplitPattern takes the first match; with
// "yy" ahead, "yyyy" would split in two. The index is the token code that ParsePattern switches
// on, so both must change together.
const char16_t* const kTokens[18] = {u"yyyy", u"yy", u"y",  u"dddd", u"ddd", u"dd",
                                     u"d",    u"MMMM", u"MMM", u"MM", u"M",   u"HH",
                                     u"H",    u"hh", u"h",  u"mm",   u"ss",  u"tt"};
// One past the last table index, so literals land in the default branch of ParsePattern.
constexpr int kLiteral = 18;

struct Token {
    int code;
    String text;
};

// Cuts a pattern into field tokens and literal text. "M/d/yyyy" gives M, the literal "/", d, "/"
// and yyyy.
std::vector<Token> SplitPattern(const String& pattern) {
    std::vector<Token> tokens;
    String literal;
    auto flush = [&] {
        if (!literal.isEmpty()) tokens.push_back({kLiteral, literal});
        literal.remove();
    };
    int32_t i = 0, n = pattern.length();
    while (i < n) {
        if (pattern.charAt(i) == u'\'') {
            flush();
            int32_t close = pattern.indexOf(u'\'', i + 1);
            // A quote that is not closed runs to the end of the pattern; `i` then becomes n + 1
            // and the loop ends.
            if (close < 0) close = n;
            String quoted(pattern.tempSubString(i + 1, close - i - 1));
            // Two quotes in a row give no token at all.
            if (!quoted.isEmpty()) tokens.push_back({kLiteral, quoted});
            i = close + 1;
            continue;
        }
        bool matched = false;
        for (int code = 0; code < 18; ++code) {
            icu::UnicodeString token(kTokens[code]);
            // ICU shortens the compared range at the end of the pattern, so a remainder shorter
            // than the token simply does not match.
            if (pattern.compare(i, token.length(), token) == 0) {
                flush();
                tokens.push_back({code, String()});
                i += token.length();
                matched = true;
                break;
            }
        }
        if (!matched) literal.append(pattern.charAt(i++));
    }
    flush();
    return tokens;
}

}  // namespace

String DateFormatWin::LocaleText(uint32_t type) {
    std::u16string text;
    // Callers read an empty string as "the locale has no such text".
    if (!services_.GetLocaleText(type, text)) return String();
    if (text.size() > 99) text.resize(99);   // the 100-unit buffer
    return String(text);
}

const String& DateFormatWin::DatePattern() {
    // Empty also means "not read yet", so a failed lookup is tried again at the next call.
    if (datePattern_.isEmpty()) {
        if (style_ == 0) {
            datePattern_ = LocaleText(kSShortDate);
        } else if (style_ >= 1 && style_ <= 3) {
            datePattern_ = LocaleText(kSLongDate);
        } else if (style_ == 4) {
            datePattern_ = String(u"yyyy-MM-dd");
        }
    }
    return datePattern_;
}

const String& DateFormatWin::TimePattern(bool zoneMark) {
    // Style 4 sets the text on each call because it depends on `zoneMark`; the other styles ignore
    // that argument and keep the locale's pattern. The reference returned is to the member, so a
    // later call can change what it shows.
    if (style_ == 4) {
        timePattern_ = String(zoneMark ? u"HH:mm:ss 'UNC'" : u"HH:mm:ss");
    } else if (timePattern_.isEmpty()) {
        timePattern_ = LocaleText(kSTimeFormat);
    }
    return timePattern_;
}

int32_t DateFormatWin::FormatPart(String& out, double milliseconds, bool date) {
    const String& pattern = date ? DatePattern() : TimePattern(true);
    if (pattern.isEmpty()) return 0;
    SystemTime clock;
    // A time that cannot be converted is not shown at all.
    if (!DateToClock(milliseconds, style_ == 4, services_, clock)) return 0;
    String p(pattern);
    char16_t buffer[100];
    // The formatting services count the terminating zero in their result, hence n - 1 below; 0
    // means failure.
    int32_t n = date ? services_.FormatDate(clock, p.c_str(), buffer, 100)
                     : services_.FormatTime(clock, p.c_str(), buffer, 100);
    if (n <= 0) return 0;
    out = String(buffer, n - 1);
    return out.length();
}

int32_t DateFormatWin::Format(String& out, double milliseconds) {
    switch (kind_) {
    case 0:
        return FormatPart(out, milliseconds, true);
    case 2:
        return FormatPart(out, milliseconds, false);
    default: {
        SystemTime probe;
        // Tests the time first; otherwise a time that cannot be shown would still produce the
        // separating space.
        if (!DateToClock(milliseconds, style_ == 4, services_, probe)) return 0;
        FormatPart(out, milliseconds, true);
        String time;
        FormatPart(time, milliseconds, false);
        out.append(u' ');
        out.append(time);
        return out.length();
    }
    }
}

int32_t DateFormatWin::FormatToBuffer(char16_t* buffer, int32_t capacity, double milliseconds) {
    String text;
    int32_t n = Format(text, milliseconds);
    if (n == 0) return 0;
    int32_t copy = text.length() < capacity ? text.length() : capacity;
    // Copies without a terminating zero. With a null buffer the call only measures the text.
    if (buffer && copy > 0) text.extract(0, copy, reinterpret_cast<UChar*>(buffer));
    // The full length, even if fewer units were copied, so a caller can tell that its buffer was
    // too small.
    return n;
}

// Matches one pattern from left to right. 0 is success, -1 says the text has another form, and -2
// says a value is unusable; Parse tries its next pattern only after -1.
int32_t DateFormatWin::ParsePattern(const String& pattern, const String& text, double& milliseconds) {
    SystemTime now;
    // Today's date fills the fields the text does not give, in UTC for style 4, so a time alone
    // means that time today.
    services_.Now(now, style_ == 4);
    SystemTime clock;
    clock.year = now.year;
    clock.month = now.month;
    clock.day = now.day;
    bool designator = false, pm = false;

    std::vector<Token> tokens = SplitPattern(pattern);
    int32_t pos = 0, n = text.length();
    while (pos < n && !services_.IsAlphaNumeric(text.charAt(pos))) ++pos;

    auto isDigit = [&](int32_t at) {
        // The services offer no digit test, so a digit is what is alphanumeric but not a letter.
        return at < n && services_.IsAlphaNumeric(text.charAt(at)) && !services_.IsAlpha(text.charAt(at));
    };
    auto digitValue = [&](int32_t at) { return static_cast<uint32_t>(text.charAt(at) - u'0'); };
    // Exactly `count` digits: -2 when the text is too short, -1 on a non-digit.
    auto exact = [&](int count, uint32_t& value) -> int32_t {
        // `pos` moves only after all digits were read, so a failure leaves it in place.
        if (n - pos < count) return -2;
        value = 0;
        for (int i = 0; i < count; ++i) {
            if (!isDigit(pos + i)) return -1;
            value = value * 10 + digitValue(pos + i);
        }
        pos += count;
        return 0;
    };
    // One or two digits; `zeroAlone`: a first digit 0 takes one digit only.
    auto oneOrTwo = [&](bool zeroAlone, uint32_t& value) -> int32_t {
        if (!isDigit(pos)) return -1;
        value = digitValue(pos++);
        // Takes a second digit if there is one, which lets the same token read both "7" and "11".
        if (!(zeroAlone && value == 0) && isDigit(pos)) value = value * 10 + digitValue(pos++);
        return 0;
    };
    auto standsHere = [&](const String& word) {
        // An empty word would match anywhere, so it is refused here. The comparison is
        // case-sensitive.
        return !word.isEmpty() && text.compare(pos, word.length(), word) == 0;
    };

    for (const Token& token : tokens) {
        // A text may end early: "5/6" against "M/d/yyyy" sets month and day and keeps the current
        // year.
        if (pos >= n) break;
        uint32_t v = 0;
        int32_t r = 0;
        switch (token.code) {
        case 0:
            if ((r = exact(4, v)) != 0) return r;
            clock.year = static_cast<uint16_t>(v);
            break;
        case 1:
            if ((r = exact(2, v)) != 0) return r;
            clock.year = ExpandTwoDigitYear(v);
            break;
        case 2:
            if ((r = oneOrTwo(true, v)) != 0) return r;
            // A single digit is enough: "5" means 2005.
            clock.year = ExpandTwoDigitYear(v);
            break;
        case 3:
        case 4: {
            bool found = false;
            // Full names are tried before short ones; otherwise "Mon" would match the start of
            // "Monday" and leave "day" behind. The weekday is only stepped over and does not
            // affect the date.
            for (uint32_t base : {kSDayName1, kSAbbrevDayName1}) {
                for (uint32_t i = 0; i < 7 && !found; ++i) {
                    String name = LocaleText(base + i);
                    if (standsHere(name)) {
                        pos += name.length();
                        found = true;
                    }
                }
            }
            if (!found) return -1;
            break;
        }
        case 5:
            // Turns the -2 for a text that is too short into -1, so that Parse still tries its
            // other patterns.
            if (exact(2, v) != 0) return -1;
            // Only a coarse limit; 31 April passes here and is refused by ClockToDate at the end.
            if (v >= 32) return -2;
            clock.day = static_cast<uint16_t>(v);
            break;
        case 6:
            if ((r = oneOrTwo(true, v)) != 0) return r;
            if (v >= 32) return -2;
            clock.day = static_cast<uint16_t>(v);
            break;
        case 7: {
            uint16_t month = 0;
            // First tries the name as it is written next to a day number, since some languages
            // inflect it there. The plain names follow in the second loop.
            for (uint16_t m = 1; m <= 13 && !month; ++m) {
                SystemTime first;
                first.year = 2006;
                first.month = m;
                first.day = 1;
                char16_t buffer[100];
                // The year and day only make a valid date. For month 13 the emulated services give
                // 0, and the locale's own 13th name is left to the second loop.
                int32_t got = services_.FormatDate(first, u"ddMMMM", buffer, 100);
                if (got > 3) {
                    // The result is two day digits, the name and a zero: "01January" counts 10
                    // units, so the name starts at 2 and has 10 - 3 = 7.
                    String name(buffer + 2, got - 3);
                    if (standsHere(name)) {
                        pos += name.length();
                        month = m;
                    }
                }
            }
            for (uint16_t m = 1; m <= 13 && !month; ++m) {
                // Month 13 needs its own number, because kSMonthName1 + 12 is 0x44, which already
                // is the short name of January.
                String name = LocaleText(m == 13 ? kSMonthName13 : kSMonthName1 + m - 1);
                if (standsHere(name)) {
                    pos += name.length();
                    month = m;
                }
            }
            if (!month) return -1;
            clock.month = month;
            break;
        }
        case 8: {
            uint16_t month = 0;
            for (uint16_t m = 1; m <= 12 && !month; ++m) {
                String name = LocaleText(kSAbbrevMonthName1 + m - 1);
                if (standsHere(name)) {
                    pos += name.length();
                    month = m;
                }
            }
            if (!month) return -1;
            clock.month = month;
            break;
        }
        case 9:
            if (exact(2, v) != 0) return -1;
            // 13 gets through this limit but is refused by the final calendar check.
            if (v >= 14) return -2;
            clock.month = static_cast<uint16_t>(v);
            break;
        case 10:
            if ((r = oneOrTwo(true, v)) != 0) return r;
            if (v >= 14) return -2;
            clock.month = static_cast<uint16_t>(v);
            break;
        case 11:
        case 12:
        case 13:
        case 14:
            // All four hour tokens read alike, one or two digits up to 23; whether it is a 12-hour
            // value is settled after the loop by the AM/PM mark. A leading zero is accepted, so
            // "09" is 9.
            if ((r = oneOrTwo(false, v)) != 0) return r;
            if (v > 23) return -2;
            clock.hour = static_cast<uint16_t>(v);
            break;
        case 15:
        case 16:
            if ((r = oneOrTwo(false, v)) != 0) return r;
            if (v >= 60) return -2;
            (token.code == 15 ? clock.minute : clock.second) = static_cast<uint16_t>(v);
            break;
        case 17: {
            String am = LocaleText(kS1159), pmText = LocaleText(kS2359);
            // Some locales have no AM/PM texts; without this fallback standsHere could match
            // neither mark.
            if (am.isEmpty()) am = String(u"AM");
            if (pmText.isEmpty()) pmText = String(u"PM");
            if (standsHere(am)) {
                pos += am.length();
                pm = false;
            } else if (standsHere(pmText)) {
                pos += pmText.length();
                pm = true;
            } else {
                return -1;
            }
            designator = true;
            break;
        }
        default:
            // Separators must match exactly, spaces included.
            if (!standsHere(token.text)) return -1;
            pos += token.text.length();
            break;
        }
    }
    // Waits until the loop is over because the mark may stand before or after the hour. 12 AM
    // becomes 0, 12 PM stays 12 and 3 PM becomes 15; 15 PM is refused.
    if (designator) {
        if (clock.hour < 1 || clock.hour > 12) return -2;
        if (pm && clock.hour < 12) clock.hour = static_cast<uint16_t>(clock.hour + 12);
        if (!pm && clock.hour == 12) clock.hour = 0;
    }
    // A date the calendar does not hold (month 13, 30 February, a year
    // before 1601) is an invalid value, never a success.
    double value;
    if (!ClockToDate(clock, style_ == 4, services_, value)) return -2;
    // Written only on success, so earlier failures leave the caller's value alone.
    milliseconds = value;
    return 0;
}

int32_t DateFormatWin::Parse(const String& text, double& milliseconds) {
    std::vector<String> patterns;
    if (kind_ == 0) {
        patterns.push_back(DatePattern());
    } else if (kind_ == 2) {
        // From long to short. "3:15 PM" fails here at the second colon and matches the next
        // pattern, while "3 PM" needs the third. The locale's own pattern comes last.
        patterns.push_back(String(u"HH:mm:ss tt"));
        patterns.push_back(String(u"HH:mm tt"));
        patterns.push_back(String(u"HH tt"));
        patterns.push_back(TimePattern(true));
    } else if (style_ == 4) {
        const String& date = DatePattern();
        patterns.push_back(date + String(u" HH:mm:ss 'UNC'"));
        patterns.push_back(date + String(u" HH:mm:ss"));
        // Reached by "2024-01-02T10:11:12", since the two patterns above fail at the space with
        // -1.
        patterns.push_back(date + String(u"'T'HH:mm:ss"));
        // A time alone falls through to here: "10:11:12" fails the patterns above at the
        // four-digit year.
        patterns.push_back(String(u"HH:mm:ss"));
        patterns.push_back(String(u"HH:mm:ss tt"));
        patterns.push_back(String(u"HH:mm tt"));
    } else {
        patterns.push_back(DatePattern() + String(u" ") + TimePattern(true));
    }
    int32_t result = -1;
    for (const String& pattern : patterns) {
        result = ParsePattern(pattern, text, milliseconds);
        // The form was recognised but a value is impossible, so no other pattern may reinterpret
        // the text. Callers see only 0 or -1.
        if (result == -2) return -1;
        if (result == 0) return 0;
    }
    return result < 0 ? -1 : 0;
}

int32_t DateFormatWin::ParseSeconds(const String& text, int64_t& seconds) {
    double value = 0;
    int32_t status = Parse(text, value);
    if (status != 0) return status;
    // Drops the milliseconds by cutting toward zero.
    seconds = static_cast<int64_t>(value / 1000);
    return 0;
}

// This factory and the next two differ only in the second argument, and give null when memory runs
// out.
DateFormat* NewDateFormat(int32_t style) { return new (std::nothrow) DateFormatWin(style, 0); }
DateFormat* NewTimeFormat(int32_t style) { return new (std::nothrow) DateFormatWin(style, 2); }
DateFormat* NewDateTimeFormat(int32_t style) { return new (std::nothrow) DateFormatWin(style, 1); }

// ---- time spans -----------------------------------------------------------------

namespace {

class TimeSpanFormatImpl final : public TimeSpanFormat {
public:
    int32_t Format(String& out, uint32_t m, bool withMilliseconds) override {
        out.remove();
        // Made anew for each call; if that fails, `out` is already empty and the result is 0.
        std::unique_ptr<NumberFormat> digits(NewNumberFormat(2));
        if (!digits) return 0;
        auto put = [&](uint32_t value, int32_t width) {
            String text;
            digits->Format(text, Variant(value), width);
            out.append(text);
        };
        // Hours are not reduced to days, so the largest 32-bit span shows 1193. For 3725004 the
        // parts are 1, 2, 5 and, if asked for, 4 milliseconds.
        put(m / 3600000u, 2);
        out.append(u':');
        put(m % 3600000u / 60000u, 2);
        out.append(u':');
        put(m % 60000u / 1000u, 2);
        if (withMilliseconds) {
            out.append(u'.');
            put(m % 1000u, 3);
        }
        return out.length();
    }
};

}  // namespace

TimeSpanFormat* NewTimeSpanFormat() { return new (std::nothrow) TimeSpanFormatImpl(); }

// ---- the emulated services --------------------------------------------------------

namespace {

const char16_t* const kDayNames[7] = {u"Sunday",   u"Monday", u"Tuesday", u"Wednesday",
                                      u"Thursday", u"Friday", u"Saturday"};
const char16_t* const kMonthNames[12] = {u"January", u"February", u"March",     u"April",
                                         u"May",     u"June",     u"July",      u"August",
                                         u"September", u"October", u"November", u"December"};

void AppendNumber(std::u16string& out, uint32_t value, int width) {
    std::u16string digits;
    // The do loop gives 0 one digit. `width` only pads: 7 at width 2 becomes "07", while 123 stays
    // "123".
    do {
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + value % 10));
        value /= 10;
    } while (value);
    while (static_cast<int>(digits.size()) < width) digits.insert(digits.begin(), u'0');
    out += digits;
}

// The pattern rules of the system's date and time formatting for one
// letter run.
void FormatRun(std::u16string& out, char16_t letter, int count, const SystemTime& t) {
    switch (letter) {
    case u'd':
        if (count <= 2) {
            AppendNumber(out, t.day, count);
        } else {
            // The weekday is worked out from the date and dayOfWeek is not read, so callers such
            // as ParsePattern need not fill it.
            int64_t z = DaysFromCivil(t.year, t.month, t.day);
            int weekday = static_cast<int>(((z % 7) + 11) % 7);
            std::u16string name = kDayNames[weekday];
            out += count == 3 ? name.substr(0, 3) : name;
        }
        break;
    case u'M':
        if (count <= 2) {
            AppendNumber(out, t.month, count);
        } else {
            std::u16string name = kMonthNames[(t.month + 11) % 12];
            out += count == 3 ? name.substr(0, 3) : name;
        }
        break;
    case u'y':
        if (count <= 2) {
            // 2005 gives "5" for one letter and "05" for two.
            AppendNumber(out, t.year % 100, count);
        } else {
            AppendNumber(out, t.year, 4);
        }
        break;
    // Hour 0 gives 11 % 12 + 1 = 12 and hour 13 gives 24 % 12 + 1 = 1.
    case u'h': AppendNumber(out, (t.hour + 11) % 12 + 1, count > 1 ? 2 : 1); break;
    case u'H': AppendNumber(out, t.hour, count > 1 ? 2 : 1); break;
    case u'm': AppendNumber(out, t.minute, count > 1 ? 2 : 1); break;
    case u's': AppendNumber(out, t.second, count > 1 ? 2 : 1); break;
    case u't': out += count > 1 ? (t.hour < 12 ? u"AM" : u"PM") : (t.hour < 12 ? u"A" : u"P"); break;
    default: out.append(static_cast<size_t>(count), letter); break;
    }
}

int32_t EmulatedFormat(const SystemTime& time, const char16_t* pattern, char16_t* buffer,
                       int32_t capacity, const char16_t* letters) {
    uint64_t check;
    // The conversion serves only as a validity check; month 13 or 30 February gives 0, like a
    // failed system call.
    if (!pattern || !SystemTimeToFileTime(time, check)) return 0;
    std::u16string out;
    for (const char16_t* p = pattern; *p;) {
        if (*p == u'\'') {
            ++p;
            while (*p && *p != u'\'') out += *p++;
            // Steps over the closing quote, unless the pattern ended first.
            if (*p) ++p;
            continue;
        }
        bool field = false;
        // Only the letters passed in are fields, so an H in a date pattern is copied as text.
        for (const char16_t* l = letters; *l; ++l) field |= *l == *p;
        if (!field) {
            out += *p++;
            continue;
        }
        char16_t letter = *p;
        int count = 0;
        while (*p == letter) ++p, ++count;
        FormatRun(out, letter, count, time);
    }
    // All or nothing: a text that does not fit with its terminating zero leaves the buffer
    // untouched.
    if (static_cast<int32_t>(out.size()) + 1 > capacity) return 0;
    for (size_t i = 0; i < out.size(); ++i) buffer[i] = out[i];
    buffer[out.size()] = 0;
    return static_cast<int32_t>(out.size()) + 1;
}

}  // namespace

// Sets up US English texts; SetLocaleText can replace each of them afterwards.
EmulatedDateServices::EmulatedDateServices() {
    SetLocaleText(kSShortDate, u"M/d/yyyy");
    SetLocaleText(kSLongDate, u"dddd, MMMM d, yyyy");
    SetLocaleText(kSTimeFormat, u"h:mm:ss tt");
    SetLocaleText(kS1159, u"AM");
    SetLocaleText(kS2359, u"PM");
    for (uint32_t i = 0; i < 7; ++i) {
        // Locale day names start with Monday.
        std::u16string name = kDayNames[(i + 1) % 7];
        SetLocaleText(kSDayName1 + i, name);
        SetLocaleText(kSAbbrevDayName1 + i, name.substr(0, 3));
    }
    for (uint32_t i = 0; i < 12; ++i) {
        std::u16string name = kMonthNames[i];
        SetLocaleText(kSMonthName1 + i, name);
        SetLocaleText(kSAbbrevMonthName1 + i, name.substr(0, 3));
    }
    // Present but empty: the lookup succeeds, and ParsePattern never matches an empty name.
    SetLocaleText(kSMonthName13, u"");
}

void EmulatedDateServices::SetLocaleText(uint32_t type, const std::u16string& value) {
    for (auto& entry : texts_) {
        // Keeps one entry per number, which lets GetLocaleText stop at the first match.
        if (entry.first == type) {
            entry.second = value;
            return;
        }
    }
    texts_.emplace_back(type, value);
}

bool EmulatedDateServices::GetTimeZone(TimeZoneRule& out) {
    // Clearing this flag imitates a system whose zone cannot be read.
    if (!zoneReadable) return false;
    out = zone;
    return true;
}

void EmulatedDateServices::Now(SystemTime& out, bool utc) {
    const SystemTime& fixed = utc ? nowUtc : nowLocal;
    // A year of 0 means that no clock is pinned.
    if (fixed.year) {
        out = fixed;
        return;
    }
    // No pinned clock: the current UTC time for both.
    double ms = static_cast<double>(std::time(nullptr)) * 1000.0;
    // Milliseconds times 10000 gives 100-nanosecond steps; the constant moves the origin from 1970
    // to 1601.
    uint64_t ft = static_cast<uint64_t>(ms * 10000.0) + kFileTimeOf1970;
    FileTimeToSystemTime(ft, out);
}

bool EmulatedDateServices::GetLocaleText(uint32_t type, std::u16string& out) {
    for (const auto& entry : texts_) {
        if (entry.first == type) {
            out = entry.second;
            return true;
        }
    }
    return false;
}

int32_t EmulatedDateServices::FormatDate(const SystemTime& time, const char16_t* pattern,
                                            char16_t* buffer, int32_t capacity) {
    // The letter sets separate the two calls: date letters here, time letters in FormatTime.
    return EmulatedFormat(time, pattern, buffer, capacity, u"dMyg");
}

int32_t EmulatedDateServices::FormatTime(const SystemTime& time, const char16_t* pattern,
                                            char16_t* buffer, int32_t capacity) {
    return EmulatedFormat(time, pattern, buffer, capacity, u"hHmst");
}

bool EmulatedDateServices::IsAlpha(char16_t unit) {
    // Everything from U+00C0 up counts as a letter, digits of other scripts included. With these
    // services ParsePattern therefore accepts only 0 to 9 as digits, which its subtraction of '0'
    // needs.
    return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z') || unit >= 0xC0;
}

bool EmulatedDateServices::IsAlphaNumeric(char16_t unit) {
    return IsAlpha(unit) || (unit >= u'0' && unit <= u'9');
}

}  // namespace Processor
