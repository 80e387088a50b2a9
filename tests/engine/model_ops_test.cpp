// Unit tests of the model's lookups, partition edits, letters, volumes,
// throughput, signatures, change processing and volume refreshes, over
// memory disks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/change_notice.h"
#include "engine/computer.h"
#include "engine/easy_vol.h"
#include "engine/emulated.h"
#include "engine/engine_error.h"
#include "engine/engine_state.h"
#include "engine/holder_marks.h"
#include "engine/holder_ops.h"
#include "engine/labels.h"
#include "engine/lookups.h"
#include "engine/refresh.h"
#include "engine/table_changes.h"
#include "engine/vol_handler.h"
#include "engine/volume_holders.h"
#include "engine_fixtures.h"
#include "fdisk/simple_disk.h"

namespace {

using namespace Engine;
using namespace EngineFixtures;

// ---- CHS capacity and labels ----------------------------------------------

TEST_F(EngineTest, ChsCapacity) {
    PlainComputer computer;
    struct Case {
        uint8_t sectorsPerTrack;
        bool withParameters;
        uint16_t bytesPerSector;
        uint64_t totalSectors;
        bool answer;
        uint64_t last;
        uint64_t cylinder;
        bool beyond;
    } cases[] = {
        {63, false, 0, 0, true, 100799, 99, false},
        {63, true, 512, 200000, true, 199999, 198, true},
        {63, true, 0, 200000, true, 199999, 198, true},     // unstated sector size
        {63, true, 512, 50000, true, 100799, 99, true},     // fewer sectors: the CHS size stays
        {63, true, 4096, 200000, true, 100799, 99, false},  // other sector sizes are not trusted
        {0, true, 512, 200000, false, 100799, 0, false},    // no geometry
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.totalSectors + c.bytesPerSector + c.sectorsPerTrack);
        PlainDisk disk(&computer);
        disk.SetLastSector(100799);
        disk.SetGeometry(c.sectorsPerTrack, 15);
        DriveParameters parameters;
        parameters.bytesPerSector = c.bytesPerSector;
        parameters.totalSectors = c.totalSectors;
        EXPECT_EQ(disk.SetChsCapacity(c.withParameters ? &parameters : nullptr), c.answer);
        EXPECT_EQ(disk.GetLastSector(), c.last);
        EXPECT_EQ(disk.GetGeometry().cylinder, c.cylinder);
        EXPECT_EQ(disk.beyondChs, c.beyond);
        if (c.answer) {
            EXPECT_EQ(disk.chsLastSector, 100799u);
        }
    }
}

TEST(Labels, CopyAndLength) {
    char16_t buffer[8];
    struct Case {
        const char16_t* source;
        size_t count;
        std::u16string want;
    } cases[] = {
        {u"SYSTEM", 7, u"SYSTEM"},
        {u"SYSTEM", 3, u"SYS"},
        {u"", 7, u""},
        {nullptr, 7, u""},
    };
    for (const Case& c : cases) {
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        CopyLabel(buffer, c.source, c.count);
        EXPECT_EQ(std::u16string(buffer), c.want);
        EXPECT_EQ(LabelLength(buffer), c.want.size());
    }
    CopyLabel(nullptr, u"X", 1);  // nothing happens
    EXPECT_EQ(LabelLength(nullptr), 0u);
}

// ---- lookups, edits, letters and volumes --------------------------------

