// Unit tests of the command interface over memory disks: error words,
// recording and its canonical forms, the saved-value stack (texts owned
// once each; merge folders and the clone flag saved and re-issued),
// collapse, undo and redo, verification (and the arguments it frees), the
// path queries' error words, the commit's stops and watcher, and the
// boot-record restore's sequences and selection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "da_api/da_api.h"
#include "da_api/operation/da_boot_restore.h"
#include "da_api/state/da_callbacks.h"
#include "da_api/commands/da_dispatch.h"
#include "da_api/state/da_fs_kinds.h"
#include "da_api/state/da_pending.h"
#include "da_api/state/da_saved_values.h"
#include "da_api/state/da_state.h"
#include "da_api/state/fs_regions.h"
#include "da_api/seams/inspection_seam.h"
#include "engine/computer.h"
#include "engine/emulated.h"
#include "engine/holder.h"
#include "engine/vol_handler.h"
#include "fdisk/simple_disk.h"
#include "fsdriver/test_support.h"
#include "../memory_source.h"

namespace {

using namespace DaApi;
using DaApiTesting::MemorySource;
using DaApiTesting::PutEntry;

// ---- fixtures ------------------------------------------------------------

// Two primaries and an extended partition with two logicals.
std::shared_ptr<Fdisk::MemoryDisk> ChainDisk() {
    auto disk = std::make_shared<Fdisk::MemoryDisk>(8192);
    disk->SetGeometry(Fdisk::DefaultGeometry(8192));
    auto& b = disk->Bytes();
    PutEntry(b, 0, 0, 0x83, 63, 1000, 0x80);
    PutEntry(b, 0, 1, 0x07, 1134, 1000);
    PutEntry(b, 0, 2, 0x05, 2205, 4000);
    PutEntry(b, 2205, 0, 0x83, 63, 900);
    PutEntry(b, 2205, 1, 0x05, 1000, 1500);
    PutEntry(b, 3205, 0, 0xBC, 63, 1000);
    return disk;
}

// The same chain with a FAT12 volume in its first partition: a file
// system that takes a label.
std::shared_ptr<Fdisk::MemoryDisk> ChainDiskWithFat() {
    auto disk = ChainDisk();
    FsDriverTest::FatGeometry geometry;
    geometry.bits = 12;
    geometry.clusters = 900;
    Fdisk::MemoryDisk volume(1000);
    FsDriverTest::FormatFat(volume, geometry);
    std::copy(volume.Bytes().begin(), volume.Bytes().end(), disk->Bytes().begin() + 63 * 512);
    return disk;
}

uint64_t Address(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }
uint64_t Text(const char16_t* text) { return TextArgument(DaApiCopyText(text)); }
std::u16string QueryText(int32_t code) { return std::u16string(ArgumentText(DaApiQuery(code))); }

class DaApiTest : public ::testing::Test {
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

    // Opens the interface (read-only, no local computer) over memory disks.
    void Open(std::vector<std::shared_ptr<Fdisk::MemoryDisk>> disks) {
        disks_ = disks;
        for (auto& d : disks_) initial_.push_back(d->Bytes());
        DaApiInit(0x881 | kDaOpenNoLocalComputer, 0);
        DaApiRegisterResizers();
        auto* source = new MemorySource(std::move(disks));
        DaApiCommand64(85, Address(source));
        ASSERT_EQ(DaApiQuery(163), 0u);
    }
    bool Unchanged() const {
        for (size_t i = 0; i < disks_.size(); ++i)
            if (disks_[i]->Bytes() != initial_[i]) return false;
        return true;
    }
    // The id of the first partition (in disk order) that starts at `start`
    // (on disk `disk` when given).
    uint64_t IdAt(uint64_t start, uint64_t disk = 0) {
        const uint64_t readOnly = DaApiQuery(190);
        DaApiCommand64(190, 1);
        DaApiCommand64(74, 0);
        uint64_t found = 0;
        for (;;) {
            DaApiCommand64(22, 0);
            const uint64_t id = DaApiQuery(74);
            if (DaApiQuery(163) != 0) break;
            if (DaApiQuery(292) == 1 && DaApiQuery(114) == start && found == 0 && (disk == 0 || DaApiQuery(61) == disk))
                found = id;
        }
        DaApiCommand64(74, 0);
        DaApiCommand64(190, readOnly);
        return found;
    }
    std::vector<std::pair<int32_t, uint64_t>> Pending() const {
        std::vector<std::pair<int32_t, uint64_t>> out;
        for (DaRecordedCommand* n = DaApiFirstRecordedCommand(); n; n = n->next) out.push_back({n->code, n->argument});
        return out;
    }

