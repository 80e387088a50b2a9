// Unit tests of split and merge as the command interface holds them (the
// commands 78-81 and 89-94, queries 79 and 92, their blocks, error words
// and modes, the step scope, the unusable mark and the reboot bits) over
// FAT volumes the engine cannot resize yet, and of the direct-mode run of a
// prepared operation up to the resizer: the request it completes, the
// move-in-place rule, the FAT12/16 length rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/log_text.h"
#include "da_api/da_api.h"
#include "da_api/state/da_callbacks.h"
#include "da_api/operation/da_operation.h"
#include "da_api/state/da_pending.h"
#include "da_api/state/da_records.h"
#include "da_api/state/da_saved_values.h"
#include "da_api/state/da_state.h"
#include "da_api/seams/inspection_seam.h"
#include "da_api/operation/resize_run.h"
#include "da_api/split_merge/split_merge.h"
#include "da_api/state/volume_fs_object.h"
#include "engine/vol_handler.h"
#include "fsdriver/test_support.h"
#include "resizer/request.h"
#include "../memory_model.h"
#include "../memory_tree.h"
#include "../memory_source.h"

namespace {

using namespace DaApi;
using DaApiTesting::MemorySource;
using DaApiTesting::PutEntry;

// What the engine answers a change of a FAT volume while no resizer
// handles FAT (the begin of the change is refused).
constexpr uint32_t kResizeUnavailable = 0x70008;
// What the resizer layer answers without a resizer for the file system.
constexpr uint32_t kFormatUnavailable = 0x70007;

uint64_t Address(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }
uint64_t Text(const char* text) {
    const std::u16string wide(text, text + std::strlen(text));
    return Address(DaApiCopyText(wide.c_str()));
}

// A FAT12 volume of `clusters` one-sector clusters at `start` of the disk.
void PutFat12(Fdisk::MemoryDisk& disk, uint64_t start, uint32_t sectors, uint32_t clusters) {
    FsDriverTest::FatGeometry geometry;
    geometry.bits = 12;
    geometry.clusters = clusters;
    Fdisk::MemoryDisk volume(sectors);
    FsDriverTest::FormatFat(volume, geometry);
    std::copy(volume.Bytes().begin(), volume.Bytes().end(), disk.Bytes().begin() + start * 512);
}

// Two primaries without file systems on a 32768-sector memory disk.
std::shared_ptr<Fdisk::MemoryDisk> TwoPlainPrimaries() {
    auto disk = std::make_shared<Fdisk::MemoryDisk>(32768);
    disk->SetGeometry(Fdisk::DefaultGeometry(32768, 63, 15));
    auto& b = disk->Bytes();
    PutEntry(b, 0, 0, 0x83, 63, 4977, 0x80);
    PutEntry(b, 0, 1, 0x83, 12096, 4032);
    return disk;
}

// The same primaries with FAT12 volumes.
std::shared_ptr<Fdisk::MemoryDisk> TwoPrimaries() {
    auto disk = std::make_shared<Fdisk::MemoryDisk>(32768);
    disk->SetGeometry(Fdisk::DefaultGeometry(32768, 63, 15));
    auto& b = disk->Bytes();
    PutEntry(b, 0, 0, 0x01, 63, 4977, 0x80);
    PutEntry(b, 0, 1, 0x01, 12096, 4032);
    PutFat12(*disk, 63, 4977, 4000);
    PutFat12(*disk, 12096, 4032, 3000);
    return disk;
}

struct Notice {
    uint64_t object;
    uint64_t first;
    uint64_t second;
};
std::vector<Notice> g_notices;
std::vector<uint32_t> g_steps;
std::vector<uint32_t> g_reported;

void RecordNotice(uint64_t object, uint8_t, uint64_t first, uint64_t second) {
    g_notices.push_back({object, first, second});
}
uint64_t RecordStep(uint32_t code) {
    g_steps.push_back(code);
    return 0;
}
void RecordError(uint32_t, uint32_t, uint32_t code, const Common::Error& error, uint8_t) {
    g_reported.push_back(error.GetCode());
    static_cast<void>(code);
}

class SplitMergeTest : public ::testing::Test {
protected:
    void SetUp() override {
        DaApiResetProcessState();
        qzv::ResetInspectionSeam();
        g_notices.clear();
        g_steps.clear();
        g_reported.clear();
    }
    void TearDown() override {
        DaApiClose();
        DaApiResetProcessState();
        qzv::ResetInspectionSeam();
    }
    // Both primaries carry FAT12 volumes, or (fat false) no file system.
    void Open(bool fat = true) {
        disk_ = fat ? TwoPrimaries() : TwoPlainPrimaries();
        initial_ = disk_->Bytes();
        DaApiInit(0x881 | kDaOpenNoLocalComputer, 0);
        DaApiRegisterResizers();
        DaApiCommand64(85, Address(new MemorySource({disk_})));
        ASSERT_EQ(DaApiQuery(163), 0u);
        DaApiCallbacks callbacks;
        callbacks.notify = RecordNotice;
        callbacks.step = RecordStep;
        callbacks.error = RecordError;
        DaApiSetCallbacks(callbacks);
        first_ = IdAt(63);
        second_ = IdAt(12096);
        ASSERT_NE(first_, 0u);
        ASSERT_NE(second_, 0u);
    }
    bool Unchanged() const { return disk_->Bytes() == initial_; }
    // Records, over the FAT12 primaries, a split of the first or a merge of
    // the second into it, and its run (kept in its slot).
    void RecordRun(bool split) {
        Open();
        DaApiCommand64(190, 0);
        DaApiCommand64(74, first_);
        if (split) DaApiCommand64(91, 0);
        else DaApiCommand64(78, second_);
        DaApiCommand64(split ? 94 : 81, 1);
    }
    // The engine as it is without a resizer for any file system: it refuses
    // every change of a FAT volume (0x70008).
    static void WithoutResizers() { resizer::ResetProcessorFactoriesForTesting(); }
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
    // A block as a client makes it, with `size` in its first word.
    static uint64_t Block(uint32_t size) { return Address(DaApiAllocBlock(size)); }
    static uint32_t SizeWord(uint64_t block) {
        uint32_t size = 0;
        std::memcpy(&size, reinterpret_cast<const void*>(uintptr_t(block)), sizeof size);
        return size;
    }
    static void Free(uint64_t block) { DaApiFreeBlock(reinterpret_cast<const void*>(uintptr_t(block))); }

