// Text converters: the byte copier, the ICU converters, the UTF-8 coder, the
// scrambling codec and the shared code-page converters.
#include "processor/converter.h"

#include <clocale>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace Processor {

// ---- base -------------------------------------------------------------------

int32_t Converter::MaxEncodedSize(const String& text) {
    // Hands the length to the virtual unit-count overload, so a subclass that defines its bound
    // per unit gets the right answer for texts too.
    return MaxEncodedSize(text.length());
}

// Refuses each mode by default; ConverterICU overrides this, and ConverterStd inherits that
// override.
bool Converter::SetUnmappableAction(int32_t) { return false; }

// ---- ConverterFast ----------------------------------------------------------

int32_t ConverterFast::MaxEncodedSize(int32_t units) { return units; }

int32_t ConverterFast::Encode(char* buffer, int32_t capacity, const String& text) {
    // ICU's getBuffer() is null for a bogus string, and the unit overload turns that into 0 bytes.
    return Encode(buffer, capacity, reinterpret_cast<const char16_t*>(text.getBuffer()),
                  text.length());
}

int32_t ConverterFast::Encode(char* buffer, int32_t capacity, const char16_t* units,
                              int32_t count) {
    if (!buffer || !units) return 0;
    // Units that do not fit are left out, so a short buffer gives a shorter result and not an
    // error.
    int32_t n = count < capacity ? count : capacity;
    // U+20AC goes out as 0xAC, so units above U+00FF do not survive a round trip.
    for (int32_t i = 0; i < n; ++i) buffer[i] = static_cast<char>(units[i] & 0xFF);
    // A negative count or capacity makes n negative; the loop has then not run, and the caller
    // still gets 0.
    return n < 0 ? 0 : n;
}

int32_t ConverterFast::Decode(String& out, const char* bytes, int32_t length) {
    if (!bytes || length <= 0) return 0;
    // The step through uint8_t prevents sign extension where char is signed: byte 0xE9 becomes
    // U+00E9, not U+FFE9. Units go after whatever `out` already holds.
    for (int32_t i = 0; i < length; ++i) out.append(static_cast<UChar>(static_cast<uint8_t>(bytes[i])));
    return length;
}

int32_t ConverterFast::Decode(char16_t* buffer, int32_t capacity, const char* bytes,
                              int32_t length) {
    if (!buffer || !bytes) return 0;
    // Byte and unit counts are equal here, so one minimum bounds both the reads and the writes.
    int32_t n = length < capacity ? length : capacity;
    for (int32_t i = 0; i < n; ++i) buffer[i] = static_cast<uint8_t>(bytes[i]);
    return n < 0 ? 0 : n;
}

// ---- ConverterICU -----------------------------------------------------------

ConverterICU::~ConverterICU() {
    // A ConverterStd has already set the pointer to null in its own destructor, which runs before
    // this one, so a shared converter is not closed here.
    if (converter_) ucnv_close(converter_);
}

int32_t ConverterICU::MaxEncodedSize(int32_t units) {
    if (!converter_ || units <= 0) return 0;
    // ICU gives the largest number of bytes one UTF-16 unit can need, for example 3 for UTF-8, so
    // 10 units ask for 30 bytes.
    return units * ucnv_getMaxCharSize(converter_);
}

int32_t ConverterICU::Encode(char* buffer, int32_t capacity, const String& text) {
    // A missing converter makes ICU use its default converter.
    UErrorCode status = U_ZERO_ERROR;
    return text.extract(buffer, capacity, converter_, status);
}

int32_t ConverterICU::Encode(char* buffer, int32_t capacity, const char16_t* units,
                             int32_t count) {
    // Unlike the text overload, this one needs a converter: ucnv_fromUnicode does not fall back to
    // ICU's default.
    if (!converter_ || !buffer || !units || capacity <= 0 || count < 0) return 0;
    UErrorCode status = U_ZERO_ERROR;
    char* target = buffer;
    const UChar* source = reinterpret_cast<const UChar*>(units);
    // The flush argument is true because each call carries a complete text: a lone surrogate at
    // the end is dealt with now and not kept for the next call. ICU advances `target` and `source`
    // as it works.
    ucnv_fromUnicode(converter_, &target, buffer + capacity, &source, source + count, nullptr,
                     true, &status);
    if (U_FAILURE(status)) {
        // A failed call, a full buffer included, can leave pending input or output inside the
        // converter. Without the reset it would turn up at the start of the next text. No partial
        // result is reported.
        ucnv_resetFromUnicode(converter_);
        return 0;
    }
    // ICU moved `target` past the last byte written, so the distance from the buffer's start is
    // the size.
    return static_cast<int32_t>(target - buffer);
}

