// Unit tests of the prepared operation: the alignment steps and the choice
// of the alignment, Begin/End/Apply through the commands on memory disks in
// recording, read-only and direct mode, the property commands taken in by a
// prepared operation, and the context commands 62, 102 and 105.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "da_api/da_api.h"
#include "da_api/operation/da_letters.h"
#include "da_api/operation/da_operation.h"
#include "da_api/commands/da_operation_commands.h"
#include "da_api/state/da_pending.h"
#include "da_api/state/da_records.h"
#include "da_api/state/da_saved_values.h"
#include "da_api/state/da_state.h"
#include "da_api/seams/inspection_seam.h"
#include "da_api/seams/resizer_seam.h"
#include "engine/locks.h"
#include "engine/vol_handler.h"
#include "../memory_model.h"
#include "../memory_source.h"

namespace {

using namespace DaApi;
using DaApiTesting::GetEntry;
using DaApiTesting::MemorySource;
using DaApiTesting::PutEntry;

// ---- alignment steps -------------------------------------------------------

class OperationStepsTest : public MemoryModelTest {
protected:
    // A target disk of `sectors` with 63 sectors per track and 255 heads.
    PlainDisk* Target(uint64_t sectors) {
        PlainDisk* disk = AddDisk(0x1234);
        Common::DropError(disk->SetSectorSize(512));  // 512 is always taken
        disk->SetLastSector(sectors - 1);
        disk->SetGeometry(63, 254);
        PreparedOperation& op = Context().prepared;
        op.targetDisk = disk->GetNumber();
        op.alignmentApplies = 1;
        return disk;
    }
};

struct StepCase {
    const char* name;
    uint64_t diskSectors;
    uint32_t alignment;
    int step;  // 0 AlignStartUp, 1 AdvanceStart, 2 AlignStartDown
    uint64_t start;
    uint64_t want;
};

TEST_F(OperationStepsTest, StartSteps) {
    constexpr uint64_t kSmall = 409600;            // 200 MiB: 64 KiB units
    constexpr uint64_t kLarge = 0x200000000ull;    // 4 GiB: 1 MiB units
    const StepCase cases[] = {
        {"unit up, 4 GiB", kLarge, 8, 0, 2049, 4096},
        {"unit up on a start", kLarge, 8, 0, 4096, 4096},
        {"unit up, small disk", kSmall, 8, 0, 2049, 2176},
        {"cylinder up", kSmall, 6, 0, 100, 16065},
        {"next track", kSmall, 6, 1, 16065, 16128},
        {"next unit", kSmall, 8, 1, 2048, 2176},
        {"cylinder down", kSmall, 6, 2, 20000, 16065},
        {"unit down", kSmall, 8, 2, 2100, 2048},
        {"other mode leaves it", kSmall, 4, 0, 2049, 2049},
    };
    for (const StepCase& c : cases) {
        Engine::ResetEngineState();
        ResetStateBlock();
        local_ = new PlainComputer();
        Engine::GetComputerList().Append(local_);
        Engine::SetPlainComputer(local_);
        Target(c.diskSectors);
        PreparedOperation& op = Context().prepared;
        op.alignment = c.alignment;
        op.newStart = c.start;
        if (c.step == 0) AlignStartUp();
        else if (c.step == 1) AdvanceStart();
        else AlignStartDown();
        EXPECT_EQ(op.newStart, c.want) << c.name;
    }
}

TEST_F(OperationStepsTest, RegionAndEnd) {
    Target(409600);
    PreparedOperation& op = Context().prepared;
    op.alignment = 6;
    // The region from sector 100 to 50000: start up to a track start, end
    // down to the last sector of cylinder 2.
    uint64_t start = 100, last = 50000;
    AlignRegion(start, last);
    EXPECT_EQ(start, 126u);
    EXPECT_EQ(last, 48069u);
    // An undelete keeps the region as it is.
    op.placementMode = 1;
    start = 100, last = 50000;
    AlignRegion(start, last);
    EXPECT_EQ(start, 100u);
    EXPECT_EQ(last, 49901u);
    op.placementMode = 0;
    // The end: to the end of its cylinder, or down to the cylinder before.
    op.newStart = 16065;
    EXPECT_EQ(AlignEnd(20000, false), 32130u);
    EXPECT_EQ(AlignEnd(20000, true), 16065u);
    op.alignment = 8;
    op.newStart = 2048;
    EXPECT_EQ(AlignEnd(80000, false), 80000u);
    EXPECT_EQ(AlignEnd(80001, false), 80128u);
    EXPECT_EQ(AlignEnd(80001, true), 80000u);
    // Without a known target nothing moves.
    op.alignmentApplies = 0;
    EXPECT_EQ(AlignEnd(80001, false), 80001u);
}

struct AlignmentCase {
    const char* name;
    uint32_t request;
    uint32_t sourceAlignment;
    uint32_t defaultAlignment;
    bool otherDisk;       // the target is another disk, with a volume on it
    bool volumeOnUnit;    // that volume ends on an alignment unit
    uint32_t want;
};

TEST_F(OperationStepsTest, AlignmentChoice) {
    const AlignmentCase cases[] = {
        {"cylinder asked", 6, 8, 0, false, false, 6},
        {"units asked", 8, 6, 0, false, false, 8},
        {"the source's", 1, 8, 0, false, false, 8},
        {"none: the default", 4, 8, 8, false, false, 8},
        {"none, no default: cylinders", 4, 8, 0, false, false, 6},
        {"free choice: the source's", 0, 8, 0, false, false, 8},
        {"5 on the same disk", 5, 8, 0, false, false, 6},
        {"7 on the same disk", 7, 6, 0, false, false, 8},
        {"another disk that uses units", 0, 6, 0, true, true, 8},
        {"another disk that uses cylinders", 7, 8, 0, true, false, 6},
        {"out of range: the default", 3, 0, 8, false, false, 8},
    };
    PlainDisk* source = Target(409600);
    PlainDisk* other = Target(409600);
    for (const AlignmentCase& c : cases) {
        PreparedOperation& op = Context().prepared;
        Module().defaultAlignment = c.defaultAlignment;
        op.alignmentRequest = c.request;
        op.sourceAlignment = c.sourceAlignment;
        op.sourceDisk = source->GetNumber();
        op.targetDisk = c.otherDisk ? other->GetNumber() : source->GetNumber();
        while (Engine::Holder* h = other->holders.Last()) {
            other->holders.Unlink(h);
            delete h;
        }
        if (c.otherDisk) AddPartition(other, 0, 2048, 0x83, 0, {})->length = c.volumeOnUnit ? 2048 : 2000;
        ChooseAlignment();
        EXPECT_EQ(op.alignment, c.want) << c.name;
    }
}

struct LetterCase {
    const char* name;
    bool keepsLetters;
    uint32_t freeMask;  // bit 0 = 'C'
    uint8_t wanted;
    bool given;
    bool noAutomatic;
    uint8_t type;
    uint8_t want;
};

TEST_F(OperationStepsTest, DriveLetterChoice) {
    constexpr uint32_t kAll = (1u << 24) - 1;
    constexpr uint32_t kCDETaken = kAll & ~7u;
    const LetterCase cases[] = {
        {"wanted and free", true, kAll, 'E', true, false, 0x83, 'E'},
        {"given but taken: none", true, kCDETaken, 'E', true, false, 0x06, 0},
        {"not given, taken: first free", true, kCDETaken, 'E', false, false, 0x06, 'F'},
        {"not given, free", true, kAll, 'G', false, false, 0x06, 'G'},
        {"a type without letters", true, kAll, 'G', false, false, 0x83, 0},
        {"no automatic letter", true, kAll, 0, false, true, 0x06, 0},
        {"not a letter: first free", true, kAll, '!', false, false, 0x06, 'C'},
        {"a computer that keeps none", false, kAll, 'E', true, false, 0x06, 0},
    };
    PlainDisk* disk = Target(409600);
    for (const LetterCase& c : cases) {
        local_->openFlags = c.keepsLetters ? Engine::kOpenKeepLetters : 0;
        local_->freeLetters = c.freeMask;
        LetterReservation reservation;
        ChooseDriveLetter(reservation, disk, c.wanted, c.given, c.noAutomatic, c.type);
        EXPECT_EQ(reservation.letter, c.want) << c.name;
        const uint32_t taken = c.want ? 1u << (c.want - 'C') : 0;
        EXPECT_EQ(local_->freeLetters, c.freeMask & ~taken) << c.name;
        ReleaseDriveLetter(reservation);
        EXPECT_EQ(local_->freeLetters, c.freeMask) << c.name << ": given back";
    }
}

// ---- the operation on memory disks ----------------------------------------

uint64_t Address(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

// 32768 sectors in cylinders of 16 heads x 63 sectors (1008): a primary in
// cylinders 0-4, free cylinders 5-11 (7056 sectors), a primary in cylinders
// 12-15, and the longest free region behind it.
std::shared_ptr<Fdisk::MemoryDisk> TwoPrimaries() {
    auto disk = std::make_shared<Fdisk::MemoryDisk>(32768);
    disk->SetGeometry(Fdisk::DefaultGeometry(32768, 63, 15));
    auto& b = disk->Bytes();
    PutEntry(b, 0, 0, 0x83, 63, 4977, 0x80);
    PutEntry(b, 0, 1, 0x83, 12096, 4032);
    return disk;
}

class OperationTest : public ::testing::Test {
protected:
    void SetUp() override {
        DaApiResetProcessState();
        qzv::ResetInspectionSeam();
    }
    void TearDown() override {
        DaApiClose();
        DaApiResetProcessState();
        qzv::ResetInspectionSeam();
    }
    void Open() {
        disk_ = TwoPrimaries();
        initial_ = disk_->Bytes();
        DaApiInit(0x881 | kDaOpenNoLocalComputer, 0);
        DaApiRegisterResizers();
        DaApiCommand64(85, Address(new MemorySource({disk_})));
        ASSERT_EQ(DaApiQuery(163), 0u);
    }
    bool Unchanged() const { return disk_->Bytes() == initial_; }
    // The id of the partition that starts at `start`, 0 when none.
    uint64_t IdAt(uint64_t start) {
        const uint64_t readOnly = DaApiQuery(190);
        const uint64_t current = DaApiQuery(74);
        DaApiCommand64(190, 1);
        DaApiCommand64(74, 0);
        uint64_t found = 0;
        for (;;) {
            DaApiCommand64(22, 0);
            const uint64_t id = DaApiQuery(74);
            if (DaApiQuery(163) != 0) break;
            if (DaApiQuery(292) == 1 && DaApiQuery(114) == start && found == 0) found = id;
        }
        DaApiCommand64(74, current);
        DaApiCommand64(190, readOnly);
        return found;
    }
    // Start and count of every used entry of the MBR, in slot order.
    std::vector<std::pair<uint32_t, uint32_t>> MbrEntries() const {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (int slot = 0; slot < 4; ++slot) {
            uint8_t type = 0;
            uint32_t start = 0, count = 0;
            GetEntry(disk_->Bytes(), 0, slot, type, start, count);
            if (type != 0) out.push_back({start, count});
        }
        return out;
    }
    std::vector<std::pair<int32_t, uint64_t>> Pending() const {
        std::vector<std::pair<int32_t, uint64_t>> out;
        for (DaRecordedCommand* n = DaApiFirstRecordedCommand(); n; n = n->next) out.push_back({n->code, n->argument});
        return out;
    }
    // Creates a partition without a file system, `length` long, at `begin`
    // (0: in the longest region), as a primary, in cylinder alignment.
    void Create(uint64_t begin, uint64_t length) {
        DaApiCommand64(61, 1);
        DaApiCommand64(14, 0);
        DaApiCommand64(134, 1);
        DaApiCommand64(120, 0);
        if (begin) DaApiCommand64(114, begin);
        DaApiCommand64(136, length);
    }

    std::shared_ptr<Fdisk::MemoryDisk> disk_;
    std::vector<uint8_t> initial_;
};

TEST_F(OperationTest, CreateWithoutParametersWantsTheFatLayout) {
    Open();
    DaApiCommand64(190, 0);
    DaApiCommand64(61, 1);
    DaApiCommand64(14, 0);
    // A new partition is FAT12/16 until told otherwise: the FAT resizer
    // lays it out over the longest region (and at its smallest for the
    // smallest length), and the partition is placed, nothing written yet.
    EXPECT_EQ(DaApiQuery(214), 12u);
    DaApiCommand64(163, 0);
    DaApiCommand64(14, 0);
    EXPECT_EQ(DaApiQuery(163), 0u);
    EXPECT_EQ(DaApiQuery(326), 0u);
    EXPECT_NE(DaApiQuery(74), 0u);
    const std::vector<std::pair<int32_t, uint64_t>> want = {{61, 1}, {14, 0}, {14, 0}};
    EXPECT_EQ(Pending(), want);
    EXPECT_TRUE(Unchanged());
}

TEST_F(OperationTest, CreateInTheLongestRegionThenCommit) {
    Open();
    DaApiCommand64(190, 0);
    Create(0, 3000);
    ASSERT_EQ(DaApiQuery(163), 0u);
    // The region behind the second primary, from its first cylinder (16128),
    // 3000 sectors rounded up to a cylinder end.
    const uint64_t id = DaApiQuery(74);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(DaApiQuery(114), 16128u);
    EXPECT_EQ(DaApiQuery(136), 3024u);
    EXPECT_EQ(DaApiQuery(292), 1u);
    EXPECT_TRUE(Unchanged());
    // Undo, redo and the rebuild keep the disk as it is, and the id.
    DaApiUndoRedo(false, true, 0);
    EXPECT_EQ(IdAt(16128), 0u);
    DaApiUndoRedo(true, true, 0);
    EXPECT_EQ(IdAt(16128), id);
    EXPECT_TRUE(Unchanged());
    DaApiCommand64(190, 1);
    EXPECT_TRUE(DaApiCommit(nullptr).IsEmpty());
    EXPECT_EQ(DaApiQuery(163), 0u);
    const std::vector<std::pair<uint32_t, uint32_t>> want = {{63, 4977}, {12096, 4032}, {16128, 3024}};
    EXPECT_EQ(MbrEntries(), want);
}

TEST_F(OperationTest, RequestedStartChoosesItsRegion) {
    Open();
    DaApiCommand64(190, 0);
    Create(6100, 2000);
    ASSERT_EQ(DaApiQuery(163), 0u);
    // The shorter region that holds the start, from the start of the
    // start's cylinder (6) to the end of the cylinder the length reaches.
    EXPECT_EQ(DaApiQuery(114), 6048u);
    EXPECT_EQ(DaApiQuery(136), 2016u);
    EXPECT_TRUE(Unchanged());
}

TEST_F(OperationTest, ChangeTwiceKeepsTheFirstOperation) {
    Open();
    DaApiCommand64(190, 0);
    DaApiCommand64(74, IdAt(63));
    DaApiCommand64(8, 0);
    ASSERT_EQ(DaApiQuery(163), 0u);
    DaApiCommand64(136, 3000);
    DaApiCommand64(8, 0);
    EXPECT_EQ(DaApiQuery(224), 3000u);
    EXPECT_EQ(DaApiQuery(283), 1u);
    EXPECT_TRUE(Unchanged());
}

TEST_F(OperationTest, ShrinkInPlaceWritesOneEntry) {
    Open();
    DaApiCommand64(190, 0);
    DaApiCommand64(74, IdAt(12096));
    // Its end is a 64 KiB unit end too, so its own alignment would be
    // units, which would move its start: cylinders asked.
    DaApiCommand64(109, 6);
    DaApiCommand64(136, 2016);
    ASSERT_EQ(DaApiQuery(163), 0u);
    EXPECT_EQ(DaApiQuery(114), 12096u);
    EXPECT_EQ(DaApiQuery(136), 2016u);
    EXPECT_TRUE(Unchanged());
    DaApiCommand64(190, 1);
    EXPECT_TRUE(DaApiCommit(nullptr).IsEmpty());
    EXPECT_EQ(DaApiQuery(163), 0u);
    const std::vector<std::pair<uint32_t, uint32_t>> want = {{63, 4977}, {12096, 2016}};
    EXPECT_EQ(MbrEntries(), want);
    std::vector<uint8_t> expected = initial_;
    std::copy(disk_->Bytes().begin(), disk_->Bytes().begin() + 512, expected.begin());
    EXPECT_TRUE(disk_->Bytes() == expected) << "only the MBR changed";
}

TEST_F(OperationTest, ChangeThenDeleteInOneCommit) {
    Open();
    DaApiCommand64(190, 0);
    DaApiCommand64(74, IdAt(12096));
    DaApiCommand64(109, 6);
    DaApiCommand64(136, 2016);
    DaApiCommand64(16, 0);
    ASSERT_EQ(DaApiQuery(163), 0u);
    EXPECT_TRUE(Unchanged());
    DaApiCommand64(190, 1);
    // In the replay the delete closes the change first, which makes a new
    // holder: that one is deleted.
    EXPECT_TRUE(DaApiCommit(nullptr).IsEmpty());
    EXPECT_EQ(DaApiQuery(163), 0u);
    const std::vector<std::pair<uint32_t, uint32_t>> want = {{63, 4977}};
    EXPECT_EQ(MbrEntries(), want);
}

TEST_F(OperationTest, CopySourceDeletedWhileTheCopyIsPrepared) {
    Open();
    DaApiCommand64(190, 0);
    Create(0, 3000);
    DaApiCommand64(20, 0);
    const uint64_t source = DaApiQuery(74);
    DaApiCommand64(12, 0);
    ASSERT_EQ(DaApiQuery(163), 0u);
    const uint64_t copyStart = DaApiQuery(114);
    EXPECT_NE(copyStart, 16128u);
    DaApiCommand64(74, source);
    DaApiCommand64(16, 0);
    ASSERT_EQ(DaApiQuery(163), 0u);
    EXPECT_TRUE(Unchanged());
    DaApiCommand64(190, 1);
    EXPECT_TRUE(DaApiCommit(nullptr).IsEmpty());
    EXPECT_EQ(DaApiQuery(163), 0u);
    const std::vector<uint32_t> starts = [this] {
        std::vector<uint32_t> out;
        for (const auto& entry : MbrEntries()) out.push_back(entry.first);
        return out;
    }();
    EXPECT_EQ(starts, (std::vector<uint32_t>{63, 12096, uint32_t(copyStart)}));
}

TEST_F(OperationTest, MoveOfARawPartitionCopiesItsSectors) {
    Open();
    // The partition holds no file system: its sectors move as they are.
    std::vector<uint8_t>& bytes = disk_->Bytes();
    for (size_t i = 0; i < size_t(4032) * 512; ++i) bytes[size_t(12096) * 512 + i] = uint8_t(i * 7 + i / 512);
    const std::vector<uint8_t> data(bytes.begin() + 12096 * 512, bytes.begin() + (12096 + 4032) * 512);
    DaApiCommand64(190, 0);
    DaApiCommand64(74, IdAt(12096));
    DaApiCommand64(109, 6);
    DaApiCommand64(114, 20160);
    ASSERT_EQ(DaApiQuery(163), 0u);
    EXPECT_EQ(DaApiQuery(114), 20160u);
    DaApiCommand64(190, 1);
    EXPECT_TRUE(DaApiCommit(nullptr).IsEmpty());
    EXPECT_EQ(DaApiQuery(163), 0u);
    EXPECT_EQ(DaApiQuery(326), 0u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes.begin() + 20160 * 512));
    const std::vector<uint32_t> starts = [this] {
        std::vector<uint32_t> out;
        for (const auto& entry : MbrEntries()) out.push_back(entry.first);
        return out;
    }();
    EXPECT_EQ(starts, (std::vector<uint32_t>{63, 20160}));
}

// The layout of a placement: a partition whose file system is kept (it
// has a file-system object) is laid out anew from it, a new or formatted
// one gets a new layout, and one with a partner is merged.
TEST_F(OperationTest, LayoutEntryFollowsWhatIsKept) {
    struct Case {
        const char* name;
        bool create;                                        // a new partition first
        std::vector<std::pair<int32_t, uint64_t>> steps;    // on the partition at 12096
        uint32_t word;
        bool layout, newLayout, merge;                      // the entries the last step called
    };
    const uint64_t kFirst = 1;  // stands for the id of the partition at 63
    const Case cases[] = {
        {"a new partition", true, {}, kDaOk, true, false, false},
        {"a change keeps the file system", false, {{109, 6}, {136, 2016}}, kDaOk, false, true, false},
        {"kept, but another kind asked for", false, {{109, 6}, {120, 12}}, kDaLayoutFailed, false, true, false},
        {"formatted: nothing is kept", false, {{109, 6}, {111, 0}}, kDaOk, true, false, false},
        {"a partner merged in", false, {{109, 6}, {124, kFirst}}, kDaLayoutFailed, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open();
        DaApiCommand64(190, 0);
        const uint64_t first = IdAt(63);
        if (c.create) {
            const Resizer::LayoutCallCounts before = Resizer::LayoutCalls();
            Create(0, 3000);
            const Resizer::LayoutCallCounts& after = Resizer::LayoutCalls();
            EXPECT_EQ(DaApiQuery(163), c.word);
            EXPECT_EQ(after.calculateLayout > before.calculateLayout, c.layout);
            EXPECT_EQ(after.calculateNewLayout > before.calculateNewLayout, c.newLayout);
            EXPECT_EQ(after.mergeFileSystems > before.mergeFileSystems, c.merge);
        } else {
            DaApiCommand64(74, IdAt(12096));
            for (size_t i = 0; i + 1 < c.steps.size(); ++i) DaApiCommand64(c.steps[i].first, c.steps[i].second);
            ASSERT_EQ(DaApiQuery(163), 0u);
            const Resizer::LayoutCallCounts before = Resizer::LayoutCalls();
            const auto last = c.steps.back();
            DaApiCommand64(last.first, last.second == kFirst ? first : last.second);
            const Resizer::LayoutCallCounts& after = Resizer::LayoutCalls();
            EXPECT_EQ(DaApiQuery(163), c.word);
            EXPECT_EQ(after.calculateLayout > before.calculateLayout, c.layout);
            EXPECT_EQ(after.calculateNewLayout > before.calculateNewLayout, c.newLayout);
            EXPECT_EQ(after.mergeFileSystems > before.mergeFileSystems, c.merge);
        }
        EXPECT_TRUE(Unchanged());
        TearDown();
        SetUp();
    }
}

TEST_F(OperationTest, CopyOfAPartitionWithoutFileSystemObjectIsKind12) {
    Open();
    DaApiCommand64(190, 0);
    Create(0, 3000);
    DaApiCommand64(20, 0);
    ASSERT_NE(DaApiQuery(74), 0u);
    DaApiCommand64(11, 0);
    EXPECT_EQ(Pending().back(), (std::pair<int32_t, uint64_t>{12, 0}));
}

TEST_F(OperationTest, PlacementErrors) {
    struct Case {
        const char* name;
        std::vector<std::pair<int32_t, uint64_t>> steps;
        uint32_t word;
    };
    const Case cases[] = {
        {"undelete longer than the space", {{114, 6048}, {136, 8000}, {137, 1}}, kDaNoRoom},
        {"start outside every region", {{114, 100}}, kDaNoRoom},
        {"no such target disk", {{112, 9}}, kDaDiskUnusable},
        {"a length beyond the region is cut to it", {{136, 40000}}, kDaOk},
        {"a length of 2^64 - 1", {{136, ~uint64_t(0)}}, kDaOk},
        {"a start beyond the disk", {{114, uint64_t(1) << 63}}, kDaNoRoom},
        {"an undelete with a length of 2^64 - 1", {{114, 6048}, {136, ~uint64_t(0)}, {137, 1}}, kDaNoRoom},
    };
    for (const Case& c : cases) {
        Open();
        DaApiCommand64(190, 0);
        Create(0, 3000);
        ASSERT_EQ(DaApiQuery(163), 0u) << c.name;
        for (const auto& step : c.steps) DaApiCommand64(step.first, step.second);
        EXPECT_EQ(DaApiQuery(163), c.word) << c.name;
        EXPECT_TRUE(Unchanged()) << c.name;
        TearDown();
        SetUp();
    }
}

TEST_F(OperationTest, ReadOnlyPlacesButChangesNothing) {
    Open();
    Create(0, 3000);
    EXPECT_EQ(DaApiQuery(163), 0u);
    EXPECT_TRUE(Pending().empty());
    EXPECT_EQ(IdAt(16128), 0u);
    EXPECT_EQ(DaApiQuery(224), 3000u);
    DaApiCommand64(20, 0);
    EXPECT_TRUE(Unchanged());
}

TEST_F(OperationTest, PropertyChangesGoIntoThePreparedOperation) {
    Open();
    DaApiCommand64(190, 0);
    Create(0, 3000);
    const uint64_t id = DaApiQuery(74);
    DaApiCommand64(100, 0x0C);
    DaApiCommand64(2, 0);
    EXPECT_EQ(DaApiQuery(163), 0u);
    // The operation was placed again: one partition, with the new values
    // and its id.
    EXPECT_EQ(IdAt(16128), id);
    EXPECT_EQ(DaApiQuery(74), id);
    EXPECT_EQ(DaApiQuery(2), 1u);
    // The rebuild with records: one record of the creation, none of the
    // property changes.
    DaApiRebuild(1);
    uint32_t creations = 0, others = 0;
    for (OperationRecord* r = FirstOperationRecord(); r; r = NextOperationRecord(r))
        (r->code == kOpCreate ? creations : others)++;
    EXPECT_EQ(creations, 1u);
    EXPECT_EQ(others, 0u);
    DaApiCommand64(190, 1);
    EXPECT_TRUE(DaApiCommit(nullptr).IsEmpty());
    EXPECT_EQ(DaApiQuery(163), 0u);
    uint8_t type = 0;
    uint32_t start = 0, count = 0;
    GetEntry(disk_->Bytes(), 0, 2, type, start, count);
    EXPECT_EQ(start, 16128u);
    EXPECT_EQ(disk_->Bytes()[446 + 32], 0x80);  // active
    EXPECT_EQ(disk_->Bytes()[446], 0x00);       // the old active entry is not
}

class FakeClientCommand : public DaClientCommand {
public:
    void Release() override { ++released; }
    void Apply() override { ++applied; }
    uint64_t RecordData() override { return 0x5EED; }
    void Run() override { ++ran; }
    void Undo() override { ++undone; }
    int released = 0, applied = 0, ran = 0, undone = 0;
};

TEST_F(OperationTest, ClientCommandObject) {
    Open();
    FakeClientCommand quiet;
    DaApiCommand64(102, Address(static_cast<DaClientCommand*>(&quiet)));
    EXPECT_EQ(quiet.released, 1);
    EXPECT_EQ(quiet.ran + quiet.applied, 0);

    FakeClientCommand object;
    DaApiCommand64(190, 0);
    DaApiCommand64(102, Address(static_cast<DaClientCommand*>(&object)));
    EXPECT_EQ(object.ran, 1);
    DaApiRebuild(1);
    ASSERT_NE(FirstOperationRecord(), nullptr);
    EXPECT_EQ(FirstOperationRecord()->code, 102u);
    EXPECT_EQ(FirstOperationRecord()->parameter, 0x5EEDu);
    DaApiCommand64(190, 1);
    EXPECT_TRUE(DaApiCommit(nullptr).IsEmpty());
    EXPECT_EQ(object.applied, 1);
    EXPECT_EQ(object.released, 1);  // with its pending entry
}

// Undo tells every client command whose entry it passes to take back what
// it showed; commands already undone are not told again.
TEST_F(OperationTest, UndoTellsTheClientCommandsItPasses) {
    Open();
    FakeClientCommand first, second;
    DaApiCommand64(190, 0);
    DaApiCommand64(82, 1);
    DaApiCommand64(102, Address(static_cast<DaClientCommand*>(&first)));
    DaApiCommand64(82, 2);
    DaApiCommand64(102, Address(static_cast<DaClientCommand*>(&second)));
    DaApiCommand64(190, 1);
    struct Step {
        const char* name;
        bool redo, all;
        uint32_t count;
        int firstUndone, secondUndone;
    };
    const Step steps[] = {
        {"one step back", false, false, 0, 0, 1},
        {"another step back", false, false, 0, 1, 1},
        {"nothing left to undo", false, false, 0, 1, 1},
        {"redo all", true, true, 0, 1, 1},
        {"undo all", false, true, 0, 2, 2},
        {"redo one step", true, false, 0, 2, 2},
        {"undo all again", false, true, 0, 3, 2},
    };
    for (const Step& step : steps) {
        DaApiUndoRedo(step.redo, step.all, step.count);
        EXPECT_EQ(first.undone, step.firstUndone) << step.name;
        EXPECT_EQ(second.undone, step.secondUndone) << step.name;
    }
    EXPECT_EQ(first.released + second.released, 0);
    DaApiRefreshState();  // the entries go, and their objects with them
    EXPECT_EQ(first.released, 1);
    EXPECT_EQ(second.released, 1);
    EXPECT_TRUE(Unchanged());
}

// While verifying, a client command handed over is not run and is given up.
TEST_F(OperationTest, VerificationGivesUpAClientCommand) {
    Open();
    FakeClientCommand object;
    DaApiCommand64(152, 1);
    DaApiCommand64(102, Address(static_cast<DaClientCommand*>(&object)));
    DaApiCommand64(152, 0);
    EXPECT_EQ(object.released, 1);
    EXPECT_EQ(object.ran + object.applied + object.undone, 0);
}

TEST_F(OperationTest, WipeOnlyAtTheCommit) {
    Open();
    // Something to wipe in the first partition.
    std::fill(disk_->Bytes().begin() + 63 * 512, disk_->Bytes().begin() + (63 + 4977) * 512, 0x5A);
    initial_ = disk_->Bytes();
    DaApiCommand64(190, 0);
    DaApiCommand64(74, IdAt(63));
    DaApiCommand64(105, 0);  // no passes: nothing
    DaApiCommand64(105, 2);
    EXPECT_EQ(DaApiQuery(163), 0u);
    EXPECT_TRUE(Unchanged());
    DaApiCommand64(190, 1);
    EXPECT_TRUE(DaApiCommit(nullptr).IsEmpty());
    EXPECT_EQ(DaApiQuery(163), 0u);
    const auto& b = disk_->Bytes();
    EXPECT_TRUE(std::all_of(b.begin() + 63 * 512, b.begin() + (63 + 4977) * 512, [](uint8_t v) { return v == 0; }));
    EXPECT_TRUE(std::equal(b.begin(), b.begin() + 63 * 512, initial_.begin()));
    EXPECT_TRUE(std::equal(b.begin() + (63 + 4977) * 512, b.end(), initial_.begin() + (63 + 4977) * 512));
}

TEST_F(OperationTest, ConvertToDynamic) {
    Open();
    DaApiCommand64(190, 0);
    DaApiCommand64(61, 0);
    DaApiCommand64(62, 1);
    EXPECT_EQ(DaApiQuery(163), kDaNoDisk);
    DaApiCommand64(61, 1);
    DaApiCommand64(62, 1);
    EXPECT_EQ(DaApiQuery(163), 0u);
    DaApiRebuild(1);
    EXPECT_NE(Module().rebootReasons & 0x200, 0u);
    EXPECT_TRUE(Unchanged());
}

// Query 311 names the reasons for a restart only while a volume is locked
// by force; a rebuild (undo, redo) asks the reasons again but leaves such a
// volume locked.
TEST_F(OperationTest, RestartReasonsWhileAVolumeIsLockedByForce) {
    // A volume that the platform refused to lock, counted as locked.
    struct ForcedVolume : Engine::VolHandler {
        ForcedVolume() : Engine::VolHandler(Engine::kAccessForced) {}
    };
    struct Step {
        const char* name;
        int action;  // 0 nothing, 1 lock by force, 2 undo all, 3 redo all, 4 unlock
        uint64_t want;
    };
    const Step steps[] = {
        {"recorded, nothing locked by force", 0, 0},
        {"locked by force", 1, 0x201},
        {"undone: no reason left, the lock stays", 2, 1},
        {"redone: the reason is back", 3, 0x201},
        {"unlocked", 4, 0},
    };
    Open();
    DaApiCommand64(190, 0);
    DaApiCommand64(61, 1);
    DaApiCommand64(62, 1);
    DaApiRebuild(1);
    ASSERT_EQ(Module().rebootReasons, 0x200u);
    std::unique_ptr<ForcedVolume> volume;
    for (const Step& step : steps) {
        switch (step.action) {
        case 1:
            volume = std::make_unique<ForcedVolume>();
            ASSERT_TRUE(volume->SmartLock(Engine::kAccessWrite, 0, true).IsEmpty());
            break;
        case 2: DaApiUndoRedo(false, true, 0); break;
        case 3: DaApiUndoRedo(true, true, 0); break;
        case 4: volume.reset(); break;
        default: break;
        }
        EXPECT_EQ(DaApiQuery(311), step.want) << step.name;
    }
    EXPECT_TRUE(Unchanged());
}

}  // namespace

namespace {

TEST_F(OperationTest, ParameterStateBlocksAreInsertedAndStripped) {
    Open();
    DaApiCommand64(190, 0);
    Create(0, 3000);
    DaApiCommand64(20, 0);
    const std::vector<std::pair<int32_t, uint64_t>> recorded = Pending();
    ASSERT_EQ(recorded.back(), (std::pair<int32_t, uint64_t>{20, 0}));
    // A rebuild that records the parameter state puts the verification
    // block of the closed operation before the command that closed it.
    DaApiRebuild(2);
    // The block holds the values the queries gave while the operation was
    // open: 284, and when it is set, 209, 277 and 278.
    const std::vector<std::pair<int32_t, uint64_t>> now = Pending();
    const size_t before = recorded.size() - 1;
    ASSERT_GE(now.size(), before + 4);
    EXPECT_TRUE(std::equal(recorded.begin(), recorded.end() - 1, now.begin()));
    EXPECT_EQ(now[before], (std::pair<int32_t, uint64_t>{152, 1}));
    EXPECT_EQ(now[before + 1].first, 284);
    std::vector<int32_t> codes;
    for (size_t i = before + 1; i < now.size(); ++i) codes.push_back(now[i].first);
    const std::vector<int32_t> wantCodes = now[before + 1].second != 0
                                               ? std::vector<int32_t>{284, 209, 277, 278, 152, 20}
                                               : std::vector<int32_t>{284, 152, 20};
    EXPECT_EQ(codes, wantCodes);
    EXPECT_EQ(now[now.size() - 2], (std::pair<int32_t, uint64_t>{152, 0}));
    DaApiStripGeneratedBlocks();
    EXPECT_EQ(Pending(), recorded);
    EXPECT_TRUE(Unchanged());
}

TEST_F(OperationTest, StripKeepsWhatLiesOutsideTheBlocks) {
    Open();
    const std::vector<std::pair<int32_t, uint64_t>> list = {
        {61, 1}, {152, 2}, {114, 5}, {136, 6}, {152, 1}, {284, 1}, {209, 8}, {152, 0}, {74, 3}, {152, 0}, {100, 7}};
    for (const auto& entry : list) DaApiRecordCommand(entry.first, entry.second);
    DaApiStripGeneratedBlocks();
    const std::vector<std::pair<int32_t, uint64_t>> want = {{61, 1}, {74, 3}, {100, 7}};
    EXPECT_EQ(Pending(), want);
}

}  // namespace
