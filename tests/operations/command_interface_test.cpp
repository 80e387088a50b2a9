// The operation layer over the real command interface, opened on memory
// disks as its emulated computer: the roll-back of an operation to its mark
// with a step marker in the pending list, and the report build, which only
// looks and so leaves the selection as it found it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "da_api/da_api.h"
#include "da_api/state/da_pending.h"
#include "da_api/seams/inspection_seam.h"
#include "da_api/memory_source.h"
#include "operations/operation_impl.h"
#include "operations/operation_report.h"
#include "recording_engine.h"
#include "support/catalog_fixture.h"

namespace {

using namespace DaApi;
using DaApiTesting::MemorySource;
using DaApiTesting::PutEntry;

constexpr int32_t kCmdStepMarker = 82;
constexpr int32_t kCmdSelectId = 74;
constexpr int32_t kCmdType = 100;
constexpr int32_t kCmdDelete = 16;
constexpr int32_t kCmdTemporary = 190;
constexpr int32_t kQueryComputer = 48;
constexpr int32_t kQueryDisk = 61;
constexpr int32_t kQueryHolder = 73;
constexpr int32_t kQueryError = 163;

// Two primaries (0x83 at 63, 0x07 at 1134) and a logical in an extended
// partition.
std::shared_ptr<Fdisk::MemoryDisk> TwoPrimariesAndALogical() {
    auto disk = std::make_shared<Fdisk::MemoryDisk>(8192);
    disk->SetGeometry(Fdisk::DefaultGeometry(8192));
    auto& b = disk->Bytes();
    PutEntry(b, 0, 0, 0x83, 63, 1000, 0x80);
    PutEntry(b, 0, 1, 0x07, 1134, 1000);
    PutEntry(b, 0, 2, 0x05, 2205, 4000);
    PutEntry(b, 2205, 0, 0x0C, 63, 900);
    return disk;
}

class RealInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::EnsureProductCatalog();
        DaApiResetProcessState();
        qzv::ResetInspectionSeam();
        disk_ = TwoPrimariesAndALogical();
        initial_ = disk_->Bytes();
        DaApiInit(0x881 | kDaOpenNoLocalComputer, 0);
        DaApiRegisterResizers();
        DaApiCommand64(85, uint64_t(reinterpret_cast<uintptr_t>(new MemorySource({disk_}))));
        ASSERT_EQ(DaApiQuery(kQueryError), 0u);
    }
    void TearDown() override {
        Operations::ClearOperationReport();
        DaApiClose();
        DaApiResetProcessState();
        qzv::ResetInspectionSeam();
    }

    // The id of the partition that starts at `start`.
    uint64_t IdAt(uint64_t start) {
        const uint64_t recording = DaApiQuery(kCmdTemporary);
        DaApiCommand64(kCmdTemporary, 1);
        DaApiCommand64(kCmdSelectId, 0);
        uint64_t found = 0;
        for (;;) {
            DaApiCommand64(22, 0);
            const uint64_t id = DaApiQuery(kCmdSelectId);
            if (DaApiQuery(kQueryError) != 0) break;
            if (found == 0 && DaApiQuery(292) == 1 && DaApiQuery(114) == start) found = id;
        }
        DaApiCommand64(kCmdSelectId, 0);
        DaApiCommand64(kCmdTemporary, recording);
        return found;
    }
    uint64_t TypeOf(uint64_t id) {
        DaApiCommand64(kCmdSelectId, id);
        return DaApiQuery(kCmdType);
    }
    // The commands still pending (before the undo mark), oldest first.
    static std::vector<std::pair<int32_t, uint64_t>> PendingBeforeMark() {
        std::vector<std::pair<int32_t, uint64_t>> kept;
        for (DaRecordedCommand* n = DaApiFirstRecordedCommand(); n && n != DaApiUndoMark(); n = n->next)
            kept.push_back({n->code, n->argument});
        return kept;
    }

    std::shared_ptr<Fdisk::MemoryDisk> disk_;
    std::vector<uint8_t> initial_;
};

