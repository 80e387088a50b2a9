// The accelerator mark of the message catalog's texts.
#pragma once

#include <string>

// A copy of `text` without any U+2382 character; the rest keeps its order.
std::u16string StripAcceleratorMarks(const std::u16string& text);
