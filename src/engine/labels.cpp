/*
 * Copies and measures zero-terminated 16-bit labels, treating a null source or label as an empty
 * one.
 */
#include "engine/labels.h"

namespace Engine {

void CopyLabel(char16_t* destination, const char16_t* source, size_t count) {
    if (!destination) return;
    size_t i = 0;
    // With count 2, "ABC" becomes "AB" and the terminator lands at index 2.
    for (; source && i < count && source[i] != 0; ++i) destination[i] = source[i];
    destination[i] = 0;
}

size_t LabelLength(const char16_t* label) {
    size_t length = 0;
    while (label && label[length] != 0) ++length;
    return length;
}

}  // namespace Engine
