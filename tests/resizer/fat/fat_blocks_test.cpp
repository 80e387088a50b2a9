// The FAT processor's block reading and writing: a volume made by mkfs.fat
// and filled by mtools is copied block by block onto a fresh mkfs.fat
// volume in another cluster order (and onto smaller clusters), its
// directories renumbered on the way; the copy is checked by fsck.fat -n,
// the files taken out with mcopy -s, mdir -a -/ and fls -r.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "resizer/fat/fat_processor.h"
#include "resizer/support.h"

using namespace resizer;
using resizer_test::Text;

namespace fat_blocks_tests {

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

void Save(Fdisk::MemoryDisk& disk, const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(disk.Bytes().data()), std::streamsize(disk.Bytes().size()));
}

uint32_t Open(FATProcessor& p, Fdisk::SimpleDisk& disk) {
    p.SetPlacement(&disk, 512, 0, disk.GetLastSector() + 1, nullptr, nullptr, nullptr, nullptr);
    try {
        p.ReadSuperblock();
        p.ReadControlStructures(0, nullptr);
    } catch (const Error& e) {
        return e.GetCode();
    }
    return 0;
}

std::unique_ptr<FATProcessor> Make(uint32_t kind) {
    if (kind == 13) return std::make_unique<FAT32Processor>();
    return std::make_unique<FAT16Processor>();
}

class FatBlocksTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Shell("command -v mkfs.fat >/dev/null && command -v fsck.fat >/dev/null && command -v mcopy >/dev/null"
                  " && command -v fls >/dev/null") != 0) {
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true") FAIL() << "dosfstools, mtools or sleuthkit missing";
            GTEST_SKIP() << "dosfstools, mtools or sleuthkit missing";
        }
        char pattern[] = "/tmp/wzt-fat-blocks-XXXXXX";
        const char* made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        dir_ = made;
        // A directory of several clusters with long names, a deep one, an
        // empty file, and files of assorted lengths.
        ASSERT_EQ(Shell("cd " + dir_ + " && mkdir -p t/Sub/Deep t/Empty && cd t"
                        " && head -c 3000 /dev/urandom > a.bin && : > zero.txt"
                        " && head -c 70 /dev/urandom > 'A long name.txt'"
                        " && head -c 9000 /dev/urandom > Sub/Deep/nine.bin"
                        " && for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do"
                        "    head -c $((i * 700)) /dev/urandom > \"Sub/file number $i.dat\"; done"),
                  0);
    }
    void TearDown() override {
        if (!dir_.empty()) (void)Shell("rm -rf " + dir_);
    }
    std::string MakeImage(const std::string& name, const std::string& options, uint64_t sectors, bool fill) {
        std::string image = dir_ + "/" + name;
        (void)Shell("rm -f " + image);
        EXPECT_EQ(Shell("mkfs.fat -C -i 12345678 -n BLOCKS " + options + " " + image + " " +
                        std::to_string(sectors / 2) + " >/dev/null"),
                  0);
        if (fill) {
            EXPECT_EQ(Shell("cd " + dir_ + "/t && MTOOLS_SKIP_CHECK=1 mcopy -s -i " + image + " * ::/"), 0);
            // Deleted entries in the root and in a directory are dropped by
            // the conversion.
            EXPECT_EQ(Shell("MTOOLS_SKIP_CHECK=1 mdel -i " + image + " ::/a.bin '::/Sub/file number 3.dat'"), 0);
        }
        return image;
    }
    // What the tools see of a volume: the md5 list of the files mcopy takes
    // out, mdir -a -/ (but for the free space of another cluster size),
    // fls -r without deleted entries (a copy drops them) in name order (the
    // label entry moves to the end of the root).
    std::string Seen(const std::string& image) {
        std::string out = dir_ + "/out";
        (void)Shell("rm -rf " + out + " && mkdir " + out);
        std::string md5 = Capture("MTOOLS_SKIP_CHECK=1 mcopy -s -n -m -i " + image + " ::/* " + out +
                                  "/ 2>&1 && cd " + out + " && find . -type f | sort | xargs -d '\\n' md5sum");
        return md5 + Capture("MTOOLS_SKIP_CHECK=1 mdir -a -/ -i " + image + " :: | grep -v 'bytes free'") +
               Capture("fls -r -f fat " + image + " | grep -v ' \\* ' | sed 's/[0-9]*:/N:/' | sort");
    }
    std::string dir_;
};

