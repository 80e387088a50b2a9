// Counts, finds, sets and clears bits in byte arrays, and builds bitmaps, a counted index, packed
// number arrays and buffers on top. Bits are numbered from the lowest bit of the first byte, so
// bit 10 is bit 2 of byte 1. The range routines take half-open ranges and leave the bounds to
// their callers. CountedBitmap answers from sums over 128-bit groups where it can and reads bits
// only elsewhere; the sums are a snapshot, so Build has to run again after the bitmap changes.
#define WZT_SOURCE_ID 0x00F70102
#include "resizer/bits.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "resizer/error.h"

namespace resizer {

namespace {

// Set bits for each byte value, worked out at compile time and used for the bytes left over after
// the 64-bit words. For example, count[0x0B] is 3.
struct PopTable {
    uint8_t count[256];
    constexpr PopTable() : count() {
        for (int i = 0; i < 256; ++i) {
            int c = 0;
            for (int v = i; v; v >>= 1) c += v & 1;
            count[i] = uint8_t(c);
        }
    }
};
constexpr PopTable kPop;

inline bool BitAt(const uint8_t* data, uint32_t i) { return (data[i >> 3] >> (i & 7)) & 1; }

// The n-th set bit of a byte (n below its population).
inline uint32_t NthInByte(uint8_t byte, uint32_t n) {
    for (uint32_t b = 0; b < 8; ++b) {
        if ((byte >> b) & 1) {
            if (n == 0) return b;
            --n;
        }
    }
    return 8;
}

}  // namespace

void StoreBits64(uint8_t* data, uint64_t word) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(data, &word, 8);
#else
    for (int i = 0; i < 8; ++i) data[i] = uint8_t(word >> 8 * i);
#endif
}

// n must be below the number of set bits. The word is halved until one byte is left, passing over
// a low half that holds too few bits. For 0x10100 and n = 1, the low 32 bits hold both bits but
// the low 16 only one, so n becomes 0 and base 16; the remaining byte is 1 and the answer 16.
uint32_t NthSetBit64(uint64_t word, uint32_t n) {
    uint32_t base = 0;
    for (uint32_t half = 32; half >= 8; half /= 2) {
        const uint64_t low = word & ((uint64_t(1) << half) - 1);
        const uint32_t c = PopCount64(low);
        if (n >= c) {
            n -= c;
            word >>= half;
            base += half;
        } else {
            word = low;
        }
    }
    return base + NthInByte(uint8_t(word), n);
}

// Bit k of the result is bit from + k of the array, and positions outside 0 to bits - 1 read as
// zero. The early return for from <= -64 also keeps the shift on the next line below 64. With bits
// = 100 and from = 90, two bytes remain; they are shifted by 2 and masked to 10 valid bits.
uint64_t BitsAt64Edge(const uint8_t* data, uint32_t bits, int64_t from) {
    if (from >= int64_t(bits) || from <= -64) return 0;
    if (from < 0) return BitsAt64Edge(data, bits, 0) << unsigned(-from);
    const uint64_t byte = uint64_t(from) >> 3;
    const unsigned shift = unsigned(from & 7);
    const uint64_t bytes = (uint64_t(bits) + 7) / 8 - byte;   // readable bytes from `byte` on
    uint64_t word;
    if (bytes >= 8) {
        word = LoadBits64(data + byte) >> shift;
        // The ninth byte fills the top bits the shift emptied. It is read only if it exists, and a
        // zero shift is left out because shifting by 64 is undefined.
        if (shift && bytes > 8) word |= uint64_t(data[byte + 8]) << (64 - shift);
    } else {
        word = 0;
        for (uint64_t i = bytes; i-- > 0;) word = word << 8 | data[byte + i];
        word >>= shift;
    }
    const uint64_t valid = uint64_t(bits) - uint64_t(from);
    if (valid < 64) word &= (uint64_t(1) << valid) - 1;
    return word;
}

// The routines below run bit by bit up to a byte boundary, then a 64-bit
// word at a time, then byte by byte and bit by bit again: they read no
// byte outside [from / 8, (to - 1) / 8].
uint32_t CountBits(const uint8_t* data, uint32_t from, uint32_t to) {
    if (from >= to) return 0;
    uint32_t count = 0;
    while (from < to && (from & 7)) count += BitAt(data, from++);
    while (to - from >= 64) {
        count += PopCount64(LoadBits64(data + (from >> 3)));
        from += 64;
    }
    while (to - from >= 8) {
        count += kPop.count[data[from >> 3]];
        from += 8;
    }
    while (from < to) count += BitAt(data, from++);
    return count;
}