TEST_F(EngineTest, LookupsOverDisksAndHolders) {
    auto source = ChainSource();
    auto& second = source->Add(4096)->Bytes();
    PutEntry(second, 0, 0, 0x07, 2048, 1000);
    auto& third = source->Add(4096)->Bytes();
    PutEntry(third, 0, 0, 0x07, 2048, 1000);
    for (auto* bytes : {&source->disks[0]->Bytes(), &second}) {
        (*bytes)[440] = 0x44;  // the first two disks share a signature
        (*bytes)[441] = 0x33;
    }
    third[440] = 0x99;
    EmulatedComputer* computer = Start(std::move(source));
    PlainDisk* a = DiskAt(computer, 1);
    PlainDisk* b = DiskAt(computer, 2);
    PlainDisk* c = DiskAt(computer, 3);

    EXPECT_EQ(FindDiskByPosition(computer, 2), b);
    EXPECT_EQ(FindDiskByPosition(computer, 2, [](const Disk& d) { return d.GetPosition() != 2; }), nullptr);
    EXPECT_EQ(FindDiskByPosition(computer, 4), nullptr);
    bool duplicate = false;
    EXPECT_EQ(FindDiskBySignature(computer, 0x3344, nullptr, &duplicate), a);
    EXPECT_TRUE(duplicate);
    EXPECT_EQ(FindDiskBySignature(computer, 0x3344, [a](const Disk& d) { return &d != a; }, &duplicate), b);
    EXPECT_FALSE(duplicate);
    EXPECT_EQ(FindDiskBySignature(computer, 0x99, nullptr, &duplicate), c);
    EXPECT_EQ(GetDiskNumber(c), c->GetNumber());
    EXPECT_EQ(GetDiskNumber(nullptr), 0);
    EXPECT_EQ(GetDiskComputerNumber(c), computer->number);

    // Numbers of scheme 0: primaries by slot, logicals from 5.
    struct NumberRow {
        uint32_t number;
        uint64_t start;
    } numbers[] = {{1, 63}, {2, 600}, {5, 1163}, {6, 1563}};
    for (const NumberRow& r : numbers) {
        Holder* h = FindHolderByNumber(a, r.number, 0);
        ASSERT_NE(h, nullptr) << r.number;
        EXPECT_EQ(h->start, r.start);
    }
    EXPECT_EQ(FindHolderByNumber(a, 0, 0), nullptr);
    EXPECT_EQ(FindHolderByNumber(a, 7, 0), nullptr);

    PartitionHolder* logical = At(a, 1163);
    ASSERT_NE(logical, nullptr);
    EXPECT_EQ(FindHolderByLetter(computer, 'C', 0), At(a, 63));  // the FAT primary under the DOS view
    EXPECT_EQ(FindHolderByLetter(computer, 'Q', 0), nullptr);
    EXPECT_EQ(FindHolderInTreesById(logical->GetId()), logical);
    EXPECT_EQ(FindHolderInTrees(logical), logical);
    EXPECT_EQ(FindHolderInTreesById(0), nullptr);
    PrimeSavedTree(*a);
    Holder* saved = FindSavedHolderById(logical->GetId());
    ASSERT_NE(saved, nullptr);
    EXPECT_NE(saved, logical);
    EXPECT_EQ(saved->start, 1163u);
    EXPECT_EQ(FindHolderInTrees(saved), nullptr);
    Holder* inRange = FindHolderInRange(a, 1200, 10);
    ASSERT_NE(inRange, nullptr);
    EXPECT_EQ(inRange->start, 1163u);

    // Free gaps between the partitions, and the saved tree's table sectors.
    const std::vector<uint64_t> gaps = {0, 63, 563, 37, 1000, 163, 1463, 100, 1963, 2133};
    EXPECT_EQ(CollectHolderRanges(a, kRangesFreeGaps, false), gaps);
    EXPECT_EQ(CountHolderRanges(a, kRangesFreeGaps, false), 63u + 37 + 163 + 100 + 2133);
    const std::vector<uint64_t> tables = {0, 63, 1100, 1, 1500, 1};
    EXPECT_EQ(CollectHolderRanges(a, kRangesTableSectors, false), tables);

    // Free regions: copies of the free-space holders; taken one at a time.
    RebuildFreeRegions();
    size_t regions = 0;
    for (Holder* r = a->freeRegions.First(); r; r = RegionList::Next(r)) {
        EXPECT_TRUE(r->IsFreeSpace());
        ++regions;
    }
    EXPECT_GT(regions, 0u);
    Holder* last = a->freeRegions.Last();
    const uint64_t lastStart = last->start;
    Holder* taken = nullptr;
    EXPECT_EQ(TakeFreeRegion(a, lastStart, 1, &taken), taken);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->start, lastStart);
    delete taken;
    EXPECT_EQ(TakeFreeRegion(a, lastStart, 1, &taken), nullptr);
    EXPECT_EQ(taken, nullptr);
    size_t left = 0;
    for (Holder* r = a->freeRegions.First(); r; r = RegionList::Next(r)) ++left;
    EXPECT_EQ(left, regions - 1);
}

TEST_F(EngineTest, DeletionMarksHideTablesAndFreeLetters) {
    EmulatedComputer* computer = Start(ChainSource());
    computer->openFlags |= kOpenKeepLetters;
    PlainDisk* disk = DiskAt(computer, 1);
    PartitionHolder* first = At(disk, 1163);
    PartitionHolder* last = At(disk, 1563);
    ASSERT_TRUE(first && last);
    TableHolder* outer = first->parent;  // the EBR at 1100: the first logical and the link
    TableHolder* inner = last->parent;   // the EBR at 1500: the last logical only
    first->SetLetter('G');
    last->SetLetter('H');
    computer->freeLetters = 0;
    auto linked = [disk](const Holder* h) { return disk->holders.Holds(h); };
    const uint32_t g = 1u << ('G' - 'C'), h = 1u << ('H' - 'C');

    struct Step {
        PartitionHolder* partition;
        bool mark;
        uint32_t firstState, lastState, outerState, innerState;
        uint32_t letters;
    } steps[] = {
        {last, true, kLockNone, kLockDeleted, kLockNone, kLockTableOfDeleted, h},
        {last, true, kLockNone, kLockDeleted, kLockNone, kLockTableOfDeleted, h},  // no second toggle
        {first, true, kLockDeleted, kLockDeleted, kLockTableOfDeleted, kLockTableOfDeleted, g | h},
        {last, false, kLockDeleted, kLockNone, kLockTableOfDeleted, kLockNone, g},  // the outer stays marked
        {first, false, kLockNone, kLockNone, kLockNone, kLockNone, 0},
        {first, true, kLockDeleted, kLockNone, kLockTableOfDeleted, kLockNone, g},  // a link alone: marked too
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE(i);
        MarkDeleted(s.partition, s.mark);
        EXPECT_EQ(first->lockState, s.firstState);
        EXPECT_EQ(last->lockState, s.lastState);
        EXPECT_EQ(outer->lockState, s.outerState);
        EXPECT_EQ(inner->lockState, s.innerState);
        EXPECT_EQ(computer->freeLetters, s.letters);
        // Marked holders leave the visible model; the tree keeps them.
        EXPECT_EQ(linked(first), s.firstState == kLockNone);
        EXPECT_EQ(linked(last), s.lastState == kLockNone);
        EXPECT_EQ(linked(outer), s.outerState == kLockNone);
        EXPECT_EQ(linked(inner), s.innerState == kLockNone);
    }
    MarkDeleted(last, true);
    UnmarkDeletedHolders(computer);
    EXPECT_EQ(first->lockState, kLockNone);
    EXPECT_EQ(last->lockState, kLockNone);
    EXPECT_EQ(outer->lockState, kLockNone);
    EXPECT_EQ(computer->freeLetters, 0u);
    EXPECT_TRUE(linked(first) && linked(last) && linked(outer) && linked(inner));
    EXPECT_TRUE(Writes().empty());  // nothing reaches the disk
}

