/*
 * Turns the raw answers of a replaceable call table into platform objects and into version,
 * edition and service-pack codes, numbered separately for x86 and amd64. Queries read the table
 * through Calls(), so a replacement has to be set before the query it is to affect. The
 * operating-system getters take a snapshot when called; the code getters only read that stored
 * record back. A query that gets no answer throws, while an unrecognised platform leaves version
 * and edition at 0 and keeps the build.
 */
#include "fdisk/ldm/sys_info.h"

#include <chrono>
#include <cstdio>

#include "fdisk/fdisk_error.h"

#define WZT_SOURCE_ID 0x5D1C0320

namespace Fdisk {
namespace SysInfo {

namespace {

// Held by pointer, not copied: the table given to SetSystemCalls must stay alive until it is
// replaced or reset with null.
const SystemCalls* g_calls = nullptr;

const SystemCalls& Calls() { return g_calls ? *g_calls : DefaultSystemCalls(); }

// The throws share one error code, so the site number tells them apart: 1 the version query, 2 the
// product type, 3 the WOW64 query.
[[noreturn]] void Fail(uint32_t site) { throw Fdisk::Error(WZT_SITE(site), kErrSystemInfo); }

// Folds only A to Z, so the locale plays no part. Both texts must end together: "WinNT" equals
// "WINNT", "WINNT4" does not.
bool EqualNoCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return i == a.size() && !b[i];
}

// The version query: the extended record first, then the plain one.
// `extended` tells which answered.
VersionAnswer QueryVersion(bool& extended) {
    const SystemCalls& calls = Calls();
    VersionAnswer answer;
    extended = true;
    if (calls.getVersion && calls.getVersion(true, answer)) return answer;
    extended = false;
    // Drops whatever the failed extended attempt may have written, so the plain query starts from
    // zeros.
    answer = VersionAnswer();
    if (calls.getVersion && calls.getVersion(false, answer)) return answer;
    Fail(1);
}

constexpr uint32_t kPlatformWin32s = 0;
constexpr uint32_t kPlatformWindows9x = 1;
constexpr uint32_t kPlatformNt = 2;
constexpr uint8_t kProductWorkstation = 1;
constexpr uint8_t kProductDomainController = 2;
constexpr uint8_t kProductServer = 3;
constexpr uint16_t kSuitePersonal = 0x200;

// The major number sits in the low 16 bits: 6.0 gives 6, 2.1 gives 65538.
uint32_t ServicePackWord(const VersionAnswer& v) { return v.servicePackMajor + 65536u * v.servicePackMinor; }

WindowsInfo FillX86() {
    bool extended = false;
    const VersionAnswer v = QueryVersion(extended);
    WindowsInfo info;
    info.build = v.build;
    if (v.platformId == kPlatformWin32s) {
        info.version = kX86Win32s;
    } else if (v.platformId == kPlatformWindows9x) {
        info.edition = kX86Basic;
        // Other minor numbers keep kX86Unknown, though the edition is already set.
        if (v.major == 4 && (v.minor == 0 || v.minor == 10 || v.minor == 90)) info.version = kX86Windows9x;
    } else if (v.platformId == kPlatformNt) {
        // The major number decides first: 5.1 gives kX86Nt51, 5.2 or a higher minor kX86Nt52, 6.0
        // kX86Nt60, and both 6.1 and 10.0 give kX86Nt61AndLater.
        if (v.major < 5)
            info.version = kX86NtBefore5;
        else if (v.major == 5)
            info.version = v.minor == 0 ? kX86Nt50 : v.minor == 1 ? kX86Nt51 : kX86Nt52;
        else
            info.version = v.major == 6 && v.minor == 0 ? kX86Nt60 : kX86Nt61AndLater;
        const SystemCalls& calls = Calls();
        if (calls.mediaCenterMetric && calls.mediaCenterMetric() != 0) info.edition = kX86MediaCenter;
        if (extended) {
            if (v.productType == kProductWorkstation)
                info.edition = v.major == 4 ? kX86Basic : (v.suiteMask & kSuitePersonal) ? kX86Personal : kX86Workstation;
            else if (v.productType == kProductDomainController || v.productType == kProductServer)
                info.edition = kX86Server;
            info.servicePack = ServicePackWord(v);
        } else {
            // The plain record has no product type, so the registry text decides. An unreadable
            // text throws; an unknown one leaves the edition as it was.
            std::string type;
            if (!calls.productType || !calls.productType(type)) Fail(2);
            if (EqualNoCase(type, "WINNT"))
                info.edition = kX86Basic;
            else if (EqualNoCase(type, "LANMANNT") || EqualNoCase(type, "SERVERNT"))
                info.edition = kX86Server;
        }
        // With the marker present the word becomes 6, which matters after a plain query that left
        // it 0. Without it, the word stays and only a line is printed.
        if (v.major == 4 && EqualNoCase(v.servicePackText, "Service Pack 6")) {
            if (calls.hasServicePack6a && calls.hasServicePack6a()) {
                info.servicePack = 6;
            } else if (calls.print) {
                char line[320];
                std::snprintf(line, sizeof line, "%s (Build %d)\n", v.servicePackText.c_str(), int(v.build & 0xFFFF));
                calls.print(line);
            }
        }
    }
    return info;
}

WindowsInfo FillAmd64() {
    bool extended = false;
    const VersionAnswer v = QueryVersion(extended);
    WindowsInfo info;
    info.build = v.build;
    if (v.platformId != kPlatformNt) return info;
    if (v.major < 5 || (v.major == 5 && v.minor < 2))
        info.version = kAmd64Before52;
    else if (v.major == 5)
        info.version = kAmd64Nt52;
    else
        info.version = v.major == 6 && v.minor == 0 ? kAmd64Nt60 : kAmd64Nt61AndLater;
    // There is no product-type fallback here: after a plain answer edition and service pack stay
    // 0.
    if (extended) {
        if (v.productType == kProductWorkstation) {
            info.edition = (v.suiteMask & kSuitePersonal) ? kAmd64Personal : kAmd64Workstation;
        } else if (v.productType == kProductDomainController || v.productType == kProductServer) {
            if (v.major == 5 && (v.minor == 2 || v.minor == 0)) info.edition = kAmd64Server;
        }
        info.servicePack = ServicePackWord(v);
    }
    return info;
}

}  // namespace

void PlatformX86::Accept(PlatformVisitor& visitor) { visitor.VisitX86(*this); }
void PlatformAmd64::Accept(PlatformVisitor& visitor) { visitor.VisitAmd64(*this); }

std::shared_ptr<Platform> GetPlatform() {
    const SystemCalls& calls = Calls();
    if (calls.sixtyFourBitProgram) return std::make_shared<PlatformAmd64>();
    // kMissing and kNo both reach the default: a 32-bit program that is not under WOW64, or whose
    // system lacks the query, counts as x86.
    switch (calls.isWow64Process ? calls.isWow64Process() : Wow64Answer::kMissing) {
    case Wow64Answer::kFailed:
        Fail(3);
    case Wow64Answer::kYes:
        return std::make_shared<PlatformAmd64>();
    default:
        return std::make_shared<PlatformX86>();
    }
}

std::shared_ptr<PlatformX86OS> GetWindowsOS() {
    return std::make_shared<WindowsOS>(std::make_shared<const WindowsInfo>(FillX86()));
}

std::shared_ptr<PlatformAmd64OS> GetWindowsOSAmd64() {
    return std::make_shared<WindowsOSAmd64>(std::make_shared<const WindowsInfo>(FillAmd64()));
}

uint32_t GetVersionCode(const WindowsOS& os) { return os.Info().version; }
uint32_t GetEditionCode(const WindowsOS& os) { return os.Info().edition; }
uint32_t GetServicePack(const WindowsOS& os) { return os.Info().servicePack; }
uint32_t GetVersionCode(const WindowsOSAmd64& os) { return os.Info().version; }
uint32_t GetEditionCode(const WindowsOSAmd64& os) { return os.Info().edition; }
uint32_t GetServicePack(const WindowsOSAmd64& os) { return os.Info().servicePack; }

uint64_t GetSystemTime() {
    const SystemCalls& calls = Calls();
    if (calls.systemTime) return calls.systemTime();
    // Microseconds times 10 are 100-ns units: one second after 1970 adds 10,000,000 to this base.
    constexpr uint64_t kFileTimeOf1970 = 116444736000000000ull;
    const auto since1970 = std::chrono::system_clock::now().time_since_epoch();
    return kFileTimeOf1970 + uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(since1970).count()) * 10;
}

void SetSystemCalls(const SystemCalls* calls) { g_calls = calls; }

// A set table counts even if its getVersion is null; the system's own counts only if it has one.
bool HasSystemCalls() { return g_calls != nullptr || DefaultSystemCalls().getVersion != nullptr; }

}  // namespace SysInfo
}  // namespace Fdisk
