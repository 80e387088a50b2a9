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
void CountNotices(uint32_t n);

}  // namespace Testing
}  // namespace GC
}  // namespace Processor
