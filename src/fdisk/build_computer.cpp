#include "fdisk/build_computer.h"

#include "fdisk/fdisk_error.h"

#define WZT_SOURCE_ID 0x5B1D7C2E

namespace Fdisk {

Common::Error BuildComputer(OldDisk& disk, const uint8_t (&groupId)[16], uint32_t value) {
    (void)disk, (void)groupId, (void)value;
    return Error(WZT_SITE(1), kErrNotImplemented);
}

}  // namespace Fdisk
