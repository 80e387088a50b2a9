// Resizing, moving and copying FAT volumes through the request driver:
// volumes made by mkfs.fat and filled by mtools (their files pushed
// behind a large deleted file, so that a shrink has to move them) are
// rewritten in place, over an overlapping place of the same image, or
// onto another image; fsck.fat -n finds nothing but its summary, and the
// files mcopy takes out, mdir -a -/ and fls -r are those of the source.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "resizer/fat/fat_processor.h"
#include "resizer/fat/fat_tools.h"
#include "resizer/request.h"
#include "resizer/support.h"

using namespace resizer;
using resizer_test::Text;

namespace fat_resize_tests {

using resizer_test::Capture;
using resizer_test::Shell;

struct Case;

class FatResizeTest : public ::testing::Test {
protected:
    void Rewrite(const Case& c);
    void SetUp() override {
        if (Shell("command -v mkfs.fat >/dev/null && command -v fsck.fat >/dev/null && command -v mcopy >/dev/null"
                  " && command -v fls >/dev/null") != 0) {
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true") FAIL() << "dosfstools, mtools or sleuthkit missing";
            GTEST_SKIP() << "dosfstools, mtools or sleuthkit missing";
        }
        char pattern[] = "/tmp/wzt-fat-resize-XXXXXX";
        const char* made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        dir_ = made;
        ResetProcessorFactoriesForTesting();
        RegisterFATProcessors();
        // A directory of several clusters with long names, a deep one, an
        // empty file, and files of assorted lengths.
        ASSERT_EQ(Shell("cd " + dir_ + " && mkdir -p t/Sub/Deep t/Empty && cd t"
                        " && head -c 3000 /dev/urandom > a.bin && : > zero.txt"
                        " && head -c 70 /dev/urandom > 'A long name.txt'"
                        " && head -c 9000 /dev/urandom > Sub/Deep/nine.bin"
                        " && for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25; do"
                        "    head -c $((i * 1100)) /dev/urandom > \"Sub/file number $i.dat\"; done"),
                  0);
    }
    void TearDown() override {
        ResetProcessorFactoriesForTesting();
        if (!dir_.empty()) (void)Shell("rm -rf " + dir_);
    }
    // A populated volume of `sectors` sectors whose files lie behind a
    // deleted file of `padKiB`.
    std::string MakeVolume(const std::string& name, const std::string& options, uint64_t sectors, uint32_t padKiB,
                           uint32_t bigKiB) {
        std::string image = dir_ + "/" + name;
        if (bigKiB)
            padKiB = 0;
        std::string big = bigKiB ? " && head -c " + std::to_string(bigKiB) + "K /dev/urandom > " + dir_ +
                                       "/big && mcopy -i " + image + " " + dir_ + "/big ::/BIG.BIN"
                                 : "";
        std::string pad = padKiB ? " && head -c " + std::to_string(padKiB) + "K /dev/zero > " + dir_ +
                                       "/pad && mcopy -i " + image + " " + dir_ + "/pad ::/PAD.BIN"
                                 : "";
        EXPECT_EQ(Shell("export MTOOLS_SKIP_CHECK=1 && rm -f " + image + " && mkfs.fat -C -i 12345678 -n RESIZE " +
                        options + " " + image + " " + std::to_string(sectors / 2) + " >/dev/null" + pad + big +
                        " && (cd " + dir_ + "/t && mcopy -s -i " + image + " * ::/)" +
                        (padKiB ? " && mdel -i " + image + " ::/PAD.BIN" : "") + " && mdel -i " + image +
                        " '::/Sub/file number 3.dat'"),
                  0);
        return image;
    }
    // What the tools see of a volume: the md5 list of the files mcopy takes
    // out, mdir -a -/ (but for the free space), fls -r without deleted
    // entries in name order.
    std::string Seen(const std::string& image) {
        std::string out = dir_ + "/out";
        return Capture("export MTOOLS_SKIP_CHECK=1; rm -rf " + out + " && mkdir " + out + " && mcopy -s -n -m -i " +
                       image + " ::/* " + out + "/ 2>&1 && (cd " + out +
                       " && find . -type f | sort | xargs -d '\\n' md5sum); mdir -a -/ -i " + image +
                       " :: | grep -v 'bytes free'; fls -r -f fat " + image +
                       " | grep -v ' \\* ' | grep -v '\\$' | sed 's/[0-9]*:/N:/' | sort");
    }
    void ExpectClean(const std::string& image) { fat_test_tools::ExpectFsckClean(image); }
    std::string dir_;
};

PartitionInfo Region(Fdisk::SimpleDisk* disk, uint64_t start, uint64_t sectors, uint32_t kind) {
    PartitionInfo info;
    info.disk = disk;
    info.sectorSize = 512;
    info.startSector = start;
    info.sectorCount = sectors;
    info.kind = kind;
    info.candidateKinds = (1u << 12) | (1u << 13);
    return info;
}

// One rewrite: the volume at `from` (its length) in an image, rewritten at
// `to` with `length` sectors, in the same image or on another.
struct Case {
    const char* what;
    const char* options;
    uint64_t sectors;       // of the source volume
    uint32_t padKiB;
    uint32_t kind;          // of the source
    uint32_t targetKind;
    uint64_t from, to, length;
    bool otherImage;
    uint32_t blockSize;
    uint8_t minimize;
    uint32_t bigKiB;        // a file of random data written first and kept
};

void FatResizeTest::Rewrite(const Case& c) {
    SCOPED_TRACE(c.what);
    std::string volume = MakeVolume("v.img", c.options, c.sectors, c.padKiB, c.bigKiB);
    const std::string before = Seen(volume);
    ASSERT_NE(before.find("nine.bin"), std::string::npos) << before;
    // The source image with the volume at its place.
    std::string image = dir_ + "/i.img";
    const uint64_t imageSectors = std::max(c.from + c.sectors, c.otherImage ? 0 : c.to + c.length);
    ASSERT_EQ(Shell("rm -f " + image + " && truncate -s " + std::to_string(imageSectors * 512) + " " + image +
                    " && dd if=" + volume + " of=" + image + " bs=1M oflag=seek_bytes seek=" +
                    std::to_string(c.from * 512) + " conv=notrunc,sparse status=none"),
              0);
    std::string target = c.otherImage ? dir_ + "/o.img" : image;
    if (c.otherImage)
        ASSERT_EQ(Shell("rm -f " + target + " && truncate -s " + std::to_string((c.to + c.length) * 512) + " " + target), 0);
    {
        Fdisk::ImageDisk disk, other;
        ASSERT_TRUE(disk.Open(image, false, 512).IsEmpty());
        if (c.otherImage) ASSERT_TRUE(other.Open(target, false, 512).IsEmpty());
        PartitionInfo source = Region(&disk, c.from, c.sectors, c.kind);
        PartitionInfo destination = Region(c.otherImage ? &other : &disk, c.to, c.length, c.targetKind);
        OperationParameters params;
        params.fs = c.targetKind;
        params.blockSize = c.blockSize;
        params.minimizeSize = c.minimize;
        uint8_t partly = 0;
        Common::Error error = ResizeFileSystem(destination, source, params, &partly);
        ASSERT_TRUE(error.IsEmpty()) << Text(error);
    }
    std::string result = dir_ + "/r.img";
    ASSERT_EQ(Shell("rm -f " + result + " && dd if=" + target + " of=" + result +
                    " bs=1M iflag=skip_bytes,count_bytes conv=sparse skip=" + std::to_string(c.to * 512) +
                    " count=" + std::to_string(c.length * 512) + " status=none"),
              0);
    ExpectClean(result);
    EXPECT_EQ(Seen(result), before);
}

TEST_F(FatResizeTest, InPlace) {
    const Case cases[] = {
        {"FAT16 shrink in place", "-F 16 -s 4", 20000, 6000, 12, 12, 0, 0, 12000, false, 0, 0, 0},
        {"FAT16 grow in place", "-F 16 -s 4", 20000, 0, 12, 12, 0, 0, 40000, false, 0, 0, 0},
        {"FAT32 shrink in place", "-F 32 -s 1", 70000, 12000, 13, 13, 0, 0, 67000, false, 0, 0, 0},
        {"FAT32 grow in place", "-F 32 -s 1", 70000, 0, 13, 13, 0, 0, 90000, false, 0, 0, 0},
        {"FAT16 clusters x8 in place", "-F 16 -s 1", 30000, 4000, 12, 12, 0, 0, 30000, false, 8, 0, 0},
        {"FAT16 clusters /8 in place", "-F 16 -s 8", 40000, 4000, 12, 12, 0, 0, 40000, false, 1, 0, 0},
        {"FAT32 clusters /2 in place", "-F 32 -s 2", 140000, 4000, 13, 13, 0, 0, 140000, false, 1, 0, 0},
        {"FAT16 of one FAT clusters x4 in place", "-F 16 -s 1 -f 1", 30000, 4000, 12, 12, 0, 0, 30000, false, 4, 0, 0},
        {"FAT32 of one FAT clusters x2 in place", "-F 32 -s 1 -f 1", 140000, 4000, 13, 13, 0, 0, 140000, false, 2, 0, 0},
        {"FAT32 to FAT16 in place", "-F 32 -s 1", 70000, 12000, 13, 12, 0, 0, 70000, false, 0, 0, 0},
    };
    for (const Case& c : cases) Rewrite(c);
}

// Moves over the volume's own place and copies onto another image; a move
// by a few clusters of more data than one batch of the copy holds writes
// nothing over source data that is still to be read.
TEST_F(FatResizeTest, Elsewhere) {
    const Case cases[] = {
        {"FAT16 moved right over itself", "-F 16 -s 2", 20000, 2000, 12, 12, 0, 3000, 20000, false, 0, 0, 0},
        {"FAT16 moved left over itself", "-F 16 -s 2", 20000, 2000, 12, 12, 3000, 0, 20000, false, 0, 0, 0},
        {"FAT16 moved right by a sector", "-F 16 -s 4", 60000, 0, 12, 12, 0, 3, 60000, false, 4, 0, 20000},
        {"FAT16 to FAT32 on another image", "-F 16 -s 2", 70000, 1000, 12, 13, 0, 0, 70000, true, 0, 0, 0},
        {"FAT12 to the smallest on another image", "-F 12 -s 1", 4000, 300, 12, 12, 0, 100, 4000, true, 0, 1, 0},
    };
    for (const Case& c : cases) Rewrite(c);
}

}  // namespace fat_resize_tests

