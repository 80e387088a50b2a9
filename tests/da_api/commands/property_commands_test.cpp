// Unit tests of the property commands on a memory disk (they run under
// Wine too): the operation records of the letter, LBA-flag and property
// commands with their images, undo of them, the verification of a change
// prepared in read-only mode, a partition that change marks deleted
// selected again by id, and the delete of a new partition not placed yet.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "da_api/da_api.h"
#include "da_api/state/da_pending.h"
#include "da_api/state/da_records.h"
#include "da_api/state/da_state.h"
#include "da_api/seams/inspection_seam.h"
#include "../memory_source.h"

namespace {

using namespace DaApi;
using DaApiTesting::MemorySource;
using DaApiTesting::PutEntry;

uint64_t PropertyAddress(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

constexpr uint64_t kFirstStart = 63;
constexpr uint64_t kSecondStart = 12096;

class PropertyCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        DaApiResetProcessState();
        qzv::ResetInspectionSeam();
        disk_ = std::make_shared<Fdisk::MemoryDisk>(32768);
        disk_->SetGeometry(Fdisk::DefaultGeometry(32768, 63, 15));
        PutEntry(disk_->Bytes(), 0, 0, 0x83, uint32_t(kFirstStart), 4977, 0x80);
        PutEntry(disk_->Bytes(), 0, 1, 0x83, uint32_t(kSecondStart), 4032);
        initial_ = disk_->Bytes();
        DaApiInit(0x881 | kDaOpenNoLocalComputer, 0);
        DaApiRegisterResizers();
        DaApiCommand64(85, PropertyAddress(new MemorySource({disk_})));
        ASSERT_EQ(DaApiQuery(163), 0u);
    }
    void TearDown() override {
        DaApiClose();
        DaApiResetProcessState();
        qzv::ResetInspectionSeam();
    }
    bool Unchanged() const { return disk_->Bytes() == initial_; }
    // The id of the partition that starts at `start` (0 when none); looking
    // is not recorded.
    uint64_t IdAt(uint64_t start) {
        const uint64_t readOnly = DaApiQuery(190);
        DaApiCommand64(190, 1);
        DaApiCommand64(74, 0);
        uint64_t found = 0;
        for (;;) {
            DaApiCommand64(22, 0);
            const uint64_t id = DaApiQuery(74);
            if (DaApiQuery(163) != 0) break;
            if (DaApiQuery(292) == 1 && DaApiQuery(114) == start && found == 0) found = id;
        }
        DaApiCommand64(74, 0);
        DaApiCommand64(190, readOnly);
        return found;
    }
    // The records the rebuild with records leaves, as code, before image's
    // start and length, after image's start and length (-1: no image).
    struct RecordView {
        uint32_t code;
        int64_t beforeStart, beforeLength, afterStart, afterLength;
        bool operator==(const RecordView& o) const {
            return code == o.code && beforeStart == o.beforeStart && beforeLength == o.beforeLength &&
                   afterStart == o.afterStart && afterLength == o.afterLength;
        }
    };
    std::vector<RecordView> Records() {
        DaApiRebuild(1);
        std::vector<RecordView> out;
        for (OperationRecord* r = FirstOperationRecord(); r; r = NextOperationRecord(r)) {
            out.push_back({r->code, r->before ? int64_t(r->before->start) : -1,
                           r->before ? int64_t(r->before->length) : -1, r->after ? int64_t(r->after->start) : -1,
                           r->after ? int64_t(r->after->length) : -1});
        }
        return out;
    }

    std::shared_ptr<Fdisk::MemoryDisk> disk_;
    std::vector<uint8_t> initial_;
};

