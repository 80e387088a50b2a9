// The Windows code-page converter: WideCharToMultiByte / MultiByteToWideChar.
#include "processor/converter.h"

#include <windows.h>

namespace Processor {

uint32_t SystemOemCodePage() { return GetOEMCP(); }

int32_t ConverterWin::Encode(char* buffer, int32_t capacity, const String& text) {
    return Encode(buffer, capacity, reinterpret_cast<const char16_t*>(text.getBuffer()),
                  text.length());
}

int32_t ConverterWin::Encode(char* buffer, int32_t capacity, const char16_t* units,
                             int32_t count) {
    // Code pages 0 and 1 are the system's own CP_ACP and CP_OEMCP, so the number passes straight
    // through. A buffer that is too small gives 0, while a capacity of 0 asks for the size needed.
    return WideCharToMultiByte(codePage_, 0, reinterpret_cast<LPCWCH>(units), count, buffer,
                               capacity, nullptr, nullptr);
}

int32_t ConverterWin::Decode(String& out, const char* bytes, int32_t length) {
    // The string stays open for writing until releaseBuffer, and its earlier content is lost.
    UChar* target = out.getBuffer(length > 0 ? length : 1);
    if (!target) return 0;
    // The API treats a length of 0 as an error, so empty input skips it.
    int32_t n = length > 0 ? MultiByteToWideChar(codePage_, 0, bytes, length,
                                                 reinterpret_cast<LPWSTR>(target), length)
                           : 0;
    // n is 0 after a failure, which leaves an empty string.
    out.releaseBuffer(n);
    return n;
}

int32_t ConverterWin::Decode(char16_t* buffer, int32_t capacity, const char* bytes,
                             int32_t length) {
    return MultiByteToWideChar(codePage_, 0, bytes, length, reinterpret_cast<LPWSTR>(buffer),
                               capacity);
}

}  // namespace Processor
