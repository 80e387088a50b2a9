// Partition edits that stay in the model until a commit: deletion marks
// (a marked partition and the tables that only held it leave the visible
// model, their space shows as free) and drive letters with their volumes.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace Engine {

class Computer;
class PartitionHolder;
class VolHandler;

// Marks (`mark` set) or unmarks a partition as deleted; refreshes the
// computer.  Marking frees the partition's drive letter in the computer's
// free-letter mask when the computer keeps letters in step with marks, and
// marks the extended tables that hold nothing else.
void MarkDeleted(PartitionHolder* partition, bool mark);
// Clears every deletion mark of the computer's disks (letters taken back).
void UnmarkDeletedHolders(Computer* computer);

// Attaches `handler` (one reference passes to the partition; none: the
// computer makes one) with the current letter; with `createVolume` the
// handler creates the volume on the partition's range, unless the
// partition's volume is kept hidden for a restore (restore code 2 with
// volume restoring on).
void AttachVolumeWithLetter(PartitionHolder* partition, bool createVolume, VolHandler* handler, uint8_t letter);
// Changes the current letter (outside 'C'..'Z': none) and refreshes the
// computer; with `applyNow` the volume or the disk range takes it, and a
// change that needs a restart sets the computer's restart byte.
Common::Error ChangeLetter(PartitionHolder* partition, uint8_t letter, bool applyNow);

}  // namespace Engine
