// The POSIX-style front end: "/" is the root and separates components; no
// drive letter, DOS attributes or short names, and the POSIX operations
// (mode, owner, device nodes, entry times).
#pragma once

#include <string>

#include "file/file_object.h"
#include "fsdriver/adapters.h"
#include "fsdriver/driver.h"
#include "fsdriver/driver_directory.h"

namespace FsDriver {

class FileSystemDriverPosix : public FileSystemDriver {
public:
    using FileSystemDriver::FileSystemDriver;
    rio_dir* OpenRoot() override;
    // The caller passes a normalized absolute path; nothing is checked.
    rio_dir* OpenPath(const char16_t* path) override;
};

// Applies `name` to `base` in place: "/" restarts at the root, empty and
// "." components are skipped, ".." climbs (never above the root).
void ResolvePosixPath(std::u16string& base, const std::u16string& name);
// A single entry name: not empty, not "." or "..", no "/".
bool IsPosixName(const char16_t* name);
// 0 same path, 1 the other lies inside, 2 unrelated (exact comparison).
int PosixPathRelation(const std::u16string& mine, const std::u16string& other);

class PosixDirReference : public DriverDirectory<rio_dir> {
public:
    PosixDirReference(FileSystemDriver& driver, std::u16string path);
    ~PosixDirReference() override;

    using DriverDirectory::open_dir;

    i_dir* open_dir(const file_identifier* id) override;
    rio_dir* open_dir(const char16_t* name) override;
    rio_dir* open_parent_dir(const char16_t** path) override;
    iterator* iterate_name(const char16_t* name) override;
    iterator* iterate_self() override;
    const char16_t* path_text() override;
    int relation(i_dir* other) override;
    bool is_separator(char16_t c) override { return c == u'/'; }
    char16_t separator() override { return u'/'; }
    void create_junction(const char16_t* name, const char16_t* target, uint32_t, uint32_t) override;
    void remove_dir(const char16_t* name) override;
    void set_posix_value(const char16_t* name, uint32_t mode) override;
    void set_posix_pair(const char16_t* name, uint32_t uid, uint32_t gid) override;
    void create_posix_node(const char16_t* name, uint32_t kind, uint32_t mode, uint32_t major, uint32_t minor) override;
    rio_file* create_unbuffered_file(const char16_t* name) override;
    void control(void* request) override;

    const std::u16string& Path() const { return path_; }

private:
    Resolved ResolveEntry(const char16_t* name, uint32_t code) override;
    std::u16string DriverPath(const char16_t* name, uint32_t code) const override;
    DirectoryObject* OpenOwnDirectory() override;
    bool IsVolumeRoot() const override { return path_.size() == 1; }

    std::u16string path_;
    std::u16string pathWithSlash_;
};

struct entry_times_request {     // "STME"
    uint32_t tag;
    const char16_t* path;
    int64_t modification;
    int64_t creation;
    int64_t access;
};

}  // namespace FsDriver
