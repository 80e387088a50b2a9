/*
 * Passes change notices to the client's hook at once, or folds those of a batch into one pending
 * flag, so that the client gets a single call when the level returns to 0.
 */
#include "engine/change_notice.h"

#include <atomic>

namespace Engine {
namespace {

ChangeHook g_hook = nullptr;
int32_t g_level = -1;
std::atomic<uint32_t> g_pending{0};

void CallHook() {
    // What the client answers to a change notice does not change the batch.
    if (g_hook) (void)g_hook();
}

}  // namespace

void SetChangeHook(ChangeHook hook) { g_hook = hook; }
ChangeHook GetChangeHook() { return g_hook; }

void NoteEngineChange() {
    if (g_level != 0) {
        g_pending.exchange(1);
        return;
    }
    CallHook();
}

void NotifyIfNotBatched() {
    if (g_level != 0) return;
    if (g_pending.exchange(0) != 0) CallHook();
}

int32_t GetBatchLevel() { return g_level; }

void SetBatchMode(bool enter) {
    if (g_level < 0) return;
    if (enter) {
        ++g_level;
        return;
    }
    // A leave without a matching enter stays at level 0, so it cannot switch batching off.
    if (g_level != 0) --g_level;
    if (g_level == 0) NotifyIfNotBatched();
}

void BeginEndBatch(uint8_t flag) {
    if (g_level < 0) {
        g_level = int32_t(flag) - 1;
        // Changes noted while off were only remembered; switching on at level 0 delivers them
        // here.
        NotifyIfNotBatched();
        return;
    }
    SetBatchMode(flag == 0);
}

void DiscardEngineChange() { g_pending.store(0); }

void ResetBatchLevel() {
    g_level = -1;
    g_pending.store(0);
}

}  // namespace Engine
