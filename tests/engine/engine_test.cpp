// Unit tests of the partition object model over memory disks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/change_notice.h"
#include "engine/chs_align.h"
#include "engine/computer.h"
#include "engine/emulated.h"
#include "engine/engine_error.h"
#include "engine/engine_state.h"
#include "engine/holder_ops.h"
#include "engine/partition_types.h"
#include "engine/refresh.h"
#include "engine/scanner.h"
#include "engine/table_changes.h"
#include "engine/vol_handler.h"
#include "fdisk/simple_disk.h"
#include "engine_fixtures.h"

namespace {

using namespace Engine;
using namespace EngineFixtures;

// ---- engine state --------------------------------------------------------

TEST_F(EngineTest, IdsAndRewind) {
    // The two id counters each step by two: created objects take the even ids from 220, scanned
    // ones the odd ids from 219, so the two kinds cannot collide.
    EXPECT_EQ(NextObjectId(), 220u);
    EXPECT_EQ(NextScannedObjectId(), 219u);
    EXPECT_EQ(NextScannedObjectId(), 221u);
    // The mark holds the last created id handed out, 220, not the next one. Rewinding therefore
    // makes 222 come again, although 222 and 224 had already been given out since the mark.
    MarkObjectIds();
    EXPECT_EQ(NextObjectId(), 222u);
    EXPECT_EQ(NextObjectId(), 224u);
    RewindObjectIds();
    EXPECT_EQ(NextObjectId(), 222u);
    EXPECT_EQ(GetObjectIdMark(), 220u);
}

// The sector buffer is shared engine state that keeps its largest size: after 4096, a request for
// 512 succeeds but leaves 4096. Zero and 600 (not a power of two) are refused with different
// codes, and a refusal leaves the existing buffer as it was. The address check requires alignment
// to 4096.
TEST_F(EngineTest, SectorBufferGrowsAndNeverShrinks) {
    EXPECT_TRUE(GrowSectorBuffer(512).IsEmpty());
    EXPECT_TRUE(GrowSectorBuffer(4096).IsEmpty());
    EXPECT_EQ(GetSectorBufferSize(), 4096u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(GetSectorBuffer()) % 4096, 0u);
    EXPECT_TRUE(GrowSectorBuffer(512).IsEmpty());
    EXPECT_EQ(GetSectorBufferSize(), 4096u);
    EXPECT_EQ(GrowSectorBuffer(0).GetCode(), uint32_t(kErrZeroSectorSize));
    EXPECT_EQ(GrowSectorBuffer(600).GetCode(), uint32_t(kErrSectorSizeNotPowerOf2));
    EXPECT_EQ(GetSectorBufferSize(), 4096u);
}

// A freed disk number is reused only when it was the highest. Deleting disk 2 lets the next disk
// be 2 again, but deleting disk 1 while 2 is still there leaves a hole, and the next disk becomes
// 3. Numbers of living disks therefore do not shift.
TEST_F(EngineTest, DiskNumbersComeBackOnlyFromTheTop) {
    PlainComputer computer;
    auto* a = new PlainDisk(&computer);
    auto* b = new PlainDisk(&computer);
    EXPECT_EQ(a->GetNumber(), 1);
    EXPECT_EQ(b->GetNumber(), 2);
    delete b;
    auto* c = new PlainDisk(&computer);
    EXPECT_EQ(c->GetNumber(), 2);
    delete a;
    auto* d = new PlainDisk(&computer);
    EXPECT_EQ(d->GetNumber(), 3);
    delete c;
    delete d;
}

TEST(PartitionTypes, NamesAndFamilies) {
    EXPECT_STREQ(FindTypeEntry(0xFF), "Xenix BBT");
    EXPECT_STREQ(FindTypeEntry(0xBC), "Corvane Keepvault");
    EXPECT_EQ(FindTypeEntry(0x0D), nullptr);
    // Each pair is compared by family and not by equal value: 0x06 goes with 0x0E and 0x0B with
    // 0x0C, while 0x06 and 0x0B stay apart.
    struct Case {
        uint8_t a, b;
        bool same;
    } cases[] = {{0x06, 0x0E, true}, {0x0B, 0x0C, true}, {0x06, 0x0B, false}, {0x07, 0x07, true}, {0x01, 0x04, true}};
    // The type bytes are cast to int for the failure text, because a stream prints a uint8_t as a
    // character.
    for (const Case& c : cases) EXPECT_EQ(SameTypeFamily(c.a, c.b), c.same) << int(c.a) << " " << int(c.b);
}

// Unlink must notice that the element is not in this list: unlinking c from the first list returns
// false and leaves both counts alone. Without that check, removing through the wrong list would
// spoil the count of one list and the links of the other.
TEST(IntrusiveLists, UnlinkingAForeignElementChangesNothing) {
    HolderList one, two;
    Holder a(nullptr, 0, 1, 0, nullptr), b(nullptr, 1, 1, 0, nullptr), c(nullptr, 2, 1, 0, nullptr);
    one.Append(&a);
    one.Append(&b);
    two.Append(&c);
    EXPECT_FALSE(one.Unlink(&c));
    EXPECT_EQ(one.Count(), 2u);
    EXPECT_EQ(two.Count(), 1u);
    EXPECT_TRUE(one.Unlink(&a));
    EXPECT_EQ(one.First(), &b);
    // The holders are locals declared after the lists, so they are destroyed before them. Both
    // lists are cleared first, so that neither still points at a holder that is gone.
    one.Clear();
    two.Clear();
}

TEST(DriveLetters, Choose) {
    // The mask has one bit for each free letter, with bit 0 standing for C. An empty mask yields 0
    // instead of a letter.
    uint32_t mask = 0;
    EXPECT_EQ(ChooseDriveLetter(&mask, 'd'), 0);
    mask = 1u << ('D' - 'C') | 1u << ('F' - 'C');
    // A wanted letter that is free comes back in upper case. If it is taken, the first free one is
    // used: with only F free, asking for D gives F. A letter below C has no bit in the mask, so
    // 'a' comes back unchanged.
    EXPECT_EQ(ChooseDriveLetter(&mask, 'd'), 'D');
    mask = 1u << ('F' - 'C');
    EXPECT_EQ(ChooseDriveLetter(&mask, 'D'), 'F');
    EXPECT_EQ(ChooseDriveLetter(&mask, 'a'), 'a');
    EXPECT_EQ(FirstFreeLetter(0), 0);
}

// ---- CHS and units -------------------------------------------------------

TEST_F(EngineTest, ChsAndUnits) {
    PlainComputer computer;
    auto* disk = new PlainDisk(&computer);
    disk->SetLastSector(8ull * 1024 * 1024 * 1024 / 512 - 1);
    // The second argument is the highest head number, so 254 means 255 heads. A cylinder then has
    // 63 * 255 = 16065 sectors, the figure that the values below are built on.
    disk->SetGeometry(63, 254);
    Fdisk::ChsAddress a = Fdisk::LbaToChs(0, disk->GetGeometry());
    EXPECT_EQ(a.cylinder, 0u);
    EXPECT_EQ(a.head, 0);
    EXPECT_EQ(a.sector, 1);
    a = Fdisk::LbaToChs(16065, disk->GetGeometry());
    EXPECT_EQ(a.cylinder, 1u);
    EXPECT_EQ(a.sector, 1);
    // Past cylinder 1023: cylinder 1023 with the computed head and sector.
    uint8_t chs[3] = {0, 0, 0};
    // EntrySetChs reports whether it changed the three bytes: true for this first call, false when
    // the same sector is set again below. Sector 20000000 lies in cylinder 20000000 / 16065 =
    // 1244, beyond the ten bits that an entry has for the cylinder.
    EXPECT_TRUE(EntrySetChs(chs, 20000000, *disk));
    const Fdisk::ChsAddress far = Fdisk::LbaToChs(20000000, disk->GetGeometry());
    EXPECT_EQ(chs[0], far.head);
    // The top two bits of this byte are cylinder bits 8 and 9, and the third byte holds bits 0 to
    // 7. Both fully set give 0x3FF, which is 1023.
    EXPECT_EQ(chs[1], uint8_t(far.sector | 0xC0));
    EXPECT_EQ(chs[2], 0xFF);
    EXPECT_FALSE(EntrySetChs(chs, 20000000, *disk));
    // 8 GiB: 1 MiB units; 2 GiB: 64 KiB units.
    EXPECT_EQ(AlignmentUnitSectors(*disk), 2048);
    uint64_t s = 4096;
    // This kind rounds up to a unit boundary and then adds one whole unit. 4096 is already a
    // boundary, so it becomes 4096 + 2048 = 6144; 5000 first rounds up to 6144 and then becomes
    // 8192.
    EXPECT_TRUE(LbaRoundToUnit(kUnitAfterNextStart, s, *disk));
    EXPECT_EQ(s, 6144u);
    s = 5000;
    EXPECT_TRUE(LbaRoundToUnit(kUnitAfterNextStart, s, *disk));
    EXPECT_EQ(s, 8192u);
    s = 5000;
    // Rounding down to an end gives the last sector before the unit that holds the value: 5000
    // lies in the unit starting at 4096, hence 4095. For 100 that unit starts at 0 and no sector
    // precedes it, so the call fails rather than wrapping below zero.
    EXPECT_TRUE(LbaRoundToUnit(kUnitDownToEnd, s, *disk));
    EXPECT_EQ(s, 4095u);
    s = 100;
    EXPECT_FALSE(LbaRoundToUnit(kUnitDownToEnd, s, *disk));
    disk->SetLastSector(2ull * 1024 * 1024 * 1024 / 512 - 1);
    EXPECT_EQ(AlignmentUnitSectors(*disk), 128);
    // 4 GiB exactly is the first size with 1 MiB units.
    disk->SetLastSector((1ull << 32) / 512);
    EXPECT_EQ(AlignmentUnitSectors(*disk), 2048);
    // The switch depends on the last sector number: 8388608 gives units of 2048 sectors, while
    // 8388607 still gives 128.
    disk->SetLastSector((1ull << 32) / 512 - 1);
    EXPECT_EQ(AlignmentUnitSectors(*disk), 128);
    // Kinds of the CHS table on a 63/255 geometry.
    const Fdisk::ChsAddress g = disk->GetGeometry();
    // With 16065 sectors to a cylinder and 63 to a track, kind 0 takes 100 to the next cylinder
    // start, 1 goes down to a cylinder start, and 2 rounds up but leaves a boundary alone. Kind 3
    // gives the end of the previous cylinder, so it fails for 100, which has none. Kinds 4, 5 and
    // 7 do the like with tracks: 126, 126 and 62. Kind 9 adds a cylinder, and 14 is not known and
    // is refused.
    struct Case {
        int kind;
        uint64_t in, out;
        bool done;
    } cases[] = {
        {0, 100, 16065, true},  {1, 16100, 16065, true}, {2, 16065, 16065, true}, {2, 16066, 32130, true},
        {3, 100, 0, false},     {3, 16100, 16064, true}, {4, 100, 126, true},     {5, 126, 126, true},
        {7, 100, 62, true},     {9, 100, 16165, true},   {12, 62, 63, true},      {13, 16065, 0, true},
        {14, 100, 100, false},
    };
    for (const Case& c : cases) {
        // The function rounds its argument in place, so each case works on a copy. The result is
        // compared only where the rounding is expected to succeed.
        uint64_t v = c.in;
        EXPECT_EQ(LbaRoundToChs(c.kind, v, g), c.done) << "kind " << c.kind;
        if (c.done) {
            EXPECT_EQ(v, c.out) << "kind " << c.kind;
        }
    }
    // The disk was built on the local computer object, so it is deleted while that object still
    // exists.
    delete disk;
}

TEST_F(EngineTest, FitTests) {
    PlainComputer computer;
    auto* disk = new PlainDisk(&computer);
    disk->SetLastSector(2ull * 1024 * 1024 * 1024 / 512 - 1);
    disk->SetGeometry(63, 254);
    // Every alignment capability is switched on, so that the answers below depend on the range of
    // the gap alone and not on what the disk allows.
    disk->capabilities.logicalChs = disk->capabilities.logicalUnit = true;
    disk->capabilities.primaryChs = disk->capabilities.primaryUnit = true;
    // At 2 GiB a unit is 128 sectors. The gap 16065..16264 contains the whole unit 16128..16255,
    // which is enough for a primary but not for a logical, and it is far shorter than a cylinder
    // of 16065 sectors. The gap 1..2047 holds several units but no whole cylinder, so both unit
    // tests pass and both CHS tests fail.
    struct Case {
        uint64_t start, length;
        bool logicalChs, logicalUnit, primaryChs, primaryUnit;
    } cases[] = {
        {1, 62, false, false, false, false},          // the first track
        {1, 2047, false, true, false, true},          // units after the first one
        {16065, 16065, true, true, true, true},       // a whole cylinder
        {16065, 200, false, false, false, true},      // room for a unit, not a cylinder
    };
    for (const Case& c : cases) {
        Holder gap(disk, c.start, c.length, 0, nullptr);
        EXPECT_EQ(FitsLogicalChs(gap), c.logicalChs) << c.start;
        EXPECT_EQ(FitsLogicalUnit(gap), c.logicalUnit) << c.start;
        EXPECT_EQ(FitsPrimaryChs(gap), c.primaryChs) << c.start;
        EXPECT_EQ(FitsPrimaryUnit(gap), c.primaryUnit) << c.start;
    }
    delete disk;
}

// ---- change notice batch -------------------------------------------------

int g_hookCalls = 0;
// The hook receives no argument that could carry a counter, so deliveries are counted in a
// file-level variable that the test zeroes before use.
int CountHook() { return ++g_hookCalls; }

// The batch level decides when a change reaches the hook: at -1 it is only remembered, at 0 it is
// delivered at once, and above 0 it waits until the level is back at 0. BeginEndBatch(0) raises
// the level. BeginEndBatch(1) takes it from 1 to 0, but also from -1 to 0, which is how batching
// is first switched on. Changes held back together give a single delivery.
TEST_F(EngineTest, BatchCounter) {
    SetChangeHook(CountHook);
    g_hookCalls = 0;
    NoteEngineChange();  // off (-1): remembered
    EXPECT_EQ(g_hookCalls, 0);
    BeginEndBatch(1);    // on at level 0: the remembered change is delivered
    EXPECT_EQ(GetBatchLevel(), 0);
    EXPECT_EQ(g_hookCalls, 1);
    NoteEngineChange();  // level 0: at once
    EXPECT_EQ(g_hookCalls, 2);
    BeginEndBatch(0);    // nested level
    EXPECT_EQ(GetBatchLevel(), 1);
    NoteEngineChange();
    NoteEngineChange();
    EXPECT_EQ(g_hookCalls, 2);
    BeginEndBatch(1);    // back to 0: one delivery for both
    EXPECT_EQ(GetBatchLevel(), 0);
    EXPECT_EQ(g_hookCalls, 3);
    SetBatchMode(false); // leaving at 0 stays 0
    EXPECT_EQ(GetBatchLevel(), 0);
    ResetBatchLevel();
    EXPECT_EQ(GetBatchLevel(), -1);
    SetBatchMode(true);  // nothing while off
    EXPECT_EQ(GetBatchLevel(), -1);
    // The hook is engine-wide, so it is taken out here; changes noted after this test no longer
    // reach the counter.
    SetChangeHook(nullptr);
}

// ---- emulated computer ---------------------------------------------------

TEST_F(EngineTest, EmulatedDisksComeAndGo) {
    auto source = std::make_unique<MemorySource>();
    for (int i = 0; i < 3; ++i) source->Add(2048);
    EmulatedComputer* computer = Start(std::move(source));
    ASSERT_NE(computer, nullptr);
    EXPECT_EQ(computer->disks.Count(), 3u);
    EXPECT_EQ(DiskAt(computer, 1)->BiosNumber(), 0x80);
    EXPECT_EQ(DiskAt(computer, 1)->Model(), "Memory disk");
    // The source counts its disks from 0 and DiskAt from 1, so index 1 is disk 2. The source now
    // belongs to the computer, and the test reaches it through the fixture's pointer.
    source_->withdrawn[1] = true;
    ASSERT_EQ(source_->handlers.size(), 1u);
    // The change takes two steps: the handler's refresh reports it, and ProcessChangeNotes then
    // brings the computer's disks up to date.
    source_->handlers[0]->Refresh();
    ProcessChangeNotes(*computer, 0);
    EXPECT_TRUE(DiskAt(computer, 1)->listed);
    // A withdrawn disk stays in the list as an object and only loses its listed flag. The count
    // therefore remains 3, and disk 3 keeps its place and number.
    EXPECT_FALSE(DiskAt(computer, 2)->listed);
    EXPECT_TRUE(DiskAt(computer, 3)->listed);
    EXPECT_EQ(computer->disks.Count(), 3u);
}

TEST_F(EngineTest, EmulatedVolumeReadsFromItsPartition) {
    auto source = std::make_unique<MemorySource>();
    auto disk = source->Add(8192);
    // The first byte of disk sectors 2048 to 2051 gets 0x40 to 0x43. The read below shows by these
    // marks that sector 0 of the volume is sector 2048 of the disk.
    for (int i = 0; i < 4; ++i) disk->Bytes()[(2048 + i) * 512] = uint8_t(0x40 + i);
    EmulatedComputer* computer = Start(std::move(source));
    // The 24 low bits stand for C to Z, so every letter starts out free. Creating the volume as E
    // must clear bit 2.
    computer->freeLetters = 0xFFFFFF;
    VolHandler* handler = computer->CreateVolHandler();
    EXPECT_TRUE(handler->VolCreate(DiskAt(computer, 1), 2048, 1024, 'E').IsEmpty());
    EXPECT_EQ(computer->freeLetters & (1u << ('E' - 'C')), 0u);
    uint8_t buffer[512 * 4];
    ASSERT_TRUE(handler->OpInt(Fdisk::kIoRead, 0, buffer, 4).IsEmpty());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(buffer[i * 512], 0x40 + i);
    // Handlers are reference counted, so the creator gives up its reference with Release and does
    // not delete the object.
    handler->Release();
}

// ---- scanner and holders -------------------------------------------------

TEST_F(EngineTest, ScannedAndCreatedIds) {
    EmulatedComputer* computer = Start(ChainSource());
    PlainDisk* disk = DiskAt(computer, 1);
    std::vector<PartitionHolder*> parts = Partitions(disk);
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0]->GetId(), 219u);
    EXPECT_EQ(parts[1]->GetId(), 221u);
    // A primary is numbered by its table slot, starting at 1. Logicals start at 5 whatever number
    // of primaries there is, so the partition at 1163 is 5 even though this disk has just two
    // primaries.
    EXPECT_EQ(parts[0]->GetNumber(0), 1u);
    EXPECT_EQ(At(disk, 1163)->GetNumber(0), 5u);
    EXPECT_EQ(At(disk, 1563)->GetNumber(0), 6u);
    EXPECT_EQ(At(disk, 1163)->GetType(), 0x07);
    // The mark is set before anything is created, so rewinding to it makes 220 the next created id
    // again.
    MarkObjectIds();
    PartitionHolder* created = CreateHolder(3500, 3500, 200, true, disk, 0x83, nullptr, false, 0xFFFFFFFFu);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->GetId(), 220u);
    // Back to the on-disk state and the mark: the re-created holder gets
    // the same id.
    DiscardTableChanges();
    // Discarding the table change and rewinding the ids are separate steps. Without the rewind the
    // partition created again would get 222 instead of 220, and an id remembered from the first
    // time would no longer find it.
    RewindObjectIds();
    EXPECT_EQ(At(disk, 3500), nullptr);
    created = CreateHolder(3500, 3500, 200, true, disk, 0x83, nullptr, false, 0xFFFFFFFFu);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->GetId(), 220u);
    EXPECT_TRUE(Writes().empty());
}

