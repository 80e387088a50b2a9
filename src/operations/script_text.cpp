/*
 * Splits the state script into tokens and converts bytes, UTF-16 texts and numbers to and from
 * them. ReadDaScriptToken fills one shared buffer and DaScriptToken returns a reference to it, so
 * a token must be used or copied before the next read. The letter decoders stop quietly at the
 * first character outside 'a' to 'p'.
 */
#include "operations/script_text.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace Operations {

namespace {

std::string& TokenBuffer() {
    // Made on first use and freed at exit; its capacity follows the longest
    // token read so far.
    static std::string buffer;
    return buffer;
}

// '=' separates like a blank, so name=value reads as two tokens. Byte 0 is left out because AtEnd
// takes it as the end of the text.
bool IsSeparator(unsigned char byte) { return (byte >= 1 && byte <= 32) || byte == '='; }

bool AtEnd(const DaScriptCursor& cursor) {
    return cursor.position >= cursor.text.size() || cursor.text[cursor.position] == '\0';
}

int LetterValue(char letter) { return letter >= 'a' && letter <= 'p' ? letter - 'a' : -1; }

}  // namespace

// False means the end came with nothing collected; a last token without a separator after it still
// gives true.
bool ReadDaScriptToken(DaScriptCursor& cursor) {
    std::string& token = TokenBuffer();
    token.clear();
    while (!AtEnd(cursor)) {
        const char byte = cursor.text[cursor.position];
        if (IsSeparator(static_cast<unsigned char>(byte))) {
            ++cursor.position;
            if (token.empty()) {
                continue;
            }
            return true;
        }
        // Quotes protect separators but do not bound a token: ab"c d"e reads as abc de. An empty
        // pair adds nothing, so standing alone it is skipped, not returned as an empty token. An
        // unclosed quote runs to the end of the text.
        if (byte == '"' || byte == '\'') {
            ++cursor.position;
            while (!AtEnd(cursor) && cursor.text[cursor.position] != byte) {
                token.push_back(cursor.text[cursor.position++]);
            }
            if (!AtEnd(cursor)) {
                ++cursor.position;   // the closing quote
            }
            continue;
        }
        token.push_back(byte);
        ++cursor.position;
    }
    return !token.empty();
}

const std::string& DaScriptToken() { return TokenBuffer(); }

// The high half of each byte goes first: 0x2F becomes "cp".
void AppendLetterHex(std::string& out, const uint8_t* bytes, size_t count) {
    out.reserve(out.size() + 2 * count);
    for (size_t i = 0; i < count; ++i) {
        out.push_back(static_cast<char>('a' + (bytes[i] >> 4)));
        out.push_back(static_cast<char>('a' + (bytes[i] & 0x0F)));
    }
}

size_t DecodeLetterHex(std::string_view letters, uint8_t* out, size_t count) {
    size_t done = 0;
    size_t at = 0;
    while (done < count) {
        const int high = at < letters.size() ? LetterValue(letters[at]) : -1;
        if (high < 0) {
            break;
        }
        // Stored before the low letter is checked, so a half byte stays in the output without
        // being counted: "cpb" writes 0x2F and 0x10 but answers 1.
        out[done] = static_cast<uint8_t>(high << 4);
        const int low = at + 1 < letters.size() ? LetterValue(letters[at + 1]) : -1;
        if (low < 0) {
            break;
        }
        out[done] = static_cast<uint8_t>(out[done] | low);
        ++done;
        at += 2;
    }
    return done;
}

void AppendLetterHexText(std::string& out, std::u16string_view text) {
    // An empty text still needs letters, because the tokenizer never returns an empty token.
    if (text.empty()) {
        out += "aaaa";
        return;
    }
    out.reserve(out.size() + 4 * text.size());
    for (char16_t unit : text) {
        // Works on the value, highest four bits first, so the result does not depend on the
        // machine's byte order: 0x0041 becomes "aaeb".
        for (int shift = 12; shift >= 0; shift -= 4) {
            out.push_back(static_cast<char>('a' + ((unit >> shift) & 0x0F)));
        }
    }
}

std::vector<char16_t> DecodeLetterHexText(std::string_view letters) {
    const size_t units = letters.size() / 4;
    // The extra unit keeps the text terminated on every return. One to three letters left over at
    // the end are dropped by the division.
    std::vector<char16_t> text(units + 1, 0);
    for (size_t unit = 0; unit < units; ++unit) {
        for (size_t nibble = 0; nibble < 4; ++nibble) {
            const int value = LetterValue(letters[4 * unit + nibble]);
            if (value < 0) {
                return text;
            }
            text[unit] = static_cast<char16_t>(text[unit] | (value << (12 - 4 * nibble)));
        }
    }
    return text;
}

uint64_t ParseScriptNumber64(const std::string& token) {
    // Base 0 lets the prefix decide: "0x10" is 16 and "010" is 8. Text without digits gives 0, and
    // overflow gives the largest 64-bit value.
    return std::strtoull(token.c_str(), nullptr, 0);
}

uint32_t ParseScriptNumber32(const std::string& token) {
    const char* at = token.c_str();
    while (*at == ' ' || (*at >= '\t' && *at <= '\r')) {
        ++at;
    }
    // The sign is taken off by hand so that the range check sees the magnitude. Given "-2" whole,
    // strtoull would answer a huge 64-bit value that the check would cap; this way the result is
    // 0xFFFFFFFE.
    bool negative = false;
    if (*at == '-' || *at == '+') {
        negative = *at == '-';
        ++at;
    }
    // strtoull accepts a sign itself, so "--5" would otherwise pass.
    if (*at == '-' || *at == '+') {
        return 0;   // a second sign: not a number
    }
    // strtoull sets errno on overflow but does not clear it, so an old ERANGE would look like a
    // new one.
    errno = 0;
    const unsigned long long magnitude = std::strtoull(at, nullptr, 0);
    if (errno == ERANGE || magnitude > 0xFFFFFFFFull) {
        return 0xFFFFFFFF;
    }
    const uint32_t value = static_cast<uint32_t>(magnitude);
    return negative ? static_cast<uint32_t>(0u - value) : value;
}

// Fixed base 10, unlike ParseScriptNumber64: "010" is 10, and "0x10" stops at the x and gives 0.
uint64_t ParseScriptDecimal64(const std::string& token) {
    return std::strtoull(token.c_str(), nullptr, 10);
}

void AppendScriptNumber(std::string& out, uint64_t value) {
    // The largest 64-bit value has 20 digits, which fits with its terminator.
    char digits[24];
    std::snprintf(digits, sizeof(digits), "%" PRIu64, value);
    out += digits;
}

}  // namespace Operations
