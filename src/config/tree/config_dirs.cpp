/*
 * Turns registry-style paths into folders and files through three kinds of item. RootItem and
 * MemItem walk the in-memory table of fixed components; opening a mount entry there asks the
 * ItemFab for a CommonDirItem, which lists a real folder and gives one FileItem per file.
 * OpenConfigRegKey puts these together: it reopens the caller's directory, builds the table, wraps
 * both in a root node and opens the wanted root key. Folders are therefore touched only when a
 * mount point is opened, not when the table is built.
 */
#include "config/tree/config_dirs.h"

#include <cstdlib>

#include "config/registry/hive_file.h"
#include "config/tree/file_item.h"
#include "config/tree/reg_key_impl.h"
#include "file/dir_tree.h"

#define WZT_SOURCE_ID 0x4B1E0B05

namespace Common::ConfigTree {

namespace {

std::u16string Widen(const char* text) {
    std::u16string wide;
    // Going through uint8_t stops sign extension where char is signed: byte 0xE9 becomes 0x00E9,
    // not 0xFFE9. Each byte gives one unit; no multi-byte decoding takes place.
    for (const char* p = text; *p; ++p) wide.push_back(char16_t(uint8_t(*p)));
    return wide;
}

// A second, separately owned writable object for `directory`; none when it
// cannot open itself or is not writable.
std::unique_ptr<rio_dir> Reopen(i_dir* directory) {
    i_dir* again = reopen_dir(directory);
    rio_dir* writable = dynamic_cast<rio_dir*>(again);
    // A failed cast leaves `again` without an owner, so it is deleted here; if the reopening
    // itself gave null, the delete does nothing.
    if (!writable) delete again;
    return std::unique_ptr<rio_dir>(writable);
}

// Files one path into the table, one component per level, the last component becoming the mount
// point. After HKEY_LOCAL_MACHINE\Software\Corvane, the path
// HKEY_LOCAL_MACHINE\Software\Policies\Corvane reuses the first two components and adds only
// "Policies" with its own mount "Corvane". Components are matched by exact case.
void Enter(std::vector<MountEntry>& list, const std::u16string& path, const MountPoint& mount) {
    const size_t separator = path.find(u'\\');
    if (separator == std::u16string::npos) {
        MountEntry entry;
        entry.name = path;
        entry.is_mount = true;
        entry.mount = mount;
        list.push_back(std::move(entry));
        return;
    }
    const std::u16string head = path.substr(0, separator);
    MountEntry* component = nullptr;
    for (MountEntry& entry : list)
        if (!entry.is_mount && entry.name == head) {
            component = &entry;
            break;
        }
    if (!component) {
        MountEntry entry;
        entry.name = head;
        list.push_back(std::move(entry));
        // Taken after the push_back, which may move the whole vector and would leave an earlier
        // pointer dangling.
        component = &list.back();
    }
    Enter(component->entries, path.substr(separator + 1), mount);
}

// The fixed path components of the table.
class MemItem : public Item {
public:
    // Both pointers are borrowed from RootItem. The table must not change once the root exists,
    // since nested items point straight into its vectors.
    MemItem(const std::vector<MountEntry>* entries, ItemFab* fab) : entries_(entries), fab_(fab) {}

    class Iterator : public ItemIterator {
    public:
        explicit Iterator(MemItem& item) : item_(item) {}
        void Next() override { ++at_; }
        bool IsValid() override { return at_ < item_.entries_->size(); }
        std::u16string GetName() override { return (*item_.entries_)[at_].name; }
        Error Open(std::unique_ptr<Item>& item) override {
            const MountEntry& entry = (*item_.entries_)[at_];
            // A mount point leaves the table for a real folder; any other entry is one more level
            // of the same table.
            if (entry.is_mount) return item_.fab_->CreateItem(entry.mount, item);
            item = std::make_unique<MemItem>(&entry.entries, item_.fab_);
            return Error();
        }
        Error Remove() override { return TreeError(1, kErrorTreeNotSupported); }

    private:
        MemItem& item_;
        size_t at_ = 0;
    };