TEST_F(EngineTest, DiscardRestoresPartitionsWithTheirIds) {
    EmulatedComputer* computer = Start(ChainSource());
    PlainDisk* disk = DiskAt(computer, 1);
    // The id is copied out first, because the holder is no longer on the disk's list after the
    // deletion. The restored partition must answer to the same id, so that references kept by id
    // survive a discard.
    const uint32_t id = At(disk, 1163)->GetId();
    // With its second argument false, the deletion stays in memory: the current tree differs from
    // the saved one, but nothing is written. Passing true, as later tests do, also writes the
    // tables.
    EXPECT_TRUE(DeletePartition(At(disk, 1163), false, false, nullptr, false).IsEmpty());
    EXPECT_EQ(At(disk, 1163), nullptr);
    EXPECT_FALSE(TablesEqual(*disk));
    DiscardTableChanges();
    ASSERT_NE(At(disk, 1163), nullptr);
    EXPECT_EQ(At(disk, 1163)->GetId(), id);
    EXPECT_TRUE(TablesEqual(*disk));
    EXPECT_TRUE(Writes().empty());
}

// Accepting makes the written tree the saved one; a disk whose tables did
// not reach it goes back to the saved tree instead (what is on the disk)
// and is read again.
TEST_F(EngineTest, AcceptMakesTheSavedTreeTheCurrentOne) {
    struct Case {
        const char* name;
        uint64_t failSector;
        size_t partitionsAfter;
        bool reread;
    };
    const Case cases[] = {
        {"written", RecordingDisk::kNone, 3, false},
        {"the MBR write fails", 0, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is set up and torn down by hand for each case, so that neither engine state
        // nor disk contents carry over from one case to the next.
        SetUp();
        auto source = ChainSource();
        // The failing sector must be set before Start, which takes over the source.
        source->disks[0]->failSector = c.failSector;
        EmulatedComputer* computer = Start(std::move(source));
        PlainDisk* disk = DiskAt(computer, 1);
        // The reread flag is cleared first, so that finding it set at the end proves that
        // accepting the changes set it.
        disk->state &= ~kDiskReread;
        EXPECT_EQ(DeletePartition(At(disk, 600), true, false, nullptr, false).IsEmpty(), !c.reread);
        // The fixture's link entries carry no CHS fields: the first write of
        // the chain sets them, the deepest table first, the MBR last.
        const std::vector<uint64_t> written = c.reread ? std::vector<uint64_t>{1100} : std::vector<uint64_t>{1100, 0};
        // The write of the deeper table at 1100 comes before the MBR. When the MBR write fails,
        // 1100 is therefore already on the disk, and the failed write to sector 0 is not in the
        // log.
        EXPECT_EQ(Writes(), written);
        EXPECT_FALSE(TablesEqual(*disk));
        AcceptTableChanges();
        // The trees are equal in both cases, but for opposite reasons. After a good write the
        // saved tree takes over the deletion, leaving three partitions; after the failed one the
        // current tree goes back to the saved state, and the partition at 600 is there again.
        EXPECT_TRUE(TablesEqual(*disk));
        EXPECT_EQ(Partitions(disk).size(), c.partitionsAfter);
        EXPECT_EQ(At(disk, 600) != nullptr, c.reread);
        EXPECT_EQ((disk->state & kDiskReread) != 0, c.reread);
        TearDown();
    }
}

TEST_F(EngineTest, RereadKeepsIdsOfUnchangedPartitions) {
    EmulatedComputer* computer = Start(ChainSource());
    PlainDisk* disk = DiskAt(computer, 1);
    const uint32_t first = At(disk, 63)->GetId();
    const uint32_t logical = At(disk, 1563)->GetId();
    const uint32_t moved = At(disk, 600)->GetId();
    // Another program moves the second primary.
    PutEntry(source_->disks[0]->Bytes(), 0, 1, 0x83, 700, 300);
    // The bytes were changed behind the engine's back, so the disk has to be flagged before
    // ProcessChangeNotes will read it again.
    disk->state |= kDiskReread;
    EXPECT_NE(ProcessChangeNotes(*computer, 0) & kChangeDisks, 0u);
    EXPECT_EQ(At(disk, 63)->GetId(), first);
    EXPECT_EQ(At(disk, 1563)->GetId(), logical);
    ASSERT_NE(At(disk, 700), nullptr);
    // Since the start has moved from 600 to 700, the entry counts as another partition and gets a
    // new id, although it sits in the same slot. Partitions that did not move keep theirs,
    // including the logical at the far end of the chain.
    EXPECT_NE(At(disk, 700)->GetId(), moved);
}

TEST_F(EngineTest, CreateRefusesValuesBeyondTheEntryFields) {
    auto source = std::make_unique<MemorySource>();
    source->Add(4096);
    EmulatedComputer* computer = Start(std::move(source));
    PlainDisk* disk = DiskAt(computer, 1);
    // The disk is made far larger than 32 bits can address, so that a refusal below comes from the
    // limits of the entry fields and not from the end of the disk.
    disk->SetLastSector(0x3FFFFFFFFull);  // a disk larger than the fields
    source_->log.clear();
    // Each row exceeds the 32-bit fields in its own way: the start, the count, and the end, where
    // 0xFFFFF000 + 0x2000 passes 0x100000000 though both parts fit. In the logical row the
    // distance from the gap to the start, 0x100000800 - 2048 = 0x100000000, is what no longer
    // fits.
    struct Case {
        uint64_t start, gap, count;
        bool primary;
    } cases[] = {
        {0x100000000ull, 0x100000000ull, 100, true},
        {2048, 2048, 0x100000000ull, true},
        {0xFFFFF000ull, 0xFFFFF000ull, 0x2000, true},
        {0x100000800ull, 2048, 100, false},
    };
    for (const Case& c : cases) {
        Common::Error error;
        EXPECT_EQ(CreateHolder(c.start, c.gap, c.count, c.primary, disk, 0x83, nullptr, true, 0xFFFFFFFFu, &error),
                  nullptr);
        EXPECT_EQ(error.GetCode(), uint32_t(kErrEntryRange));
    }
    EXPECT_TRUE(Partitions(disk).empty());
    // A refused creation must not leave a half-filled entry behind, since the next write of the
    // table would put it on the disk.
    for (const TableEntry& e : disk->root->entries) EXPECT_TRUE(e.Empty());
    EXPECT_TRUE(Writes().empty());
}

TEST_F(EngineTest, PlainCopyHoldsItsOwnHandlerReference) {
    auto* handler = new VolHandler();
    {
        auto* original = new Holder(nullptr, 0, 10, 0, nullptr);
        // AttachVolume takes over the reference that the new handler was born with. With the
        // test's AddRef and the one the copy takes for itself, the count is 3. Deleting both
        // holders gives back two, leaving the test's own.
        original->AttachVolume(handler);
        handler->AddRef();  // the test's own reference
        auto* copy = new Holder(*original);
        EXPECT_EQ(handler->References(), 3u);
        delete original;
        delete copy;
    }
    EXPECT_EQ(handler->References(), 1u);
    handler->Release();
}

// MBR -> EBR A (data, link) -> EBR B (only a link) -> EBR C (data): a write
// without repair keeps B's link count instead of wrapping it.
TEST_F(EngineTest, NestedTableWithoutDataKeepsItsLinkCount) {
    auto source = std::make_unique<MemorySource>();
    auto& b = source->Add(4096)->Bytes();
    PutEntry(b, 0, 0, 0x83, 63, 500, 0x80);
    PutEntry(b, 0, 1, 0x05, 1000, 2000);
    PutEntry(b, 1000, 0, 0x83, 63, 100);
    PutEntry(b, 1000, 1, 0x05, 500, 600);   // B at 1500, extent 1500..2099
    PutEntry(b, 1500, 1, 0x05, 1000, 100);  // C at 2000, extent 2000..2099
    PutEntry(b, 2000, 0, 0x07, 10, 90);
    EmulatedComputer* computer = Start(std::move(source));
    PlainDisk* disk = DiskAt(computer, 1);
    // The refreshes repair in memory; the read-only rebuild keeps B.
    disk->UnlinkHolders();
    disk->FreeTableTree();
    WalkTableTree(*disk);
    ASSERT_TRUE(disk->root && disk->root->entries[1].holder);
    Holder* primary = disk->root->entries[0].holder;
    ASSERT_TRUE(primary && primary->IsPartition());
    source_->log.clear();
    // The primary already carries the active flag; the call is made for the table write that goes
    // with it, which passes over the nested tables too.
    EXPECT_TRUE(MakeActive(primary, true).IsEmpty());
    uint32_t count = 0;
    // The table begins at byte 446 of the sector, an entry is 16 bytes long, and its sector count
    // is at offset 12. This reads the count of the second entry in the table at sector 1000, the
    // link to the table at 1500.
    std::memcpy(&count, source_->disks[0]->Bytes().data() + 1000 * 512 + 446 + 16 + 12, 4);
    // B is bounded by the table below it: 1500..2099.
    EXPECT_EQ(count, 600u);
    // The link from the table at 1500 to the one at 2000 must still say 100 sectors, covering
    // 2000..2099.
    std::memcpy(&count, source_->disks[0]->Bytes().data() + 1500 * 512 + 446 + 16 + 12, 4);
    EXPECT_EQ(count, 100u);
}

// A chain that loops back and one longer than the engine's table limit:
// walks stop.
TEST_F(EngineTest, ChainsAreBounded) {
    auto source = std::make_unique<MemorySource>();
    source->Add(4096);
    EmulatedComputer* computer = Start(std::move(source));
    PlainDisk* disk = DiskAt(computer, 1);
    auto& b = source_->disks[0]->Bytes();
    // Counts the tables from the root downwards, following the last table entry of each. The limit
    // of 5000 ends the count even if the tree itself were to contain a loop.
    auto chainLength = [disk]() {
        size_t n = 0;
        for (const Holder* h = disk->root; h && h->IsTable() && n < 5000; ++n) {
            const Holder* next = nullptr;
            for (const TableEntry& e : static_cast<const TableHolder*>(h)->entries)
                if (e.holder && e.holder->IsTable()) next = e.holder;
            h = next;
        }
        return n;
    };
    // Drops both the linked holders and the tree before walking again, so that the result reflects
    // the bytes now on the disk and nothing kept from an earlier read.
    auto rebuild = [disk]() {
        disk->UnlinkHolders();
        disk->FreeTableTree();
        WalkTableTree(*disk);
    };

    // A loop: the sixth EBR links back to the first; the read-only rebuild
    // reads each table once.
    PutEntry(b, 0, 0, 0x05, 100, 3000);
    // A link is relative to the first extended table at 100, whereas a data entry is relative to
    // its own table. So the link value 2 leads to sector 102, and the value 0 in the sixth table
    // leads back to 100.
    for (int i = 0; i < 6; ++i) {
        const uint32_t ebr = 100 + 2 * i;
        PutEntry(b, ebr, 0, 0x83, 1, 1);
        PutEntry(b, ebr, 1, 0x05, i == 5 ? 0 : uint32_t(2 * (i + 1)), 2);
    }
    rebuild();
    EXPECT_EQ(chainLength(), 8u);  // the MBR, six EBRs, one unread repeat

    // A chain longer than the table limit stops with the read-error flag.
    const int tables = 1100;
    for (int i = 0; i < tables; ++i) {
        const uint32_t ebr = 100 + 2 * i;
        PutEntry(b, ebr, 0, 0x83, 1, 1);
        PutEntry(b, ebr, 1, 0x05, uint32_t(2 * (i + 1)), 2);
    }
    // The log is emptied so that the count below covers the reads of this rebuild alone.
    source_->log.clear();
    rebuild();
    size_t reads = 0;
    for (const IoRecord& io : source_->log) reads += io.op == Fdisk::kIoRead ? 1 : 0;
    EXPECT_LE(reads, kMaxTablesPerWalk + 1);
    // The chain on the disk has 1100 tables, yet the tree ends one table beyond the walk limit,
    // and the walk makes no more reads than that. The table where it stopped carries the
    // read-error flag, so a cut-off chain can be told from a complete one.
    EXPECT_EQ(chainLength(), kMaxTablesPerWalk + 1);
    bool flagged = false;
    for (const Holder* h = disk->root; h && h->IsTable();) {
        const auto* t = static_cast<const TableHolder*>(h);
        if (t->stateFlags & kHolderReadError) flagged = true;
        const Holder* next = nullptr;
        for (const TableEntry& e : t->entries)
            if (e.holder && e.holder->IsTable()) next = e.holder;
        h = next;
    }
    EXPECT_TRUE(flagged);
}

// The holders of a disk as "start:overlap-flag" (free space left out).
std::string OverlapMarks(const PlainDisk& disk) {
    std::string out;
    // The list is in order of start sector, not in chain order. In the case whose chain goes from
    // 2000 back to 1500, the table at 1500 is still printed first.
    for (const Holder* h = disk.holders.First(); h; h = HolderList::Next(h)) {
        if (h->IsFreeSpace()) continue;
        if (!out.empty()) out += ' ';
        // Tables are printed as well: the leading "0:0" in the expected strings is the MBR. Two
        // holders with the same start give two equal items.
        out += std::to_string(h->start) + ':' + ((h->stateFlags & kHolderOverlaps) ? '1' : '0');
    }
    return out;
}

// A linking walk over a disk's present tree; the holders its overlap checks looked at.
uint64_t LinkingWalk(PlainDisk& disk) {
    // Taking all holders off the list first makes the walk link each one afresh, and so compare it
    // with those linked before it. The tree itself is kept and is not read from the disk again.
    disk.UnlinkHolders();
    PartitionScanner scanner;
    scanner.Init(&disk, 0);
    // The walk ends in either of two ways: Visit returns true, or Advance finds no further entry.
    while (!scanner.Visit()) {
        if (!scanner.Advance()) break;
    }
    return scanner.HoldersExamined();
}

// A linking walk flags every holder whose range shares a sector with
// another linked holder, in disk order or not, with empty entries too.
TEST_F(EngineTest, LinkingWalkFlagsOverlaps) {
    // The table field is the absolute sector that the entry is written to. The start is relative
    // as on a real disk: a data entry counts from its own table, a link from the first extended
    // table.
    struct Entry {
        uint64_t table;
        int slot;
        uint8_t type;
        uint32_t start, count;
    };
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        const char* marks;
    };
    // In the second case the logical is at 1400 + 63 = 1463 and runs to 1662, over the primary at
    // 1500..1599, so both are flagged. The extended table at 1000 is not, because a table counts
    // with its own place and not with the extent it describes. A logical of length 0 at 1063
    // inside 1050..1149 still flags itself and the primary.
    const Case cases[] = {
        {"a chain without overlaps",
         {{0, 0, 0x06, 63, 500}, {0, 1, 0x83, 600, 400}, {0, 2, 0x05, 1100, 2000}, {1100, 0, 0x07, 63, 300},
          {1100, 1, 0x05, 400, 500}, {1500, 0, 0x0B, 63, 400}},
         "0:0 63:0 600:0 1100:0 1163:0 1500:0 1563:0"},
        {"a logical over a primary behind the extended partition",
         {{0, 0, 0x83, 63, 500}, {0, 1, 0x05, 1000, 2000}, {0, 2, 0x83, 1500, 100}, {1000, 0, 0x83, 63, 300},
          {1000, 1, 0x05, 400, 500}, {1400, 0, 0x83, 63, 200}},
         "0:0 63:0 1000:0 1063:0 1400:0 1463:1 1500:1"},
        {"a logical over the next table",
         {{0, 0, 0x83, 63, 500}, {0, 1, 0x05, 1000, 2000}, {1000, 0, 0x83, 63, 500}, {1000, 1, 0x05, 400, 500},
          {1400, 0, 0x83, 200, 100}},
         "0:0 63:0 1000:0 1063:1 1400:1 1600:0"},
        {"a chain that runs back on the disk over earlier holders",
         {{0, 0, 0x05, 1000, 2500}, {1000, 0, 0x83, 63, 100}, {1000, 1, 0x05, 1000, 300}, {2000, 0, 0x83, 63, 100},
          {2000, 1, 0x05, 500, 700}, {1500, 0, 0x83, 63, 600}},
         "0:0 1000:0 1063:0 1500:0 1563:1 2000:1 2063:1"},
        {"an empty logical inside a primary",
         {{0, 0, 0x83, 1050, 100}, {0, 1, 0x05, 1000, 2000}, {1000, 0, 0x83, 63, 0}, {1000, 1, 0x05, 400, 500},
          {1400, 0, 0x83, 63, 100}},
         "0:0 1000:0 1050:1 1063:1 1400:0 1463:0"},
        {"an overlap behind an empty logical",
         {{0, 0, 0x83, 63, 500}, {0, 1, 0x05, 1000, 2000}, {0, 2, 0x83, 1500, 50}, {1000, 0, 0x83, 63, 0},
          {1000, 1, 0x05, 400, 500}, {1400, 0, 0x83, 63, 100}},
         "0:0 63:0 1000:0 1063:0 1400:0 1463:1 1500:1"},
        {"two primaries on one start",
         {{0, 0, 0x83, 63, 500}, {0, 1, 0x83, 63, 200}, {0, 2, 0x05, 1000, 2000}, {1000, 0, 0x83, 63, 300}},
         "0:0 63:1 63:1 1000:0 1063:0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a reset engine, so that the disk is number 1 again and no holders
        // of the case before remain.
        ResetEngineState();
        auto source = std::make_unique<MemorySource>();
        auto& b = source->Add(4096)->Bytes();
        for (const Entry& e : c.entries) PutEntry(b, e.table, e.slot, e.type, e.start, e.count);
        PlainDisk* disk = DiskAt(Start(std::move(source)), 1);
        ASSERT_NE(disk, nullptr);
        LinkingWalk(*disk);
        EXPECT_EQ(OverlapMarks(*disk), c.marks);
    }
}

// A deep chain in disk order: the overlap checks of a linking walk look at
// a few holders per entry, not at every holder linked before it.
TEST_F(EngineTest, DeepChainWalkLooksAtFewHoldersPerEntry) {
    auto source = std::make_unique<MemorySource>();
    auto& b = source->Add(4096)->Bytes();
    // The count of 2001 holders below can be reached only while this many tables stay within the
    // limit of a single walk.
    const uint32_t logicals = 1000;
    PutEntry(b, 0, 0, 0x05, 100, 2 * logicals);
    for (uint32_t i = 0; i < logicals; ++i) {
        const uint64_t ebr = 100 + 2 * i;
        PutEntry(b, ebr, 0, 0x83, 1, 1);
        // The last table gets no link, so the chain ends properly and the walk stops by itself
        // rather than at a limit.
        if (i + 1 < logicals) PutEntry(b, ebr, 1, 0x05, 2 * (i + 1), 2);
    }
    PlainDisk* disk = DiskAt(Start(std::move(source)), 1);
    ASSERT_NE(disk, nullptr);
    const uint64_t examined = LinkingWalk(*disk);
    size_t holders = 0, flagged = 0;
    for (const Holder* h = disk->holders.First(); h; h = HolderList::Next(h)) {
        ++holders;
        if (h->stateFlags & kHolderOverlaps) ++flagged;
    }
    EXPECT_EQ(holders, 1 + 2 * size_t(logicals));  // the MBR, each EBR and its logical
    EXPECT_EQ(flagged, 0u);
    // For 2001 holders this allows 8004 looks. Comparing each holder with all those before it
    // would take about two million, so a return to a full search fails the test clearly.
    EXPECT_LE(examined, 4 * holders);
}

}  // namespace

