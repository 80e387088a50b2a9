// The engine core's twin of an old-model computer: an Fdisk::LocalComputer
// in the core's real stage, fed with the computer's disks through the
// "OldDiskList" variable.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "fdisk/named_vars.h"

namespace Fdisk {
class Computer;
}  // namespace Fdisk

namespace Engine {

class Computer;
class Computer;
class Disk;
class PlainComputer;

// Creates the twin (the core's registry is acquired, counted).
void CreateCoreTwin(PlainComputer& computer);
// Removes the twin and releases the registry.
void ReleaseCoreTwin(PlainComputer& computer);
// The twin, or none.
Fdisk::Computer* GetCoreComputer(PlainComputer& computer);

// Lets the twin rebuild itself from its list (raises what the core raises).
void RebuildCoreComputer(PlainComputer& computer);
// The twin's list becomes the computer's listed disks; then it rebuilds.
Common::Error RebuildCoreDiskSet(PlainComputer& computer);
// The twin's list becomes the computer's listed disks (no rebuild).
void ResetCoreDiskList(Computer& computer);
// Takes a disk out of the twin's list before the disk goes.
void CoreForgetDisk(PlainComputer& computer, Disk& disk);

// "DiskNumber" of an engine-core disk: stored and read as unsigned int.
unsigned int GetCoreDiskNumber(const Fdisk::VarContainer& bag);

}  // namespace Engine
