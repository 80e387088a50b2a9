// The network adapters from the stand-in IP helper library in the system
// folder, and the system description under the Windows versions a Wine
// prefix is set to (run by system_wine.sh).
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/settings/agent_settings.h"
#include "config/settings/network_adapters.h"
#include "support/catalog_fixture.h"

using Builder::NetworkAdapterSettings;
using Texts = std::vector<std::string>;

namespace {

std::wstring SystemLibrary() {
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    return std::wstring(folder, length) + L"\\iphlpapi.dll";
}

TEST(NetworkAdapters, FromTheSystemFolderOnly) {
    // The script planted a decoy of the same name beside this program and
    // made this folder the current one: a search by bare name finds it first.
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring beside(self, length);
    beside = beside.substr(0, beside.rfind(L'\\') + 1) + L"iphlpapi.dll";
    ASSERT_NE(GetFileAttributesW(beside.c_str()), INVALID_FILE_ATTRIBUTES) << "the decoy is missing";

    std::vector<NetworkAdapterSettings> adapters(1);   // emptied first
    GetNetworkAdapters(adapters);
    ASSERT_EQ(adapters.size(), 3u);

    const NetworkAdapterSettings& fixed = adapters[0];
    EXPECT_EQ(fixed.hardwareAddress, "00:0C:29:1A:2B:3C");
    EXPECT_EQ(fixed.hardwareAddress.size(), 17u);
    EXPECT_FALSE(fixed.autoconfiguration);
    EXPECT_EQ(fixed.ipAddress, "192.168.10.5");   // the first address only
    EXPECT_EQ(fixed.subnetMask, "255.255.255.0");
    EXPECT_EQ(fixed.routers, (Texts{"192.168.10.1", "192.168.10.254"}));
    EXPECT_EQ(fixed.winsServers, (Texts{"192.168.10.2", "192.168.10.3", "192.168.10.4"}));
    EXPECT_EQ(fixed.dnsServers, (Texts{"192.168.10.53", "192.168.10.54"}));

    const NetworkAdapterSettings& leased = adapters[1];
    EXPECT_EQ(leased.hardwareAddress, "02:00:00:00:00:00:00:FE");
    EXPECT_TRUE(leased.autoconfiguration);
    EXPECT_EQ(leased.ipAddress, "");   // not taken under DHCP
    EXPECT_EQ(leased.subnetMask, "");
    EXPECT_EQ(leased.routers, (Texts{"10.0.0.1"}));
    EXPECT_TRUE(leased.winsServers.empty());   // listed, but HaveWins is false
    EXPECT_EQ(leased.dnsServers, (Texts{"10.0.0.53"}));

    const NetworkAdapterSettings& bare = adapters[2];
    EXPECT_EQ(bare.hardwareAddress, "00:15:5D:00:00:01");
    EXPECT_EQ(bare.ipAddress, "0.0.0.0");
    EXPECT_EQ(bare.routers, (Texts{""}));   // the first entry is always taken
    EXPECT_TRUE(bare.dnsServers.empty());   // the per-adapter query refused
}

TEST(NetworkAdapters, NoLibraryInTheSystemFolderGivesNoAdapters) {
    const std::wstring library = SystemLibrary();
    const std::wstring aside = library + L".aside";
    ASSERT_TRUE(MoveFileExW(library.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING));
    std::vector<NetworkAdapterSettings> adapters(2);
    GetNetworkAdapters(adapters);
    EXPECT_TRUE(adapters.empty());   // and the decoy beside the program was not taken either
    ASSERT_TRUE(MoveFileExW(aside.c_str(), library.c_str(), MOVEFILE_REPLACE_EXISTING));
    GetNetworkAdapters(adapters);
    EXPECT_EQ(adapters.size(), 3u);
}

// WZT_EXPECT_SYSTEM="<kind> <version>" as the prefix's Windows version gives
// them; the script sets the version with winecfg before each run.
TEST(SystemDescription, FollowsThePrefixWindowsVersion) {
    const char* expected = std::getenv("WZT_EXPECT_SYSTEM");
    if (!expected) GTEST_SKIP() << "run by system_wine.sh with an expected description";
    Testing::EnsureProductCatalog();
    unsigned kind = 0, version = 0;
    ASSERT_EQ(std::sscanf(expected, "%u %u", &kind, &version), 2);
    AgentSettings settings;
    settings.Load(false);
    EXPECT_EQ(settings.systemFamily, 2);
    EXPECT_EQ(settings.systemKind, kind);
    EXPECT_EQ(settings.systemVersion, version);
}

}  // namespace