// ---- bridge to the engine core ------------------------------------------

#include "engine/bridge/core_twin.h"
#include "fdisk/old_disk_list.h"
#include "fdisk/var_keys.h"

namespace {

TEST_F(EngineTest, OldDiskListSkipsRemovedAndKeepsDuplicates) {
    auto source = std::make_unique<MemorySource>();
    source->Add(2048);
    source->Add(2048);
    EmulatedComputer* computer = Start(std::move(source));
    Fdisk::Computer* core = GetCoreComputer(*computer);
    ASSERT_NE(core, nullptr);
    PlainDisk* first = DiskAt(computer, 1);
    auto* second = static_cast<EmulatedDisk*>(DiskAt(computer, 2));
    Fdisk::ResetOldDiskList(*core);
    Fdisk::AddOldDisk(*core, first);
    // The same disk is added twice on purpose: the list does not filter duplicates. The second
    // disk is skipped because it is marked as gone before it is added, which leaves two items,
    // both of them the first disk.
    Fdisk::AddOldDisk(*core, first);
    second->SetMissing();
    Fdisk::AddOldDisk(*core, second);
    auto list = core->GetProperties().Get<std::vector<Fdisk::OldDisk*>>(Fdisk::Keys::kOldDiskList);
    EXPECT_EQ(list.size(), 2u);
    // One removal takes out every item for the disk, so the list becomes empty and not one
    // shorter. The variable holds a copy of the list and has to be fetched again to see this.
    Fdisk::RemoveOldDisk(*core, first);
    list = core->GetProperties().Get<std::vector<Fdisk::OldDisk*>>(Fdisk::Keys::kOldDiskList);
    EXPECT_TRUE(list.empty());
}

TEST_F(EngineTest, CoreTwinSeesTheDisksAndFeedsBack) {
    auto source = std::make_unique<MemorySource>();
    auto& mbr = source->Add(4096)->Bytes();
    PutEntry(mbr, 0, 0, 0x83, 2048, 1000);
    auto& gpt = source->Add(4096)->Bytes();
    // An entry of type 0xEE over the whole disk makes the engine record that type as the scheme of
    // the disk.
    PutEntry(gpt, 0, 0, 0xEE, 1, 4095);
    EmulatedComputer* computer = Start(std::move(source));
    PlainDisk* protectedDisk = DiskAt(computer, 2);
    EXPECT_EQ(protectedDisk->schemeType, 0xEE);
    // A value other than zero is planted here, so that the zero found after the rebuild is known
    // to come from the rebuild.
    protectedDisk->schemeByte2 = 0x77;
    EXPECT_TRUE(RebuildCoreDiskSet(*computer).IsEmpty());
    Fdisk::Computer* core = GetCoreComputer(*computer);
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->GetDiskIds().size(), 2u);
    // "DiskNumber" is the disk's position, an unsigned int; read as
    // unsigned long it is a type mismatch.
    const Fdisk::VarContainer& bag = core->GetDisk(uint32_t(protectedDisk->GetNumber())).GetProperties();
    EXPECT_EQ(GetCoreDiskNumber(bag), 2u);
    EXPECT_THROW(bag.Get<unsigned long>(Fdisk::Keys::kDiskNumber), Common::Error);
    // No dynamic-volume member: the second scheme byte becomes 0.
    EXPECT_EQ(protectedDisk->schemeType, 0xEE);
    EXPECT_EQ(protectedDisk->schemeByte2, 0);
    EXPECT_FALSE(protectedDisk->corrupted);
    // A driver's verdict "Corrupted" reaches the old disk.
    Common::DropError(core->GetDisk(uint32_t(protectedDisk->GetNumber())).GetProperties().Set(Fdisk::Keys::kCorrupted, true));
    // The verdict is given to the core's disk and has to come back to the old object with the same
    // number. The first disk is passed along to show that the flag does not spread to it.
    Fdisk::FeedBackToOldDisks(*core, {DiskAt(computer, 1), protectedDisk});
    EXPECT_TRUE(protectedDisk->corrupted);
    EXPECT_FALSE(DiskAt(computer, 1)->corrupted);
}

}  // namespace

