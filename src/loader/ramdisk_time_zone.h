// The time-zone files of the boot environment's ramdisk and the one call
// that adds them, with the caller's files, to an existing gzip ramdisk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "file/file_object.h"

namespace LinuxEx {

// A date of a zone's rule as Windows gives it: month (0 = no rule), week of
// the month (5 = last), day of the week (0 = Sunday), hour and minute.
struct ZoneRuleDate {
    uint16_t month = 0;
    uint16_t week = 0;
    uint16_t weekday = 0;
    uint16_t hour = 0;
    uint16_t minute = 0;
};

// The machine's zone as Windows reports it (minutes; UTC = local + bias).
struct WindowsTimeZone {
    int32_t bias = 0;
    int32_t daylight_bias = 0;
    ZoneRuleDate standard_date;   // the change to standard time
    ZoneRuleDate daylight_date;   // the change to daylight time
};

// The POSIX TZ text of a zone ("STD05:00DST04:00,M3.2.0/02:00,M11.1.0/02:00");
// null stands for a zone that could not be read (UTC).
std::string PosixTimeZoneText(const WindowsTimeZone* zone);

// The machine's zone; false when it cannot be read (always natively).
bool ReadWindowsTimeZone(WindowsTimeZone& zone);

// The machine's POSIX TZ text, computed once per process.
const char* BuildPosixTimeZone();

// The identifier of ICU's default zone ("Europe/Berlin"), each UTF-16 unit
// cut to a byte; empty when ICU has none.
std::string DefaultTimeZoneId();

// One file for the ramdisk: an opened file and its path inside the ramdisk.
struct RamdiskItem {
    si_file* file = nullptr;
    std::string path;
};

// Copies the gzip ramdisk `input` to `output`, continuing its compressed
// stream with "/etc/TZ" (the POSIX zone text and a line feed), the link
// "/etc/localtime" to "/usr/share/zoneinfo/" + the default zone's
// identifier, and `items` (a later item of the same path replaces an
// earlier one), with their parent folders and a trailer; `level` is zlib's
// compression level (-1 for its default).  The empty error on success;
// otherwise the output is partly written.
Common::Error AppendTimeZoneToRamdisk(o_file* output, i_file* input,
                                      const std::vector<RamdiskItem>& items, int level);

}  // namespace LinuxEx
