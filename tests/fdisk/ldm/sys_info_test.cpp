// The system description behind the dynamic-disk flags: platform, version,
// edition and service pack from the system's answers (given here through the
// table of calls; under Wine also from the patched system functions).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_driver.h"
#include "fdisk/ldm/ldm_platform.h"
#include "fdisk/ldm/sys_info.h"

#ifdef _WIN32
#include <windows.h>

#include "support/function_patch.h"
#endif

using namespace Fdisk;
using namespace Fdisk::SysInfo;

namespace {

// What the fake system answers.
struct FakeSystem {
    Wow64Answer wow64 = Wow64Answer::kNo;
    // Each flag gates one of the two version requests. With only this one off, a caller can still
    // fall back to the plain record; with both off, no version can be had.
    bool extendedWorks = true;
    bool plainWorks = true;
    VersionAnswer version;
    int mediaCenter = 0;
    bool productTypeReadable = true;
    std::string productType;
    bool hotfix = false;
    std::string printed;
};
// The callbacks from FakeCalls capture nothing and read this object when they are called, so a
// test may change an answer after Use() and the next query sees it.
FakeSystem g_fake;

SystemCalls FakeCalls(bool sixtyFourBitProgram) {
    SystemCalls calls;
    calls.sixtyFourBitProgram = sixtyFourBitProgram;
    calls.isWow64Process = [] { return g_fake.wow64; };
    calls.getVersion = [](bool extended, VersionAnswer& answer) {
        // The request kind picks which flag counts. A refused request returns before answer is
        // touched.
        if (!(extended ? g_fake.extendedWorks : g_fake.plainWorks)) return false;
        answer = g_fake.version;
        if (!extended) {   // the plain record has no extended fields
            answer.servicePackMajor = answer.servicePackMinor = answer.suiteMask = 0;
            answer.productType = 0;
        }
        return true;
    };
    calls.mediaCenterMetric = [] { return g_fake.mediaCenter; };
    calls.productType = [](std::string& text) {
        // The text is handed over even when the result is false, so a caller has to go by the
        // result and not by the text.
        text = g_fake.productType;
        return g_fake.productTypeReadable;
    };
    calls.hasServicePack6a = [] { return g_fake.hotfix; };
    calls.print = [](const std::string& text) { g_fake.printed += text; };
    return calls;
}

VersionAnswer Nt(uint32_t major, uint32_t minor, uint8_t productType, uint16_t suite = 0, uint16_t spMajor = 0,
                 uint16_t spMinor = 0) {
    VersionAnswer v;
    v.major = major;
    v.minor = minor;
    // 7601 is 0x1DB1, so the whole word is 0x1DB11DB1. A filler that masked off the high half
    // would return 7601 and fail the build checks below.
    v.build = 0x1DB10000u | 7601;   // the high bits of the build are kept as they come
    v.platformId = 2;
    v.productType = productType;
    v.suiteMask = suite;
    v.servicePackMajor = spMajor;
    v.servicePackMinor = spMinor;
    return v;
}

class SysInfoTest : public testing::Test {
protected:
    void SetUp() override {
        // The fake is global and outlives a test, so it is reset here. The second call drops flags
        // that SetLdmPlatformFlags may have fixed, which would otherwise hide the system's
        // answers.
        g_fake = FakeSystem();
        UseSystemLdmPlatformFlags();
    }
    void TearDown() override {
        // Use() registers the address of a fixture member, so the pointer is withdrawn before the
        // fixture is destroyed.
        SetSystemCalls(nullptr);
        UseSystemLdmPlatformFlags();
    }
    void Use(bool sixtyFourBitProgram) {
        // The program's bitness is fixed in the table at this point; unlike the answers in g_fake,
        // changing it takes another Use().
        calls_ = FakeCalls(sixtyFourBitProgram);
        SetSystemCalls(&calls_);
    }
    SystemCalls calls_;
};

// Double dispatch tells the platforms apart: Accept calls the visit method of the concrete class,
// which records the name. "none" survives only if neither method was called.
std::string PlatformName() {
    struct Namer : PlatformVisitor {
        void VisitX86(PlatformX86&) override { name = "x86"; }
        void VisitAmd64(PlatformAmd64&) override { name = "amd64"; }
        std::string name = "none";
    } namer;
    GetPlatform()->Accept(namer);
    return namer.name;
}

// The words of the running Windows as the platform's own filler gives them.
WindowsInfo Describe() {
    // Each platform's system object has a visitor type of its own, hence two small collectors.
    // Both copy the info by value, so the result does not depend on how long the visited object
    // lives.
    struct X86 : PlatformX86Visitor {
        void VisitWindows(WindowsOS& os) override { info = os.Info(); }
        WindowsInfo info;
    };
    struct Amd64 : PlatformAmd64Visitor {
        void VisitWindows(WindowsOSAmd64& os) override { info = os.Info(); }
        WindowsInfo info;
    };
    // The outer visit finds the platform and then asks that platform's filler, so the codes
    // returned have to be read per platform: Windows 10 is version 8 on x86 but 4 on amd64.
    struct Describer : PlatformVisitor {
        void VisitX86(PlatformX86&) override {
            X86 v;
            GetWindowsOS()->Accept(v);
            info = v.info;
        }
        void VisitAmd64(PlatformAmd64&) override {
            Amd64 v;
            GetWindowsOSAmd64()->Accept(v);
            info = v.info;
        }
        WindowsInfo info;
    } describer;
    GetPlatform()->Accept(describer);
    return describer.info;
}

TEST_F(SysInfoTest, SystemsTheirCodesAndTheirDynamicDiskFlags) {
    struct Case {
        const char* system;
        bool sixtyFourBitProgram;
        Wow64Answer wow64;
        VersionAnswer version;
        int mediaCenter;
        const char* platform;
        // The trailing underscore keeps the expected code apart from the faked answer, which
        // already has the name version.
        uint32_t version_, edition, servicePack, flags;
    };
    // The service pack word holds the major number in its low half and the minor in its high half:
    // 2.1 gives 1 * 65536 + 2 = 65538. Suite bit 0x200 turns XP from edition 3 with flags 0x15
    // into edition 4 with flags 0. On x86 the Media Center metric loses to a workstation product
    // type from the extended record, so that row still expects edition 3.
    const Case cases[] = {
        {"32-bit Windows 7 Professional", false, Wow64Answer::kNo, Nt(6, 1, 1), 0, "x86", 8, 3, 0, 0xED},
        {"Server 2003 x64, the program under WOW64", false, Wow64Answer::kYes, Nt(5, 2, 3), 0, "amd64", 2, 1, 0, 0x2E},
        {"64-bit Server 2008", true, Wow64Answer::kNo, Nt(6, 0, 3), 0, "amd64", 3, 0, 0, 0xEC},
        {"XP Media Center Edition", false, Wow64Answer::kMissing, Nt(5, 1, 1), 1, "x86", 5, 3, 0, 0x15},
        {"XP Professional", false, Wow64Answer::kMissing, Nt(5, 1, 1), 0, "x86", 5, 3, 0, 0x15},
        {"XP Home", false, Wow64Answer::kMissing, Nt(5, 1, 1, 0x200), 0, "x86", 5, 4, 0, 0},
        {"Server 2003", false, Wow64Answer::kNo, Nt(5, 2, 3), 0, "x86", 6, 2, 0, 0x36},
        {"Server 2003 SP 2.1", false, Wow64Answer::kNo, Nt(5, 2, 3, 0, 2, 1), 0, "x86", 6, 2, 65538, 0x3E},
        {"2000 domain controller", false, Wow64Answer::kMissing, Nt(5, 0, 2), 0, "x86", 4, 2, 0, 0x16},
        {"NT 4 workstation", false, Wow64Answer::kMissing, Nt(4, 0, 1), 0, "x86", 3, 1, 0, 0},
        {"32-bit Windows 10", false, Wow64Answer::kNo, Nt(10, 0, 1), 0, "x86", 8, 3, 0, 0xED},
        {"64-bit Windows 10 Home", true, Wow64Answer::kNo, Nt(10, 0, 1, 0x200), 0, "amd64", 4, 3, 0, 0xEC},
        {"64-bit XP", true, Wow64Answer::kNo, Nt(5, 1, 1), 0, "amd64", 1, 2, 0, 0x2D},
        {"64-bit Server 2008 R2, Media Center bit ignored", true, Wow64Answer::kNo, Nt(6, 1, 3), 1, "amd64", 4, 0, 0,
         0xEC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.system);
        g_fake = FakeSystem();
        g_fake.wow64 = c.wow64;
        g_fake.version = c.version;
        g_fake.mediaCenter = c.mediaCenter;
        Use(c.sixtyFourBitProgram);
        EXPECT_EQ(PlatformName(), c.platform);
        const WindowsInfo info = Describe();
        EXPECT_EQ(info.version, c.version_);
        EXPECT_EQ(info.edition, c.edition);
        EXPECT_EQ(info.servicePack, c.servicePack);
        EXPECT_EQ(info.build, c.version.build);
        EXPECT_EQ(ComputeLdmPlatformFlags(), c.flags);
        // A value remembered from an earlier row would show up here, since the first two rows
        // already differ: 0xED, then 0x2E.
        EXPECT_EQ(LdmPlatformFlags(), c.flags);   // asked afresh from the system
    }
}

TEST_F(SysInfoTest, OlderFamiliesAndThePlainVersionRecord) {
    struct Case {
        const char* system;
        uint32_t platformId, major, minor;
        bool extendedWorks;
        const char* productType;
        int mediaCenter;
        uint32_t version, edition;
    };
    // An unknown 9x minor loses the version code but keeps edition 1, while CE gets 0 for both. In
    // the rows without the extended record the edition comes from the product text, matched
    // without regard to case: "winnt" gives 1, "LanmanNT" gives 2. Text that matches none leaves
    // the edition 5 set by the metric.
    const Case cases[] = {
        {"Win32s", 0, 3, 10, true, "", 0, 1, 0},
        {"Windows 98", 1, 4, 10, true, "", 0, 2, 1},
        {"Windows Me", 1, 4, 90, true, "", 0, 2, 1},
        {"9x of an unknown minor", 1, 4, 50, true, "", 0, 0, 1},
        {"CE", 3, 5, 0, true, "", 0, 0, 0},
        {"NT 4 without the extended record, WINNT", 2, 4, 0, false, "winnt", 0, 3, 1},
        {"NT 4 server, LANMANNT", 2, 4, 0, false, "LanmanNT", 0, 3, 2},
        {"NT 4 server, SERVERNT", 2, 4, 0, false, "SERVERNT", 0, 3, 2},
        {"other product text keeps the Media Center edition", 2, 5, 1, false, "Embedded", 1, 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.system);
        g_fake = FakeSystem();
        // Product type 1 is passed for each row, but the fake zeroes it in the plain record, so it
        // cannot decide the edition where extendedWorks is false.
        g_fake.version = Nt(c.major, c.minor, 1);
        g_fake.version.platformId = c.platformId;
        g_fake.extendedWorks = c.extendedWorks;
        g_fake.productType = c.productType;
        g_fake.mediaCenter = c.mediaCenter;
        Use(false);
        // The x86 filler is called directly, without GetPlatform. The object stays in a variable
        // so that it outlives the reference taken from it on the next line.
        const auto os = GetWindowsOS();
        const WindowsInfo& info = static_cast<WindowsOS&>(*os).Info();
        EXPECT_EQ(info.version, c.version);
        EXPECT_EQ(info.edition, c.edition);
        EXPECT_EQ(info.build, g_fake.version.build);
    }
    // The amd64 filler knows only the NT family, and edition and service pack
    // only from the extended record.
    g_fake = FakeSystem();
    // Service pack 1 and product type 3 are set on purpose: the zeros expected at the end then
    // show that the plain record supplied neither.
    g_fake.version = Nt(5, 2, 3, 0, 1, 0);
    g_fake.version.platformId = 1;
    Use(true);
    auto os = GetWindowsOSAmd64();
    EXPECT_EQ(static_cast<WindowsOSAmd64&>(*os).Info().version, 0u);
    EXPECT_EQ(static_cast<WindowsOSAmd64&>(*os).Info().build, g_fake.version.build);
    // No new Use() is needed for the changed answers, but the description is fetched again to pick
    // them up.
    g_fake.version.platformId = 2;
    g_fake.extendedWorks = false;
    os = GetWindowsOSAmd64();
    EXPECT_EQ(static_cast<WindowsOSAmd64&>(*os).Info().version, 2u);
    EXPECT_EQ(static_cast<WindowsOSAmd64&>(*os).Info().edition, 0u);
    EXPECT_EQ(static_cast<WindowsOSAmd64&>(*os).Info().servicePack, 0u);
}

TEST_F(SysInfoTest, NtFourServicePackSix) {
    g_fake.version = Nt(4, 0, 1, 0, 6, 0);
    // The word is 0x50565, and 1381 is its low half 0x565. The nonzero high half makes the printed
    // number prove the masking.
    g_fake.version.build = 1381 | 0x50000;
    g_fake.version.servicePackText = "service pack 6";
    Use(false);
    g_fake.hotfix = true;   // 6a: the word becomes 6
    auto os = GetWindowsOS();
    EXPECT_EQ(static_cast<WindowsOS&>(*os).Info().servicePack, 6u);
    EXPECT_EQ(g_fake.printed, "");
    g_fake.hotfix = false;   // plain 6: the text and the build's low half are printed
    os = GetWindowsOS();
    EXPECT_EQ(static_cast<WindowsOS&>(*os).Info().servicePack, 6u);
    // Printed text accumulates in the fake, so exact equality also shows that the line was written
    // once and that the 6a case added nothing.
    EXPECT_EQ(g_fake.printed, "service pack 6 (Build 1381)\n");
}

TEST_F(SysInfoTest, FailuresAreSystemInfoErrors) {
    // Only Fdisk::Error with this code passes. A call that returns normally is reported by
    // ADD_FAILURE, and an exception of another type is not caught here.
    auto expectFailure = [](auto call, const char* what) {
        SCOPED_TRACE(what);
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const Fdisk::Error& e) {
            EXPECT_EQ(e.Code(), 0x100C0Au);
        }
    };
    g_fake.version = Nt(6, 1, 1);
    g_fake.wow64 = Wow64Answer::kFailed;
    // A 32-bit program is used because its platform depends on the WOW64 answer: yes means amd64,
    // no or missing means x86.
    Use(false);
    expectFailure([] { GetPlatform(); }, "the WOW64 query fails");
    expectFailure([] { LdmPlatformFlags(); }, "the flags of a system that cannot tell");
    g_fake.wow64 = Wow64Answer::kMissing;   // a missing query is no failure
    EXPECT_EQ(PlatformName(), "x86");
    g_fake.extendedWorks = g_fake.plainWorks = false;
    expectFailure([] { GetWindowsOS(); }, "both version records fail (x86)");
    expectFailure([] { GetWindowsOSAmd64(); }, "both version records fail (amd64)");
    // The extended record stays off, so the x86 filler gets a version from the plain one and goes
    // on to the product type text, the step meant to fail here.
    g_fake.plainWorks = true;
    g_fake.productTypeReadable = false;
    expectFailure([] { GetWindowsOS(); }, "the product type cannot be read");
    // A test's fixed flags are not asked of the system.
    SetLdmPlatformFlags(0x15);
    // The query was set to missing above, so it is made to fail again; asking the system would now
    // throw instead of returning 0x15.
    g_fake.wow64 = Wow64Answer::kFailed;
    EXPECT_EQ(LdmPlatformFlags(), 0x15u);
}