    std::shared_ptr<Fdisk::MemoryDisk> disk_;
    std::vector<uint8_t> initial_;
    uint64_t first_ = 0, second_ = 0;
};

// ---- error words of the commands, while recording -------------------------

struct CommandCase {
    const char* name;
    int32_t code;
    uint64_t argument;  // kText, kBlock: a fresh text or block
    uint32_t want;
};
constexpr uint64_t kText = ~0ull;
constexpr uint64_t kBlock = ~1ull;
constexpr uint64_t kFirst = ~2ull;   // the first primary's id
constexpr uint64_t kSecond = ~3ull;  // the second primary's id

TEST_F(SplitMergeTest, CommandErrorWords) {
    Open();
    DaApiCommand64(190, 0);
    const CommandCase cases[] = {
        {"start without a partition", 91, 0, kDaNoPartition},
        {"select the first primary", 74, kFirst, kDaOk},
        {"a path without a split", 89, kText, kDaUnknownCode},
        {"an excluded path without a split", 90, kText, kDaUnknownCode},
        {"a result block without a split", 92, kBlock, kDaUnknownCode},
        {"a ratio without a split", 93, 2500, kDaUnknownCode},
        {"a run without a split", 94, 0, kDaUnknownCode},
        {"a folder without a merge", 80, kText, kDaUnknownCode},
        {"a result block without a merge", 79, kBlock, kDaUnknownCode},
        {"a run without a merge", 81, 1, kDaUnknownCode},
        {"a merge of a partition that is not there", 78, 4242, kDaNoPartition},
        {"a split", 91, 0, kDaOk},
        {"a second split", 91, 0, kDaUnknownCode},
        {"its ratio", 93, 2500, kDaOk},
        {"its path", 89, kText, kDaOk},
        {"its excluded path", 90, kText, kDaOk},
        {"its result block", 92, kBlock, kDaOk},
        {"a merge of the second primary", 78, kSecond, kDaOk},
        {"a second merge", 78, kSecond, kDaUnknownCode},
        {"its folder", 80, kText, kDaOk},
        {"its result block", 79, kBlock, kDaOk},
    };
    for (const CommandCase& c : cases) {
        uint64_t argument = c.argument;
        if (argument == kText) argument = Text("DIR");
        else if (argument == kBlock) argument = Block(c.code == 92 ? 58 : 41);
        else if (argument == kFirst) argument = first_;
        else if (argument == kSecond) argument = second_;
        DaApiCommand64(c.code, argument);
        EXPECT_EQ(DaApiQuery(163), c.want) << c.name;
    }
    SplitMergeSlots& slots = SplitMergeState();
    ASSERT_TRUE(slots.split && slots.merge);
    EXPECT_FLOAT_EQ(slots.split->ratio, 0.25f);
    EXPECT_EQ(slots.split->GetPaths(), std::vector<std::u16string>{u"DIR"});
    EXPECT_EQ(slots.split->GetExcludedPaths(), std::vector<std::u16string>{u"DIR"});
    EXPECT_EQ(slots.split->sourceId, first_);
    EXPECT_EQ(slots.merge->sourceId, second_);
    EXPECT_EQ(slots.merge->destinationId, first_);
    EXPECT_EQ(slots.merge->GetTargetDirectory(), u"DIR");
    // Queries 92 and 79: new copies of the result blocks, the caller's.
    const uint64_t split = DaApiQuery(92);
    const uint64_t merge = DaApiQuery(79);
    ASSERT_NE(split, 0u);
    ASSERT_NE(merge, 0u);
    EXPECT_EQ(SizeWord(split), 58u);
    EXPECT_EQ(SizeWord(merge), 41u);
    const uint64_t again = DaApiQuery(92);
    EXPECT_NE(again, split) << "every query answers a new copy";
    Free(again);
    Free(split);
    Free(merge);
    EXPECT_TRUE(Unchanged());
}

TEST_F(SplitMergeTest, QueriesWithoutOperations) {
    Open();
    for (int32_t code : {79, 92}) {
        EXPECT_EQ(DaApiQuery(code), 0u) << code;
        EXPECT_EQ(DaApiQuery(163), kDaUnknownCode) << code;
    }
}

// ---- read-only mode: the start and the run check at once ------------------

TEST_F(SplitMergeTest, ReadOnlyStartChecksAndDropsTheFailedOperation) {
    Open();
    WithoutResizers();
    DaApiCommand64(74, first_);
    EXPECT_EQ(DaApiCommand64(91, 0), 0u);
    // The engine refuses to change the FAT volume: the split cannot be made.
    EXPECT_EQ(DaApiQuery(163), uint32_t(kSmErrorPrepare));
    EXPECT_EQ(DaApiQuery(326), kResizeUnavailable);
    EXPECT_FALSE(SplitMergeState().split);
    // The check ran inside the notification scope of the source (what the
    // engine notifies while the check's changes are undone comes between).
    ASSERT_GE(g_notices.size(), 2u);
    EXPECT_EQ(g_notices.front().object, first_);
    EXPECT_EQ(g_notices.front().first, 0u);
    EXPECT_EQ(g_notices.back().object, first_);
    EXPECT_EQ(g_notices.back().first, 1u);
    // A caller's parameter block stays the caller's when the check fails.
    const uint64_t block = Block(77);
    EXPECT_EQ(DaApiCommand64(91, block), 0u);
    EXPECT_EQ(DaApiQuery(163), uint32_t(kSmErrorPrepare));
    EXPECT_EQ(SizeWord(block), 77u);
    Free(block);
    // The merge too; nothing was recorded.
    DaApiCommand64(78, second_);
    EXPECT_EQ(DaApiQuery(163), uint32_t(kSmErrorPrepare));
    EXPECT_FALSE(SplitMergeState().merge);
    EXPECT_EQ(DaApiQuery(279), 0u);
    EXPECT_TRUE(Unchanged());
}

// A check that passes and a run that gives its partition answer no cause
// (query 326), whatever cause an earlier command left behind.
TEST_F(SplitMergeTest, PassingRunsAnswerNoStaleCause) {
    Open(false);
    DaApiCommand64(74, first_);
    Context().lastError = Common::Error(1, 2, kResizeUnavailable);  // as a refused command leaves it
    const uint64_t block = DaApiCommand64(91, 0);
    EXPECT_EQ(DaApiQuery(163), 0u);
    EXPECT_EQ(DaApiQuery(326), 0u) << "the split's check";
    Free(block);
    DaApiCommand64(74, first_);
    Context().lastError = Common::Error(1, 2, kResizeUnavailable);
    const uint64_t mergeBlock = DaApiCommand64(78, second_);
    EXPECT_EQ(DaApiQuery(163), 0u);
    EXPECT_EQ(DaApiQuery(326), 0u) << "the merge's check";
    Free(mergeBlock);
    // Recorded and emulated: the run gives its partition.
    DaApiCommand64(190, 0);
    DaApiCommand64(74, first_);
    DaApiCommand64(78, second_);
    DaApiCommand64(80, Text("OLD"));
    Context().lastError = Common::Error(1, 2, kResizeUnavailable);
    DaApiCommand64(81, 0);
    EXPECT_EQ(DaApiQuery(163), 0u);
    EXPECT_EQ(DaApiQuery(326), 0u) << "the merge's run";
}

// A pre-check that could make the split (partitions without file systems
// the engine may cut) leaves no trace: its changes were recorded after a
// mark and rolled back to it; the selection is the source again.
TEST_F(SplitMergeTest, PreCheckLeavesNoTrace) {
    Open(false);
    DaApiCommand64(74, first_);
    const uint64_t block = DaApiCommand64(91, 0);
    EXPECT_EQ(DaApiQuery(163), 0u);
    ASSERT_NE(block, 0u);
    EXPECT_EQ(SizeWord(block), 77u);
    Free(block);
    EXPECT_TRUE(SplitMergeState().split);
    EXPECT_EQ(DaApiQuery(279), 0u);
    EXPECT_EQ(DaApiQuery(190), 1u) << "read-only again";
    EXPECT_EQ(DaApiQuery(74), first_);
    EXPECT_EQ(DaApiQuery(114), 63u);
    EXPECT_EQ(DaApiQuery(136), 4977u);
    EXPECT_EQ(IdAt(12096), second_);
    EXPECT_TRUE(Unchanged());
}

// The undo record of a pre-check: made active, what is recorded after its
// mark is rolled back when it goes, read-only mode comes back and the
// selection is put back; made inactive it does nothing.
TEST_F(SplitMergeTest, UndoRecord) {
    Open(false);
    DaApiCommand64(74, first_);
    {
        parter_operation::UndoDaApi undo(true);
        EXPECT_EQ(DaApiQuery(190), 0u) << "recording";
        DaApiCommand64(100, 0x07);
        EXPECT_EQ(DaApiQuery(100), 0x07u);
        DaApiCommand64(74, second_);
    }
    EXPECT_EQ(DaApiQuery(279), 0u);
    EXPECT_EQ(DaApiQuery(190), 1u);
    EXPECT_EQ(DaApiQuery(74), first_);
    EXPECT_EQ(DaApiQuery(100), 0x83u);
    // Inactive: the recorded change stays.
    DaApiCommand64(190, 0);
    {
        parter_operation::UndoDaApi undo(false);
        DaApiCommand64(100, 0x07);
    }
    EXPECT_EQ(DaApiQuery(279), 1u);
    EXPECT_EQ(DaApiQuery(100), 0x07u);
    EXPECT_TRUE(Unchanged());
}

TEST_F(SplitMergeTest, ReadOnlyRun) {
    Open();
    DaApiCommand64(190, 0);
    DaApiCommand64(74, first_);
    DaApiCommand64(91, 0);
    ASSERT_TRUE(SplitMergeState().split);
    DaApiCommand64(190, 1);
    g_notices.clear();
    // With a block: the file check, its word and a new result block.  The
    // block measured no free space for the destination: error 32.
    const uint64_t parameters = Block(77);
    const uint64_t result = DaApiCommand64(94, parameters);
    EXPECT_EQ(DaApiQuery(163), uint32_t(kSmErrorFreeSpace));
    ASSERT_NE(result, 0u);
    EXPECT_EQ(SizeWord(result), 58u);
    Free(result);
    Free(parameters);
    EXPECT_EQ(g_notices.size(), 2u);
    EXPECT_TRUE(SplitMergeState().split);
    // With 0: nothing is checked and the split goes.
    g_notices.clear();
    EXPECT_EQ(DaApiCommand64(94, 0), 0u);
    EXPECT_EQ(DaApiQuery(163), 0u);
    EXPECT_TRUE(g_notices.empty());
    EXPECT_FALSE(SplitMergeState().split);
    EXPECT_TRUE(Unchanged());
}

// ---- recording, rebuild and commit ----------------------------------------

struct RunCase {
    const char* name;
    bool split;
    uint64_t runArgument;
    bool keptAfterRun;
    uint32_t stepCode;  // what the step callback hears in the commit
};

TEST_F(SplitMergeTest, RecordedRunsStopWhereTheEngineRefusesTheChange) {
    const RunCase cases[] = {
        {"split, dropped", true, 0, false, 94},
        {"split, kept", true, 1, true, 94},
        {"merge, dropped", false, 0, false, 8},
        {"merge, kept", false, 1, true, 8},
    };
    for (const RunCase& c : cases) {
        if (&c != cases) {
            TearDown();
            SetUp();
        }
        Open();
        WithoutResizers();
        DaApiCommand64(190, 0);
        DaApiCommand64(74, first_);
        if (c.split) {
            DaApiCommand64(91, 0);
            DaApiCommand64(89, Text("DATA"));
        } else {
            DaApiCommand64(78, second_);
            DaApiCommand64(80, Text("OLD"));
        }
        ASSERT_EQ(DaApiQuery(163), 0u) << c.name;
        DaApiCommand64(c.split ? 94 : 81, c.runArgument);
        EXPECT_EQ(DaApiQuery(163), kDaOperationFailed) << c.name;
        EXPECT_EQ(DaApiQuery(326), kResizeUnavailable) << c.name;
        const bool kept = c.split ? bool(SplitMergeState().split) : bool(SplitMergeState().merge);
        EXPECT_EQ(kept, c.keptAfterRun) << c.name;
        EXPECT_EQ(DaApiQuery(74), first_) << c.name << ": the partition is current again";
        EXPECT_EQ(DaApiQuery(279), 4u) << c.name;
        // The rebuild replays the run as an emulation: the same failure.
        DaApiUndoRedo(false, true, 0);
        DaApiUndoRedo(true, true, 0);
        EXPECT_TRUE(Unchanged()) << c.name;
        // The replay records the run's work estimate: a split's with the
        // source before and after, a merge's with the source as its third
        // picture.
        bool estimated = false;
        for (const OperationRecord* r = FirstOperationRecord(); r; r = NextOperationRecord(r))
            if (r->code == (c.split ? 94u : 8u) && r->before && r->after && (c.split || r->third) && r->duration >= 1)
                estimated = true;
        EXPECT_TRUE(estimated) << c.name;
        DaApiCommand64(190, 1);
        g_steps.clear();
        g_reported.clear();
        EXPECT_TRUE(DaApiCommit(nullptr).IsEmpty()) << c.name;
        EXPECT_EQ(DaApiQuery(163), kDaOperationFailed) << c.name;
        EXPECT_EQ(DaApiQuery(326), kResizeUnavailable) << c.name;
        EXPECT_NE(std::find(g_steps.begin(), g_steps.end(), c.stepCode), g_steps.end()) << c.name;
        // A run whose preparation the engine refused is not reported.
        EXPECT_TRUE(g_reported.empty()) << c.name;
        EXPECT_TRUE(Unchanged()) << c.name;
    }
}

// With the FAT resizers the recorded runs emulate without an error; a
// rebuild records each run's work estimate, and undoing it restores the
// emulated state; the image is not touched before the commit.
TEST_F(SplitMergeTest, RecordedRunsEmulate) {
    for (bool split : {true, false}) {
        if (!split) {
            TearDown();
            SetUp();
        }
        RecordRun(split);
        EXPECT_EQ(DaApiQuery(163), 0u) << split;
        EXPECT_EQ(DaApiQuery(74), first_) << split << ": the partition is current again";
        // A rebuild replays the run into the emulated state with its estimate.
        DaApiUndoRedo(false, true, 0);
        DaApiUndoRedo(true, true, 0);
        bool estimated = false;
        for (const OperationRecord* r = FirstOperationRecord(); r; r = NextOperationRecord(r))
            if (r->code == (split ? 94u : 8u) && r->before && r->after) estimated = true;
        EXPECT_TRUE(estimated) << split;
        DaApiUndoRedo(false, true, 0);
        EXPECT_EQ(IdAt(12096), second_) << split;
        EXPECT_TRUE(Unchanged()) << split;
    }
}

// With the FAT resizers registered a partition's block comes from their
// detection, which reads the boot sector only: the free clusters are the
// FAT driver's count, as without them.  A fresh volume has every cluster
// free.
TEST_F(SplitMergeTest, FreeClustersOfADetectedVolume) {
    Open();
    const struct {
        uint64_t id;
        uint64_t clusters;
    } volumes[] = {{first_, 4000}, {second_, 3000}};
    for (const auto& v : volumes) {
        DaApiCommand64(74, v.id);
        EXPECT_EQ(DaApiQuery(202), v.clusters) << v.id;
        EXPECT_EQ(DaApiQuery(204), v.clusters) << v.id;
        EXPECT_EQ(DaApiQuery(267), v.clusters) << v.id << ": free sectors of one-sector clusters";
    }
}

// Volumes of 2 MiB cannot give a move the 23 MiB it needs at least: a
// recorded split or merge fails in the commit before anything is moved, and
// then the disk is as it was (the split never cuts its source, the merge's
// look at both partitions writes nothing).  The failed preparation is not
// reported as a failed move; the run's error word is 8.
TEST_F(SplitMergeTest, CommitThatCannotMoveLeavesTheDiskAsItWas) {
    for (bool split : {true, false}) {
        if (!split) {
            TearDown();
            SetUp();
        }
        RecordRun(split);
        ASSERT_EQ(DaApiQuery(163), 0u) << split;
        DaApiCommand64(190, 1);
        g_reported.clear();
        EXPECT_TRUE(DaApiCommit(nullptr).IsEmpty()) << split;
        EXPECT_EQ(DaApiQuery(163), kDaOperationFailed) << split;
        EXPECT_TRUE(g_reported.empty()) << split;
        EXPECT_TRUE(Unchanged()) << split;
        EXPECT_EQ(IdAt(63) != 0 && IdAt(12096) != 0, true) << split;
    }
}

TEST_F(SplitMergeTest, MergeWhosePartnerWasDeleted) {
    Open();
    DaApiCommand64(190, 0);
    DaApiCommand64(74, first_);
    DaApiCommand64(78, second_);
    DaApiCommand64(74, second_);
    DaApiCommand64(16, 0);
    ASSERT_EQ(DaApiQuery(163), 0u);
    DaApiCommand64(74, first_);
    for (int32_t code : {79, 80, 81}) {
        const uint64_t argument = code == 79 ? Block(41) : code == 80 ? Text("X") : 1;
        DaApiCommand64(code, argument);
        EXPECT_EQ(DaApiQuery(163), kDaNoPartition) << code;
    }
    EXPECT_TRUE(Unchanged());
}

// ---- a merge keeps a source that still holds objects ------------------------
// (or whose moved files could not be written back to the destination: the
// failed write-back is the reported failure's cause)

std::shared_ptr<MemoryTree::Volume> g_trees[2];
uint64_t g_treeIds[2];

rio_dir* OpenTreeOfPartition(uint64_t id) {
    for (int i = 0; i < 2; ++i)
        if (g_trees[i] && id == g_treeIds[i]) return new MemoryTree::Dir(g_trees[i], g_trees[i]->root, u"");
    return nullptr;
}

// Each of two partitions read as an empty tree of its own: g_trees[0] the
// source's, g_trees[1] the destination's.
void ReadAsTrees(uint64_t source, uint64_t destination) {
    g_trees[0] = std::make_shared<MemoryTree::Volume>();
    g_trees[1] = std::make_shared<MemoryTree::Volume>();
    g_treeIds[0] = source;
    g_treeIds[1] = destination;
    parter_operation::Mounter::SetRootOpener(&OpenTreeOfPartition);
}

std::shared_ptr<MemoryTree::Node> AddNode(const std::shared_ptr<MemoryTree::Node>& folder, const std::u16string& name,
                                          uint32_t kind) {
    auto node = std::make_shared<MemoryTree::Node>();
    node->kind = kind;
    folder->children[name] = node;
    return node;
}

Common::Error RefusedWriteBack() { return Common::Error(1, 1, Common::kErrorWriteFailed); }

// The merge's own preparation without the engine's free-space answers: the
// list of the source's whole tree, ready to run.
class ListedMerge : public MergeOperation {
public:
    bool Prepare() override {
        const bool listed = PrepareList();
        if (afterListing) afterListing();
        SetStatus(kSmReady);
        return listed;
    }
    std::function<void()> afterListing;   // what changes on the source after its walk
};

TEST_F(SplitMergeTest, MergeKeepsASourceThatStillHoldsObjects) {
    struct Case {
        const char* name;
        bool nameTaken;      // the destination has a file of the same name
        bool unreadable;     // a folder of the source cannot be read
        bool writeBackFails; // what was moved cannot be written back
        uint32_t status;
        bool breaksLater = false;   // an empty folder's listing breaks off after the walk
    };
    const Case cases[] = {
        {"an object not moved", true, false, false, kSmDoneNotAll},
        {"a folder not read", false, true, false, kSmDoneNotAll},
        {"the moved files not written back", false, false, true, kSmDone},
        // Every object moved by the list's count, but the folder could not be
        // listed empty and stayed: the root's listing after the move finds it.
        {"a folder that stays after the move", false, false, false, kSmDoneNotAll, true},
    };
    for (const Case& c : cases) {
        if (&c != cases) {
            TearDown();
            SetUp();
        }
        Open(false);
        ReadAsTrees(second_, first_);
        auto file = AddNode(g_trees[0]->root, u"KEEP.TXT", kKindFile);
        file->data->assign(100, 0x5A);
        AddNode(g_trees[0]->root, u"MOVE.TXT", kKindFile)->data->assign(10, 1);
        if (c.nameTaken) AddNode(g_trees[1]->root, u"KEEP.TXT", kKindFile);
        if (c.unreadable) AddNode(g_trees[0]->root, u"LOCKED", kKindDirectory)->locked = true;
        std::shared_ptr<MemoryTree::Node> later;
        if (c.breaksLater) later = AddNode(g_trees[0]->root, u"LATER", kKindDirectory);
        // The commit works on the disks.
        Context().readOnly = 0;
        Context().direct = 1;
        DaApiCommand64(74, first_);
        g_reported.clear();
        if (c.writeBackFails) qzv::SetPartitionFileSystemRelease(&RefusedWriteBack);
        uint64_t made = 1;
        uint32_t status = 0;
        Common::Error cause;
        {
            ListedMerge merge;
            merge.sourceId = second_;
            if (later) merge.afterListing = [later] { later->listingFailsAfter = 0; };
            made = merge.Commit();
            status = merge.GetStatus();
            cause = merge.lastError.GetCause();
        }
        qzv::SetPartitionFileSystemRelease(nullptr);
        parter_operation::Mounter::SetRootOpener(nullptr);
        if (c.writeBackFails) {
            EXPECT_EQ(cause.GetCode(), uint32_t(Common::kErrorWriteFailed)) << c.name;
        }
        EXPECT_EQ(status, c.status) << c.name;
        // Both partitions stay as they were, the failure reported once.
        EXPECT_EQ(made, 0u) << c.name;
        EXPECT_EQ(g_reported, std::vector<uint32_t>{0x70024}) << c.name;
        EXPECT_TRUE(Unchanged()) << c.name;
        // What could not move stays on the source.
        if (!c.writeBackFails) {
            EXPECT_EQ(g_trees[0]->root->children.count(c.unreadable ? u"LOCKED" : later ? u"LATER" : u"KEEP.TXT"), 1u)
                << c.name;
        }
        EXPECT_EQ(g_trees[1]->root->children.count(u"MOVE.TXT"), 1u) << c.name << ": the rest moved";
        g_trees[0].reset();
        g_trees[1].reset();
    }
}

// A split's or merge's run that leaves anything on the source is no
// success: an object not moved (a name the destination already holds, a
// file whose two-phase move broke off in its reordering, which stays
// split as it was left) or a folder whose listing broke off.  The commit
// answers 0, reports the failure once, and names every such object: a log
// line each, and the report's causes carry their paths.
std::vector<std::u16string> g_logLines;
void RecordLogLine(uint32_t, uint32_t, uint32_t, const char16_t* text) { g_logLines.push_back(text ? text : u""); }

// The list's run without the partitions' resizes around it.
template <typename Operation>
class ListedRun : public Operation {
public:
    bool Prepare() override {
        const bool listed = this->PrepareList();
        this->SetStatus(kSmReady);
        return listed;
    }
    bool Execute() override {
        this->RunMoves(0.9);
        return false;
    }
    bool MakeRoom() override { return false; }
};

TEST_F(SplitMergeTest, RunThatLeavesObjectsFailsAndNamesThem) {
    constexpr uint64_t kChunk = parter_operation::MoverFile::kChunk;
    enum Leftover { kNameTaken, kReorderFails, kListingBreaksOff };
    struct Case {
        const char* name;
        bool split;
        Leftover leftover;
        std::u16string line;   // the log line that names it
    };
    const Case cases[] = {
        {"split, a name taken", true, kNameTaken, u"Not moved: KEEP.TXT"},
        {"split, a reordering that fails", true, kReorderFails, u"Not moved: BIG.BIN"},
        {"split, a listing that breaks off", true, kListingBreaksOff, u"Not read: HALF\\"},
        {"merge, a name taken", false, kNameTaken, u"Not moved: KEEP.TXT"},
        {"merge, a reordering that fails", false, kReorderFails, u"Not moved: BIG.BIN"},
        {"merge, a listing that breaks off", false, kListingBreaksOff, u"Not read: HALF\\"},
    };
    const Common::LogHooks before = Common::SetLogHooks(Common::LogHooks{nullptr, &RecordLogLine, nullptr});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Open(false);
        g_logLines.clear();
        ReadAsTrees(second_, first_);
        AddNode(g_trees[0]->root, u"A.TXT", kKindFile)->data->assign(10, 1);   // moves first
        if (c.leftover == kNameTaken) {
            AddNode(g_trees[0]->root, u"KEEP.TXT", kKindFile)->data->assign(100, 0x5A);
            AddNode(g_trees[1]->root, u"KEEP.TXT", kKindFile);
        } else if (c.leftover == kReorderFails) {
            // Neither side has room for a second copy: the file moves in
            // two phases, three chunk writes, and the reordering's first
            // write fails.
            const uint64_t size = 2 * kChunk + 1;
            AddNode(g_trees[0]->root, u"BIG.BIN", kKindFile)->data->assign(size_t(size), 0x42);
            g_trees[0]->capacity = size + 10;
            g_trees[1]->capacity = size + size / 100 + 10;
            g_trees[1]->failWritesFrom = 5;   // after A.TXT's write and the three chunks
        } else {
            auto half = AddNode(g_trees[0]->root, u"HALF", kKindDirectory);
            AddNode(half, u"one", kKindFile)->data->assign(5, 2);
            AddNode(half, u"two", kKindFile)->data->assign(5, 3);
            half->listingFailsAfter = 1;
        }
        Context().readOnly = 0;
        Context().direct = 1;
        DaApiCommand64(74, first_);
        g_reported.clear();
        uint64_t made = 1;
        Common::Error cause;
        int32_t bigState = -1;
        auto stateOfBig = [&bigState](parter_operation::MainOperation& run) {
            const parter_operation::MoverEntryStore& store = run.List()->Store();
            for (uint32_t k = 0; k < store.EntryCount(); ++k)
                if (store.EntryAt(k)->name == u"BIG.BIN") bigState = store.EntryAt(k)->state;
        };
        if (c.split) {
            ListedRun<SplitOperation> split;
            split.sourceId = second_;
            split.destinationId = first_;
            split.AddPath(u"");
            made = split.Commit();
            EXPECT_EQ(split.GetStatus(), uint32_t(kSmDoneNotAll));
            cause = split.lastError.GetCause();
            stateOfBig(split);
        } else {
            ListedRun<MergeOperation> merge;
            merge.sourceId = second_;
            made = merge.Commit();
            EXPECT_EQ(merge.GetStatus(), uint32_t(kSmDoneNotAll));
            cause = merge.lastError.GetCause();
            stateOfBig(merge);
        }
        if (c.leftover == kReorderFails) {
            EXPECT_EQ(bigState, parter_operation::kEntryReorderFailed);
        }
        parter_operation::Mounter::SetRootOpener(nullptr);
        EXPECT_EQ(made, 0u);
        EXPECT_EQ(g_reported, std::vector<uint32_t>{0x70024});
        EXPECT_NE(std::find(g_logLines.begin(), g_logLines.end(), c.line), g_logLines.end());
        // The first cause is the object, its path the text.
        Common::WideString text;
        cause.GetText(text);
        EXPECT_EQ(text, c.line.substr(c.line.find(u": ") + 2));
        EXPECT_EQ(g_trees[1]->root->children.count(u"A.TXT"), 1u) << "the rest moved";
        EXPECT_TRUE(Unchanged());
        g_trees[0].reset();
        g_trees[1].reset();
    }
    Common::SetLogHooks(before);
}

