// Byte searches.
#include "os_inspection/byte_search.h"

#include <algorithm>
#include <cstring>

namespace qzv {
namespace {

// Searches byte ranges for a text, either exactly within a leading window or with ASCII letters
// folded to upper case. The string variant searches the tail of the text and turns the result back
// into a position in the whole.
uint8_t Upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? uint8_t(c - 'a' + 'A') : c; }

}  // namespace

bool bytes_contain(Common::Layout::ByteView bytes, const std::string& text, size_t count) {
    const size_t limit = std::min(count, bytes.Size());
    if (text.size() > limit) return false;
    const uint8_t* data = bytes.Data();
    // The bound keeps the whole match inside the window: with a limit of 10 and a text of 4 bytes,
    // the last start tried is 6.
    for (size_t at = 0; at + text.size() <= limit; ++at)
        if (std::memcmp(data + at, text.data(), text.size()) == 0) return true;
    return false;
}

long find_nocase(Common::Layout::ByteView bytes, const std::string& pattern) {
    const size_t size = bytes.Size();
    if (pattern.size() > size) return -1;
    const uint8_t* data = bytes.Data();
    for (size_t at = 0; at + pattern.size() <= size; ++at) {
        size_t i = 0;
        while (i < pattern.size() && Upper(data[at + i]) == Upper(uint8_t(pattern[i]))) ++i;
        if (i == pattern.size()) return long(at);
    }
    return -1;
}

long find_nocase_from(const std::string& text, size_t start, const std::string& pattern) {
    if (start >= text.size()) return -1;
    const long found = find_nocase(Common::Layout::ByteView(text.data() + start, text.size() - start), pattern);
    return found < 0 ? -1 : long(start) + found;
}

}  // namespace qzv
