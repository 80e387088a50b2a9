// The NTFS layout calculation and format: the automatic cluster size by
// volume and sector size, the places of the system files, the log size, the
// minimum size, the cluster cap, what a copy takes over from its source and
// when it refuses; and over a memory disk, what the format writes that the
// outside checkers do not look at (free records, bitmap padding, the
// order of the root's entries) and a write failure reaching the caller.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "resizer/helpers.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/request.h"
#include "resizer/support.h"

using namespace resizer;
using namespace resizer::ntfs;
using resizer_test::RecordingDisk;
using resizer_test::ErrorTextOf;
using resizer_test::Text;

namespace ntfs_layout_tests {

// Being 64 bits wide, it carries products such as 65536 * kMiB, which is 2^36 and would not fit 32
// bits.
constexpr uint64_t kMiB = 1 << 20;

// Surrounds each test with a clean table of processor factories. The tests that go through
// CalculateLayout or FormatFileSystem need the NTFS registration, because those calls name the
// file system only by its kind; the others build an NTFSProcessor directly.
class NtfsLayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clearing before registering lets a test start with the NTFS registration alone, whatever
        // ran earlier in the process.
        ResetProcessorFactoriesForTesting();
        RegisterNTFSProcessor();
    }
    void TearDown() override { ResetProcessorFactoriesForTesting(); }
};

// A processor placed on `sectors` sectors without a disk.
struct Placed {
    // The volume starts at sector 2048, which later appears as hiddenSectors. The null disk is
    // enough for layout calculation, and it also lets the processor shorten the volume without a
    // device behind it.
    Placed(uint64_t sectors, uint32_t sectorSize = 512) {
        p.SetPlacement(nullptr, sectorSize, 2048, sectors, nullptr, nullptr, nullptr, nullptr);
    }
    NTFSProcessor p;
};

// Runs the layout through the public request, so the answer is read from the PartitionInfo fields
// and not from the processor.
TEST_F(NtfsLayoutTest, AutomaticClusterSizeThroughTheRequest) {
    struct Case {
        const char* what;
        uint64_t bytes;
        uint32_t sectorSize;
        uint8_t minimize;
        uint32_t clusterBytes;
        uint32_t recordBytes;
    };
    // The cluster grows with the volume: 512 bytes at 300 MiB, 2048 from 1 GiB up to just below 2
    // GiB, 4096 from 2 GiB. A cluster cannot be smaller than a sector, so with 4096-byte sectors
    // even 300 MiB gets 4096, and the file record grows from 1024 to a whole sector as well.
    // Minimizing keeps one-sector clusters although 4 GiB would otherwise get 4096.
    const Case cases[] = {
        {"300 MiB", 300 * kMiB, 512, 0, 512, 1024},
        {"1 GiB", 1024 * kMiB, 512, 0, 2048, 1024},
        {"just below 2 GiB", 2047 * kMiB, 512, 0, 2048, 1024},
        {"2 GiB", 2048 * kMiB, 512, 0, 4096, 1024},
        {"64 GiB", 65536 * kMiB, 512, 0, 4096, 1024},
        {"4096-byte sectors", 1024 * kMiB, 4096, 0, 4096, 4096},
        {"4096-byte sectors, 300 MiB", 300 * kMiB, 4096, 0, 4096, 4096},
        {"minimized", 4096 * kMiB, 512, 1, 512, 1024},
    };
    for (const Case& c : cases) {
        PartitionInfo info;
        info.sectorSize = c.sectorSize;
        info.startSector = 2048;
        // The count is in the volume's own sectors: 1 GiB is 2097152 sectors of 512 bytes but
        // 262144 of 4096.
        info.sectorCount = c.bytes / c.sectorSize;
        info.kind = NTFSProcessor::kKind;
        OperationParameters params;
        params.fs = NTFSProcessor::kKind;
        params.minimizeSize = c.minimize;
        Common::Error error = CalculateLayout(info, params);
        ASSERT_TRUE(error.IsEmpty()) << c.what << ": " << Text(error);
        EXPECT_EQ(info.sectorsPerBlock * c.sectorSize, c.clusterBytes) << c.what;
        EXPECT_EQ(info.inodeSize, c.recordBytes) << c.what;
        // A minimized volume is cut down to what it needs, so its cluster count does not follow
        // from the sector count.
        if (!c.minimize) {
            // One sector is kept out of the clusters for the backup boot sector and the rest is
            // rounded down: 2 GiB has 4194304 sectors, and 4194303 / 8 gives 524287 clusters.
            EXPECT_EQ(info.blockCount, (info.sectorCount - 1) / info.sectorsPerBlock) << c.what;
        }
    }
}