// A platform volume that needs a restart for a new letter.
class RestartingHandler : public VolHandler {
public:
    uint64_t GetVolumeHandle() const override { return 1; }
    Common::Error VolSetLetter(uint8_t letter, bool& restart) override {
        given = char(letter);
        restart = true;
        return Common::Error();
    }
    char given = 0;
};

TEST_F(EngineTest, LettersAndVolumes) {
    EmulatedComputer* computer = Start(ChainSource());
    PlainDisk* disk = DiskAt(computer, 1);
    PartitionHolder* primary = At(disk, 600);
    PartitionHolder* logical = At(disk, 1163);
    const uint32_t all = (1u << 24) - 1;

    // Attaching: the computer makes the handler; creating the volume takes the letter.
    computer->freeLetters = all;
    AttachVolumeWithLetter(primary, true, nullptr, 'H');
    ASSERT_NE(primary->GetVolume(), nullptr);
    EXPECT_EQ(primary->GetLetter(), 'H');
    EXPECT_EQ(computer->freeLetters, all & ~(1u << ('H' - 'C')));
    EXPECT_EQ(primary->GetVolume()->GetSectorCount(), 400u);
    // A partition hidden for a restore gets no volume while volumes are restored.
    computer->openFlags |= kOpenRestoreVolumes;
    ASSERT_TRUE(SetRestoreCode(logical, kRestoreZeroed, false).IsEmpty());
    AttachVolumeWithLetter(logical, true, nullptr, 'J');
    EXPECT_EQ(logical->GetLetter(), 'J');
    EXPECT_EQ(computer->freeLetters & (1u << ('J' - 'C')), 1u << ('J' - 'C'));

    struct Case {
        uint8_t letter;
        uint8_t want;
    } cases[] = {{'K', 'K'}, {'K', 'K'}, {'a', 0}, {'[', 0}, {'Z', 'Z'}};
    for (const Case& c : cases) {
        EXPECT_TRUE(ChangeLetter(primary, c.letter, true).IsEmpty());
        EXPECT_EQ(primary->GetLetter(), c.want) << c.letter;
    }
    EXPECT_EQ(computer->stateBytes[0], 0);

    auto* restarting = new RestartingHandler();
    primary->AttachVolume(restarting);
    EXPECT_TRUE(ChangeLetter(primary, 'M', false).IsEmpty());
    EXPECT_EQ(restarting->given, 0);
    EXPECT_EQ(computer->stateBytes[0], 0);
    EXPECT_TRUE(ChangeLetter(primary, 'N', true).IsEmpty());
    EXPECT_EQ(restarting->given, 'N');
    EXPECT_EQ(computer->stateBytes[0], 1);
    // Without a handler nothing changes.
    PartitionHolder* bare = At(disk, 63);
    bare->DetachVolume();
    const uint8_t before = bare->GetLetter();
    EXPECT_TRUE(ChangeLetter(bare, 'P', true).IsEmpty());
    EXPECT_EQ(bare->GetLetter(), before);
}

TEST_F(EngineTest, MoveHolderEntryShiftsAndWrites) {
    EmulatedComputer* computer = Start(ChainSource());
    PlainDisk* disk = DiskAt(computer, 1);
    auto& bytes = source_->disks[0]->Bytes();
    auto entryStart = [&bytes](int slot) {
        uint32_t v;
        std::memcpy(&v, bytes.data() + 446 + 16 * slot + 8, 4);
        return v;
    };
    auto entryType = [&bytes](int slot) { return bytes[446 + 16 * slot + 4]; };
    PartitionHolder* second = At(disk, 600);
    ASSERT_TRUE(MoveHolderEntry(second, 3, true).IsEmpty());
    EXPECT_EQ(second->index, 3);
    EXPECT_EQ(entryType(1), 0);
    EXPECT_EQ(entryStart(3), 600u);
    // Into an occupied slot: the entry there shifts toward the free one.
    ASSERT_TRUE(MoveHolderEntry(second, 0, true).IsEmpty());
    struct Row {
        int slot;
        uint8_t type;
        uint32_t start;
    } rows[] = {{0, 0x83, 600}, {1, 0x06, 63}, {2, 0x05, 1100}, {3, 0x00, 0}};
    for (const Row& r : rows) {
        EXPECT_EQ(entryType(r.slot), r.type) << r.slot;
        EXPECT_EQ(entryStart(r.slot), r.start) << r.slot;
    }
    EXPECT_EQ(At(disk, 63)->index, 1);
    EXPECT_EQ(second->index, 0);
    const size_t writes = Writes().size();
    EXPECT_TRUE(MoveHolderEntry(second, 0, true).IsEmpty());  // unchanged: nothing written
    EXPECT_EQ(Writes().size(), writes);
    (void)computer;
}

