// Backup selection over an object model built in memory: effective levels,
// which disks and partitions the loops describe and record, the client's
// run and the clean-up after it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "da_api/seams/archive_probes.h"
#include "da_api/commands/backup.h"
#include "da_api/state/da_callbacks.h"
#include "da_api/state/da_records.h"
#include "da_api/state/da_state.h"
#include "da_api/state/virt_fs.h"
#include "engine/archive.h"
#include "engine/easy_vol.h"
#include "engine/holder.h"
#include "engine/locks.h"
#include "engine/vol_handler.h"
#include "fdisk/simple_disk.h"
#include "fdisk/snapshot_volume.h"
#include "../memory_model.h"

namespace DaApi {
namespace {

// A file-system object that reports fixed parameters.
class FixedFsObject : public VolumeFsObject {
public:
    // The parameters are set once here and stay fixed, since Open reports no change and the forget
    // and reread calls do nothing. Tests thus get known start, length and kind values without a
    // real file system.
    FixedFsObject(uint64_t start, uint64_t length, uint32_t kind) {
        parameters_.start = start;
        parameters_.length = length;
        parameters_.fsKind = kind;
    }
    Common::Error Open(uint32_t, bool& changed) override {
        changed = false;
        return Common::Error();
    }
    void ForgetVolumeState() override {}
    void RereadVolumeState() override {}
};

// The easy-volume disk's record as the test reads it back, by offsets.
struct EasyVolRecord {
    // Unpacked copy that owns its positions. restZero is true when the bytes of the record that
    // have no field here are all zero.
    uint32_t clientWord = 0;
    std::vector<uint32_t> positions;
    uint32_t fixedWord = 0;
    bool restZero = true;
};

// Each byte is widened to unsigned before its shift. Without that, a top byte of 0x80 or more
// would be shifted into the sign bit of an int.
uint32_t LittleEndian32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Reads the fields at their byte offsets rather than through the struct, so a change of layout
// makes the test fail.
EasyVolRecord DecodeEasyVolRecord(const uint8_t (&bytes)[96]) {
    EasyVolRecord out;
    out.clientWord = LittleEndian32(bytes + 0);
    const uint32_t count = LittleEndian32(bytes + 4);
    // The list's address is split: its low half is at 8 and its high half at 16, with the fixed
    // word at 12 between them. The halves must be joined before the pointer can be used.
    const uint64_t address = uint64_t(LittleEndian32(bytes + 8)) | uint64_t(LittleEndian32(bytes + 16)) << 32;
    out.fixedWord = LittleEndian32(bytes + 12);
    const auto* list = reinterpret_cast<const uint8_t*>(uintptr_t(address));
    // The positions are copied while the description is being handed over, so the log does not
    // depend on how long the caller keeps the list. A count of 0 reads nothing through the
    // address.
    for (uint32_t i = 0; i < count; ++i) out.positions.push_back(LittleEndian32(list + 4 * i));
    // Bytes 0 to 19 belong to the five words decoded above, so the check for zeros covers 20 to
    // 95.
    for (size_t i = 20; i < sizeof bytes; ++i) out.restZero = out.restZero && bytes[i] == 0;
    return out;
}

// Holds what a client was told and how it ended. It is separate from the client because the backup
// code deletes the client, and tests still need to read the results afterwards. Entries are
// appended, so a log used for a second preparation contains both unless it is cleared.
struct ClientLog {
    std::vector<EasyVolRecord> easyVolDisks;
    std::vector<uint32_t> snapshotPartitions;
    std::vector<bool> snapshotGiven;
    std::vector<uint32_t> disks;
    std::vector<uint32_t> partitions;
    std::vector<Engine::HolderPartitionRecord> records;
    std::vector<std::vector<Engine::VolumeGroup>> groups;
    std::u16string options;
    int runs = 0;
    bool deleted = false;
    uint64_t stepAnswers[3] = {};
};

// Client double that writes each call to its log. The tests create it with new and pass its
// address on; from then on the backup code owns it, and a test must not touch it after a commit.
class FakeClient : public DaBackupClient {
public:
    explicit FakeClient(ClientLog& log) : log_(log) {}
    // The flag in the log is how tests observe the deletion, since the object itself can no longer
    // be asked.
    ~FakeClient() override { log_.deleted = true; }
    void SetOptions(const char16_t* options) override { log_.options = options; }
    bool DescribeDisk(uint32_t diskNumber, Engine::Disk*, const Engine::DiskDescription&, const Engine::SectorRange*,
                      uint32_t, bool) override {
        log_.disks.push_back(diskNumber);
        return false;
    }
    bool DescribeEasyVolDisk(Engine::Disk*, const EasyVolDiskDescription& description) override {
        uint8_t bytes[96];
        // The copy below and the decoder both assume exactly 96 bytes. A description of another
        // size stops the build instead of being read wrongly.
        static_assert(sizeof description == sizeof bytes);
        std::memcpy(bytes, &description, sizeof bytes);
        log_.easyVolDisks.push_back(DecodeEasyVolRecord(bytes));
        return false;
    }
    bool DescribeSnapshotPartition(uint32_t id, std::unique_ptr<Fdisk::SnapshotVolume> snapshot,
                                   const BackupPartitionParameters&, const Engine::PartitionRecordWithGroups&,
                                   bool) override {
        log_.snapshotPartitions.push_back(id);
        // The snapshot itself is not kept, just whether one was given. The parameter owns it, so
        // it is destroyed once the call is over, which the snapshot test counts.
        log_.snapshotGiven.push_back(snapshot != nullptr);
        return false;
    }
    bool DescribePartition(uint32_t id, const BackupPartitionParameters&,
                           const Engine::PartitionRecordWithGroups& record, bool) override {
        log_.partitions.push_back(id);
        log_.records.push_back(record.record);
        log_.groups.push_back(record.groups);
        return false;
    }
    void EnumerateObjects(BackupRecordCallback) override {}
    // Asks for two codes that the caller translates and one that it does not, and keeps the
    // answers. The steps are taken even when runError is set, so a failing run still exercises the
    // callback.
    Common::Error RunBackup(const volatile uint8_t*, BackupStepCallback step, Resizer::ResizerCallback*) override {
        ++log_.runs;
        log_.stepAnswers[0] = step(0);
        log_.stepAnswers[1] = step(1);
        log_.stepAnswers[2] = step(42);
        return runError;
    }
    uint32_t TargetPartitionId() override { return targetId; }
    bool SkipTarget() override { return skipTarget; }