int32_t ConverterICU::Decode(String& out, const char* bytes, int32_t length) {
    UErrorCode status = U_ZERO_ERROR;
    // Without a converter, ICU decodes with its default one, as in the text form of Encode.
    icu::UnicodeString decoded(bytes, length, converter_, status);
    if (U_FAILURE(status)) {
        // Bogus sets a failure apart from an empty input, since both answer 0.
        out.setToBogus();
        return 0;
    }
    // Replaces the former content, where ConverterFast, ConverterUTF8 and ConverterEncode append.
    out = decoded;
    return out.length();
}

int32_t ConverterICU::Decode(char16_t* buffer, int32_t capacity, const char* bytes,
                             int32_t length) {
    if (!converter_ || !buffer || !bytes || capacity <= 0 || length < 0) return 0;
    UErrorCode status = U_ZERO_ERROR;
    UChar* target = reinterpret_cast<UChar*>(buffer);
    const char* source = bytes;
    // The limit `target + capacity` is computed before the call; ICU then moves `target` itself,
    // which is why the count below starts from `buffer`.
    ucnv_toUnicode(converter_, &target, target + capacity, &source, bytes + length, nullptr,
                   true, &status);
    if (U_FAILURE(status)) {
        // Clears a half-read byte sequence or held-back units, so that the next decode starts
        // clean.
        ucnv_resetToUnicode(converter_);
        return 0;
    }
    return static_cast<int32_t>(target - reinterpret_cast<UChar*>(buffer));
}

bool ConverterICU::SetUnmappableAction(int32_t mode) {
    if (!converter_) return false;
    UConverterFromUCallback action;
    // With stop, an unmappable character becomes an error and the unit form of Encode answers 0
    // for the whole text; substitute and skip let the conversion go on.
    switch (mode) {
    case 0: action = UCNV_FROM_U_CALLBACK_SUBSTITUTE; break;
    case 1: action = UCNV_FROM_U_CALLBACK_SKIP; break;
    case 2: action = UCNV_FROM_U_CALLBACK_STOP; break;
    default: return false;
    }
    UErrorCode status = U_ZERO_ERROR;
    // The setting belongs to the ICU converter and not to this object. On a ConverterStd it
    // therefore also holds for other objects that borrow the same shared converter. Decoding is
    // unaffected.
    ucnv_setFromUCallBack(converter_, action, nullptr, nullptr, nullptr, &status);
    return true;
}

// ---- ConverterWin (the size rule is common to every platform) ---------------

int32_t ConverterWin::MaxEncodedSize(int32_t units) { return units > 0 ? 2 * units : 0; }

// ---- ConverterUTF8 ----------------------------------------------------------

int32_t ConverterUTF8::MaxEncodedSize(int32_t units) { return units > 0 ? 4 * units : 0; }

int32_t ConverterUTF8::Encode(char* buffer, int32_t capacity, const String& text) {
    // Both forms share one encoding loop; a bogus string gives a null pointer and so 0.
    return Encode(buffer, capacity, reinterpret_cast<const char16_t*>(text.getBuffer()),
                  text.length());
}

int32_t ConverterUTF8::Encode(char* buffer, int32_t capacity, const char16_t* units,
                              int32_t count) {
    if (!buffer || !units) return 0;
    int32_t written = 0;
    for (int32_t i = 0; i < count; ++i) {
        uint32_t u = units[i];
        // One byte holds 7 bits, two hold 11 and three hold 16, which is enough for any single
        // unit.
        int32_t need = u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        // Stops before a sequence that would not fit, so the output never ends in the middle of
        // one.
        if (capacity - written < need) break;
        unsigned char* p = reinterpret_cast<unsigned char*>(buffer + written);
        if (need == 1) {
            p[0] = static_cast<unsigned char>(u);
        } else if (need == 2) {
            p[0] = static_cast<unsigned char>(0xC0 | (u >> 6));
            p[1] = static_cast<unsigned char>(0x80 | (u & 0x3F));
        } else {
            // U+20AC becomes E2 82 AC: the top 4 bits (2) go into the lead byte, then 6 bits (2)
            // and the last 6 (0x2C) into the two following bytes.
            p[0] = static_cast<unsigned char>(0xE0 | (u >> 12));
            p[1] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
            p[2] = static_cast<unsigned char>(0x80 | (u & 0x3F));
        }
        written += need;
    }
    return written;
}

