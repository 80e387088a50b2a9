/*
 * Moves bytes, positions and locks between the library's file interface and one host descriptor,
 * which the object owns from open to its destructor. A failure is turned into a library error and
 * kept on the object; while it is held, reads, writes, flushes, seeks, resizes and locks return at
 * once without touching the file. Reads, writes and seeks share the descriptor's single file
 * position, so their order matters. The open, read, write and lock calls are repeated when a
 * signal interrupts them.
 */
#include "file/posix_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define WZT_SOURCE_ID 0x00C01214

uint32_t map_errno(int error_number) {
    switch (error_number) {
    case ENOENT: case ENOTDIR: return Common::kErrorNotFound;
    case EACCES: case EPERM: case EBUSY: return Common::kErrorAccessDenied;
    case ENOMEM: return Common::kErrorNoMemory;
    case EROFS: return Common::kErrorReadOnly;
    case ENOSPC: case EDQUOT: case EFBIG: return Common::kErrorDiskFull;
    case EEXIST: return Common::kErrorAlreadyExists;
    // The answer of fcntl when a lock asked for without waiting is held elsewhere.
    case EAGAIN: return Common::kErrorLockFailed;
    // Zero lets the caller put in the code of its own operation: EINVAL from lseek becomes
    // kErrorSeekFailed, while EACCES gives kErrorAccessDenied whatever call met it.
    default: return 0;
    }
}

posix_file* posix_file::open(const std::string& path, open_mode mode, Common::Error* error) {
    int flags = O_CLOEXEC;
    switch (mode) {
    case kRead: flags |= O_RDONLY; break;
    case kUpdate: flags |= O_RDWR; break;
    case kCreate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (error) {
            uint32_t code = map_errno(errno);
            if (code == 0) code = mode == kCreate ? Common::kErrorCreateFailed : Common::kErrorOpenFailed;
            *error = file_function_error(WZT_SITE(1), code, file_error_text(code), "open");
        }
        return nullptr;
    }
    return new posix_file(fd);
}

posix_file::~posix_file() { ::close(fd_); }

void posix_file::fail(int error_number, uint32_t default_code, const char* function) {
    uint32_t code = map_errno(error_number);
    if (code == 0) code = default_code;
    set_error(file_function_error(WZT_SITE(2), code, file_error_text(code), function));
}

void posix_file::read(void* buffer, uint32_t length, uint32_t* done) {
    *done = 0;
    if (failed()) return;
    auto* at = static_cast<uint8_t*>(buffer);
    uint32_t total = 0;
    while (total < length) {
        // One call may deliver less than asked, so the loop goes on until the length is met or the
        // file ends: 100 bytes wanted at 60 before the end bring total to 60, then n is 0, and the
        // caller gets 60 without an error.
        ssize_t n = ::read(fd_, at + total, length - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, Common::kErrorReadFailed, "read");
            break;
        }
        if (n == 0) break;   // end of file
        total += uint32_t(n);
    }
    *done = total;
}

void posix_file::write(const void* buffer, uint32_t length, uint32_t* done) {
    *done = 0;
    if (failed()) return;
    const auto* at = static_cast<const uint8_t*>(buffer);
    uint32_t total = 0;
    while (total < length) {
        ssize_t n = ::write(fd_, at + total, length - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A full medium ends the write short, as the count tells; any
            // other failure is an error.
            if (errno != ENOSPC && errno != EDQUOT && errno != EFBIG)
                fail(errno, Common::kErrorWriteFailed, "write");
            break;
        }
        if (n == 0) break;
        total += uint32_t(n);
    }
    *done = total;
}

void posix_file::flush() {
    if (failed()) return;
    // EINVAL and EROFS tell that the descriptor does not support syncing, as with some special
    // files, and are not taken as a lost write.
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS)
        fail(errno, Common::kErrorWriteFailed, "fsync");
}

uint64_t posix_file::seek(int64_t offset, int whence) {
    if (failed()) return 0;
    off_t at = ::lseek(fd_, off_t(offset), whence);
    if (at < 0) {
        fail(errno, Common::kErrorSeekFailed, "lseek");
        return 0;
    }
    return uint64_t(at);
}

uint64_t posix_file::seek_begin(uint64_t offset) {
    // lseek takes a signed offset, so 2^63 and above would turn negative in the cast. An error
    // already held is kept, not replaced.
    if (offset > uint64_t(INT64_MAX)) {
        if (ok()) fail(EINVAL, Common::kErrorSeekFailed, "lseek");
        return 0;
    }
    return seek(int64_t(offset), SEEK_SET);
}

uint64_t posix_file::seek_current(int64_t delta) { return seek(delta, SEEK_CUR); }

uint64_t posix_file::seek_end(int64_t delta) { return seek(delta, SEEK_END); }

void posix_file::set_end(uint64_t size) {
    if (failed()) return;
    // Checks the range as well and leaves the file position at the new end; ftruncate itself does
    // not move it.
    seek_begin(size);
    if (failed()) return;
    if (::ftruncate(fd_, off_t(size)) != 0) fail(errno, Common::kErrorWriteFailed, "ftruncate");
}

void posix_file::lock(short type, uint64_t offset, uint64_t length, bool wait) {
    if (failed()) return;
    if (offset > uint64_t(INT64_MAX) || length > uint64_t(INT64_MAX)) {
        fail(EINVAL, Common::kErrorLockFailed, "fcntl");
        return;
    }
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = off_t(offset);
    // Length 0 reaches to the end of the file, however far it grows.
    range.l_len = off_t(length);
    range.l_pid = 0;   // required for open-file-description locks
    int result;
    do {
        result = ::fcntl(fd_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range);
    } while (result != 0 && errno == EINTR);
    if (result != 0) fail(errno, Common::kErrorLockFailed, "fcntl");
}

void posix_file::lock_shared(uint64_t offset, uint64_t length, bool wait) { lock(F_RDLCK, offset, length, wait); }

void posix_file::lock_exclusive(uint64_t offset, uint64_t length, bool wait) {
    lock(F_WRLCK, offset, length, wait);
}

void posix_file::unlock(uint64_t offset, uint64_t length) { lock(F_UNLCK, offset, length, false); }
