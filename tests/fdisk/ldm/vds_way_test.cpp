// The disk-service way under Wine, against the in-process stand-in reached
// through a patched CoCreateInstance: the connection, the binding and the
// service's changes, judged by the stand-in's call log and by its count of
// live objects (everything handed out must come back).
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fdisk/image_old_disk.h"
#include "fdisk/ldm/ldm_driver.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/ldm/ldm_windows_way.h"
#include "fdisk/ldm/ldm_ways.h"
#include "fdisk/ldm/vds_interfaces.h"
#include "fdisk/var_keys.h"
#include "support/engine_disk.h"
#include "support/log_capture.h"
#include "fdisk/ldm/ldm_log.h"
#include "support/function_patch.h"
#include "vds_standin.h"

namespace Fdisk {
namespace {

using VdsStandin::ObjectId;

VdsConnection::ObjectId Bytes(const GUID& guid) {
    VdsConnection::ObjectId id{};
    std::memcpy(id.data(), &guid, id.size());
    return id;
}

size_t Calls(const std::string& line) {
    const auto log = VdsStandin::CallLog();
    return size_t(std::count(log.begin(), log.end(), line));
}

// Two dynamic disks in one pack with one simple volume, a basic disk, and a
// disk whose name is too short to carry a number.
VdsStandin::Settings TwoDiskPack() {
    VdsStandin::Settings s;
    s.disks = {{L"\\\\?\\PhysicalDrive1", 64u << 20}, {L"\\\\?\\PhysicalDrive2", 64u << 20},
               {L"\\\\?\\PhysicalDrive3", 64u << 20}};
    VdsStandin::Pack pack;
    pack.name = L"WztDg0";
    pack.disks = {0, 1};
    VdsStandin::Volume volume;
    volume.name = L"Volume1";
    volume.plexes = {{{{0, 1u << 20, 8u << 20}}}};
    pack.volumes = {volume};
    s.packs = {pack};
    return s;
}

LONG g_plainCalls = 0;
HRESULT WINAPI NotRegistered(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID* out) {
    InterlockedIncrement(&g_plainCalls);
    if (out) *out = nullptr;
    return REGDB_E_CLASSNOTREG;
}

// Runs first: under plain Wine nothing answers for the service's loader.
TEST(VdsWay, PlainWineTakesTheRawWayAndTheNextDriverTriesAgain) {
    PSLdmDriver first;
    EXPECT_EQ(first.TryInitVds(), uint32_t(kLdmWayRaw));

    Testing::FunctionPatch patch(L"ole32.dll", "CoCreateInstance", reinterpret_cast<const void*>(&NotRegistered));
    ASSERT_TRUE(patch.Active());
    PSLdmDriver second, third;
    EXPECT_EQ(second.TryInitVds(), uint32_t(kLdmWayRaw));
    EXPECT_EQ(third.TryInitVds(), uint32_t(kLdmWayRaw));
    // The failed opening gave the counter back: each driver asked again.
    EXPECT_EQ(g_plainCalls, 2);

    // Nor is there a dynamic-disk service: each driver's start-up fails
    // and says why, and the next driver tries again.
    Testing::LogCapture log;
    LdmTraceOn();
    EXPECT_EQ(second.TryInitWindowsLdm(), uint32_t(kLdmWayRaw));
    EXPECT_EQ(third.TryInitWindowsLdm(), uint32_t(kLdmWayRaw));
    size_t refusals = 0;
    for (const std::string& line : log.lines)
        if (line == "WIN_LDM_INIT: LoadDmService(): Can't open DMIO service") ++refusals;
    EXPECT_EQ(refusals, 2u);
}

class VdsStandinTest : public ::testing::Test {
protected:
    void SetUp() override {
        VdsStandin::Configure(TwoDiskPack());
        ASSERT_TRUE(patch_.Active());
    }
    void TearDown() override {
        VdsConnection::Release();
        EXPECT_EQ(VdsStandin::LiveObjects(), 0);
    }
    Testing::FunctionPatch patch_{L"ole32.dll", "CoCreateInstance",
                                  reinterpret_cast<const void*>(&VdsStandin::StandinCoCreate)};
};

TEST_F(VdsStandinTest, OpenFindsTheDynamicProviderAndLooksUpPacksAndVolumes) {
    VdsConnection* vds = VdsConnection::Instance();
    ASSERT_EQ(vds->Open(), 0);
    ASSERT_TRUE(vds->HasService());
    ASSERT_NE(vds->provider, nullptr);
    // Asked as a local server for the loader interface; one provider search.
    EXPECT_EQ(Calls("CoCreateInstance(9C38ED61-D565-4728-AEEE,4,E0393303-90D4-4A97-AB71)"), 1u);
    EXPECT_EQ(Calls("Loader.LoadService(null)"), 1u);
    EXPECT_EQ(Calls("Service.WaitForServiceReady()"), 1u);
    EXPECT_EQ(Calls("Service.QueryProviders(1)"), 1u);
    const long held = VdsStandin::LiveObjects();   // the service and the provider
    EXPECT_EQ(held, 2);

    IVdsPack* pack = vds->FindPack(Bytes(ObjectId(2, 0, 0)));
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(VdsStandin::LiveObjects(), held + 1);
    pack->Release();
    EXPECT_EQ(vds->FindPack(Bytes(ObjectId(2, 7, 0))), nullptr);
    EXPECT_EQ(vds->FindPack(VdsConnection::ObjectId{}), nullptr);
    EXPECT_EQ(VdsStandin::LiveObjects(), held);

    IVdsVolumeMF* volume = vds->FindVolume(Bytes(ObjectId(4, 0, 0)));
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(VdsStandin::LiveObjects(), held + 1);
    volume->Release();
    EXPECT_EQ(vds->FindVolume(Bytes(ObjectId(4, 0, 5))), nullptr);
    EXPECT_EQ(VdsStandin::LiveObjects(), held);
}

TEST_F(VdsStandinTest, WithoutADynamicProviderOpenSearchesTwiceAndReleasesTheService) {
    VdsStandin::Settings s = TwoDiskPack();
    s.dynamicProvider = false;
    VdsStandin::Configure(s);
    VdsConnection* vds = VdsConnection::Instance();
    EXPECT_EQ(vds->Open(), 1);
    EXPECT_FALSE(vds->HasService());
    EXPECT_EQ(vds->provider, nullptr);
    EXPECT_EQ(Calls("Service.QueryProviders(1)"), 2u);
    EXPECT_EQ(Calls("Provider.GetProperties(basic)"), 2u);
    EXPECT_EQ(VdsStandin::LiveObjects(), 0);
    VdsConnection::Release();

    // A provider that cannot tell its properties ends each search there.
    s = TwoDiskPack();
    s.refuse = "ProviderGetProperties";
    VdsStandin::Configure(s);
    EXPECT_EQ(VdsConnection::Instance()->Open(), 1);
    EXPECT_EQ(Calls("Service.QueryProviders(1)"), 2u);
    EXPECT_EQ(Calls("Provider.GetProperties(basic)"), 2u);
    EXPECT_EQ(Calls("Provider.GetProperties(dynamic)"), 0u);
    EXPECT_EQ(VdsStandin::LiveObjects(), 0);
}

TEST_F(VdsStandinTest, AFailingStepGivesOpenItsStatusAndLeavesNothingAlive) {
    const struct {
        const char* refuse;
        HRESULT status;
    } cases[] = {{"LoadService", HRESULT(0x80042401L)}, {"WaitForServiceReady", HRESULT(0x80042402L)}};
    for (const auto& c : cases) {
        VdsStandin::Settings s = TwoDiskPack();
        s.refuse = c.refuse;
        s.refusal = c.status;
        VdsStandin::Configure(s);
        EXPECT_EQ(VdsConnection::Instance()->Open(), int32_t(c.status)) << c.refuse;
        VdsConnection::Release();
        EXPECT_EQ(VdsStandin::LiveObjects(), 0) << c.refuse;
    }
}

// A model of the stand-in's pack: its group (bound by name), two member
// disks and one volume record.
struct BoundModel {
    BoundModel() {
        group = computer.AddGroup(std::make_unique<LdmDgAccess>(&computer));
        group->groupName = "WztDg0";
        for (uint64_t rid : {11u, 12u}) {
            LdmDisk* d = computer.AddDisk(std::make_unique<LdmDisk>(group, "disk", rid));
            group->AddDisk(d);
        }
        BindDisks();
        auto record = std::make_unique<LdmRecord>();
        record->kind = kLdmRecordVolume;
        record->rid = 20;
        record->name = "Volume1";
        volume = record.get();
        group->AddRecord(std::move(record));
        computer.vds = VdsConnection::Instance();
    }
    void BindDisks() {
        group->disks[1]->vdsId = Bytes(ObjectId(3, 0, 0));   // rid 11 (members are newest first)
        group->disks[0]->vdsId = Bytes(ObjectId(3, 0, 1));   // rid 12
        group->vdsPackId = Bytes(ObjectId(2, 0, 0));
    }
    LdmComputer computer;
    LdmDgAccess* group = nullptr;
    LdmRecord* volume = nullptr;
};

TEST_F(VdsStandinTest, BindingTakesPacksByNamePrefix) {
    ASSERT_EQ(VdsConnection::Instance()->Open(), 0);
    const long held = VdsStandin::LiveObjects();
    BoundModel model;
    model.group->groupName = "WztDg0Dg";   // the pack's name begins it
    EXPECT_TRUE(model.computer.BindVds().IsEmpty());
    EXPECT_EQ(model.group->vdsPackId, Bytes(ObjectId(2, 0, 0)));
    EXPECT_EQ(Calls("Service.Reenumerate()"), 1u);
    EXPECT_EQ(Calls("Service.Refresh()"), 1u);
    EXPECT_EQ(VdsStandin::LiveObjects(), held);

    // A refused re-enumeration is the binding's error, with the status as cause.
    VdsStandin::Settings s = TwoDiskPack();
    s.refuse = "Reenumerate";
    s.refusal = HRESULT(0x80042403L);
    VdsStandin::Configure(s);
    Common::Error refused = model.computer.BindVds();
    EXPECT_EQ(refused.GetCode(), 0x109083u);
    EXPECT_EQ(refused.GetCause().GetNumber("code"), 0x80042403u);
}

// A volume record with one plex and one sub-disk on the disk of `diskRid`.
LdmRecord* AddSimpleVolume(LdmDgAccess& group, uint64_t rid, const char* name, uint64_t diskRid, uint64_t start,
                           uint64_t sectors) {
    auto volume = std::make_unique<LdmRecord>();
    auto plex = std::make_unique<LdmRecord>();
    auto subdisk = std::make_unique<LdmRecord>();
    volume->kind = kLdmRecordVolume;
    volume->rid = rid;
    volume->name = name;
    plex->kind = kLdmRecordPlex;
    plex->rid = rid + 1;
    subdisk->kind = kLdmRecordSubdisk;
    subdisk->rid = rid + 2;
    subdisk->subdisk.diskRid = diskRid;
    subdisk->subdisk.start = start;
    subdisk->subdisk.size = sectors;
    volume->children.push_back(plex.get());
    plex->children.push_back(subdisk.get());
    LdmRecord* made = volume.get();
    group.AddRecord(std::move(volume));
    group.AddRecord(std::move(plex));
    group.AddRecord(std::move(subdisk));
    return made;
}

// Disks by the number ending their service name (engine disk number one
// above it), volumes and plexes by the byte extents of their sub-disks.
TEST_F(VdsStandinTest, BindingTakesDisksByNameNumberAndVolumesByExtents) {
    VdsStandin::Settings s = TwoDiskPack();
    s.disks.push_back({L"PhysicalDrive4", 64u << 20});   // too short to carry a number
    s.packs[0].disks.push_back(3);
    VdsStandin::Configure(s);
    ASSERT_EQ(VdsConnection::Instance()->Open(), 0);
    const long held = VdsStandin::LiveObjects();

    LdmComputer computer;
    computer.vds = VdsConnection::Instance();
    LdmDgAccess* group = computer.AddGroup(std::make_unique<LdmDgAccess>(&computer));
    group->groupName = "WztDg0";
    std::vector<std::unique_ptr<Testing::EngineDisk>> engine;
    LdmDisk* members[4] = {};
    for (unsigned number : {2u, 3u, 4u, 5u}) {   // service disks 1..4 (the 4th unnumbered)
        engine.push_back(std::make_unique<Testing::EngineDisk>(number, nullptr));
        engine.back()->GetProperties().Put(Keys::kDiskNumber, number);
        LdmDisk* d = computer.AddDisk(std::make_unique<LdmDisk>(engine.back().get(), &computer));
        d->rid = 10 + number;
        d->publicStart = 63;
        group->AddDisk(d);
        members[number - 2] = d;
    }
    // Volume1 lies at byte 1 MiB of service disk 1 for 8 MiB: sectors
    // 2048 - 63 = 1985 on from the public region; a volume one sector off
    // binds nothing.
    LdmRecord* v = AddSimpleVolume(*group, 30, "Volume1", 12, 2048 - 63, 16384);
    LdmRecord* o = AddSimpleVolume(*group, 40, "Volume2", 12, 2048 - 62, 16384);
    LdmRecord* p = v->children[0];

    Testing::LogCapture log;
    LdmTraceOn();
    ASSERT_TRUE(computer.BindVds().IsEmpty());
    for (const char* line : {"** Start Binding VDS disks **", "VDS PROVIDER: Dynamic Disk Provider",
                             "VDS Disk Name = \\\\?\\PhysicalDrive1", "VDS Disk Name = PhysicalDrive4",
                             "Disk GUID = 03000D5A-00000000-00000000-0000005D", "Bind Group = 'WztDg0'",
                             "Group GUID = 02000D5A-00000000-00000000-0000005D",
                             "Binding volumes in Group : 'WztDg0'", "BindVdsVolumes: Volume Binded, name = 'Volume1'",
                             "** End Binding VDS Volumes **"})
        EXPECT_TRUE(log.Contains(line)) << line;
    EXPECT_EQ(members[0]->vdsId, Bytes(ObjectId(3, 0, 0)));
    EXPECT_EQ(members[1]->vdsId, Bytes(ObjectId(3, 0, 1)));
    EXPECT_EQ(members[2]->vdsId, VdsConnection::ObjectId{});   // PhysicalDrive3 is in no pack
    EXPECT_EQ(members[3]->vdsId, VdsConnection::ObjectId{});   // "PhysicalDrive4" is too short
    EXPECT_EQ(group->vdsPackId, Bytes(ObjectId(2, 0, 0)));
    EXPECT_EQ(v->vdsId, Bytes(ObjectId(4, 0, 0)));
    EXPECT_EQ(p->vdsId, Bytes(ObjectId(5, 0, 0, 0)));
    EXPECT_EQ(o->vdsId, VdsConnection::ObjectId{});
    EXPECT_EQ(VdsStandin::LiveObjects(), held);

    // Answers without names or extent arrays bind nothing and break nothing.
    s.hostileAnswers = true;
    VdsStandin::Configure(s);
    ASSERT_TRUE(computer.BindVds().IsEmpty());
    for (LdmDisk* d : members) EXPECT_EQ(d->vdsId, VdsConnection::ObjectId{});
    EXPECT_EQ(group->vdsPackId, VdsConnection::ObjectId{});
    EXPECT_EQ(v->vdsId, VdsConnection::ObjectId{});
    EXPECT_EQ(VdsStandin::LiveObjects(), held);
}

TEST_F(VdsStandinTest, AccessPathsReachTheServiceWithOneColonAndABackslash) {
    ASSERT_EQ(VdsConnection::Instance()->Open(), 0);
    const long held = VdsStandin::LiveObjects();
    BoundModel model;
    model.volume->vdsId = Bytes(ObjectId(4, 0, 0));
    const struct {
        const char* hint;
        const char* sent;
    } cases[] = {{"E", "E:\\"}, {"F:", "F:\\"}, {"G:\\", "G:\\"}, {"D:\\mnt\\x", "D:\\mnt\\x"}};
    for (const auto& c : cases) {
        VdsStandin::ClearLog();
        Common::Error e = model.group->VdsAddAccessPath(*model.volume, c.hint);
        EXPECT_TRUE(e.IsEmpty()) << c.hint << " " << std::hex << e.GetCode();
        EXPECT_EQ(Calls(std::string("VolumeMF.AddAccessPath(") + c.sent + ")"), 1u) << c.hint;
        EXPECT_EQ(VdsStandin::LiveObjects(), held) << c.hint;
    }

    VdsStandin::Settings s = TwoDiskPack();
    s.refuse = "AddAccessPath";
    s.refusal = HRESULT(0x80042404L);
    VdsStandin::Configure(s);
    Common::Error refused = model.group->VdsAddAccessPath(*model.volume, "E");
    EXPECT_EQ(refused.GetCode(), 0x10908Bu);
    EXPECT_EQ(refused.GetCause().GetNumber("code"), 0x80042404u);

    model.volume->vdsId = {};
    EXPECT_EQ(model.group->VdsAddAccessPath(*model.volume, "E").GetCode(), 0x10909Eu);
    EXPECT_EQ(VdsStandin::LiveObjects(), held);
}

TEST_F(VdsStandinTest, CreateVolumePassesTypeStripeAndBytesAndRefusesSomeTypesFirst) {
    ASSERT_EQ(VdsConnection::Instance()->Open(), 0);
    const long held = VdsStandin::LiveObjects();
    BoundModel model;
    model.group->vdsPackId = Bytes(ObjectId(2, 0, 0));
    LdmOpRequests entries = {LdmOpRequest{11, 2048}, LdmOpRequest{12, 2048}};
    uint32_t made = 0;

    // RAID 0+1 and type 1 are refused before the service is asked.
    VdsStandin::ClearLog();
    EXPECT_EQ(model.group->VdsCreateVolume(kLdmVolRaid01, entries, made).GetCode(), 0x109012u);
    EXPECT_EQ(model.group->VdsCreateVolume(1, entries, made).GetCode(), 0x10900Eu);
    EXPECT_TRUE(VdsStandin::CallLog().empty());

    // The service makes each volume; the group's records (none read from
    // disks here) do not show it, so the creation fails after all.
    const struct {
        uint32_t type;
        const char* call;
    } cases[] = {
        {kLdmVolSimple, "Pack.CreateVolume(type=10 stripe=0 disks=0:1048576,1:1048576)"},
        {kLdmVolSpanned, "Pack.CreateVolume(type=11 stripe=0 disks=0:1048576,1:1048576)"},
        {kLdmVolStriped, "Pack.CreateVolume(type=12 stripe=65536 disks=0:1048576,1:1048576)"},
        {kLdmVolMirrored, "Pack.CreateVolume(type=13 stripe=0 disks=0:1048576,1:1048576)"},
        {kLdmVolRaid5, "Pack.CreateVolume(type=14 stripe=65536 disks=0:1048576,1:1048576)"},
        {kLdmVolParityStripeSet, "Pack.CreateVolume(type=14 stripe=65536 disks=0:1048576,1:1048576)"},
    };
    for (const auto& c : cases) {
        // The rescan after each creation binds the model anew, and these
        // disks have no engine disk to be bound by: their ids are set again.
        model.BindDisks();
        VdsStandin::ClearLog();
        Common::Error e = model.group->VdsCreateVolume(c.type, entries, made);
        EXPECT_EQ(Calls(c.call), 1u) << c.type;
        EXPECT_EQ(Calls("Async.Wait()"), 1u) << c.type;
        EXPECT_EQ(e.GetCode(), 0x109088u) << c.type;
        EXPECT_EQ(VdsStandin::LiveObjects(), held) << c.type;
    }

    LdmOpRequests unknownDisk = {LdmOpRequest{99, 2048}};
    EXPECT_EQ(model.group->VdsCreateVolume(kLdmVolSimple, unknownDisk, made).GetCode(), 0x109097u);
    model.group->vdsPackId = {};
    EXPECT_EQ(model.group->VdsCreateVolume(kLdmVolSimple, entries, made).GetCode(), 0x109098u);
    EXPECT_EQ(VdsStandin::LiveObjects(), held);
}

TEST_F(VdsStandinTest, ConversionMakesAPackThenLaterDisksJoinIt) {
    ASSERT_EQ(VdsConnection::Instance()->Open(), 0);
    const long held = VdsStandin::LiveObjects();
    BoundModel model;
    LdmDisk basic(model.group, "basic", 0);
    basic.vdsId = Bytes(ObjectId(3, 0, 2));

    EXPECT_TRUE(model.computer.VdsCreateGroupWithDisk(basic).IsEmpty());
    EXPECT_EQ(Calls("Provider.CreatePack()"), 1u);
    EXPECT_EQ(Calls("Pack.MigrateDisks(disks=2 target=1 force=0 query=0)"), 1u);
    EXPECT_EQ(VdsStandin::LiveObjects(), held);

    // A later disk joins the group's pack; a restart asked is reported.
    VdsStandin::Settings s = VdsStandin::Current();
    s.rebootNeeded = true;
    VdsStandin::Configure(s);
    model.group->vdsPackId = Bytes(ObjectId(2, 1, 0));
    basic.vdsId = Bytes(ObjectId(3, 0, 1));
    EXPECT_EQ(model.group->VdsAddDiskToGroup(basic).GetCode(), 0x100C0Eu);
    EXPECT_EQ(Calls("Pack.MigrateDisks(disks=1 target=1 force=0 query=0)"), 1u);

    s.rebootNeeded = false;
    s.refuse = "MigrateDisks";
    s.refusal = HRESULT(0x80042405L);
    VdsStandin::Configure(s);
    Common::Error refused = model.group->VdsAddDiskToGroup(basic);
    EXPECT_EQ(refused.GetCode(), 0x10908Eu);
    EXPECT_EQ(refused.GetCause().GetNumber("code"), 0x80042405u);
    EXPECT_EQ(VdsStandin::LiveObjects(), held);
}

// The driver's conversion through the service: the first disk founds a
// pack, a later one joins the group's; each success tells the desktops
// that drives arrived.
TEST_F(VdsStandinTest, DriverConversionFoundsAPackThenJoinsItAndBroadcastsEachArrival) {
    ASSERT_NE(LoadLibraryA("user32.dll"), nullptr);   // the broadcast is looked up there
    ASSERT_EQ(VdsConnection::Instance()->Open(), 0);
    const long held = VdsStandin::LiveObjects();
    BoundModel model;
    LdmDisk basic(model.group, "basic", 0);
    basic.vdsId = Bytes(ObjectId(3, 0, 2));
    LdmDgAccess* group = nullptr;

    testing::internal::CaptureStderr();
    Common::Error e = LdmConvertDiskByWay(kLdmWayVds, model.computer, group, basic, false);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(e.IsEmpty()) << std::hex << e.GetCode();
    EXPECT_EQ(Calls("Provider.CreatePack()"), 1u);
    EXPECT_EQ(Calls("Pack.MigrateDisks(disks=2 target=1 force=0 query=0)"), 1u);
    EXPECT_NE(err.find(" * BroadcastSystemMessage returns "), std::string::npos) << err;
    // The model's first group serves the following disks.
    EXPECT_EQ(group, model.group);

    VdsStandin::ClearLog();
    model.BindDisks();
    basic.vdsId = Bytes(ObjectId(3, 0, 2));
    testing::internal::CaptureStderr();
    e = LdmConvertDiskByWay(kLdmWayVds, model.computer, group, basic, true);
    err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(e.IsEmpty()) << std::hex << e.GetCode();
    EXPECT_EQ(Calls("Provider.CreatePack()"), 0u);
    EXPECT_EQ(Calls("Pack.MigrateDisks(disks=2 target=0 force=0 query=0)"), 1u);
    EXPECT_NE(err.find(" * BroadcastSystemMessage returns "), std::string::npos) << err;

    // A restart asked fails the conversion; no drive arrived.
    VdsStandin::Settings s = VdsStandin::Current();
    s.rebootNeeded = true;
    VdsStandin::Configure(s);
    model.BindDisks();
    testing::internal::CaptureStderr();
    EXPECT_EQ(LdmConvertDiskByWay(kLdmWayVds, model.computer, group, basic, true).GetCode(), 0x100C0Eu);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("BroadcastSystemMessage"), std::string::npos) << err;
    // Ways other than the two services' are refused.
    EXPECT_EQ(LdmConvertDiskByWay(7, model.computer, group, basic, true).GetCode(), 0x109012u);
    EXPECT_EQ(VdsStandin::LiveObjects(), held);
}

// Runs last: the driver keeps the process's connection counted.
TEST_F(VdsStandinTest, DriverWithoutADynamicProviderGoesOnToTheNextWays) {
    VdsStandin::Settings s = TwoDiskPack();
    s.dynamicProvider = false;
    VdsStandin::Configure(s);
    PSLdmDriver driver;
    Testing::LogCapture log;
    LdmTraceOn();
    EXPECT_EQ(driver.ChooseAccessWay(), uint32_t(kLdmWayRaw));
    EXPECT_EQ(Calls("Service.QueryProviders(1)"), 2u);
    // The service way gave way to the dynamic-disk service's, then the raw one.
    EXPECT_TRUE(log.Contains("Try INIT WINDOWS LDM: WIN WAY"));
    EXPECT_EQ(VdsStandin::LiveObjects(), 0);
}

}  // namespace
}  // namespace Fdisk

