#include "fdisk/gpt/gpt_crc.h"

#include <algorithm>

#include <zlib.h>

namespace Fdisk {
namespace Gpt {

uint32_t Crc32(const void* data, size_t size) {
    const Bytef* bytes = static_cast<const Bytef*>(data);
    uLong crc = crc32(0L, Z_NULL, 0);
    while (size > 0) {
        // zlib takes at most a uInt per call.
        uInt chunk = uInt(std::min<size_t>(size, size_t(1) << 30));
        crc = crc32(crc, bytes, chunk);
        bytes += chunk;
        size -= chunk;
    }
    return uint32_t(crc);
}

}  // namespace Gpt
}  // namespace Fdisk
