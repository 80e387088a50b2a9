#include <cstdint>
#include <ctime>

// The zone's bias in minutes (UTC = local time + bias) at this moment.
int32_t system_time_zone_bias() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local)) return 0;
    return int32_t(-local.tm_gmtoff / 60);
}