namespace {

// Decodes one unit at `*pos`.  False when a multi-byte sequence is cut short
// by the end of the input: the incomplete sequence yields no unit and the
// input is treated as consumed, so nothing past `length` is read.
bool DecodeUtf8Unit(const unsigned char* bytes, int32_t length, int32_t* pos, char16_t* unit) {
    uint32_t b = bytes[*pos];
    // Bytes that do not open a sequence here, ASCII among them, become one unit of the same value.
    if (b < 0xC0 || b > 0xF4) {
        *unit = static_cast<char16_t>(b);
        *pos += 1;
        return true;
    }
    // k is the number of bytes after the lead: 1 for C0 to DF, 2 for E0 to EF, 3 for F0 to F4.
    int k = b <= 0xDF ? 1 : b <= 0xEF ? 2 : 3;
    // Tested before any following byte is read. Moving `*pos` to the end also guarantees that the
    // callers' loops finish.
    if (length - *pos - 1 < k) {
        *pos = length;
        return false;
    }
    // Strips the length marker from the lead byte. For E2 82 AC, k is 2 and the mask 0x0F, leaving
    // 2; the loop then gives 0x82 and finally 0x20AC.
    uint32_t value = b & ((1u << (6 - k)) - 1);
    for (int i = 1; i <= k; ++i) value = (value << 6) | (bytes[*pos + i] & 0x3F);
    *unit = static_cast<char16_t>(value & 0xFFFF);
    *pos += k + 1;
    return true;
}

}  // namespace

int32_t ConverterUTF8::Decode(String& out, const char* bytes, int32_t length) {
    if (bytes && length > 0) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
        int32_t pos = 0;
        while (pos < length) {
            char16_t unit;
            // A false result adds nothing and has already moved `pos` to `length`, which ends the
            // loop.
            if (DecodeUtf8Unit(p, length, &pos, &unit)) out.append(static_cast<UChar>(unit));
        }
    }
    return out.length();
}

int32_t ConverterUTF8::Decode(char16_t* buffer, int32_t capacity, const char* bytes,
                              int32_t length) {
    if (!buffer || !bytes) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
    int32_t pos = 0, written = 0;
    // Room for one unit is enough to go on, because each call yields at most one.
    while (written < capacity && pos < length) {
        char16_t unit;
        if (DecodeUtf8Unit(p, length, &pos, &unit)) buffer[written++] = unit;
    }
    return written;
}

// ---- ConverterEncode --------------------------------------------------------

namespace {

// 64 distinct printable symbols in the codec's own order.
constexpr char kAlphabet[65] =
    "K7dQx2LmVa9RfZ0cWp4NtHy8Ej3GbUs5MoXe1PwJk6TnCgYr-hSiAqBvDz_FluIO";

// A constexpr function cannot return a bare array, so the table travels inside a struct.
struct MixTable {
    uint16_t value[ConverterEncode::kMixCount];
};

// Runs at compile time. Seed, shifts and table size are part of the text format: changing one of
// them makes texts encoded earlier decode to something else.
constexpr MixTable MakeMixTable() {
    MixTable t{};
    // The seed must not be zero, because xorshift would then stay at zero for the whole table.
    uint32_t state = 0x2F6B3D19u;
    for (int i = 0; i < ConverterEncode::kMixCount; ++i) {
        // xorshift32: a fixed, reproducible sequence.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        t.value[i] = static_cast<uint16_t>(state >> 9);
    }
    return t;
}

constexpr MixTable kMix = MakeMixTable();
constexpr uint16_t kCodecHeader = 0x5C3A;

}  // namespace

// Encoder and decoder must be built with the same header value, or decoding stops at its first
// check.
uint16_t ConverterEncode::DefaultHeader() { return kCodecHeader; }
// The mask keeps the index inside the 64 symbols, so 64 gives symbol 0 again.
char ConverterEncode::Symbol(int index) { return kAlphabet[index & 63]; }
// Repeats after kMixCount positions, in step with the wrap in the coding loops; `position` must
// not be negative.
uint16_t ConverterEncode::Mix(int position) { return kMix.value[position % kMixCount]; }