// n is reduced by the set bits of each stretch passed, so the first word or byte holding more than
// n of them contains the answer. kNone32 means the range holds too few.
uint32_t FindNthSetBit(const uint8_t* data, uint32_t from, uint32_t to, uint32_t n) {
    while (from < to && (from & 7)) {
        if (BitAt(data, from)) {
            if (n == 0) return from;
            --n;
        }
        ++from;
    }
    while (from < to && to - from >= 64) {
        const uint64_t word = LoadBits64(data + (from >> 3));
        const uint32_t c = PopCount64(word);
        if (n < c) return from + NthSetBit64(word, n);
        n -= c;
        from += 64;
    }
    while (to - from >= 8 && from < to) {
        uint8_t byte = data[from >> 3];
        uint32_t c = kPop.count[byte];
        if (n < c) return from + NthInByte(byte, n);
        n -= c;
        from += 8;
    }
    while (from < to) {
        if (BitAt(data, from)) {
            if (n == 0) return from;
            --n;
        }
        ++from;
    }
    return kNone32;
}

// A search that runs out goes on as if the bits past the range were clear: with bits 0 to 9 set,
// to = 10 and n = 3, the answer is 13. CountedBitmap::FindNthClear relies on this at the end of
// its bitmap. Positions are 64-bit so that pos + 64 cannot wrap.
uint32_t FindNthClearBit(const uint8_t* data, uint32_t from, uint32_t to, uint32_t n) {
    uint64_t pos = from;
    while (pos < to && (pos & 7)) {
        if (!BitAt(data, uint32_t(pos))) {
            if (n == 0) return uint32_t(pos);
            --n;
        }
        ++pos;
    }
    while (pos + 64 <= to) {
        const uint64_t word = ~LoadBits64(data + (pos >> 3));
        const uint32_t c = PopCount64(word);
        if (n < c) return uint32_t(pos + NthSetBit64(word, n));
        n -= c;
        pos += 64;
    }
    while (pos + 8 <= to) {
        uint8_t byte = uint8_t(~data[pos >> 3]);
        uint32_t c = kPop.count[byte];
        if (n < c) return uint32_t(pos + NthInByte(byte, n));
        n -= c;
        pos += 8;
    }
    while (pos < to) {
        if (!BitAt(data, uint32_t(pos))) {
            if (n == 0) return uint32_t(pos);
            --n;
        }
        ++pos;
    }
    uint64_t answer = pos + n;
    return answer >= kNone32 ? kNone32 : uint32_t(answer);
}

void ClearBits(uint8_t* data, uint32_t from, uint32_t to) {
    while (from < to && (from & 7)) {
        data[from >> 3] &= uint8_t(~(1u << (from & 7)));
        ++from;
    }
    // The order of the bounds is tested as well, because to - from wraps to a huge length when
    // from is past to.
    if (to - from >= 8 && from < to) {
        uint32_t bytes = (to - from) / 8;
        std::memset(data + (from >> 3), 0, bytes);
        from += bytes * 8;
    }
    while (from < to) {
        data[from >> 3] &= uint8_t(~(1u << (from & 7)));
        ++from;
    }
}

void SetBits(uint8_t* data, uint32_t from, uint32_t to) {
    while (from < to && (from & 7)) {
        data[from >> 3] |= uint8_t(1u << (from & 7));
        ++from;
    }
    if (to - from >= 8 && from < to) {
        uint32_t bytes = (to - from) / 8;
        std::memset(data + (from >> 3), 0xFF, bytes);
        from += bytes * 8;
    }
    while (from < to) {
        data[from >> 3] |= uint8_t(1u << (from & 7));
        ++from;
    }
}

// ---- Bitmap ----------------------------------------------------------------------

void PrefaultForWrite(void* data, size_t bytes) {
#if defined(__linux__)
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23;
#endif
    // Below four pages the request costs about what the faults would.
    static const uintptr_t page = [] {
        const long size = sysconf(_SC_PAGESIZE);
        return size > 0 ? uintptr_t(size) : uintptr_t(4096);
    }();
    if (!data || bytes < 4 * page) return;
    // Only whole pages inside the block are requested, so the start is rounded up and the end
    // down. With 4096-byte pages, 0x5000 bytes at 0x1010 give the range 0x2000 to 0x6000.
    const uintptr_t from = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
    // The result is ignored because this only saves time: if the kernel refuses, the pages are
    // mapped on first touch as usual.
    if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)bytes;