namespace Fdisk {
namespace {

std::vector<std::string> ImagesFromEnvironment() {
    std::vector<std::string> images;
    const char* list = std::getenv("WZT_VDS_IMAGES");
    std::string rest = list ? list : "";
    while (!rest.empty()) {
        const size_t end = rest.find(';');
        images.push_back(rest.substr(0, end));
        rest = end == std::string::npos ? "" : rest.substr(end + 1);
    }
    return images;
}

// The program's own dynamic-disk driver over the images, or null.
PSLdmDriver* DriverOverImages(ImageSession& session, const std::vector<std::string>& images) {
    for (const std::string& image : images)
        if (!session.AddImage(image, false).IsEmpty()) return nullptr;
    session.Refresh();
    for (const auto& item : session.GetComputer().GetFactory().GetHeadDrivers())
        if (auto* d = dynamic_cast<PSLdmDriver*>(item.second.get())) return d;
    return nullptr;
}

// The stand-in serving the images given, and the program's own driver
// over the same images.
class VdsImages : public ::testing::Test {
protected:
    void SetUp() override {
        images = ImagesFromEnvironment();
        if (images.empty()) GTEST_SKIP() << "run by ldm_vds_images_wine with WZT_VDS_IMAGES";
        settings.images = images;
        ASSERT_TRUE(VdsStandin::Configure(settings, &why)) << why;
        ASSERT_TRUE(patch.Active());
        driver = DriverOverImages(session, images);
        ASSERT_NE(driver, nullptr);
    }

