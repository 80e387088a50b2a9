// Selection commands: computers, disks and partitions by number, id,
// position, BIOS number, sector and in the engine's orders.  A selection by
// anything but a number or an id is recorded as one by number or id, so a
// replay does not depend on names or order.
#include <memory>

#include "da_api/seams/archive_probes.h"
#include "da_api/state/da_engine_ops.h"
#include "da_api/commands/da_handlers.h"
#include "da_api/state/da_state.h"
#include "da_api/commands/folder_argument.h"
#include "da_api/state/fs_regions.h"
#include "da_api/commands/path_commands.h"
#include "engine/archive.h"
#include "engine/change_notice.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/engine_state.h"
#include "engine/scanner.h"
#include "engine/emulated.h"
#include "engine/holder.h"
#include "engine/holder_order.h"
#include "engine/volume_location.h"

namespace DaApi {

namespace {

constexpr int32_t kCodeSelectComputer = 48;
constexpr int32_t kCodeSelectDisk = 61;
constexpr int32_t kCodeSelectId = 74;
// Reserved argument of the selection by id: CmdCurrent records it for the prepared holder, and
// CmdId turns it back into whichever holder is prepared at that time.
constexpr uint64_t kPreparedHolderArgument = 1;

// Searches depth first, each table before its entries, by address or by id. Callers pass 0 or null
// for the key they do not use, which switches that comparison off.
Engine::Holder* FindInTree(Engine::TableHolder* table, uint32_t id, const Engine::Holder* wanted, int depth) {
    // The depth limit ends the recursion even if damaged tables lead back to one another.
    if (!table || depth > int(Engine::kMaxTablesPerWalk)) return nullptr;
    if ((wanted && table == wanted) || (id && table->GetId() == id)) return table;
    for (Engine::TableEntry& entry : table->entries) {
        Engine::Holder* h = entry.holder;
        if (!h) continue;
        if ((wanted && h == wanted) || (id && h->GetId() == id)) return h;
        if (h->IsTable())
            if (Engine::Holder* found = FindInTree(static_cast<Engine::TableHolder*>(h), id, wanted, depth + 1))
                return found;
    }
    return nullptr;
}

// The holder in a disk's current table tree (`id`, or the address itself).
Engine::Holder* FindInTrees(uint32_t id, const Engine::Holder* wanted) {
    for (Engine::Disk* d = Engine::NextDisk(nullptr); d; d = Engine::NextDisk(d)) {
        // Only a plain disk has a `root`, so this test has to precede the cast.
        if (!d->IsPlainDisk()) continue;
        if (Engine::Holder* h = FindInTree(static_cast<Engine::PlainDisk*>(d)->root, id, wanted, 0)) return h;
    }
    return nullptr;
}

// Compares addresses and never reads through `wanted`, so it can be asked about an address that
// may no longer belong to a holder.
bool HolderInModel(const Engine::Holder* wanted) {
    for (Engine::Holder* h = Engine::NextHolder(nullptr, nullptr); h; h = Engine::NextHolder(h, nullptr))
        if (h == wanted) return true;
    return false;
}

// Selects a computer made by a client object; recorded as a selection by
// its number.
void SelectOpenedComputer(CommandCall& call, Engine::Computer* computer) {
    DaOperationContext& context = Context();
    // On failure the selection stays as it was and the command is not rewritten for the record.
    if (!computer) {
        context.error = kDaNoComputer;
        return;
    }
    Rescan(false, 0);
    // The disk and partition selected so far need not belong to the new computer, so both are
    // cleared before it is selected.
    context.currentDisk = 0;
    context.currentPartition = nullptr;
    context.SetComputer(computer);
    call.recordCode = kCodeSelectComputer;
    call.recordArgument = uint32_t(computer->number);
}

void SelectDiskRecorded(CommandCall& call, Engine::Disk* disk) {
    Context().SetDisk(disk);
    if (!disk) Context().currentDisk = 0;
    call.recordCode = kCodeSelectDisk;
    // A disk that was not found is recorded as number 0.
    call.recordArgument = disk ? uint32_t(disk->GetNumber()) : 0;
}

// The partitions of a disk in the order of the table walk: the entries of
// each table in slot order, an extended table's entries where it stands.
void WalkPartitions(Engine::TableHolder* table, std::vector<Engine::Holder*>& out, int depth) {
    if (!table || depth > int(Engine::kMaxTablesPerWalk)) return;
    for (Engine::TableEntry& entry : table->entries) {
        Engine::Holder* h = entry.holder;
        if (!h) continue;
        // The table itself is not listed, only what it contains. Slots holding A, a table with B
        // and C, and then D give the order A, B, C, D.
        if (h->IsTable()) WalkPartitions(static_cast<Engine::TableHolder*>(h), out, depth + 1);
        else if (h->IsPartition()) out.push_back(h);
    }
}

}  // namespace

Engine::Holder* FindHolderById(uint32_t id) {
    if (id == 0) return nullptr;
    // The engine's own lookup goes first. The table trees are a fallback for holders that are
    // found only there.
    if (Engine::Holder* h = Engine::FindHolder(id)) return h;
    return FindInTrees(id, nullptr);
}

namespace {

// A disk of an archive computer outside the current archive point (when one
// is chosen).
bool OutsideArchivePoint(const Engine::Disk* disk) {
    const int32_t point = Context().archivePoint;
    return disk && point != kAllArchivePoints && is_archive_computer(disk->GetComputer()) &&
           !DiskInArchivePoint(disk, point);
}

}  // namespace

// The filter shared by CmdNextFull, CmdNextSort and CmdDiskNext. A null disk is not skipped.
bool IterationSkips(const Engine::Disk* disk) {
    if (OutsideArchivePoint(disk)) return true;
    return disk && disk->IsEasyVolDisk() && !Context().easyVolShow;
}

void CmdComputerArchive(CommandCall&) {
    Engine::Computer* current = Context().CurrentComputer();
    // The search starts behind the current computer, so repeated commands step from one archive
    // computer to the next. It does not wrap round: after the last one, null is selected.
    Engine::Computer* c = Engine::NextComputer(current);
    while (c && !is_archive_computer(c)) c = Engine::NextComputer(c);
    Context().SetComputer(c);
}

void CmdComputerLocal(CommandCall&) { Context().SetComputer(Engine::GetPlainComputer()); }

void CmdEasyVolDisk(CommandCall&) {
    Engine::Computer* computer = Context().CurrentComputer();
    Engine::Disk* found = nullptr;
    // Takes the first match within the current computer. Unlike the iteration commands it ignores
    // `easyVolShow`, so a disk hidden from them can still be selected here.
    for (Engine::Disk* d = computer->disks.First(); d && !found; d = Engine::DiskList::Next(d))
        if (d->IsEasyVolDisk() && !OutsideArchivePoint(d)) found = d;
    Context().SetDisk(found);
    if (!found) Context().currentDisk = 0;
}

void CmdNextDisk(CommandCall&) {
    DaOperationContext& context = Context();
    Engine::Disk* disk = context.CurrentDisk();
    Engine::Holder* current = context.CurrentHolder();
    // Steps through the holders of the current disk, not through disks. A selection on another
    // disk counts as none, so the walk starts at the first holder; after the last one nothing is
    // selected.
    Engine::Holder* next = current && current->disk == disk ? Engine::HolderList::Next(current) : disk->holders.First();
    context.currentPartition = next;
}

void CmdNextFull(CommandCall&) {
    DaOperationContext& context = Context();
    Engine::Holder* h = context.CurrentHolder();
    // Moves at least one step before testing, so the current holder is never selected again by
    // staying put.
    do {
        h = Engine::NextHolder(h, nullptr);
    } while (h && IterationSkips(h->disk));
    // Cleared first, so running off the end leaves no partition selected and the next command
    // starts from the beginning.
    context.currentPartition = nullptr;
    if (h) context.SetPartition(h);
}

void CmdNextIter(CommandCall&) {
    DaOperationContext& context = Context();
    Engine::Holder* current = context.CurrentHolder();
    // A selected partition decides which disk is walked, even if another disk is current.
    Engine::Disk* disk = current ? current->disk : context.CurrentDisk();
    if (!disk) {
        context.error = kDaNoDisk;
        return;
    }
    std::vector<Engine::Holder*> order;
    // A disk that is not plain leaves the list empty, so nothing is selected.
    if (disk->IsPlainDisk()) WalkPartitions(static_cast<Engine::PlainDisk*>(disk)->root, order, 0);
    Engine::Holder* next = nullptr;
    if (!current) {
        next = order.empty() ? nullptr : order.front();
    } else {
        // Written as `i + 1 < size` because `size - 1` would wrap round for an empty list. With A,
        // B, C in order, B leads to C, while C, or a holder not in the list, leads to none.
        for (size_t i = 0; i + 1 < order.size(); ++i)
            if (order[i] == current) next = order[i + 1];
    }
    context.currentPartition = next;
}

void CmdOpenLocal(CommandCall& call) {
    Engine::SetBatchMode(true);
    // The platform's factory makes it when there is none yet.
    Engine::EnsurePlainComputer(Context().openFlags);
    // A null computer makes this return early but not skip the line below, so batch mode is
    // switched off on failure too.
    SelectOpenedComputer(call, Engine::GetPlainComputer());
    Engine::SetBatchMode(false);
}

void CmdNextSort(CommandCall&) {
    DaOperationContext& context = Context();
    Engine::Holder* current = context.CurrentHolder();
    // Follows the sorted chain the engine builds through `orderLink`, starting at its head when
    // nothing is selected.
    Engine::Holder* h = current ? current->orderLink : Engine::GetHolderOrder().first;
    while (h && IterationSkips(h->disk)) h = h->orderLink;
    context.currentPartition = nullptr;
    if (h) context.SetPartition(h);
}

void CmdComputer(CommandCall& call) {
    // Only the low 32 bits of the argument count, read as a signed number.
    Context().SetComputer(Engine::FindComputer(int32_t(uint32_t(call.argument))));
}

void CmdComputerRemote(CommandCall&) {
    // Every computer class of this program answers 0 to the key question.
    Context().SetComputer(nullptr);
}

void CmdComputerEmulated(CommandCall&) {
    Engine::Computer* current = Context().CurrentComputer();
    Engine::Computer* c = current ? Engine::NextComputer(current) : Engine::NextComputer(nullptr);
    while (c && !c->IsEmulated()) c = Engine::NextComputer(c);
    Context().SetComputer(c);
}

void CmdCurrent(CommandCall& call) {
    DaOperationContext& context = Context();
    const uint32_t number = uint32_t(call.argument);
    Engine::Holder* found = nullptr;
    if (number != 0) {
        // The number is looked up on the current disk only, so the same number can mean different
        // partitions on different disks. That is why the id is recorded below.
        if (Engine::Disk* disk = context.CurrentDisk())
            for (Engine::Holder* h = disk->holders.First(); h && !found; h = Engine::HolderList::Next(h))
                if (h->GetNumber(0) == number) found = h;
    }
    context.currentPartition = nullptr;
    if (found) context.SetPartition(found);
    if (number == 0) return;  // recorded unchanged
    call.recordCode = kCodeSelectId;
    // The prepared holder is recorded by the reserved argument instead of its id. A number that
    // was not found becomes id 0, which CmdId takes as clearing the selection.
    call.recordArgument = found && found == context.preparedHolder ? kPreparedHolderArgument
                                                                   : (found ? found->GetId() : 0);
}

void CmdCurDisk(CommandCall& call) {
    // The argument already is a disk number, so the command needs no other form for the record.
    Engine::Disk* disk = Engine::FindDiskByNumber(int32_t(uint32_t(call.argument)));
    Context().SetDisk(disk);
    if (!disk) Context().currentDisk = 0;
}

void CmdDiskBiosNum(CommandCall& call) {
    // Only the low byte is used, so 0x180 looks for number 0x80. What gets recorded is the number
    // of the disk found.
    SelectDiskRecorded(call, Engine::FindDiskByBiosNumber(Context().CurrentComputer(), uint8_t(call.argument)));
}

void CmdDiskNum(CommandCall& call) {
    const uint32_t position = uint32_t(call.argument);
    Engine::Disk* found = nullptr;
    for (Engine::Disk* d = Context().CurrentComputer()->disks.First(); d && !found; d = Engine::DiskList::Next(d))
        if (d->GetPosition() == position) found = d;
    Context().SetDisk(found);
    if (!found) Context().currentDisk = 0;
}

void CmdDiskFrzcoreNum(CommandCall& call) {
    SelectDiskRecorded(call, Engine::FindDiskByDevice(Context().CurrentComputer(), uint32_t(call.argument)));
}

void CmdFindDir(CommandCall& call) {
    DaOperationContext& context = Context();
    FolderArgument folder(call.argument);
    Engine::Holder* found = Engine::FindHolderOfDir(folder.Folder());
    context.currentPartition = nullptr;
    if (found) context.SetPartition(found);
    // Recorded as the selection by id, so a replay does not depend on the
    // folder object, which is gone by then.
    call.recordCode = kCodeSelectId;
    call.recordArgument = found ? found->GetId() : 0;
}

void CmdFindInterior(CommandCall& call) {
    DaOperationContext& context = Context();
    // Done before the search, so the holder list is walked as it stands after the prepared
    // operation has been closed.
    if (!context.readOnly) ClosePrepared();
    Engine::Disk* disk = context.CurrentDisk();
    const uint64_t sector = call.argument;
    Engine::Holder* found = nullptr;
    // Holders can overlap, so the walk does not stop at the first hit. For sector 100, free space
    // over 63 to 200 is replaced by a partition over 80 to 150 found later, but one partition is
    // not replaced by another.
    for (Engine::Holder* h = disk->holders.First(); h; h = Engine::HolderList::Next(h)) {
        if (h->length == 0 || sector < h->start || sector > h->LastSector()) continue;
        // A partition wins over the table sector or free space around it.
        if (!found || (h->IsPartition() && !found->IsPartition())) found = h;
    }
    context.currentPartition = nullptr;
    if (found) context.SetPartition(found);
}

void CmdHolder(CommandCall& call) {
    DaOperationContext& context = Context();
    auto* wanted = reinterpret_cast<Engine::Holder*>(uintptr_t(call.argument));
    context.currentPartition = nullptr;
    if (!wanted) return;
    // The address comes from the client and is used only after it has been matched against a known
    // holder, first in the model and then in the table trees.
    if (HolderInModel(wanted)) context.SetPartition(wanted);
    else if (Engine::Holder* inTree = FindInTrees(0, wanted)) context.SetPartition(inTree);
}

void CmdId(CommandCall& call) {
    DaOperationContext& context = Context();
    // Cleared up front, so id 0 and an id that is not found both end with no partition selected
    // and no error set.
    context.currentPartition = nullptr;
    if (call.argument == 0) return;
    if (call.argument == kPreparedHolderArgument) {
        // The reserved argument is never searched as an id, even when no holder is prepared.
        if (context.preparedHolder) context.SetPartition(context.preparedHolder);
        return;
    }
    if (Engine::Holder* h = FindHolderById(uint32_t(call.argument))) context.SetPartition(h);
}

void CmdOpenRemote(CommandCall& call) {
    Engine::SetBatchMode(true);
    Engine::Computer* computer = nullptr;
    // Without a registered callback the computer stays null, and SelectOpenedComputer reports that
    // as an error.
    if (Module().creatorCallback) computer = Module().creatorCallback(call.argument, Context().openFlags);
    SelectOpenedComputer(call, computer);
    Engine::SetBatchMode(false);
}

void CmdOpenEmulated(CommandCall& call) {
    // The argument is the client's emulation source; the computer takes it
    // over.
    Engine::SetBatchMode(true);
    // Ownership passes here, before anything can fail, so the client must not free the source
    // afterwards even when no computer results.
    std::unique_ptr<Engine::EmulationSource> source(
        reinterpret_cast<Engine::EmulationSource*>(uintptr_t(call.argument)));
    Engine::Computer* computer =
        source ? Engine::CreateEmulatedComputer(std::move(source), Context().openFlags) : nullptr;
    SelectOpenedComputer(call, computer);
    Engine::SetBatchMode(false);
}

void CmdOpenArchive(CommandCall& call) {
    // The argument is the client's archive object; the computer takes it
    // over.
    Engine::SetBatchMode(true);
    std::unique_ptr<Engine::ArchiveObject> archive(reinterpret_cast<Engine::ArchiveObject*>(uintptr_t(call.argument)));
    // The open flags of the context are not used here; archive computers are created with 0.
    Engine::Computer* computer = archive ? Engine::CreateArchiveComputer(std::move(archive), 0) : nullptr;
    SelectOpenedComputer(call, computer);
    Engine::SetBatchMode(false);
}

void CmdSupIndex(CommandCall& call) {
    DaOperationContext& context = Context();
    Engine::Holder* holder = context.CurrentHolder();
    // Valid indexes are 0 to 3 within the table that holds the current partition. An invalid one
    // sets the error and keeps the selection, whereas an empty slot clears the selection without
    // an error.
    if (!holder || !holder->parent || call.argument > 3) {
        context.error = kDaNoPartition;
        return;
    }
    Engine::Holder* selected = holder->parent->entries[call.argument].holder;
    context.currentPartition = nullptr;
    if (selected) context.SetPartition(selected);
}

void CmdDiskNext(CommandCall& call) {
    DaOperationContext& context = Context();
    Engine::Computer* within = nullptr;
    // Argument 0 keeps the walk inside the current computer. Any other value walks the disks of
    // all computers, unless the order rule names one to stay within.
    if (call.argument == 0) within = context.CurrentComputer();
    else if (Module().holderOrderRule.computerFilter != 0)
        within = Engine::FindComputer(int32_t(Module().holderOrderRule.computerFilter));
    Engine::Disk* d = context.CurrentDisk();
    auto next = [&](Engine::Disk* from) -> Engine::Disk* {
        if (within) return from ? Engine::DiskList::Next(from) : within->disks.First();
        return Engine::NextDisk(from);
    };
    do {
        // An easy volume disk without holders is passed over even when such disks are shown.
        d = next(d);
    } while (d && (IterationSkips(d) || (d->IsEasyVolDisk() && d->holders.Empty())));
    context.currentPartition = nullptr;
    // Both selections are cleared first, so after the last disk nothing is selected and the next
    // command starts over.
    context.currentDisk = 0;
    if (d) context.SetDisk(d);
}

void CmdCloseComputer(CommandCall&) {
    DaOperationContext& context = Context();
    Engine::Computer* computer = context.CurrentComputer();
    for (Engine::Disk* d = computer->disks.First(); d; d = Engine::DiskList::Next(d)) {
        // The disk object goes with the computer: what was known of its
        // file systems goes first (a range of 0 at 0 meets every record).
        DropOverlappingFsRegions(d, 0, 0);
        // The disk is selected by number and the partition by pointer. Both are dropped while the
        // objects still exist, so neither refers to the closed computer.
        if (context.currentDisk == d->GetNumber()) context.currentDisk = 0;
        if (context.currentPartition && context.currentPartition->disk == d) context.currentPartition = nullptr;
    }
    // The order chain runs through the holders themselves, so it is taken down before they go and
    // rebuilt afterwards from those that remain.
    Engine::FreeHolderOrder();
    computer->Close();
    context.SetComputer(Engine::GetPlainComputer());
    Engine::BuildHolderOrder();
}

void CmdPath(CommandCall& call) {
    std::vector<RecordedForm> forms;
    // Runs the selection and collects the commands that repeat it without the path. When there are
    // none, the command is left out of the record.
    RunPathSelection(call.code, call.argument, &forms);
    if (forms.empty()) {
        call.leaveOut = true;
        return;
    }
    call.recordCode = forms.front().code;
    call.recordArgument = forms.front().argument;
    // The first form takes the place of this command and the others follow it: three forms give
    // one replacement and two additional records.
    call.alsoRecorded.assign(forms.begin() + 1, forms.end());
}

}  // namespace DaApi
