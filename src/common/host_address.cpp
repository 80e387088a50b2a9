// The portable helpers of the host identity.
#include "common/host_identity.h"

#include <cstring>

#include "common/layout.h"

namespace Common {

bool IsLoopbackAddress(const SocketAddress& a) {
    if (a.length < 16) return false;
    // The family leads the address, little-endian.
    const uint16_t family = Layout::ByteView(a.data, sizeof a.data).Le16At(0).value_or(0);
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
    Layout::Be32 stored;   // network order: big-endian
    std::memcpy(&stored, &maskNetworkOrder, sizeof stored);
    const uint32_t mask = stored;
    uint8_t ones = 0;
    while (ones < 32 && (mask & (0x80000000u >> ones))) ++ones;
    // The rest must be zeros.
    if (ones < 32 && (mask << ones) != 0) return 255;
    return ones;
}

}  // namespace Common
