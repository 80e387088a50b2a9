// Without Windows there is no Virtual Disk Service: the connection never
// opens, and binding the model stops at its first check.
#define WZT_SOURCE_ID 0x5D1C0331
#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/ldm/ldm_windows_way.h"
#include "fdisk/ldm/vds_text.h"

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

// The service's changes: the volume type is refused as on Windows; past
// that, the service is never there.
Common::Error LdmDgAccess::VdsCreateVolume(uint32_t type, const LdmOpRequests&, uint32_t&) {
    VdsVolumeShape shape;
    switch (VdsVolumeShapeFor(type, shape)) {
    case 0: break;
    case kErrLdmVolumeParameter: return Ldm::Error(WZT_SITE(4), kErrLdmVolumeParameter, u"An invalid volume type.");
    default: return Ldm::Error(WZT_SITE(5), 0x109012, u"Forced way is restricted.");
    }
    return Ldm::Error(WZT_SITE(6), 0x109098, u"Failed to obtain the VDS pack.");
}

Common::Error LdmDgAccess::VdsAddAccessPath(const LdmRecord&, const std::string&) {
    return Ldm::Error(WZT_SITE(7), 0x10909E, u"The interface for volume modification is not available.");
}

Common::Error LdmDgAccess::VdsAddDiskToGroup(const LdmDisk& disk) {
    return computer->VdsMigrateDisk(disk.vdsId, vdsPackId);
}

Common::Error LdmComputer::VdsRefresh() { return BindVds(); }

Common::Error LdmComputer::VdsMigrateDisk(const std::array<uint8_t, 16>&, const std::array<uint8_t, 16>&) {
    if (!vds) return Ldm::Error(WZT_SITE(8), 0x1090A4, u"Failed to obtain the VDS interface.");
    return Ldm::Error(WZT_SITE(9), 0x1090A5, u"VDS services are not initialized.");
}

Common::Error LdmComputer::VdsCreateGroupWithDisk(const LdmDisk&) {
    if (!vds) return Ldm::Error(WZT_SITE(10), 0x1090A6, u"Failed to obtain the VDS interface.");
    return Ldm::Error(WZT_SITE(11), 0x1090A7, u"VDS services are not initialized.");
}

}  // namespace Fdisk
