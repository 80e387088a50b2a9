// Object paths over an object model built in memory: the builders' forms,
// the parsers' edge cases, and the selection commands with their error words
// and recording forms.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "da_api/state/da_state.h"
#include "da_api/commands/object_paths.h"
#include "da_api/commands/path_commands.h"
#include "da_api/state/virt_fs.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/emulated.h"
#include "engine/engine_state.h"
#include "engine/holder.h"
#include "engine/image_source.h"
#include "../memory_model.h"

namespace DaApi {
namespace {

using Engine::PartitionHolder;
using Engine::PlainComputer;
using Engine::PlainDisk;
using Engine::TableHolder;

// Kind values handed to AddPartition together with a serial. Partitions added with kind 0 and an
// empty serial have nothing to be named by but their type and position.
constexpr uint32_t kKindNtfs = 10;
constexpr uint32_t kKindFat16 = 12;

using ObjectPathTest = MemoryModelTest;

// Serials are stored low byte first, so 34 12 CD AB appears in a path as ABCD1234.
const std::vector<uint8_t> kFatSerial = {0x34, 0x12, 0xCD, 0xAB};           // ABCD-1234
// Eight bytes print as two little-endian 32-bit words, the first word in front: CD AB 34 12 gives
// 1234ABCD and 01 02 03 04 gives 04030201, hence the long key 1234ABCD04030201 used below.
const std::vector<uint8_t> kNtfsSerial = {0xCD, 0xAB, 0x34, 0x12, 1, 2, 3, 4};  // begins like 1234ABCD

// Each disk lacks what the form before it needs. A nonzero signature gives hd_sign, else a
// partition's serial gives hd_partsn, else the disk's position gives hd_num. Partitions work
// alike: serial plus start if there is a serial, otherwise type plus a count within that type.
TEST_F(ObjectPathTest, BuildersChooseTheFirstFormThatApplies) {
    PlainDisk* signedDisk = AddDisk(0x1A2B3C4D);
    PlainDisk* serialDisk = AddDisk(0);
    PlainDisk* bareDisk = AddDisk(0);
    // The first partition has no serial, so the disk's hd_partsn key has to come from the second
    // one.
    AddPartition(serialDisk, 0, 63, 0x07, 0, {});
    PartitionHolder* fat = AddPartition(serialDisk, 1, 2048, 0x06, kKindFat16, kFatSerial);
    PartitionHolder* first7 = AddPartition(bareDisk, 0, 63, 0x07, 0, {});
    PartitionHolder* firstB = AddPartition(bareDisk, 1, 2000, 0x0B, 0, {});
    PartitionHolder* second7 = AddPartition(bareDisk, 2, 4000, 0x07, 0, {});
    PartitionHolder* fat16Family = AddPartition(bareDisk, 3, 6000, 0x0E, 0, {});

    EXPECT_EQ(Narrow(BuildComputerPath(local_, 0)), "\\local");
    // A null computer is named like the local one, whereas a null partition further down has no
    // path at all.
    EXPECT_EQ(Narrow(BuildComputerPath(nullptr, 0)), "\\local");
    EXPECT_EQ(Narrow(BuildDiskPath(signedDisk)), "\\local\\hd_sign(1A2B3C4D)");
    EXPECT_EQ(Narrow(BuildDiskPath(serialDisk)), "\\local\\hd_partsn(ABCD1234)");
    EXPECT_EQ(Narrow(BuildDiskPath(bareDisk)), "\\local\\hd_num(3)");
    EXPECT_EQ(Narrow(BuildPartitionPath(fat)), "\\local\\hd_partsn(ABCD1234)\\part_sn(ABCD1234)start(2048)");
    EXPECT_EQ(Narrow(BuildPartitionPath(first7)), "\\local\\hd_num(3)\\part_type(07)num(1)");
    EXPECT_EQ(Narrow(BuildPartitionPath(firstB)), "\\local\\hd_num(3)\\part_type(0B)num(1)");
    // The number counts only partitions of the same type. This one is third on the disk, but the
    // 0B entry between is skipped, so it is the second 07.
    EXPECT_EQ(Narrow(BuildPartitionPath(second7)), "\\local\\hd_num(3)\\part_type(07)num(2)");
    EXPECT_EQ(Narrow(BuildPartitionPath(fat16Family)), "\\local\\hd_num(3)\\part_type(0E)num(1)");
    // The holder of the partition table is not a partition and gets no path.
    EXPECT_EQ(Narrow(BuildPartitionPath(TableOf(bareDisk))), "<none>");
    EXPECT_EQ(Narrow(BuildPartitionPath(nullptr)), "<none>");

    // Every built path resolves back to its object.
    for (PartitionHolder* h : {fat, first7, firstB, second7, fat16Family}) {
        // The dereference needs a path to exist, so the list holds only partitions for which the
        // checks above found one.
        const std::u16string path = *BuildPartitionPath(h);
        // The flag starts out true, so the check below passes only if the parser itself clears it
        // once the whole path is used up.
        bool more = true, uncertain = false;
        EXPECT_EQ(ParsePartitionPath(nullptr, path, &more, &uncertain), h) << Narrow(path);
        EXPECT_FALSE(more);
    }
}

TEST_F(ObjectPathTest, AStartAbove32BitsIsReadWhole) {
    // Two copies of one volume: the one whose start is the low 32 bits of the
    // other's must not be taken for it.
    const uint64_t high = 5000000000ull;
    PlainDisk* disk = AddDisk(0x11223344);
    // 5000000000 cut to 32 bits is 705032704. This copy comes first on the disk, so a parser that
    // dropped the high bits would stop here and never reach the far one.
    PartitionHolder* low = AddPartition(disk, 0, high & 0xFFFFFFFF, 0x06, kKindFat16, kFatSerial);
    PartitionHolder* far = AddPartition(disk, 1, high, 0x06, kKindFat16, kFatSerial);
    const std::u16string path = *BuildPartitionPath(far);
    EXPECT_EQ(Narrow(path), "\\local\\hd_sign(11223344)\\part_sn(ABCD1234)start(5000000000)");
    // Both flags start with the opposite of the expected result where it is checked: uncertain
    // must be actively cleared by a match on serial and start.
    bool more = false, uncertain = true;
    EXPECT_EQ(ParsePartitionPath(nullptr, path, &more, &uncertain), far);
    EXPECT_FALSE(uncertain);
    // The reverse direction: the low start must not be taken for the far copy either.
    EXPECT_EQ(ParsePartitionPath(nullptr, *BuildPartitionPath(low), &more, &uncertain), low);
}

// Both partitions of the second disk share one serial and one type, so only the start or the count
// within the type can tell them apart. Most calls pass null as the current computer, which is
// enough because \local does not depend on it.
TEST_F(ObjectPathTest, ParserEdgeCases) {
    PlainDisk* first = AddDisk(0);
    PlainDisk* second = AddDisk(0xCAFE0001);
    PartitionHolder* early = AddPartition(second, 0, 63, 0x07, kKindNtfs, kNtfsSerial);
    PartitionHolder* exact = AddPartition(second, 1, 2048, 0x07, kKindNtfs, kNtfsSerial);
    bool more = false, uncertain = false;

    // Case outside brackets does not count; positions count from 1.
    EXPECT_EQ(ParseDiskPath(nullptr, Path("\\LOCAL\\HD_NUM(2)"), &more, &uncertain), second);
    // A disk found by its position is reported as uncertain, while one found by its signature, as
    // with hd_sign below, is certain.
    EXPECT_TRUE(uncertain);
    EXPECT_EQ(ParseDiskPath(nullptr, Path("\\local\\hd_num(1)"), &more, &uncertain), first);
    // Position 0 names no disk; it does not fall back to the first one.
    EXPECT_EQ(ParseDiskPath(nullptr, Path("\\local\\hd_num(0)"), &more, &uncertain), nullptr);
    // The leading backslash is required.
    EXPECT_EQ(ParseDiskPath(nullptr, Path("local\\hd_num(1)"), &more, &uncertain), nullptr);
    // The hex digits of a key are read by value, so lower case works inside the brackets here,
    // unlike in computer names.
    EXPECT_EQ(ParseDiskPath(nullptr, Path("\\local\\HD_SIGN(cafe0001)"), &more, &uncertain), second);
    EXPECT_FALSE(uncertain);
    // An unknown computer part fails the whole path, even though hd_num(1) after it would match.
    EXPECT_EQ(ParseDiskPath(nullptr, Path("\\remote\\hd_num(1)"), &more, &uncertain), nullptr);
    EXPECT_EQ(ParseDiskPath(nullptr, Path("\\local\\hd_what(1)"), &more, &uncertain), nullptr);

    // A 4-byte key matches the longer NTFS serial; the exact start wins over
    // the earlier match and leaves the match certain.
    EXPECT_EQ(ParsePartitionPath(nullptr, Path("\\local\\hd_sign(CAFE0001)\\part_sn(1234ABCD)start(2048)"), &more,
                                 &uncertain),
              exact);
    EXPECT_FALSE(uncertain);
    // Without a start that matches, the first stays and the match is uncertain.
    EXPECT_EQ(ParsePartitionPath(nullptr, Path("\\local\\hd_sign(CAFE0001)\\part_sn(1234ABCD)start(7)"), &more,
                                 &uncertain),
              early);
    EXPECT_TRUE(uncertain);
    // An 8-byte key must equal the whole 8-byte serial.
    EXPECT_EQ(ParsePartitionPath(nullptr, Path("\\local\\hd_sign(CAFE0001)\\part_sn(1234ABCD04030201)start(63)"),
                                 &more, &uncertain),
              early);
    // Only the last digit differs from the key above, in the second half of the serial. The
    // matching start(63) cannot make up for it.
    EXPECT_EQ(ParsePartitionPath(nullptr, Path("\\local\\hd_sign(CAFE0001)\\part_sn(1234ABCD04030209)start(63)"),
                                 &more, &uncertain),
              nullptr);
    EXPECT_EQ(ParsePartitionPath(nullptr, Path("\\local\\hd_sign(CAFE0001)\\part_type(07)num(0)"), &more, &uncertain),
              nullptr);
    // Both partitions have type 07, so number 2 is the one at 2048 and number 3 no longer exists.
    EXPECT_EQ(ParsePartitionPath(nullptr, Path("\\local\\hd_sign(CAFE0001)\\part_type(07)num(2)"), &more, &uncertain),
              exact);
    EXPECT_EQ(ParsePartitionPath(nullptr, Path("\\local\\hd_sign(CAFE0001)\\part_type(07)num(3)"), &more, &uncertain),
              nullptr);
    // A volume identifier that no partition carries gives null rather than some default partition.
    EXPECT_EQ(ParsePartitionPath(nullptr, Path("\\local\\hd_sign(CAFE0001)\\vol_guid(00000001000000020000000300000004)"),
                                 &more, &uncertain),
              nullptr);
    // The disk named by the serial of one of its partitions.
    EXPECT_EQ(ParseDiskPath(nullptr, Path("\\local\\hd_partsn(1234ABCD04030201)"), &more, &uncertain), second);
    EXPECT_FALSE(uncertain);

    // An archive point that no archive computer has: the current computer.
    EXPECT_EQ(ParseComputerPath(local_, Path("\\archpit(00000001000000020000000300000004)"), nullptr, &more), local_);
    // The fallback to the current computer applies to a full key of 32 hex digits; this one has 16
    // and is rejected.
    EXPECT_EQ(ParseComputerPath(local_, Path("\\archpit(0000000100000002)"), nullptr, &more), nullptr);
    // With no current computer there is nothing to fall back to.
    EXPECT_EQ(ParseComputerPath(nullptr, Path("\\archpit(00000001000000020000000300000004)"), nullptr, &more),
              nullptr);
}

// Round brackets delimit the key in a path, so those within a name are written as percent codes:
// "(" becomes %28 and ")" becomes %29. The parser must undo this to find the computer again.
TEST_F(ObjectPathTest, EmulatedComputerNamesAreEscaped) {
    auto source = std::make_unique<Engine::ImageEmulationSource>();
    source->SetSourceComputerName("a(b)");
    // The source is moved into the call and must not be used afterwards.
    Engine::EmulatedComputer* emulated = Engine::CreateEmulatedComputer(std::move(source), 0);
    ASSERT_NE(emulated, nullptr);
    const std::optional<std::u16string> path = BuildComputerPath(emulated, 0);
    EXPECT_EQ(Narrow(path), "\\comp_emu(a%28b%29)");
    bool more = true;
    EXPECT_EQ(ParseComputerPath(local_, *path, nullptr, &more), emulated);
    EXPECT_FALSE(more);
    // The name keeps its case inside the brackets and must match exactly.
    EXPECT_EQ(ParseComputerPath(local_, Path("\\comp_emu(A%28b%29)"), nullptr, &more), nullptr);

    // No name is set on this source, so there is no key to write and the builder returns no path.
    auto unnamed = std::make_unique<Engine::ImageEmulationSource>();
    Engine::EmulatedComputer* nameless = Engine::CreateEmulatedComputer(std::move(unnamed), 0);
    EXPECT_EQ(Narrow(BuildComputerPath(nameless, 0)), "<none>");
}

// ---- selection commands --------------------------------------------------

uint64_t Address(const std::u16string& text) { return uint64_t(reinterpret_cast<uintptr_t>(text.c_str())); }

// The code decides how deep a path is followed: 95 to the computer, 96 to the disk, 97 to the
// partition, and 189 as far as the path goes. Parts beyond that depth are reported as leftover. In
// the second row, code 96 stops after hd_num(1), which leaves the partition part over and is
// itself uncertain, so both conditions share one error word. Code 189 takes the same path without
// a leftover.
TEST_F(ObjectPathTest, SelectionCommandsSetTheirErrorWords) {
    PlainDisk* disk = AddDisk(0);
    PartitionHolder* ntfs = AddPartition(disk, 0, 63, 0x07, 0, {});
    DaOperationContext& context = Context();
    std::vector<RecordedForm> recorded;

    struct Case {
        int32_t code;
        const char* path;
        uint32_t error;
    } cases[] = {
        {96, "\\local\\hd_num(1)", kDaPathUncertain},
        {96, "\\local\\hd_num(1)\\part_type(07)num(1)", kDaPathLeftoverUncertain},
        {96, "\\local\\hd_num(0)", kDaNoDisk},
        {97, "\\local\\hd_num(1)\\part_type(07)num(0)", kDaNoPartition},
        {95, "\\local\\hd_num(1)", kDaPathLeftover},
        {95, "local", kDaNoComputer},
        {189, "\\local\\hd_num(1)\\part_type(07)num(1)", kDaPathUncertain},
        {189, "\\local\\hd_num(9)", kDaNoDisk},
        {189, "\\nowhere", kDaNoComputer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Selections change the shared context, so every row starts again from the local computer
        // with a cleared error; otherwise a row could pass on what the previous one left.
        context.SetComputer(local_);
        context.error = kDaOk;
        // Address hands over only the raw pointer to the text, so the string is kept in a variable
        // that outlives the call.
        const std::u16string path = Path(c.path);
        RunPathSelection(c.code, Address(path), &recorded);
        EXPECT_EQ(context.error, c.error);
    }

    context.error = kDaOk;
    const std::u16string partitionPath = Path("\\local\\hd_num(1)\\part_type(07)num(1)");
    // Drops whatever the rows of the table recorded, so that the count below covers this one call.
    recorded.clear();
    RunPathSelection(97, Address(partitionPath), &recorded);
    EXPECT_EQ(context.CurrentHolder(), ntfs);
    // Selecting a partition makes its disk current too.
    EXPECT_EQ(context.CurrentDisk(), disk);
    ASSERT_EQ(recorded.size(), 1u);
    // The recording holds the partition's id instead of the path text; for a disk, further down,
    // it holds the disk number under form 61.
    EXPECT_EQ(recorded[0], (RecordedForm{74, ntfs->GetId()}));

    recorded.clear();
    context.error = kDaOk;
    const std::u16string diskPath = Path("\\local\\hd_num(1)");
    RunPathSelection(96, Address(diskPath), &recorded);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0], (RecordedForm{61, uint64_t(disk->GetNumber())}));

