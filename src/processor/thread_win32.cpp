// Platform thread details on Windows: forced end and priorities.
#include <windows.h>
#include <pthread.h>

#include "processor/thread_state.h"

namespace Processor {

bool PlatformTerminate(PlatformThread::State& state) {
    {
        std::lock_guard<std::mutex> g(state.m);
        // A thread that has already finished counts as ended, and its own exit code is kept.
        if (state.done) return true;
    }
    if (!state.thread.joinable()) return false;
    HANDLE h = reinterpret_cast<HANDLE>(pthread_gethandle(state.thread.native_handle()));
    BOOL ok = h && TerminateThread(h, DWORD(-1));
    // Detached whether or not the call succeeded, since destroying a joinable std::thread ends the
    // process.
    state.thread.detach();
    if (ok) {
        // A terminated thread can no longer report its end, so the result is recorded here and the
        // waiters are woken.
        std::lock_guard<std::mutex> g(state.m);
        state.done = true;
        state.exitCode = uint32_t(-1);
        state.cv.notify_all();
    }
    return ok != FALSE;
}

void PlatformSetPriority(PlatformThread::State& state, int level) {
    // A detached or never started thread has no usable handle, so its priority stays as it is.
    if (!state.thread.joinable()) return;
    HANDLE h = reinterpret_cast<HANDLE>(pthread_gethandle(state.thread.native_handle()));
    if (!h) return;
    int priority = level == 0   ? THREAD_PRIORITY_IDLE
                   : level == 1 ? THREAD_PRIORITY_BELOW_NORMAL
                   : level == 3 ? THREAD_PRIORITY_ABOVE_NORMAL
                                : THREAD_PRIORITY_NORMAL;
    SetThreadPriority(h, priority);
}

}  // namespace Processor
