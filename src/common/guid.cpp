// GUIDs and the fallback random generator; the system random source lives in
// random_win32.cpp / random_posix.cpp.
#include "common/guid.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/layout.h"

namespace Common {

namespace {

// A GUID as stored in files and on disk: the first three fields
// little-endian, the last eight bytes as they are.
struct StoredGuid {
    Layout::Le32 data1;
    Layout::Le16 data2;
    Layout::Le16 data3;
    uint8_t data4[8];
};
static_assert(sizeof(StoredGuid) == 16);
static_assert(offsetof(StoredGuid, data4) == 8);

}  // namespace

Guid GuidFromBytes(const uint8_t b[16]) {
    StoredGuid stored;
    Layout::ByteView(b, sizeof stored).Read(0, stored);
    Guid g;
    g.data1 = stored.data1;
    g.data2 = stored.data2;
    g.data3 = stored.data3;
    std::memcpy(g.data4, stored.data4, sizeof g.data4);
    return g;
}

void GuidToBytes(const Guid& g, uint8_t b[16]) {
    StoredGuid stored;
    stored.data1 = g.data1;
    stored.data2 = g.data2;
    stored.data3 = g.data3;
    std::memcpy(stored.data4, g.data4, sizeof stored.data4);
    Layout::MutableByteView(b, sizeof stored).Write(0, stored);
}

void SeedFallbackRandom() { std::srand(unsigned(std::time(nullptr))); }

void FillFallbackRandom(void* buffer, size_t count) {
    auto* p = static_cast<uint8_t*>(buffer);
    for (size_t i = 0; i < count; ++i) p[i] = uint8_t(std::rand());
}

bool GenerateGuid(Guid& guid, int mode) {
    if (mode != 0) return false;
    uint8_t bytes[16];
    GenerateRandomBytes(bytes, sizeof bytes, false);
    std::memcpy(&guid, bytes, sizeof guid);
    guid.data4[0] = uint8_t((guid.data4[0] & 0x3F) | 0x80);
    guid.data3 = uint16_t((guid.data3 & 0x0FFF) | 0x4000);
    return true;
}

bool GenerateGuid(void* guid16, int mode) {
    if (mode != 0 || !guid16) return false;
    Guid g;
    GenerateGuid(g, 0);
    std::memcpy(guid16, &g, sizeof g);
    return true;
}

char* GuidToText(char* buffer, const Guid& g) {
    if (!buffer) return buffer;
    // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper-case digits, written
    // directly: listings print two of them for every partition.
    static const char kDigits[] = "0123456789ABCDEF";
    char* out = buffer;
    auto put = [&out](uint32_t value, int digits) {
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *out++ = kDigits[(value >> shift) & 0xF];
    };
    put(g.data1, 8);
    *out++ = '-';
    put(g.data2, 4);
    *out++ = '-';
    put(g.data3, 4);
    *out++ = '-';
    for (int i = 0; i < 8; ++i) {
        if (i == 2) *out++ = '-';
        put(g.data4[i], 2);
    }
    *out = '\0';
    return buffer;
}

std::string GuidToString(const Guid& guid) {
    char text[37];
    return GuidToText(text, guid);
}

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The plain form "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (hex digits of either
// case), read without the scanner: the tables of known types are parsed at
// every start and every listing compares types.  Any other text is left to
// the scanner, whose reading of it is the rule.
bool ParsePlainGuid(Guid& guid, const char* text) {
    uint8_t bytes[16];
    int at = 0;
    for (int i = 0; i < 36; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
            continue;
        }
        const int high = HexDigit(text[i]);
        if (high < 0) return false;
        const int low = HexDigit(text[++i]);
        if (low < 0) return false;
        bytes[at++] = uint8_t(high << 4 | low);
    }
    // What follows the last field is not read, as with the scanner.
    guid.data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    guid.data2 = uint16_t(bytes[4] << 8 | bytes[5]);
    guid.data3 = uint16_t(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i) guid.data4[i] = bytes[8 + i];
    return true;
}

}  // namespace

bool ParseGuid(Guid& guid, const char* text) {
    if (!text) return false;
    if (ParsePlainGuid(guid, text)) return true;
    unsigned long d1 = 0;
    unsigned short d2 = 0, d3 = 0;
    unsigned int b[8] = {};
    const int fields = std::sscanf(text, "%08lX-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X", &d1,
                                   &d2, &d3, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]);
    // The integer parts are stored as they were read, the bytes only when the
    // whole text was read.
    if (fields >= 1) guid.data1 = uint32_t(d1);
    if (fields >= 2) guid.data2 = d2;
    if (fields >= 3) guid.data3 = d3;
    if (fields != 11) return false;
    for (int i = 0; i < 8; ++i) guid.data4[i] = uint8_t(b[i]);
    return true;
}

}  // namespace Common