    // The three values below are set by a test between creating the client and handing it over.
    // The target values in particular must be ready before BackupSetClient, because the partitions
    // are described during that call.
    Common::Error runError;
    uint32_t targetId = 0;
    bool skipTarget = false;

private:
    ClientLog& log_;
};

// A snapshot volume that only counts its deletion.
class CountedSnapshot : public Fdisk::SnapshotVolume {
public:
    // The counter belongs to the test and must outlive the snapshot. The other methods give fixed
    // successful answers, because these tests do not read data through a snapshot.
    explicit CountedSnapshot(int* deleted) : deleted_(deleted) {}
    ~CountedSnapshot() override { ++*deleted_; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetLastSector() const override { return 0; }
    Fdisk::ChsAddress GetGeometry() const override { return Fdisk::ChsAddress{63, 15, 0}; }
    Common::Error Io(uint32_t, uint64_t, void*, uint64_t) override { return Common::Error(); }
    Common::Error Prepare(uint32_t) override { return Common::Error(); }
    Common::Error SetBitmap(uint64_t, uint32_t, uint64_t, const uint8_t*) override { return Common::Error(); }
    // Answers with no volume and the all-ones sector number, so that both outputs are set and the
    // caller does not read leftovers.
    Common::Error GetReadInfo(SnapshotVolume*& volume, uint64_t& sector) override {
        volume = nullptr;
        sector = ~0ull;
        return Common::Error();
    }
    Common::Error GetVolumeStat(uint64_t& counter) override {
        counter = 0;
        return Common::Error();
    }
    bool IsDirectKind() const override { return false; }
    bool IsSnapshotKind() const override { return true; }
    uint32_t GetBlockSectors() const override { return 8; }
    int32_t GetUnusedAnswer() const override { return 0; }
    Common::Error AllocateMemory(size_t, void*& address) override {
        address = nullptr;
        return Common::Error();
    }
    Common::Error GetOpenedFileIds(std::vector<uint64_t>& ids) override {
        ids.clear();
        return Common::Error();
    }

private:
    int* deleted_;
};

// A volume handler that can (or cannot) take snapshots.
class SnapshotHandler : public Engine::VolHandler {
public:
    SnapshotHandler(bool can, int* deleted) : Engine::VolHandler(0), can_(can), deleted_(deleted) {}
    bool VolCanSnapshot() override { return can_; }
    // Returns a new object that the caller must take over. Its deletion increments the counter
    // shared with the handler, so a snapshot that was not released shows as a count that is too
    // low.
    Fdisk::SnapshotVolume* VolCreateSnapshot() override { return new CountedSnapshot(deleted_); }

private:
    bool can_;
    int* deleted_;
};

// A free callback has no fixture to write to, hence this global list. SetUp empties it, so that
// the steps of one test do not appear in the next.
std::vector<uint32_t> g_steps;
uint64_t RecordStep(uint32_t code) {
    g_steps.push_back(code);
    // The answer depends on the code, so a test can tell that it travelled back to the client:
    // code 144 gives 1144.
    return 1000 + code;
}

class BackupTest : public MemoryModelTest {
protected:
    void SetUp() override {
        MemoryModelTest::SetUp();
        // Backup state, operation records and callbacks live outside the fixture and would carry
        // over between tests. They are reset before each test as well as after it.
        ResetBackupState();
        ClearOperationRecords();
        g_steps.clear();
    }
    void TearDown() override {
        // The reset comes before the base class takes the object model down, so the stored client
        // is released while disks and holders still exist.
        ResetBackupState();
        ClearOperationRecords();
        DaApiSetCallbacks(DaApiCallbacks());
        MemoryModelTest::TearDown();
    }

