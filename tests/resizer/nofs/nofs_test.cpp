/*
 * Tests raw copying, moving and formatting of volumes whose contents are treated as plain sectors.
 * The helpers build partition records on recording disks, query the source and then run the
 * resize. The tests compare the bytes on disk, the logged writes, the error text and the byte that
 * reports a partly written target. The registered processors are shared state, so the fixture
 * resets them before and after each test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "resizer/nofs/nofs.h"
#include "resizer/request.h"
#include "../support.h"

using namespace resizer;
using resizer_test::RecordingDisk;
using resizer_test::Text;

namespace nofs_tests {

class NoFSTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetProcessorFactoriesForTesting();
        RegisterNoFSProcessor();
    }
    void TearDown() override { ResetProcessorFactoriesForTesting(); }
};

PartitionInfo Place(Fdisk::SimpleDisk* disk, uint64_t start, uint64_t length) {
    PartitionInfo info;
    info.disk = disk;
    info.sectorSize = disk->GetSectorSize();
    info.startSector = start;
    info.sectorCount = length;
    return info;
}

// Copies [start, start + length) of `from` to `target` raw and returns the
// error text.
std::string Copy(PartitionInfo source, PartitionInfo& target, uint8_t* partly = nullptr,
                 uint32_t extStart = 0) {
    // source is this function's own copy, so what the query fills in does not reach the caller,
    // while target is a reference whose fsSectors and kind the tests read afterwards.
    Common::Error query = QueryFileSystemInfo(source);
    if (!query.IsEmpty()) return Text(query);
    OperationParameters params;
    params.extPartitionStart = extStart;
    return Text(ResizeFileSystem(target, source, params, partly));
}

TEST_F(NoFSTest, SectorSizeChangesBothWays) {
    // The expected length is the source's bytes in target sectors, rounded up: 1001 * 512 / 4096
    // is 125.1, so 126 sectors, and 100 sectors of 4096 bytes become 800 of 512.
    struct Case {
        uint32_t sourceSize, targetSize;
        uint64_t sourceSectors, expected;
    } cases[] = {{512, 4096, 1000, 125}, {512, 4096, 1001, 126}, {4096, 512, 100, 800}, {512, 512, 77, 77}};
    for (const Case& c : cases) {
        RecordingDisk from(c.sourceSectors + 8, c.sourceSize), to(c.expected + 16, c.targetSize);
        from.Fill(c.sourceSize + c.sourceSectors);
        // Two sectors more than needed, so that fsSectors matches if it follows the source's
        // length and not the partition's.
        PartitionInfo target = Place(&to, 3, c.expected + 2);
        ASSERT_EQ(Copy(Place(&from, 4, c.sourceSectors), target), "");
        EXPECT_EQ(target.fsSectors, c.expected);
        EXPECT_EQ(target.kind, 0u);
        uint64_t bytes = c.sourceSectors * c.sourceSize;
        EXPECT_EQ(std::memcmp(to.Bytes().data() + 3 * c.targetSize, from.Bytes().data() + 4 * c.sourceSize, bytes), 0);
        // What the target has beyond the source's bytes in its last sector is zero.
        uint64_t end = c.expected * c.targetSize;
        // Has something to check in the 1001-sector case alone: 126 * 4096 - 1001 * 512 leaves
        // 3584 bytes.
        for (uint64_t i = bytes; i < end; ++i) ASSERT_EQ(to.Bytes()[3 * c.targetSize + i], 0) << i;
    }
    RecordingDisk from(20), to(20, 4096);
    PartitionInfo small = Place(&to, 0, 1);
    // 9 * 512 = 4608 bytes do not fit into one sector of 4096.
    EXPECT_EQ(Copy(Place(&from, 0, 9), small), "Resize impossible");
    RecordingDisk odd(20, 1536), kilo(20, 1024);
    PartitionInfo oddTarget = Place(&odd, 0, 10);
    // Neither 1024 nor 1536 divides the other, so this is refused, while 512 into 1536 goes: the
    // ratio 3 need not be a power of two, and 9 sectors become 3.
    EXPECT_EQ(Copy(Place(&kilo, 0, 9), oddTarget), "Resize impossible");
    EXPECT_EQ(Copy(Place(&from, 0, 9), oddTarget), "");
    EXPECT_EQ(oddTarget.fsSectors, 3u);
}

TEST_F(NoFSTest, OverlappingMovesOnOneDisk) {
    // A target that starts inside the source, as 110 does for a source at 100, has to be written
    // from the end, or it would overwrite sectors not yet read. Moves down go from the start even
    // where they overlap, and so does a target at 40100, right where the source ends.
    struct Case {
        uint64_t from, to;
        bool backward;
    } cases[] = {{100, 110, true}, {110, 100, false}, {100, 100 + 40000, false}, {40000, 100, false}};
    for (const Case& c : cases) {
        const uint64_t length = 40000;   // more than one 16 MiB chunk
        RecordingDisk disk(100000);
        disk.Fill(uint32_t(c.from * 7 + c.to));
        std::vector<uint8_t> original(disk.Bytes().begin() + c.from * 512, disk.Bytes().begin() + (c.from + length) * 512);
        PartitionInfo target = Place(&disk, c.to, length);
        uint8_t partly = 0;
        disk.log.clear();
        ASSERT_EQ(Copy(Place(&disk, c.from, length), target, &partly), "");
        EXPECT_EQ(std::memcmp(disk.Bytes().data() + c.to * 512, original.data(), original.size()), 0) << c.from;
        uint64_t firstWrite = 0;
        for (const auto& t : disk.log)
            if (t.operation == Fdisk::kIoWrite) {
                firstWrite = t.sector;
                break;
            }
        // A forward move writes the target's first sector first, a backward one begins with a
        // later chunk. The length matters here: 40000 sectors exceed one chunk of 32768, and with
        // a single chunk both directions would start at c.to.
        EXPECT_EQ(firstWrite == c.to, !c.backward) << c.from << " -> " << c.to;
        EXPECT_EQ(partly, 0);
    }
}

TEST_F(NoFSTest, CancelHonouredAcrossDisksIgnoredInPlace) {
    RecordingDisk a(300), b(300);
    a.Fill(5);
    uint8_t cancel = 1;
    PartitionInfo source = Place(&a, 10, 200);
    source.cancelFlag = &cancel;
    PartitionInfo other = Place(&b, 10, 200);
    OperationParameters params;
    uint8_t partly = 0;
    PartitionInfo src = source;
    ASSERT_TRUE(QueryFileSystemInfo(src).IsEmpty());
    src.cancelFlag = &cancel;
    EXPECT_EQ(ResizeFileSystem(other, src, params, &partly).GetCode(), kErrCancelled);
    EXPECT_EQ(partly, 0);
    PartitionInfo inPlace = Place(&a, 20, 200);
    std::vector<uint8_t> original(a.Bytes().begin() + 10 * 512, a.Bytes().begin() + 210 * 512);
    // The target overlaps the source by 190 sectors, so stopping halfway could leave neither
    // volume whole; the set flag is ignored and the move completes.
    EXPECT_TRUE(ResizeFileSystem(inPlace, src, params, &partly).IsEmpty());
    EXPECT_EQ(std::memcmp(a.Bytes().data() + 20 * 512, original.data(), original.size()), 0);
}

TEST_F(NoFSTest, FailingWriteGivesWriteErrorAndInPlaceThePartlyWrittenByte) {
    // In place, any failed write counts: even the first may have reached part
    // of its sectors before it failed.
    struct Case {
        bool inPlace;
        uint32_t failWrite;
        uint8_t partly;
    } cases[] = {{false, 2, 0}, {false, 1, 0}, {true, 2, 1}, {true, 1, 1}};
    for (const Case& c : cases) {
        RecordingDisk a(100000), b(100000);
        RecordingDisk& targetDisk = c.inPlace ? a : b;
        targetDisk.failWrite = c.failWrite;
        PartitionInfo source = Place(&a, 100, 40000);
        ASSERT_TRUE(QueryFileSystemInfo(source).IsEmpty());
        PartitionInfo target = Place(&targetDisk, c.inPlace ? 110 : 100, 40000);
        OperationParameters params;
        uint8_t partly = 0;
        Common::Error error = ResizeFileSystem(target, source, params, &partly);
        EXPECT_EQ(Text(error), "Write error") << c.inPlace << " " << c.failWrite;
        EXPECT_EQ(Text(error.GetCause()), "injected write failure");
        EXPECT_EQ(partly, c.partly) << c.inPlace << " " << c.failWrite;
    }
}

// A boot sector with the jump, geometry and hidden-sector fields of a FAT
// or NTFS volume.
void WriteBootSector(RecordingDisk& disk, uint64_t sector, uint32_t hidden) {
    uint8_t* b = disk.Bytes().data() + sector * 512;
    std::memset(b, 0, 512);
    b[0] = 0xEB;
    // Little-endian, so 63 sectors per track land at 0x18 and 255 heads at 0x1A.
    PutLe32(b + 0x18, 0x00FF003F);
    PutLe32(b + 0x1C, hidden);
    PutLe16(b + 510, 0xAA55);
}

// A request that keeps the geometry (a disk clone) copies the boot sector
// as it is, whatever the kind.
TEST_F(NoFSTest, RawCopyOfABootableVolumeGetsNewHiddenSectorsAndGeometry) {
    struct Case {
        uint32_t kind;
        bool keepGeometry;
        bool stamped;
    } cases[] = {{10, false, true}, {12, false, true}, {13, false, true}, {11, false, true},
                 {6, false, false},  {0, false, false}, {11, true, false},  {12, true, false}};
    for (const Case& c : cases) {
        RecordingDisk a(400), b(400);
        b.SetGeometry({32, 63, 0});
        WriteBootSector(a, 50, 50);
        // Filled in by hand instead of queried, so the kind is whatever the case names, though the
        // fixture registers just the raw processor.
        PartitionInfo source = Place(&a, 50, 100);
        source.kind = c.kind;
        source.sectorsPerBlock = 1;
        source.fsSectors = 100;
        source.blockCount = 100;
        source.trackedSectors[0] = 50;
        PartitionInfo target = Place(&b, 200, 100);
        OperationParameters params;
        params.extPartitionStart = 63;
        params.doNotFixGeometry = c.keepGeometry ? 1 : 0;
        // A copy of a recorded source: the record says what it held.
        ASSERT_TRUE(RunRequest(0x1540 | 0x100 | 0x400, &params, &source, nullptr, &target, nullptr).IsEmpty());
        const uint8_t* copied = b.Bytes().data() + 200 * 512;
        if (c.stamped) {
            // Hidden sectors count from extPartitionStart: 200 - 63 = 137. The geometry becomes 32
            // sectors per track and 64 heads, one more than the 63 passed to SetGeometry.
            EXPECT_EQ(GetLe32(copied + 0x1C), 200u - 63) << c.kind;
            EXPECT_EQ(GetLe32(copied + 0x18), 0x0040u << 16 | 32) << c.kind;
        } else {
            EXPECT_EQ(GetLe32(copied + 0x1C), 50u) << c.kind;
            EXPECT_EQ(GetLe32(copied + 0x18), 0x00FF003Fu) << c.kind;
        }
    }
}

TEST_F(NoFSTest, FormatZeroesHeadAndTail) {
    // The head is 136 sectors. Up to that length one write covers the partition; from 137 on a
    // second write clears the end.
    struct Case {
        uint64_t length;
        uint32_t writes;
    } cases[] = {{100, 1}, {136, 1}, {137, 2}, {5000, 2}};
    for (const Case& c : cases) {
        RecordingDisk disk(6000);
        disk.Fill(9);
        PartitionInfo target = Place(&disk, 10, c.length);
        OperationParameters params;
        ASSERT_TRUE(FormatFileSystem(target, params).IsEmpty());
        EXPECT_EQ(disk.Count(Fdisk::kIoWrite), c.writes) << c.length;
        uint64_t head = std::min<uint64_t>(136, c.length);
        for (uint64_t i = 0; i < head * 512; ++i) ASSERT_EQ(disk.Bytes()[10 * 512 + i], 0);
        if (c.length > 136) {
            for (uint64_t i = 0; i < 512; ++i) ASSERT_EQ(disk.Bytes()[(10 + c.length - 1) * 512 + i], 0);
        }
        // At 137 the sector behind the head is also the last one and is zeroed, so the check needs
        // a longer partition. Two bytes are combined because one byte of the fill pattern may be
        // zero by chance.
        if (c.length > 137) {
            EXPECT_NE(disk.Bytes()[(10 + 136) * 512 + 7] | disk.Bytes()[(10 + 136) * 512 + 8], 0);
        }
    }
}

TEST_F(NoFSTest, RecordWithoutLengthIsRefused) {
    NoFSProcessor p;
    PartitionInfo info;
    info.sectorSize = 512;
    try {
        p.SetPartitionInfo(&info);
        FAIL();
    } catch (const Common::Error& e) {
        EXPECT_EQ(Text(e), "Internal error: invalid FS NONE partition information");
    }
}

}  // namespace nofs_tests
