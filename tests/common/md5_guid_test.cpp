/*
 * Checks the MD5 class and the GUID helpers against published values and independent
 * implementations, then the random bytes source. MD5 input goes through Update in one or more
 * pieces and Final yields the digest; the result must not depend on how the input was cut. GUIDs
 * go from bytes to text and back, and both directions are compared with the C library's printf and
 * scanf formats, including what a failed parse leaves behind. Generated inputs are repeatable,
 * except for the random GUIDs and bytes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/guid.h"
#include "common/md5.h"

namespace {

std::string Hex(const uint8_t* p, size_t n) {
    std::string s;
    // Two digits and the terminator that snprintf writes each time.
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

std::string Md5Of(const void* data, size_t n) {
    Common::Md5 md5;
    md5.Init();
    md5.Update(data, n);
    uint8_t digest[16];
    md5.Final(digest);
    return Hex(digest, 16);
}

// RFC 1321, appendix A.5.
TEST(Md5, Rfc1321Suite) {
    struct Case { const char* text; const char* digest; };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) EXPECT_EQ(Md5Of(c.text, std::strlen(c.text)), c.digest) << c.text;
}

std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = 0x12345678;
    for (auto& b : v) {
        // A linear congruential generator with a fixed seed gives the same bytes on each run. The
        // byte is taken from bits 16 to 23, because the lowest bits of such a generator repeat
        // after short periods.
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return v;
}

TEST(Md5, PiecewiseUpdatesMatchOneUpdate) {
    // Lengths around the padding limits (55, 56, 63, 64 bytes) and split
    // points across block boundaries.
    for (size_t len : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
        // Padding adds at least one byte and an 8-byte length. So 55 bytes still fit one block, 55
        // + 1 + 8 = 64, while 56 need a second one.
        const auto data = Pattern(len);
        const std::string whole = Md5Of(data.data(), data.size());
        // The last entry is guarded because len - 1 would wrap round for an empty input.
        for (size_t split : {size_t(0), size_t(1), len / 3, len / 2, len > 0 ? len - 1 : 0}) {
            if (split > len) continue;
            Common::Md5 md5;
            // There is no Init call here: a newly constructed object must be ready for use. A
            // split of 0 also makes this an update with no bytes.
            md5.Update(data.data(), split);
            // The rest in odd-sized pieces.
            for (size_t at = split; at < len;) {
                // Seven does not divide the block size, so pieces keep straddling block ends. The
                // last piece is cut to what is left.
                const size_t piece = std::min<size_t>(7, len - at);
                md5.Update(data.data() + at, piece);
                at += piece;
            }
            uint8_t digest[16];
            md5.Final(digest);
            EXPECT_EQ(Hex(digest, 16), whole) << "len " << len << " split " << split;
        }
    }
}

TEST(Md5, FinalClearsTheObject) {
    Common::Md5 md5;
    md5.Update("abc", 3);
    uint8_t digest[16];
    md5.Final(digest);
    // The whole object is inspected byte by byte, so neither message bytes nor hash state may
    // remain after Final.
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&md5);
    for (size_t i = 0; i < sizeof md5; ++i) ASSERT_EQ(raw[i], 0) << "byte " << i;
}

#ifndef _WIN32
// md5sum as an independent oracle for a larger input.
TEST(Md5, AgreesWithMd5sum) {
    const auto data = Pattern(300000);
    // mkstemp writes the chosen name over the X characters, so the path has to be a writable
    // array.
    char path[] = "/tmp/md5testXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* f = fdopen(fd, "wb");
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    // Closing flushes the buffered data; md5sum would otherwise read a shorter file.
    std::fclose(f);
    const std::string cmd = std::string("md5sum ") + path;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
    pclose(p);
    std::remove(path);
    // md5sum prints the 32 hex digits first and the file name after them, so only the start of the
    // line is compared.
    EXPECT_EQ(std::string(line, 32), Md5Of(data.data(), data.size()));
}
#endif

TEST(Md5, NameHashXorsTheDigestWords) {
    // MD5 of the UTF-16LE bytes of "AB" (41 00 42 00), words combined.
    const uint8_t bytes[] = {0x41, 0, 0x42, 0};
    Common::Md5 md5;
    md5.Update(bytes, sizeof bytes);
    uint8_t d[16];
    md5.Final(d);
    uint32_t expect = 0;
    // Each group of four digest bytes is read as a little-endian word, and the four words are
    // XORed into one 32-bit value.
    for (int w = 0; w < 4; ++w)
        expect ^= uint32_t(d[4 * w]) | uint32_t(d[4 * w + 1]) << 8 | uint32_t(d[4 * w + 2]) << 16 |
                  uint32_t(d[4 * w + 3]) << 24;
    // The length is given in UTF-16 units, not in bytes: 2 units here stand for the 4 bytes hashed
    // above.
    EXPECT_EQ(Common::Md5NameHash(u"AB", 2), expect);
}

// ---- GUIDs ----------------------------------------------------------------

// The EFI system partition type as stored on disk (UEFI).
const uint8_t kEspBytes[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                               0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};

TEST(Guid, TextOfKnownGuid) {
    // The first three fields are little-endian in the bytes, so 28 73 2A C1 reads as C12A7328. The
    // last eight bytes appear in the text in stored order.
    const Common::Guid g = Common::GuidFromBytes(kEspBytes);
    char text[37];
    EXPECT_STREQ(Common::GuidToText(text, g), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
    EXPECT_EQ(Common::GuidToString(g), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
    uint8_t back[16];
    Common::GuidToBytes(g, back);
    EXPECT_EQ(std::memcmp(back, kEspBytes, 16), 0);
}

TEST(Guid, TextOfZeroGuidAndNullBuffer) {
    Common::Guid zero{};
    char text[40];
    // The filler leaves no zero in the buffer, so the comparison succeeds only if the terminator
    // is really written.
    std::memset(text, 'z', sizeof text);
    Common::GuidToText(text, zero);
    EXPECT_STREQ(text, "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(Common::GuidToText(nullptr, zero), nullptr);
}

TEST(Guid, ParseTable) {
    struct Case { const char* text; bool ok; };
    const Case cases[] = {
        {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", true},
        {"c12a7328-f81f-11d2-ba4b-00a0c93ec93b", true},
        {"{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}", false},
        {"C12A7328-F81F-11D2-BA4B-00A0C93EC9", false},   // ten fields
        {"C12A7328-F81F-11D2-BA4B", false},
        {"C12A7328F81F11D2BA4B00A0C93EC93B", false},
        {"", false},
        {"not a guid", false},
    };
    const Common::Guid esp = Common::GuidFromBytes(kEspBytes);
    for (const Case& c : cases) {
        Common::Guid g{};
        EXPECT_EQ(Common::ParseGuid(g, c.text), c.ok) << c.text;
        // On failure only data4 is checked for being untouched. The first three fields may already
        // hold what was read before the text went wrong, as ScannerGuid shows.
        if (c.ok) EXPECT_TRUE(g == esp) << c.text;
        else
            for (uint8_t b : g.data4) EXPECT_EQ(b, 0) << "bytes stored on failure: " << c.text;
    }
    Common::Guid g{};
    EXPECT_FALSE(Common::ParseGuid(g, nullptr));
}

// The reading of the C scanner with the parser's own format: what the parser
// must give for every text, plain or not.
bool ScannerGuid(Common::Guid& guid, const char* text) {
    unsigned long d1 = 0;
    unsigned short d2 = 0, d3 = 0;
    unsigned int b[8] = {};
    const int fields = std::sscanf(text, "%08lX-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X", &d1, &d2, &d3,
                                   &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]);
    // sscanf returns how many fields it converted before it stopped. Each of the first three is
    // stored as soon as it was read, even if the text fails later.
    if (fields >= 1) guid.data1 = uint32_t(d1);
    if (fields >= 2) guid.data2 = d2;
    if (fields >= 3) guid.data3 = d3;
    // The last eight bytes are stored together or not at all, so a text that ends after ten fields
    // leaves data4 as it was.
    if (fields != 11) return false;
    for (int i = 0; i < 8; ++i) guid.data4[i] = uint8_t(b[i]);
    return true;
}

TEST(Guid, ParseAgreesWithTheScanner) {
    std::vector<std::string> texts = {
        "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "c12A7328-f81F-11d2-Ba4b-00a0C93ec93B",
        "C12A7328-F81F-11D2-BA4B-00A0C93EC93B}", "C12A7328-F81F-11D2-BA4B-00A0C93EC93Bxyz",
        " C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "C12A7328-F81F-11D2-BA4B-00A0C93EC93", "C12A7328-F81F-11D2-BA4B-",
        "C12A7328-F81F-11D2-BA4B00A0C93EC93B0", "C12A7328_F81F-11D2-BA4B-00A0C93EC93B", "0x2A7328-F81F-11D2-BA4B-00A0C93EC93B",
        "C12A7328-+81F-11D2-BA4B-00A0C93EC93B", "C12A7328-F81F-11D2-BA4G-00A0C93EC93B", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF",
        "00000000-0000-0000-0000-000000000000", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B-", "C12A7328",
    };
    // Every character of a plain text replaced in turn by each of a few others.
    const std::string plain = "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F";
    for (size_t i = 0; i < plain.size(); ++i)
        for (char c : std::string("-0aFgx }\t")) {
            std::string t = plain;
            // One character changes at a time, across all 36 positions. Some replacements equal
            // the character already there or are other valid digits, so the set mixes good and bad
            // texts.
            t[i] = c;
            texts.push_back(t);
        }
    for (const std::string& text : texts) {
        Common::Guid got, want;
        // Both values start with the same filler, so the comparison of all bytes also catches a
        // field that only one side has stored or left alone.
        std::memset(&got, 0x5A, sizeof got);
        std::memset(&want, 0x5A, sizeof want);
        EXPECT_EQ(Common::ParseGuid(got, text.c_str()), ScannerGuid(want, text.c_str())) << text;
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << text;
    }
}

TEST(Guid, TextAgreesWithPrintf) {
    // Fields whose digits run through every value, then generated ones.
    std::vector<Common::Guid> guids;
    for (uint32_t k = 0; k < 16; ++k) {
        Common::Guid g;
        g.data1 = 0x01234567u * k ^ (k << 28);
        // The factor 0x1111 repeats one digit four times, so k = 10 gives AAAA and each digit
        // value is seen in each place.
        g.data2 = uint16_t(0x1111 * k);
        g.data3 = uint16_t(0xFEDC - 0x0101 * k);
        // The first byte pairs digit k with 15 - k, so k = 3 starts at 0x3C, and i counts up from
        // there. The largest sum is 247, which still fits a byte.
        for (int i = 0; i < 8; ++i) g.data4[i] = uint8_t(k * 16 + (15 - k) + i);
        guids.push_back(g);
    }
    for (int i = 0; i < 100; ++i) {
        Common::Guid g;
        ASSERT_TRUE(Common::GenerateGuid(g, 0));
        guids.push_back(g);
    }
    for (const Common::Guid& g : guids) {
        char want[40], got[40];
        std::snprintf(want, sizeof want, "%08lX-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X",
                      static_cast<unsigned long>(g.data1), static_cast<unsigned short>(g.data2),
                      static_cast<unsigned short>(g.data3), g.data4[0], g.data4[1], g.data4[2], g.data4[3],
                      g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
        std::memset(got, 'z', sizeof got);
        EXPECT_STREQ(Common::GuidToText(got, g), want);
        EXPECT_EQ(got[37], 'z');   // 36 digits and dashes and the terminator, no more
    }
}

TEST(Guid, GeneratedGuidsAreVersion4AndRoundTrip) {
    for (int i = 0; i < 200; ++i) {
        Common::Guid g;
        ASSERT_TRUE(Common::GenerateGuid(g, 0));
        const std::string text = Common::GuidToString(g);
        ASSERT_EQ(text.size(), 36u);
        // Index 14 is the first digit of the third group, 8 + 1 + 4 + 1, and holds the version.
        EXPECT_EQ(text[14], '4') << text;
        // Index 19 starts the fourth group. The variant fixes its top two bits to 10, which leaves
        // the digits 8, 9, A and B.
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        Common::Guid back{};
        ASSERT_TRUE(Common::ParseGuid(back, text.c_str()));
        EXPECT_TRUE(back == g) << text;
    }
}

TEST(Guid, OtherModesAreRefused) {
    Common::Guid g = Common::GuidFromBytes(kEspBytes);
    EXPECT_FALSE(Common::GenerateGuid(g, 1));
    // A refused mode must leave the caller's value as it was.
    EXPECT_TRUE(g == Common::GuidFromBytes(kEspBytes));
    uint8_t raw[16] = {};
    EXPECT_TRUE(Common::GenerateGuid(raw, 0));
    EXPECT_EQ(raw[7] >> 4, 4);   // version nibble: high byte of the third part
}

TEST(Random, StrictFailsWithoutTheSystemSource) {
    uint8_t a[32] = {}, b[32] = {};
    EXPECT_TRUE(Common::GenerateRandomBytes(a, sizeof a, true));
    EXPECT_TRUE(Common::GenerateRandomBytes(b, sizeof b, true));
    // Two independent draws of 32 bytes agree with a chance of 2^-256, so equal buffers mean that
    // the source is not delivering random data.
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    Common::SetSystemRandomUnavailableForTesting(true);
    // With the system source switched off, a strict request has to fail, while the non-strict one
    // on the next line must still succeed by other means.
    EXPECT_FALSE(Common::GenerateRandomBytes(a, sizeof a, true));
    EXPECT_TRUE(Common::GenerateRandomBytes(a, sizeof a, false));
    // The switch outlives this test, so it has to be turned back or later strict requests in the
    // same process would fail too.
    Common::SetSystemRandomUnavailableForTesting(false);
}

}  // namespace