// ---- locks ---------------------------------------------------------------

#include "engine/callbacks.h"
#include "engine/locks.h"

namespace {

// A handler over an open platform volume whose full lock fails a given
// number of times.
class FakeHandler : public VolHandler {
public:
    // The number is a countdown: a positive value makes that many locks fail and the following
    // ones succeed, 0 never fails, and a negative value is never counted down and so fails every
    // time.
    explicit FakeHandler(int failures) : failures_(failures) { mode = 0; }
    uint64_t GetVolumeHandle() const override { return 1; }
    Common::Error VolLockFull() override {
        ++lockCalls;
        if (failures_ < 0) return Common::Error(1, 1, 0x123);
        if (failures_ > 0) {
            --failures_;
            return Common::Error(1, 1, 0x123);
        }
        return Common::Error();
    }
    Common::Error VolUmount() override {
        ++dismounts;
        return Common::Error();
    }
    Common::Error VolGetFlags(uint32_t& flags) override {
        flags = 0;
        return Common::Error();
    }
    Common::Error VolUnlock() override {
        ++unlocks;
        return Common::Error();
    }
    int lockCalls = 0, dismounts = 0, unlocks = 0;

private:
    int failures_;
};

std::vector<int> g_answers;
std::vector<uint32_t> g_questionFlags;
// Plays back the scripted answers in order and records the flags of each question. When the script
// runs out it answers 1, which gives up the lock, so an unexpected question ends the loop instead
// of repeating it for ever.
int Answer(uint32_t, uint32_t flags, const std::vector<std::u16string>&, const Common::Error&) {
    g_questionFlags.push_back(flags);
    if (g_answers.empty()) return 1;
    const int a = g_answers.front();
    g_answers.erase(g_answers.begin());
    return a;
}

TEST_F(EngineTest, SmartLockDecisions) {
    SetMessageCallback(Answer);
    // The answers act as follows: 1 gives up, 3 goes on without a lock, 4 goes on and counts the
    // lock as forced, 5 tries again, and 6 dismounts the volume and then tries again. The last two
    // start with one failure, so the second attempt succeeds, and only answer 6 leaves a dismount
    // behind.
    struct Case {
        int failures;
        std::vector<int> answers;
        bool granted;
        uint32_t modeAfter;
        uint32_t forcedAfter;
        int dismounts;
    } cases[] = {
        {-1, {1}, false, 0, 0, 0},
        {-1, {3}, true, kAccessWrite, 0, 0},
        {-1, {4}, true, kAccessWrite | kAccessForced, 1, 0},
        {1, {5}, true, kAccessWrite, 0, 0},
        {1, {6}, true, kAccessWrite, 0, 1},
    };
    for (const Case& c : cases) {
        // The forced count has to be reset for each case. The answer 4 in the third case leaves a
        // forced lock, and while one exists further refusals are forced without asking, so the
        // later cases would never use their answers.
        ResetForcedLockCounts();
        g_answers = c.answers;
        g_questionFlags.clear();
        auto* handler = new FakeHandler(c.failures);
        const Common::Error error = handler->SmartLock(kAccessWrite, 219, true);
        EXPECT_EQ(error.IsEmpty(), c.granted) << c.answers[0];
        EXPECT_EQ(handler->mode, c.modeAfter) << c.answers[0];
        EXPECT_EQ(GetForcedLockCount(), c.forcedAfter) << c.answers[0];
        EXPECT_EQ(handler->dismounts, c.dismounts);
        if (!c.granted) {
            EXPECT_EQ(error.GetCode(), uint32_t(kErrSmartLockFailed));
        }
        handler->Release();
    }
    // After a dismount the question carries 0x4000.
    g_answers = {6, 1};
    g_questionFlags.clear();
    auto* handler = new FakeHandler(-1);
    EXPECT_FALSE(handler->SmartLock(kAccessWrite, 219, true).IsEmpty());
    // This has to stop the test on failure, because the next line reads the second recorded flag
    // word.
    ASSERT_EQ(g_questionFlags.size(), 2u);
    EXPECT_EQ(g_questionFlags[1] & 0x4000u, 0x4000u);
    handler->Release();
    // While a lock is forced, later refusals are forced without a question.
    ResetForcedLockCounts();
    g_answers = {4};
    auto* first = new FakeHandler(-1);
    auto* second = new FakeHandler(-1);
    EXPECT_TRUE(first->SmartLock(kAccessWrite, 219, true).IsEmpty());
    // The flags recorded for the first handler are cleared, so that an empty list afterwards shows
    // that the second one was forced in silence. It is still counted, which brings the forced
    // total to 2.
    g_questionFlags.clear();
    EXPECT_TRUE(second->SmartLock(kAccessWrite, 221, true).IsEmpty());
    EXPECT_TRUE(g_questionFlags.empty());
    EXPECT_EQ(GetForcedLockCount(), 2u);
    // The forced bit is passed together with both write bits, so the unlock clears the whole mode
    // and not just the plain write access.
    EXPECT_TRUE(first->SmartUnlock(kAccessWrite | kAccessWriteNoAsk | kAccessForced).IsEmpty());
    EXPECT_EQ(first->mode, 0u);
    first->Release();
    second->Release();
}

// A handler that logs its full locks and its deletion.
class DeletingHandler : public FakeHandler {
public:
    // The base gets 0 failures, so the lock always succeeds and the recorded calls depend only on
    // how the table write went.
    DeletingHandler() : FakeHandler(0) {}
    Common::Error VolLockFull() override {
        calls.push_back("lock");
        return FakeHandler::VolLockFull();
    }
    Common::Error VolDelete() override {
        calls.push_back("delete");
        return Common::Error();
    }
    std::vector<std::string> calls;
};

// A partition's volume goes with its table entry, locked first; after a
// failed table write the partition is still on the disk, and so is its
// volume.
TEST_F(EngineTest, DeleteRemovesTheVolumeOnlyAfterTheTableWrite) {
    // Tables are written from the deepest up, so a failure at 1100 stops the work before the MBR
    // is touched, and a failure at 0 comes after 1100 was written. In neither case may the volume
    // be locked or deleted, because the entry in the MBR still describes the partition.
    struct Case {
        const char* name;
        uint64_t failSector;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"written", RecordingDisk::kNone, {"lock", "delete"}},
        {"the MBR write fails", 0, {}},
        {"the extended boot record's write fails", 1100, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto source = ChainSource();
        source->disks[0]->failSector = c.failSector;
        EmulatedComputer* computer = Start(std::move(source));
        PlainDisk* disk = DiskAt(computer, 1);
        PartitionHolder* partition = At(disk, 600);
        ASSERT_NE(partition, nullptr);
        auto* handler = new DeletingHandler();
        handler->AddRef();  // the test's own reference: the holder gives its up when it goes
        partition->AttachVolume(handler);
        EXPECT_EQ(DeletePartition(partition, true, false, nullptr, false).IsEmpty(), c.calls.size() == 2);
        // The order counts as well as the calls: the lock has to come before the deletion.
        EXPECT_EQ(handler->calls, c.calls);
        handler->Release();
        TearDown();
    }
}

class RefusingDisk : public PlainDisk {
public:
    explicit RefusingDisk(Computer* c) : PlainDisk(c) {}
    // The device lock fails every time, so the outcome of a request is decided by the answers or
    // by the access mode alone.
    Common::Error LockDevice(std::u16string&, bool&) override { return Common::Error(1, 2, 0x124); }
};

std::vector<int> g_deviceAnswers;
int g_deviceQuestions = 0;
// Gives the scripted answers in order and counts the questions. Once they are used up it returns
// 1, which ends the question loop with a refusal.
int DeviceAnswer(uint32_t, const std::u16string&, uint32_t) {
    ++g_deviceQuestions;
    if (g_deviceAnswers.empty()) return 1;
    const int a = g_deviceAnswers.front();
    g_deviceAnswers.erase(g_deviceAnswers.begin());
    return a;
}

TEST_F(EngineTest, DeviceLockQuestionLoop) {
    SetQueryCallback(DeviceAnswer);
    PlainComputer computer;
    auto* disk = new RefusingDisk(&computer);
    // Answer 1 refuses, 2 accepts, and both 5 and 7 lead to another attempt and, as the disk
    // always refuses, to another question. Answer 2 holds for that one request: the case after it
    // is asked again on the same disk.
    struct Case {
        std::vector<int> answers;
        bool result;
        int questions;
    } cases[] = {{{1}, false, 1}, {{7, 2}, true, 2}, {{5, 7, 1}, false, 3}};
    for (const Case& c : cases) {
        g_deviceAnswers = c.answers;
        g_deviceQuestions = 0;
        EXPECT_EQ(DiskLockForWrite(disk, kAccessWrite), c.result);
        EXPECT_EQ(g_deviceQuestions, c.questions);
    }
    // Write without questions accepts the failure.
    g_deviceQuestions = 0;
    EXPECT_TRUE(DiskLockForWrite(disk, kAccessWriteNoAsk));
    EXPECT_EQ(g_deviceQuestions, 0);
    // Answer 3: accepted, and no question from then on.
    g_deviceAnswers = {3};
    // Unlike answer 2, answer 3 is remembered. The next request uses no scripted answer and raises
    // no question, so this part has to come after the cases above.
    EXPECT_TRUE(DiskLockForWrite(disk, kAccessWrite));
    g_deviceQuestions = 0;
    EXPECT_TRUE(DiskLockForWrite(disk, kAccessWrite));
    EXPECT_EQ(g_deviceQuestions, 0);
    delete disk;
}

TEST_F(EngineTest, BootDiskIsLockedWithTheSecond) {
    auto source = std::make_unique<MemorySource>();
    PutEntry(source->Add(4096)->Bytes(), 0, 0, 0x07, 2048, 1000);
    PutEntry(source->Add(4096)->Bytes(), 0, 0, 0x07, 2048, 1000);
    EmulatedComputer* computer = Start(std::move(source));
    PlainDisk* first = DiskAt(computer, 1);
    PlainDisk* second = DiskAt(computer, 2);
    ASSERT_EQ(first->BiosNumber(), 0x80);
    Holder* partition = At(second, 2048);
    ASSERT_NE(partition, nullptr);
    // The holder takes over the new handler's reference, so the test does not release it.
    partition->AttachVolume(new FakeHandler(0));
    // A read request locks no disk.
    EXPECT_TRUE(HolderRequestAccess(*partition, 0, true));
    EXPECT_FALSE(first->accessLocked || second->accessLocked);
    // Write access to a partition on the second disk locks the first disk too, because that one
    // has BIOS number 0x80. Both must be released together.
    EXPECT_TRUE(HolderRequestAccess(*partition, kAccessWrite, true));
    EXPECT_TRUE(first->accessLocked);
    EXPECT_TRUE(second->accessLocked);
    HolderReleaseAccess(*partition, kAccessWrite);
    EXPECT_FALSE(first->accessLocked);
    EXPECT_FALSE(second->accessLocked);
    // The depth counts nested locks. Zero on both disks shows that each lock was matched by a
    // release, which the flag alone would not prove.
    EXPECT_EQ(first->lockDepth, 0u);
    EXPECT_EQ(second->lockDepth, 0u);
}

TEST_F(EngineTest, LockDiskVolumesRollsBack) {
    EmulatedComputer* computer = Start(ChainSource());
    PlainDisk* disk = DiskAt(computer, 1);
    // The first two volumes can be locked and the third never can, so the failure comes when there
    // is already something to undo.
    FakeHandler* handlers[3] = {new FakeHandler(0), new FakeHandler(0), new FakeHandler(-1)};
    At(disk, 63)->AttachVolume(handlers[0]);
    At(disk, 600)->AttachVolume(handlers[1]);
    At(disk, 1163)->AttachVolume(handlers[2]);
    uint32_t progressCalls = 0;
    // The lambda captures nothing and so can serve as a plain callback. It reaches the local
    // counter through a static pointer, which needs no capture.
    static uint32_t* counter = nullptr;
    counter = &progressCalls;
    SetProgressCallback([](uint32_t, uint32_t, uint32_t, uint32_t) { ++*counter; });
    EXPECT_FALSE(LockDiskVolumes(*disk, kAccessWrite, nullptr, false, 0));
    // A failure part of the way through gives back the locks already taken, so the caller does not
    // have to find out how far the attempt got. The progress total goes back to 0 as well.
    EXPECT_EQ(handlers[0]->mode, 0u);
    EXPECT_EQ(handlers[1]->mode, 0u);
    EXPECT_EQ(handlers[2]->mode, 0u);
    EXPECT_GT(progressCalls, 0u);
    EXPECT_EQ(GetLockProgress().total, 0u);
    EXPECT_FALSE(disk->accessLocked);
}

}  // namespace