namespace fat_resize_tests {

// A bad cluster where the shrunk volume's data goes is reserved as bad
// there, and the copy of the boot sector kept in BOOTSECT.DOS gets the new
// parameter block.
TEST_F(FatResizeTest, KeepsBadClustersAndPatchesBootSectorCopy) {
    std::string image = MakeVolume("b.img", "-F 16 -s 4", 20000, 6000, 0);
    // The boot sector's copy in the root, and cluster 12 (in the freed
    // front) marked bad in both FATs.
    ASSERT_EQ(Shell("cd " + dir_ + " && dd if=" + image + " of=bootsect.dos bs=512 count=1 status=none"
                    " && MTOOLS_SKIP_CHECK=1 mcopy -i " + image + " bootsect.dos ::/BOOTSECT.DOS"),
              0);
    {
        Fdisk::ImageDisk disk;
        ASSERT_TRUE(disk.Open(image, false, 512).IsEmpty());
        std::vector<uint8_t> boot(512);
        ASSERT_TRUE(disk.Read(0, boot.data(), 1).IsEmpty());
        const uint32_t reserved = GetLe16(boot.data() + 14), fatSize = GetLe16(boot.data() + 22);
        for (uint32_t copy = 0; copy < boot[16]; ++copy) {
            std::vector<uint8_t> fat(512);
            const uint64_t sector = reserved + uint64_t(copy) * fatSize;
            ASSERT_TRUE(disk.Read(sector, fat.data(), 1).IsEmpty());
            ASSERT_EQ(GetLe16(fat.data() + 2 * 14), 0u);
            PutLe16(fat.data() + 2 * 14, 0xFFF7);
            ASSERT_TRUE(disk.Write(sector, fat.data(), 1).IsEmpty());
        }
    }
    const std::string before = Seen(image);
    {
        Fdisk::ImageDisk disk;
        ASSERT_TRUE(disk.Open(image, false, 512).IsEmpty());
        PartitionInfo source = Region(&disk, 0, 20000, 12);
        PartitionInfo destination = Region(&disk, 0, 12000, 12);
        OperationParameters params;
        params.fs = 12;
        params.blockSize = 4;
        uint8_t partly = 0;
        Common::Error error = ResizeFileSystem(destination, source, params, &partly);
        ASSERT_TRUE(error.IsEmpty()) << Text(error);
    }
    ASSERT_EQ(Shell("truncate -s " + std::to_string(12000 * 512) + " " + image), 0);
    ExpectClean(image);
    // All but the patched copy's digest as before.
    auto withoutCopy = [](std::string text) {
        size_t at = text.find("  ./BOOTSECT.DOS\n");
        if (at != std::string::npos) text.erase(text.rfind('\n', at) + 1, at + 17 - text.rfind('\n', at) - 1);
        return text;
    };
    EXPECT_EQ(withoutCopy(Seen(image)), withoutCopy(before));
    EXPECT_EQ(Shell("cd " + dir_ + " && rm -f bootsect.dos && MTOOLS_SKIP_CHECK=1 mcopy -i " + image +
                    " ::/BOOTSECT.DOS bootsect.dos && cmp -s -i 11 -n 51 " + image + " bootsect.dos"),
              0);
    FAT16Processor p;
    Fdisk::ImageDisk disk;
    ASSERT_TRUE(disk.Open(image, true, 512).IsEmpty());
    p.SetPlacement(&disk, 512, 0, 12000, nullptr, nullptr, nullptr, nullptr);
    p.ReadSuperblock();
    p.ReadControlStructures(0, nullptr);
    // The destination clusters over the bad one (the data area moved by
    // less than a cluster: two of them).
    EXPECT_GE(p.badBlocks, 1u);
    EXPECT_LE(p.badBlocks, 2u);
}

}  // namespace fat_resize_tests