uint64_t g_now = 0;
uint64_t FakeClock() { return g_now; }

TEST_F(EngineTest, ThroughputMeasurement) {
    EmulatedComputer* computer = Start(ChainSource());
    PlainDisk* disk = DiskAt(computer, 1);
    SetMillisecondClock(FakeClock);
    std::vector<uint8_t> buffer(512 * 100);
    auto read = [&](uint64_t sectors) { ASSERT_TRUE(disk->Io(Fdisk::kIoRead, 0, buffer.data(), sectors).IsEmpty()); };
    EXPECT_EQ(disk->Throughput(), 1000u);
    EXPECT_TRUE(disk->UpdateMeasuring(false));  // not measuring
    g_now = 10000;
    disk->StartMeasuring();
    struct Step {
        uint64_t sectors;  // read before the update
        uint64_t advance;  // milliseconds that pass
        bool final;
        bool counted;
        uint32_t throughput;
    } steps[] = {
        {50, 600, false, false, 1000},     // too few sectors
        {60, 0, false, true, 110 * 512 * 1000 / 600},
        // The window is not restarted by an update: it is counted again, so
        // the totals double and the rate stays.
        {0, 0, false, true, 220 * 512 * 1000 / 1200},
    };
    for (const Step& s : steps) {
        if (s.sectors) read(s.sectors);
        g_now += s.advance;
        EXPECT_EQ(disk->UpdateMeasuring(s.final), s.counted);
        EXPECT_EQ(disk->Throughput(), s.throughput);
    }
    // A new window, too short and final: not counted, and after the end
    // nothing is counted any more.
    disk->StartMeasuring();
    read(100);
    g_now += 549;
    EXPECT_FALSE(disk->UpdateMeasuring(true));
    g_now += 1000;
    EXPECT_TRUE(disk->UpdateMeasuring(false));
    EXPECT_EQ(disk->Throughput(), 220u * 512 * 1000 / 1200);
}

TEST_F(EngineTest, PseudoDiskStaysLastAndHasNoSectors) {
    auto source = std::make_unique<MemorySource>();
    source->Add(4096);
    source_ = source.get();
    EmulatedComputer* computer = CreateEmulatedComputer(std::move(source), kOpenEasyVolDisk);
    ASSERT_NE(computer->pseudoDisk, nullptr);
    EXPECT_EQ(computer->disks.Last(), computer->pseudoDisk);
    EXPECT_TRUE(computer->pseudoDisk->IsEasyVolDisk());
    EXPECT_EQ(computer->pseudoDisk->GetGeometry().cylinder, ~uint64_t(0));
    uint8_t sector[512];
    EXPECT_TRUE(computer->pseudoDisk->Io(kIoProbe, 0, nullptr, 1).IsEmpty());
    EXPECT_EQ(computer->pseudoDisk->Io(Fdisk::kIoRead, 0, sector, 1).GetCode(), uint32_t(kErrEasyVolAccess));
    Disk* pseudo = computer->pseudoDisk;
    source_->Add(4096);
    computer->NoteDisksChanged();
    ProcessChangeNotes(*computer, computer->openFlags);
    size_t disks = 0;
    for (Disk* d = computer->disks.First(); d; d = DiskList::Next(d)) ++disks;
    EXPECT_EQ(disks, 3u);
    EXPECT_EQ(computer->disks.Last(), pseudo);
    EXPECT_EQ(computer->pseudoDisk, pseudo);
}

TEST_F(EngineTest, EnsureUniqueSignature) {
    auto source = std::make_unique<MemorySource>();
    for (int i = 0; i < 3; ++i) {
        auto& b = source->Add(4096)->Bytes();
        PutEntry(b, 0, 0, 0x07, 2048, 1000);
        const uint32_t signature = i == 2 ? 0 : 0xABCD0000u;  // disks 1 and 2 share one; 3 has none
        std::memcpy(b.data() + 440, &signature, 4);
    }
    EmulatedComputer* computer = Start(std::move(source));
    PlainDisk* first = DiskAt(computer, 1);
    PlainDisk* second = DiskAt(computer, 2);
    PlainDisk* third = DiskAt(computer, 3);
    uint32_t signature = 0;
    EXPECT_EQ(EnsureUniqueSignature(second, signature), 1);
    EXPECT_NE(signature, 0xABCD0000u);
    EXPECT_NE(signature, 0u);
    EXPECT_EQ(second->ntSignature, signature);
    uint32_t onDisk;
    std::memcpy(&onDisk, source_->disks[1]->Bytes().data() + 440, 4);
    EXPECT_EQ(onDisk, signature);
    EXPECT_EQ(source_->disks[1]->Bytes()[450], 0x07);  // the rest of the sector kept
    // Now unique: nothing is written.
    const size_t writes = Writes().size();
    EXPECT_EQ(EnsureUniqueSignature(first, signature), 1);
    EXPECT_EQ(signature, 0xABCD0000u);
    EXPECT_EQ(Writes().size(), writes);
    // Zero always counts as in use.
    EXPECT_EQ(EnsureUniqueSignature(third, signature), 1);
    EXPECT_NE(signature, 0u);
    EXPECT_EQ(Writes().size(), writes + 1);
}

