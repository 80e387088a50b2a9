// The resizers' shared bit and number structures: the block bitmap and its
// bit-range routines, a bitmap with a prefix-count index, the bit-packed
// number array of remap tables, aligned sector buffers and growable byte
// buffers.  Misuse raises resizer::Error 0x70001.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace resizer {

constexpr uint32_t kNone32 = 0xFFFFFFFFu;
constexpr uint64_t kNone64 = ~uint64_t(0);

// ---- bit-range routines over a byte array (bit i is bit i % 8 of byte i / 8) ----

uint32_t CountBits(const uint8_t* data, uint32_t from, uint32_t to);
// The n-th (from 0) set bit in [from, to), or kNone32.
uint32_t FindNthSetBit(const uint8_t* data, uint32_t from, uint32_t to, uint32_t n);
// The n-th clear bit at or after `from`, bits at and beyond `to` counting
// as clear (the answer may lie beyond `to`); kNone32 past 32 bits.
uint32_t FindNthClearBit(const uint8_t* data, uint32_t from, uint32_t to, uint32_t n);
void ClearBits(uint8_t* data, uint32_t from, uint32_t to);
void SetBits(uint8_t* data, uint32_t from, uint32_t to);

// ---- 64-bit words of bitmap bytes (bit i of a word is bit i % 8 of its byte i / 8) ----

// These three are inline: the planners call them once per 64 blocks of a
// volume.
inline uint64_t LoadBits64(const uint8_t* data) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint64_t word;
    std::memcpy(&word, data, 8);
    return word;
#else
    uint64_t word = 0;
    for (int i = 7; i >= 0; --i) word = word << 8 | data[i];
    return word;
#endif
}
void StoreBits64(uint8_t* data, uint64_t word);
// A positive power of two.
inline bool IsPowerOfTwo(uint32_t v) { return v && !(v & (v - 1)); }

