// The external token accessor and the system information of the Windows system helpers.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <thread>

#include "winsys/external_token.h"
#include "winsys/system_info.h"

namespace {

// Counts references without ever deleting itself, so a token can live on the stack and still be
// inspected after its last release. The count starts at 1 for the reference its creator holds,
// which SetToken later takes over.
class CountedToken : public Connectivity::ExternalToken {
public:
    std::atomic<int> references{1};
    void Release() override { --references; }
    ExternalToken* NewReference() override {
        ++references;
        return this;
    }
};

TEST(ExternalTokenAccessor, PerThreadTokensAndReferences) {
    ASSERT_TRUE(Connectivity::StartExternalTokenAccessor());
    Connectivity::ExternalTokenAccessor* accessor = Connectivity::ExternalTokenAccessorInstance();
    ASSERT_NE(accessor, nullptr);

    EXPECT_EQ(accessor->GetToken(), nullptr);
    CountedToken a, b;
    accessor->SetToken(&a);   // takes over a's reference
    EXPECT_EQ(a.references.load(), 1);
    Connectivity::ExternalToken* got = accessor->GetToken();
    EXPECT_EQ(got, &a);
    // GetToken adds a reference for its caller, 1 to 2, and the caller must release it.
    EXPECT_EQ(a.references.load(), 2);
    got->Release();

    // Another thread sees only its own token.
    std::thread([&] {
        EXPECT_EQ(accessor->GetToken(), nullptr);
        // The slot takes b's first reference, so b stands at 1. The GetToken below raises it to 2
        // and the Release brings it back to 1.
        accessor->SetToken(&b);
        EXPECT_EQ(accessor->GetToken(), &b);
        b.Release();   // the reference GetToken gave
    }).join();
    EXPECT_EQ(accessor->GetToken(), &a);
    // The check above called GetToken too, so its reference has to be given back before the counts
    // below can be right.
    a.Release();

    accessor->SetToken(nullptr);   // releases a
    EXPECT_EQ(a.references.load(), 0);
    // The other thread's slot owns b's first reference, so this slot needs one of its own: the
    // count goes to 2, and ClearToken drops it to 1.
    accessor->SetToken(b.NewReference());
    accessor->ClearToken();
    EXPECT_EQ(accessor->GetToken(), nullptr);
    EXPECT_EQ(b.references.load(), 1);   // the other thread's slot still holds one

    Connectivity::StopExternalTokenAccessor();
    EXPECT_EQ(Connectivity::ExternalTokenAccessorInstance(), nullptr);
}

TEST(SystemInfo, Wow64AndNativeArchitecture) {
    // A 64-bit Windows: the program sees it as its 32-bit form does.
    EXPECT_TRUE(Tool::IsWow64());
    SYSTEM_INFO native{};
    EXPECT_EQ(Tool::GetSystemInfoNative(&native, true), 0);
    SYSTEM_INFO expected{};
    GetNativeSystemInfo(&expected);
    EXPECT_EQ(native.wProcessorArchitecture, expected.wProcessorArchitecture);
    EXPECT_EQ(native.dwNumberOfProcessors, expected.dwNumberOfProcessors);
    SYSTEM_INFO plain{};
    Tool::GetSystemInfoNative(&plain, false);
    EXPECT_EQ(plain.dwPageSize, 4096u);
}

TEST(SystemInfo, RemoteNamePrefix) {
    // The closing backslash is part of the prefix. It keeps filesrv2 from matching and also
    // refuses a bare server name with no share after it.
    const std::u16string prefix = u"\\\\FILESRV\\";
    struct Case { const wchar_t* remote; bool match; };
    const Case cases[] = {
        {L"\\\\filesrv\\share", true},
        {L"\\\\FileSrv\\other\\deep", true},
        {L"\\\\filesrv2\\share", false},
        {L"\\\\files\\share", false},
        {L"\\\\filesrv", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Tool::RemoteNameMatches(c.remote, prefix), c.match) << c.remote;
}

TEST(SystemInfo, CancellingWithoutConnectionsIsQuiet) {
    // There is nothing to compare; the test passes when both calls return normally.
    Tool::CancelNetworkConnections(true, L"");
    Tool::CancelNetworkConnections(false, L"nosuchserver");
}

}  // namespace
