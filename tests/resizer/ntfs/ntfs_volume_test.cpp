// The NTFS processor over volumes made by mkntfs at test time: the boot
// sector's checks one field at a time, the label read over an older one,
// and the sectors a quick query reads (a recording disk against istat's
// cluster lists).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/request.h"
#include "resizer/support.h"
#include "support/file_bytes.h"

using namespace resizer;
using resizer_test::Capture;
using resizer_test::Shell;
using resizer_test::Text;

namespace ntfs_volume_tests {

// The memory disk and the image file are separate copies. Patches to disk->Bytes() do not reach
// image_, and what the shell tools write to image_ must be loaded again before a processor sees
// it. istat and icat read image_, so their answers hold for the disk only while the two still
// match.
class NtfsVolumeTest : public ::testing::Test {
protected:
    // A machine without the tools skips the test, but a CI run fails, so missing tools cannot go
    // unnoticed there. GoogleTest calls TearDown after either exit.
    void SetUp() override {
        if (Shell("PATH=$PATH:/usr/sbin:/sbin; command -v mkntfs >/dev/null && command -v istat >/dev/null") != 0) {
            if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") FAIL() << "mkntfs or istat missing";
            GTEST_SKIP() << "mkntfs or istat missing";
        }
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/wzt-ntfs-volume-XXXXXX";
        const char* made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        dir_ = made;
    }
    void TearDown() override {
        // dir_ is still empty when SetUp left before making the directory.
        if (!dir_.empty()) (void)Shell("rm -rf " + dir_);
    }
    // An mkntfs volume of `mib` MiB loaded into a recording memory disk.
    std::unique_ptr<resizer_test::RecordingDisk> Make(const std::string& options, uint32_t sectorSize = 512,
                                                       uint32_t mib = 16) {
        image_ = dir_ + "/v.img";
        // Removing the old image first gives a second Make in one test a file of zeros again,
        // since truncate keeps what a file already holds. The check is EXPECT because the ASSERT
        // macros do not compile in a function that returns a value.
        EXPECT_EQ(Shell("rm -f " + image_ + " && truncate -s " + std::to_string(mib) + "M " + image_ +
                        " && PATH=$PATH:/usr/sbin:/sbin mkntfs -F -q -f -s " + std::to_string(sectorSize) + " " +
                        options + " " + image_ + " >/dev/null 2>&1"),
                  0);
        std::vector<uint8_t> bytes = Testing::ReadFileBytes(image_);
        auto disk = std::make_unique<resizer_test::RecordingDisk>(bytes.size() / sectorSize, sectorSize);
        disk->Bytes() = bytes;
        return disk;
    }
    // The clusters istat lists for a record's attributes of one type.
    std::set<uint64_t> Clusters(uint32_t record, const std::string& type) {
        // istat prints a "Type: " line for each attribute and, below a non-resident one, rows of
        // cluster numbers. Each such line switches `taking` on or off for the rows after it. The
        // space after the type keeps a longer name with the same start from matching. A resident
        // attribute has no clusters and leaves the set empty.
        std::istringstream out(Capture("istat " + image_ + " " + std::to_string(record)));
        std::set<uint64_t> clusters;
        std::string line;
        bool taking = false;
        while (std::getline(out, line)) {
            if (line.rfind("Type: ", 0) == 0) {
                taking = line.rfind("Type: " + type + " ", 0) == 0 && line.find("Non-Resident") != std::string::npos;
                continue;
            }
            if (!taking) continue;
            std::istringstream numbers(line);
            uint64_t c;
            while (numbers >> c) clusters.insert(c);
        }
        return clusters;
    }
    std::string dir_, image_;
};

// An empty string means the boot sector was accepted, so one comparison covers both outcomes.
// SetPlacement stands outside the try, and an error from it would leave as an exception.
std::string Open(NTFSProcessor& p, Fdisk::SimpleDisk* disk, uint32_t sectorSize, uint64_t sectors) {
    p.SetPlacement(disk, sectorSize, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    try {
        p.ReadSuperblock();
    } catch (const Common::Error& error) {
        return Text(error);
    }
    return "";
}

// The whole memory disk as an NTFS partition of 512-byte sectors.
PartitionInfo Region(resizer_test::RecordingDisk& disk) {
    PartitionInfo info;
    info.disk = &disk;
    info.sectorSize = 512;
    info.sectorCount = disk.Bytes().size() / 512;
    info.kind = NTFSProcessor::kKind;
    return info;
}

// Stores v in little-endian order, as the boot sector keeps its 64-bit fields. The range is not
// checked: at + 8 must lie within b.
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { ntfs::StoreAt(b.data() + at, ntfs::Le64::From(v)); }

TEST_F(NtfsVolumeTest, BootSectorChecksOneFieldEach) {
    auto disk = Make("-c 4096");
    const std::vector<uint8_t> original = disk->Bytes();
    const uint64_t sectors = disk->Bytes().size() / 512;
    // A 4096-byte cluster holds 8 sectors, and the division drops a tail shorter than a cluster.
    // Valid cluster numbers end at clusters - 1, which is why the patches below try both c and c -
    // 1.
    const uint64_t clusters = ntfs::HeaderAt<ntfs::BootSector>(original.data()).totalSectors / 8;
    // An empty error marks a volume that must be accepted. Writing 0x10 at 0x0C changes the high
    // byte of the sector size, so 0x0200 (512) becomes 0x1000 (4096). As a signed byte 0xE0 is
    // -32, and a negative record code stands for a power of two in bytes: 2^32 here, against 2^10
    // for the usual 1024-byte record.
    struct Case {
        const char* name;
        // The cluster count is passed in because a lambda that captures cannot become a plain
        // function pointer.
        void (*patch)(std::vector<uint8_t>&, uint64_t clusters);
        std::string error;
    } cases[] = {
        {"intact", [](std::vector<uint8_t>&, uint64_t) {}, ""},
        {"signature", [](std::vector<uint8_t>& b, uint64_t) { b[0x1FE] = 0; }, "Invalid format"},
        {"oem", [](std::vector<uint8_t>& b, uint64_t) { b[3] = 'M'; }, "Invalid format"},
        {"oem spaces", [](std::vector<uint8_t>& b, uint64_t) { b[10] = 0; }, "Invalid format"},
        {"sector size", [](std::vector<uint8_t>& b, uint64_t) { b[0x0C] = 0x10; }, "Invalid format"},
        {"3 sectors a cluster", [](std::vector<uint8_t>& b, uint64_t) { b[0x0D] = 3; }, "Invalid format"},
        {"MFT at 0", [](std::vector<uint8_t>& b, uint64_t) { Put64(b, 0x30, 0); }, "Invalid format"},
        {"mirror at 0", [](std::vector<uint8_t>& b, uint64_t) { Put64(b, 0x38, 0); }, "Invalid format"},
        {"MFT on the mirror", [](std::vector<uint8_t>& b, uint64_t) { std::memcpy(&b[0x38], &b[0x30], 8); },
         "Invalid format"},
        {"record code -32", [](std::vector<uint8_t>& b, uint64_t) { b[0x40] = 0xE0; }, "Invalid format"},
        {"index code 0", [](std::vector<uint8_t>& b, uint64_t) { b[0x44] = 0; }, "Invalid format"},
        {"MFT past the end", [](std::vector<uint8_t>& b, uint64_t c) { Put64(b, 0x30, c); }, "Invalid format"},
        {"MFT in the last cluster", [](std::vector<uint8_t>& b, uint64_t c) { Put64(b, 0x30, c - 1); }, ""},
        {"mirror past the end", [](std::vector<uint8_t>& b, uint64_t c) { Put64(b, 0x38, c); }, "Invalid format"},
        {"larger than the partition", [](std::vector<uint8_t>& b, uint64_t) { Put64(b, 0x28, 1ull << 40); },
         "Invalid partition size"},
    };
    for (const Case& c : cases) {
        // Each case starts from the untouched volume and a new processor, so its result comes from
        // its own patch alone.
        disk->Bytes() = original;
        c.patch(disk->Bytes(), clusters);
        NTFSProcessor p;
        EXPECT_EQ(Open(p, disk.get(), 512, sectors), c.error) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(p.blockCount, clusters) << c.name;
            // 4096 / 512 gives 8 sectors a cluster, and 1024-byte records take 2. The 8-byte
            // serial number at 0x48 fills the first half of volumeId, and the second half must be
            // zero.
            EXPECT_EQ(p.sectorsPerBlock, 8u) << c.name;
            EXPECT_EQ(p.recordSectors, 2u) << c.name;
            EXPECT_EQ(std::memcmp(p.volumeId, original.data() + 0x48, 8), 0) << c.name;
            const uint8_t zeros[8] = {};
            EXPECT_EQ(std::memcmp(p.volumeId + 8, zeros, 8), 0) << c.name;
        }
    }
    // A processor of 256-byte sectors refuses before reading anything.
    disk->Bytes() = original;
    disk->log.clear();
    NTFSProcessor small;
    // With no disk given, the sector size comes from the argument. Passing the 512-byte disk here
    // would raise the size mismatch that ProcessorPlacementTest checks, so it is attached
    // afterwards, where an attempted read would still show in the log. The count doubles because
    // each sector is half as long.
    small.SetPlacement(nullptr, 256, 0, sectors * 2, nullptr, nullptr, nullptr, nullptr);
    small.disk = disk.get();
    std::string error;
    try {
        small.ReadSuperblock();
    } catch (const Common::Error& e) {
        error = Text(e);
    }
    EXPECT_EQ(error, "Invalid format");
    EXPECT_TRUE(disk->log.empty());
}

TEST_F(NtfsVolumeTest, MftInTheLastClusterNeedsWholeRecords) {
    // One sector a cluster and 1024-byte records: the MFT's first record
    // needs two clusters, so the last cluster cannot hold it.
    auto disk = Make("-c 512");
    const std::vector<uint8_t> original = disk->Bytes();
    const uint64_t sectors = original.size() / 512;
    // With one sector a cluster, the sector count is the cluster count.
    const uint64_t clusters = ntfs::HeaderAt<ntfs::BootSector>(original.data()).totalSectors;
    for (uint64_t lcn : {clusters - 1, clusters - 2}) {
        disk->Bytes() = original;
        // From clusters - 2 the record fills the last two clusters and just fits. From clusters -
        // 1 its second half would lie past the end.
        Put64(disk->Bytes(), 0x30, lcn);
        NTFSProcessor p;
        EXPECT_EQ(Open(p, disk.get(), 512, sectors), lcn == clusters - 1 ? "Invalid format" : "") << lcn;
    }
}

TEST_F(NtfsVolumeTest, LabelReadOverALongerOneReplacesIt) {
    auto disk = Make("-c 4096 -L ab");
    NTFSProcessor p;
    ASSERT_EQ(Open(p, disk.get(), 512, disk->Bytes().size() / 512), "");
    const std::u16string older = u"an older and much longer label";
    // If the new label were written without a terminator, the check below would see "ab older and
    // much longer label".
    std::copy(older.begin(), older.end(), p.volumeLabel);
    p.ReadSystemFiles();
    EXPECT_EQ(std::u16string(p.volumeLabel), u"ab");
}

TEST_F(NtfsVolumeTest, QuickQueryReadsOnlyTheSystemFilesAndBitmap) {
    for (const char* options : {"-c 4096", "-c 512"}) {
        auto disk = Make(options);
        // Registration outlasts a single test, so the list is emptied before the query to leave
        // NTFS as the only candidate, and again after it so that later tests do not inherit it.
        ResetProcessorFactoriesForTesting();
        RegisterNTFSProcessor();
        PartitionInfo info = Region(*disk);
        ASSERT_EQ(Text(QueryFileSystemInfoFull(info)), "") << options;
        ResetProcessorFactoriesForTesting();
        const auto boot = ntfs::HeaderAt<ntfs::BootSector>(disk->Bytes().data());
        const uint32_t perCluster = boot.sectorsPerCluster;
        // Allowed: the boot sector, records 0-3 and 6-8 (two sectors each,
        // in the MFT's first run) and the clusters of $Bitmap's data.
        std::set<uint64_t> allowed = {0};
        const uint64_t mft = boot.mftLcn * perCluster;
        // Record 6, for example, starts 12 sectors into the MFT. Counting in sectors makes this
        // hold for both cluster sizes, as long as the first run covers the 18 sectors up to the
        // end of record 8.
        for (uint64_t record : {0, 1, 2, 3, 6, 7, 8})
            for (uint64_t s = 0; s < 2; ++s) allowed.insert(mft + 2 * record + s);
        for (uint64_t c : Clusters(6, "$DATA"))
            for (uint64_t s = 0; s < perCluster; ++s) allowed.insert(c * perCluster + s);
        uint64_t read = 0;
        for (const resizer_test::Transfer& t : disk->log) {
            if (t.operation != Fdisk::kIoRead) continue;
            // Every sector of a transfer is checked, not just its first, so a read that starts in
            // an allowed place and runs past it is caught.
            for (uint64_t s = t.sector; s < t.sector + t.count; ++s) {
                EXPECT_TRUE(allowed.count(s)) << options << ": sector " << s;
                ++read;
            }
        }
        // Without this, a query that read nothing would pass the loop above.
        EXPECT_GT(read, 0u);
        EXPECT_EQ(disk->Count(Fdisk::kIoWrite), 0u);
    }
}

TEST_F(NtfsVolumeTest, CachedTotalsSkipTheMftScan) {
    auto disk = Make("-c 4096");
    (void)disk;
    // Files copied in after the volume was made; the disk is loaded again.
    ASSERT_EQ(Shell("cd " + dir_ + " && head -c 20000 /dev/urandom > a && head -c 300 /dev/urandom > b && "
                    "PATH=$PATH:/usr/sbin:/sbin && ntfscp -f v.img a a >/dev/null && ntfscp -f v.img b b >/dev/null"),
              0);
    disk->Bytes() = Testing::ReadFileBytes(image_);
    ResetProcessorFactoriesForTesting();
    RegisterNTFSProcessor();
    PartitionInfo info = Region(*disk);
    ASSERT_EQ(Text(QueryFileSystemInfoLocked(info)), "");
    ASSERT_EQ(info.complete, 1u);
    // The second query fills the same info, so the first answers are kept in a copy.
    const PartitionInfo full = info;
    EXPECT_EQ(full.filesCount, 2u);
    EXPECT_EQ(full.totalFileBytes, 20300u);
    // Again from the record the full read wrote: the same answer, the user
    // files' records not read.
    std::set<uint64_t> mft = Clusters(0, "$DATA");
    std::vector<uint64_t> mftClusters(mft.begin(), mft.end());
    // Byte 65536 of the MFT is where record 64 starts when records are 1024 bytes. 65536 / 4096
    // picks index 16, times 8 turns the cluster into a sector, and the remainder adds 0. Indexing
    // the sorted set follows the MFT's own order only while its clusters ascend on the volume.
    const uint64_t recordSector = mftClusters[64 * 1024 / 4096] * 8 + (64 * 1024 % 4096) / 512;
    // From here on the log holds the second query alone.
    disk->log.clear();
    ASSERT_EQ(Text(QueryFileSystemInfoLocked(info)), "");
    ResetProcessorFactoriesForTesting();
    EXPECT_EQ(info.freeBlocks, full.freeBlocks);
    EXPECT_EQ(info.filesCount, full.filesCount);
    EXPECT_EQ(info.directoriesCount, full.directoriesCount);
    EXPECT_EQ(info.totalFileBytes, full.totalFileBytes);
    EXPECT_EQ(info.freeInodeCount, full.freeInodeCount);
    EXPECT_EQ(std::memcmp(info.kindData, full.kindData, sizeof info.kindData), 0);
    // A large transfer that merely spans the record's sector is caught too, and so is a write,
    // since the operation is not looked at.
    for (const resizer_test::Transfer& t : disk->log)
        EXPECT_FALSE(t.sector <= recordSector && recordSector < t.sector + t.count) << "read " << t.sector;
}

// The 40 hard links have names of 202 characters, 404 bytes each in UTF-16, so no more than two
// fit in a 1024-byte record and the rest go to extension records. At 32 bytes an entry, the list
// needs at least 1280 bytes for the names, more than a record holds, which forces it out into
// clusters.
TEST_F(NtfsVolumeTest, AttributeListReadThroughTheRecordSource) {
    auto disk = Make("-c 4096");
    // A file with names enough for an attribute list outside its record.
    ASSERT_EQ(Shell("cd " + dir_ + " && mkdir m && PATH=$PATH:/usr/sbin:/sbin ntfs-3g v.img m && "
                    "head -c 3000 /dev/urandom > m/many && "
                    "for i in $(seq 10 49); do ln m/many m/$i$(printf 'n%.0s' $(seq 200)); done && umount m"),
              0);
    disk->Bytes() = Testing::ReadFileBytes(image_);
    const uint64_t sectors = disk->Bytes().size() / 512;
    const uint32_t number = uint32_t(std::stoul(Capture("ifind -n /many " + image_)));

    NTFSProcessor source;
    ASSERT_EQ(Open(source, disk.get(), 512, sectors), "");
    source.ReadSystemFiles();
    FileRecord direct(&source, false);
    direct.Load(number);
    Attrlist list(direct);
    // Both conditions must hold, or the comparison below would say nothing about reading a list
    // from clusters.
    ASSERT_TRUE(list.HasList());
    ASSERT_TRUE(ntfs::IsNonResident(direct.FindAttr(ntfs::kAttrList, 0, nullptr, 0)));

    // A processor over an empty disk whose records live on the source: the
    // list comes from the source's clusters, as the records do.
    resizer_test::RecordingDisk empty(sectors, 512);
    NTFSProcessor target;
    target.SetPlacement(&empty, 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
    // The target never reads a boot sector, so its geometry is copied from the source by hand.
    // recordSource is a bare pointer, so the source must outlive the target's use of it.
    target.sectorsPerBlock = source.sectorsPerBlock;
    target.blockCount = source.blockCount;
    target.recordSectors = source.recordSectors;
    target.recordCount = source.recordCount;
    target.recordSource = &source;
    target.useRecordSource = 1;
    FileRecord through(&target, false);
    through.Load(number);
    std::string error;
    try {
        Attrlist redirected(through);
        // The lengths are compared first, and fatally, because memcmp reads list.Length() bytes
        // from both buffers.
        ASSERT_EQ(redirected.Length(), list.Length());
        EXPECT_EQ(std::memcmp(redirected.Entries(), list.Entries(), list.Length()), 0);
    } catch (const Common::Error& e) {
        error = Text(e);
    }
    EXPECT_EQ(error, "");
    // Zero reads show that neither the record nor its list was looked for on the target's own
    // disk.
    EXPECT_EQ(empty.Count(Fdisk::kIoRead), 0u);
}

TEST_F(NtfsVolumeTest, FilteredReadCountsTheIndexWorkOfTheCopy) {
    auto disk = Make("-c 4096", 512, 32);
    ASSERT_EQ(Shell("cd " + dir_ + " && mkdir m && PATH=$PATH:/usr/sbin:/sbin ntfs-3g v.img m && "
                    "mkdir m/big m/small && echo > m/small/x && "
                    "for i in $(seq 300); do echo > \"m/big/a file with a name of some length $i\"; done && umount m"),
              0);
    disk->Bytes() = Testing::ReadFileBytes(image_);
    NTFSProcessor p;
    ASSERT_EQ(Open(p, disk.get(), 512, disk->Bytes().size() / 512), "");
    p.ReadSystemFiles();
    Bitmap everything;
    everything.Resize(p.recordCount);
    // Every record is selected, so the filter leaves no directory out of the totals.
    everything.SetRange(0, p.recordCount, true);
    p.SetFileFilter(&everything);
    p.ReadControlStructures(0, nullptr);

    // What a copy rewrites, from istat and icat: for every directory whose
    // index has blocks, its record, its bitmap (in its record here) and its
    // blocks in use; the object-id and reparse indexes without blocks, their record.
    std::set<uint32_t> directories = {ntfs::kRootRecord};
    std::istringstream listing(Capture("fls -r -u -D " + image_));
    for (std::string line; std::getline(listing, line);) {
        // The match holds iterators into line, which must stay unchanged while found is in use.
        // fls -r puts plus signs before deeper entries, so the anchored pattern takes directories
        // directly under the root.
        const std::smatch found = [&] {
            std::smatch m;
            std::regex_search(line, m, std::regex("^d/d (\\d+)-"));
            return m;
        }();
        if (!found.empty()) directories.insert(uint32_t(std::stoul(found[1])));
    }
    uint64_t expected = 0;
    uint32_t withBlocks = 0;
    for (uint32_t record : directories) {
        const std::string out = Capture("istat " + image_ + " " + std::to_string(record));
        std::smatch allocation, bitmap;
        if (!std::regex_search(out, allocation, std::regex("INDEX_ALLOCATION \\(160-\\d+\\)\\s+Name: \\$I30\\s+"
                                                           "Non-Resident\\s+size: (\\d+)")))
            continue;
        // The sum below counts the bitmap as a rewrite of the directory's record, which is right
        // only when the bitmap is resident.
        ASSERT_TRUE(std::regex_search(out, bitmap, std::regex("BITMAP \\((176-\\d+)\\)\\s+Name: \\$I30\\s+Resident")))
            << record;
        const uint64_t blocks = std::stoull(allocation[1]) / 4096;
        const std::string bits = Capture("icat " + image_ + " " + std::to_string(record) + "-" + bitmap[1].str());
        uint64_t used = 0;
        // Bits run from the lowest in each byte, so block 10 is bit 2 of byte 1. The second bound
        // stops at the end of the bitmap.
        for (uint64_t b = 0; b < blocks && b / 8 < bits.size(); ++b) used += (uint8_t(bits[b / 8]) >> (b % 8)) & 1;
        // With three blocks in use this adds 2 + 2 + 3 * 8 = 28 sectors.
        expected += p.recordSectors + p.recordSectors + used * 8;
        ++withBlocks;
    }
    ASSERT_GE(withBlocks, 2u);   // the root directory and "big"
    // kNone32 would mean the index was not found, and the two records added below would then be
    // wrong.
    ASSERT_NE(p.objIdRecord, kNone32);
    ASSERT_NE(p.reparseRecord, kNone32);
    expected += 2 * p.recordSectors;
    EXPECT_EQ(p.filterIndexTotals[0], expected);
    for (uint32_t i = 1; i < 8; ++i) EXPECT_EQ(p.filterIndexTotals[i], 0u) << i;   // no bitmap outside its record
}

}  // namespace ntfs_volume_tests
