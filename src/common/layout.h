// On-disk record layout toolkit.
//
// Every on-disk or in-file record is declared once as a struct of the field
// types below: they hold the bytes exactly as stored (little- or big-endian),
// are trivially copyable, have alignment 1 and convert to and from host
// values, so a record can be copied out of any buffer position without
// alignment or endianness concerns.  Declare each record with a static_assert
// on its size and on the offsets that matter:
//
//     struct MbrEntry {
//         uint8_t status;
//         uint8_t chsFirst[3];
//         uint8_t type;
//         uint8_t chsLast[3];
//         Common::Layout::Le32 firstLba;
//         Common::Layout::Le32 sectorCount;
//     };
//     static_assert(sizeof(MbrEntry) == 16);
//     static_assert(offsetof(MbrEntry, firstLba) == 8);
//
// Buffers are read through ByteView: every record, slice, integer or string
// read is checked against the buffer's end (offset + length without
// overflow) and fails cleanly instead of reading past it.  Offsets and
// lengths taken from the data itself go through the same checks.  Parsers
// take a ByteView and do no I/O; writers fill a MutableByteView.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

namespace Common::Layout {

// A stored integer of N bytes in the given byte order.
template <typename T, bool BigEndian>
struct EndianInt {
    static_assert(std::is_integral_v<T> && std::is_unsigned_v<T>, "stored fields are unsigned");
    uint8_t bytes[sizeof(T)];

    constexpr T Get() const noexcept {
        T value = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            const size_t index = BigEndian ? i : sizeof(T) - 1 - i;
            value = T((value << 8) | bytes[index]);
        }
        return value;
    }
    constexpr void Set(T value) noexcept {
        for (size_t i = 0; i < sizeof(T); ++i) {
            const size_t index = BigEndian ? sizeof(T) - 1 - i : i;
            bytes[index] = uint8_t(value & 0xFF);
            value = T(value >> 4 >> 4);   // two steps: no shift by the full width for 8-bit T
        }
    }
    constexpr operator T() const noexcept { return Get(); }
    constexpr EndianInt& operator=(T value) noexcept { Set(value); return *this; }
    static constexpr EndianInt From(T value) noexcept { EndianInt field{}; field.Set(value); return field; }
};

using Le16 = EndianInt<uint16_t, false>;
using Le32 = EndianInt<uint32_t, false>;
using Le64 = EndianInt<uint64_t, false>;
using Be16 = EndianInt<uint16_t, true>;
using Be32 = EndianInt<uint32_t, true>;
using Be64 = EndianInt<uint64_t, true>;

static_assert(sizeof(Le16) == 2 && alignof(Le16) == 1 && std::is_trivially_copyable_v<Le16>);
static_assert(sizeof(Le32) == 4 && alignof(Le32) == 1 && std::is_trivially_copyable_v<Le32>);
static_assert(sizeof(Le64) == 8 && alignof(Le64) == 1 && std::is_trivially_copyable_v<Le64>);
static_assert(sizeof(Be64) == 8 && alignof(Be64) == 1 && std::is_trivially_copyable_v<Be64>);

// A record type the views may copy: plain bytes, no padding assumptions.
template <typename Record>
constexpr bool kIsRecord = std::is_trivially_copyable_v<Record> && alignof(Record) == 1;

// True when [offset, offset + length) lies inside a buffer of `size` bytes;
// never overflows.
constexpr bool RangeInside(uint64_t offset, uint64_t length, uint64_t size) noexcept {
    return offset <= size && length <= size - offset;
}

// A read-only, bounds-checked window on bytes it does not own.
class ByteView {
public:
    constexpr ByteView() noexcept = default;
    constexpr ByteView(const void* data, size_t size) noexcept
        : data_(static_cast<const uint8_t*>(data)), size_(data ? size : 0) {}
    template <typename Container,
              typename = decltype(std::declval<const Container&>().data()),
              typename = decltype(std::declval<const Container&>().size())>
    ByteView(const Container& bytes) noexcept   // NOLINT: implicit from vectors and arrays
        : ByteView(bytes.data(), bytes.size() * sizeof(*bytes.data())) {}

    constexpr const uint8_t* Data() const noexcept { return data_; }
    constexpr size_t Size() const noexcept { return size_; }
    constexpr bool Empty() const noexcept { return size_ == 0; }
    constexpr bool Has(uint64_t offset, uint64_t length) const noexcept {
        return RangeInside(offset, length, size_);
    }

    // The bytes [offset, offset + length), or nothing when they are not all inside.
    std::optional<ByteView> Slice(uint64_t offset, uint64_t length) const noexcept {
        if (!Has(offset, length)) return std::nullopt;
        return ByteView(data_ + offset, size_t(length));
    }
    // Everything from `offset` on, or nothing when offset lies past the end.
    std::optional<ByteView> From(uint64_t offset) const noexcept {
        if (offset > size_) return std::nullopt;
        return ByteView(data_ + offset, size_t(size_ - offset));
    }