// Follows the system files cluster by cluster from the start of the volume. Each place depends on
// the lengths before it, so a change to one length moves every expectation after it.
TEST_F(NtfsLayoutTest, SystemAreaOfFourKiBClusters) {
    // n = 1,000,000 clusters of 4 KiB (one sector more for the backup boot sector).
    Placed v(8000001);
    OperationParameters params;
    // A null source asks for a fresh layout; the copy tests pass the source processor here.
    v.p.CalculateParameters(&params, nullptr);
    EXPECT_EQ(v.p.sectorsPerBlock, 8u);
    EXPECT_EQ(v.p.blockCount, 1000000u);
    EXPECT_EQ(v.p.bootClusters, 2u);
    EXPECT_EQ(v.p.mftLcn, 3u);            // MFT bitmap at 2
    EXPECT_EQ(v.p.recordCount, 16u);      // 4 clusters of 1 KiB records
    // The table fills clusters 7 to 38: 65536 characters of 2 bytes are 128 KiB, or 32 clusters.
    EXPECT_EQ(v.p.FileFirstBlock(10), 7u);  // upper-case table
    EXPECT_EQ(v.p.FileFirstBlock(4), 39u);  // attribute definitions
    EXPECT_EQ(v.p.mirrLcn, 49u);          // root index record at 48
    // The demand equals the mirror's cluster number. The log and the cluster bitmap lie behind the
    // mirror and are not part of it.
    EXPECT_EQ(v.p.reqBlocks[0], 49u);
    EXPECT_EQ(v.p.FileFirstBlock(2), 50u);  // log file
    // 2 MiB plus half a per cent (5000 clusters) in 16 KiB steps.
    EXPECT_EQ(v.p.logClusters, 5512u);
    // The cluster bitmap follows the log directly, so its place moves with the log's length.
    EXPECT_EQ(v.p.FileFirstBlock(6), 50u + 5512u);
    // Bitmap of 1,000,000 bits: 31 clusters.
    EXPECT_EQ(v.p.freeBlocks, 1000000u - 50u - 5512u - 31u);
    EXPECT_EQ(v.p.hiddenSectors, 2048u);
    EXPECT_EQ(v.p.mftHeadRecords, 16u);
    // Four records of 1 KiB fill the mirror's single cluster, which is why the log starts right
    // behind it at 50.
    EXPECT_EQ(v.p.mirrRecordCount, 4u);
    // The demand at every larger cluster: the last cluster of the mirror.
    const uint32_t larger[8] = {49, 26, 15, 9, 6, 0, 0, 0};
    // Index k stands for clusters of 4 KiB << k. Index 4 is 64 KiB, the largest cluster the layout
    // accepts, so the entries after it stay 0.
    for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(v.p.reqBlocks[k], larger[k]) << k;
}

