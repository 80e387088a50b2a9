#include <windows.h>

#include "file/file_object.h"

// The zone's bias in minutes (UTC = local time + bias) as the system reports
// it now.
int32_t system_time_zone_bias() {
    TIME_ZONE_INFORMATION zone;
    DWORD which = GetTimeZoneInformation(&zone);
    return time_zone_bias_from(which, int32_t(zone.Bias), int32_t(zone.StandardBias),
                               int32_t(zone.DaylightBias));
}
