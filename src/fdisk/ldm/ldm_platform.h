// The dynamic-disk flags of the running Windows: the platform visitor asks
// the platform, the operating-system visitors turn its Windows' version,
// edition and service pack into the flags (see LdmPlatformX86Flags and
// LdmPlatformAmd64Flags).
#pragma once

#include <cstdint>

#include "fdisk/ldm/sys_info.h"

namespace Fdisk {

class LdmPlatformX86Visitor : public SysInfo::PlatformX86Visitor {
public:
    void VisitWindows(SysInfo::WindowsOS& os) override;
    uint32_t flags = 0;
};

class LdmPlatformAmd64Visitor : public SysInfo::PlatformAmd64Visitor {
public:
    void VisitWindows(SysInfo::WindowsOSAmd64& os) override;
    uint32_t flags = 0;
};

class LdmPlatformVisitor : public SysInfo::PlatformVisitor {
public:
    void VisitX86(SysInfo::PlatformX86&) override;
    void VisitAmd64(SysInfo::PlatformAmd64&) override;
    uint32_t flags = 0;
};

// The flags computed from the system (SysInfo's calls), afresh on each call.
// Throws Fdisk::Error 0x100C0A when the system cannot tell.
uint32_t ComputeLdmPlatformFlags();

}  // namespace Fdisk