inline uint32_t PopCount64(uint64_t word) {
    word -= (word >> 1) & 0x5555555555555555ull;
    word = (word & 0x3333333333333333ull) + ((word >> 2) & 0x3333333333333333ull);
    word = (word + (word >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return uint32_t((word * 0x0101010101010101ull) >> 56);
}
// The position of the n-th (from 0) set bit of a word; n below its count.
uint32_t NthSetBit64(uint64_t word, uint32_t n);
// Bits [from, from + 64) of an array of `bits` bits as a word, bits outside
// [0, bits) clear; reads no byte at or beyond (bits + 7) / 8.
uint64_t BitsAt64Edge(const uint8_t* data, uint32_t bits, int64_t from);
inline uint64_t BitsAt64(const uint8_t* data, uint32_t bits, int64_t from) {
    // Nine whole bytes from the word's first one on: the common case.
    if (from >= 0 && uint64_t(from) + 72 <= bits) {
        const uint64_t byte = uint64_t(from) >> 3;
        const unsigned shift = unsigned(from & 7);
        uint64_t word = LoadBits64(data + byte) >> shift;
        if (shift) word |= uint64_t(data[byte + 8]) << (64 - shift);
        return word;
    }
    return BitsAt64Edge(data, bits, from);
}

// Asks the system to map the whole pages of [data, data + bytes) for
// writing in one request, ahead of a write that touches all of them: one
// page fault per page costs more (in a virtual machine many times more).
// Only worth it for a buffer of several pages; a hint (a system without
// the request, or one that refuses it, faults the pages in as written).
void PrefaultForWrite(void* data, size_t bytes);

// Room for `count` elements in `v`, its pages mapped as PrefaultForWrite
// does, ahead of filling it.
template <typename T>
void ReserveMapped(std::vector<T>& v, size_t count) {
    v.reserve(count);
    PrefaultForWrite(v.data(), v.capacity() * sizeof(T));
}

// A bitmap of `bits` bits over whole 32-bit words; bits beyond the count
// inside the last word stay clear.  Owns its bytes; moved or swapped, copied
// only through Assign.
class Bitmap {
public:
    Bitmap() = default;
    Bitmap(Bitmap&& other) noexcept { Swap(other); }
    Bitmap& operator=(Bitmap&& other) noexcept {
        Bitmap tmp(std::move(other));
        Swap(tmp);
        return *this;
    }
    Bitmap(const Bitmap&) = delete;
    Bitmap& operator=(const Bitmap&) = delete;

    uint32_t Bits() const { return bits_; }
    uint8_t* Data() { return data_.get(); }
    const uint8_t* Data() const { return data_.get(); }
    // Bytes of the word-rounded storage for the bit count.
    static size_t WordBytes(uint32_t bits) { return (size_t(bits) + 31) / 32 * 4; }

    // Reallocates max(word bytes, minimumBytes), clears them, sets the count.
    void Resize(uint32_t bits, size_t minimumBytes = 0);
    // Resize without touching the bytes: cleared pages the system maps only
    // once they are written, for a large bitmap many of whose pages stay
    // clear (a bit per cluster of a volume read from disk, the clear parts
    // never written).
    void ResizeUntouched(uint32_t bits);
    void Assign(const Bitmap& other);
    // Frees, count 0, allocates `bytes` (none for 0).
    void Allocate(size_t bytes);
    // Inline: the chain tables set a bit per cluster.
    void Set(uint32_t i, bool value) {
        if (i >= bits_) FailSet();
        if (value) data_[i >> 3] |= uint8_t(1u << (i & 7));
        else data_[i >> 3] &= uint8_t(~(1u << (i & 7)));
    }
    void SetRange(uint32_t from, uint32_t to, bool value);
    void Shrink(uint32_t n);
    // Bit i; i at or beyond the count raises "invalid bitmap index".
    bool Get(uint32_t i) const;
    // Bit i, false at or beyond the count.
    bool Test(uint32_t i) const { return i < bits_ && (data_[i >> 3] >> (i & 7)) & 1; }
    // Bits [from, from + 64) as a word; those outside [0, Bits()) clear.
    uint64_t Bits64(int64_t from) const { return BitsAt64(data_.get(), bits_, from); }
    // Sets the bits [at, at + 64) that are set in `word`; a set bit at or
    // beyond the count raises "invalid bitmap index".
    void OrBits64(uint32_t at, uint64_t word);
    void Swap(Bitmap& other) noexcept {
        std::swap(bits_, other.bits_);
        std::swap(data_, other.data_);
    }

private:
    // Set's index at or beyond the count: "invalid bitmap index".
    [[noreturn]] static void FailSet();
    struct FreeBytes {
        void operator()(uint8_t* bytes) const { std::free(bytes); }
    };
    uint32_t bits_ = 0;
    std::unique_ptr<uint8_t[], FreeBytes> data_;
};

// u + t: the set bits u plus the set bits at positions >= u.
uint32_t CountUsedAndTail(const Bitmap& bitmap);

// A bitmap seen from a base number: n stands for bit n - base.
struct OffsetBitmap {
    const Bitmap* bitmap = nullptr;
    uint32_t base = 0;
    bool Test(uint32_t n) const { return bitmap && bitmap->Test(n - base); }
};

// A prefix-count index over a bitmap (not owned), one count per 128 bits;
// a group whose bits are all set adds exactly 128 (also the shorter last
// group), so a step of 128 marks a full group.
class CountedBitmap {
public:
    CountedBitmap() = default;
    explicit CountedBitmap(const Bitmap* bitmap) { Build(bitmap); }
    void Build(const Bitmap* bitmap);

    uint32_t Count(uint32_t from, uint32_t to) const;
    uint32_t CountRange(uint32_t from, uint32_t to) const;
    // The n-th set bit in [from, min(to, bits)), or kNone32.
    uint32_t FindNth(uint32_t from, uint32_t to, uint32_t n) const;
    // The n-th clear bit at or after `from`, bits beyond the bitmap clear.
    uint32_t FindNthClear(uint32_t from, uint32_t n) const;
    const std::vector<uint32_t>& Prefix() const { return prefix_; }

private:
    uint32_t GroupCount(uint32_t g) const { return prefix_[g + 1] - prefix_[g]; }
    const Bitmap* bitmap_ = nullptr;
    std::vector<uint32_t> prefix_;
};

// n unsigned entries packed in the bit width of a maximum value.
class NumberArray {
public:
    NumberArray() = default;
    NumberArray(NumberArray&& other) noexcept { Swap(other); }
    NumberArray& operator=(NumberArray&& other) noexcept {
        NumberArray tmp(std::move(other));
        Swap(tmp);
        return *this;
    }
    NumberArray(const NumberArray&) = delete;
    NumberArray& operator=(const NumberArray&) = delete;

    static uint64_t ByteSize(uint32_t n, uint32_t maximum);
    void Init(uint32_t n, uint32_t maximum);
    void Clear();
    // Inline: the planners read an entry per block of a volume.
    uint32_t Get(uint32_t i) const {
        if (i >= count_) FailGet();
        if (width_ == 0) return 0;
        const uint64_t bit = uint64_t(i) * width_;
        const size_t word = size_t(bit / 32);
        const uint64_t pair = (uint64_t(storage_[word + 1]) << 32) | storage_[word];
        return uint32_t(pair >> (bit % 32)) & mask_;
    }
    // Inline as Get: the FAT chain tables set an entry per cluster.
    void Set(uint32_t i, uint32_t value) {
        if (i >= count_ || value > maximum_) FailSet(i, value);
        if (width_ == 0) return;
        const uint64_t bit = uint64_t(i) * width_;
        const size_t word = size_t(bit / 32);
        const uint32_t shift = uint32_t(bit % 32);
        uint64_t pair = (uint64_t(storage_[word + 1]) << 32) | storage_[word];
        const uint64_t mask = uint64_t(mask_) << shift;
        pair = (pair & ~mask) | (uint64_t(value) << shift);
        storage_[word] = uint32_t(pair);
        storage_[word + 1] = uint32_t(pair >> 32);
    }
    // Set(i, value) for every i in [from, to): each word written once.
    void Fill(uint32_t from, uint32_t to, uint32_t value);
    void Shrink(uint32_t n);
    void Swap(NumberArray& other) noexcept;

    uint32_t Count() const { return count_; }
    uint32_t Width() const { return width_; }
    uint32_t Mask() const { return mask_; }
    uint32_t Maximum() const { return maximum_; }

private:
    // An index at or past the count: "attempt to get element from empty
    // array" or "invalid array index to get".
    [[noreturn]] void FailGet() const;
    // An index at or past the count or a value above the maximum: "attempt
    // to set element in empty array", "invalid array index to set" or
    // "invalid array value to set".
    [[noreturn]] void FailSet(uint32_t i, uint32_t value) const;

    uint32_t count_ = 0;
    uint32_t width_ = 0;
    uint32_t mask_ = 0;
    uint32_t maximum_ = 0;
    std::unique_ptr<uint32_t[]> storage_;
};

// An owned allocation with an aligned start.
class SectorBuffer {
public:
    SectorBuffer() = default;
    SectorBuffer(size_t size, size_t alignment, bool zeroed = true) { Allocate(size, alignment, zeroed); }
    SectorBuffer(SectorBuffer&& other) noexcept { Swap(other); }
    SectorBuffer& operator=(SectorBuffer&& other) noexcept {
        SectorBuffer tmp(std::move(other));
        Swap(tmp);
        return *this;
    }
    SectorBuffer(const SectorBuffer&) = delete;
    SectorBuffer& operator=(const SectorBuffer&) = delete;

    // The start is a multiple of `alignment` (any value above 0).  Unless
    // `zeroed`, the bytes are left as the allocator hands them out (for a
    // buffer every byte of which is read into before it is used).
    void Allocate(size_t size, size_t alignment, bool zeroed = true);
    void Reset(size_t size, size_t alignment);
    uint8_t* Data() { return aligned_; }
    const uint8_t* Data() const { return aligned_; }
    size_t Size() const { return size_; }
    void Swap(SectorBuffer& other) noexcept {
        std::swap(raw_, other.raw_);
        std::swap(aligned_, other.aligned_);
        std::swap(size_, other.size_);
    }

private:
    std::unique_ptr<uint8_t[]> raw_;
    uint8_t* aligned_ = nullptr;
    size_t size_ = 0;
};

// A growable byte array; the owner keeps track of the used size.
class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(ByteBuffer&& other) noexcept { Swap(other); }
    ByteBuffer& operator=(ByteBuffer&& other) noexcept {
        ByteBuffer tmp(std::move(other));
        Swap(tmp);
        return *this;
    }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // Grows to max(needed, 2 * used) when the capacity is below `needed`,
    // keeping the first `used` bytes.
    void Reserve(size_t used, size_t needed);
    uint8_t* Data() { return data_.get(); }
    const uint8_t* Data() const { return data_.get(); }
    size_t Capacity() const { return capacity_; }
    void Swap(ByteBuffer& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(capacity_, other.capacity_);
    }

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t capacity_ = 0;
};

}  // namespace resizer