namespace fat_resize_tests {

// A label on a volume whose fixed root has no free entry is written by a
// resize of the volume onto itself; FAT copies that differ (the second
// one claims a free cluster) are both rewritten from the active one.
TEST_F(FatResizeTest, LabelOnFullRootAndDifferingCopies) {
    std::string image = dir_ + "/l.img";
    ASSERT_EQ(Shell("cd " + dir_ + " && rm -rf r && mkdir r && cd r && for i in $(seq 1 510); do : > F$i; done"
                    " && mkfs.fat -C -i 12345678 -F 16 -r 512 " + image + " 10000 >/dev/null"
                    " && MTOOLS_SKIP_CHECK=1 mcopy -i " + image + " F* ::/ && cd " + dir_ +
                    "/t && MTOOLS_SKIP_CHECK=1 mcopy -s -i " + image + " Sub ::/"),
              0);
    {
        Fdisk::ImageDisk disk;
        ASSERT_TRUE(disk.Open(image, false, 512).IsEmpty());
        std::vector<uint8_t> boot(512), fat(512);
        ASSERT_TRUE(disk.Read(0, boot.data(), 1).IsEmpty());
        const uint64_t second = GetLe16(boot.data() + 14) + GetLe16(boot.data() + 22);
        ASSERT_TRUE(disk.Read(second, fat.data(), 1).IsEmpty());
        ASSERT_EQ(GetLe16(fat.data() + 2 * 250), 0u);
        PutLe16(fat.data() + 2 * 250, 0xFFFF);
        ASSERT_TRUE(disk.Write(second, fat.data(), 1).IsEmpty());
    }
    ASSERT_NE(Shell("fsck.fat -n " + image + " >/dev/null 2>&1"), 0);
    const std::string before = Seen(image);
    {
        Fdisk::ImageDisk disk;
        ASSERT_TRUE(disk.Open(image, false, 512).IsEmpty());
        PartitionInfo info = Region(&disk, 0, 20000, 12);
        OperationParameters params;
        params.setVolumeLabel = 1;
        const std::u16string label = u"FULL ROOT";
        std::copy(label.begin(), label.end(), params.volumeLabel);
        uint8_t partly = 0;
        Common::Error error = SetLabelWithResize(info, params, &partly);
        ASSERT_TRUE(error.IsEmpty()) << Text(error);
    }
    ExpectClean(image);
    std::string after = Seen(image);
    EXPECT_NE(after.find("Volume in drive : is FULL ROOT"), std::string::npos) << after;
    // But for the label, the same.
    const std::string was = " Volume in drive : has no label\n";
    std::string expected = before;
    if (expected.find(was) != std::string::npos)
        expected.replace(expected.find(was), was.size(), " Volume in drive : is FULL ROOT  \n");
    EXPECT_EQ(after.substr(0, after.find("r/r N:\tFULL ROOT")), expected.substr(0, expected.find("r/r N:\tFULL ROOT")));
    EXPECT_EQ(Capture("fatlabel " + image), "FULL ROOT\n");
}

}  // namespace fat_resize_tests

