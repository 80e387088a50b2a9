// System error messages outside Windows: there are none to ask for.
#include "processor/error_format.h"

namespace Processor {

String Win32ErrorText(uint32_t code) {
    if (code == 0) return String();
    return String(u"Unknown Win32 error");
}

}  // namespace Processor
