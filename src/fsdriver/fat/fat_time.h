// Conversion between milliseconds since 1970 (UTC) and the local date,
// time and 10 ms count that FAT entries store.
#pragma once

#include <cstdint>

namespace FsDriver::Fat {

int64_t FatDateTimeToMilliseconds(uint16_t date, uint16_t time, uint8_t tenMs);
// Writes the outputs (each optional) only when the time converts and lies
// in 1980..2107 local time.
void MillisecondsToFatDateTime(uint16_t* date, uint16_t* time, uint8_t* tenMs, int64_t milliseconds);
// The current time in milliseconds since 1970.
int64_t NowMilliseconds();

}  // namespace FsDriver::Fat
