// The FAT processor's block maps over a volume made by mkfs.fat and filled
// by mtools once for the group: the map and digests of a first save, the
// clusters a second save may skip after two files changed (checked against
// mshowfat's chains), files the snapshot reports open, and a digest buffer
// shorter than its map.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fdisk/snapshot_volume.h"
#include "../plain_snapshot.h"
#include "resizer/fat/fat_processor.h"
#include "resizer/fat/fat_tools.h"

using namespace resizer;

namespace fat_maps_tests {

using resizer_test::Capture;
using resizer_test::Shell;

// A volume image read through a snapshot that reports the given entry
// positions as files held open.
struct ImageBytes {
    std::unique_ptr<Fdisk::MemoryDisk> memory;
};
class ImageSnapshot : private ImageBytes, public resizer_test::PlainSnapshot {
public:
    ImageSnapshot(const std::string& path, std::vector<uint64_t> opened)
        : ImageBytes{Load(path)}, PlainSnapshot(ImageBytes::memory.get()), opened_(std::move(opened)) {}
    Common::Error Io(uint32_t op, uint64_t sector, void* buffer, uint64_t count) override {
        ++transfers;
        return PlainSnapshot::Io(op, sector, buffer, count);
    }
    Common::Error GetOpenedFileIds(std::vector<uint64_t>& ids) override {
        ids = opened_;
        return Common::Error();
    }

    using ImageBytes::memory;
    uint64_t transfers = 0;

private:
    static std::unique_ptr<Fdisk::MemoryDisk> Load(const std::string& path) {
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        size_t size = size_t(in.tellg());
        in.seekg(0);
        auto disk = std::make_unique<Fdisk::MemoryDisk>(size / 512, 512);
        in.read(reinterpret_cast<char*>(disk->Bytes().data()), std::streamsize(size));
        return disk;
    }
    std::vector<uint64_t> opened_;
};

// One save: the map, the digests and the clusters found unchanged.
struct Save {
    Bitmap map;
    SectorBuffer digests;
    Bitmap unchanged;
};

class FatMapsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (Shell("command -v mkfs.fat >/dev/null && command -v mcopy >/dev/null && command -v mshowfat >/dev/null") !=
            0)
            return;
        char pattern[] = "/tmp/wzt-fat-maps-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) return;
        dir_ = made;
        // Files in the fixed root and two directory levels, of one to
        // several clusters.
        ok_ = Shell("cd " + dir_ + " && mkdir -p t/SUB/DEEP && cd t"
                    " && head -c 3000 /dev/urandom > R1.BIN && head -c 700 /dev/urandom > R2.BIN"
                    " && head -c 9000 /dev/urandom > SUB/DEEP/NINE.BIN"
                    " && for i in 1 2 3 4 5 6; do head -c $((i * 1100)) /dev/urandom > SUB/F$i.BIN; done"
                    " && cd .. && mkfs.fat -C -F 16 -s 1 v.img 4096 >/dev/null"
                    " && MTOOLS_SKIP_CHECK=1 mcopy -s -i v.img t/* ::/") == 0;
    }
    static void TearDownTestSuite() {
        if (!dir_.empty()) (void)Shell("rm -rf " + dir_);
    }
    void SetUp() override {
        if (dir_.empty()) {
            if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") FAIL() << "mkfs.fat or mtools missing";
            GTEST_SKIP() << "mkfs.fat or mtools missing";
        }
        ASSERT_TRUE(ok_) << "the test volume could not be made";
    }

    static std::string Image() { return dir_ + "/v.img"; }

    static std::map<std::string, std::vector<uint32_t>> Chains(const std::string& image) {
        return fat_test_tools::MtoolsChains(image);
    }

    // Opens the volume through a snapshot and takes its block maps over
    // the earlier save in `save`.
    static void TakeMaps(ImageSnapshot& disk, Save& save) {
        FAT16Processor p;
        p.SetPlacement(&disk, 512, 0, disk.GetLastSector() + 1, nullptr, nullptr, nullptr, nullptr);
        p.ReadSuperblock();
        p.ReadControlStructures(0, nullptr);
        p.GetBlockMaps(&save.map, &save.digests, &save.unchanged);
    }

    static std::set<uint32_t> SetBits(const Bitmap& bits) {
        std::set<uint32_t> out;
        for (uint32_t i = 0; i < bits.Bits(); ++i)
            if (bits.Test(i)) out.insert(i);
        return out;
    }

    // The byte position of a root entry by its 8.3 name (FAT16: the fixed
    // root area follows the FATs).
    static uint64_t RootEntryPosition(Fdisk::MemoryDisk& disk, const char* name11) {
        const uint8_t* boot = disk.Bytes().data();
        uint64_t at = (uint64_t(boot[14] | boot[15] << 8) + uint64_t(boot[16]) * (boot[22] | boot[23] << 8)) * 512;
        for (uint32_t i = 0; i < uint32_t(boot[17] | boot[18] << 8); ++i)
            if (std::memcmp(disk.Bytes().data() + at + 32 * i, name11, 11) == 0) return at + 32 * i;
        return 0;
    }

    static inline std::string dir_;
    static inline bool ok_ = false;
};

