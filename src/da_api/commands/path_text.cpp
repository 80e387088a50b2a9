/*
 * Splits object paths into byte components, reads the bracketed keys inside them, and writes the
 * same forms back. Parsing starts with a component from GetPathComponent, which the scan functions
 * then walk with a Scanner that moves forward as pieces match. The append functions and the word
 * and block conversions serve the opposite direction. Nothing is shared between calls, but the
 * string views returned point into the caller's text, which must outlive them.
 */
#include "da_api/commands/path_text.h"

#include <cstdio>

#include "common/layout.h"

namespace DaApi {
namespace {

// A cursor over a component: every read checks the end first.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    bool Literal(std::string_view literal) {
        // pos_ never passes the end, so the subtraction cannot wrap. A mismatch leaves the
        // position where it was.
        if (text_.size() - pos_ < literal.size() || text_.compare(pos_, literal.size(), literal) != 0) return false;
        pos_ += literal.size();
        return true;
    }

    // 1 to `width` hex digits.
    bool Hex(size_t width, uint32_t& value) {
        // Stopping at `width` is what separates words written without a gap: at width 8,
        // "0000000100000002" gives 1 and the next call gives 2. Eight digits also fill the 32 bits
        // exactly, so the shift loses nothing.
        uint32_t result = 0;
        size_t digits = 0;
        while (digits < width && pos_ < text_.size()) {
            const int digit = HexDigit(text_[pos_]);
            if (digit < 0) break;
            result = (result << 4) | uint32_t(digit);
            ++pos_;
            ++digits;
        }
        if (digits == 0) return false;
        value = result;
        return true;
    }

    // 1 to `width` decimal digits whose value does not exceed `max`.
    bool Decimal(size_t width, uint64_t max, uint64_t& value) {
        uint64_t result = 0;
        size_t digits = 0;
        const size_t start = pos_;
        while (digits < width && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            const uint64_t digit = uint64_t(text_[pos_] - '0');
            // Tests before multiplying, so the result cannot overflow. With max 4294967295 and
            // 429496729 read so far, a digit 5 passes (limit 429496729) but a 6 is refused (limit
            // 429496728). `max` must be at least 9, or max - digit would wrap.
            if (result > (max - digit) / 10) {
                pos_ = start;
                return false;
            }
            result = result * 10 + digit;
            ++pos_;
            ++digits;
        }
        if (digits == 0) return false;
        value = result;
        return true;
    }

    // 1 to `width` characters other than `stop`.
    bool Until(char stop, size_t width, std::string_view& out) {
        // The stop character is not consumed, and reaching `width` or the end of the text also
        // counts as success.
        const size_t start = pos_;
        while (pos_ - start < width && pos_ < text_.size() && text_[pos_] != stop) ++pos_;
        if (pos_ == start) return false;
        out = text_.substr(start, pos_ - start);
        return true;
    }

private:
    static int HexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    std::string_view text_;
    size_t pos_ = 0;
};

constexpr size_t kHexWordDigits = 8;
// 20 and 10 digits are the lengths of the largest 64-bit and 32-bit values; the range check in
// Decimal still decides whether such a number fits.
constexpr size_t kMaxDecimal64Digits = 20;
constexpr size_t kMaxDecimal32Digits = 10;
constexpr size_t kMaxEmulatedNameLength = 127;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace

size_t BoundedLength(const char16_t* text, size_t limit) {
    if (!text) return 0;
    size_t length = 0;
    while (length < limit && text[length] != 0) ++length;
    return length;
}

std::optional<std::string> GetPathComponent(std::u16string_view path, size_t n, bool* more) {
    size_t pos = 0;
    for (size_t seen = 0; seen < n; ++seen) {
        // Brackets do not protect a backslash: here and in the loop below it separates components
        // wherever it stands.
        const size_t slash = path.find(u'\\', pos);
        if (slash == std::u16string_view::npos) return std::nullopt;
        pos = slash + 1;
    }
    std::string component;
    int depth = 0;
    bool endedAtSlash = false;
    for (; pos < path.size(); ++pos) {
        const char16_t unit = path[pos];
        if (unit == u'\\') {
            endedAtSlash = true;
            break;
        }
        const char c = char(uint8_t(unit & 0xFF));
        if (c == '(') ++depth;
        // '(' raises the depth before this test and ')' lowers it after, so "HD_EMU(Ab)" becomes
        // "hd_emu(Ab)".
        component.push_back(depth <= 0 ? LowerAscii(c) : c);
        if (c == ')') --depth;
    }
    if (more) *more = endedAtSlash;
    return component;
}

