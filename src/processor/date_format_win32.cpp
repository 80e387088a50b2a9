// The date formats' platform services: the thread locale, the machine's
// time zone and the system's date and time formatting (the locale calls go
// through the Windows adaptation layer).
#include "processor/date_format.h"

#include <windows.h>

#include "windows/layer.h"

namespace Processor {
namespace {

// Serves the date formats' platform requests by copying each time record field by field between
// the portable SystemTime and the Win32 SYSTEMTIME, then handing the work to the system or the
// layer. Locale requests look up the calling thread's locale on each call, so two threads can get
// different texts from the same object. The service object holds no data of its own, which lets
// PlatformDateServices hand one instance to every caller.
SYSTEMTIME ToSystem(const SystemTime& t) {
    SYSTEMTIME s;
    s.wYear = t.year;
    s.wMonth = t.month;
    s.wDayOfWeek = t.dayOfWeek;
    s.wDay = t.day;
    s.wHour = t.hour;
    s.wMinute = t.minute;
    s.wSecond = t.second;
    s.wMilliseconds = t.milliseconds;
    return s;
}

SystemTime FromSystem(const SYSTEMTIME& s) {
    SystemTime t;
    t.year = s.wYear;
    t.month = s.wMonth;
    t.dayOfWeek = s.wDayOfWeek;
    t.day = s.wDay;
    t.hour = s.wHour;
    t.minute = s.wMinute;
    t.second = s.wSecond;
    t.milliseconds = s.wMilliseconds;
    return t;
}

class WindowsDateServices final : public DateServices {
public:
    bool GetTimeZone(TimeZoneRule& out) override {
        TIME_ZONE_INFORMATION info;
        ZeroMemory(&info, sizeof info);
        // Success also tells which half of the year applies now, but that is dropped: the caller
        // gets both rules and must choose by date. On failure out stays untouched.
        if (GetTimeZoneInformation(&info) == TIME_ZONE_ID_INVALID) return false;
        out.bias = info.Bias;
        out.standardDate = FromSystem(info.StandardDate);
        out.standardBias = info.StandardBias;
        out.daylightDate = FromSystem(info.DaylightDate);
        out.daylightBias = info.DaylightBias;
        return true;
    }
    void Now(SystemTime& out, bool utc) override {
        SYSTEMTIME s;
        if (utc) {
            GetSystemTime(&s);
        } else {
            GetLocalTime(&s);
        }
        out = FromSystem(s);
    }
    bool GetLocaleText(uint32_t type, std::u16string& out) override {
        wchar_t buffer[100];
        int n = Windows::Layer().GetLocaleInfo(GetThreadLocale(), type, buffer, 100);
        if (n <= 0) return false;
        // The returned count includes the NUL, so "May" gives n = 4 and 3 units are kept; n = 1 is
        // a valid empty text.
        out.assign(reinterpret_cast<const char16_t*>(buffer), static_cast<size_t>(n - 1));
        return true;
    }
    int32_t FormatDate(const SystemTime& time, const char16_t* pattern, char16_t* buffer,
                          int32_t capacity) override {
        SYSTEMTIME s = ToSystem(time);
        // Returns the layer's count unchanged, which the interface defines as including the NUL,
        // with 0 for failure.
        return Windows::Layer().GetDateFormat(GetThreadLocale(), 0, &s, reinterpret_cast<LPCWSTR>(pattern),
                              reinterpret_cast<LPWSTR>(buffer), capacity);
    }
    int32_t FormatTime(const SystemTime& time, const char16_t* pattern, char16_t* buffer,
                          int32_t capacity) override {
        SYSTEMTIME s = ToSystem(time);
        return Windows::Layer().GetTimeFormat(GetThreadLocale(), 0, &s, reinterpret_cast<LPCWSTR>(pattern),
                              reinterpret_cast<LPWSTR>(buffer), capacity);
    }
    bool IsAlpha(char16_t unit) override { return IsCharAlphaW(unit) != FALSE; }
    bool IsAlphaNumeric(char16_t unit) override { return IsCharAlphaNumericW(unit) != FALSE; }
};

}  // namespace

DateServices& PlatformDateServices() {
    // Built on the first call and kept until exit; DateFormatWin stores a reference to it, so
    // callers must not delete it.
    static WindowsDateServices services;
    return services;
}

}  // namespace Processor
