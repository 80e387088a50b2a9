// The machine's disk groups: which are its own, the lookups over them and
// the platform flags that steer both.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/guid.h"
#include "fdisk/ldm/ldm_driver.h"
#include "fdisk/ldm/ldm_group.h"

using namespace Fdisk;

namespace {

struct PlatformX86Case {
    const char* system;
    uint32_t versionKind, productKind, servicePack, flags;
};

TEST(LdmPlatformFlagsTest, ThirtyTwoBitSystems) {
    const PlatformX86Case cases[] = {
        {"Win32s", 1, 3, 0, 0},
        {"Windows 98", 2, 3, 0, 0},
        {"NT 4 workstation", 3, 1, 0, 0},
        {"2000 Professional", 4, 3, 0, 0x15},
        {"2000 workstation kind 1", 4, 1, 0, 0x15},
        {"2000 Server", 4, 2, 0, 0x16},
        {"2000 personal", 4, 4, 0, 0},
        {"XP Professional", 5, 3, 0, 0x15},
        {"XP Home", 5, 4, 0, 0},
        {"XP Media Center", 5, 5, 0, 0},
        {"Server 2003", 6, 2, 0, 0x36},
        {"Server 2003 SP1", 6, 2, 0x100, 0x3E},
        {"Vista server kind", 7, 2, 0, 0x3EE},
        {"Vista Business", 7, 3, 0, 0xED},
        {"Vista Home", 7, 4, 0, 0xEC},
        {"7 Professional", 8, 3, 0, 0xED},
        {"7 Home", 8, 4, 0, 0xEC},
        {"unknown version", 9, 3, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LdmPlatformX86Flags(c.versionKind, c.productKind, c.servicePack), c.flags) << c.system;
}

TEST(LdmPlatformFlagsTest, SixtyFourBitSystems) {
    const PlatformX86Case cases[] = {
        {"XP x64", 1, 2, 0, 0x2D},
        {"Server 2003 x64 workstation kind", 2, 2, 0, 0x2D},
        {"Server 2003 x64 personal", 2, 3, 0, 0x2D},
        {"Server 2003 x64", 2, 1, 0, 0x2E},
        {"Server 2003 x64 other", 2, 0, 0, 0x2E},
        {"Vista x64 kind 1", 3, 1, 0, 0x3EE},
        {"Vista x64 Business", 3, 2, 0, 0xED},
        {"Server 2008 x64", 3, 0, 0, 0xEC},
        {"7 x64 Professional", 4, 2, 0, 0xED},
        {"7 x64 Home", 4, 3, 0, 0xEC},
        {"unknown version", 5, 1, 0, 0},
        {"version 0", 0, 1, 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(LdmPlatformAmd64Flags(c.versionKind, c.productKind), c.flags) << c.system;
}

// A machine with three groups, newest first: "Other", "Home" (twice, with two
// hosts) as the registry would name them.
class LdmRootGroupTest : public ::testing::Test {
protected:
    static constexpr const char* kHomeGuid = "0f0e0d0c-0b0a-0908-0706-050403020100";
    static constexpr const char* kOtherGuid = "11111111-2222-3333-4444-555555555555";

    void SetUp() override {
        SetLdmPlatformFlags(0);
        registryName = "HomeDg0";
        registryId = kHomeGuid;
        registryPresent = true;
        SetLdmPrimaryGroupReader(&Reader);
        foreign = MakeGroup("host-b", kHomeGuid, "HomeDg0");
        home = MakeGroup("host-a", kHomeGuid, "HomeDg0");
        other = MakeGroup("host-a", kOtherGuid, "OtherDg0");
    }
    void TearDown() override {
        SetLdmPrimaryGroupReader(nullptr);
        SetLdmPlatformFlags(0);
    }

    LdmDgAccess* MakeGroup(const char* host, const char* guid, const char* name) {
        auto g = std::make_unique<LdmDgAccess>(&computer);
        g->hostGuid = host;
        g->groupGuid = guid;
        g->groupName = name;
        return computer.AddGroup(std::move(g));
    }

    static bool Reader(std::string& name, std::string& id) {
        if (!registryPresent) return false;
        name = registryName;
        id = registryId;
        return true;
    }

    static std::string registryName, registryId;
    static bool registryPresent;
    LdmComputer computer;
    LdmDgAccess* foreign = nullptr;
    LdmDgAccess* home = nullptr;
    LdmDgAccess* other = nullptr;
};

std::string LdmRootGroupTest::registryName;
std::string LdmRootGroupTest::registryId;
bool LdmRootGroupTest::registryPresent = false;

TEST_F(LdmRootGroupTest, RegistryNamesTheRootGroupsByNameAndId) {
    computer.MarkRootGroups();
    EXPECT_TRUE(home->root);
    EXPECT_TRUE(foreign->root);   // the host is not compared, only name and id
    EXPECT_FALSE(other->root);
    EXPECT_EQ(computer.FindFirstRootGroup(), home);   // newest first
}

TEST_F(LdmRootGroupTest, NameOrIdDifferingMarksNothing) {
    const std::pair<const char*, const char*> cases[] = {
        {"HomeDg1", kHomeGuid},
        {"HomeDg0", "0f0e0d0c-0b0a-0908-0706-050403020101"},
        {"homedg0", kHomeGuid},
    };
    for (const auto& c : cases) {
        registryName = c.first;
        registryId = c.second;
        computer.MarkRootGroups();
        EXPECT_EQ(computer.FindFirstRootGroup(), nullptr) << c.first << " " << c.second;
    }
}

TEST_F(LdmRootGroupTest, MissingRegistryValuesMarkNothingAndKeepEarlierFlags) {
    registryPresent = false;
    other->root = true;
    computer.MarkRootGroups();
    EXPECT_FALSE(home->root);
    EXPECT_FALSE(foreign->root);
    EXPECT_EQ(computer.FindFirstRootGroup(), other);
}

TEST_F(LdmRootGroupTest, AllGroupsAreRootWhenThePlatformSaysSo) {
    registryPresent = false;
    SetLdmPlatformFlags(LdmPlatformX86Flags(8, 3, 0));
    computer.MarkRootGroups();
    EXPECT_TRUE(home->root);
    EXPECT_TRUE(foreign->root);
    EXPECT_TRUE(other->root);
    EXPECT_EQ(computer.FindFirstRootGroup(), other);
}

TEST_F(LdmRootGroupTest, NativeDefaultHasNoPrimaryGroup) {
    SetLdmPrimaryGroupReader(nullptr);
    std::string name = "x", id = "y";
#ifndef _WIN32
    EXPECT_FALSE(computer.ReadPrimaryDiskGroup(name, id));
    EXPECT_TRUE(name.empty());
    EXPECT_TRUE(id.empty());
#endif
    computer.MarkRootGroups();
#ifndef _WIN32
    EXPECT_EQ(computer.FindFirstRootGroup(), nullptr);
#endif
}

TEST_F(LdmRootGroupTest, LookupsTakeTheFirstMatchInListOrder) {
    LdmDisk disk(home, "aaaaaaaa-0000-0000-0000-000000000001", 7);
    EXPECT_EQ(computer.FindGroupForDisk(disk), home);
    disk.hostGuid = "host-b";
    EXPECT_EQ(computer.FindGroupForDisk(disk), foreign);
    disk.hostGuid = "host-c";
    EXPECT_EQ(computer.FindGroupForDisk(disk), nullptr);

    Common::Guid guid{};
    ASSERT_TRUE(Common::ParseGuid(guid, kHomeGuid));
    EXPECT_EQ(computer.FindGroupByGuid(guid), home);
    ASSERT_TRUE(Common::ParseGuid(guid, "99999999-2222-3333-4444-555555555555"));
    EXPECT_EQ(computer.FindGroupByGuid(guid), nullptr);

    LdmDisk* a = computer.AddDisk(std::make_unique<LdmDisk>(home, "disk-a", 1));
    LdmDisk* b = computer.AddDisk(std::make_unique<LdmDisk>(home, "disk-b", 2));
    EXPECT_EQ(computer.FindDiskByEngineId(a->GetDiskId()), a);
    EXPECT_EQ(computer.FindDiskByEngineId(b->GetDiskId()), b);
    EXPECT_EQ(computer.FindDiskByEngineId(0), nullptr);
    EXPECT_FALSE(computer.IsGroupListEmpty());
    computer.Clear();
    EXPECT_TRUE(computer.IsGroupListEmpty());
}

}  // namespace