namespace fat_resize_tests {

// The source side of a copy onto 1-sector clusters (split factor 4) of a
// FAT12 volume made by mkfs.fat: what its sectors hold, the hand-out order,
// and exact blocks.
TEST_F(FatResizeTest, CopySourceInterface) {
    std::string image = dir_ + "/s.img";
    ASSERT_EQ(Shell("export MTOOLS_SKIP_CHECK=1 && mkfs.fat -C -i 12345678 -F 12 -s 4 " + image + " 4000 >/dev/null"
                    " && head -c 3000 /dev/urandom > " + dir_ + "/a.bin && mcopy -i " + image + " " + dir_ +
                    "/a.bin ::/A.BIN && mmd -i " + image + " ::/D && mcopy -i " + image + " " + dir_ +
                    "/a.bin ::/D/B.BIN"),
              0);
    // A.BIN: clusters 2 and 3 (the second holds 952 bytes: 2 of its 4
    // sectors); D: cluster 4; B.BIN: 5 and 6.  Cluster 20 is marked bad.
    ASSERT_NE(Capture("MTOOLS_SKIP_CHECK=1 mshowfat -i " + image + " ::/A.BIN").find("<2-3>"), std::string::npos);
    Fdisk::ImageDisk disk;
    ASSERT_TRUE(disk.Open(image, false, 512).IsEmpty());
    {
        std::vector<uint8_t> boot(512), fat(512);
        ASSERT_TRUE(disk.Read(0, boot.data(), 1).IsEmpty());
        for (uint32_t copy = 0; copy < boot[16]; ++copy) {
            const uint64_t sector = GetLe16(boot.data() + 14) + uint64_t(copy) * GetLe16(boot.data() + 22);
            ASSERT_TRUE(disk.Read(sector, fat.data(), 1).IsEmpty());
            PutLe16(fat.data() + 30, uint16_t((GetLe16(fat.data() + 30) & 0xF000) | 0xFF7));   // 12-bit entry 20
            ASSERT_TRUE(disk.Write(sector, fat.data(), 1).IsEmpty());
        }
    }
    FAT16Processor p, q;
    p.SetPlacement(&disk, 512, 0, 8000, nullptr, nullptr, nullptr, nullptr);
    p.ReadSuperblock();
    p.ReadControlStructures(0, nullptr);
    q.sectorsPerBlock = 1;
    p.SetDestination(&q);
    p.PrepareChains();
    ASSERT_EQ(p.SplitFactor(), 4u);
    const uint64_t data = p.FirstDataSector();
    auto sectorOf = [&](uint32_t cluster) { return data + uint64_t(cluster - 2) * 4; };
    const uint32_t a = p.RankOf(0) * 4;   // the first unit of A.BIN

    // Before the copy: the system area holds nothing, a bad cluster is
    // bad and never exact, a file's unit is exact, a directory's is not.
    EXPECT_EQ(p.GetSectorState(0, 1), 0);
    EXPECT_EQ(p.GetSectorState(data - 1, 1), 0);
    const uint8_t bad = p.GetSectorState(sectorOf(20), 4);
    EXPECT_TRUE(bad & kSectorBad);
    EXPECT_FALSE(bad & kSectorExact);
    EXPECT_EQ(p.GetSectorState(sectorOf(2), 1), kSectorExact | kSectorUsed);
    EXPECT_EQ(p.GetSectorState(sectorOf(4), 1), kSectorUsed);
    EXPECT_EQ(p.GetSectorState(sectorOf(3) + 3, 1), 0);   // past A.BIN's end in its last cluster
    EXPECT_EQ(p.GetSectorState(sectorOf(30), 4), kSectorFree);

    p.StartCoping(nullptr);
    EXPECT_EQ(p.GetSectorState(sectorOf(2), 1), kSectorExact | kSectorUsed | kSectorPending);
    // Exact blocks: the second unit of A.BIN's first cluster is taken; a
    // directory's first sector and the middle of a unit give none.
    EXPECT_EQ(p.TakeExactBlock(sectorOf(4)), kUnknownBlock);
    EXPECT_EQ(p.TakeExactBlock(sectorOf(2) + 1), a + 1);
    EXPECT_EQ(p.GetSectorState(sectorOf(2) + 1, 1), kSectorExact | kSectorUsed);

    // The hand-out: the fixed root once, first, as -2 and -1 entries; then
    // the clusters in order, each directory whole; no unit past a file's
    // size and no unit taken as exact.
    std::vector<uint32_t> list;
    uint32_t out[8], root = 0;
    bool rootSeen = false;
    for (int calls = 0; calls < 100; ++calls) {
        uint32_t n = p.GetBlocks(nullptr, out, 8, &root);
        if (calls == 0) EXPECT_EQ(root, 0u);
        if (root != kUnknownBlock) rootSeen = rootSeen || calls == 0;
        if (n == 0) break;
        list.insert(list.end(), out, out + n);
    }
    ASSERT_TRUE(rootSeen);
    const uint32_t rootBlocks = p.GetRootBlockCount();
    ASSERT_GE(list.size(), rootBlocks);
    EXPECT_EQ(list[0], kFixedRoot);
    for (uint32_t i = 1; i < rootBlocks; ++i) EXPECT_EQ(list[i], kNoBlock);
    std::vector<uint32_t> rest(list.begin() + rootBlocks, list.end());
    const std::vector<uint32_t> expected = {a, a + 2, a + 3, a + 4, a + 5, a + 8, a + 12, a + 13, a + 14, a + 15,
                                            a + 16, a + 17};
    EXPECT_EQ(rest, expected);
    EXPECT_EQ(p.GetSectorState(sectorOf(2), 4), kSectorExact | kSectorUsed);   // nothing pending
    EXPECT_EQ(p.GetNextCopySector(), 8000u);
}

}  // namespace fat_resize_tests