// A file that waits for room when the room cannot be made (the source
// gives up nothing more) stays whole on the source alone: the copy it
// began at the destination goes before the commit answers, in a split and
// in a merge.
TEST_F(SplitMergeTest, RunStoppedForRoomLeavesNoPartialCopy) {
    constexpr uint64_t kChunk = parter_operation::MoverFile::kChunk;
    for (const bool split : {true, false}) {
        SCOPED_TRACE(split ? "split" : "merge");
        TearDown();
        SetUp();
        Open(false);
        ReadAsTrees(second_, first_);
        // The destination holds two chunks of the three; the source's free
        // space would hold the rest, were it given up.
        const uint64_t size = 3 * kChunk;
        AddNode(g_trees[0]->root, u"BIG.BIN", kKindFile)->data->assign(size_t(size), 0x42);
        g_trees[0]->capacity = 2 * size + parter_operation::MoverFile::kSourceHeldBack;
        g_trees[1]->capacity = 2 * kChunk + kChunk / 2;
        Context().readOnly = 0;
        Context().direct = 1;
        DaApiCommand64(74, first_);
        g_reported.clear();
        uint64_t made = 1;
        if (split) {
            ListedRun<SplitOperation> run;
            run.sourceId = second_;
            run.destinationId = first_;
            run.AddPath(u"");
            made = run.Commit();
        } else {
            ListedRun<MergeOperation> run;
            run.sourceId = second_;
            made = run.Commit();
        }
        parter_operation::Mounter::SetRootOpener(nullptr);
        EXPECT_EQ(made, 0u);
        EXPECT_EQ(g_reported.size(), 1u);
        EXPECT_EQ(g_trees[1]->root->children.count(u"BIG.BIN"), 0u) << "a partial copy on the destination";
        ASSERT_EQ(g_trees[0]->root->children.count(u"BIG.BIN"), 1u);
        EXPECT_EQ(g_trees[0]->root->children.at(u"BIG.BIN")->data->size(), size_t(size));
        EXPECT_TRUE(Unchanged());
        g_trees[0].reset();
        g_trees[1].reset();
    }
}

