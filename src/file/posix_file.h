// A regular file or disk image of the host system as a read-write file of
// this library (native builds; on Windows the Win32 files take its place).
#pragma once

#include <string>

#include "file/file_object.h"

class posix_file : public rio_file {
public:
    enum open_mode {
        kRead,        // existing file, read only
        kUpdate,      // existing file, read and write
        kCreate,      // created or truncated, read and write
    };

    // Null when the file cannot be opened; `error` (if given) then holds
    // the reason.
    static posix_file* open(const std::string& path, open_mode mode,
                            Common::Error* error = nullptr);
    ~posix_file() override;
    posix_file(const posix_file&) = delete;
    posix_file& operator=(const posix_file&) = delete;

    void read(void* buffer, uint32_t length, uint32_t* done) override;
    void write(const void* buffer, uint32_t length, uint32_t* done) override;
    void flush() override;
    uint64_t seek_begin(uint64_t offset) override;
    uint64_t seek_current(int64_t delta) override;
    uint64_t seek_end(int64_t delta) override;
    void set_end(uint64_t size) override;
    // Byte-range locks of the open file description (not of the process):
    // two opens of one file in one process exclude each other as two
    // processes do; a lock lasts until unlocked or the file is closed.
    void lock_shared(uint64_t offset, uint64_t length, bool wait) override;
    void lock_exclusive(uint64_t offset, uint64_t length, bool wait) override;
    void unlock(uint64_t offset, uint64_t length) override;

    int descriptor() const { return fd_; }

private:
    explicit posix_file(int fd) : fd_(fd) {}
    uint64_t seek(int64_t offset, int whence);
    void lock(short type, uint64_t offset, uint64_t length, bool wait);
    void fail(int error_number, uint32_t default_code, const char* function);

    int fd_;
};

// The library's code for a host error number, 0 when none applies.
uint32_t map_errno(int error_number);
