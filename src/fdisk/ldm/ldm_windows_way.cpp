// Refuses to start the service: the computer is ignored and a not-implemented error returned.
#define WZT_SOURCE_ID 0x5D1C0305
#include "fdisk/ldm/ldm_windows_way.h"

#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_group.h"

namespace Fdisk {

Common::Error LdmWinInitExt(LdmComputer&) { return Fdisk::Error(WZT_SITE(1), kErrNotImplemented); }

}  // namespace Fdisk
