// UTF-8 <-> UTF-16 for portable code (file names, test data).
#pragma once

#include <string>

namespace Common {

// Invalid input becomes U+FFFD; never reads past the input.
std::u16string Utf8ToUtf16(const std::string& text);
std::string Utf16ToUtf8(const std::u16string& text);

// Appends the UTF-8 form of one code point (at most U+10FFFF) to `out`:
// one to four bytes.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace Common
