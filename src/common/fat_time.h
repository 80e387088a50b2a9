// Conversion between milliseconds since 1970 (UTC) and the local date,
// time and 10 ms count that FAT directory entries store.  FAT times are
// local times, so both directions go through the C library's local-time
// conversions.  Inline: the file-system drivers and the resizers both read
// FAT entries, and neither library stands on the other for this.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace Common {

namespace fat_time_detail {

inline bool ToLocal(int64_t seconds, std::tm& out) {
#ifdef _WIN32
    const __time64_t value = seconds;
    return _localtime64_s(&out, &value) == 0;
#else
    const time_t value = time_t(seconds);
    return localtime_r(&value, &out) != nullptr;
#endif
}

inline int64_t FromLocal(std::tm& broken) {
#ifdef _WIN32
    return int64_t(_mktime64(&broken));
#else
    return int64_t(mktime(&broken));
#endif
}

}  // namespace fat_time_detail

inline int64_t FatDateTimeToMilliseconds(uint16_t date, uint16_t time, uint8_t tenMs) {
    if (date == 0 && time == 0) return 0;
    std::tm broken{};
    broken.tm_sec = (time & 0x1F) * 2;
    broken.tm_min = (time >> 5) & 0x3F;
    broken.tm_hour = time >> 11;
    broken.tm_mday = date & 0x1F;
    broken.tm_mon = ((date >> 5) & 0xF) - 1;
    broken.tm_year = (date >> 9) + 80;
    broken.tm_isdst = -1;
    return fat_time_detail::FromLocal(broken) * 1000 + int64_t(tenMs) * 10;
}

// Writes the outputs (each optional) only when the time converts and lies
// in 1980..2107 local time.
inline void MillisecondsToFatDateTime(uint16_t* date, uint16_t* time, uint8_t* tenMs, int64_t milliseconds) {
    std::tm broken{};
    if (!fat_time_detail::ToLocal(milliseconds / 1000, broken)) return;
    if (broken.tm_year < 80 || broken.tm_year > 207) return;
    if (date) *date = uint16_t(((broken.tm_mon + 1) << 5) | broken.tm_mday | ((broken.tm_year - 80) << 9));
    if (time) *time = uint16_t((broken.tm_sec >> 1) | (broken.tm_min << 5) | (broken.tm_hour << 11));
    if (tenMs) *tenMs = uint8_t((milliseconds % 2000) / 10);
}

// The current time in milliseconds since 1970.
inline int64_t NowMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace Common
