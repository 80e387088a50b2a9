// Date and time in calendar fields, local or UTC, with conversions to
// seconds since 1970 and to the 100 ns ticks since 1601 of Windows file times.
#pragma once

#include <cstdint>

// Calendar fields in the order of the Windows SYSTEMTIME.
struct CalendarFields {
    uint16_t year = 0;
    uint16_t month = 0;
    uint16_t dayOfWeek = 0;
    uint16_t day = 0;
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
    uint16_t milliseconds = 0;
};

class TimeStamp {
public:
    enum Kind : int32_t { kLocal = 1, kUtc = 2 };

    static constexpr uint64_t kTicksPerSecond = 10000000;
    static constexpr uint64_t kTicksAt1970 = 116444736000000000ULL;

    TimeStamp() = default;   // the invalid stamp
    TimeStamp(const CalendarFields& fields, int32_t kind) : fields_(fields), kind_(kind), valid_(true) {}

    void Set(int32_t kind, uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute,
             uint16_t second, uint16_t milliseconds);
    void AddMilliseconds(int64_t count);

    static TimeStamp Now();
    TimeStamp ToUtc() const;
    int64_t ToSecondsSince1970() const;
    static TimeStamp FromSecondsSince1970(int64_t seconds);

    uint16_t Year() const { return fields_.year; }
    uint16_t Month() const { return fields_.month; }
    uint16_t DayOfWeek() const { return fields_.dayOfWeek; }
    uint16_t Day() const { return fields_.day; }
    uint16_t Hour() const { return fields_.hour; }
    uint16_t Minute() const { return fields_.minute; }
    uint16_t Second() const { return fields_.second; }
    uint16_t Milliseconds() const { return fields_.milliseconds; }
    const CalendarFields& Fields() const { return fields_; }
    int32_t GetKind() const { return kind_; }
    bool IsUtc() const { return kind_ == kUtc; }
    bool IsValid() const { return valid_; }

private:
    CalendarFields fields_;
    int32_t kind_ = kLocal;
    bool valid_ = false;
};

// The calendar arithmetic of Windows file times, with the same limits:
// years 1601 to 30827, existing dates only, ticks below 2^63.
namespace TimeCalendar {
bool FieldsToTicks(const CalendarFields& fields, uint64_t& ticks);
bool TicksToFields(uint64_t ticks, CalendarFields& fields);
}  // namespace TimeCalendar

// What the platform offers; each falls back to the arithmetic above where
// the system has nothing.
namespace TimePlatform {
bool FieldsToTicks(const CalendarFields& fields, uint64_t& ticks);
bool TicksToFields(uint64_t ticks, CalendarFields& fields);
// The current time in UTC.
CalendarFields UtcNow();
// Local calendar fields to UTC ones, in the current time zone.
bool LocalToUtc(const CalendarFields& local, CalendarFields& utc);
// The system's own seconds-since-1970 conversions, when it has them.
bool TicksToSeconds1970(uint64_t ticks, uint32_t& seconds, bool& available);
bool Seconds1970ToTicks(uint32_t seconds, uint64_t& ticks, bool& available);
}  // namespace TimePlatform
