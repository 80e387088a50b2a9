// The checksum that tells whether the boot code of a disk's MBR changed:
// Adler-32 of the first 512 bytes of sector 0 with every partition entry's
// boot flag and CHS fields and the boot signature zeroed.  The loader uses
// it to find its disk again, the state script to match recorded disks.
#pragma once

#include <cstdint>

#include "common/layout.h"
#include "fdisk/simple_disk.h"

namespace Fdisk {
namespace Mbr {

// 0 for a null disk or a failed read.
uint32_t MbrCodeChecksum(Fdisk::SimpleDisk* disk);
// The same over a sector already read (at least 512 bytes; else 0).
uint32_t MaskedMbrChecksum(Common::Layout::ByteView sector);

}  // namespace Mbr
}  // namespace Fdisk