// A merge whose source is the partition it merges into would delete the
// partition as its own source: the start command refuses it (error 7) and
// records nothing, in recording and in read-only mode; the commit then
// changes nothing.
TEST_F(SplitMergeTest, MergeIntoItselfIsRefused) {
    for (uint64_t readOnly : {0, 1}) {
        SCOPED_TRACE(readOnly);
        TearDown();
        SetUp();
        Open();
        DaApiCommand64(190, readOnly);
        DaApiCommand64(74, first_);
        const uint64_t pending = DaApiQuery(279);
        DaApiCommand64(78, first_);
        EXPECT_EQ(DaApiQuery(163), kDaNoPartition);
        EXPECT_EQ(DaApiQuery(279), pending) << "nothing recorded";
        EXPECT_FALSE(SplitMergeState().merge) << "no merge waits for its run";
        DaApiCommand64(190, 1);
        EXPECT_TRUE(DaApiCommit(nullptr).IsEmpty());
        EXPECT_EQ(IdAt(63), first_);
        EXPECT_TRUE(Unchanged());
    }
}

// ---- the unusable mark, the step scope and the reboot bits ---------------

TEST_F(SplitMergeTest, UnusableMarkRefusesBeginUntilTheCommit) {
    Open(false);
    // Read-only: the refused commands are not recorded either.
    DaApiCommand64(74, first_);
    EXPECT_EQ(DaApiQuery(336), 0u);
    MarkTakenBySplit(Context().CurrentHolder());
    EXPECT_EQ(DaApiQuery(336), 1u);
    for (int32_t code : {8, 11, 136}) {
        DaApiCommand64(code, code == 136 ? 3000 : 0);
        EXPECT_EQ(DaApiQuery(163), kDaUnusableBlock) << code;
        DaApiCommand64(74, first_);
    }
    EXPECT_EQ(DaApiQuery(279), 0u);
    EXPECT_TRUE(DaApiCommit(nullptr).IsEmpty());
    DaApiCommand64(74, first_);
    EXPECT_EQ(DaApiQuery(336), 0u);
    DaApiCommand64(8, 0);
    EXPECT_EQ(DaApiQuery(163), 0u);
    EXPECT_TRUE(Unchanged());
}

