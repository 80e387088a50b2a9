// Platform thread details without Windows: no forced end, no priorities.
#include "processor/thread_state.h"

namespace Processor {

// A POSIX thread cannot be ended safely from outside: the thread is left to
// run on its own and the caller is told it was not ended.
bool PlatformTerminate(PlatformThread::State& state) {
    if (state.thread.joinable()) state.thread.detach();
    return false;
}

void PlatformSetPriority(PlatformThread::State&, int) {}

}  // namespace Processor
