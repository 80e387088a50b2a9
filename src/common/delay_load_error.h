// The errors of on-demand library loading: a library that did not load, a
// function missing by name, a function missing by ordinal.  Each carries the
// library's path as its "path" parameter; the two function kinds add
// "function" (the 8-bit name, or the ordinal as a number).  They have no text
// of their own: the error formatter shows code, parameters and cause.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace Common {

enum : uint32_t {
    kErrorDelayLoadLibrary = 0x140FA1,
    kErrorDelayLoadFunction = 0x140FA2,
    kErrorDelayLoadOrdinal = 0x140FA3,
};

// Records with count 0, as the other builders give them; code 0 gives null
// and an exhausted heap the shared out-of-memory record.  A path or name that
// lies inside the loaded catalog is referenced, any other copied.
ErrorRecord* MakeDelayLoadLibraryError(uint32_t site1, uint32_t site2, uint32_t code, const char16_t* path);
ErrorRecord* MakeDelayLoadFunctionError(uint32_t site1, uint32_t site2, uint32_t code, const char16_t* path,
                                        const char* function);
ErrorRecord* MakeDelayLoadOrdinalError(uint32_t site1, uint32_t site2, uint32_t code, const char16_t* path,
                                       uint64_t ordinal);

}  // namespace Common