// A first save marks nothing and maps every file and directory by its
// first block; after one file grew (new entry, new chain) and another's
// write time changed (same first block), a second save skips exactly the
// clusters of the files and directories whose records did not change.
TEST_F(FatMapsTest, SecondSaveSkipsWhatDidNotChange) {
    auto chains = Chains(Image());
    ASSERT_EQ(chains.count("/SUB/F2.BIN"), 1u);
    ASSERT_EQ(chains.count("/SUB/DEEP"), 1u);

    Save save;
    {
        ImageSnapshot disk(Image(), {});
        TakeMaps(disk, save);
    }
    EXPECT_TRUE(SetBits(save.unchanged).empty());
    std::set<uint32_t> firsts;
    for (const auto& [path, blocks] : chains) {
        ASSERT_FALSE(blocks.empty()) << path;
        firsts.insert(blocks[0]);
    }
    EXPECT_EQ(SetBits(save.map), firsts);
    EXPECT_EQ(save.digests.Size(), firsts.size() * 16);

    // The same volume again: everything is unchanged.
    {
        Save again;
        again.map.Assign(save.map);
        again.digests.Allocate(save.digests.Size(), 16);
        std::memcpy(again.digests.Data(), save.digests.Data(), save.digests.Size());
        ImageSnapshot disk(Image(), {});
        TakeMaps(disk, again);
        std::set<uint32_t> all;
        for (const auto& [path, blocks] : chains) all.insert(blocks.begin(), blocks.end());
        EXPECT_EQ(SetBits(again.unchanged), all);
        EXPECT_EQ(SetBits(again.map), firsts);
        ASSERT_EQ(again.digests.Size(), save.digests.Size());
        EXPECT_EQ(std::memcmp(again.digests.Data(), save.digests.Data(), save.digests.Size()), 0);
    }

    // Two changes on a copy of the volume.
    const std::string changed = dir_ + "/changed.img";
    ASSERT_EQ(Shell("cp " + Image() + " " + changed + " && head -c 5000 /dev/urandom > " + dir_ +
                    "/F2.BIN && MTOOLS_SKIP_CHECK=1 mcopy -o -i " + changed + " " + dir_ + "/F2.BIN ::/SUB/F2.BIN"),
              0);
    ImageSnapshot disk(changed, {});
    const uint64_t r1 = RootEntryPosition(*disk.memory, "R1      BIN");
    ASSERT_NE(r1, 0u);
    disk.memory->Bytes()[r1 + 22] ^= 0x20;   // the write time's minutes
    // mshowfat reads the changed image before its time was touched: the
    // chains are the same.
    auto now = Chains(changed);
    TakeMaps(disk, save);

    std::set<uint32_t> expected;
    for (const auto& [path, blocks] : now)
        if (path != "/SUB/F2.BIN" && path != "/R1.BIN" && path != "/SUB") expected.insert(blocks.begin(), blocks.end());
    EXPECT_EQ(SetBits(save.unchanged), expected);
    EXPECT_FALSE(save.unchanged.Test(now["/R1.BIN"][0]));
    EXPECT_EQ(now["/R1.BIN"][0], chains["/R1.BIN"][0]);
    std::set<uint32_t> nowFirsts;
    for (const auto& [path, blocks] : now) nowFirsts.insert(blocks[0]);
    EXPECT_EQ(SetBits(save.map), nowFirsts);
}

