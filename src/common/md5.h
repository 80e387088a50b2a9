// MD5 message digest (RFC 1321).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Common {

// Digest state, in this order: the four chaining words, the message length in
// bytes as two 32-bit halves (low first) and the pending partial block.
struct Md5 {
    uint32_t state[4];
    uint32_t countLow;
    uint32_t countHigh;
    uint8_t block[64];

    Md5() { Init(); }

    void Init();
    void Update(const void* data, size_t count);
    // Writes the 16-byte digest (each chaining word little-endian) and clears
    // the whole object; call Init before using it again.
    void Final(uint8_t digest[16]);
};

// The 32-bit key of a name: MD5 over its UTF-16 units (two bytes each, low
// byte first, no terminator), the four digest words combined with XOR.
uint32_t Md5NameHash(const char16_t* name, size_t length);

}  // namespace Common