// Writes a FAT entry in every copy of the destination's FAT.
void PutFat(Fdisk::MemoryDisk& disk, const FATProcessor& q, uint32_t cluster, uint32_t value) {
    for (uint32_t copy = 0; copy < q.FatCount(); ++copy) {
        const uint64_t sector = uint64_t(q.ReservedSectors()) + uint64_t(copy) * q.SectorsPerFat();
        uint8_t* fat = disk.Bytes().data() + sector * 512;
        if (q.GetKind() == 13) {
            PutLe32(fat + 4 * cluster, value & 0x0FFFFFFF);
        } else if (q.blockCount > kFat12Clusters) {
            PutLe16(fat + 2 * cluster, uint16_t(value));
        } else {
            uint8_t* at = fat + cluster * 3 / 2;
            uint16_t old = GetLe16(at);
            uint16_t v = uint16_t(value & 0xFFF);
            PutLe16(at, cluster & 1 ? uint16_t((old & 0x000F) | v << 4) : uint16_t((old & 0xF000) | v));
        }
    }
}

// Every used cluster of the source goes to another destination cluster
// (the order reversed, or packed to the end of the data area); the block
// lists hand out the fixed root as -2 with -1 entries after it, every
// directory as its first block followed by -1 entries for the rest of its
// chain, and the file blocks that hold data in order, all in one
// ReadBlocks call.  The
// destination's FAT is written by the test from the source's chains.
TEST_F(FatBlocksTest, CopiesRenumbered) {
    struct Case {
        const char* source;
        const char* destination;
        uint64_t sectors;
        uint32_t kind;
        bool reverse;
    };
    const Case cases[] = {
        {"-F 12 -s 2", "-F 12 -s 2", 6000, 12, true},   {"-F 16 -s 1", "-F 16 -s 1", 10000, 12, true},
        {"-F 16 -s 1", "-F 16 -s 1", 10000, 12, false}, {"-F 32 -s 1", "-F 32 -s 1", 70000, 13, true},
        {"-F 32 -s 1", "-F 32 -s 1", 70000, 13, false}, {"-F 16 -s 4", "-F 16 -s 2", 20000, 12, true},
        {"-F 16 -s 4", "-F 16 -s 1", 20000, 12, false}, {"-F 32 -s 2", "-F 32 -s 1", 140000, 13, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " to " + c.destination + (c.reverse ? " reversed" : " packed"));
        std::string from = MakeImage("s.img", c.source, c.sectors, true);
        std::string to = MakeImage("d.img", c.destination, c.sectors, false);
        auto source = DiskOf(from);
        auto target = DiskOf(to);
        auto p = Make(c.kind);
        auto q = Make(c.kind);
        ASSERT_EQ(Open(*p, *source), 0u);
        ASSERT_EQ(Open(*q, *target), 0u);
        p->SetDestination(q.get());
        p->PrepareChains();
        const uint32_t s = p->SplitFactor();
        const uint32_t used = p->UsedBlockCount();
        const uint32_t units = p->GetBlockCount();
        ASSERT_EQ(units, used * s);
        ASSERT_LT(units, q->blockCount);
        ASSERT_EQ(p->SectorsPerCluster() / s, q->SectorsPerCluster());

        // Destination cluster index of every unit, and the remap table.
        auto destination = [&](uint32_t u) { return c.reverse ? units - 1 - u : q->blockCount - units + u; };
        NumberArray remap;
        remap.Init(units, q->blockCount + 3);
        for (uint32_t u = 0; u < units; ++u) remap.Set(u, destination(u) + 3);
        // The chain of ranks of each rank, and which ranks start chains.
        auto next = [&](uint32_t rank) {
            uint32_t b = p->NextOf(p->BlockOfRank(rank));
            return b < p->blockCount ? p->RankOf(b) : kNoBlock;
        };
        std::set<uint32_t> linked;
        for (uint32_t r = 0; r < used; ++r)
            if (next(r) != kNoBlock) linked.insert(next(r));

        // Units a cluster's used sectors fill (a directory's clusters are
        // copied whole).
        const uint32_t unit = q->SectorsPerCluster();
        auto need = [&](uint32_t rank) {
            if (p->IsDirectoryRank(rank)) return s;
            return p->SectorsPerCluster() == 1 ? 1u : (p->SectorDigit(rank) + unit) / unit;
        };
        uint32_t taken = 0;
        for (uint32_t r = 0; r < used; ++r) taken += need(r);
        std::vector<uint32_t> readList, writeList;
        if (p->RootBlock() == kFixedRoot) {
            const uint32_t rootUnits = p->RootSectors() / q->SectorsPerCluster();
            readList.push_back(kFixedRoot);
            writeList.push_back(kFixedRoot);
            readList.insert(readList.end(), rootUnits - 1, kNoBlock);
            writeList.insert(writeList.end(), rootUnits - 1, kNoBlock);
        }
        for (uint32_t r = 0; r < used; ++r) {
            if (!p->IsDirectoryRank(r)) {
                for (uint32_t k = 0; k < need(r); ++k) {
                    readList.push_back(r * s + k);
                    writeList.push_back(destination(r * s + k));
                }
                continue;
            }
            if (linked.count(r)) continue;
            bool first = true;
            for (uint32_t d = r; d != kNoBlock; d = next(d)) {
                for (uint32_t k = 0; k < s; ++k) {
                    readList.push_back(first ? d * s : kNoBlock);
                    writeList.push_back(destination(d * s + k));
                    first = false;
                }
            }
        }
        const uint32_t n = uint32_t(readList.size());
        const size_t unitBytes = size_t(q->SectorsPerCluster()) * 512;
        std::vector<uint8_t> buffer(n * unitBytes, 0xCC);
        try {
            p->ReadBlocks(buffer.data(), readList.data(), n, 0, &remap, 0);
            q->WriteBlockList(buffer.data(), writeList.data(), n);
        } catch (const Error& e) {
            FAIL() << Text(e);
        }
        if (q->RootBlock() == kFixedRoot) {
            ASSERT_EQ(q->FixedRootArea().Size(), size_t(q->RootSectors()) * 512);
            q->WriteSectors(q->FirstDataSector() - q->RootSectors(), q->RootSectors(), q->FixedRootArea().Data());
        } else {
            // The fresh volume's root cluster is given up; the boot sector
            // and its copy name the copied root.
            PutFat(*target, *q, q->RootBlock() + 2, 0);
            for (uint32_t at : {0u, 6u * 512})
                PutLe32(target->Bytes().data() + at + 44, destination(p->RankOf(p->RootBlock()) * s) + 2);
            PutLe32(target->Bytes().data() + 512 + 488, q->blockCount - taken);
        }
        // The destination's chains: each unit links to the next unit its
        // cluster fills, then to the first unit of the next cluster.
        for (uint32_t r = 0; r < used; ++r) {
            const uint32_t link = p->NextOf(p->BlockOfRank(r));
            for (uint32_t k = 0; k < need(r); ++k) {
                uint32_t value;
                if (k + 1 < need(r))
                    value = destination(r * s + k + 1) + 2;
                else if (link == kNoBlock)
                    value = 0x0FFFFFFF;
                else if (link == kFixedRoot)
                    value = 0x0FFFFFF7;
                else
                    value = destination(p->RankOf(link) * s) + 2;
                PutFat(*target, *q, destination(r * s + k) + 2, value);
            }
        }
        Save(*target, to);

        std::string fsck = Capture("fsck.fat -n " + to + " 2>&1; echo rc=$?");
        EXPECT_NE(fsck.find("rc=0"), std::string::npos) << fsck;
        EXPECT_EQ(std::count(fsck.begin(), fsck.end(), '\n'), 3) << fsck;
        EXPECT_EQ(Seen(to), Seen(from));
        // The renumbering is real: a file starts elsewhere than in the source.
        EXPECT_NE(Capture("MTOOLS_SKIP_CHECK=1 mshowfat -i " + to + " ::/Sub/Deep/nine.bin"),
                  Capture("MTOOLS_SKIP_CHECK=1 mshowfat -i " + from + " ::/Sub/Deep/nine.bin"));
    }
}