TEST_F(SplitMergeTest, StepScopeRecordsNothing) {
    Open();
    DaApiCommand64(190, 0);
    Context().recordOperations = 0;
    {
        SplitMergeStepScope scope;
        EXPECT_EQ(Context().recordOperations, 0u);
        EXPECT_EQ(Module().noRecord, 1u);
        DaApiCommand64(74, first_);
        DaApiCommand64(72, 1);
    }
    EXPECT_EQ(Module().noRecord, 0u);
    EXPECT_EQ(DaApiQuery(279), 0u);
    Context().recordOperations = 2;
    {
        SplitMergeStepScope scope;
        EXPECT_EQ(Context().recordOperations, 0u);
    }
    EXPECT_EQ(Context().recordOperations, 2u);
    Context().recordOperations = 0;
}

TEST_F(SplitMergeTest, FilesInUseNeedARestart) {
    Open();
    struct {
        bool split;
        uint32_t inUse;
        uint32_t want;
    } cases[] = {{true, 0, 0}, {true, 3, kRebootForSplit}, {false, 0, 0}, {false, 1, kRebootForMerge}};
    for (const auto& c : cases) {
        Module().rebootReasons = 0;
        std::unique_ptr<SplitMergeOperation> op;
        if (c.split) op = std::make_unique<SplitOperation>();
        else op = std::make_unique<MergeOperation>();
        op->counters.inUse = c.inUse;
        EXPECT_EQ(op->Emulate(), 0u);  // no partition is current
        EXPECT_EQ(Module().rebootReasons, c.want) << c.split << " " << c.inUse;
    }
}