    std::vector<std::string> images;
    VdsStandin::Settings settings;
    std::string why;
    Testing::FunctionPatch patch{L"ole32.dll", "CoCreateInstance",
                                 reinterpret_cast<const void*>(&VdsStandin::StandinCoCreate)};
    ImageSession session;
    PSLdmDriver* driver = nullptr;
};

// The stand-in serves the LDM group of Windows-made images and makes the
// new volume on them by the engine's raw way; the program's own model of
// the same images, read again after the change, finds the volume by its
// service id.  The script running this checks the images with ldmtool.
TEST_F(VdsImages, VolumeMadeThroughTheServiceIsFoundByItsIdAfterTheRescan) {
    ASSERT_EQ(VdsStandin::Current().packs.size(), 1u);
    LdmComputer& ldm = driver->GetLdmComputer();
    ldm.vds = VdsConnection::Instance();
    ASSERT_EQ(ldm.vds->Open(), 0);
    const long held = VdsStandin::LiveObjects();
    ASSERT_TRUE(ldm.BindVds().IsEmpty());
    LdmDgAccess& group = *ldm.groups.back();
    EXPECT_EQ(group.vdsPackId, Bytes(ObjectId(2, 0, 0)));
    for (const auto& r : group.records) {
        if ((r->kind & 0x0F) == kLdmRecordVolume) {
            EXPECT_NE(r->vdsId, VdsConnection::ObjectId{}) << r->name;
        }
    }

    const LdmRecord* disk1 = group.FindRecordByName("Disk1");
    ASSERT_NE(disk1, nullptr);
    uint32_t made = 0;
    Common::Error e = group.VdsCreateVolume(kLdmVolSimple, LdmOpRequests{LdmOpRequest{disk1->rid, 64}}, made);
    ASSERT_TRUE(e.IsEmpty()) << std::hex << e.GetCode();
    // Disk1 is the image ldm-2003r2-simple-1.img, the sixth given.
    EXPECT_EQ(Calls("Pack.CreateVolume(type=10 stripe=0 disks=5:32768)"), 1u);
    const LdmRecord* volume = nullptr;
    for (const auto& r : group.records)
        if (r->objectId == made) volume = r.get();
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->name, "Volume5");
    EXPECT_NE(volume->vdsId, VdsConnection::ObjectId{});
    EXPECT_EQ(volume->volume.volSize, 64u);

