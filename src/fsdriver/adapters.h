// The platform's file and iterator interfaces over a driver's file and
// iterator objects: every call takes the driver lock, forwards, and turns a
// raised error into the object's last error.  The file adapter also keeps
// the sharing rules between several opens of one file object.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include "file/file_object.h"
#include "fsdriver/objects.h"

namespace FsDriver {

// Installs the handler that turns running out of memory into 0x40006 for
// its lifetime.
class NewHandlerScope {
public:
    NewHandlerScope();
    ~NewHandlerScope();
    NewHandlerScope(const NewHandlerScope&) = delete;
    NewHandlerScope& operator=(const NewHandlerScope&) = delete;

private:
    std::new_handler previous_;
};

class FileReference : public rio_file {
public:
    // Raises 0x40007 when the sharing rules refuse the open.
    FileReference(FileSystemDriver& driver, FileObject* file, bool writeAccess, bool share);
    ~FileReference() override;

    void read(void* buffer, uint32_t length, uint32_t* done) override;
    void write(const void* buffer, uint32_t length, uint32_t* done) override;
    void flush() override;
    void set_end(uint64_t size) override;
    uint64_t size() override;
    uint64_t rewind() override { return seek_begin(0); }
    uint64_t seek_begin(uint64_t offset) override;
    uint64_t seek_current(int64_t delta) override;
    uint64_t seek_end(int64_t delta) override;
    void control(void* request) override;

    FileObject* Object() const { return file_; }
    FileSystemDriver& Driver() const { return *driver_; }

private:
    template <typename Body>
    bool Frame(Body body);

    ReferencePtr<FileSystemDriver> driver_;
    FileObject* file_;
    bool writeAccess_;
    bool share_;
    uint64_t position_ = 0;
};

// Deletes the file object when the reference cannot be made and nothing
// else holds it.
FileReference* MakeFileReference(FileSystemDriver& driver, FileObject* file, bool writeAccess, bool share);

class IteratorReference : public i_dir::iterator {
public:
    IteratorReference(FileSystemDriver& driver, std::unique_ptr<IteratorObject> iterator);
    ~IteratorReference() override;

    void next() override;
    file_identifier* identifier() override;
    const char16_t* name() override;
    const char16_t* short_name() override;
    const char16_t* display_name() override { return name(); }
    void* reserved() override { return nullptr; }
    uint64_t size() override;
    uint64_t allocated_size() override;
    uint32_t kind() override;
    int64_t write_time() override;
    int64_t change_time() override;
    int64_t creation_time() override;
    int64_t access_time() override;
    uint32_t attributes() override;
    uint32_t mode() override;
    bool is_hidden() override;
    uint32_t user_id() override;
    uint32_t group_id() override;
    const char16_t* owner() override { return nullptr; }
    uint32_t link_count() override;
    uint32_t device_major() override;
    uint32_t device_minor() override;
    uint32_t entry_class() override { return 1; }
    uint64_t file_index() override;
    const char16_t* link_target() override;
    void control(void* request) override;

    IteratorObject* Object() const { return iterator_.get(); }
    FileSystemDriver& Driver() const { return *driver_; }

private:
    template <typename Result, typename Body>
    Result Query(Result none, Body body);

    ReferencePtr<FileSystemDriver> driver_;
    std::unique_ptr<IteratorObject> iterator_;
};

IteratorReference* MakeIteratorReference(FileSystemDriver& driver, std::unique_ptr<IteratorObject> iterator);

}  // namespace FsDriver
