// The pending-command list: every modifying command recorded in its
// canonical form, undo and redo through a mark, the rebuild of the emulated
// state by replay, the recorded-parameter table, and the commit that
// replays the list once more against the real disks.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace DaApi {

class DaApiBootRestore;

struct DaRecordedCommand {
    DaRecordedCommand* next = nullptr;
    DaRecordedCommand* previous = nullptr;
    int32_t code = 0;
    uint64_t argument = 0;
    uint32_t serial = 0;
};

// The step marker of undo and redo (command 82).
constexpr int32_t kStepMarker = 82;

// A client's command object (command 102).  The interface holds it from
// the call on; Release ends it.
class DaClientCommand {
public:
    // Gives the object up: the client frees what it holds.
    virtual void Release() = 0;
    // Carries the command out on the disks (the commit's replay).
    virtual void Apply() = 0;
    // The value kept with its operation record.
    virtual uint64_t RecordData() = 0;
    // Shows the command in the emulated state.
    virtual void Run() = 0;
    // Takes back what Run showed: undo passed the command's pending entry.
    virtual void Undo() = 0;

protected:
    ~DaClientCommand() = default;
};

// Commands whose argument is a block the interface owns once it has it
// (79, 92): freed with the recorded command, or at once when not recorded.
bool ArgumentIsBlock(int32_t code);
void FreeBlockArgument(int32_t code, uint64_t argument);

uint32_t DaApiRecordCommand(int32_t code, uint64_t argument);
// Inserts before the replay cursor (at the end without one).
uint32_t DaApiInsertCommand(int32_t code, uint64_t argument);
DaRecordedCommand* DaApiFirstRecordedCommand();
// Removes and frees the first node (the commit consumes the list so).
void DaApiRemoveFirstRecordedCommand();
// The first undone node; null when nothing is undone.
DaRecordedCommand* DaApiUndoMark();
uint32_t PendingCommandCount();
// The argument of the last node before the undo mark; 0 without one.
uint64_t DaApiLastRecordedArgument();

void DaApiDropRedo();
void DaApiUndoRedo(bool redo, bool all, uint32_t count);
// True when there is nothing to undo (or to redo with `redo`).
bool DaApiCanUndoRedo(bool redo);
uint64_t DaApiStepValue(bool redo, uint32_t count);
// Where `DaApiRollback` moves the undo mark.
enum class DaRollbackMove : uint8_t {
    kBeforeFirst,     // every recorded command undone
    kAfterLast,       // nothing undone
    kOneCommandBack,  // the newest command not yet undone becomes undone,
                      // whatever it is (a step marker is a command too)
};
// Moves the undo mark and rebuilds the emulated state from what is left.
// False (and nothing rebuilt) when one command back finds nothing before
// the mark.
bool DaApiRollback(DaRollbackMove move);
void DaApiRebuild(uint32_t recordOperations);
// Clears the list, the mark, the operation records and the saved values.
void DaApiClearLists();
bool EmulatedStateCurrent();
// The emulated state is to be rebuilt before it is next used (the backup
// mode changes what is recorded); the operation records go with it.
void DaApiMarkForRebuild();

// Removes the verification blocks the recording inserted (every command
// 152, and whatever follows a 152 with a non-zero argument up to the next
// 152); everything outside them stays.
void DaApiStripGeneratedBlocks();

// Command 37: re-issue the stored parameter commands in code order.
void DaApiFlushStoredParameters();

// The commit's watcher.  A failure of either step ends the commit and
// comes back from `DaApiCommit`.
class DaApiBootRestore {
public:
    virtual ~DaApiBootRestore() = default;
    virtual Common::Error BeforeCommit() = 0;
    virtual Common::Error AfterCommit() = 0;
};

// Test hook.
void ResetPendingState();

}  // namespace DaApi
