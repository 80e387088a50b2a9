// Unit tests of the disk commands over memory disks (natively and under
// Wine): the wipe's passes and its stop, the clear committed with a stop,
// a clone that meets a failed write, the boot-area copy's checks, the disk
// check's notices, the file queue's recording and its system-volume access,
// the disk filters, the rescans of commands 30 and 160, and the signature
// queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "da_api/da_api.h"
#include "da_api/state/da_callbacks.h"
#include "da_api/state/da_pending.h"
#include "da_api/state/da_saved_values.h"
#include "da_api/state/da_state.h"
#include "da_api/commands/disk_commands.h"
#include "da_api/commands/disk_filters.h"
#include "da_api/seams/inspection_seam.h"
#include "da_api/seams/resizer_seam.h"
#include "da_api/state/virt_fs.h"
#include "engine/boot_info.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/emulated.h"
#include "engine/engine_state.h"
#include "engine/locks.h"
#include "engine/holder.h"
#include "engine/vol_handler.h"
#include "fdisk/simple_disk.h"
#include "../archive_fixture.h"
#include "da_api/state/da_records.h"
#include "../memory_source.h"

namespace {

using namespace DaApi;
using DaApiTesting::MemorySource;
using DaApiTesting::PutEntry;

// A memory disk that logs its writes (first sector, count, first byte) and
// fails writes that touch one sector.
class LoggingDisk : public Fdisk::MemoryDisk {
public:
    struct Write {
        uint64_t sector;
        uint64_t count;
        uint8_t firstByte;
    };
    explicit LoggingDisk(uint64_t sectors) : MemoryDisk(sectors) { SetGeometry(Fdisk::DefaultGeometry(sectors)); }
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        if (operation == Fdisk::kIoWrite) {
            if (failSector != kNone && sector <= failSector && failSector < sector + count)
                return Common::Error(0x7F, 1, Common::kErrorWriteFailed, u"simulated write failure");
            writes.push_back({sector, count, static_cast<const uint8_t*>(buffer)[0]});
        }
        return MemoryDisk::Io(operation, sector, buffer, count);
    }
    static constexpr uint64_t kNone = ~uint64_t(0);
    uint64_t failSector = kNone;
    std::vector<Write> writes;
};

void PutSignature(std::vector<uint8_t>& bytes, uint32_t signature) {
    for (int i = 0; i < 4; ++i) bytes[440 + i] = uint8_t(signature >> (8 * i));
}

uint32_t SignatureOf(const std::vector<uint8_t>& bytes) {
    return uint32_t(bytes[440]) | uint32_t(bytes[441]) << 8 | uint32_t(bytes[442]) << 16 | uint32_t(bytes[443]) << 24;
}

// A primary and an extended partition with one logical.
std::shared_ptr<LoggingDisk> ChainDisk(uint32_t signature) {
    auto disk = std::make_shared<LoggingDisk>(8192);
    auto& b = disk->Bytes();
    PutEntry(b, 0, 0, 0x83, 63, 1000);
    PutEntry(b, 0, 1, 0x05, 2205, 4000);
    PutEntry(b, 2205, 0, 0x83, 63, 900);
    PutSignature(b, signature);
    for (size_t i = 63 * 512; i < 1063 * 512; ++i) b[i] = uint8_t(i * 7);
    return disk;
}

std::shared_ptr<LoggingDisk> OnePartitionDisk(uint32_t signature, uint8_t type) {
    auto disk = std::make_shared<LoggingDisk>(8192);
    PutEntry(disk->Bytes(), 0, 0, type, 63, 2000);
    PutSignature(disk->Bytes(), signature);
    return disk;
}

uint64_t DiskAddress(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }
uint64_t DiskText(const char16_t* text) { return TextArgument(DaApiCopyText(text)); }

struct Reported {
    uint32_t word, objectId, operationCode, code;
};
std::vector<Reported> g_reported;
uint32_t g_stopAt = 0;
uint32_t g_progressCalls = 0;

void RecordReport(uint32_t word, uint32_t objectId, uint32_t operationCode, const Common::Error& error, uint8_t) {
    g_reported.push_back({word, objectId, operationCode, error.GetCode()});
}

int32_t StopAt(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
    if (g_stopAt != 0 && ++g_progressCalls == g_stopAt) DaApiCommand64(150, 1);
    return 0;
}

class DiskCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        DaApiResetProcessState();
        qzv::ResetInspectionSeam();
        g_reported.clear();
        g_stopAt = 0;
        g_progressCalls = 0;
    }
    void TearDown() override {
        DaApiClose();
        DaApiResetProcessState();
        qzv::ResetInspectionSeam();
    }
    void Open(std::vector<std::shared_ptr<LoggingDisk>> disks, uint32_t openFlags = 0x881) {
        disks_ = disks;
        DaApiInit(openFlags | kDaOpenNoLocalComputer, 0);
        DaApiRegisterResizers();
        DaApiCallbacks callbacks = DaApiGetCallbacks();
        callbacks.error = RecordReport;
        callbacks.progress = StopAt;
        DaApiSetCallbacks(callbacks);
        DaApiCommand64(85, DiskAddress(new MemorySource(std::move(disks))));
        ASSERT_EQ(DaApiQuery(163), 0u);
        numbers_.clear();
        for (uint32_t position = 1; position <= disks_.size(); ++position) {
            DaApiCommand64(64, position);
            numbers_.push_back(DaApiQuery(61));
        }
        DaApiCommand64(61, 0);
        for (auto& d : disks_) d->writes.clear();
    }
    // The engine's number of the disk at this position of the source.
    uint64_t DiskNumber(uint32_t position) const { return numbers_.at(position - 1); }
    std::vector<uint64_t> numbers_;
    std::vector<std::shared_ptr<LoggingDisk>> disks_;
};

