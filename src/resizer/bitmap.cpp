// Bit array and bit helpers.
#define WZT_SOURCE_ID 0x00F60101

#include "resizer/resizer.h"

namespace resizer {

namespace {

bool BitAt(const uint8_t* bytes, uint32_t bit) { return (bytes[bit / 8] >> (bit % 8)) & 1; }

}  // namespace

// Old contents are dropped and all bits start clear. The sum is done in 64 bits so that sizes near
// 2^32 do not wrap; 10 bits take 2 bytes.
void Bitmap::Resize(uint32_t bits) {
    bits_ = bits;
    bytes_.assign((uint64_t(bits) + 7) / 8, 0);
}

// Raises on an index past the end, whereas Test answers false for one.
void Bitmap::Set(uint32_t bit, bool value) {
    if (bit >= bits_) throw Common::Error(WZT_SITE(1), Common::kErrorCorrupted);
    if (value) bytes_[bit / 8] = uint8_t(bytes_[bit / 8] | (1u << (bit % 8)));
    else bytes_[bit / 8] = uint8_t(bytes_[bit / 8] & ~(1u << (bit % 8)));
}

bool Bitmap::Test(uint32_t bit) const { return bit < bits_ && BitAt(bytes_.data(), bit); }

// The limit is cut to the bitmap's size because FindNthSetBit itself knows no array length; -1
// means no set bit was found.
int64_t Bitmap::FindSet(uint32_t start, uint32_t limit) const {
    return FindNthSetBit(bytes_.data(), start, limit < bits_ ? limit : bits_, 0);
}

uint32_t CountBits(const uint8_t* bytes, uint32_t first, uint32_t end) {
    uint32_t count = 0;
    for (uint32_t bit = first; bit < end; ++bit) count += BitAt(bytes, bit) ? 1 : 0;
    return count;
}

void ClearBits(uint8_t* bytes, uint32_t first, uint32_t end) {
    for (uint32_t bit = first; bit < end; ++bit) bytes[bit / 8] = uint8_t(bytes[bit / 8] & ~(1u << (bit % 8)));
}

// A search without result gives end here but -1 in FindNthSetBit. n counts from 0, so n = 0 asks
// for the first match.
uint32_t FindNthClearBit(const uint8_t* bytes, uint32_t first, uint32_t end, uint32_t n) {
    uint32_t bit = first;
    for (; bit < end; ++bit) {
        if (!BitAt(bytes, bit)) {
            if (n == 0) return bit;
            --n;
        }
    }
    return end;
}

int64_t FindNthSetBit(const uint8_t* bytes, uint32_t first, uint32_t limit, uint32_t n) {
    for (uint32_t bit = first; bit < limit; ++bit) {
        if (BitAt(bytes, bit)) {
            if (n == 0) return bit;
            --n;
        }
    }
    return -1;
}

}  // namespace resizer