    std::unique_ptr<ItemIterator> GetChildren() override { return std::make_unique<Iterator>(*this); }
    Error CreateChild(ItemKind, const std::u16string&, std::unique_ptr<Item>&) override {
        return TreeError(2, kErrorTreeNotSupported);
    }

private:
    const std::vector<MountEntry>* entries_;
    ItemFab* fab_;
};

// The root: the table's components, owning the maker and the table.
class RootItem : public MemItem {
public:
    RootItem(std::unique_ptr<ItemFab> fab, std::unique_ptr<MountEntry> table)
        : MemItem(&table->entries, fab.get()), fab_(std::move(fab)), table_(std::move(table)) {}

private:
    std::unique_ptr<ItemFab> fab_;
    std::unique_ptr<MountEntry> table_;
};

// A mount point's folder: one configuration file per key.
class CommonDirItem : public Item {
public:
    CommonDirItem(std::unique_ptr<rio_dir> directory, const MountPoint& mount)
        : directory_(std::move(directory)), prefix_(mount.prefix), extension_(mount.extension) {}

    // Takes the key name out of a file name. With prefix ".hkcu_" (6) and extension ".config" (7),
    // ".hkcu_Mail.config" has 17 units, leaving the 4 of "Mail". The size test comes first so that
    // prefix and extension cannot overlap and the subtraction cannot wrap. A file that does not
    // fit the pattern is listed under its full name.
    std::u16string KeyName(const std::u16string& entry) const {
        if (entry.size() >= prefix_.size() + extension_.size() && entry.compare(0, prefix_.size(), prefix_) == 0 &&
            entry.compare(entry.size() - extension_.size(), extension_.size(), extension_) == 0)
            return entry.substr(prefix_.size(), entry.size() - prefix_.size() - extension_.size());
        return entry;
    }
    std::unique_ptr<FileItem> MakeFile(const std::u16string& key, const std::u16string& file) {
        // Each file gets a directory object of its own, so it does not depend on this folder item
        // staying alive when it is written back.
        std::unique_ptr<rio_dir> own = Reopen(directory_.get());
        if (!own) return nullptr;
        return std::make_unique<FileItem>(std::make_unique<CommonFileAccessor>(std::move(own), file), key);
    }

    class Iterator : public ItemIterator {
    public:
        explicit Iterator(CommonDirItem& item) : item_(item), entries_(item.directory_->iterate_all()) {}
        void Next() override {
            if (entries_) entries_->next();
        }
        // Without an iterator the folder counts as empty.
        bool IsValid() override { return entries_ && entries_->ok(); }
        std::u16string GetName() override { return item_.KeyName(entries_->name()); }
        Error Open(std::unique_ptr<Item>& item) override {
            // Uses the name found in the folder rather than prefix, key and extension joined
            // again, which would miss files that KeyName returned unchanged.
            std::unique_ptr<FileItem> file = item_.MakeFile(GetName(), entries_->name());
            if (!file) return ReopenError();
            item = std::move(file);
            return Error();
        }
        Error Remove() override {
            item_.directory_->delete_file(entries_->name());
            // A file that stays is reported, not answered with success.
            if (item_.directory_->failed()) return item_.directory_->take_error();
            return Error();
        }

    private:
        Error ReopenError() {
            Error error = item_.directory_->take_error();
            return error.Code() ? error : TreeError(3, kErrorCreateDirectory);
        }
        CommonDirItem& item_;
        std::unique_ptr<i_dir::iterator> entries_;
    };

