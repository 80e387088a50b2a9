// The resizers' errors.  Every failure inside a processor is raised as a
// resizer::Error (a Common::Error of category 7) over a record in static
// storage, one per raise site; a disk's failure travels as the cause of
// "Read error", "Write error" or "Unable to create volume snapshot".
#pragma once

#include <cstdint>

#include "common/error.h"

namespace resizer {

enum ErrorCode : uint32_t {
    kErrInternal = 0x70001,
    kErrNoMemory = 0x70002,
    kErrRead = 0x70003,
    kErrWrite = 0x70004,
    kErrInvalidFormat = 0x70005,
    kErrInvalidPartitionSize = 0x70006,
    kErrFormatImpossible = 0x70007,
    kErrResizeImpossible = 0x70008,
    kErrUnableToSetLabel = 0x70009,
    kErrUnsupportedVersion = 0x7000A,
    kErrFatCorrupted = 0x7000B,
    kErrDirectoryCorrupted = 0x7000E,
    kErrInvalidFileSize = 0x7000F,
    kErrUnsupportedFilesystem = 0x70010,
    kErrGroupDescriptorCorrupted = 0x70011,
    kErrInodeCorrupted = 0x70012,
    kErrLinkCount = 0x70013,
    kErrInvalidBlockList = 0x70014,
    kErrBlockBitmapCorrupted = 0x70016,
    kErrInodeBitmapCorrupted = 0x70017,
    kErrMftBitmapCorrupted = 0x70018,
    kErrFileRecordCorrupted = 0x70019,
    kErrInvalidFileReference = 0x7001A,
    kErrAttributeListCorrupted = 0x7001B,
    kErrRunlistCorrupted = 0x7001C,
    kErrNodeCorrupted = 0x7001D,
    kErrUnfinishedTransactions = 0x7001E,
    kErrUnsupportedImageVersion = 0x7001F,
    kErrSnapshot = 0x70021,
    kErrCancelled = 0x70022,
    kErrBadBlocks = 0x70023,
    kErrMergeImpossible = 0x70024,
    kErrIndexCorrupted = 0x70025,
    kErrTooLarge = 0x70026,
};

// The fixed text of a code (0x70001's texts are the raise sites' own);
// null for a number the resizers do not use.
const char* ErrorCodeText(uint32_t code);

// A static record: count 1 that is never released to 0, no cause, the
// static-text kind (its clone is a heap copy with count 1).
Common::ErrorRecord MakeStaticErrorRecord(uint32_t site1, uint32_t site2, uint32_t code, const char* text);

class Error : public Common::Error {
public:
    Error() = default;
    explicit Error(Common::ErrorRecord* record) noexcept : Common::Error(record) {}
};

// The partition does not hold the processor's file system.
class InvalidFileSystem : public Error {
public:
    using Error::Error;
};

// The file system is recognised but its superblock is inconsistent; the
// opening routine fills in the kind of the processor that raised it.
class ErrorInSuperblock : public Error {
public:
    using Error::Error;
    uint32_t kind = 0;
};

// A label change needs a resize.
class ResizeRequired : public Error {
public:
    using Error::Error;
};

// A plain error (category 7) whose cause is the disk's error.
Common::Error MakeCausedError(Common::ErrorRecord* record, const Common::Error& cause);

}  // namespace resizer

// The record of one raise site: a function-local static per expansion.
#define RESIZER_RECORD(n, code, text)                                                          \
    ([]() -> Common::ErrorRecord* {                                                            \
        static Common::ErrorRecord record_ = resizer::MakeStaticErrorRecord(WZT_SITE(n), code, text); \
        return &record_;                                                                       \
    }())

// Raises a resizer::Error (or one of its kinds) of a code and text.
#define RESIZER_THROW(n, code, text) throw resizer::Error(RESIZER_RECORD(n, code, text))
#define RESIZER_THROW_KIND(Kind, n, code, text) throw Kind(RESIZER_RECORD(n, code, text))
#define RESIZER_INTERNAL(n, text) RESIZER_THROW(n, resizer::kErrInternal, "Internal error: " text)
