// The configuration tree's mount table and directories: a few registry
// paths are mapped onto folders below one given directory, and every key
// directly below such a mount point is one configuration file there.
//
//   HKEY_LOCAL_MACHINE\Software\Corvane           /etc/Corvane
//   HKEY_LOCAL_MACHINE\Software\Policies\Corvane  /etc/Corvane/Policies
//   HKEY_CLASSES_ROOT                             /etc/Corvane/ClassesRoot
//   HKEY_USERS                                    /etc/Corvane/Users
//   HKEY_CURRENT_USER                             <home>/.Corvane (files ".hkcu_<key>")
//
// All with the extension ".config", all taken below the given directory.
// A key name becomes a file name, so names that are not one plain entry
// ("/", "\", NUL, "." or "..") are refused.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/registry/reg_key.h"
#include "config/tree/config_node.h"
#include "file/file_object.h"

namespace Common::ConfigTree {

struct MountPoint {
    std::u16string directory;   // "/"-separated, below the tree's directory
    std::u16string prefix;
    std::u16string extension;
};

struct MountEntry {
    std::u16string name;
    bool is_mount = false;
    MountPoint mount;                   // a mount point
    std::vector<MountEntry> entries;  // a path component
};

// The root entry "root" with the five mount points; `with_home` takes the
// home directory from HOME ("/home" when unset), otherwise it is empty.
MountEntry BuildMountTable(bool with_home);

class ItemFab {
public:
    virtual ~ItemFab() = default;
    virtual Error CreateItem(const MountPoint& mount, std::unique_ptr<Item>& item) = 0;
};

// Mount points as folders below one directory, made when missing.
class CommonDirItemFab : public ItemFab {
public:
    explicit CommonDirItemFab(std::unique_ptr<rio_dir> root) : root_(std::move(root)) {}
    Error CreateItem(const MountPoint& mount, std::unique_ptr<Item>& item) override;

private:
    std::unique_ptr<rio_dir> root_;
};

// Is `name` usable as one directory entry (the key-name part of a file name)?
bool IsPlainEntryName(const std::u16string& name);

// Opens the tree over `directory` and gives the root key of `root` (the
// handles 0x80000000 to 0x80000003); `with_home` as for the mount table.
Error OpenConfigRegKey(std::unique_ptr<RegKey>& key, uint32_t root, i_dir* directory, bool with_home);
Error OpenConfigRegKeyDefault(std::unique_ptr<RegKey>& key, uint32_t root, i_dir* directory);

}  // namespace Common::ConfigTree