// ---- the wipe ----------------------------------------------------------------

TEST_F(DiskCommandsTest, WipePassesEndWithZeros) {
    struct Case {
        uint32_t passes;
        std::vector<uint8_t> fills;
    };
    const Case cases[] = {{0, {}}, {1, {0x00}}, {2, {0xFF, 0x00}}, {3, {0x00, 0xFF, 0x00}}};
    Open({OnePartitionDisk(0x11111111, 0x83)});
    Engine::Disk* disk = Engine::FindDiskByNumber(int32_t(DiskNumber(1)));
    ASSERT_NE(disk, nullptr);
    for (const Case& c : cases) {
        disks_[0]->writes.clear();
        EXPECT_EQ(DaApiWipeRange(*disk, 100, 300, c.passes, nullptr), WipeOutcome::kDone) << c.passes;
        std::vector<uint8_t> fills;
        for (const auto& w : disks_[0]->writes) {
            EXPECT_EQ(w.sector, 100u);
            EXPECT_EQ(w.count, 300u);
            fills.push_back(w.firstByte);
        }
        EXPECT_EQ(fills, c.fills) << c.passes;
    }
}

TEST_F(DiskCommandsTest, StoppedWipeAnswersStoppedAndFailedWriteAnswersFailed) {
    Open({OnePartitionDisk(0x11111111, 0x83)});
    Engine::Disk* disk = Engine::FindDiskByNumber(int32_t(DiskNumber(1)));
    ASSERT_NE(disk, nullptr);
    g_stopAt = 1;  // the first report, before any chunk
    EXPECT_EQ(DaApiWipeRange(*disk, 0, 100, 3, nullptr), WipeOutcome::kStopped);
    EXPECT_TRUE(disks_[0]->writes.empty());
    Context().stop = 0;
    g_stopAt = 0;
    disks_[0]->failSector = 50;
    Common::Error failure;
    EXPECT_EQ(DaApiWipeRange(*disk, 0, 100, 1, &failure), WipeOutcome::kFailed);
    EXPECT_EQ(failure.GetCode(), Common::kErrorWriteFailed);
}

// A clear stopped during its wipe still writes the fresh MBR, leaves error
// word 24 with no cause, and the commit replays nothing after it.
TEST_F(DiskCommandsTest, StoppedClearWritesFreshMbrAndStopsTheCommit) {
    Open({ChainDisk(0x11111111), OnePartitionDisk(0x22222222, 0x83)});
    const auto second = disks_[1]->Bytes();
    DaApiCommand64(190, 0);
    DaApiCommand64(61, DiskNumber(1));
    DaApiCommand64(47, 3);
    DaApiCommand64(61, DiskNumber(2));
    DaApiCommand64(47, 0);
    DaApiCommand64(190, 1);
    EXPECT_TRUE(disks_[0]->writes.empty());
    g_stopAt = 2;
    Common::Error watcher = DaApiCommit(nullptr);
    EXPECT_TRUE(watcher.IsEmpty());
    EXPECT_EQ(DaApiQuery(163), uint64_t(kDaWipeFailed));
    EXPECT_EQ(Context().lastError.GetCode(), 0u);
    EXPECT_TRUE(g_reported.empty());
    const auto& first = disks_[0]->Bytes();
    EXPECT_EQ(first[510], 0x55);
    EXPECT_EQ(first[511], 0xAA);
    EXPECT_NE(SignatureOf(first), 0x11111111u);
    for (int i = 446; i < 510; ++i)
        if (i % 16 != 446 % 16) {
            EXPECT_EQ(first[size_t(i)], 0) << i;  // the entries are empty
        }
    EXPECT_EQ(disks_[1]->Bytes(), second);
}

// A stop is no failure of the disk: a cause an earlier command left is not
// the clear's either.
TEST_F(DiskCommandsTest, StoppedClearLeavesNoEarlierCause) {
    Open({ChainDisk(0x11111111)});
    DaApiCommand64(190, 0);
    DaApiCommand64(61, DiskNumber(1));
    DaApiCommand64(47, 2);
    DaApiCommand64(190, 1);
    Context().lastError = Common::Error(0x7F, 2, Common::kErrorWriteFailed, u"an earlier failure");
    g_stopAt = 2;
    EXPECT_TRUE(DaApiCommit(nullptr).IsEmpty());
    EXPECT_EQ(DaApiQuery(163), uint64_t(kDaWipeFailed));
    EXPECT_TRUE(Context().lastError.IsEmpty());
    EXPECT_EQ(DaApiQuery(326), 0u);
}

// ---- the clone ---------------------------------------------------------------

