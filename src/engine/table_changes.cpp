/*
 * Maintains two table trees per plain disk: root, the working model, and savedRoot, the state it
 * is compared with. Reported changes make ProcessChangeNotes read the affected disks again,
 * accepting turns the working tree into the saved one, and discarding rebuilds the working tree
 * from the saved one. After trees are replaced, ApplyComputerChanges runs before the volume
 * holders are told. The kDiskReread bit carries work between calls: accepting or noting rewritten
 * disks sets it, and the next ProcessChangeNotes acts on it.
 */
#include "engine/table_changes.h"

#include <vector>

#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/easy_vol.h"
#include "engine/engine_state.h"
#include "engine/lookups.h"
#include "engine/partition_types.h"
#include "engine/refresh.h"
#include "engine/scanner.h"
#include "engine/vol_handler.h"
#include "engine/volume_holders.h"

namespace Engine {
namespace {

// Works top down: the new table exists first, so it can be given as parent to the copies of its
// partitions and nested tables. The caller owns the result.
TableHolder* CopyTable(const TableHolder& source, PlainDisk* target, TableHolder* parent) {
    auto* copy = new TableHolder(source, target);
    copy->parent = parent;
    for (int i = 0; i < 4; ++i) {
        const Holder* holder = source.entries[i].holder;
        if (!holder) continue;
        if (holder->IsTable()) {
            copy->entries[i].holder = CopyTable(*static_cast<const TableHolder*>(holder), target, copy);
        } else if (holder->IsPartition()) {
            copy->entries[i].holder = new PartitionHolder(*static_cast<const PartitionHolder*>(holder), target, copy);
        }
    }
    return copy;
}

// One entry of a tree in walk order.
struct WalkEntry {
    uint8_t type;
    bool link;
    uint32_t start;
    uint32_t count;
    // Without a holder, flags stays 0 and active false; Compare looks at the two only when both
    // sides have a holder.
    bool hasHolder;
    uint32_t flags;
    bool active;
};

// Lists a table's ordinary entries first, then its extended ones, each followed directly by the
// entries of its nested table. With an extended entry in slot 0 and a partition in slot 1, the
// output is slot 1, slot 0, then the nested entries. Slot numbers are not recorded, so a partition
// moved to a free slot without changing this order compares as equal. A null table adds nothing.
void Flatten(const TableHolder* table, std::vector<WalkEntry>& out) {
    if (!table) return;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 4; ++i) {
            const TableEntry& e = table->entries[i];
            const bool link = IsExtendedType(e.raw.type);
            if (e.Empty() || link != (pass == 1)) continue;
            out.push_back(WalkEntry{e.raw.type, link, e.raw.start, e.raw.count, e.holder != nullptr,
                                    e.holder ? e.holder->stateFlags : 0, e.holder ? e.holder->IsActive() : false});
            if (link && e.holder && e.holder->IsTable()) Flatten(static_cast<const TableHolder*>(e.holder), out);
        }
    }
}

bool Compare(PlainDisk& disk, bool layoutOnly) {
    std::vector<WalkEntry> current, saved;
    Flatten(disk.root, current);
    Flatten(disk.savedRoot, saved);
    if (current.size() != saved.size()) return false;
    for (size_t i = 0; i < current.size(); ++i) {
        const WalkEntry& a = current[i];
        const WalkEntry& b = saved[i];
        // With layoutOnly, a type matters only as extended or not: 0x07 against 0x0C passes here,
        // but fails the full comparison.
        if (layoutOnly ? a.link != b.link : a.type != b.type) return false;
        if (a.start != b.start || a.count != b.count) return false;
        // A holder on one side only is no difference as long as the raw entry matches.
        if (a.hasHolder && b.hasHolder) {
            if (a.flags != b.flags) return false;
            if (!layoutOnly && a.active != b.active) return false;
        }
    }
    return true;
}

// The collected pointers still belong to the tree, so they must not be used once it is freed.
void CollectPartitions(Holder* holder, std::vector<PartitionHolder*>& out) {
    if (!holder) return;
    if (holder->IsPartition()) out.push_back(static_cast<PartitionHolder*>(holder));
    if (!holder->IsTable()) return;
    for (TableEntry& e : static_cast<TableHolder*>(holder)->entries) CollectPartitions(e.holder, out);
}

// The holder of the disk's saved tree whose volume handler reports the
// platform volume number.
Holder* SavedHolderOfVolume(PlainDisk& disk, uint32_t volume) {
    // Zero stands for no volume; without this check it would match a handler whose device number
    // is 0.
    if (volume == 0) return nullptr;
    std::vector<PartitionHolder*> saved;
    CollectPartitions(disk.savedRoot, saved);
    for (PartitionHolder* p : saved)
        if (p->GetVolume() && p->GetVolume()->GetDeviceNumber() == volume) return p;
    return nullptr;
}