// ---- the operation objects -------------------------------------------------

TEST(SplitMergeOperationTest, FreeSpaceRule) {
    constexpr uint64_t kMinimum = 0x1700000;
    struct {
        uint64_t available;
        bool ok;
        uint32_t status;
    } cases[] = {
        {kMinimum - 1, false, kSmFreeBelowMinimum},
        {0, false, kSmFreeBelowMinimum},
        // An empty list keeps a reserve of one byte: exactly the minimum is
        // half the reserve short.
        {kMinimum, false, kSmFreeHalf},
        {kMinimum + 1, true, kSmReady},
    };
    for (const auto& c : cases) {
        SplitOperation split;
        EXPECT_EQ(split.CheckFreeSpace(c.available), c.ok) << c.available;
        EXPECT_EQ(split.GetStatus(), c.status) << c.available;
    }
}

TEST(SplitMergeOperationTest, CheckWords) {
    // No interface is open: the pre-check cannot make the destination
    // (status 15); the file check finds no room in the placements (13),
    // unless encrypted entries are counted (36, status 2).
    struct {
        bool preCheck;
        uint32_t encrypted;
        uint32_t word;
        uint32_t status;
    } cases[] = {{true, 0, kSmErrorPrepare, kSmCannotCreate},
                 {true, 1, kSmErrorPrepare, kSmCannotCreate},
                 {false, 0, kSmErrorFreeSpace, kSmFreeBelowMinimum},
                 {false, 1, kSmErrorEncrypted, kSmPrepareFailed}};
    for (const auto& c : cases) {
        SplitOperation split;
        split.counters.encrypted = c.encrypted;
        EXPECT_EQ(split.Check(c.preCheck), c.word) << c.preCheck << c.encrypted;
        EXPECT_EQ(split.GetStatus(), c.status) << c.preCheck << c.encrypted;
        EXPECT_EQ(split.phase, c.preCheck ? uint32_t(kPhasePreCheck) : uint32_t(kPhaseFileCheck));
    }
}