ConverterEncode::ConverterEncode(uint16_t header) : table_(new uint8_t[256]), header_(header) {
    std::memset(table_, 0, 256);
    // Builds the inverse of the alphabet. Bytes outside the alphabet keep the 0 from memset, so
    // the table has a defined value for each possible byte.
    for (int i = 0; i < 64; ++i) table_[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
}

ConverterEncode::~ConverterEncode() { delete[] table_; }

int32_t ConverterEncode::MaxEncodedSize(int32_t units) {
    // Five units need 18 bytes: 15 for the units and 3 for the header. A negative count still
    // leaves room for the header.
    return units >= 0 ? 3 * units + 3 : 3;
}

int32_t ConverterEncode::Encode(char* buffer, int32_t capacity, const String& text) {
    return Encode(buffer, capacity, reinterpret_cast<const char16_t*>(text.getBuffer()),
                  text.length());
}

int32_t ConverterEncode::Encode(char* buffer, int32_t capacity, const char16_t* units,
                                int32_t count) {
    if (!buffer) return 0;
    int32_t written = 0;
    int position = 0;
    auto put = [&](uint16_t u) {
        // The 16 mixed bits are cut into 4, 6 and 6. A mixed value of 0x1234 selects symbols 1, 8
        // and 52, and 1 * 4096 + 8 * 64 + 52 gives 0x1234 back.
        uint32_t c = static_cast<uint16_t>(u ^ kMix.value[position]);
        buffer[written] = kAlphabet[c >> 12];
        buffer[written + 1] = kAlphabet[(c >> 6) & 63];
        buffer[written + 2] = kAlphabet[c & 63];
        written += 3;
        if (++position == kMixCount) position = 0;
    };
    if (capacity - written < 3) return 0;
    // The header takes mix position 0, so the first unit of the text is mixed with position 1.
    // Decode relies on the same offset.
    put(header_);
    // Writes whole triples only; a short buffer cuts the text between units. Null `units` leaves
    // just the header.
    for (int32_t i = 0; units && i < count && capacity - written >= 3; ++i) put(units[i]);
    return written;
}

int32_t ConverterEncode::Decode(String& out, const char* bytes, int32_t length) {
    if (!bytes || length < 3) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
    // Undoes `put`: three symbol indexes are joined into one number, and XOR with the same mix
    // value restores the unit.
    auto triple = [&](int32_t at, int position) -> uint16_t {
        uint32_t v = (uint32_t(table_[p[at]]) << 12) | (uint32_t(table_[p[at + 1]]) << 6) |
                     table_[p[at + 2]];
        return static_cast<uint16_t>(v ^ kMix.value[position]);
    };
    // Checked before `out` is touched, so a text with another header leaves it unchanged.
    if (triple(0, 0) != header_) return 0;
    int32_t decoded = 0;
    int position = 1;
    // One or two bytes left after the last full triple are ignored.
    for (int32_t at = 3; length - at >= 3; at += 3) {
        out.append(static_cast<UChar>(triple(at, position)));
        ++decoded;
        if (++position == kMixCount) position = 0;
    }
    return decoded;
}

int32_t ConverterEncode::Decode(char16_t* buffer, int32_t capacity, const char* bytes,
                                int32_t length) {
    if (!buffer || !bytes || length < 3) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
    auto triple = [&](int32_t at, int position) -> uint16_t {
        uint32_t v = (uint32_t(table_[p[at]]) << 12) | (uint32_t(table_[p[at + 1]]) << 6) |
                     table_[p[at + 2]];
        return static_cast<uint16_t>(v ^ kMix.value[position]);
    };
    if (triple(0, 0) != header_) return 0;
    int32_t written = 0;
    int position = 1;
    // Same walk as in the string form, stopped by the capacity as well.
    for (int32_t at = 3; length - at >= 3 && written < capacity; at += 3) {
        buffer[written++] = triple(at, position);
        if (++position == kMixCount) position = 0;
    }
    return written;
}

// ---- SharedCodePages --------------------------------------------------------

const char* OemConverterName(uint32_t oemCodePage) {
    // Null is a valid answer and not an error: OemConverter() passes it to ucnv_open, which then
    // opens ICU's default converter.
    switch (oemCodePage) {
    case 437: return "windows-437";
    case 737: return "windows-869";
    case 775: return "windows-850";
    case 850: return "windows-850";
    case 852: return "windows-852";
    case 855: return "windows-855";
    case 857: return "windows-857";
    case 866: return "windows-866";
    case 869: return "windows-869";
    default: return nullptr;
    }
}

SharedCodePages::SharedCodePages() {
    // Acts on the whole process, and happens when Instance() is first called.
    std::setlocale(LC_ALL, "");
    oemName_ = OemConverterName(SystemOemCodePage());
}

SharedCodePages::~SharedCodePages() {
    // ConverterStd objects only borrow these converters, so none may be used after this point.
    if (oem_) ucnv_close(oem_);
    if (utf8_) ucnv_close(utf8_);
}

SharedCodePages& SharedCodePages::Instance() {
    // Created on the first request, destroyed with the other statics at exit.
    static SharedCodePages instance;
    return instance;
}

UConverter* SharedCodePages::OemConverter() {
    // A flag and not the pointer marks the attempt, so an open that failed is not repeated on each
    // request.
    if (!oemOpened_) {
        UErrorCode status = U_ZERO_ERROR;
        oem_ = ucnv_open(oemName_, &status);
        if ((U_FAILURE(status) || !oem_) && oemName_) {
            // Forgetting the name keeps OemName() in step with the converter really in use, ICU's
            // default.
            oemName_ = nullptr;
            status = U_ZERO_ERROR;
            oem_ = ucnv_open(nullptr, &status);
        }
        if (U_FAILURE(status)) oem_ = nullptr;
        oemOpened_ = true;
    }
    return oem_;
}

UConverter* SharedCodePages::Utf8Converter() {
    // Here the pointer itself is the test, so a failed open is tried again on the next request.
    if (!utf8_) {
        UErrorCode status = U_ZERO_ERROR;
        utf8_ = ucnv_open("utf-8", &status);
        if (U_FAILURE(status)) utf8_ = nullptr;
    }
    return utf8_;
}

// ---- factory ----------------------------------------------------------------

Converter* NewConverter(uint32_t number, bool windows) {
    switch (number) {
    case 0:
        if (windows) return new (std::nothrow) ConverterWin(0);
        {
            UErrorCode status = U_ZERO_ERROR;
            UConverter* c = ucnv_open(nullptr, &status);
            if (U_FAILURE(status)) c = nullptr;
            // Built even when ICU could not open a converter; the unit overloads then answer 0.
            Converter* result = new (std::nothrow) ConverterICU(c);
            // Ownership passes to the ConverterICU only if it was created, so otherwise the
            // converter is closed here.
            if (!result && c) ucnv_close(c);
            return result;
        }
    case 1:
        return new (std::nothrow) ConverterUTF8();
    case 2:
        if (windows) return new (std::nothrow) ConverterWin(1);
        // The converter stays with SharedCodePages, so a failed allocation leaves nothing to
        // close.
        return new (std::nothrow) ConverterStd(SharedCodePages::Instance().OemConverter());
    case 3:
        return new (std::nothrow) ConverterStd(SharedCodePages::Instance().Utf8Converter());
    case 4:
        return new (std::nothrow) ConverterEncode(ConverterEncode::DefaultHeader());
    default:
        return nullptr;
    }
}

Converter* NewConverterFast() { return new (std::nothrow) ConverterFast(); }

void ReleaseConverter(Converter*& converter) {
    if (converter) {
        delete converter;
        // Nulls the caller's own pointer, which makes a second release harmless.
        converter = nullptr;
    }
}

bool EncodeText(String& out, const String& text) {
    if (text.length() == 0) return false;
    std::unique_ptr<Converter> codec(NewConverter(4, false));
    if (!codec) return false;
    int32_t size = codec->MaxEncodedSize(text);
    std::vector<char> bytes(static_cast<size_t>(size));
    int32_t written = codec->Encode(bytes.data(), size, text);
    if (written <= 0) return false;
    // The text is fully encoded into `bytes` before `out` is cleared, so `out` and `text` may be
    // the same string.
    out.remove();
    for (int32_t i = 0; i < written; ++i) out.append(static_cast<UChar>(static_cast<uint8_t>(bytes[i])));
    return true;
}

bool DecodeText(String& out, const String& text) {
    if (text.length() == 0) return false;
    std::unique_ptr<Converter> codec(NewConverter(4, false));
    if (!codec) return false;
    int32_t length = text.length();
    std::vector<char> bytes(static_cast<size_t>(length));
    for (int32_t i = 0; i < length; ++i) {
        UChar u = text.charAt(i);
        // Symbols are ASCII. Plain truncation would turn U+0137 into 0x37, the symbol 7; such
        // units become 0 instead.
        bytes[i] = u < 0x80 ? static_cast<char>(u) : 0;
    }
    // A text that holds nothing but the header decodes to 0 units and so counts as failure.
    return codec->Decode(out, bytes.data(), length) > 0;
}

}  // namespace Processor
