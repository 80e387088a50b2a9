// The queries beyond the selection's plain properties, over an object model
// built in memory: the current disk's firmware and description values, the
// volume values a handler answers, free space through the platform, the
// prepared operation's settings and results, and the answers of archive
// computers (with their object paths) and of easy volumes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "da_api/seams/archive_probes.h"
#include "da_api/da_api.h"
#include "da_api/state/da_saved_values.h"
#include "da_api/state/da_state.h"
#include "da_api/seams/inspection_seam.h"
#include "da_api/commands/object_paths.h"
#include "da_api/seams/platform_seam.h"
#include "da_api/state/virt_fs.h"
#include "engine/archive.h"
#include "engine/easy_vol.h"
#include "engine/vol_handler.h"
#include "engine/volume_location.h"
#include "file/file_object.h"
#include "fdisk/simple_disk.h"
#include "../archive_fixture.h"
#include "../memory_model.h"

namespace DaApi {
namespace {

uint64_t Address(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

std::u16string TextAt(uint64_t address) {
    const auto* text = reinterpret_cast<const char16_t*>(uintptr_t(address));
    return text ? std::u16string(text) : std::u16string(u"<none>");
}

// A volume handler whose answers the test sets.
class FakeHandler : public Engine::VolHandler {
public:
    FakeHandler() : Engine::VolHandler(0) {}
    uint64_t GetVolumeHandle() const override { return handle; }
    Common::Error VolGetPath(const char16_t*& out) override {
        out = path.empty() ? nullptr : path.c_str();
        return Common::Error();
    }
    Common::Error VolGetFlags(uint32_t& out) override {
        out = flags;
        return Common::Error();
    }
    Common::Error GetDeviceName(std::u16string& out) override {
        out = deviceName;
        return Common::Error();
    }
    Common::Error VolGetWriteCounter(uint64_t& out) override {
        if (counterFails) return Fdisk::Error(1, 1, 0x100028, u"no counter");
        out = writeCounter;
        return Common::Error();
    }
    bool VolCanSnapshot() override { return canSnapshot; }
    Common::Error IsWriteProtected(bool& out) override {
        out = writeProtected;
        if (protectFails) return Fdisk::Error(1, 2, 0x100028, u"no answer");
        return Common::Error();
    }
    bool QueryState(uint32_t& state) override {
        state = restoreState;
        return stateAnswers;
    }

    uint64_t handle = 0;
    std::u16string path;
    uint32_t flags = 0;
    std::u16string deviceName;
    uint64_t writeCounter = 0;
    bool counterFails = false;
    bool canSnapshot = false;
    bool stateAnswers = false;
    uint32_t restoreState = 0;
    bool writeProtected = false;
    bool protectFails = false;
};

// A file-system object that only has to exist.
class FixedFsObject : public VolumeFsObject {
public:
    Common::Error Open(uint32_t, bool& changed) override {
        changed = false;
        return Common::Error();
    }
    void ForgetVolumeState() override {}
    void RereadVolumeState() override {}
};

class QueryTablesTest : public MemoryModelTest {
protected:
    void SetUp() override {
        MemoryModelTest::SetUp();
        Module().osNt = 1;
        Module().osNew = 1;
        g_probeCalls.clear();
    }
    void TearDown() override {
        SetFreeSpaceProbe(nullptr);
        // The test owns the prepared block.
        Context().preparedFs = nullptr;
        MemoryModelTest::TearDown();
    }

    static uint64_t Q(int32_t code) { return DaApiQuery(code); }
    static uint64_t Error() { return DaApiQuery(163); }

    // A FAT volume's parameter block with `spb` sectors per cluster.
    static VirtFs* FatBlock(PartitionHolder* holder, uint32_t spb, uint64_t clusters, uint64_t freeClusters) {
        auto* block = static_cast<VirtFs*>(holder->userData);
        if (!block) holder->userData = block = new VirtFs();
        block->fsKind = 12;
        block->sectorsPerBlock = spb;
        block->blocks = clusters;
        block->blocksFree = freeClusters;
        return block;
    }

    struct ProbeCall {
        std::u16string path;
        bool nt;
    };
    static inline std::vector<ProbeCall> g_probeCalls;
    static inline uint64_t g_probeBytes = 0;
    static inline bool g_probeAnswers = true;
    static bool Probe(const char16_t* path, bool nt, uint64_t& bytes) {
        g_probeCalls.push_back({path, nt});
        bytes = g_probeBytes;
        return g_probeAnswers;
    }
};

// ---- the current disk ----------------------------------------------------

TEST_F(QueryTablesTest, DiskFirmwareAndDescriptionValues) {
    PlainDisk* disk = AddDisk(0x11223344);
    disk->SetLastSector(1000000 - 1);
    disk->SetGeometry(63, 15);  // 16 heads: the cylinder limit is 4095 or the disk's own
    disk->SetModel("  Memory   disk ", 16);
    disk->controllerDescription = u"controller 0";
    disk->readCounter = 0x123456789ull;
    disk->writeCounter = 77;
    disk->driveParameters.assign(33, 0xA5);
    disk->biosEddWord = 0x30;
    disk->SetThroughput(123456);
    Context().SetDisk(disk);

    // The last sector rounded down to a track end: 999999 + 1 is not a
    // multiple of 63, so the track before it.
    const uint64_t trackEnd = (1000000 / 63) * 63 - 1;
    const uint64_t cylinders = disk->GetGeometry().cylinder;
    const struct {
        int32_t code;
        uint64_t want;
    } cases[] = {
        {228, 0}, {229, 0x30}, {230, Address(disk->driveParameters.data())}, {231, 0},
        {233, 0x123456789ull}, {234, 77}, {238, 0}, {248, 0}, {253, trackEnd}, {254, Address(disk)},
        {256, 123456}, {303, 0}, {305, cylinders < 4095 ? cylinders : 4095},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Q(c.code), c.want) << "query " << c.code;
        EXPECT_EQ(Error(), 0u) << "query " << c.code;
    }
    EXPECT_EQ(TextAt(Q(232)), u"controller 0");
    EXPECT_STREQ(reinterpret_cast<const char*>(uintptr_t(Q(249))), "Memory disk");

    // Without a record, text or model the addresses are 0.
    disk->driveParameters.clear();
    disk->controllerDescription.clear();
    disk->SetModel("   ", 3);
    EXPECT_EQ(Q(230), 0u);
    EXPECT_EQ(Q(232), 0u);
    EXPECT_EQ(Q(249), 0u);

    // No current disk: error 3.
    Context().SetDisk(nullptr);
    EXPECT_EQ(Q(253), 0u);
    EXPECT_EQ(Error(), 3u);
}

TEST_F(QueryTablesTest, ACylinderLimitOf1023ForMoreThan64Heads) {
    PlainDisk* disk = AddDisk(1);
    disk->SetLastSector(255ull * 63 * 3000 - 1);
    disk->SetGeometry(63, 254);
    Context().SetDisk(disk);
    EXPECT_EQ(Q(305), 1023u);
    EXPECT_EQ(Q(253), 255ull * 63 * 3000 - 1);  // already a track end
}

// ---- the current partition's volume --------------------------------------

TEST_F(QueryTablesTest, VolumeValuesComeFromTheHandler) {
    PlainDisk* disk = AddDisk(1);
    PartitionHolder* holder = AddPartition(disk, 0, 2048, 0x07, 10, {1, 2, 3, 4, 5, 6, 7, 8});
    Context().SetPartition(holder);

    // Without a handler.
    EXPECT_EQ(Q(86), 0u);
    EXPECT_EQ(Q(104), 0u);
    EXPECT_EQ(Error(), 7u);
    EXPECT_EQ(Q(321), 0u);
    EXPECT_EQ(Q(340), 0u);
    EXPECT_EQ(Q(193), disk->schemeType);  // the extent of a plain partition is its own disk's

    auto* handler = new FakeHandler();
    handler->handle = 0x44;
    handler->path = u"E:\\";
    handler->flags = 0x8;
    handler->deviceName = u"\\Device\\Volume7";
    handler->writeCounter = 0x1122334455ull;
    handler->canSnapshot = true;
    holder->AttachVolume(handler);

    EXPECT_EQ(TextAt(Q(86)), u"E:\\");
    EXPECT_EQ(Q(321), 1u);  // mounted by the system and not held for writing
    EXPECT_EQ(Q(340), 8u);
    EXPECT_EQ(Q(341), 1u);
    EXPECT_EQ(TextAt(Q(339)), u"\\Device\\Volume7");
    EXPECT_EQ(TextAt(Q(345)), u"\\Device\\Volume7");
    EXPECT_EQ(Q(347), 0x1122334455ull);
    EXPECT_EQ(Q(346), 0u);
    EXPECT_EQ(Error(), 0u);
    EXPECT_EQ(Q(342), 1u);
    const auto* extents = reinterpret_cast<const Engine::VolumeLocation*>(uintptr_t(Q(343)));
    ASSERT_NE(extents, nullptr);
    EXPECT_EQ(extents[0].firstSector, 2048u);
    EXPECT_EQ(extents[0].diskNumber, uint32_t(disk->GetNumber()));

    // System Restore state: refused (30), then answered.
    EXPECT_EQ(Q(104), 0u);
    EXPECT_EQ(Error(), 30u);
    handler->stateAnswers = true;
    handler->restoreState = 1;
    EXPECT_EQ(Q(104), 1u);
    EXPECT_EQ(Error(), 0u);

    handler->counterFails = true;
    EXPECT_EQ(Q(347), 0u);
    // A volume the engine holds for writing is not "unlocked".
    handler->mode = 0x2;
    EXPECT_EQ(Q(321), 0u);
    handler->handle = 0;
    handler->mode = 0;
    EXPECT_EQ(Q(321), 0u);  // no platform volume: the system has not mounted it
    EXPECT_EQ(Q(198), 0u);  // not an archive partition
    EXPECT_EQ(Q(167), 0u);

    // Write protection: the handler's answer, 0 when it cannot tell.
    EXPECT_EQ(Q(323), 0u);
    handler->writeProtected = true;
    EXPECT_EQ(Q(323), 1u);
    handler->protectFails = true;
    EXPECT_EQ(Q(323), 0u);
    EXPECT_EQ(Error(), 0u);
    holder->AttachVolume(nullptr);
    EXPECT_EQ(Q(323), 0u);
    EXPECT_EQ(Error(), 0u);
}

TEST_F(QueryTablesTest, FreeSpaceComesFromTheSystemOnlyForAMountedVolumeWithAPath) {
    PlainDisk* disk = AddDisk(1);
    PartitionHolder* holder = AddPartition(disk, 0, 2048, 0x06, 12, {1, 2, 3, 4});
    FatBlock(holder, 4, 5000, 1234);
    Context().SetPartition(holder);
    SetFreeSpaceProbe(&QueryTablesTest::Probe);
    g_probeBytes = 10 * 1024 * 1024 + 300;  // 20480 sectors and a part of one
    g_probeAnswers = true;

    auto* handler = new FakeHandler();
    holder->AttachVolume(handler);
    struct Case {
        const char* name;
        uint64_t handle;
        const char16_t* path;
        uint32_t spb;
        bool answers;
        uint64_t want205, want269;
        bool probed;
    };
    const Case cases[] = {
        {"mounted with a path", 0x10, u"F:\\", 4, true, 20480 / 4, 20480, true},
        {"not mounted", 0, u"F:\\", 4, true, 1234, 1234 * 4, false},
        {"no path", 0x10, u"", 4, true, 1234, 1234 * 4, false},
        {"no cluster size", 0x10, u"F:\\", 0, true, 1234, 0, false},
        {"the system cannot tell", 0x10, u"F:\\", 4, false, 1234, 1234 * 4, true},
    };
    for (const Case& c : cases) {
        handler->handle = c.handle;
        handler->path = c.path;
        FatBlock(holder, c.spb, 5000, 1234);
        g_probeAnswers = c.answers;
        g_probeCalls.clear();
        EXPECT_EQ(Q(205), c.want205) << c.name;
        EXPECT_EQ(Q(269), c.want269) << c.name;
        EXPECT_EQ(Error(), 0u) << c.name;
        EXPECT_EQ(!g_probeCalls.empty(), c.probed) << c.name;
        if (!g_probeCalls.empty()) {
            EXPECT_EQ(g_probeCalls[0].path, u"F:\\") << c.name;
            EXPECT_TRUE(g_probeCalls[0].nt) << c.name;
        }
    }
    // The 9x family is told so.
    Module().osNt = 0;
    handler->handle = 0x10;
    handler->path = u"F:\\";
    FatBlock(holder, 4, 5000, 1234);
    g_probeAnswers = true;
    g_probeCalls.clear();
    EXPECT_EQ(Q(269), 20480u);
    ASSERT_EQ(g_probeCalls.size(), 1u);
    EXPECT_FALSE(g_probeCalls[0].nt);
}

// ---- the prepared operation ----------------------------------------------

TEST_F(QueryTablesTest, OperationCodesAnswerFromThePreparedOperationElseThePartition) {
    PlainDisk* disk = AddDisk(1);
    PartitionHolder* holder = AddPartition(disk, 0, 2048, 0x06, 12, {1, 2, 3, 4});
    VirtFs* block = FatBlock(holder, 128, 100, 10);
    block->fsState = std::make_shared<FixedFsObject>();
    block->alignmentRequest = 7;  // what the last operation asked
    block->exactPlacement = 1;
    block->pending.disableFitting = 1;
    Context().SetPartition(holder);

    // Nothing prepared: the partition and its block.
    const struct {
        int32_t code;
        uint64_t want;
    } partitionCases[] = {{111, 0}, {115, 1}, {117, 1}, {121, 0}, {126, 1}, {134, 1}, {210, 7}};
    for (const auto& c : partitionCases) {
        EXPECT_EQ(Q(c.code), c.want) << "query " << c.code;
        EXPECT_EQ(Error(), 0u) << "query " << c.code;
    }
    EXPECT_NE(Q(109), 0u);  // 6 or 8 by the partition's end
    block->fsState = nullptr;
    EXPECT_EQ(Q(111), 1u);  // no file-system object: a format

    // Prepared on this partition: the operation's own values.
    VirtFs prepared;
    DaOperationContext& c = Context();
    c.prepared.kind = kOpChange;
    c.preparedHolder = holder;
    c.preparedFs = &prepared;
    c.prepared.alignment = 8;
    c.prepared.alignmentRequest = 5;
    c.prepared.exactPlacement = 0;
    c.prepared.writableOpen = 1;
    c.prepared.primary = 0;
    c.parameters.enable64KClusters = 0;
    c.parameters.disableFitting = 0;
    const struct {
        int32_t code;
        uint64_t want;
    } preparedCases[] = {{109, 8}, {111, 1}, {115, 0}, {117, 0}, {121, 1}, {126, 0}, {134, 0}, {210, 5}};
    for (const auto& p : preparedCases) EXPECT_EQ(Q(p.code), p.want) << "prepared query " << p.code;
    c.prepared.doneMark = 1;
    EXPECT_EQ(Q(111), 1u);
}

TEST_F(QueryTablesTest, ResultCodesNeedAPreparedBlockAndTheirGroup) {
    PlainDisk* disk = AddDisk(1);
    PartitionHolder* holder = AddPartition(disk, 0, 2048, 0x06, 12, {1, 2, 3, 4});
    Context().SetPartition(holder);
    DaOperationContext& c = Context();

    // Nothing prepared: error 1 for every result.
    for (int32_t code : {209, 268, 271, 293, 277, 278, 284, 308, 309}) {
        EXPECT_EQ(Q(code), 0u) << code;
        EXPECT_EQ(Error(), 1u) << code;
    }
    VirtFs prepared;
    c.prepared.kind = kOpCreate;
    c.preparedFs = &prepared;
    EXPECT_EQ(Q(209), uint64_t(kOpCreate));
    EXPECT_EQ(Error(), 0u);
    // Before End found a region and placed: error 18.
    for (int32_t code : {268, 271, 293, 277, 278, 308, 309}) {
        EXPECT_EQ(Q(code), 0u) << code;
        EXPECT_EQ(Error(), 18u) << code;
    }
    EXPECT_EQ(Q(284), 0u);
    EXPECT_EQ(Error(), 0u);
    c.prepared.regionStart = 4096;
    c.prepared.regionLength = 1ull << 33;
    c.prepared.resultStart = 6144;
    c.prepared.resultLength = 1ull << 32;
    c.prepared.oneKindOnly = 1;
    EXPECT_EQ(Q(293), 1u);
    EXPECT_EQ(Q(268), 4096u);
    EXPECT_EQ(Q(271), 1ull << 33);
    EXPECT_EQ(Q(277), 0u);
    EXPECT_EQ(Error(), 18u);
    c.prepared.placed = 1;
    c.prepared.applied = 1;
    EXPECT_EQ(Q(277), 6144u);
    EXPECT_EQ(Q(278), 1ull << 32);
    EXPECT_EQ(Q(284), 1u);
    EXPECT_EQ(Error(), 0u);

    // The bounds of the placement: the region from the operation's start
    // at most, one sector at least (a kind-0 layout takes what it is
    // given); asking leaves the operation's own layout fields alone.
    c.prepared.newStart = 4096;
    c.prepared.newLength = 77;
    c.prepared.layoutSize = 55;
    const uint64_t largest = Q(308);
    const uint64_t smallest = Q(309);
    EXPECT_EQ(Error(), 0u);
    EXPECT_GT(largest, smallest);
    EXPECT_LE(largest, 1ull << 33);
    EXPECT_GE(smallest, 1u);
    EXPECT_EQ(c.prepared.newLength, 77u);
    EXPECT_EQ(c.prepared.layoutSize, 55u);
}

TEST_F(QueryTablesTest, WithoutACurrentPartitionAPreparedCreateAnswersForItsPartition) {
    PlainDisk* disk = AddDisk(1);
    VirtFs prepared;
    prepared.fsKind = 13;
    DaOperationContext& c = Context();
    c.SetDisk(disk);
    c.prepared.kind = kOpCreate;
    c.prepared.targetDisk = disk->GetNumber();
    c.prepared.lba = 1;
    c.prepared.primary = 1;
    c.parameters.fs = 13;
    c.preparedFs = &prepared;

    EXPECT_EQ(Q(100), 0x0Cu);  // FAT32 with LBA
    EXPECT_EQ(Q(112), uint64_t(uint32_t(disk->GetNumber())));
    EXPECT_EQ(Q(292), 1u);
    EXPECT_EQ(Q(295), 1u);
    EXPECT_EQ(Q(120), 13u);
    EXPECT_EQ(Q(134), 1u);
    EXPECT_EQ(Error(), 0u);
    EXPECT_EQ(Q(2), 0u);
    EXPECT_EQ(Error(), 7u);
    c.prepared.typeByte = 0x1C;
    EXPECT_EQ(Q(100), 0x1Cu);
    // Nothing prepared: error 7.
    c.prepared = PreparedOperation();
    EXPECT_EQ(Q(100), 0u);
    EXPECT_EQ(Error(), 7u);
}

// ---- folders and the computer's disk group ------------------------------

// The location record that the fake inspection gives every file object.
Engine::VolumeIdentification g_folderRecord;
Common::Error IdentifyFolder(file_object* object, Engine::VolumeIdentification& out) {
    if (!object) return Common::Error(1, 1, Common::kErrorNotSupported);
    out = g_folderRecord;
    return Common::Error();
}

// Commands 70 and 193 take the caller's file object and ask the inspection
// where it lies: by the holder id the record names, 70 selects that
// partition (recorded as 74 with its id) and 193 answers the scheme type of
// its disk.  An id no holder has selects nothing.
TEST_F(QueryTablesTest, FindDirAsksTheInspectionWhereTheFolderLies) {
    PlainDisk* disk = AddDisk(7);
    disk->schemeType = 0xEE;
    AddPartition(disk, 0, 2048, 0x07, 0, {});
    PartitionHolder* second = AddPartition(disk, 1, 4096, 0x0C, 0, {});
    qzv::InspectionSeam seam;
    seam.identifyFileLocation = &IdentifyFolder;
    qzv::SetInspectionSeam(seam);
    file_object folder;
    const struct {
        const char* name;
        uint32_t holderId;
        uint64_t wantSelected;   // query 74; 0 none
    } cases[] = {
        {"named by its id", second->GetId(), second->GetId()},
        {"an id no holder has", 0x7777, 0},
    };
    for (const auto& c : cases) {
        Context().SetPartition(second);
        g_folderRecord = Engine::VolumeIdentification();
        g_folderRecord.holderId = c.holderId;
        DaApiCommand64(70, Address(&folder));
        EXPECT_EQ(Error(), 0u) << c.name;
        EXPECT_EQ(Q(74), c.wantSelected) << c.name;
    }
    EXPECT_EQ(DaApiCommand64(193, Address(&folder)), 0u);   // the id no holder has
    EXPECT_EQ(Error(), 8u);
    EXPECT_EQ(Context().lastError.GetCode(), 0x100087u);
    g_folderRecord.holderId = second->GetId();
    EXPECT_EQ(DaApiCommand64(193, Address(&folder)), 0xEEu);
    EXPECT_EQ(Error(), 0u);
    qzv::ResetInspectionSeam();
}

// Without the inspection library a file object cannot say where it lies, as
// the base file object answers: nothing is selected, and 193 fails with the
// reason under "Failed to retrieve system path of folder".
TEST_F(QueryTablesTest, FindDirWithoutTheInspectionSelectsNothing) {
    PlainDisk* disk = AddDisk(7);
    PartitionHolder* first = AddPartition(disk, 0, 2048, 0x07, 0, {});
    qzv::ResetInspectionSeam();
    file_object folder;
    for (const uint64_t argument : {Address(&folder), uint64_t(0)}) {
        Context().SetPartition(first);
        DaApiCommand64(70, argument);
        EXPECT_EQ(Error(), 0u) << argument;
        EXPECT_EQ(Q(74), 0u) << argument;
    }
    EXPECT_EQ(DaApiCommand64(193, Address(&folder)), 0u);
    EXPECT_EQ(Error(), 8u);
    EXPECT_EQ(Context().lastError.GetCode(), 0x100086u);
    EXPECT_EQ(DaApiCommand64(193, 0), 0u);
    EXPECT_EQ(Context().lastError.GetCode(), 0x100085u);
}

TEST_F(QueryTablesTest, PrimaryDiskGroupCopiesAreTheCallers) {
    // A computer of basic disks has no dynamic-disk group: an empty GUID
    // and name, each a fresh copy that the caller frees.
    Context().SetComputer(local_);
    const auto* guid = reinterpret_cast<char16_t*>(uintptr_t(Q(324)));
    const auto* name = reinterpret_cast<char16_t*>(uintptr_t(Q(325)));
    ASSERT_NE(guid, nullptr);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(Error(), 0u);
    const uint8_t zero[16] = {};
    EXPECT_EQ(std::memcmp(guid, zero, sizeof zero), 0);
    EXPECT_EQ(name[0], u'\0');
    const auto* again = reinterpret_cast<char16_t*>(uintptr_t(Q(325)));
    EXPECT_NE(again, name);   // never the same copy twice
    DaApiFreeText(again);
    DaApiFreeText(guid);
    DaApiFreeText(name);
}

// ---- easy volumes --------------------------------------------------------

TEST_F(QueryTablesTest, EasyVolumesAreNamedAndFoundByTheirGuid) {
    PlainDisk* disk = AddDisk(0x0A0B0C0D);
    auto* easyVol = new Engine::DiskEasyVol(local_);
    local_->disks.Append(easyVol);
    const uint8_t guid[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 1, 2, 3, 4, 5, 6, 7, 8};
    Engine::VolumeLocation location;
    location.diskNumber = uint32_t(disk->GetNumber());
    location.firstSector = 4096;
    location.sectorCount = 8192;
    auto* volume = new Engine::HolderEasyVol(easyVol, {location}, 8192, guid, 301);
    easyVol->holders.Append(volume);
    auto* other = new Engine::HolderEasyVol(easyVol, {location}, 8192, nullptr, 303);
    easyVol->holders.Append(other);

    const std::string path = Narrow(BuildPartitionPath(volume));
    EXPECT_EQ(path, "\\local\\hd_ev\\vol_guid(76543210FEDCBA980403020108070605)");
    bool more = true, uncertain = true;
    EXPECT_EQ(ParsePartitionPath(local_, Path(path.c_str()), &more, &uncertain), volume);
    EXPECT_FALSE(more);
    EXPECT_EQ(ParsePartitionPath(local_, Path("\\local\\hd_ev\\vol_guid(76543210FEDCBA98)"), &more, &uncertain),
              nullptr);  // only a 16-byte id names a volume
    EXPECT_EQ(ParsePartitionPath(local_, Path("\\local\\hd_ev\\vol_guid(76543210FEDCBA980403020108070606)"), &more,
                                 &uncertain),
              nullptr);
    // A volume without GUID is named by its type like any partition.
    EXPECT_EQ(Narrow(BuildPartitionPath(other)).rfind("\\local\\hd_ev\\part_type(", 0), 0u);

    Context().SetPartition(volume);
    const auto* answered = reinterpret_cast<const uint8_t*>(uintptr_t(Q(298)));
    ASSERT_NE(answered, nullptr);
    EXPECT_EQ(std::memcmp(answered, guid, 16), 0);
    EXPECT_EQ(Q(193), disk->schemeType);  // the scheme of the disk its first extent lies on
    Context().SetPartition(other);
    EXPECT_EQ(Q(298), 0u);
    EXPECT_EQ(Error(), 0u);
}

// ---- archive computers ---------------------------------------------------

class ArchiveQueryTest : public QueryTablesTest {
protected:
    void SetUp() override {
        QueryTablesTest::SetUp();
        archive_ = Engine::CreateArchiveComputer(std::make_unique<TwoPointArchive>(&calls_), 0);
        ASSERT_NE(archive_, nullptr);
        for (Engine::Disk* d = archive_->disks.First(); d; d = Engine::DiskList::Next(d)) disks_.push_back(d);
    }
    void TearDown() override {
        archive_->Close();
        QueryTablesTest::TearDown();
    }

