// Natively there is no Windows to ask: no calls, and the clock of the C++
// library for the database stamps.
#include "fdisk/ldm/sys_info.h"

namespace Fdisk {
namespace SysInfo {

const SystemCalls& DefaultSystemCalls() {
    static const SystemCalls none;
    return none;
}

}  // namespace SysInfo
}  // namespace Fdisk
