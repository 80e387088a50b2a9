/*
 * Holds the level in one relaxed atomic: access is free of data races but orders no other memory.
 */
#include "processor/log_level.h"

#include <atomic>

namespace Processor {

namespace {
std::atomic<int32_t> g_minimumLevel{2};
}

int32_t GetLogMinimumLevel() { return g_minimumLevel.load(std::memory_order_relaxed); }
void SetLogMinimumLevel(int32_t level) { g_minimumLevel.store(level, std::memory_order_relaxed); }

}  // namespace Processor