#endif
}

namespace {

// `bytes` cleared bytes (an empty array for 0), their pages mapped in one
// request.
std::unique_ptr<uint8_t[]> ClearedBytes(size_t bytes) {
    std::unique_ptr<uint8_t[]> fresh(new uint8_t[bytes]);
    PrefaultForWrite(fresh.get(), bytes);
    if (bytes) std::memset(fresh.get(), 0, bytes);
    return fresh;
}

// A bitmap's bytes (freed with free(): a bitmap also takes untouched
// cleared pages from calloc); with `cleared` zeros, their pages mapped in one
// request.  Out of memory raises std::bad_alloc, as new does.
uint8_t* BitmapBytes(size_t bytes, bool cleared) {
    uint8_t* fresh = static_cast<uint8_t*>(std::malloc(bytes));
    // malloc may return null for zero bytes, which would raise here, so the callers ask only for
    // nonzero sizes.
    if (!fresh) throw std::bad_alloc();
    PrefaultForWrite(fresh, bytes);
    if (cleared) std::memset(fresh, 0, bytes);
    return fresh;
}

}  // namespace

// The old bits are not kept. The new block is obtained before the old one is freed, so a failed
// allocation leaves the bitmap as it was.
void Bitmap::Resize(uint32_t bits, size_t minimumBytes) {
    const size_t bytes = std::max(WordBytes(bits), minimumBytes);
    data_.reset(bytes ? BitmapBytes(bytes, true) : nullptr);
    bits_ = bits;
}

void Bitmap::ResizeUntouched(uint32_t bits) {
    const size_t bytes = WordBytes(bits);
    data_.reset();
    if (bytes) {
        uint8_t* fresh = static_cast<uint8_t*>(std::calloc(bytes, 1));
        if (!fresh) throw std::bad_alloc();
        data_.reset(fresh);
    }
    bits_ = bits;
}

void Bitmap::Assign(const Bitmap& other) {
    if (&other == this) return;
    size_t bytes = WordBytes(other.bits_);
    uint8_t* fresh = bytes ? BitmapBytes(bytes, false) : nullptr;
    if (bytes) std::memcpy(fresh, other.data_.get(), bytes);
    data_.reset(fresh);
    bits_ = other.bits_;
}

void Bitmap::Allocate(size_t bytes) {
    data_.reset();
    bits_ = 0;
    if (bytes) data_.reset(BitmapBytes(bytes, true));
}

void Bitmap::FailSet() { RESIZER_INTERNAL(1, "invalid bitmap index"); }

// Only the set bits of the word have to lie inside the bitmap. With at = 60 and word = 0x30, last
// is 65; byte is 7, shift is 4 and low is 0x300, which sets bits 64 and 65. A zero word returns
// first because __builtin_clzll is undefined for 0.
void Bitmap::OrBits64(uint32_t at, uint64_t word) {
    if (!word) return;
    const uint64_t last = at + uint64_t(63 - __builtin_clzll(word));
    if (last >= bits_) RESIZER_INTERNAL(5, "invalid bitmap index");
    const size_t byte = at >> 3, bytes = WordBytes(bits_);
    const unsigned shift = at & 7;
    const uint64_t low = word << shift, high = shift ? word >> (64 - shift) : 0;
    if (byte + 8 <= bytes) {
        StoreBits64(data_.get() + byte, LoadBits64(data_.get() + byte) | low);
    } else {
        for (size_t i = 0; byte + i < bytes; ++i) data_[byte + i] |= uint8_t(low >> 8 * i);
    }
    // A nonzero high part means that last lies in byte + 8, so the check against bits_ has already
    // shown that this byte exists.
    if (high) data_[byte + 8] |= uint8_t(high);
}

bool Bitmap::Get(uint32_t i) const {
    if (i >= bits_) RESIZER_INTERNAL(2, "invalid bitmap index");
    return BitAt(data_.get(), i);
}

void Bitmap::SetRange(uint32_t from, uint32_t to, bool value) {
    if (from >= to) return;
    if (to > bits_) RESIZER_INTERNAL(3, "invalid bitmap index");
    if (value) SetBits(data_.get(), from, to);
    else ClearBits(data_.get(), from, to);
}

