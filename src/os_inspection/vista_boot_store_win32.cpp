#include "os_inspection/vista_boot_store.h"

#include <windows.h>

#include "config/registry/win_reg_key.h"

namespace qzv {

// HKEY_LOCAL_MACHINE\BCD00000000: the running system's store, none when the
// system has none.  Its existence is asked first: a writable key object
// would create the key.
std::unique_ptr<Fdisk::RegKey> open_platform_boot_store(bool read_only) {
    HKEY store = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"BCD00000000", 0, KEY_READ, &store) != ERROR_SUCCESS) return nullptr;
    RegCloseKey(store);
    return Fdisk::OpenRegKey(HKEY_LOCAL_MACHINE, u"BCD00000000", read_only);
}

}  // namespace qzv
