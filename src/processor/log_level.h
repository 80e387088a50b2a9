// The framework log's minimum level: 2 at start, 6 after the framework's
// shutdown (which silences every level).
#pragma once

#include <cstdint>

namespace Processor {

int32_t GetLogMinimumLevel();
void SetLogMinimumLevel(int32_t level);

}  // namespace Processor
