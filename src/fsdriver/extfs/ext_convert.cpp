// Kind, time, checksum and name conversions of the ext driver.
#define WZT_SOURCE_ID 0x00F50301

#include "fsdriver/extfs/ext_convert.h"

#include <array>
#include <chrono>

#include "common/convert.h"
#include "fsdriver/driver.h"

namespace FsDriver::extfs {

namespace {

// Translates between on-disk encodings and the values the driver works with. Kinds, mode types and
// directory entry types share one table that is searched in either direction, so a new kind needs
// just one row there. The time functions split and join a seconds field and an extra word, and the
// checksum uses a table built at compile time. The functions keep no state between calls.
struct KindRow {
    uint32_t kind;
    uint16_t modeType;
    uint8_t entryType;
};
constexpr KindRow kKindTable[] = {
    {kKindRegular, 0x8000, 1}, {kKindCharDevice, 0x2000, 3}, {kKindBlockDevice, 0x6000, 4},
    {kKindFifo, 0x1000, 5},    {kKindSocket, 0xC000, 6},     {kKindSymlink, 0xA000, 7},
    {kKindDirectory, 0x4000, 2},
};

// Entry i is the remainder left after shifting the byte i through eight steps, which lets Crc16
// handle a byte with one lookup.
constexpr std::array<uint16_t, 256> MakeCrc16Table() {
    std::array<uint16_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint16_t crc = uint16_t(i);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
        table[i] = crc;
    }
    return table;
}
constexpr std::array<uint16_t, 256> kCrc16Table = MakeCrc16Table();

constexpr int64_t kEpochSpan = int64_t(1) << 32;

}  // namespace

uint32_t ModeToKind(uint16_t mode) {
    for (const KindRow& row : kKindTable)
        if ((mode & 0xF000) == row.modeType) return row.kind;
    RaiseFileError(WZT_SITE(1), Common::kErrorCorrupted);
}

uint16_t KindToMode(uint32_t kind) {
    for (const KindRow& row : kKindTable)
        if (kind == row.kind) return row.modeType;
    RaiseFileError(WZT_SITE(2), Common::kErrorNotSupported);
}

uint32_t EntryTypeToKind(uint8_t fileType) {
    if (fileType == 0) return kKindUnknown;
    for (const KindRow& row : kKindTable)
        if (fileType == row.entryType) return row.kind;
    RaiseFileError(WZT_SITE(3), Common::kErrorCorrupted);
}

uint8_t KindToEntryType(uint32_t kind) {
    for (const KindRow& row : kKindTable)
        if (kind == row.kind) return row.entryType;
    // EntryTypeToKind reads 0 back as kKindUnknown, so an unlisted kind is stored as unknown
    // instead of raising.
    return 0;
}

uint16_t DefaultPermissions(uint32_t kind) {
    if (kind == kKindDirectory) return 0755;
    if (kind == kKindSymlink) return 0777;
    return 0644;
}

int64_t ExtTimeToMillis(uint32_t seconds, uint32_t extra) {
    const int64_t signedSeconds = int32_t(seconds);
    const uint32_t epoch = extra & 3;
    int64_t total = signedSeconds;
    // Epoch 3 over a negative field is the old encoding of a time before 1970.
    if (!(epoch == 3 && signedSeconds < 0)) total += int64_t(epoch) * kEpochSpan;
    return total * 1000 + int64_t((extra >> 2) / 1000000);
}

void MillisToExtTime(int64_t millis, uint32_t& seconds, uint32_t& extra) {
    int64_t whole = millis / 1000;
    int64_t rest = millis % 1000;
    // Division truncates toward zero, but the fraction must be positive: -1500 becomes -1 and
    // -500, then -2 seconds and 500 milliseconds.
    if (rest < 0) {
        rest += 1000;
        whole -= 1;
    }
    seconds = uint32_t(uint64_t(whole));
    // The stored field is read back as signed, so the difference is an exact multiple of the span.
    // For 2147483648 it is 4294967296, hence epoch 1.
    const int64_t epoch = (whole - int64_t(int32_t(seconds))) / kEpochSpan;
    // The largest fraction, 999 milliseconds, gives 3996000000 after the shift and still fits 32
    // bits.
    extra = uint32_t(epoch & 3) | uint32_t(uint64_t(rest) * 1000000u << 2);
}

uint32_t MillisToSeconds(int64_t millis) { return uint32_t(uint64_t(millis / 1000)); }

// Passing an earlier result as start continues the checksum over the next piece of data.
uint16_t Crc16(uint16_t start, const void* bytes, size_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint16_t crc = start;
    for (size_t i = 0; i < length; ++i) crc = uint16_t((crc >> 8) ^ kCrc16Table[(crc ^ p[i]) & 0xFF]);
    return crc;
}

std::u16string BytesToWide(const std::string& bytes) {
    std::u16string out;
    // Malformed sequences already read as "?": the result flag adds nothing.
    (void)Common::Utf8ToUtf16(out, bytes.data(), bytes.size());
    return out;
}

std::string WideToBytes(const std::u16string& text) {
    std::string out;
    (void)Common::Utf16ToUtf8(out, text.data(), text.size());
    return out;
}

int64_t CurrentTimeMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace FsDriver::extfs
