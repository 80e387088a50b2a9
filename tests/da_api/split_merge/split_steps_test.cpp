// The steps of a split and a merge against a command interface played by
// the test: which partition changes they ask for, in which order, with
// which sizes (the cut of an emulated split, the share-out at the end of a
// split, the room made during a move).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "da_api/seams/inspection_seam.h"
#include "da_api/split_merge/split_merge.h"

namespace {

using namespace parter_operation;
using DaApi::kSmDone;
using DaApi::kSmNeedFreeSpace;
using DaApi::kSmNeedResize;
using DaApi::kSmReady;

constexpr uint64_t kSource = 10;
constexpr uint64_t kDestination = 20;
constexpr uint64_t kMade = 30;

// One partition as the played interface knows it; the queries not listed
// answer 0.
struct Part {
    std::map<int32_t, uint64_t> values;
};

struct Played {
    std::map<uint64_t, Part> parts;
    uint64_t selected = 0;
    uint64_t startUnit = 1;  // the engine places the source's start on a multiple of it
    uint64_t sizeUnit = 1;   // and its length
    std::vector<std::string> log;  // the changes asked for, in order
    std::set<std::string> failing;  // changes whose apply fails ("apply source", ...)
    int failingFrom = 1;            // from their n-th apply on
    std::map<std::string, int> applies;
    bool fullRead = false;  // the change was begun with a full read of the file system
    std::set<uint64_t> refused;  // partitions whose changes the engine refuses
};
// The minimal size a full read answers, where it differs from a plain one.
constexpr int32_t kFullMinimal = -kQueryMinimalSize;
Played* g_played = nullptr;

std::string Name(uint64_t id) { return id == kSource ? "source" : id == kDestination ? "destination" : "made"; }

uint64_t PlayedCommand(int32_t code, uint64_t argument, bool& ok) {
    Played& p = *g_played;
    ok = true;
    switch (code) {
    case kCmdSelectPartition:
        p.selected = argument;
        break;
    case kCmdChange:
    case kCmdChangeFull:
        p.fullRead = code == kCmdChangeFull;
        break;
    case kCmdCreate:
        p.selected = kMade;
        p.parts[kMade] = Part();
        p.log.push_back("create");
        break;
    case kCmdStart:
    case kCmdSize:
        p.parts[p.selected].values[code] = argument;
        if (p.selected == kSource) {
            const uint64_t unit = code == kCmdStart ? p.startUnit : p.sizeUnit;
            p.parts[p.selected].values[code] = (argument + unit - 1) / unit * unit;
        }
        p.log.push_back(Name(p.selected) + (code == kCmdStart ? " start=" : " size=") + std::to_string(argument));
        break;
    case kCmdFlush:
        p.log.push_back("apply " + Name(p.selected));
        ok = p.failing.count(p.log.back()) == 0 || ++p.applies[p.log.back()] < p.failingFrom;
        break;
    case kCmdDelete:
        p.log.push_back("delete " + Name(p.selected));
        break;
    case kCmdLock:
        return 1;
    default:
        break;
    }
    return 0;
}

uint64_t PlayedQuery(int32_t code) {
    Played& p = *g_played;
    if (code == kQueryId) return p.selected;
    if (code == kQueryChangeAccepted) return p.refused.count(p.selected) ? 0 : 1;
    if (code == kQuerySectorSize) return 512;
    auto part = p.parts.find(p.selected);
    if (part == p.parts.end()) return 0;
    auto value = part->second.values.find(code == kQueryMinimalSize && p.fullRead &&
                                                   part->second.values.count(kFullMinimal)
                                               ? kFullMinimal
                                               : code);
    return value == part->second.values.end() ? 0 : value->second;
}

class SplitSteps : public ::testing::Test {
protected:
    void SetUp() override {
        g_played = &played_;
        SetStepInterface(&steps_);
    }
    void TearDown() override {
        SetStepInterface(nullptr);
        qzv::SetPartitionFileSystemRelease(nullptr);
        g_played = nullptr;
    }
    void Put(uint64_t id, int32_t code, uint64_t value) { played_.parts[id].values[code] = value; }
    // The log from the first change on (selections and reads are not kept).
    std::vector<std::string> Changes() const { return played_.log; }

