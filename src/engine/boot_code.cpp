/*
 * Returns a pointer to the static boot image, after a compile-time check that the image is exactly
 * 426 bytes.
 */
#include "engine/boot_code.h"

#include "engine/boot_code_image.h"

namespace Engine {

static_assert(sizeof(kBootCodeImage) == kStandardBootCodeSize, "the boot code fills bytes 0-425");

const uint8_t* StandardBootCode() { return kBootCodeImage; }

}  // namespace Engine
