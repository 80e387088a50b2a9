// The program's standard MBR boot code (bytes 0-425 of sector 0): loads the
// active partition's boot sector to 0:7C00 and jumps to it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Engine {

const uint8_t* StandardBootCode();
constexpr size_t kStandardBootCodeSize = 426;

}  // namespace Engine
