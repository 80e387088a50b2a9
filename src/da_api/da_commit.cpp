// The commit: the pending commands replayed once more, now in direct mode,
// which writes the recorded changes to the disks; the watcher sees the
// engine before and after.  Nothing reaches a disk before this replay.
#include <vector>

#include "da_api/da_api.h"
#include "da_api/da_callbacks.h"
#include "da_api/da_engine_ops.h"
#include "da_api/da_pending.h"
#include "da_api/da_state.h"
#include "da_api/inspection_seam.h"
#include "da_api/virt_fs.h"
#include "engine/change_notice.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/engine_state.h"
#include "engine/holder.h"
#include "engine/locks.h"
#include "engine/table_changes.h"

namespace DaApi {

namespace {

constexpr uint32_t kReleaseAll = 7;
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

}  // namespace

Common::Error DaApiCommit(DaApiBootRestore* watcher) {
    DaOperationContext& context = Context();
    DaModuleState& module = Module();
    if (watcher) {
        Common::Error error = watcher->BeforeCommit();
        if (!error.IsEmpty()) return error;
    }
    // No file system opened on the old layout may survive the writes.
    qzv::release_partition_file_systems();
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
    ClosePrepared();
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
