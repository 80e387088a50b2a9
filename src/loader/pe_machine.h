// The processor a Windows program or library is built for, from its PE
// header: the DOS header's "MZ", the offset of the "PE\0\0" signature at
// byte 60 and the COFF header's machine field after it.
#pragma once

#include <cstdint>

#include "file/file_object.h"

namespace LoaderActivator {

enum class PeMachineKind : uint32_t {
    kUnknown = 0,
    kX86 = 1,     // 0x014C
    kIa64 = 2,    // 0x0200
    kX64 = 3,     // 0x8664
};

// Headers further into the file than this are not looked for: a real one
// sits within the first few hundred bytes.
constexpr uint32_t kMaxPeHeaderOffset = 1024 * 1024;

// Reads the file from its current position (its start); kUnknown for a
// file that is not a PE image, whose header offset lies before the DOS
// header's end or beyond kMaxPeHeaderOffset, or that ends before the
// machine field.
PeMachineKind GetPeMachineKind(i_file& file);

}  // namespace LoaderActivator