// Copies onto clusters 4 and 2 times larger: block numbers are compact
// indexes, every destination cluster takes a group of them (the chain cut
// into groups, the last one filled up with -1), a directory its first block
// and -1 entries up to its groups; destination clusters in reverse order.
TEST_F(FatBlocksTest, CopiesToLargerClusters) {
    struct Case {
        const char* source;
        const char* destination;
        uint64_t sectors;
        uint32_t kind;
    };
    const Case cases[] = {{"-F 16 -s 1", "-F 16 -s 4", 20000, 12}, {"-F 32 -s 1", "-F 32 -s 2", 140000, 13}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " to " + c.destination);
        std::string from = MakeImage("s.img", c.source, c.sectors, true);
        std::string to = MakeImage("d.img", c.destination, c.sectors, false);
        auto source = DiskOf(from);
        auto target = DiskOf(to);
        auto p = Make(c.kind);
        auto q = Make(c.kind);
        ASSERT_EQ(Open(*p, *source), 0u);
        ASSERT_EQ(Open(*q, *target), 0u);
        p->SetDestination(q.get());
        p->PrepareChains();
        const uint32_t g = p->GroupFactor();
        ASSERT_EQ(g, q->SectorsPerCluster());
        const uint32_t used = p->UsedBlockCount();
        const uint32_t groups = p->destinationBlocks;
        ASSERT_LT(groups, q->blockCount);
        auto destination = [&](uint32_t group) { return groups - 1 - group; };
        NumberArray remap;
        remap.Init(groups, q->blockCount + 3);
        for (uint32_t i = 0; i < groups; ++i) remap.Set(i, destination(i) + 3);
        auto next = [&](uint32_t rank) {
            uint32_t b = p->NextOf(p->BlockOfRank(rank));
            return b < p->blockCount ? p->RankOf(b) : kNoBlock;
        };
        std::set<uint32_t> linked;
        for (uint32_t r = 0; r < used; ++r)
            if (next(r) != kNoBlock) linked.insert(next(r));

        std::vector<uint32_t> readList, writeList;
        if (p->RootBlock() == kFixedRoot) {
            readList.push_back(kFixedRoot);
            writeList.push_back(kFixedRoot);
            readList.insert(readList.end(), p->RootSectors() - 1, kNoBlock);
            writeList.insert(writeList.end(), p->RootSectors() / g - 1, kNoBlock);
        }
        uint32_t rootCluster = 0;
        std::vector<uint32_t> holes;   // the -1 entries that fill up a file's last group
        // The fresh volume's root cluster is given up (the copy may reuse it).
        if (q->RootBlock() != kFixedRoot) PutFat(*target, *q, q->RootBlock() + 2, 0);
        for (uint32_t h = 0; h < used; ++h) {
            if (linked.count(h) || p->NextOf(p->BlockOfRank(h)) == kFixedRoot) continue;
            std::vector<uint32_t> chain;
            for (uint32_t r = h; r != kNoBlock; r = next(r)) chain.push_back(r);
            const bool directory = p->IsDirectoryRank(h);
            std::vector<uint32_t> clusters;
            for (size_t j = 0; j < chain.size(); j += g) {
                clusters.push_back(destination(p->GetFirstBlockIndex(chain[j])));
                for (uint32_t k = 0; k < g; ++k) {
                    if (!directory && j + k >= chain.size()) holes.push_back(uint32_t(readList.size()));
                    readList.push_back(!directory && j + k < chain.size() ? chain[j + k]
                                       : directory && j + k == 0    ? h
                                                                    : kNoBlock);
                }
            }
            writeList.insert(writeList.end(), clusters.begin(), clusters.end());
            for (size_t j = 0; j < clusters.size(); ++j)
                PutFat(*target, *q, clusters[j] + 2, j + 1 < clusters.size() ? clusters[j + 1] + 2 : 0x0FFFFFFF);
            if (h == p->RankOf(p->RootBlock() < p->blockCount ? p->RootBlock() : 0)) rootCluster = clusters[0] + 2;
        }
        const uint32_t n = uint32_t(readList.size());
        ASSERT_EQ(n % g, 0u);
        ASSERT_EQ(writeList.size(), n / g);
        std::vector<uint8_t> buffer(size_t(n) * p->SectorsPerCluster() * 512, 0xCC);
        try {
            p->ReadBlocks(buffer.data(), readList.data(), n, 0, &remap, 0);
            q->WriteBlockList(buffer.data(), writeList.data(), n / g);
        } catch (const Error& e) {
            FAIL() << Text(e);
        }
        // Holes read as zeros, also those between two blocks read at once.
        ASSERT_FALSE(holes.empty());
        for (uint32_t i : holes) {
            const uint8_t* at = buffer.data() + size_t(i) * p->SectorsPerCluster() * 512;
            EXPECT_EQ(std::count(at, at + p->SectorsPerCluster() * 512, 0), p->SectorsPerCluster() * 512) << i;
        }
        if (q->RootBlock() == kFixedRoot) {
            q->WriteSectors(q->FirstDataSector() - q->RootSectors(), q->RootSectors(), q->FixedRootArea().Data());
        } else {
            for (uint32_t at : {0u, 6u * 512}) PutLe32(target->Bytes().data() + at + 44, rootCluster);
            PutLe32(target->Bytes().data() + 512 + 488, q->blockCount - groups);
        }
        Save(*target, to);

        std::string fsck = Capture("fsck.fat -n " + to + " 2>&1; echo rc=$?");
        EXPECT_NE(fsck.find("rc=0"), std::string::npos) << fsck;
        EXPECT_EQ(std::count(fsck.begin(), fsck.end(), '\n'), 3) << fsck;
        EXPECT_EQ(Seen(to), Seen(from));
    }
}