namespace fat_resize_tests {

// A bad cluster where the smallest layout needs every cluster: the resize
// is refused before anything is written.
TEST_F(FatResizeTest, BadClusterWithoutRoomRefused) {
    std::string image = MakeVolume("m.img", "-F 12 -s 1", 4000, 200, 0);
    Fdisk::ImageDisk disk;
    ASSERT_TRUE(disk.Open(image, false, 512).IsEmpty());
    std::vector<uint8_t> boot(512), fat(512);
    ASSERT_TRUE(disk.Read(0, boot.data(), 1).IsEmpty());
    for (uint32_t copy = 0; copy < boot[16]; ++copy) {
        const uint64_t sector = GetLe16(boot.data() + 14) + uint64_t(copy) * GetLe16(boot.data() + 22);
        ASSERT_TRUE(disk.Read(sector, fat.data(), 1).IsEmpty());
        ASSERT_EQ(GetLe16(fat.data() + 15) & 0xFFF, 0u);   // cluster 10, in the freed front
        PutLe16(fat.data() + 15, uint16_t((GetLe16(fat.data() + 15) & 0xF000) | 0xFF7));
        ASSERT_TRUE(disk.Write(sector, fat.data(), 1).IsEmpty());
    }
    disk.Close();
    ASSERT_EQ(Shell("cp " + image + " " + image + ".before"), 0);
    ASSERT_TRUE(disk.Open(image, false, 512).IsEmpty());
    PartitionInfo source = Region(&disk, 0, 4000, 12);
    PartitionInfo destination = Region(&disk, 0, 4000, 12);
    OperationParameters params;
    params.fs = 12;
    params.blockSize = 1;
    params.minimizeSize = 1;
    uint8_t partly = 0;
    Common::Error error = ResizeFileSystem(destination, source, params, &partly);
    EXPECT_EQ(error.GetCode(), 0x70023u) << Text(error);
    EXPECT_EQ(partly, 0);
    disk.Close();
    EXPECT_EQ(Shell("cmp -s " + image + " " + image + ".before"), 0);
}

}  // namespace fat_resize_tests

