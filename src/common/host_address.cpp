// The portable helpers of the host identity.
#include "common/host_identity.h"

#include <cstring>

namespace Common {

bool IsLoopbackAddress(const SocketAddress& a) {
    if (a.length < 16) return false;
    const uint16_t family = uint16_t(a.data[0] | a.data[1] << 8);
    if (family == kFamilyInet)
        return a.data[4] == 127 && a.data[5] == 0 && a.data[6] == 0 && a.data[7] == 1;
    if (family == kFamilyInet6) {
        // The address follows family, port and flow information (bytes 8 to 23).
        static const uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::memcmp(a.data + 8, kLoopback6, 16) == 0;
    }
    return false;
}

uint8_t PrefixLengthFromMask(uint32_t maskNetworkOrder) {
    uint8_t bytes[4];
    std::memcpy(bytes, &maskNetworkOrder, 4);
    const uint32_t mask = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    uint8_t ones = 0;
    while (ones < 32 && (mask & (0x80000000u >> ones))) ++ones;
    // The rest must be zeros.
    if (ones < 32 && (mask << ones) != 0) return 255;
    return ones;
}

}  // namespace Common