void Bitmap::Shrink(uint32_t n) {
    if (n > bits_) RESIZER_INTERNAL(4, "Bitmap::Shrink only shrinks");
    // Clears from n to the end of its 32-bit word, but not past the old size: shrinking 100 bits
    // to 40 clears bits 40 to 63. Later words keep their contents.
    uint32_t end = uint32_t(std::min<uint64_t>((uint64_t(n) + 31) / 32 * 32, bits_));
    if (n < end) ClearBits(data_.get(), n, end);
    bits_ = n;
}

// Adds to the number of set bits those at or past position used. With bits 0, 1 and 5 set, used is
// 3 and bit 5 counts again, giving 4; a bitmap filled from the front gives just used.
uint32_t CountUsedAndTail(const Bitmap& bitmap) {
    uint32_t used = CountBits(bitmap.Data(), 0, bitmap.Bits());
    return used + CountBits(bitmap.Data(), used, bitmap.Bits());
}

// ---- CountedBitmap ----------------------------------------------------------------

void CountedBitmap::Build(const Bitmap* bitmap) {
    // Only the pointer is kept, so the bitmap must outlive this index.
    bitmap_ = bitmap;
    uint32_t bits = bitmap->Bits();
    prefix_.assign(size_t(bits / 128) + 2, 0);
    uint32_t total = 0;
    uint32_t g = 0;
    for (uint64_t start = 0; start < bits; start += 128, ++g) {
        uint32_t end = uint32_t(std::min<uint64_t>(start + 128, bits));
        uint32_t c = CountBits(bitmap->Data(), uint32_t(start), end);
        // A full last group counts as 128 even when it is short, so one comparison recognises full
        // groups: 300 set bits give the sums 0, 128, 256 and 384. The last sum can therefore
        // exceed the true total.
        total += c == end - start ? 128 : c;
        prefix_[g + 1] = total;
    }
    for (size_t k = g + 1; k < prefix_.size(); ++k) prefix_[k] = total;
}

uint32_t CountedBitmap::CountRange(uint32_t from, uint32_t to) const {
    if (from >= to) return 0;
    uint32_t i = from / 128;
    uint32_t k = uint32_t((uint64_t(to) + 127) / 128);
    if (k >= prefix_.size()) k = uint32_t(prefix_.size() - 1);
    uint32_t diff = prefix_[k] - prefix_[i];
    if (diff == 0) return 0;
    if (diff == 128 * (k - i)) return to - from;
    return CountBits(bitmap_->Data(), from, to);
}

// Whole groups come from the sums and the two ends from CountRange: for 100 to 400, the ends are
// 100 to 128 and 384 to 400, and prefix_[3] - prefix_[1] covers the middle. The groups in the
// middle are full-length, so their sums are exact.
uint32_t CountedBitmap::Count(uint32_t from, uint32_t to) const {
    if (!bitmap_) return 0;
    to = std::min(to, bitmap_->Bits());
    if (from >= to) return 0;
    if (to - from < 128) return CountRange(from, to);
    uint32_t first = uint32_t((uint64_t(from) + 127) / 128);
    uint32_t last = to / 128;
    uint32_t count = 0;
    if (from % 128) count += CountRange(from, first * 128);
    if (to % 128) count += CountRange(last * 128, to);
    if (last > first) count += prefix_[last] - prefix_[first];
    return count;
}

