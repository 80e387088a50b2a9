// Unit tests of the operation context's engine-wide steps: the disk speed
// measurement of the rescan, the System Restore states put back after a
// replay or commit, the removals after a disk conversion, the archive step,
// the target range and the letter a replaced holder hands over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "da_api/da_api.h"
#include "da_api/state/da_callbacks.h"
#include "da_api/state/da_engine_ops.h"
#include "da_api/operation/da_letters.h"
#include "da_api/operation/da_operation.h"
#include "da_api/state/da_records.h"
#include "da_api/state/da_saved_values.h"
#include "da_api/state/da_state.h"
#include "da_api/seams/inspection_seam.h"
#include "da_api/state/volume_fs_object.h"
#include "engine/archive.h"
#include "engine/change_notes.h"
#include "engine/easy_vol.h"
#include "engine/vol_handler.h"
#include "fdisk/fdisk_error.h"
#include "../memory_model.h"
#include "../memory_source.h"

namespace {

using namespace DaApi;
using DaApiTesting::MemorySource;
using DaApiTesting::PutEntry;

uint64_t ContextAddress(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

// ---- callbacks the tests watch ------------------------------------------------

std::vector<uint32_t>& Steps() {
    static std::vector<uint32_t> steps;
    return steps;
}
uint64_t RecordStep(uint32_t code) {
    Steps().push_back(code);
    return 0;
}
std::vector<uint32_t>& Reports() {
    static std::vector<uint32_t> reports;
    return reports;
}
void RecordReport(uint32_t errorWord, uint32_t, uint32_t operationCode, const Common::Error&, uint8_t) {
    Reports().push_back(errorWord * 1000 + operationCode);
}

void WatchCallbacks() {
    Steps().clear();
    Reports().clear();
    DaApiCallbacks callbacks;
    callbacks.step = RecordStep;
    callbacks.error = RecordReport;
    DaApiSetCallbacks(callbacks);
}

// ---- the disk speed measurement ------------------------------------------------

// A memory disk that keeps its multi-sector reads and tells the speed
// measurement's apart: the measurement reads the clock before and after
// each of its reads, the file-system detection of the rescan reads the
// partitions without looking at it.
class CountingDisk : public Fdisk::MemoryDisk {
public:
    using Fdisk::MemoryDisk::MemoryDisk;
    struct Read {
        uint64_t sector;
        uint64_t count;
        bool clockBefore;
        bool clockAfter;
    };
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        if (operation == Fdisk::kIoRead && count > 1) reads.push_back({sector, count, clockRead_, false});
        return Fdisk::MemoryDisk::Io(operation, sector, buffer, count);
    }
    void ClockRead() {
        clockRead_ = true;
        for (auto it = reads.rbegin(); it != reads.rend() && !it->clockAfter; ++it) it->clockAfter = true;
    }
    void Forget() {
        reads.clear();
        clockRead_ = false;
    }
    std::vector<Read> Reads(bool measured) const {
        std::vector<Read> out;
        for (const Read& read : reads)
            if ((read.clockBefore && read.clockAfter) == measured) out.push_back(read);
        return out;
    }
    std::vector<Read> reads;

private:
    bool clockRead_ = false;
};

// A clock that moves 200 ms each time it is read; only the measurement
// reads it.
uint64_t g_now = 0;
CountingDisk* g_timedDisk = nullptr;
uint64_t SteppingClock() {
    if (g_timedDisk) g_timedDisk->ClockRead();
    return g_now += 200;
}

class SpeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        DaApiResetProcessState();
        qzv::ResetInspectionSeam();
    }
    void TearDown() override {
        g_timedDisk = nullptr;
        DaApiClose();
        DaApiResetProcessState();
        qzv::ResetInspectionSeam();
    }
};

