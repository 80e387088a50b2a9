// The engine core's computer built for one disk of the older model, as a
// disk's conversion to a dynamic disk asks for it.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace Fdisk {

class OldDisk;

// Builds the core's view of `disk` as a member of the dynamic-disk group
// `groupId` with the caller's `value`.  The core carries no dynamic-disk
// scheme driver, so no disk can become a member of a group: the request is
// refused with kErrNotImplemented and nothing is read or written.
Common::Error BuildComputer(OldDisk& disk, const uint8_t (&groupId)[16], uint32_t value);

}  // namespace Fdisk
