// The processor a Windows program file is built for, from its headers.
#pragma once

#include <cstdint>

#include "file/file_object.h"

namespace LoaderActivator {

enum class PeMachineKind : uint32_t { kUnknown = 0, kX86 = 1, kItanium = 2, kX64 = 3 };

// Reads the DOS header and the PE signature with the machine field that
// follows it.  The header offset comes from the file: it must lie between
// 64 and size - 24 and within the first MiB, else the answer is kUnknown
// (as for a short file, a missing "MZ" or "PE\0\0", or another machine).
PeMachineKind GetPeMachineKind(si_file& file);

}  // namespace LoaderActivator
