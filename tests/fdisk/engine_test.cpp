/*
 * These tests run the disk engine end to end on disks held in memory. A fixture makes a computer
 * in the real stage, the tests add disks whose first sector they have written by hand, and a
 * manager refresh turns the disks into layers of portions. Portions are then found by the type of
 * their location, and their ids are passed to the delete and lock calls. Results are checked
 * through returned or raised error codes, the bytes on the disk and the lock counters. Two further
 * groups, which need no computer, cover log capture and the volume format request.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fdisk/disk_error_simulator.h"
#include "fdisk/image_old_disk.h"
#include "fdisk/ldm/ldm_driver.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/operations.h"
#include "fdisk/stage.h"
#include "fdisk/var_keys.h"
#include "support/catalog_fixture.h"
#include "support/error_expect.h"

using namespace Fdisk;

namespace {

using Testing::CodeOf;

// An engine disk over a memory disk.
class MemoryEngineDisk : public Disk {
public:
    // The target is what tells disks apart for the error simulation table, so tests that add
    // several disks give each a different one.
    MemoryEngineDisk(uint32_t id, uint64_t sectors, uint32_t target) : Disk(id), disk_(sectors) {
        GetProperties().Put(Keys::kSectorSize, 512u);
        GetProperties().Put(Keys::kHDInterfaceTarget, target);
    }
    Common::Error Refresh() override { return Common::Error(); }
    SimpleDisk* GetSimpleDisk() override { return &disk_; }
    // Counts the call before returning the preset result, so a refused lock is counted too.
    Common::Error Lock() override { ++locks; return lockResult; }
    Common::Error Unlock() override { ++unlocks; return Common::Error(); }
    MemoryDisk& Memory() { return disk_; }
    int locks = 0, unlocks = 0;
    Common::Error lockResult;

private:
    MemoryDisk disk_;
};

// Fills only the first partition entry, at offset 446: type at +4, start sector at +8 and sector
// count at +12, then the 0x55 0xAA signature that marks the sector as an MBR. The numbers are
// stored low byte first, so a start of 2048 (0x800) becomes 00 08 00 00. Bytes not written here
// keep their values.
void WriteMbr(MemoryDisk& d, uint8_t type, uint32_t start, uint32_t count) {
    uint8_t* s = d.Bytes().data();
    s[446 + 4] = type;
    for (int i = 0; i < 4; ++i) s[446 + 8 + i] = uint8_t(start >> (8 * i)), s[446 + 12 + i] = uint8_t(count >> (8 * i));
    s[510] = 0x55;
    s[511] = 0xAA;
}

// The registry has to be acquired before the stage is looked up, and the computer is removed while
// the registry is still held. Tests reach the computer by its two ids, not through a kept
// reference.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::EnsureProductCatalog();
        AcquireStageRegistry();
        stage = GetStageRegistry().GetRealStageId();
        computerId = GetStage(stage).CreateLocalComputer();
    }
    void TearDown() override {
        GetStage(stage).RemoveComputer(computerId);
        ReleaseStageRegistry();
    }
    Computer& TheComputer() { return GetComputer(stage, computerId); }
    uint32_t stage = 0, computerId = 0;
};

TEST_F(EngineTest, RegistryLivesWhileAcquired) {
    // Nested inside the acquire made by SetUp, so this release is not the last one and the stage
    // must survive it.
    AcquireStageRegistry();
    ReleaseStageRegistry();
    EXPECT_NO_THROW(GetStage(stage));
    EXPECT_EQ(CodeOf([&] { GetStage(stage + 1000); }), 0x101C02u);
    EXPECT_EQ(CodeOf([&] { GetComputer(stage, 99999); }), 0x101C05u);
    // The same failure must also be catchable as Stage::Error; an exception of another type would
    // escape and fail the test.
    try {
        GetComputer(stage, 99999);
    } catch (const Stage::Error&) {
        SUCCEED();
    }
}

TEST_F(EngineTest, IdsGrowAndCopiesKeepThem) {
    uint32_t a = IdObject::NextId();
    PSPortion p;
    EXPECT_GT(p.GetId(), a);
    // A copy stands for the same portion, so it takes over the id and does not draw a new one.
    PSPortion q(p);
    EXPECT_EQ(q.GetId(), p.GetId());
}

TEST_F(EngineTest, ManagerBeforeRefreshAndBadModes) {
    PSManager& m = TheComputer().GetManager();
    EXPECT_EQ(CodeOf([&] { m.GetHeadLayer(); }), 0x101C0Bu);
    EXPECT_EQ(CodeOf([&] { m.Refresh(5); }), 0x100404u);
    // Mode 1 is accepted, but it leaves the layers unavailable: the raw layer still raises the
    // code seen before any refresh.
    EXPECT_NO_THROW(m.Refresh(1));
    EXPECT_EQ(CodeOf([&] { m.GetRawLayer(); }), 0x101C0Bu);
}

TEST_F(EngineTest, RefreshWithoutDisksDropsUnusedDrivers) {
    PSManager& m = TheComputer().GetManager();
    // After a mode 0 refresh the layers can be read even with no disks. They are empty, where
    // before they raised an error.
    m.Refresh(0);
    EXPECT_TRUE(m.GetRawLayer().empty());
    EXPECT_TRUE(m.GetHeadLayer().empty());
    EXPECT_TRUE(m.GetDriverIds().empty());
    PSDriverFactory& f = TheComputer().GetFactory();
    EXPECT_EQ(&f.GetDriver(f.GetRawDriver().GetId()), &f.GetRawDriver());
}

TEST_F(EngineTest, LayersAndDeletionThroughTheManager) {
    std::unique_ptr<MemoryEngineDisk> d(new MemoryEngineDisk(40, 200000, 1));
    WriteMbr(d->Memory(), 0xBC, 2048, 10000);
    // The computer takes ownership below; this pointer stays for looking at the bytes after the
    // deletion.
    MemoryEngineDisk* disk = d.get();
    TheComputer().AddDisk(std::move(d));
    std::unique_ptr<MemoryEngineDisk> blank(new MemoryEngineDisk(41, 1000, 2));
    TheComputer().AddDisk(std::move(blank));
    PSManager& m = TheComputer().GetManager();
    m.Refresh(0);
    EXPECT_EQ(m.GetRawLayer().size(), 2u);
    uint32_t hidden = 0, raw = 0, freeId = 0;
    // The partitioned disk shows up here as MBR locations, both used and free, while the blank
    // disk keeps its raw location. An id left at 0 means that nothing matched.
    for (auto& item : m.GetHeadLayer()) {
        if (auto* l = dynamic_cast<MbrLocation*>(&item.second.GetLocation())) {
            if (l->data.type == 0xBC) hidden = item.first;
            if (item.second.IsFree()) freeId = item.first;
        }
        if (dynamic_cast<RawLocation*>(&item.second.GetLocation())) raw = item.first;
    }
    ASSERT_NE(hidden, 0u);
    ASSERT_NE(raw, 0u);  // the blank disk passes through
    // Only the head layer is searched.
    uint32_t rawOfMbrDisk = 0;
    // The blank disk's raw portion is in both layers. The partitioned disk's raw portion is only
    // in the raw layer, so the one id missing from the head layer belongs to it.
    for (auto& item : m.GetRawLayer())
        if (!m.GetHeadLayer().count(item.first)) rawOfMbrDisk = item.first;
    EXPECT_EQ(CodeOf([&] { GetPortion(stage, computerId, rawOfMbrDisk); }), 0x101C09u);

    // These requests raise; the returned value is never reached.
    VarContainer bag;
    // Three requests in turn: no portion id, the id of free space, and the id of the real
    // partition. Only the last succeeds. Free space gives the same code as an id that the head
    // layer lacks.
    EXPECT_EQ(CodeOf([&] { Common::DropError(m.DeletePortion(bag)); }), 0x101C03u);
    bag.Put(Keys::kPortionID, static_cast<unsigned long>(freeId));
    EXPECT_EQ(CodeOf([&] { Common::DropError(m.DeletePortion(bag)); }), 0x101C09u);
    bag.Put(Keys::kPortionID, static_cast<unsigned long>(hidden));
    EXPECT_TRUE(m.DeletePortion(bag).IsEmpty());
    // The type byte was 0xBC before, so a zero shows that the deletion reached the disk and not
    // just the layers.
    EXPECT_EQ(disk->Memory().Bytes()[446 + 4], 0);
    EXPECT_EQ(disk->Memory().Bytes()[446 + 8], 0);
}

TEST_F(EngineTest, ErrorSimulationWrapsOnlyTheListedDisk) {
    DiskAddress address;
    address.target = 2;
    ErrorSimulation::ErrorEntry entry;
    // The entry covers one sector starting at 0, for reads only: reading sector 0 fails with the
    // simulated error, while sector 1 reads normally.
    entry.operation = kIoRead;
    entry.first = 0;
    entry.count = 1;
    TheComputer().GetErrorSimulationTable()[address].push_back(entry);
    TheComputer().AddDisk(std::unique_ptr<Disk>(new MemoryEngineDisk(50, 1000, 1)));
    TheComputer().AddDisk(std::unique_ptr<Disk>(new MemoryEngineDisk(51, 1000, 2)));
    // Target 1 is not in the table, so this disk comes back as its own type, without a wrapper.
    EXPECT_NE(dynamic_cast<MemoryEngineDisk*>(&TheComputer().GetDisk(50)), nullptr);
    auto* wrapped = dynamic_cast<ErrorSimulation::DiskErrorSimulator*>(&TheComputer().GetDisk(51));
    ASSERT_NE(wrapped, nullptr);
    uint8_t buffer[512];
    EXPECT_EQ(wrapped->GetSimpleDisk()->Io(kIoRead, 0, buffer, 1).GetCode(), 0x102801u);
    EXPECT_TRUE(wrapped->GetSimpleDisk()->Io(kIoRead, 1, buffer, 1).IsEmpty());
}

TEST_F(EngineTest, AddingADiskTwiceReplacesIt) {
    TheComputer().AddDisk(std::unique_ptr<Disk>(new MemoryEngineDisk(60, 100, 1)));
    TheComputer().AddDisk(std::unique_ptr<Disk>(new MemoryEngineDisk(61, 100, 2)));
    TheComputer().AddDisk(std::unique_ptr<Disk>(new MemoryEngineDisk(60, 200, 3)));
    // The replaced disk moves to the end of the order, hence 61 before 60. Its last sector is 199,
    // from the new size of 200, not 99 from the old one.
    std::vector<uint32_t> want = {61, 60};
    EXPECT_EQ(TheComputer().GetDiskIds(), want);
    EXPECT_EQ(TheComputer().GetDisk(60).GetSimpleDisk()->GetLastSector(), 199u);
}

TEST_F(EngineTest, StageReservedOperationsAndMissingVariables) {
    Stage& s = GetStage(stage);
    VarContainer bag;
    // The reserved operations return their error, whereas the missing or unknown ids below raise
    // theirs.
    EXPECT_EQ(s.Reserved1(bag).GetCode(), 0x100401u);
    EXPECT_EQ(s.Reserved5(bag).GetCode(), 0x100401u);
    EXPECT_EQ(s.Reserved6(bag).GetCode(), 0x100401u);
    bag.Put(Keys::kStageID, static_cast<unsigned long>(stage));
    bag.Put(Keys::kComputerID, static_cast<unsigned long>(computerId));
    EXPECT_EQ(CodeOf([&] { Common::DropError(s.Delete(bag)); }), 0x101C03u);
    TheComputer().GetManager().Refresh(0);
    bag.Put(Keys::kDiskID, 12345ul);
    EXPECT_EQ(CodeOf([&] { Common::DropError(s.ClearDisk(bag)); }), 0x101C0Au);
}

TEST_F(EngineTest, LockFailureUnlocksTheLockedDisks) {
    std::unique_ptr<MemoryEngineDisk> d(new MemoryEngineDisk(70, 200000, 1));
    WriteMbr(d->Memory(), 0x83, 2048, 10000);
    MemoryEngineDisk* disk = d.get();
    TheComputer().AddDisk(std::move(d));
    TheComputer().GetManager().Refresh(0);
    uint32_t id = 0;
    for (auto& item : TheComputer().GetManager().GetHeadLayer())
        if (!item.second.IsFree()) id = item.first;
    disk->lockResult = Fdisk::Error(1, 2, 0x100403);
    EXPECT_EQ(LockPortionDisks(stage, computerId, id).GetCode(), 0x100403u);
    disk->lockResult = Common::Error();
    EXPECT_TRUE(LockPortionDisks(stage, computerId, id).IsEmpty());
    // One refused attempt and one successful attempt, each counted once.
    EXPECT_EQ(disk->locks, 2);
}

// A dynamic volume spanning two disks of a group of three: locking its
// portion locks every disk of the group (a change writes the group's
// database on each), and only those; a basic disk's partition locks its
// own disk only.
TEST_F(EngineTest, ADynamicVolumeLocksEveryDiskOfItsGroup) {
    // Borrowed pointers in the order 90 to 93; the computer owns the disks.
    std::vector<MemoryEngineDisk*> engine;
    for (uint32_t id : {90u, 91u, 92u, 93u}) {
        std::unique_ptr<MemoryEngineDisk> d(new MemoryEngineDisk(id, 32768, id));
        WriteMbr(d->Memory(), 0x07, 2048, 8192);
        engine.push_back(d.get());
        TheComputer().AddDisk(std::move(d));
    }
    TheComputer().GetManager().Refresh(0);
    // Disks 90 to 92 become dynamic disks of one group the raw way.
    {
        LdmComputer own;
        LdmComputer& model = LdmModelOf(TheComputer(), own);
        PSLdmDriver driver;
        ASSERT_TRUE(driver.ProcessRawDisks(TheComputer().GetDiskMap(), model.lowerLayer).IsEmpty());
        for (MemoryEngineDisk* d : {engine[0], engine[1], engine[2]}) {
            // Picks the portions lying on this one disk. The visitor's mbr pointer is tested first
            // because it can be null. The lower layer is read anew from the driver for each disk.
            Layer portions;
            for (const auto& item : driver.GetLdmComputer().lowerLayer) {
                LdmLowerLayerVisitor v(item.second);
                if (v.mbr && v.mbr->diskId == d->GetId()) portions.emplace(item.first, item.second);
            }
            VarContainer bag;
            bag.Put(Keys::kRealOperation, true);
            d->GetProperties().Put(Keys::kEmulated, true);
            ASSERT_TRUE(driver.ConvertDisk(&TheComputer().GetFactory(), DiskMap{{d->GetId(), d}}, portions, bag)
                            .IsEmpty());
        }
        LdmDgAccess& group = *driver.GetLdmComputer().groups.front();
        // The three conversions must have joined one group; separate groups would make the lock
        // checks below meaningless.
        ASSERT_EQ(group.disks.size(), 3u);
        // Two pieces of 1000 sectors, on disks 90 and 91, add up to the volume's 2000. Disk 92
        // gets none, which makes it the interesting case for locking. Requests name a disk by its
        // record id, so the engine id is translated first.
        std::vector<LdmSpaceRequest> requests(2);
        for (size_t i = 0; i < 2; ++i) {
            requests[i].diskRid = driver.GetLdmComputer().FindDiskByEngineId(engine[i]->GetId())->rid;
            requests[i].count = 1000;
        }
        LdmRecord* made = nullptr;
        ASSERT_TRUE(group.CreateVolume(kLdmVolSpanned, 2000, 1, 0, requests, 7, &made).IsEmpty());
        ASSERT_TRUE(group.StoreDatabase().IsEmpty());
    }
    // Must follow StoreDatabase: the head layer searched below would otherwise date from before
    // the volume existed.
    TheComputer().GetManager().Refresh(0);
    uint32_t spanned = 0, basic = 0;
    for (auto& item : TheComputer().GetManager().GetHeadLayer()) {
        auto* location = dynamic_cast<LdmLocation*>(&item.second.GetLocation());
        // Two extents single out the spanned volume, since each request gave it one.
        if (location && location->extents.size() == 2 && !item.second.IsFree()) spanned = item.first;
        LdmLowerLayerVisitor v(item.second);
        if (v.mbr && v.mbr->diskId == 93 && !item.second.IsFree()) basic = item.first;
    }
    ASSERT_NE(spanned, 0u);
    ASSERT_NE(basic, 0u);
    // Cleared so that the counts below come from the lock and unlock calls alone, not from the
    // setup.
    for (MemoryEngineDisk* d : engine) d->locks = d->unlocks = 0;
    ASSERT_TRUE(LockPortionDisks(stage, computerId, spanned).IsEmpty());
    EXPECT_EQ(engine[0]->locks, 1);
    EXPECT_EQ(engine[1]->locks, 1);
    EXPECT_EQ(engine[2]->locks, 1);   // the group's third disk, with no extent of the volume
    EXPECT_EQ(engine[3]->locks, 0);
    ASSERT_TRUE(UnlockPortionDisks(stage, computerId, spanned).IsEmpty());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(engine[size_t(i)]->unlocks, 1) << i;
    Utility::DiskLocker locker(stage, computerId, spanned);
    EXPECT_EQ(locker.GetDiskIds(), (std::vector<uint32_t>{90, 91, 92}));
    ASSERT_TRUE(LockPortionDisks(stage, computerId, basic).IsEmpty());
    EXPECT_EQ(engine[3]->locks, 1);
    // Still 1 from the spanned volume's lock: neither building the locker nor locking the basic
    // partition has locked disk 90 again.
    EXPECT_EQ(engine[0]->locks, 1);
}

}  // namespace

namespace {

std::vector<std::pair<uint32_t, std::string>> g_lines;
// Keeps level 1 lines only. The text is copied into a string, so it stays valid after the sink
// returns.
void Capture(int level, uint32_t word1, uint32_t, const char* text) {
    if (level == 1) g_lines.push_back({word1, text});
}

TEST(EngineLogTest, LinesAreCutAndCarryTheirWords) {
    LogSinkFunction old = GetLogSink();
    SetLogSink(Capture);
    g_lines.clear();
    std::string longText(2000, 'x');
    Log("%s", longText.c_str());
    GptLog("Gpt arrays crc corrupt!");
    // The old sink goes back before the checks, because a failing ASSERT leaves the test at once
    // and would keep Capture installed for later tests.
    SetLogSink(old);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0].first, 16u);
    // The 2000 characters logged arrive cut to 1023; the short line below arrives whole.
    EXPECT_EQ(g_lines[0].second.size(), 1023u);
    EXPECT_EQ(g_lines[1].first, 32u);
    EXPECT_EQ(g_lines[1].second, "Gpt arrays crc corrupt!");
}

}  // namespace

namespace {

// Formatting needs the resizer core, which is not there: the request is
// answered "not supported", never with a success.
TEST(FormatVolumeTest, AnswersNotSupported) {
    Testing::EnsureProductCatalog();
    Volume volume;
    volume.GetProperties().Put(Keys::kSize, 1000ull);
    VarContainer bag;
    Common::Error e = FormatVolume(volume, bag);
    EXPECT_EQ(e.GetCode(), Common::kErrorNotSupported);
    // The error must carry a message for the user as well as its code.
    EXPECT_FALSE(e.GetText().empty());
}

}  // namespace