    // Copies the record stored at `offset` into `out`; false (out untouched)
    // when it does not fit.
    template <typename Record>
    bool Read(uint64_t offset, Record& out) const noexcept {
        static_assert(std::is_trivially_copyable_v<Record>, "records are plain bytes");
        if (!Has(offset, sizeof(Record))) return false;
        std::memcpy(&out, data_ + offset, sizeof(Record));
        return true;
    }
    template <typename Record>
    std::optional<Record> Get(uint64_t offset) const noexcept {
        Record record;
        if (!Read(offset, record)) return std::nullopt;
        return record;
    }

    // Single integers at a byte offset, for records too irregular to declare.
    std::optional<uint8_t> U8(uint64_t offset) const noexcept { return Get<uint8_t>(offset); }
    std::optional<uint16_t> Le16At(uint64_t offset) const noexcept { return Value<Le16>(offset); }
    std::optional<uint32_t> Le32At(uint64_t offset) const noexcept { return Value<Le32>(offset); }
    std::optional<uint64_t> Le64At(uint64_t offset) const noexcept { return Value<Le64>(offset); }
    std::optional<uint16_t> Be16At(uint64_t offset) const noexcept { return Value<Be16>(offset); }
    std::optional<uint32_t> Be32At(uint64_t offset) const noexcept { return Value<Be32>(offset); }
    std::optional<uint64_t> Be64At(uint64_t offset) const noexcept { return Value<Be64>(offset); }

    // `length` bytes at `offset` as a byte string, or nothing when cut off.
    std::optional<std::string> Bytes(uint64_t offset, uint64_t length) const {
        if (!Has(offset, length)) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(data_ + offset), size_t(length));
    }
    // `units` little-endian UTF-16 code units at `offset`, or nothing when cut off.
    std::optional<std::u16string> Utf16Le(uint64_t offset, uint64_t units) const {
        if (units > size_ / 2 || !Has(offset, units * 2)) return std::nullopt;
        std::u16string text(size_t(units), u'\0');
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = char16_t(data_[offset + 2 * i] | (data_[offset + 2 * i + 1] << 8));
        return text;
    }
    // `count` bytes at `offset` compare equal to `expected`.
    bool Matches(uint64_t offset, const void* expected, size_t count) const noexcept {
        return Has(offset, count) && std::memcmp(data_ + offset, expected, count) == 0;
    }

private:
    template <typename Field>
    auto Value(uint64_t offset) const noexcept -> std::optional<decltype(Field{}.Get())> {
        Field field;
        if (!Read(offset, field)) return std::nullopt;
        return field.Get();
    }

    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// A writable, bounds-checked window on bytes it does not own.
class MutableByteView {
public:
    constexpr MutableByteView() noexcept = default;
    constexpr MutableByteView(void* data, size_t size) noexcept
        : data_(static_cast<uint8_t*>(data)), size_(data ? size : 0) {}
    template <typename Container,
              typename = decltype(std::declval<Container&>().data()),
              typename = decltype(std::declval<Container&>().size())>
    MutableByteView(Container& bytes) noexcept   // NOLINT: implicit from vectors and arrays
        : MutableByteView(bytes.data(), bytes.size() * sizeof(*bytes.data())) {}

    constexpr uint8_t* Data() const noexcept { return data_; }
    constexpr size_t Size() const noexcept { return size_; }
    constexpr bool Has(uint64_t offset, uint64_t length) const noexcept {
        return RangeInside(offset, length, size_);
    }
    ByteView View() const noexcept { return ByteView(data_, size_); }
    operator ByteView() const noexcept { return View(); }   // NOLINT: a writable view reads too

    std::optional<MutableByteView> Slice(uint64_t offset, uint64_t length) const noexcept {
        if (!Has(offset, length)) return std::nullopt;
        return MutableByteView(data_ + offset, size_t(length));
    }

    // Stores `record` at `offset`; false (nothing written) when it does not fit.
    template <typename Record>
    bool Write(uint64_t offset, const Record& record) const noexcept {
        static_assert(std::is_trivially_copyable_v<Record>, "records are plain bytes");
        if (!Has(offset, sizeof(Record))) return false;
        std::memcpy(data_ + offset, &record, sizeof(Record));
        return true;
    }
    bool WriteBytes(uint64_t offset, const void* bytes, size_t count) const noexcept {
        if (!Has(offset, count)) return false;
        if (count) std::memcpy(data_ + offset, bytes, count);
        return true;
    }
    bool Fill(uint64_t offset, uint64_t count, uint8_t value) const noexcept {
        if (!Has(offset, count)) return false;
        if (count) std::memset(data_ + offset, value, size_t(count));
        return true;
    }
    bool PutLe16(uint64_t offset, uint16_t value) const noexcept { return Write(offset, Le16::From(value)); }
    bool PutLe32(uint64_t offset, uint32_t value) const noexcept { return Write(offset, Le32::From(value)); }
    bool PutLe64(uint64_t offset, uint64_t value) const noexcept { return Write(offset, Le64::From(value)); }
    bool PutBe16(uint64_t offset, uint16_t value) const noexcept { return Write(offset, Be16::From(value)); }
    bool PutBe32(uint64_t offset, uint32_t value) const noexcept { return Write(offset, Be32::From(value)); }
    bool PutBe64(uint64_t offset, uint64_t value) const noexcept { return Write(offset, Be64::From(value)); }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace Common::Layout
