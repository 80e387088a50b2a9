/*
 * Changes lock states and letters of partitions in the model and then refreshes the computer
 * without writing tables. A deletion mark spreads from a partition to the extended tables above
 * it. Since a table's mark depends on what its entries still hold, unmarking a partition drops all
 * table marks of the tree and derives them again from the partitions still marked. The letter
 * functions update the partition first and only then ask the volume handler or the disk to follow.
 */
#include "engine/holder_marks.h"

#include <vector>

#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/holder.h"
#include "engine/refresh.h"
#include "engine/vol_handler.h"

namespace Engine {
namespace {

constexpr size_t kTreeBudget = 1u << 16;  // holders of one tree a walk visits at most

// A table is listed before its children. At 65536 holders the walk stops and keeps what it has, so
// entries that link in a circle cannot keep it running.
void CollectBoundedTree(Holder* holder, std::vector<Holder*>& out) {
    if (!holder || out.size() >= kTreeBudget) return;
    out.push_back(holder);
    if (!holder->IsTable()) return;
    for (TableEntry& entry : static_cast<TableHolder*>(holder)->entries) CollectBoundedTree(entry.holder, out);
}

std::vector<Holder*> TreeOf(Disk* disk) {
    std::vector<Holder*> out;
    if (disk && disk->IsPlainDisk()) CollectBoundedTree(static_cast<PlainDisk*>(disk)->root, out);
    return out;
}

// Marking frees the letter, unmarking takes it again.
void ToggleLetterBit(PartitionHolder& partition) {
    // The bit is flipped, not set, so this must run exactly once for each change of the mark. 'C'
    // is bit 0 and 'E' is bit 2.
    Computer* computer = partition.GetComputer();
    const uint8_t letter = partition.GetLetter();
    if (!computer || !(computer->openFlags & kOpenKeepLetters) || letter < 'C' || letter > 'Z') return;
    computer->freeLetters ^= 1u << (letter - 'C');
}

void Refresh(Computer* computer) {
    // A refresh without writing has no table write to fail.
    Common::DropError(ApplyComputerChanges(computer, 0, nullptr));
}

void MarkTablesUpward(TableHolder* table) {
    // The walk ends at the root, at a table already marked, or at one that still holds an unmarked
    // partition or more than one unmarked link. One link is allowed because a chained table
    // normally has one to the next table.
    for (; table && table->parent && table->lockState == kLockNone; table = table->parent) {
        int partitions = 0;
        int links = 0;
        for (const TableEntry& entry : table->entries) {
            if (!entry.holder || entry.holder->lockState != kLockNone) continue;
            if (entry.holder->IsTable()) ++links;
            else ++partitions;
        }
        if (partitions > 0 || links > 1) return;
        table->lockState = kLockTableOfDeleted;
    }
}

}  // namespace

void MarkDeleted(PartitionHolder* partition, bool mark) {
    if (!partition || !partition->disk || !partition->parent) return;
    const bool marked = partition->lockState == kLockDeleted;
    // Marking a partition twice must not flip its letter bit back.
    if (marked != mark) ToggleLetterBit(*partition);
    partition->lockState = mark ? kLockDeleted : kLockNone;
    if (mark) {
        MarkTablesUpward(partition->parent);
    } else {
        const std::vector<Holder*> tree = TreeOf(partition->disk);
        for (Holder* h : tree)
            if (h->lockState == kLockTableOfDeleted) h->lockState = kLockNone;
        // Needs the finished pass above: MarkTablesUpward stops at marked tables and ignores
        // marked children, so leftover marks would distort its counts.
        for (Holder* h : tree)
            if (h->lockState == kLockDeleted) MarkTablesUpward(h->parent);
    }
    Refresh(partition->GetComputer());
}

void UnmarkDeletedHolders(Computer* computer) {
    if (!computer) return;
    bool found = false;
    for (Disk* d = computer->disks.First(); d; d = DiskList::Next(d)) {
        if (!d->listed) continue;
        for (Holder* h : TreeOf(d)) {
            if (h->lockState == kLockNone) continue;
            // Only partitions own a letter; a marked table just loses its mark.
            if (h->lockState == kLockDeleted && h->IsPartition()) ToggleLetterBit(*static_cast<PartitionHolder*>(h));
            h->lockState = kLockNone;
            found = true;
        }
    }
    if (found) Refresh(computer);
}

void AttachVolumeWithLetter(PartitionHolder* partition, bool createVolume, VolHandler* handler, uint8_t letter) {
    if (!partition) {
        // The caller has given up its reference, so it is released even when there is no partition
        // to take it.
        if (handler) handler->Release();
        return;
    }
    Computer* computer = partition->GetComputer();
    if (!handler && computer) handler = computer->CreateVolHandler();
    partition->AttachVolume(handler);
    partition->SetLetter(letter);
    if (!createVolume || !handler) return;
    const bool keptHidden =
        computer && (computer->openFlags & kOpenRestoreVolumes) && partition->GetRestoreCode() == kRestoreZeroed;
    if (keptHidden) return;
    // The volume follows the partition later if the platform cannot make it now.
    Common::DropError(handler->VolCreate(partition->disk, partition->start, partition->length, char(letter)));
}

Common::Error ChangeLetter(PartitionHolder* partition, uint8_t letter, bool applyNow) {
    Computer* computer = partition ? partition->GetComputer() : nullptr;
    VolHandler* handler = partition ? partition->GetVolume() : nullptr;
    if (!computer || !handler) return Common::Error();
    if (letter < 'C' || letter > 'Z') letter = 0;
    if (letter == partition->GetLetter()) return Common::Error();
    partition->SetLetter(letter);
    // The model has the new letter before the platform is asked; if that call fails, the letter
    // stays and only the returned error tells.
    Refresh(computer);
    if (!applyNow) return Common::Error();
    bool restart = false;
    // Without a volume handle, the letter is assigned through the partition's sector range on the
    // disk.
    Common::Error error = handler->GetVolumeHandle() != 0
                              ? handler->VolSetLetter(uint8_t(letter), restart)
                              : partition->disk->AssignLetterToRange(partition->start, partition->length, letter, restart);
    if (restart) computer->stateBytes[0] = 1;
    return error;
}

}  // namespace Engine