TEST_F(DiskCommandsTest, CloneStopsAtTheFirstFailedWriteAndClearsTheTarget) {
    Open({ChainDisk(0x11111111), OnePartitionDisk(0x22222222, 0x83)});
    DaApiCommand64(190, 0);
    DaApiCommand64(61, DiskNumber(2));
    DaApiCommand64(51, DiskNumber(1));
    EXPECT_EQ(DaApiQuery(163), 0u);
    DaApiCommand64(190, 1);
    // The extended boot record of the target cannot be written.
    disks_[1]->failSector = 2205;
    Common::DropError(DaApiCommit(nullptr));  // no watcher: nothing to fail
    EXPECT_EQ(DaApiQuery(163), uint64_t(kDaOperationFailed));
    EXPECT_EQ(Context().lastError.GetCode(), Common::kErrorWriteFailed);
    ASSERT_EQ(g_reported.size(), 1u);
    EXPECT_EQ(g_reported[0].word, DiskNumber(1));
    EXPECT_EQ(g_reported[0].operationCode, 51u);
    EXPECT_EQ(g_reported[0].code, Common::kErrorWriteFailed);
    // Nothing was written past the failed sector: the table copy stopped.
    for (const auto& w : disks_[1]->writes) EXPECT_FALSE(w.sector > 2205 && w.sector < 2268) << w.sector;
    const auto& target = disks_[1]->Bytes();
    for (int slot = 0; slot < 4; ++slot) EXPECT_EQ(target[446 + 16 * slot + 4], 0) << slot;
}

// A commit that met a failed write writes nothing more: the operation still
// open when the replay stopped (a new partition on another disk) is dropped
// with the error instead of being carried out.
TEST_F(DiskCommandsTest, CommitWritesNothingAfterAFailedWrite) {
    // A first disk with room for whole cylinders behind its partition.
    auto roomy = std::make_shared<LoggingDisk>(32768);
    PutEntry(roomy->Bytes(), 0, 0, 0x83, 63, 2000);
    PutSignature(roomy->Bytes(), 0x33333333);
    Open({roomy, ChainDisk(0x11111111), OnePartitionDisk(0x22222222, 0x83)});
    DaApiCommand64(190, 0);
    // A primary partition without a file system, placed on the first disk
    // and still open ...
    DaApiCommand64(61, DiskNumber(1));
    DaApiCommand64(14, 0);
    DaApiCommand64(134, 1);
    DaApiCommand64(120, 0);
    DaApiCommand64(136, 3000);
    ASSERT_EQ(DaApiQuery(163), 0u);
    ASSERT_NE(DaApiQuery(74), 0u);
    // ... when a clone onto the third disk fails at its extended boot record.
    DaApiCommand64(61, DiskNumber(3));
    DaApiCommand64(51, DiskNumber(2));
    ASSERT_EQ(DaApiQuery(163), 0u);
    DaApiCommand64(190, 1);
    disks_[2]->failSector = 2205;
    Common::DropError(DaApiCommit(nullptr));  // no watcher: the outcome is in the error word
    EXPECT_EQ(DaApiQuery(163), uint64_t(kDaOperationFailed));
    EXPECT_EQ(Context().lastError.GetCode(), Common::kErrorWriteFailed);
    EXPECT_TRUE(disks_[0]->writes.empty()) << disks_[0]->writes.size() << " writes, the first at "
                                           << disks_[0]->writes.front().sector;
    for (int slot = 1; slot < 4; ++slot) EXPECT_EQ(disks_[0]->Bytes()[446 + 16 * slot + 4], 0) << slot;
}

TEST_F(DiskCommandsTest, CloneCopiesTablesAndDataWithTheSignatureOfItsVariant) {
    struct Case {
        int32_t code;
        bool sourceSignature, targetSignature;
    };
    // No watcher: 51 keeps the copied signature.
    const Case cases[] = {{51, true, false}, {52, true, false}, {53, false, true}, {54, false, false}};
    for (const Case& c : cases) {
        SetUp();
        Open({ChainDisk(0x11111111), OnePartitionDisk(0x22222222, 0x83)});
        DaApiCommand64(190, 0);
        DaApiCommand64(61, DiskNumber(2));
        DaApiCommand64(c.code, DiskNumber(1));
        DaApiCommand64(190, 1);
        Common::DropError(DaApiCommit(nullptr));  // no watcher: nothing to fail
        EXPECT_EQ(DaApiQuery(163), 0u) << c.code;
        const auto& source = disks_[0]->Bytes();
        const auto& target = disks_[1]->Bytes();
        EXPECT_TRUE(std::equal(source.begin() + 446, source.begin() + 510, target.begin() + 446)) << c.code;
        EXPECT_TRUE(std::equal(source.begin() + 2205 * 512, source.begin() + 2206 * 512, target.begin() + 2205 * 512));
        EXPECT_TRUE(std::equal(source.begin() + 63 * 512, source.begin() + 1063 * 512, target.begin() + 63 * 512));
        const uint32_t signature = SignatureOf(target);
        EXPECT_EQ(signature == 0x11111111u, c.sourceSignature) << c.code;
        EXPECT_EQ(signature == 0x22222222u, c.targetSignature) << c.code;
        TearDown();
    }
}