TEST_F(SpeedTest, RescanMeasuresEachDiskOnce) {
    struct Case {
        const char* name;
        uint32_t openFlags;
        uint64_t sectors;
        bool partition;
        uint64_t wantSpeed;
        size_t wantReads;
        uint64_t wantChunk;
    };
    // Three reads of the chunk before 550 ms have passed (the clock moves
    // 200 ms a read, the start included): speed = 3 chunks in 600 ms.
    const Case cases[] = {
        {"every disk: 256 KiB less a sector", 0, 40000, true, 3 * 511 * 512 * 1000 / 600, 3, 511},
        {"a disk smaller than the chunk", 0, 300, true, 3 * 300 * 512 * 1000 / 600, 3, 300},
        {"only selected holders: none", 0x800, 40000, true, 1000, 0, 0},
        {"a disk without volumes is not measured", 0, 40000, false, 1000, 0, 0},
    };
    // The partition (when there is one) that the rescan's file-system
    // detection reads: every read outside the measurement lies in it.
    constexpr uint64_t kPartitionStart = 63;
    for (const Case& c : cases) {
        SetUp();
        auto disk = std::make_shared<CountingDisk>(c.sectors);
        disk->SetGeometry(Fdisk::DefaultGeometry(c.sectors, 63, 15));
        const uint64_t partitionEnd = c.partition ? c.sectors - 100 + kPartitionStart : 0;
        if (c.partition) PutEntry(disk->Bytes(), 0, 0, 0x83, kPartitionStart, uint32_t(c.sectors - 100));
        g_now = 0;
        g_timedDisk = disk.get();
        Engine::SetMillisecondClock(SteppingClock);
        // As the tool's engine scope opens it: the swap processor detects
        // on every partition.
        DaApiRegisterResizers();
        DaApiInit(c.openFlags | kDaOpenNoLocalComputer, 0);
        disk->Forget();
        DaApiCommand64(85, ContextAddress(new MemorySource(std::vector<std::shared_ptr<CountingDisk>>{disk})));
        ASSERT_EQ(DaApiQuery(163), 0u) << c.name;
        DaApiCommand64(61, 1);
        ASSERT_EQ(DaApiQuery(163), 0u) << c.name;
        EXPECT_EQ(DaApiQuery(256), c.wantSpeed) << c.name;
        const std::vector<CountingDisk::Read> measured = disk->Reads(true);
        ASSERT_EQ(measured.size(), c.wantReads) << c.name;
        for (const auto& read : measured) {
            EXPECT_EQ(read.count, c.wantChunk) << c.name;
            EXPECT_LE(read.sector + read.count, c.sectors) << c.name;
        }
        for (const auto& read : disk->Reads(false)) {
            EXPECT_GE(read.sector, kPartitionStart) << c.name;
            EXPECT_LE(read.sector + read.count, partitionEnd) << c.name;
        }
        // Measured once: the next rescan leaves the value and does not
        // start a measurement (the clock stays where it was).
        disk->Forget();
        const uint64_t clockBefore = g_now;
        DaApiRefreshState();
        DaApiCommand64(61, 1);
        EXPECT_EQ(DaApiQuery(256), c.wantSpeed) << c.name << ": after a refresh";
        EXPECT_TRUE(disk->Reads(true).empty()) << c.name << ": after a refresh";
        EXPECT_EQ(g_now, clockBefore) << c.name << ": after a refresh";
        for (const auto& read : disk->Reads(false)) {
            EXPECT_GE(read.sector, kPartitionStart) << c.name << ": after a refresh";
            EXPECT_LE(read.sector + read.count, partitionEnd) << c.name << ": after a refresh";
        }
        TearDown();
    }
}

// ---- steps on the memory model --------------------------------------------------

// A volume that answers its System Restore state and whether it is the
// system volume, and keeps what it was told.
class StateVolume : public Engine::VolHandler {
public:
    StateVolume(bool system, uint32_t state, std::vector<std::string>* log, std::string name)
        : system_(system), log_(log), name_(std::move(name)) {
        systemRestoreState = state;
    }
    bool VolSetSystemRestore(bool on) override {
        log_->push_back(name_ + (on ? " on" : " off"));
        return true;
    }
    Common::Error VolGetFlags(uint32_t& flags) override {
        flags = system_ ? 2u : 0u;
        return Common::Error();
    }

private:
    bool system_;
    std::vector<std::string>* log_;
    std::string name_;
};

// A file-system object that counts how often it was told to forget.
class CountingFs : public VolumeFsObject {
public:
    Common::Error Open(uint32_t, bool& changed) override {
        changed = false;
        return Common::Error();
    }
    void ForgetVolumeState() override { ++forgotten; }
    void RereadVolumeState() override {}
    int forgotten = 0;
};

// A plain disk with a device number of its own (the change notes name
// disks by it).
class NumberedDisk : public Engine::PlainDisk {
public:
    NumberedDisk(Engine::Computer* owner, uint32_t device) : PlainDisk(owner), device_(device) {}
    uint32_t GetDeviceNumber() const override { return device_; }

private:
    uint32_t device_;
};