    PartitionHolder* AddVolume(PlainDisk* disk, uint8_t slot, uint64_t start, uint8_t type) {
        PartitionHolder* holder = AddPartition(disk, slot, start, type, 0, {});
        // The holder must exist first, because its length goes into the reported parameters. The
        // fake file system lets the backup code get parameters for the volume without reading any
        // sectors.
        holder->userData = new VirtFs(std::make_shared<FixedFsObject>(start, holder->length, 12));
        return holder;
    }

    static uint64_t Address(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

    // The clients write to their logs until the facility deletes them, which
    // may be in TearDown: the logs live as long as the fixture.
    ClientLog logs_[2];
};

TEST_F(BackupTest, EffectiveLevels) {
    PlainDisk* disk = AddDisk(1);
    PartitionHolder* holder = AddVolume(disk, 0, 63, 0x06);
    // An own level up to 2 combines with the disk's level by taking the larger: own 1 on a disk of
    // level 2 gives 2. Own levels 3 and 7 give 0 whatever the disk says, so 3 on a disk of level 2
    // is not selected.
    struct Case {
        uint32_t own, disk, effective;
    } cases[] = {{0, 0, 0}, {1, 0, 1}, {0, 2, 2}, {2, 1, 2}, {1, 2, 2}, {3, 2, 0}, {7, 0, 0}};
    for (const Case& c : cases) {
        BackupSetPartitionLevel(*holder, c.own);
        BackupSetDiskLevel(*disk, c.disk);
        EXPECT_EQ(EffectiveBackupLevel(*holder), c.effective) << c.own << "/" << c.disk;
    }
}

TEST_F(BackupTest, APartitionOfLevel3IsNotSelectedEvenOnADiskOfLevel2) {
    PlainDisk* disk = AddDisk(1);
    PartitionHolder* holder = AddVolume(disk, 0, 63, 0x06);
    BackupSetDiskLevel(*disk, 2);
    BackupSetPartitionLevel(*holder, 3);
    // The selection test looks at effective levels, and 3 on a disk of 2 counts as 0. The disk is
    // nevertheless described to the client below, because its own level is set.
    EXPECT_FALSE(BackupAnySelected());
    ClientLog& log = logs_[0];
    BackupSetClient(Address(new FakeClient(log)));
    EXPECT_EQ(log.disks, std::vector<uint32_t>{uint32_t(disk->GetNumber())});
    EXPECT_TRUE(log.partitions.empty());
}

TEST_F(BackupTest, ADiskOfLevel1WithoutMarkedPartitionsIsDescribedAndRecorded) {
    PlainDisk* marked = AddDisk(1);
    PlainDisk* unmarked = AddDisk(2);
    AddVolume(marked, 0, 63, 0x06);
    AddVolume(unmarked, 0, 63, 0x06);
    // Just one of the two disks is marked. Its partition has no level of its own and takes level 1
    // from the disk, while the other disk and its partition must not appear in the log.
    BackupSetDiskLevel(*marked, 1);
    // The disk level makes its partitions selected too.
    EXPECT_TRUE(BackupAnySelected());

    ClientLog& log = logs_[0];
    BackupSetClient(Address(new FakeClient(log)));
    EXPECT_EQ(log.disks, std::vector<uint32_t>{uint32_t(marked->GetNumber())});
    EXPECT_EQ(log.partitions.size(), 1u);

    // Without a stored client the operation loop records the backup.
    ResetBackupState();
    // The reset has dropped the client, but the disk's level is still in place, and the mode below
    // relies on it to find anything to record. The records are cleared so that the list starts
    // with this backup.
    ClearOperationRecords();
    BackupSetMode(true);
    EXPECT_EQ(Backup().active, 1);
    std::vector<uint32_t> codes;
    for (OperationRecord* r = FirstOperationRecord(); r; r = NextOperationRecord(r)) codes.push_back(r->code);
    // Partitions first; the disks only when no partition walk stopped.
    EXPECT_EQ(codes, (std::vector<uint32_t>{147, 144}));
    // Codes 147 and 144 stand in this order, so the partition is the first record and the disk the
    // one after it.
    OperationRecord* disk = NextOperationRecord(FirstOperationRecord());
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->words[0], 0u);
    EXPECT_EQ(disk->rangeBefore[0], 1u);
    EXPECT_EQ(disk->rangeAfter[0], 1u);
    OperationRecord* partition = FirstOperationRecord();
    EXPECT_EQ(partition->parameter, 0u);  // level 1: no length
    BackupSetMode(false);
    EXPECT_EQ(Backup().active, 0);
}

// An archive of two backups of a machine with one dynamic disk: per point
// a described disk whose image has a dynamic-disk entry, the disk of the
// point's volumes (listed without description) and one volume on it whose
// one member lies on the dynamic disk.
class DynamicPointsArchive : public Engine::ArchiveObject {
public:
    // Eight items in two groups of four: points at 0 and 4, described disks at 1 and 5, volume
    // disks at 2 and 6, volumes at 3 and 7. The remainder by 4 gives the kind, so both points have
    // the same structure.
    uint32_t ItemCount() override { return 8; }
    uint32_t ItemKind(uint32_t item) override {
        static const uint32_t kinds[] = {Engine::kItemArchivePoint, Engine::kItemDisk,
                                         Engine::kItemDiskWithoutDescription, Engine::kItemPartition};
        return item < 8 ? kinds[item % 4] : 0;
    }
    Common::Error DescribePartition(uint32_t, Engine::ArchiveVolumeImage& image,
                                    Engine::PartitionRecordWithGroups& record) override {
        image.sectorCount = 100;
        image.dynamicVolume = 1;
        record.record.kindFlags = Engine::kRecordDynamicVolume;
        Engine::VolumeGroup group;
        // The member starts at 63, is 100 sectors long and has drive key 1, the same value as the
        // position in DescribeDisk. The length also equals the sector count of the volume image,
        // as one member makes up the whole volume.
        group.members.push_back({63, 100, 1});
        record.groups = {group};
        return Common::Error();
    }
    Common::Error VolumeNumber(uint32_t, uint32_t& number) override {
        number = 0;
        return Common::Error();
    }
    // Both points describe a disk at position 1, so position alone does not tell which backup a
    // disk belongs to. The last sector 4095 fits the 4096-sector image below.
    Common::Error DescribeDisk(uint32_t, Engine::DiskDescriptionBuffer& buffer) override {
        Engine::DiskDescription d{};
        d.position = 1;
        d.lastSector = 4095;
        d.sectorSize = 512;
        d.noTable = 1;
        Common::Layout::MutableByteView(buffer).Write(0, d);
        return Common::Error();
    }
    Common::Error ClientValue(uint32_t, uint32_t& value) override {
        value = 0;
        return Common::Error();
    }
    // Builds a new image on each call, unlike the shared images of the other archive, so nothing
    // written to one is seen later. Type 0x42 in the first MBR entry marks a dynamic disk; the
    // entry starts at 63 and is 16 sectors long.
    std::unique_ptr<Fdisk::SimpleDisk> OpenDiskImage(uint32_t) override {
        auto image = std::make_unique<Fdisk::MemoryDisk>(4096);
        auto& b = image->Bytes();
        b[446 + 4] = 0x42;
        b[446 + 8] = 63;
        b[446 + 12] = 0x10;
        b[510] = 0x55;
        b[511] = 0xAA;
        return image;
    }
};

TEST_F(BackupTest, AnArchivePointsDynamicDiskGoesWithThatPointsVolumes) {
    Engine::ArchiveComputer* archive = Engine::CreateArchiveComputer(std::make_unique<DynamicPointsArchive>(), 0);
    ASSERT_NE(archive, nullptr);
    std::vector<Engine::Disk*> disks;
    for (Engine::Disk* d = archive->disks.First(); d; d = Engine::DiskList::Next(d)) disks.push_back(d);
    ASSERT_EQ(disks.size(), 4u);
    // The described disks show their kind once their image was read.
    for (Engine::Disk* d : disks) ArchivePlainCopy(d);
    // The archive yields two disks per point in item order, so index 2 is the second point's
    // described disk and index 3 the disk of its volumes. The two assertions that follow confirm
    // this before the test relies on it.
    Engine::Disk* secondDynamic = disks[2];
    Engine::Disk* secondVolumes = disks[3];
    ASSERT_EQ(secondDynamic->GetSchemeType(), 0x42);
    ASSERT_TRUE(secondVolumes->IsEasyVolDisk());
    Engine::Holder* volume = secondVolumes->holders.First();
    ASSERT_NE(volume, nullptr);
    // The parameter block has to be present before the volume is selected, since the backup takes
    // the volume's values from it.
    ASSERT_NE(EnsureParameterBlock(volume), nullptr);
    BackupSetPartitionLevel(*volume, 1);

    BackupSetMode(true);
    // The volume, then its point's dynamic disk and the disk of its
    // volumes; the first point takes no part.
    std::vector<uint32_t> codes;
    for (OperationRecord* r = FirstOperationRecord(); r; r = NextOperationRecord(r)) codes.push_back(r->code);
    // One volume and two disks. Matching by position alone would also bring in the first point's
    // dynamic disk, which has the same position, and add another 144.
    EXPECT_EQ(codes, (std::vector<uint32_t>{147, 144, 144}));
    BackupSetMode(false);
    // The state is reset while the archive's holders still exist. TearDown resets too, but by then
    // Close has already removed them.
    ResetBackupState();
    archive->Close();
}

TEST_F(BackupTest, ThePartitionRecordCarriesTheHoldersValues) {
    // The current letter is read in the view the holder keeps it in.
    local_->openFlags |= Engine::kOpenNoViews;
    PlainDisk* disk = AddDisk(1);
    // The volume is in slot 1, not 0, so that the table member expected below cannot be a value
    // that was merely left at zero.
    PartitionHolder* primary = AddVolume(disk, 1, 63, 0x0B);
    // The boot flag is set in the raw table entry, and the record is expected to show it as active
    // 1.
    primary->parent->entries[1].raw.bootFlag = 0x80;
    primary->SetViewLetter(0, 'E', 0);
    primary->SetLetter('D');
    BackupSetPartitionLevel(*primary, 2);
    ClientLog& log = logs_[0];
    BackupSetClient(Address(new FakeClient(log)));
    ASSERT_EQ(log.records.size(), 1u);
    const Engine::HolderPartitionRecord& record = log.records[0];
    EXPECT_EQ(record.type, 0x0B);
    EXPECT_EQ(record.active, 1);
    EXPECT_EQ(record.primary, 1);
    EXPECT_EQ(record.sizedBackup, 1);
    EXPECT_EQ(record.viewLetters[0], 'E');
    // The view letter set for index 0 stays in element 0, while the current letter goes to element
    // 8. Two different letters show that the two are not mixed up.
    EXPECT_EQ(record.viewLetters[8], 'D');
    EXPECT_EQ(uint32_t(record.tableMember), 1u);

    primary->SetLetter(0);
    // The second client writes to the same log, so the first results are removed; otherwise there
    // would be two records and element 0 would be the old one.
    log.records.clear();
    log.partitions.clear();
    BackupSetClient(Address(new FakeClient(log)));
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(log.records[0].viewLetters[8], 0);
}

TEST_F(BackupTest, TheTargetIsLeftOutWhenTheClientSaysSo) {
    PlainDisk* disk = AddDisk(1);
    PartitionHolder* data = AddVolume(disk, 0, 63, 0x06);
    PartitionHolder* target = AddVolume(disk, 1, 5000, 0x0B);
    BackupSetPartitionLevel(*data, 1);
    BackupSetPartitionLevel(*target, 1);
    ClientLog& log = logs_[0];
    auto* client = new FakeClient(log);
    // The target is named by its partition id. Both volumes have level 1, so the skip request is
    // the one reason for the target to be missing from the log.
    client->targetId = target->GetId();
    client->skipTarget = true;
    BackupSetClient(Address(client));
    EXPECT_EQ(log.partitions, std::vector<uint32_t>{data->GetId()});
}

TEST_F(BackupTest, CommitRunsTheStoredClientAndCleansUp) {
    PlainDisk* disk = AddDisk(1);
    PartitionHolder* holder = AddVolume(disk, 0, 63, 0x06);
    BackupSetPartitionLevel(*holder, 1);
    BackupSetDiskLevel(*disk, 1);
    // The text is passed by address, so it is kept in a variable that lives through the whole
    // test.
    const std::u16string options = u"compress=1";
    BackupSetOptions(Address(options.c_str()));
    DaApiCallbacks callbacks;
    callbacks.step = RecordStep;
    DaApiSetCallbacks(callbacks);

    ClientLog& log = logs_[0];
    auto* client = new FakeClient(log);
    BackupSetClient(Address(client));
    EXPECT_EQ(log.options, options);
    // Given again, the stored client is prepared again, not deleted.
    BackupSetClient(Address(client));
    EXPECT_FALSE(log.deleted);
    // The client was prepared twice and described the same disk each time, hence two entries. A
    // rebuilt client would have set the deleted flag instead.
    EXPECT_EQ(log.disks.size(), 2u);
    Context().error = kDaOk;
    BackupCommit(Address(client));
    EXPECT_EQ(Context().error, uint32_t(kDaOk));
    EXPECT_EQ(log.runs, 1);
    EXPECT_TRUE(log.deleted);
    // The client's step 0 becomes 144 and step 1 becomes 147. Step 42 does not reach the callback
    // and is answered with itself, so the list has two entries although three steps were taken.
    EXPECT_EQ(g_steps, (std::vector<uint32_t>{144, 147}));
    EXPECT_EQ(log.stepAnswers[0], 1144u);
    EXPECT_EQ(log.stepAnswers[1], 1147u);
    EXPECT_EQ(log.stepAnswers[2], 42u);
    // A commit ends the selection as well: the levels set above on the partition and the disk are
    // gone, so a later backup starts from nothing. The options and the stored client are dropped
    // too.
    EXPECT_EQ(holder->clientWord, 0u);
    EXPECT_EQ(disk->backupLevel, 0u);
    EXPECT_FALSE(BackupAnySelected());
    EXPECT_FALSE(Backup().hasOptions);
    EXPECT_EQ(Backup().client, nullptr);
}

TEST_F(BackupTest, CommitWithAnotherObjectDeletesItAndCleansUp) {
    PlainDisk* disk = AddDisk(1);
    PartitionHolder* holder = AddVolume(disk, 0, 63, 0x06);
    BackupSetPartitionLevel(*holder, 1);
    ClientLog& storedLog = logs_[0];
    ClientLog& otherLog = logs_[1];
    BackupSetClient(Address(new FakeClient(storedLog)));
    Context().error = kDaOk;
    // The committed address differs from the stored one. The foreign client is deleted without a
    // run, the stored one goes with the clean-up, and the error word tells the caller.
    BackupCommit(Address(new FakeClient(otherLog)));
    EXPECT_EQ(Context().error, uint32_t(kDaBackupClient));
    EXPECT_TRUE(otherLog.deleted);
    EXPECT_EQ(otherLog.runs, 0);
    EXPECT_TRUE(storedLog.deleted);
    EXPECT_EQ(holder->clientWord, 0u);

    Context().error = kDaOk;
    // A zero address is refused with the same error by both commands. The error word is set back
    // to ok before each call so that the earlier failure cannot satisfy the check.
    BackupSetClient(0);
    EXPECT_EQ(Context().error, uint32_t(kDaBackupClient));
    Context().error = kDaOk;
    BackupCommit(0);
    EXPECT_EQ(Context().error, uint32_t(kDaBackupClient));
}

TEST_F(BackupTest, AFailedBackupLeavesItsCauseAndAStoppedOneCountsAsDone) {
    PlainDisk* disk = AddDisk(1);
    AddVolume(disk, 0, 63, 0x06);
    struct Case {
        uint32_t code;
        uint32_t errorWord;
    } cases[] = {{0x40001, kDaBackupLoop}, {Resizer::kResizerStopped, kDaOk}};
    for (size_t i = 0; i < 2; ++i) {
        const Case& c = cases[i];
        ClientLog& log = logs_[i];
        auto* client = new FakeClient(log);
        client->runError = Common::Error(1, 2, c.code, u"backup failed");
        Context().error = kDaOk;
        // No client was stored beforehand, and the commit accepts the given one and runs it.
        // Compare the test above, where a different stored client makes it refuse.
        BackupCommit(Address(client));
        EXPECT_EQ(Context().error, c.errorWord) << std::hex << c.code;
        // A real failure leaves its cause in lastError. A stop by the user leaves both the error
        // word and lastError as after a success, although the client returned an error.
        EXPECT_EQ(Context().lastError.IsEmpty(), c.errorWord == kDaOk);
        EXPECT_EQ(log.runs, 1);
        EXPECT_TRUE(log.deleted);
    }
}

}  // namespace
}  // namespace DaApi

namespace DaApi {
namespace {

TEST_F(BackupTest, TheEasyVolumeDiskIsDescribedByThePositionsOfItsVolumesDisks) {
    PlainDisk* first = AddDisk(1);
    PlainDisk* second = AddDisk(2);
    PlainDisk* gpt = AddDisk(3);
    // The scheme type is what makes this disk a GPT disk, and so decides that it is described on
    // its own and left out of the position list.
    gpt->schemeType = 0xEE;
    local_->clientWord = 0x5A5A0001;
    auto* easyVol = new Engine::DiskEasyVol(local_);
    local_->disks.Append(easyVol);
    // Names a disk by its number and makes each piece 1000 sectors long, so the spanned volume
    // below has two pieces and a length of 2000.
    auto at = [](PlainDisk* disk, uint64_t start) {
        Engine::VolumeLocation l;
        l.diskNumber = uint32_t(disk->GetNumber());
        l.firstSector = start;
        l.sectorCount = 1000;
        return l;
    };
    // Spanned over the second and first disk, one more on the second, one
    // whole on the GPT disk (described with that disk), one not selected.
    auto* spanned = new Engine::HolderEasyVol(easyVol, {at(second, 100), at(first, 100)}, 2000, nullptr, 401);
    auto* again = new Engine::HolderEasyVol(easyVol, {at(second, 5000)}, 1000, nullptr, 403);
    auto* onGpt = new Engine::HolderEasyVol(easyVol, {at(gpt, 34)}, 1000, nullptr, 405);
    auto* unselected = new Engine::HolderEasyVol(easyVol, {at(gpt, 9000)}, 1000, nullptr, 407);
    for (Engine::Holder* h : {static_cast<Engine::Holder*>(spanned), static_cast<Engine::Holder*>(again),
                              static_cast<Engine::Holder*>(onGpt), static_cast<Engine::Holder*>(unselected)})
        easyVol->holders.Append(h);
    for (Engine::Holder* h : {static_cast<Engine::Holder*>(spanned), static_cast<Engine::Holder*>(again),
                              static_cast<Engine::Holder*>(onGpt)})
        BackupSetPartitionLevel(*h, 1);

    ClientLog& log = logs_[0];
    BackupSetClient(Address(new FakeClient(log)));
    ASSERT_EQ(log.easyVolDisks.size(), 1u);
    const EasyVolRecord& record = log.easyVolDisks[0];
    EXPECT_EQ(record.clientWord, 0x5A5A0001u);
    // Three pieces on two disks give two positions: the second disk counts once, and the first
    // precedes it although the volume names it later. The GPT disk's position 3 is absent.
    EXPECT_EQ(record.positions, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(record.fixedWord, 16u);
    EXPECT_TRUE(record.restZero);
    // The GPT disk is described as a disk of its own.
    EXPECT_EQ(log.disks, std::vector<uint32_t>{uint32_t(gpt->GetNumber())});
}

TEST_F(BackupTest, AVolumeThatTakesSnapshotsIsDescribedThroughItsSnapshotWithoutALock) {
    PlainDisk* disk = AddDisk(1);
    PartitionHolder* snapshotted = AddVolume(disk, 0, 63, 0x06);
    PartitionHolder* locked = AddVolume(disk, 1, 2048, 0x06);
    // Both handlers count into this one variable. The handler that cannot take snapshots must not
    // create any, so the expected total of 1 belongs to the first volume alone.
    int deleted = 0;
    snapshotted->AttachVolume(new SnapshotHandler(true, &deleted));
    locked->AttachVolume(new SnapshotHandler(false, &deleted));
    BackupSetPartitionLevel(*snapshotted, 1);
    BackupSetPartitionLevel(*locked, 1);

    ClientLog& log = logs_[0];
    BackupSetClient(Address(new FakeClient(log)));
    EXPECT_EQ(log.snapshotPartitions, std::vector<uint32_t>{snapshotted->GetId()});
    EXPECT_EQ(log.snapshotGiven, std::vector<bool>{true});
    EXPECT_EQ(deleted, 1);  // the client took the snapshot and let it go
    EXPECT_EQ(log.partitions, std::vector<uint32_t>{locked->GetId()});
    // A snapshot gives a fixed view of the volume, so its holder is left without a lock. The
    // volume without a snapshot must be locked instead and is described as an ordinary partition.
    EXPECT_EQ(Engine::GetHolderLockMode(*snapshotted), 0u);
    EXPECT_NE(Engine::GetHolderLockMode(*locked), 0u);
}

}  // namespace
}  // namespace DaApi

namespace DaApi {
namespace {

// A volume handler that tells its device name and nothing else.
class NamedHandler : public Engine::VolHandler {
public:
    explicit NamedHandler(std::u16string name) : Engine::VolHandler(0), name_(std::move(name)) {}
    Common::Error GetDeviceName(std::u16string& out) override {
        out = name_;
        return Common::Error();
    }

private:
    std::u16string name_;
};

std::u16string LabelText(const Engine::HolderPartitionRecord& record) {
    std::u16string out;
    // Stops at the first zero unit or at the end of the field, so a label that fills the field
    // without a terminator is not read past its end.
    for (size_t i = 0; i < Engine::kPartitionLabelUnits && uint16_t(record.label[i]) != 0; ++i)
        out.push_back(char16_t(uint16_t(record.label[i])));
    return out;
}

// The record of an easy volume carries its volume GUID at 32 and its volume
// device name at 48; a name longer than the field is cut to 255 units and
// terminated; a holder without handler or GUID leaves both zero.
TEST_F(BackupTest, ThePartitionRecordCarriesTheVolumeGuidAndDeviceName) {
    auto* easyVol = new Engine::DiskEasyVol(local_);
    local_->disks.Append(easyVol);
    const uint8_t guid[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                              0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    struct Case {
        const char* name;
        bool withGuid;
        std::u16string deviceName;  // empty: no handler
        std::u16string want;
    };
    const std::u16string longName(300, u'v');
    // The 300-unit name is longer than the field, so 255 units are expected and unit 255 must be
    // the terminator. The last case has neither GUID nor handler and shows that both fields are
    // then zero.
    const Case cases[] = {
        {"GUID and name", true, u"\\\\?\\Volume{fe...}", u"\\\\?\\Volume{fe...}"},
        {"name cut to the field", true, longName, longName.substr(0, 255)},
        {"neither", false, u"", u""},
    };
    uint32_t id = 501;
    for (const Case& c : cases) {
        auto* volume = new Engine::HolderEasyVol(easyVol, {}, 1000, c.withGuid ? guid : nullptr, id);
        id += 2;
        easyVol->holders.Append(volume);
        // FillPartitionRecord gets its parameters from this object a few lines below, so it has to
        // be attached before the call.
        volume->userData = new VirtFs(std::make_shared<FixedFsObject>(0, 1000, 10));
        if (!c.deviceName.empty()) volume->AttachVolume(new NamedHandler(c.deviceName));
        BackupSetPartitionLevel(*volume, 1);
        Engine::PartitionRecordWithGroups record;
        FillPartitionRecord(*volume, get_virt_fs(volume)->fsState->Parameters(), record);
        uint8_t zero[16] = {};
        EXPECT_EQ(std::memcmp(record.record.volumeGuid, c.withGuid ? guid : zero, 16), 0) << c.name;
        EXPECT_EQ(LabelText(record.record), c.want) << c.name;
        EXPECT_EQ(uint16_t(record.record.label[255]), 0u) << c.name;
        // The volume is taken off the disk's list before it is deleted, so that the list keeps no
        // pointer to freed memory and the next case starts with an empty disk.
        easyVol->holders.Unlink(volume);
        delete volume;
    }
}

// A dynamic volume of an archive describes itself (its kind, its volume
// type and its group table); the engine's values then fill the first part.
TEST_F(BackupTest, ADynamicVolumesOwnRecordComesWithItsGroupTable) {
    Engine::ArchiveComputer* archive = Engine::CreateArchiveComputer(std::make_unique<DynamicPointsArchive>(), 0);
    ASSERT_NE(archive, nullptr);
    Engine::Disk* volumes = nullptr;
    for (Engine::Disk* d = archive->disks.First(); d; d = Engine::DiskList::Next(d)) {
        // Reading the image comes first for each disk, as in the test of the archive's points. The
        // first disk of volumes found is kept, which belongs to the first point.
        ArchivePlainCopy(d);
        if (d->IsEasyVolDisk() && !volumes) volumes = d;
    }
    ASSERT_NE(volumes, nullptr);
    Engine::Holder* volume = volumes->holders.First();
    ASSERT_NE(volume, nullptr);
    ASSERT_NE(EnsureParameterBlock(volume), nullptr);
    BackupSetPartitionLevel(*volume, 2);
    ClientLog& log = logs_[0];
    BackupSetClient(Address(new FakeClient(log)));
    ASSERT_EQ(log.records.size(), 1u);
    const Engine::HolderPartitionRecord& record = log.records[0];
    // The kind and the groups come from the archive's own description, while sizedBackup comes
    // from level 2 set above. Both in one record show that filling in the engine's values does not
    // erase the archive's.
    EXPECT_EQ(record.kindFlags, Engine::kRecordDynamicVolume);
    EXPECT_EQ(record.sizedBackup, 1);
    ASSERT_EQ(log.groups[0].size(), 1u);
    ASSERT_EQ(log.groups[0][0].members.size(), 1u);
    EXPECT_EQ(log.groups[0][0].members[0].start, 63u);
    EXPECT_EQ(log.groups[0][0].members[0].length, 100u);
    EXPECT_EQ(log.groups[0][0].members[0].driveKey, 1u);
    // The stored client was prepared from this archive's volume, so it is dropped before the
    // archive is closed.
    ResetBackupState();
    archive->Close();
}

}  // namespace
}  // namespace DaApi