    EXPECT_TRUE(group.VdsAddAccessPath(*volume, "K:").IsEmpty());
    EXPECT_EQ(Calls("VolumeMF.AddAccessPath(K:\\)"), 1u);

    // A spanned volume over two disks' last free sectors (Disk2 and Disk3
    // are the seventh and eighth images).
    const LdmRecord* disk2 = group.FindRecordByName("Disk2");
    const LdmRecord* disk3 = group.FindRecordByName("Disk3");
    ASSERT_TRUE(disk2 && disk3);
    e = group.VdsCreateVolume(kLdmVolSpanned, LdmOpRequests{LdmOpRequest{disk2->rid, 64}, LdmOpRequest{disk3->rid, 64}},
                              made);
    ASSERT_TRUE(e.IsEmpty()) << std::hex << e.GetCode();
    EXPECT_EQ(Calls("Pack.CreateVolume(type=11 stripe=0 disks=6:32768,7:32768)"), 1u);
    volume = nullptr;
    for (const auto& r : group.records)
        if (r->objectId == made) volume = r.get();
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->name, "Volume6");
    EXPECT_EQ(group.ClassifyVolume(*volume), uint32_t(kLdmVolSpanned));
    EXPECT_EQ(VdsStandin::LiveObjects(), held);
    VdsConnection::Release();
    ldm.vds = nullptr;
    VdsStandin::Configure(VdsStandin::Settings());
    EXPECT_EQ(VdsStandin::LiveObjects(), 0);
}