TEST(SplitMergeOperationTest, BlocksRoundTrip) {
    SplitOperation split;
    std::vector<uint8_t> result(58, 0);
    result[0] = 58;
    result[4 + 8] = 7;          // encrypted
    result[4 + 20 + 24] = 0x34;  // field 7: the estimate size
    result[4 + 20 + 28] = 0x12;  // field 8
    result[56] = 9;              // the last byte
    split.SetResultBlock(Common::Layout::ByteView(result));
    EXPECT_EQ(split.counters.encrypted, 7u);
    EXPECT_EQ(split.GetEstimateSize(), 0x1200000034ull);
    EXPECT_EQ(split.lastWord, 9u);
    uint8_t* copy = split.GetResultBlock();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(copy, copy + 58), result);
    DaApiFreeBlock(copy);
    // A block shorter than its form is no block.
    std::vector<uint8_t> shortBlock(20, 0xFF);
    shortBlock[0] = 20, shortBlock[1] = shortBlock[2] = shortBlock[3] = 0;
    split.SetResultBlock(Common::Layout::ByteView(shortBlock));
    EXPECT_EQ(split.counters.encrypted, 7u);

    MergeOperation merge;
    std::vector<uint8_t> parameters(13, 0);
    parameters[0] = 13;
    parameters[4] = 0x80;
    merge.SetParameterBlock(Common::Layout::ByteView(parameters));
    EXPECT_EQ(merge.availableSectors, 0x80u);
    uint8_t* back = merge.GetParameterBlock();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 13), parameters);
    DaApiFreeBlock(back);
    EXPECT_EQ(DaApiAllocBlock(3), nullptr);
}

// ---- the direct-mode run up to the resizer --------------------------------

// A file-system object with the parameters a test gives it.
class GivenFsObject : public VolumeFsObject {
public:
    explicit GivenFsObject(const PartitionParameters& parameters) { parameters_ = parameters; }
    Common::Error Open(uint32_t, bool& changed) override {
        changed = false;
        return Common::Error();
    }
    void ForgetVolumeState() override {}
    void RereadVolumeState() override {}
};

// A volume handler whose platform volume is open or not.
class OpenVolume : public Engine::VolHandler {
public:
    explicit OpenVolume(uint64_t handle) : handle_(handle) {}
    uint64_t GetVolumeHandle() const override { return handle_; }
    Common::Error VolGetFlags(uint32_t& flags) override {
        flags = 0;
        return Common::Error();
    }
    Common::Error VolUmount() override {
        ++dismounts;
        return Common::Error();
    }
    int dismounts = 0;

private:
    uint64_t handle_;
};

class RunTest : public MemoryModelTest {
protected:
    void SetUp() override {
        MemoryModelTest::SetUp();
        disk_ = AddDisk(0x1234);
        disk_->SetLastSector(409599);
        disk_->SetGeometry(63, 254);
        holder_ = AddPartition(disk_, 0, 2048, 0x07, 0, {});
        holder_->length = 100000;
        block_ = std::make_unique<VirtFs>();
        PartitionParameters source;
        source.fsKind = 10;
        source.diskNumber = disk_->GetNumber();
        source.start = 2048;
        source.length = 100000;
        source.sectorsPerBlock = 8;
        block_->fsState = std::make_shared<GivenFsObject>(source);
        DaOperationContext& context = Context();
        context.direct = 1;
        context.readOnly = 0;
        context.preparedFs = block_.get();
        context.preparedHolder = holder_;
        PreparedOperation& op = context.prepared;
        op.kind = kOpChange;
        op.targetDisk = disk_->GetNumber();
        op.newStart = 2048;
        op.newLength = 150000;
        op.primary = 1;
        op.moveFlag = 1;
        context.parameters.fs = 10;
        local_->openFlags = 0x400;
        handler_ = new OpenVolume(1);
        holder_->AttachVolume(handler_);
    }
    void TearDown() override {
        Context().preparedFs = nullptr;
        Context().preparedHolder = nullptr;
        holder_->AttachVolume(nullptr);
        MemoryModelTest::TearDown();
    }
    PlainDisk* disk_ = nullptr;
    PartitionHolder* holder_ = nullptr;
    std::unique_ptr<VirtFs> block_;
    OpenVolume* handler_ = nullptr;
};

