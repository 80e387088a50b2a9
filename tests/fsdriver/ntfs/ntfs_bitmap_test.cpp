// NTFS allocation bitmaps over bytes in memory: the order bits are handed
// out in, the roving position, freeing, counting and growth.
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "common/error.h"
#include "fsdriver/ntfs/bitmap.h"

using namespace FsDriver::Ntfs;

namespace {

using Runs = std::vector<std::pair<uint64_t, uint64_t>>;

uint32_t CodeOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const Common::Error& error) {
        return error.GetCode();
    }
    return 0;
}

// A bitmap whose value is a vector; it grows up to `limit` bytes and
// counts its writes.
class MemoryBitmap : public Bitmap {
public:
    MemoryBitmap(std::vector<uint8_t> bytes, size_t limit = 0, uint64_t reservedBelow = 0)
        : Bitmap(nullptr, 0xB0, std::u16string()), bytes_(std::move(bytes)), limit_(limit), reserved_(reservedBelow) {}
    bool IsReserved(uint64_t bit) const override { return bit < reserved_; }
    bool Bit(uint64_t n) const { return bytes_[n / 8] & (1u << (n % 8)); }
    void Set(uint64_t first, uint64_t count) {
        for (uint64_t n = first; n < first + count; ++n) bytes_[n / 8] = uint8_t(bytes_[n / 8] | 1u << (n % 8));
    }
    std::vector<uint8_t> bytes_;
    size_t limit_;
    uint64_t reserved_;
    int writes_ = 0;
    bool failWrites_ = false;

protected:
    uint64_t ByteSize() override { return bytes_.size(); }
    uint32_t ReadBytes(uint64_t offset, uint32_t count, uint8_t* buffer) override {
        if (offset >= bytes_.size()) return 0;
        const uint32_t take = uint32_t(std::min<uint64_t>(count, bytes_.size() - offset));
        std::copy(bytes_.begin() + offset, bytes_.begin() + offset + take, buffer);
        return take;
    }
    uint32_t WriteBytes(uint64_t offset, uint32_t count, const uint8_t* buffer) override {
        if (failWrites_) throw Common::Error(0, 0, Common::kErrorWriteFailed);
        if (offset + count > bytes_.size()) {
            if (offset + count > limit_) throw Common::Error(0, 0, Common::kErrorDiskFull);
            bytes_.resize(offset + count, 0);
        }
        for (uint32_t i = 0; i < count; ++i) bytes_[offset + i] = buffer ? buffer[i] : 0;
        ++writes_;
        return count;
    }
};

Runs Take(Bitmap& bitmap, uint64_t count, bool grow = false, uint64_t* allocated = nullptr) {
    Runs runs;
    uint64_t got = 0;
    bitmap.Allocate(count, runs, got, grow);
    if (allocated) *allocated = got;
    return runs;
}

TEST(NtfsBitmap, TakesBitsInOrderFromThePosition) {
    MemoryBitmap bitmap(std::vector<uint8_t>(4, 0));
    bitmap.Set(0, 10);
    EXPECT_EQ(Take(bitmap, 4), (Runs{{10, 4}}));
    EXPECT_EQ(bitmap.SearchPosition(), 14u);
    for (uint64_t n = 10; n < 14; ++n) EXPECT_TRUE(bitmap.Bit(n));
    EXPECT_FALSE(bitmap.Bit(14));

    // Used bits in between split the request into runs; no contiguous
    // search is made.
    MemoryBitmap gaps(std::vector<uint8_t>(4, 0));
    gaps.Set(0, 9);
    gaps.Set(10, 1);
    gaps.Set(12, 1);
    EXPECT_EQ(Take(gaps, 3), (Runs{{9, 1}, {11, 1}, {13, 1}}));
    EXPECT_EQ(gaps.SearchPosition(), 14u);
}