// Through the driver: a creation the service would accept goes the
// service's way (6), here a striped volume on the space a deleted volume
// left (the Windows-made images keep 71 free sectors a disk), with its
// drive letter.  The script running this checks the images with ldmtool.
TEST_F(VdsImages, DriverMakesAStripedVolumeThroughTheService) {
    LdmComputer& ldm = driver->GetLdmComputer();
    ldm.MarkAllGroupsRoot();   // the images stand for the machine's own disks
    LdmDgAccess& group = *ldm.groups.back();
    LdmRecord* old = group.FindRecordByName("Stripe1");
    ASSERT_NE(old, nullptr);
    group.DeleteVolume(*old);
    ASSERT_TRUE(group.StoreDatabase().IsEmpty());
    ASSERT_TRUE(VdsStandin::Configure(settings, &why)) << why;   // the service reads the freed space

    // Disk4 and Disk5 are the images ldm-2003r2-striped-1 and -2, the ninth and tenth given.
    const LdmDisk* disk4 = group.FindDiskByRid(group.FindRecordByName("Disk4")->rid);
    const LdmDisk* disk5 = group.FindDiskByRid(group.FindRecordByName("Disk5")->rid);
    ASSERT_TRUE(disk4 && disk5);
    VarContainer bag;
    bag.Put(Keys::kVolumeType, LdmVolType(kLdmVolStriped));
    bag.Put(Keys::kVolumeSize, uint64_t(4096));
    LdmOpRequest first, second;
    first.diskKey = disk4->GetDiskId();
    first.count = 2048;
    second.diskKey = disk5->GetDiskId();
    second.count = 2048;
    bag.Put(Keys::kOpRequest, LdmOpRequests{first, second});
    bag.Put(Keys::kRealOperation, true);
    bag.Put(Keys::kDriveHint, std::string("L:"));
    SetLdmPlatformFlags(0xEC);   // a 64-bit Windows 2008: whole MiB only
    uint32_t made = 0;
    const Common::Error e = driver->CreatePortion(bag, made);
    UseSystemLdmPlatformFlags();
    ASSERT_TRUE(e.IsEmpty()) << std::hex << e.GetCode();
    EXPECT_EQ(Calls("Pack.CreateVolume(type=12 stripe=65536 disks=8:1048576,9:1048576)"), 1u);
    EXPECT_EQ(Calls("VolumeMF.AddAccessPath(L:\\)"), 1u);
    const LdmRecord* volume = nullptr;
    for (const auto& r : group.records)
        if (r->objectId == made) volume = r.get();
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(group.ClassifyVolume(*volume), uint32_t(kLdmVolStriped));
    EXPECT_EQ(volume->volume.volSize, 4096u);
    EXPECT_NE(volume->vdsId, VdsConnection::ObjectId{});
    EXPECT_FALSE(driver->QueryFlag());   // a Windows way leaves them open
    VdsConnection::Release();
    ldm.vds = nullptr;
    VdsStandin::Configure(VdsStandin::Settings());
    EXPECT_EQ(VdsStandin::LiveObjects(), 0);
}