// ---- view letters --------------------------------------------------------

namespace {

TEST_F(EngineTest, ViewLetterTables) {
    auto source = std::make_unique<MemorySource>();
    auto& a = source->Add(8192)->Bytes();
    PutEntry(a, 0, 0, 0x06, 63, 500);
    PutEntry(a, 0, 1, 0x06, 600, 500);
    PutEntry(a, 0, 2, 0x05, 2000, 2000);
    PutEntry(a, 2000, 0, 0x06, 63, 500);
    auto& b = source->Add(4096)->Bytes();
    PutEntry(b, 0, 0, 0x06, 63, 500);
    EmulatedComputer* computer = Start(std::move(source));
    PlainDisk* first = DiskAt(computer, 1);
    PlainDisk* second = DiskAt(computer, 2);
    // View 0 goes through one disk after the other. View 1 letters the primaries of all disks
    // first and then the logicals, so the second disk gets E ahead of the logical at 2063. View 2
    // takes the first primary of each disk, then the logicals, then the remaining primaries, which
    // moves the partition at 600 to F. View 5 agrees with view 0 on this layout.
    struct Row {
        PlainDisk* disk;
        uint64_t start;
        char view0, view1, view2, view5;
    } rows[] = {
        {first, 63, 'C', 'C', 'C', 'C'},
        {first, 600, 'D', 'D', 'F', 'D'},
        {first, 2063, 'E', 'F', 'E', 'E'},
        {second, 63, 'F', 'E', 'D', 'F'},
    };
    for (const Row& r : rows) {
        PartitionHolder* p = At(r.disk, r.start);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->GetViewLetter(0), r.view0) << r.start;
        EXPECT_EQ(p->GetViewLetter(1), r.view1) << r.start;
        EXPECT_EQ(p->GetViewLetter(2), r.view2) << r.start;
        EXPECT_EQ(p->GetViewLetter(5), r.view5) << r.start;
    }
}

}  // namespace

