// The placement's questions to a FAT source about whole clusters: the
// states of a run of clusters against what the FAT on disk and mtools say
// of each, exact blocks taken, and an in-place grow whose FAT grows first
// asking the source a run at a time (not once per cluster), its result
// read by fsck.fat -n and mcopy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "resizer/fat/fat_processor.h"
#include "resizer/fat/fat_tools.h"
#include "resizer/request.h"
#include "resizer/support.h"

using namespace resizer;
using resizer_test::Capture;
using resizer_test::Shell;
using resizer_test::Text;

namespace fat_place_tests {

class FatPlaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Shell("command -v mkfs.fat >/dev/null && command -v fsck.fat >/dev/null && command -v mcopy >/dev/null") !=
            0) {
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true") FAIL() << "dosfstools or mtools missing";
            GTEST_SKIP() << "dosfstools or mtools missing";
        }
        char pattern[] = "/tmp/wzt-fat-place-XXXXXX";
        const char* made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        dir_ = made;
        ResetProcessorFactoriesForTesting();
        RegisterFATProcessors();
    }
    void TearDown() override {
        ResetProcessorFactoriesForTesting();
        if (!dir_.empty()) (void)Shell("rm -rf " + dir_);
    }
    // A volume made by mkfs.fat `options` with folders, files of assorted
    // lengths (most ending inside their last cluster) and a file deleted
    // between the others.
    std::string MakeVolume(const std::string& options, uint64_t sectors) {
        const std::string image = dir_ + "/v.img";
        EXPECT_EQ(Shell("export MTOOLS_SKIP_CHECK=1 && cd " + dir_ + " && rm -rf t " + image +
                        " && mkdir -p t/Sub/Deep t/Other && for i in 1 2 3 4 5 6 7 8 9 10 11 12; do"
                        "   head -c $((i * 3100)) /dev/urandom > t/Sub/f$i.bin;"
                        "   head -c $((i * 700)) /dev/urandom > t/Other/o$i.bin; done"
                        " && head -c 70000 /dev/urandom > t/Sub/Deep/big.bin"
                        " && mkfs.fat -C -i 12345678 -n PLACE " + options + " " + image + " " +
                        std::to_string(sectors / 2) + " >/dev/null && (cd t && mcopy -s -i " + image +
                        " * ::/) && mdel -i " + image + " ::/Sub/f4.bin"),
                  0);
        return image;
    }
    std::string Seen(const std::string& image) {
        const std::string out = dir_ + "/out";
        return Capture("export MTOOLS_SKIP_CHECK=1; rm -rf " + out + " && mkdir " + out + " && mcopy -s -n -m -i " +
                       image + " ::/* " + out + "/ 2>&1 && (cd " + out + " && find . -type f | sort | xargs -d '\\n' md5sum)");
    }
    std::string dir_;
};

