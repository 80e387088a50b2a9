// Putting saved boot code back into sector 0.
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "fdisk/simple_disk.h"

namespace LoaderActivator {

// Copies bytes 0-439 of `saved` (a saved MBR) over sector 0 of `disk` and
// writes it back, so the disk signature, the partition table and the boot
// signature on the disk stay; then flushes (a failed flush is not looked
// at).  A saved copy is always exactly one 512-byte sector: anything else
// is refused with 0x4000D "The file is corrupted." before sector 0 is read
// or written.  Returns the read's error, else the write's.
Common::Error WriteMbrCode(Fdisk::SimpleDisk& disk, const std::vector<uint8_t>& saved);

}  // namespace LoaderActivator