TEST_F(PropertyCommandsTest, RecordedPropertiesKeepTheirImagesAndUndo) {
    struct Case {
        const char* name;
        bool selectPartition;  // else the disk only
        int32_t code;
        uint64_t argument;
        uint32_t wantCode;
        int64_t beforeStart, beforeLength, afterStart, afterLength;
        int32_t query;      // what undo gives back, and redo takes again
        uint64_t changed, original;
    };
    const Case cases[] = {
        // The partition before and after.
        {"letter", true, 77, 'G', 77, int64_t(kSecondStart), 4032, int64_t(kSecondStart), 4032, 0, 0, 0},
        // The MBR (sector 0, one sector) before and after.
        {"LBA flag", false, 76, 0, 76, 0, 1, 0, 1, 76, 0, 1},
        // The MBR before, the partition after.
        {"property pair", true, 103, 0x0000000700000003ull, 103, 0, 1, int64_t(kSecondStart), 4032, 103,
         0x0000000700000003ull, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        const uint64_t id = IdAt(kSecondStart);
        DaApiCommand64(190, 0);
        if (c.selectPartition) DaApiCommand64(74, id);
        else DaApiCommand64(61, 1);
        DaApiCommand64(c.code, c.argument);
        EXPECT_EQ(DaApiQuery(163), 0u) << c.name;
        const std::vector<RecordView> want = {{c.wantCode, c.beforeStart, c.beforeLength, c.afterStart, c.afterLength}};
        EXPECT_TRUE(Records() == want) << c.name;
        if (c.query != 0) {
            EXPECT_EQ(DaApiQuery(c.query), c.changed) << c.name;
            DaApiUndoRedo(false, true, 0);
            DaApiCommand64(190, 1);
            DaApiCommand64(61, 1);
            EXPECT_EQ(DaApiQuery(c.query), c.original) << c.name << ": undone";
            DaApiUndoRedo(true, true, 0);
            EXPECT_EQ(DaApiQuery(c.query), c.changed) << c.name << ": redone";
        }
        EXPECT_TRUE(Unchanged()) << c.name;
        TearDown();
    }
}

TEST_F(PropertyCommandsTest, ReadOnlyVerificationOfAPreparedChange) {
    const uint64_t id = IdAt(kSecondStart);
    DaApiCommand64(74, id);
    DaApiCommand64(8, 0);
    ASSERT_EQ(DaApiQuery(163), 0u);
    DaApiCommand64(116, 4);
    DaApiCommand64(119, 1);
    DaApiCommand64(77, 'H');
    ASSERT_EQ(DaApiQuery(163), 0u);
    struct Case {
        int32_t code;
        uint64_t argument;
        uint32_t want;
    };
    const Case cases[] = {
        {116, 4, 0}, {116, 8, 20}, {119, 1, 0}, {119, 2, 20}, {120, 0, 0}, {120, 13, 20}, {77, 'H', 0}, {77, 'I', 20},
    };
    DaApiCommand64(152, 1);
    for (const Case& c : cases) {
        DaApiCommand64(c.code, c.argument);
        EXPECT_EQ(DaApiQuery(163), c.want) << c.code << " " << c.argument;
    }
    DaApiCommand64(152, 0);
    EXPECT_EQ(DaApiQuery(74), id);
    EXPECT_EQ(DaApiQuery(283), 1u);
    EXPECT_TRUE(Unchanged());
}

TEST_F(PropertyCommandsTest, MarkedPartitionIsSelectedAgainById) {
    const uint64_t id = IdAt(kSecondStart);
    DaApiCommand64(74, id);
    DaApiCommand64(8, 0);
    ASSERT_EQ(DaApiQuery(163), 0u);
    DaApiCommand64(74, 0);
    DaApiCommand64(74, id);
    EXPECT_EQ(DaApiQuery(163), 0u);
    EXPECT_EQ(DaApiQuery(74), id);
    EXPECT_EQ(DaApiQuery(114), kSecondStart);
    EXPECT_EQ(DaApiQuery(292), 1u);
    // A delete in read-only mode is refused as such, and leaves the
    // prepared change as it was.
    DaApiCommand64(16, 0);
    EXPECT_EQ(DaApiQuery(163), uint64_t(kDaReadOnlyDelete));
    EXPECT_EQ(DaApiQuery(283), 1u);
    EXPECT_TRUE(Unchanged());
}

TEST_F(PropertyCommandsTest, DeletingAnUnplacedNewPartitionDropsItsOperation) {
    DaApiCommand64(61, 1);
    DaApiCommand64(14, 0);
    DaApiCommand64(120, 0);
    DaApiCommand64(136, 3000);
    ASSERT_EQ(DaApiQuery(163), 0u);
    EXPECT_EQ(DaApiQuery(292), 1u);
    const uint64_t freeLetters = DaApiQuery(270);
    DaApiCommand64(16, 0);
    EXPECT_EQ(DaApiQuery(163), 0u);
    EXPECT_EQ(DaApiQuery(292), 0u);
    EXPECT_EQ(DaApiQuery(163), uint64_t(kDaNoPartition));
    static_cast<void>(DaApiQuery(209));  // only its error word is wanted
    EXPECT_EQ(DaApiQuery(163), uint64_t(kDaNoTargetBlock));
    EXPECT_EQ(DaApiQuery(270), freeLetters);
    // Closing now makes nothing.
    DaApiCommand64(20, 0);
    EXPECT_EQ(IdAt(16128), 0u);
    EXPECT_TRUE(Unchanged());
}

TEST_F(PropertyCommandsTest, NewPartitionDeletedAgainCommitsNothing) {
    DaApiCommand64(190, 0);
    DaApiCommand64(61, 1);
    DaApiCommand64(14, 0);
    DaApiCommand64(134, 1);
    DaApiCommand64(120, 0);
    DaApiCommand64(136, 3000);
    ASSERT_EQ(DaApiQuery(163), 0u);
    DaApiCommand64(16, 0);
    ASSERT_EQ(DaApiQuery(163), 0u);
    DaApiCommand64(190, 1);
    EXPECT_TRUE(DaApiCommit(nullptr).IsEmpty());
    EXPECT_EQ(DaApiQuery(163), 0u);
    EXPECT_TRUE(Unchanged());
}

}  // namespace
