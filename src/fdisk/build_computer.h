// The engine core's computer built for one disk of the older model, as a
// disk's conversion to a dynamic disk asks for it.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace Fdisk {

class OldDisk;

// Builds the core's computer over `disk` alone and makes the disk, a basic
// MBR disk, a dynamic disk: a member of the group `groupId` when the model
// knows it, else of the machine's own group, else of a new one.  `value`
// chooses nothing.  The conversion's error is the result; a disk that is
// not basic gives 0x1090D4.
Common::Error BuildComputer(OldDisk& disk, const uint8_t (&groupId)[16], uint32_t value);

}  // namespace Fdisk