    std::vector<std::shared_ptr<Fdisk::MemoryDisk>> disks_;
    std::vector<std::vector<uint8_t>> initial_;
};

// ---- error words -----------------------------------------------------------

struct WordCase {
    const char* name;
    int32_t code;
    uint64_t argument;
    bool recording;
    bool selectPartition;
    uint32_t word;
};

TEST_F(DaApiTest, ErrorWordsOfCommands) {
    const WordCase cases[] = {
        {"delete while read-only", 16, 0, false, true, kDaReadOnlyDelete},
        {"delete without partition", 16, 0, true, false, kDaNoPartition},
        {"unknown code", 1, 0, false, false, kDaUnknownCode},
        {"code above the table", 353, 0, false, false, kDaUnknownCode},
        {"query-only code", 17, 0, false, false, kDaUnknownCode},
        {"archive step on an emulated computer", 3, 0, false, false, kDaNoComputer},
        {"pop of an empty stack", 87, 0, false, false, kDaStackEmpty},
        {"type zero", 100, 0, true, true, kDaInvalidType},
        {"extended type", 100, 5, true, true, kDaInvalidType},
        {"check without partition", 31, 0, false, false, kDaNoPartition},
        {"next on no disk", 21, 0, false, false, kDaNoDisk},
    };
    Open({ChainDisk()});
    const uint64_t id = IdAt(63);
    for (const WordCase& c : cases) {
        DaApiCommand64(190, c.recording ? 0 : 1);
        DaApiCommand64(61, 0);
        DaApiCommand64(74, c.selectPartition ? id : 0);
        DaApiCommand64(c.code, c.argument);
        EXPECT_EQ(DaApiQuery(163), c.word) << c.name;
        DaApiCommand64(190, 1);
        DaApiCommand64(154, 1);
    }
    EXPECT_TRUE(Unchanged());
}

TEST_F(DaApiTest, ErrorWordSurvivesQuery163AndCancel) {
    Open({ChainDisk()});
    DaApiCommand64(87, 0);
    EXPECT_EQ(DaApiQuery(163), kDaStackEmpty);
    EXPECT_EQ(DaApiQuery(163), kDaStackEmpty);  // 163 does not clear it
    DaApiCommand64(150, 1);
    EXPECT_EQ(DaApiQuery(163), kDaStackEmpty);  // 150 keeps the previous word
    EXPECT_EQ(DaApiQuery(150), 1u);
    DaApiCommand64(67, 0);  // any later command clears the stop flag
    EXPECT_EQ(DaApiQuery(150), 0u);
    EXPECT_EQ(DaApiQuery(163), 0u);
    DaApiCommand64(87, 0);
    EXPECT_EQ(DaApiQuery(190), 1u);  // any other query clears it
    EXPECT_EQ(DaApiQuery(163), 0u);
}

TEST_F(DaApiTest, QueriesOfComputerDiskAndPartition) {
    Open({ChainDisk()});
    EXPECT_EQ(DaApiQuery(45), 0xFFFFFFFFu);
    EXPECT_EQ(DaApiQuery(163), kDaNoComputer);
    EXPECT_EQ(DaApiQuery(327), Address(nullptr) == 0 ? DaApiQuery(327) : 0);
    EXPECT_EQ(QueryText(327), u"No error");
    EXPECT_EQ(DaApiQuery(50), 1u);  // the emulated computer is current
    EXPECT_EQ(DaApiQuery(2), 0u);
    EXPECT_EQ(DaApiQuery(163), kDaNoPartition);
    EXPECT_EQ(DaApiQuery(255), 0u);
    EXPECT_EQ(DaApiQuery(163), kDaNoDisk);
    DaApiCommand64(74, IdAt(3268));
    EXPECT_EQ(DaApiQuery(100), 0xBCu);
    EXPECT_EQ(DaApiQuery(114), 3268u);
    EXPECT_EQ(DaApiQuery(136), 1000u);
    EXPECT_EQ(DaApiQuery(255), 8191u);
    EXPECT_EQ(DaApiQuery(61), 1u);
    EXPECT_EQ(DaApiQuery(262), 3205u);  // its extended boot record
    EXPECT_EQ(DaApiQuery(292), 1u);
}

// Closing the computer forgets what was known of its disks' file systems,
// pending writes included: the disk objects go with it.
TEST_F(DaApiTest, CloseComputerDropsTheRecordsOfItsDisks) {
    Open({ChainDisk()});
    Engine::Disk* disk = Engine::NextDisk(nullptr);
    ASSERT_NE(disk, nullptr);
    SetRegionWritesPending(FsRegion{disk, 63, 1000}, true);
    ASSERT_NE(GetOrCreateFsRegion(nullptr, nullptr, false, disk, 3268, 1000), nullptr);
    ASSERT_NE(FindOverlappingFsRegion(disk, 0, 0), nullptr);
    DaApiCommand64(33, 0);
    EXPECT_EQ(DaApiQuery(163), 0u);
    EXPECT_EQ(FsRegionCount(), 0u);
}

// ---- recording ---------------------------------------------------------------

TEST_F(DaApiTest, RecordingConditionsAndCanonicalForms) {
    Open({ChainDisk()});
    const uint64_t first = IdAt(63);
    DaApiCommand64(190, 0);
    DaApiCommand64(61, 1);
    DaApiCommand64(60, 1);       // by holder number: recorded as 74 with the id
    DaApiCommand64(63, 0x80);    // by BIOS number: recorded as 61
    DaApiCommand64(60, 0);       // none: recorded unchanged
    DaApiCommand64(164, 1);      // never recorded
    DaApiCommand64(200, 0);      // unknown, still recorded
    EXPECT_EQ(DaApiQuery(163), kDaUnknownCode);
    DaApiCommand64(88, 190);     // a save of a code from 141 to 193: not recorded
    DaApiCommand64(88, 61);      // of any other: recorded
    const std::vector<std::pair<int32_t, uint64_t>> want = {{61, 1}, {74, first}, {61, 1}, {60, 0}, {200, 0}, {88, 61}};
    EXPECT_EQ(Pending(), want);
    DaApiCommand64(170, 1);      // loop mode: nothing recorded
    DaApiCommand64(61, 1);
    DaApiCommand64(170, 0);
    DaApiCommand64(190, 1);      // read-only: nothing recorded
    DaApiCommand64(61, 1);
    EXPECT_EQ(Pending().size(), want.size());
    EXPECT_TRUE(Unchanged());
}

TEST_F(DaApiTest, CollapseOfRepeatedEdits) {
    Open({ChainDisk()});
    const uint64_t a = IdAt(63), b = IdAt(1134);
    DaApiCommand64(190, 0);
    DaApiCommand64(74, a);
    DaApiCommand64(100, 0x82);
    DaApiCommand64(74, a);
    DaApiCommand64(100, 0xA5);
    std::vector<std::pair<int32_t, uint64_t>> want = {{74, a}, {100, 0xA5}};
    EXPECT_EQ(Pending(), want);
    DaApiCommand64(74, b);
    DaApiCommand64(100, 0xA6);
    DaApiCommand64(74, a);
    DaApiCommand64(100, 0xFD);
    want = {{74, a}, {100, 0xA5}, {74, b}, {100, 0xA6}, {74, a}, {100, 0xFD}};
    EXPECT_EQ(Pending(), want);
    // The model carries the last values; the disk is untouched.
    DaApiCommand64(74, a);
    EXPECT_EQ(DaApiQuery(100), 0xFDu);
    EXPECT_TRUE(Unchanged());
}

TEST_F(DaApiTest, LabelCollapseKeepsTheSecondText) {
    Open({ChainDiskWithFat()});
    const uint64_t a = IdAt(63);
    DaApiCommand64(190, 0);
    DaApiCommand64(74, a);
    DaApiCommand64(75, Text(u"FIRST"));
    DaApiCommand64(74, a);
    DaApiCommand64(75, Text(u"SECOND"));
    const auto pending = Pending();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[1].first, 75);
    EXPECT_EQ(std::u16string(ArgumentText(pending[1].second)), u"SECOND");
    EXPECT_EQ(QueryText(75), u"SECOND");
    EXPECT_TRUE(Unchanged());
}

