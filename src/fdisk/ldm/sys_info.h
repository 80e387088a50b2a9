// What the dynamic-disk engine needs to know of the system it runs on: the
// processor platform (x86, or amd64 for a 64-bit Windows), the Windows
// version, edition, service pack and build, and the current time for the
// database's stamps.
//
// Platform and operating-system objects are visited: a platform visitor sees
// x86 or amd64, an operating-system visitor sees the Windows of that
// platform.  The answers come from the system through a table of calls that
// tests (and native builds, which have no Windows to ask) replace.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Fdisk {
namespace SysInfo {

// The words describing a Windows: version code, edition code, service-pack
// word (major + 65536 * minor) and build number.  Codes of the x86 and the
// amd64 platform are numbered differently (see `VersionX86` and
// `VersionAmd64`).
struct WindowsInfo {
    uint32_t version = 0;
    uint32_t edition = 0;
    uint32_t servicePack = 0;
    uint32_t build = 0;
};

// Version codes of the x86 platform.
enum VersionX86 : uint32_t {
    kX86Unknown = 0,
    kX86Win32s = 1,
    kX86Windows9x = 2,
    kX86NtBefore5 = 3,
    kX86Nt50 = 4,
    kX86Nt51 = 5,
    kX86Nt52 = 6,
    kX86Nt60 = 7,
    kX86Nt61AndLater = 8,
};
// Edition codes of the x86 platform.
enum EditionX86 : uint32_t {
    kX86EditionUnknown = 0,
    kX86Basic = 1,   // 9x family, NT 4 workstation, product type "WINNT"
    kX86Server = 2,
    kX86Workstation = 3,
    kX86Personal = 4,
    kX86MediaCenter = 5,
};
// Version codes of the amd64 platform (only the NT family is recognised).
enum VersionAmd64 : uint32_t {
    kAmd64Unknown = 0,
    kAmd64Before52 = 1,
    kAmd64Nt52 = 2,
    kAmd64Nt60 = 3,
    kAmd64Nt61AndLater = 4,
};
// Edition codes of the amd64 platform.
enum EditionAmd64 : uint32_t {
    kAmd64EditionUnknown = 0,
    kAmd64Server = 1,   // server or domain controller on 5.0 or 5.2
    kAmd64Workstation = 2,
    kAmd64Personal = 3,
};

class PlatformVisitor;
class PlatformX86Visitor;
class PlatformAmd64Visitor;

class Platform {
public:
    virtual ~Platform() = default;
    virtual void Accept(PlatformVisitor& visitor) = 0;
};
class PlatformX86 : public Platform {
public:
    void Accept(PlatformVisitor& visitor) override;
};
class PlatformAmd64 : public Platform {
public:
    void Accept(PlatformVisitor& visitor) override;
};

class PlatformVisitor {
public:
    virtual ~PlatformVisitor() = default;
    virtual void VisitX86(PlatformX86&) {}
    virtual void VisitAmd64(PlatformAmd64&) {}
    // No platform calls this one.
    virtual void VisitOther(Platform&) {}
};

class WindowsOS;
class WindowsOSAmd64;

class PlatformX86OS {
public:
    virtual ~PlatformX86OS() = default;
    virtual void Accept(PlatformX86Visitor& visitor) = 0;
};
class PlatformAmd64OS {
public:
    virtual ~PlatformAmd64OS() = default;
    virtual void Accept(PlatformAmd64Visitor& visitor) = 0;
};

class PlatformX86Visitor {
public:
    virtual ~PlatformX86Visitor() = default;
    virtual void VisitWindows(WindowsOS&) {}
    // No operating-system object calls this one.
    virtual void VisitOther(PlatformX86OS&) {}
};
class PlatformAmd64Visitor {
public:
    virtual ~PlatformAmd64Visitor() = default;
    virtual void VisitWindows(WindowsOSAmd64&) {}
    virtual void VisitOther(PlatformAmd64OS&) {}
};

class WindowsOS : public PlatformX86OS {
public:
    explicit WindowsOS(std::shared_ptr<const WindowsInfo> info) : info_(std::move(info)) {}
    void Accept(PlatformX86Visitor& visitor) override { visitor.VisitWindows(*this); }
    const WindowsInfo& Info() const { return *info_; }

private:
    std::shared_ptr<const WindowsInfo> info_;
};
class WindowsOSAmd64 : public PlatformAmd64OS {
public:
    explicit WindowsOSAmd64(std::shared_ptr<const WindowsInfo> info) : info_(std::move(info)) {}
    void Accept(PlatformAmd64Visitor& visitor) override { visitor.VisitWindows(*this); }
    const WindowsInfo& Info() const { return *info_; }

private:
    std::shared_ptr<const WindowsInfo> info_;
};

// The platform the program runs on.  Throws Fdisk::Error 0x100C0A when the
// system cannot tell.
std::shared_ptr<Platform> GetPlatform();
// The running Windows as the x86 and the amd64 platform describe it.  Throw
// Fdisk::Error 0x100C0A when the version cannot be read.
std::shared_ptr<PlatformX86OS> GetWindowsOS();
std::shared_ptr<PlatformAmd64OS> GetWindowsOSAmd64();

uint32_t GetVersionCode(const WindowsOS& os);
uint32_t GetEditionCode(const WindowsOS& os);
uint32_t GetServicePack(const WindowsOS& os);
uint32_t GetVersionCode(const WindowsOSAmd64& os);
uint32_t GetEditionCode(const WindowsOSAmd64& os);
uint32_t GetServicePack(const WindowsOSAmd64& os);

// The current time as a FILETIME (100-ns units since 1601-01-01 UTC).
uint64_t GetSystemTime();

// ---- the system's answers ----

// What the version query gives (the fields of the extended version record;
// the extended ones are meaningful only when asked for).
struct VersionAnswer {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    uint32_t platformId = 0;
    std::string servicePackText;
    uint16_t servicePackMajor = 0;
    uint16_t servicePackMinor = 0;
    uint16_t suiteMask = 0;
    uint8_t productType = 0;
};

enum class Wow64Answer { kMissing, kNo, kYes, kFailed };

// The calls behind the answers.  A null member is a call the system lacks.
struct SystemCalls {
    // True in a 64-bit program: the system is then 64-bit whatever a WOW64
    // query says (it answers "no" to a program that is not under WOW64).
    bool sixtyFourBitProgram = false;
    Wow64Answer (*isWow64Process)() = nullptr;
    // The version query with the extended record (`extended`) or the plain
    // one; false when it fails.
    bool (*getVersion)(bool extended, VersionAnswer& answer) = nullptr;
    // The Media Center system metric (not 0 on a Media Center edition).
    int (*mediaCenterMetric)() = nullptr;
    // The "ProductType" text of the product options key; false when the key
    // does not open or the value cannot be read or is too long.
    bool (*productType)(std::string& text) = nullptr;
    // Whether the hotfix key that marks an NT 4 service pack 6a opens.
    bool (*hasServicePack6a)() = nullptr;
    // Writes a line to the standard output.
    void (*print)(const std::string& text) = nullptr;
    // The current time as a FILETIME; null: the clock of the C++ library.
    uint64_t (*systemTime)() = nullptr;
};

// The calls of the running system: Windows' own, or, natively, none (no
// platform can be asked: `HasSystemCalls` is false).
const SystemCalls& DefaultSystemCalls();
// Replaces the calls (tests); nullptr restores the system's own.
void SetSystemCalls(const SystemCalls* calls);
// Whether a system can be asked: on Windows always, natively only with calls
// a test set.
bool HasSystemCalls();

}  // namespace SysInfo
}  // namespace Fdisk
