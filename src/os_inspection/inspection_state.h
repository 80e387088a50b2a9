// The process-wide state of the OS inspection and its one reset: a new
// inspection run (or a test) starts from a clean state.
#pragma once

namespace qzv {

// Trace nesting back to 0, the memory of logged sector-size refusals and the
// volume-root separator forgotten.
void reset_inspection_state();

}  // namespace qzv