// ---- saved values --------------------------------------------------------------

TEST_F(DaApiTest, SavedValuesRestoreNewestFirst) {
    Open({ChainDisk()});
    DaApiCommand64(61, 1);
    DaApiCommand64(88, 190);
    DaApiCommand64(88, 61);
    DaApiCommand64(190, 0);
    DaApiCommand64(61, 0);
    EXPECT_EQ(DaApiQuery(334), 2u);
    DaApiCommand64(87, 0);  // 61 first
    EXPECT_EQ(DaApiQuery(61), 1u);
    EXPECT_EQ(DaApiQuery(190), 0u);
    DaApiCommand64(87, 0);  // then 190
    EXPECT_EQ(DaApiQuery(190), 1u);
    EXPECT_EQ(DaApiQuery(334), 0u);
    // A marker, three codes, one pop down to the marker.
    DaApiCommand64(88, 67);
    DaApiCommand64(88, 187);
    for (int32_t code : {67, 168, 191}) DaApiCommand64(88, uint32_t(code));
    DaApiCommand64(67, 1);
    DaApiCommand64(168, 1);
    DaApiCommand64(191, 77);
    DaApiCommand64(87, 187);
    EXPECT_EQ(DaApiQuery(163), 0u);
    EXPECT_EQ(DaApiQuery(67), 0u);
    EXPECT_EQ(DaApiQuery(168), 0u);
    EXPECT_EQ(DaApiQuery(191), 0u);
    EXPECT_EQ(DaApiQuery(334), 1u);
    // 87 with 0 on a marker only removes the marker.
    DaApiCommand64(88, 187);
    DaApiCommand64(87, 0);
    EXPECT_EQ(DaApiQuery(334), 1u);
    DaApiCommand64(87, 187);  // no marker left: everything re-issued, then 14
    EXPECT_EQ(DaApiQuery(163), kDaStackEmpty);
}

TEST_F(DaApiTest, SavedSectorReissuedUnderAnotherCode) {
    Open({ChainDisk()});
    DaApiCommand64(74, IdAt(1134));
    DaApiCommand64(88, 114);
    DaApiCommand64(74, 0);
    DaApiCommand64(87, 71);  // the partition that holds the saved sector
    EXPECT_EQ(DaApiQuery(114), 1134u);
    EXPECT_EQ(DaApiQuery(334), 0u);
}

// The stack keeps its own copy of a saved label or folder and hands the
// re-issued command a fresh copy: a command running read-only frees its
// text, and the entry frees only its own.  (Run under ASan: a second free
// of one text fails the test.)
TEST_F(DaApiTest, SavedLabelsAreOwnedOnce) {
    Open({ChainDiskWithFat()});
    const uint64_t a = IdAt(63);
    DaApiCommand64(190, 0);
    DaApiCommand64(74, a);
    DaApiCommand64(75, Text(u"KEEP"));
    DaApiCommand64(190, 1);
    // Pushed, popped (re-issued read-only), pushed again and cleared.
    DaApiCommand64(88, 75);
    const uint64_t queried = DaApiQuery(75);
    DaApiCommand64(75, Text(u"OTHER"));  // read-only: refused edits free their text
    DaApiCommand64(87, 0);
    EXPECT_EQ(DaApiQuery(163), 0u);
    EXPECT_EQ(QueryText(75), u"KEEP");
    EXPECT_EQ(DaApiQuery(75), queried);  // still the block's own storage
    DaApiCommand64(88, 75);
    DaApiCommand64(88, 125);
    EXPECT_EQ(DaApiQuery(334), 2u);
    DaApiRefreshState();  // clears the pending list and the stack
    EXPECT_EQ(DaApiQuery(334), 0u);
    EXPECT_TRUE(Unchanged());
}

// ---- undo, redo, verification ------------------------------------------------------