// Covers the requested cluster size and the record floor, both given in sectors, together with the
// refusals of a fresh layout.
TEST_F(NtfsLayoutTest, SizesChosenAndRefused) {
    struct Case {
        const char* what;
        uint64_t sectors;
        uint32_t sectorSize;
        uint32_t blockSize;
        uint32_t floor;
        const char* error;
        uint32_t perCluster, recordSectors, indexSectors, records;
    };
    // A record never shares less than a full cluster's worth of space: 64 KiB clusters hold 64
    // records of 1 KiB. A floor of 8 sectors lifts both the automatic cluster and the record to 4
    // KiB, but gives way to an explicit cluster of 2 sectors. Eight sectors fail at 8 per cluster
    // because the backup boot sector leaves only 7. The volume of 4096 sectors is 2 MiB, which the
    // smallest log alone would use up.
    const Case cases[] = {
        {"64 KiB clusters hold 64 records", 614400, 512, 128, 0, "", 128, 2, 8, 64},
        {"record floor of 4 KiB", 131072, 512, 0, 8, "", 8, 8, 8, 16},
        {"floor above a requested cluster is dropped", 131072, 512, 2, 8, "", 2, 2, 8, 16},
        {"floor not a power of two is ignored", 131072, 512, 0, 3, "", 1, 2, 8, 16},
        {"clusters of 3 sectors", 614400, 512, 3, 0, "Format impossible", 0, 0, 0, 0},
        {"clusters of 256 sectors", 614400, 512, 256, 0, "Format impossible", 0, 0, 0, 0},
        {"sectors of 256 bytes", 614400, 256, 0, 0, "Format impossible", 0, 0, 0, 0},
        {"one cluster long", 8, 512, 8, 0, "Format impossible", 0, 0, 0, 0},
        {"too small for the system files", 4096, 512, 0, 0, "Format impossible", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Placed v(c.sectors, c.sectorSize);
        OperationParameters params;
        // Zero leaves the cluster size to the automatic choice.
        params.blockSize = c.blockSize;
        params.kindWord = c.floor;
        // An empty expected text means that the calculation must finish without an error.
        EXPECT_EQ(ErrorTextOf([&] { v.p.CalculateParameters(&params, nullptr); }), c.error) << c.what;
        // A refused case has no layout to compare; its last four columns are only fillers.
        if (*c.error) continue;
        EXPECT_EQ(v.p.sectorsPerBlock, c.perCluster) << c.what;
        EXPECT_EQ(v.p.recordSectors, c.recordSectors) << c.what;
        EXPECT_EQ(v.p.indexBlockSectors, c.indexSectors) << c.what;
        EXPECT_EQ(v.p.recordCount, c.records) << c.what;
    }
}

TEST_F(NtfsLayoutTest, MinimizedAndCappedCounts) {
    // 300 MiB minimized: one-sector clusters; needed = 4096 log + 1 MFT
    // bitmap + 391 system clusters; its bitmap takes 2 clusters.
    Placed small(614400);
    OperationParameters params;
    // Makes the calculation shrink the volume to its demand instead of filling the 614400 sectors.
    params.minimizeSize = 1;
    small.p.CalculateParameters(&params, nullptr);
    EXPECT_EQ(small.p.sectorsPerBlock, 1u);
    EXPECT_EQ(small.p.reqBlocks[0], 391u);
    // The sum is 4490 clusters. One bit for each takes 562 bytes, hence the 2 sectors of bitmap,
    // which are themselves part of the count.
    EXPECT_EQ(small.p.blockCount, 4096u + 1 + 391 + 2);
    // The extra sector is the backup boot sector, so 614400 sectors shrink to 4491.
    EXPECT_EQ(small.p.fsSectors, 4490u + 1);
    EXPECT_EQ(small.p.freeBlocks, 0u);
    EXPECT_EQ(small.p.logClusters, 4096u);

    // More than 0xFFFFFF00 clusters: cut, and without a disk the length too.
    Placed huge(uint64_t(1) << 33);
    OperationParameters one;
    // One-sector clusters are needed to reach the cap: with 8 sectors to a cluster, 2^33 sectors
    // would make only about 2^30 clusters.
    one.blockSize = 1;
    huge.p.CalculateParameters(&one, nullptr);
    EXPECT_EQ(huge.p.blockCount, 0xFFFFFF00u);
    EXPECT_EQ(huge.p.fsSectors, 0xFFFFFF00ull + 1);
    // The log stops at 64 MiB of growth cap: 2 MiB + min(0.5 %, 64 MiB - 2 MiB).
    EXPECT_EQ(huge.p.logClusters, 0x4000000u / 512);
}

// A read source: an NTFS processor with the counts a control-structure scan leaves.
struct Source {
    // The fields are set by hand in place of reading a disk. The volume has 100000 clusters of 8
    // sectors and one more sector for the backup boot sector.
    Source() {
        p.SetPlacement(nullptr, 512, 2048, 8 * 100000 + 1, nullptr, nullptr, nullptr, nullptr);
        p.sectorsPerBlock = 8;
        p.blockCount = 100000;
        p.recordSectors = 2;
        p.recordCount = 5000;
        p.freeRecordCount = 120;
        p.extraNameCount = 7;
        p.filesCount = 4000;
        p.directoriesCount = 300;
        p.totalFileBytes = 123456789;
        p.bootClusters = 2;
        // Entry k is the demand with clusters of 4 KiB << k. The values shrink a little less than
        // by half at each step, so a copy that reads the wrong entry gives a different number.
        const uint32_t demand[8] = {20000, 10500, 5600, 3000, 1700, 1000, 640, 400};
        // Copies all eight entries, so the array here must keep the element type and length of
        // reqBlocks.
        std::memcpy(p.reqBlocks, demand, sizeof demand);
        std::memcpy(p.volumeId, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
        p.volumeLabel[0] = u'V';
        p.objIdRecord = 25;
    }
    NTFSProcessor p;
};

// Copies one source to several cluster sizes. Counts of records, names and files must come over
// unchanged, while everything measured in clusters must be converted.
TEST_F(NtfsLayoutTest, CopyTakesOverAndRescalesTheDemand) {
    struct Case {
        const char* what;
        uint32_t blockSize;
        uint32_t perCluster;
        uint32_t demand[8];
        uint32_t bootClusters;
    };
    // Larger clusters shift the demand table towards its start and fill the end with 0: doubling
    // begins with 10500, and 16 times begins with entry 4, which is 1700. Smaller clusters shift
    // it the other way and fill the front by multiplying, so quartering begins with 80000 and
    // 40000. The boot area stays 16 sectors, rounded up to whole clusters: 8 clusters of 2
    // sectors, but 1 cluster of 16 or of 128.
    const Case cases[] = {
        {"same clusters", 0, 8, {20000, 10500, 5600, 3000, 1700, 1000, 640, 400}, 2},
        {"halved", 4, 4, {40000, 20000, 10500, 5600, 3000, 1700, 1000, 640}, 4},
        {"quartered", 2, 2, {80000, 40000, 20000, 10500, 5600, 3000, 1700, 1000}, 8},
        {"doubled", 16, 16, {10500, 5600, 3000, 1700, 1000, 640, 400, 0}, 1},
        {"times 16", 128, 128, {1700, 1000, 640, 400, 0, 0, 0, 0}, 1},
    };
    for (const Case& c : cases) {
        Source source;
        NTFSProcessor target;
        // Two million sectors leave room for the demand at each cluster size in the table, so no
        // case fails for lack of space.
        target.SetPlacement(nullptr, 512, 4096, 2000000, nullptr, nullptr, nullptr, nullptr);
        OperationParameters params;
        params.blockSize = c.blockSize;
        // With a source given, a block size of 0 means the source's clusters of 8 sectors, not the
        // automatic choice.
        target.CalculateParameters(&params, &source.p);
        EXPECT_EQ(target.sectorsPerBlock, c.perCluster) << c.what;
        for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(target.reqBlocks[k], c.demand[k]) << c.what << " " << k;
        EXPECT_EQ(target.bootClusters, c.bootClusters) << c.what;
        // Records are counted and sized independently of the cluster, so these values hold for
        // every case.
        EXPECT_EQ(target.recordCount, 5000u);
        EXPECT_EQ(target.recordSectors, 2u);
        EXPECT_EQ(target.freeRecordCount, 120u);
        EXPECT_EQ(target.extraNameCount, 7u);
        EXPECT_EQ(target.filesCount, 4000u);
        EXPECT_EQ(target.directoriesCount, 300u);
        EXPECT_EQ(target.totalFileBytes, 123456789u);
        EXPECT_EQ(target.objIdRecord, 25u);
        EXPECT_EQ(target.volumeLabel[0], u'V');
        EXPECT_EQ(std::memcmp(target.volumeId, source.p.volumeId, 8), 0) << c.what;
        EXPECT_EQ(target.keepStart, 0u);
        // Taken from the target's own start; the source's would be 2048.
        EXPECT_EQ(target.hiddenSectors, 4096u);
    }
    // A new serial when asked for.
    Source source;
    NTFSProcessor target;
    target.SetPlacement(nullptr, 512, 4096, 2000000, nullptr, nullptr, nullptr, nullptr);
    OperationParameters params;
    params.newSerialNumber = 1;
    // Shows up in the target as keepStart, which stayed 0 in the cases above.
    params.disableFitting = 1;
    target.CalculateParameters(&params, &source.p);
    EXPECT_NE(std::memcmp(target.volumeId, source.p.volumeId, 8), 0);
    EXPECT_EQ(target.keepStart, 1u);
}

// A refusal with a source reads "Resize impossible", where a fresh layout says "Format
// impossible". The cases with an empty text mark the near side of each limit, where the copy must
// still go through.
TEST_F(NtfsLayoutTest, CopyRefusals) {
    // They let a case put source and target on the same disk or on different ones, and are far
    // shorter than the volumes placed on them.
    Fdisk::MemoryDisk disk(16), other(16);
    struct Case {
        const char* what;
        // A plain function pointer takes only lambdas without captures, so the two disks are
        // handed over as arguments.
        void (*prepare)(NTFSProcessor& source, NTFSProcessor& target, Fdisk::SimpleDisk* disk,
                        Fdisk::SimpleDisk* other);
        uint32_t blockSize;
        const char* error;
    };
    const Case cases[] = {
        {"clusters of 3 sectors", [](NTFSProcessor&, NTFSProcessor&, Fdisk::SimpleDisk*, Fdisk::SimpleDisk*) {}, 3,
         "Resize impossible"},
        {"sector sizes differ",
         [](NTFSProcessor& s, NTFSProcessor&, Fdisk::SimpleDisk*, Fdisk::SimpleDisk*) { s.sectorSize = 4096; }, 0,
         "Resize impossible"},
        {"larger clusters over unsupported compression",
         [](NTFSProcessor& s, NTFSProcessor&, Fdisk::SimpleDisk*, Fdisk::SimpleDisk*) {
             // The request for 16 sectors doubles the source's clusters of 8; the next case halves
             // them and is allowed.
             s.conditionFlags = NTFSProcessor::kUnsupportedCompression;
         },
         16, "Resize impossible"},
        {"smaller clusters over unsupported compression",
         [](NTFSProcessor& s, NTFSProcessor&, Fdisk::SimpleDisk*, Fdisk::SimpleDisk*) {
             s.conditionFlags = NTFSProcessor::kUnsupportedCompression | NTFSProcessor::kUnownedClusters;
         },
         4, ""},
        {"demand overflowing smaller clusters",
         [](NTFSProcessor& s, NTFSProcessor&, Fdisk::SimpleDisk*, Fdisk::SimpleDisk*) {
             // Going from 8 to 2 sectors multiplies the demand by 4, so one more than a quarter of
             // the cap ends up just above it.
             s.reqBlocks[0] = (NTFSProcessor::kMaxClusters >> 2) + 1;
         },
         2, "Resize impossible"},
        {"too small for the contents",
         [](NTFSProcessor& s, NTFSProcessor&, Fdisk::SimpleDisk*, Fdisk::SimpleDisk*) { s.reqBlocks[0] = 249990; },
         0, "Resize impossible"},
        {"bad clusters under an overlapping target",
         [](NTFSProcessor& s, NTFSProcessor& t, Fdisk::SimpleDisk* d, Fdisk::SimpleDisk*) {
             s.badBlocks = 1;
             // On one disk the source covers sectors 2048 to 802048 and the target begins at 4096,
             // so the two overlap.
             s.disk = t.disk = d;
         },
         0, "Unable to resize partition with bad blocks"},
        {"bad clusters copied to another disk",
         [](NTFSProcessor& s, NTFSProcessor& t, Fdisk::SimpleDisk* d, Fdisk::SimpleDisk* o) {
             s.badBlocks = 1;
             s.disk = d;
             t.disk = o;
         },
         0, ""},
        {"bad clusters copied behind the source",
         [](NTFSProcessor& s, NTFSProcessor& t, Fdisk::SimpleDisk* d, Fdisk::SimpleDisk*) {
             s.badBlocks = 1;
             s.disk = t.disk = d;
             // The first sector behind the source: the disk is shared, but the ranges no longer
             // overlap.
             t.startSector = s.startSector + s.fsSectors;
         },
         0, ""},
    };
    for (const Case& c : cases) {
        Source source;
        NTFSProcessor target;
        target.SetPlacement(nullptr, 512, 4096, 2000000, nullptr, nullptr, nullptr, nullptr);
        // Must run after both placements, because it overrides some of the values they set.
        c.prepare(source.p, target, &disk, &other);
        OperationParameters params;
        params.blockSize = c.blockSize;
        EXPECT_EQ(ErrorTextOf([&] { target.CalculateParameters(&params, &source.p); }), c.error) << c.what;
    }
    // A source of another kind.
    resizer_test::ToyProcessor fat(12);
    NTFSProcessor target;
    target.SetPlacement(nullptr, 512, 4096, 2000000, nullptr, nullptr, nullptr, nullptr);
    OperationParameters params;
    EXPECT_EQ(ErrorTextOf([&] { target.CalculateParameters(&params, &fat); }), "Resize impossible");
}

// ---- format over a memory disk ----

struct Formatted {
    // Formats the whole disk as soon as it is built. The error is stored and not checked here,
    // because one test expects it; failWrite picks the write that fails, and 0 lets them all
    // succeed.
    Formatted(uint64_t sectors, uint32_t blockSize, uint32_t failWrite = 0) : disk(sectors) {
        disk.failWrite = failWrite;
        // Points into this same object, so a Formatted must not be copied or moved.
        info.disk = &disk;
        info.sectorSize = 512;
        info.sectorCount = sectors;
        info.kind = NTFSProcessor::kKind;
        params.fs = NTFSProcessor::kKind;
        params.blockSize = blockSize;
        error = FormatFileSystem(info, params);
    }
    // The offset counts from the start of the disk, which is also the start of the volume, and
    // must lie within it.
    const uint8_t* At(uint64_t byte) { return disk.Bytes().data() + byte; }
    RecordingDisk disk;
    PartitionInfo info;
    OperationParameters params;
    Common::Error error;
};

TEST_F(NtfsLayoutTest, FormatWritesFreeRecordsPaddingAndSortedRoot) {
    // 64 MiB, 64 KiB clusters: 1023 clusters, 64 records in one cluster.
    Formatted v(131072, 128);
    ASSERT_TRUE(v.error.IsEmpty()) << Text(v.error);
    const uint32_t cluster = 65536;
    ASSERT_EQ(v.info.blockCount, 1023u);
    ASSERT_EQ(v.info.inodeCount, 64u);
    // The places are taken from the boot sector on the disk, as another reader of the volume would
    // find them.
    const BootSector boot = HeaderAt<BootSector>(v.At(0));
    // Widened before multiplying, so that the byte offset is computed in 64 bits.
    const uint64_t mft = uint64_t(boot.mftLcn) * cluster;
    for (uint32_t i = 0; i < 64; ++i) {
        const RecordHeader r = HeaderAt<RecordHeader>(v.At(mft + 1024 * i));
        EXPECT_EQ(uint32_t(r.multi.magic), kRecordMagic) << i;
        // Records 16 to 63 are free, yet they carry a full header so that the rest of the MFT's
        // cluster reads as valid records.
        EXPECT_EQ(r.flags & kRecordInUse, i < 16 ? 1 : 0) << i;
        // A sequence number starts out as the record's own number; record 0 takes 1, since 0 is
        // not used as a sequence number.
        EXPECT_EQ(uint32_t(r.sequenceNumber), i ? i : 1u) << i;
    }
    // The MFT bitmap in the cluster before the MFT: records 0 to 15.
    EXPECT_EQ(GetLe32(v.At(mft - cluster)), 0x0000FFFFu);
    // The backup boot sector in the last sector.
    EXPECT_EQ(std::memcmp(v.At(0), v.At((131072 - 1) * 512ull), 512), 0);

    // The cluster bitmap: used clusters set, free ones clear, the bits past
    // the last cluster set to the end of its cluster.
    const uint32_t used = v.info.blockCount - v.info.freeBlocks;
    // The mirror takes one cluster, the log follows it with kindValues[1] clusters, and the bitmap
    // comes next.
    const uint64_t bitmap = uint64_t(boot.mirrorLcn + 1 + v.info.kindValues[1]) * cluster;
    // The lowest bit of a byte belongs to the lowest cluster: cluster 10 is bit 2 of byte 1.
    auto bit = [&](uint64_t c) { return (v.At(bitmap)[c / 8] >> (c % 8)) & 1; };
    for (uint64_t c = 0; c < 8ull * cluster; ++c) {
        // A fresh volume has its used clusters in one piece from cluster 0, so their count alone
        // separates set from clear bits.
        const int want = c < used || c >= 1023 ? 1 : 0;
        if (bit(c) != want) {
            ADD_FAILURE() << "bitmap bit " << c;
            // One report is enough; a misplaced bitmap could otherwise give up to 524288 of them.
            break;
        }
    }

    // The root's index record lists the system files in name order.
    const uint64_t index = uint64_t(boot.mirrorLcn - 1) * cluster;
    // Works on a copy, since unpatching changes the block in place.
    std::vector<uint8_t> block(v.At(index), v.At(index) + 4096);
    // On disk the last two bytes of each sector are replaced by a check value. They must be
    // restored before parsing, or a name crossing a sector end would read wrong.
    ASSERT_TRUE(UnpatchRecord(block.data(), 0x28, 4096));
    // The offset of the first entry counts from the index header at byte 24, not from the start of
    // the block.
    uint32_t at = 24 + GetLe32(block.data() + 24);
    std::vector<std::u16string> names;
    // Flag 2 marks the closing entry, which carries no name and ends the walk.
    while (!(GetLe16(block.data() + at + 12) & 2)) {
        const uint8_t* key = block.data() + at + 16;
        std::u16string name;
        // The key is a file name attribute: its length in characters is at byte 64 and the UTF-16
        // name begins at byte 66.
        for (uint32_t i = 0; i < key[64]; ++i) name.push_back(char16_t(GetLe16(key + 66 + 2 * i)));
        names.push_back(name);
        // Each entry stores its own length, which leads to the next one.
        at += GetLe16(block.data() + at + 8);
    }
    // Lookups in the index rely on this order. Record order would begin with $MFT; here "$MFT"
    // precedes "$MFTMirr" as its prefix, and "." comes last because '$' sorts before it.
    const std::vector<std::u16string> want = {u"$AttrDef", u"$BadClus", u"$Bitmap",  u"$Boot",
                                              u"$LogFile", u"$MFT",     u"$MFTMirr", u"$Quota",
                                              u"$UpCase",  u"$Volume",  u"."};
    EXPECT_EQ(names, want);
}

TEST_F(NtfsLayoutTest, FormatWriteFailureReachesTheCaller) {
    // Fails an early, a middle and a later write, so that an error is not lost at one stage of the
    // format only.
    for (uint32_t failing : {1u, 4u, 7u}) {
        Formatted v(131072, 8, failing);
        EXPECT_EQ(Text(v.error), "Write error") << failing;
    }
}

}  // namespace ntfs_layout_tests
