// Checks the behaviour processors share whatever the file system: bounds and alignment of
// transfers, joining of block lists, error causes, cancelling, partition records and snapshot
// calls. A toy processor is usually placed on a recording disk or a fake snapshot, and the tests
// then compare error texts, logged transfers and the fields left behind. SetPlacement comes before
// any transfer, since it supplies the disk, the origin and the sector size. Fields such as
// sectorsPerBlock are then set by hand.
#define WZT_SOURCE_ID 0x7E570002
#include <gtest/gtest.h>

#include "fdisk/snapshot_volume.h"
#include "resizer/processor.h"
#include "resizer/records.h"
#include "support.h"

using namespace resizer;
using resizer_test::RecordingDisk;
using resizer_test::Text;
using resizer_test::ToyProcessor;
using resizer_test::FakeSnapshot;

namespace processor_tests {

// Turns a thrown Common::Error into a return value so that its code, text and cause can be checked
// in turn. An empty error means that f returned normally. Exceptions of other types pass through
// and fail the test.
template <typename F>
Common::Error Caught(F f) {
    try {
        f();
    } catch (const Common::Error& e) {
        return e;
    }
    return Common::Error();
}

TEST(ProcessorIoTest, BoundsAreTheFileSystemNotThePartition) {
    RecordingDisk disk(100);
    ToyProcessor p(1);
    p.SetPlacement(&disk, 0, 10, 50, nullptr, nullptr, nullptr, nullptr);
    // SetPlacement sets fsSectors to the partition's 50 sectors, so the smaller size has to be set
    // after it. The read below ends exactly at sector 40 and lands at 10 + 32 = 42 on the disk.
    p.fsSectors = 40;
    SectorBuffer buffer(8 * 512, 512);
    EXPECT_TRUE(Caught([&] { p.ReadSectors(32, 8, buffer.Data()); }).IsEmpty());
    EXPECT_EQ(disk.log.back().sector, 42u);
    // In turn: a start at the end, a range ending at 41, one longer than the file system, and one
    // whose end wraps round to 1 and would pass a plain start + count test. The first three still
    // fit in the 50-sector partition.
    struct Case {
        uint64_t start;
        uint32_t count;
    } outside[] = {{40, 1}, {33, 8}, {0, 41}, {~uint64_t(0), 2}};
    for (const Case& c : outside) {
        EXPECT_EQ(Text(Caught([&] { p.ReadSectors(c.start, c.count, buffer.Data()); })),
                  "Internal error: attempt to read outside partition");
        EXPECT_EQ(Text(Caught([&] { p.WriteSectors(c.start, c.count, buffer.Data()); })),
                  "Internal error: attempt to write outside partition");
    }
    EXPECT_EQ(Text(Caught([&] { p.ReadSectors(0, 1, buffer.Data() + 8); })), "Internal error: unaligned read");
    EXPECT_EQ(Text(Caught([&] { p.WriteSectors(0, 1, buffer.Data() + 8); })), "Internal error: unaligned write");
    // One entry, from the first read: every refusal came before the disk was touched.
    EXPECT_EQ(disk.log.size(), 1u);
}

TEST(ProcessorIoTest, BlockListsAreCoalesced) {
    RecordingDisk disk(400);
    ToyProcessor p(1);
    p.SetPlacement(&disk, 512, 0, 400, nullptr, nullptr, nullptr, nullptr);
    p.sectorsPerBlock = 2;
    // Two runs of adjacent blocks. At 2 sectors a block, 7 to 9 become 6 sectors from 14, and 20
    // to 21 become 4 sectors from 40.
    const uint32_t blocks[] = {7, 8, 9, 20, 21};
    SectorBuffer buffer(5 * 1024, 512);
    p.ReadBlocks(blocks, 5, buffer.Data());
    ASSERT_EQ(disk.log.size(), 2u);
    EXPECT_EQ(disk.log[0].sector, 14u);
    EXPECT_EQ(disk.log[0].count, 6u);
    EXPECT_EQ(disk.log[1].sector, 40u);
    EXPECT_EQ(disk.log[1].count, 4u);
    p.WriteBlocks(blocks, 5, buffer.Data());
    EXPECT_EQ(disk.Count(Fdisk::kIoWrite), 2u);
    EXPECT_EQ(p.writtenSectors, 10u);
}

TEST(ProcessorIoTest, DiskErrorsBecomeTheCauseAndCancelFollowsTheTransfer) {
    RecordingDisk disk(10);
    disk.failWrite = 1;
    ToyProcessor p(1);
    // The processor is given this flag's address, so setting the variable later is enough to
    // cancel.
    uint8_t cancel = 0;
    p.SetPlacement(&disk, 0, 0, 10, &cancel, nullptr, nullptr, nullptr);
    SectorBuffer buffer(512, 512);
    Common::Error error = Caught([&] { p.WriteSectors(0, 1, buffer.Data()); });
    EXPECT_EQ(error.GetCode(), kErrWrite);
    EXPECT_EQ(Text(error), "Write error");
    EXPECT_EQ(Text(error.GetCause()), "injected write failure");
    // A failed write is not counted.
    EXPECT_EQ(p.writtenSectors, 0u);
    // The flag is looked at after the transfer, so this write reaches the disk and is counted
    // before the cancel error is thrown.
    cancel = 1;
    error = Caught([&] { p.WriteSectors(1, 1, buffer.Data()); });
    EXPECT_EQ(error.GetCode(), kErrCancelled);
    EXPECT_EQ(p.writtenSectors, 1u);   // the cancelled write happened
    // The test does not set cancel back to 0 itself, so the read below passes only because of this
    // call.
    p.ResetCancelFlag();
    EXPECT_TRUE(Caught([&] { p.ReadSectors(0, 1, buffer.Data()); }).IsEmpty());
}

TEST(ProcessorPlacementTest, SectorSizeRules) {
    RecordingDisk disk(10);
    ToyProcessor p(1);
    // With neither a disk nor a size there is nothing to take the sector size from. With a disk, 0
    // means the disk's own size, and any other value must equal it.
    EXPECT_EQ(Text(Caught([&] { p.SetPlacement(nullptr, 0, 0, 10, nullptr, nullptr, nullptr, nullptr); })),
              "Internal error: sector size not specified");
    EXPECT_EQ(Text(Caught([&] { p.SetPlacement(&disk, 4096, 0, 10, nullptr, nullptr, nullptr, nullptr); })),
              "Internal error: sector size does not match in SetPlacement");
    const uint64_t tracked[4] = {5, 6, 7, 8};
    p.SetPlacement(&disk, 0, 3, 7, nullptr, nullptr, nullptr, tracked);
    EXPECT_EQ(p.sectorSize, 512u);
    EXPECT_EQ(p.fsSectors, 7u);
    EXPECT_EQ(p.trackedSectors[3], 8u);
}

TEST(ProcessorRecordTest, PartitionInfoBothWays) {
    RecordingDisk disk(10);
    ToyProcessor p(4);
    p.SetPlacement(&disk, 0, 2, 8, nullptr, nullptr, nullptr, nullptr);
    // A minimum as large as the partition's 8 sectors is reported as 0, while 5 is reported as it
    // is.
    p.minimumSectors = 8;
    PartitionInfo info;
    p.GetPartitionInfo(&info);
    EXPECT_EQ(info.kind, 4u);
    EXPECT_EQ(info.minimumSectors, 0u);
    EXPECT_EQ(info.cancelFlag, nullptr);
    EXPECT_EQ(info.directoriesCount, 1u);
    p.minimumSectors = 5;
    p.GetPartitionInfo(&info);
    EXPECT_EQ(info.minimumSectors, 5u);

    // Bad and free blocks together may not exceed the block count: 3 + 8 = 11 is refused for 10
    // blocks, and 3 + 7 = 10 is accepted. A count of 2^32 no longer fits in 32 bits and has its
    // own message.
    struct Case {
        uint64_t blocks, bad, free;
        const char* error;
    } cases[] = {
        {10, 3, 8, "Internal error: invalid generic partition information"},
        {10, 11, 0, "Internal error: invalid generic partition information"},
        {0, 0, 0, "Internal error: invalid generic partition information"},
        {uint64_t(1) << 32, 0, 0, "Filesystem too large for 32-bit version"},
        {10, 3, 7, ""},
    };
    for (const Case& c : cases) {
        PartitionInfo record;
        record.sectorSize = 512;
        record.fsSectors = 10;
        record.blockCount = c.blocks;
        record.badBlockCount = c.bad;
        record.freeBlocks = c.free;
        EXPECT_EQ(Text(Caught([&] { p.SetPartitionInfo(&record); })), c.error) << c.blocks << " " << c.bad;
    }
}

TEST(ProcessorRecordTest, ChunkSizeAndUsableBlocks) {
    ToyProcessor p(1);
    p.sectorSize = 512;
    p.sectorsPerBlock = 2;
    EXPECT_EQ(Text(Caught([&] { p.CheckChunkSize(0); })), "Internal error: invalid chunk size");
    // A chunk must be a whole number of blocks. With 1024-byte blocks, 1536 is one and a half,
    // while 4096 gives 4.
    EXPECT_EQ(Text(Caught([&] { p.CheckChunkSize(1536); })), "Internal error: invalid chunk size");
    p.CheckChunkSize(4096);
    EXPECT_EQ(p.chunkBlocks, 4u);
    p.blockCount = 8193;   // two bitmap blocks of 8192 bits
    p.freeBlocks = 100;
    // The bitmap's own blocks are taken off as well as the free ones, which leaves 8091.
    EXPECT_EQ(p.GetUsableBlocks(), 8193u - 2 - 100);
}

TEST(ProcessorRecordTest, DefaultSlots) {
    ToyProcessor p(1);
    EXPECT_EQ(Text(Caught([&] { p.SetFileFilter(nullptr); })), "Internal error: file filtering not supported");
    EXPECT_EQ(Text(Caught([&] { p.SetVolumeLabel(nullptr); })), "Unable to set volume label");
    EXPECT_EQ(Text(Caught([&] { (void)p.Merge(nullptr, nullptr); })), "Merge impossible");
    EXPECT_EQ(Text(Caught([&] { p.SetAlternateMode(); })), "Unsupported image version");
    // The same table goes through both calls, so the final count of 0 shows that GetRemapTable
    // empties what InitRemapTable set up.
    NumberArray table;
    p.InitRemapTable(&table);
    EXPECT_EQ(table.Count(), 1u);
    EXPECT_EQ(table.Width(), 0u);
    p.GetRemapTable(&table);
    EXPECT_EQ(table.Count(), 0u);
    EXPECT_EQ(p.CreateReplayDisk(), nullptr);
}

TEST(ProcessorSnapshotTest, HooksReachTheSnapshotVolume) {
    FakeSnapshot snapshot;
    ToyProcessor p(1);
    p.SetPlacement(&snapshot, 0, 0, 64, nullptr, nullptr, nullptr, nullptr);
    p.sectorsPerBlock = 4;
    p.blockCount = 16;
    // This path passes the block size and count without preparing the volume or handing over bits.
    // CreateSnapshot below does both, and prepares all 16 * 4 = 64 sectors.
    p.ReadControlStructuresOnSnapshot();
    EXPECT_EQ(snapshot.prepared, 0u);
    EXPECT_EQ(snapshot.bitmapArgs[1], 4u);
    EXPECT_EQ(snapshot.bitmapArgs[2], 16u);
    EXPECT_FALSE(snapshot.withBits);
    Bitmap used;
    used.Resize(16);
    p.CreateSnapshot(true, 0, 4, used);
    EXPECT_EQ(snapshot.prepared, 64u);
    EXPECT_TRUE(snapshot.withBits);
    // No owner means no pending change. A change is accepted when its owner is the processor's own
    // volume, and one owned by another volume is an error.
    EXPECT_EQ(p.NextSnapshotChange(), kNone64);
    snapshot.owner = &snapshot;
    EXPECT_EQ(p.NextSnapshotChange(), 17u);
    FakeSnapshot other;
    snapshot.owner = &other;
    EXPECT_EQ(Text(Caught([&] { (void)p.NextSnapshotChange(); })), "Unable to create volume snapshot");
    EXPECT_EQ(p.QuerySnapshot().size(), 3u);
    // Set last, because from here on the fake's calls fail. The volume's own error must survive as
    // the cause.
    snapshot.fail = Common::Error(5, 0x7E57, 0x102007, "lock failed");
    Common::Error error = Caught([&] { p.CreateSnapshot(false, 0, 4, 16, nullptr); });
    EXPECT_EQ(error.GetCode(), kErrSnapshot);
    EXPECT_EQ(Text(error.GetCause()), "lock failed");
}

TEST(ProcessorSnapshotTest, OtherDisksHaveNoSnapshot) {
    RecordingDisk disk(10);
    ToyProcessor p(1);
    p.SetPlacement(&disk, 0, 0, 10, nullptr, nullptr, nullptr, nullptr);
    // A plain disk is not a snapshot volume, so the calls must end in an error.
    EXPECT_EQ(Text(Caught([&] { p.ReadControlStructuresOnSnapshot(); })), "Unable to create volume snapshot");
    EXPECT_EQ(Text(Caught([&] { (void)p.QuerySnapshot(); })), "Unable to create volume snapshot");
}

TEST(ProcessorErrorTest, StaticRecordsKeepTheirCodeAndGainCausesByCloning) {
    Common::Error plain = Caught([] { RESIZER_THROW(1, kErrResizeImpossible, "Resize impossible"); });
    EXPECT_EQ(plain.GetCode(), 0x70008u);
    // The comparison works both ways: a text given to one of the four unused codes fails here, and
    // so does a used code without one.
    for (uint32_t code = 0x70002; code <= 0x70026; ++code) {
        const char* text = ErrorCodeText(code);
        bool unused = code == 0x7000C || code == 0x7000D || code == 0x70015 || code == 0x70020;
        EXPECT_EQ(text == nullptr, unused) << std::hex << code;
    }
    Common::Error cause(1, 2, 0x40001, "disk");
    Common::Error first = MakeCausedError(RESIZER_RECORD(2, kErrRead, "Read error"), cause);
    // Building the same error again with an empty cause must not disturb the cause held by the
    // first.
    Common::Error second = MakeCausedError(RESIZER_RECORD(2, kErrRead, "Read error"), Common::Error());
    EXPECT_EQ(Text(first.GetCause()), "disk");
    EXPECT_EQ(Text(first), "Read error");
}

}  // namespace processor_tests
