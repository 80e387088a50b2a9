// UTF-8 <-> UTF-16 for portable code (file names, test data).
#pragma once

#include <string>

namespace Common {

// Invalid input becomes U+FFFD; never reads past the input.
std::u16string Utf8ToUtf16(const std::string& text);
std::string Utf16ToUtf8(const std::u16string& text);

}  // namespace Common
