// The system's message for a Windows error number or HRESULT.
#include "common/error.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace Common {

WideString SystemErrorText(uint32_t code) {
    WideString text;
#ifdef _WIN32
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                        FORMAT_MESSAGE_ALLOCATE_BUFFER;
    if (GetVersion() & 0x80000000u) {
        // The 9x family has only the ANSI form.
        char* buffer = nullptr;
        DWORD n = FormatMessageA(flags, nullptr, code, LANG_SYSTEM_DEFAULT,
                                 reinterpret_cast<char*>(&buffer), 0, nullptr);
        if (n && buffer) {
            int units = MultiByteToWideChar(CP_ACP, 0, buffer, int(n), nullptr, 0);
            text.resize(size_t(units));
            MultiByteToWideChar(CP_ACP, 0, buffer, int(n), reinterpret_cast<wchar_t*>(&text[0]), units);
        }
        if (buffer) LocalFree(buffer);
    } else {
        wchar_t* buffer = nullptr;
        DWORD n = FormatMessageW(flags, nullptr, code, LANG_SYSTEM_DEFAULT,
                                 reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
        if (n && buffer) text.assign(reinterpret_cast<const char16_t*>(buffer), n);
        if (buffer) LocalFree(buffer);
    }
#else
    // Off Windows there is no message table for Windows error numbers.
    (void)code;
#endif
    CleanSystemErrorText(text);
    return text;
}

}  // namespace Common
