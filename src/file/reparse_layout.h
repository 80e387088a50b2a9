// The reparse data of mount points and symbolic links as the file system
// stores and returns it (all little-endian), after the public
// REPARSE_DATA_BUFFER documentation.  The path buffer follows the record;
// name offsets and lengths are in bytes from the path buffer's start.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/layout.h"

namespace Reparse {

using Common::Layout::Le16;
using Common::Layout::Le32;

struct Header {
    Le32 tag;
    Le16 dataLength;   // bytes behind this header
    Le16 reserved;
};
static_assert(sizeof(Header) == 8);

struct Names {
    Le16 substituteNameOffset;
    Le16 substituteNameLength;
    Le16 printNameOffset;
    Le16 printNameLength;
};
static_assert(sizeof(Names) == 8);

struct MountPointRecord {
    Header header;
    Names names;
};
static_assert(sizeof(MountPointRecord) == 16);
static_assert(offsetof(MountPointRecord, names) == 8);

struct SymlinkRecord {
    Header header;
    Names names;
    Le32 flags;
};
static_assert(sizeof(SymlinkRecord) == 20);
static_assert(offsetof(SymlinkRecord, flags) == 16);

// SymlinkRecord::flags: the substitute name is relative to the link's folder.
constexpr uint32_t kSymlinkRelative = 1;

}  // namespace Reparse
