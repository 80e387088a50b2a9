// The FAT driver's names for the FAT time conversions (common/fat_time.h).
#pragma once

#include "common/fat_time.h"

namespace FsDriver::Fat {

using Common::FatDateTimeToMilliseconds;
using Common::MillisecondsToFatDateTime;
using Common::NowMilliseconds;

}  // namespace FsDriver::Fat
