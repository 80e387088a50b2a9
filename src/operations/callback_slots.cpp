/*
 * Reads and writes the fourteen callback slots as one EngineCallbackSlots value, so that a whole
 * set can be saved, replaced and compared. A CallbackSlotBank is a pair of function pointers;
 * CurrentSlotBank gives the installed test bank or else the engine's pair. The engine's pair goes
 * through the getters and setters of the object model and the command interface, plus the idle
 * pointer kept here.
 */
#include "operations/callback_slots.h"

namespace Operations {

namespace {

// The object model has no idle slot of its own.
IdleCallback g_idle = nullptr;
const CallbackSlotBank* g_testBank = nullptr;

EngineCallbackSlots ReadEngineSlots() {
    EngineCallbackSlots slots;
    slots.confirm = Engine::GetIoErrorCallback();
    slots.lockError = Engine::GetMessageCallback();
    slots.message = Engine::GetProgressCallback();
    slots.idle = g_idle;
    slots.query = Engine::GetQueryCallback();
    slots.lookup = Engine::GetLookupCallback();
    slots.notify = Engine::GetNotifyCallback();
    const DaApi::DaApiCallbacks da = DaApi::DaApiGetCallbacks();
    slots.objectNotify = da.notify;
    slots.command = da.step;
    slots.errorNotice = da.error;
    slots.stepNotice = da.progressFallback;
    slots.approve = da.rangeApply;
    slots.release = da.rangeRelease;
    slots.prepare = da.rangeValue;
    return slots;
}

// The command interface takes its callbacks as one block, so the current block is fetched, seven
// members are replaced and the whole is set again.
void WriteEngineSlots(const EngineCallbackSlots& slots) {
    Engine::SetIoErrorCallback(slots.confirm);
    Engine::SetMessageCallback(slots.lockError);
    Engine::SetProgressCallback(slots.message);
    g_idle = slots.idle;
    Engine::SetQueryCallback(slots.query);
    Engine::SetLookupCallback(slots.lookup);
    Engine::SetNotifyCallback(slots.notify);
    // The progress and first-priority step slots stay as they are.
    DaApi::DaApiCallbacks da = DaApi::DaApiGetCallbacks();
    da.notify = slots.objectNotify;
    da.step = slots.command;
    da.error = slots.errorNotice;
    da.progressFallback = slots.stepNotice;
    da.rangeApply = slots.approve;
    da.rangeRelease = slots.release;
    da.rangeValue = slots.prepare;
    DaApi::DaApiSetCallbacks(da);
}

const CallbackSlotBank kEngineBank = {&ReadEngineSlots, &WriteEngineSlots};

}  // namespace

// A slot added to the struct has to be added here and in both engine functions, or a difference in
// it goes unnoticed.
bool EngineCallbackSlots::operator==(const EngineCallbackSlots& other) const {
    return confirm == other.confirm && lockError == other.lockError && message == other.message &&
           idle == other.idle && query == other.query && lookup == other.lookup && notify == other.notify &&
           objectNotify == other.objectNotify && command == other.command && errorNotice == other.errorNotice &&
           stepNotice == other.stepNotice && approve == other.approve && release == other.release &&
           prepare == other.prepare;
}

const CallbackSlotBank& EngineSlotBank() { return kEngineBank; }

// Keeps the pointer alone, so the bank must outlive its use.
void SetCallbackSlotBankForTesting(const CallbackSlotBank* bank) { g_testBank = bank; }

const CallbackSlotBank& CurrentSlotBank() { return g_testBank ? *g_testBank : kEngineBank; }

}  // namespace Operations
