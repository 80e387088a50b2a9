/*
 * Copies volume holders between lists and brings the visible list in line with the platform list
 * by comparing ids. Holders cross over only as clones, so deleting one leaves the other list
 * intact. A visible holder whose id still exists stays as the same object with its own state,
 * while free space is dropped and cloned anew.
 */
#include "engine/volume_holders.h"

#include <iterator>
#include <map>

#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/easy_vol.h"

namespace Engine {

Holder* CloneHolder(const Holder& holder) {
    if (holder.IsFreeSpace()) return Holder::FreeSpaceCopy(holder);
    return holder.Clone();
}

void CopyHolderList(HolderList& target, HolderList& source) {
    // Emptying comes before reading, so the source must be a different list from the target.
    target.DeleteAll();
    for (Holder* h = source.First(); h; h = HolderList::Next(h))
        if (Holder* clone = CloneHolder(*h)) target.Append(clone);
}

void MirrorVolumeHolders(HolderList& visible, HolderList& platform) {
    std::map<uint32_t, Holder*> byId;
    for (Holder* h = platform.First(); h; h = HolderList::Next(h))
        if (!h->IsFreeSpace()) byId.emplace(h->GetId(), h);

    std::map<uint32_t, Holder*> placed;  // the visible holders by id
    for (Holder* h = visible.First(); h;) {
        Holder* next = HolderList::Next(h);
        auto found = h->IsFreeSpace() ? byId.end() : byId.find(h->GetId());
        if (found == byId.end()) {
            visible.Unlink(h);
            delete h;
        } else {
            placed.emplace(h->GetId(), h);
            // Erasing leaves in byId only the ids still to be cloned. A second visible holder with
            // the same id then finds no entry and is deleted too.
            byId.erase(found);
        }
        h = next;
    }
    for (const auto& [id, source] : byId) {
        Holder* clone = CloneHolder(*source);
        if (!clone) continue;
        if (placed.empty()) {
            visible.Append(clone);
        } else {
            // Behind the holder of the largest smaller id; first when none.
            auto after = placed.lower_bound(id);
            // With 2 and 9 placed, id 7 gets 9 from lower_bound, steps back to 2 and goes in
            // behind it.
            visible.InsertAfter(after == placed.begin() ? nullptr : std::prev(after)->second, clone);
        }
        placed.emplace(id, clone);
    }
    // A free-space holder of its own kind (a disk group's) keeps its kind.
    for (Holder* h = platform.First(); h; h = HolderList::Next(h)) {
        if (!h->IsFreeSpace()) continue;
        Holder* copy = h->Clone();
        visible.Append(copy ? copy : Holder::FreeSpaceCopy(*h));
    }
}

void TellVolumeHolders(Computer* computer, bool restore) {
    if (!computer || !computer->pseudoDisk) return;
    for (Holder* h = computer->pseudoDisk->holders.First(); h; h = HolderList::Next(h)) h->KeepState(restore);
}

}  // namespace Engine