// The blocks (cluster - 2) of every directory, the root's among them.
std::set<uint32_t> DirectoryBlocks(const std::string& image) {
    std::set<uint32_t> blocks;
    for (uint32_t b : fat_test_tools::MtoolsRootChain(image)) blocks.insert(b);
    const std::string list = Capture("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + image + " ::");
    const auto chains = fat_test_tools::MtoolsChains(image);
    for (size_t at = 0, end; (end = list.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string path = list.substr(at, end - at);
        if (path.empty() || path.back() != '/') continue;
        path.pop_back();
        const auto found = chains.find(path.substr(path.rfind("::") + 2));
        if (found == chains.end()) continue;
        for (uint32_t b : found->second) blocks.insert(b);
    }
    return blocks;
}

struct StateCase {
    const char* what;
    const char* options;
    uint64_t sectors;
    bool fat32;
    uint32_t badBlock;   // a free block marked bad in every FAT copy
};

// Every cluster's state, asked a run at a time from several starts, is
// what the FAT on disk says of it: free, bad, a directory's (used), a
// file's (used and exactly one block); pending once a copy starts until
// it is handed out, one at a time or as a list of exact blocks.  Starts past the data area give nothing, and a run
// that is not made of whole clusters gives what each range gives alone.
TEST_F(FatPlaceTest, StatesOfRunsAreThoseOfTheFat) {
    const StateCase cases[] = {
        {"FAT16, 4-sector clusters", "-F 16 -s 4", 40000, false, 1500},
        {"FAT32, 1-sector clusters", "-F 32 -s 1", 70000, true, 3000},
        {"FAT32, 2-sector clusters", "-F 32 -s 2", 140000, true, 900},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = MakeVolume(c.options, c.sectors);
        const std::set<uint32_t> directories = DirectoryBlocks(image);
        ASSERT_GE(directories.size(), 3u);
        Fdisk::ImageDisk disk;
        ASSERT_TRUE(disk.Open(image, false, 512).IsEmpty());
        std::vector<uint8_t> boot(512);
        ASSERT_TRUE(disk.Read(0, boot.data(), 1).IsEmpty());
        const uint32_t reserved = GetLe16(boot.data() + 14);
        const uint32_t fatSectors = c.fat32 ? GetLe32(boot.data() + 36) : GetLe16(boot.data() + 22);
        std::vector<uint8_t> fat(size_t(fatSectors) * 512);
        for (uint32_t copy = 0; copy < boot[16]; ++copy) {
            ASSERT_TRUE(disk.Read(reserved + uint64_t(copy) * fatSectors, fat.data(), fatSectors).IsEmpty());
            const uint32_t at = c.badBlock + 2;
            ASSERT_EQ(c.fat32 ? GetLe32(fat.data() + at * 4) : GetLe16(fat.data() + at * 2), 0u);
            if (c.fat32)
                PutLe32(fat.data() + at * 4, 0x0FFFFFF7u);
            else
                PutLe16(fat.data() + at * 2, 0xFFF7u);
            ASSERT_TRUE(disk.Write(reserved + uint64_t(copy) * fatSectors, fat.data(), fatSectors).IsEmpty());
        }
        std::unique_ptr<FATProcessor> p;
        if (c.fat32)
            p.reset(new FAT32Processor);
        else
            p.reset(new FAT16Processor);
        p->SetPlacement(&disk, 512, 0, c.sectors, nullptr, nullptr, nullptr, nullptr);
        p->ReadSuperblock();
        p->ReadControlStructures(0, nullptr);
        FAT32Processor q;
        q.sectorsPerBlock = p->SectorsPerCluster();
        p->SetDestination(&q);
        p->PrepareChains();
        ASSERT_EQ(p->SplitFactor(), 1u);
        ASSERT_EQ(p->GroupFactor(), 1u);
        const uint32_t spc = p->SectorsPerCluster();
        const uint32_t blocks = p->blockCount;
        const uint64_t data = p->FirstDataSector();
        auto expected = [&](uint32_t block, const std::set<uint32_t>& handed) -> uint8_t {
            if (block >= blocks) return 0;
            const uint32_t entry = c.fat32 ? GetLe32(fat.data() + (block + 2) * 4) & 0x0FFFFFFFu
                                           : GetLe16(fat.data() + (block + 2) * 2);
            if (entry == 0) return kSectorFree;
            if (entry == (c.fat32 ? 0x0FFFFFF7u : 0xFFF7u)) return kSectorBad;
            uint8_t state = directories.count(block) ? kSectorUsed : kSectorExact | kSectorUsed;
            if (p->copyPassState != 0 && !handed.count(block)) state |= kSectorPending;
            return state;
        };
        uint32_t files = 0, frees = 0;
        auto check = [&](const std::set<uint32_t>& handed) {
            for (uint32_t start : {0u, 1u, 37u, blocks - 10, blocks, blocks + 3}) {
                const uint32_t n = start < blocks ? blocks - start + 7 : 5;
                std::vector<uint8_t> states(n, 0xEE);
                p->GetSectorStates(data + uint64_t(start) * spc, spc, n, states.data());
                for (uint32_t i = 0; i < n; ++i) {
                    ASSERT_EQ(int(states[i]), int(expected(start + i, handed))) << "block " << start + i;
                    ASSERT_EQ(int(states[i]), int(p->GetSectorState(data + uint64_t(start + i) * spc, spc)));
                    if (start == 0 && states[i] == (kSectorExact | kSectorUsed)) ++files;
                    if (start == 0 && states[i] == kSectorFree) ++frees;
                }
            }
            // Ranges that are not whole clusters: each as it is alone.
            for (uint32_t count : {spc + 1, spc == 1 ? 2 : spc / 2}) {
                for (uint64_t first : {data - 1, data + (spc > 1 ? 1 : 0)}) {
                    std::vector<uint8_t> states(300);
                    p->GetSectorStates(first, count, 300, states.data());
                    for (uint32_t i = 0; i < 300; ++i)
                        ASSERT_EQ(int(states[i]), int(p->GetSectorState(first + uint64_t(i) * count, count)))
                            << "range " << i << " of " << count;
                }
            }
        };
        check({});
        EXPECT_GT(files, 40u);
        EXPECT_GT(frees, 100u);
        EXPECT_EQ(int(p->GetSectorState(data + uint64_t(c.badBlock) * spc, spc)), int(kSectorBad));

        // A copy started: everything used is pending; exact blocks are
        // taken (file clusters only) and then no longer pending.
        p->StartCoping(nullptr);
        std::set<uint32_t> handed;
        uint32_t taken = 0;
        for (uint32_t block = 0; block < blocks; block += 3) {
            const uint8_t state = expected(block, handed);
            const uint32_t got = p->TakeExactBlock(data + uint64_t(block) * spc);
            if (state & kSectorExact) {
                ASSERT_EQ(got, p->RankOf(block)) << "block " << block;
                handed.insert(block);
                ++taken;
            } else {
                ASSERT_EQ(got, kUnknownBlock) << "block " << block;
            }
        }
        // The same asked for a list at once: rising, with a step back and
        // clusters past the end.
        std::vector<uint32_t> list;
        for (uint32_t block = 1; block < blocks; block += 3) list.push_back(block);
        list.insert(list.begin() + list.size() / 2, 2);
        list.push_back(blocks);
        list.push_back(blocks + 4);
        std::vector<uint32_t> got(list.size());
        p->TakeExactBlocks(data, spc, list.data(), uint32_t(list.size()), got.data());
        for (size_t i = 0; i < list.size(); ++i) {
            const uint32_t block = list[i];
            if (expected(block, handed) & kSectorExact) {
                ASSERT_EQ(got[i], p->RankOf(block)) << "block " << block;
                handed.insert(block);
                ++taken;
            } else {
                ASSERT_EQ(got[i], kUnknownBlock) << "block " << block;
            }
        }
        EXPECT_GT(taken, 20u);
        check(handed);
    }
}

// The FAT32 source of the grow below, counting the single ranges it is
// asked about.
uint64_t g_singleQuestions = 0;
uint32_t g_created = 0;

class CountingFAT32Processor : public FAT32Processor {
public:
    CountingFAT32Processor() { ++g_created; }
    uint8_t GetSectorState(uint64_t first, uint32_t count) override {
        ++g_singleQuestions;
        return FAT32Processor::GetSectorState(first, count);
    }
};

FSProcessor* CreateCountingFAT32() { return new CountingFAT32Processor; }

// An in-place grow whose larger FAT needs the old volume's first clusters:
// the clearing resize and the grow each ask the source about its clusters
// a run at a time, one range alone only for what they move; the volume
// reads clean with the same files.
TEST_F(FatPlaceTest, InPlaceGrowAsksTheSourceARunAtATime) {
    const uint64_t sectors = 140000, grown = 600000;
    const std::string image = MakeVolume("-F 32 -s 1", sectors);
    const std::string before = Seen(image);
    ASSERT_NE(before.find("big.bin"), std::string::npos) << before;
    ASSERT_EQ(Shell("truncate -s " + std::to_string(grown * 512) + " " + image), 0);
    RegisterProcessorFactory(13, CreateCountingFAT32);
    g_singleQuestions = 0;
    g_created = 0;
    {
        Fdisk::ImageDisk disk;
        ASSERT_TRUE(disk.Open(image, false, 512).IsEmpty());
        PartitionInfo source;
        source.disk = &disk;
        source.sectorSize = 512;
        source.startSector = 0;
        source.sectorCount = sectors;
        source.kind = 13;
        source.candidateKinds = 1u << 13;
        PartitionInfo destination = source;
        destination.sectorCount = grown;
        OperationParameters params;
        params.fs = 13;
        uint8_t partly = 0;
        Common::Error error = ResizeFileSystem(destination, source, params, &partly);
        ASSERT_TRUE(error.IsEmpty()) << Text(error);
    }
    // The source, the clearing resize, the source read again, the grow.
    EXPECT_EQ(g_created, 4u);
    fat_test_tools::ExpectFsckClean(image);
    EXPECT_EQ(Seen(image), before);
    // Both passes together cover about (140000 + 600000) clusters; asked
    // one at a time they would be asked at least that often.
    EXPECT_GT(g_singleQuestions, 0u);
    EXPECT_LT(g_singleQuestions, 20000u);
}

// What fsck.fat -n says of an image beyond the findings that cost no file
// (FAT copies that differ, chains no file owns, a stale free count, a
// boot-sector copy that differs): "" when nothing.
std::string FsckDamage(const std::string& image) {
    const std::string out = Capture("fsck.fat -n " + image + " 2>&1");
    static const char* const kHarmless[] = {
        "fsck.fat ", "Leaving filesystem unchanged.", "FATs differ", "  Using first FAT.", "Reclaimed ",
        "Free cluster summary", "FSINFO sector", "  Offset ", "  Auto-correcting",
        "There are differences between boot sector and its backup.", "This is mostly harmless.",
        "  Not automatically fixing this.", "  , "};
    std::string damage;
    size_t at = 0;
    for (size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = out.substr(at, end - at);
        bool harmless = line.empty() || line.find(" files, ") != std::string::npos ||
                        line.find("unused clusters") != std::string::npos ||
                        (line.size() > 2 && line[0] == ' ' && line[1] == ' ' && line[2] >= '0' && line[2] <= '9');
        for (const char* prefix : kHarmless) harmless = harmless || line.rfind(prefix, 0) == 0;
        if (!harmless) damage += line + "\n";
    }
    return damage;
}

// The first `sectors` of `image` in `bytes`, sized for a disk of
// `length` sectors (the rest zeros).
bool ReadImage(const std::string& image, uint64_t sectors, uint64_t length, std::vector<uint8_t>& bytes) {
    bytes.assign(length * 512, 0);
    std::FILE* f = std::fopen(image.c_str(), "rb");
    if (!f) return false;
    const bool read = std::fread(bytes.data(), 1, sectors * 512, f) == sectors * 512;
    std::fclose(f);
    return read;
}

// Resizes the FAT volume `bytes` (the first `sectors` of a disk of
// `length` sectors) in place over the whole disk with `params`, failing
// write 1, 2, ... in turn on a fresh copy until a run needs no more writes
// than it was allowed: each failure must be reported, and what it leaves
// must read without damage and hold the files `before` lists.  The state
// of the last run (without a failure) is left in `state`; false when no
// run got through.
bool EveryFailedWriteKeepsFiles(const std::vector<uint8_t>& bytes, uint64_t sectors, uint64_t length,
                                OperationParameters params, const std::string& state,
                                const std::function<std::string(const std::string&)>& seen,
                                const std::string& before) {
    for (uint32_t n = 1; n < 200; ++n) {
        SCOPED_TRACE("write " + std::to_string(n) + " failed");
        bool done = false;
        {
            resizer_test::RecordingDisk disk(length);
            disk.Bytes() = bytes;
            disk.failWrite = n;
            PartitionInfo source;
            source.disk = &disk;
            source.sectorSize = 512;
            source.startSector = 0;
            source.sectorCount = sectors;
            source.kind = 12;
            source.candidateKinds = 1u << 12;
            PartitionInfo destination = source;
            destination.sectorCount = length;
            uint8_t partly = 0;
            const Common::Error error = ResizeFileSystem(destination, source, params, &partly);
            done = error.IsEmpty();
            if (!done) {
                EXPECT_NE(Text(error).find("Write error"), std::string::npos) << Text(error);
            }
            std::FILE* f = std::fopen(state.c_str(), "wb");
            if (!f) {
                ADD_FAILURE() << "cannot write " << state;
                return false;
            }
            const bool written = std::fwrite(disk.Bytes().data(), 1, disk.Bytes().size(), f) == disk.Bytes().size();
            std::fclose(f);
            if (!written) {
                ADD_FAILURE() << "cannot write " << state;
                return false;
            }
        }
        EXPECT_EQ(FsckDamage(state), "");
        EXPECT_EQ(seen(state), before);
        if (done) return true;
    }
    return false;
}

struct FullGrowCase {
    const char* what;
    const char* options;
    uint64_t sectors;
    uint64_t grown;
};

// A grow in place of a volume too full to clear the room its larger FAT
// takes (its last cluster used, so that on FAT12 the first entry past the
// clusters shares a byte with the last one's; bytes that are not zero in
// the FAT past its clusters): each write failed in turn leaves a volume
// (the old one, a step's on the way, or the grown one) that holds every
// file and reads without damage; without a failure the grown volume reads
// clean, its system area behind the old data area.
TEST_F(FatPlaceTest, NearlyFullGrowKeepsEveryFileAtEveryFailedWrite) {
    const FullGrowCase cases[] = {
        {"FAT12, an odd cluster count", "-F 12 -s 8", 20000, 30000},
        {"FAT16", "-F 16 -s 2", 40000, 60000},
    };
    for (const FullGrowCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = dir_ + "/full.img";
        // A file at the front, the tree, a file that takes every cluster
        // left; the front file deleted.
        ASSERT_EQ(Shell("export MTOOLS_SKIP_CHECK=1 && cd " + dir_ + " && rm -rf t " + image +
                        " && mkdir -p t/Sub/Deep t/Other && for i in 1 2 3 4 5 6 7 8 9 10 11 12; do"
                        "   head -c $((i * 3100)) /dev/urandom > t/Sub/f$i.bin;"
                        "   head -c $((i * 700)) /dev/urandom > t/Other/o$i.bin; done"
                        " && mkfs.fat -C -i 12345678 -n FULL " + std::string(c.options) + " " + image + " " +
                        std::to_string(c.sectors / 2) + " >/dev/null && echo front > front.bin"
                        " && mcopy -i " + image + " front.bin ::/FRONT.BIN && (cd t && mcopy -s -i " + image +
                        " * ::/) && free=$(mdir -i " + image + " :: | sed -n 's/^ *\\([0-9 ]*[0-9]\\) bytes free$/\\1/p'"
                        " | tr -d ' ') && head -c $free /dev/urandom > fill.bin && mcopy -i " + image +
                        " fill.bin ::/FILL.BIN && mdel -i " + image + " ::/FRONT.BIN"),
                  0);
        const std::string before = Seen(image);
        ASSERT_NE(before.find("FILL.BIN"), std::string::npos) << before;
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(ReadImage(image, c.sectors, c.grown, bytes));
        // The bytes past the last cluster's entry in every copy: not zero.
        const uint8_t* boot = bytes.data();
        const uint32_t reserved = GetLe16(boot + 14), fats = boot[16], fat = GetLe16(boot + 22);
        const uint32_t root = GetLe16(boot + 17) * 32 / 512;
        const uint32_t total = GetLe16(boot + 19) ? GetLe16(boot + 19) : GetLe32(boot + 32);
        const uint32_t clusters = (total - reserved - fats * fat - root) / boot[13];
        const bool twelve = clusters < 4085;
        ASSERT_EQ(twelve, std::string(c.options).find("12") != std::string::npos);
        const uint64_t firstFree = uint64_t(clusters) + 2;
        const uint64_t kept = twelve ? firstFree * 3 / 2 : firstFree * 2;
        for (uint32_t copy = 0; copy < fats; ++copy) {
            uint8_t* table = bytes.data() + (uint64_t(reserved) + uint64_t(copy) * fat) * 512;
            for (uint64_t b = kept; b < uint64_t(fat) * 512; ++b)
                table[b] = twelve && (firstFree & 1) && b == kept ? uint8_t(table[b] | 0xB0) : 0xAB;
        }
        ASSERT_TRUE(!twelve || (firstFree & 1)) << "the FAT12 volume's cluster count is even";
        const std::string state = dir_ + "/state.img";
        OperationParameters params;
        params.fs = 12;
        const bool done = EveryFailedWriteKeepsFiles(bytes, c.sectors, c.grown, params, state,
                                                     [this](const std::string& i) { return Seen(i); }, before);
        ASSERT_TRUE(done);
        fat_test_tools::ExpectFsckClean(state);
        const std::string layout = Capture("fsck.fat -nv " + state + " | grep 'reserved sector'");
        const uint32_t oldData = reserved + fats * fat + root;
        EXPECT_NE(layout.find(" " + std::to_string(oldData) + " reserved sector"), std::string::npos) << layout;
    }
}

struct ChangeCase {
    const char* what;
    const char* options;
    uint64_t sectors;
    uint64_t length;
    uint32_t blockSize;
    uint32_t fatCount;
};

// A change in place of the cluster size or of the FAT count whose new FATs
// do not fit in the old copies after the first (into smaller clusters; a
// volume of one FAT; a FAT dropped from a volume that grows), a file kept
// at the front of the data area: each write failed in turn leaves a volume
// that holds every file and reads without damage; without a failure the
// new volume reads clean, its system area behind the old data area.
TEST_F(FatPlaceTest, ChangeInPlaceKeepsEveryFileAtEveryFailedWrite) {
    const ChangeCase cases[] = {
        {"into smaller clusters", "-F 16 -s 4", 40000, 40000, 1, 0},
        {"one FAT into larger clusters", "-F 16 -s 1 -f 1", 40000, 40000, 4, 0},
        {"a FAT dropped from a volume that grows", "-F 16 -s 1", 40000, 60000, 0, 1},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = dir_ + "/change.img";
        ASSERT_EQ(Shell("export MTOOLS_SKIP_CHECK=1 && cd " + dir_ + " && rm -rf t " + image +
                        " && mkdir -p t/Sub/Deep t/Other && for i in 1 2 3 4 5 6 7 8 9 10 11 12; do"
                        "   head -c $((i * 3100)) /dev/urandom > t/Sub/f$i.bin;"
                        "   head -c $((i * 700)) /dev/urandom > t/Other/o$i.bin; done"
                        " && mkfs.fat -C -i 12345678 -n CHANGE " + std::string(c.options) + " " + image + " " +
                        std::to_string(c.sectors / 2) + " >/dev/null && head -c 30000 /dev/urandom > front.bin"
                        " && mcopy -i " + image + " front.bin ::/FRONT.BIN && (cd t && mcopy -s -i " + image +
                        " * ::/)"),
                  0);
        const std::string before = Seen(image);
        ASSERT_NE(before.find("FRONT.BIN"), std::string::npos) << before;
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(ReadImage(image, c.sectors, c.length, bytes));
        const uint8_t* boot = bytes.data();
        const uint32_t oldData =
            GetLe16(boot + 14) + boot[16] * GetLe16(boot + 22) + GetLe16(boot + 17) * 32 / 512;
        const std::string state = dir_ + "/state.img";
        OperationParameters params;
        params.fs = 12;
        params.blockSize = c.blockSize;
        params.fatCount = c.fatCount;
        const bool done = EveryFailedWriteKeepsFiles(bytes, c.sectors, c.length, params, state,
                                                     [this](const std::string& i) { return Seen(i); }, before);
        ASSERT_TRUE(done);
        fat_test_tools::ExpectFsckClean(state);
        // The reserved area ends where the old data area did, padded so
        // that the new data area starts on a whole new cluster behind it.
        const std::string layout = Capture("fsck.fat -nv " + state + " | grep 'reserved sector'");
        const uint32_t newReserved = uint32_t(std::strtoul(layout.c_str(), nullptr, 10));
        const uint32_t newCluster = c.blockSize ? c.blockSize : boot[13];
        EXPECT_GE(newReserved, oldData) << layout;
        EXPECT_LT(newReserved, oldData + newCluster) << layout;
    }
}

}  // namespace fat_place_tests
