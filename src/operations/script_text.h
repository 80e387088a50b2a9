// The state script's lexical layer: the tokeniser, letter-hex byte and
// UTF-16 strings, and numbers.  The script is 8-bit text from outside (a
// stored batch), so nothing here reads past the text or past a token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Operations {

// Position of the reader in a script.  The text ends at its end or at its
// first NUL byte, whichever comes first.
struct DaScriptCursor {
    std::string_view text;
    size_t position = 0;
};

// Reads the next token into the process-wide token buffer.  Separators are
// the bytes 1 to 32 and "="; a double or single quote opens a part that
// runs to the next same quote (no escapes) and may hold separators; the
// quotes are not part of the token.  A separator met while the token is
// still empty is skipped, so an empty quoted part makes no token of its own.
// False when the text ends before a token.  One script is read at a time.
bool ReadDaScriptToken(DaScriptCursor& cursor);
// The token last read (grows with the token; never truncated).
const std::string& DaScriptToken();

// Letter-hex: each byte as two letters "a" + high nibble, "a" + low nibble.
void AppendLetterHex(std::string& out, const uint8_t* bytes, size_t count);
// Decodes into `out` (which the caller zeroed) until `count` bytes are done
// or a character outside "a" to "p" comes; a byte cut short keeps the
// nibble read.  Answers the number of whole bytes decoded.
size_t DecodeLetterHex(std::string_view letters, uint8_t* out, size_t count);
// The number of bytes a letter-hex token can hold.
inline size_t LetterHexCapacity(std::string_view letters) { return letters.size() / 2; }

// UTF-16 text: each unit as four letters, most significant nibble first; an
// empty text is written "aaaa".
void AppendLetterHexText(std::string& out, std::u16string_view text);
// Token length / 4 units (a remainder dropped), zeroed, decoded until a
// character outside "a" to "p" (a unit cut short keeps its nibbles), then
// one NUL unit.
std::vector<char16_t> DecodeLetterHexText(std::string_view letters);

// Numbers in base 0 ("0x" hexadecimal, leading-zero octal); a field that
// is not a number reads as 0.  The 32-bit form behaves as a 32-bit
// strtoul: a magnitude above 32 bits gives all ones, a minus sign negates.
uint64_t ParseScriptNumber64(const std::string& token);
uint32_t ParseScriptNumber32(const std::string& token);
// Decimal only (the disk record's last sector).
uint64_t ParseScriptDecimal64(const std::string& token);
void AppendScriptNumber(std::string& out, uint64_t value);

}  // namespace Operations
