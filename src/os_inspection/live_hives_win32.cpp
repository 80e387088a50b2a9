/*
 * Supplies the Windows side of the seam: it opens a hive under HKEY_LOCAL_MACHINE if it exists and
 * reports the Windows folder.
 */
#include "os_inspection/live_hives.h"

#include <windows.h>

#include "config/registry/win_reg_key.h"

namespace qzv {

// Its existence is asked first: a writable key object would create the key.
std::unique_ptr<Fdisk::RegKey> open_platform_live_hive(const std::u16string& name) {
    HKEY hive = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<const wchar_t*>(name.c_str()), 0, KEY_READ, &hive) !=
        ERROR_SUCCESS)
        return nullptr;
    // This handle served only the existence test; the returned key object is opened separately.
    RegCloseKey(hive);
    return Fdisk::OpenRegKey(HKEY_LOCAL_MACHINE, name, false);
}

std::u16string platform_windows_folder() {
    wchar_t buffer[MAX_PATH + 1];
    const UINT length = GetWindowsDirectoryW(buffer, MAX_PATH + 1);
    // On success the length excludes the terminator; a larger value is the size the buffer would
    // have needed, and the buffer then holds no path.
    if (length == 0 || length > MAX_PATH) return std::u16string();
    return std::u16string(reinterpret_cast<const char16_t*>(buffer), length);
}

}  // namespace qzv
