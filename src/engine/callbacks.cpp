/*
 * Keeps the process-wide callbacks of the engine and calls them through the Report functions. An
 * empty slot stands for the default behaviour: questions are answered with 1, a lookup gives empty
 * text, and progress and notify events are dropped. The change hook is stored elsewhere, but is
 * saved and restored together with the slots here.
 */
#include "engine/callbacks.h"

#include "engine/change_notice.h"

namespace Engine {
namespace {

// The defaults exist as functions so that the getters can hand out something callable; the Report
// functions repeat their answers directly.
int FailOnIoError(uint32_t, uint32_t, uint64_t, uint32_t, const Common::Error&) { return 1; }
int FailOnLockRefusal(uint32_t, uint32_t, const std::vector<std::u16string>&, const Common::Error&) { return 1; }
int FailOnDeviceQuery(uint32_t, const std::u16string&, uint32_t) { return 1; }
std::u16string NoLookupText() { return std::u16string(); }

IoErrorCallback g_confirm = nullptr;
MessageCallback g_message = nullptr;
QueryCallback g_query = nullptr;
LookupCallback g_lookup = nullptr;
ProgressCallback g_progress = nullptr;
NotifyCallback g_notify = nullptr;

}  // namespace

IoErrorCallback GetIoErrorCallback() { return g_confirm ? g_confirm : FailOnIoError; }
// Setting the default stores null, so passing a getter's result back to its setter leaves an empty
// slot empty.
void SetIoErrorCallback(IoErrorCallback callback) { g_confirm = callback == FailOnIoError ? nullptr : callback; }
void SetProgressCallback(ProgressCallback callback) { g_progress = callback; }
// Unlike the getters with a default, this one and GetNotifyCallback can return null.
ProgressCallback GetProgressCallback() { return g_progress; }
void SetMessageCallback(MessageCallback callback) { g_message = callback == FailOnLockRefusal ? nullptr : callback; }
MessageCallback GetMessageCallback() { return g_message ? g_message : FailOnLockRefusal; }
void SetQueryCallback(QueryCallback callback) { g_query = callback == FailOnDeviceQuery ? nullptr : callback; }
QueryCallback GetQueryCallback() { return g_query ? g_query : FailOnDeviceQuery; }
void SetLookupCallback(LookupCallback callback) { g_lookup = callback == NoLookupText ? nullptr : callback; }
LookupCallback GetLookupCallback() { return g_lookup ? g_lookup : NoLookupText; }
void SetNotifyCallback(NotifyCallback callback) { g_notify = callback; }
NotifyCallback GetNotifyCallback() { return g_notify; }

int ReportQuery(uint32_t diskNumber, const std::u16string& text, uint32_t flags) {
    return g_query ? g_query(diskNumber, text, flags) : 1;
}

int ReportConfirm(uint32_t diskNumber, uint32_t operation, uint64_t sector, uint32_t ownerId,
                  const Common::Error& error) {
    return g_confirm ? g_confirm(diskNumber, operation, sector, ownerId, error) : 1;
}

std::u16string ReportLookup() { return g_lookup ? g_lookup() : std::u16string(); }

int ReportMessage(uint32_t objectId, uint32_t flags, const std::vector<std::u16string>& openFiles,
                  const Common::Error& error) {
    return g_message ? g_message(objectId, flags, openFiles, error) : 1;
}

void ReportProgress(uint32_t objectId, uint32_t done, uint32_t total, uint32_t running) {
    if (g_progress) g_progress(objectId, done, total, running);
}

// Without a hook the answer is 0, not the 1 of the other reports.
int ReportChange() {
    ChangeHook hook = GetChangeHook();
    return hook ? hook() : 0;
}

void ReportNotify(uint32_t objectId, uint8_t event) {
    if (g_notify) g_notify(objectId, event);
}

CallbackSlots SaveCallbacks() {
    // The values are matched by position, so their order must follow the members of CallbackSlots.
    // The raw slots are saved, which keeps "not set" as null.
    return CallbackSlots{g_confirm, g_progress, g_message, g_query, g_lookup, g_notify, GetChangeHook()};
}

void RestoreCallbacks(const CallbackSlots& slots) {
    g_confirm = slots.confirm;
    g_progress = slots.progress;
    g_message = slots.message;
    g_query = slots.query;
    g_lookup = slots.lookup;
    g_notify = slots.notify;
    SetChangeHook(slots.change);
}

// Going through RestoreCallbacks resets the change hook as well.
void ResetCallbacks() { RestoreCallbacks(CallbackSlots{}); }

}  // namespace Engine