    Played played_;
    StepInterface steps_{&PlayedCommand, &PlayedQuery};
};

// The emulated cut: with ratio 0.5, expected uses 1000 and 3000, a minimal
// size of at most 1000 and 20000 sectors in all, the source keeps
// 1000 + 8000 sectors (no 8 MiB correction below 16384 sectors) and the
// destination gets 11000.  A cut of 0 or of the whole falls back to half.
// The destination begins where the cut source ends, also when the engine
// moved the source's start (to a multiple of `unit`) or made it longer than
// asked (its length a multiple of `sizeUnit`), and it ends where the region
// ends: a length taken from the asked cut would run into what lies behind.
TEST_F(SplitSteps, EmulatedCut) {
    struct Case {
        const char* name;
        uint64_t whole, sourceUse, destinationUse, minimal;
        float ratio;
        uint64_t cut, made;
        uint64_t unit = 1;
        uint64_t sizeUnit = 1;
    };
    const Case cases[] = {
        {"the ratio shares the spare space", 20000, 1000, 3000, 1000, 0.5f, 9000, 11000},
        {"8 MiB held back near the end", 40000, 20000, 3000, 1000, 1.0f, 20000 + 17000 - 16384, 40000 - 20616},
        {"a cut of the whole falls back to half", 4000, 0, 0, 0, 1.0f, 2000, 2000},
        {"a cut of nothing falls back to half", 4000, 0, 0, 0, 0.0f, 2000, 2000},
        {"the uses make the space", 1000, 3000, 2000, 500, 0.5f, 3000, 2000},
        {"the engine moves the source's start", 20000, 1000, 3000, 1000, 0.5f, 9000, 11000, 1008},
        {"the engine makes the source longer", 20000, 1000, 3000, 1000, 0.5f, 9000, 11000, 1, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        played_ = Played();
        played_.startUnit = c.unit;
        played_.sizeUnit = c.sizeUnit;
        Put(kSource, kQueryStart, 2048);
        Put(kSource, kQuerySize, c.whole);
        Put(kSource, kQueryMinimalSize, c.minimal);
        Put(kSource, kQueryFsKind, 12);
        Split split;
        split.sourceId = kSource;
        split.phase = DaApi::kPhaseEmulate;
        split.wholeSize = c.whole;
        split.expectedSourceUse = c.sourceUse;
        split.expectedDestinationUse = c.destinationUse;
        split.ratio = c.ratio;
        ASSERT_TRUE(split.DaApiPartitionSplit());
        EXPECT_EQ(split.destinationId, kMade);
        const uint64_t whole = std::max(c.whole, std::max(c.sourceUse, c.minimal) + std::max(c.destinationUse, c.minimal));
        const uint64_t madeStart =
            (2048 + c.unit - 1) / c.unit * c.unit + (c.cut + c.sizeUnit - 1) / c.sizeUnit * c.sizeUnit;
        const std::vector<std::string> want = {
            "apply source",  // the format of the emulation
            "source start=2048", "source size=" + std::to_string(c.cut), "apply source", "create",
            "made start=" + std::to_string(madeStart), "made size=" + std::to_string(2048 + whole - madeStart),
            "apply made"};
        EXPECT_EQ(Changes(), want);
        EXPECT_EQ(whole - c.cut, c.made);
    }
}

// A commit's cut that fails stops the split: nothing is created and
// nothing can move.  A creation whose apply fails (its table entry not
// written) is no destination either: the split stops before any file
// leaves the source.  A creation the engine refuses (nothing of it
// written) gives the source its place back.  Each failure keeps a cause.
TEST_F(SplitSteps, FailedCutOrCreationStopsTheSplit) {
    struct Case {
        const char* name;
        std::string failing;
        bool result;
        size_t changes;   // how many of the changes below are asked for
        uint32_t cause;
        bool refused = false;
    };
    const Case cases[] = {
        {"both written", "", true, 11, 0},
        {"the cut fails", "apply source", false, 5, kResizeRefusedCode},
        {"the creation fails", "apply made", false, 9, kCreateRefusedCode},
        {"the creation is refused", "", false, 12, kCreateRefusedCode, true},
    };
    // 20000 sectors, minimal 1000: the commit keeps 1000 + 19000 / 8.  The
    // source's values are read in a look first (it applies nothing), then
    // its free space in a look of its own, and both sides' counts once both
    // are written.
    const std::vector<std::string> written = {"apply source", "apply source", "source start=100", "source size=3375",
                                              "apply source", "create", "made start=3475", "made size=16625",
                                              "apply made"};
    for (const Case& c : cases) {
        std::vector<std::string> all = written;
        if (c.result) all.insert(all.end(), {"apply source", "apply made"});
        if (c.refused) all.insert(all.end(), {"source start=100", "source size=20000", "apply source"});
        SCOPED_TRACE(c.name);
        played_ = Played();
        if (c.refused) played_.refused.insert(kMade);
        if (!c.failing.empty()) played_.failing.insert(c.failing);
        played_.failingFrom = c.failing == "apply source" ? 3 : 1;
        Put(kSource, kQueryStart, 100);
        Put(kSource, kQueryClusterSectors, 8);
        Put(kSource, kQueryFreeClusters, 6000);  // 48000 sectors: room for a move
        Put(kSource, kQuerySize, 20000);
        Put(kSource, kQueryMinimalSize, 1000);
        Put(kSource, kQueryLowestStart, 100);
        Put(kSource, kQueryLargestSize, 20000);
        Put(kSource, kQueryFsKind, 12);
        Split split;
        split.sourceId = kSource;
        split.phase = DaApi::kPhaseCommit;
        EXPECT_EQ(split.DaApiPartitionSplit(), c.result);
        EXPECT_EQ(Changes(), std::vector<std::string>(all.begin(), all.begin() + c.changes));
        EXPECT_EQ(split.destinationId, c.result ? kMade : 0u);
        EXPECT_EQ(split.lastError.GetCode(), c.cause);
    }
}

// A minimal size below what the source holds stands for a smallest layout
// the engine could not compute.  Every phase measures the cut the commit
// would make (the minimal size and an eighth of the rest) against what the
// source holds and a margin for its structures: a split the disks would
// refuse is refused in the emulation, the check and the commit alike,
// before any change, with the engine's "Resizing is unavailable." as the
// cause.  A minimal size that can be true is taken at its word.
TEST_F(SplitSteps, CutMeasuredAgainstWhatTheSourceHolds) {
    struct Case {
        const char* name;
        uint32_t phase;
        uint64_t minimal;
        bool result;
    };
    const Case cases[] = {
        {"emulated, a minimal that cannot be", DaApi::kPhaseEmulate, 128, false},
        {"checked, a minimal that cannot be", DaApi::kPhasePreCheck, 128, false},
        {"committed, a minimal that cannot be", DaApi::kPhaseCommit, 128, false},
        {"committed, a minimal that can be", DaApi::kPhaseCommit, 80000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        played_ = Played();
        // 9000 clusters of 8 sectors in use: 72000 sectors; a cut of
        // 128 + (200000 - 128) / 8 = 25112 sectors cannot hold them.
        Put(kSource, kQueryStart, 100);
        Put(kSource, kQuerySize, 200000);
        Put(kSource, kQueryMinimalSize, c.minimal);
        Put(kSource, kQueryLowestStart, 100);
        Put(kSource, kQueryLargestSize, 200000);
        Put(kSource, kQueryFsKind, 12);
        Put(kSource, kQueryClusterSectors, 8);
        Put(kSource, kQueryClusters, 24000);
        Put(kSource, kQueryFreeClusters, 15000);
        Split split;
        split.sourceId = kSource;
        split.phase = c.phase;
        EXPECT_EQ(split.DaApiPartitionSplit(), c.result);
        if (c.result) {
            EXPECT_EQ(split.destinationId, kMade);
            continue;
        }
        EXPECT_EQ(Changes(), std::vector<std::string>{"apply source"}) << "the look ends; nothing changes";
        EXPECT_EQ(split.lastError.GetCode(), kResizeRefusedCode);
    }
}

// The same measure for a merge when it is recorded: a merge whose source
// holds more than the destination can take by itself needs the source's
// free space, which a source whose minimal size cannot be true cannot give;
// it is refused before the source is deleted.
TEST_F(SplitSteps, MergeRoomMeasuredWhenRecorded) {
    for (uint64_t minimal : {uint64_t(128), uint64_t(80000)}) {
        SCOPED_TRACE(minimal);
        played_ = Played();
        // The source: 9000 of 20000 clusters of 8 sectors in use (72000
        // sectors), next to the destination, which has 800 sectors free.
        Put(kSource, kQueryDisk, 1);
        Put(kSource, kQueryStart, 100);
        Put(kSource, kQuerySize, 160000);
        Put(kSource, kQueryLowestStart, 100);
        Put(kSource, kQueryLargestSize, 160000);
        Put(kSource, kQueryMinimalSize, minimal);
        Put(kSource, kQueryClusterSectors, 8);
        Put(kSource, kQueryClusters, 20000);
        Put(kSource, kQueryFreeClusters, 11000);
        Put(kDestination, kQueryDisk, 1);
        Put(kDestination, kQueryStart, 160100);
        Put(kDestination, kQuerySize, 20000);
        Put(kDestination, kQueryLowestStart, 160100);
        Put(kDestination, kQueryLargestSize, 20000);
        Put(kDestination, kQueryPlacedStart, 160100);
        Put(kDestination, kQueryClusterSectors, 8);
        Put(kDestination, kQueryClusters, 2400);
        Put(kDestination, kQueryFreeClusters, 100);
        Merge merge;
        merge.sourceId = kSource;
        merge.destinationId = kDestination;
        const bool made = merge.Emulate() != 0;
        const std::vector<std::string> changes = Changes();
        const bool deleted = std::find(changes.begin(), changes.end(), "delete source") != changes.end();
        EXPECT_EQ(made, minimal != 128);
        EXPECT_EQ(deleted, minimal != 128);
        if (minimal == 128) {
            EXPECT_EQ(merge.lastError.GetCode(), kResizeRefusedCode);
        }
    }
}

// The end of a split shares the whole space out by the ratio: when the
// source grows into the destination's space the destination moves up first
// (a), then the source is sized (b); when the source shrinks, it is sized
// first and the destination moves down after it (c).  Each side keeps at
// least its minimal size, and at least what a full read of it says it
// holds; the source never takes more than the room the engine leaves it in
// front of the destination.
TEST_F(SplitSteps, ShareOutAtTheEnd) {
    struct Case {
        const char* name;
        uint64_t destinationStart, whole;
        std::vector<std::string> want;
        uint64_t sourceHolds = 0;  // the source's minimal size by a full read (0: as a plain look)
        uint64_t sourceRoom = 0;   // the length the source's region leaves from its start (0: none named)
    };
    const Case cases[] = {
        {"the source grows", 1100, 10000,
         {"destination start=5100", "destination size=5000", "apply destination", "source size=5000",
          "apply source"}},
        {"the source shrinks", 9000, 10000,
         {"source size=5000", "apply source", "destination start=5100", "destination size=5000",
          "apply destination"}},
        {"both at their minimal sizes", 9000, 1500,
         {"source size=1000", "apply source", "destination start=5100", "destination size=1000",
          "apply destination"}},
        {"the source holds more than its share", 1100, 10000,
         {"destination start=7100", "destination size=3000", "apply destination", "source size=7000",
          "apply source"},
         7000},
        {"the destination lies further up than asked", 1100, 10000,
         {"destination start=5100", "destination size=5000", "apply destination", "source size=4900",
          "apply source"},
         0, 4900},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        played_ = Played();
        Put(kSource, kQueryStart, 100);
        Put(kSource, kQueryMinimalSize, 1000);
        Put(kDestination, kQueryStart, c.destinationStart);
        Put(kDestination, kQueryMinimalSize, 1000);
        Put(kDestination, kQueryLowestStart, 5100);
        if (c.sourceHolds) Put(kSource, kFullMinimal, c.sourceHolds);
        if (c.sourceRoom) {
            Put(kSource, kQueryLowestStart, 100);
            Put(kSource, kQueryLargestSize, c.sourceRoom);
        }
        Split split;
        split.sourceId = kSource;
        split.destinationId = kDestination;
        split.wholeSize = c.whole;
        split.SetStatus(kSmDone);
        EXPECT_TRUE(split.TryResize(true));
        // The reads of the minimal sizes (a plain look at each side, then a
        // full one) apply nothing; the changes follow.
        std::vector<std::string> changes = Changes();
        const std::vector<std::string> looks = {"apply destination", "apply source", "apply destination",
                                                "apply source"};
        ASSERT_GE(changes.size(), looks.size());
        EXPECT_EQ(std::vector<std::string>(changes.begin(), changes.begin() + 4), looks);
        EXPECT_EQ(std::vector<std::string>(changes.begin() + 4, changes.end()), c.want);
        EXPECT_EQ(split.GetStatus(), uint32_t(kSmDone)) << "the last resize keeps the status";
    }
}

// During the move the source gives up what its moved files freed; a source
// already at its minimal size while the list asks for room stops the move.
// The source's sizes are read in a look of their own (it applies nothing),
// and a change is begun only when there is something to give.
TEST_F(SplitSteps, RoomDuringTheMove) {
    struct Case {
        const char* name;
        uint64_t size;
        uint32_t statusBefore;
        bool result;
        uint32_t statusAfter;
        std::vector<std::string> want;
        uint64_t usedClusters = 0;
    };
    const Case cases[] = {
        {"the source shrinks, the destination grows down", 8000, kSmNeedResize, true, kSmReady,
         {"apply source", "source size=3000", "apply source", "destination start=5000", "destination size=7000",
          "apply destination"}},
        {"nothing left to free", 3000, kSmNeedResize, false, kSmNeedFreeSpace, {"apply source"}},
        {"nothing left, nothing asked", 3000, DaApi::kSmLocked, true, kSmReady, {"apply source"}},
        // 2000 clusters of 8 sectors in use: a minimal size of 3000 cannot
        // be true, and the resize is refused before it is asked for.
        {"a minimal size below what the source holds", 8000, kSmNeedResize, false, DaApi::kSmCannotResize,
         {"apply source"}, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        played_ = Played();
        Put(kSource, kQuerySize, c.size);
        Put(kSource, kQueryMinimalSize, 3000);
        Put(kSource, kQueryClusterSectors, 8);
        Put(kSource, kQueryClusters, c.usedClusters);
        Put(kDestination, kQueryStart, 9000);
        Put(kDestination, kQuerySize, 3000);
        Put(kDestination, kQueryLowestStart, 5000);
        Split split;
        split.sourceId = kSource;
        split.destinationId = kDestination;
        split.SetStatus(c.statusBefore);
        EXPECT_EQ(split.TryResize(false), c.result);
        EXPECT_EQ(split.GetStatus(), c.statusAfter);
        EXPECT_EQ(Changes(), c.want);
    }
}

// The end of a merge: the source goes, and the destination takes its
// space when it lies next to it on the same disk, keeping its start when it
// comes first and moving back to the source's start when it comes after.
TEST_F(SplitSteps, MergeEnd) {
    struct Case {
        const char* name;
        uint64_t sourceStart, destinationStart, destinationDisk;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"the destination behind the source", 100, 1100, 1,
         {"delete source", "destination start=100", "destination size=3000", "apply destination"}},
        {"the destination before the source", 1100, 100, 1,
         {"delete source", "destination size=3000", "apply destination"}},
        {"the destination on another disk", 1100, 100, 2, {"delete source", "apply destination"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        played_ = Played();
        const uint64_t sourceSize = c.sourceStart < c.destinationStart ? 1000 : 2000;
        const uint64_t size = 3000 - sourceSize;
        Put(kSource, kQueryDisk, 1);
        Put(kSource, kQueryStart, c.sourceStart);
        Put(kSource, kQuerySize, sourceSize);
        Put(kDestination, kQueryDisk, c.destinationDisk);
        Put(kDestination, kQueryStart, c.destinationStart);
        Put(kDestination, kQuerySize, size);
        Put(kDestination, kQueryLowestStart, 100);
        Put(kDestination, kQueryLargestSize, 3000);
        Merge merge;
        merge.sourceId = kSource;
        merge.destinationId = kDestination;
        merge.phase = DaApi::kPhaseCommit;
        EXPECT_TRUE(merge.EmulateCreation());
        EXPECT_EQ(Changes(), c.want);
    }
}

// The file systems the move wrote through are written back before a
// partition changes under them; when that fails, nothing is changed and the
// write-back error is kept: the split's resizes and the merge's growth end
// with status 16, the merge's end keeps the source.
Common::Error FailedWriteBack() { return Common::Error(1, 1, Common::kErrorWriteFailed); }

TEST_F(SplitSteps, FailedWriteBackChangesNothing) {
    enum Step { kMiddleResize, kLastResize, kMergeRoom, kMergeEnd };
    const struct {
        const char* name;
        Step step;
    } cases[] = {{"a resize during the move", kMiddleResize},
                 {"the share-out at the end", kLastResize},
                 {"room made by a merge", kMergeRoom},
                 {"the end of a merge", kMergeEnd}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        played_ = Played();
        Put(kSource, kQuerySize, 8000);
        Put(kSource, kQueryMinimalSize, 3000);
        Put(kDestination, kQueryLowestStart, 5000);
        qzv::SetPartitionFileSystemRelease(&FailedWriteBack);
        bool result = true;
        uint32_t status = 0;
        Common::Error kept;
        if (c.step == kMiddleResize || c.step == kLastResize) {
            Split split;
            split.sourceId = kSource;
            split.destinationId = kDestination;
            split.wholeSize = 10000;
            split.SetStatus(c.step == kMiddleResize ? kSmNeedResize : kSmDone);
            result = split.TryResize(c.step == kLastResize);
            status = split.GetStatus();
            kept = split.lastError;
        } else {
            Merge merge;
            merge.sourceId = kSource;
            merge.destinationId = kDestination;
            merge.adjacent = 1;
            merge.phase = DaApi::kPhaseCommit;
            merge.SetStatus(kSmNeedResize);
            result = c.step == kMergeRoom ? merge.DeletePartition() : merge.EmulateCreation();
            status = merge.GetStatus();
            kept = merge.lastError;
        }
        EXPECT_FALSE(result);
        EXPECT_EQ(status, c.step == kMergeEnd ? uint32_t(kSmNeedResize) : uint32_t(DaApi::kSmCannotResize));
        EXPECT_EQ(kept.GetCode(), uint32_t(Common::kErrorWriteFailed));
        EXPECT_TRUE(Changes().empty());
    }
}

// Which file systems let hard links and security descriptors be carried
// over: links between ext2/3/4 and NTFS volumes; security between volumes of
// one kind (not FAT) read by the same kind of driver, not onto ext clusters
// smaller than the source's.
TEST_F(SplitSteps, ClassifiedFileSystems) {
    struct Case {
        const char* name;
        uint64_t sourceKind, sourceCluster, kind, cluster;
        uint8_t hardLinks, copySecurity;
    };
    const Case cases[] = {
        {"ext3 onto smaller ext3 clusters", 5, 8, 5, 4, 1, 0},
        {"ext3 onto ext3", 5, 8, 5, 8, 1, 1},
        {"NTFS onto NTFS", 10, 8, 10, 8, 1, 1},
        {"FAT32 onto FAT32", 13, 8, 13, 8, 0, 0},
        {"ext4 onto NTFS", 4, 8, 10, 8, 1, 0},
        {"FAT16 onto NTFS", 12, 8, 10, 8, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        played_ = Played();
        Put(kSource, kQueryFsKind, c.sourceKind);
        Put(kSource, kQueryClusterSectors, c.sourceCluster);
        Put(kDestination, kQueryFsKind, c.kind);
        Put(kDestination, kQueryClusterSectors, c.cluster);
        Merge merge;
        merge.sourceId = kSource;
        merge.destinationId = kDestination;
        merge.flags.copySecurity = 7;
        merge.flags.sizeByMaximum = 1;
        merge.ClassifyFileSystems();
        EXPECT_EQ(merge.flags.hardLinks, c.hardLinks);
        EXPECT_EQ(merge.flags.copySecurity, c.copySecurity);
        EXPECT_EQ(merge.flags.sizeByMaximum, 0);
        EXPECT_EQ(merge.destinationKind, c.kind);
    }
    // Without a destination the security flag is left as it was.
    played_ = Played();
    Put(kSource, kQueryFsKind, 5);
    Merge merge;
    merge.sourceId = kSource;
    merge.destinationId = 0;
    merge.flags.copySecurity = 7;
    merge.ClassifyFileSystems();
    EXPECT_EQ(merge.flags.hardLinks, 1);
    EXPECT_EQ(merge.flags.copySecurity, 7);
}

}  // namespace