// ---- named variables -----------------------------------------------------

#include "engine/bridge/var_container.h"

namespace {

TEST_F(EngineTest, NamedVariablesAsTheObjectModelReadsThem) {
    Fdisk::VarContainer bag;
    // The default is used only when the variable does not exist. A variable that exists with
    // another type throws instead, as the read of "DiskNumber" as a bool shows, so a type mix-up
    // is not hidden by the default.
    EXPECT_TRUE(Vars::GetOrBool(bag, "Corrupted", true));
    EXPECT_TRUE(Vars::SetUInt(bag, Fdisk::Keys::kDiskNumber, 3).IsEmpty());
    EXPECT_THROW(Vars::GetOrBool(bag, "DiskNumber", false), Common::Error);
    EXPECT_EQ(Vars::GetUInt(bag, "DiskNumber"), 3u);
    EXPECT_THROW(Vars::GetULong(bag, "DiskNumber"), Common::Error);
    // The error code has to be checked too, so the exception is caught by hand. Getting past the
    // call without one is reported as a failure.
    try {
        Vars::GetRequiredOldDisks(bag);
        ADD_FAILURE() << "no list, no error";
    } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), 0x101C03u);
    }
    // A bool over another type replaces it; the old type no longer reads.
    EXPECT_TRUE(Vars::SetBool(bag, Fdisk::Keys::kDiskNumber, true).IsEmpty());
    EXPECT_THROW(Vars::GetUInt(bag, "DiskNumber"), Common::Error);
    // A read-only variable refuses writes and keeps value and type.
    bag.Insert("Fixed", FdiskNamedVarsVarT<unsigned int>("Fixed", 1, 9));
    // The same call replaced an ordinary variable of another type above, so it is the read-only
    // mark that makes it fail here, and the 9 is still readable as an unsigned int.
    EXPECT_EQ(Vars::SetBool(bag, Fdisk::NamedVars::VarKey("Fixed", 0), false).GetCode(), 0x100801u);
    EXPECT_EQ(Vars::GetUInt(bag, "Fixed"), 9u);
}

