/*
 * Builds file-library errors, with their catalog text when there is one, and throws a pending
 * error in preference to the fallback code.
 */
#include "loader/file_errors.h"

#include "file/file_object.h"

namespace LinuxEx {

Common::Error FileError(uint32_t site1, uint32_t site2, uint32_t code) {
    const char16_t* text = file_error_text(code);
    return text ? Common::Error(site1, site2, code, text) : Common::Error(site1, site2, code);
}

void ThrowFileError(const Common::Error& pending, uint32_t site1, uint32_t site2, uint32_t fallback) {
    if (pending.Code() != 0) throw pending;
    throw FileError(site1, site2, fallback);
}

}  // namespace LinuxEx
