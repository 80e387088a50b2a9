// The FAT processor's directory walk and chain preparation over volumes
// made by mkfs.fat and filled by mtools at test time: the files left out of
// a copy (swap files, the referenced file), the boot-sector image files,
// chains that no directory reaches, and the numbering of chains for copies
// to larger or smaller clusters, checked against mshowfat's chains.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "resizer/fat/fat_processor.h"
#include "resizer/support.h"

using namespace resizer;
using resizer_test::Text;

namespace fat_walk_tests {

using resizer_test::Capture;
using resizer_test::Shell;

std::unique_ptr<Fdisk::MemoryDisk> DiskOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    size_t size = size_t(in.tellg());
    in.seekg(0);
    auto disk = std::make_unique<Fdisk::MemoryDisk>(size / 512, 512);
    in.read(reinterpret_cast<char*>(disk->Bytes().data()), std::streamsize(size));
    return disk;
}

class FatWalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Shell("command -v mkfs.fat >/dev/null && command -v mcopy >/dev/null && command -v mshowfat >/dev/null") !=
            0) {
            if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") FAIL() << "mkfs.fat or mtools missing";
            GTEST_SKIP() << "mkfs.fat or mtools missing";
        }
        char pattern[] = "/tmp/wzt-fat-walk-XXXXXX";
        const char* made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        dir_ = made;
        // Swap files in the root and below it, the recovery console's boot
        // sector images, and files of assorted lengths for the chains.
        ASSERT_EQ(Shell("cd " + dir_ + " && mkdir -p t/SUB/DEEP t/CMDCONS && cd t"
                        " && head -c 3000 /dev/urandom > PAGEFILE.SYS && cp PAGEFILE.SYS SUB/"
                        " && head -c 2000 /dev/urandom > SUB/WIN386.SWP"
                        " && head -c 512 /dev/urandom > BOOTSECT.DOS"
                        " && head -c 512 /dev/urandom > CMDCONS/BOOTSECT.DAT"
                        " && head -c 9000 /dev/urandom > SUB/DEEP/nine.bin"
                        " && head -c 513 /dev/urandom > SUB/DEEP/two.bin"
                        " && for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do"
                        "    head -c $((i * 700)) /dev/urandom > SUB/f$i.dat; done"),
                  0);
    }
    void TearDown() override {
        if (!dir_.empty()) (void)Shell("rm -rf " + dir_);
    }
    std::string Make(const std::string& options, uint64_t sectors) {
        std::string image = dir_ + "/v.img";
        (void)Shell("rm -f " + image);
        EXPECT_EQ(Shell("mkfs.fat -C " + options + " " + image + " " + std::to_string(sectors / 2) + " >/dev/null"), 0);
        EXPECT_EQ(Shell("cd " + dir_ + "/t && MTOOLS_SKIP_CHECK=1 mcopy -s -i " + image + " * ::/"), 0);
        return image;
    }
    // Every path's cluster chain as mshowfat lists it.
    std::map<std::string, std::vector<uint32_t>> Chains(const std::string& image) {
        std::map<std::string, std::vector<uint32_t>> out;
        std::string list = Capture("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + image + " ::");
        std::regex line(R"(([^\n]+)\n)");
        for (std::sregex_iterator it(list.begin(), list.end(), line), end; it != end; ++it) {
            std::string path = (*it)[1];
            if (!path.empty() && path.back() == '/') path.pop_back();
            std::string fat = Capture("MTOOLS_SKIP_CHECK=1 mshowfat -i " + image + " '" + path + "'");
            std::regex run(R"(<(\d+)(?:-(\d+))?>)");
            std::vector<uint32_t>& clusters = out[path];
            for (std::sregex_iterator r(fat.begin(), fat.end(), run), e; r != e; ++r) {
                uint32_t a = uint32_t(std::stoul((*r)[1]));
                uint32_t b = (*r)[2].matched ? uint32_t(std::stoul((*r)[2])) : a;
                for (uint32_t c = a; c <= b; ++c) clusters.push_back(c);
            }
        }
        return out;
    }
    // The byte position of a directory entry by its 8.3 name in a data
    // area cluster.
    static uint64_t EntryPosition(Fdisk::MemoryDisk& disk, const FATProcessor& p, const char* name11,
                                  uint32_t cluster) {
        uint64_t at = (uint64_t(p.ReservedSectors()) + p.FatCount() * p.SectorsPerFat() + (p.GetKind() == 12 ? 32 : 0) +
                       uint64_t(cluster - 2) * p.SectorsPerCluster()) *
                      512;
        for (uint32_t i = 0; i < p.SectorsPerCluster() * 16; ++i)
            if (std::memcmp(disk.Bytes().data() + at + 32 * i, name11, 11) == 0) return at + 32 * i;
        return 0;
    }
    std::string dir_;
};

