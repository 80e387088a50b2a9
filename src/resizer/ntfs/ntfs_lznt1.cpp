// Turns a compression unit back into plain data in the same buffer. DecompressUnit walks the chunk
// headers and hands each compressed chunk to DecompressChunk, which rebuilds it from literals and
// back references. A chunk that cannot be decoded further ends in zeros, and the next one still
// starts at its own multiple of 4096.
#define WZT_SOURCE_ID 0x00F70422
// LZNT1 compression units, decoded chunk by chunk into a scratch buffer.
#include "resizer/ntfs/ntfs_lznt1.h"

#include <cstring>
#include <vector>

#include "resizer/error.h"

namespace resizer::ntfs {

namespace {

constexpr uint16_t kChunkCompressed = 0x8000;
constexpr uint16_t kChunkLengthMask = 0x0FFF;

uint16_t Word(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

void DecompressChunk(uint8_t* window, const uint8_t* begin, const uint8_t* end) {
    uint32_t p = 0;
    const uint8_t* in = begin;
    auto finish = [&] { std::memset(window + p, 0, kLznt1ChunkBytes - p); };
    while (in < end) {
        const uint8_t flags = *in++;
        if (flags == 0) {
            // Eight literals in a row.
            const uint32_t left = uint32_t(end - in);
            uint32_t n = left < 8 ? left : 8;
            if (n > kLznt1ChunkBytes - p) n = kLznt1ChunkBytes - p;
            std::memcpy(window + p, in, n);
            p += n;
            in += n;
            // Fewer than eight means the input or the window ran out; finish zeroes what is left.
            if (n < 8) break;
            continue;
        }
        for (uint32_t bit = 0; bit < 8; ++bit) {
            if (p >= kLznt1ChunkBytes) return finish();
            if (!(flags >> bit & 1)) {
                if (in >= end) return finish();
                window[p++] = *in++;
                continue;
            }
            // A reference needs a whole token and earlier output to point to; at p = 0 the p - 1
            // below would wrap.
            if (end - in < 2 || p == 0) return finish();
            const uint16_t token = Word(in);
            in += 2;
            // The further the chunk has come, the more bits the displacement takes.
            uint32_t lengthBits = 12;
            // Up to p = 16 the displacement has 4 bits and the length 12. At p = 17, q is 16, so
            // one step leaves 11 length bits.
            for (uint32_t q = p - 1; q > 15; q >>= 1) --lengthBits;
            const uint32_t displacement = (uint32_t(token) >> lengthBits) + 1;
            if (displacement > p) return finish();
            uint32_t length = (token & ((1u << lengthBits) - 1)) + 3;
            if (length > kLznt1ChunkBytes - p) length = kLznt1ChunkBytes - p;
            uint8_t* out = window + p;
            const uint8_t* from = out - displacement;
            if (displacement == 1) {
                std::memset(out, *from, length);
            } else if (displacement < length) {
                // Going byte by byte repeats the pattern: after "ab", displacement 2 and length 6
                // give "ababab".
                for (uint32_t i = 0; i < length; ++i) out[i] = from[i];   // overlaps its own output
            } else {
                std::memcpy(out, from, length);
            }
            p += length;
        }
    }
    finish();
}

void DecompressUnit(uint8_t* buffer, uint32_t size) {
    if (size != 8192 && size != 16384 && size != 32768 && size != 65536)
        RESIZER_INTERNAL(1, "invalid size to decompress");
    // Decoded data outgrows its input, so writing straight into buffer would overwrite chunks not
    // yet read.
    std::vector<uint8_t> scratch(size, 0);
    uint32_t in = 0, out = 0;
    while (out < size) {
        if (size - in < 3) break;
        const uint16_t header = Word(buffer + in);
        const uint32_t length = (header & kChunkLengthMask) + 1u;
        in += 2;
        if (header & kChunkCompressed) {
            const uint32_t take = length < size - in ? length : size - in;
            DecompressChunk(scratch.data() + out, buffer + in, buffer + in + take);
            in += take;
            // Moves on by a full window even after a short chunk, whose rest DecompressChunk has
            // zeroed.
            out += kLznt1ChunkBytes;
        } else if ((header & kChunkLengthMask) == kChunkLengthMask) {
            // A stored chunk: 4096 bytes as they are.
            const uint32_t take = kLznt1ChunkBytes < size - in ? kLznt1ChunkBytes : size - in;
            std::memcpy(scratch.data() + out, buffer + in, take);
            in += take;
            out += take;
            if (take < kLznt1ChunkBytes) break;
        } else {
            break;   // the end marker, or a header no chunk has
        }
    }
    std::memcpy(buffer, scratch.data(), size);
}

}  // namespace resizer::ntfs