std::optional<HexId> ParseHexIdComponent(std::string_view text, std::string_view name, std::string_view suffix) {
    if (name.empty()) return std::nullopt;
    // Three words (12 bytes) are no key length: a text of three words is read
    // as its first two.
    static constexpr size_t kWordCounts[] = {4, 2, 1};
    for (const size_t wordCount : kWordCounts) {
        // Scanner and id start afresh for each word count, so words read by a failed attempt do
        // not leak into the next. For part_sn(0000000100000002)start(63) the try for 4 words stops
        // after two; the try for 2 gives words 1 and 2, size 8 and suffix value 63.
        Scanner scan(text);
        HexId id;
        if (!scan.Literal(name) || !scan.Literal("(")) return std::nullopt;
        size_t read = 0;
        while (read < wordCount && scan.Hex(kHexWordDigits, id.words[read])) ++read;
        if (read != wordCount) continue;
        id.sizeBytes = uint32_t(wordCount * 4);
        // A suffix that is missing, malformed or too large does not reject the id; hasSuffix stays
        // false, and callers that need the number must test it.
        if (!suffix.empty() && scan.Literal(")") && scan.Literal(suffix) && scan.Literal("(")) {
            uint64_t value = 0;
            if (scan.Decimal(kMaxDecimal64Digits, UINT64_MAX, value)) {
                id.suffixValue = value;
                id.hasSuffix = true;
            }
        }
        return id;
    }
    return std::nullopt;
}

std::optional<std::string_view> ParseNamedComponent(std::string_view text, std::string_view name) {
    // The size test comes first because it guarantees that text[name.size()] exists.
    if (text.size() <= name.size() || text.compare(0, name.size(), name) != 0 || text[name.size()] != '(')
        return std::nullopt;
    const size_t open = name.size() + 1;
    const size_t close = text.find(')', open);
    if (close == std::string_view::npos) return std::nullopt;
    return text.substr(open, close - open);
}

std::optional<std::string_view> ScanEmulatedDiskName(std::string_view text) {
    Scanner scan(text);
    std::string_view name;
    if (!scan.Literal("hd_emu(") || !scan.Until(')', kMaxEmulatedNameLength, name)) return std::nullopt;
    return name;
}

std::optional<uint32_t> ScanDiskSignature(std::string_view text) {
    Scanner scan(text);
    uint32_t value = 0;
    if (!scan.Literal("hd_sign(") || !scan.Hex(kHexWordDigits, value)) return std::nullopt;
    return value;
}

std::optional<uint32_t> ScanDiskNumber(std::string_view text) {
    Scanner scan(text);
    uint64_t value = 0;
    if (!scan.Literal("hd_num(") || !scan.Decimal(kMaxDecimal32Digits, UINT32_MAX, value)) return std::nullopt;
    return uint32_t(value);
}

std::optional<TypeOrdinal> ScanTypeOrdinal(std::string_view text) {
    Scanner scan(text);
    uint32_t type = 0;
    uint64_t ordinal = 0;
    if (!scan.Literal("part_type(") || !scan.Hex(2, type) || !scan.Literal(")num(") ||
        !scan.Decimal(kMaxDecimal32Digits, UINT32_MAX, ordinal))
        return std::nullopt;
    return TypeOrdinal{uint8_t(type), uint32_t(ordinal)};
}

void AppendNarrow(std::u16string& path, std::string_view text) {
    // Through uint8_t because char may be signed: byte E9 must become unit 00E9, not FFE9.
    for (const char c : text) path.push_back(char16_t(uint8_t(c)));
}

void AppendHexId(std::u16string& path, std::string_view name, const uint32_t* words, size_t wordCount) {
    AppendNarrow(path, name);
    path.push_back(u'(');
    for (size_t i = 0; i < wordCount; ++i) {
        char digits[9];
        // The zero padding is needed for reading back, since the parser cuts words at eight
        // digits: 1 and 2 must give "0000000100000002", not "12".
        std::snprintf(digits, sizeof digits, "%08lX", static_cast<unsigned long>(words[i]));
        AppendNarrow(path, digits);
    }
    path.push_back(u')');
}

size_t BlockToWords(const uint8_t* block, size_t sizeBytes, uint32_t* words) {
    const Common::Layout::ByteView view(block, sizeBytes);
    const size_t count = sizeBytes / 4;
    // Bytes 78 56 34 12 become the word 0x12345678, whatever the byte order of the machine.
    for (size_t i = 0; i < count && i < kMaxIdWords; ++i) words[i] = view.Le32At(i * 4).value_or(0);
    return count;
}

void WordsToBlock(const uint32_t* words, size_t sizeBytes, uint8_t* block) {
    const Common::Layout::MutableByteView view(block, sizeBytes);
    for (size_t i = 0; i < sizeBytes / 4 && i < kMaxIdWords; ++i) view.PutLe32(i * 4, words[i]);
}

std::string EscapePathChars(std::string_view name) {
    std::string out;
    for (const char c : name) {
        if (c == '(' || c == ')') {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02x", unsigned(uint8_t(c)));
            out += escape;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string UnescapePathChars(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Needs three characters left before looking ahead, so a trailing "%2" is copied as it
        // stands, as is a '%' that begins neither "%28" nor "%29".
        if (text[i] == '%' && text.size() - i >= 3 && text[i + 1] == '2' && (text[i + 2] == '8' || text[i + 2] == '9')) {
            out.push_back(text[i + 2] == '8' ? '(' : ')');
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace DaApi