uint32_t CountedBitmap::FindNth(uint32_t from, uint32_t to, uint32_t n) const {
    if (!bitmap_) return kNone32;
    to = std::min(to, bitmap_->Bits());
    if (from >= to) return kNone32;
    if (from % 128) {
        uint32_t h = uint32_t(std::min<uint64_t>(to, (uint64_t(from) / 128 + 1) * 128));
        uint32_t g = from / 128;
        if (GroupCount(g) == 128) {
            if (n < h - from) return from + n;
            n -= h - from;
        } else if (GroupCount(g) != 0) {
            uint32_t found = FindNthSetBit(bitmap_->Data(), from, h, n);
            if (found != kNone32) return found;
            n -= CountBits(bitmap_->Data(), from, h);
        }
        if (h >= to) return kNone32;
        from = h;
    }
    uint32_t i0 = from / 128;
    uint32_t i1 = std::min<uint32_t>(to / 128, uint32_t(prefix_.size() - 2));
    if (uint64_t(n) >= uint64_t(prefix_[i1 + 1]) - prefix_[i0]) return kNone32;
    uint64_t target = uint64_t(n) + prefix_[i0];
    uint32_t low = i0, high = i1;
    // Finds the last group whose prefix is not above target. An empty group has the same prefix as
    // the group after it, so taking the last one lands on the group that holds the bit. Rounding
    // mid up lets low = mid make progress.
    while (low < high) {
        uint32_t mid = (low + high + 1) / 2;
        if (target < prefix_[mid]) high = mid - 1;
        else low = mid;
    }
    uint32_t g = low;
    uint32_t rest = uint32_t(target - prefix_[g]);
    uint32_t p = g * 128;
    if (GroupCount(g) == 128) {
        uint64_t answer = uint64_t(p) + rest;
        // The group may reach past to, and a short last group counts as 128, so the computed
        // position still has to be checked.
        return answer < to ? uint32_t(answer) : kNone32;
    }
    return FindNthSetBit(bitmap_->Data(), p, uint32_t(std::min<uint64_t>(to, uint64_t(p) + 128)), rest);
}

uint32_t CountedBitmap::FindNthClear(uint32_t from, uint32_t n) const {
    uint32_t bits = bitmap_ ? bitmap_->Bits() : 0;
    if (from >= bits) {
        uint64_t answer = uint64_t(from) + n;
        return answer >= kNone32 ? kNone32 : uint32_t(answer);
    }
    if (from % 128) {
        uint32_t h = uint32_t(std::min<uint64_t>(bits, (uint64_t(from) / 128 + 1) * 128));
        uint32_t free = (h - from) - CountRange(from, h);
        if (n < free) return FindNthClearBit(bitmap_->Data(), from, h, n);
        n -= free;
        from = h;
        if (from >= bits) {
            uint64_t answer = uint64_t(from) + n;
            return answer >= kNone32 ? kNone32 : uint32_t(answer);
        }
    }
    // Clear positions before group k: 128k - prefix[k] (full groups count 128).
    uint32_t i0 = from / 128;
    uint32_t i1 = uint32_t(prefix_.size() - 2);
    uint64_t target = uint64_t(n) + 128ull * i0 - prefix_[i0];
    uint32_t low = i0, high = i1;
    while (low < high) {
        uint32_t mid = (low + high + 1) / 2;
        if (target < 128ull * mid - prefix_[mid]) high = mid - 1;
        else low = mid;
    }
    uint32_t g = low;
    if (GroupCount(g) == 0) {
        // The group is entirely clear, so the position is 128g plus target - (128g - prefix_[g]),
        // which reduces to this sum.
        uint64_t answer = target + prefix_[g];
        return answer >= kNone32 ? kNone32 : uint32_t(answer);
    }
    return FindNthClearBit(bitmap_->Data(), g * 128, bits, uint32_t(target + prefix_[g] - 128ull * g));
}

// ---- NumberArray --------------------------------------------------------------------

namespace {
uint32_t WidthOf(uint32_t maximum) {
    uint32_t w = 0;
    while (w < 32 && (uint64_t(maximum) >> w)) ++w;
    return w;
}
}  // namespace

// Includes one word beyond the one where the last entry starts, so an entry that crosses a word
// border fits. For n = 10 and maximum = 1000 the width is 10, the last entry starts at bit 90 in
// word 2, and the result is 16 bytes.
uint64_t NumberArray::ByteSize(uint32_t n, uint32_t maximum) {
    if (n == 0 || maximum == 0) return 0;
    uint64_t width = WidthOf(maximum);
    uint64_t bytes = ((width * (uint64_t(n) - 1)) / 8 + 8) & ~uint64_t(3);
    if (bytes > 0xFFFFFFFFull) RESIZER_THROW(10, kErrNoMemory, "Not enough memory");
    return bytes;
}

void NumberArray::Init(uint32_t n, uint32_t maximum) {
    // With a maximum of 0 the entries can only be 0, so the count is kept and no storage is
    // needed.
    if (n == 0 || maximum == 0) {
        Clear();
        count_ = n;
        return;
    }
    uint64_t bytes = ByteSize(n, maximum);
    if (n != count_ || maximum != maximum_ || !storage_) {
        storage_.reset();
        storage_.reset(new uint32_t[size_t(bytes / 4)]);
        width_ = WidthOf(maximum);
        // Built in 64 bits: a width of 32 keeps every bit.
        mask_ = uint32_t((uint64_t(1) << width_) - 1);
        count_ = n;
        maximum_ = maximum;
    }
    std::memset(storage_.get(), 0, size_t(bytes));
}

