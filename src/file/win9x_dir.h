// The directory of the running system's file system on the 9x family.
//
// It offers the NT directory's operations through the narrow (ANSI) system
// calls, with fewer capabilities: paths are at most 260 bytes in the ANSI
// code page and carry no long-path prefix, and there are no streams, no
// security, no hard links or junctions, no impersonation and no WOW64
// handling.  A rename at the next restart goes through the [rename] section
// of "wininit.ini".  Failures name the narrow function and the narrow path.
#pragma once

#include <windows.h>

#include <string>

#include "file/win32_dir.h"

class win9x_dir : public win32_dir {
public:
    class iterator;
    class share_iterator;

    using win32_dir::open_dir;
    using win32_dir::open_file_for_write;
    using win32_dir::open_file_for_update;

    // `path` is a full path with a trailing backslash; empty for the root of
    // all drives.
    explicit win9x_dir(std::u16string path) : win32_dir(std::move(path)) {}

    // ---- i_dir
    i_dir* open_special_dir(uint32_t kind) override;
    i_dir::iterator* iterate_identifier(const file_identifier* id) override;
    i_dir::iterator* iterate_name(const char16_t* name) override;
    i_dir::iterator* iterate_all() override;
    i_dir::iterator* iterate_self() override;
    int compare_names(const file_identifier* a, const file_identifier* b) override;
    uint32_t volume_kind() override;
    void free_space(uint64_t* total, uint64_t* free, uint64_t* available) override;
    void volume_label(char16_t* buffer, uint32_t size) override;
    void control(void* request) override;

    // ---- win32_dir
    uint32_t program_path(wchar_t* buffer, uint32_t size) override;
    win32_dir* open_path(const char16_t* name) override;
    HANDLE create_handle(const char16_t* name, security_source* security, DWORD access,
                         DWORD share, DWORD disposition, DWORD flags) override;
    void watch_changes() override;
    void connect(const wchar_t* user, const wchar_t* password, HWND owner) override;
    bool names_equal(const char16_t* a, const char16_t* b, size_t count) override;

    // ---- the slots of its own
    // The connection step behind `connect`, with narrow texts.
    virtual void connect_narrow(const char* user, const char* password, HWND owner);
    // May an operation go on with this narrow path?  Always in this class.
    virtual bool admits_path(const std::string& narrow_path);

    // ---- o_dir
    void delete_file(const char16_t* name) override;
    void move(const char16_t* source, const char16_t* target) override;
    void create_dir(const char16_t* name, security_source* security) override;
    void remove_dir(const char16_t* name) override;
    void set_attributes(const char16_t* name, uint32_t attributes) override;

    // ---- nocache_dir
    uint32_t sector_size() override;

    // The narrow full path of `name` without its trailing backslash: false
    // when the path is invalid or its ANSI form does not fit 260 bytes (or
    // holds a character the code page lacks).
    bool narrow_path(const char16_t* name, std::string& out) const;
    // The directory's own narrow path (with its trailing backslash) and its
    // narrow root ("C:\" or "\\server\share\").
    bool own_narrow_path(std::string& out) const;
    bool narrow_root(std::string& out) const;

private:
    bool is_root() const { return path_.empty(); }
    i_dir::iterator* finish_iterator(i_dir::iterator* it);
    i_dir::iterator* iterate_narrow(const std::string& pattern);
    void pending_rename(const char16_t* source, const char16_t* target);
    void file_system_name(char16_t* name);
};

// The find iterator of the 9x family: the system's narrow entries converted
// to the wide find data of the base; an entry whose name does not convert
// is skipped like "." and "..".
class win9x_dir::iterator : public win32_dir::iterator {
public:
    iterator(win9x_dir& dir, const std::string& pattern);

    void next() override;
    file_identifier* identifier() override;
    uint32_t kind() override;

private:
    // Takes the system's entry; false when its names do not convert.
    bool take(const WIN32_FIND_DATAA& entry);
    bool skip_current() const;

    std::string narrow_name_;
};

// A network share (\\server\share) as one entry.
class win9x_dir::share_iterator : public i_dir::iterator {
public:
    explicit share_iterator(const std::string& share_path);

    void next() override;
    file_identifier* identifier() override;
    const char16_t* name() override;
    uint64_t size() override { return 0; }
    uint32_t kind() override { return kKindNetworkShare; }
    uint32_t entry_class() override { return 2; }

private:
    std::string narrow_name_;
    std::u16string name_;
};

// The failed narrow call: code and text by the Windows error through the
// library's mapping (else `default_code`), the narrow parameters
// "function" and "filename", the Windows error as cause.
Common::Error narrow_call_error(uint32_t site1, uint32_t site2, uint32_t windows_error,
                                uint32_t default_code, const char* function, const char* filename);

// The family's root directory: a win9x_dir on the 9x family or when the
// process runs over the narrow adaptation layer, else the NT directory.
win32_dir* make_family_root_dir(bool nt_family);
