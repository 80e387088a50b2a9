// MD5 as described in RFC 1321; the byte order of every word is explicit, so
// the digest does not depend on the host.
#include "common/md5.h"

#include <cstring>

#include "common/layout.h"

namespace Common {

namespace {

// n must lie between 1 and 31, because 0 would shift right by 32, which is undefined for a 32-bit
// word. The counts in kShift run from 4 to 23.
inline uint32_t Rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// The words of a block and of the digest are little-endian.
inline uint32_t LoadLe32(const uint8_t* p) {
    Layout::Le32 word;
    // Copying instead of casting lets p have any alignment, which Update needs when it hands
    // caller data straight to Compress.
    std::memcpy(&word, p, sizeof word);
    return word;
}

inline void StoreLe32(uint8_t* p, uint32_t v) {
    const Layout::Le32 word = Layout::Le32::From(v);
    std::memcpy(p, &word, sizeof word);
}

// Sine-derived constants T[1..64] of the RFC.
const uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// One row per round, one column per step modulo 4: step 17 rotates by kShift[1][1], which is 9.
const unsigned kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void Compress(uint32_t state[4], const uint8_t* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLe32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (unsigned i = 0; i < 64; ++i) {
        const unsigned round = i / 16;
        uint32_t f;
        unsigned k;
        // k picks the message word, and each round visits all 16 in a different order. In step 17,
        // k is (5 * 17 + 1) & 15 = 86 & 15 = 6.
        switch (round) {
        case 0: f = (b & c) | (~b & d); k = i; break;
        case 1: f = (b & d) | (c & ~d); k = (5 * i + 1) & 15; break;
        case 2: f = b ^ c ^ d; k = (3 * i + 5) & 15; break;
        default: f = c ^ (b | ~d); k = (7 * i) & 15; break;
        }
        // The words move along one place per step. d, c and b must be assigned in this order, so
        // that each old value is copied before it is overwritten.
        const uint32_t t = d;
        d = c;
        c = b;
        b = b + Rotl(a + f + kT[i] + x[k], kShift[round][i & 3]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void Md5::Init() {
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
    countLow = 0;
    countHigh = 0;
    std::memset(block, 0, sizeof block);
}

void Md5::Update(const void* data, size_t count) {
    const uint8_t* in = static_cast<const uint8_t*>(data);
    // Bytes pending in block, 0 to 63. This has to be read before countLow is raised below.
    size_t used = countLow & 63;

    // 64-bit byte count kept in two halves; carry into the high one.
    const uint64_t total = (uint64_t(countHigh) << 32 | countLow) + uint64_t(count);
    countLow = uint32_t(total);
    countHigh = uint32_t(total >> 32);

    // Fill up the pending block first. With 60 bytes pending and 10 arriving, 4 complete the block
    // and the other 6 end up at the start of block.
    if (used != 0) {
        const size_t take = count < 64 - used ? count : 64 - used;
        std::memcpy(block + used, in, take);
        used += take;
        in += take;
        count -= take;
        if (used < 64) return;
        Compress(state, block);
    }
    // Whole blocks straight from the input.
    for (; count >= 64; in += 64, count -= 64) Compress(state, in);
    if (count) std::memcpy(block, in, count);
}

void Md5::Final(uint8_t digest[16]) {
    // The length is fixed before padding starts; the padding is written into block directly, so it
    // never enters the count.
    const uint64_t bits = (uint64_t(countHigh) << 32 | countLow) << 3;
    size_t used = countLow & 63;
    block[used++] = 0x80;
    // The length field needs bytes 56 to 63. A message of 55 bytes leaves used at 56 and still
    // fits one block; with 56 bytes used becomes 57, so this block is zero-filled and compressed,
    // and the length goes into another one.
    if (used > 56) {
        std::memset(block + used, 0, 64 - used);
        Compress(state, block);
        used = 0;
    }
    std::memset(block + used, 0, 56 - used);
    for (int i = 0; i < 8; ++i) block[56 + i] = uint8_t(bits >> (8 * i));
    Compress(state, block);
    for (int i = 0; i < 4; ++i) StoreLe32(digest + 4 * i, state[i]);
    std::memset(this, 0, sizeof *this);
}

// Splitting each unit by shifts gives the same bytes on every host: u'A' is fed as 0x41, 0x00. A
// length of 0 yields the hash of the empty message and never reads name.
uint32_t Md5NameHash(const char16_t* name, size_t length) {
    Md5 md5;
    uint8_t unit[2];
    for (size_t i = 0; i < length; ++i) {
        unit[0] = uint8_t(name[i]);
        unit[1] = uint8_t(name[i] >> 8);
        md5.Update(unit, 2);
    }
    uint8_t digest[16];
    md5.Final(digest);
    return LoadLe32(digest) ^ LoadLe32(digest + 4) ^ LoadLe32(digest + 8) ^ LoadLe32(digest + 12);
}

}  // namespace Common