    static std::string IdWords(uint32_t item) {
        uint8_t id[16];
        for (int i = 0; i < 16; ++i) id[i] = uint8_t(0xA0 + item * 16 + i);
        char text[40];
        std::string out;
        for (int w = 0; w < 4; ++w) {
            std::snprintf(text, sizeof text, "%02X%02X%02X%02X", id[4 * w + 3], id[4 * w + 2], id[4 * w + 1], id[4 * w]);
            out += text;
        }
        return out;
    }

    Engine::Holder* ArchivePartition() const {
        for (Engine::Holder* h = disks_.back()->holders.First(); h; h = Engine::HolderList::Next(h))
            if (h->IsPartition()) return h;
        return nullptr;
    }

    ArchiveCalls calls_;
    Engine::ArchiveComputer* archive_ = nullptr;
    std::vector<Engine::Disk*> disks_;
};

TEST_F(ArchiveQueryTest, TheIndexDescribesTheCurrentArchivePoint) {
    DaOperationContext& c = Context();
    c.SetComputer(archive_);
    // A computer becomes current at its last archive point.
    EXPECT_EQ(Q(45), uint64_t(kSecondPointItem));
    EXPECT_EQ(TextAt(Q(199)), u"second backup");
    EXPECT_EQ(Q(200), 0x1000u + kSecondPointItem);
    EXPECT_EQ(Q(201), 7u + kSecondPointItem);
    EXPECT_EQ(Error(), 0u);
    c.archivePoint = int32_t(kFirstPointItem);
    EXPECT_EQ(TextAt(Q(199)), u"first backup");
    const auto* id = reinterpret_cast<const uint8_t*>(uintptr_t(Q(46)));
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id[0], 0xA0);
    EXPECT_EQ(id[15], 0xAF);
    // A point the index does not know, and no point: error 19.
    for (int32_t point : {1, -1}) {
        c.archivePoint = point;
        for (int32_t code : {46, 199, 200, 201}) {
            EXPECT_EQ(Q(code), 0u) << code;
            EXPECT_EQ(Error(), 19u) << code;
        }
    }
    // The local computer has no index.
    c.SetComputer(local_);
    EXPECT_EQ(Q(199), 0u);
    EXPECT_EQ(Error(), 19u);