#ifndef _WIN32
TEST_F(SysInfoTest, WithoutASystemTheFlagsAreTheSetOnes) {
    // This test never calls Use(), so no table is registered. The check stops the test if one is,
    // because the flags would then come from its answers.
    ASSERT_FALSE(HasSystemCalls());
    EXPECT_EQ(LdmPlatformFlags(), 0u);
    SetLdmPlatformFlags(0x20);
    EXPECT_EQ(LdmPlatformFlags(), 0x20u);
}
#endif

#ifdef _WIN32

BOOL WINAPI NotUnderWow64(HANDLE, PBOOL wow64) {
    *wow64 = FALSE;
    // The return value says that the query worked; the answer itself goes through the pointer.
    return TRUE;
}

BOOL WINAPI Windows7ProfessionalSp1(OSVERSIONINFOA* info) {
    // The caller states by the size field which record it passed. The check must come before the
    // cast, since the extended fields lie beyond the end of a plain record.
    if (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXA)) return FALSE;
    auto* ex = reinterpret_cast<OSVERSIONINFOEXA*>(info);
    ex->dwMajorVersion = 6;
    ex->dwMinorVersion = 1;
    ex->dwBuildNumber = 7601;
    ex->dwPlatformId = VER_PLATFORM_WIN32_NT;
    std::strcpy(ex->szCSDVersion, "Service Pack 1");
    ex->wServicePackMajor = 1;
    ex->wServicePackMinor = 0;
    ex->wSuiteMask = 0;
    ex->wProductType = VER_NT_WORKSTATION;
    return TRUE;
}

