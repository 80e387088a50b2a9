// The files of the running system's own file system: `rio_file` over a
// Win32 file handle.  `win32_file` is the ordinary buffered file,
// `win32_nocache_file` moves whole sectors without system buffering.
#pragma once

#include <windows.h>

#include "file/file_object.h"

class win32_file : public rio_file {
public:
    // Takes ownership of `handle`, closed when the object is destroyed.
    explicit win32_file(HANDLE handle) : handle_(handle) {}
    ~win32_file() override;

    void control(void* request) override;
    void read(void* buffer, uint32_t length, uint32_t* done) override;
    // A full or write-protected medium ends the write short without an
    // error: the count done tells how much was written.
    void write(const void* buffer, uint32_t length, uint32_t* done) override;
    void flush() override;
    uint64_t seek_begin(uint64_t offset) override;
    uint64_t seek_current(int64_t delta) override;
    uint64_t seek_end(int64_t delta) override;
    void unlock(uint64_t offset, uint64_t length) override;
    void lock_shared(uint64_t offset, uint64_t length, bool wait) override;
    void set_end(uint64_t size) override;
    void lock_exclusive(uint64_t offset, uint64_t length, bool wait) override;

    HANDLE handle() const { return handle_; }

protected:
    // The one WriteFile call of a write; tests replace it to imitate a
    // full disk or a system short of resources.
    virtual BOOL write_call(const void* buffer, DWORD length, DWORD* written);

    // Records the failure of `function` from the thread's last error.
    void fail(uint32_t default_code, const char* function);

    HANDLE handle_;

private:
    uint64_t seek(int64_t distance, DWORD method);
    void lock(uint64_t offset, uint64_t length, DWORD flags);
    void allocated_ranges(allocated_ranges_request* request);
    void volume_sector(volume_sector_request* request);
    void io_control(io_control_request* request);
};

class win32_nocache_file : public win32_file {
public:
    win32_nocache_file(HANDLE handle, uint32_t sector_size)
        : win32_file(handle), sector_size_(sector_size) {}

    // Whole sectors from an aligned buffer; a tail shorter than one sector
    // is not written.
    void write(const void* buffer, uint32_t length, uint32_t* done) override;

    uint32_t sector_size() const { return sector_size_; }
    uint32_t largest_transfer() const { return largest_transfer_; }

private:
    uint32_t sector_size_;
    uint32_t largest_transfer_ = 0xFFFFFFFFu;   // lowered when the system refuses
};

// How a directory opens or creates a file of the running system.
enum class win32_open_kind {
    read,           // open_file
    write,          // open_file_for_write
    update,         // open_file_for_update
    create,         // create_file
    unbuffered,     // create_unbuffered_file
};

struct win32_open_parameters {
    DWORD access;
    DWORD share;
    DWORD disposition;
    DWORD flags;
};

win32_open_parameters open_parameters(win32_open_kind kind, bool share);

// Wraps an open handle in a new file object of the kind; when the object
// cannot be allocated the handle is closed, 0x40006 recorded in `reporter`
// and null returned.
win32_file* wrap_handle(HANDLE handle, win32_open_kind kind, uint32_t sector_size,
                        file_object& reporter);

// Opens `path` (a full path, passed as it stands) through the adaptation
// layer; on failure records the system's error (default 0x40007, function
// "CreateFile") in `reporter` and returns null.
win32_file* open_win32_file(const wchar_t* path, win32_open_kind kind, bool share,
                            file_object& reporter, uint32_t sector_size = 0,
                            LPSECURITY_ATTRIBUTES security = nullptr);