class ContextStepsTest : public MemoryModelTest {
protected:
    void SetUp() override {
        MemoryModelTest::SetUp();
        WatchCallbacks();
    }
    void TearDown() override {
        ResetCallbackSlots();
        MemoryModelTest::TearDown();
    }
    NumberedDisk* AddNumberedDisk(uint32_t device) {
        auto* disk = new NumberedDisk(local_, device);
        local_->disks.Append(disk);
        tables_.push_back(std::make_unique<TableHolder>(disk, 0, 0, nullptr));
        return disk;
    }
};

TEST_F(ContextStepsTest, VolumeModesSystemVolumeFirst) {
    struct Case {
        const char* name;
        bool realDisks;
        uint32_t systemState, otherState, thirdState;
        std::vector<std::string> wantCalls;   // real disks: the handlers told, in order
        std::vector<uint64_t> wantRecords;    // otherwise: the records' states, in order
    };
    const Case cases[] = {
        {"real disks: the system volume first", true, 1, 0, 1, {"system on", "other off", "third on"}, {}},
        {"states still to be asked are left", true, 2, 1, 3, {"other on"}, {}},
        {"emulated: records of code 104", false, 0, 1, 2, {}, {0, 1}},
    };
    for (const Case& c : cases) {
        ClearOperationRecords();
        Steps().clear();
        std::vector<std::string> calls;
        PlainDisk* disk = AddDisk(0x1234);
        // The system volume is the last on the disk: the order is the pass's.
        PartitionHolder* other = AddPartition(disk, 0, 63, 0x07, 0, {});
        PartitionHolder* third = AddPartition(disk, 1, 2000, 0x07, 0, {});
        PartitionHolder* system = AddPartition(disk, 2, 4000, 0x07, 0, {});
        other->AttachVolume(new StateVolume(false, c.otherState, &calls, "other"));
        third->AttachVolume(new StateVolume(false, c.thirdState, &calls, "third"));
        system->AttachVolume(new StateVolume(true, c.systemState, &calls, "system"));
        DaApiSetVolumeModes(c.realDisks);
        EXPECT_EQ(calls, c.wantCalls) << c.name;
        EXPECT_EQ(Steps(), std::vector<uint32_t>(c.wantCalls.size(), 104u)) << c.name;
        std::vector<uint64_t> records;
        for (OperationRecord* r = FirstOperationRecord(); r; r = NextOperationRecord(r)) {
            EXPECT_EQ(r->code, 104u) << c.name;
            ASSERT_NE(r->before, nullptr) << c.name;
            records.push_back(r->parameter);
        }
        EXPECT_EQ(records, c.wantRecords) << c.name;
        local_->disks.Unlink(disk);
        while (Engine::Holder* h = disk->holders.Last()) {
            disk->holders.Unlink(h);
            delete h;
        }
        delete disk;
    }
    ClearOperationRecords();
}

TEST_F(ContextStepsTest, RemovalsTakeRemovedDisksOut) {
    PlainDisk* kept = AddDisk(0x1111);
    PartitionHolder* keptPartition = AddPartition(kept, 0, 63, 0x07, 7, {1, 2, 3, 4});
    PlainDisk* gone = AddDisk(0x2222);
    PartitionHolder* gonePartition = AddPartition(gone, 0, 63, 0x07, 7, {5, 6, 7, 8});
    const int32_t goneNumber = gone->GetNumber();
    DaOperationContext& context = Context();
    context.SetPartition(gonePartition);
    ASSERT_EQ(context.currentDisk, goneNumber);
    context.prepared.copySource = gonePartition;
    context.prepared.secondHolder = keptPartition;
    Module().diskData[goneNumber] = 5;
    Module().diskData[kept->GetNumber()] = 6;
    gone->state |= Engine::kDiskRemoved;

    DaApiCommitRemovals();

    bool goneListed = false, keptListed = false;
    for (Engine::Disk* d = local_->disks.First(); d; d = Engine::DiskList::Next(d)) {
        goneListed = goneListed || d->GetNumber() == goneNumber;
        keptListed = keptListed || d == kept;
    }
    EXPECT_FALSE(goneListed);
    EXPECT_TRUE(keptListed);
    EXPECT_EQ(context.currentDisk, 0);
    EXPECT_EQ(context.currentPartition, nullptr);
    EXPECT_EQ(context.prepared.copySource, nullptr);
    EXPECT_EQ(context.prepared.secondHolder, keptPartition);
    EXPECT_EQ(Module().diskData.count(goneNumber), 0u);
    EXPECT_EQ(Module().diskData.count(kept->GetNumber()), 1u);
    // The test's partitions belong to no table tree: the disk only let go
    // of it.
    delete gonePartition;
}

