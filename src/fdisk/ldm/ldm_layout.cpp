/*
 * Reads the raw bytes of private-region structures: sums a header sector, and turns binary GUIDs
 * and fixed-width text fields into strings.
 */
#include "fdisk/ldm/ldm_layout.h"

#include <cstdio>

namespace Fdisk {
namespace LdmLayout {

uint16_t HeaderChecksum(const uint8_t* sector) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < kSectorBytes; ++i)
        if (i != 0x0A && i != 0x0B) sum += sector[i];
    // Keeps the low 16 bits: 510 bytes of 0xFF add up to 130050, which gives 64514.
    return uint16_t(sum);
}

std::string GuidText(const uint8_t g[16]) {
    char text[40];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", g[3], g[2], g[1],
                  g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return text;
}

std::string FieldText(const char* field, size_t width) {
    size_t n = 0;
    while (n < width && field[n]) ++n;
    return std::string(field, n);
}

}  // namespace LdmLayout
}  // namespace Fdisk