// Steps that edit different partitions in turn (an edit of the same one
// right after would collapse over the step marker).
TEST_F(DaApiTest, UndoRedoInSteps) {
    Open({ChainDisk()});
    const uint64_t a = IdAt(63), b = IdAt(1134);
    DaApiCommand64(190, 0);
    const struct {
        uint64_t id;
        uint8_t type;
    } steps[] = {{a, 0x82}, {b, 0xA5}, {a, 0xFD}};
    uint32_t marker = 0;
    for (const auto& step : steps) {
        DaApiCommand64(82, ++marker);
        DaApiCommand64(74, step.id);
        DaApiCommand64(100, step.type);
    }
    auto types = [&]() {
        DaApiCommand64(74, a);
        const uint64_t typeA = DaApiQuery(100);
        DaApiCommand64(74, b);
        return std::make_pair(typeA, DaApiQuery(100));
    };
    using P = std::pair<uint64_t, uint64_t>;
    DaApiCommand64(190, 1);  // looking is not recorded
    EXPECT_EQ(types(), P(0xFD, 0xA5));
    EXPECT_FALSE(DaApiCanUndoRedo(false));
    EXPECT_TRUE(DaApiCanUndoRedo(true));
    EXPECT_EQ(DaApiStepValue(false, 0), 3u);
    EXPECT_EQ(DaApiStepValue(false, 2), 1u);
    DaApiUndoRedo(false, false, 0);  // back over the last step
    EXPECT_EQ(types(), P(0x82, 0xA5));
    DaApiUndoRedo(false, false, 5);  // more steps than there are: nothing
    EXPECT_EQ(types(), P(0x82, 0xA5));
    DaApiUndoRedo(false, false, 1);  // two further steps back: the start
    EXPECT_EQ(types(), P(0x83, 0x07));
    EXPECT_TRUE(DaApiCanUndoRedo(false));
    DaApiUndoRedo(true, false, 0);
    EXPECT_EQ(types(), P(0x82, 0x07));
    DaApiUndoRedo(true, false, 7);  // past the last marker: nothing undone
    EXPECT_TRUE(DaApiCanUndoRedo(true));
    EXPECT_EQ(types(), P(0xFD, 0xA5));
    // A new command after an undo drops the undone ones.
    DaApiUndoRedo(false, false, 0);
    DaApiCommand64(190, 0);
    const size_t before = Pending().size();
    DaApiCommand64(61, 1);
    DaApiCommand64(190, 1);
    EXPECT_EQ(Pending().size(), before - 3 + 1);
    EXPECT_EQ(types(), P(0x82, 0xA5));
    // One step back from the end, and the argument before the mark.
    DaApiUndoRedo(false, false, 0);
    EXPECT_EQ(DaApiLastRecordedArgument(), 0x82u);
    EXPECT_EQ(types(), P(0x82, 0x07));
    EXPECT_TRUE(Unchanged());
}

// Rolling back one command moves over exactly one node, a step marker
// included; the two ends undo everything or nothing.
TEST_F(DaApiTest, RollbackMovesOneCommandOrToAnEnd) {
    Open({ChainDisk()});
    const uint64_t a = IdAt(63), b = IdAt(1134);
    DaApiCommand64(190, 0);
    DaApiCommand64(82, 1);
    DaApiCommand64(74, a);
    DaApiCommand64(100, 0x82);
    DaApiCommand64(74, b);
    DaApiCommand64(100, 0xA5);
    DaApiCommand64(190, 1);
    auto types = [&]() {
        DaApiCommand64(74, a);
        const uint64_t typeA = DaApiQuery(100);
        DaApiCommand64(74, b);
        return std::make_pair(typeA, DaApiQuery(100));
    };
    auto kept = [&]() {
        std::vector<int32_t> codes;
        for (DaRecordedCommand* n = DaApiFirstRecordedCommand(); n && n != DaApiUndoMark(); n = n->next)
            codes.push_back(n->code);
        return codes;
    };
    using P = std::pair<uint64_t, uint64_t>;
    using Codes = std::vector<int32_t>;
    ASSERT_EQ(kept(), (Codes{82, 74, 100, 74, 100}));

    EXPECT_TRUE(DaApiRollback(DaRollbackMove::kOneCommandBack));
    EXPECT_EQ(kept(), (Codes{82, 74, 100, 74}));
    EXPECT_EQ(DaApiLastRecordedArgument(), b);
    EXPECT_EQ(types(), P(0x82, 0x07));
    EXPECT_TRUE(DaApiRollback(DaRollbackMove::kOneCommandBack));
    EXPECT_TRUE(DaApiRollback(DaRollbackMove::kOneCommandBack));
    EXPECT_EQ(kept(), (Codes{82, 74}));
    EXPECT_EQ(types(), P(0x83, 0x07));
    // The step marker is one command like the others.
    EXPECT_TRUE(DaApiRollback(DaRollbackMove::kOneCommandBack));
    EXPECT_EQ(kept(), (Codes{82}));
    EXPECT_TRUE(DaApiRollback(DaRollbackMove::kOneCommandBack));
    EXPECT_EQ(kept(), Codes{});
    EXPECT_FALSE(DaApiRollback(DaRollbackMove::kOneCommandBack));
    EXPECT_EQ(DaApiLastRecordedArgument(), 0u);

    EXPECT_TRUE(DaApiRollback(DaRollbackMove::kAfterLast));
    EXPECT_EQ(kept(), (Codes{82, 74, 100, 74, 100}));
    EXPECT_EQ(types(), P(0x82, 0xA5));
    EXPECT_TRUE(DaApiRollback(DaRollbackMove::kBeforeFirst));
    EXPECT_EQ(kept(), Codes{});
    EXPECT_EQ(types(), P(0x83, 0x07));
    EXPECT_TRUE(Unchanged());
}

