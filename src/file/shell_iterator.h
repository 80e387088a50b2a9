// Windows: the iterators of the shell namespace directory: one entry
// (`iterator`) or all entries of a folder (`normal_iterator`).
#pragma once

#include <windows.h>
#include <shlobj.h>

#include <string>

#include "file/shell_dir.h"

class win32_shell_dir::iterator : public i_dir::iterator {
public:
    // Takes a reference of `folder`; stands on `child` (may be empty).
    iterator(IShellFolder* folder, item_list child);
    ~iterator() override;

    void next() override;
    file_identifier* identifier() override;
    const char16_t* name() override;
    const char16_t* display_name() override;
    uint64_t size() override;
    uint32_t kind() override;
    bool is_hidden() override;
    uint32_t entry_class() override;

    const item_list& child() const { return child_; }
    // Reads the current item's attribute flags (the kind query's mask);
    // with `validate` the shell checks the item still exists.
    HRESULT read_attributes(bool validate);

protected:
    // Makes `child` the current item and forgets what was cached.
    void stand_on(item_list child);

    IShellFolder* folder_;
    uint32_t kind_ = 0;   // 0: not computed
    item_list child_;
    std::u16string name_, display_name_;
    bool name_known_ = false, display_name_known_ = false;
    SFGAOF attributes_ = 0;
    SFGAOF sub_folders_ = 0;
    bool sub_folders_known_ = false;
    IShellFolder2* folder2_ = nullptr;
    bool folder2_asked_ = false;
    uint64_t size_ = UINT64_MAX;
};

class win32_shell_dir::normal_iterator : public win32_shell_dir::iterator {
public:
    normal_iterator(IShellFolder* folder, IEnumIDList* items);
    ~normal_iterator() override;
    void next() override;

private:
    IEnumIDList* items_;
};

// The mask of the attribute flags an iterator reads.
constexpr SFGAOF kShellEntryAttributes = SFGAO_FILESYSTEM | SFGAO_FOLDER | SFGAO_FILESYSANCESTOR |
                                         SFGAO_BROWSABLE | SFGAO_HIDDEN | SFGAO_LINK;
static_assert(kShellEntryAttributes == 0x78090000, "shell attribute mask");
