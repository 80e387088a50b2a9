// The pending-command list, undo and redo, the rebuild of the emulated
// state and the recorded-parameter table.  The commit is in da_commit.cpp.
#include "da_api/state/da_pending.h"

#include "da_api/da_api.h"
#include "da_api/state/da_callbacks.h"
#include "da_api/state/da_engine_ops.h"
#include "da_api/state/da_records.h"
#include "da_api/state/da_saved_values.h"
#include "da_api/state/da_state.h"
#include "da_api/state/da_shared_values.h"
#include "da_api/state/fs_regions.h"
#include "engine/change_notice.h"
#include "engine/disk.h"
#include "engine/computer.h"
#include "engine/vol_handler.h"

namespace DaApi {

bool ArgumentIsBlock(int32_t code) { return code == kCodeMergeParams || code == kCodeSplitParams; }

void FreeBlockArgument(int32_t code, uint64_t argument) {
    if (ArgumentIsBlock(code)) DaApiFreeBlock(reinterpret_cast<const void*>(uintptr_t(argument)));
}

namespace {

struct PendingList {
    DaRecordedCommand* first = nullptr;
    DaRecordedCommand* last = nullptr;
    DaRecordedCommand* mark = nullptr;    // first undone node
    DaRecordedCommand* cursor = nullptr;  // node being replayed
    uint32_t serial = 1;
    bool emulatedCurrent = false;
};

PendingList& List() {
    static PendingList list;
    return list;
}

bool ArgumentIsText(int32_t code) {
    switch (code) {
    case 44: case 68: case 69: case 75: case 80: case 89: case 90: case 125:
        return true;
    default:
        return false;
    }
}

constexpr int32_t kPendingCodeRange = 103;

// A node owns its pointer argument and releases it with itself.
void FreeNode(DaRecordedCommand* node) {
    if (ArgumentIsText(node->code)) DaApiFreeText(ArgumentText(node->argument));
    FreeBlockArgument(node->code, node->argument);
    if (node->code == kPendingCodeRange) DaApiRangeRelease(node->serial);
    if (node->code == kCodeUserOp && node->argument != 0)
        reinterpret_cast<DaClientCommand*>(uintptr_t(node->argument))->Release();
    delete node;
}

void Unlink(DaRecordedCommand* node) {
    PendingList& list = List();
    (node->previous ? node->previous->next : list.first) = node->next;
    (node->next ? node->next->previous : list.last) = node->previous;
    if (list.mark == node) list.mark = node->next;
    if (list.cursor == node) list.cursor = nullptr;
    node->next = node->previous = nullptr;
}

void InsertBefore(DaRecordedCommand* position, DaRecordedCommand* node) {
    PendingList& list = List();
    node->next = position;
    node->previous = position ? position->previous : list.last;
    (node->previous ? node->previous->next : list.first) = node;
    (position ? position->previous : list.last) = node;
}

DaRecordedCommand* NewNode(int32_t code, uint64_t argument) {
    auto* node = new DaRecordedCommand;
    node->code = code;
    node->argument = argument;
    node->serial = List().serial++;
    return node;
}

// The selection that an edit of `code` is bound to: a partition by id or a
// disk by number; 0 when the edit does not collapse.
int32_t SelectionOf(int32_t code) {
    switch (code) {
    case 2: case 26: case 72: case 75: case 100: case 107:
        return 74;
    case 76:
        return 61;
    default:
        return 0;
    }
}

void Invalidate() {
    List().emulatedCurrent = false;
    ClearOperationRecords();
    Context().auxCursor = nullptr;
}

// The operation codes that stop a commit.
constexpr uint32_t kErrorWordStopsReplay = kDaVerifyMismatch;

// Replays the list (to the mark, or whole) with `recordOperations`, at
// least 1: a replayed command must never be appended to the list it walks.
void Replay(uint32_t recordOperations, bool whole) {
    DaOperationContext& context = Context();
    if (recordOperations == 0) recordOperations = 1;
    const bool released = !Module().noRelock && (!List().mark || whole) && ReleaseVolumeAccess();
    const uint8_t readOnly = context.readOnly;
    Invalidate();
    ResetEngine();
    context.Reset(false, recordOperations, false);
    context.readOnly = 0;
    for (DaRecordedCommand* node = List().first; node && (whole || node != List().mark); node = node->next) {
        List().cursor = node;
        DaApiCommand64(node->code, node->argument);
        // A command may have inserted before the cursor; walk on from the
        // node itself.
        if (context.error == kErrorWordStopsReplay) break;
    }
    List().cursor = nullptr;
    ClosePrepared();
    context.Reset(false, 0, true);
    context.readOnly = readOnly;
    if (released) ReleaseHeldVolumes();
}

}  // namespace

uint32_t DaApiRecordCommand(int32_t code, uint64_t argument) {
    DaRecordedCommand* node = NewNode(code, argument);
    const uint32_t serial = node->serial;
    const int32_t selection = SelectionOf(code);
    PendingList& list = List();
    if (selection != 0 && list.last && list.last->code == selection) {
        // Selecting the same object and editing it again replaces the
        // earlier edit: the list ends with the shared selection.
        DaRecordedCommand* q = list.last;
        DaRecordedCommand* r = q->previous;
        if (r && r->code == kStepMarker) r = r->previous;
        if (r && r->code == code && r->previous && r->previous->code == selection &&
            r->previous->argument == q->argument) {
            list.mark = r;
            DaApiDropRedo();
        }
    }
    InsertBefore(nullptr, node);
    Invalidate();
    return serial;
}

uint32_t DaApiInsertCommand(int32_t code, uint64_t argument) {
    DaRecordedCommand* node = NewNode(code, argument);
    InsertBefore(List().cursor, node);
    Invalidate();
    return node->serial;
}

DaRecordedCommand* DaApiFirstRecordedCommand() { return List().first; }
DaRecordedCommand* DaApiUndoMark() { return List().mark; }

void DaApiRemoveFirstRecordedCommand() {
    DaRecordedCommand* node = List().first;
    if (!node) return;
    Unlink(node);
    FreeNode(node);
    Invalidate();
}

uint32_t PendingCommandCount() {
    uint32_t count = 0;
    for (DaRecordedCommand* node = List().first; node; node = node->next) ++count;
    return count;
}

uint64_t DaApiLastRecordedArgument() {
    DaRecordedCommand* node = List().mark ? List().mark->previous : List().last;
    return node ? node->argument : 0;
}

void DaApiDropRedo() {
    PendingList& list = List();
    while (list.mark) {
        DaRecordedCommand* node = list.mark;
        Unlink(node);  // moves the mark on
        FreeNode(node);
    }
    Invalidate();
}

namespace {

// The step marker that undo with `count` reaches: counting markers from 0
// walking back from the mark (or the end).
DaRecordedCommand* UndoTarget(uint32_t count) {
    DaRecordedCommand* node = List().mark ? List().mark->previous : List().last;
    uint32_t seen = 0;
    for (; node; node = node->previous) {
        if (node->code != kStepMarker) continue;
        if (seen == count) return node;
        ++seen;
    }
    return nullptr;
}

// Moves the mark back node by node down to `target` (which becomes undone
// too); a client command passed on the way takes back what it showed.
void UndoDownTo(DaRecordedCommand* target) {
    PendingList& list = List();
    for (DaRecordedCommand* node = list.mark ? list.mark->previous : list.last; node; node = node->previous) {
        if (node->code == kCodeUserOp && node->argument != 0)
            reinterpret_cast<DaClientCommand*>(uintptr_t(node->argument))->Undo();
        list.mark = node;
        if (node == target) break;
    }
}

DaRecordedCommand* RedoTarget(uint32_t count, bool& found) {
    found = false;
    DaRecordedCommand* node = List().mark;
    if (!node) return nullptr;
    found = true;
    uint32_t passed = 0;
    for (node = node->next; node; node = node->next) {
        if (node->code != kStepMarker) continue;
        if (++passed == count + 1) return node;
    }
    return nullptr;
}

}  // namespace

void DaApiUndoRedo(bool redo, bool all, uint32_t count) {
    PendingList& list = List();
    if (redo) {
        if (all) {
            list.mark = nullptr;
        } else if (list.mark) {
            bool found = false;
            list.mark = RedoTarget(count, found);
        }
    } else if (all) {
        UndoDownTo(list.first);
    } else if (DaRecordedCommand* target = UndoTarget(count)) {
        UndoDownTo(target);
    }
    Invalidate();
    DaApiRebuild(1);
}

bool DaApiCanUndoRedo(bool redo) {
    if (redo) return List().mark == nullptr;
    return UndoTarget(0) == nullptr;
}

uint64_t DaApiStepValue(bool redo, uint32_t count) {
    if (!redo) {
        DaRecordedCommand* target = UndoTarget(count);
        return target ? target->argument : 0;
    }
    DaRecordedCommand* node = List().mark;
    for (uint32_t passed = 0; node && passed < count; node = node->next)
        if (node->next && node->next->code == kStepMarker) ++passed;
    return node && node->code == kStepMarker ? node->argument : 0;
}

bool DaApiRollback(DaRollbackMove move) {
    switch (move) {
    case DaRollbackMove::kBeforeFirst:
        DaApiUndoRedo(false, true, 0);
        return true;
    case DaRollbackMove::kAfterLast:
        DaApiUndoRedo(true, true, 0);
        return true;
    case DaRollbackMove::kOneCommandBack:
        break;
    }
    // Exactly one node: an operation rolling back to its own mark must not
    // lose the commands recorded before it in the same step.
    PendingList& list = List();
    DaRecordedCommand* newest = list.mark ? list.mark->previous : list.last;
    if (!newest) return false;
    list.mark = newest;
    Invalidate();
    DaApiRebuild(1);
    return true;
}

void DaApiRebuild(uint32_t recordOperations) {
    PendingList& list = List();
    if (list.emulatedCurrent) return;
    // The replay makes the holders anew: the records of file-system ranges
    // stay, but no longer belong to the holders they were made for.
    DetachAllFsRegions();
    Engine::SetBatchMode(true);
    if (!Module().noRelock && list.mark) Replay(1, true);
    // The volumes locked by force stay locked through a rebuild (query 311
    // still needs their restart); only the full locks are asked again.
    Engine::ResetForcedFullLockCount();
    for (Engine::Disk* d = Engine::NextDisk(nullptr); d; d = Engine::NextDisk(d)) d->accessLocked = false;
    Module().rebootReasons = 0;
    Replay(recordOperations, false);
    DaApiSetVolumeModes(false);
    list.emulatedCurrent = true;
    Engine::SetBatchMode(false);
}

void DaApiClearLists() {
    PendingList& list = List();
    while (list.first) {
        DaRecordedCommand* node = list.first;
        Unlink(node);
        FreeNode(node);
    }
    list.mark = nullptr;
    list.cursor = nullptr;
    Invalidate();
    ClearSavedValues();
}

bool EmulatedStateCurrent() { return List().emulatedCurrent; }

void DaApiMarkForRebuild() { Invalidate(); }

void DaApiStripGeneratedBlocks() {
    constexpr int32_t kCodeConsistency = 152;
    bool inBlock = false;
    for (DaRecordedCommand* node = List().first; node;) {
        DaRecordedCommand* next = node->next;
        const bool drop = node->code == kCodeConsistency || inBlock;
        if (node->code == kCodeConsistency) inBlock = node->argument != 0;
        if (drop) {
            Unlink(node);
            FreeNode(node);
        }
        node = next;
    }
    Invalidate();
}

void DaApiFlushStoredParameters() {
    DaModuleState& module = Module();
    module.storeResizes = 0;
    for (int32_t code = 107; code <= 138; ++code) {
        const int index = code - 107;
        if (!module.storedSet[index]) continue;
        DaApiCommand64(code, module.storedParameters[index]);
        module.storedSet[index] = 0;
    }
}

void ResetPendingState() {
    DaApiClearLists();
    List() = PendingList();
}

}  // namespace DaApi