    std::unique_ptr<ItemIterator> GetChildren() override { return std::make_unique<Iterator>(*this); }
    Error CreateChild(ItemKind kind, const std::u16string& name, std::unique_ptr<Item>& child) override {
        if (kind == kValueItem) return TreeError(4, kErrorTreeNotSupported);
        // The key name becomes part of a file name in this folder.
        if (!IsPlainEntryName(name)) return TreeError(5, kErrorBadKeyPath);
        std::unique_ptr<FileItem> file = MakeFile(name, prefix_ + name + extension_);
        if (!file) return TreeError(6, kErrorCreateDirectory);
        child = std::move(file);
        return Error();
    }

private:
    std::unique_ptr<rio_dir> directory_;
    std::u16string prefix_;
    std::u16string extension_;
};

}  // namespace

bool IsPlainEntryName(const std::u16string& name) {
    // Only the whole names "." and ".." are refused; a name such as "a..b" passes.
    if (name.empty() || name == u"." || name == u"..") return false;
    for (char16_t c : name)
        if (c == u'/' || c == u'\\' || c == 0) return false;
    return true;
}

MountEntry BuildMountTable(bool with_home) {
    std::u16string home;
    if (with_home) {
        const char* variable = std::getenv("HOME");
        home = variable ? Widen(variable) : u"/home";
    }
    struct Row {
        const char16_t* path;
        std::u16string directory;
        const char16_t* prefix;
    };
    const Row rows[] = {
        {u"HKEY_LOCAL_MACHINE\\Software\\Corvane", u"/etc/Corvane", u""},
        {u"HKEY_LOCAL_MACHINE\\Software\\Policies\\Corvane", u"/etc/Corvane/Policies", u""},
        {u"HKEY_CLASSES_ROOT", u"/etc/Corvane/ClassesRoot", u""},
        {u"HKEY_USERS", u"/etc/Corvane/Users", u""},
        {u"HKEY_CURRENT_USER", home + u"/.Corvane", u".hkcu_"},
    };
    MountEntry root;
    root.name = u"root";
    for (const Row& row : rows) Enter(root.entries, row.path, MountPoint{row.directory, row.prefix, u".config"});
    return root;
}

// Walks the mount path one folder at a time from a fresh copy of the root, making what is missing.
// For "/etc/Corvane" the first head is empty because of the leading slash and is skipped; then
// "etc" and "Corvane" are opened in turn, and the loop ends with `dir` on the last one.
Error CommonDirItemFab::CreateItem(const MountPoint& mount, std::unique_ptr<Item>& item) {
    std::unique_ptr<rio_dir> dir = Reopen(root_.get());
    std::u16string rest = mount.directory;
    while (true) {
        if (!dir) return TreeError(7, kErrorCreateDirectory);
        const size_t slash = rest.find(u'/');
        const std::u16string head = rest.substr(0, slash);
        rest = slash == std::u16string::npos ? std::u16string() : rest.substr(slash + 1);
        if (head.empty()) {
            if (rest.empty()) break;
            continue;
        }
        rio_dir* sub = dir->open_dir(head.c_str());
        if (!sub) {
            DropError(dir->take_error());   // missing: made below
            dir->create_dir(head.c_str(), nullptr);
            DropError(dir->take_error());   // judged by the second opening
            // If another process made the folder in between, create_dir may fail and this opening
            // still succeeds.
            sub = dir->open_dir(head.c_str());
        }
        dir.reset(sub);
        // When `sub` is null the loop must not end here: the next round sees the empty `dir` and
        // returns the error.
        if (rest.empty() && dir) break;
    }
    create_directories(dir.get());
    if (dir->failed()) return dir->take_error();
    item = std::make_unique<CommonDirItem>(std::move(dir), mount);
    return Error();
}

Error OpenConfigRegKey(std::unique_ptr<RegKey>& key, uint32_t root, i_dir* directory, bool with_home) {
    if (!directory) return TreeError(8, kErrorBadInitializer);
    // These names must match the first components in BuildMountTable, or the OpenKey at the end
    // finds nothing.
    const char16_t* root_name = nullptr;
    switch (root) {
    case 0x80000000: root_name = u"HKEY_CLASSES_ROOT"; break;
    case 0x80000001: root_name = u"HKEY_CURRENT_USER"; break;
    case 0x80000002: root_name = u"HKEY_LOCAL_MACHINE"; break;
    case 0x80000003: root_name = u"HKEY_USERS"; break;
    default: return TreeError(9, kErrorBadInitializer);
    }
    std::unique_ptr<rio_dir> own = Reopen(directory);
    if (!own) {
        Error error = directory->take_error();
        return error.Code() ? error : TreeError(10, kErrorBadInitializer);
    }
    auto fab = std::make_unique<CommonDirItemFab>(std::move(own));
    auto table = std::make_unique<MountEntry>(BuildMountTable(with_home));
    // Child nodes hold their parents, so the root node, and with it the table and the ItemFab,
    // lives as long as any node below it.
    auto node = Node::MakeRoot(std::make_unique<RootItem>(std::move(fab), std::move(table)));
    RegKeyImpl root_key(node);
    return root_key.OpenKey(root_name, key);
}

Error OpenConfigRegKeyDefault(std::unique_ptr<RegKey>& key, uint32_t root, i_dir* directory) {
    return OpenConfigRegKey(key, root, directory, false);
}

}  // namespace Common::ConfigTree
