// The fourteen engine callback slots the callback controller takes over:
// seven of the partition object model and seven of the command interface.
// The command interface's first-priority step slot is not among them: it
// is called instead of the second one whenever it is set, and stays the
// client's.
#pragma once

#include <cstdint>

#include "da_api/state/da_callbacks.h"
#include "engine/callbacks.h"

namespace Operations {

// The object-model slot the model does not keep: the idle call.
using IdleCallback = void (*)();

struct EngineCallbackSlots {
    // Partition object model.
    Engine::IoErrorCallback confirm = nullptr;
    Engine::MessageCallback lockError = nullptr;
    Engine::ProgressCallback message = nullptr;
    IdleCallback idle = nullptr;
    Engine::QueryCallback query = nullptr;
    Engine::LookupCallback lookup = nullptr;
    Engine::NotifyCallback notify = nullptr;
    // Command interface.
    DaApi::NotifyCallback objectNotify = nullptr;
    DaApi::StepCallback command = nullptr;
    DaApi::ErrorCallback errorNotice = nullptr;
    DaApi::ProgressCallback stepNotice = nullptr;   // the second-priority step slot
    DaApi::RangeApplyCallback approve = nullptr;
    DaApi::RangeReleaseCallback release = nullptr;
    DaApi::RangeValueCallback prepare = nullptr;

    bool operator==(const EngineCallbackSlots& other) const;
    bool operator!=(const EngineCallbackSlots& other) const { return !(*this == other); }
};

// Where the slots live: the engine's getters and setters, or a test's bank.
struct CallbackSlotBank {
    EngineCallbackSlots (*read)();
    void (*write)(const EngineCallbackSlots& slots);
};

// The engine's own slots.  The object model keeps no idle slot: that one
// is held here, and only a handler's own caller can reach it.
const CallbackSlotBank& EngineSlotBank();
// Null restores the engine's bank.
void SetCallbackSlotBankForTesting(const CallbackSlotBank* bank);
const CallbackSlotBank& CurrentSlotBank();

}  // namespace Operations