// Re-reads a disk's tables; partitions found again with the same type,
// start and length keep their ids.  True when the tree changed.
bool RereadDisk(PlainDisk& disk) {
    // The holder list is left empty on both ways out, because the walk below links nothing. The
    // caller has to link the holders again.
    disk.UnlinkHolders();
    TableHolder* kept = disk.root;
    disk.root = nullptr;
    disk.schemeType = kSchemeUndetermined;
    WalkTableTree(disk);
    // The fresh tree is compared with savedRoot, not with the kept tree. A disk that still matches
    // its saved state therefore keeps the edits pending in its model.
    if (TablesEqual(disk) && disk.SchemeUnchanged() && !disk.corrupted) {
        disk.FreeTableTree();  // the fresh copy: the kept tree stays
        disk.root = kept;
        return false;
    }
    std::vector<PartitionHolder*> old, fresh;
    CollectPartitions(disk.savedRoot, old);
    CollectPartitions(disk.root, fresh);
    // Ids come from the saved tree and must be copied before it is freed. A partition saved as
    // type 7, start 2048 passes its id on only if type, start and length all match; a resized one
    // keeps the id the walk gave it.
    for (PartitionHolder* o : old) {
        for (PartitionHolder* n : fresh) {
            if (n->GetType() == o->GetType() && n->start == o->start && n->length == o->length) {
                n->SetId(o->GetId());
                break;
            }
        }
    }
    // The kept tree and the saved tree go; the new tree is current and the
    // next priming saves it.
    TableHolder* current = disk.root;
    // Only the local pointer holds the fresh tree while FreeAllTables runs, which keeps it from
    // being freed with the others.
    disk.root = kept;
    disk.FreeAllTables();
    disk.root = current;
    disk.state &= ~uint32_t(kDiskRescanPending);
    return true;
}

}  // namespace

TableHolder* BuildTableHolder(PlainDisk* target, PlainDisk* source, TableHolder** rootSlot) {
    (void)source;
    if (!rootSlot || !*rootSlot) return nullptr;
    return CopyTable(**rootSlot, target, nullptr);
}

// These two are not opposites. A change from type 0x07 to 0x0C alone makes both answer false: the
// tables are not equal, yet their layout does not differ.
bool TablesEqual(PlainDisk& disk) { return Compare(disk, false); }
bool TablesDiffer(PlainDisk& disk) { return !Compare(disk, true); }

void WalkTableTree(PlainDisk& disk) {
    // The walk reads sector 0 (and every table) as the disk holds it now.
    disk.sectorZeroWritten = false;
    PartitionScanner scanner;
    // This mode builds the tree without linking or overlap marks, and without kScanWrite no table
    // is written.
    scanner.Init(&disk, kScanReadOnly);
    while (!scanner.Visit()) {
        if (!scanner.Advance()) break;
    }
}

void PrimeSavedTree(PlainDisk& disk) {
    disk.SaveSchemeBytes();
    // An existing saved tree is never replaced here. A caller that wants a new copy must clear
    // savedRoot first, as AcceptTableChanges does.
    if (disk.root && !disk.savedRoot) disk.savedRoot = BuildTableHolder(&disk, &disk, &disk.root);
}

uint32_t ProcessChangeNotes(Computer& computer, uint32_t openFlags) {
    uint32_t result = 0;
    EngineLock(kLockEnter);
    // The flags are taken and cleared under one lock, so a change reported later sets them again
    // for the next call.
    const uint32_t changes = computer.changeFlags;
    computer.changeFlags &= ~uint32_t(kDisksChanged | kVolumesChanged);
    EngineLock(kLockLeave);
    if (!computer.lastError.IsEmpty()) return result;
    bool modelChanged = false;
    bool reread = false;  // a re-read dropped a holder list: it is linked again
    if ((changes & kDisksChanged) && computer.RescanDisks(openFlags)) {
        result |= kChangeDisks;
        modelChanged = true;
    }
    if (!computer.lastError.IsEmpty()) return result;
    for (Disk* d = computer.disks.First(); d; d = DiskList::Next(d)) {
        if (!d->IsPlainDisk()) continue;
        auto* disk = static_cast<PlainDisk*>(d);
        if (disk->state & kDiskRemoved) {
            // Clearing listed makes this happen once; later calls pass over the removed disk
            // without reporting a change.
            if (disk->listed) {
                disk->FreeAllTables();
                disk->listed = false;
                result |= kChangeModel;
                modelChanged = true;
            }
            continue;
        }
        bool noted = false;
        EngineLock(kLockEnter);
        for (ChangeNote* note = computer.changeNotes.First(); note; note = ChangeNoteList::Next(note)) {
            // A note with a device number concerns the disk of that number; otherwise its volume
            // is looked up in this disk's saved tree. The loop goes on after a match, since
            // several notes may concern one disk.
            if (note->device != 0) {
                if (note->device != disk->GetDeviceNumber()) continue;
                note->SetDisk(disk, 0, 0);
                noted = true;
            } else if (Holder* holder = SavedHolderOfVolume(*disk, note->volume)) {
                // A volume of this disk changed: its tables are read again.
                note->ResolveFromHolder(*holder);
                noted = true;
            }
        }
        EngineLock(kLockLeave);
        if (noted) disk->state |= kDiskReread;
        // The bit may also stem from an earlier call. On an unlisted disk it stays set, so the
        // re-read waits until the disk is listed.
        if (!disk->listed || !(disk->state & kDiskReread)) continue;
        disk->state &= ~uint32_t(kDiskReread);
        reread = true;
        if (RereadDisk(*disk)) {
            result |= kChangeDisks | kChangeModel;
            modelChanged = true;
        }
        disk->Updated();
    }
    // The notes are answered by this processing.
    EngineLock(kLockEnter);
    computer.changeNotes.DeleteAll();
    EngineLock(kLockLeave);
    if (changes & kVolumesChanged) modelChanged = true;
    if ((result & kChangeDisks) || modelChanged || reread)
        Common::DropError(ApplyComputerChanges(&computer, 0, nullptr));  // no writing: nothing to fail
    if (modelChanged && computer.RefreshVolumes()) result |= kChangeModel;
    if (result & kChangeDisks) {
        for (Disk* d = computer.disks.First(); d; d = DiskList::Next(d))
            if (d->listed && d->IsPlainDisk()) PrimeSavedTree(*static_cast<PlainDisk*>(d));
        TellVolumeHolders(&computer, false);
        // Repair may splice out extended tables without data, so the saved trees are primed
        // beforehand and keep the layout as it was read.
        Common::DropError(ApplyComputerChanges(&computer, kScanRepair, nullptr));  // no writing
        for (Disk* d = computer.disks.First(); d; d = DiskList::Next(d))
            if (d->listed && !(d->GetState() & kDiskRescanPending)) RebuildDiskFreeRegions(*d);
    }
    return result;
}

