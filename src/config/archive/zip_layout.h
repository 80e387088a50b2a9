// The ZIP records this reader uses, as stored (all little-endian), after the
// public ZIP application note (APPNOTE.TXT, sections 4.3.7, 4.3.12, 4.3.16).
// Each variable part (name, extra field, comment) follows its fixed record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/layout.h"

namespace Zip {

using Common::Layout::Le16;
using Common::Layout::Le32;

constexpr uint32_t kLocalHeaderSignature = 0x04034B50;       // "PK\3\4"
constexpr uint32_t kDirectoryEntrySignature = 0x02014B50;    // "PK\1\2"
constexpr uint32_t kEndOfDirectorySignature = 0x06054B50;    // "PK\5\6"

// Compression methods this reader inflates.
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;

// General-purpose flag bit 3: sizes and CRC follow the data in a descriptor
// and are zero in the local header.
constexpr uint16_t kFlagDataDescriptor = 0x0008;

// The end of central directory record; an archive comment of up to 65535
// bytes may follow it.
struct EndOfDirectoryRecord {
    Le32 signature;
    Le16 diskNumber;
    Le16 directoryDisk;            // the disk the central directory starts on
    Le16 entriesOnThisDisk;
    Le16 entriesTotal;
    Le32 directorySize;            // bytes
    Le32 directoryOffset;          // from the start of the archive
    Le16 commentLength;
};
static_assert(sizeof(EndOfDirectoryRecord) == 22);
static_assert(offsetof(EndOfDirectoryRecord, entriesOnThisDisk) == 8);
static_assert(offsetof(EndOfDirectoryRecord, directorySize) == 12);
static_assert(offsetof(EndOfDirectoryRecord, directoryOffset) == 16);

// The largest archive comment: the end record lies within this many bytes
// (plus its own size) of the archive's end.
constexpr uint32_t kMaxCommentLength = 0xFFFF;

// One central directory entry; its name, extra field and comment follow.
struct DirectoryEntry {
    Le32 signature;
    Le16 versionMadeBy;
    Le16 versionNeeded;
    Le16 flags;
    Le16 method;
    Le16 modifiedTime;
    Le16 modifiedDate;
    Le32 crc32;
    Le32 compressedSize;
    Le32 uncompressedSize;
    Le16 nameLength;
    Le16 extraLength;
    Le16 commentLength;
    Le16 diskStart;
    Le16 internalAttributes;
    Le32 externalAttributes;
    Le32 localHeaderOffset;        // from the start of the archive

    // The entry with its name, extra field and comment, in bytes.
    uint32_t TotalLength() const {
        return uint32_t(sizeof(DirectoryEntry)) + nameLength + extraLength + commentLength;
    }
};
static_assert(sizeof(DirectoryEntry) == 46);
static_assert(offsetof(DirectoryEntry, method) == 10);
static_assert(offsetof(DirectoryEntry, crc32) == 16);
static_assert(offsetof(DirectoryEntry, nameLength) == 28);
static_assert(offsetof(DirectoryEntry, localHeaderOffset) == 42);

// The local header before each member's data; its name and extra field
// follow.
struct LocalFileHeader {
    Le32 signature;
    Le16 versionNeeded;
    Le16 flags;
    Le16 method;
    Le16 modifiedTime;
    Le16 modifiedDate;
    Le32 crc32;
    Le32 compressedSize;
    Le32 uncompressedSize;
    Le16 nameLength;
    Le16 extraLength;
};
static_assert(sizeof(LocalFileHeader) == 30);
static_assert(offsetof(LocalFileHeader, method) == 8);
static_assert(offsetof(LocalFileHeader, crc32) == 14);
static_assert(offsetof(LocalFileHeader, nameLength) == 26);

}  // namespace Zip
