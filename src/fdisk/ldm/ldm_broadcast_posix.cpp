#include "fdisk/ldm/ldm_ways.h"

namespace Fdisk {

// No system to tell.
void LdmBroadcastDriveArrival() {}

}  // namespace Fdisk
