// Without Windows there is no Virtual Disk Service: the connection never
// opens, and binding the model stops at its first check.
#define WZT_SOURCE_ID 0x5D1C0331
#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/ldm/ldm_windows_way.h"

namespace Fdisk {

namespace {
VdsConnection* g_connection = nullptr;
// E_NOTIMPL: there is no service to reach.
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
IVdsSwProvider* VdsConnection::FindDynamicProvider() { return nullptr; }
IVdsPack* VdsConnection::FindPack(const ObjectId&) { return nullptr; }
IVdsVolumeMF* VdsConnection::FindVolume(const ObjectId&) { return nullptr; }

Common::Error LdmComputer::BindVds() {
    if (!vds) return Ldm::Error(WZT_SITE(1), kErrLdmNoVdsInterface);
    if (!vds->HasService()) return Ldm::Error(WZT_SITE(2), kErrLdmVdsNotInitialized);
    return Fdisk::Error(WZT_SITE(3), kErrNotImplemented);
}

}  // namespace Fdisk
