// The engine's change notice to its client and the notification batch that
// defers it: -1 off, 0 immediate, above 0 the nesting depth.  The pending
// word is exchanged atomically: the platform notes changes from its own
// threads.
#pragma once

#include <cstdint>

namespace Engine {

// The client's change hook; its answer is the client's (the batch ignores it).
using ChangeHook = int (*)();
void SetChangeHook(ChangeHook hook);
ChangeHook GetChangeHook();

// Counter not 0: remember the change; 0: call the hook at once.
void NoteEngineChange();
// Counter 0: deliver a remembered change.
void NotifyIfNotBatched();
int32_t GetBatchLevel();
// Enter (true) or leave (false) one batch level; nothing while off.
void SetBatchMode(bool enter);
// Off: flag 1 switches batching on at level 0, flag 0 leaves it off.
// On: flag 0 opens a nested level, flag 1 closes one.
void BeginEndBatch(uint8_t flag);
void ResetBatchLevel();
// Forgets a remembered change without delivering it (the caller has
// answered it itself).
void DiscardEngineChange();

}  // namespace Engine