void NumberArray::Clear() {
    storage_.reset();
    count_ = width_ = mask_ = maximum_ = 0;
}

void NumberArray::FailGet() const {
    if (count_ == 0) RESIZER_INTERNAL(11, "attempt to get element from empty array");
    RESIZER_INTERNAL(12, "invalid array index to get");
}

void NumberArray::FailSet(uint32_t i, uint32_t value) const {
    if (i < count_ && value > maximum_) RESIZER_INTERNAL(15, "invalid array value to set");
    if (count_ == 0) RESIZER_INTERNAL(13, "attempt to set element in empty array");
    RESIZER_INTERNAL(14, "invalid array index to set");
}

void NumberArray::Fill(uint32_t from, uint32_t to, uint32_t value) {
    if (from >= to) return;
    // A value that is too large is reported at from if that index is valid; otherwise the last
    // index is passed, which makes FailSet report the index instead.
    if (to > count_ || value > maximum_) FailSet(value > maximum_ && from < count_ ? from : to - 1, value);
    if (width_ == 0) return;
    // The entries gathered in a register, a word stored as it fills: the
    // bits below the first entry and above the last one as they were.
    const uint64_t first = uint64_t(from) * width_;
    size_t word = size_t(first / 32);
    uint32_t shift = uint32_t(first % 32);
    uint64_t gathered = storage_[word] & ((uint64_t(1) << shift) - 1);
    for (uint32_t i = from; i < to; ++i) {
        // shift is below 32 here and an entry is at most 32 bits wide, so nothing is lost from the
        // 64-bit register. With width 10 and from = 3, shift starts at 30 and reaches 40; one word
        // is stored and 8 bits stay.
        gathered |= uint64_t(value) << shift;
        shift += width_;
        while (shift >= 32) {
            storage_[word++] = uint32_t(gathered);
            gathered >>= 32;
            shift -= 32;
        }
    }
    if (shift) {
        const uint32_t low = uint32_t((uint64_t(1) << shift) - 1);
        storage_[word] = (storage_[word] & ~low) | (uint32_t(gathered) & low);
    }
}

void NumberArray::Shrink(uint32_t n) {
    if (n > count_) RESIZER_INTERNAL(16, "NumberArray::Shrink only shrinks");
    count_ = n;
}

void NumberArray::Swap(NumberArray& other) noexcept {
    std::swap(count_, other.count_);
    std::swap(width_, other.width_);
    std::swap(mask_, other.mask_);
    std::swap(maximum_, other.maximum_);
    std::swap(storage_, other.storage_);
}

// ---- buffers ----------------------------------------------------------------------------

void SectorBuffer::Allocate(size_t size, size_t alignment, bool zeroed) {
    if (alignment == 0) alignment = 1;
    // The extra bytes leave room to move the start up to a multiple of alignment. An address with
    // remainder 100 for 512 moves on by 412, and the outer remainder below turns a full 512 into
    // 0.
    const size_t bytes = size + alignment - 1;
    std::unique_ptr<uint8_t[]> raw = zeroed ? ClearedBytes(bytes) : std::unique_ptr<uint8_t[]>(new uint8_t[bytes]);
    // Sector sizes need not be powers of two: align by remainder.
    uintptr_t address = reinterpret_cast<uintptr_t>(raw.get());
    aligned_ = raw.get() + (alignment - address % alignment) % alignment;
    raw_ = std::move(raw);
    size_ = size;
}

void SectorBuffer::Reset(size_t size, size_t alignment) {
    raw_.reset();
    aligned_ = nullptr;
    size_ = 0;
    if (size) Allocate(size, alignment);
}

void ByteBuffer::Reserve(size_t used, size_t needed) {
    if (capacity_ >= needed) return;
    // Doubling the used size spares a copy on each small growth: used = 100 and needed = 120 give
    // 200. Bytes past the copied part are zero.
    size_t size = std::max(needed, 2 * used);
    std::unique_ptr<uint8_t[]> fresh = ClearedBytes(size);
    if (used && data_) std::memcpy(fresh.get(), data_.get(), std::min(used, capacity_));
    data_ = std::move(fresh);
    capacity_ = size;
}

}  // namespace resizer