    // 189 clears the selection first and is never recorded.
    recorded.clear();
    context.error = kDaOk;
    // A partition is selected beforehand so that the clearing can be seen: the path names only a
    // computer, and the old disk and partition must both be gone afterwards.
    context.SetPartition(ntfs);
    const std::u16string computerOnly = Path("\\local");
    RunPathSelection(189, Address(computerOnly), &recorded);
    EXPECT_EQ(context.error, uint32_t(kDaOk));
    EXPECT_EQ(context.CurrentHolder(), nullptr);
    EXPECT_EQ(context.CurrentDisk(), nullptr);
    EXPECT_EQ(context.CurrentComputer(), local_);
    EXPECT_TRUE(recorded.empty());

    // No path at all selects nothing.
    context.error = kDaOk;
    // An address of 0 stands for a missing path and ends in the same error as a partition that
    // cannot be found.
    RunPathSelection(97, 0, &recorded);
    EXPECT_EQ(context.error, uint32_t(kDaNoPartition));
}

// The recorded form depends on which computer was current before the call, not on the path: 45 if
// the selection leaves it unchanged, 48 with the computer's number if it changes or none was set.
TEST_F(ObjectPathTest, ComputerSelectionIsRecordedSoThatAReplaySelectsTheSameComputer) {
    auto source = std::make_unique<Engine::ImageEmulationSource>();
    source->SetSourceComputerName("pc");
    Engine::EmulatedComputer* emulated = Engine::CreateEmulatedComputer(std::move(source), 0);
    ASSERT_NE(emulated, nullptr);
    // Registering a computer makes it the engine's local one; the test wants
    // the plain computer there.
    Engine::SetPlainComputer(local_);
    DaOperationContext& context = Context();
    std::vector<RecordedForm> recorded;

    // The computer current before stays current: its archive point.
    context.SetComputer(local_);
    const std::u16string localPath = Path("\\local");
    RunPathSelection(95, Address(localPath), &recorded);
    EXPECT_EQ(context.error, uint32_t(kDaOk));
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0], (RecordedForm{45, 0xFFFFFFFFu}));

    // Another computer becomes current: selected by number on replay.
    recorded.clear();
    context.error = kDaOk;
    const std::u16string emulatedPath = Path("\\comp_emu(pc)");
    RunPathSelection(95, Address(emulatedPath), &recorded);
    EXPECT_EQ(context.error, uint32_t(kDaOk));
    EXPECT_EQ(context.CurrentComputer(), emulated);
    ASSERT_EQ(recorded.size(), 1u);
    // Going through uint32_t keeps a negative number from being sign-extended: -1 would be
    // compared as FFFFFFFF, not as 64 set bits.
    EXPECT_EQ(recorded[0], (RecordedForm{48, uint64_t(uint32_t(emulated->number))}));

    // No computer was current: by number as well.
    recorded.clear();
    context.error = kDaOk;
    context.SetComputer(nullptr);
    // The same path as in the first call, yet it is recorded as 48 this time because no computer
    // was current.
    RunPathSelection(95, Address(localPath), &recorded);
    EXPECT_EQ(context.CurrentComputer(), local_);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0], (RecordedForm{48, uint64_t(uint32_t(local_->number))}));
}

