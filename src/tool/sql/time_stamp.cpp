/*
 * Converts between calendar fields, ticks of 100 nanoseconds since 1601 and seconds since 1970.
 * TimeCalendar does this by plain arithmetic on top of the day-number helpers, while the TimeStamp
 * methods call TimePlatform and use arithmetic of their own for seconds it doesn't convert. Failed
 * conversions show up as a cleared valid_ flag, a default TimeStamp or 0 seconds.
 */
#include "tool/sql/time_stamp.h"

namespace {

constexpr uint64_t kTicksPerMillisecond = 10000;
constexpr uint64_t kTicksPerDay = 864000000000ULL;
constexpr int64_t kDaysFrom1601To1970 = 134774;

bool IsLeap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned DaysInMonth(unsigned year, unsigned month) {
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's method).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day comes last and January and February belong to
    // the year before. 1970-01-01 falls in year 1969: era 4, yoe 369, doy 306, doe 135080, and 4 *
    // 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The -3 becomes unsigned and the sum wraps round to 0 for March, 1 for April and so on; the
    // formula then gives 0, 31 and 61 days before March, April and May.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    // Undoes DaysFromCivil: day 0 becomes 719468, which gives era 4, doe 135080, yoe 369, doy 306
    // and mp 10, so 1 January; the last step moves the year from 1969 to 1970.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

}  // namespace

namespace TimeCalendar {

bool FieldsToTicks(const CalendarFields& f, uint64_t& ticks) {
    // The month has to be tested before DaysInMonth uses it as a table index. The dayOfWeek field
    // is ignored.
    if (f.year < 1601 || f.year > 30827 || f.month < 1 || f.month > 12 || f.day < 1 ||
        f.day > DaysInMonth(f.year, f.month) || f.hour > 23 || f.minute > 59 || f.second > 59 ||
        f.milliseconds > 999)
        return false;
    const int64_t days = DaysFromCivil(f.year, f.month, f.day) + kDaysFrom1601To1970;
    ticks = static_cast<uint64_t>(days) * kTicksPerDay +
            ((f.hour * 60ULL + f.minute) * 60ULL + f.second) * TimeStamp::kTicksPerSecond +
            f.milliseconds * kTicksPerMillisecond;
    return true;
}

bool TicksToFields(uint64_t ticks, CalendarFields& f) {
    // Values with the top bit set are refused, which also catches a small subtraction that wrapped
    // below zero.
    if (ticks >= 0x8000000000000000ULL)
        return false;
    const int64_t days = static_cast<int64_t>(ticks / kTicksPerDay);
    uint64_t rest = ticks % kTicksPerDay;
    int64_t y;
    unsigned m, d;
    CivilFromDays(days - kDaysFrom1601To1970, y, m, d);
    f.year = static_cast<uint16_t>(y);
    f.month = static_cast<uint16_t>(m);
    f.day = static_cast<uint16_t>(d);
    f.dayOfWeek = static_cast<uint16_t>((days + 1) % 7);   // 1601-01-01 was a Monday
    // Taken before rest is cut down to whole seconds; ticks below a millisecond are dropped.
    f.milliseconds = static_cast<uint16_t>(rest / kTicksPerMillisecond % 1000);
    rest /= TimeStamp::kTicksPerSecond;
    f.second = static_cast<uint16_t>(rest % 60);
    f.minute = static_cast<uint16_t>(rest / 60 % 60);
    f.hour = static_cast<uint16_t>(rest / 3600);
    return true;
}

}  // namespace TimeCalendar

void TimeStamp::Set(int32_t kind, uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute,
                    uint16_t second, uint16_t milliseconds) {
    fields_ = CalendarFields();
    kind_ = kind;
    fields_.year = year;
    fields_.month = month;
    fields_.day = day;
    fields_.hour = hour;
    fields_.minute = minute;
    fields_.second = second;
    fields_.milliseconds = milliseconds;
    // Set before the call, because AddMilliseconds can clear the flag but doesn't set it. Moving
    // by zero sends the fields through both conversions, so a refused date ends up invalid.
    valid_ = true;
    AddMilliseconds(0);
}

void TimeStamp::AddMilliseconds(int64_t count) {
    uint64_t ticks;
    CalendarFields moved;
    // A negative count works by unsigned wrap-around: -1 adds 2^64 - 10000, which equals taking
    // 10000 away. On failure fields_ keeps its old value.
    if (!TimePlatform::FieldsToTicks(fields_, ticks) ||
        !TimePlatform::TicksToFields(ticks + static_cast<uint64_t>(count) * kTicksPerMillisecond, moved)) {
        valid_ = false;
        return;
    }
    fields_ = moved;
}

TimeStamp TimeStamp::Now() { return TimeStamp(TimePlatform::UtcNow(), kUtc); }

TimeStamp TimeStamp::ToUtc() const {
    if (IsUtc())
        return *this;
    CalendarFields utc;
    if (!TimePlatform::LocalToUtc(fields_, utc))
        return TimeStamp();
    return TimeStamp(utc, kUtc);
}

int64_t TimeStamp::ToSecondsSince1970() const {
    const TimeStamp utc = ToUtc();
    if (!utc.IsUtc())
        return 0;
    uint64_t ticks;
    if (!TimePlatform::FieldsToTicks(utc.fields_, ticks))
        return 0;
    uint32_t seconds;
    bool available = false;
    if (TimePlatform::TicksToSeconds1970(ticks, seconds, available))
        return seconds;
    const int64_t result = (static_cast<int64_t>(ticks) - static_cast<int64_t>(kTicksAt1970)) /
                           static_cast<int64_t>(kTicksPerSecond);
    // Times before 1970 come out as 0, the same value that a failed conversion gives.
    return result > 0 ? result : 0;
}

TimeStamp TimeStamp::FromSecondsSince1970(int64_t seconds) {
    uint64_t ticks = 0;
    bool available = false;
    // The system function takes a 32-bit count; larger counts and negative
    // ones go through the arithmetic, which covers every file time.
    const bool fits = seconds >= 0 && seconds <= 0xFFFFFFFFLL;
    if (!fits || !TimePlatform::Seconds1970ToTicks(static_cast<uint32_t>(seconds), ticks, available)) {
        if (fits && available)
            return TimeStamp();
        // The bounds are checked before the multiplication, so it can't overflow and the ticks
        // stay between 0 and 0x7FFFFFFFFFFFFFFF.
        const int64_t limit = static_cast<int64_t>((0x7FFFFFFFFFFFFFFFULL - kTicksAt1970) / kTicksPerSecond);
        const int64_t lowest = -static_cast<int64_t>(kTicksAt1970 / kTicksPerSecond);
        if (seconds > limit || seconds < lowest)
            return TimeStamp();
        ticks = static_cast<uint64_t>(seconds * static_cast<int64_t>(kTicksPerSecond) +
                                      static_cast<int64_t>(kTicksAt1970));
    }
    CalendarFields fields;
    if (!TimePlatform::TicksToFields(ticks, fields))
        return TimeStamp();
    return TimeStamp(fields, kUtc);
}
