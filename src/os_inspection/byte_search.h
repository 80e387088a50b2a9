// Byte searches shared by the boot probes, the GRUB stage checks, the
// boot.ini editor and the registry repair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/layout.h"

namespace qzv {

// `text` occurs, byte for byte, entirely within the first `count` bytes.
bool bytes_contain(Common::Layout::ByteView bytes, const std::string& text, size_t count);
// The first position where `pattern` matches with both sides upper-cased
// (ASCII); -1 when there is none.
long find_nocase(Common::Layout::ByteView bytes, const std::string& pattern);
// The same in `text` from `start` on; the absolute position, or -1 when
// there is none or `start` is at or past the end.
long find_nocase_from(const std::string& text, size_t start, const std::string& pattern);

}  // namespace qzv
