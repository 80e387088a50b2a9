/*
 * Finds the platform flags by double dispatch. The platform object picks VisitX86 or VisitAmd64,
 * which sends a second visitor to that platform's Windows object and copies the flags out of it.
 * Each visitor starts at 0 and lives for one call, so nothing is cached.
 */
#include "fdisk/ldm/ldm_platform.h"

#include "fdisk/ldm/ldm_group.h"

namespace Fdisk {

void LdmPlatformX86Visitor::VisitWindows(SysInfo::WindowsOS& os) {
    flags = LdmPlatformX86Flags(SysInfo::GetVersionCode(os), SysInfo::GetEditionCode(os), SysInfo::GetServicePack(os));
}

void LdmPlatformAmd64Visitor::VisitWindows(SysInfo::WindowsOSAmd64& os) {
    flags = LdmPlatformAmd64Flags(SysInfo::GetVersionCode(os), SysInfo::GetEditionCode(os));
}

void LdmPlatformVisitor::VisitX86(SysInfo::PlatformX86&) {
    LdmPlatformX86Visitor visitor;
    SysInfo::GetWindowsOS()->Accept(visitor);
    flags = visitor.flags;
}

void LdmPlatformVisitor::VisitAmd64(SysInfo::PlatformAmd64&) {
    LdmPlatformAmd64Visitor visitor;
    SysInfo::GetWindowsOSAmd64()->Accept(visitor);
    flags = visitor.flags;
}

uint32_t ComputeLdmPlatformFlags() {
    LdmPlatformVisitor visitor;
    SysInfo::GetPlatform()->Accept(visitor);
    return visitor.flags;
}

}  // namespace Fdisk
