// C stdio on files of any size: opening by a Unicode path and 64-bit
// positions, the same on Windows (wide paths, _fseeki64) and elsewhere (UTF-8
// paths, fseeko).  The one place that knows the platform's spelling.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace Common::LargeFile {

// Opens `path` with the fopen `mode` ("rb", "r+b", "wb"...); null when it
// cannot be opened or the path holds a NUL.
std::FILE* Open(const std::u16string& path, const char* mode);
// The same for a UTF-8 path (passed through untouched where paths are bytes).
std::FILE* OpenUtf8(const std::string& path, const char* mode);

// Moves to `offset` from SEEK_SET, SEEK_CUR or SEEK_END; false on failure.
bool Seek(std::FILE* file, int64_t offset, int whence);
// The current position; -1 on failure.
int64_t Tell(std::FILE* file);
// The file's size; the position is left where it was.  -1 on failure.
int64_t Size(std::FILE* file);

// Moves `bytes` between `buffer` and the file at `offset` in one step; false
// when the file cannot be positioned there, holds fewer bytes (a read) or
// takes fewer (a write).  Where the system has positional transfers
// (natively) they go straight between the file and the caller's buffer,
// past the stream's buffer and without a separate seek, and leave the
// stream's position alone; elsewhere they seek and use the stream.  Either
// way the caller serialises transfers on one stream and does not mix them
// with buffered reads or writes on it.
bool ReadAt(std::FILE* file, uint64_t offset, void* buffer, size_t bytes);
bool WriteAt(std::FILE* file, uint64_t offset, const void* buffer, size_t bytes);

// Puts everything written to the file on its medium (the stream's buffer,
// then the system's: fsync, or FlushFileBuffers on Windows); false when
// either fails.
bool Sync(std::FILE* file);

}  // namespace Common::LargeFile
