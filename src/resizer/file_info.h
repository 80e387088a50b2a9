// The face one file of a processed file system shows a caller's file
// callback: a directory-entry iterator over that one file, so that the
// callback treats it like a file of any other directory source, with the
// value stored beside the callback and the file's path.  Each processor
// that asks a callback about its files derives its own adapter from it.
#pragma once

#include <cstdint>

#include "file/file_object.h"

namespace resizer {

class BackupFileInfo : public i_dir::iterator {
public:
    // The 32-bit value the caller stored with its file callback.
    virtual uint32_t GetCallbackValue() = 0;
    // The file's path from the root of its file system.
    virtual const char16_t* GetPath() = 0;
};

// What a file callback answers about one file.
enum FileChoice : uint32_t {
    kTakeFile = 0,       // take it (a directory without its contents)
    kTakeAndAsk = 1,     // take it and ask about its contents
    kTakeAll = 2,        // take it and everything below it without asking
    kLeaveOut = 3,
    kLookInside = 4,     // ask about the contents; the directory is taken when something below it is
    // Any larger answer cancels the operation.
};

// The caller's per-file decision, asked while a processor walks its tree.
class FileCallback {
public:
    virtual ~FileCallback() = default;
    // One of FileChoice; above kLookInside the caller cancels.
    virtual uint32_t ChooseFile(BackupFileInfo* file) = 0;
};

}  // namespace resizer