uint32_t Open(FATProcessor& p, Fdisk::SimpleDisk& disk, uint32_t mode, uint8_t excludeSwap = 0, uint64_t ref = 0) {
    p.SetPlacement(&disk, 512, 0, disk.GetLastSector() + 1, nullptr, nullptr, nullptr, nullptr);
    try {
        p.ReadSuperblock();
        p.SetExcludePagefiles(excludeSwap);
        p.SetExcludedFile(ref);
        p.ReadControlStructures(mode, nullptr);
    } catch (const Error& e) {
        return e.GetCode();
    }
    return 0;
}

// Swap and hibernation files are left out of a copy: PAGEFILE.SYS only in
// the root, WIN386.SWP anywhere; the boot-sector image files are found
// where the recovery console keeps them.
TEST_F(FatWalkTest, SpecialFiles) {
    std::string image = Make("-F 16 -s 1", 10000);
    auto chains = Chains(image);
    auto disk = DiskOf(image);
    for (uint32_t mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        FAT16Processor p;
        ASSERT_EQ(Open(p, *disk, mode, 1), 0u);
        std::vector<uint32_t> excluded = p.ExcludedChains();
        std::sort(excluded.begin(), excluded.end());
        std::vector<uint32_t> want = {p.RankOf(chains["::/PAGEFILE.SYS"][0] - 2),
                                      p.RankOf(chains["::/SUB/WIN386.SWP"][0] - 2)};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(excluded, want);
        const uint64_t dataStart = p.ReservedSectors() + 2 * p.SectorsPerFat() + 32;
        EXPECT_EQ(p.BootSectDosPosition(), dataStart + chains["::/BOOTSECT.DOS"][0] - 2);
        // The light read walks the root and, for the swap files, its first level.
        EXPECT_EQ(p.BootSectDatPosition(), dataStart + chains["::/CMDCONS/BOOTSECT.DAT"][0] - 2);
    }
    FAT16Processor none;
    ASSERT_EQ(Open(none, *disk, 0, 0), 0u);
    EXPECT_TRUE(none.ExcludedChains().empty());
}

// The referenced file is left out of a light read's copy wherever it lies;
// references that name no file are refused.
TEST_F(FatWalkTest, ReferencedFile) {
    std::string image = Make("-F 32 -s 1", 140000);
    auto chains = Chains(image);
    auto disk = DiskOf(image);
    FAT32Processor probe;
    ASSERT_EQ(Open(probe, *disk, 1), 0u);
    const uint32_t deep = chains["::/SUB/DEEP"][0];
    const uint64_t nine = EntryPosition(*disk, probe, "NINE    BIN", deep);
    ASSERT_NE(nine, 0u);

    FAT32Processor p;
    ASSERT_EQ(Open(p, *disk, 1, 0, nine), 0u);
    ASSERT_EQ(p.ExcludedChains().size(), 1u);
    EXPECT_EQ(p.ExcludedChains()[0], p.RankOf(chains["::/SUB/DEEP/nine.bin"][0] - 2));
    EXPECT_EQ(p.UsedBlockCount(), probe.UsedBlockCount());
    EXPECT_EQ(p.filesCount, probe.filesCount);

    struct Case {
        const char* what;
        uint64_t reference;
        uint32_t code;
    };
    const uint64_t free = (uint64_t(probe.ReservedSectors()) + 2 * probe.SectorsPerFat() + 60000) * 512;
    const Case cases[] = {
        {"not on an entry boundary", nine + 4, kErrInvalidFileReference},
        {"in the FAT", 512 * uint64_t(probe.ReservedSectors()), kErrInvalidFileReference},
        {"in a free cluster", free, kErrInvalidFileReference},
        {"on a directory's entry", EntryPosition(*disk, probe, "DEEP       ", chains["::/SUB"][0]),
         kErrInvalidFileReference},
        {"on an unused slot", nine + 32 * 8, kErrInvalidFileReference},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FAT32Processor q;
        EXPECT_EQ(Open(q, *disk, 1, 0, c.reference), c.code);
    }
}

