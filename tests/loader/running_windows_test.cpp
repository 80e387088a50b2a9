// The running Windows as the loader sees it: under Windows (Wine in the
// tests) its version, folder, processor and live SYSTEM key; natively there
// is none.
#include <gtest/gtest.h>

#include "loader/running_windows.h"
#include "os_inspection/os_kinds.h"

using namespace LoaderActivator;

TEST(RunningWindows, FactsOnlyUnderWindows) {
    RunningWindowsFacts facts;
    uint32_t architecture = 99;
#ifdef _WIN32
    ASSERT_TRUE(ReadRunningWindowsFacts(facts));
    EXPECT_TRUE(qzv::is_nt_kind(facts.kind)) << facts.kind;
    ASSERT_GE(facts.windows_directory.size(), 4u);
    EXPECT_EQ(facts.windows_directory.substr(1, 2), u":\\");
    ASSERT_TRUE(ReadNativeProcessorArchitecture(architecture));
#if defined(_WIN64)
    EXPECT_EQ(architecture, 9u) << "a 64-bit program runs on x64 Windows here";
#else
    EXPECT_TRUE(architecture == 0u || architecture == 9u) << architecture;
#endif
    std::unique_ptr<Fdisk::RegKey> key = OpenRunningSystemKey(true);
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->OpenKey(u"CurrentControlSet") || key->OpenKey(u"ControlSet001"));
#else
    EXPECT_FALSE(ReadRunningWindowsFacts(facts));
    EXPECT_FALSE(ReadNativeProcessorArchitecture(architecture));
    EXPECT_FALSE(OpenRunningSystemKey(true));
#endif
}
