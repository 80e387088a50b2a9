/*
 * Produces the machine's time zone in two forms, a POSIX rule text and an ICU identifier, and adds
 * both to a gzip ramdisk. AppendTimeZoneToRamdisk chains a gzip appender under a ramdisk appender,
 * queues the zone files and the caller's items, and lets Finish write them. Errors thrown along
 * that chain become its return value.
 */
#include "loader/ramdisk_time_zone.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "loader/file_errors.h"
#include "loader/gzip_appender.h"
#include "loader/ramdisk_appender.h"

#define WZT_SOURCE_ID 0x00B16102

namespace LinuxEx {

namespace {

constexpr size_t kZoneTextSize = 1024;

// One half of a zone's year. The bias is in minutes, and a month of 0 in the date means there is
// no changeover.
struct ZoneRule {
    int32_t bias = 0;
    ZoneRuleDate date;
    const char* name = "";
};

// POSIX offsets count westward like the Windows bias, so the sign is kept: 300 gives "05:00" and
// -330 gives "-5:30". The absolute value keeps a second minus sign out of the minutes.
std::string FormatOffset(const ZoneRule& rule) {
    char text[64];
    std::snprintf(text, sizeof text, "%s%02d:%02u", rule.name, int(rule.bias / 60),
                  unsigned(std::abs(rule.bias % 60)));
    return text;
}

std::string FormatDate(const ZoneRuleDate& date) {
    char text[64];
    std::snprintf(text, sizeof text, "M%u.%u.%u/%02u:%02u", unsigned(date.month), unsigned(date.week),
                  unsigned(date.weekday), unsigned(date.hour), unsigned(date.minute));
    return text;
}

}  // namespace

std::string PosixTimeZoneText(const WindowsTimeZone* zone) {
    ZoneRule standard;
    ZoneRule daylight;
    standard.name = "STD";
    daylight.name = "DST";
    if (zone) {
        standard.bias = zone->bias;
        daylight.bias = zone->bias + zone->daylight_bias;
        // The dates are taken only as a pair; with either month 0 the text has just the standard
        // part. A null zone gives "STD00:00".
        if (zone->standard_date.month != 0 && zone->daylight_date.month != 0) {
            standard.date = zone->standard_date;
            daylight.date = zone->daylight_date;
        }
    }
    std::string text = FormatOffset(standard);
    // POSIX expects the start of daylight time first, then its end. A bias of 300 with a daylight
    // bias of -60 gives 240, hence "DST04:00".
    if (daylight.bias != standard.bias && standard.date.month != 0 && daylight.date.month != 0)
        text += FormatOffset(daylight) + "," + FormatDate(daylight.date) + "," + FormatDate(standard.date);
    return text;
}

const char* BuildPosixTimeZone() {
    static std::recursive_mutex lock;
    static char text[kZoneTextSize];
    static bool built = false;
    // The text does not change once built, so callers may read the returned pointer without the
    // lock.
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (!built) {
        WindowsTimeZone zone;
        std::string posix = PosixTimeZoneText(ReadWindowsTimeZone(zone) ? &zone : nullptr);
        std::snprintf(text, sizeof text, "%s", posix.c_str());
        built = true;
    }
    return text;
}

std::string DefaultTimeZoneId() {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    if (!zone) return std::string();
    icu::UnicodeString id;
    zone->getID(id);
    std::string narrow;
    narrow.reserve(size_t(id.length()));
    for (int32_t i = 0; i < id.length(); ++i) narrow += char(uint8_t(id.charAt(i)));
    return narrow;
}

Common::Error AppendTimeZoneToRamdisk(o_file* output, i_file* input,
                                      const std::vector<RamdiskItem>& items, int level) {
    try {
        std::unique_ptr<GzipAppender> gzip = CreateGzipAppender(input, output, level);
        // Declared after the gzip appender it points to, so it is destroyed first.
        std::unique_ptr<RamdiskAppender> ramdisk = CreateRamdiskAppender(gzip.get(), gzip->old_length());
        std::string zone_text = std::string(BuildPosixTimeZone()) + "\n";
        ramdisk->AddFileData("/etc/TZ", zone_text.data(), uint32_t(zone_text.size()));
        std::string zone_id = DefaultTimeZoneId();
        if (!zone_id.empty()) ramdisk->AddSymlink(("/usr/share/zoneinfo/" + zone_id).c_str(), "/etc/localtime");
        // Added after the zone files, so an item with the path "etc/TZ" replaces the generated
        // one. The item files must stay open until Finish has read them.
        for (const RamdiskItem& item : items) ramdisk->AddFile(item.path.c_str(), item.file);
        ramdisk->Finish(true, true);
        return Common::Error();
    } catch (const Common::Error& error) {
        return error;
    } catch (const std::bad_alloc&) {
        return FileError(WZT_SITE(1), Common::kErrorNoMemory);
    }
}

}  // namespace LinuxEx