    // Query 290: an archive partition of a computer with an index.
    Engine::Holder* partition = ArchivePartition();
    ASSERT_NE(partition, nullptr);
    ASSERT_NE(EnsureParameterBlock(partition), nullptr);
    c.SetPartition(partition);
    EXPECT_EQ(Q(290), 1u);
    EXPECT_EQ(Q(300), uint64_t(partition->GetId()));
    // A partition sharing that partition's file-system object answers for
    // it (a clone made before the commit).
    PlainDisk* disk = AddDisk(9);
    PartitionHolder* local = AddPartition(disk, 0, 2048, 0x07, 10, {1});
    local->SetId(partition->GetId() + 1000);  // the model's ids are unique
    c.SetPartition(local);
    EXPECT_EQ(Q(290), 0u);
    get_virt_fs(local)->fsState = get_virt_fs(partition)->fsState;
    EXPECT_EQ(Q(290), 1u);
    EXPECT_EQ(Q(300), uint64_t(partition->GetId()));

    // The index goes when the archive no longer offers one.
    calls_.withIndex = false;
    Engine::RefreshArchiveIndexes();
    EXPECT_EQ(Q(290), 0u);
    c.SetComputer(archive_);
    EXPECT_EQ(Q(199), 0u);
    EXPECT_EQ(Error(), 19u);
    calls_.withIndex = true;
    Engine::RefreshArchiveIndexes();
    EXPECT_EQ(TextAt(Q(199)), u"second backup");
}

TEST_F(ArchiveQueryTest, ComputerDiskAndPartitionAnswers) {
    ASSERT_EQ(disks_.size(), 2u);
    DaOperationContext& c = Context();
    c.SetComputer(archive_);
    EXPECT_EQ(Q(6), 1u);
    c.archivePoint = 2;
    EXPECT_EQ(Q(45), 2u);
    const auto* id = reinterpret_cast<const uint8_t*>(uintptr_t(Q(46)));
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id[0], 0xC0);
    c.archivePoint = -1;
    EXPECT_EQ(Q(45), 0xFFFFFFFFu);
    EXPECT_EQ(Q(46), 0u);
    EXPECT_EQ(Error(), 19u);

