// The two Windows ways of changing dynamic disks: the Virtual Disk Service
// connection and the Windows dynamic-disk service.  Neither is reached
// yet: opening the connection and starting the service fail, so every
// change takes the raw way (4).  A computer bound to the connection
// (LdmComputer::BindVds) would take the VDS way (6).
#pragma once

#include <cstdint>

#include "common/error.h"

namespace Fdisk {

class LdmComputer;

// The access ways of a dynamic-disk change.
enum LdmAccessWay : uint32_t {
    kLdmWayRaw = 4,
    kLdmWayWindows = 5,
    kLdmWayVds = 6,
};

class VdsConnection {
public:
    static VdsConnection* Instance();
    static void Release();
    // COM status: negative a failure, 1 no provider, else success.
    int32_t Open();
    // Whether an opening reached the service; never so far.
    bool HasService() const { return serviceReached_; }

private:
    bool serviceReached_ = false;
};

// Starts the dynamic-disk service and synchronises the computer's groups with it.
Common::Error LdmWinInitExt(LdmComputer& computer);

}  // namespace Fdisk