TEST_F(DaApiTest, VerificationComparesWithQueries) {
    Open({ChainDisk()});
    const uint64_t a = IdAt(63);
    DaApiCommand64(74, a);
    DaApiCommand64(152, 1);
    DaApiCommand64(74, a);
    EXPECT_EQ(DaApiQuery(163), 0u);
    DaApiCommand64(100, 0x83);
    EXPECT_EQ(DaApiQuery(163), 0u);
    DaApiCommand64(100, 0x07);
    EXPECT_EQ(DaApiQuery(163), kDaVerifyMismatch);
    DaApiCommand64(16, 0);  // nothing runs while verifying
    DaApiCommand64(152, 0);
    EXPECT_EQ(DaApiQuery(100), 0x83u);
    EXPECT_TRUE(Pending().empty());
    EXPECT_TRUE(Unchanged());
}

// While verifying, nothing runs and nothing is recorded: a text handed to
// a command is freed by it (the leak checker of the sanitizer build fails
// the test otherwise).  A text never equals the address a query answers.
TEST_F(DaApiTest, VerificationFreesTheTextsItIsHanded) {
    Open({ChainDisk()});
    DaApiCommand64(74, IdAt(63));
    DaApiCommand64(152, 1);
    for (int32_t code : {44, 68, 69, 75, 125}) {
        DaApiCommand64(code, Text(u"WHATEVER"));
        EXPECT_EQ(DaApiQuery(163), kDaVerifyMismatch) << code;
    }
    DaApiCommand64(152, 0);
    EXPECT_TRUE(Pending().empty());
    EXPECT_TRUE(Unchanged());
}

// ---- answers that saved values carry back ----------------------------------------

std::u16string TextOrNone(uint64_t address) {
    const auto* text = reinterpret_cast<const char16_t*>(uintptr_t(address));
    return text ? std::u16string(text) : std::u16string(u"<none>");
}

// Query 125 answers the merge folder that command 125 gave the partition's
// block: saved and re-issued it comes back, and an empty one stays empty.
TEST_F(DaApiTest, SavedMergeFolderComesBack) {
    Open({ChainDisk()});
    DaApiCommand64(190, 0);
    DaApiCommand64(74, IdAt(63));
    EXPECT_EQ(DaApiQuery(125), 0u);
    EXPECT_EQ(DaApiQuery(163), 0u);
    DaApiCommand64(125, Text(u"\\merged"));
    EXPECT_EQ(TextOrNone(DaApiQuery(125)), u"\\merged");
    EXPECT_EQ(DaApiQuery(163), 0u);
    DaApiCommand64(88, 125);
    DaApiCommand64(125, Text(u"\\other"));
    EXPECT_EQ(TextOrNone(DaApiQuery(125)), u"\\other");
    DaApiCommand64(87, 0);
    EXPECT_EQ(TextOrNone(DaApiQuery(125)), u"\\merged");
    DaApiCommand64(190, 1);
    EXPECT_TRUE(Unchanged());
}

// Query 110 answers the flag command 110 set on the prepared copy; a saved
// flag re-issued leaves the copy as it was (the letter bookkeeping that
// command 110 does included).
TEST_F(DaApiTest, SavedCloneFlagComesBack) {
    auto empty = std::make_shared<Fdisk::MemoryDisk>(8192);
    empty->SetGeometry(Fdisk::DefaultGeometry(8192));
    empty->Bytes()[510] = 0x55;  // a table without entries
    empty->Bytes()[511] = 0xAA;
    Open({ChainDisk(), empty});
    DaApiCommand64(64, 2);
    const uint64_t emptyDisk = DaApiQuery(61);
    DaApiCommand64(74, IdAt(63));
    DaApiCommand64(11, 0);
    DaApiCommand64(112, emptyDisk);
    ASSERT_TRUE(Context().HasPrepared());
    for (const uint64_t flag : {1u, 0u}) {
        DaApiCommand64(110, flag);
        EXPECT_EQ(DaApiQuery(110), flag);
        DaApiCommand64(88, 110);
        DaApiCommand64(110, 1 - flag);
        DaApiCommand64(87, 0);
        EXPECT_EQ(DaApiQuery(110), flag) << flag;
        EXPECT_EQ(Context().prepared.clone, flag) << flag;
    }
    DaApiCommand64(20, 0);
    EXPECT_TRUE(Unchanged());
}

// Query 210 answers the alignment request of the prepared operation, else
// the one the partition's block keeps from the last operation applied.
TEST_F(DaApiTest, AlignmentRequestIsKeptWithThePartition) {
    Open({ChainDisk()});
    DaApiCommand64(190, 0);
    DaApiCommand64(74, IdAt(1134));
    EXPECT_EQ(DaApiQuery(210), 0u);
    DaApiCommand64(109, 8);
    EXPECT_EQ(DaApiQuery(210), 8u);
    DaApiCommand64(20, 0);  // the partition placed anew stays current
    EXPECT_EQ(DaApiQuery(283), 0u);  // nothing prepared any more
    EXPECT_EQ(DaApiQuery(210), 8u);
    EXPECT_EQ(DaApiQuery(163), 0u);
    DaApiCommand64(190, 1);
    EXPECT_TRUE(Unchanged());
}

// The path queries name what is selected; without it, 95 leaves error 19,
// 96 error 3 and 97 error 7, each with no text; 189 falls back to the
// local computer's path.
// An emulation source whose computer has a name, so that paths name it.
class NamedMemorySource : public MemorySource {
public:
    using MemorySource::MemorySource;
    std::string SourceComputerName() const override { return "memory"; }
};

