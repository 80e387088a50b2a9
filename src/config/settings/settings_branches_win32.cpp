/*
 * Reads each branch from the live registry and recreates it under the same path in a file-backed
 * tree over the target folder. All keys go through the common RegKey interface, so one copy
 * routine serves both sides. Missing branding strings are raised as exceptions, while the copying
 * itself reports through the returned Error. An early return does not undo the branches already
 * copied.
 */
#include "config/settings/settings_branches.h"

#include <windows.h>

#include <memory>

#include "config/archive/branding.h"
#include "config/registry/common_win_reg_key.h"
#include "config/tree/config_dirs.h"
#include "config/tree/reg_key_impl.h"
#include "file/win32_dir.h"

#define WZT_SOURCE_ID 0x4B1E0C04

namespace {

constexpr uint32_t kErrorMissingBranch = 0xCA0008;

std::u16string RequiredBrandingString(const char* name) {
    const char16_t* text = resource_string(name);
    if (!text) throw Common::Error(WZT_SITE(1), kErrorMissingBranch);
    return text;
}

}  // namespace

std::vector<SettingsBranch> SettingsBranches() {
    return {
        {RequiredBrandingString("registry_console_settings"), false, false},
        {RequiredBrandingString("registry_online_backup_settings"), true, true},
        {RequiredBrandingString("registry_general_configuration"), true, true},
    };
}

// The list is complete before CopyBranches starts, so a missing branding string raises before any
// key or folder is opened.
Common::Error CopySettingsBranches(const std::u16string& target) { return CopyBranches(target, SettingsBranches()); }

Common::Error CopyBranches(const std::u16string& target, const std::vector<SettingsBranch>& branches) {
    std::unique_ptr<Common::RegKey> source;
    Common::Error error = Common::OpenRegKey(source, HKEY_LOCAL_MACHINE, nullptr, false);
    if (error.Code()) return error;
    i_dir* here = current_dir();   // the process's own object: borrowed
    if (!here) return Common::Error(WZT_SITE(2), Common::kErrorOpenFailed);
    std::unique_ptr<i_dir> folder(here->open_dir(target.c_str()));
    if (!folder) {
        error = here->take_error();
        return error.Code() ? error : Common::Error(WZT_SITE(3), Common::kErrorOpenFailed);
    }
    std::unique_ptr<Common::RegKey> tree;
    // The tree reopens the folder for itself, so `folder` is only lent for this call.
    error = Common::ConfigTree::OpenConfigRegKeyDefault(tree, 0x80000002, folder.get());
    if (error.Code()) return error;
    // The copied keys stay open until the write-back below: releasing them
    // would write their files with nobody to hear of a failure.
    std::vector<std::unique_ptr<Common::RegKey>> copied;
    for (const SettingsBranch& branch : branches) {
        std::unique_ptr<Common::RegKey> from;
        error = source->OpenKey(branch.path, from);
        if (error.Code()) {
            // Being optional excuses only the opening of the source; a failure to create or copy
            // the branch still ends the run.
            if (branch.optional) {
                Common::DropError(error);   // an optional branch may be missing
                continue;
            }
            return error;
        }
        std::unique_ptr<Common::RegKey> to;
        error = Common::RegKey::CreateKeyPath(to, *tree, branch.path);
        if (error.Code()) return error;
        error = Common::RegKey::CopyKeyTree(*from, *to, branch.recursive);
        if (error.Code()) return error;
        copied.push_back(std::move(to));
    }
    // The files are written now, so that a failure reaches the caller.
    return static_cast<Common::ConfigTree::RegKeyImpl&>(*tree).Flush();
}
