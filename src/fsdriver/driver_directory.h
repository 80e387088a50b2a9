// What the POSIX-style and the Windows-style front ends share: a directory
// handle that keeps its driver alive and resolves every operation afresh
// through the driver's directory and path caches.  Each front end supplies
// its own path forms (how a name becomes a driver path or a directory and a
// leaf); the operations built on them are written here once.
#pragma once

#include <string>

#include "common/error.h"
#include "file/file_object.h"
#include "fsdriver/adapters.h"
#include "fsdriver/driver.h"
#include "fsdriver/objects.h"

namespace FsDriver {

// Runs an operation in the common frame of a directory call: the
// out-of-memory handler is in place, an error goes into the object's last
// error (and `none` is returned), success clears it.
template <typename Result, typename Body>
Result Framed(file_object& object, Result none, Body body) {
    try {
        NewHandlerScope scope;
        Result result = body();
        object.clear_error();
        return result;
    } catch (const Common::Error& error) {
        object.set_error(error);
        return none;
    }
}

template <typename Body>
void FramedVoid(file_object& object, Body body) {
    Framed<int>(object, 0, [&] {
        body();
        return 0;
    });
}

// The driver's own identifier bytes behind a platform identifier; raises an
// open failure for an identifier some other directory made.
const void* IdentifierBytes(const file_identifier* id);

template <typename PlatformDir>
class DriverDirectory : public PlatformDir, public nocache_dir {
public:
    using PlatformDir::open_dir;
    using PlatformDir::open_file;
    using PlatformDir::open_file_for_write;

    i_file* open_file(const file_identifier* id, bool share) override;
    i_file* open_file(i_dir::iterator* entry, bool share) override;
    i_file* open_file(const char16_t* name, bool share) override;
    o_file* open_file_for_write(const char16_t* name, bool share) override;
    ro_file* open_file_for_write(const file_identifier* id, bool share) override;
    ro_file* open_file_for_write(i_dir::iterator* entry, bool share) override;
    rio_file* open_file_for_update(const file_identifier* id, bool share) override;
    rio_file* open_file_for_update(i_dir::iterator* entry, bool share) override;
    rio_file* open_file_for_update(const char16_t* name, bool share) override;
    rio_file* create_file(const char16_t* name, bool share, security_source* security) override;
    i_dir* open_dir(i_dir::iterator* entry) override;
    i_dir::iterator* iterate_identifier(const file_identifier* id) override;
    i_dir::iterator* iterate_all() override;
    int compare_names(const file_identifier* a, const file_identifier* b) override;
    void free_space(uint64_t* total, uint64_t* free, uint64_t* available) override;
    // Only the volume's root has a label.
    void volume_label(char16_t* buffer, uint32_t size) override;
    void delete_file(const char16_t* name) override;
    void move(const char16_t* source, const char16_t* target) override;
    void create_hard_link(const char16_t* new_name, const char16_t* existing) override;
    void create_dir(const char16_t* name, security_source* security) override;
    uint32_t sector_size() override;

    FileSystemDriver& Driver() const { return *driver_; }

protected:
    template <typename... PlatformArguments>
    explicit DriverDirectory(FileSystemDriver& driver, PlatformArguments&&... arguments)
        : PlatformDir(std::forward<PlatformArguments>(arguments)...), driver_(&driver) {}

    struct Resolved {
        ReferencePtr<DirectoryObject> directory;
        std::u16string leaf;
    };
    // The directory holding `name` and its leaf; raises `code` for a bad name.
    virtual Resolved ResolveEntry(const char16_t* name, uint32_t code) = 0;
    // `name` as an absolute driver path; raises `code` for a bad name.
    virtual std::u16string DriverPath(const char16_t* name, uint32_t code) const = 0;
    // The driver's directory object of this directory itself.
    virtual DirectoryObject* OpenOwnDirectory() = 0;
    virtual bool IsVolumeRoot() const = 0;

    FileReference* OpenByName(const char16_t* name, bool share, bool write);
    FileReference* OpenById(const file_identifier* id, bool share, bool write);
    FileReference* OpenAtIterator(i_dir::iterator* entry, bool share, bool write);

    ReferencePtr<FileSystemDriver> driver_;
};

// The volume root's own entry: one entry of the fixed-disk kind, named as
// the front end shows the root, that never moves.
class RootSelfIterator : public i_dir::iterator {
public:
    explicit RootSelfIterator(const char16_t* name) : name_(name) {}
    void next() override;
    file_identifier* identifier() override;
    const char16_t* name() override { return name_; }
    uint64_t size() override { return 0; }
    uint32_t kind() override { return kKindFixedDrive; }

private:
    const char16_t* name_;
};

}  // namespace FsDriver
