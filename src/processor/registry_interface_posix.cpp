// There is no registry outside Windows.
#include "processor/registry_interface.h"

namespace Processor {

AutoRef<RegKey> OpenRootRegKey(uint32_t) { return AutoRef<RegKey>(); }

}  // namespace Processor
