// Log text conversions without Windows: Latin-1 bytes, other units as "?".
#include "processor/log.h"

namespace Processor {

std::string LogTextToAnsi(const char16_t* text) {
    std::string out;
    for (; text && *text; ++text) out.push_back(*text < 0x100 ? char(*text) : '?');
    return out;
}

void LogAnsiToOem(std::string&) {}

}  // namespace Processor
