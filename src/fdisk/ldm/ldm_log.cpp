#include "fdisk/ldm/ldm_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "fdisk/fdisk_error.h"

namespace Fdisk {

namespace {
std::atomic<bool> g_ldmTrace{true};
}

void LdmTraceOn() { g_ldmTrace = true; }
void LdmTraceOff() { g_ldmTrace = false; }
bool LdmTraceIsOn() { return g_ldmTrace; }

void LdmLog(const char* format, ...) {
    if (!g_ldmTrace || !GetLogSink()) return;
    char buffer[1024] = {};
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);  // cuts at 1023
    va_end(args);
    LogSink(12, 0, buffer);
}

}  // namespace Fdisk
