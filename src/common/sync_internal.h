// Per-platform pieces under the portable lock algorithms of sync.cpp.
#pragma once

#include <cstdint>

namespace Common {
namespace SyncPlatform {

// An unnamed auto-reset event, initially unsignalled; 0 on failure.
uintptr_t CreateAutoResetEvent();
void SignalEvent(uintptr_t event);
void WaitEvent(uintptr_t event);
void CloseEvent(uintptr_t event);
// Gives up the rest of the time slice (Sleep(0)).
void YieldThread();

}  // namespace SyncPlatform
}  // namespace Common
