// The computer refresh: rebuilds the visible model of every disk from its
// partition tree (holder list in sector order, numbers, free space,
// capability flags, drive letters) and writes the modified tables of the
// disk being changed.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace Engine {

class Computer;
class Holder;
class PlainDisk;

// `mode` holds kScanRepair and kScanWrite; `disk` names the disk being
// changed (only its tables are written).  The result is the first failed
// table write of the named disk; `processed` tells whether the computer
// was refreshed at all (archive computers are not).
Common::Error ApplyComputerChanges(Computer* computer, uint32_t mode, PlainDisk* disk, bool* processed = nullptr);
Common::Error ApplyDiskChanges(Computer* computer, bool write, PlainDisk* disk, bool repair);

// The four fit tests of a free-space holder.
bool FitsLogicalChs(const Holder& holder);
bool FitsLogicalUnit(const Holder& holder);
bool FitsPrimaryChs(const Holder& holder);
bool FitsPrimaryUnit(const Holder& holder);

// FAT and extended types to their CHS forms (FAT16 by size, FAT32 0x0B,
// extended 0x05), then the LBA forms where a lettered partition reaches
// beyond the CHS limit; the final refresh writes when `write` is set.
Common::Error NormalizePartitionTypes(Computer* computer, bool refresh, PlainDisk* disk, bool write);

}  // namespace Engine