TEST_F(RunTest, MoveInPlaceRule) {
    struct Case {
        const char* name;
        uint64_t newStart;
        uint64_t newLength;
        uint32_t kind;
        uint32_t blockSize;
        uint32_t openFlags;
        bool second;
        bool keep;
    } cases[] = {
        {"grows at its end", 2048, 150000, 10, 0, 0x400, false, true},
        {"a track before", 1985, 150063, 10, 8, 0x400, false, true},
        {"more than a track before", 1984, 150064, 10, 0, 0x400, false, false},
        {"behind the old start", 2049, 150000, 10, 0, 0x400, false, false},
        {"ends earlier", 2048, 99999, 10, 0, 0x400, false, false},
        {"not NTFS", 2048, 150000, 13, 0, 0x400, false, false},
        {"another cluster size", 2048, 150000, 10, 16, 0x400, false, false},
        {"images not kept", 2048, 150000, 10, 0, 0, false, false},
        {"a second partition", 2048, 150000, 10, 0, 0x400, true, false},
    };
    VirtFs second;
    for (const Case& c : cases) {
        PreparedOperation& op = Context().prepared;
        op.moveFlag = 1;
        op.newStart = c.newStart;
        op.newLength = c.newLength;
        op.secondFs = c.second ? &second : nullptr;
        Context().parameters.fs = c.kind;
        Context().parameters.blockSize = c.blockSize;
        local_->openFlags = c.openFlags;
        SettleMoveInPlace();
        EXPECT_EQ(op.moveFlag, c.keep ? 1 : 0) << c.name;
    }
    Context().prepared.secondFs = nullptr;
    // A volume that is not open cannot be extended while mounted.
    holder_->AttachVolume(new OpenVolume(0));
    Context().prepared.moveFlag = 1;
    Context().prepared.newStart = 2048;
    Context().prepared.newLength = 150000;
    Context().parameters.fs = 10;
    Context().parameters.blockSize = 0;
    local_->openFlags = 0x400;
    SettleMoveInPlace();
    EXPECT_EQ(Context().prepared.moveFlag, 0);
}

struct BaseCase {
    const char* name;
    uint8_t primary;
    uint64_t newStart;
    uint64_t offset;
    uint32_t want;
};

TEST_F(RunTest, RequestOfTheRun) {
    // The source's kind has no processor: the seam refuses the run after the
    // request is complete.
    PartitionParameters source = block_->fsState->Parameters();
    source.fsKind = 7;
    block_->fsState = std::make_shared<GivenFsObject>(source);
    const BaseCase cases[] = {
        {"a primary", 1, 16065, 0, 0},
        {"a logical", 0, 16128, 63, 16065},
    };
    for (const BaseCase& c : cases) {
        DaOperationContext& context = Context();
        PreparedOperation& op = context.prepared;
        op.moveFlag = 0;
        op.primary = c.primary;
        op.newStart = c.newStart;
        op.offset = c.offset;
        op.newLength = 50000;
        context.parameters.fs = 13;
        context.parameters.blockSize = 4;
        context.parameters.enable64KClusters = 0;
        handler_->dismounts = 0;
        const Common::Error error = RunPreparedWork();
        EXPECT_EQ(error.GetCode(), kFormatUnavailable) << c.name;
        EXPECT_EQ(context.parameters.extPartitionStart, c.want) << c.name;
        EXPECT_EQ(context.parameters.callbackParent, RunProgressValue()) << c.name;
        EXPECT_EQ(context.parameters.enable64KClusters, 0) << c.name << ": byte 16 back after the run";
        EXPECT_EQ(handler_->dismounts, 1) << c.name;
        // The refused run left the block's object as it was.
        EXPECT_EQ(block_->fsState->Parameters().start, 2048u) << c.name;
    }
}

TEST_F(RunTest, MovingInPlaceKeepsTheVolumeMounted) {
    DaOperationContext& context = Context();
    context.prepared.newStart = 2000;
    context.prepared.newLength = 160000;
    SettleMoveInPlace();
    ASSERT_EQ(context.prepared.moveFlag, 1);
    const Common::Error error = RunPreparedWork();
    // The base handler cannot extend the volume: the run stops there, with
    // the place already moved to the file system's start.
    EXPECT_FALSE(error.IsEmpty());
    EXPECT_EQ(handler_->dismounts, 0);
    EXPECT_EQ(context.prepared.newStart, 2048u);
    EXPECT_EQ(context.prepared.offset, 48u);
    EXPECT_EQ(context.prepared.newLength, 159952u);
}

TEST_F(RunTest, TableOnlyChangesNeedNoResizer) {
    DaOperationContext& context = Context();
    context.prepared.moveFlag = 0;
    block_->fsState = std::make_shared<GivenFsObject>(PartitionParameters{});
    context.parameters.fs = 0;
    context.prepared.newStart = 0;
    EXPECT_TRUE(RunPreparedWork().IsEmpty());
    EXPECT_EQ(handler_->dismounts, 0);
}

struct FatCase {
    const char* name;
    uint32_t kind;
    uint8_t exact;
    uint64_t largest;
    uint64_t size;
    uint64_t wantLargest;
    uint64_t wantSize;
};

TEST_F(RunTest, FatLargestLength) {
    const FatCase cases[] = {
        {"a cluster behind the file system", 12, 0, 1008, 1000, 1000, 1000},
        {"less than a cluster behind", 12, 0, 1007, 1000, 1007, 1000},
        {"may end past it", 12, 1, 1008, 1000, 1008, 1000},
        {"FAT32 is not cut", 13, 0, 1008, 1000, 1008, 1000},
    };
    for (const FatCase& c : cases) {
        DaOperationContext& context = Context();
        context.prepared.alignmentApplies = 0;  // no alignment: lengths as they are
        context.prepared.exactPlacement = c.exact;
        context.prepared.layoutSize = 1000;
        context.parameters.fs = c.kind;
        context.parameters.blockSize = 8;
        uint64_t largest = c.largest, size = c.size;
        ApplyFatLargestRule(largest, &size);
        EXPECT_EQ(largest, c.wantLargest) << c.name;
        EXPECT_EQ(size, c.wantSize) << c.name;
    }
}

TEST_F(RunTest, QueriedVolumeKeepsItsDiskNumber) {
    RangeFsObject object(disk_, 2048, 100000);
    bool changed = false;
    Common::DropError(object.Open(kFsOpenReadOnly, changed));  // nothing to read on this disk
    EXPECT_EQ(object.Parameters().diskNumber, disk_->GetNumber());
}

}  // namespace