void AcceptTableChanges() {
    for (Computer* c = NextComputer(nullptr); c; c = NextComputer(c)) {
        for (Disk* d = c->disks.First(); d; d = DiskList::Next(d)) {
            if (!d->listed || !d->IsPlainDisk()) continue;
            auto* disk = static_cast<PlainDisk*>(d);
            if (!disk->root || !disk->savedRoot) continue;
            if (disk->HasWriteError()) {
                // Its tables did not reach the disk: the saved tree stays the
                // on-disk state, the model returns to it and the disk is read
                // again as it really is.
                disk->UnlinkHolders();
                disk->FreeTableTree();
                disk->root = BuildTableHolder(disk, disk, &disk->savedRoot);
                disk->state |= kDiskReread;
                continue;
            }
            disk->UnlinkHolders();
            TableHolder* kept = disk->root;
            // This needs the old saved tree and so comes before the swap. It can clear recheck but
            // never set it.
            if ((c->openFlags & kOpenRecheckTables) && disk->recheck) disk->recheck = TablesDiffer(*disk);
            // FreeTableTree works on root, so the old saved tree is put there to be freed. With
            // savedRoot null, PrimeSavedTree then copies the accepted tree.
            disk->root = disk->savedRoot;
            disk->savedRoot = nullptr;
            disk->FreeTableTree();
            disk->root = kept;
            PrimeSavedTree(*disk);
        }
        Common::DropError(ApplyComputerChanges(c, kScanRepair, nullptr));  // no writing: nothing to fail
        if (c->pseudoDisk) CopyHolderList(c->pseudoDisk->platformHolders, c->pseudoDisk->holders);
        TellVolumeHolders(c, false);
    }
    RebuildFreeRegions();
}

void NoteRewrittenDisks() {
    for (Computer* c = NextComputer(nullptr); c; c = NextComputer(c))
        for (Disk* d = c->disks.First(); d; d = DiskList::Next(d))
            if (d->listed && d->IsPlainDisk() && d->sectorZeroWritten) d->SetState(d->GetState() | kDiskReread);
}

void DiscardTableChanges() {
    for (Computer* c = NextComputer(nullptr); c; c = NextComputer(c)) {
        for (Disk* d = c->disks.First(); d; d = DiskList::Next(d)) {
            if (!d->listed || !d->IsPlainDisk()) continue;
            auto* disk = static_cast<PlainDisk*>(d);
            // Undoes to the bytes SaveSchemeBytes kept at the last priming, and does so even for a
            // disk that lacks one of its trees.
            disk->RestoreSchemeBytes();
            if (!disk->root || !disk->savedRoot) continue;
            disk->FreeTableTree();
            // The model gets a copy and savedRoot stays as it is, so later edits can be discarded
            // against the same state.
            disk->root = BuildTableHolder(disk, disk, &disk->savedRoot);
        }
        Common::DropError(ApplyComputerChanges(c, kScanRepair, nullptr));  // no writing: nothing to fail
        if (c->pseudoDisk) MirrorVolumeHolders(c->pseudoDisk->holders, c->pseudoDisk->platformHolders);
        TellVolumeHolders(c, true);
    }
    RebuildFreeRegions();
}

}  // namespace Engine
