// The Windows-style front end: a driver's volume shown as drive C through
// the platform's directory interfaces.  Directories are cheap handles that
// keep the driver alive; every operation resolves its path again through
// the driver's directory and path caches.
#pragma once

#include <string>

#include "file/file_object.h"
#include "fsdriver/adapters.h"
#include "fsdriver/driver.h"

namespace FsDriver {

class FileSystemDriverWindows : public FileSystemDriver {
public:
    using FileSystemDriver::FileSystemDriver;
    // A directory handle on "C:\"; nothing is read.
    rio_dir* OpenRoot() override;
    // A directory handle on `path` made absolute against "C:\"; null when
    // the path is malformed.  Existence is not checked.
    rio_dir* OpenPath(const char16_t* path) override;
};

// "C:\" -> "/"; "C:\BOOT\GRUB\" -> "/BOOT/GRUB".
std::u16string ToDriverPath(const std::u16string& windowsPath);

class WindowsDirReference : public windows_dir, public nocache_dir {
public:
    WindowsDirReference(FileSystemDriver& driver, std::u16string path);
    ~WindowsDirReference() override;

    using windows_dir::open_dir;
    using windows_dir::open_file;
    using windows_dir::open_file_for_write;

    // i_dir
    i_file* open_file(const file_identifier* id, bool share) override;
    i_file* open_file(iterator* entry, bool share) override;
    i_file* open_file(const char16_t* name, bool share) override;
    i_dir* open_dir(iterator* entry) override;
    rio_dir* open_dir(const char16_t* name) override;
    iterator* iterate_identifier(const file_identifier* id) override;
    iterator* iterate_name(const char16_t* name) override;
    iterator* iterate_all() override;
    iterator* iterate_self() override;
    int relation(i_dir* other) override;
    int compare_names(const file_identifier* a, const file_identifier* b) override;
    void free_space(uint64_t* total, uint64_t* free, uint64_t* available) override;
    void volume_label(char16_t* buffer, uint32_t size) override;
    // o_dir / rio_dir
    o_file* open_file_for_write(const char16_t* name, bool share) override;
    ro_file* open_file_for_write(const file_identifier* id, bool share) override;
    ro_file* open_file_for_write(iterator* entry, bool share) override;
    rio_file* open_file_for_update(const file_identifier* id, bool share) override;
    rio_file* open_file_for_update(iterator* entry, bool share) override;
    rio_file* open_file_for_update(const char16_t* name, bool share) override;
    rio_file* create_file(const char16_t* name, bool share, security_source* security) override;
    void delete_file(const char16_t* name) override;
    void move(const char16_t* source, const char16_t* target) override;
    void create_hard_link(const char16_t* new_name, const char16_t* existing) override;
    void create_dir(const char16_t* name, security_source* security) override;
    void remove_dir(const char16_t* name) override;
    void set_attributes(const char16_t* name, uint32_t attributes) override;
    // nocache_dir
    rio_file* create_unbuffered_file(const char16_t* name) override;
    uint32_t sector_size() override;
    // file_object
    void control(void* request) override;

    FileSystemDriver& Driver() const { return *driver_; }

private:
    struct Resolved {
        ReferencePtr<DirectoryObject> directory;
        std::u16string leaf;
    };
    // The directory holding `name` and its leaf; raises `code` for a bad name.
    Resolved ResolveEntry(const char16_t* name, uint32_t code);
    DirectoryObject* OpenDirectoryOfPath(const std::u16string& path);
    FileReference* OpenByName(const char16_t* name, bool share, bool write);
    FileReference* OpenById(const file_identifier* id, bool share, bool write);
    FileReference* OpenAtIterator(iterator* entry, bool share, bool write);
    std::u16string DriverPath(const char16_t* name, uint32_t code) const;

    ReferencePtr<FileSystemDriver> driver_;
};

// The root directory's own entry: one entry named "C:" of the fixed-disk
// kind that never moves.
class WindowsRootSelfIterator : public i_dir::iterator {
public:
    void next() override;
    file_identifier* identifier() override;
    const char16_t* name() override { return u"C:"; }
    uint64_t size() override { return 0; }
    uint32_t kind() override { return kKindFixedDrive; }
};

}  // namespace FsDriver