// A platform volume with a number.
class NumberedVolume : public VolHandler {
public:
    explicit NumberedVolume(uint32_t number) : number_(number) {}
    uint32_t GetDeviceNumber() const override { return number_; }

private:
    uint32_t number_;
};

TEST_F(EngineTest, VolumeNoteRereadsTheDiskOfTheVolume) {
    auto source = ChainSource();
    auto& other = source->Add(4096)->Bytes();
    PutEntry(other, 0, 0, 0x07, 2048, 1000);
    EmulatedComputer* computer = Start(std::move(source));
    PlainDisk* disk = DiskAt(computer, 1);
    PlainDisk* second = DiskAt(computer, 2);
    Holder* saved = FindSavedHolderById(At(disk, 600)->GetId());
    ASSERT_NE(saved, nullptr);
    saved->AttachVolume(new NumberedVolume(7));
    // Both disks change on their media; only the volume's disk is noted.
    PutEntry(source_->disks[0]->Bytes(), 0, 1, 0x83, 600, 300);
    PutEntry(source_->disks[1]->Bytes(), 0, 0, 0x07, 2048, 500);
    disk->freeRegions.DeleteAll();
    struct Step {
        uint32_t volume;
        uint64_t firstDiskSize;
        uint64_t secondDiskSize;
    } steps[] = {
        {8, 400, 1000},  // no volume of that number: nothing is read again
        {7, 300, 1000},
    };
    for (const Step& s : steps) {
        computer->NoteVolumeChanged(s.volume);
        ProcessChangeNotes(*computer, 0);
        ASSERT_NE(At(disk, 600), nullptr);
        EXPECT_EQ(At(disk, 600)->length, s.firstDiskSize) << s.volume;
        EXPECT_EQ(At(second, 2048)->length, s.secondDiskSize) << s.volume;
    }
    // The re-read disk's free regions are rebuilt from its free space.
    bool regionBehind = false;
    for (Holder* r = disk->freeRegions.First(); r; r = RegionList::Next(r)) regionBehind |= r->start == 1963;
    EXPECT_TRUE(regionBehind);
}

// A volume holder that counts what it was told to keep.
class KeepingHolder : public PartitionHolder {
public:
    KeepingHolder(Disk* disk, uint32_t id) : PartitionHolder(disk, id * 100, 10, 4, nullptr, id) {}
    void KeepState(bool restore) override { (restore ? restored : saved) += 1; }
    int saved = 0, restored = 0;
};

TEST_F(EngineTest, PseudoDiskListsFollowThePlatform) {
    auto source = std::make_unique<MemorySource>();
    source->Add(4096);
    source_ = source.get();
    EmulatedComputer* computer = CreateEmulatedComputer(std::move(source), kOpenEasyVolDisk);
    DiskEasyVol* pseudo = computer->pseudoDisk;
    ASSERT_NE(pseudo, nullptr);
    auto ids = [](HolderList& list) {
        std::vector<uint32_t> out;
        for (Holder* h = list.First(); h; h = HolderList::Next(h)) out.push_back(h->IsFreeSpace() ? 0 : h->GetId());
        return out;
    };
    for (uint32_t id : {5u, 9u, 3u}) pseudo->platformHolders.Append(new PartitionHolder(pseudo, id * 100, 10, 4, nullptr, id));
    pseudo->platformHolders.Append(new Holder(pseudo, 5000, 100, 0, nullptr));
    pseudo->holders.Append(new PartitionHolder(pseudo, 900, 10, 4, nullptr, 9));
    pseudo->holders.Append(new PartitionHolder(pseudo, 400, 10, 4, nullptr, 4));
    pseudo->holders.Append(new Holder(pseudo, 7000, 100, 0, nullptr));
    Holder* kept = pseudo->holders.First();
    MirrorVolumeHolders(pseudo->holders, pseudo->platformHolders);
    EXPECT_EQ(ids(pseudo->holders), (std::vector<uint32_t>{3, 5, 9, 0}));
    EXPECT_EQ(pseudo->holders.First()->start, 300u);
    EXPECT_EQ(HolderList::Next(HolderList::Next(pseudo->holders.First())), kept);  // kept in place
    EXPECT_EQ(pseudo->holders.Last()->start, 5000u);
    // Into an empty visible list: in id order.
    pseudo->holders.DeleteAll();
    MirrorVolumeHolders(pseudo->holders, pseudo->platformHolders);
    EXPECT_EQ(ids(pseudo->holders), (std::vector<uint32_t>{3, 5, 9, 0}));

    // Accepting copies the visible list to the platform list and tells the holders to keep their state.
    pseudo->holders.DeleteAll();
    auto* keeping = new KeepingHolder(pseudo, 12);
    pseudo->holders.Append(keeping);
    AcceptTableChanges();
    EXPECT_EQ(keeping->saved, 1);
    std::vector<uint32_t> platform;
    for (Holder* h = pseudo->platformHolders.First(); h; h = HolderList::Next(h)) platform.push_back(h->GetId());
    EXPECT_EQ(platform, (std::vector<uint32_t>{12}));
    TellVolumeHolders(computer, true);
    EXPECT_EQ(keeping->restored, 1);
}

