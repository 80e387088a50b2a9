#include "loader/ramdisk_time_zone.h"

namespace LinuxEx {

// Only Windows describes its zone by rules; natively the ramdisk gets UTC.
bool ReadWindowsTimeZone(WindowsTimeZone& /*zone*/) { return false; }

}  // namespace LinuxEx