// Codes 95, 96 and 97 each name one fixed level of the selection, while 189 names the deepest
// level that is set.
TEST_F(ObjectPathTest, QueriesNameTheSelection) {
    PlainDisk* disk = AddDisk(0x0BADF00D);
    PartitionHolder* fat = AddPartition(disk, 0, 2048, 0x06, kKindFat16, kFatSerial);
    DaOperationContext& context = Context();
    context.SetPartition(fat);
    EXPECT_EQ(Narrow(QuerySelectionPath(95)), "\\local");
    EXPECT_EQ(Narrow(QuerySelectionPath(96)), "\\local\\hd_sign(0BADF00D)");
    EXPECT_EQ(Narrow(QuerySelectionPath(97)), "\\local\\hd_sign(0BADF00D)\\part_sn(ABCD1234)start(2048)");
    EXPECT_EQ(Narrow(QuerySelectionPath(189)), Narrow(QuerySelectionPath(97)));
    // Clearing just this field leaves the disk selected. Code 189 then falls back to the disk's
    // path, but 97 does not and returns nothing.
    context.currentPartition = nullptr;
    EXPECT_EQ(Narrow(QuerySelectionPath(189)), "\\local\\hd_sign(0BADF00D)");
    EXPECT_EQ(Narrow(QuerySelectionPath(97)), "<none>");
}

}  // namespace
}  // namespace DaApi
