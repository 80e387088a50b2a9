// Converts volume labels between UTF-16 and on-disk UTF-8, tests FAT long-name chains, looks up
// swap and hibernation file names, builds the upper-case table and turns a failed allocation into
// an exception. The functions stand alone, except that the chain test uses the checksum function.
// The one lasting state they change is the process-wide new handler, which NewHandlerGuard swaps
// for its lifetime.
#define WZT_SOURCE_ID 0x00F70103
#include "resizer/helpers.h"

#include <cstring>
#include <ctime>
#include <string>

#include "common/convert.h"
#include "resizer/error.h"

namespace resizer {

void StoreVolumeLabel(char16_t* label, const uint8_t* bytes, size_t length) {
    std::u16string text;
    // Malformed sequences already read as "?"; the flag adds nothing here.
    (void)Common::Utf8ToUtf16(text, reinterpret_cast<const char*>(bytes), length);
    // At most 255 units are copied, so the last unit is zero and the label is terminated.
    size_t n = text.size() < kLabelUnits - 1 ? text.size() : kLabelUnits - 1;
    for (size_t i = 0; i < kLabelUnits; ++i) label[i] = i < n ? text[i] : 0;
}

void EncodeVolumeLabel(uint8_t* field, const char16_t* label, uint32_t length) {
    std::string bytes;
    (void)Common::Utf16ToUtf8(bytes, label, kLabelUnits - 1);
    size_t n = bytes.size();
    if (n > length) {
        // bytes[n] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut
        // lies inside a character and moves back. With length 16 and a two-byte character at bytes
        // 15 and 16, n goes from 16 to 15 and the whole character is dropped.
        n = length;
        while (n > 0 && (uint8_t(bytes[n]) & 0xC0) == 0x80) --n;
    }
    std::memset(field, 0, length);
    std::memcpy(field, bytes.data(), n);
}

const uint8_t* FindBytes(const uint8_t* buffer, size_t length, const uint8_t* pattern, size_t patternLength) {
    // Also keeps pattern[0] below from being read when there is no pattern.
    if (patternLength == 0) return buffer;
    if (length < patternLength) return nullptr;
    for (size_t i = 0; i + patternLength <= length; ++i)
        if (buffer[i] == pattern[0] && std::memcmp(buffer + i, pattern, patternLength) == 0) return buffer + i;
    return nullptr;
}

uint32_t GetLongNameEntryCount(const uint8_t* e, uint32_t available) {
    auto cluster = [&](uint32_t k) { return GetLe16(e + 32 * k + 26); };
    if (!(e[0] & 0x40) || cluster(0) != 0) return 0;
    // Clears just the 0x40 mark: 0x43 gives 3 entries. Bit 0x80 survives, so a deleted entry's
    // 0xE5 gives 165 and fails the range test.
    uint32_t n = e[0] & 0xBF;
    // n must stay below `available`, because the short entry follows the n long ones and is read
    // too.
    if (n < 1 || n > 20 || n >= available) return 0;
    uint8_t checksum = e[13];
    for (uint32_t i = 1; i < n; ++i) {
        const uint8_t* entry = e + 32 * i;
        // The sequence numbers count down: with n = 3 the second and third entries must carry 2
        // and 1. All must share the first entry's checksum.
        if (entry[0] != n - i || entry[11] != 0x0F || cluster(i) != 0 || entry[13] != checksum) return 0;
    }
    const uint8_t* shortEntry = e + 32 * n;
    // An end marker, a deleted entry or a volume label cannot own a long name; the 0x08 bit also
    // rules out a further long-name entry, whose attribute is 0x0F.
    if (shortEntry[0] == 0 || shortEntry[0] == 0xE5 || (shortEntry[11] & 0x08)) return 0;
    return LongNameChecksum(shortEntry) == checksum ? n : 0;
}

uint8_t LongNameChecksum(const uint8_t* name11) {
    uint8_t s = 0;
    // Rotates the sum right by one bit, then adds the next byte modulo 256; a sum of 0x01 becomes
    // 0x80 before the addition.
    for (int k = 0; k < 11; ++k) s = uint8_t(((s >> 1) | (s << 7)) + name11[k]);
    return s;
}

namespace {

// Must stay in ascending byte order for the binary search, with the two names that are searched
// without `all` at indexes 18 and 19. Shorter names are zero-padded to 13 bytes.
const char kSpecialFiles[20][13] = {
    "386SPART.PAR", "AMIZVSUS.PMF", "DOS DATA.SF",  "GHOST.DTA",    "HIBERFIL.SYS",
    "HIBRN8.DAT",   "HYBERN8",      "NAVSYSL.DAT",  "NAVSYSR.DAT",  "PAGEFILE.SYS",
    "PM_HIBER.BIN", "PROT_INS.SYS", "SAVE2DSK.BIN", "SAVETO.DSK",   "SPART.PAR",
    "SWAPPER.DAT",  "TOSHIBER.DAT", "VIRTPART.DAT", "VMMHIBER.W9X", "WIN386.SWP",
};

}  // namespace

bool IsSpecialSystemFile(const char16_t* name, bool all) {
    char upper[13] = {};
    bool terminated = false;
    for (int i = 0; i < 13; ++i) {
        char16_t c = name[i];
        if (c > 127) return false;
        if (c >= 'a' && c <= 'z') c = char16_t(c - 'a' + 'A');
        upper[i] = char(c);
        if (c == 0) {
            terminated = true;
            break;
        }
    }
    // No zero within 13 units means the name is longer than the 12 characters a table entry can
    // hold.
    if (!terminated) return false;
    int low = all ? 0 : 18, high = 19;
    while (low <= high) {
        int mid = (low + high) / 2;
        // Compares the zero padding as well, so a name that is just the beginning of an entry does
        // not match.
        int cmp = std::memcmp(upper, kSpecialFiles[mid], 13);
        if (cmp == 0) return true;
        if (cmp < 0) high = mid - 1;
        else low = mid + 1;
    }
    return false;
}

namespace {

// (start, count, delta); a delta of -1 stands for count pairs whose odd
// member maps to its even partner.
struct UpcaseRange {
    uint16_t start;
    uint16_t count;
    int16_t delta;
};

const UpcaseRange kUpcaseRanges[] = {
    {97, 26, -32},   {224, 23, -32},  {248, 7, -32},    {255, 1, 121},   {257, 24, -1},   {307, 3, -1},
    {314, 8, -1},    {331, 23, -1},   {378, 3, -1},     {387, 2, -1},    {392, 1, -1},    {396, 1, -1},
    {402, 1, -1},    {409, 1, -1},    {417, 3, -1},     {424, 1, -1},    {429, 1, -1},    {432, 1, -1},
    {436, 2, -1},    {441, 1, -1},    {445, 1, -1},     {454, 1, -2},    {457, 1, -2},    {460, 1, -2},
    {462, 8, -1},    {477, 1, -79},   {479, 9, -1},     {499, 1, -2},    {501, 1, -1},    {507, 15, -1},
    {595, 1, -210},  {596, 1, -206},  {598, 2, -205},   {601, 1, -202},  {603, 1, -203},  {608, 1, -205},
    {611, 1, -207},  {616, 1, -209},  {617, 1, -211},   {623, 1, -211},  {626, 1, -213},  {629, 1, -214},
    {643, 1, -218},  {648, 1, -218},  {650, 2, -217},   {658, 1, -219},  {940, 1, -38},   {941, 3, -37},
    {945, 17, -32},  {962, 1, -31},   {963, 9, -32},    {972, 1, -64},   {973, 2, -63},   {995, 7, -1},
    {1072, 32, -32}, {1105, 12, -80}, {1118, 2, -80},   {1121, 17, -1},  {1169, 24, -1},  {1218, 2, -1},
    {1224, 1, -1},   {1228, 1, -1},   {1233, 14, -1},   {1263, 4, -1},   {1273, 1, -1},   {1377, 38, -48},
    {7681, 75, -1},  {7841, 45, -1},  {7936, 8, 8},     {7952, 6, 8},    {7968, 8, 8},    {7984, 8, 8},
    {8000, 6, 8},    {8017, 1, 8},    {8019, 1, 8},     {8021, 1, 8},    {8023, 1, 8},    {8032, 8, 8},
    {8048, 2, 74},   {8050, 4, 86},   {8054, 2, 100},   {8056, 2, 128},  {8058, 2, 112},  {8060, 2, 126},
    {8112, 2, 8},    {8144, 2, 8},    {8160, 2, 8},     {8165, 1, 7},    {8560, 16, -16}, {9424, 26, -26},
    {65345, 26, -32},
};
static_assert(sizeof(kUpcaseRanges) / sizeof(kUpcaseRanges[0]) == 91, "91 upper-case ranges");

}  // namespace

void BuildUpcaseTable(char16_t* table) {
    // Starts as the identity, so a character outside the ranges maps to itself.
    for (uint32_t c = 0; c < 65536; ++c) table[c] = char16_t(c);
    for (const UpcaseRange& r : kUpcaseRanges) {
        if (r.delta == -1) {
            // Steps by two: {257, 24, -1} maps 257 to 256, 259 to 258 and so on up to 303 to 302,
            // leaving the even members alone.
            for (uint32_t k = 0, c = r.start; k < r.count; ++k, c += 2) table[c] = char16_t(c - 1);
        } else {
            // Every member of the range moves by the same delta: {97, 26, -32} maps a-z to A-Z.
            for (uint32_t k = 0, c = r.start; k < r.count; ++k, ++c) table[c] = char16_t(int32_t(c) + r.delta);
        }
    }
}

uint32_t Log2(uint32_t x) {
    // Counts the shifts until nothing is left: 4096 gives 12.
    uint32_t n = 0;
    while (x >>= 1) ++n;
    return n;
}

uint32_t GetCurrentTime32() { return uint32_t(uint64_t(std::time(nullptr))); }

namespace {
// operator new calls its handler again and again until memory is found, so the handler must leave
// by throwing.
void ResizerOutOfMemory() { RESIZER_THROW(1, kErrNoMemory, "Not enough memory"); }
}  // namespace

// The handler is global to the process, so nested guards must end in reverse order for the right
// one to come back.
NewHandlerGuard::NewHandlerGuard() : previous_(std::set_new_handler(ResizerOutOfMemory)) {}
NewHandlerGuard::~NewHandlerGuard() { std::set_new_handler(previous_); }

}  // namespace resizer
