// Date and time-span formats.  Dates are shown in the calling thread's
// Windows locale, converted to local time with the machine's time-zone rule
// (computed here, not by the system's conversion); durations as digits.
//
// A date value is a double counting milliseconds since 1970-01-01 00:00 UTC.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "processor/string.h"

namespace Processor {

// The system's calendar-time record.
struct SystemTime {
    uint16_t year = 0;
    uint16_t month = 0;
    uint16_t dayOfWeek = 0;
    uint16_t day = 0;
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
    uint16_t milliseconds = 0;
};

// The system's time-zone record (biases in minutes, UTC = local + bias).
struct TimeZoneRule {
    int32_t bias = 0;
    SystemTime standardDate;   // month 0: no daylight saving
    int32_t standardBias = 0;
    SystemTime daylightDate;
    int32_t daylightBias = 0;
};

// FILETIME arithmetic (100 ns units since 1601-01-01 00:00 UTC), with the
// system's validity rules.
bool FileTimeToSystemTime(uint64_t fileTime, SystemTime& out);
bool SystemTimeToFileTime(const SystemTime& in, uint64_t& fileTime);
constexpr uint64_t kFileTimeOf1970 = 116444736000000000ull;
constexpr int64_t kFileTimePerDay = 864000000000ll;
constexpr int64_t kFileTimePerMinute = 600000000ll;

// The services the date format takes from the platform: the system on
// Windows; elsewhere (and in tests) an emulation with English names.
class DateServices {
public:
    virtual ~DateServices() = default;
    // false: the time zone cannot be read.
    virtual bool GetTimeZone(TimeZoneRule& out) = 0;
    virtual void Now(SystemTime& out, bool utc) = 0;
    // A value of the thread locale (LCTYPE numbers), the text without its NUL.
    virtual bool GetLocaleText(uint32_t type, std::u16string& out) = 0;
    // Count of units written including the NUL (0 on failure), as the system.
    virtual int32_t FormatDate(const SystemTime& time, const char16_t* pattern,
                                  char16_t* buffer, int32_t capacity) = 0;
    virtual int32_t FormatTime(const SystemTime& time, const char16_t* pattern,
                                  char16_t* buffer, int32_t capacity) = 0;
    virtual bool IsAlpha(char16_t unit) = 0;
    virtual bool IsAlphaNumeric(char16_t unit) = 0;
};

DateServices& PlatformDateServices();

// English locale values, a settable zone and clock, and the pattern rules of
// the system's date and time formatting.
class EmulatedDateServices : public DateServices {
public:
    EmulatedDateServices();
    bool GetTimeZone(TimeZoneRule& out) override;
    void Now(SystemTime& out, bool utc) override;
    bool GetLocaleText(uint32_t type, std::u16string& out) override;
    int32_t FormatDate(const SystemTime& time, const char16_t* pattern, char16_t* buffer,
                          int32_t capacity) override;
    int32_t FormatTime(const SystemTime& time, const char16_t* pattern, char16_t* buffer,
                          int32_t capacity) override;
    bool IsAlpha(char16_t unit) override;
    bool IsAlphaNumeric(char16_t unit) override;

    TimeZoneRule zone;
    bool zoneReadable = true;
    SystemTime nowLocal;
    SystemTime nowUtc;
    void SetLocaleText(uint32_t type, const std::u16string& value);

private:
    std::vector<std::pair<uint32_t, std::u16string>> texts_;
};

// Instant <-> clock time by the framework's rule.
bool DateToClock(double milliseconds, bool utc, DateServices& services, SystemTime& out);
bool ClockToDate(const SystemTime& clock, bool utc, DateServices& services, double& milliseconds);
// The transition of a day-in-month rule in `year` (local standard time).
bool ResolveTransition(const SystemTime& rule, uint16_t year, SystemTime& out);

class DateFormat {
public:
    virtual int32_t Format(String& out, double milliseconds) = 0;
    // 0 success, -1 failure.
    virtual int32_t Parse(const String& text, double& milliseconds) = 0;
    virtual ~DateFormat() = default;
};

// The Windows date-time state.
class DateTimeWinBase {
public:
    DateTimeWinBase(int32_t style, int32_t kind) : style_(style), kind_(kind) {}

protected:
    int32_t style_;        // 0 to 4
    String datePattern_;   // read on first need, then kept
    String timePattern_;
    int32_t kind_;         // 0 date, 1 date and time, 2 time
};

class DateFormatWin : public DateFormat, public DateTimeWinBase {
public:
    DateFormatWin(int32_t style, int32_t kind, DateServices& services = PlatformDateServices())
        : DateTimeWinBase(style, kind), services_(services) {}

    int32_t Format(String& out, double milliseconds) override;
    int32_t Parse(const String& text, double& milliseconds) override;
    virtual int32_t FormatToBuffer(char16_t* buffer, int32_t capacity, double milliseconds);
    virtual int32_t ParseSeconds(const String& text, int64_t& seconds);

    // One pattern against a text: 0 success, -1 mismatch, -2 invalid value.
    int32_t ParsePattern(const String& pattern, const String& text, double& milliseconds);

private:
    const String& DatePattern();
    const String& TimePattern(bool zoneMark);
    int32_t FormatPart(String& out, double milliseconds, bool date);
    String LocaleText(uint32_t type);

    DateServices& services_;
};

DateFormat* NewDateFormat(int32_t style);
DateFormat* NewTimeFormat(int32_t style);
DateFormat* NewDateTimeFormat(int32_t style);

class TimeSpanFormat {
public:
    virtual ~TimeSpanFormat() = default;
    // hours:minutes:seconds[.milliseconds]; answers the length.
    virtual int32_t Format(String& out, uint32_t milliseconds, bool withMilliseconds) = 0;
};

TimeSpanFormat* NewTimeSpanFormat();

// The year of a two-digit year text: the system's default window,
// 1930 to 2029.
uint16_t ExpandTwoDigitYear(uint32_t year);

}  // namespace Processor
