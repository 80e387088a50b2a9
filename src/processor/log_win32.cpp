// Log text conversions: the ANSI code page, then the OEM code page.
#include <windows.h>

#include <vector>

#include "processor/log.h"

namespace Processor {

std::string LogTextToAnsi(const char16_t* text) {
    if (!text) return std::string();
    size_t n = 0;
    while (text[n]) ++n;
    std::vector<char> buffer(n * 3 + 1, 0);
    int written = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(text), -1, buffer.data(),
                                      int(buffer.size()), nullptr, nullptr);
    if (written <= 1) return std::string();   // nothing but the terminator
    return std::string(buffer.data());
}

void LogAnsiToOem(std::string& line) {
    if (line.empty()) return;
    std::vector<char> buffer(line.begin(), line.end());
    buffer.push_back(0);
    CharToOemA(buffer.data(), buffer.data());
    line.assign(buffer.data());
}

}  // namespace Processor