TEST_F(DaApiTest, PathQueriesNeedTheirObject) {
    DaApiInit(0x881 | kDaOpenNoLocalComputer, 0);
    DaApiCommand64(85, Address(new NamedMemorySource(std::vector<std::shared_ptr<Fdisk::MemoryDisk>>{ChainDisk()})));
    ASSERT_EQ(DaApiQuery(163), 0u);
    const uint64_t computer = DaApiQuery(48);
    const uint64_t partition = IdAt(63);
    struct Case {
        const char* name;
        bool computer, disk, partition;
        int32_t code;
        uint32_t word;
        const char16_t* text;  // null: no text
    };
    const Case cases[] = {
        {"computer, none", false, false, false, 95, kDaNoComputer, nullptr},
        {"disk, none", false, false, false, 96, kDaNoDisk, nullptr},
        {"partition, none", false, false, false, 97, kDaNoPartition, nullptr},
        {"narrowest, none", false, false, false, 189, kDaOk, u"\\local"},
        {"computer", true, false, false, 95, kDaOk, u"\\comp_emu(memory)"},
        {"disk without one", true, false, false, 96, kDaNoDisk, nullptr},
        {"disk", true, true, false, 96, kDaOk, u"\\comp_emu(memory)\\hd_emu(memory)"},
        {"partition without one", true, true, false, 97, kDaNoPartition, nullptr},
        {"narrowest: the disk", true, true, false, 189, kDaOk, u"\\comp_emu(memory)\\hd_emu(memory)"},
        {"partition", true, true, true, 97, kDaOk, u"\\comp_emu(memory)\\hd_emu(memory)\\part_type(83)num(1)"},
    };
    for (const Case& c : cases) {
        DaApiCommand64(74, 0);
        DaApiCommand64(61, 0);
        DaApiCommand64(48, c.computer ? computer : 0);
        if (c.disk) DaApiCommand64(61, 1);
        if (c.partition) DaApiCommand64(74, partition);
        const uint64_t answer = DaApiQuery(c.code);
        EXPECT_EQ(DaApiQuery(163), c.word) << c.name;
        if (!c.text) EXPECT_EQ(answer, 0u) << c.name;
        else EXPECT_EQ(TextOrNone(answer), std::u16string(c.text)) << c.name;
    }
}

// ---- commit ----------------------------------------------------------------------

struct CountingWatcher : DaApiBootRestore {
    Common::Error BeforeCommit() override {
        ++before;
        return Common::Error();
    }
    Common::Error AfterCommit() override {
        ++after;
        return Common::Error();
    }
    int before = 0, after = 0;
};

TEST_F(DaApiTest, EmptyCommitCallsBothWatcherSteps) {
    Open({ChainDisk()});
    CountingWatcher watcher;
    Common::Error error = DaApiCommit(&watcher);
    EXPECT_TRUE(error.IsEmpty());
    EXPECT_EQ(watcher.before, 1);
    EXPECT_EQ(watcher.after, 1);
    EXPECT_EQ(DaApiQuery(190), 1u);
    EXPECT_TRUE(Unchanged());
}

std::vector<uint32_t> g_applied;
uint8_t RefuseSecond(uint32_t counter, uint32_t, uint32_t, uint32_t newPair[2]) {
    g_applied.push_back(newPair[0]);
    return g_applied.size() == 2 ? 0 : 1;
}