// What the resizer calls of a clone answer for kinds without a registered
// processor: the clone's copy into the same place of another disk is the
// source's sectors, a format without a kind lays nothing down, everything
// else is "no resizer for this file system".
TEST_F(DiskCommandsTest, ResizerCallsOfAClone) {
    struct Case {
        const char* name;
        bool format;         // FormatFileSystem, else ResizeFileSystem
        uint32_t kind;
        bool cloneMark;
        bool otherDisk;      // the place lies on the second disk
        uint64_t start;      // of the place (the source starts at 63)
        bool stopped;
        uint32_t code;       // 0: success
        bool copied;
    };
    // HFS+ has no processor in the program.
    const uint32_t hfs = Resizer::kFsHfsPlus;
    const Case cases[] = {
        {"the clone's copy", false, hfs, true, true, 63, false, 0, true},
        {"the clone's copy of no file system", false, 0, true, true, 63, false, 0, true},
        {"stopped", false, hfs, true, true, 63, true, 0x70022, false},
        {"no clone mark", false, hfs, false, true, 63, false, 0x70007, false},
        {"another start", false, hfs, true, true, 126, false, 0x70007, false},
        {"the same disk", false, hfs, true, false, 63, false, 0x70007, false},
        {"format without a kind", true, 0, true, true, 63, false, 0, false},
        {"format HFS+", true, hfs, true, true, 63, false, 0x70007, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Open({ChainDisk(0x11111111), OnePartitionDisk(0x22222222, 0x83)});
        const std::vector<uint8_t> before = disks_[1]->Bytes();
        PartitionParameters source;
        source.diskNumber = int32_t(DiskNumber(1));
        source.start = 63;
        source.length = 1000;
        PartitionParameters place = source;
        place.diskNumber = int32_t(DiskNumber(c.otherDisk ? 2 : 1));
        place.start = c.start;
        Resizer::OperationParameters request;
        request.fs = c.kind;
        request.doNotFixGeometry = c.cloneMark ? 1 : 0;
        const uint8_t stop = c.stopped ? 1 : 0;
        Resizer::RunObjects objects;
        objects.target = &place;
        objects.stop = &stop;
        Common::Error error;
        if (c.format) {
            error = Resizer::FormatFileSystem(objects, request);
        } else {
            objects.source = &source;
            bool outFlag = true;
            error = Resizer::ResizeFileSystem(objects, request, outFlag);
            EXPECT_FALSE(outFlag);
        }
        EXPECT_EQ(error.GetCode(), c.code);
        const auto& from = disks_[0]->Bytes();
        const auto& to = disks_[1]->Bytes();
        if (c.copied) {
            EXPECT_TRUE(std::equal(from.begin() + 63 * 512, from.begin() + 1063 * 512, to.begin() + 63 * 512));
            EXPECT_TRUE(std::equal(to.begin(), to.begin() + 63 * 512, before.begin()));
            EXPECT_TRUE(std::equal(to.begin() + 1063 * 512, to.end(), before.begin() + 1063 * 512));
        } else {
            EXPECT_EQ(to, before);
        }
        TearDown();
    }
}

// A disk image of an archive as the source: the archive writes the table
// areas and the partitions' file systems itself; the records carry the
// archive's table size and the partition's archive flag.
TEST_F(DiskCommandsTest, CloneFromAnArchiveImageLetsTheArchiveCopy) {
    struct Case {
        const char* name;
        bool copyFails;
    };
    for (const Case& t : {Case{"copied", false}, Case{"the partition copy fails", true}}) {
        SCOPED_TRACE(t.name);
        SetUp();
        Open({OnePartitionDisk(0x22222222, 0x83)});
        ArchiveCalls calls;
        calls.tableSize = 63;
        DaApiCommand64(83, DiskAddress(new TwoPointArchive(&calls)));
        ASSERT_EQ(DaApiQuery(163), 0u);
        // The disk of the second archive point carries the partition item.
        DaApiCommand64(45, kSecondPointItem);
        DaApiCommand64(161, 0);
        const uint64_t source = DaApiQuery(61);
        ASSERT_NE(source, 0u);
        DaApiCommand64(190, 0);
        DaApiCommand64(61, DiskNumber(1));
        DaApiCommand64(51, source);
        EXPECT_EQ(DaApiQuery(163), 0u);
        EXPECT_EQ(calls.partitionCopies, 0u);  // nothing reaches a disk before the commit
        DaApiCommand64(154, 1);                // a rebuild builds the operation records
        std::vector<std::pair<uint32_t, uint64_t>> records;
        for (OperationRecord* r = FirstOperationRecord(); r; r = NextOperationRecord(r))
            records.emplace_back(r->code, r->parameter);
        const std::vector<std::pair<uint32_t, uint64_t>> expected = {{110, 1}, {51, 63}};
        EXPECT_EQ(records, expected);
        DaApiCommand64(190, 1);
        if (t.copyFails) calls.answer = Fdisk::Error(1, 3, 0x70020, u"The archive is corrupted.");
        Common::DropError(DaApiCommit(nullptr));  // the outcome is in the error word
        EXPECT_EQ(calls.partitionCopies, 1u);
        EXPECT_EQ(calls.partitionCopyItem, kPartitionItem);
        EXPECT_EQ(calls.partitionTarget.start, kImagePartitionStart);
        EXPECT_EQ(calls.partitionTarget.length, kImagePartitionLength);
        const auto& target = disks_[0]->Bytes();
        if (!t.copyFails) {
            EXPECT_EQ(DaApiQuery(163), 0u);
            EXPECT_EQ(calls.tableCopies, 1u);
            EXPECT_EQ(calls.tableCopyItem, 3u);
            // The table the archive wrote, and its signature kept (no watcher).
            EXPECT_EQ(target[446 + 4], 0x07);
            EXPECT_EQ(target[446 + 8], kImagePartitionStart);
            EXPECT_EQ(SignatureOf(target), 0x0000EE22u);
        } else {
            EXPECT_EQ(DaApiQuery(163), uint64_t(kDaOperationFailed));
            EXPECT_EQ(calls.tableCopies, 0u);
            ASSERT_EQ(g_reported.size(), 1u);
            EXPECT_EQ(g_reported[0].operationCode, 51u);
            EXPECT_EQ(g_reported[0].code, 0x70020u);
            // The target was cleared again.
            for (int slot = 0; slot < 4; ++slot) EXPECT_EQ(target[446 + 16 * slot + 4], 0) << slot;
        }
        TearDown();
    }
}

// Reads what the clone left in query 153 while the commit still holds it.
class DeactivationWatcher : public DaApiBootRestore {
public:
    Common::Error BeforeCommit() override { return Common::Error(); }
    Common::Error AfterCommit() override {
        deactivated = DaApiQuery(153);
        return Common::Error();
    }
    uint64_t deactivated = ~uint64_t(0);
};

// A clone's partition that matches none of the source's (the archive holds
// no copy of it) must not keep a launcher pointer of the copied MBR: the
// pointer into it is cleared from the target's own MBR and query 153 names
// the partition.
TEST_F(DiskCommandsTest, CloneClearsTheTargetsLauncherPointerIntoAPartitionTheSourceDidNotGive) {
    Open({OnePartitionDisk(0x33333333, 0x83), OnePartitionDisk(0x22222222, 0x83)});
    ArchiveCalls calls;
    auto* archive = new TwoPointArchive(&calls);
    // The first point's image: a partition without a file system, which the
    // archive holds no item of, and the launcher's pointer into it.
    std::vector<uint8_t>& image = archive->Image(0)->Bytes();
    image[446 + 4] = 0xBB;
    Engine::BootRecordInfo pointer;
    pointer.sector = uint32_t(kImagePartitionStart + 100);
    pointer.drive = 0x80;
    const uint8_t savedTypes[4] = {0xBB, 0, 0, 0};
    Engine::EncodeBootInfo14(Common::Layout::MutableByteView(image.data(), 512), savedTypes, pointer);
    ASSERT_EQ(Engine::DecodeBootInfo(Common::Layout::ByteView(image.data(), 512), Fdisk::DefaultGeometry(20000)).info.sector,
              pointer.sector);
    DaApiCommand64(83, Address(archive));
    ASSERT_EQ(DaApiQuery(163), 0u);
    DaApiCommand64(45, kFirstPointItem);
    DaApiCommand64(161, 0);
    const uint64_t source = DaApiQuery(61);
    ASSERT_NE(source, 0u);
    DaApiCommand64(190, 0);
    DaApiCommand64(61, DiskNumber(2));
    DaApiCommand64(51, source);
    ASSERT_EQ(DaApiQuery(163), 0u);
    DaApiCommand64(190, 1);
    DeactivationWatcher watcher;
    EXPECT_TRUE(DaApiCommit(&watcher).IsEmpty());
    EXPECT_EQ(DaApiQuery(163), 0u);
    EXPECT_EQ(calls.tableCopies, 1u);
    const auto& target = disks_[1]->Bytes();
    EXPECT_EQ(target[446 + 4], 0xBB);
    EXPECT_EQ(target[446 + 8], kImagePartitionStart);
    const Engine::DecodedBootInfo left =
        Engine::DecodeBootInfo(Common::Layout::ByteView(target.data(), 512), Fdisk::DefaultGeometry(8192));
    EXPECT_FALSE(left.info.IsSet()) << left.info.sector;
    EXPECT_NE(watcher.deactivated, 0u);
    EXPECT_NE(watcher.deactivated, ~uint64_t(0));
}

// ---- boot area and geometry ---------------------------------------------------

// A boot-area copy stops at its first failed write: when sector 0 cannot
// be written no sector behind it is, and the I/O error is the cause, in
// the context and in the report.
TEST_F(DiskCommandsTest, BootAreaCopyStopsWhenSectorZeroCannotBeWritten) {
    for (int32_t code : {56, 57, 58, 59}) {
        SCOPED_TRACE(code);
        SetUp();
        Open({ChainDisk(0x11111111), OnePartitionDisk(0x22222222, 0x83)});
        DaApiCommand64(190, 0);
        DaApiCommand64(61, DiskNumber(2));
        DaApiCommand64(code, DiskNumber(1));
        ASSERT_EQ(DaApiQuery(163), 0u);
        DaApiCommand64(190, 1);
        disks_[1]->failSector = 0;
        const std::vector<uint8_t> before = disks_[1]->Bytes();
        Common::DropError(DaApiCommit(nullptr));  // no watcher: the outcome is in the error word
        EXPECT_EQ(DaApiQuery(163), uint64_t(kDaOperationFailed));
        EXPECT_EQ(Context().lastError.GetCode(), Common::kErrorWriteFailed);
        ASSERT_EQ(g_reported.size(), 1u);
        EXPECT_EQ(g_reported[0].operationCode, 56u);
        EXPECT_EQ(g_reported[0].code, Common::kErrorWriteFailed);
        EXPECT_TRUE(disks_[1]->writes.empty()) << disks_[1]->writes.size() << " writes";
        EXPECT_TRUE(disks_[1]->Bytes() == before);
        TearDown();
    }
}

// The disk check opens every volume's file system once: afterwards query 34
// finds nothing left to open.
TEST_F(DiskCommandsTest, DiskCheckOpensTheVolumes) {
    Open({ChainDisk(0x11111111)});
    DaApiCommand64(61, DiskNumber(1));
    Engine::Disk* disk = Engine::FindDiskByNumber(int32_t(DiskNumber(1)));
    for (Engine::Holder* h = disk->holders.First(); h; h = Engine::HolderList::Next(h))
        if (VirtFs* block = get_virt_fs(h)) block->fsState->ForgetVolumeState();
    EXPECT_EQ(DaApiCountDiskChecks(disk), 2u);
    EXPECT_EQ(DaApiQuery(34), 0u);
    EXPECT_EQ(DaApiCommand64(34, 0), 1u);
    EXPECT_EQ(DaApiQuery(34), 1u);
    EXPECT_EQ(DaApiRegisteredNotifyObject(), 0u);  // released after the check
}

std::vector<std::pair<uint8_t, uint64_t>> g_notices;
void RecordNotice(uint64_t, uint8_t event, uint64_t first, uint64_t) { g_notices.push_back({event, first}); }

// The check registers its count as the notification object and, done, tells
// the client once that it is released.
TEST_F(DiskCommandsTest, DiskCheckTellsTheReleaseOnce) {
    Open({ChainDisk(0x11111111)});
    DaApiCallbacks callbacks = DaApiGetCallbacks();
    callbacks.notify = RecordNotice;
    DaApiSetCallbacks(callbacks);
    DaApiCommand64(61, DiskNumber(1));
    Engine::Disk* disk = Engine::FindDiskByNumber(int32_t(DiskNumber(1)));
    for (Engine::Holder* h = disk->holders.First(); h; h = Engine::HolderList::Next(h))
        if (VirtFs* block = get_virt_fs(h)) block->fsState->ForgetVolumeState();
    g_notices.clear();
    EXPECT_EQ(DaApiCommand64(34, 0), 1u);
    size_t released = 0;
    for (const auto& notice : g_notices)
        if (notice.first == 0) {
            ++released;
            EXPECT_EQ(notice.second, 2u);  // the registered count
        }
    EXPECT_EQ(released, 1u);
}

// Command 30 reads again the file systems of the partitions the backup
// selection takes, and only those when the open flags keep the others
// (0x400); command 160's full rescan selects none.
TEST_F(DiskCommandsTest, BackupFastCheckRereadsTheSelectedPartitions) {
    struct Case {
        const char* name;
        uint32_t primaryLevel, logicalLevel, diskLevel;
        uint32_t reread;  // file systems left to open after command 30
    };
    const Case cases[] = {
        {"nothing marked", 0, 0, 0, 0},
        {"the primary", 1, 0, 0, 1},
        {"the logical", 0, 2, 0, 1},
        {"the whole disk", 0, 0, 1, 2},
        {"a level above 2 leaves one out of the disk", 3, 0, 2, 1},
    };
    for (const Case& c : cases) {
        SetUp();
        Open({ChainDisk(0x11111111)}, 0xC81);
        const uint64_t disk = DiskNumber(1);
        Engine::Disk* model = Engine::FindDiskByNumber(int32_t(disk));
        ASSERT_EQ(DaApiCountDiskChecks(model), 0u) << c.name;
        std::vector<uint32_t> ids;
        for (Engine::Holder* h = model->holders.First(); h; h = Engine::HolderList::Next(h))
            if (h->IsPartition()) ids.push_back(h->GetId());
        ASSERT_EQ(ids.size(), 2u) << c.name;
        DaApiCommand64(74, ids[0]);
        DaApiCommand64(147, c.primaryLevel);
        DaApiCommand64(74, ids[1]);
        DaApiCommand64(147, c.logicalLevel);
        DaApiCommand64(61, disk);
        DaApiCommand64(144, c.diskLevel);
        DaApiCommand64(30, 0);
        EXPECT_EQ(DaApiQuery(163), 0u) << c.name;
        EXPECT_EQ(DaApiCountDiskChecks(model), c.reread) << c.name;
        DaApiCommand64(34, 0);
        DaApiCommand64(61, disk);
        DaApiCommand64(160, 0);
        EXPECT_EQ(DaApiCountDiskChecks(model), 0u) << c.name << ": command 160";
        TearDown();
    }
}

// Queries 251 and 252 answer the disk's NT signature once no other disk
// shares it: a shared one is replaced on the disk (these queries may
// write), and error 22 tells when that cannot be written.
TEST_F(DiskCommandsTest, SignatureQueriesMakeTheSignatureUnique) {
    struct Case {
        const char* name;
        uint32_t first, second;
        bool failWrite;
        uint32_t word;
        bool replaced;
    };
    const Case cases[] = {
        {"unique: as it is", 0x11111111, 0x22222222, false, kDaOk, false},
        {"shared: a new one", 0x11111111, 0x11111111, false, kDaOk, true},
        {"zero: a new one", 0x11111111, 0, false, kDaOk, true},
        {"shared, not writable", 0x11111111, 0x11111111, true, kDaNotWritable, false},
    };
    for (const Case& c : cases) {
        SetUp();
        Open({OnePartitionDisk(c.first, 0x83), OnePartitionDisk(c.second, 0x83)});
        const auto firstBytes = disks_[0]->Bytes();
        if (c.failWrite) disks_[1]->failSector = 0;
        DaApiCommand64(61, DiskNumber(2));
        for (int32_t code : {252, 251}) {
            const uint64_t answer = DaApiQuery(code);
            EXPECT_EQ(DaApiQuery(163), c.word) << c.name << " " << code;
            if (c.word != kDaOk) continue;
            EXPECT_EQ(answer, SignatureOf(disks_[1]->Bytes())) << c.name << " " << code;
            EXPECT_EQ(answer != c.second, c.replaced) << c.name << " " << code;
            EXPECT_NE(answer, c.first) << c.name << " " << code;
        }
        EXPECT_EQ(disks_[0]->Bytes(), firstBytes) << c.name;
        TearDown();
    }
}

TEST_F(DiskCommandsTest, RefusedCopies) {
    Open({ChainDisk(0x11111111), OnePartitionDisk(0x22222222, 0x83)});
    DaApiCommand64(61, 0);
    for (int32_t code : {51, 55, 56}) {
        DaApiCommand64(code, 1);
        EXPECT_EQ(DaApiQuery(163), uint64_t(kDaNoDisk)) << code;
    }
    DaApiCommand64(61, DiskNumber(2));
    for (int32_t code : {51, 56}) {
        DaApiCommand64(code, 999);
        EXPECT_EQ(DaApiQuery(163), uint64_t(kDaDiskUnusable)) << code;
    }
    // Both disks are seen by the BIOS: no geometry to copy.
    DaApiCommand64(55, DiskNumber(1));
    EXPECT_EQ(DaApiQuery(163), uint64_t(kDaNoDisk));
}

// ---- the file queue -------------------------------------------------------------

TEST_F(DiskCommandsTest, FileQueueRecordsAndRebuildsWithoutLosingOrDoublingTexts) {
    Open({OnePartitionDisk(0x11111111, 0x0C)});
    // Read-only: the texts are freed at once (ASan sees a leak otherwise).
    DaApiCommand64(69, DiskText(u"LONE.TXT"));
    DaApiCommand64(68, DiskText(u"A.TXT"));
    EXPECT_EQ(FileQueueLength(), 0u);
    DaApiCommand64(190, 0);
    DaApiCommand64(69, DiskText(u"NEW.TXT"));  // no entry to complete
    DaApiCommand64(68, DiskText(u"OLD.TXT"));
    DaApiCommand64(69, DiskText(u"NEW.TXT"));
    EXPECT_EQ(FileQueueLength(), 0u);  // only recorded so far
    DaApiCommand64(154, 1);            // a rebuild replays them into the queue once
    EXPECT_EQ(FileQueueLength(), 1u);
    DaApiCommand64(154, 1);
    EXPECT_EQ(FileQueueLength(), 1u);
    DaApiCommand64(19, 0);
    DaApiCommand64(154, 1);  // the replayed 19 records the queue and empties it
    EXPECT_EQ(FileQueueLength(), 0u);
    DaApiCommand64(190, 1);
}

// ---- disk filters ------------------------------------------------------------------

TEST_F(DiskCommandsTest, DiskFiltersByArchivePoint) {
    Open({OnePartitionDisk(0x11111111, 0x83)});
    Engine::Disk* disk = Engine::FindDiskByNumber(int32_t(DiskNumber(1)));
    ASSERT_NE(disk, nullptr);
    struct Case {
        int32_t point;
        bool accepted;
    };
    for (const Case& c : {Case{-1, true}, Case{0, true}, Case{2, false}}) {
        const ArchPitIndexDiskFilter filter(c.point);
        const ArchPitIndexDiskFilterForNtSign forSign(c.point);
        EXPECT_EQ(filter.Accepts(*disk), c.accepted) << c.point;
        EXPECT_EQ(forSign.Accepts(*disk), c.accepted) << c.point;
        EXPECT_EQ(AsDiskFilter(filter)(*disk), c.accepted) << c.point;
    }
}

// ---- disk and volume state ------------------------------------------------------

// A volume that answers its System Restore state and whether it is the
// system volume.
class StateVolume : public Engine::VolHandler {
public:
    StateVolume(bool system, uint32_t state) : system_(system) { systemRestoreState = state; }
    bool QueryState(uint32_t& state) override {
        state = systemRestoreState;
        return true;
    }
    Common::Error VolGetFlags(uint32_t& flags) override {
        flags = system_ ? 2u : 0u;
        return Common::Error();
    }

private:
    bool system_;
};

TEST_F(DiskCommandsTest, SystemRestoreFollowsTheSystemVolume) {
    struct Case {
        const char* name;
        bool olderWindows;
        bool onSystem;      // the command names the system volume
        uint32_t system, other, request;
        uint32_t systemAfter, otherAfter;
    };
    const Case cases[] = {
        {"off on the system volume turns every volume off", true, true, 1, 1, 0, 0, 0},
        {"on on the system volume turns the others off", true, true, 0, 1, 1, 1, 0},
        {"on elsewhere turns the system volume on first", true, false, 0, 0, 1, 1, 1},
        {"off elsewhere leaves the system volume", true, false, 1, 1, 0, 1, 0},
        {"newer systems: a plain setting", false, false, 0, 0, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SetUp();
        Open({ChainDisk(0x11111111)});
        Engine::Disk* disk = Engine::FindDiskByNumber(int32_t(DiskNumber(1)));
        ASSERT_NE(disk, nullptr);
        std::vector<Engine::Holder*> partitions;
        for (Engine::Holder* h = disk->holders.First(); h; h = Engine::HolderList::Next(h))
            if (h->IsPartition()) partitions.push_back(h);
        ASSERT_EQ(partitions.size(), 2u);
        auto* system = new StateVolume(true, c.system);
        auto* other = new StateVolume(false, c.other);
        partitions[0]->AttachVolume(system);
        partitions[1]->AttachVolume(other);
        if (c.olderWindows) disk->GetComputer()->openFlags |= 0x10000;
        else disk->GetComputer()->openFlags &= ~0x10000u;
        DaApiCommand64(74, (c.onSystem ? partitions[0] : partitions[1])->GetId());
        DaApiCommand64(104, c.request);
        EXPECT_EQ(DaApiQuery(163), 0u) << c.name;
        EXPECT_EQ(system->systemRestoreState, c.systemAfter) << c.name;
        EXPECT_EQ(other->systemRestoreState, c.otherAfter) << c.name;
        DaApiCommand64(99, 1);
        EXPECT_EQ(system->systemRestoreState + other->systemRestoreState, 2u) << c.name;
        DaApiCommand64(99, 0);
        EXPECT_EQ(system->systemRestoreState + other->systemRestoreState, 0u) << c.name;
        TearDown();
    }
}

TEST_F(DiskCommandsTest, BiosNumberOverride) {
    Open({OnePartitionDisk(0x11111111, 0x83), OnePartitionDisk(0x22222222, 0x83)});
    const uint64_t second = DiskNumber(2);
    DaApiCommand64(61, second);
    const uint64_t own = DaApiQuery(63);
    DaApiCommand64(155, 0x85);
    EXPECT_EQ(DaApiQuery(63), own);  // not in force yet
    DaApiCommand64(156, 1);
    EXPECT_EQ(DaApiQuery(63), 0x85u);
    DaApiCommand64(61, DiskNumber(1));
    DaApiCommand64(63, 0x85);  // selection by the effective number
    EXPECT_EQ(DaApiQuery(61), second);
    DaApiCommand64(157, 0);
    EXPECT_EQ(DaApiQuery(237), 0u);  // in force without a number: not seen by the BIOS
    DaApiCommand64(157, 1);
    DaApiCommand64(156, 0);
    EXPECT_EQ(DaApiQuery(63), own);
    EXPECT_EQ(DaApiQuery(237), 1u);
    // A disk the BIOS does not see takes the geometry of another.
    DaApiCommand64(157, 0);
    DaApiCommand64(156, 1);
    Engine::Disk* target = Engine::FindDiskByNumber(int32_t(second));
    Engine::Disk* source = Engine::FindDiskByNumber(int32_t(DiskNumber(1)));
    source->SetGeometry(32, 63);
    DaApiCommand64(55, DiskNumber(1));
    EXPECT_EQ(DaApiQuery(163), 0u);
    EXPECT_EQ(target->GetGeometry().sector, 32);
    EXPECT_EQ(target->GetGeometry().head, 63);
    DaApiCommand64(156, 0);
    DaApiCommand64(160, 1);
    EXPECT_EQ(DaApiQuery(163), 0u);
    EXPECT_TRUE(Engine::FindDiskByNumber(int32_t(second))->migrated);
}

TEST_F(DiskCommandsTest, VolumeCommandsWithoutTheirObjects) {
    Open({OnePartitionDisk(0x11111111, 0x83)});
    DaApiCommand64(193, 0);  // no folder
    EXPECT_EQ(DaApiQuery(163), uint64_t(kDaOperationFailed));
    DaApiCommand64(83, 0);  // no archive object
    EXPECT_EQ(DaApiQuery(163), uint64_t(kDaNoComputer));
    DaApiCommand64(74, 0);
    DaApiCommand64(104, 1);
    EXPECT_EQ(DaApiQuery(163), uint64_t(kDaNoPartition));
}

// The file queue asks the local system's volume for access first, unless
// the interface is read-only.
TEST_F(DiskCommandsTest, FileQueueAsksTheSystemVolumeFirst) {
    for (const bool readOnly : {true, false}) {
        SetUp();
        Open({ChainDisk(0x11111111)});
        Engine::Disk* disk = Engine::FindDiskByNumber(int32_t(DiskNumber(1)));
        Engine::Holder* system = nullptr;
        for (Engine::Holder* h = disk->holders.First(); h && !system; h = Engine::HolderList::Next(h))
            if (h->IsPartition()) system = h;
        ASSERT_NE(system, nullptr);
        system->AttachVolume(new StateVolume(true, 0));
        // The emulated computer stands in for the local one.
        Engine::SetPlainComputer(static_cast<Engine::PlainComputer*>(disk->GetComputer()));
        ASSERT_EQ(Engine::GetHolderLockMode(*system), 0u);
        DaApiCommand64(190, readOnly ? 1 : 0);
        DaApiCommand64(19, 0);
        EXPECT_EQ(Engine::GetHolderLockMode(*system) != 0, !readOnly) << readOnly;
        Engine::SetPlainComputer(nullptr);
        TearDown();
    }
}

}  // namespace
