// The dynamic-disk engine's log: printf-style lines handed to the engine's
// log sink with the words 12 and 0, written only while the switch is on.
#pragma once

#include <cstdint>

namespace Fdisk {

void LdmTraceOn();
void LdmTraceOff();
bool LdmTraceIsOn();

void LdmLog(const char* format, ...)
#if defined(__GNUC__) && !defined(_WIN32)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace Fdisk