// The volume is read again for the first block maps of a processor only: a
// second request compares with what the first returned and finds every
// file unchanged without a transfer.
TEST_F(FatMapsTest, SecondRequestReadsNothing) {
    auto chains = Chains(Image());
    ImageSnapshot disk(Image(), {});
    FAT16Processor p;
    p.SetPlacement(&disk, 512, 0, disk.GetLastSector() + 1, nullptr, nullptr, nullptr, nullptr);
    p.ReadSuperblock();
    p.ReadControlStructures(0, nullptr);
    Save save;
    const uint64_t opened = disk.transfers;
    p.GetBlockMaps(&save.map, &save.digests, &save.unchanged);
    EXPECT_GT(disk.transfers, opened);
    const uint64_t refreshed = disk.transfers;
    p.GetBlockMaps(&save.map, &save.digests, &save.unchanged);
    EXPECT_EQ(disk.transfers, refreshed);
    std::set<uint32_t> all;
    for (const auto& [path, blocks] : chains) all.insert(blocks.begin(), blocks.end());
    EXPECT_EQ(SetBits(save.unchanged), all);
    // What a caller leaves out it does not get back.
    p.GetBlockMaps(nullptr, nullptr, &save.unchanged);
    EXPECT_TRUE(SetBits(save.unchanged).empty());
    p.GetBlockMaps(&save.map, nullptr, nullptr);
    EXPECT_FALSE(SetBits(save.map).empty());
}

// A file the snapshot reports open gets no record: it is never taken as
// unchanged and the new map leaves it out.
TEST_F(FatMapsTest, OpenFileHasNoRecord) {
    auto chains = Chains(Image());
    Save save;
    {
        ImageSnapshot disk(Image(), {});
        TakeMaps(disk, save);
    }
    ImageSnapshot disk(Image(), {});
    const uint64_t r2 = RootEntryPosition(*disk.memory, "R2      BIN");
    ASSERT_NE(r2, 0u);
    ImageSnapshot held(Image(), {5, r2});
    TakeMaps(held, save);
    std::set<uint32_t> expected;
    for (const auto& [path, blocks] : chains)
        if (path != "/R2.BIN") expected.insert(blocks.begin(), blocks.end());
    EXPECT_EQ(SetBits(save.unchanged), expected);
    EXPECT_FALSE(save.map.Test(chains["/R2.BIN"][0]));
}

// An earlier save whose digest buffer holds fewer digests than its map has
// bits: the records past its end count as changed, and nothing is read
// beyond it.
TEST_F(FatMapsTest, ShortDigestBufferCountsAsChanged) {
    auto chains = Chains(Image());
    Save first;
    {
        ImageSnapshot disk(Image(), {});
        TakeMaps(disk, first);
    }
    const size_t records = first.digests.Size() / 16;
    ASSERT_GT(records, 4u);
    for (size_t kept : {size_t(0), size_t(1), records / 2, records - 1}) {
        Save save;
        save.map.Assign(first.map);
        if (kept) {
            save.digests.Allocate(kept * 16, 1);
            std::memcpy(save.digests.Data(), first.digests.Data(), kept * 16);
        }
        ImageSnapshot disk(Image(), {});
        TakeMaps(disk, save);
        // The files whose first block ranks below `kept` in the map.
        std::set<uint32_t> expected;
        size_t rank = 0;
        for (uint32_t b = 0; b < first.map.Bits(); ++b) {
            if (!first.map.Test(b)) continue;
            if (rank++ >= kept) break;
            for (const auto& [path, blocks] : chains)
                if (blocks[0] == b) expected.insert(blocks.begin(), blocks.end());
        }
        EXPECT_EQ(SetBits(save.unchanged), expected) << kept << " digests kept";
        EXPECT_EQ(save.digests.Size(), records * 16);
    }
}

}  // namespace fat_maps_tests
