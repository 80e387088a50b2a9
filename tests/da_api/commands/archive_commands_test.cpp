// The commands of archive computers over a client archive of two archive
// points: selecting the computer and its points, the speed of its disks,
// the iteration filter that keeps stepping inside the chosen point, and the
// archive step in its three modes with the archive's answers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../archive_fixture.h"
#include "da_api/da_api.h"
#include "da_api/state/da_pending.h"
#include "da_api/state/da_records.h"
#include "da_api/state/da_state.h"
#include "engine/archive.h"
#include "../memory_model.h"

namespace DaApi {
namespace {

uint64_t ArchiveAddress(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

// A point list as a client allocates it for commands 44 and 141: 32-bit
// words, the count first, in a block the interface frees as a text.
uint64_t NewPointList(const std::vector<uint32_t>& points) {
    const size_t words = points.size() + 1;
    auto* block = new char16_t[words * 2];
    const auto count = uint32_t(points.size());
    std::memcpy(block, &count, sizeof count);
    if (!points.empty()) std::memcpy(block + 2, points.data(), points.size() * sizeof(uint32_t));
    return ArchiveAddress(block);
}

class ArchiveCommandsTest : public MemoryModelTest {
protected:
    void SetUp() override {
        MemoryModelTest::SetUp();
        AddDisk(0x1234);
        archive_ = Engine::CreateArchiveComputer(std::make_unique<TwoPointArchive>(&calls_), 0);
        ASSERT_NE(archive_, nullptr);
        for (Engine::Disk* d = archive_->disks.First(); d; d = Engine::DiskList::Next(d)) disks_.push_back(d);
        ASSERT_EQ(disks_.size(), 2u);
    }
    void TearDown() override {
        ClearPending();
        ClearOperationRecords();
        archive_->Close();
        MemoryModelTest::TearDown();
    }
    static void ClearPending() {
        while (DaApiFirstRecordedCommand()) DaApiRemoveFirstRecordedCommand();
    }

    static uint64_t C(int32_t code, uint64_t argument = 0) { return DaApiCommand64(code, argument); }
    static uint64_t Q(int32_t code) { return DaApiQuery(code); }
    static uint64_t Error() { return DaApiQuery(163); }

    ArchiveCalls calls_;
    Engine::ArchiveComputer* archive_ = nullptr;
    std::vector<Engine::Disk*> disks_;
};

TEST_F(ArchiveCommandsTest, ArchivePointsAreSelectedOnlyOnArchiveComputers) {
    DaOperationContext& c = Context();
    // On the local computer: 4 and 46 refuse with -1, 45 refuses but stores.
    C(7);
    C(4);
    EXPECT_EQ(Error(), 19u);
    EXPECT_EQ(c.archivePoint, -1);
    C(45, 2);
    EXPECT_EQ(Error(), 19u);
    EXPECT_EQ(c.archivePoint, 2);
    uint8_t id[16];
    ArchivePointIdOf(kSecondPointItem, id);
    C(46, ArchiveAddress(id));
    EXPECT_EQ(Error(), 19u);
    EXPECT_EQ(c.archivePoint, -1);

    // Command 6 finds the archive computer after the current one, and none
    // after it.
    C(6);
    EXPECT_EQ(Q(48), uint64_t(uint32_t(archive_->number)));
    EXPECT_EQ(Q(6), 1u);
    C(6);
    EXPECT_EQ(Q(48), 0u);
    C(48, uint32_t(archive_->number));

    // Command 4 walks the points from "all" through both and back.
    C(45, uint32_t(-1));
    EXPECT_EQ(Error(), 0u);
    const int32_t expected[] = {int32_t(kFirstPointItem), int32_t(kSecondPointItem), -1, int32_t(kFirstPointItem)};
    for (int32_t point : expected) {
        C(4);
        EXPECT_EQ(Error(), 0u);
        EXPECT_EQ(c.archivePoint, point);
    }

    // Command 46 by the point's id; recorded as 45 with its index.
    c.readOnly = 0;
    C(46, ArchiveAddress(id));
    EXPECT_EQ(Error(), 0u);
    EXPECT_EQ(c.archivePoint, int32_t(kSecondPointItem));
    ASSERT_NE(DaApiFirstRecordedCommand(), nullptr);
    EXPECT_EQ(DaApiFirstRecordedCommand()->code, 45);
    EXPECT_EQ(DaApiFirstRecordedCommand()->argument, uint64_t(kSecondPointItem));
    uint8_t unknown[16] = {1};
    C(46, ArchiveAddress(unknown));
    EXPECT_EQ(c.archivePoint, -1);
    c.readOnly = 1;
}

TEST_F(ArchiveCommandsTest, SpeedOfTheArchiveDisks) {
    C(7);
    C(142, 5000);
    EXPECT_EQ(Error(), 19u);
    C(48, uint32_t(archive_->number));
    C(142, 5000);
    EXPECT_EQ(Error(), 0u);
    for (Engine::Disk* d : disks_) EXPECT_EQ(d->Throughput(), 5000u);
    C(142, 0);  // 0 keeps what was stored
    for (Engine::Disk* d : disks_) EXPECT_EQ(d->Throughput(), 5000u);
}

TEST_F(ArchiveCommandsTest, SteppingStaysInsideTheChosenArchivePoint) {
    DaOperationContext& c = Context();
    C(48, uint32_t(archive_->number));
    auto disksStepped = [&]() {
        std::vector<Engine::Disk*> seen;
        c.currentDisk = 0;
        for (int i = 0; i < 5; ++i) {
            C(161, 0);
            if (!c.CurrentDisk()) break;
            seen.push_back(c.CurrentDisk());
        }
        return seen;
    };
    c.archivePoint = int32_t(kSecondPointItem);
    EXPECT_EQ(disksStepped(), std::vector<Engine::Disk*>{disks_[1]});
    EXPECT_EQ(c.archivePoint, int32_t(kSecondPointItem));  // selecting a disk keeps it
    c.archivePoint = int32_t(kFirstPointItem);
    EXPECT_EQ(disksStepped(), std::vector<Engine::Disk*>{disks_[0]});
    c.archivePoint = -1;
    EXPECT_EQ(disksStepped(), disks_);

    // Command 22 through every partition of the model skips the archive
    // partition while another point is chosen.
    auto partitionsStepped = [&]() {
        std::vector<Engine::Holder*> seen;
        c.currentPartition = nullptr;
        for (Engine::Holder* h = nullptr; seen.size() < 50;) {
            C(22);
            h = c.CurrentHolder();
            if (!h) break;
            if (h->IsPartition() && h->disk->GetComputer() == archive_) seen.push_back(h);
        }
        return seen;
    };
    c.SetComputer(archive_);
    c.archivePoint = int32_t(kFirstPointItem);
    EXPECT_TRUE(partitionsStepped().empty());
    c.SetComputer(archive_);
    c.archivePoint = int32_t(kSecondPointItem);
    EXPECT_EQ(partitionsStepped().size(), 1u);
}

// Partitions listed without a disk land on one disk per archive point,
// which stands for the point's easy volumes.
class LooseArchive : public TwoPointArchive {
public:
    uint32_t ItemKind(uint32_t item) override {
        static const uint32_t kinds[] = {Engine::kItemArchivePoint, Engine::kItemPartition, Engine::kItemArchivePoint,
                                         Engine::kItemPartition};
        return item < 4 ? kinds[item] : 0;
    }
    uint32_t ItemCount() override { return 4; }
};

TEST_F(ArchiveCommandsTest, TheEasyVolumeDiskOfTheCurrentArchivePoint) {
    auto* loose = Engine::CreateArchiveComputer(std::make_unique<LooseArchive>(), 0);
    ASSERT_NE(loose, nullptr);
    std::vector<Engine::Disk*> disks;
    for (Engine::Disk* d = loose->disks.First(); d; d = Engine::DiskList::Next(d)) disks.push_back(d);
    ASSERT_EQ(disks.size(), 2u);
    DaOperationContext& c = Context();
    C(48, uint32_t(loose->number));
    for (int32_t point : {2, 0}) {
        c.archivePoint = point;
        C(18);
        EXPECT_EQ(c.CurrentDisk(), disks[point == 0 ? 0 : 1]) << point;
    }
    c.archivePoint = -1;
    C(18);
    EXPECT_EQ(c.CurrentDisk(), disks[0]);
    loose->Close();
}

struct StepCase {
    const char* name;
    int32_t code;
    uint8_t direct;
    uint8_t recordOperations;
    std::vector<uint32_t> points;  // the command's list (44 and 141)
    uint32_t checks;               // calls of the archive's check
    bool recorded;                 // an operation record of code 3
};

TEST_F(ArchiveCommandsTest, ArchiveStepRunsWhenItsModeSaysSo) {
    const StepCase cases[] = {
        {"3 emulated", 3, 0, 0, {}, 0, false},
        {"3 recorded", 3, 0, 1, {}, 0, true},
        {"3 replayed", 3, 1, 0, {}, 1, false},
        {"28 at once", 28, 0, 0, {}, 1, false},
        {"44 replayed", 44, 1, 0, {0, 2}, 1, false},
        {"44 with an empty list", 44, 1, 0, {}, 1, false},
        {"141 at once", 141, 0, 0, {2}, 1, false},
    };
    calls_.size = 2000000;
    for (const StepCase& t : cases) {
        SCOPED_TRACE(t.name);
        ClearOperationRecords();
        calls_.checks = 0;
        calls_.checkedPoints.clear();
        C(48, uint32_t(archive_->number));
        C(142, 1000);
        DaOperationContext& c = Context();
        c.direct = t.direct;
        c.recordOperations = t.recordOperations;
        // 44 outside recording is the dispatcher's to free; a list the test
        // passes to it directly is freed here.
        const bool listed = t.code == 44 || t.code == 141;
        const uint64_t list = listed ? NewPointList(t.points) : 0;
        C(t.code, list);
        EXPECT_EQ(Error(), 0u);
        EXPECT_EQ(calls_.checks, t.checks);
        if (t.checks != 0) {
            EXPECT_EQ(calls_.checkedPoints, t.points);
            EXPECT_TRUE(calls_.checkHadStop);
        }
        const OperationRecord* record = FirstOperationRecord();
        EXPECT_EQ(record != nullptr, t.recorded);
        // The estimate: size times 1000 over the first disk's speed.
        if (record) {
            EXPECT_EQ(record->parameter, 2000000u);
        }
        if (t.code == 44 && t.direct) delete[] reinterpret_cast<char16_t*>(uintptr_t(list));
        c.direct = 0;
        c.recordOperations = 0;
    }
    // On the local computer every mode refuses.
    for (int32_t code : {3, 28, 44, 141}) {
        C(7);
        C(code, 0);
        EXPECT_EQ(Error(), 19u) << code;
    }
}

TEST_F(ArchiveCommandsTest, ArchiveStepAnswers) {
    C(48, uint32_t(archive_->number));
    // Stopped: no error, the stop flag is set.
    calls_.answer = Fdisk::Error(1, 1, 0x70022, u"stopped");
    C(28);
    EXPECT_EQ(Error(), 0u);
    EXPECT_EQ(Context().stop, 1u);
    EXPECT_TRUE(Context().lastError.IsEmpty());
    // Any other failure: error word 8, its cause in last_error.
    calls_.answer = Fdisk::Error(1, 2, 0x70020, u"The archive is corrupted.");
    C(28);
    EXPECT_EQ(Error(), 8u);
    EXPECT_EQ(Q(326), 0x70020u);
}

}  // namespace
}  // namespace DaApi
