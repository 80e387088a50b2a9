#include "os_inspection/vista_boot_store.h"

#include <windows.h>

#include "config/registry/win_reg_key.h"

namespace qzv {

// HKEY_LOCAL_MACHINE\BCD00000000: the running system's store, none when the
// system has none.  Its existence is asked first: a writable key object
// would create the key.
std::unique_ptr<Fdisk::RegKey> open_platform_boot_store(bool read_only) {
    const std::unique_ptr<Fdisk::RegKey> machine = Fdisk::OpenRegKey(HKEY_LOCAL_MACHINE, u"", true);
    if (!machine || !machine->OpenKey(u"BCD00000000")) return nullptr;
    return Fdisk::OpenRegKey(HKEY_LOCAL_MACHINE, u"BCD00000000", read_only);
}

}  // namespace qzv