// The clusters mshowfat lists for a path.
std::vector<uint32_t> ClustersOf(const std::string& image, const std::string& path) {
    std::string fat = Capture("MTOOLS_SKIP_CHECK=1 mshowfat -i " + image + " '" + path + "'");
    std::vector<uint32_t> out;
    size_t at = fat.find('<');
    while (at != std::string::npos) {
        size_t end = fat.find('>', at);
        std::string run = fat.substr(at + 1, end - at - 1);
        size_t dash = run.find('-');
        uint32_t a = uint32_t(std::stoul(run.substr(0, dash)));
        uint32_t b = dash == std::string::npos ? a : uint32_t(std::stoul(run.substr(dash + 1)));
        for (uint32_t c = a; c <= b; ++c) out.push_back(c);
        at = fat.find('<', end);
    }
    return out;
}

// The piece a cluster stands for in a copy: a file cluster alone with its
// used sectors, or its group of up to g clusters; a directory cluster its
// whole directory from the first cluster, with the sectors its entries use.
TEST_F(FatBlocksTest, ChainInfo) {
    std::string image = MakeImage("s.img", "-F 16 -s 4", 40000, true);
    const std::vector<uint32_t> nine = ClustersOf(image, "::/Sub/Deep/nine.bin");
    const std::vector<uint32_t> sub = ClustersOf(image, "::/Sub");
    ASSERT_EQ(nine.size(), 5u);   // 18 sectors: 4, 4, 4, 4 and 2
    ASSERT_EQ(sub.size(), 1u);   // 63 entries: 4 sectors
    auto disk = DiskOf(image);
    for (uint32_t spc : {4u, 8u}) {
        SCOPED_TRACE(spc);
        FAT16Processor p;
        ASSERT_EQ(Open(p, *disk), 0u);
        FAT16Processor other;
        other.sectorsPerBlock = spc;
        p.SetDestination(&other);
        p.PrepareChains();
        struct Case {
            uint32_t cluster;
            uint32_t first;
            uint32_t blocks;
            uint32_t sectors;
            bool single;
        };
        std::vector<Case> cases;
        if (spc == 4) {
            cases = {{nine[0], nine[0], 1, 4, true}, {nine[4], nine[4], 1, 2, true}};
        } else {
            cases = {{nine[0], nine[0], 2, 8, false}, {nine[1], nine[0], 2, 8, false}, {nine[3], nine[2], 2, 8, false},
                     {nine[4], nine[4], 1, 2, false}};
        }
        cases.push_back({sub[0], sub[0], 1, 4, false});
        for (const Case& c : cases) {
            SCOPED_TRACE(c.cluster);
            uint32_t first = 0, blocks = 0, sectors = 0;
            bool single = false;
            p.GetChainInfo(p.RankOf(c.cluster - 2), &first, &blocks, &sectors, &single);
            EXPECT_EQ(first, p.RankOf(c.first - 2));
            EXPECT_EQ(blocks, c.blocks);
            EXPECT_EQ(sectors, c.sectors);
            EXPECT_EQ(single, c.single);
        }
    }
    // A directory of several one-sector clusters, asked from its last one.
    std::string small = MakeImage("t.img", "-F 16 -s 1", 10000, true);
    const std::vector<uint32_t> chain = ClustersOf(small, "::/Sub");
    ASSERT_EQ(chain.size(), 4u);
    auto smallDisk = DiskOf(small);
    FAT16Processor p;
    ASSERT_EQ(Open(p, *smallDisk), 0u);
    p.SetDestination(&p);
    p.PrepareChains();
    uint32_t first = 0, blocks = 0, sectors = 0;
    bool single = true;
    p.GetChainInfo(p.RankOf(chain.back() - 2), &first, &blocks, &sectors, &single);
    EXPECT_EQ(first, p.RankOf(chain[0] - 2));
    EXPECT_EQ(blocks, 4u);
    EXPECT_EQ(sectors, 4u);
    EXPECT_FALSE(single);
}