TEST(NtfsBitmap, ShortResultAtTheEndAndWrapAround) {
    MemoryBitmap bitmap(std::vector<uint8_t>(2, 0xFF));
    bitmap.bytes_[1] = 0x3F;   // bits 14 and 15 clear
    uint64_t allocated = 0;
    EXPECT_EQ(Take(bitmap, 5, false, &allocated), (Runs{{14, 2}}));
    EXPECT_EQ(allocated, 2u);
    // A free before the position moves it back; that bit comes first.
    bitmap.FreeBits(3, 2);
    EXPECT_EQ(bitmap.SearchPosition(), 3u);
    EXPECT_EQ(Take(bitmap, 1), (Runs{{3, 1}}));
    EXPECT_EQ(Take(bitmap, 1), (Runs{{4, 1}}));
    EXPECT_EQ(CodeOf([&] { Take(bitmap, 1); }), 0u);
    EXPECT_EQ(CodeOf([&] { bitmap.FindFree(); }), Common::kErrorDiskFull);
}

TEST(NtfsBitmap, WindowsAreWrittenOnceAndRunsJoinAcrossThem) {
    // Three windows; the clear bits straddle the first boundary.
    MemoryBitmap bitmap(std::vector<uint8_t>(Bitmap::kWindow * 2 + 100, 0xFF));
    bitmap.bytes_[Bitmap::kWindow - 1] = 0x0F;   // its top four bits clear
    bitmap.bytes_[Bitmap::kWindow] = 0xF0;       // its bottom four bits clear
    bitmap.bytes_[Bitmap::kWindow * 2 + 50] = 0xFE;
    EXPECT_EQ(Take(bitmap, 9), (Runs{{Bitmap::kWindow * 8 - 4, 8}, {(Bitmap::kWindow * 2 + 50) * 8, 1}}));
    EXPECT_EQ(bitmap.writes_, 3);
    EXPECT_EQ(bitmap.SearchPosition(), (Bitmap::kWindow * 2 + 50) * 8 + 1);
}

TEST(NtfsBitmap, FreeCountAndFreeing) {
    MemoryBitmap bitmap(std::vector<uint8_t>(3, 0));
    bitmap.Set(0, 5);
    bitmap.Set(8, 3);
    // Counted before any allocation: every clear bit, the tail included,
    // and the position moves to the first of them.
    EXPECT_EQ(bitmap.GetFreeCount(), 3u + 5u + 8u);
    EXPECT_EQ(bitmap.SearchPosition(), 5u);
    EXPECT_EQ(Take(bitmap, 4), (Runs{{5, 3}, {11, 1}}));
    EXPECT_EQ(bitmap.GetFreeCount(), 12u);
    // Bits already clear are not counted twice; partial bytes on both ends.
    bitmap.FreeBits(6, 7);
    EXPECT_EQ(bitmap.GetFreeCount(), 12u + 6u);
    EXPECT_EQ(bitmap.bytes_[0], 0x3F);
    EXPECT_EQ(bitmap.bytes_[1], 0x00);
    bitmap.FreeRanges({{0, 2}, {20, 4}});
    EXPECT_EQ(bitmap.bytes_[0], 0x3C);
    // A free that cannot be written ends quietly.
    bitmap.failWrites_ = true;
    EXPECT_EQ(CodeOf([&] { bitmap.FreeBits(2, 1); }), 0u);
    EXPECT_TRUE(bitmap.Bit(2));
}

TEST(NtfsBitmap, GrowsByEightBytesSkippingReservedBits) {
    // Full and reserved below 24: the first growth adds bits 16 to 79.
    MemoryBitmap bitmap(std::vector<uint8_t>(2, 0xFF), 64, 24);
    EXPECT_EQ(bitmap.FindFree(), 24u);
    EXPECT_EQ(bitmap.bytes_.size(), 10u);
    EXPECT_TRUE(bitmap.Bit(24));
    EXPECT_FALSE(bitmap.Bit(16));
    // Growth that the attribute refuses ends the allocation short.
    MemoryBitmap full(std::vector<uint8_t>(2, 0xFF), 2);
    EXPECT_EQ(CodeOf([&] { full.FindFree(); }), Common::kErrorDiskFull);
    uint64_t allocated = 7;
    MemoryBitmap grows(std::vector<uint8_t>(1, 0x7F), 17);
    EXPECT_EQ(Take(grows, 140, true, &allocated), (Runs{{7, 129}}));
    EXPECT_EQ(allocated, 129u);
    EXPECT_EQ(grows.bytes_.size(), 17u);
}

}  // namespace
