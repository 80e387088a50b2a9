// The platform side of time stamps on Windows.
#include <windows.h>
#include <oleauto.h>

#include "tool/sql/time_stamp.h"
#include "tool/sql/time_variant.h"

namespace {

// Converts time stamps through Win32 calls, copying between CalendarFields and the system's own
// structures at each boundary. Some system functions are looked up by name at run time: the zone
// conversion has a replacement here, while the ntdll ones report a missing export through
// available. The VARIANT functions at the end use TimeStamp as the step between OLE dates and
// seconds, with 0 standing for null in both directions.
SYSTEMTIME ToSystemTime(const CalendarFields& f) {
    SYSTEMTIME st;
    st.wYear = f.year;
    st.wMonth = f.month;
    st.wDayOfWeek = f.dayOfWeek;
    st.wDay = f.day;
    st.wHour = f.hour;
    st.wMinute = f.minute;
    st.wSecond = f.second;
    st.wMilliseconds = f.milliseconds;
    return st;
}

CalendarFields FromSystemTime(const SYSTEMTIME& st) {
    CalendarFields f;
    f.year = st.wYear;
    f.month = st.wMonth;
    f.dayOfWeek = st.wDayOfWeek;
    f.day = st.wDay;
    f.hour = st.wHour;
    f.minute = st.wMinute;
    f.second = st.wSecond;
    f.milliseconds = st.wMilliseconds;
    return f;
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined. For
// 1970 the halves 0x019DB1DE and 0xD53E8000 join to 0x019DB1DED53E8000, which is kTicksAt1970.
uint64_t FromFileTime(const FILETIME& ft) { return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

FILETIME ToFileTime(uint64_t ticks) {
    FILETIME ft;
    ft.dwLowDateTime = DWORD(ticks);
    ft.dwHighDateTime = DWORD(ticks >> 32);
    return ft;
}

using LocalToUtcFunction = BOOL(WINAPI*)(const TIME_ZONE_INFORMATION*, const SYSTEMTIME*, SYSTEMTIME*);

// Applies the time-zone offset in force now, whatever the stamp's date.
BOOL WINAPI LocalToUtcFallback(const TIME_ZONE_INFORMATION*, const SYSTEMTIME* local, SYSTEMTIME* utc) {
    FILETIME localTime, utcTime;
    return SystemTimeToFileTime(local, &localTime) && LocalFileTimeToFileTime(&localTime, &utcTime) &&
           FileTimeToSystemTime(&utcTime, utc);
}

LocalToUtcFunction ChooseLocalToUtc() {
    // The static is initialised once, so the lookup runs on the first call only. Both candidates
    // share one signature, which lets LocalToUtc call either in the same way.
    static LocalToUtcFunction chosen = [] {
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        FARPROC found = kernel ? GetProcAddress(kernel, "TzSpecificLocalTimeToSystemTime") : nullptr;
        return found ? reinterpret_cast<LocalToUtcFunction>(reinterpret_cast<void*>(found)) : &LocalToUtcFallback;
    }();
    return chosen;
}

FARPROC NtdllEntry(const char* name) {
    HMODULE ntdll = GetModuleHandleW(L"Ntdll.dll");
    return ntdll ? GetProcAddress(ntdll, name) : nullptr;
}

}  // namespace

namespace TimePlatform {

bool FieldsToTicks(const CalendarFields& fields, uint64_t& ticks) {
    const SYSTEMTIME st = ToSystemTime(fields);
    FILETIME ft;
    if (!SystemTimeToFileTime(&st, &ft))
        return false;
    ticks = FromFileTime(ft);
    return true;
}

bool TicksToFields(uint64_t ticks, CalendarFields& fields) {
    const FILETIME ft = ToFileTime(ticks);
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(&ft, &st))
        return false;
    fields = FromSystemTime(st);
    return true;
}

CalendarFields UtcNow() {
    SYSTEMTIME st;
    GetSystemTime(&st);
    return FromSystemTime(st);
}

bool LocalToUtc(const CalendarFields& local, CalendarFields& utc) {
    const SYSTEMTIME in = ToSystemTime(local);
    SYSTEMTIME out;
    // A null zone stands for the one currently active on the machine; the fallback ignores this
    // argument.
    if (!ChooseLocalToUtc()(nullptr, &in, &out))
        return false;
    utc = FromSystemTime(out);
    return true;
}

bool TicksToSeconds1970(uint64_t ticks, uint32_t& seconds, bool& available) {
    using Function = BOOLEAN(WINAPI*)(PLARGE_INTEGER, PULONG);
    FARPROC entry = NtdllEntry("RtlTimeToSecondsSince1970");
    // Separates two kinds of false: with available false the export is missing and the caller has
    // to compute the value itself, with available true the system refused the time, for example
    // one before 1970 or past the 32-bit range of seconds.
    available = entry != nullptr;
    if (!entry)
        return false;
    LARGE_INTEGER time;
    time.QuadPart = static_cast<LONGLONG>(ticks);
    ULONG result = 0;
    if (!reinterpret_cast<Function>(reinterpret_cast<void*>(entry))(&time, &result))
        return false;
    seconds = result;
    return true;
}

bool Seconds1970ToTicks(uint32_t seconds, uint64_t& ticks, bool& available) {
    using Function = void(WINAPI*)(ULONG, PLARGE_INTEGER);
    FARPROC entry = NtdllEntry("RtlSecondsSince1970ToTime");
    available = entry != nullptr;
    if (!entry)
        return false;
    LARGE_INTEGER time;
    reinterpret_cast<Function>(reinterpret_cast<void*>(entry))(seconds, &time);
    ticks = static_cast<uint64_t>(time.QuadPart);
    return true;
}

}  // namespace TimePlatform

int64_t VariantDateToSeconds(const VARIANT& value, HRESULT* failure) {
    if (failure)
        *failure = S_OK;
    if (value.vt == VT_NULL)
        return 0;
    VARIANT number;
    VariantInit(&number);
    // Converting into a second VARIANT leaves the caller's value untouched. A VT_R8 owns no
    // memory, so number needs no VariantClear on any path.
    HRESULT hr = VariantChangeType(&number, const_cast<VARIANT*>(&value), 0, VT_R8);
    if (FAILED(hr)) {
        if (failure)
            *failure = hr;
        return 0;
    }
    SYSTEMTIME st;
    // A double outside the range of OLE dates also gives 0, but failure stays S_OK, because it
    // reports only the type conversion above.
    if (!VariantTimeToSystemTime(number.dblVal, &st))
        return 0;
    TimeStamp stamp;
    stamp.Set(TimeStamp::kUtc, st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
    return stamp.ToSecondsSince1970();
}

VARIANT SecondsToVariantDate(int64_t seconds) {
    VARIANT result;
    VariantInit(&result);
    // Set beforehand so that the early return and a failed conversion both hand back null. As 0
    // means null, the first second of 1970 cannot be written as a date.
    result.vt = VT_NULL;
    if (seconds == 0)
        return result;
    const TimeStamp stamp = TimeStamp::FromSecondsSince1970(seconds);
    const SYSTEMTIME st = ToSystemTime(stamp.Fields());
    double date;
    if (SystemTimeToVariantTime(const_cast<SYSTEMTIME*>(&st), &date)) {
        result.vt = VT_DATE;
        result.date = date;
    }
    return result;
}
