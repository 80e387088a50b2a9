/*
 * Reads the Windows time zone as biases in minutes and two yearly changeover rules.
 */
#include <windows.h>

#include "loader/ramdisk_time_zone.h"

namespace LinuxEx {

namespace {

// In these rules wDay is a week of the month, 5 meaning the last: month 3, wDay 5, weekday 0, hour
// 2 is the last Sunday of March at 02:00.
ZoneRuleDate RuleDate(const SYSTEMTIME& date) {
    ZoneRuleDate out;
    out.month = date.wMonth;
    out.week = date.wDay;
    out.weekday = date.wDayOfWeek;
    out.hour = date.wHour;
    out.minute = date.wMinute;
    return out;
}

}  // namespace

bool ReadWindowsTimeZone(WindowsTimeZone& zone) {
    TIME_ZONE_INFORMATION info{};
    if (GetTimeZoneInformation(&info) == TIME_ZONE_ID_INVALID) return false;
    zone.bias = info.Bias;
    zone.daylight_bias = info.DaylightBias;
    zone.standard_date = RuleDate(info.StandardDate);
    zone.daylight_date = RuleDate(info.DaylightDate);
    return true;
}

}  // namespace LinuxEx
