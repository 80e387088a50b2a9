// What the running system's directories share, whatever the Windows
// family: the Win32 directory base `win32_dir` (the NT and 9x directories
// derive from it and add the family's own calls), the base of the find
// iterators, the drive-letter iterator and the process-wide root directory,
// current directory and program path.
#pragma once

#include <windows.h>

#include <string>

#include "file/file_object.h"
#include "file/win32_file.h"

class win32_dir : public windows_dir, public nocache_dir {
public:
    class iterator;
    class letter_iterator;

    using windows_dir::open_dir;
    using windows_dir::open_file_for_write;
    using windows_dir::open_file_for_update;

    explicit win32_dir(std::u16string path) : windows_dir(std::move(path)) {}

    // ---- the directory operations that both families share
    i_file* open_file(const file_identifier* id, bool share) override;
    i_file* open_file(i_dir::iterator* entry, bool share) override;
    i_file* open_file(const char16_t* name, bool share) override;
    i_dir* open_dir(i_dir::iterator* entry) override;
    rio_dir* open_dir(const char16_t* name) override;
    i_dir* open_special_dir(uint32_t kind) override;
    int relation(i_dir* other) override;
    bool is_system_dir() override { return true; }
    void control(void* request) override;

    o_file* open_file_for_write(const char16_t* name, bool share) override;
    rio_file* create_file(const char16_t* name, bool share, security_source* security) override;
    ro_file* open_file_for_write(const file_identifier* id, bool share) override;
    ro_file* open_file_for_write(i_dir::iterator* entry, bool share) override;
    rio_file* open_file_for_update(const file_identifier* id, bool share) override;
    rio_file* open_file_for_update(i_dir::iterator* entry, bool share) override;
    rio_file* open_file_for_update(const char16_t* name, bool share) override;

    rio_file* create_unbuffered_file(const char16_t* name) override;

    // ---- the slots that win32_dir adds, in this order
    virtual uint32_t program_path(wchar_t* buffer, uint32_t size) = 0;
    // A new directory object for the full path of `name`.
    virtual win32_dir* open_path(const char16_t* name) = 0;
    // Opens or creates `name`; records the failure and gives
    // INVALID_HANDLE_VALUE when the system refuses.
    virtual HANDLE create_handle(const char16_t* name, security_source* security, DWORD access,
                                 DWORD share, DWORD disposition, DWORD flags) = 0;
    virtual void watch_changes() = 0;
    virtual void connect(const wchar_t* user, const wchar_t* password, HWND owner) = 0;
    virtual bool names_equal(const char16_t* a, const char16_t* b, size_t count) = 0;
    virtual i_dir::iterator* drive_iterator();

    uint32_t remembered_sector_size() const { return sector_size_; }

protected:
    // The family's `sector_size` stores its answer here.
    void remember_sector_size(uint32_t bytes) { sector_size_ = bytes; }

    uint32_t watch_id_ = 0;      // watch subscription, 0 when not watching

private:
    win32_file* open_kind(const char16_t* name, win32_open_kind kind, bool share,
                          security_source* security);
    const char16_t* entry_name(i_dir::iterator* entry);

    uint32_t sector_size_ = 0;   // 0 until sector_size has been asked
};

// The base of the NT and 9x find iterators: the family iterators open,
// advance and skip; this base answers the queries.
class win32_dir::iterator : public i_dir::iterator {
public:
    iterator() { find_data_ = WIN32_FIND_DATAW{}; }
    ~iterator() override;

    const char16_t* name() override;
    const char16_t* short_name() override;
    uint64_t size() override;
    int64_t write_time() override;
    int64_t creation_time() override;
    int64_t access_time() override;
    uint32_t attributes() override;
    bool is_hidden() override;
    uint32_t entry_class() override;

    // Is the current entry "." or ".."?
    bool is_dot_entry() const;

protected:
    bool answers() const { return ok() && find_ != INVALID_HANDLE_VALUE; }

    bool network_ = false;
    WIN32_FIND_DATAW find_data_;
    HANDLE find_ = INVALID_HANDLE_VALUE;
};

// The drive letters present on the machine.  Made before the first drive:
// call `next` or `seek_letter` before reading it.
class win32_dir::letter_iterator : public i_dir::iterator {
public:
    letter_iterator();                       // the mask of GetLogicalDrives
    explicit letter_iterator(uint32_t mask); // bit 0 = "A"

    void next() override;
    file_identifier* identifier() override;
    const char16_t* name() override;
    uint64_t size() override;
    uint32_t kind() override;
    uint32_t entry_class() override;

    // Places the iterator on `letter` (either case); 0x40002 when there is
    // no such drive.
    void seek_letter(char16_t letter);

private:
    uint32_t mask_;
    char16_t text_[3];
    uint32_t kind_ = 0;   // 0: not yet asked
};

// ---- the process-wide directories ------------------------------------------

// Makes the family's root directory (the NT or the 9x family's class).
using root_dir_factory = win32_dir* (*)(bool nt_family);
void set_root_dir_factory(root_dir_factory factory);

// The shell directory that opens the special folders (143 to 145); null
// when there is none.
using shell_dir_source = i_dir* (*)();
void set_shell_dir_source(shell_dir_source source);

// The root of all drives, made on first use; null when no family directory
// is available.
win32_dir* windows_root_dir();
// The process's current directory as it was on first use.
i_dir* current_dir();
// The full path of the program file (at most 260 characters).
const wchar_t* module_file_name();
