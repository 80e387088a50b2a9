#define WZT_SOURCE_ID 0x5D1C0305
#include "fdisk/ldm/ldm_windows_way.h"

#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_group.h"

namespace Fdisk {

namespace {
VdsConnection* g_connection = nullptr;
// E_NOTIMPL: the service is not reached.
constexpr int32_t kNotReached = int32_t(0x80004001u);
}  // namespace

VdsConnection* VdsConnection::Instance() {
    if (!g_connection) g_connection = new VdsConnection();
    return g_connection;
}

void VdsConnection::Release() {
    delete g_connection;
    g_connection = nullptr;
}

int32_t VdsConnection::Open() { return kNotReached; }

Common::Error LdmWinInitExt(LdmComputer&) { return Fdisk::Error(WZT_SITE(1), kErrNotImplemented); }

Common::Error LdmComputer::BindVds() {
    if (!vds) return Ldm::Error(WZT_SITE(2), kErrLdmNoVdsInterface);
    if (!vds->HasService()) return Ldm::Error(WZT_SITE(3), kErrLdmVdsNotInitialized);
    // Re-enumerating the service and binding the disks, groups and volumes
    // to its objects come with the service itself.
    return Fdisk::Error(WZT_SITE(4), kErrNotImplemented);
}

}  // namespace Fdisk
