#include "os_inspection/live_hives.h"

namespace qzv {

// Only a running Windows keeps its hives in a registry.
std::unique_ptr<Fdisk::RegKey> open_platform_live_hive(const std::u16string&) { return nullptr; }
std::u16string platform_windows_folder() { return std::u16string(); }

}  // namespace qzv