    c.SetDisk(disks_[1]);
    EXPECT_EQ(Q(228), 2u);  // the archive point the disk belongs to
    EXPECT_EQ(Q(64), 1u);   // its number inside that point
    // The plain copy through which the image is read.
    const uint64_t copy = Q(254);
    EXPECT_NE(copy, 0u);
    EXPECT_NE(copy, Address(disks_[1]));
    EXPECT_EQ(copy, Address(ArchivePlainCopy(disks_[1])));

    Engine::Holder* partition = nullptr;
    for (Engine::Holder* h = disks_[1]->holders.First(); h; h = Engine::HolderList::Next(h))
        if (h->IsPartition()) partition = h;
    ASSERT_NE(partition, nullptr);
    c.SetPartition(partition);
    EXPECT_EQ(Q(198), 4u);
    EXPECT_TRUE(IsArchivePartition(partition));
    // The probes: the disk's flag (its image carries tables), the index of
    // the partition's computer, the key its image is opened by, its flag.
    EXPECT_TRUE(ArchiveDiskFlag(disks_[1]));
    EXPECT_EQ(ArchiveIndexOfPartition(partition), archive_->GetIndex());
    EXPECT_NE(ArchiveIndexOfPartition(partition), nullptr);
    const Engine::ArchiveVolumeImage* key = ImageKeyOfPartition(partition);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->firstSector, kImagePartitionStart);
    EXPECT_EQ(HolderArchiveFlag(partition), 1u);  // the record's first byte is 0
    PlainDisk* plain = AddDisk(5);
    PartitionHolder* live = AddPartition(plain, 0, 2048, 0x07, 10, {1});
    EXPECT_FALSE(ArchiveDiskFlag(plain));
    EXPECT_EQ(ArchiveIndexOfPartition(live), nullptr);
    EXPECT_EQ(ImageKeyOfPartition(live), nullptr);
    EXPECT_EQ(HolderArchiveFlag(live), 0u);

    // The local computer is no archive computer.
    c.SetComputer(local_);
    EXPECT_EQ(Q(6), 0u);
    EXPECT_EQ(Q(45), 0xFFFFFFFFu);
    EXPECT_EQ(Error(), 19u);
}

