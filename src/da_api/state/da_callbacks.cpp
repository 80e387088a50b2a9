// Client callback slots, the notification object and the resizer callback.
#include "da_api/state/da_callbacks.h"

namespace DaApi {

namespace {

// The eight slots live in a function-local static, built on first use. The forwarding functions
// below read them anew on each call, so a slot set or emptied takes effect with the next report,
// even for a resizer that already holds the callback object.
DaApiCallbacks& Slots() {
    static DaApiCallbacks slots;
    return slots;
}

uint64_t g_notifyObject = 0;
ProgressCallback g_progressOverride = nullptr;

class DaResizerCallBackClass : public Resizer::ResizerCallback {
public:
    int32_t Progress(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f, int32_t g, int32_t h) override {
        // A client may have emptied both slots while a resizer still holds
        // this object: then nobody is told and the resizer goes on.
        return DaApiReportProgress(a, b, c, d, e, f, g, h);
    }
};

DaResizerCallBackClass& ResizerCallbackObject() {
    static DaResizerCallBackClass object;
    return object;
}

}  // namespace

// Hands out a copy, so a saved set doesn't follow later changes. The setter replaces all eight
// slots at once: to change one, get the set, alter it and put it back.
DaApiCallbacks DaApiGetCallbacks() { return Slots(); }
void DaApiSetCallbacks(const DaApiCallbacks& callbacks) { Slots() = callbacks; }

uint64_t DaApiStepStarted(uint32_t operationCode) {
    return Slots().step ? Slots().step(operationCode) : 0;
}

void DaApiReportError(const DaFailureRecord& record) {
    if (!Slots().error) return;
    const Common::Error copy = record.error;  // lives for the call
    Slots().error(record.errorWord, record.objectId, record.operationCode, copy, record.flag);
}

ProgressCallback DaApiGetProgressOverride() { return g_progressOverride; }
void DaApiSetProgressOverride(ProgressCallback callback) { g_progressOverride = callback; }

// At most one callback runs, and its answer is returned unchanged. With both client slots set and
// no override, the fallback is not called.
int32_t DaApiReportProgress(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f, int32_t g, int32_t h) {
    if (g_progressOverride) return g_progressOverride(a, b, c, d, e, f, g, h);
    if (Slots().progress) return Slots().progress(a, b, c, d, e, f, g, h);
    if (Slots().progressFallback) return Slots().progressFallback(a, b, c, d, e, f, g, h);
    return 0;
}

void DaApiNotify(uint64_t object, uint8_t event, uint64_t first, uint64_t second) {
    if (Slots().notify) Slots().notify(object, event, first, second);
}

// The client may write through `newPair`, while `newCopy` still holds the values from before. A
// callback that leaves the result alone yields 0.
uint64_t DaApiRangeValue(uint32_t counter, const uint32_t stored[2], uint32_t newPair[2]) {
    uint64_t result = 0;
    if (!Slots().rangeValue) return result;
    uint32_t storedCopy[2] = {stored[0], stored[1]};
    uint32_t newCopy[2] = {newPair[0], newPair[1]};
    Slots().rangeValue(counter, storedCopy, newCopy, newPair, &result);
    return result;
}

// An empty slot counts as success, so the range command works without a client. With a callback, 0
// means failure.
bool DaApiRangeApply(uint32_t counter, const uint32_t stored[2], uint32_t newPair[2]) {
    if (!Slots().rangeApply) return true;
    return Slots().rangeApply(counter, stored[0], stored[1], newPair) != 0;
}

void DaApiRangeRelease(uint32_t serial) {
    if (Slots().rangeRelease) Slots().rangeRelease(serial);
}

// Swapping one nonzero object for another sends no event, and releasing twice sends only one. The
// event goes out before the variable is cleared, so a client asking from inside its callback still
// sees the old object.
void DaApiRegisterNotifyObject(uint64_t object) {
    if (object == 0 && g_notifyObject != 0) {
        // Event 0: the registered object is released.
        const uint64_t released = g_notifyObject;
        DaApiNotify(0, 0, released, released);
    }
    g_notifyObject = object;
}

uint64_t DaApiRegisteredNotifyObject() { return g_notifyObject; }

// Only the fallback slot decides: with `progress` alone set the result is null. The object's
// reports still follow the usual order, override first.
Resizer::ResizerCallback* DaApiResizerCallback() {
    return Slots().progressFallback ? &ResizerCallbackObject() : nullptr;
}

// Unlike registering 0, this forgets the object without sending event 0.
void ResetCallbackSlots() {
    Slots() = DaApiCallbacks();
    g_notifyObject = 0;
}

}  // namespace DaApi
