// Fuzz target: what the Windows ways read from the system's answers.  The
// input is a disk name as the disk service returns it (UTF-16 units, not
// necessarily terminated; an over-read shows under the sanitizer) and, as
// 8-bit text, a drive hint for the access path.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fdisk/ldm/vds_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t units = size / 2;
    std::unique_ptr<char16_t[]> name(new char16_t[units ? units : 1]);
    if (units) std::memcpy(name.get(), data, units * 2);
    const auto number = Fdisk::VdsDiskNumberFromName(units ? name.get() : nullptr, units);
    if (number) {
        // A number comes only from a name of 16 units or more ending in a digit.
        size_t length = 0;
        while (length < units && name[length]) ++length;
        if (length < 16 || name[length - 1] < u'0' || name[length - 1] > u'9') __builtin_trap();
    }
    const std::string hint(reinterpret_cast<const char*>(data), size);
    const std::string path = Fdisk::VdsAccessPathText(hint);
    if (path.find(":\\") == std::string::npos) __builtin_trap();
    return 0;
}
