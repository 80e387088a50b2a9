/*
 * Checks the bitmaps, packed number arrays and small helpers of the resizer, largely by comparing
 * their routines with plain loops that handle one bit or entry at a time. Random cases use fixed
 * seeds, so a failure repeats. Misuse is run through ErrorOf, which turns the thrown error into
 * its text for comparison with the exact message. The page prefault test is built on Linux only
 * and skips itself when the running kernel lacks the request it relies on.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <vector>
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "resizer/bits.h"
#include "resizer/helpers.h"
#include "support.h"

using namespace resizer;
using resizer_test::Text;

namespace bits_tests {

// Only Common::Error is caught. An exception of another type leaves this function and fails the
// test that called it.
template <typename F>
std::string ErrorOf(F f) {
    try {
        f();
    } catch (const Common::Error& e) {
        return Text(e);
    }
    return "";
}

TEST(BitmapTest, ResizeRoundsToWordsAndShrinkClearsTheTail) {
    Bitmap b;
    b.Resize(33);
    EXPECT_EQ(Bitmap::WordBytes(33), 8u);
    b.SetRange(0, 33, true);
    // The word holding the new end is cleared from bit 5 up to bit 31, so byte 0 goes from 0xFF to
    // 0x1F and byte 3 to 0.
    b.Shrink(5);
    EXPECT_EQ(b.Bits(), 5u);
    EXPECT_EQ(b.Data()[0], 0x1F);
    EXPECT_EQ(b.Data()[3], 0);
    // Bit 32 lies in the next word and stays as it was.
    EXPECT_EQ(b.Data()[4], 1);
    EXPECT_EQ(ErrorOf([&] { b.Shrink(6); }), "Internal error: Bitmap::Shrink only shrinks");
    // Index 5 is the first one past a bitmap of 5 bits. The range below is refused for its end, 6,
    // although its start is valid.
    EXPECT_EQ(ErrorOf([&] { b.Set(5, true); }), "Internal error: invalid bitmap index");
    EXPECT_EQ(ErrorOf([&] { b.SetRange(2, 6, true); }), "Internal error: invalid bitmap index");
    b.SetRange(4, 4, true);   // empty range: nothing, no error
}

TEST(BitmapTest, BitRoutinesMatchABitByBitModel) {
    std::mt19937 random(7);
    std::vector<uint8_t> data(40);
    for (auto& byte : data) byte = uint8_t(random());
    auto bit = [&](uint32_t i) { return (data[i / 8] >> (i % 8)) & 1; };
    for (int trial = 0; trial < 300; ++trial) {
        // to can be 320, one past the last bit, so ranges may reach the very end. from can also be
        // at or above to, which makes the range empty, and n can exceed the number of set bits,
        // which leaves kNone32 as the answer.
        uint32_t from = random() % 320, to = random() % 321, n = random() % 40;
        uint32_t count = 0, nthSet = kNone32;
        // count rises only on set bits, and its old value is compared with n. With bits 3 and 8
        // set and n = 1, bit 3 compares 0 and bit 8 compares 1, so nthSet is 8. The loop still
        // runs on, to leave the full count.
        for (uint32_t i = from; i < to; ++i)
            if (bit(i) && count++ == n) nthSet = i;
        EXPECT_EQ(CountBits(data.data(), from, to), from < to ? count : 0u);
        EXPECT_EQ(FindNthSetBit(data.data(), from, to, n), nthSet);
        uint32_t clear = kNone32, seen = 0;
        // No upper limit is needed, since every index at or past to counts as clear. For from =
        // 10, to = 5 and n = 2 the answer is 12. Testing i >= to first also keeps bit() inside the
        // 40 bytes.
        for (uint64_t i = from;; ++i) {
            bool isClear = i >= to || !bit(uint32_t(i));
            if (isClear && seen++ == n) {
                clear = uint32_t(i);
                break;
            }
        }
        EXPECT_EQ(FindNthClearBit(data.data(), from, to, n), clear) << from << " " << to << " " << n;
    }
}

TEST(BitmapTest, WordsOfBitsMatchABitByBitModel) {
    std::mt19937 random(9);
    for (uint32_t bits : {0u, 5u, 64u, 71u, 300u}) {
        Bitmap b;
        b.Resize(bits);
        for (uint32_t i = 0; i < bits; ++i)
            if (random() % 3 == 0) b.Set(i, true);
        // The 64-bit window starts up to 70 bits before the bitmap and ends up to 133 past its
        // start near the end, so some windows miss it entirely. Bits outside read as 0; from = -3
        // puts bitmap bit 0 at bit 3 of the word.
        for (int64_t from = -70; from < int64_t(bits) + 70; ++from) {
            uint64_t want = 0;
            for (int i = 0; i < 64; ++i)
                if (from + i >= 0 && from + i < bits && b.Test(uint32_t(from + i))) want |= uint64_t(1) << i;
            EXPECT_EQ(b.Bits64(from), want) << bits << " " << from;
        }
    }
    for (int trial = 0; trial < 200; ++trial) {
        // Combining two random words with AND leaves about a quarter of the bits set, so the gaps
        // between set bits are longer.
        const uint64_t word = (uint64_t(random()) << 32 | random()) & (uint64_t(random()) << 32 | random());
        uint32_t count = 0;
        for (int i = 0; i < 64; ++i) count += (word >> i) & 1;
        EXPECT_EQ(PopCount64(word), count);
        // n < count guarantees that another set bit exists, so the inner loop stops. The ++at in
        // the header steps off the bit just found: for 0b10100 the positions are 2, then 4.
        for (uint32_t n = 0, at = 0; n < count; ++n, ++at) {
            while (!((word >> at) & 1)) ++at;
            EXPECT_EQ(NthSetBit64(word, n), at);
        }
    }
}

TEST(BitmapTest, OrBits64SetsTheWordsBitsAndRefusesBitsBeyondTheCount) {
    // The word has bits 0, 2 and 63 set. At 29 they land on 29, 31 and 92, across several words;
    // at 40 the highest lands on 103, still inside the 110 bits. Bit 1 is set beforehand and must
    // survive.
    for (uint32_t at : {0u, 3u, 8u, 29u, 40u}) {
        Bitmap b;
        b.Resize(110);
        b.Set(1, true);
        const uint64_t word = 0x8000000000000005ull;
        b.OrBits64(at, word);
        for (uint32_t i = 0; i < 110; ++i) {
            const bool want = i == 1 || (i >= at && i - at < 64 && ((word >> (i - at)) & 1));
            EXPECT_EQ(b.Test(i), want) << at << " " << i;
        }
    }
    Bitmap b;
    b.Resize(70);
    b.OrBits64(10, 0xFFFFFFFFFFFFF);   // up to bit 61
    EXPECT_EQ(CountBits(b.Data(), 0, 70), 52u);
    // Bit 60 placed at 10 lands on 70, one past the last. The check concerns set bits, not the
    // window: the call above also spans bits 10 to 73 but is accepted, as its highest set bit
    // lands on 61.
    EXPECT_EQ(ErrorOf([&] { b.OrBits64(10, uint64_t(1) << 60); }), "Internal error: invalid bitmap index");
}

TEST(BitmapTest, FindNthClearBitCountsBeyondTheRangeAsClear) {
    std::vector<uint8_t> full(4, 0xFF);
    // Bits 16 to 31 of the buffer are ones too, so the answer comes from the range's end and not
    // from the data: 16, 17 and 18 count as clear numbers 0, 1 and 2.
    EXPECT_EQ(FindNthClearBit(full.data(), 0, 16, 2), 18u);
}

#if defined(__linux__)
// The whole pages inside the range are mapped, still zero and unwritten
// by the request; the partial pages at its ends, and a range of fewer
// than four pages, are left to fault in as written.
TEST(PrefaultTest, MapsTheWholePagesOfTheRangeAndNoOthers) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t pages = 24;
    // A fresh anonymous mapping has no resident pages and reads as zero, so a page that turns up
    // later was brought in by a call below.
    void* region = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    auto* bytes = static_cast<uint8_t*>(region);
#ifndef MADV_POPULATE_WRITE
    // The headers may lack this constant although the running kernel knows it, so support is
    // decided by the probe below and not at compile time.
    constexpr int MADV_POPULATE_WRITE = 23;
#endif
    // The probe fills the last page, which stays resident and is the final # in every map below.
    // Only EINVAL means that the request is unknown; after another failure the first map check
    // fails.
    if (madvise(bytes + 23 * page, page, MADV_POPULATE_WRITE) != 0 && errno == EINVAL) {
        munmap(region, pages * page);
        GTEST_SKIP() << "this kernel has no MADV_POPULATE_WRITE (Linux 5.14 and later have it): nothing to check";
    }
    auto resident = [&]() {
        std::vector<unsigned char> in(pages);
        EXPECT_EQ(mincore(region, pages * page, in.data()), 0);
        std::string map;
        for (unsigned char c : in) map += (c & 1) ? '#' : '.';
        return map;
    };
    ASSERT_EQ(resident(), std::string(23, '.') + "#");
    // From the middle of page 1 to the middle of page 13: pages 2 to 12.
    PrefaultForWrite(bytes + page + page / 2, 12 * page);
    // Eleven pages, 2 to 12, are in. Pages 1 and 13 are only partly covered and stay out, as do 14
    // to 22.
    EXPECT_EQ(resident(), ".." + std::string(11, '#') + std::string(10, '.') + "#");
    // Three and a half pages hold three whole ones: too few to ask for.
    PrefaultForWrite(bytes + 15 * page + page / 2, 3 * page + page / 2 + 1);
    // A range of four whole pages.
    PrefaultForWrite(bytes + 19 * page, 4 * page);
    // The call on page 15 added nothing, so 13 to 18 are still out. Pages 19 to 22 join the probed
    // page 23 in a run of five.
    EXPECT_EQ(resident(), ".." + std::string(11, '#') + std::string(6, '.') + std::string(5, '#'));
    // Reading a page brings it in as well, so this check has to follow the last map.
    for (size_t k = 0; k < pages * page; ++k)
        if (bytes[k] != 0) FAIL() << "byte " << k << " written";
    PrefaultForWrite(nullptr, 8 * page);
    munmap(region, pages * page);
}
#endif

TEST(BitmapTest, CountUsedAndTail) {
    Bitmap b;
    b.Resize(8);
    for (uint32_t i : {0u, 1u, 5u}) b.Set(i, true);
    // Three bits are used, and one of them, bit 5, lies at or past bit 3: 3 + 1 = 4.
    EXPECT_EQ(CountUsedAndTail(b), 4u);
}

TEST(CountedBitmapTest, CountAndSearchesMatchTheBitmapIncludingFullShortLastGroup) {
    std::mt19937 random(3);
    for (uint32_t bits : {0u, 20u, 128u, 300u, 1000u, 1044u}) {
        Bitmap b;
        b.Resize(bits);
        for (uint32_t i = 0; i < bits; ++i) {
            uint32_t zone = (i / 128) % 3;   // groups alternate: random, full, empty
            if (zone == 0 ? random() % 2 : zone == 1) b.Set(i, true);
        }
        // 1044 bits end in a group of 20. Group 8 would be an empty one by the pattern above, so
        // it is filled here, and its full count is 20 and not 128.
        if (bits > 1024) b.SetRange(1024, bits, true);   // a full short last group
        // Built after the last change to b, which then stays as it is while the index is used.
        CountedBitmap index(&b);
        for (int trial = 0; trial < 200; ++trial) {
            // Both ends can lie past the bitmap, from by up to 9 bits and to by up to 139. The
            // expected values below cut to at the bit count.
            uint32_t from = bits ? random() % (bits + 10) : 0, to = random() % (bits + 140), n = random() % 200;
            EXPECT_EQ(index.Count(from, to), from < std::min(to, bits) ? CountBits(b.Data(), from, std::min(to, bits)) : 0u);
            uint32_t expected = from < std::min(to, bits) ? FindNthSetBit(b.Data(), from, std::min(to, bits), n) : kNone32;
            EXPECT_EQ(index.FindNth(from, to, n), expected) << bits << " " << from << " " << to << " " << n;
            EXPECT_EQ(index.FindNthClear(from, n), FindNthClearBit(b.Data(), from, bits, n))
                << bits << " " << from << " " << n;
        }
    }
}

TEST(NumberArrayTest, WidthStorageAndLimits) {
    NumberArray a;
    a.Init(4, 5);
    // The largest value, 5, needs 3 bits. Four entries make 12 bits, yet the storage is 8 bytes,
    // more than the one word they would fill.
    EXPECT_EQ(a.Width(), 3u);
    EXPECT_EQ(NumberArray::ByteSize(4, 5), 8u);
    for (uint32_t v = 0; v <= 5; ++v) {
        a.Set(v % 4, v);
        EXPECT_EQ(a.Get(v % 4), v);
    }
    // The limit is the maximum given to Init, not what the width can hold: 6 would fit in 3 bits.
    EXPECT_EQ(ErrorOf([&] { a.Set(0, 6); }), "Internal error: invalid array value to set");
    EXPECT_EQ(ErrorOf([&] { (void)a.Get(4); }), "Internal error: invalid array index to get");
    EXPECT_EQ(ErrorOf([&] { a.Set(4, 1); }), "Internal error: invalid array index to set");
    EXPECT_EQ(ErrorOf([&] { a.Shrink(5); }), "Internal error: NumberArray::Shrink only shrinks");
    NumberArray zero;
    // With a maximum of 0 the entries take no bits but are still counted, and each reads as 0. An
    // array without Init is another case, with messages of its own.
    zero.Init(1, 0);
    EXPECT_EQ(zero.Count(), 1u);
    EXPECT_EQ(zero.Width(), 0u);
    EXPECT_EQ(zero.Get(0), 0u);
    NumberArray empty;
    EXPECT_EQ(ErrorOf([&] { (void)empty.Get(0); }), "Internal error: attempt to get element from empty array");
    EXPECT_EQ(ErrorOf([&] { empty.Set(0, 0); }), "Internal error: attempt to set element in empty array");
}

// Remap tables of large volumes hold block numbers of 2^31 and more: the
// entries must read back whole at width 32.
TEST(NumberArrayTest, WidthThirtyTwoKeepsEveryBit) {
    // 0x80000000 is the smallest maximum that needs bit 31, and 0xFFFFFFFF the largest there is.
    for (uint32_t maximum : {0x80000000u, 0xFFFFFFFFu}) {
        NumberArray a;
        a.Init(5, maximum);
        EXPECT_EQ(a.Width(), 32u);
        EXPECT_EQ(a.Mask(), 0xFFFFFFFFu);
        // The AND keeps the third value within the limit: for the smaller maximum it becomes
        // 0x80000000.
        const uint32_t values[5] = {maximum, 1, 0x80000001u & maximum, 0x12345678u, maximum - 1};
        for (uint32_t i = 0; i < 5; ++i) a.Set(i, values[i]);
        for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(a.Get(i), values[i]) << i;
    }
}

TEST(NumberArrayTest, EntriesCrossingWordsReadBack) {
    NumberArray a;
    a.Init(100, 100000);   // width 17
    // All entries are written before any is read, so a write that damages its neighbour shows up.
    // At 17 bits each, entry 1 takes bits 17 to 33 and crosses into the second word.
    for (uint32_t i = 0; i < 100; ++i) a.Set(i, (i * 7919u) % 100001u);
    for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(a.Get(i), (i * 7919u) % 100001u);
}

// A fill of a range gives what a Set of each of its entries gives, the
// entries around it kept: every width, ranges starting and ending inside
// words and across them, empty ones; a value or an end beyond the array
// changes nothing.
TEST(NumberArrayTest, FillAgainstSingleSets) {
    uint32_t x = 2024;
    auto next = [&]() { return x = x * 1103515245u + 12345u; };
    for (uint32_t width = 1; width <= 32; ++width) {
        // Width 32 is set apart because shifting a 32-bit one by 32 is undefined.
        const uint32_t maximum = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
        NumberArray filled, model;
        filled.Init(300, maximum);
        model.Init(300, maximum);
        for (uint32_t i = 0; i < 300; ++i) {
            const uint32_t v = next() & maximum;
            filled.Set(i, v);
            model.Set(i, v);
        }
        for (int round = 0; round < 40; ++round) {
            // from may be 300, and to is cut to 300, so empty ranges at the very end occur. Each
            // fourth round fills at most 2 entries, the others up to 69.
            const uint32_t from = next() % 301, to = std::min(300u, from + next() % (round % 4 ? 70 : 3));
            const uint32_t value = round % 5 == 0 ? maximum : next() & maximum;
            filled.Fill(from, to, value);
            for (uint32_t i = from; i < to; ++i) model.Set(i, value);
            for (uint32_t i = 0; i < 300; ++i)
                ASSERT_EQ(filled.Get(i), model.Get(i)) << width << " " << from << " " << to << " " << i;
        }
        filled.Fill(0, 300, maximum);
        for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(filled.Get(i), maximum) << width;
        filled.Fill(10, 10, 0);
        // At width 32 maximum + 1 wraps to 0, a valid value, so there is nothing to refuse.
        if (width < 32) {
            EXPECT_EQ(ErrorOf([&] { filled.Fill(0, 5, maximum + 1); }), "Internal error: invalid array value to set");
        }
        // The end is one past the array. The array holds the maximum throughout, so even a partial
        // fill with 0 would be seen by the loop below.
        EXPECT_EQ(ErrorOf([&] { filled.Fill(290, 301, 0); }), "Internal error: invalid array index to set");
        for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(filled.Get(i), maximum) << width;
    }
}

TEST(HelpersTest, EncodeVolumeLabelNeverSplitsACharacter) {
    uint8_t field[6];
    std::memset(field, 0x55, sizeof field);
    // The letters fill bytes 0 to 4, leaving one byte where the last character needs two. It is
    // dropped whole and byte 5 becomes 0, not the 0x55 set above.
    const char16_t label[] = u"ABCDE\u00E9";   // the last character takes two bytes at 5..6
    EncodeVolumeLabel(field, label, 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 5), "ABCDE");
    EXPECT_EQ(field[5], 0);
    char16_t stored[kLabelUnits];
    // 0xC3 0xA9 is one character in UTF-8, while 0xFF can never occur there and is stored as a
    // question mark.
    const uint8_t bytes[] = {'O', 'K', 0xC3, 0xA9, 0xFF};
    StoreVolumeLabel(stored, bytes, sizeof bytes);
    EXPECT_EQ(std::u16string(stored), u"OK\u00E9?");
    // The array starts uninitialised, so this zero has to come from StoreVolumeLabel.
    EXPECT_EQ(stored[255], 0);
}

TEST(HelpersTest, SpecialSystemFiles) {
    // With all false, pagefile.sys is not special, but win386.swp and vmmhiber.w9x still are.
    // Letter case is ignored, and a name one letter short does not match.
    struct Case {
        const char16_t* name;
        bool all;
        bool expected;
    } cases[] = {
        {u"pagefile.sys", true, true}, {u"pagefile.sys", false, false}, {u"win386.swp", false, true},
        {u"WIN386.SWP", true, true},   {u"hiberfil.sys", true, true},   {u"vmmhiber.w9x", false, true},
        {u"pagefile.sy", true, false}, {u"\u00E9pagefile", true, false}, {u"386SPART.PAR", true, true},
        {u"ABCDEFGHIJKLMNOP", true, false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsSpecialSystemFile(c.name, c.all), c.expected) << c.all;
}

TEST(HelpersTest, UpcaseTable) {
    std::vector<char16_t> table(65536);
    BuildUpcaseTable(table.data());
    EXPECT_EQ(table[0x61], 0x41);
    // The capital can lie far from the small letter, here outside the first 256 characters, so no
    // fixed offset works. Below, 0x1C6 goes down by two, past the title-case form between them.
    EXPECT_EQ(table[0xFF], 0x178);
    EXPECT_EQ(table[0x101], 0x100);
    EXPECT_EQ(table[0x100], 0x100);
    EXPECT_EQ(table[0x1C6], 0x1C4);
    EXPECT_EQ(table[0xFF41], 0xFF21);
    EXPECT_EQ(table[0x430], 0x410);
}

TEST(HelpersTest, LongNameChain) {
    // One long-name entry for the short name "FILE    TXT".
    uint8_t entries[3 * 32] = {};
    uint8_t* shortEntry = entries + 32;
    std::memcpy(shortEntry, "FILE    TXT", 11);
    uint8_t s = shortEntry[0];
    // The checksum that ties a long name to its short entry: rotate the byte right by one, then
    // add the next of the 11 characters. The cast drops what the shift pushed above 8 bits.
    for (int k = 1; k <= 10; ++k) s = uint8_t(((s >> 1) | (s << 7)) + shortEntry[k]);
    // Sequence number 1 with the flag 0x40 for the last part of the name; 0x0F at byte 11 marks a
    // long-name entry, and byte 13 holds the checksum.
    entries[0] = 0x41;
    entries[11] = 0x0F;
    entries[13] = s;
    EXPECT_EQ(GetLongNameEntryCount(entries, 3), 1u);
    EXPECT_EQ(GetLongNameEntryCount(entries, 1), 0u);   // the short entry is not there
    // One wrong checksum bit is enough for the long entry no longer to belong to the short name.
    entries[13] ^= 1;
    EXPECT_EQ(GetLongNameEntryCount(entries, 3), 0u);
}

TEST(HelpersTest, SmallArithmetic) {
    EXPECT_EQ(Log2(0), 0u);
    EXPECT_EQ(Log2(1), 0u);
    EXPECT_EQ(Log2(0x80000000u), 31u);
    EXPECT_EQ(ByteSwap64(0x0102030405060708ull), 0x0807060504030201ull);
    const uint8_t pattern[] = {3, 4};
    const uint8_t buffer[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(FindBytes(buffer, 5, pattern, 2), buffer + 2);
    EXPECT_EQ(FindBytes(buffer, 1, pattern, 2), nullptr);
}

}  // namespace bits_tests
