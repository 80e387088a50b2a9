/*
 * Gives the resizers' error codes their fixed texts and builds the records that errors are raised
 * over. MakeStaticErrorRecord returns a record by value, which RESIZER_RECORD keeps in a static of
 * the raise site; the record's kind table then routes freeing, cloning and text lookup to the
 * functions here. MakeCausedError puts such a record into an error and hangs the underlying
 * failure on it.
 */
#include "resizer/error.h"

#include <cstring>
#include <string>

namespace resizer {

namespace {

struct CodeText {
    uint32_t code;
    const char* text;
};

// Searched from the top by ErrorCodeText, so the order of rows carries no meaning. kErrInternal
// has no row and therefore yields null.
const CodeText kCodeTexts[] = {
    {kErrNoMemory, "Not enough memory"},
    {kErrRead, "Read error"},
    {kErrWrite, "Write error"},
    {kErrInvalidFormat, "Invalid format"},
    {kErrInvalidPartitionSize, "Invalid partition size"},
    {kErrFormatImpossible, "Format impossible"},
    {kErrResizeImpossible, "Resize impossible"},
    {kErrUnableToSetLabel, "Unable to set volume label"},
    {kErrUnsupportedVersion, "Unsupported filesystem version"},
    {kErrFatCorrupted, "FAT corrupted"},
    {kErrDirectoryCorrupted, "Directory corrupted"},
    {kErrInvalidFileSize, "Invalid file size"},
    {kErrUnsupportedFilesystem, "Unsupported filesystem"},
    {kErrGroupDescriptorCorrupted, "Group descriptor corrupted"},
    {kErrInodeCorrupted, "I-node corrupted"},
    {kErrLinkCount, "Inconsistent link count"},
    {kErrInvalidBlockList, "Invalid block list"},
    {kErrBlockBitmapCorrupted, "Block bitmap corrupted"},
    {kErrInodeBitmapCorrupted, "I-node bitmap corrupted"},
    {kErrMftBitmapCorrupted, "MFT bitmap corrupted"},
    {kErrFileRecordCorrupted, "File record corrupted"},
    {kErrInvalidFileReference, "Invalid file reference"},
    {kErrAttributeListCorrupted, "Attribute list corrupted"},
    {kErrRunlistCorrupted, "Runlist corrupted"},
    {kErrNodeCorrupted, "Node corrupted"},
    {kErrUnfinishedTransactions, "Journal contains unfinished transactions"},
    {kErrUnsupportedImageVersion, "Unsupported image version"},
    {kErrSnapshot, "Unable to create volume snapshot"},
    {kErrCancelled, "Operation canceled by user"},
    {kErrBadBlocks, "Unable to resize partition with bad blocks"},
    {kErrMergeImpossible, "Merge impossible"},
    {kErrIndexCorrupted, "Index corrupted"},
    {kErrTooLarge, "Filesystem too large for 32-bit version"},
};

// Static records are never freed (their count never falls to 0); their
// heap clones are records of the narrow kind.
void StaticFree(Common::ErrorRecord*) {}

// Widens byte by byte, one UTF-16 unit each. The step through uint8_t stops sign extension: byte
// 0xE9 becomes 0x00E9, not 0xFFE9. A null text leaves `out` empty.
void StaticGetText(const Common::ErrorRecord* record, Common::WideString& out) {
    out.clear();
    const char* text = reinterpret_cast<const char*>(record->text);
    if (!text) return;
    for (; *text; ++text) out.push_back(char16_t(uint8_t(*text)));
}

// Carries over the two sites, the code and the text, but not the cause.
Common::ErrorRecord* StaticClone(const Common::ErrorRecord* record) {
    Common::ErrorRecord* copy = Common::MakeErrorRecordA(record->site1, record->site2, record->code,
                                                         reinterpret_cast<const char*>(record->text));
    // The shared out-of-memory record must not take a cause: no clone then.
    if (!copy || copy == Common::OutOfMemoryErrorRecord()) return nullptr;
    copy->count = 1;
    return copy;
}

// The entries are positional and must follow the member order of ErrorRecordKind.
const Common::ErrorRecordKind kStaticTextKind = {
    StaticFree, StaticClone, StaticGetText, Common::NoNumberParameter, Common::NoTextParameterA,
    Common::NoTextParameterW, Common::NoParameterNames};

}  // namespace

const char* ErrorCodeText(uint32_t code) {
    for (const CodeText& row : kCodeTexts)
        if (row.code == code) return row.text;
    return nullptr;
}

Common::ErrorRecord MakeStaticErrorRecord(uint32_t site1, uint32_t site2, uint32_t code, const char* text) {
    Common::ErrorRecord record{};
    record.count = 1;
    record.code = code;
    record.cause = nullptr;
    record.kind = &kStaticTextKind;
    record.site1 = site1;
    record.site2 = site2;
    record.size = 0;
    // Stores the pointer as an integer and copies no characters, so the text must outlive the
    // record; a string literal does.
    record.text = reinterpret_cast<uintptr_t>(text);
    return record;
}

// Returns the base class by value, so a handler for resizer::Error does not catch what is thrown
// from here.
Common::Error MakeCausedError(Common::ErrorRecord* record, const Common::Error& cause) {
    Common::Error error(record);
    error.AddCause(cause);
    return error;
}

}  // namespace resizer
