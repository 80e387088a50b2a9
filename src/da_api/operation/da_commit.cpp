// The commit: the pending commands replayed once more, now in direct mode,
// which writes the recorded changes to the disks; the watcher sees the
// engine before and after.  Nothing reaches a disk before this replay.
#include <vector>

#include "da_api/da_api.h"
#include "da_api/state/da_callbacks.h"
#include "da_api/state/da_engine_ops.h"
#include "da_api/state/da_pending.h"
#include "da_api/state/da_state.h"
#include "da_api/seams/inspection_seam.h"
#include "da_api/state/virt_fs.h"
#include "da_api/operation/da_operation.h"
#include "da_api/state/da_shared_values.h"
#include "engine/archive.h"
#include "engine/change_notes.h"
#include "engine/change_notice.h"
#include "engine/computer.h"
#include "engine/easy_vol.h"
#include "engine/disk.h"
#include "engine/engine_state.h"
#include "engine/holder.h"
#include "engine/locks.h"
#include "engine/table_changes.h"

namespace DaApi {

namespace {

constexpr uint32_t kCommitEnded = 351;

// The error words at which the replay stops.
bool StopsCommit(uint32_t word) {
    return word == kDaOperationFailed || word == kDaRangeRefused || word == kDaDirectNotWritable ||
           (word >= kDaUnusableBlock && word <= kDaSplitMergeLast);
}

void ClearRestoredWords() {
    Module().diskRestored.clear();
    for (Engine::Disk* d = Engine::NextDisk(nullptr); d; d = Engine::NextDisk(d))
        for (Engine::Holder* h = d->holders.First(); h; h = Engine::HolderList::Next(h))
            if (h->IsPartition()) static_cast<Engine::PartitionHolder*>(h)->fileSystemCode = 0;
}

void ClearUnusableMarks() {
    for (Engine::Disk* d = Engine::NextDisk(nullptr); d; d = Engine::NextDisk(d))
        for (Engine::Holder* h = d->holders.First(); h; h = Engine::HolderList::Next(h))
            if (VirtFs* block = get_virt_fs(h)) block->unusableMark = 0;
}

// A change the platform reported for a range of a disk (none: the whole
// disk), kept past the processing that answers and deletes the notes.
struct ChangedRange {
    Engine::Disk* disk = nullptr;
    uint64_t start = 0;
    uint64_t length = 0;  // 0: the whole disk
};

std::vector<ChangedRange> ChangedRanges(Engine::Computer& computer) {
    std::vector<ChangedRange> ranges;
    for (Engine::ChangeNote* note = computer.changeNotes.First(); note; note = Engine::ChangeNoteList::Next(note)) {
        if (note->device == 0) continue;
        ChangedRange range;
        range.disk = Engine::FindDiskByDevice(&computer, note->device);
        if (!range.disk) continue;
        // Start 0 and length 1 is the whole-drive marker.
        const bool whole = note->length == 0 || (note->start == 0 && note->length == 1);
        range.start = whole ? 0 : note->start;
        range.length = whole ? 0 : note->length;
        ranges.push_back(range);
    }
    return ranges;
}

bool Overlaps(const ChangedRange& range, const Engine::Holder& holder) {
    if (range.length == 0) return true;
    return holder.start < range.start + range.length && range.start < holder.start + holder.length;
}

bool OnDisk(const Engine::Holder* holder, const Engine::Disk* disk) { return holder && holder->disk == disk; }

// The context and the module let go of everything on `disk` before it goes.
void ForgetReferencesInto(Engine::Disk* disk) {
    DaOperationContext& context = Context();
    PreparedOperation& op = context.prepared;
    if (context.currentDisk == disk->GetNumber()) context.currentDisk = 0;
    if (OnDisk(context.currentPartition, disk)) context.currentPartition = nullptr;
    if (OnDisk(context.preparedHolder, disk)) {
        if (get_virt_fs(context.preparedHolder) == context.preparedFs) context.preparedFs = nullptr;
        context.preparedHolder = nullptr;
    }
    for (Engine::Holder** held : {&op.copySource, &op.secondHolder, &op.reusedHolder, &op.keptHolder,
                                  &op.targetHolder, &op.easyPlace}) {
        if (!OnDisk(*held, disk)) continue;
        if (held == &op.secondHolder && !op.secondFsOwned) op.secondFs = nullptr;
        *held = nullptr;
    }
    Module().diskData.erase(disk->GetNumber());
    Module().diskRestored.erase(disk->GetNumber());
}

void ForgetHolderReferences(Engine::Holder* holder) {
    DaOperationContext& context = Context();
    PreparedOperation& op = context.prepared;
    if (context.currentPartition == holder) context.currentPartition = nullptr;
    if (context.preparedHolder == holder) {
        if (get_virt_fs(holder) == context.preparedFs) context.preparedFs = nullptr;
        context.preparedHolder = nullptr;
    }
    for (Engine::Holder** held : {&op.copySource, &op.secondHolder, &op.reusedHolder, &op.keptHolder,
                                  &op.targetHolder, &op.easyPlace})
        if (*held == holder) *held = nullptr;
}

}  // namespace

uint32_t DaApiCommitRemovals() {
    Engine::DiscardEngineChange();
    uint32_t result = 0;
    for (Engine::Computer* c = Engine::NextComputer(nullptr); c; c = Engine::NextComputer(c)) {
        const std::vector<ChangedRange> ranges = ChangedRanges(*c);
        result |= Engine::ProcessChangeNotes(*c, Context().openFlags);
        // Disks the platform took away leave the model with their volumes.
        for (Engine::Disk* d = c->disks.First(); d;) {
            Engine::Disk* next = Engine::DiskList::Next(d);
            if (d->GetState() & Engine::kDiskRemoved) {
                for (Engine::Holder* h = d->holders.First(); h; h = Engine::HolderList::Next(h)) h->DetachVolume();
                ForgetReferencesInto(d);
                if (c->pseudoDisk == d) c->pseudoDisk = nullptr;
                delete d;
            }
            d = next;
        }
        // What was read of a changed range is read again when next asked.
        for (const ChangedRange& range : ranges) {
            bool listed = false;
            for (Engine::Disk* d = c->disks.First(); d && !listed; d = Engine::DiskList::Next(d)) listed = d == range.disk;
            if (!listed) continue;
            for (Engine::Holder* h = range.disk->holders.First(); h; h = Engine::HolderList::Next(h)) {
                VirtFs* block = get_virt_fs(h);
                if (!block || !block->fsState || !Overlaps(range, *h)) continue;
                block->fsState->ForgetVolumeState();
                result |= Engine::kChangeModel;
            }
        }
        // Volumes the platform no longer shows leave the easy-volume disk.
        if (Engine::Disk* easy = c->pseudoDisk) {
            for (Engine::Holder* h = easy->holders.First(); h;) {
                Engine::Holder* next = Engine::HolderList::Next(h);
                if (!h->GetVolume() && !h->IsFreeSpace()) {
                    ForgetHolderReferences(h);
                    easy->holders.Unlink(h);
                    delete h;
                }
                h = next;
            }
        }
    }
    return result;
}

Common::Error DaApiCommit(DaApiBootRestore* watcher) {
    DaOperationContext& context = Context();
    DaModuleState& module = Module();
    if (watcher) {
        Common::Error error = watcher->BeforeCommit();
        if (!error.IsEmpty()) return error;
    }
    // No file system opened on the old layout may survive the writes, and
    // what was written through one must be on the disk before they change.
    Common::Error released = qzv::release_partition_file_systems();
    if (!released.IsEmpty()) return released;
    Engine::SetBatchMode(true);
    ReleaseVolumeAccess();
    ResetEngine();
    ClearRestoredWords();
    context.Reset(true, 0, false);
    context.readOnly = 0;
    module.watcherGiven = watcher ? 1 : 0;

    for (;;) {
        DaRecordedCommand* node = DaApiFirstRecordedCommand();
        if (!node || node == DaApiUndoMark()) break;
        DaApiCommand64(node->code, node->argument);
        DaApiRemoveFirstRecordedCommand();
        if (StopsCommit(context.error) || context.stop) break;
    }

    const uint32_t replayError = context.error;
    const Common::Error replayCause = context.lastError;
    // After a failed write nothing more reaches the disks: the operation
    // still open is dropped with the error, not carried out.
    if (replayError == kDaOperationFailed) DropPrepared();
    else ClosePrepared();
    DaApiSetVolumeModes(true);
    // The operation still open at the end is carried out now; when that
    // fails, its word and its cause are the commit's.
    const bool closeFailed = context.error != kDaOk;
    const uint32_t keptError = closeFailed ? context.error : replayError;
    const Common::Error keptCause = closeFailed ? context.lastError : replayCause;

    DaApiClearLists();
    Engine::AcceptTableChanges();
    Engine::SaveFreeLetters();
    Engine::MarkObjectIds();
    Rescan(false, 0);
    context.Reset(false, 0, false);

    Common::Error watcherError;
    if (watcher) {
        const uint8_t stop = context.stop;
        std::vector<bool> recheck;
        for (Engine::Disk* d = Engine::NextDisk(nullptr); d; d = Engine::NextDisk(d)) recheck.push_back(d->recheck);
        watcherError = watcher->AfterCommit();
        size_t i = 0;
        for (Engine::Disk* d = Engine::NextDisk(nullptr); d && i < recheck.size(); d = Engine::NextDisk(d))
            d->recheck = recheck[i++];
        context.stop = stop;
    }

    Engine::ReleaseAllHolderLocks(kReleaseAll);
    DaApiStepStarted(kCommitEnded);
    Engine::RefreshArchiveIndexes();
    RefreshAllDisks();
    ClearUnusableMarks();
    module.deactivatedPartition = 0;

    if (!(context.openFlags & kDaOpenRecording)) context.readOnly = 1;
    context.error = keptError;
    if (!keptCause.IsEmpty()) context.lastError = keptCause;
    Engine::SetBatchMode(false);
    return watcherError;
}

}  // namespace DaApi
