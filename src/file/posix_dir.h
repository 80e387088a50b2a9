// A folder of the host system as a directory of this library (native
// builds; on Windows the Win32 directories take its place).  Names are one
// entry each: a name holding "/" or NUL, or the names "." and "..", are
// refused (except "." for the directory itself).
#pragma once

#include <string>

#include "file/file_object.h"

class posix_dir : public rio_dir {
public:
    using rio_dir::open_dir;
    using rio_dir::open_file;
    using rio_dir::open_file_for_write;

    // The folder at `path` (UTF-8); nothing is checked until it is used.
    explicit posix_dir(std::string path);

    const std::string& host_path() const { return path_; }

    i_file* open_file(const char16_t* name, bool share) override;
    rio_file* open_file_for_update(const char16_t* name, bool share) override;
    rio_file* create_file(const char16_t* name, bool share, security_source* security) override;
    rio_dir* open_dir(const char16_t* name) override;
    void create_dir(const char16_t* name, security_source* security) override;
    void remove_dir(const char16_t* name) override;
    void delete_file(const char16_t* name) override;
    void move(const char16_t* source, const char16_t* target) override;
    iterator* iterate_all() override;
    const char16_t* path_text() override;

    i_file* open_file(const file_identifier* id, bool share) override;
    i_file* open_file(iterator* entry, bool share) override;
    i_dir* open_dir(const file_identifier* id) override;
    i_dir* open_dir(iterator* entry) override;
    rio_dir* open_parent_dir(const char16_t** path) override;
    iterator* iterate_identifier(const file_identifier* id) override;
    iterator* iterate_name(const char16_t* name) override;
    iterator* iterate_self() override;
    int relation(i_dir* other) override;
    int compare_names(const file_identifier* a, const file_identifier* b) override;
    o_file* open_file_for_write(const char16_t* name, bool share) override;
    ro_file* open_file_for_write(const file_identifier* id, bool share) override;
    ro_file* open_file_for_write(iterator* entry, bool share) override;
    rio_file* open_file_for_update(const file_identifier* id, bool share) override;
    rio_file* open_file_for_update(iterator* entry, bool share) override;

private:
    // The host path of entry `name`, or false (error recorded) for a name
    // that is not one entry.
    bool entry_path(const char16_t* name, std::string& out);
    rio_file* open_mode(const char16_t* name, int mode);
    template <typename T>
    T* unsupported_null() {
        unsupported();
        return nullptr;
    }

    std::string path_;
    std::u16string path_text_;
};
