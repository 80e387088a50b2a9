// The dynamic-disk driver's access ways and its copy: the Windows ways do
// not open here, so every change takes the raw way; a delete or change gives
// the Windows ways up; a copy keeps that and gets an id of its own.  The
// engine disk of a volume that cannot be assembled takes no I/O.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_driver.h"
#include "fdisk/ldm/ldm_simple_disk.h"
#include "fdisk/ldm/ldm_windows_way.h"
#include "support/catalog_fixture.h"
#include "support/engine_disk.h"

namespace {

using namespace Fdisk;

class LdmDriverWayTest : public ::testing::Test {
protected:
    void SetUp() override { Testing::EnsureProductCatalog(); }
};

TEST_F(LdmDriverWayTest, WindowsWaysFailAndLeaveTheRawWay) {
    PSLdmDriver driver;
    EXPECT_FALSE(driver.QueryFlag());
    // Each attempt fails on its own: a failed opening is not counted as an
    // opened way (a second try would otherwise answer 5 or 6).
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(driver.TryInitVds(), uint32_t(kLdmWayRaw)) << attempt;
        // The connection was released with the failed opening: the model keeps none.
        EXPECT_EQ(driver.GetLdmComputer().vds, nullptr) << attempt;
        EXPECT_EQ(driver.TryInitWindowsLdm(), uint32_t(kLdmWayRaw)) << attempt;
        EXPECT_EQ(driver.ChooseAccessWay(), uint32_t(kLdmWayRaw)) << attempt;
    }
    PSLdmDriver other;
    EXPECT_EQ(other.TryInitWindowsLdm(), uint32_t(kLdmWayRaw));
}

// A request without its variables is refused as such; a delete or change
// gives the Windows ways up all the same.
TEST_F(LdmDriverWayTest, IncompleteRequestsAreRefusedAndDeleteOrChangeGiveUpTheWindowsWays) {
    VarContainer bag;
    struct Case {
        const char* what;
        int operation;   // 0 create, 1 delete, 2 change
        bool givesUp;
    };
    const Case cases[] = {{"create", 0, false}, {"delete", 1, true}, {"change", 2, true}};
    for (const Case& c : cases) {
        PSLdmDriver driver;
        uint32_t id = 0;
        Common::Error error = c.operation == 0   ? driver.CreatePortion(bag, id)
                              : c.operation == 1 ? driver.DeletePortion(bag)
                                                 : driver.ChangePortion(bag);
        EXPECT_EQ(error.GetCode(), kErrNoVariable) << c.what;
        EXPECT_EQ(driver.QueryFlag(), c.givesUp) << c.what;
        EXPECT_EQ(driver.ChooseAccessWay(), uint32_t(kLdmWayRaw)) << c.what;
        std::unique_ptr<PSDriver> copy = driver.Clone();
        ASSERT_TRUE(copy) << c.what;
        EXPECT_NE(copy->GetId(), driver.GetId()) << c.what;
        EXPECT_EQ(copy->QueryFlag(), c.givesUp) << c.what;
        EXPECT_TRUE(copy->GetPortions().empty()) << c.what;
    }
}

TEST_F(LdmDriverWayTest, TheServicesDoNotOpen) {
    EXPECT_LT(VdsConnection::Instance()->Open(), 0);
    VdsConnection::Release();
    LdmComputer computer;
    // Natively there is no service manager: the dynamic-disk service is not available.
    EXPECT_EQ(LdmWinInitExt(computer).GetCode(), 0x109054u);
}

TEST_F(LdmDriverWayTest, BindingToTheVdsNeedsAConnectionThatReachedTheService) {
    LdmComputer computer;
    Common::Error bound = computer.BindVds();
    EXPECT_EQ(bound.GetCode(), kErrLdmNoVdsInterface);
    EXPECT_EQ(bound.GetText(), u"Cannot get the VDS interface.");
    computer.vds = VdsConnection::Instance();
    ASSERT_FALSE(computer.vds->HasService());
    bound = computer.BindVds();
    EXPECT_EQ(bound.GetCode(), kErrLdmVdsNotInitialized);
    EXPECT_EQ(bound.GetText(), u"VDS services are not initialized.");
    VdsConnection::Release();
}

}  // namespace