BOOL WINAPI OnlyThePlainRecord(OSVERSIONINFOA* info) {
    // Refusing the larger size forces the caller to ask again with the plain record.
    if (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) return FALSE;
    info->dwMajorVersion = 5;
    info->dwMinorVersion = 0;
    info->dwBuildNumber = 2195;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    info->szCSDVersion[0] = 0;
    return TRUE;
}

// The system's own answers, with the version functions patched: this program
// is 64-bit, so the system is amd64 even though the WOW64 query says no.
TEST_F(SysInfoTest, WindowsAnswers) {
    Testing::FunctionPatch wow64(L"kernel32", "IsWow64Process", reinterpret_cast<const void*>(&NotUnderWow64));
    // Without an active patch the checks below would test the host's own answers, so the test
    // stops here.
    ASSERT_TRUE(wow64.Active());
    {
        // The block ends this patch's lifetime before the same function is patched again below;
        // the WOW64 patch spans both.
        Testing::FunctionPatch version(L"kernel32", "GetVersionExA",
                                       reinterpret_cast<const void*>(&Windows7ProfessionalSp1));
        ASSERT_TRUE(version.Active());
        EXPECT_EQ(PlatformName(), "amd64");
        const WindowsInfo info = Describe();
        EXPECT_EQ(info.version, 4u);
        EXPECT_EQ(info.edition, 2u);
        EXPECT_EQ(info.servicePack, 1u);
        EXPECT_EQ(info.build, 7601u);
        EXPECT_EQ(LdmPlatformFlags(), 0xEDu);
    }
    {
        // Without the extended record the x86 filler reads the product type
        // from the registry (Wine's is "WinNT").
        Testing::FunctionPatch version(L"kernel32", "GetVersionExA", reinterpret_cast<const void*>(&OnlyThePlainRecord));
        ASSERT_TRUE(version.Active());
        // The x86 filler is called directly although the program is 64-bit, as the amd64 one does
        // not take its edition from the product type text.
        const auto os = GetWindowsOS();
        EXPECT_EQ(static_cast<WindowsOS&>(*os).Info().version, 4u);
        EXPECT_EQ(static_cast<WindowsOS&>(*os).Info().edition, 1u);
    }
    // The clock is read first, so the later reading must not be smaller unless the clock is set
    // back in between.
    FILETIME before = {};
    GetSystemTimeAsFileTime(&before);
    const uint64_t now = GetSystemTime();
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. High 1 and low 5 give 4294967301.
    EXPECT_GE(now, uint64_t(before.dwHighDateTime) << 32 | before.dwLowDateTime);
}

#endif

}  // namespace