// The step marker is not where an operation's commands begin: rolling back
// to the command carrying the mark keeps what was recorded before it, the
// marker included, and the emulated state follows the list.
TEST_F(RealInterfaceTest, RollBackToTheMarkKeepsTheCommandsBeforeTheMarkedOne) {
    const uint64_t a = IdAt(63), b = IdAt(1134);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    constexpr uint32_t kMark = 7;
    DaApiCommand64(kCmdTemporary, 0);
    DaApiCommand64(kCmdStepMarker, 1);
    DaApiCommand64(kCmdSelectId, a);
    DaApiCommand64(kCmdType, kMark);   // the command carrying the mark
    DaApiCommand64(kCmdSelectId, b);
    DaApiCommand64(kCmdType, 0xA5);
    DaApiCommand64(kCmdTemporary, 1);
    using Kept = std::vector<std::pair<int32_t, uint64_t>>;
    ASSERT_EQ(PendingBeforeMark(),
              (Kept{{kCmdStepMarker, 1}, {kCmdSelectId, a}, {kCmdType, kMark}, {kCmdSelectId, b}, {kCmdType, 0xA5}}));
    ASSERT_EQ(TypeOf(a), kMark);
    ASSERT_EQ(TypeOf(b), 0xA5u);

    OperationsTest::RecordingEngine engine;
    Processor::AutoRef<Operations::OperationImpl> operation(new Operations::OperationImpl(engine));
    operation->RollBackTo(kMark);

    EXPECT_EQ(PendingBeforeMark(), (Kept{{kCmdStepMarker, 1}, {kCmdSelectId, a}}));
    EXPECT_EQ(DaApiLastRecordedArgument(), a);
    EXPECT_EQ(TypeOf(a), 0x83u);
    EXPECT_EQ(TypeOf(b), 0x07u);
    // The recording setting is back as it was.
    EXPECT_EQ(DaApiQuery(kCmdTemporary), 1u);
    EXPECT_EQ(disk_->Bytes(), initial_);
}

// Each state of each pending operation selects its own disk and object; the
// build hands the selection back as it was, whichever command opens the walk.
TEST_F(RealInterfaceTest, ReportBuildLeavesTheSelectionAsItFoundIt) {
    const uint64_t a = IdAt(63), b = IdAt(1134);
    ASSERT_NE(b, 0u);
    DaApiCommand64(kCmdTemporary, 0);
    DaApiCommand64(kCmdSelectId, b);
    DaApiCommand64(kCmdDelete, 0);
    DaApiCommand64(kCmdTemporary, 1);
    // The first rebuild after recording makes the engine objects anew, so a
    // holder handle taken before it names nothing afterwards: bring the
    // emulated state up to date before taking the selection.
    DaApiRebuild(1);
    for (const bool walkFlag : {false, true}) {
        DaApiCommand64(kCmdSelectId, a);
        const uint64_t computer = DaApiQuery(kQueryComputer);
        const uint64_t disk = DaApiQuery(kQueryDisk);
        const uint64_t holder = DaApiQuery(kQueryHolder);
        ASSERT_NE(holder, 0u);
        Operations::BuildOperationReport(0, walkFlag);
        // The recorded delete is walked as a pending operation (command 145
        // walks the backup operations instead, of which there are none).
        if (!walkFlag) {
            ASSERT_EQ(Operations::OperationReportEntries().size(), 1u);
            EXPECT_EQ(Operations::OperationReportEntries()[0].title, u"Deleting partition");
        }
        EXPECT_EQ(DaApiQuery(kQueryComputer), computer) << walkFlag;
        EXPECT_EQ(DaApiQuery(kQueryDisk), disk) << walkFlag;
        EXPECT_EQ(DaApiQuery(kQueryHolder), holder) << walkFlag;
        EXPECT_EQ(DaApiQuery(kCmdSelectId), a) << walkFlag;
    }
    EXPECT_EQ(disk_->Bytes(), initial_);
}

}  // namespace
