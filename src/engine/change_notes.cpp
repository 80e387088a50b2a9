/*
 * Builds the notes that wait on a computer until its changes are processed. Each add function
 * walks the list first and appends a new note, owned by the list, only when no earlier one already
 * answers for it.
 */
#include "engine/change_notes.h"

#include "engine/holder.h"

namespace Engine {

void ChangeNote::SetDisk(Disk* d, uint64_t s, uint64_t l) {
    disk = d;
    if (l != 0) {
        start = s;
        length = l;
    }
}

void ChangeNote::ResolveFromHolder(const Holder& holder) { SetDisk(holder.disk, holder.start, holder.length); }

ChangeNote* AddDiskChangeNote(ChangeNoteList& list, uint32_t device, uint64_t start, uint64_t length) {
    if (device == 0) return nullptr;
    for (ChangeNote* n = list.First(); n; n = ChangeNoteList::Next(n)) {
        if (n->device != device) continue;
        if (start == 0 && length == 1) return nullptr;
        // Both ends are compared as last sectors. A note of 100..199 covers a new 150..159 but not
        // 150..209, which gets its own note, as ranges are not merged.
        if (n->start <= start && n->start + n->length - 1 >= start + length - 1) return nullptr;
    }
    auto* note = new ChangeNote();
    note->device = device;
    note->start = start;
    note->length = length;
    list.Append(note);
    return note;
}

ChangeNote* AddVolumeChangeNote(ChangeNoteList& list, uint32_t volume) {
    if (volume == 0) return nullptr;
    for (ChangeNote* n = list.First(); n; n = ChangeNoteList::Next(n))
        if (n->volume == volume) return nullptr;
    auto* note = new ChangeNote();
    note->volume = volume;
    list.Append(note);
    return note;
}

}  // namespace Engine