// Chains for a copy: to 4-times larger clusters every chain fills
// ceil(length / 4) destination blocks and group heads step 4 blocks along
// the chain; to 4-times smaller clusters every block splits in four.
TEST_F(FatWalkTest, PreparedChains) {
    std::string image = Make("-F 16 -s 1", 10000);
    auto chains = Chains(image);
    auto disk = DiskOf(image);

    FAT16Processor grouped;
    ASSERT_EQ(Open(grouped, *disk, 0), 0u);
    FAT16Processor larger;
    larger.sectorsPerBlock = 4;
    grouped.SetDestination(&larger);
    EXPECT_EQ(grouped.GroupFactor(), 4u);
    grouped.PrepareChains();
    uint32_t want = 0;
    for (auto& [path, clusters] : chains) want += uint32_t((clusters.size() + 3) / 4);
    EXPECT_EQ(grouped.destinationBlocks, want);
    const std::vector<uint32_t>& nine = chains["::/SUB/DEEP/nine.bin"];
    ASSERT_EQ(nine.size(), 18u);
    uint32_t head = grouped.RankOf(nine[0] - 2);
    uint32_t second = grouped.GetNextBlock(head);
    EXPECT_EQ(second, grouped.RankOf(nine[4] - 2));
    EXPECT_EQ(grouped.GetFirstBlockIndex(second), grouped.GetFirstBlockIndex(head) + 1);
    EXPECT_EQ(grouped.GetBlockByIndex(grouped.GetFirstBlockIndex(second)), second);
    try {
        grouped.GetNextBlock(grouped.RankOf(nine[1] - 2));
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(Text(e), "Internal error: attempt to get next of non-first block");
    }

    std::string big = Make("-F 16 -s 16", 80000);
    auto bigChains = Chains(big);
    auto bigDisk = DiskOf(big);
    FAT16Processor split;
    ASSERT_EQ(Open(split, *bigDisk, 0), 0u);
    split.SetDestination(&larger);
    EXPECT_EQ(split.SplitFactor(), 4u);
    split.PrepareChains();
    EXPECT_EQ(split.destinationBlocks, split.UsedBlockCount() * 4);
    const std::vector<uint32_t>& bigNine = bigChains["::/SUB/DEEP/nine.bin"];
    ASSERT_EQ(bigNine.size(), 2u);
    uint32_t a = split.RankOf(bigNine[0] - 2) * 4;
    EXPECT_EQ(split.GetNextBlock(a), a + 1);
    EXPECT_EQ(split.GetNextBlock(a + 3), split.RankOf(bigNine[1] - 2) * 4);
    EXPECT_EQ(split.GetNextBlock(split.RankOf(bigNine[1] - 2) * 4 + 3), kNoBlock);

    // A destination cluster size that is no multiple is refused.
    FAT16Processor odd;
    ASSERT_EQ(Open(odd, *bigDisk, 0), 0u);
    FAT16Processor three;
    three.sectorsPerBlock = 3;
    EXPECT_THROW(odd.SetDestination(&three), Error);
}