// Every key the engine core's disk carries is stored with the type the
// object model reads it with.
TEST_F(EngineTest, CoreDiskKeysHaveTheirTableTypes) {
    auto source = std::make_unique<MemorySource>();
    source->Add(2048);
    EmulatedComputer* computer = Start(std::move(source));
    ASSERT_TRUE(RebuildCoreDiskSet(*computer).IsEmpty());
    Fdisk::Computer* core = GetCoreComputer(*computer);
    ASSERT_NE(core, nullptr);
    ASSERT_EQ(core->GetDiskIds().size(), 1u);
    const Fdisk::VarContainer& bag = core->GetDisk(core->GetDiskIds()[0]).GetProperties();
    for (const char* key : {"DiskNumber", "SectorSize", "Corrupted", "Emulated"}) {
        const std::type_info* type = Vars::KeyValueType(key);
        ASSERT_NE(type, nullptr) << key;
        // Find is not a const member, so the constness is cast away for the lookup; the variable
        // is only read.
        const Fdisk::NamedVars::Var* var = const_cast<Fdisk::VarContainer&>(bag).Find(key);
        ASSERT_NE(var, nullptr) << key;
        // The type_info objects are compared and not their addresses, because the language does
        // not promise one object per type.
        EXPECT_TRUE(var->Value().Type() == *type) << key;
    }
}

}  // namespace

// ---- change notes --------------------------------------------------------

namespace {

TEST_F(EngineTest, ChangeNoteCoverage) {
    // Adding a note returns null when nothing was added, either because the number is 0 or because
    // an existing note already covers the change. Only full coverage counts: 140..159 overlaps
    // 100..149 but ends beyond it, so it gets a note of its own.
    ChangeNoteList notes;
    EXPECT_EQ(AddDiskChangeNote(notes, 0, 10, 10), nullptr);
    EXPECT_NE(AddDiskChangeNote(notes, 1, 100, 50), nullptr);
    EXPECT_EQ(AddDiskChangeNote(notes, 1, 110, 20), nullptr);   // inside 100..149
    EXPECT_EQ(AddDiskChangeNote(notes, 1, 100, 50), nullptr);   // the same range
    EXPECT_NE(AddDiskChangeNote(notes, 1, 140, 20), nullptr);   // reaches past the end
    // Start 0 with length 1 stands for the whole drive. Drive 1 already has notes, so nothing is
    // added, while drive 2 has none and gets one.
    EXPECT_EQ(AddDiskChangeNote(notes, 1, 0, 1), nullptr);      // whole drive: drive already noted
    EXPECT_NE(AddDiskChangeNote(notes, 2, 0, 1), nullptr);
    EXPECT_NE(AddVolumeChangeNote(notes, 7), nullptr);
    EXPECT_EQ(AddVolumeChangeNote(notes, 7), nullptr);
    EXPECT_EQ(AddVolumeChangeNote(notes, 0), nullptr);
    // The four are two ranges on drive 1, the whole of drive 2, and volume 7.
    EXPECT_EQ(notes.Count(), 4u);
    notes.DeleteAll();
}

TEST_F(EngineTest, DiskNoteMakesTheDiskReadAgain) {
    EmulatedComputer* computer = Start(ChainSource());
    PlainDisk* disk = DiskAt(computer, 1);
    const uint32_t kept = At(disk, 63)->GetId();
    PutEntry(source_->disks[0]->Bytes(), 0, 1, 0, 0, 0);  // another program deletes the second primary
    // The note is made with the device number of the disk and not with its position in the list.
    // Nothing is read until the notes are processed, which also uses them up.
    computer->NoteDiskChanged(disk->GetDeviceNumber());
    ProcessChangeNotes(*computer, 0);
    EXPECT_EQ(At(disk, 600), nullptr);
    EXPECT_EQ(At(disk, 63)->GetId(), kept);
    EXPECT_TRUE(computer->changeNotes.Empty());
}

}  // namespace

// ---- holder order --------------------------------------------------------

#include "engine/holder_order.h"

