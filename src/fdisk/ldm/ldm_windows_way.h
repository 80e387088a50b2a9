// The two Windows ways of changing dynamic disks: the Virtual Disk Service
// connection and the Windows dynamic-disk service.  Neither is reached
// yet: opening the connection and starting the service fail, so every
// change takes the raw way (4).  A computer bound to the connection
// (LdmComputer::BindVds) would take the VDS way (6).
#pragma once

#include <array>
#include <cstdint>

#include "common/error.h"

// The service's interfaces (declared in vds_interfaces.h, Windows only).
struct IUnknown;
struct IVdsService;
struct IVdsSwProvider;
struct IVdsPack;
struct IVdsVolumeMF;

namespace Fdisk {

class LdmComputer;

// The access ways of a dynamic-disk change.
enum LdmAccessWay : uint32_t {
    kLdmWayRaw = 4,
    kLdmWayWindows = 5,
    kLdmWayVds = 6,
};

// The process's connection to the Virtual Disk Service: the service and
// its dynamic-disk software provider.  Natively there is no service: Open
// answers E_NOTIMPL.
class VdsConnection {
public:
    using ObjectId = std::array<uint8_t, 16>;

    // The connection, made empty on the first call.
    static VdsConnection* Instance();
    // Releases the interfaces held and frees the connection; the next
    // Instance makes a new one.
    static void Release();
    // Starts COM (multithreaded), loads the service and waits for it, and
    // finds the dynamic provider.  COM status: negative a failure, 1 no
    // dynamic provider (the service is released), else success.
    int32_t Open();
    // The software provider with the dynamic flag (searched twice), or
    // null; the caller releases it.
    IVdsSwProvider* FindDynamicProvider();
    // The provider's pack or volume with that id, or null; the caller
    // releases it.  Every other interface met is released.
    IVdsPack* FindPack(const ObjectId& id);
    IVdsVolumeMF* FindVolume(const ObjectId& id);
    bool HasService() const { return service != nullptr; }

    IVdsService* service = nullptr;
    IVdsSwProvider* provider = nullptr;
    IUnknown* third = nullptr;   // set by the connection's users; released with the others
};

// Starts the dynamic-disk service and synchronises the computer's groups with it.
Common::Error LdmWinInitExt(LdmComputer& computer);

}  // namespace Fdisk