// Lists and remap values that ReadBlocks and WriteBlockList refuse, and the
// fixed root of a FAT32 volume.
TEST_F(FatBlocksTest, RefusedLists) {
    std::string from = MakeImage("s.img", "-F 16 -s 1", 10000, true);
    auto disk = DiskOf(from);
    FAT16Processor p;
    ASSERT_EQ(Open(p, *disk), 0u);
    p.SetDestination(&p);
    p.PrepareChains();
    // The first block of the directory Sub, whose entries fill more than
    // one cluster.
    uint32_t sub = kNoBlock;
    for (uint32_t r = 0; r < p.UsedBlockCount(); ++r) {
        uint32_t b = p.NextOf(p.BlockOfRank(r));
        if (p.IsDirectoryRank(r) && b < p.blockCount && p.IsDirectoryRank(p.RankOf(b))) {
            sub = r;
            break;
        }
    }
    ASSERT_NE(sub, kNoBlock);
    NumberArray overflowing;
    overflowing.Init(p.UsedBlockCount(), 0x10000 + 3);
    for (uint32_t r = 0; r < p.UsedBlockCount(); ++r) overflowing.Set(r, 0xFFF6 + 3);

    std::vector<uint8_t> buffer(64 * 512);
    struct Case {
        std::vector<uint32_t> list;
        uint32_t base;
        const NumberArray* remap;
        bool write;
        const char* error;
    };
    const uint32_t end = p.GetBlockCount();
    const Case cases[] = {
        {{kNoBlock, 0}, 0, nullptr, true, "Internal error: invalid number of block to be written"},
        {{p.blockCount}, 0, nullptr, true, "Internal error: invalid number of block to be written"},
        {{5}, 10, nullptr, false, "Internal error: block number is less then offset"},
        {{kUnknownBlock}, 0, nullptr, false, "Internal error: invalid number of block to be read"},
        {{end}, 0, nullptr, false, "Internal error: invalid number of block to be read"},
        {{sub}, 0, nullptr, false, "Internal error: not enough space to read directory"},
        {std::vector<uint32_t>(1, sub), 0, &overflowing, false, "Internal error: invalid value in block map"},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.error);
        if (c.remap) c.list.resize(16, kNoBlock);
        try {
            if (c.write)
                p.WriteBlockList(buffer.data(), c.list.data(), uint32_t(c.list.size()));
            else
                p.ReadBlocks(buffer.data(), c.list.data(), uint32_t(c.list.size()), c.base, c.remap, 0);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(Text(e), c.error);
            EXPECT_EQ(e.GetCode(), uint32_t(kErrInternal));
        }
    }
    // With a base, the first number past the source's blocks stands for the
    // fixed root: its entries converted, the label entry last, zeros after.
    std::vector<uint32_t> list(32, kNoBlock);
    list[1] = 100 + end;
    p.ReadBlocks(buffer.data(), list.data(), 32, 100, nullptr, 0);
    const uint8_t* root = buffer.data() + 512;
    uint32_t live = 0;
    while (live < 512 && root[live * 32] != 0) ++live;
    ASSERT_GT(live, 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(root + (live - 1) * 32), 11), "BLOCKS     ");
    EXPECT_EQ(root[(live - 1) * 32 + 11], 0x08);
    for (uint32_t i = 0; i < live; ++i) EXPECT_NE(root[i * 32], 0xE5) << i;

    std::string big = MakeImage("b.img", "-F 32 -s 1", 70000, false);
    auto bigDisk = DiskOf(big);
    FAT32Processor q;
    ASSERT_EQ(Open(q, *bigDisk), 0u);
    const uint32_t fixed[] = {kFixedRoot};
    EXPECT_THROW(q.ReadBlocks(buffer.data(), fixed, 1, 0, nullptr, 0), Error);
    EXPECT_THROW(q.WriteBlockList(buffer.data(), fixed, 1), Error);
}

