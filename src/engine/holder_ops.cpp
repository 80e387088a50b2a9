// Turns partition edits into changes of a plain disk's table tree and has them applied, with or
// without writing. An edit changes an entry, keeps its holder's index in step, and marks the table
// as modified when it is to be written. Creating a logical partition first inserts a new table
// into the extended chain, while deleting a partition can first clear a boot record that points
// into it. A HolderIdentity carries id, file-system code and volume handler out of a deletion and
// into a later creation, together with the reference to the handler.
#define WZT_SOURCE_ID 0x00E01091
#include "engine/holder_ops.h"
#include "engine/holder_marks.h"

#include "engine/chs_align.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/engine_error.h"
#include "engine/engine_state.h"
#include "engine/locks.h"
#include "engine/partition_types.h"
#include "engine/refresh.h"
#include "engine/scanner.h"
#include "engine/vol_handler.h"

namespace Engine {
namespace {

constexpr uint64_t kMaxEntryField = 0xFFFFFFFFu;

PlainDisk* PlainOf(Holder* holder) {
    return holder && holder->disk && holder->disk->IsPlainDisk() ? static_cast<PlainDisk*>(holder->disk) : nullptr;
}

// The table a new logical partition chains to, and the slot used there.
struct ChainPoint {
    TableHolder* table = nullptr;
    int slot = -1;
    bool slotHeldLink = false;
};

ChainPoint FindChainPoint(PlainDisk& disk, uint64_t start) {
    // Walks backwards from the end of the disk, so the nearest table before `start` is tried
    // first. An existing extended link is preferred, as the new table must be inserted in front of
    // what it leads to. Otherwise a free slot is used, with slot 0 last; a table that offers
    // neither is passed over for an earlier one.
    for (Holder* h = disk.holders.Last(); h; h = HolderList::Prev(h)) {
        if (!h->IsTable() || h->start >= start) continue;
        auto* table = static_cast<TableHolder*>(h);
        for (int i = 0; i < 4; ++i) {
            if (IsExtendedType(table->entries[i].raw.type)) return ChainPoint{table, i, true};
        }
        static const int kFreeOrder[4] = {1, 2, 3, 0};
        for (int i : kFreeOrder) {
            if (table->entries[i].Empty()) return ChainPoint{table, i, false};
        }
    }
    return ChainPoint();
}

// The first extended table of the chain that `table` belongs to (the one
// that is an entry of the MBR); `table` itself when it is that one.
const TableHolder* FirstExtendedTable(const TableHolder* table) {
    while (table && table->parent && table->parent->parent) table = table->parent;
    // The root comes back unchanged, so callers that need an extended table test IsRoot() first.
    return table;
}

// Looks for a boot record pointing into the range. Kind 0 searches the boot disk's record for this
// disk's BIOS number; kind 1 searches the disk's own record for drive 0x80. Kind 1 is skipped when
// the disk already has number 0x80, since kind 0 then looks for that number.
BootInfoEdit FillBootInfoEdit(const Holder& holder, int kind, uint64_t start, uint64_t length) {
    BootInfoEdit edit;
    Disk* own = holder.disk;
    if (!own) return edit;
    Disk* target = nullptr;
    uint8_t expected = 0;
    if (kind == 0) {
        if (!own->BiosVisible()) return edit;
        target = GetBootDisk(own);
        expected = own->BiosNumber();
    } else {
        if (own->BiosVisible() && own->BiosNumber() == 0x80) return edit;
        target = own;
        expected = 0x80;
    }
    if (!target || !target->IsPlainDisk()) return edit;
    auto* disk = static_cast<PlainDisk*>(target);
    edit.disk = disk;
    // The sector is compared with `start` before the subtraction, which would otherwise wrap. For
    // start 2048 and length 1000, sector 3047 matches (999 < 1000) and 3048 does not.
    edit.set = disk->infoPresent && disk->bootInfo.drive == expected && disk->bootInfo.sector >= start &&
               disk->bootInfo.sector - start < length;
    return edit;
}

// Stores a default record instead of removing it: infoPresent stays set and installBootCode
// becomes 1.
Common::Error ApplyClearedInfo(PlainDisk& disk, uint8_t* renderBuffer) {
    return ApplyBootInfo(disk, BootRecordInfo(), renderBuffer);
}

}  // namespace

BootInfoEdit FillBootInfoEdit(const Holder& holder, int kind) {
    return FillBootInfoEdit(holder, kind, holder.start, holder.length);
}

void SetBootInfoRecord(PlainDisk& disk, const BootRecordInfo& info) {
    disk.bootInfo = info;
    disk.bootInfo.installBootCode = 1;
    disk.infoPresent = true;
}

Common::Error ApplyBootInfo(PlainDisk& disk, const BootRecordInfo& info, uint8_t* renderBuffer) {
    SetBootInfoRecord(disk, info);
    if (!disk.root) return Common::Error();
    // With a buffer, the root's next write goes there and the table is not marked as modified.
    // Without a root, the record has only been stored in the model.
    if (renderBuffer) disk.root->renderBuffer = renderBuffer;
    else disk.root->modified = true;
    return ApplyComputerChanges(disk.GetComputer(), kScanWrite, &disk);
}

// Does not release the handler, so a reference still held must go through Release first.
void HolderIdentity::Clear() { *this = HolderIdentity(); }

void HolderIdentity::Release() {
    if (handler) handler->Release();
    handler = nullptr;
}

// Frees the slot at `index` by shifting entries towards the nearest free slot, looking below
// before above. For index 0 and A, B, free, D, B moves to slot 2 and then A to slot 1. Starting
// next to the free slot means that no move overwrites an entry. If all four are in use nothing
// changes, so callers must check the slot afterwards.
void MakeEntryRoom(TableHolder* table, uint32_t index) {
    if (!table || index > 3 || table->entries[index].Empty()) return;
    auto moveEntry = [table](int from, int to) {
        table->entries[to] = table->entries[from];
        table->entries[from].Clear();
        if (Holder* h = table->entries[to].holder) h->index = uint8_t(to);
    };
    for (int f = int(index) - 1; f >= 0; --f) {
        if (!table->entries[f].Empty()) continue;
        for (int i = f + 1; i <= int(index); ++i) moveEntry(i, i - 1);
        return;
    }
    for (int f = int(index) + 1; f <= 3; ++f) {
        if (!table->entries[f].Empty()) continue;
        for (int i = f - 1; i >= int(index); --i) moveEntry(i, i + 1);
        return;
    }
}

// Creates a partition of `count` sectors at `start`; `gap` is its distance from the table that
// describes it. For a primary partition the gap therefore has to equal the start, as the MBR is
// sector 0. A logical one gets a new table at start - gap. Every refusal happens before the first
// change. Null with an empty error means that there was no disk, root, free slot or chain point,
// so callers must test the pointer too.
PartitionHolder* CreateHolder(uint64_t start, uint64_t gap, uint64_t count, bool primary, PlainDisk* disk,
                              uint8_t type, HolderIdentity* identity, bool writeNow, uint32_t slotIndex,
                              Common::Error* error) {
    if (error) *error = Common::Error();
    if (!disk) return nullptr;
    // Every value the entries will carry must fit their 32-bit fields;
    // tested before anything changes.
    if (start > kMaxEntryField || gap > kMaxEntryField || count > kMaxEntryField || count == 0 ||
        start + count - 1 > kMaxEntryField || (!primary && gap > start)) {
        if (error) *error = EngineError(WZT_SITE(1), kErrEntryRange);
        return nullptr;
    }
    TableHolder* table = nullptr;
    ChainPoint chain;
    int slot = -1;
    if (primary) {
        table = disk->root;
        if (!table) return nullptr;
        for (int i = 0; i < 4 && slot < 0; ++i)
            if (table->entries[i].Empty()) slot = i;
        if (slot < 0 && !(slotIndex < 4)) return nullptr;
        if (slot < 0) {
            // MakeEntryRoom needs a free entry somewhere.
            return nullptr;
        }
    } else {
        chain = FindChainPoint(*disk, start);
        if (!chain.table) return nullptr;
        const uint64_t tableStart = start - gap;
        // Links below the MBR count from the first extended table, so the new table cannot lie
        // before it and the distance must fit 32 bits.
        if (!chain.table->IsRoot()) {
            const TableHolder* first = FirstExtendedTable(chain.table);
            if (!first || tableStart < first->start || tableStart - first->start > kMaxEntryField) {
                if (error) *error = EngineError(WZT_SITE(2), kErrEntryRange);
                return nullptr;
            }
        }
    }

    // Placed after the last early return, so a refused request does not replace the MBR.
    if (writeNow && disk->root && (disk->root->stateFlags & kHolderBadSignature)) {
        Common::DropError(disk->StartFreshMbr());  // the write below reports what fails
        disk->bootInfo.installBootCode = 1;
    }

    if (!primary) {
        TableHolder* parent = chain.table;
        auto* fresh = new TableHolder(disk, start - gap, uint8_t(chain.slot), parent);
        fresh->entriesValid = true;
        TableEntry& chosen = parent->entries[chain.slot];
        if (chain.slotHeldLink) {
            // The old link moves to slot 1 of the new table, which keeps the rest of the chain
            // reachable; slot 0 is left for the partition. The linked holder must follow with its
            // parent and index.
            fresh->entries[1] = chosen;
            fresh->entries[1].raw.type = kTypeExtended;
            if (Holder* moved = fresh->entries[1].holder) {
                moved->parent = fresh;
                moved->index = 1;
            }
            fresh->modified = true;
        }
        chosen.Clear();
        chosen.raw.type = kTypeExtended;
        chosen.holder = fresh;
        // A link in the MBR holds the absolute sector, a deeper one the distance from the first
        // extended table. With that table at 10000, a new table at 50000 is stored as 40000.
        const TableHolder* first = parent->IsRoot() ? fresh : FirstExtendedTable(parent);
        chosen.raw.start = uint32_t(parent->IsRoot() ? fresh->start : fresh->start - first->start);
        EntrySetChs(chosen.raw.chsFirst, fresh->start, *disk);
        parent->modified = true;
        table = fresh;
        slot = 0;
    }
    // Making room can fill the slot chosen above. With A in slot 0 and slot 1 free, asking for
    // slot 0 moves A to slot 1, so the new partition must switch from 1 to 0.
    if (slotIndex < 4) {
        MakeEntryRoom(table, slotIndex);
        if (table->entries[slotIndex].Empty()) slot = int(slotIndex);
    }

    // An id carried over from a deleted partition is used again; 0 means there is none.
    const uint32_t id = identity && identity->id ? identity->id : NextObjectId();
    auto* partition = new PartitionHolder(disk, start, count, uint8_t(slot), table, id);
    TableEntry& entry = table->entries[slot];
    entry.Clear();
    EntrySetChs(entry.raw.chsFirst, start, *disk);
    EntrySetChs(entry.raw.chsLast, start + count - 1, *disk);
    entry.raw.type = type;
    // Counted from the table's sector: a logical partition at 10063 with its table at 10000 stores
    // 63.
    entry.raw.start = uint32_t(gap);
    entry.raw.count = uint32_t(count);
    entry.readSize = uint32_t(count);
    entry.holder = partition;
    // The table is marked in both modes: a later write walk writes it.
    table->modified = true;
    // A failed write does not stop the creation: the partition is still returned, and the failure
    // shows only in `error`.
    Common::Error writeError =
        ApplyComputerChanges(disk->GetComputer(), kScanRepair | (writeNow ? kScanWrite : 0), disk);
    if (error) *error = writeError;
    else Common::DropError(writeError);  // the caller asked for none; the disk keeps it as its write state

    if (identity) {
        partition->fileSystemCode = identity->fileSystemCode;
        // The reference passes to the partition, so the identity forgets the handler first; a
        // later Release would otherwise drop it a second time. The volume comes after the refresh,
        // when the table entry is already in place.
        VolHandler* handler = identity->handler;
        identity->handler = nullptr;
        AttachVolumeWithLetter(partition, writeNow && !identity->keepVolume, handler, identity->letter);
    }
    return partition;
}

Common::Error DeletePartition(PartitionHolder* partition, bool writeNow, bool closeVolume, HolderIdentity* identityOut,
                              bool clearBootInfo) {
    PlainDisk* disk = PlainOf(partition);
    if (!disk || !partition->parent) return Common::Error();
    Common::Error result;
    // ApplyBootInfo refreshes with kScanWrite, so `clearBootInfo` can cause a write even when
    // `writeNow` is off.
    if (writeNow || clearBootInfo) result = ClearBootInfoInHolder(*partition, nullptr);
    TableHolder* parent = partition->parent;
    // The entry and the disk's list must both let go of the partition, because the object is
    // deleted at the end.
    parent->entries[partition->index].Clear();
    parent->modified = true;
    disk->holders.Unlink(partition);
    Common::Error writeError =
        ApplyComputerChanges(disk->GetComputer(), kScanRepair | (writeNow ? kScanWrite : 0), disk);
    // The first failure is the one reported; an error from the boot record hides a later one from
    // the table.
    if (result.IsEmpty()) result = writeError;
    VolHandler* handler = partition->GetVolume();
    // The volume goes only with its table entry: after a failed table write
    // the partition is still on the disk, and so is its volume.
    if ((writeNow || closeVolume) && handler && !(identityOut && identityOut->keepVolume) && writeError.IsEmpty()) {
        // Neither answer changes the outcome: the entry is gone already.
        Common::DropError(handler->SmartLock(kAccessWriteNoAsk, partition->GetId(), false));  // deleted even unlocked
        Common::DropError(handler->VolDelete());  // the table no longer holds the partition
    }
    // The identity needs a reference of its own, since deleting the partition releases the one it
    // holds. The letter and keepVolume stay as the caller set them.
    if (identityOut) {
        identityOut->id = partition->GetId();
        identityOut->fileSystemCode = partition->fileSystemCode;
        if (handler) handler->AddRef();
        identityOut->handler = handler;
    }
    delete partition;
    return result;
}

Common::Error MakeActive(Holder* partition, bool writeNow) {
    PlainDisk* disk = PlainOf(partition);
    if (!disk || !partition->IsPartition() || !partition->IsPrimary()) return Common::Error();
    TableHolder* mbr = partition->parent;
    // Clearing the other three flags in the same pass leaves just one active entry.
    for (int i = 0; i < 4; ++i) mbr->entries[i].raw.bootFlag = i == partition->index ? 0x80 : 0;
    mbr->modified = true;
    if (writeNow) return ApplyComputerChanges(disk->GetComputer(), kScanWrite, disk);
    return ApplyComputerChanges(disk->GetComputer(), 0, nullptr);
}

// Callers must have checked that the holder has an entry and a plain disk, as both are used here
// without a test. Without `write`, the table is not marked here.
static Common::Error FinishEntryEdit(Holder* holder, bool write) {
    PlainDisk* disk = PlainOf(holder);
    if (write) {
        holder->parent->modified = true;
        return ApplyDiskChanges(disk->GetComputer(), true, disk, false);
    }
    return ApplyDiskChanges(disk->GetComputer(), false, nullptr, false);
}

Common::Error SetRestoreCode(Holder* holder, uint32_t code, bool write) {
    TableEntry* entry = holder ? holder->Entry() : nullptr;
    if (!entry || !PlainOf(holder) || entry->restoreCode == code) return Common::Error();
    entry->restoreCode = code;
    // The flag describes how the earlier code was stored on disk and must not carry over to a new
    // one.
    entry->hiddenInBlock = false;
    return FinishEntryEdit(holder, write);
}

Common::Error SetHolderType(Holder* holder, uint8_t type, bool write) {
    TableEntry* entry = holder ? holder->Entry() : nullptr;
    if (!entry || !PlainOf(holder)) return Common::Error();
    // The restore code stays as it is. An equal type is not filtered out, so even that leads to a
    // refresh.
    entry->raw.type = type;
    return FinishEntryEdit(holder, write);
}

Common::Error MoveHolderEntry(Holder* holder, uint32_t index, bool write) {
    TableEntry* entry = holder ? holder->Entry() : nullptr;
    if (!entry || !PlainOf(holder) || index > 3 || index == holder->index) return Common::Error();
    TableHolder* table = holder->parent;
    // The entry is copied out and its slot cleared first, so MakeEntryRoom has a free slot even in
    // a full table. Moving A to index 2 in A, B, C, D shifts B to 0 and C to 1, giving B, C, A, D.
    const TableEntry moved = *entry;
    entry->Clear();
    MakeEntryRoom(table, index);
    table->entries[index] = moved;
    holder->index = uint8_t(index);
    table->modified = true;
    return FinishEntryEdit(holder, write);
}

// Tells whether the boot disk's record points into the holder's range; the range itself is not
// validated.
bool CheckHolderRange(const Holder& holder) {
    return FillBootInfoEdit(holder, 0).set;
}

// The range may differ from the holder's own, which supplies only the disk. `info` is written only
// when true is returned.
bool FindBootPointer(const Holder& holder, uint64_t start, uint64_t length, BootRecordInfo* info) {
    const BootInfoEdit edit = FillBootInfoEdit(holder, 0, start, length);
    if (!edit.set) return false;
    if (info) *info = edit.disk->bootInfo;
    return true;
}

Common::Error ClearBootInfoInHolder(Holder& partition, uint8_t* renderBuffer) {
    Common::Error result;
    for (int kind = 0; kind < 2; ++kind) {
        // Looked up anew in each round, so kind 1 sees the record as clearing kind 0 left it. A
        // failure in the first round does not stop the second, and the first error is returned.
        BootInfoEdit edit = FillBootInfoEdit(partition, kind);
        if (!edit.set) continue;
        Common::Error error = ApplyClearedInfo(*edit.disk, renderBuffer);
        if (result.IsEmpty()) result = error;
    }
    return result;
}

}  // namespace Engine
