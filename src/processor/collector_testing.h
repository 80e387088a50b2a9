// Hooks for tests of the collector: pinning a record as a mutator thread
// does, and counting notices.
#pragma once

#include <cstdint>

#include "processor/object.h"

namespace Processor {
namespace GC {
namespace Testing {

void PinObject(RefObject* object);
void UnpinObject(RefObject* object);
// Counts `n` notices; answers how many of them woke the collector thread.
uint32_t CountNotices(uint32_t n);
// Notices still to come before the next one wakes the thread.
int32_t NoticesUntilWake();

}  // namespace Testing
}  // namespace GC
}  // namespace Processor
