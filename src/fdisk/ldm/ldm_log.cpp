#include "fdisk/ldm/ldm_log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "fdisk/fdisk_error.h"

namespace Fdisk {

namespace {
std::atomic<bool> g_ldmTrace{true};
std::atomic<bool> g_ldmHexDump{false};
}  // namespace

void LdmTraceOn() { g_ldmTrace = true; }
void LdmTraceOff() { g_ldmTrace = false; }
bool LdmTraceIsOn() { return g_ldmTrace; }

// Each call formats into a buffer of its own: the engine's thread and the
// disk service's configuration thread log at the same time.
void LdmLog(const char* format, ...) {
    if (!g_ldmTrace || !GetLogSink()) return;
    char buffer[1024] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);  // cuts at 1023
    va_end(args);
    LogSink(12, 0, buffer);
}

void LdmLogGuid(const char* caption, const uint8_t g[16]) {
    LdmLog("%s%02X%02X%02X%02X-%02X%02X%02X%02X-%02X%02X%02X%02X-%02X%02X%02X%02X", caption, g[0], g[1], g[2], g[3],
           g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

void SetLdmHexDump(bool on) { g_ldmHexDump = on; }

void LdmLogHex(const char* caption, const uint8_t* bytes, size_t length) {
    if (!g_ldmHexDump) return;
    char dump[4096] = {};
    size_t used = 0;
    for (size_t i = 0; i < length && used < sizeof dump - 1; ++i) {
        const bool lineEnd = i % 16 == 15 || i + 1 == length;
        const int n = std::snprintf(dump + used, sizeof dump - used, lineEnd ? "%02X \n" : "%02X ", bytes[i]);
        if (n < 0) break;
        used = std::min(used + size_t(n), sizeof dump - 1);   // cut at 4095
    }
    LdmLog("%s\n%s", caption, dump);
}

}  // namespace Fdisk
