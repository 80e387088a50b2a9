// System error messages through FormatMessageW.
#include "processor/error_format.h"

#include <windows.h>

namespace Processor {

// Fetches the system's text for an error number and copies it into a String before freeing the
// system's buffer.
String Win32ErrorText(uint32_t code) {
    if (code == 0) return String();
    LPWSTR buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function stores a buffer address through this
    // argument, hence the cast.
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                 FORMAT_MESSAGE_ALLOCATE_BUFFER,
                             nullptr, code, 0x0400, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    if (n == 0 || !buffer) {
        if (buffer) LocalFree(buffer);
        return String(u"Unknown Win32 error");
    }
    String text(reinterpret_cast<const char16_t*>(buffer), static_cast<int32_t>(n));
    LocalFree(buffer);
    text.trim();
    return text;
}

}  // namespace Processor
