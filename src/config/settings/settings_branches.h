// Copies the product's settings branches from HKEY_LOCAL_MACHINE of the
// running system into the configuration tree kept in files under a target
// directory (Windows).
#pragma once
#ifdef _WIN32

#include <string>
#include <vector>

#include "common/error.h"

struct SettingsBranch {
    std::u16string path;   // below HKEY_LOCAL_MACHINE
    bool recursive;        // sub-keys too
    bool optional;         // missing is no error
};

// The branches named by the branding strings "registry_console_settings",
// "registry_online_backup_settings" and "registry_general_configuration";
// raises Common::Error 0xCA0008 when one of them is missing.
std::vector<SettingsBranch> SettingsBranches();

// Copies every branch in order into the tree over `target` (a path the
// current directory opens); the first error, a failed write-back of the
// configuration files included.
Common::Error CopySettingsBranches(const std::u16string& target);
Common::Error CopyBranches(const std::u16string& target, const std::vector<SettingsBranch>& branches);

#endif  // _WIN32
