#include "tool/sequence.h"

namespace Tool {

void RunCleanupSequence(const CleanupContext&) {
    // The cleanup steps join this sequence as they are built.
}

}  // namespace Tool