// Mirrored and RAID-5 volumes through the service, on the space the
// Windows-made mirror and RAID-5 volume leave once deleted; and a striped
// volume asked of the service with a stripe of 128 KiB, which the volume
// then has.  The script running this checks the images with ldmtool.
TEST_F(VdsImages, MirroredAndParityVolumesAndTheStripeAskedFor) {
    LdmComputer& ldm = driver->GetLdmComputer();
    LdmDgAccess& group = *ldm.groups.back();
    for (const char* name : {"Volume3", "Raid1"}) {
        LdmRecord* old = group.FindRecordByName(name);
        ASSERT_NE(old, nullptr) << name;
        group.DeleteVolume(*old);
    }
    ASSERT_TRUE(group.StoreDatabase().IsEmpty());
    ASSERT_TRUE(VdsStandin::Configure(settings, &why)) << why;   // the service reads the freed space
    ldm.vds = VdsConnection::Instance();
    ASSERT_EQ(ldm.vds->Open(), 0);
    ASSERT_TRUE(ldm.BindVds().IsEmpty());
    auto rid = [&group](const char* disk) { return group.FindRecordByName(disk)->rid; };
    auto made = [&group](uint32_t objectId) -> const LdmRecord* {
        for (const auto& r : group.records)
            if (r->objectId == objectId) return r.get();
        return nullptr;
    };

    // Disk6 and Disk7 are the images ldm-2003r2-mirrored-1 and -2, the first two given.
    uint32_t id = 0;
    Common::Error e =
        group.VdsCreateVolume(kLdmVolMirrored, LdmOpRequests{{rid("Disk6"), 2048}, {rid("Disk7"), 2048}}, id);
    ASSERT_TRUE(e.IsEmpty()) << std::hex << e.GetCode();
    EXPECT_EQ(Calls("Pack.CreateVolume(type=13 stripe=0 disks=0:1048576,1:1048576)"), 1u);
    const LdmRecord* mirror = made(id);
    ASSERT_NE(mirror, nullptr);
    EXPECT_EQ(mirror->name, "Volume3");
    EXPECT_EQ(group.ClassifyVolume(*mirror), uint32_t(kLdmVolMirrored));
    EXPECT_EQ(mirror->volume.volSize, 2048u);
    EXPECT_EQ(mirror->children.size(), 2u);

    // Disk8 to Disk10 are the RAID-5 images, the third to fifth given: a
    // column of 2048 sectors on each, one column's worth for the parity.
    e = group.VdsCreateVolume(kLdmVolRaid5,
                              LdmOpRequests{{rid("Disk8"), 2048}, {rid("Disk9"), 2048}, {rid("Disk10"), 2048}}, id);
    ASSERT_TRUE(e.IsEmpty()) << std::hex << e.GetCode();
    EXPECT_EQ(Calls("Pack.CreateVolume(type=14 stripe=65536 disks=2:1048576,3:1048576,4:1048576)"), 1u);
    const LdmRecord* parity = made(id);
    ASSERT_NE(parity, nullptr);
    EXPECT_EQ(parity->name, "Raid1");
    EXPECT_EQ(group.ClassifyVolume(*parity), uint32_t(kLdmVolRaid5));
    EXPECT_EQ(parity->volume.volSize, 4096u);
    EXPECT_EQ(group.FirstPlexStripeSize(*parity), 128u);

    // Straight to the service: a stripe of 128 KiB over Disk6 and Disk7.
    IVdsPack* pack = ldm.vds->FindPack(group.vdsPackId);
    ASSERT_NE(pack, nullptr);
    VDS_INPUT_DISK inputs[2];
    std::memset(inputs, 0, sizeof inputs);
    for (uint32_t i = 0; i < 2; ++i) {
        inputs[i].diskId = ObjectId(3, 0, i);
        inputs[i].ullSize = 2048 * 512;
    }
    IVdsAsync* async = nullptr;
    ASSERT_EQ(pack->CreateVolume(VDS_VT_STRIPE, inputs, 2, 0x20000, &async), S_OK);
    pack->Release();
    ASSERT_NE(async, nullptr);
    HRESULT result = E_FAIL;
    VDS_ASYNC_OUTPUT output;
    std::memset(&output, 0, sizeof output);
    ASSERT_EQ(async->Wait(&result, &output), S_OK);
    EXPECT_EQ(result, S_OK);
    if (output.cv.pVolumeUnk) output.cv.pVolumeUnk->Release();
    async->Release();
    group.primary = nullptr;
    group.ScanDiskGroup();
    const LdmRecord* stripe = group.FindRecordByName("Stripe2");
    ASSERT_NE(stripe, nullptr);
    EXPECT_EQ(group.ClassifyVolume(*stripe), uint32_t(kLdmVolStriped));
    EXPECT_EQ(group.FirstPlexStripeSize(*stripe), 256u);
    EXPECT_EQ(stripe->volume.volSize, 4096u);
    VdsConnection::Release();
    ldm.vds = nullptr;
    VdsStandin::Configure(VdsStandin::Settings());
    EXPECT_EQ(VdsStandin::LiveObjects(), 0);
}

