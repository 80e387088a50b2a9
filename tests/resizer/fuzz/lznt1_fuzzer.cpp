// libFuzzer target of the NTFS compression-unit decoder: the input, cut or
// padded with its own bytes to a unit of 8, 16, 32 or 64 KiB (chosen by
// its length), is decoded in a buffer of exactly that size.  The decoder
// must stay inside the buffer and fill it; errors are not expected.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "resizer/ntfs/ntfs_lznt1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint32_t unit = 8192;
    while (unit < 65536 && unit < size) unit *= 2;
    // A buffer of the unit's size only, so that the sanitizer sees any step past it.
    std::vector<uint8_t> buffer(unit, 0);
    if (size) {
        for (uint32_t at = 0; at < unit; at += uint32_t(size < unit - at ? size : unit - at))
            std::memcpy(buffer.data() + at, data, size < unit - at ? size : unit - at);
    }
    resizer::ntfs::DecompressUnit(buffer.data(), unit);
    return 0;
}