namespace fat_resize_tests {

// A volume whose root directory has a label and whose boot sector says "NO
// NAME" (as a system that labels through the root directory alone leaves
// it) keeps both through a resize in place and a copy into FAT32: only a
// label set with the request is written into the boot sector.  fsck.fat's
// one remark on the two labels stays what it was.
TEST_F(FatResizeTest, LabelOfBootSectorKept) {
    struct Case {
        const char* what;
        uint32_t targetKind;
        uint64_t length;
        bool otherImage;
        const char* label;      // set with the request, or null
        size_t labelOffset;     // in the new boot sector
        const char* bootLabel;  // expected there
    };
    const Case cases[] = {
        {"FAT16 shrunk in place", 12, 30000, false, nullptr, 43, "NO NAME    "},
        {"FAT16 copied into FAT32", 13, 140000, true, nullptr, 71, "NO NAME    "},
        {"FAT16 shrunk in place with a label set", 12, 30000, false, "NEWONE", 43, "NEWONE     "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string image = dir_ + "/x.img";
        ASSERT_EQ(Shell("export MTOOLS_SKIP_CHECK=1 && rm -f " + image + " && mkfs.fat -C -i 12345678 -n XPLABEL -F 16 " +
                        image + " 20000 >/dev/null && printf 'NO NAME    ' | dd of=" + image +
                        " bs=1 seek=43 conv=notrunc status=none && (cd " + dir_ + "/t && mcopy -s -i " + image + " * ::/)"),
                  0);
        const std::string remark = Capture("fsck.fat -n " + image + " 2>&1 | grep -i label");
        ASSERT_NE(remark.find("XPLABEL"), std::string::npos) << remark;
        const std::string before = Seen(image);
        std::string target = c.otherImage ? dir_ + "/o.img" : image;
        if (c.otherImage)
            ASSERT_EQ(Shell("rm -f " + target + " && truncate -s " + std::to_string(c.length * 512) + " " + target), 0);
        {
            Fdisk::ImageDisk disk, other;
            ASSERT_TRUE(disk.Open(image, false, 512).IsEmpty());
            if (c.otherImage) ASSERT_TRUE(other.Open(target, false, 512).IsEmpty());
            PartitionInfo source = Region(&disk, 0, 40000, 12);
            PartitionInfo destination = Region(c.otherImage ? &other : &disk, 0, c.length, c.targetKind);
            OperationParameters params;
            params.fs = c.targetKind;
            if (c.label) {
                params.setVolumeLabel = 1;
                const std::string text = c.label;
                std::copy(text.begin(), text.end(), params.volumeLabel);
            }
            uint8_t partly = 0;
            Common::Error error = ResizeFileSystem(destination, source, params, &partly);
            ASSERT_TRUE(error.IsEmpty()) << Text(error);
        }
        if (!c.otherImage) ASSERT_EQ(Shell("truncate -s " + std::to_string(c.length * 512) + " " + image), 0);
        EXPECT_EQ(Capture("dd if=" + target + " bs=1 skip=" + std::to_string(c.labelOffset) +
                          " count=11 status=none"),
                  c.bootLabel);
        if (c.label) {
            ExpectClean(target);
            EXPECT_EQ(Capture("fatlabel " + target), std::string(c.label) + "\n");
            continue;
        }
        EXPECT_EQ(Capture("fsck.fat -n " + target + " 2>&1 | grep -i label"), remark);
        std::string after = Seen(target);
        EXPECT_EQ(after, before);
    }
}

}  // namespace fat_resize_tests

namespace fat_resize_tests {

// The bad clusters of a FAT32 volume made by mkfs.fat -l: a grow in place
// whose larger FATs would lie over bad clusters near the front is refused
// before anything is written; one whose FATs miss them keeps every bad mark
// on the sectors mkfs.fat was told of.
TEST_F(FatResizeTest, BadClustersUnderAGrownFat) {
    struct Case {
        const char* what;
        const char* badBlocks;  // 1 KiB blocks, as mkfs.fat -l reads them
        uint32_t code;
    };
    const Case cases[] = {
        {"bad clusters where the grown FATs go", "584\n700\n100000\n", 0x70023},
        {"a bad cluster in the middle", "100000\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string image = dir_ + "/bad.img";
        std::string list = dir_ + "/bad.txt";
        ASSERT_EQ(Shell("export MTOOLS_SKIP_CHECK=1 && printf '" + std::string(c.badBlocks) + "' > " + list + " && rm -f " +
                        image + " && truncate -s 280M " + image + " && mkfs.fat -i 12345678 -n BADBLK -F 32 -s 8 -l " +
                        list + " " + image + " >/dev/null && (cd " + dir_ + "/t && mcopy -s -i " + image + " * ::/)" +
                        " && fsck.fat -a " + image + " >/dev/null; truncate -s 600M " + image + " && cp " + image + " " +
                        image + ".before"),
                  0);
        const std::string before = Seen(image);
        {
            Fdisk::ImageDisk disk;
            ASSERT_TRUE(disk.Open(image, false, 512).IsEmpty());
            PartitionInfo source = Region(&disk, 0, 280 * 2048, 13);
            PartitionInfo destination = Region(&disk, 0, 600 * 2048, 13);
            OperationParameters params;
            params.fs = 13;
            uint8_t partly = 0;
            Common::Error error = ResizeFileSystem(destination, source, params, &partly);
            EXPECT_EQ(error.GetCode(), c.code) << Text(error);
            EXPECT_EQ(partly, 0);
        }
        if (c.code) {
            EXPECT_EQ(Shell("cmp -s " + image + " " + image + ".before"), 0);
            continue;
        }
        ExpectClean(image);
        EXPECT_EQ(Seen(image), before);
        // The bad clusters of the result, as sectors: each holds a block of
        // the list, and each block of the list lies in one.
        Fdisk::ImageDisk disk;
        ASSERT_TRUE(disk.Open(image, true, 512).IsEmpty());
        std::vector<uint8_t> boot(512);
        ASSERT_TRUE(disk.Read(0, boot.data(), 1).IsEmpty());
        const uint32_t reserved = GetLe16(boot.data() + 14), fatSectors = GetLe32(boot.data() + 36);
        const uint32_t spc = boot[13];
        const uint64_t data = reserved + 2ull * fatSectors;
        const uint32_t clusters = uint32_t((600ull * 2048 - data) / spc);
        std::vector<uint8_t> fat(size_t(fatSectors) * 512);
        ASSERT_TRUE(disk.Read(reserved, fat.data(), fatSectors).IsEmpty());
        std::vector<uint64_t> badSectors;
        for (uint32_t cluster = 2; cluster < clusters + 2; ++cluster)
            if ((GetLe32(fat.data() + 4 * size_t(cluster)) & 0x0FFFFFFF) == 0x0FFFFFF7)
                badSectors.push_back(data + uint64_t(cluster - 2) * spc);
        ASSERT_EQ(badSectors.size(), 1u);
        EXPECT_LE(badSectors[0], 200000u);
        EXPECT_GT(badSectors[0] + spc, 200001u);
    }
}

// A grow in place whose larger FATs need the front of the data area: a
// clearing pass of its own moves the files there out of the way under the
// old layout and flushes, then the volume is opened again (its boot sector
// read as at the start) and the grow runs.  When anything fails after the
// clearing pass moved data (its last flush, the volume read again, the
// grow reading before it writes) the caller is told that the place may
// have changed, nothing more is written, and the old layout is whole:
// fsck.fat finds nothing and every file is what it was.
TEST_F(FatResizeTest, ClearingPassThenAFailureSaysPartlyWritten) {
    struct Volume {
        const char* what;
        const char* options;
        uint32_t kind;
        uint64_t sectors, grown;
    };
    const Volume volumes[] = {
        {"FAT16", "-F 16 -s 4", 12, 20000, 40000},
        {"FAT32", "-F 32 -s 1", 13, 70000, 90000},
    };
    for (const Volume& v : volumes) {
        SCOPED_TRACE(v.what);
        std::string image = MakeVolume("g.img", v.options, v.sectors, 0, 0);
        const std::string before = Seen(image);
        std::vector<uint8_t> volume(v.sectors * 512);
        {
            Fdisk::ImageDisk file;
            ASSERT_TRUE(file.Open(image, true, 512).IsEmpty());
            ASSERT_TRUE(file.Read(0, volume.data(), v.sectors).IsEmpty());
        }
        auto grow = [&](resizer_test::RecordingDisk& disk, uint8_t* partly) {
            std::copy(volume.begin(), volume.end(), disk.Bytes().begin());
            PartitionInfo source = Region(&disk, 0, v.sectors, v.kind);
            PartitionInfo destination = Region(&disk, 0, v.grown, v.kind);
            OperationParameters params;
            params.fs = v.kind;
            return ResizeFileSystem(destination, source, params, partly);
        };

        // A run that fails nothing shows the steps: the clearing pass's
        // writes and flushes, the volume's first read again right after a
        // flush, more reads, the grow's writes.
        resizer_test::RecordingDisk whole(v.grown);
        uint8_t partly = 0;
        Common::Error error = grow(whole, &partly);
        ASSERT_TRUE(error.IsEmpty()) << Text(error);
        ASSERT_FALSE(whole.log.empty());
        const resizer_test::Transfer opening = whole.log[0];
        ASSERT_EQ(opening.operation, uint32_t(Fdisk::kIoRead));
        size_t reopen = 0;
        uint32_t reads = 0, flushes = 0, readsToReopen = 0, flushesToReopen = 0, readsToGrow = 0;
        bool written = false;
        for (size_t i = 0; i < whole.log.size(); ++i) {
            const resizer_test::Transfer& t = whole.log[i];
            if (t.operation == Fdisk::kIoRead) ++reads;
            if (t.operation == Fdisk::kIoFlush) ++flushes;
            if (t.operation == Fdisk::kIoWrite && reopen && !readsToGrow) readsToGrow = reads;
            if (t.operation == Fdisk::kIoWrite) written = true;
            if (!reopen && written && t.operation == Fdisk::kIoRead && t.sector == opening.sector &&
                t.count == opening.count && whole.log[i - 1].operation == Fdisk::kIoFlush) {
                reopen = i;
                readsToReopen = reads;
                flushesToReopen = flushes;
            }
        }
        ASSERT_NE(reopen, 0u) << "no clearing pass: the volume is not opened again after a write and a flush";
        ASSERT_GT(readsToGrow, readsToReopen) << "the grow reads nothing before it writes";

        struct Case {
            const char* what;
            uint32_t failRead;    // the read that fails, from 1
            uint32_t failFlush;   // the flush that fails, from 1
        };
        const Case cases[] = {
            {"the clearing pass's last flush fails", 0, flushesToReopen},
            {"the volume read again fails", readsToReopen, 0},
            {"the grow's last read before its first write fails", readsToGrow, 0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            resizer_test::RecordingDisk disk(v.grown);
            disk.failRead = c.failRead;
            disk.failFlush = c.failFlush;
            partly = 0;
            error = grow(disk, &partly);
            EXPECT_FALSE(error.IsEmpty());
            EXPECT_EQ(partly, 1) << Text(error);
            // The request stopped at the failed transfer: the log is the
            // first run's up to it.
            size_t at = 0;
            const uint32_t operation = c.failRead ? Fdisk::kIoRead : Fdisk::kIoFlush;
            for (uint32_t n = 0; at < whole.log.size(); ++at)
                if (whole.log[at].operation == operation && ++n == (c.failRead ? c.failRead : c.failFlush)) break;
            ASSERT_EQ(disk.log.size(), at + 1);
            for (size_t i = 0; i < disk.log.size(); ++i)
                ASSERT_TRUE(disk.log[i].operation == whole.log[i].operation &&
                            disk.log[i].sector == whole.log[i].sector && disk.log[i].count == whole.log[i].count)
                    << i;
            std::string result = dir_ + "/r.img";
            std::FILE* out = std::fopen(result.c_str(), "wb");
            ASSERT_NE(out, nullptr);
            ASSERT_EQ(std::fwrite(disk.Bytes().data(), 1, volume.size(), out), volume.size());
            ASSERT_EQ(std::fclose(out), 0);
            ExpectClean(result);
            EXPECT_EQ(Seen(result), before);
        }
    }
}

}  // namespace fat_resize_tests
