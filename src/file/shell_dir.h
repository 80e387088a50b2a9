// Windows: a folder of the shell namespace (the desktop, "My Computer", the
// network places, the documents and profile folders and everything below
// them) as a directory of the file library, read through the shell's COM
// interfaces.  A folder is addressed by its item ID list, the shell's
// encoded path: items each starting with their 16-bit size, ended by a
// 16-bit zero.  Folders that live in the file system map back to Win32
// directories for volume facts and connections, and a folder can be
// watched for changes (the shell reports them as window messages; see
// shell_notify_win32.cpp).
#pragma once

#include <windows.h>
#include <shlobj.h>

#include <cstdint>
#include <string>
#include <vector>

#include "file/file_object.h"

using item_list = std::vector<uint8_t>;   // with its 2-byte terminator

// ---- item ID lists -----------------------------------------------------------

// The bytes of a list the shell gave, terminator included; empty (not even
// a terminator) for null or a list that runs past `limit` bytes.
item_list item_list_bytes(const ITEMIDLIST* list, size_t limit = 1u << 20);
const ITEMIDLIST* as_id_list(const item_list& list);
size_t item_count(const item_list& list);
// `first` followed by `second` (each with its terminator).
item_list item_list_join(const item_list& first, const item_list& second);
// The list cut before its last item, and the last item alone.
item_list item_list_parent(const item_list& list);
item_list item_list_last(const item_list& list);
// The list of its first `count` items.
item_list item_list_head(const item_list& list, size_t count);
const item_list& empty_item_list();

struct shell_notify_registration;

class win32_shell_dir : public i_dir {
public:
    class iterator;
    class normal_iterator;

    // Takes a reference of `folder`.
    win32_shell_dir(IShellFolder* folder, item_list list);
    ~win32_shell_dir() override;

    // ---- i_dir, in its order
    i_file* open_file(const file_identifier* id, bool share) override;
    i_file* open_file(i_dir::iterator* entry, bool share) override;
    i_file* open_file(const char16_t* name, bool share) override;
    i_dir* open_dir(const file_identifier* id) override;
    i_dir* open_dir(i_dir::iterator* entry) override;
    i_dir* open_dir(const char16_t* name) override;
    i_dir* open_parent_dir(const char16_t** path) override;
    i_dir* open_self() override;
    i_dir* open_special_dir(uint32_t kind) override;
    i_dir::iterator* iterate_identifier(const file_identifier* id) override;
    i_dir::iterator* iterate_name(const char16_t* name) override;
    i_dir::iterator* iterate_all() override;
    i_dir::iterator* iterate_self() override;
    const char16_t* path_text() override;
    int relation(i_dir* other) override;
    int compare_names(const file_identifier* a, const file_identifier* b) override;
    uint32_t volume_kind() override;
    void free_space(uint64_t* total, uint64_t* free, uint64_t* available) override;
    bool is_system_dir() override { return true; }
    void watch(change_subscriber* subscriber) override;
    void rearm_watch() override;
    dir_and_identifier resolve_link(const file_identifier* id, bool resolve) override;
    const void* location_data(const file_identifier* id, bool own_only) override;
    dir_and_identifier locate(const void* location) override;
    void* host_object() override { return folder_; }
    void control(void* request) override;

    // ---- its own: an identifier over `list`, prefixed with this folder's
    // list unless `absolute`.
    virtual file_identifier* make_identifier(const ITEMIDLIST* list, bool absolute);

    const item_list& list() const { return list_; }
    IShellFolder* folder() const { return folder_; }

    // The change registration (see shell_notify_win32.cpp).
    shell_notify_registration* registration_ = nullptr;
    ULONG notify_handle_ = 0;

private:
    win32_shell_dir* child_dir(const item_list& child);
    win32_shell_dir* parse_from(IShellFolder* folder, const item_list& base, const std::u16string& name,
                                bool relative);
    win32_shell_dir* parse_from_desktop(const std::u16string& name);
    i_dir* special_folder_path(uint32_t kind);

    IShellFolder* folder_;
    item_list list_;
    item_list scratch_;
    std::u16string path_;
    bool path_known_ = false;
};

// The desktop directory (created with the process-wide shell state on the
// first call); null when the shell is not available.
win32_shell_dir* desktop_shell_dir();

// ---- shell calls -------------------------------------------------------------

// Runs `call(context)` so that a structured exception raised inside it ends
// the call with the exception code as its (failed) result.
extern "C" HRESULT shell_guarded_call(HRESULT (*call)(void*), void* context);

// The same for a callable answering an HRESULT.
template <class Call>
HRESULT shell_call(Call&& call) {
    return shell_guarded_call(
        [](void* context) -> HRESULT { return (*static_cast<Call*>(context))(); }, &call);
}

// Releases a shell object inside the guard.
template <class Object>
void shell_release(Object*& object) {
    if (!object) return;
    Object* held = object;
    object = nullptr;
    shell_call([held]() -> HRESULT {
        held->Release();
        return S_OK;
    });
}

// The error of a failed shell result: 0x40007 with the result as cause, or
// the library's code for a Windows error that the result carries.
Common::Error shell_result_error(uint32_t site1, uint32_t site2, HRESULT result);
// Binds `child` (relative to `folder`) to its folder; the empty list gives
// `folder` itself with a reference added.  Retried under COM when the
// thread has not initialised it.
HRESULT bind_folder(IShellFolder* folder, const item_list& child, IShellFolder** out);
// The text of a STRRET answer for `item`, freeing what the shell allocated.
std::u16string strret_text(STRRET& answer, const ITEMIDLIST* item);
// The shell's display name of `item` in `folder` with `flags`; false on
// failure.
bool display_name_of(IShellFolder* folder, const ITEMIDLIST* item, DWORD flags,
                     std::u16string& out, HRESULT* result = nullptr);
// The shell's allocator (frees the lists the shell hands out).
IMalloc* shell_allocator();
// "ILIsEqual" of two lists (by bytes when the shell lacks it).
bool item_lists_equal(const item_list& a, const item_list& b);
// The owner window for shell calls that may show user interface.
HWND shell_owner_window();
