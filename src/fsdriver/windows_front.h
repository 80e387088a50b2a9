// The Windows-style front end: a driver's volume shown as drive C through
// the platform's directory interfaces.  Directories are cheap handles that
// keep the driver alive; every operation resolves its path again through
// the driver's directory and path caches.
#pragma once

#include <string>

#include "file/file_object.h"
#include "fsdriver/adapters.h"
#include "fsdriver/driver.h"
#include "fsdriver/driver_directory.h"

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

class WindowsDirReference : public DriverDirectory<windows_dir> {
public:
    WindowsDirReference(FileSystemDriver& driver, std::u16string path);
    ~WindowsDirReference() override;

    using DriverDirectory::open_dir;

    // i_dir
    rio_dir* open_dir(const char16_t* name) override;
    iterator* iterate_name(const char16_t* name) override;
    iterator* iterate_self() override;
    int relation(i_dir* other) override;
    // o_dir / rio_dir
    void remove_dir(const char16_t* name) override;
    void set_attributes(const char16_t* name, uint32_t attributes) override;
    // nocache_dir
    rio_file* create_unbuffered_file(const char16_t* name) override;
    // file_object
    void control(void* request) override;

private:
    Resolved ResolveEntry(const char16_t* name, uint32_t code) override;
    std::u16string DriverPath(const char16_t* name, uint32_t code) const override;
    DirectoryObject* OpenOwnDirectory() override { return OpenDirectoryOfPath(path()); }
    bool IsVolumeRoot() const override { return path().size() == 3; }
    DirectoryObject* OpenDirectoryOfPath(const std::u16string& path);
};

}  // namespace FsDriver