TEST_F(ContextStepsTest, RemovalsForgetFileSystemsUnderChangedRanges) {
    struct Case {
        const char* name;
        uint64_t start, length;  // the note's range; 0, 1: the whole drive
        std::vector<int> wantForgotten;
        bool wantModelBit;
    };
    const Case cases[] = {
        {"a range over the second partition", 2100, 10, {0, 1, 0}, true},
        {"the whole drive", 0, 1, {1, 1, 1}, true},
        {"a range between partitions", 1100, 100, {0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        NumberedDisk* disk = AddNumberedDisk(7);
        std::vector<std::shared_ptr<CountingFs>> objects;
        for (int i = 0; i < 3; ++i) {
            PartitionHolder* p = AddPartition(disk, uint8_t(i), 63 + 2000 * i, 0x07, 7, {1});
            objects.push_back(std::make_shared<CountingFs>());
            get_virt_fs(p)->fsState = objects.back();
        }
        local_->NoteDiskRangeChanged(7, c.start, c.length);
        const uint32_t result = DaApiCommitRemovals();
        std::vector<int> forgotten;
        for (const auto& o : objects) forgotten.push_back(o->forgotten);
        EXPECT_EQ(forgotten, c.wantForgotten) << c.name;
        EXPECT_EQ((result & 2) != 0, c.wantModelBit) << c.name;
        EXPECT_TRUE(local_->changeNotes.Empty()) << c.name;
        local_->disks.Unlink(disk);
        while (Engine::Holder* h = disk->holders.Last()) {
            disk->holders.Unlink(h);
            delete h;
        }
        delete disk;
    }
}

TEST_F(ContextStepsTest, RemovalsDropEasyVolumesWithoutVolume) {
    auto* easy = new Engine::DiskEasyVol(local_);
    local_->disks.Append(easy);
    local_->pseudoDisk = easy;
    std::vector<std::string> calls;
    auto* shown = new Engine::HolderEasyVol(easy, {}, 100, nullptr, 301);
    shown->AttachVolume(new StateVolume(false, 2, &calls, "shown"));
    auto* vanished = new Engine::HolderEasyVol(easy, {}, 100, nullptr, 303);
    vanished->userData = new VirtFs(std::make_shared<CountingFs>());
    easy->holders.Append(shown);
    easy->holders.Append(vanished);
    Context().currentPartition = vanished;

    DaApiCommitRemovals();

    std::vector<uint32_t> left;
    for (Engine::Holder* h = easy->holders.First(); h; h = Engine::HolderList::Next(h)) left.push_back(h->GetId());
    EXPECT_EQ(left, std::vector<uint32_t>{301});
    EXPECT_EQ(Context().currentPartition, nullptr);
}

TEST_F(ContextStepsTest, TargetRangeAndReplacedLetter) {
    constexpr uint32_t kAll = (1u << 24) - 1;
    PlainDisk* target = AddDisk(0x1234);
    auto* easy = new Engine::DiskEasyVol(local_);
    local_->disks.Append(easy);
    local_->pseudoDisk = easy;
    auto* volume = new Engine::HolderEasyVol(easy, {}, 5000, nullptr, 301);
    easy->holders.Append(volume);
    volume->SetLetterThrough('E');
    local_->openFlags = Engine::kOpenKeepLetters;
    local_->freeLetters = kAll & ~(1u << ('E' - 'C'));

    PreparedOperation& op = Context().prepared;
    op.newStart = 4096;
    op.newLength = 8192;
    // A plain target disk: the place goes to the layout record, or to a
    // file-system object.
    op.targetDisk = target->GetNumber();
    EXPECT_EQ(PreparedTargetHolder(), nullptr);
    SetTargetRange(nullptr, nullptr);
    EXPECT_EQ(op.rangeDisk, target->GetNumber());
    EXPECT_EQ(op.rangeStart, 4096u);
    EXPECT_EQ(op.rangeLength, 8192u);
    CountingFs object;
    SetTargetRange(easy, &object);
    EXPECT_EQ(object.TargetDisk(), easy);
    EXPECT_EQ(object.TargetStart(), 4096u);
    EXPECT_EQ(object.TargetLength(), 8192u);

    // On an easy-volume disk the volume at the place is the target holder:
    // its disk wins, and its letter is handed over once.
    op.targetDisk = easy->GetNumber();
    op.easyPlace = volume;
    EXPECT_EQ(PreparedTargetHolder(), volume);
    SetTargetRange(target, &object);
    EXPECT_EQ(object.TargetDisk(), easy);
    Context().preparedFs = new VirtFs();
    op.kind = kOpCreate;
    op.driveLetter = 'E';
    op.letterGiven = 1;
    op.typeByte = 0x07;
    RefreshPreparedLetter(easy);
    EXPECT_EQ(op.targetHolder, volume);
    EXPECT_EQ(op.reservation.letter, 'E');
    EXPECT_EQ(local_->freeLetters, kAll & ~(1u << ('E' - 'C')));
    // Placed again: nothing is handed over twice.
    RefreshPreparedLetter(easy);
    EXPECT_EQ(op.reservation.letter, 'E');
    EXPECT_EQ(local_->freeLetters, kAll & ~(1u << ('E' - 'C')));
    // Given up: the volume holds its letter again, nothing else is taken.
    ReleasePreparedLetter();
    EXPECT_EQ(op.targetHolder, nullptr);
    EXPECT_EQ(local_->freeLetters, kAll & ~(1u << ('E' - 'C')));
    // The toggle itself: twice gives the letter back.
    ReserveHolderLetter(volume);
    EXPECT_EQ(local_->freeLetters, kAll);
    ReserveHolderLetter(volume);
    EXPECT_EQ(local_->freeLetters, kAll & ~(1u << ('E' - 'C')));
    delete Context().preparedFs;
    Context().preparedFs = nullptr;
}

TEST_F(ContextStepsTest, BaseSectorOfThePlace) {
    struct Case {
        const char* name;
        bool easyTarget;          // the place is a volume of the easy-volume disk
        size_t locations;         // that volume's locations
        bool primary;
        uint64_t newStart, offset;
        uint32_t want;
    };
    const Case cases[] = {
        {"a primary without a target holder", false, 0, true, 16065, 0, 0},
        {"a logical one: new_start less the table offset", false, 0, false, 16128, 63, 16065},
        {"a volume of one location", true, 1, true, 5000, 0, 5000 - 2048},
        {"a volume of two locations: one track", true, 2, true, 5000, 0, 5000 - 63},
    };
    PlainDisk* plain = AddDisk(0x1234);
    auto* easy = new Engine::DiskEasyVol(local_);
    local_->disks.Append(easy);
    for (const Case& c : cases) {
        std::vector<Engine::VolumeLocation> extents(c.locations);
        for (size_t i = 0; i < extents.size(); ++i) {
            extents[i].diskNumber = uint32_t(plain->GetNumber());
            extents[i].firstSector = 2048 + 100000 * i;
            extents[i].sectorCount = 1000;
        }
        auto* volume = new Engine::HolderEasyVol(easy, {}, 5000, nullptr, 301);
        volume->SetLocations(extents);
        PreparedOperation& op = Context().prepared;
        op = PreparedOperation();
        op.targetDisk = c.easyTarget ? easy->GetNumber() : plain->GetNumber();
        op.easyPlace = volume;
        op.primary = c.primary ? 1 : 0;
        op.newStart = c.newStart;
        op.offset = c.offset;
        EXPECT_EQ(BaseSectorOfPlace(), c.want) << c.name;
        op.easyPlace = nullptr;
        delete volume;
    }
}

// ---- volumes of the easy-volume disk as places --------------------------------

class EasyPlaceTest : public ContextStepsTest {
protected:
    static constexpr uint32_t kAll = (1u << 24) - 1;
    void SetUp() override {
        ContextStepsTest::SetUp();
        plain_ = AddDisk(0x1234);
        local_->online = 1;
        easy_ = new Engine::DiskEasyVol(local_);
        local_->disks.Append(easy_);
        local_->pseudoDisk = easy_;
        // A volume of 5000 sectors at sector 2048 of the plain disk, 'E:'.
        Engine::VolumeLocation location;
        location.diskNumber = uint32_t(plain_->GetNumber());
        location.firstSector = 2048;
        location.sectorCount = 5000;
        volume_ = new Engine::HolderEasyVol(easy_, {location}, 5000, nullptr, 301);
        easy_->holders.Append(volume_);
        volume_->SetLetterThrough('E');
        auto* block = new VirtFs(std::make_shared<RangeFsObject>(easy_, 0, 5000));
        Common::DropError(block->OpenFileSystem(kFsOpenReadOnly, nullptr));  // nothing to read: kind 0
        // As the rescan fills it: a letter on a volume whose type byte gets
        // none by itself is a given one.
        block->driveLetter = 'E';
        block->letterGiven = 1;
        volume_->userData = block;
        local_->openFlags = Engine::kOpenKeepLetters;
        local_->freeLetters = kAll & ~(1u << ('E' - 'C'));
    }
    void TearDown() override {
        ClosePrepared();
        ContextStepsTest::TearDown();
    }
    // The mode of the context: 0 recording, 1 read-only, 2 direct.
    void Mode(int mode) {
        DaOperationContext& context = Context();
        context.readOnly = mode == 1 ? 1 : 0;
        context.direct = mode == 2 ? 1 : 0;
        context.recordOperations = mode == 0 ? 1 : 0;
        context.error = kDaOk;
    }
    size_t HoldersOf(Engine::Disk* disk) const {
        size_t n = 0;
        for (Engine::Holder* h = disk->holders.First(); h; h = Engine::HolderList::Next(h)) ++n;
        return n;
    }
    PlainDisk* plain_ = nullptr;
    Engine::DiskEasyVol* easy_ = nullptr;
    Engine::HolderEasyVol* volume_ = nullptr;
};

// A change of a volume of the easy-volume disk keeps the volume where it is
// (its own disk has no sectors, the disks of its volume do): End places it
// at its own range and creates nothing; closed, the volume takes the letter
// reserved for it, and outside read-only mode the change is recorded.
TEST_F(EasyPlaceTest, AChangedVolumeKeepsItsPlace) {
    struct Case {
        const char* name;
        int mode;
        uint32_t fsKind;      // asked for after Begin
        uint32_t word;        // after End
        size_t records;       // after closing
    };
    const Case cases[] = {
        {"recorded", 0, 0, kDaOk, 1},
        {"read-only", 1, 0, kDaOk, 0},
        {"direct: nothing to move", 2, 0, kDaOk, 0},
        {"another kind: the layout fails", 0, 12, kDaLayoutFailed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Mode(c.mode);
        Context().SetPartition(volume_);
        const size_t recordsBefore = OperationRecordCount();
        ASSERT_EQ(Begin(kOpChange), kOpChange);
        ASSERT_EQ(Context().error, kDaOk);
        Context().parameters.fs = c.fsKind;
        End();
        EXPECT_EQ(Context().error, c.word);
        const PreparedOperation& op = Context().prepared;
        if (c.word == kDaOk) {
            EXPECT_TRUE(IsKeptHolder());
            EXPECT_EQ(op.placed, 1);
            EXPECT_EQ(op.resultStart, 0u);
            EXPECT_EQ(op.resultLength, 5000u);
            EXPECT_EQ(op.placeFromKept, 1);
            EXPECT_EQ(PreparedTargetHolder(), volume_);
        }
        EXPECT_EQ(HoldersOf(easy_), 1u);
        EXPECT_EQ(HoldersOf(plain_), 0u);
        Context().error = kDaOk;
        ClosePrepared();
        EXPECT_EQ(Context().error, kDaOk);
        ASSERT_EQ(OperationRecordCount() - recordsBefore, c.records);
        if (c.records) {
            OperationRecord* last = FirstOperationRecord();
            while (NextOperationRecord(last)) last = NextOperationRecord(last);
            EXPECT_EQ(last->code, kOpChange);
        }
        EXPECT_EQ(volume_->GetLetter(), 'E');
        EXPECT_EQ(local_->freeLetters, kAll & ~(1u << ('E' - 'C')));
        EXPECT_EQ(get_virt_fs(volume_)->driveLetter, 'E');
    }
}

// A copy onto a volume of the easy-volume disk (command 113 names it):
// the volume is reused as the place, takes the copy's block and the letter
// asked for; nothing is created on either disk.
TEST_F(EasyPlaceTest, ACopyReusesTheVolumeItIsPlacedOn) {
    PartitionHolder* source = AddPartition(plain_, 0, 10000, 0x83, 0, {});
    Mode(0);
    Context().SetPartition(source);
    const size_t recordsBefore = OperationRecordCount();
    ASSERT_EQ(Begin(kOpCopy), kOpCopy);
    SetSource(volume_);
    ASSERT_EQ(Context().error, kDaOk);
    EXPECT_EQ(Context().prepared.reusedHolder, volume_);
    EXPECT_EQ(Context().prepared.targetDisk, easy_->GetNumber());
    // Asked for explicitly, as command 108 does.
    Context().prepared.driveLetter = 'E';
    Context().prepared.letterGiven = 1;
    End();
    ASSERT_EQ(Context().error, kDaOk);
    EXPECT_EQ(Context().prepared.resultStart, 0u);
    EXPECT_EQ(Context().prepared.resultLength, 5000u);
    EXPECT_EQ(Context().preparedHolder, volume_);
    EXPECT_EQ(Context().prepared.reuseFlag, 1);
    EXPECT_EQ(Context().currentPartition, volume_);
    const VirtFs* prepared = Context().preparedFs;
    ASSERT_NE(prepared, nullptr);
    const std::shared_ptr<VolumeFsObject> sourceObject = get_virt_fs(source)->fsState;
    ClosePrepared();
    EXPECT_EQ(Context().error, kDaOk);
    ASSERT_EQ(OperationRecordCount() - recordsBefore, 1u);
    // The volume's block is the copy's: the source's file-system object.
    const VirtFs* taken = get_virt_fs(volume_);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->fsState, sourceObject);
    EXPECT_EQ(volume_->GetLetter(), 'E');
    EXPECT_EQ(local_->freeLetters, kAll & ~(1u << ('E' - 'C')));
    EXPECT_EQ(HoldersOf(easy_), 1u);
    EXPECT_EQ(HoldersOf(plain_), 1u);
}

// The other modes of a copy onto such a volume, and a volume whose disks
// are not all there.
TEST_F(EasyPlaceTest, ACopyOntoAVolumeInTheOtherModes) {
    struct Case {
        const char* name;
        int mode;
        bool volumeDiskMissing;
        uint32_t afterSource, afterClose;   // error words
        uint32_t lastErrorCode;             // after closing
        bool reused;                        // the volume became the prepared holder
    };
    const Case cases[] = {
        {"read-only: placed, nothing reused", 1, false, kDaOk, kDaOk, 0, false},
        // The raw copy is refused before it reads or writes: its place lies past
        // the end of this disk, which has no sectors behind it.
        {"direct: the copy's place is past the disk's end", 2, false, kDaOk, kDaOperationFailed, 0x70006, false},
        {"a disk of the volume is missing", 0, true, kDaNotWritable, kDaOk, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.volumeDiskMissing) {
            std::vector<Engine::VolumeLocation> locations = volume_->GetLocations();
            locations[0].diskNumber = 99;
            volume_->SetLocations(locations);
        }
        PartitionHolder* source = AddPartition(plain_, 0, 10000, 0x83, 0, {});
        Mode(c.mode);
        Context().SetPartition(source);
        ASSERT_EQ(Begin(kOpCopy), kOpCopy);
        SetSource(volume_);
        EXPECT_EQ(Context().error, c.afterSource);
        if (Context().error == kDaOk) {
            End();
            EXPECT_EQ(Context().error, kDaOk);
            EXPECT_EQ(Context().preparedHolder == volume_, c.reused);
        }
        Context().error = kDaOk;
        ClosePrepared();
        EXPECT_EQ(Context().error, c.afterClose);
        EXPECT_EQ(Context().lastError.GetCode(), c.lastErrorCode);
        EXPECT_EQ(HoldersOf(easy_), 1u);
        EXPECT_EQ(HoldersOf(plain_), 1u);
        EXPECT_EQ(volume_->GetLetter(), 'E');
        EXPECT_EQ(local_->freeLetters, kAll & ~(1u << ('E' - 'C')));
    }
}

// Without a volume to take as it is, the easy-volume disk has no free space
// to place a new partition in.
TEST_F(EasyPlaceTest, NothingIsCreatedOnTheEasyVolumeDisk) {
    Mode(0);
    Context().SetDisk(easy_);
    ASSERT_EQ(Begin(kOpCreate), kOpCreate);
    Context().parameters.fs = 0;
    End();
    EXPECT_EQ(Context().error, kDaNoRoom);
    EXPECT_EQ(HoldersOf(easy_), 1u);
}

}  // namespace