TEST_F(ArchiveQueryTest, ArchivePointPathsNameTheirDisksAndResolveBack) {
    ASSERT_EQ(disks_.size(), 2u);
    // Both disks have the number 1 in their own archive point; the id of the
    // point tells them apart.
    for (size_t i = 0; i < 2; ++i) {
        const std::string path = Narrow(BuildDiskPath(disks_[i]));
        const std::string computer = "\\archpit(" + IdWords(i == 0 ? 0 : 2) + ")";
        EXPECT_EQ(path.rfind(computer + "\\hd_", 0), 0u) << path;
        bool more = true, uncertain = true;
        EXPECT_EQ(ParseDiskPath(archive_, Path(path.c_str()), &more, &uncertain), disks_[i]) << path;
        const std::string byNumber = computer + "\\hd_num(1)";
        EXPECT_EQ(ParseDiskPath(archive_, Path(byNumber.c_str()), &more, &uncertain), disks_[i]) << byNumber;
        EXPECT_TRUE(uncertain);
    }
    int32_t point = 77;
    const std::string second = "\\archpit(" + IdWords(2) + ")";
    EXPECT_EQ(ParseComputerPath(archive_, Path(second.c_str()), &point, nullptr), archive_);
    EXPECT_EQ(point, 2);
    // An id the archive does not know: the computer, every disk a candidate.
    EXPECT_EQ(ParseComputerPath(archive_, Path("\\archpit(00000000000000000000000000000001)"), &point, nullptr),
              archive_);
    EXPECT_EQ(point, -1);
    // No current computer: none.
    EXPECT_EQ(ParseComputerPath(nullptr, Path(second.c_str()), &point, nullptr), nullptr);

    // Command 95 selects the computer at that point; query 95 names it back.
    Context().SetComputer(archive_);
    const std::u16string text = Path(second.c_str());
    DaApiCommand64(95, Address(text.c_str()));
    EXPECT_EQ(Error(), 0u);
    EXPECT_EQ(Context().archivePoint, 2);
    EXPECT_EQ(TextAt(Q(95)), text);
}

// ---- the platform --------------------------------------------------------

TEST(PlatformSeam, VersionFamilyAndFreeSpace) {
    const PlatformVersion version = ReadPlatformVersion();
    EXPECT_TRUE(version.nt);
    EXPECT_TRUE(version.newFamily);
    uint64_t bytes = 1;
    EXPECT_FALSE(PlatformFreeBytes(u"", true, bytes));
    EXPECT_EQ(bytes, 0u);
#ifdef _WIN32
    // The system's own answer for its system drive.
    EXPECT_TRUE(PlatformFreeBytes(u"C:\\", true, bytes));
    EXPECT_GT(bytes, 0u);
    EXPECT_TRUE(PlatformFreeBytes(u"C:\\", false, bytes));  // by drive root, as the 9x family asks
    EXPECT_GT(bytes, 0u);
    EXPECT_FALSE(PlatformFreeBytes(u"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", true, bytes));
#else
    // Native builds see no system-mounted volume.
    EXPECT_FALSE(PlatformFreeBytes(u"/", true, bytes));
#endif
}

}  // namespace
}  // namespace DaApi