// The engine disk of a number, and the LdmDisk over it.
LdmDisk* DiskNumbered(LdmComputer& ldm, unsigned number) {
    for (LdmDisk* d : ldm.disks)
        if (d->engineDisk && d->engineDisk->GetProperties().GetOr<unsigned int>("DiskNumber", 0) == number) return d;
    return nullptr;
}

// The MBR portions of a disk in the model's layer below.
Layer MbrPortionsOf(const LdmComputer& ldm, uint32_t diskId) {
    Layer portions;
    for (const auto& item : ldm.lowerLayer) {
        LdmLowerLayerVisitor v(item.second);
        if (v.mbr && v.mbr->diskId == diskId) portions.emplace(item.first, item.second);
    }
    return portions;
}

// A basic disk converted through the service's way joins the group: the
// driver migrates it into the group's pack, and the stand-in makes it a
// member of the group on its image (the eleventh given, a basic disk with
// one FAT partition).  Read again, the disk is in the group, its partition
// a simple volume.  The script checks the images with ldmtool.
TEST_F(VdsImages, ABasicDiskMigratesIntoTheGroup) {
    ASSERT_GE(images.size(), 12u) << "the script gives two basic images after the Windows-made ones";
    LdmComputer& ldm = driver->GetLdmComputer();
    LdmDisk* basic = DiskNumbered(ldm, 11);
    ASSERT_NE(basic, nullptr);
    ASSERT_EQ(basic->type, uint32_t(kLdmDiskBasic));
    // The connection is the process's; the driver's way finds it open.
    ldm.vds = VdsConnection::Instance();
    ASSERT_EQ(ldm.vds->Open(), 0);
    VarContainer bag;
    bag.Put(Keys::kRealOperation, true);
    const uint32_t id = basic->GetDiskId();
    Common::Error e = driver->ConvertDisk(&session.GetComputer().GetFactory(), DiskMap{{id, basic->engineDisk}},
                                          MbrPortionsOf(ldm, id), bag);
    ASSERT_TRUE(e.IsEmpty()) << std::hex << e.GetCode();
    EXPECT_EQ(Calls("Pack.MigrateDisks(disks=10 target=0 force=0 query=0)"), 1u);
    VdsConnection::Release();
    ldm.vds = nullptr;
    VdsStandin::Configure(VdsStandin::Settings());
    EXPECT_EQ(VdsStandin::LiveObjects(), 0);

    ImageSession again;
    PSLdmDriver* reread = DriverOverImages(again, images);
    ASSERT_NE(reread, nullptr);
    LdmDisk* member = DiskNumbered(reread->GetLdmComputer(), 11);
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(member->type, uint32_t(kLdmDiskDynamic));
    ASSERT_NE(member->group, nullptr);
    EXPECT_EQ(member->group->groupName, ldm.groups.back()->groupName);
    bool volumeOnIt = false;
    for (const auto& r : member->group->records)
        if ((r->kind & 0x0F) == kLdmRecordSubdisk && r->subdisk.diskRid == member->rid && r->subdisk.size == 16384)
            volumeOnIt = true;
    EXPECT_TRUE(volumeOnIt);
}