// Chains that no directory reaches: the light read accounts them as
// anonymous files; a cluster that two chains lead to cannot be inverted;
// a cycle that no chain leads into is no file: the light read refuses it as
// a damaged FAT (the full read frees it as lost clusters).
TEST_F(FatWalkTest, UnreachedChains) {
    std::string image = Make("-F 16 -s 1", 10000);
    auto base = DiskOf(image);
    FAT16Processor layout;
    ASSERT_EQ(Open(layout, *base, 1), 0u);
    const size_t fat0 = size_t(layout.ReservedSectors()) * 512;
    const size_t fat1 = fat0 + size_t(layout.SectorsPerFat()) * 512;
    auto link = [&](Fdisk::MemoryDisk& d, uint32_t cluster, uint16_t value) {
        PutLe16(d.Bytes().data() + fat0 + 2 * cluster, value);
        PutLe16(d.Bytes().data() + fat1 + 2 * cluster, value);
    };
    FAT16Processor larger;
    larger.sectorsPerBlock = 2;

    {
        SCOPED_TRACE("a lost chain of three");
        auto d = DiskOf(image);
        link(*d, 9000, 9001);
        link(*d, 9001, 9002);
        link(*d, 9002, 0xFFFF);
        FAT16Processor p;
        ASSERT_EQ(Open(p, *d, 1), 0u);
        EXPECT_EQ(p.filesCount, layout.filesCount + 1);
        EXPECT_EQ(p.totalFileBytes, layout.totalFileBytes + 3 * 512);
        EXPECT_EQ(p.conditionFlags, 0u);
        // A full read frees it instead.
        FAT16Processor q;
        ASSERT_EQ(Open(q, *d, 0), 0u);
        EXPECT_EQ(q.conditionFlags, uint32_t(kFatRepaired));
        EXPECT_EQ(q.NextOf(9000 - 2), kUnknownBlock);
    }
    {
        SCOPED_TRACE("two chains into one cluster");
        auto d = DiskOf(image);
        link(*d, 9000, 9002);
        link(*d, 9001, 9002);
        link(*d, 9002, 0xFFFF);
        FAT16Processor p;
        ASSERT_EQ(Open(p, *d, 1), 0u);
        try {
            p.PrepareChains();
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(Text(e), "Internal error: unable to invert FAT");
        }
    }
    {
        SCOPED_TRACE("a cycle");
        auto d = DiskOf(image);
        link(*d, 9000, 9001);
        link(*d, 9001, 9000);
        FAT16Processor p;
        EXPECT_EQ(Open(p, *d, 1), uint32_t(kErrFatCorrupted));
        FAT16Processor q;
        ASSERT_EQ(Open(q, *d, 0), 0u);
        EXPECT_EQ(q.conditionFlags, uint32_t(kFatRepaired));
        EXPECT_EQ(q.NextOf(9000 - 2), kUnknownBlock);
        EXPECT_EQ(q.NextOf(9001 - 2), kUnknownBlock);
    }
    {
        SCOPED_TRACE("a chain that runs into a cycle");
        auto d = DiskOf(image);
        link(*d, 9000, 9001);
        link(*d, 9001, 9002);
        link(*d, 9002, 9001);
        FAT16Processor p;
        ASSERT_EQ(Open(p, *d, 1), 0u);
        EXPECT_EQ(p.filesCount, layout.filesCount + 1);
        p.SetDestination(&larger);
        try {
            p.PrepareChains();
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(Text(e), "Internal error: unable to invert FAT");
        }
    }
}

// The bitmap handed to a copy: the used clusters without the files left out
// and without bad clusters.
TEST_F(FatWalkTest, CopyBitmap) {
    std::string image = Make("-F 16 -s 1", 10000);
    auto chains = Chains(image);
    auto disk = DiskOf(image);
    FAT16Processor layout;
    ASSERT_EQ(Open(layout, *disk, 1), 0u);
    for (uint32_t copy = 0; copy < 2; ++copy)
        PutLe16(disk->Bytes().data() + (size_t(layout.ReservedSectors()) + copy * layout.SectorsPerFat()) * 512 + 2 * 9000,
                0xFFF7);
    FAT16Processor p;
    ASSERT_EQ(Open(p, *disk, 0, 1), 0u);
    EXPECT_EQ(p.badBlocks, 1u);
    Bitmap bits;
    p.GetBitmap(&bits);
    ASSERT_EQ(bits.Bits(), p.blockCount);
    uint32_t want = 0;
    for (auto& [path, clusters] : chains) {
        bool left = path == "::/PAGEFILE.SYS" || path == "::/SUB/WIN386.SWP";
        for (uint32_t c : clusters) EXPECT_EQ(bits.Test(c - 2), !left) << path << " " << c;
        if (!left) want += uint32_t(clusters.size());
    }
    EXPECT_FALSE(bits.Test(9000 - 2));
    EXPECT_EQ(CountBits(bits.Data(), 0, bits.Bits()), want);
}

