/*
 * Maps the 64-bit file calls onto the Microsoft C runtime; positional transfers are a seek plus a
 * stream read or write, so they move the stream's position.
 */
#include "common/large_file.h"

#include <io.h>

#include "common/text.h"

namespace Common::LargeFile {

std::FILE* Open(const std::u16string& path, const char* mode) {
    // c_str() would end at an embedded NUL and name a different, shorter path.
    if (path.find(u'\0') != std::u16string::npos) return nullptr;
    const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
    return _wfopen(reinterpret_cast<const wchar_t*>(path.c_str()), wideMode.c_str());
}

std::FILE* OpenUtf8(const std::string& path, const char* mode) { return Open(Utf8ToUtf16(path), mode); }

bool Seek(std::FILE* file, int64_t offset, int whence) { return _fseeki64(file, offset, whence) == 0; }

int64_t Tell(std::FILE* file) { return _ftelli64(file); }

bool ReadAt(std::FILE* file, uint64_t offset, void* buffer, size_t bytes) {
    // Above INT64_MAX the cast would turn the offset negative.
    if (offset > uint64_t(INT64_MAX) || !Seek(file, int64_t(offset), SEEK_SET)) return false;
    return std::fread(buffer, 1, bytes, file) == bytes;
}

bool WriteAt(std::FILE* file, uint64_t offset, const void* buffer, size_t bytes) {
    if (offset > uint64_t(INT64_MAX) || !Seek(file, int64_t(offset), SEEK_SET)) return false;
    // The flush makes a write that was only buffered report its failure now.
    return std::fwrite(buffer, 1, bytes, file) == bytes && std::fflush(file) == 0;
}

bool Sync(std::FILE* file) {
    // _commit sees only what has left the stream's buffer, so flush first.
    if (std::fflush(file) != 0) return false;
    const int fd = _fileno(file);
    // _commit asks the system to write its buffers (FlushFileBuffers).
    return fd >= 0 && _commit(fd) == 0;
}

}  // namespace Common::LargeFile
