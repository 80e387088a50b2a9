// The text layer of object paths: taking a path apart into components and
// reading the bracketed forms inside a component, and the small pieces the
// builders join.  Paths come back from clients and state scripts, so every
// routine here works on a bounded view, never reads past it, and reads each
// number with a fixed maximum width.
//
// A path is UTF-16; components are narrowed to one byte per UTF-16 unit (its
// low byte), and the builders widen every byte back to one unit, so building
// and parsing agree on every byte value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace DaApi {

// Hex identifier keys: 4, 2 or 1 little-endian 32-bit words of a byte block.
constexpr size_t kMaxIdWords = 4;

// The length of a zero-terminated UTF-16 text, looking at no more than
// `limit` units (a text without terminator inside the limit is cut there).
size_t BoundedLength(const char16_t* text, size_t limit);

// The `n`-th component of `path`: the text after the n-th backslash up to the
// next backslash or the end, narrowed to bytes; characters outside brackets
// are lower-cased (ASCII), characters inside keep their case (the depth rises
// at '(' and falls at ')').  `more` tells whether a backslash ends it.
// Nothing when the path has fewer than `n` backslashes (n counts from 1).
std::optional<std::string> GetPathComponent(std::u16string_view path, size_t n, bool* more);

// A hex identifier read from a component.
struct HexId {
    uint32_t sizeBytes = 0;             // 16, 8 or 4; 0 when nothing matched
    uint32_t words[kMaxIdWords] = {};   // in block order
    uint64_t suffixValue = 0;           // the decimal after the suffix; 0 when absent
    bool hasSuffix = false;
};

// Reads `name` "(" followed by 4, 2 or 1 words of 1 to 8 hex digits of either
// case, and, when `suffix` is given, ")" `suffix` "(" and an unsigned 64-bit
// decimal.  Tries 4 words first, then 2, then 1, as a scan that stops at the
// first mismatch: a form whose words were all read counts even when what
// follows them does not match.  Nothing when no word count matches.
std::optional<HexId> ParseHexIdComponent(std::string_view text, std::string_view name,
                                         std::string_view suffix = std::string_view());

// The text between `name` "(" and the first ")" after it; nothing when the
// component does not begin with `name` and "(" or no ")" follows.
std::optional<std::string_view> ParseNamedComponent(std::string_view text, std::string_view name);

// Fixed-width scans of the simple component forms.  Each reads its literal
// prefix, then its value, and stops at the first mismatch; values are read
// from digits only (no blanks, signs or radix prefixes), at most `width`
// digits, and must fit their type.
//   "hd_emu(" then 1 to 127 characters other than ')'
std::optional<std::string_view> ScanEmulatedDiskName(std::string_view text);
//   "hd_sign(" then 1 to 8 hex digits
std::optional<uint32_t> ScanDiskSignature(std::string_view text);
//   "hd_num(" then 1 to 10 decimal digits (32-bit)
std::optional<uint32_t> ScanDiskNumber(std::string_view text);
//   "part_type(" 1 to 2 hex digits ")num(" 1 to 10 decimal digits
struct TypeOrdinal {
    uint8_t type = 0;
    uint32_t ordinal = 0;
};
std::optional<TypeOrdinal> ScanTypeOrdinal(std::string_view text);

// ---- builder pieces -----------------------------------------------------

// Appends every byte of `text` as one UTF-16 unit.
void AppendNarrow(std::u16string& path, std::string_view text);
// Appends `name` "(" the words as "%08lX" each ")".
void AppendHexId(std::u16string& path, std::string_view name, const uint32_t* words, size_t wordCount);
// The words of a byte block (4, 8 or 16 bytes) in block order, little-endian.
size_t BlockToWords(const uint8_t* block, size_t sizeBytes, uint32_t* words);
void WordsToBlock(const uint32_t* words, size_t sizeBytes, uint8_t* block);

// Brackets inside an emulated computer's name are written as "%28" and
// "%29" so the name cannot close its own component.
std::string EscapePathChars(std::string_view name);
std::string UnescapePathChars(std::string_view text);

}  // namespace DaApi
