// The running system's own hives (HKEY_LOCAL_MACHINE "system" and
// "software") as the fallback of an installation whose hive files cannot be
// opened: Windows holds them open while it runs.  That fallback is right
// only for the installation that is running; for any other installation it
// would edit the running system's registry in place of the other one's, so
// it is refused there, with a trace line.
//
// The platform part (the registry and the Windows folder) sits behind a seam
// that tests replace.
#pragma once

#include <memory>
#include <string>

#include "config/registry/engine_reg_key.h"
#include "os_inspection/model.h"

namespace qzv {

// A hive of the running system by its key name under HKEY_LOCAL_MACHINE,
// opened with full access; null when it does not exist.
using live_hive_opener = std::unique_ptr<Fdisk::RegKey> (*)(const std::u16string& name);
// The running system's Windows folder ("C:\WINDOWS"); empty where no
// Windows runs.
using running_windows_folder_query = std::u16string (*)();

struct live_registry_seam {
    live_hive_opener open = nullptr;                          // null: the platform's
    running_windows_folder_query windowsFolder = nullptr;    // null: the platform's
};
// Installs `seam` and returns the one it replaces.
live_registry_seam set_live_registry_seam(live_registry_seam seam);

// Is the installation whose Windows folder is `system_root` (relative to the
// root of `system_partition`) the running one?  Only on the local computer,
// and only when the partition's current drive letter with that folder names
// the running Windows folder (compared without regard to case, trailing
// backslashes aside).
bool is_running_installation(const computer_info& computer, const partition_info& system_partition,
                             const std::u16string& system_root, const std::u16string& running_windows_folder);

// The running system's hive `name` when the installation is the running one
// (asked of the seam's Windows folder); else null and a trace line.
std::unique_ptr<Fdisk::RegKey> open_running_installation_hive(const computer_info& computer,
                                                              const partition_info& system_partition,
                                                              const std::u16string& system_root,
                                                              const std::u16string& name);

// The running system's Windows folder as the seam (else the platform)
// reports it; empty where no Windows runs.
std::u16string running_windows_folder();

// The platform's parts: Windows only; elsewhere no hive and no folder.
std::unique_ptr<Fdisk::RegKey> open_platform_live_hive(const std::u16string& name);
std::u16string platform_windows_folder();

}  // namespace qzv
