/*
 * Holds the process-wide notify callback and passes reports on to it; with none set, reports are
 * dropped.
 */
#include "engine/callbacks.h"

namespace Engine {
namespace {

NotifyCallback g_notifyCallback = nullptr;

}  // namespace

void SetNotifyCallback(NotifyCallback callback) { g_notifyCallback = callback; }

void ReportNotify(uint32_t objectId, bool on) {
    if (g_notifyCallback) g_notifyCallback(objectId, on);
}

}  // namespace Engine
