/*
 * U+2382 is one UTF-16 unit, so comparing unit by unit suffices.
 */
#include "config/text_marks.h"

std::u16string StripAcceleratorMarks(const std::u16string& text) {
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        if (c != u'\u2382')
            out += c;
    }
    return out;
}