// A platform volume whose System Restore setting can be asked, or not.
class RestoreAwareVolume : public VolHandler {
public:
    RestoreAwareVolume(bool answers, uint32_t present) : answers_(answers), present_(present) {}
    bool QueryState(uint32_t& state) override {
        state = present_;
        return answers_;
    }

private:
    bool answers_;
    uint32_t present_;
};

TEST_F(EngineTest, SystemRestoreStates) {
    EmulatedComputer* computer = Start(ChainSource());
    PlainDisk* disk = DiskAt(computer, 1);
    auto* silent = new RestoreAwareVolume(false, 0);
    auto* answering = new RestoreAwareVolume(true, 1);
    auto* storedOff = new RestoreAwareVolume(true, 1);
    At(disk, 63)->AttachVolume(silent);
    At(disk, 600)->AttachVolume(answering);
    At(disk, 1163)->AttachVolume(storedOff);
    ASSERT_TRUE(storedOff->SetState(kSystemRestoreOff));

    uint32_t state = 9;
    EXPECT_FALSE(GetHandlerState(nullptr, state));
    EXPECT_FALSE(GetHandlerState(silent, state));     // to be asked, no answer
    EXPECT_TRUE(GetHandlerState(answering, state));   // to be asked: the platform's answer
    EXPECT_EQ(state, 1u);
    EXPECT_TRUE(GetHandlerState(storedOff, state));   // stored: as it is
    EXPECT_EQ(state, 0u);

    // 3 turns on the handlers still to be asked that can be; the others stay.
    SetComputerHandlerStates(computer, kSystemRestoreAskedOn);
    EXPECT_EQ(silent->systemRestoreState, uint32_t(kSystemRestoreAsk));
    EXPECT_EQ(answering->systemRestoreState, uint32_t(kSystemRestoreOn));
    EXPECT_EQ(storedOff->systemRestoreState, uint32_t(kSystemRestoreOff));
    // A plain state is set on every handler that can take it.
    SetComputerHandlerStates(computer, kSystemRestoreOff);
    EXPECT_EQ(silent->systemRestoreState, uint32_t(kSystemRestoreAsk));
    EXPECT_EQ(answering->systemRestoreState, uint32_t(kSystemRestoreOff));
    SetComputerHandlerStates(computer, kSystemRestoreAsk);
    EXPECT_EQ(answering->systemRestoreState, uint32_t(kSystemRestoreAsk));
}

// A platform volume as the raw-disk library would report it.
struct PlatformVolumeInfo {
    std::vector<VolumeLocation> extents;
    uint32_t kind = 0;
    char letter = 0;
    bool present = true;
};

class PlatformVolume : public VolHandler {
public:
    PlatformVolume(uint32_t number, const PlatformVolumeInfo* info) : number_(number), info_(info) {}
    uint32_t GetDeviceNumber() const override { return number_; }
    Common::Error VolGetFlags(uint32_t& flags) override {
        flags = 0;
        return info_->present ? Common::Error() : Fdisk::Error(1, 4, 0x100083, u"gone");
    }
    Common::Error VolGetLetter(uint8_t& letter) override {
        letter = uint8_t(info_->letter);
        return Common::Error();
    }
    Common::Error VolGetLocations(std::vector<VolumeLocation>& out, uint32_t& kind) override {
        out = info_->extents;
        kind = info_->kind;
        return Common::Error();
    }

private:
    uint32_t number_;
    const PlatformVolumeInfo* info_;
};

// An emulated machine whose platform also reports volumes.
class VolumeComputer : public EmulatedComputer {
public:
    using EmulatedComputer::EmulatedComputer;
    Common::Error SbGetVolumeCnt(uint32_t& count) override {
        count = uint32_t(volumes.size());
        return Common::Error();
    }
    Common::Error SbOpenVolume(uint32_t number, VolHandler*& handler) override {
        handler = nullptr;
        if (number == 0 || number > volumes.size() || !volumes[number - 1].present) return Common::Error();
        handler = new PlatformVolume(number, &volumes[number - 1]);
        return Common::Error();
    }
    std::vector<PlatformVolumeInfo> volumes;
};

VolumeLocation Extent(uint32_t device, uint64_t first, uint64_t count) {
    VolumeLocation l;
    l.deviceNumber = device;
    l.firstSector = first;
    l.sectorCount = count;
    return l;
}

