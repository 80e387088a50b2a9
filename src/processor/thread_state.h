// Internal: the shared state of a platform thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "processor/thread.h"

namespace Processor {

// PlatformTerminate on Windows accesses done and exitCode under m and then notifies cv, so a
// waiter must hold m while it tests done.
struct PlatformThread::State {
    std::thread thread;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    uint32_t exitCode = 0;
    uint64_t id = 0;
};

uint64_t ThreadIdOf(const std::thread::id& id);
bool PlatformTerminate(PlatformThread::State& state);
void PlatformSetPriority(PlatformThread::State& state, int level);

}  // namespace Processor
