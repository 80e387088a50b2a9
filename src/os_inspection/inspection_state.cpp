// The reset of the inspection's process-wide state.
#include "os_inspection/inspection_state.h"

#include "os_inspection/names.h"
#include "os_inspection/trace.h"

namespace qzv {

void reset_inspection_state() {
    reset_trace();
    reset_name_state();
}

}  // namespace qzv
