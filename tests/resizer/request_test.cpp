/*
 * Exercises the calls that recognise, query, lay out, merge and rewrite a file system, down to the
 * errors, record fields and disk transfers they leave behind. Toy processors stand in the factory
 * table for real file systems: a test sets the answer of each kind first, then runs a request,
 * which creates processors through the factories. The factory table, the answers and the trace of
 * kinds asked are global, so they are reset before each test. Several tests register a processor
 * of their own for kind 5 that reads, merges or writes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "resizer/nofs/nofs.h"
#include "resizer/request.h"
#include "support.h"

using namespace resizer;
using resizer_test::RecordingDisk;
using resizer_test::Text;
using resizer_test::ToyProcessor;
using resizer_test::FakeSnapshot;

namespace request_tests {

// Which kinds accept, refuse or find a damaged superblock, and the order
// in which detection asked them.
ToyProcessor::Answer gAnswers[kProcessorKinds];
std::string gAsked;

// The kind is a template argument, so each instance is a plain function that takes no arguments.
// The answer is copied when the processor is made, so gAnswers must be set before the request
// runs.
template <uint32_t Kind>
FSProcessor* MakeToy() {
    gAsked += std::to_string(Kind) + " ";
    return new ToyProcessor(Kind, gAnswers[Kind]);
}

class RequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetProcessorFactoriesForTesting();
        RegisterNoFSProcessor();
        RegisterProcessorFactory(2, MakeToy<2>);
        RegisterProcessorFactory(5, MakeToy<5>);
        RegisterProcessorFactory(10, MakeToy<10>);
        RegisterProcessorFactory(12, MakeToy<12>);
        for (auto& a : gAnswers) a = ToyProcessor::kInvalid;
        gAsked.clear();
    }
    void TearDown() override { ResetProcessorFactoriesForTesting(); }

    // Describes sectors 10 to 59 of the 100-sector disk by default. The hint goes into kind and
    // the allowed kinds into candidateKinds, where bit k stands for kind k; a query may overwrite
    // both.
    PartitionInfo Record(uint32_t hint, uint32_t mask, uint64_t length = 50) {
        PartitionInfo info;
        info.disk = &disk;
        info.sectorSize = 512;
        info.startSector = 10;
        info.sectorCount = length;
        info.kind = hint;
        info.candidateKinds = mask;
        return info;
    }
    RecordingDisk disk{100};
};

// In the second masked case the bits name kinds 2, 7 and 12: 7 has no factory and is passed over,
// and 2 accepts, so 12 is never asked. A refused hint is not asked again when its turn in the mask
// comes. If no kind accepts, the outcome depends on the hint: without one the partition counts as
// raw, with one the result is "Invalid format".
TEST_F(RequestTest, DetectionTriesTheHintThenKindsInOrder) {
    struct Case {
        uint32_t hint;
        uint32_t mask;
        int accepting;   // -1: none
        const char* asked;
        uint32_t kind;
        const char* error;
    } cases[] = {
        // Without candidates only the hint is opened (kind 0: raw).
        {0, 0, -1, "", 0, ""},
        {5, 0, 5, "5 ", 5, ""},
        {5, 0, -1, "5 ", 0, "Invalid format"},
        // With candidates: the hint first, then increasing kinds with a factory.
        {10, 0x1FFFE, 12, "10 2 5 12 ", 12, ""},
        {0, (1 << 12) | (1 << 2) | (1 << 7), 2, "2 ", 2, ""},
        {0, 0x1FFFE, -1, "2 5 10 12 ", 0, ""},
        {10, 0x1FFFE, -1, "10 2 5 12 ", 0, "Invalid format"},
        // A mask of only the hint and empty slots is no mask.
        {12, (1 << 12) | (1 << 7), 12, "12 ", 12, ""},
        {3, 1 << 3, -1, "", 0, "Invalid format"},
    };
    for (const Case& c : cases) {
        // Runs the setup again by hand, since one test walks through all cases and the answers and
        // the trace would carry over from the last one.
        SetUp();
        if (c.accepting >= 0) gAnswers[c.accepting] = ToyProcessor::kAccept;
        PartitionInfo info = Record(c.hint, c.mask);
        Common::Error error = QueryFileSystemInfo(info);
        EXPECT_EQ(Text(error), c.error) << c.hint << " " << c.mask;
        EXPECT_EQ(gAsked, c.asked) << c.hint << " " << c.mask;
        if (error.IsEmpty()) {
            EXPECT_EQ(info.kind, c.kind);
        }
        EXPECT_EQ(Text(info.error), c.error);
    }
}

// Unlike a refusal, a damaged superblock is taken as proof of the kind: the search stops at 10,
// keeps that kind in the record and returns the error, although kind 12 would have accepted.
TEST_F(RequestTest, DamagedSuperblockEndsDetectionWithItsKind) {
    gAnswers[10] = ToyProcessor::kDamaged;
    gAnswers[12] = ToyProcessor::kAccept;
    PartitionInfo info = Record(0, 0x1FFFE);
    Common::Error error = QueryFileSystemInfo(info);
    EXPECT_EQ(Text(error), "File record corrupted");
    EXPECT_EQ(gAsked, "2 5 10 ");
    EXPECT_EQ(info.kind, 10u);
    EXPECT_EQ(info.candidateKinds, 0u);
    EXPECT_EQ(info.complete, 0);
    EXPECT_EQ(Text(info.error), "File record corrupted");
}

TEST_F(RequestTest, EmptyPartitionAndCancelledQuery) {
    PartitionInfo empty = Record(0, 0x1FFFE, 0);
    EXPECT_EQ(QueryFileSystemInfo(empty).GetCode(), kErrInvalidPartitionSize);
    EXPECT_EQ(Text(empty.error), "Invalid partition size");

    // A cancelled query leaves the caller's record as it was.
    gAnswers[5] = ToyProcessor::kAccept;
    // The flag is already set when the request starts, but the toy's superblock answer needs no
    // disk access, so the cancellation surfaces only at its ReadSectors call.
    uint8_t cancel = 1;
    PartitionInfo info = Record(5, 0);
    info.cancelFlag = &cancel;
    info.snapshotCounter = 77;
    info.volumeLabel[0] = u'X';
    info.complete = 0;
    // Reading the control structures of the toy reads nothing; a real
    // read sees the cancel byte after its transfer.
    class ReadingToy : public ToyProcessor {
    public:
        ReadingToy() : ToyProcessor(5) {}
        void ReadControlStructures(uint32_t, const PartitionInfo*) override {
            SectorBuffer b(512, 512);
            ReadSectors(0, 1, b.Data());
        }
    };
    RegisterProcessorFactory(5, [] { return static_cast<FSProcessor*>(new ReadingToy); });
    PartitionInfo before = info;
    Common::Error error = RunOnPartition(0x18, info);
    EXPECT_EQ(error.GetCode(), kErrCancelled);
    EXPECT_EQ(std::memcmp(&info.volumeLabel, &before.volumeLabel, sizeof info.volumeLabel), 0);
    EXPECT_EQ(info.snapshotCounter, 77u);
    EXPECT_EQ(info.kind, 5u);
    // A failed detection is stored in the record's error field; a cancellation is only returned.
    EXPECT_TRUE(info.error.IsEmpty());
}

TEST_F(RequestTest, QueryWritesAFreshRecordAndKeepsTheSnapshotCounter) {
    gAnswers[12] = ToyProcessor::kAccept;
    PartitionInfo info = Record(0, 0x1FFFE);
    info.snapshotCounter = 5;
    info.trackedSectors[0] = 1234;
    // This call leaves complete at 0 in spite of its name, while the Locked call below sets it to
    // 1.
    EXPECT_TRUE(QueryFileSystemInfoFull(info).IsEmpty());
    EXPECT_EQ(info.kind, 12u);
    EXPECT_EQ(info.complete, 0);   // the quick form is not a complete read
    info.candidateKinds = 0x1FFFE;
    EXPECT_TRUE(QueryFileSystemInfoLocked(info).IsEmpty());
    EXPECT_EQ(info.complete, 1);
    EXPECT_EQ(info.snapshotCounter, 5u);
    EXPECT_EQ(info.startSector, 10u);
    EXPECT_EQ(info.fsSectors, 50u);
    EXPECT_EQ(info.blockCount, 50u);
    EXPECT_EQ(info.trackedSectors[0], 1234u);
    EXPECT_EQ(disk.Count(Fdisk::kIoWrite), 0u);
}

TEST_F(RequestTest, SnapshotQueryReadsThroughTheSnapshotAndKeepsItsCounter) {
    gAnswers[5] = ToyProcessor::kAccept;
    // The fake's last sector is 63, so the length becomes 64 instead of the record's 50, and 99 is
    // the counter it reports. Disk and start sector must still name the original partition, not
    // the snapshot.
    for (bool direct : {true, false}) {
        FakeSnapshot snapshot;
        snapshot.direct = direct;
        PartitionInfo info = Record(5, 0);
        ToyProcessor::controlReads = 0;
        EXPECT_TRUE(QuerySnapshotInfo(info, &snapshot).IsEmpty()) << direct;
        EXPECT_EQ(info.snapshotCounter, 99u);
        EXPECT_EQ(info.kind, 5u);
        EXPECT_EQ(info.disk, &disk);
        EXPECT_EQ(info.startSector, 10u);
        EXPECT_EQ(info.fsSectors, 64u);   // the snapshot's length
        EXPECT_EQ(info.complete, 1);
        EXPECT_EQ(ToyProcessor::controlReads, 1);
        // Only the indirect form asks the snapshot for the file system's blocks.
        EXPECT_EQ(snapshot.bitmapArgs[2] != 0, !direct);
    }
    FakeSnapshot failing;
    failing.direct = false;
    // The fake returns this error from both Prepare and SetBitmap; the caller sees it as
    // kErrSnapshot, both returned and stored in the record.
    failing.fail = Common::Error(5, 0x7E57, 0x102007, "lock failed");
    PartitionInfo info = Record(5, 0);
    Common::Error error = QuerySnapshotInfo(info, &failing);
    EXPECT_EQ(error.GetCode(), kErrSnapshot);
    EXPECT_EQ(info.error.GetCode(), kErrSnapshot);
    EXPECT_EQ(info.kind, 5u);   // recognised before the snapshot failed
    EXPECT_EQ(info.complete, 0);
}

// For kind 0 all 80 sectors count as free, and minimizing leaves a single sector. The parameters
// carry over from call to call, so each later check adds one change to the ones before it.
TEST_F(RequestTest, LayoutWithoutDiskReadsNothing) {
    PartitionInfo destination;
    destination.sectorSize = 512;
    destination.sectorCount = 80;
    OperationParameters params;
    params.fs = 0;
    EXPECT_TRUE(CalculateLayout(destination, params).IsEmpty());
    EXPECT_EQ(destination.kind, 0u);
    EXPECT_EQ(destination.fsSectors, 80u);
    EXPECT_EQ(destination.freeBlocks, 80u);
    EXPECT_EQ(destination.disk, nullptr);
    EXPECT_TRUE(disk.log.empty());
    params.minimizeSize = 1;
    EXPECT_TRUE(CalculateLayout(destination, params).IsEmpty());
    EXPECT_EQ(destination.fsSectors, 1u);
    params.blockSize = 2;
    EXPECT_EQ(Text(CalculateLayout(destination, params)), "Format impossible");
    params.fs = 17;
    EXPECT_EQ(Text(CalculateLayout(destination, params)), "Invalid format");
}

TEST_F(RequestTest, DriverRequiresDisks) {
    PartitionInfo noDisk = Record(0, 0);
    noDisk.disk = nullptr;
    PartitionInfo out;
    EXPECT_EQ(Text(RunRequest(0x1008, nullptr, &noDisk, nullptr, &out, nullptr)),
              "Internal error: source drive not specified");
    PartitionInfo source = Record(0, 0);
    PartitionInfo target;
    target.sectorCount = 50;
    OperationParameters params;
    EXPECT_EQ(Text(ResizeFileSystem(target, source, params, nullptr)),
              "Internal error: destination drive not specified");
    // The target has no disk here either, but the missing folder name is what gets reported.
    EXPECT_EQ(Text(MergeIntoFolder(target, source, source, params, nullptr)),
              "Internal error: merge directory name not specified");
    EXPECT_EQ(Text(RunOnSnapshot(nullptr, source, target, nullptr)), "Internal error: snapshot drive not specified");
}

TEST_F(RequestTest, MergeOfKindsWithoutMergeIsRefused) {
    gAnswers[12] = ToyProcessor::kAccept;
    PartitionInfo first = Record(12, 0);
    PartitionInfo second = Record(12, 0);
    first.kind = second.kind = 12;
    first.sectorSize = second.sectorSize = 512;
    first.fsSectors = second.fsSectors = 50;
    first.blockCount = second.blockCount = 50;
    PartitionInfo destination;
    // The destination has room for both 50-sector sources, so the refusal comes from the toy,
    // which does not override Merge, and not from a lack of space.
    destination.sectorSize = 512;
    destination.sectorCount = 100;
    OperationParameters params;
    params.fs = 12;
    EXPECT_EQ(MergeFileSystems(destination, first, second, params).GetCode(), kErrMergeImpossible);
}

// A processor that merges by taking the second one over itself.
class MergingToy : public ToyProcessor {
public:
    MergingToy() : ToyProcessor(5) { ++alive; }
    ~MergingToy() override {
        --alive;
        delete taken;
    }
    // Returning the first processor hands over the second with it: from here on the destructor
    // deletes it, and the caller must delete only what Merge returned.
    FSProcessor* Merge(FSProcessor* second, const char16_t*) override {
        taken = second;
        return this;
    }
    FSProcessor* taken = nullptr;
    static inline int alive = 0;
};

TEST_F(RequestTest, AMergeThatReturnsTheFirstProcessorOwnsBothOnce) {
    RegisterProcessorFactory(5, [] { return static_cast<FSProcessor*>(new MergingToy); });
    PartitionInfo first = Record(5, 0);
    first.fsSectors = first.blockCount = 50;
    first.sectorsPerBlock = 1;
    PartitionInfo second = first;
    PartitionInfo destination;
    destination.sectorSize = 512;
    destination.sectorCount = 100;
    OperationParameters params;
    params.fs = 5;
    EXPECT_TRUE(MergeFileSystems(destination, first, second, params).IsEmpty());
    // A processor left undeleted would leave the count above zero, one deleted twice would take it
    // below.
    EXPECT_EQ(MergingToy::alive, 0);
}

// A processor that writes one sector in each writing slot.
class WritingToy : public ToyProcessor {
public:
    WritingToy() : ToyProcessor(5) {}
    void Format() override { Touch(); }
    void Resize(FSProcessor*) override { Touch(); }
    void SetVolumeLabel(const OperationParameters*) override { Touch(); }
    void Finalize(const OperationParameters*) override { Touch(); }

private:
    // Writes one sector at the start of the partition. A writing request in the tests below is
    // expected to get here once, hence their check for exactly one write.
    void Touch() {
        SectorBuffer sector(512, 512);
        std::memset(sector.Data(), 0x5A, 512);
        WriteSectors(0, 1, sector.Data());
    }
};

// Every request that wrote asks its disk to flush after its last write and
// before it answers success; a flush that fails is a failed request ("Write
// error" with the disk's error as cause, and in place the partly-written
// byte); a request that wrote nothing does not flush.
TEST_F(RequestTest, WritesAreFlushedBeforeSuccess) {
    RegisterProcessorFactory(5, [] { return static_cast<FSProcessor*>(new WritingToy); });
    gAnswers[5] = ToyProcessor::kAccept;
    struct Case {
        const char* what;
        uint32_t flags;
        bool otherDisk;     // the target on a second disk
        bool writes;
        uint8_t partly;     // after a failed flush
    };
    // A failed flush sets the partly-written byte for the resize in place, the label and finalize.
    // The format leaves it 0 even though it writes to the source's disk, and so does the copy to
    // the second disk.
    const Case cases[] = {
        {"format", 0x300, false, true, 0},
        {"resize in place", 0x518, false, true, 1},
        {"copy to another disk", 0x518, true, true, 0},
        {"label", 0x88, false, true, 1},
        {"finalize", 0x1009, false, true, 1},
        {"query", 0x9, false, false, 0},
    };
    for (const Case& c : cases) {
        for (bool failFlush : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (failFlush ? ", flush failing" : ""));
            RecordingDisk first(100), second(100);
            // Each disk is flushed once: its first flush fails.
            first.failFlush = second.failFlush = failFlush ? 1 : 0;
            PartitionInfo source = Record(5, 0);
            source.disk = &first;
            PartitionInfo target = source;
            target.disk = c.otherDisk ? &second : &first;
            OperationParameters params;
            params.fs = 5;
            uint8_t partly = 0;
            ResizeRequest request;
            request.flags = c.flags;
            request.params = &params;
            request.source = &source;
            request.destination = &target;
            request.partlyWritten = &partly;
            Common::Error error = RunRequest(request);
            RecordingDisk& written = c.otherDisk ? second : first;
            if (!c.writes) {
                // The query succeeds in the failing round too, since the armed flush is never
                // asked for.
                EXPECT_TRUE(error.IsEmpty()) << Text(error);
                EXPECT_EQ(first.Count(Fdisk::kIoFlush), 0u);
                continue;
            }
            ASSERT_EQ(written.Count(Fdisk::kIoWrite), 1u);
            ASSERT_FALSE(written.log.empty());
            EXPECT_EQ(written.log.back().operation, uint32_t(Fdisk::kIoFlush));
            if (!failFlush) {
                EXPECT_TRUE(error.IsEmpty()) << Text(error);
                continue;
            }
            EXPECT_EQ(error.GetCode(), uint32_t(kErrWrite)) << Text(error);
            EXPECT_EQ(error.GetCause().GetText(), u"injected flush failure");
            EXPECT_EQ(partly, c.partly);
        }
    }
}

// A format, resize or copy onto a place that runs past the disk's last
// sector is refused before anything is written, whatever the kind; a place
// that ends on the last sector is taken.
TEST_F(RequestTest, APlaceBeyondTheDiskIsRefusedBeforeAnyWrite) {
    RegisterProcessorFactory(5, [] { return static_cast<FSProcessor*>(new WritingToy); });
    gAnswers[5] = ToyProcessor::kAccept;
    struct Case {
        uint32_t flags;
        uint64_t start, count;   // the destination on a disk of 100 sectors
        bool refused;
    };
    // The last sector is 99, so 10 + 90 just fits and 10 + 91 is one too many. The place 101 + 0
    // covers no sector but starts past the end, and is refused as well. The last row uses the
    // largest 64-bit count, which must not be mistaken for a size that fits.
    const Case cases[] = {
        {0x518, 10, 90, false}, {0x518, 10, 91, true},  {0x518, 100, 1, true}, {0x518, 101, 0, true},
        {0x300, 50, 50, false}, {0x300, 50, 400, true}, {0x518, 0, ~uint64_t(0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.flags) + " " + std::to_string(c.start) + "+" + std::to_string(c.count));
        RecordingDisk first(100);
        PartitionInfo source = Record(5, 0);
        source.disk = &first;
        PartitionInfo target = source;
        target.startSector = c.start;
        target.sectorCount = c.count;
        OperationParameters params;
        params.fs = 5;
        uint8_t partly = 0;
        Common::Error error = RunRequest(c.flags, &params, &source, nullptr, &target, &partly);
        if (!c.refused) {
            EXPECT_TRUE(error.IsEmpty()) << Text(error);
            EXPECT_EQ(first.Count(Fdisk::kIoWrite), 1u);
            continue;
        }
        EXPECT_EQ(Text(error), "Invalid partition size");
        EXPECT_EQ(first.Count(Fdisk::kIoWrite), 0u);
        // Nothing was written, so the byte must not report a half-changed partition.
        EXPECT_EQ(partly, 0);
    }
}

}  // namespace request_tests