// Finalize: the boot sector learns its place, the FAT copies become equal
// to the active one; with one FAT, kept geometry and no dirty flag nothing
// is read or written.
TEST_F(FatWalkTest, Finalize) {
    std::string image = Make("-F 16 -s 1", 10000);
    auto source = DiskOf(image);
    resizer_test::RecordingDisk disk(2048 + 10000);
    std::memcpy(disk.Bytes().data() + 2048 * 512, source->Bytes().data(), source->Bytes().size());
    FAT16Processor probe;
    ASSERT_EQ(Open(probe, *source, 1), 0u);
    const size_t fat0 = (2048 + size_t(probe.ReservedSectors())) * 512;
    const size_t fatBytes = size_t(probe.SectorsPerFat()) * 512;
    PutLe16(disk.Bytes().data() + fat0 + fatBytes + 2 * 9000, 0xFFFF);

    FAT16Processor p;
    p.SetPlacement(&disk, 512, 2048, 10000, nullptr, nullptr, nullptr, nullptr);
    p.ReadSuperblock();
    p.ReadControlStructures(0, nullptr);
    EXPECT_EQ(p.conditionFlags, uint32_t(kFatCopiesDiffer));
    OperationParameters params;
    params.extPartitionStart = 48;
    p.Finalize(&params);
    EXPECT_EQ(std::memcmp(disk.Bytes().data() + fat0, disk.Bytes().data() + fat0 + fatBytes, fatBytes), 0);
    EXPECT_EQ(GetLe32(disk.Bytes().data() + 2048 * 512 + 28), 2000u);
    std::ofstream out(dir_ + "/final.img", std::ios::binary);
    out.write(reinterpret_cast<const char*>(disk.Bytes().data()) + 2048 * 512, std::streamsize(10000) * 512);
    out.close();
    EXPECT_EQ(Shell("fsck.fat -n " + dir_ + "/final.img >/dev/null 2>&1"), 0);
    FAT16Processor again;
    again.SetPlacement(&disk, 512, 2048, 10000, nullptr, nullptr, nullptr, nullptr);
    again.ReadSuperblock();
    again.ReadControlStructures(0, nullptr);
    EXPECT_EQ(again.conditionFlags, 0u);

    std::string one = Make("-F 16 -s 1 -f 1", 10000);
    resizer_test::RecordingDisk single(10000);
    auto bytes = DiskOf(one);
    std::memcpy(single.Bytes().data(), bytes->Bytes().data(), bytes->Bytes().size());
    FAT16Processor q;
    q.SetPlacement(&single, 512, 0, 10000, nullptr, nullptr, nullptr, nullptr);
    q.ReadSuperblock();
    single.log.clear();
    OperationParameters keep;
    keep.doNotFixGeometry = 1;
    q.Finalize(&keep);
    EXPECT_TRUE(single.log.empty());
}

// The system area's parts as a copy sees them.
TEST_F(FatWalkTest, SystemAreaParts) {
    auto table = [](FATProcessor& p) {
        NumberArray t;
        p.InitRemapTable(&t);
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < t.Count(); ++i) out.push_back(t.Get(i));
        return out;
    };
    std::string f16 = Make("-F 16 -s 1", 10000);
    auto d16 = DiskOf(f16);
    FAT16Processor p16;
    ASSERT_EQ(Open(p16, *d16, 1), 0u);
    const uint32_t r = p16.ReservedSectors(), f = p16.SectorsPerFat();
    EXPECT_EQ(table(p16), (std::vector<uint32_t>{0, r + f, r + 2 * f, p16.FirstDataSector()}));
    std::string f32 = Make("-F 32 -s 1", 140000);
    auto d32 = DiskOf(f32);
    FAT32Processor p32;
    ASSERT_EQ(Open(p32, *d32, 1), 0u);
    const uint32_t r32 = p32.ReservedSectors(), f32s = p32.SectorsPerFat();
    EXPECT_EQ(table(p32), (std::vector<uint32_t>{0, r32 + f32s, r32 + 2 * f32s}));
    std::string one = Make("-F 16 -s 1 -f 1", 10000);
    auto d1 = DiskOf(one);
    FAT16Processor p1;
    ASSERT_EQ(Open(p1, *d1, 1), 0u);
    EXPECT_EQ(table(p1), (std::vector<uint32_t>{0, p1.FirstDataSector()}));
}

}  // namespace fat_walk_tests
