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

}  // namespace resizer