namespace {

// A volume's engine disk: a volume of no sectors, or one whose sub-disks
// cannot be assembled (a plex numbered 0), takes no I/O and answers every
// request with 0x109001; another volume built beside it reads.
TEST(LdmVolumeDiskTest, VolumesThatCannotBeAssembledTakeNoIo) {
    struct Case {
        const char* what;
        uint64_t size;
        uint32_t plexIndex;
        bool io;
    } cases[] = {
        {"a plex numbered 1", 100, 1, true},
        {"a plex numbered 0", 100, 0, false},
        {"no sectors", 0, 1, false},
        {"a plex numbered 1 after the failures", 100, 1, true},
    };
    MemoryDisk memory(200);
    Testing::EngineDisk member(1, &memory);
    DiskMap disks{{1, &member}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LdmVolumeDescription d;
        d.layout = kLdmVolSimple;
        d.size = c.size;
        d.disks = &disks;
        LdmSubDiskDescription s;
        s.diskId = 1;
        s.start = 50;
        s.count = 100;
        s.plexIndex = c.plexIndex;
        s.memberType = kLdmDiskDynamic;
        d.subDisks[0] = s;
        DM::LdmSimpleDisk disk(d);
        std::vector<uint8_t> sector(512);
        Common::Error e = disk.Io(kIoRead, 0, sector.data(), 1);
        EXPECT_EQ(disk.GetPlextorIo() != nullptr, c.io);
        EXPECT_EQ(e.GetCode(), c.io ? 0u : uint32_t(kErrLdmUnsupportedIo));
    }
}

}  // namespace

namespace {

// Every code the dynamic-disk engine raises without a text of its own
// carries the catalog's text: a failure never reaches the user as a bare
// code.
TEST_F(LdmDriverWayTest, EveryDynamicDiskCodeHasItsCatalogText) {
    const struct {
        uint32_t code;
        const char* text;
    } codes[] = {
        {kErrLdmUnsupportedIo, "I/O operations for such type of volumes are unsupported."},
        {kErrLdmCorrupt, "LDM database is corrupt."},
        {kErrLdmIo, "The I/O operation for the LDM disk failed."},
        {kErrLdmNotImplemented, "Cannot implement the LDM disk operation."},
        {kErrLdmVersion, "There is a mismatch of the LDM database version."},
        {kErrLdmIndex, "The index in the volume description is invalid in the LDM database."},
        {kErrLdmNoDiskRecord, "No such disk in the LDM database."},
        {kErrLdmParameter, "An invalid parameter for the LDM driver operation."},
        {kErrLdmNoSpace, "Not enough entries for keeping the volume layout."},
        {kErrLdmNoDisk, "No such disk in the LDM database."},
        {kErrLdmForcedWay, "Forced way is restricted."},
        {kErrLdmMultipleGroups, "Multiple LDM disk group was found."},
        {kErrLdmAutoRequest, "Not enough data to create an LDM auto request."},
        {kErrLdmNoGroup, "The specified LDM group cannot be found."},
        {kErrLdmNoVdsInterface, "Cannot get the VDS interface."},
        {kErrLdmVdsNotInitialized, "VDS services are not initialized."},
        {kErrLdmVdsRefresh, "Failed to refresh the VDS service."},
        {kErrLdmVdsRebind, "Failed rebind the VDS to the database."},
        {kErrLdmDiskType, "An invalid type of disk."},
    };
    for (const auto& c : codes) {
        const char16_t* text = CodeText(c.code);
        ASSERT_NE(text, nullptr) << std::hex << c.code;
        EXPECT_EQ(Common::Utf16ToUtf8(text), c.text) << std::hex << c.code;
        EXPECT_EQ(Common::Utf16ToUtf8(Ldm::Error(1, 2, c.code).GetText()), c.text) << std::hex << c.code;
    }
}

}  // namespace
