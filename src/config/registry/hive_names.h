// Key and value names of a registry hive: stored forms, matching, ordering,
// and the hint and hash an insertion writes into a subkey list.
//
// Case is ignored through one fixed upper-case mapping (the same on every
// platform and in every locale), so a name that one lookup finds is found by
// every other, and the order an insertion keeps is the order lookups assume.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/layout.h"

namespace Common::Hive {

// The fixed simple upper-case mapping of one UTF-16 unit: Basic Latin,
// Latin-1, Latin Extended-A, Greek and Cyrillic letters; any other unit
// maps to itself.
char16_t UpperUnit(char16_t unit);

// A stored name: one character per byte (0 to 255) in the one-byte form,
// otherwise UTF-16LE (an odd last byte is ignored).
std::u16string StoredName(Layout::ByteView bytes, bool one_byte);

// Does `given` name the stored name, without regard to case?
bool NameMatches(const std::u16string& given, Layout::ByteView stored, bool one_byte);

// Orders two names by their upper-cased units, a proper prefix first:
// negative, 0 or positive.
int CompareNames(const std::u16string& a, const std::u16string& b);

// The stored form of a new name: one byte per character when every
// character is below 256, UTF-16LE otherwise.
struct NameForm {
    std::string bytes;
    bool one_byte;
};
NameForm NewNameForm(const std::u16string& name);

// The four-byte hint of an "lf" list element, as a stored little-endian
// word: the first four characters as bytes; a character of 256 or more
// among them leaves itself and every byte before it 0.
uint32_t LeafHint(const std::u16string& name);
// The hash of an "lh" list element: h = h * 37 + unit over the upper-cased
// name.
uint32_t LeafHash(const std::u16string& name);

// The data of a string value: the text as UTF-16LE, followed by a two-byte
// NUL when `terminate` is set.
std::vector<uint8_t> StringValueBytes(const std::u16string& text, bool terminate);

}  // namespace Common::Hive
