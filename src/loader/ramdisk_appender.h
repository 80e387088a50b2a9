// Writes files into a cpio archive in the "new ASCII" (newc) format, the
// format of the Linux initial ramdisk, typically into a gzip appender that
// continues an existing compressed ramdisk.
//
// Entries collect in memory, ordered by name, until `Finish` writes them
// (optionally with every missing parent folder and the archive trailer) and
// closes the output.  Failures are thrown as Common::Error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "file/file_object.h"
#include "loader/gzip_output_file.h"

namespace LinuxEx {

enum class RamdiskEntryKind : uint32_t {
    kRegularFile = 0,
    kFolder = 1,
    kSymbolicLink = 2,
    kSocket = 3,
    kFifo = 4,
    kCharacterDevice = 5,
    kBlockDevice = 6,
    kNone = 7,
};

struct RamdiskEntry {
    uint32_t inode = 0;
    uint32_t permissions = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t link_count = 1;
    uint32_t mtime = 0;           // seconds since 1970-01-01 UTC
    uint32_t rdev_major = 0;
    uint32_t rdev_minor = 0;
    uint32_t file_size = 0;       // bytes of data after the header
    std::string name;             // normalised path inside the ramdisk
    RamdiskEntryKind kind = RamdiskEntryKind::kNone;
    std::string link_target;
    si_file* data_source = nullptr;   // a regular file's data, not owned
};

class RamdiskAppender {
public:
    virtual ~RamdiskAppender();
    // A regular file (0755) with a copy of `length` bytes.
    virtual void AddFileData(const char* name, const void* bytes, uint32_t length) = 0;
    // A regular file (0755) whose data is read from `file` (kept open by the
    // caller until Finish) at Finish; 4 GiB or more raises 0x40006.
    virtual void AddFile(const char* name, si_file* file) = 0;
    // A regular file (0755) with a copy of the whole of `file`.
    virtual void AddStreamFile(const char* name, i_file* file) = 0;
    // A folder (0755, link count 2).
    virtual void AddDirectory(const char* name) = 0;
    // A symbolic link (0777) to `target`; an empty target raises 0x4000A.
    virtual void AddSymlink(const char* target, const char* name) = 0;
    // A block (`block`) or character device node (0644).
    virtual void AddDeviceNode(const char* name, uint32_t major, uint32_t minor, bool block) = 0;
    // Writes the entries in name order (with `add_parents` first adding a
    // folder for every missing parent; a parent that exists as another kind
    // raises 0x40013), then with `trailer` the "TRAILER!!!" entry, and
    // closes the output.  The appender is empty again afterwards.
    virtual void Finish(bool add_parents, bool trailer) = 0;
};

// An appender writing into `output`.  `stream_offset` is the number of bytes
// the output stream already holds (the old archive a gzip appender
// continues): the kernel reads newc headers only at multiples of 4 counted
// from the start of the whole stream, so the first header is preceded by
// zero bytes up to such a multiple.
std::unique_ptr<RamdiskAppender> CreateRamdiskAppender(closable_o_file* output,
                                                       uint64_t stream_offset = 0);

// "a//./b/../c/" -> "a/c": parts split at "/", empty parts and "." dropped,
// ".." removes the part before it (if any); no leading or trailing "/".
std::string NormalizeRamdiskPath(const std::string& name);

// The newc header of `entry` with its name, NUL and padding to a multiple
// of 4 bytes.
std::string BuildCpioHeader(const RamdiskEntry& entry);

}  // namespace LinuxEx