// The first dynamic disk of a machine by the service's way: the driver has
// the service make a pack and migrate the disk into it, and the stand-in
// makes the disk the first member of a new group of the pack's name (the
// twelfth image, alone).
TEST_F(VdsImages, TheFirstDiskMakesANewGroup) {
    ASSERT_GE(images.size(), 12u);
    VdsStandin::Settings alone;
    alone.images = {images[11]};
    ASSERT_TRUE(VdsStandin::Configure(alone, &why)) << why;
    ASSERT_TRUE(VdsStandin::Current().packs.empty());
    ImageSession one;
    ASSERT_TRUE(one.AddImage(images[11], false).IsEmpty());
    one.Refresh();
    PSLdmDriver own;
    LdmComputer scan;
    LdmComputer& model = LdmModelOf(one.GetComputer(), scan);
    ASSERT_TRUE(own.ProcessRawDisks(one.GetComputer().GetDiskMap(), model.lowerLayer).IsEmpty());
    LdmComputer& ldm = own.GetLdmComputer();
    ASSERT_TRUE(ldm.groups.empty());
    LdmDisk* basic = DiskNumbered(ldm, 1);
    ASSERT_NE(basic, nullptr);
    ldm.vds = VdsConnection::Instance();
    ASSERT_EQ(ldm.vds->Open(), 0);
    VarContainer bag;
    bag.Put(Keys::kRealOperation, true);
    const uint32_t id = basic->GetDiskId();
    Common::Error e = own.ConvertDisk(&one.GetComputer().GetFactory(), DiskMap{{id, basic->engineDisk}},
                                      MbrPortionsOf(ldm, id), bag);
    ASSERT_TRUE(e.IsEmpty()) << std::hex << e.GetCode();
    EXPECT_EQ(Calls("Provider.CreatePack()"), 1u);
    EXPECT_EQ(Calls("Pack.MigrateDisks(disks=0 target=0 force=0 query=0)"), 1u);
    VdsConnection::Release();
    ldm.vds = nullptr;
    VdsStandin::Configure(VdsStandin::Settings());

    ImageSession again;
    PSLdmDriver* reread = DriverOverImages(again, {images[11]});
    ASSERT_NE(reread, nullptr);
    ASSERT_EQ(reread->GetLdmComputer().groups.size(), 1u);
    EXPECT_EQ(reread->GetLdmComputer().groups.front()->groupName, "Pack1");
    EXPECT_EQ(reread->GetLdmComputer().volumes.size(), 1u);
}

}  // namespace
}  // namespace Fdisk
