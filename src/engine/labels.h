// Volume labels as the model keeps them: terminated 16-bit texts.
#pragma once

#include <cstddef>

namespace Engine {

// Copies up to `count` characters of `source` (fewer at its terminator)
// and terminates: `destination` holds count + 1 characters.  Nothing
// without a destination; a missing source copies an empty label.
void CopyLabel(char16_t* destination, const char16_t* source, size_t count);
// The number of characters before the terminator; 0 for a missing label.
size_t LabelLength(const char16_t* label);

}  // namespace Engine