TEST_F(DaApiTest, CommitStopsAtAStopWord) {
    Open({ChainDisk()});
    DaApiCommand64(190, 0);
    for (uint32_t value : {1u, 2u, 3u}) DaApiCommand64(103, value);
    ASSERT_EQ(Pending().size(), 3u);
    DaApiCallbacks callbacks;
    callbacks.rangeApply = RefuseSecond;
    DaApiSetCallbacks(callbacks);
    g_applied.clear();
    CountingWatcher watcher;
    EXPECT_TRUE(DaApiCommit(&watcher).IsEmpty());
    EXPECT_EQ(g_applied, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(DaApiQuery(163), kDaRangeRefused);
    EXPECT_EQ(PendingCommandCount(), 0u);
    EXPECT_EQ(watcher.after, 1);
}

TEST_F(DaApiTest, CommitWritesOnlyTheRecordedDelete) {
    Open({ChainDisk()});
    const uint64_t hidden = IdAt(3268);
    DaApiCommand64(190, 0);
    DaApiCommand64(74, hidden);
    EXPECT_EQ(DaApiCommand64(164, 1), 1u);
    DaApiCommand64(16, 0);
    EXPECT_EQ(DaApiQuery(163), 0u);
    DaApiCommand64(190, 1);
    EXPECT_TRUE(Unchanged());
    EXPECT_TRUE(run_da_api_boot_restore().IsEmpty());
    EXPECT_EQ(DaApiQuery(163), 0u);
    EXPECT_FALSE(Unchanged());
    EXPECT_EQ(IdAt(3268), 0u);
    EXPECT_NE(IdAt(63), 0u);
    EXPECT_NE(IdAt(2268), 0u);
}

// Partition file systems opened on the old layout are let go of before the
// commit writes anything, and again by the rescan after the writes (ids may
// name other partitions then): at each release, whether the disk was still
// as it was.
std::vector<bool> g_releasedUnwritten;
Fdisk::MemoryDisk* g_releaseDisk = nullptr;
const std::vector<uint8_t>* g_releaseInitial = nullptr;

TEST_F(DaApiTest, CommitReleasesThePartitionFileSystemsBeforeAndAfterItsWrites) {
    Open({ChainDisk()});
    const uint64_t hidden = IdAt(3268);
    DaApiCommand64(190, 0);
    DaApiCommand64(74, hidden);
    EXPECT_EQ(DaApiCommand64(164, 1), 1u);
    DaApiCommand64(16, 0);
    DaApiCommand64(190, 1);
    g_releaseDisk = disks_[0].get();
    g_releaseInitial = &initial_[0];
    g_releasedUnwritten.clear();
    qzv::InspectionSeam seam;
    seam.releasePartitionFileSystems = []() {
        g_releasedUnwritten.push_back(g_releaseDisk->Bytes() == *g_releaseInitial);
        return Common::Error();
    };
    qzv::SetInspectionSeam(seam);
    EXPECT_TRUE(DaApiCommit(nullptr).IsEmpty());
    EXPECT_EQ(DaApiQuery(163), 0u);
    EXPECT_FALSE(Unchanged());
    // The commit's own release, the rebuild's before the replay, the
    // rescan's after the writes.
    EXPECT_EQ(g_releasedUnwritten, (std::vector<bool>{true, true, false}));
}

// ---- the boot-record restore ----------------------------------------------------------

struct Recorded {
    int prepares = 0, applies = 0;
    size_t before = 9, points = 9, after = 9;
};
Recorded g_recorded;

class RecordingRestore : public qzv::boot_restore {
public:
    Common::Error Prepare(qzv::computers_workspace&, const qzv::ComputerIds& before, const qzv::PitIds& points,
                          const qzv::ComputerIds& after) override {
        ++g_recorded.prepares;
        g_recorded.before = before.size();
        g_recorded.points = points.size();
        g_recorded.after = after.size();
        return Common::Error();
    }
    Common::Error Apply(qzv::computers_workspace&, const qzv::ComputerIds&) override {
        ++g_recorded.applies;
        return Common::Error();
    }
};

TEST_F(DaApiTest, BootRestoreOfADeleteHasEmptySequencesAndKeepsTheSelection) {
    qzv::InspectionSeam seam;
    seam.createBootRestore = []() -> std::unique_ptr<qzv::boot_restore> { return std::make_unique<RecordingRestore>(); };
    qzv::SetInspectionSeam(seam);
    g_recorded = Recorded();
    // Two disks: the edit is on the first, the selection on the second.
    Open({ChainDisk(), ChainDisk()});
    DaApiCommand64(190, 0);
    DaApiCommand64(74, IdAt(3268));
    DaApiCommand64(16, 0);
    DaApiCommand64(190, 1);
    const uint64_t kept = IdAt(1134, 2);
    ASSERT_NE(kept, 0u);
    DaApiCommand64(74, kept);
    DaApiCommand64(61, 2);  // the disk of the selected partition stays selected
    EXPECT_TRUE(run_da_api_boot_restore().IsEmpty());
    EXPECT_EQ(g_recorded.prepares, 1);
    EXPECT_EQ(g_recorded.applies, 1);
    EXPECT_EQ(g_recorded.before, 0u);
    EXPECT_EQ(g_recorded.points, 0u);
    EXPECT_EQ(g_recorded.after, 0u);
    EXPECT_EQ(DaApiQuery(190), 1u);
    EXPECT_EQ(DaApiQuery(334), 0u);
    EXPECT_EQ(disks_[1]->Bytes(), initial_[1]);
    EXPECT_NE(disks_[0]->Bytes(), initial_[0]);
}

// The selection the watcher restores is the caller's exactly: a partition
// on another disk than the current one comes back by its id, with the disk,
// the computer and the recording switch as they were.
struct Selection {
    uint64_t partition = 0, disk = 0, computer = 0, readOnly = 0;
    bool operator==(const Selection& o) const {
        return partition == o.partition && disk == o.disk && computer == o.computer && readOnly == o.readOnly;
    }
};
// The selection at every release of the partition file systems; the
// commit's own comes first, right after the watcher's collection, the
// rescan after the writes releases them again.
std::vector<Selection> g_seen;
Selection CurrentSelection() {
    Selection s;
    s.partition = DaApiQuery(74);
    s.disk = DaApiQuery(61);
    s.computer = DaApiQuery(48);
    s.readOnly = DaApiQuery(190);
    return s;
}

TEST_F(DaApiTest, BootRestoreRestoresAPartitionOffTheSavedDisk) {
    qzv::InspectionSeam seam;
    // Called by the commit right after the watcher's collection, and again
    // by the rescan after the replay.
    seam.releasePartitionFileSystems = []() {
        g_seen.push_back(CurrentSelection());
        return Common::Error();
    };
    qzv::SetInspectionSeam(seam);
    Open({ChainDisk(), ChainDisk()});
    const uint64_t onSecond = IdAt(2268, 2), onFirst = IdAt(1134, 1);
    ASSERT_NE(onSecond, 0u);
    // A change of the first disk is pending; the caller has the second
    // disk's partition selected and the first disk current.
    DaApiCommand64(190, 0);
    DaApiCommand64(74, onFirst);
    DaApiCommand64(100, 0x0C);
    DaApiCommand64(74, onSecond);
    DaApiCommand64(61, 1);
    const Selection before = CurrentSelection();
    EXPECT_EQ(before.partition, onSecond);
    EXPECT_EQ(before.disk, 1u);
    EXPECT_EQ(before.readOnly, 0u);
    g_seen.clear();
    EXPECT_TRUE(run_da_api_boot_restore().IsEmpty());
    // The watcher's own rebuilds release with recording off; the first
    // release with the caller's switch back is the commit's, right after the
    // collection and before the replay could select anything.
    const auto commits = std::find_if(g_seen.begin(), g_seen.end(),
                                      [&](const Selection& s) { return s.readOnly == before.readOnly; });
    ASSERT_NE(commits, g_seen.end());
    EXPECT_TRUE(*commits == before) << commits->partition << " on disk " << commits->disk;
    EXPECT_EQ(disks_[1]->Bytes(), initial_[1]);
}

// ---- lifetime ----------------------------------------------------------------------

TEST_F(DaApiTest, FirstOpenResetsTheHolderOrderSpec) {
    Open({ChainDisk()});
    DaApiCommand64(179, 5);
    DaApiCommand64(182, 3);
    DaApiCommand64(183, 1);
    DaApiCommand64(178, 1);
    DaApiClose();
    DaApiInit(0x881 | kDaOpenNoLocalComputer, 0);
    EXPECT_EQ(DaApiQuery(182), 8u);
    EXPECT_EQ(DaApiQuery(183), 3u);
    EXPECT_EQ(DaApiQuery(178), 0u);
    EXPECT_EQ(DaApiQuery(179), 5u);  // the computer filter is kept
    // Without a local computer, a command that needs one fails with 19.
    DaApiCommand64(3, 0);
    EXPECT_EQ(DaApiQuery(163), kDaNoComputer);
}

TEST_F(DaApiTest, KeywordsAndKindFunctions) {
    EXPECT_STREQ(DaApiKeyword(190), "tmp");
    EXPECT_STREQ(DaApiKeyword(74), "id");
    EXPECT_EQ(DaApiCodeOfKeyword("delete"), 16);
    EXPECT_EQ(DaApiCodeOfKeyword("op_code"), 314);
    EXPECT_EQ(DaApiKeyword(151), nullptr);
    EXPECT_EQ(fs_kind_of_partition_type(0xBC), 0u);  // resizers not registered
    DaApiRegisterResizers();
    struct KindCase {
        uint8_t type;
        uint32_t kind;
    };
    for (const KindCase& c : {KindCase{0x01, 12}, KindCase{0x0E, 12}, KindCase{0x07, 10}, KindCase{0xBC, 13},
                              KindCase{0x82, 15}, KindCase{0x83, 6}, KindCase{0xAF, 7}, KindCase{0x05, 0}})
        EXPECT_EQ(fs_kind_of_partition_type(c.type), c.kind) << int(c.type);
    EXPECT_EQ(partition_type_of_fs_kind(12, false, 0x10000, 0), 0x06);
    EXPECT_EQ(partition_type_of_fs_kind(12, false, 0xFFFF, 0), 0x04);
    EXPECT_EQ(partition_type_of_fs_kind(12, false, 100, 1), 0x01);
    EXPECT_EQ(partition_type_of_fs_kind(12, true, 100, 1), 0x0E);
    EXPECT_EQ(partition_type_of_fs_kind(13, false, 0, 0), 0x0B);
    EXPECT_EQ(partition_type_of_fs_kind(0, false, 0, 0), 0xBB);
    EXPECT_TRUE(is_type_of_fs_kind(0, 0x0F));
    EXPECT_TRUE(is_type_of_fs_kind(13, 0x0C));
    EXPECT_EQ(max_label_length(10), 32u);
    EXPECT_EQ(serial_length(13), 4u);
    EXPECT_FALSE(fs_kind_counts_free(11));
}

TEST_F(DaApiTest, ResetHookClearsEveryProcessWideState) {
    Open({ChainDisk()});
    DaApiCommand64(190, 0);
    DaApiCommand64(61, 1);
    DaApiCommand64(88, 61);
    DaApiCallbacks callbacks;
    callbacks.rangeApply = RefuseSecond;
    DaApiSetCallbacks(callbacks);
    DaApiResetProcessState();
    EXPECT_EQ(DaApiFirstRecordedCommand(), nullptr);
    EXPECT_EQ(DaApiQuery(334), 0u);
    EXPECT_EQ(DaApiGetCallbacks().rangeApply, nullptr);
    EXPECT_EQ(DaApiQuery(48), 0u);
    EXPECT_EQ(DaApiQuery(190), 1u);
}

}  // namespace