TEST_F(EngineTest, MatchingVolumeRefresh) {
    auto source = ChainSource();
    source_ = source.get();
    auto* computer = new VolumeComputer(std::move(source));
    computer->volumes = {
        {{Extent(1, 63, 500)}, 0, 'C', true},                        // the FAT primary
        {{Extent(1, 1100, 2000)}, 0, 0, true},                       // the extended container: settled, kept by none
        {{Extent(1, 3500, 100)}, 0, 'F', true},                      // no partition there
        {{Extent(1, 600, 100), Extent(1, 1163, 100)}, 1, 'G', true},  // a dynamic volume: not a partition's
    };
    computer->Init(kOpenPlatformVolumes);
    PlainDisk* disk = DiskAt(computer, 1);
    struct Row {
        uint64_t start;
        uint32_t volume;  // the platform volume number its handler reports
        uint8_t letter;
    } rows[] = {{63, 1, 'C'}, {600, 0, kNoLetter}, {1163, 0, kNoLetter}, {1563, 0, kNoLetter}};
    for (const Row& r : rows) {
        PartitionHolder* p = At(disk, r.start);
        ASSERT_NE(p, nullptr);
        ASSERT_NE(p->GetVolume(), nullptr) << r.start;  // every partition has a handler
        EXPECT_EQ(p->GetVolume()->GetDeviceNumber(), r.volume) << r.start;
        if (r.volume) {
            EXPECT_EQ(p->GetLetter(), r.letter);
        }
    }
    EXPECT_TRUE(disk->unmatchedVolume);
    EXPECT_EQ(At(disk, 63)->GetVolume()->GetBaseSector(), 63u);
    EXPECT_EQ(At(disk, 63)->GetVolume()->GetNumber(), uint32_t(disk->GetNumber()));

    // Found again by number: a new letter is taken over; nothing else changes.
    computer->volumes[0].letter = 'D';
    computer->volumes.resize(1);
    VolHandler* before = At(disk, 63)->GetVolume();
    EXPECT_TRUE(computer->RefreshVolumes());
    EXPECT_EQ(At(disk, 63)->GetVolume(), before);
    EXPECT_EQ(At(disk, 63)->GetLetter(), 'D');
    EXPECT_FALSE(disk->unmatchedVolume);
    EXPECT_FALSE(computer->RefreshVolumes());
    // The platform's volume lost: detached, and a fresh handler takes its place.
    computer->volumes[0].present = false;
    EXPECT_TRUE(computer->RefreshVolumes());
    ASSERT_NE(At(disk, 63)->GetVolume(), nullptr);
    EXPECT_EQ(At(disk, 63)->GetVolume()->GetDeviceNumber(), 0u);
}

TEST_F(EngineTest, MatchingRefreshShowsVolumesOfSeveralDisksOnThePseudoDisk) {
    auto source = ChainSource();
    source_ = source.get();
    auto* computer = new VolumeComputer(std::move(source));
    computer->volumes = {
        {{Extent(1, 63, 500)}, 0, 'C', true},                          // a partition's volume
        {{Extent(1, 600, 100), Extent(1, 1163, 100)}, 1, 'G', true},   // a dynamic volume
    };
    computer->Init(kOpenPlatformVolumes | kOpenEasyVolDisk);
    DiskEasyVol* pseudo = computer->pseudoDisk;
    ASSERT_NE(pseudo, nullptr);
    PlainDisk* disk = DiskAt(computer, 1);
    auto dynamicHolder = [](HolderList& list) -> HolderEasyVol* {
        HolderEasyVol* found = nullptr;
        size_t count = 0;
        for (Holder* h = list.First(); h; h = HolderList::Next(h))
            if (auto* easy = dynamic_cast<HolderEasyVol*>(h)) {
                found = easy;
                ++count;
            }
        return count == 1 ? found : nullptr;
    };
    HolderEasyVol* platform = dynamicHolder(pseudo->platformHolders);
    ASSERT_NE(platform, nullptr);
    ASSERT_NE(platform->GetVolume(), nullptr);
    EXPECT_EQ(platform->GetVolume()->GetDeviceNumber(), 2u);
    ASSERT_EQ(platform->GetLocations().size(), 2u);
    EXPECT_EQ(platform->GetLocations()[0].diskNumber, uint32_t(disk->GetNumber()));
    EXPECT_EQ(platform->GetLocations()[0].deviceNumber, 0u);
    EXPECT_EQ(platform->GetVolumeInfoKind(), 8u);
    HolderEasyVol* visible = dynamicHolder(pseudo->holders);
    ASSERT_NE(visible, nullptr);
    EXPECT_EQ(visible->GetId(), platform->GetId());
    EXPECT_EQ(visible->GetVolume(), platform->GetVolume());
    // Seen again: the same holder, with the volume's new handler.
    const uint32_t id = platform->GetId();
    computer->RefreshVolumes();
    platform = dynamicHolder(pseudo->platformHolders);
    ASSERT_NE(platform, nullptr);
    EXPECT_EQ(platform->GetId(), id);
    EXPECT_EQ(platform->stale, 0);
    // Gone from the platform: its holders go too.
    computer->volumes.resize(1);
    computer->RefreshVolumes();
    EXPECT_EQ(dynamicHolder(pseudo->platformHolders), nullptr);
    EXPECT_EQ(dynamicHolder(pseudo->holders), nullptr);
}