// A volume handed out cluster by cluster answers for runs of clusters as
// it answers for each alone: the states of free and used runs (a run
// ending inside the volume, past its end), and the exact blocks of
// candidate lists consecutive over whole words, with holes, out of order
// and past the end, the same blocks marked as handed out.
TEST_F(FatBlocksTest, RunsAnswerAsSingleClusters) {
    struct Probe : FAT32Processor {
        using FATProcessor::handedOut_;
    };
    std::string image = MakeImage("runs.img", "-F 32 -s 1", 70000, true);
    ASSERT_EQ(Shell("cd " + dir_ + " && head -c 100000 /dev/urandom > long.bin && MTOOLS_SKIP_CHECK=1 mcopy -i " +
                    image + " long.bin ::/Sub/long.bin && MTOOLS_SKIP_CHECK=1 mdel -i " + image +
                    " '::/Sub/file number 7.dat'"),
              0);
    // A bad cluster inside a run of used ones: used, but no block.
    const std::vector<uint32_t> longChain = ClustersOf(image, "::/Sub/long.bin");
    ASSERT_EQ(longChain.size(), 196u);
    ASSERT_EQ(longChain.back() - longChain.front(), 195u);   // laid out in one run
    const uint32_t badBlock = longChain.back() + 1 - 2;
    auto disk = DiskOf(image);
    {
        FAT32Processor layout;
        ASSERT_EQ(Open(layout, *disk), 0u);
        const uint8_t* entry = disk->Bytes().data() + size_t(layout.ReservedSectors()) * 512 + (longChain.back() + 1) * 4;
        ASSERT_EQ(GetLe32(entry), 0u);   // free before
        PutFat(*disk, layout, longChain.back() + 1, 0x0FFFFFF7u);
    }
    Probe runs, single;
    for (Probe* p : {&runs, &single}) {
        ASSERT_EQ(Open(*p, *disk), 0u);
        p->SetDestination(p);
        p->PrepareChains();
        p->StartCoping(nullptr);
    }
    const uint32_t clusters = runs.blockCount;
    const uint64_t first = runs.FirstDataSector();
    // Some blocks handed out already: pending states differ.
    std::vector<uint32_t> out(clusters + 100), expected(clusters + 100);
    const uint32_t few[] = {3, 40, 41, 200};
    runs.TakeExactBlocks(first, 1, few, 4, out.data());
    single.FATSourceProcessor::TakeExactBlocks(first, 1, few, 4, expected.data());
    std::vector<uint8_t> states(clusters + 100), alone(clusters + 100);
    for (const uint32_t from : {0u, 1u, 63u, 64u, 250u, clusters - 70, clusters - 1}) {
        for (const uint32_t n : {1u, 64u, 130u, 4096u, clusters + 50}) {
            SCOPED_TRACE(std::to_string(from) + " " + std::to_string(n));
            runs.GetSectorStates(first + from, 1, n, states.data());
            single.FATSourceProcessor::GetSectorStates(first + from, 1, n, alone.data());
            ASSERT_EQ(std::vector<uint8_t>(states.begin(), states.begin() + n),
                      std::vector<uint8_t>(alone.begin(), alone.begin() + n));
        }
    }
    std::vector<std::vector<uint32_t>> lists(5);
    for (uint32_t c = badBlock - 63; c < badBlock + 10; ++c) lists[4].push_back(c);   // a word ending at the bad one
    for (uint32_t c = 0; c < clusters + 5; ++c) lists[0].push_back(c);
    for (uint32_t c = 0; c < clusters; ++c)
        if (c % 97 != 5) lists[1].push_back(c);
    for (uint32_t c = 400; c-- > 300;) lists[2].push_back(c);
    for (uint32_t c = 0; c < 1000; c += 3) lists[3].push_back(c);
    for (size_t k = 0; k < lists.size(); ++k) {
        SCOPED_TRACE(k);
        for (Probe* p : {&runs, &single}) p->StartCoping(nullptr);
        const std::vector<uint32_t>& at = lists[k];
        runs.TakeExactBlocks(first, 1, at.data(), uint32_t(at.size()), out.data());
        single.FATSourceProcessor::TakeExactBlocks(first, 1, at.data(), uint32_t(at.size()), expected.data());
        uint32_t taken = 0;
        for (size_t i = 0; i < at.size(); ++i) {
            ASSERT_EQ(out[i], expected[i]) << "candidate " << at[i];
            taken += out[i] != kUnknownBlock;
        }
        if (k == 0) EXPECT_GT(taken, 300u);
        ASSERT_EQ(runs.handedOut_.Bits(), single.handedOut_.Bits());
        for (uint32_t b = 0; b < runs.handedOut_.Bits(); ++b) ASSERT_EQ(runs.handedOut_.Test(b), single.handedOut_.Test(b)) << b;
    }
}

}  // namespace fat_blocks_tests