namespace {

std::vector<uint64_t> OrderStarts(const HolderOrderRule& rule, std::vector<int>* disks = nullptr) {
    HolderOrder order;
    SortHolders(order, rule);
    std::vector<uint64_t> out;
    uint32_t n = 0;
    // The order is chained through a link inside the holders themselves, so sorting again rewrites
    // those links. The starts are copied out before the next rule is applied, and the length of
    // the chain is checked against the stored count.
    for (Holder* h = order.first; h; h = h->orderLink, ++n) {
        out.push_back(h->start);
        if (disks) disks->push_back(h->disk->GetNumber());
    }
    EXPECT_EQ(n, order.count);
    return out;
}

TEST_F(EngineTest, HolderOrders) {
    auto source = ChainSource();
    PutEntry(source->Add(4096)->Bytes(), 0, 0, 0x06, 2048, 100);
    EmulatedComputer* computer = Start(std::move(source));
    (void)computer;
    HolderOrderRule rule;
    // The rule is reset first, so that the fields the test does not set have defined values.
    rule.Reset();
    rule.skipFreeSpace = 1;
    std::vector<int> disks;
    // By start, disk after disk; the first EBR is an entry of the MBR and stays.
    EXPECT_EQ(OrderStarts(rule, &disks), (std::vector<uint64_t>{63, 600, 1100, 1163, 1563, 2048}));
    EXPECT_EQ(disks, (std::vector<int>{1, 1, 1, 1, 1, 2}));
    rule.descending = 1;
    // Descending order applies within each disk. The disks keep their sequence, so 2048 on disk 2
    // stays last although it is the highest start.
    EXPECT_EQ(OrderStarts(rule), (std::vector<uint64_t>{1563, 1163, 1100, 600, 63, 2048}));
    rule.descending = 0;
    rule.orderKind = kOrderByLength;
    // Length is compared within a disk as well: the partition at 2048 has only 100 sectors, yet it
    // still comes after everything on disk 1.
    EXPECT_EQ(OrderStarts(rule), (std::vector<uint64_t>{1100, 1163, 600, 1563, 63, 2048}));
    // A filter naming no disk does not filter; disk 2 alone.
    rule.orderKind = kOrderByStart;
    rule.diskFilter = 99;
    EXPECT_EQ(OrderStarts(rule).size(), 6u);
    rule.diskFilter = 2;
    EXPECT_EQ(OrderStarts(rule), (std::vector<uint64_t>{2048}));
    // By letter key (view 0): partitions by letter, keyless ones last, then tables.
    rule.diskFilter = 1;
    rule.orderKind = kOrderByKey;
    // The partition at 63 comes first and the table at 1100 last. Those at 600, 1163 and 1563 come
    // out reversed, because each is put in front of the ones met before it.
    rule.letterKeyArgument = 0;
    // Keyless partitions go in front of keyless ones met earlier.
    EXPECT_EQ(OrderStarts(rule), (std::vector<uint64_t>{63, 1563, 1163, 600, 1100}));
    // No rule set: building changes nothing.
    SetHolderOrderSpec(nullptr);
    BuildHolderOrder();
    EXPECT_EQ(GetHolderOrder().count, 0u);
}

}  // namespace

// ---- the MBR sector ------------------------------------------------------

#include "engine/mbr_sector.h"

namespace {

TEST_F(EngineTest, WriteMbrSectorFlags) {
    auto source = std::make_unique<MemorySource>();
    auto& bytes = source->Add(2048)->Bytes();
    PutEntry(bytes, 0, 0, 0x83, 2048, 100);
    // The area before the table is filled with one value, and byte 444 with another, so that each
    // later check can tell which part of the sector was replaced.
    for (int i = 0; i < 446; ++i) bytes[i] = 0x11;
    bytes[444] = 0x22;
    EmulatedComputer* computer = Start(std::move(source));
    PlainDisk* disk = DiskAt(computer, 1);
    std::vector<uint8_t> image(512, 0x77);
    image[510] = 0x55;
    image[511] = 0xAA;
    // The cases build on each other, because the sector is not restored in between: the 0x77 that
    // the second row puts at byte 426 is still expected in the third. With no flags just the code
    // is copied. The last row asks for a copy without giving a source, so the call fails and the
    // sector keeps its contents.
    struct Case {
        uint32_t flags;
        bool withSource;
        bool result;
        uint8_t code, info, reserved;
    } cases[] = {
        {0, true, true, 0x77, 0x11, 0x22},
        {kMbrCopyBootInfo, true, true, 0x77, 0x77, 0x22},
        {kMbrCopyReserved, true, true, 0x77, 0x77, 0x77},
        {kMbrCopyBootInfo, false, false, 0x77, 0x77, 0x77},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WriteMbrSector(c.withSource ? image.data() : nullptr, *disk, c.flags), c.result);
        const auto& b = source_->disks[0]->Bytes();
        EXPECT_EQ(b[0], c.code);
        EXPECT_EQ(b[426], c.info);
        EXPECT_EQ(b[444], c.reserved);
        // Byte 4 of an entry is its type. The image has 0x77 there, so finding 0x83 shows that the
        // partition table was not copied with the rest.
        EXPECT_EQ(b[446 + 4], 0x83) << "the entries are kept";
    }
    // A given signature needs no image, so the source may be null here. The disk object has to
    // take over the new value together with the sector.
    EXPECT_TRUE(WriteMbrSector(nullptr, *disk, kMbrGivenSignature, 0xCAFEF00D));
    EXPECT_EQ(disk->ntSignature, 0xCAFEF00Du);
    // The signature is stored at bytes 440 to 443 with the lowest byte first, so 01 00 00 00 reads
    // as 1.
    image[440] = 0x01;
    image[441] = image[442] = image[443] = 0;
    EXPECT_TRUE(WriteMbrSector(image.data(), *disk, kMbrCopySignature));
    EXPECT_EQ(disk->ntSignature, 1u);
    EXPECT_TRUE(WriteMbrSector(nullptr, *disk, kMbrRandomSignature));
    EXPECT_NE(disk->ntSignature, 0u);
    EXPECT_TRUE(RefreshNtSignature(disk).IsEmpty());
    EXPECT_EQ(RefreshNtSignature(nullptr).GetCode(), uint32_t(kErrSignatureNoDisk));
}

// A transfer that fails as a whole is retried sector by sector; the
// I/O-error question decides.
std::vector<int> g_ioAnswers;
int g_ioQuestions = 0;
// Without a scripted answer this returns 2, which skips the bad sector and lets the transfer go
// on.
int IoAnswer(uint32_t, uint32_t, uint64_t, uint32_t, const Common::Error&) {
    ++g_ioQuestions;
    if (g_ioAnswers.empty()) return 2;
    const int a = g_ioAnswers.front();
    g_ioAnswers.erase(g_ioAnswers.begin());
    return a;
}

class PatchyDisk : public PlainDisk {
public:
    explicit PatchyDisk(Computer* c) : PlainDisk(c) { SetLastSector(63); }
    // A request that touches sector 2 or 5 fails before any byte is filled. Reading 0..7 in one go
    // therefore always fails, and the good sectors can be had only through single-sector reads.
    Common::Error OpInt(uint32_t, uint64_t sector, void* buffer, uint64_t count) override {
        for (uint64_t i = 0; i < count; ++i)
            if (sector + i == 2 || sector + i == 5) return Common::Error(1, 3, 0x125);
        std::memset(buffer, 0xAB, size_t(count) * 512);
        return Common::Error();
    }
};

TEST_F(EngineTest, SmartIoPerSectorFallback) {
    SetIoErrorCallback(IoAnswer);
    PlainComputer computer;
    auto* disk = new PatchyDisk(&computer);
    std::vector<uint8_t> buffer(8 * 512, 0xFF);
    // Answer 2 skips one sector, so the bad sectors 2 and 5 cost a question each. Answer 1 stops
    // at the first. Answer 5 tries sector 2 again, which fails and asks once more, giving three
    // questions in all. Answer 3 skips this and all further bad sectors after a single question.
    struct Case {
        std::vector<int> answers;
        bool ok;
        int questions;
    } cases[] = {{{2, 2}, true, 2}, {{1}, false, 1}, {{5, 2, 2}, true, 3}, {{3}, true, 1}};
    for (const Case& c : cases) {
        g_ioAnswers = c.answers;
        g_ioQuestions = 0;
        // The disk is shared by all cases, so the skip setting is cleared to make sure that each
        // case is asked about its bad sectors.
        disk->skipBadSectors = false;
        EXPECT_EQ(disk->Io(Fdisk::kIoRead, 0, buffer.data(), 8).IsEmpty(), c.ok);
        EXPECT_EQ(g_ioQuestions, c.questions);
        if (c.ok) {
            EXPECT_EQ(buffer[2 * 512], 0) << "a skipped sector reads as zeros";
            EXPECT_EQ(buffer[3 * 512], 0xAB);
        }
    }
    delete disk;
}

TEST_F(EngineTest, RedirectedMbrReadsSectorOneAsZero) {
    auto source = std::make_unique<MemorySource>();
    auto& b = source->Add(64)->Bytes();
    // Each sector starts with its own number added to 0x50, so the first byte read shows which
    // sector it really came from.
    for (int s = 0; s < 4; ++s) b[s * 512] = uint8_t(0x50 + s);
    EmulatedComputer* computer = Start(std::move(source));
    PlainDisk* disk = DiskAt(computer, 1);
    disk->mbrRedirect = true;
    std::vector<uint8_t> buffer(4 * 512);
    ASSERT_TRUE(disk->Io(Fdisk::kIoRead, 0, buffer.data(), 4).IsEmpty());
    // With the redirect on, a request for sector 0 delivers sector 1. Sector 1 itself and the
    // sectors after it are read from their usual places, even when they are part of the same
    // transfer.
    EXPECT_EQ(buffer[0], 0x51);
    EXPECT_EQ(buffer[512], 0x51);
    EXPECT_EQ(buffer[1024], 0x52);
    EXPECT_EQ(buffer[1536], 0x53);
    // The redirect belongs to the disk and must still be on after a read that had to treat sector
    // 0 apart from the others.
    EXPECT_TRUE(disk->mbrRedirect);
}

}  // namespace
