#include "os_inspection/vista_boot_store.h"

namespace qzv {

// Only a running Windows mounts its boot store in the registry.
std::unique_ptr<Fdisk::RegKey> open_platform_boot_store(bool) { return nullptr; }

}  // namespace qzv