TEST_F(EngineTest, PlainVolumeRefreshGivesHandlersAndLetters) {
    EmulatedComputer* computer = Start(ChainSource());
    PlainDisk* disk = DiskAt(computer, 1);
    for (PartitionHolder* p : Partitions(disk)) EXPECT_NE(p->GetVolume(), nullptr) << p->start;  // since the start
    EXPECT_EQ(computer->openFlags & (kOpenKeepLetters | kOpenNoViews), uint32_t(kOpenKeepLetters | kOpenNoViews));

    const uint32_t all = (1u << 24) - 1;
    computer->freeLetters = all;
    At(disk, 63)->SetLetter('E');
    At(disk, 1563)->DetachVolume();
    ASSERT_EQ(At(disk, 1563)->GetViewLetter(7), 'E');
    EXPECT_FALSE(computer->RefreshVolumes());
    struct Row {
        uint64_t start;
        uint8_t letter;
    } rows[] = {
        {63, 'E'},         // its own letter, taken on the platform
        {600, 'D'},        // Linux: the first free letter after the others
        {1163, kNoLetter}, // no letter wanted: none
        {1563, 'C'},       // a new handler: its view-7 letter was taken, the first free one
    };
    for (const Row& r : rows) {
        PartitionHolder* p = At(disk, r.start);
        ASSERT_NE(p->GetVolume(), nullptr) << r.start;
        EXPECT_EQ(p->GetLetter(), r.letter) << r.start;
    }
    const uint32_t taken = (1u << ('C' - 'C')) | (1u << ('D' - 'C')) | (1u << ('E' - 'C'));
    EXPECT_EQ(computer->freeLetters, all & ~taken);
    EXPECT_EQ(computer->savedFreeLetters, computer->freeLetters);
}

// ---- view letters --------------------------------------------------------

// Views 3, 4, 6 and 7: which types each view letters, whether the extended
// chain or the active entry counts first, and where the counter goes on.
TEST_F(EngineTest, ViewLetterTablesOfTheOtherViews) {
    auto source = std::make_unique<MemorySource>();
    auto& a = source->Add(8192)->Bytes();
    PutEntry(a, 0, 0, 0x07, 63, 500);
    PutEntry(a, 0, 1, 0x06, 600, 500);
    PutEntry(a, 0, 2, 0x05, 2000, 4000);
    PutEntry(a, 2000, 0, 0x0B, 63, 500);
    PutEntry(a, 2000, 1, 0x05, 600, 1000);  // EBR at 2600
    PutEntry(a, 2600, 0, 0x07, 63, 500);
    auto& b = source->Add(4096)->Bytes();
    PutEntry(b, 0, 0, 0x0C, 63, 500);
    PutEntry(b, 0, 1, 0x06, 600, 500);
    EmulatedComputer* computer = Start(std::move(source));
    PlainDisk* first = DiskAt(computer, 1);
    PlainDisk* second = DiskAt(computer, 2);
    const char none = char(kNoLetter);
    struct Row {
        PlainDisk* disk;
        uint64_t start;
        char view3, view4, view6, view7;
    } rows[] = {
        {first, 63, none, 'C', 'C', 'C'},     // NTFS: not in view 3
        {first, 600, 'C', none, 'D', 'D'},    // view 4 takes one primary per disk
        {first, 2063, 'E', none, none, 'G'},  // FAT32: views 3 and 7 only
        {first, 2663, none, 'E', 'F', 'H'},
        {second, 63, 'D', none, none, 'E'},   // LBA FAT32: views 3 and 7 only
        {second, 600, 'F', 'D', 'E', 'F'},    // view 3: in the final pass over the primaries
    };
    for (const Row& r : rows) {
        PartitionHolder* p = At(r.disk, r.start);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(char(p->GetViewLetter(3)), r.view3) << r.start;
        EXPECT_EQ(char(p->GetViewLetter(4)), r.view4) << r.start;
        EXPECT_EQ(char(p->GetViewLetter(6)), r.view6) << r.start;
        EXPECT_EQ(char(p->GetViewLetter(7)), r.view7) << r.start;
    }
}

}  // namespace

// A disk's conversion to a dynamic disk: one without a partition table is
// refused as a disk of the wrong type, and nothing is written to it; a
// basic MBR disk becomes dynamic: its partition turns 0x42 and sector 6
// holds a PRIVHEAD.
TEST_F(EngineTest, ConversionToDynamicNeedsABasicMbrDisk) {
    auto source = std::make_unique<MemorySource>();
    source->Add(20480);
    std::shared_ptr<RecordingDisk> mbr = source->Add(20480);
    // One primary partition of type 0x07 at sector 2048, 4096 sectors.
    std::vector<uint8_t>& b = mbr->Bytes();
    b[446 + 4] = 0x07;
    b[446 + 8] = 0x00, b[446 + 9] = 0x08;     // start 2048
    b[446 + 12] = 0x00, b[446 + 13] = 0x10;   // 4096 sectors
    b[510] = 0x55, b[511] = 0xAA;
    MemorySource* memory = source.get();
    EmulatedComputer* computer = Start(std::move(source));
    ASSERT_NE(computer, nullptr);
    const uint8_t group[16] = {1, 2, 3};

    PlainDisk* blank = DiskAt(computer, 1);
    ASSERT_NE(blank, nullptr);
    const size_t before = memory->log.size();
    EXPECT_EQ(blank->ConvertToDynamic(group, 0).GetCode(), uint32_t(Fdisk::kErrLdmDiskType));
    for (size_t i = before; i < memory->log.size(); ++i) EXPECT_NE(memory->log[i].op, uint32_t(Fdisk::kIoWrite));

    PlainDisk* basic = DiskAt(computer, 2);
    ASSERT_NE(basic, nullptr);
    const Common::Error error = basic->ConvertToDynamic(group, 0);
    ASSERT_TRUE(error.IsEmpty()) << std::hex << error.GetCode();
    EXPECT_EQ(b[446 + 4], 0x42);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[6 * 512]), 8), "PRIVHEAD");
}
