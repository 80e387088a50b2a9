// The platform side of time stamps on a POSIX system (tests and tools).
#include <ctime>

#include "tool/sql/time_stamp.h"

namespace TimePlatform {

// Supplies the time conversions by handing fields and ticks to the TimeCalendar arithmetic, which
// also sets their limits. Two things come from the system: the clock reading and, through mktime,
// the offset of the local zone. Both arrive as seconds since 1970 and are rebased to ticks since
// 1601 before TicksToFields splits them into fields.
bool FieldsToTicks(const CalendarFields& fields, uint64_t& ticks) {
    return TimeCalendar::FieldsToTicks(fields, ticks);
}

bool TicksToFields(uint64_t ticks, CalendarFields& fields) { return TimeCalendar::TicksToFields(ticks, fields); }

CalendarFields UtcNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    CalendarFields fields;
    TimeCalendar::TicksToFields(static_cast<uint64_t>(now.tv_sec) * TimeStamp::kTicksPerSecond +
                                    static_cast<uint64_t>(now.tv_nsec / 100) + TimeStamp::kTicksAt1970,
                                fields);
    return fields;
}

bool LocalToUtc(const CalendarFields& local, CalendarFields& utc) {
    // mktime would quietly normalise an impossible date, turning 30 February into a day in March,
    // so such fields are refused first; the ticks computed here are not used.
    uint64_t check;
    if (!TimeCalendar::FieldsToTicks(local, check))
        return false;
    std::tm tm{};
    tm.tm_year = local.year - 1900;
    tm.tm_mon = local.month - 1;
    tm.tm_mday = local.day;
    tm.tm_hour = local.hour;
    tm.tm_min = local.minute;
    tm.tm_sec = local.second;
    // A negative value lets mktime work out whether daylight saving applies on that date.
    tm.tm_isdst = -1;
    const time_t seconds = mktime(&tm);
    if (seconds == static_cast<time_t>(-1))
        return false;
    return TimeCalendar::TicksToFields(
        static_cast<uint64_t>(static_cast<int64_t>(seconds) * static_cast<int64_t>(TimeStamp::kTicksPerSecond) +
                              static_cast<int64_t>(TimeStamp::kTicksAt1970)) +
            local.milliseconds * 10000ULL,
        utc);
}

// No system functions of their own here: the arithmetic is used.
bool TicksToSeconds1970(uint64_t, uint32_t&, bool& available) {
    available = false;
    return false;
}

bool Seconds1970ToTicks(uint32_t, uint64_t&, bool& available) {
    available = false;
    return false;
}

}  // namespace TimePlatform
