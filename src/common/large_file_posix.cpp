#include "common/large_file.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/text.h"

namespace Common::LargeFile {

std::FILE* OpenUtf8(const std::string& path, const char* mode) {
    if (path.find('\0') != std::string::npos) return nullptr;
    return std::fopen(path.c_str(), mode);
}

std::FILE* Open(const std::u16string& path, const char* mode) {
    if (path.find(u'\0') != std::u16string::npos) return nullptr;
    return OpenUtf8(Utf16ToUtf8(path), mode);
}

bool Seek(std::FILE* file, int64_t offset, int whence) { return fseeko(file, off_t(offset), whence) == 0; }

int64_t Tell(std::FILE* file) { return int64_t(ftello(file)); }

namespace {

// One call may move less than asked (a signal, the system's cap on one
// transfer): go on from where it stopped.
template <typename Transfer>
bool Positional(std::FILE* file, uint64_t offset, size_t bytes, Transfer transfer) {
    const int fd = fileno(file);
    if (fd < 0 || offset > uint64_t(INT64_MAX) || bytes > uint64_t(INT64_MAX) - offset) return false;
    for (size_t done = 0; done < bytes;) {
        const ssize_t n = transfer(fd, done, bytes - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;   // an error, or the end of the file
        done += size_t(n);
    }
    return true;
}

}  // namespace

bool ReadAt(std::FILE* file, uint64_t offset, void* buffer, size_t bytes) {
    auto* bytesIn = static_cast<unsigned char*>(buffer);
    return Positional(file, offset, bytes, [&](int fd, size_t done, size_t left, off_t at) {
        return pread(fd, bytesIn + done, left, at);
    });
}

bool WriteAt(std::FILE* file, uint64_t offset, const void* buffer, size_t bytes) {
    const auto* bytesOut = static_cast<const unsigned char*>(buffer);
    return Positional(file, offset, bytes, [&](int fd, size_t done, size_t left, off_t at) {
        return pwrite(fd, bytesOut + done, left, at);
    });
}

bool Sync(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
    const int fd = fileno(file);
    if (fd < 0) return false;
    for (;;) {
        if (fsync(fd) == 0) return true;
        if (errno == EINTR) continue;
        // A file that cannot be synchronised (a pipe, a read-only medium)
        // holds nothing this process could still lose.
        return errno == EINVAL || errno == EROFS;
    }
}

}  // namespace Common::LargeFile
