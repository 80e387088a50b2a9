// The engine's callback slots, the offline location of volumes and folders,
// matching of platform volumes, the local computer, computer notifications
// and the free-letter baseline.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/bridge/simple_mirror.h"
#include "engine/callbacks.h"
#include "engine/change_notice.h"
#include "engine/computer.h"
#include "engine/engine_error.h"
#include "engine/engine_state.h"
#include "engine/partition_record.h"
#include "engine/vol_handler.h"
#include "engine/volume_location.h"
#include "fdisk/fdisk_error.h"

namespace {

using namespace Engine;

// The model's process-wide state, reset around each test.
class ModelTest : public ::testing::Test {
protected:
    // Resetting before as well as after means a test starts from defaults even if code outside
    // this fixture has touched the shared state.
    void SetUp() override { ResetEngineState(); }
    void TearDown() override { ResetEngineState(); }
};

// ---- callbacks -------------------------------------------------------------

int g_calls = 0;
// The comma operator counts the call first and then yields 7, a value that can't be confused with
// the default answer of 1.
int Answer7(uint32_t, const std::u16string&, uint32_t) { return ++g_calls, 7; }
int Change9() { return 9; }
// Adds the event value instead of 1, so the total shows which event arrived as well as that the
// callback ran.
void Notified(uint32_t, uint8_t event) { g_calls += event; }

// Goes through three stages that must stay in this order: the answers with no client callbacks,
// the answers with three installed, and the defaults again after the restore. Each installed
// callback gives a value that differs from the default of its slot.
TEST_F(ModelTest, CallbackDefaultsAndSaveRestore) {
    const std::vector<std::u16string> none;
    EXPECT_EQ(ReportQuery(1, u"", 0), 1);
    EXPECT_EQ(ReportConfirm(1, 2, 3, 4, Common::Error()), 1);
    EXPECT_EQ(ReportMessage(1, 2, none, Common::Error()), 1);
    EXPECT_EQ(ReportChange(), 0);
    EXPECT_EQ(ReportLookup(), u"");
    ReportNotify(0, 1);     // nothing happens
    ReportProgress(1, 2, 3, 4);   // nothing happens

    g_calls = 0;
    // Taken before the first Set call, so the saved slots are the defaults that RestoreCallbacks
    // puts back below.
    const CallbackSlots saved = SaveCallbacks();
    SetQueryCallback(Answer7);
    SetChangeHook(Change9);
    SetNotifyCallback(Notified);
    EXPECT_EQ(ReportQuery(1, u"", 0), 7);
    EXPECT_EQ(ReportChange(), 9);
    ReportNotify(0, 3);
    // One query through Answer7 adds 1 and the notification with event 3 adds 3, which makes 4;
    // Change9 leaves the counter alone.
    EXPECT_EQ(g_calls, 4);
    RestoreCallbacks(saved);
    EXPECT_EQ(ReportQuery(1, u"", 0), 1);
    EXPECT_EQ(ReportChange(), 0);
    // The notify slot differs from the query slot: its getter answers null when nothing is
    // installed, so a caller has to test it before calling.
    EXPECT_EQ(GetNotifyCallback(), nullptr);
    // The getters answer callable defaults: a client may call what it saved.
    EXPECT_EQ(GetQueryCallback()(1, u"", 0), 1);
}

// ---- offline volume location ----------------------------------------------

class LocalComputer : public PlainComputer {
public:
    bool IsLocal() const override { return true; }
    Common::Error SbGetVolumeByPath(const std::u16string& path, uint32_t& volume) override {
        volume = path == u"C:\\" ? 3 : path == u"E:\\" ? 4 : 0;
        return Common::Error();
    }
    uint32_t volumeKind = 0;
    // Only declared here, because the body creates an ExtentHandler and that class is defined
    // further down.
    Common::Error SbOpenVolume(uint32_t volume, VolHandler*& handler) override;
    std::vector<VolumeLocation> volumeLocations;
};

class ExtentHandler : public VolHandler {
public:
    // Keeps its own copy of the locations and kind, so a later change to the computer's fields
    // shows up in the next handler opened, not in this one.
    ExtentHandler(std::vector<VolumeLocation> locations, uint32_t kind) : locations_(std::move(locations)), kind_(kind) {}
    Common::Error VolGetLocations(std::vector<VolumeLocation>& out, uint32_t& kind) override {
        out = locations_;
        kind = kind_;
        return Common::Error();
    }

private:
    std::vector<VolumeLocation> locations_;
    uint32_t kind_;
};

// Volume 3 gets a new handler on each call and no pointer to it is kept here, so ownership passes
// to the caller. Other numbers give null together with an empty error, so callers must check the
// handler as well as the error.
Common::Error LocalComputer::SbOpenVolume(uint32_t volume, VolHandler*& handler) {
    handler = volume == 3 ? new ExtentHandler(volumeLocations, volumeKind) : nullptr;
    return Common::Error();
}

// A dynamic volume that describes itself by its record.
class VolumeHolder : public PartitionHolder {
public:
    // Each number in membersPerGroup becomes one group with that many default members: {1, 1}
    // gives two groups of one, {2} gives one group of two. The tests vary just the volume type and
    // these counts; the members' contents stay at their defaults.
    VolumeHolder(Disk* disk, uint32_t volumeType, std::vector<size_t> membersPerGroup)
        : PartitionHolder(disk, 0, 0, 4, nullptr, NextScannedObjectId()) {
        record_.record.kindFlags = kRecordDynamicVolume;
        record_.record.volumeType = volumeType;
        for (size_t members : membersPerGroup) record_.groups.push_back(VolumeGroup{std::vector<VolumeGroupMember>(members)});
    }
    bool GetPartitionRecord(PartitionRecordWithGroups& out) const override {
        CopyPartitionRecord(out, record_);
        return true;
    }

private:
    PartitionRecordWithGroups record_;
};

class StubVolume : public InspectedVolume {
public:
    // Hands out the identification even when an error is set, so code under test must go by the
    // returned error and not by what was filled in.
    Common::Error Identify(VolumeIdentification& out) override {
        out = identification;
        return error;
    }
    VolumeIdentification identification;
    Common::Error error;
};

class LocationTest : public ModelTest {
protected:
    // Builds the local computer with four disks. Tests address them by index in disks_: 0 has BIOS
    // number 0x81, 1 and 3 share 0x80, and 2 has none. The base SetUp must run first, since its
    // reset would otherwise undo the registration of the computer.
    void SetUp() override {
        ModelTest::SetUp();
        local_ = new LocalComputer();
        GetComputerList().Append(local_);
        SetPlainComputer(local_);
        const uint8_t bios[] = {0x81, 0x80, 0x00, 0x80};
        for (uint8_t b : bios) {
            auto* disk = new PlainDisk(local_);
            disk->SetBiosByte(b);
            local_->disks.Append(disk);
            disks_.push_back(disk);
        }
    }
    void TearDown() override {
        // Holders outside a table tree are the test's own.
        for (Holder* h : adopted_) {
            // Unlinking comes before the delete so that the disk's list never points at a freed
            // holder. The whole loop runs before the base TearDown because it still needs h->disk
            // to be alive.
            h->disk->holders.Unlink(h);
            delete h;
        }
        ModelTest::TearDown();
    }
    // Links the holder into its disk's list and records it for deletion in TearDown, so the caller
    // must not delete it. The return value lets a test create and adopt in one expression.
    Holder* Adopt(Holder* holder) {
        holder->disk->holders.Append(holder);
        adopted_.push_back(holder);
        return holder;
    }
    // The disk argument is an index into disks_, translated here to the number the engine gave
    // that disk. The device number stays at its default, so such a record can be resolved by disk
    // number alone.
    VolumeLocation On(int disk, uint64_t first, uint64_t count) {
        VolumeLocation l;
        l.diskNumber = uint32_t(disks_[size_t(disk)]->GetNumber());
        l.firstSector = first;
        l.sectorCount = count;
        return l;
    }

