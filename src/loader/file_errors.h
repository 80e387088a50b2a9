// The file-library errors (0x40001 and the like) that the loader code raises
// or records, each with its catalog text.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace LinuxEx {

Common::Error FileError(uint32_t site1, uint32_t site2, uint32_t code);

// Throws the file's pending error, or `fallback` (a file-library code) when
// the file failed without one.
[[noreturn]] void ThrowFileError(const Common::Error& pending, uint32_t site1, uint32_t site2,
                                 uint32_t fallback);

}  // namespace LinuxEx
