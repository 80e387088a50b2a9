// The system calls of the resource archive on Windows.
#include <windows.h>

#include "config/archive/disk_file.h"

namespace cfg {

std::u16string module_file_name() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, &buf[0], DWORD(buf.size()));
        if (n == 0) return {};
        // A path that does not fit returns the full buffer size, so only a smaller count proves it
        // complete.
        if (n < buf.size()) return std::u16string(reinterpret_cast<const char16_t*>(buf.data()), n);
        // Doubling from 260 ends at 33280 characters, the last size tried.
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
}

std::u16string temp_folder() {
    wchar_t buf[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, buf);
    // When the buffer is too small, the call returns the size it needs and not a length.
    if (n == 0 || n >= MAX_PATH) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(buf), n);
}

bool delete_file(const std::u16string& path) {
    return DeleteFileW(reinterpret_cast<const wchar_t*>(path.c_str())) != 0;
}

}  // namespace cfg
