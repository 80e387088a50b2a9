// Change notes: what the platform reported as changed (a range of a drive,
// a whole drive, a volume) until the change processing looks at it.
#pragma once

#include <cstdint>

#include "engine/intrusive_list.h"

namespace Engine {

class Disk;
class Holder;

struct ChangeNote {
    ListLinks<ChangeNote> links;
    uint32_t device = 0;   // drive number; 0 for a volume note
    uint32_t volume = 0;   // volume number; 0 for a disk note
    Disk* disk = nullptr;
    uint64_t start = 0;
    uint64_t length = 0;

    // Stores the disk; the range only when `length` is not 0.
    void SetDisk(Disk* d, uint64_t s, uint64_t l);
    void ResolveFromHolder(const Holder& holder);
};

using ChangeNoteList = IntrusiveList<ChangeNote, &ChangeNote::links>;

// A note of a range of drive `device`; none for device 0 or when a note of
// the same drive covers it (a whole-drive marker, start 0 and length 1, is
// covered by any note of the drive).
ChangeNote* AddDiskChangeNote(ChangeNoteList& list, uint32_t device, uint64_t start, uint64_t length);
// A note of a volume; none for 0 or when the volume has one.
ChangeNote* AddVolumeChangeNote(ChangeNoteList& list, uint32_t volume);

}  // namespace Engine
