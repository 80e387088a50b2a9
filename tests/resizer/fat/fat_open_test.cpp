// The FAT processor's opening and reading over volumes made by mkfs.fat and
// filled by mtools at test time, checked against fsck.fat, mdir, mshowfat and blkid,
// and over the same volumes with single bytes changed to show one fault.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/convert.h"
#include "resizer/fat/fat_processor.h"
#include "resizer/request.h"
#include "resizer/support.h"

using namespace resizer;
using resizer_test::Text;

namespace fat_open_tests {

using resizer_test::Capture;
using resizer_test::Shell;

bool HaveTools() {
    return Shell("command -v mkfs.fat >/dev/null && command -v fsck.fat >/dev/null && command -v mcopy >/dev/null && command -v mshowfat >/dev/null && command -v blkid >/dev/null && command -v sfdisk >/dev/null") == 0;
}

std::string TempDir() {
    char pattern[] = "/tmp/wzt-fat-open-XXXXXX";
    const char* made = mkdtemp(pattern);
    return made ? made : "";
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes(size_t(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    return bytes;
}

// A memory disk holding an image file's bytes.
std::unique_ptr<Fdisk::MemoryDisk> DiskOf(const std::string& path, uint32_t sectorSize) {
    std::vector<uint8_t> bytes = ReadFile(path);
    auto disk = std::make_unique<Fdisk::MemoryDisk>(bytes.size() / sectorSize, sectorSize);
    std::memcpy(disk->Bytes().data(), bytes.data(), bytes.size());
    return disk;
}

std::unique_ptr<FATProcessor> Processor(uint32_t kind) {
    if (kind == 13) return std::make_unique<FAT32Processor>();
    return std::make_unique<FAT16Processor>();
}

// Places a processor of `kind` over sectors [start, start + count) and
// opens it; the error code of the opening (0 on success).
uint32_t Open(FATProcessor& p, Fdisk::SimpleDisk& disk, uint64_t start, uint64_t count) {
    p.SetPlacement(&disk, disk.GetSectorSize(), start, count, nullptr, nullptr, nullptr, nullptr);
    try {
        p.ReadSuperblock();
    } catch (const Error& e) {
        return e.GetCode();
    }
    return 0;
}

uint32_t ReadAll(FATProcessor& p, uint32_t mode = 0) {
    try {
        p.ReadControlStructures(mode, nullptr);
    } catch (const Error& e) {
        return e.GetCode();
    }
    return 0;
}

class FatOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveTools()) {
            if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") FAIL() << "mkfs.fat or mtools missing";
            GTEST_SKIP() << "mkfs.fat or mtools missing";
        }
        dir_ = TempDir();
        ASSERT_FALSE(dir_.empty());
        // A small tree: nested folders, a long name, an empty file, files
        // of one byte, of a few clusters and of an odd size.
        std::string t = dir_ + "/tree";
        ASSERT_EQ(Shell("mkdir -p " + t + "/Alpha/Beta/Gamma " + t + "/Docs && cd " + t +
                      " && printf x > one.txt && : > empty.dat && head -c 5000 /dev/urandom > Docs/r5000.bin"
                      " && head -c 70000 /dev/urandom > Alpha/Beta/big.bin"
                      " && head -c 123 /dev/urandom > 'Alpha/A long file name.text'"
                      " && printf abc > Alpha/Beta/Gamma/g.txt"),
                  0);
    }
    void TearDown() override {
        if (!dir_.empty()) (void)Shell("rm -rf " + dir_);
    }

    // Makes an image of `sectors` sectors of `sectorSize` with mkfs.fat's
    // `options`, filled with the tree; its path.
    std::string Make(const std::string& name, const std::string& options, uint64_t sectors, uint32_t sectorSize,
                     bool fill = true) {
        std::string image = dir_ + "/" + name;
        std::string cmd = "mkfs.fat -C -S " + std::to_string(sectorSize) + " " + options + " " + image + " " +
                          std::to_string(sectors * sectorSize / 1024) + " >/dev/null";
        EXPECT_EQ(Shell(cmd), 0) << cmd;
        if (fill) {
            cmd = "cd " + dir_ + "/tree && MTOOLS_SKIP_CHECK=1 mcopy -s -i " + image + " * ::/";
            EXPECT_EQ(Shell(cmd), 0) << cmd;
        }
        return image;
    }

    std::string dir_;
};

struct Expected {
    uint32_t used = 0, total = 0, files = 0, directories = 0;
    uint64_t bytes = 0;
    std::string label, serial;
};

// What fsck.fat, mdir and blkid say of an image.
Expected Oracle(const std::string& image) {
    Expected e;
    std::string fsck = Capture("fsck.fat -n -v " + image + " 2>/dev/null");
    std::smatch m;
    if (std::regex_search(fsck, m, std::regex(R"(files, (\d+)/(\d+) clusters)"))) {
        e.used = uint32_t(std::stoul(m[1]));
        e.total = uint32_t(std::stoul(m[2]));
    }
    std::string list = Capture("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + image + " :: 2>/dev/null");
    e.directories = 1;
    size_t from = 0;
    while (from < list.size()) {
        size_t end = list.find('\n', from);
        if (end == std::string::npos) end = list.size();
        std::string line = list.substr(from, end - from);
        if (!line.empty()) (line.back() == '/' ? e.directories : e.files)++;
        from = end + 1;
    }
    std::string listing = Capture("MTOOLS_SKIP_CHECK=1 mdir -/ -a -i " + image + " :: 2>/dev/null");
    if (std::regex_search(listing, m, std::regex(R"(Total files listed:\s*\n\s*\d+ files\s+([\d ]+) bytes)"))) {
        std::string digits;
        for (char c : std::string(m[1])) if (c != ' ') digits.push_back(c);
        e.bytes = std::stoull(digits);
    }
    std::string info = Capture("blkid -p -o export " + image);
    if (std::regex_search(info, m, std::regex(R"(\nLABEL=([^\n]*)\n)"))) e.label = m[1];
    if (std::regex_search(info, m, std::regex(R"(\nUUID=([0-9A-F]{4})-([0-9A-F]{4})\n)")))
        e.serial = std::string(m[1]) + std::string(m[2]);
    return e;
}

std::string Utf8(const char16_t* text) {
    std::string out;
    std::u16string wide(text);
    (void)Common::Utf16ToUtf8(out, wide.c_str(), wide.size());
    return out;
}

std::string SerialOf(const FSProcessor& p) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X", p.volumeId[3], p.volumeId[2], p.volumeId[1], p.volumeId[0]);
    return text;
}

