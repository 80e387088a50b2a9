// The CRC-32 of GPT header and entry-array checksums (the standard
// reflected polynomial 0xEDB88320, started from 0, as zlib computes it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Fdisk {
namespace Gpt {

uint32_t Crc32(const void* data, size_t size);

}  // namespace Gpt
}  // namespace Fdisk
