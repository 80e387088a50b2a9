// The fixed order of the cleanup steps.
#pragma once

#include "tool/context.h"

namespace Tool {

// Runs the cleanup steps in their order on the main thread.
void RunCleanupSequence(const CleanupContext& context);

}  // namespace Tool