// Opens and fully reads mkfs.fat volumes of every kind, sector size and a
// range of cluster sizes and FAT counts: the counts, label and serial equal
// the tools', the layout is clean and no repair flag is raised.
TEST_F(FatOpenTest, ReadsWhatTheToolsSee) {
    struct Case {
        const char* name;
        uint32_t kind;
        const char* options;
        uint64_t sectors;
        uint32_t sectorSize;
        bool fill = true;   // mtools fills no FAT32 volume of fewer than 65525 clusters
    };
    const Case cases[] = {
        {"f12", 12, "-F 12 -s 1 -n TWELVE -i 0A0B0C0D", 4000, 512},
        {"f12c4", 12, "-F 12 -s 4 -f 1 -n ONEFAT -i 11223344", 16000, 512},
        {"f16", 12, "-F 16 -s 1 -n SIXTEEN -i 55667788", 20000, 512},
        {"f16k", 12, "-F 16 -s 1 -n BIGSECT -i 01020304", 5000, 4096},
        {"f12c128", 12, "-F 12 -s 128 -n HUGECL -i 99AABBCC", 40000, 512},
        {"f32", 13, "-F 32 -s 1 -n THIRTYTWO -i DEADBEEF", 70000, 512},
        {"f32k", 13, "-F 32 -s 1 -n FOURK -i 0BADF00D", 5000, 4096, false},
        {"f32c8", 13, "-F 32 -s 8 -f 1 -n EIGHT -i 13572468", 40000, 512, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string image = Make(c.name, c.options, c.sectors, c.sectorSize, c.fill);
        Expected want = Oracle(image);
        auto disk = DiskOf(image, c.sectorSize);
        auto p = Processor(c.kind);
        ASSERT_EQ(Open(*p, *disk, 0, c.sectors), 0u);
        ASSERT_EQ(ReadAll(*p), 0u);
        EXPECT_EQ(p->blockCount, want.total);
        EXPECT_EQ(p->UsedBlockCount(), want.used);
        EXPECT_EQ(p->freeBlocks, want.total - want.used);
        EXPECT_EQ(p->filesCount, want.files);
        EXPECT_EQ(p->directoriesCount, want.directories);
        EXPECT_EQ(p->totalFileBytes, want.bytes);
        std::string label = want.label;
        while (!label.empty() && label.back() == ' ') label.pop_back();
        EXPECT_EQ(Utf8(p->volumeLabel), label);
        EXPECT_EQ(SerialOf(*p), want.serial);
        EXPECT_EQ(p->conditionFlags, 0u);
        EXPECT_EQ(p->badBlocks, 0u);

        // The other kind does not take the volume.
        auto other = Processor(c.kind == 13 ? 12 : 13);
        EXPECT_EQ(Open(*other, *disk, 0, c.sectors), uint32_t(kErrInvalidFormat));

        // A light read accounts the same objects without walking below the root.
        auto light = Processor(c.kind);
        ASSERT_EQ(Open(*light, *disk, 0, c.sectors), 0u);
        ASSERT_EQ(ReadAll(*light, 1), 0u);
        EXPECT_EQ(light->Phase(), 0u);
        EXPECT_EQ(light->UsedBlockCount(), want.used);
        EXPECT_EQ(light->conditionFlags, 0u);
    }
}

// The request driver reaches the processors through the factory table and
// detection: a query of an MBR partition fills the record.
TEST_F(FatOpenTest, QueryThroughTheFactoryTable) {
    std::string image = Make("part", "-F 16 -s 2 -n INPART -i 0F0E0D0C", 20000, 512);
    std::string disk = dir_ + "/disk";
    ASSERT_EQ(Shell("truncate -s " + std::to_string((2048 + 20000) * 512) + " " + disk +
                  " && printf 'start=2048, size=20000, type=6\\n' | sfdisk -q " + disk +
                  " && dd if=" + image + " of=" + disk + " bs=512 seek=2048 conv=notrunc status=none"),
              0);
    Expected want = Oracle(image);
    auto memory = DiskOf(disk, 512);
    ResetProcessorFactoriesForTesting();
    RegisterFATProcessors();
    PartitionInfo info;
    info.disk = memory.get();
    info.sectorSize = 512;
    info.startSector = 2048;
    info.sectorCount = 20000;
    info.kind = 13;
    info.candidateKinds = (1u << 12) | (1u << 13);
    Common::Error error = QueryFileSystemInfoFull(info);
    ResetProcessorFactoriesForTesting();
    ASSERT_TRUE(error.IsEmpty()) << Text(error);
    EXPECT_EQ(info.kind, 12u);
    EXPECT_EQ(info.blockCount, want.total);
    EXPECT_EQ(info.freeBlocks, want.total - want.used);
    EXPECT_EQ(info.sectorsPerBlock, 2u);
    EXPECT_EQ(Utf8(info.volumeLabel), "INPART");
    EXPECT_EQ(info.fatCount, 2u);
}

// Boot-sector checks, each shown by one byte changed in a good volume.
TEST_F(FatOpenTest, BootSectorChecks) {
    const uint64_t sectors = 4000;
    std::string image512 = Make("b512", "-F 12 -s 4 -n CHECKS", sectors, 512, false);
    std::string image4k = Make("b4k", "-F 12 -s 1 -n CHECKS", sectors, 4096, false);
    struct Case {
        const char* what;
        bool big;                 // the 4096-byte-sector volume
        size_t offset;
        std::vector<uint8_t> bytes;
        int64_t partitionDelta;   // partition length minus the volume's
        uint32_t code;
    };
    const Case cases[] = {
        {"as made", false, 0, {}, 0, 0},
        {"bytes per sector 0 on 512", false, 11, {0, 0}, 0, 0},
        {"bytes per sector 0 on 4096", true, 11, {0, 0}, 0, kErrInvalidFormat},
        {"bytes per sector 1024", false, 11, {0, 4}, 0, kErrInvalidFormat},
        {"cluster sectors 0", false, 13, {0}, 0, kErrInvalidFormat},
        {"cluster sectors 3", false, 13, {3}, 0, kErrInvalidFormat},
        {"cluster sectors 255", false, 13, {255}, 0, kErrInvalidFormat},
        {"cluster sectors 128", false, 13, {128}, 0, 0},
        {"no reserved sectors", false, 14, {0, 0}, 0, kErrInvalidFormat},
        {"FAT count 128", false, 16, {128}, 0, kErrInvalidFormat},
        {"FAT count 0", false, 16, {0}, 0, kErrInvalidFormat},
        {"no boot signature", false, 510, {0, 0}, 0, kErrInvalidFormat},
        {"no jump", false, 0, {0x00}, 0, kErrInvalidFormat},
        {"root entries not whole sectors", false, 17, {1, 2}, 0, kErrInvalidFormat},
        {"volume one sector longer than the partition", false, 0, {}, -1, kErrInvalidPartitionSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t sectorSize = c.big ? 4096 : 512;
        auto disk = DiskOf(c.big ? image4k : image512, sectorSize);
        if (!c.bytes.empty()) std::memcpy(disk->Bytes().data() + c.offset, c.bytes.data(), c.bytes.size());
        FAT16Processor p;
        EXPECT_EQ(Open(p, *disk, 0, uint64_t(int64_t(sectors) + c.partitionDelta)), c.code);
    }
    // Invalid partition size is a damaged superblock, not another kind.
    auto disk = DiskOf(image512, 512);
    FAT16Processor p;
    p.SetPlacement(disk.get(), 512, 0, sectors - 1, nullptr, nullptr, nullptr, nullptr);
    EXPECT_THROW(p.ReadSuperblock(), ErrorInSuperblock);
}

// Cluster counts at the FAT12/FAT16 border: 4085 clusters are read as
// FAT12 entries, 4086 as FAT16; 65525 is the last FAT16 count and 65526
// clusters are no FAT12/16 volume.
TEST_F(FatOpenTest, ClusterCountBorders) {
    struct Case {
        uint32_t clusters;
        const char* fatBits;
        bool accepted;
    };
    const Case cases[] = {{4085, "12", true}, {4086, "16", true}, {65525, "16", true}, {65526, "16", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clusters);
        // Reserved 1, two FATs of the size that kind needs, 512 root entries
        // (32 sectors), one sector per cluster; then the total is patched.
        uint32_t fat = std::string(c.fatBits) == "12" ? (c.clusters + 2) * 3 / 2 : (c.clusters + 2) * 2;
        uint32_t fatSectors = (fat + 511) / 512;
        uint32_t total = 1 + 2 * fatSectors + 32 + c.clusters;
        auto disk = std::make_unique<Fdisk::MemoryDisk>(total, 512);
        uint8_t* boot = disk->Bytes().data();
        const uint8_t jump[] = {0xEB, 0x3C, 0x90, 'M', 'A', 'D', 'E', 'H', 'E', 'R', 'E'};
        std::memcpy(boot, jump, sizeof jump);
        PutLe16(boot + 11, 512);
        boot[13] = 1;
        PutLe16(boot + 14, 1);
        boot[16] = 2;
        PutLe16(boot + 17, 512);
        boot[21] = 0xF8;
        boot[38] = 0x29;
        PutLe16(boot + 510, 0xAA55);
        PutLe16(boot + 22, uint16_t(fatSectors));
        PutLe16(boot + 19, 0);
        PutLe32(boot + 32, total);
        // The FAT copies as the FAT width of this count has them: media and
        // end marks, then a three-cluster chain from cluster 2.
        for (uint32_t k = 0; k < 2; ++k) {
            uint8_t* f = boot + 512 * (1 + k * fatSectors);
            std::memset(f, 0, size_t(fatSectors) * 512);
            if (std::string(c.fatBits) == "12") {
                const uint8_t bytes[] = {0xF8, 0xFF, 0xFF, 0x03, 0x40, 0x00, 0xFF, 0x0F};
                std::memcpy(f, bytes, sizeof bytes);
            } else {
                const uint8_t bytes[] = {0xF8, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0x04, 0x00, 0xFF, 0xFF};
                std::memcpy(f, bytes, sizeof bytes);
            }
        }
        // A root entry for a file that spans the three clusters.
        uint8_t* root = boot + 512 * (1 + 2 * fatSectors);
        std::memset(root, 0, 32 * 512);
        std::memcpy(root, "CHAIN   BIN", 11);
        root[11] = 0x20;
        PutLe16(root + 26, 2);
        PutLe32(root + 28, 1500);
        FAT16Processor p;
        uint32_t code = Open(p, *disk, 0, total);
        if (!c.accepted) {
            EXPECT_EQ(code, uint32_t(kErrInvalidFormat));
            continue;
        }
        ASSERT_EQ(code, 0u);
        EXPECT_EQ(p.blockCount, c.clusters);
        EXPECT_EQ(p.IsFat12(), std::string(c.fatBits) == "12");
        ASSERT_EQ(ReadAll(p), 0u);
        EXPECT_EQ(p.UsedBlockCount(), 3u);
        EXPECT_EQ(p.NextOf(0), 1u);
        EXPECT_EQ(p.NextOf(1), 2u);
        EXPECT_EQ(p.NextOf(2), kNoBlock);
        EXPECT_EQ(p.conditionFlags, 0u);
    }
}

// Damaged FATs and directories: each fixture changes a few bytes of a good
// FAT16 volume (one sector per cluster) and shows one rule of the reading.
TEST_F(FatOpenTest, DamagedTablesAndDirectories) {
    std::string image = Make("damage", "-F 16 -s 1 -n DAMAGE", 10000, 512);
    auto probe = DiskOf(image, 512);
    FAT16Processor layout;
    ASSERT_EQ(Open(layout, *probe, 0, 10000), 0u);
    const uint32_t reserved = layout.ReservedSectors();
    const uint32_t fatSectors = layout.SectorsPerFat();
    const uint32_t rootStart = reserved + 2 * fatSectors;
    // Where a root entry of the tree lies, by its 8.3 name.
    auto rootEntry = [&](Fdisk::MemoryDisk& d, const char* name11) -> uint8_t* {
        uint8_t* root = d.Bytes().data() + size_t(rootStart) * 512;
        for (uint32_t i = 0; i < 512; ++i)
            if (std::memcmp(root + 32 * i, name11, 11) == 0) return root + 32 * i;
        return nullptr;
    };
    auto fatEntry = [&](Fdisk::MemoryDisk& d, uint32_t copy, uint32_t cluster) -> uint8_t* {
        return d.Bytes().data() + size_t(reserved + copy * fatSectors) * 512 + cluster * 2;
    };
    auto setLink = [&](Fdisk::MemoryDisk& d, uint32_t cluster, uint16_t value) {
        PutLe16(fatEntry(d, 0, cluster), value);
        PutLe16(fatEntry(d, 1, cluster), value);
    };
    auto firstCluster = [&](Fdisk::MemoryDisk& d, const char* name11) { return GetLe16(rootEntry(d, name11) + 26); };
    // A chain of `count` clusters laid out in order from `first` on, and a
    // root entry that names it with `bytes` bytes.
    auto inOrder = [&](Fdisk::MemoryDisk& d, uint32_t first, uint32_t count) {
        for (uint32_t k = first; k + 1 < first + count; ++k) setLink(d, k, uint16_t(k + 1));
        setLink(d, first + count - 1, 0xFFFF);
    };
    auto name = [&](Fdisk::MemoryDisk& d, const char* name11, uint32_t first, uint32_t bytes) {
        PutLe16(rootEntry(d, name11) + 26, uint16_t(first));
        PutLe32(rootEntry(d, name11) + 28, bytes);
    };

    // A 300-cluster chain in order named whole by one entry, its last 150
    // clusters by another.
    auto tailHeld = [&](const char* whole, const char* tail) {
        return [&, whole, tail](Fdisk::MemoryDisk& d) {
            inOrder(d, 9000, 300);
            name(d, whole, 9000, 300 * 512);
            name(d, tail, 9150, 150 * 512);
        };
    };
    struct Case {
        const char* what;
        std::function<void(Fdisk::MemoryDisk&)> change;
        uint32_t code;
        uint32_t flags;
    };
    const Case cases[] = {
        {"as made", [](Fdisk::MemoryDisk&) {}, 0, 0},
        {"second FAT differs in one entry",
         [&](Fdisk::MemoryDisk& d) { PutLe16(fatEntry(d, 1, firstCluster(d, "ONE     TXT")), 9000); }, 0,
         kFatCopiesDiffer},
        {"second FAT spells an end mark otherwise",
         [&](Fdisk::MemoryDisk& d) { PutLe16(fatEntry(d, 1, firstCluster(d, "ONE     TXT")), 0xFFF8); }, 0, 0},
        {"second FAT lacks the last used entry",
         [&](Fdisk::MemoryDisk& d) {
             uint32_t last = 0;
             for (uint32_t k = 2; k < layout.blockCount + 2; ++k)
                 if (GetLe16(fatEntry(d, 0, k))) last = k;
             PutLe16(fatEntry(d, 1, last), 0);
         },
         0, kFatCopiesDiffer},
        {"second FAT marks a free cluster", [&](Fdisk::MemoryDisk& d) { PutLe16(fatEntry(d, 1, 9000), 0xFFFF); }, 0,
         kFatCopiesDiffer},
        {"first entries without the media mark", [&](Fdisk::MemoryDisk& d) { setLink(d, 0, 0xFF00); }, 0,
         kFatRepaired},
        {"chain one cluster longer than the file",
         [&](Fdisk::MemoryDisk& d) {
             uint32_t c = firstCluster(d, "ONE     TXT");
             setLink(d, c, 9000);
             setLink(d, 9000, 0xFFFF);
         },
         0, kFatRepaired},
        {"lost chain",
         [&](Fdisk::MemoryDisk& d) {
             setLink(d, 9000, 9001);
             setLink(d, 9001, 0xFFFF);
         },
         0, kFatRepaired},
        {"empty file naming a cluster", [&](Fdisk::MemoryDisk& d) { PutLe16(rootEntry(d, "EMPTY   DAT") + 26, 9000); },
         0, kFatRepaired},
        {"chain one cluster short", [&](Fdisk::MemoryDisk& d) { PutLe32(rootEntry(d, "ONE     TXT") + 28, 513); },
         kErrInvalidFileSize, 0},
        {"swap file one cluster short",
         [&](Fdisk::MemoryDisk& d) {
             uint8_t* e = rootEntry(d, "ONE     TXT");
             std::memcpy(e, "WIN386  SWP", 11);
             PutLe32(e + 28, 513);
         },
         0, kFatRepaired},
        {"two files share a cluster",
         [&](Fdisk::MemoryDisk& d) { PutLe16(rootEntry(d, "EMPTY   DAT") + 26, firstCluster(d, "ONE     TXT")),
                                     PutLe32(rootEntry(d, "EMPTY   DAT") + 28, 1); },
         kErrFatCorrupted, 0},
        {"file on a free cluster",
         [&](Fdisk::MemoryDisk& d) { PutLe16(rootEntry(d, "ONE     TXT") + 26, 9000); }, kErrFatCorrupted, 0},
        {"file beyond the clusters",
         [&](Fdisk::MemoryDisk& d) { PutLe16(rootEntry(d, "ONE     TXT") + 26, 0xFFF0); }, kErrDirectoryCorrupted,
         0},
        {"directory chain looping",
         [&](Fdisk::MemoryDisk& d) {
             uint32_t c = firstCluster(d, "DOCS       ");
             setLink(d, c, uint16_t(c));
         },
         kErrFatCorrupted, 0},
        {"directory with a size", [&](Fdisk::MemoryDisk& d) { PutLe32(rootEntry(d, "DOCS       ") + 28, 512); },
         kErrDirectoryCorrupted, 0},
        {"bad '..'",
         [&](Fdisk::MemoryDisk& d) {
             uint32_t c = firstCluster(d, "DOCS       ");
             uint8_t* dir = d.Bytes().data() + size_t(rootStart + 32 + (c - 2)) * 512;
             PutLe16(dir + 32 + 26, uint16_t(firstCluster(d, "ALPHA      ")));
         },
         kErrDirectoryCorrupted, 0},
        {"broken long name",
         [&](Fdisk::MemoryDisk& d) {
             uint8_t* root = d.Bytes().data() + size_t(rootStart) * 512;
             for (uint32_t i = 0; i < 512; ++i)
                 if (root[32 * i + 11] == 0x0F) {
                     root[32 * i + 13] ^= 0x55;
                     break;
                 }
         },
         0, kFatBrokenLongName},
        {"bad cluster in the free area", [&](Fdisk::MemoryDisk& d) { setLink(d, 9000, 0xFFF7); }, 0, 0},
        // Long chains in cluster order (a walk passes such runs at once).
        {"long chain in order as long as its file",
         [&](Fdisk::MemoryDisk& d) { inOrder(d, 9000, 300), name(d, "EMPTY   DAT", 9000, 300 * 512 - 7); }, 0, 0},
        {"long chain in order one cluster longer than its file",
         [&](Fdisk::MemoryDisk& d) { inOrder(d, 9000, 301), name(d, "EMPTY   DAT", 9000, 300 * 512); }, 0,
         kFatRepaired},
        {"long chain in order one cluster short",
         [&](Fdisk::MemoryDisk& d) { inOrder(d, 9000, 300), name(d, "EMPTY   DAT", 9000, 300 * 512 + 1); },
         kErrInvalidFileSize, 0},
        {"long chain in order whose middle another file's chain joins",
         [&](Fdisk::MemoryDisk& d) {
             inOrder(d, 9000, 300);
             setLink(d, 8800, 9100);
             name(d, "EMPTY   DAT", 9000, 300 * 512);
             name(d, "ONE     TXT", 8800, 201 * 512);
         },
         kErrFatCorrupted, 0},
        // One file's chain the tail of another's in-order run, whichever
        // of the two the walk meets first.
        {"long chain in order whose tail is another file's", tailHeld("EMPTY   DAT", "ONE     TXT"),
         kErrFatCorrupted, 0},
        {"long chain in order whose tail is another file's, named the other way",
         tailHeld("ONE     TXT", "EMPTY   DAT"), kErrFatCorrupted, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto disk = DiskOf(image, 512);
        c.change(*disk);
        FAT16Processor p;
        ASSERT_EQ(Open(p, *disk, 0, 10000), 0u);
        EXPECT_EQ(ReadAll(p), c.code);
        if (c.code == 0) EXPECT_EQ(p.conditionFlags, c.flags);
    }

    // The surplus cluster of a chain longer than its file is cut off and freed.
    auto disk = DiskOf(image, 512);
    uint32_t one = firstCluster(*disk, "ONE     TXT");
    setLink(*disk, one, 9000);
    setLink(*disk, 9000, 0xFFFF);
    FAT16Processor p;
    ASSERT_EQ(Open(p, *disk, 0, 10000), 0u);
    ASSERT_EQ(ReadAll(p), 0u);
    EXPECT_EQ(p.NextOf(one - 2), kNoBlock);
    EXPECT_EQ(p.NextOf(9000 - 2), kUnknownBlock);

    // A bad cluster is counted and kept.
    auto bad = DiskOf(image, 512);
    setLink(*bad, 9000, 0xFFF7);
    FAT16Processor q;
    ASSERT_EQ(Open(q, *bad, 0, 10000), 0u);
    ASSERT_EQ(ReadAll(q), 0u);
    EXPECT_EQ(q.badBlocks, 1u);
    EXPECT_EQ(q.NextOf(9000 - 2), kFixedRoot);
}

// A FAT shorter than the cluster area: only the clusters it addresses are
// used, with condition 0x40.
TEST_F(FatOpenTest, ShortFat) {
    std::string image = Make("short", "-F 32 -s 1 -n SHORTFAT", 70000, 512);
    auto disk = DiskOf(image, 512);
    uint8_t* boot = disk->Bytes().data();
    uint32_t fatSectors = GetLe32(boot + 36);
    // Two sectors less per FAT move the data area: keep it where it was by
    // adding them to the reserved sectors.
    PutLe32(boot + 36, fatSectors - 2);
    PutLe16(boot + 14, uint16_t(GetLe16(boot + 14) + 4));
    FAT32Processor p;
    ASSERT_EQ(Open(p, *disk, 0, 70000), 0u);
    EXPECT_EQ(p.conditionFlags & kFatShortTable, uint32_t(kFatShortTable));
    EXPECT_EQ(p.blockCount, (fatSectors - 2) * 128 - 2);
}

// A FAT12/16 volume whose FAT is shorter than its cluster area: the data
// area kept where it was (the reserved area takes the sectors the FATs
// lose), it opens with only the clusters its FAT addresses and condition
// 0x40, in its own FAT width; a FAT16 volume whose FAT would leave it 4085
// clusters or fewer (so read with 12-bit entries) is no volume.
TEST_F(FatOpenTest, ShortFatKeepsItsWidth) {
    struct Case {
        const char* what;
        const char* options;
        uint64_t sectors;
        uint32_t fatSectors;    // the shortened FAT
        uint32_t code;
        uint32_t clusters;      // opened with
        bool fat12;
    };
    const Case cases[] = {
        {"FAT12 two sectors short", "-F 12 -s 1", 4000, 10, 0, 10 * 512 * 2 / 3 - 2, true},
        {"FAT16 short, still above 4085 clusters", "-F 16 -s 1", 10000, 17, 0, 17 * 256 - 2, false},
        {"FAT16 short to 4094 clusters", "-F 16 -s 1", 10000, 16, 0, 16 * 256 - 2, false},
        {"FAT16 short to 3838 clusters", "-F 16 -s 1", 10000, 15, kErrInvalidFormat, 0, false},
    };
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string image =
            Make("shortw" + std::to_string(made++), std::string(c.options) + " -n SHORTFAT", c.sectors, 512, false);
        auto disk = DiskOf(image, 512);
        uint8_t* boot = disk->Bytes().data();
        const uint32_t fatSectors = GetLe16(boot + 22);
        ASSERT_GT(fatSectors, c.fatSectors);
        PutLe16(boot + 22, uint16_t(c.fatSectors));
        PutLe16(boot + 14, uint16_t(GetLe16(boot + 14) + boot[16] * (fatSectors - c.fatSectors)));
        FAT16Processor p;
        ASSERT_EQ(Open(p, *disk, 0, c.sectors), c.code);
        if (c.code) continue;
        EXPECT_EQ(p.conditionFlags & kFatShortTable, uint32_t(kFatShortTable));
        EXPECT_EQ(p.blockCount, c.clusters);
        EXPECT_EQ(p.IsFat12(), c.fat12);
        EXPECT_EQ(ReadAll(p), 0u);
    }
}

// The per-size cluster counters and the sector bookkeeping of the chains:
// with 4-sector clusters a 5000-byte file (10 sectors) records 3, 3, 1.
TEST_F(FatOpenTest, SizeBookkeeping) {
    std::string image = Make("digits", "-F 16 -s 4 -n DIGITS", 40000, 512);
    auto disk = DiskOf(image, 512);
    FAT16Processor p;
    ASSERT_EQ(Open(p, *disk, 0, 40000), 0u);
    ASSERT_EQ(ReadAll(p), 0u);
    // Find Docs/r5000.bin's first cluster through mtools' FAT listing.
    std::string fat = Capture("MTOOLS_SKIP_CHECK=1 mshowfat -i " + image + " ::/Docs/r5000.bin");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(fat, m, std::regex(R"(<(\d+)-(\d+)>)"))) << fat;
    uint32_t first = uint32_t(std::stoul(m[1])) - 2;
    ASSERT_EQ(uint32_t(std::stoul(m[2])) - 2, first + 2);
    uint32_t rank = p.RankOf(first);
    EXPECT_EQ(p.SectorDigit(rank), 3u);
    EXPECT_EQ(p.SectorDigit(rank + 1), 3u);
    EXPECT_EQ(p.SectorDigit(rank + 2), 1u);
    EXPECT_FALSE(p.IsDirectoryRank(rank));
    EXPECT_EQ(p.GetUsedClusterCount(), p.UsedBlockCount());

    // The counters: summed over every object, each halving its sectors.
    PartitionInfo info;
    p.GetPartitionInfo(&info);
    EXPECT_EQ(info.kindValues[2], p.GetUsedClusterCount() + 1);   // the root's one cluster at 4 sectors
    for (int i = 1; i < 8; ++i) EXPECT_LE(info.kindValues[i], info.kindValues[i - 1]);
}

// What a clearing of the volume's first clusters would move and the room
// behind them, against a count cluster by cluster: every front length from
// none to past the last cluster, a file deleted so that free clusters lie
// between used ones and directories behind the front.
TEST_F(FatOpenTest, ClearingCountsAgainstTheClusters) {
    std::string image = Make("clearing", "-F 16 -s 1 -n CLEARING", 20000, 512);
    ASSERT_EQ(Shell("MTOOLS_SKIP_CHECK=1 mdel -i " + image + " ::/Docs/r5000.bin"), 0);
    auto disk = DiskOf(image, 512);
    FAT16Processor p;
    ASSERT_EQ(Open(p, *disk, 0, 20000), 0u);
    ASSERT_EQ(ReadAll(p), 0u);
    const uint32_t n = p.blockCount;
    std::vector<uint8_t> used(n), directory(n);
    uint32_t last = 0, directories = 0;
    for (uint32_t b = 0; b < n; ++b) {
        used[b] = p.RankOf(b + 1) != p.RankOf(b);
        directory[b] = used[b] && p.IsDirectoryRank(p.RankOf(b));
        if (used[b]) last = b;
        directories += directory[b];
    }
    ASSERT_GE(directories, 2u);
    ASSERT_LT(p.UsedBlockCount(), last + 1) << "no free cluster between used ones";
    for (uint32_t front = 0; front <= n + 3; front = front <= last + 3 ? front + 1 : front + (n - last) / 7 + 1) {
        uint32_t toMove = 0, free = 0;
        bool frontUsed = false;
        for (uint32_t b = 0; b < n; ++b) {
            if (b < front && used[b]) frontUsed = true;
            if (used[b] && (b < front || directory[b])) ++toMove;
            if (!used[b] && b >= front) ++free;
        }
        uint32_t gotMove = 0, gotFree = 0;
        bool gotUsed = false;
        p.ClearingCounts(front, &gotMove, &gotFree, &gotUsed);
        ASSERT_EQ(gotMove, toMove) << front;
        ASSERT_EQ(gotFree, free) << front;
        ASSERT_EQ(gotUsed, frontUsed) << front;
    }
}

// The boot file a boot code loads decides its kind; the first name of the
// list wins.
TEST_F(FatOpenTest, BootCodeKinds) {
    std::string f16 = Make("b16", "-F 16 -s 1", 10000, 512, false);
    std::string f32 = Make("b32", "-F 32 -s 1", 70000, 512, false);
    struct Case {
        bool fat32;
        std::vector<std::pair<size_t, std::string>> names;
        uint32_t kind;
    };
    const Case cases[] = {
        {false, {}, 0},
        {false, {{300, "IO      SYSMSDOS   SYS"}}, 1},
        {false, {{200, "NTLDR      "}, {400, "IO      SYSMSDOS   SYS"}}, 1},
        {false, {{480, "CMLDR      "}}, 2},
        {true, {{417, "NTLDR      "}}, 3},
        {true, {{100, "BOOTMGR    "}}, 4},
        {false, {{62, "PTSDOS  SYS"}}, 5},
        {true, {{80, "BOOTMGR    "}}, 0},    // inside the FAT32 parameter block, not the code
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        auto disk = DiskOf(c.fat32 ? f32 : f16, 512);
        std::memset(disk->Bytes().data() + (c.fat32 ? 90 : 62), 0, c.fat32 ? 420 : 448);
        for (auto& [at, name] : c.names) std::memcpy(disk->Bytes().data() + at, name.data(), name.size());
        auto p = Processor(c.fat32 ? 13 : 12);
        ASSERT_EQ(Open(*p, *disk, 0, c.fat32 ? 70000 : 10000), 0u);
        EXPECT_EQ(p->BootCodeKind(), c.kind);
    }
}

// The packed pages that hold the raw FAT while it is loaded.
TEST(FatPackedPairPages, GeometryAndBounds) {
    PackedPairPages pages;
    pages.Init(1000, 0, 1001);
    EXPECT_EQ(pages.ValueBits(), 10u);
    EXPECT_EQ(pages.EntriesPerPage(), 17u);
    EXPECT_EQ(pages.WordsPerPage(), 7u);
    EXPECT_EQ(pages.PageCount(), 59u);
    for (uint32_t i = 0; i < 1000; ++i) pages.Append(0, (i * 7) % 1024 & 1023 ? (i * 7) % 1001 : 1);
    for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(pages.GetValue(i), (i * 7) % 1024 & 1023 ? (i * 7) % 1001 : 1);
    try {
        pages.Set(3, 0, 1024);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(Text(e), "Internal error: value out of range");
    }
    // The last page has room for three more than asked for; then no more.
    for (int i = 0; i < 3; ++i) pages.Append(0, 5);
    try {
        pages.Append(0, 1);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(Text(e), "Internal error: size limit exceeded");
    }
    EXPECT_EQ(pages.Count(), 1003u);
    EXPECT_EQ(pages.GetValue(1002), 5u);
    EXPECT_THROW(pages.GetValue(1003), Error);
    // Keys and values wider than one word together.
    PackedPairPages wide;
    wide.Init(50, 0xFFFFFFu, 0xFFFFFFFu);
    for (uint32_t i = 0; i < 50; ++i) wide.Append(i * 333331u & 0xFFFFFF, 0xFFFFFFFu - i * 77777u);
    for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(wide.GetValue(i), 0xFFFFFFFu - i * 77777u);
}

// Entries of at most one word, keys and values together, set out of order
// and read back one by one and in order, against a plain array.
TEST(FatPackedPairPages, NarrowEntriesAgainstAModel) {
    for (const uint32_t keyMaximum : {0u, 5u, 0xFFu}) {
        SCOPED_TRACE(keyMaximum);
        PackedPairPages pages;
        pages.Init(777, keyMaximum, 0x3FFFFFu);
        std::vector<uint32_t> model;
        uint32_t x = 12345;
        auto next = [&]() { return x = x * 1103515245u + 12345u; };
        for (uint32_t i = 0; i < 777; ++i) {
            model.push_back(next() & 0x3FFFFFu);
            pages.Append(next() % (keyMaximum + 1), model.back());
        }
        for (uint32_t k = 0; k < 300; ++k) {
            const uint32_t i = next() % 777;
            model[i] = i % 5 ? next() & 0x3FFFFFu : 0x3FFFFFu;
            pages.Set(i, keyMaximum, model[i]);
        }
        for (uint32_t i = 0; i < 777; ++i) ASSERT_EQ(pages.GetValue(i), model[i]) << i;
        uint32_t seen = 0;
        pages.ForEachValue([&](uint32_t i, uint32_t value) {
            EXPECT_EQ(i, seen);
            EXPECT_EQ(value, model[i]) << i;
            ++seen;
        });
        EXPECT_EQ(seen, 777u);
        try {
            pages.Append(0, 0x400000u);
            FAIL() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(Text(e), "Internal error: value out of range");
        }
        EXPECT_EQ(pages.Count(), 777u);
    }
}

// Values appended in runs give what they give one by one: runs that cross
// pages or fill one exactly, one-entry pages, entries of one bit to a whole
// word, keys (taken one by one); a value out of range stops the run there.
TEST(FatPackedPairPages, RunsAppendAsSingleEntries) {
    uint32_t x = 4242;
    auto next = [&]() { return x = x * 1103515245u + 12345u; };
    const struct {
        uint32_t capacity, keyMaximum, valueMaximum;
    } cases[] = {{1000, 0, 1001}, {777, 0, 0x3FFFFFu}, {3, 0, 1}, {5000, 0, 0xFFFFFFFFu}, {600, 5, 0xFFFFu},
                 {1, 0, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        SCOPED_TRACE(c.valueMaximum);
        PackedPairPages single, runs;
        single.Init(c.capacity, c.keyMaximum, c.valueMaximum);
        runs.Init(c.capacity, c.keyMaximum, c.valueMaximum);
        std::vector<uint32_t> values(c.capacity);
        for (uint32_t& v : values) v = c.valueMaximum == 0xFFFFFFFFu ? next() : next() % (c.valueMaximum + 1);
        for (uint32_t v : values) single.Append(0, v);
        for (uint32_t at = 0, step = 0; at < c.capacity; ++step) {
            // Runs of 0, 1, a page's length and a few pages' lengths.
            const uint32_t page = runs.EntriesPerPage();
            const uint32_t lengths[] = {0, 1, page, page - 1, 3 * page + 1, next() % (2 * page + 2)};
            const uint32_t n = std::min(c.capacity - at, lengths[step % 6]);
            runs.AppendValues(values.data() + at, n);
            at += n;
            ASSERT_EQ(runs.Count(), at);
        }
        for (uint32_t i = 0; i < c.capacity; ++i) ASSERT_EQ(runs.GetValue(i), single.GetValue(i)) << i;
        runs.ForEachValue([&](uint32_t i, uint32_t value) { ASSERT_EQ(value, values[i]) << i; });
    }
    PackedPairPages pages;
    pages.Init(100, 0, 1000);
    const uint32_t bad[] = {1, 2, 1024, 4};
    try {
        pages.AppendValues(bad, 4);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(Text(e), "Internal error: value out of range");
    }
    EXPECT_EQ(pages.Count(), 2u);
    EXPECT_EQ(pages.GetValue(1), 2u);
    pages.AppendValues(bad + 3, 1);
    EXPECT_EQ(pages.GetValue(2), 4u);
}

// The walk over a bitmap's set bits gives what a test of every bit gives:
// runs across word boundaries, empty words, the last bit, an end inside or
// past the bitmap, a start at or beyond it.
TEST(FatPackedPairPages, SetBitWalkAgainstAModel) {
    uint32_t x = 99;
    auto next = [&]() { return x = x * 1103515245u + 12345u; };
    for (const uint32_t bits : {0u, 1u, 63u, 64u, 65u, 130u, 500u}) {
        for (int fill = 0; fill < 4; ++fill) {
            Bitmap map;
            map.Resize(bits);
            for (uint32_t i = 0; i < bits; ++i) {
                const bool set = fill == 0 ? false : fill == 1 ? true : fill == 2 ? (next() >> 8) % 3 == 0
                                                                                  : (i / 70) % 2 == 1 || i + 1 == bits;
                map.Set(i, set);
            }
            for (const uint32_t end : {bits, bits / 2, bits + 7}) {
                for (const uint32_t from : {0u, 1u, 63u, 64u, bits / 3, bits, bits + 1}) {
                    SCOPED_TRACE(std::to_string(bits) + " " + std::to_string(fill) + " " + std::to_string(end) +
                                 " " + std::to_string(from));
                    SetBitWalk walk(map, end, from);
                    for (uint32_t i = from; i < std::min(end, bits); ++i)
                        if (map.Test(i)) ASSERT_EQ(walk.Next(), i);
                    EXPECT_EQ(walk.Next(), end);
                    EXPECT_EQ(walk.Next(), end);
                }
            }
        }
    }
}

// A FAT32 table of chains laid out every way (in order across words and
// over gaps, out of order, a bad cluster, the last cluster used, runs of
// free clusters longer than a word): loaded, every link is the one the
// entries give, and the table written back in pieces of every size gives
// the copy's bytes.
TEST_F(FatOpenTest, ChainTableAgainstTheEntries) {
    struct Probe : FAT32Processor {
        using FATProcessor::FatCursor;
        using FATProcessor::FillFatPiece;
    };
    std::string image = Make("chains", "-F 32 -s 1 -n CHAINS", 70000, 512, false);
    auto disk = DiskOf(image, 512);
    Probe layout;
    ASSERT_EQ(Open(layout, *disk, 0, 70000), 0u);
    const uint32_t clusters = layout.blockCount;
    const uint32_t reserved = layout.ReservedSectors(), fatSectors = layout.SectorsPerFat();
    std::map<uint32_t, uint32_t> entries;   // cluster -> entry value
    auto chain = [&](std::vector<uint32_t> list) {
        for (size_t i = 0; i < list.size(); ++i) entries[list[i]] = i + 1 < list.size() ? list[i + 1] : 0x0FFFFFFFu;
    };
    std::vector<uint32_t> run;
    for (uint32_t c = 1000; c < 1300; ++c) run.push_back(c);   // in order, across words
    chain(run);
    chain({2000, 2001, 2100, 2101, 2230, 2231});                // in order over gaps
    chain({5000, 5600, 9000});                                  // in order over free pieces
    chain({3000, 2500, 3001, 2499});                            // out of order
    chain({126, 127, 128, 129, 130});                           // across the first pieces
    entries[4000] = 0x0FFFFFF7u;                                // bad
    chain({clusters - 5, clusters - 4, clusters + 1});          // to the last cluster
    chain({clusters - 70, clusters - 2});                       // to a used cluster, not the next
    for (uint32_t copy = 0; copy < 2; ++copy)
        for (const auto& [cluster, value] : entries)
            PutLe32(disk->Bytes().data() + (size_t(reserved) + copy * fatSectors) * 512 + size_t(cluster) * 4, value);
    Probe p;
    ASSERT_EQ(Open(p, *disk, 0, 70000), 0u);
    ASSERT_EQ(ReadAll(p, 1), 0u);
    for (const auto& [cluster, value] : entries) {
        SCOPED_TRACE(cluster);
        const uint32_t expected = value == 0x0FFFFFFFu ? kNoBlock : value == 0x0FFFFFF7u ? kFixedRoot : value - 2;
        EXPECT_EQ(p.NextOf(cluster - 2), expected);
    }
    // The model: the copy's bytes with the first two entries and every end
    // mark (the root's, as mkfs.fat spells it) as the table writes them.
    std::vector<uint8_t> fat(disk->Bytes().begin() + size_t(reserved) * 512,
                             disk->Bytes().begin() + size_t(reserved + fatSectors) * 512);
    for (size_t b = 8; b < fat.size(); b += 4)
        if (GetLe32(fat.data() + b) >= 0x0FFFFFF8u) PutLe32(fat.data() + b, 0x0FFFFFFFu);
    PutLe32(fat.data(), 0x0FFFFFF8u);
    PutLe32(fat.data() + 4, 0x0FFFFFFFu);
    for (const uint32_t piece : {1u, 3u, 64u, fatSectors}) {
        SCOPED_TRACE(piece);
        std::vector<uint8_t> written(size_t(fatSectors) * 512);
        Probe::FatCursor at;
        for (uint32_t done = 0; done < fatSectors; done += piece)
            EXPECT_TRUE(p.FillFatPiece(at, written.data() + size_t(done) * 512, std::min(piece, fatSectors - done), false));
        for (size_t b = 0; b < written.size(); b += 4)
            ASSERT_EQ(GetLe32(written.data() + b), GetLe32(fat.data() + b)) << "entry " << b / 4;
    }
}

}  // namespace fat_open_tests
