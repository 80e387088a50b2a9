// The client callback slots of the command interface: progress, failures,
// the start of real work on the disks, object notifications, and the range
// command's client work.  Each slot is empty until a client sets it; the
// engine never clears them.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "da_api/seams/resizer_seam.h"

namespace DaApi {

// Objects are the client's addresses: whole 64-bit values.
using NotifyCallback = void (*)(uint64_t object, uint8_t event, uint64_t first, uint64_t second);
using StepCallback = uint64_t (*)(uint32_t operationCode);
using ErrorCallback = void (*)(uint32_t errorWord, uint32_t objectId, uint32_t operationCode,
                               const Common::Error& error, uint8_t flag);
using ProgressCallback = int32_t (*)(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f, int32_t g,
                                     int32_t h);
using RangeValueCallback = void (*)(uint32_t counter, uint32_t storedCopy[2], uint32_t newCopy[2], uint32_t newPair[2],
                                    uint64_t* result);
using RangeApplyCallback = uint8_t (*)(uint32_t counter, uint32_t storedLow, uint32_t storedHigh, uint32_t newPair[2]);
using RangeReleaseCallback = void (*)(uint32_t serial);

struct DaApiCallbacks {
    NotifyCallback notify = nullptr;
    StepCallback step = nullptr;
    ErrorCallback error = nullptr;
    ProgressCallback progress = nullptr;
    ProgressCallback progressFallback = nullptr;
    RangeValueCallback rangeValue = nullptr;
    RangeApplyCallback rangeApply = nullptr;
    RangeReleaseCallback rangeRelease = nullptr;
};

// The getter and setter of the slots (a client saves all, installs its
// own and puts the saved ones back).
DaApiCallbacks DaApiGetCallbacks();
void DaApiSetCallbacks(const DaApiCallbacks& callbacks);

// A failure as the operations report it.
struct DaFailureRecord {
    uint32_t errorWord = 0;
    uint32_t objectId = 0;
    uint32_t operationCode = 0;
    Common::Error error;
    uint8_t flag = 0;
};

uint64_t DaApiStepStarted(uint32_t operationCode);
void DaApiReportError(const DaFailureRecord& record);
// The progress override: while one is installed, every progress report
// (the resizers' included) goes to it instead of the client's slots.
ProgressCallback DaApiGetProgressOverride();
void DaApiSetProgressOverride(ProgressCallback callback);
int32_t DaApiReportProgress(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f, int32_t g, int32_t h);
void DaApiNotify(uint64_t object, uint8_t event, uint64_t first, uint64_t second);
// The range command's client work; the defaults of empty slots.
uint64_t DaApiRangeValue(uint32_t counter, const uint32_t stored[2], uint32_t newPair[2]);
bool DaApiRangeApply(uint32_t counter, const uint32_t stored[2], uint32_t newPair[2]);
void DaApiRangeRelease(uint32_t serial);

// Command 174: register (or, with 0, release) the notification object.
void DaApiRegisterNotifyObject(uint64_t object);
uint64_t DaApiRegisteredNotifyObject();

// The one resizer callback object, handed out only while the fallback
// progress slot is set; null otherwise.
Resizer::ResizerCallback* DaApiResizerCallback();

// Test hook: every slot empty, nothing registered.
void ResetCallbackSlots();

}  // namespace DaApi