namespace {

// ---- opening and refreshing ------------------------------------------------

TEST_F(DaApiTest, RefreshAndCloseAskForEveryVolumesSystemRestoreStateAgain) {
    Open({ChainDisk()});
    std::vector<Engine::VolHandler*> handlers;
    for (Engine::Disk* d = Engine::NextDisk(nullptr); d; d = Engine::NextDisk(d))
        for (Engine::Holder* h = d->holders.First(); h; h = Engine::HolderList::Next(h))
            if (Engine::VolHandler* handler = h->GetVolume()) {
                handler->systemRestoreState = Engine::kSystemRestoreOff;
                handlers.push_back(handler);
            }
    ASSERT_FALSE(handlers.empty());
    DaApiRefreshState();
    // The refresh keeps the handlers of unchanged partitions.
    size_t asked = 0;
    for (Engine::Disk* d = Engine::NextDisk(nullptr); d; d = Engine::NextDisk(d))
        for (Engine::Holder* h = d->holders.First(); h; h = Engine::HolderList::Next(h))
            if (Engine::VolHandler* handler = h->GetVolume()) {
                EXPECT_EQ(handler->systemRestoreState, uint32_t(Engine::kSystemRestoreAsk));
                ++asked;
            }
    EXPECT_EQ(asked, handlers.size());
    // The portable build counts as the newest family.
    EXPECT_EQ(Module().osNt, 1);
    EXPECT_EQ(Module().osNew, 1);
}

}  // namespace
