// The directory of the running system's file system on the NT family.
//
// One object stands for one directory path.  Every path is handed to the
// system in the long form ("\\?\", "\\?\UNC\"), so paths longer than 260
// characters work; every call that touches the file system runs with WOW64
// file-system redirection switched off for the thread (a 32-bit process on
// a 64-bit system reaches the real system folders) and, for network paths,
// under the registered network-access token.  Nothing throws: each
// operation leaves its outcome as the object's last error.
#pragma once

#include <windows.h>

#include <string>

#include "file/win32_dir.h"

class winnt_dir : public win32_dir {
public:
    class iterator;
    class share_iterator;
    class volume_self_iterator;
    class root_iterator;

    using win32_dir::open_dir;
    using win32_dir::open_file_for_write;
    using win32_dir::open_file_for_update;

    // `path` is a full path with a trailing backslash; empty for the root of
    // all drives.
    explicit winnt_dir(std::u16string path);
    ~winnt_dir() override;

    // ---- i_dir
    i_dir* open_special_dir(uint32_t kind) override;
    i_dir::iterator* iterate_identifier(const file_identifier* id) override;
    i_dir::iterator* iterate_name(const char16_t* name) override;
    i_dir::iterator* iterate_all() override;
    i_dir::iterator* iterate_self() override;
    // -1, 0 or +1 ignoring case (-2 when the comparison itself fails).
    int compare_names(const file_identifier* a, const file_identifier* b) override;
    uint32_t volume_kind() override;
    void free_space(uint64_t* total, uint64_t* free, uint64_t* available) override;
    void volume_label(char16_t* buffer, uint32_t size) override;
    void watch(change_subscriber* subscriber) override;
    void rearm_watch() override;
    dir_and_identifier resolve_link(const file_identifier* id, bool resolve) override;

    // ---- file_object: the directory's own control requests (encryption,
    // compression, backup and restore of an entry, file system name,
    // security blocks, restart renames, entry times, short names); every
    // other tag goes to win32_dir.
    void control(void* request) override;

    // ---- win32_dir
    uint32_t program_path(wchar_t* buffer, uint32_t size) override;
    win32_dir* open_path(const char16_t* name) override;
    HANDLE create_handle(const char16_t* name, security_source* security, DWORD access,
                         DWORD share, DWORD disposition, DWORD flags) override;
    // Opens and closes a change notification of the directory: the last
    // error tells whether the directory can be watched.
    void watch_changes() override;
    void connect(const wchar_t* user, const wchar_t* password, HWND owner) override;
    bool names_equal(const char16_t* a, const char16_t* b, size_t count) override;
    // May an operation go on with this long path?  Always in this class.
    virtual bool admits_path(const std::u16string& long_path);

    // ---- o_dir
    void delete_file(const char16_t* name) override;
    void move(const char16_t* source, const char16_t* target) override;
    void create_hard_link(const char16_t* new_name, const char16_t* existing) override;
    // The two trailing words are not used by this directory.
    void create_junction(const char16_t* name, const char16_t* target, uint32_t,
                         uint32_t) override;
    void create_dir(const char16_t* name, security_source* security) override;
    void remove_dir(const char16_t* name) override;
    void set_security(const char16_t* name, security_source* security) override;
    void set_attributes(const char16_t* name, uint32_t attributes) override;

    // ---- nocache_dir
    uint32_t sector_size() override;

    // A change-notification handle for the directory itself (file name,
    // directory name, size and last-write changes, no subtree); null on
    // failure with the error recorded.  The caller closes it.
    HANDLE change_handle();

    // The number of the directory's watch subscription, 0 when none.
    uint32_t watch_number() const { return watch_id_; }
    void set_watch_number(uint32_t number) { watch_id_ = number; }

    // Replaces the path by the mount path of the directory's volume.
    bool volume_path(std::u16string& path);

private:
    i_dir::iterator* finish_iterator(i_dir::iterator* it);
    i_dir::iterator* iterate_long_path(const std::u16string& path);
    bool is_root() const { return path_.empty(); }
};

// Makes the root of all drives for the NT family (null on the 9x family,
// which this program does not serve); installed by
// install_nt_root_dir_factory.
win32_dir* make_nt_root_dir(bool nt_family);
void install_nt_root_dir_factory();

// Cancels the connections to one server (force flag, server name without
// backslashes).  `connect` calls it when the system reports conflicting
// credentials, then tries once more; without one it does not retry.
using cancel_connections_hook = void (*)(bool force, const char16_t* server);
void set_cancel_connections_hook(cancel_connections_hook hook);

// Tests: make hard links through the native calls as on a system without
// CreateHardLinkW.
void force_native_hard_links_for_testing(bool force);
