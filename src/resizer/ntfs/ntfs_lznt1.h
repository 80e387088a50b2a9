// The decoder of NTFS compression units (LZNT1, as published in the
// Microsoft compression algorithm documentation [MS-XCA] 2.5): a unit of
// 8, 16, 32 or 64 KiB holds chunks of up to 4096 decoded bytes, each
// stored or compressed.  The decoder never stops on damaged data: what it
// cannot decode becomes zeros, and it never reads or writes outside the
// buffers it is given.
#pragma once

#include <cstdint>

namespace resizer::ntfs {

constexpr uint32_t kLznt1ChunkBytes = 4096;

// Replaces one compression unit as stored on disk (its chunks, padded with
// whatever followed them) by its decoded bytes, exactly `size` bytes.
// `size` must be 8192, 16384, 32768 or 65536: otherwise "Internal error:
// invalid size to decompress" and the buffer is left as it was.
void DecompressUnit(uint8_t* buffer, uint32_t size);

// Decodes the compressed data [begin, end) of one chunk into a 4096-byte
// window; the part of the window it does not reach is zeroed.
void DecompressChunk(uint8_t* window, const uint8_t* begin, const uint8_t* end);

}  // namespace resizer::ntfs