    LocalComputer* local_ = nullptr;
    std::vector<PlainDisk*> disks_;
    std::vector<Holder*> adopted_;
};

TEST_F(LocationTest, ChooseLocationCases) {
    // Three record shapes for the several-location rows: type 5 with two groups of one member is
    // accepted as a mirror, type 1 with a single group of two is not, and type 5 with a group of
    // two members is refused as well.
    Holder* mirror = Adopt(new VolumeHolder(disks_[0], 5, {1, 1}));
    Holder* spanned = Adopt(new VolumeHolder(disks_[0], 1, {2}));
    Holder* wideMirror = Adopt(new VolumeHolder(disks_[0], 5, {2, 1}));
    PlainComputer other;  // not the local machine

    // The disk field is an index into disks_, with -1 in rows that expect an error. Among mirror
    // copies the lowest BIOS number wins: with 0x81 listed before 0x80, the second record at
    // sector 20 is chosen. When both are 0x80 the earlier record wins, which gives sector 30.
    struct Case {
        const char* name;
        Computer* computer;
        const Holder* holder;
        std::vector<VolumeLocation> records;
        uint32_t code;
        int disk;
        uint64_t first;
    } cases[] = {
        {"one record", local_, nullptr, {On(0, 2048, 5)}, 0, 0, 2048},
        {"one record, no BIOS number", local_, nullptr, {On(2, 2048, 100)}, kErrLocationNoMachine, -1, 0},
        {"none", local_, mirror, {}, kErrLocationNoRecords, -1, 0},
        {"mirror on 0x81 and 0x80", local_, mirror, {On(0, 10, 5), On(1, 20, 5)}, 0, 1, 20},
        {"mirror, equal BIOS numbers: the first", local_, mirror, {On(3, 30, 5), On(1, 20, 5)}, 0, 3, 30},
        {"mirror without BIOS disks", local_, mirror, {On(2, 10, 5), On(2, 20, 5)}, kErrLocationNoMachine, -1, 0},
        {"spanned", local_, spanned, {On(0, 10, 5), On(1, 20, 5)}, kErrLocationNotMirror, -1, 0},
        {"mirror of two-member plexes", local_, wideMirror, {On(0, 10, 5), On(1, 20, 5)}, kErrLocationNotMirror, -1, 0},
        {"several, no holder", local_, nullptr, {On(0, 10, 5), On(1, 20, 5)}, kErrLocationLdmType, -1, 0},
        {"several, other computer", &other, mirror, {On(0, 10, 5), On(1, 20, 5)}, kErrLocationLdmType, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OfflineVolumeLocation out;
        // A leftover value, so that the failing rows prove the output is cleared on error and not
        // merely left untouched.
        out.firstSector = 99;
        Common::Error error = ChooseLocation(c.computer, c.holder, c.records.data(), c.records.size(), 0, out);
        EXPECT_EQ(error.GetCode(), c.code);
        if (c.code != 0) {
            EXPECT_EQ(out.disk, nullptr);
            EXPECT_EQ(out.firstSector, 0u);
            // Skips the disk comparison below, where a disk of -1 would index far outside disks_.
            continue;
        }
        EXPECT_EQ(out.disk, disks_[size_t(c.disk)]);
        EXPECT_EQ(out.firstSector, c.first);
        // A constant is enough because each successful row chooses a record of 5 sectors.
        EXPECT_EQ(out.sectorCount, 5u);
    }
}

TEST_F(LocationTest, FindLocationDiskByNumberThenDevice) {
    VolumeLocation record;
    record.diskNumber = uint32_t(disks_[1]->GetNumber());
    EXPECT_EQ(FindLocationDisk(local_, record), disks_[1]);
    // With disk number 0 and the device number at its default, the record names no disk and the
    // lookup answers null.
    record.diskNumber = 0;
    EXPECT_EQ(FindLocationDisk(local_, record), nullptr);
    record.diskNumber = uint32_t(disks_[2]->GetNumber());
    EXPECT_EQ(FindLocationDisk(local_, record), nullptr);  // no BIOS number
}

// Covers the two ways to a location. A holder id leads to the partition's own disk and start,
// sector 4096 on disks_[1]; a path goes through the platform volume and its extents, which gives
// sector 63 on disks_[0]. The values differ so that a result shows which way was taken.
TEST_F(LocationTest, FillOfflineDiskInfo) {
    Holder* partition = Adopt(new PartitionHolder(disks_[1], 4096, 800, 4, nullptr, NextScannedObjectId()));
    local_->volumeLocations = {On(0, 63, 1000)};

    StubVolume byHolder;
    byHolder.identification.holderId = partition->GetId();
    StubVolume byPath;
    byPath.identification.volumeKey = u"C:\\";
    StubVolume unknownPath;
    unknownPath.identification.volumeKey = u"Z:\\";
    StubVolume failing;
    failing.error = Fdisk::Error(1, 3, 0x100405, u"no path");
    StubVolume otherMachine;
    // Just the address of key matters: it is a non-null computer key that belongs to no known
    // computer.
    int key = 0;
    otherMachine.identification.computerKey = &key;
    struct Case {
        const char* name;
        StubVolume* volume;
        uint32_t code;
        Disk* disk;
        uint64_t first;
    } cases[] = {
        {"the holder it stands for", &byHolder, 0, disks_[1], 4096},
        {"the platform volume of its path", &byPath, 0, disks_[0], 63},
        {"a path of no volume", &unknownPath, kErrLocationNoRecords, nullptr, 0},
        {"identification fails", &failing, kErrLocationSystemPath, nullptr, 0},
        {"another machine", &otherMachine, kErrLocationNoMachine, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OfflineVolumeLocation out;
        Common::Error error = FillOfflineDiskInfo(*c.volume, out);
        EXPECT_EQ(error.GetCode(), c.code);
        // Rows that fail carry a null disk and sector 0, so the same checks also require an empty
        // location after an error.
        EXPECT_EQ(out.disk, c.disk);
        EXPECT_EQ(out.firstSector, c.first);
    }
}

// ---- the local computer, notifications, letter baseline ------------------

int g_made = 0;
// Counts its calls, which lets the test prove that a second request reuses the first computer.
PlainComputer* MakeLocal() {
    ++g_made;
    return new LocalComputer();
}
int g_changes = 0;
int CountChange() { return ++g_changes; }

// Without a factory the answer is null. With one, the first call creates the computer, makes it
// the current plain computer and puts it in the computer list; the second call returns the same
// pointer, so g_made stays at 1.
TEST_F(ModelTest, EnsurePlainComputerUsesTheFactoryOnce) {
    EXPECT_EQ(EnsurePlainComputer(0), nullptr);  // no platform factory
    g_made = 0;
    SetLocalComputerFactory(MakeLocal);
    PlainComputer* local = EnsurePlainComputer(0);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(GetPlainComputer(), local);
    EXPECT_TRUE(IsLocalComputer(local));
    EXPECT_EQ(GetComputerList().First(), local);
    EXPECT_EQ(EnsurePlainComputer(0), local);
    EXPECT_EQ(g_made, 1);
    PlainComputer plain;
    EXPECT_FALSE(IsLocalComputer(&plain));
    EXPECT_FALSE(IsLocalComputer(nullptr));
    // A null key means the computer passed as second argument, while a key that matches no
    // computer gives null and does not fall back to it.
    EXPECT_EQ(FindComputerOfObject(nullptr, local), local);
    int key = 0;
    EXPECT_EQ(FindComputerOfObject(&key, local), nullptr);
}

// Changes to the disks or volumes as a whole set a flag on the computer, whereas a change to one
// disk, range or volume adds one note to its list. Outside a batch each of them calls the change
// hook once.
TEST_F(ModelTest, NotificationsNoteAndTellTheClient) {
    auto* computer = new PlainComputer();
    GetComputerList().Append(computer);
    SetChangeHook(CountChange);
    g_changes = 0;
    BeginEndBatch(1);  // immediate delivery
    struct Case {
        const char* name;
        // The table's lambdas capture nothing, which is what lets them convert to this plain
        // function pointer.
        Common::Error (*notify)(Computer&);
        uint32_t changeFlags;
        size_t notes;
    } cases[] = {
        {"disks", [](Computer& c) { return c.NotifyDisksChanged(); }, kDisksChanged, 0},
        {"volumes", [](Computer& c) { return c.NotifyVolumesChanged(); }, kVolumesChanged, 0},
        {"range", [](Computer& c) { return c.NotifyDiskRangeChanged(3, 100, 50); }, 0, 1},
        {"disk", [](Computer& c) { return c.NotifyDiskChanged(3); }, 0, 1},
        {"volume", [](Computer& c) { return c.NotifyVolumeChanged(9); }, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Flags and notes pile up on the computer, so both are cleared to make each row show its
        // own effect alone.
        computer->changeFlags = 0;
        computer->changeNotes.DeleteAll();
        const int before = g_changes;
        EXPECT_TRUE(c.notify(*computer).IsEmpty());
        EXPECT_EQ(computer->changeFlags, c.changeFlags);
        size_t notes = 0;
        for (ChangeNote* n = computer->changeNotes.First(); n; n = ChangeNoteList::Next(n)) ++notes;
        EXPECT_EQ(notes, c.notes);
        EXPECT_EQ(g_changes, before + 1);
    }
    // Inside a batch the client hears of it when the batch ends.
    SetBatchMode(true);
    EXPECT_TRUE(computer->NotifyDisksChanged().IsEmpty());
    EXPECT_TRUE(computer->NotifyVolumesChanged().IsEmpty());
    // Read after both notifications, so the single further call counted below comes from ending
    // the batch: two changes are reported as one.
    const int before = g_changes;
    SetBatchMode(false);
    EXPECT_EQ(g_changes, before + 1);
}

// The two masks share no bits, so a baseline restored to the wrong computer would show. Between
// save and restore one mask is emptied and the other widened to 0xFFFF: merging with OR would
// leave b wrong and merging with AND would leave a wrong, so the restore has to replace the value.
TEST_F(ModelTest, FreeLettersBaseline) {
    auto* a = new PlainComputer();
    auto* b = new PlainComputer();
    GetComputerList().Append(a);
    GetComputerList().Append(b);
    a->freeLetters = 0x0F;
    b->freeLetters = 0xF0;
    SaveFreeLetters();
    a->freeLetters = 0;
    b->freeLetters = 0xFFFF;
    RestoreFreeLetters();
    EXPECT_EQ(a->freeLetters, 0x0Fu);
    EXPECT_EQ(b->freeLetters, 0xF0u);
}

// A disk with the platform's drive number.
class DeviceDisk : public PlainDisk {
public:
    DeviceDisk(Computer* owner, uint32_t device) : PlainDisk(owner), device_(device) {}
    uint32_t GetDeviceNumber() const override { return device_; }

private:
    uint32_t device_;
};

// Follows a folder to its volume's locations and a type byte. For a holder the type is its disk's
// scheme, 0xEE here. For a platform volume, kind 2 gives 0x8E and kind 3 gives 0xFD, while kind 0
// takes the scheme of the first location's disk, which is 0 for the device disk.
TEST_F(LocationTest, VolumeLocationsOfAFolder) {
    auto* device = new DeviceDisk(local_, 42);
    device->schemeType = 0;
    local_->disks.Append(device);
    disks_[1]->schemeType = 0xEE;
    Holder* partition = Adopt(new PartitionHolder(disks_[1], 4096, 800, 4, nullptr, NextScannedObjectId()));
    // Carries a drive number but no disk number, so its disk must be found through
    // GetDeviceNumber, which answers 42 for the added disk.
    VolumeLocation byDevice;
    byDevice.deviceNumber = 42;
    byDevice.firstSector = 63;
    byDevice.sectorCount = 10;
    local_->volumeLocations = {byDevice, On(0, 100, 5)};

    StubVolume byHolder;
    byHolder.identification.holderId = partition->GetId();
    StubVolume byPath;
    byPath.identification.volumeKey = u"C:\\";
    StubVolume noVolume;
    noVolume.identification.volumeKey = u"Z:\\";
    StubVolume noHandler;
    noHandler.identification.volumeKey = u"E:\\";
    StubVolume failing;
    failing.error = Fdisk::Error(1, 3, 0x100405, u"no path");
    StubVolume otherMachine;
    int key = 0;
    otherMachine.identification.computerKey = &key;
    struct Case {
        const char* name;
        StubVolume* folder;
        uint32_t kind;
        uint32_t code;
        size_t count;
        uint8_t type;
    } cases[] = {
        {"the holder's locations", &byHolder, 0, 0, 1, 0xEE},
        {"a platform volume: the first disk's scheme", &byPath, 0, 0, 2, 0},
        {"a Linux LVM volume", &byPath, 2, 0, 2, 0x8E},
        {"a Linux software RAID", &byPath, 3, 0, 2, 0xFD},
        {"no volume at the path", &noVolume, 0, kErrLocationVolumeIndex, 0, 0},
        {"a volume that does not open", &noHandler, 0, kErrLocationOpenVolume, 0, 0},
        {"the folder fails", &failing, 0, kErrLocationSystemPath, 0, 0},
        {"another machine", &otherMachine, 0, kErrLocationNoMachine, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must be set before the call, because SbOpenVolume copies the kind into the handler it
        // creates.
        local_->volumeKind = c.kind;
        std::vector<VolumeLocation> locations;
        // A value no row expects, so a type that was never written, on success or on error, makes
        // the check fail.
        uint8_t type = 0x77;
        EXPECT_EQ(GetVolLocationsByDir(c.folder, locations, type).GetCode(), c.code);
        EXPECT_EQ(locations.size(), c.count);
        EXPECT_EQ(type, c.type);
        if (c.folder == &byPath) {
            // A record without disk number takes the disk of its drive number.
            EXPECT_EQ(locations[0].diskNumber, uint32_t(device->GetNumber()));
        }
    }
    std::vector<VolumeLocation> locations;
    uint8_t type = 0;
    EXPECT_EQ(GetVolLocationsByDir(nullptr, locations, type).GetCode(), uint32_t(kErrLocationNoDir));
}

// A platform volume holder with its kind word and GUID.
class InfoHolder : public PartitionHolder {
public:
    // The 16 bytes behind guid are copied, so the caller's array need not outlive the holder; a
    // null pointer makes a holder without a GUID.
    InfoHolder(Disk* disk, uint32_t kindWord, const uint8_t* guid, std::vector<VolumeLocation> extents)
        : PartitionHolder(disk, 0, 0, 4, nullptr, NextScannedObjectId()), kindWord_(kindWord), hasGuid_(guid != nullptr) {
        if (guid) std::memcpy(guid_, guid, 16);
        SetLocations(std::move(extents));
    }
    uint32_t GetVolumeInfoKind() const override { return kindWord_; }
    // Leaves the output untouched when there is no GUID, so the return value must be checked
    // before the bytes are used.
    bool GetVolumeGuid(uint8_t (&out)[16]) const override {
        if (hasGuid_) std::memcpy(out, guid_, 16);
        return hasGuid_;
    }

private:
    uint32_t kindWord_;
    bool hasGuid_;
    uint8_t guid_[16] = {};
};

TEST_F(LocationTest, EasyVolumeMatching) {
    const uint8_t guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t otherGuid[16];
    std::memcpy(otherGuid, guid, 16);
    // Differs from guid in the last byte alone, so a comparison that stopped short of 16 bytes
    // would wrongly match.
    otherGuid[15] = 0;
    // The same three extents appear in two orders, two of them on one disk, so a match cannot
    // depend on the order in which they were reported.
    const std::vector<VolumeLocation> extents = {On(1, 500, 10), On(0, 100, 10), On(1, 200, 10)};
    const std::vector<VolumeLocation> reordered = {On(1, 200, 10), On(1, 500, 10), On(0, 100, 10)};
    // The holder's kind word is not the number callers pass: word 8 matches kind 1 in the rows
    // below, and word 0 matches kind 0.
    InfoHolder spanned(disks_[0], 8, guid, extents);
    InfoHolder plain(disks_[0], 0, nullptr, {On(0, 100, 10)});
    // Covers the same ten sectors as the plain volume's extent, so its row can fail only because
    // free space is never a match.
    Holder freeSpace(disks_[0], 100, 10, 0, nullptr);
    struct Case {
        const char* name;
        const Holder* holder;
        const uint8_t* guid;
        std::vector<VolumeLocation> extents;
        uint32_t kind;
        bool match;
    } cases[] = {
        {"same extents in another order", &spanned, nullptr, reordered, 1, true},
        {"with its GUID", &spanned, guid, reordered, 1, true},
        {"another GUID", &spanned, otherGuid, reordered, 1, false},
        {"another kind", &spanned, nullptr, reordered, 2, false},
        {"one extent fewer", &spanned, nullptr, {On(1, 200, 10), On(1, 500, 10)}, 1, false},
        {"one extent longer", &spanned, nullptr, {On(1, 200, 10), On(1, 500, 11), On(0, 100, 10)}, 1, false},
        {"a GUID asked of a holder without one", &plain, guid, {On(0, 100, 10)}, 0, false},
        {"an ordinary volume", &plain, nullptr, {On(0, 100, 10)}, 0, true},
        {"free space", &freeSpace, nullptr, {On(0, 100, 10)}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EasyVolumeMatches(*c.holder, c.guid, c.extents, c.kind), c.match);
    }
    HolderList list;
    list.Append(&plain);
    list.Append(&spanned);
    EXPECT_EQ(FindVolumeByExtents(list, nullptr, reordered, 1), &spanned);
    // Neither holder fits: spanned has these extents but another kind, and plain has kind 0 but a
    // different set of extents.
    EXPECT_EQ(FindVolumeByExtents(list, nullptr, reordered, 0), nullptr);
    EXPECT_EQ(FindVolumeHolderById(spanned.GetId(), list), &spanned);
    EXPECT_EQ(FindVolumeHolderById(1, list), nullptr);
    // Both holders live on the stack, so the list lets go of them with Clear; DeleteAll would try
    // to free them.
    list.Clear();
}

TEST(SimpleMirror, NullHolderIsAnError) {
    // Starts as true so that the last check proves the flag is reset to false even when the call
    // returns an error.
    bool flag = true;
    Common::Error error = Fdisk::Old::IsSimpleMirror(nullptr, flag);
    EXPECT_EQ(error.GetCode(), uint32_t(kErrLocationLdmType));
    EXPECT_FALSE(flag);
}

}  // namespace
