// The FAT chunk enumerator over a volume made by mkfs.fat and filled by
// mtools once for the group (a file of 2.5 chunks, a fragmented file, small
// files, a subdirectory): the chunks it yields, read back as a volume whose
// clusters are chunks through the generated FAT, give every root file's
// bytes; a chain's chunks are linked in the FAT and its last one is cut at
// the file's end; the second FAT copy is never yielded; the entry of a file
// left out is yielded deleted.  One volume of each FAT kind.  Reads from a
// chunk store (the alternate mode) are keyed by cluster.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fdisk/snapshot_volume.h"
#include "../plain_snapshot.h"
#include "resizer/chunks.h"
#include "resizer/fat/fat_processor.h"
#include "resizer/helpers.h"
#include "resizer/support.h"

using namespace resizer;

namespace fat_chunks_tests {

using resizer_test::Shell;

constexpr uint32_t kChunkClusters = 4;

std::vector<uint8_t> ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> out(in ? size_t(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size()));
    return out;
}

// A volume image in memory, seen as a snapshot that reports no open files.
struct MemoryImage {
    std::unique_ptr<Fdisk::MemoryDisk> memory;
};
class MemorySnapshot : private MemoryImage, public resizer_test::PlainSnapshot {
public:
    explicit MemorySnapshot(const std::vector<uint8_t>& bytes)
        : MemoryImage{std::make_unique<Fdisk::MemoryDisk>(bytes.size() / 512, 512)},
          PlainSnapshot(MemoryImage::memory.get()) {
        std::memcpy(memory->Bytes().data(), bytes.data(), bytes.size());
    }
    using MemoryImage::memory;
};

// One volume of each FAT kind, in chunks of four clusters.
struct Kind {
    const char* image;
    const char* options;
    uint32_t bits;
};
const Kind kKinds[] = {
    {"v12.img", "-F 12 -s 2", 12},
    {"v16.img", "-F 16 -s 2", 16},
    {"v32.img", "-F 32 -s 1", 32},
};
const char* const kSizes[] = {"3500", "8192", "35000"};   // KiB

// The saved chunks by first sector, each cut to its byte length.
struct Saved {
    std::map<uint64_t, std::vector<uint8_t>> chunks;
    std::unique_ptr<ChunkEnumerator> enumerator;
};

class FatChunksTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (Shell("command -v mkfs.fat >/dev/null && command -v mcopy >/dev/null && command -v mdel >/dev/null") !=
            0)
            return;
        char pattern[] = "/tmp/wzt-fat-chunks-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) return;
        dir_ = made;
        // FRAG.BIN fills the hole HOLE.BIN leaves and goes on behind
        // AFTER.BIN: a chain that jumps backwards and forwards.
        std::string script = "cd " + dir_ + " && mkdir -p t/SUB && export MTOOLS_SKIP_CHECK=1"
                             " && head -c 10000 /dev/urandom > t/BIG.BIN && head -c 100 /dev/urandom > t/SMALL.TXT"
                             " && head -c 2048 /dev/urandom > t/HOLE.BIN && head -c 500 /dev/urandom > t/AFTER.BIN"
                             " && head -c 7000 /dev/urandom > t/FRAG.BIN && head -c 3000 /dev/urandom > t/SUB/IN.BIN"
                             " && head -c 5000 /dev/urandom > t/PAGEFILE.SYS";
        for (const Kind& kind : kKinds)
            script += std::string(" && mkfs.fat -C ") + kind.options + " " + kind.image + " " +
                      kSizes[&kind - kKinds] + " >/dev/null" +
                      " && mcopy -i " + kind.image + " t/BIG.BIN t/SMALL.TXT t/HOLE.BIN t/AFTER.BIN ::/" +
                      " && mdel -i " + kind.image + " ::/HOLE.BIN && mcopy -i " + kind.image + " t/FRAG.BIN ::/" +
                      " && mcopy -s -i " + kind.image + " t/SUB t/PAGEFILE.SYS ::/";
        ok_ = Shell(script) == 0;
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

    static std::vector<uint8_t> Volume(const Kind& kind) { return ReadHostFile(dir_ + "/" + kind.image); }
    static std::vector<uint8_t> HostFile(const std::string& name) { return ReadHostFile(dir_ + "/t/" + name); }

    // Saves every chunk of the volume as a copy would: the runs read one
    // after the other, then the enumerator's patch.
    static void Save(const Kind& kind, MemorySnapshot& disk, Saved& out, bool excludeSwapFiles = false) {
        std::unique_ptr<FATProcessor> p;
        if (kind.bits == 32)
            p = std::make_unique<FAT32Processor>();
        else
            p = std::make_unique<FAT16Processor>();
        p->SetPlacement(&disk, 512, 0, disk.GetLastSector() + 1, nullptr, nullptr, nullptr, nullptr);
        p->ReadSuperblock();
        p->SetExcludePagefiles(excludeSwapFiles);
        p->ReadControlStructures(0, nullptr);
        const uint32_t chunkBytes = kChunkClusters * p->SectorsPerCluster() * 512;
        p->CheckChunkSize(chunkBytes);
        out.enumerator.reset(p->CreateChunkEnumerator(nullptr));
        ChunkEnumerator& e = *out.enumerator;
        ASSERT_TRUE(e.SuppliesData());
        std::vector<ChunkRun> runs(kChunkClusters * 2 + 1);
        SectorBuffer buffer(chunkBytes, 512);
        do {
            const uint32_t count = e.GetRuns(runs.data());
            uint64_t at = 0;
            for (uint32_t r = 0; r < count; ++r) {
                ASSERT_NE(runs[r].start, kNone64);
                ASSERT_LE(at + runs[r].length * 512ull, buffer.Size());
                ASSERT_TRUE(disk.Io(Fdisk::kIoRead, runs[r].start, buffer.Data() + at, runs[r].length).IsEmpty());
                at += runs[r].length * 512ull;
            }
            const uint32_t length = e.FinishChunk(buffer.Data());
            ASSERT_EQ(length, e.ChunkBytes());
            ASSERT_LE(length, buffer.Size());
            ASSERT_EQ(out.chunks.count(e.ChunkStartSector()), 0u) << "chunk yielded twice";
            out.chunks[e.ChunkStartSector()].assign(buffer.Data(), buffer.Data() + length);
        } while (e.Next());
    }

    static inline std::string dir_;
    static inline bool ok_ = false;
};

// The boot sector's layout numbers.
struct Layout {
    uint32_t clusterSectors, reserved, fats, fatSectors, rootEntries, dataStart, rootCluster, bits;
    explicit Layout(const uint8_t* boot)
        : clusterSectors(boot[13]),
          reserved(GetLe16(boot + 14)),
          fats(boot[16]),
          fatSectors(GetLe16(boot + 22) ? GetLe16(boot + 22) : GetLe32(boot + 36)),
          rootEntries(GetLe16(boot + 17)),
          dataStart(reserved + fats * fatSectors + rootEntries * 32 / 512),
          rootCluster(GetLe16(boot + 22) ? 0 : GetLe32(boot + 44)) {
        const uint32_t total = GetLe16(boot + 19) ? GetLe16(boot + 19) : GetLe32(boot + 32);
        bits = rootCluster ? 32 : (total - dataStart) / clusterSectors <= 4084 ? 12 : 16;
    }
    uint64_t Key(uint32_t cluster) const { return dataStart + uint64_t(cluster - 2) * clusterSectors; }
    uint32_t ChunkSectors() const { return kChunkClusters * clusterSectors; }
    uint32_t EndMark() const { return bits == 32 ? 0x0FFFFFFF : bits == 16 ? 0xFFFF : 0xFFF; }
};

// A reader of the saved chunks as a volume whose clusters are chunks: the
// boot sector from chunk 0, the FAT from the active FAT's chunks, the root
// from the fixed root's (or its chain), every file followed through the FAT.
class ChunkVolume {
public:
    explicit ChunkVolume(const Saved& saved) : saved_(saved), layout_(Bytes(0, 512).data()) {
        fat_ = Bytes(layout_.reserved, uint64_t(layout_.fatSectors) * 512);
        if (layout_.rootCluster)
            root_ = Chain(layout_.rootCluster, nullptr);
        else
            root_ = Bytes(layout_.reserved + uint64_t(layout_.fats) * layout_.fatSectors,
                          uint64_t(layout_.rootEntries) * 32);
    }
    const Layout& Geometry() const { return layout_; }
    uint32_t Fat(uint32_t cluster) const {
        if (layout_.bits == 32) return GetLe32(fat_.data() + 4 * cluster) & 0x0FFFFFFF;
        if (layout_.bits == 16) return GetLe16(fat_.data() + 2 * cluster);
        const uint32_t pair = GetLe16(fat_.data() + cluster + cluster / 2);
        return cluster & 1 ? pair >> 4 : pair & 0xFFF;
    }
    // A root file's bytes, by its 8.3 name; empty when it is not there.
    std::vector<uint8_t> File(const char* name11, std::vector<uint32_t>* chain = nullptr) const {
        for (size_t i = 0; i + 32 <= root_.size(); i += 32) {
            const uint8_t* entry = root_.data() + i;
            if (std::memcmp(entry, name11, 11) != 0) continue;
            const uint32_t size = GetLe32(entry + 28);
            std::vector<uint8_t> out = Chain(uint32_t(GetLe16(entry + 20)) << 16 | GetLe16(entry + 26), chain);
            if (out.size() < size) return {};
            out.resize(size);
            return out;
        }
        return {};
    }

    size_t DeletedEntries() const {
        size_t n = 0;
        for (size_t i = 0; i + 32 <= root_.size(); i += 32) n += root_[i] == 0xE5;
        return n;
    }

private:
    // The chunks of a chain one after the other.
    std::vector<uint8_t> Chain(uint32_t first, std::vector<uint32_t>* chain) const {
        std::vector<uint8_t> out;
        for (uint32_t c = first, steps = 0; c >= 2 && c < (layout_.EndMark() & ~7u) && steps < 100000; ++steps) {
            if (chain) chain->push_back(c);
            auto found = saved_.chunks.find(layout_.Key(c));
            if (found == saved_.chunks.end()) return {};
            out.insert(out.end(), found->second.begin(), found->second.end());
            c = Fat(c);
        }
        return out;
    }
    // `count` bytes of the system area as saved from sector `start` on,
    // chunk after chunk (before the layout is known: one-sector chunks
    // are never needed, the boot sector comes whole in the first).
    std::vector<uint8_t> Bytes(uint64_t start, uint64_t count) const {
        std::vector<uint8_t> out;
        for (auto found = saved_.chunks.find(start); found != saved_.chunks.end() && out.size() < count; ++found)
            out.insert(out.end(), found->second.begin(), found->second.end());
        out.resize(count);
        return out;
    }

    const Saved& saved_;
    Layout layout_;
    std::vector<uint8_t> fat_, root_;
};

// Every root file comes back whole from the saved chunks through the
// generated FAT of each kind; the file of 2.5 chunks takes three, linked
// in the FAT, the last one cut at the file's end; the fragmented file's
// first chunk holds its clusters in chain order.
TEST_F(FatChunksTest, SavedChunksReadBackAsAVolumeOfChunks) {
    const struct {
        const char* name11;
        const char* host;
        size_t chunks[3];   // FAT12 and FAT16 with 1 KiB clusters, FAT32 with 512 bytes
    } files[] = {
        {"BIG     BIN", "BIG.BIN", {3, 3, 5}},
        {"SMALL   TXT", "SMALL.TXT", {1, 1, 1}},
        {"AFTER   BIN", "AFTER.BIN", {1, 1, 1}},
        {"FRAG    BIN", "FRAG.BIN", {2, 2, 4}},
    };
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.image);
        MemorySnapshot disk(Volume(kind));
        Saved saved;
        ASSERT_NO_FATAL_FAILURE(Save(kind, disk, saved));
        ChunkVolume volume(saved);
        const Layout& layout = volume.Geometry();
        ASSERT_EQ(layout.bits, kind.bits);
        const uint64_t chunkBytes = layout.ChunkSectors() * 512ull;
        for (const auto& f : files) {
            std::vector<uint32_t> chain;
            const std::vector<uint8_t> bytes = volume.File(f.name11, &chain);
            const std::vector<uint8_t> expected = HostFile(f.host);
            EXPECT_EQ(bytes, expected) << f.host;
            EXPECT_EQ(chain.size(), f.chunks[&kind - kKinds]) << f.host;
            if (chain.empty()) continue;
            EXPECT_EQ(volume.Fat(chain.back()), layout.EndMark()) << f.host;
            EXPECT_EQ(saved.chunks[layout.Key(chain.back())].size(), expected.size() - (chain.size() - 1) * chunkBytes)
                << f.host;
            if (std::string(f.host) == "FRAG.BIN") EXPECT_EQ(saved.chunks[layout.Key(chain[0])].size(), chunkBytes);
        }
    }
}

// A save that leaves out the swap file yields its entry deleted (in the
// fixed root and in a FAT32 root chain alike) and none of its clusters;
// the other files read back whole.
TEST_F(FatChunksTest, ExcludedFileEntryIsDeleted) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.image);
        MemorySnapshot disk(Volume(kind));
        Saved all, saved;
        ASSERT_NO_FATAL_FAILURE(Save(kind, disk, all));
        ASSERT_NO_FATAL_FAILURE(Save(kind, disk, saved, true));
        ChunkVolume whole(all), volume(saved);
        std::vector<uint32_t> chain;
        EXPECT_EQ(whole.File("PAGEFILESYS", &chain), HostFile("PAGEFILE.SYS"));
        ASSERT_FALSE(chain.empty());
        EXPECT_TRUE(volume.File("PAGEFILESYS").empty());
        EXPECT_EQ(saved.chunks.count(volume.Geometry().Key(chain[0])), 0u);
        EXPECT_EQ(volume.Fat(chain[0]), 0u);
        EXPECT_EQ(volume.File("BIG     BIN"), HostFile("BIG.BIN"));
        EXPECT_EQ(volume.File("FRAG    BIN"), HostFile("FRAG.BIN"));
        EXPECT_EQ(volume.DeletedEntries(), whole.DeletedEntries() + 1);
    }
}

// Only the active FAT is yielded: no chunk starts in the second copy and
// a sector of it maps to no chunk; a sector inside a chain's second chunk
// maps to that chunk's first sector.
TEST_F(FatChunksTest, SecondFatCopyIsNeverYielded) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.image);
        MemorySnapshot disk(Volume(kind));
        Saved saved;
        ASSERT_NO_FATAL_FAILURE(Save(kind, disk, saved));
        const Layout layout(disk.memory->Bytes().data());
        ASSERT_EQ(layout.fats, 2u);
        const uint64_t second = layout.reserved + layout.fatSectors;
        for (const auto& [key, bytes] : saved.chunks)
            EXPECT_FALSE(key >= second && key < second + layout.fatSectors) << key;
        try {
            saved.enumerator->SeekToSector(second + 1);
            ADD_FAILURE() << "a sector of the second FAT copy was mapped";
        } catch (const Common::Error& error) {
            EXPECT_EQ(resizer_test::Text(error), "Internal error: attempt to map unused sector");
        }
        ChunkVolume volume(saved);
        std::vector<uint32_t> chain;
        (void)volume.File("BIG     BIN", &chain);
        ASSERT_GE(chain.size(), 3u);
        const uint64_t secondChunk = layout.Key(chain[1]);
        saved.enumerator->SeekToSector(secondChunk + layout.ChunkSectors() - 1);
        EXPECT_EQ(saved.enumerator->ChunkStartSector(), secondChunk);
    }
}

// A chunk store whose first chunk is a volume's start; it logs every read.
class LoggingStore : public Fdisk::SimpleDisk, public ChunkStore {
public:
    LoggingStore(const std::vector<uint8_t>& volume, uint32_t unitBytes)
        : first_(volume.begin(), volume.begin() + unitBytes), sectors_(volume.size() / 512), unit_(unitBytes) {}
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetLastSector() const override { return sectors_ - 1; }
    Fdisk::ChsAddress GetGeometry() const override { return Fdisk::DefaultGeometry(sectors_); }
    Common::Error Io(uint32_t, uint64_t, void*, uint64_t) override {
        ADD_FAILURE() << "a chunk store read by sectors";
        return Common::Error(1, 0, 0x70003, "read by sectors");
    }
    uint32_t UnitBytes() const override { return unit_; }
    Common::Error ReadUnit(uint64_t key, uint32_t offset, uint32_t bytes, void* buffer) override {
        reads.push_back({key, offset, bytes});
        std::memset(buffer, 0, bytes);
        if (key == 0 && offset < first_.size())
            std::memcpy(buffer, first_.data() + offset, std::min<size_t>(bytes, first_.size() - offset));
        return Common::Error();
    }
    struct Read {
        uint64_t key;
        uint32_t offset, bytes;
        bool operator==(const Read& o) const { return key == o.key && offset == o.offset && bytes == o.bytes; }
    };
    std::vector<Read> reads;

private:
    std::vector<uint8_t> first_;
    uint64_t sectors_;
    uint32_t unit_;
};

class OpenFat16 : public FAT16Processor {
public:
    using FATProcessor::ReadArea;
};

// Read from a chunk store, a block is a chunk: a read of a chunk and a
// quarter from a block's start is split into a whole chunk and a part of
// the next, under keys one cluster apart; a read inside the active FAT is
// keyed by the FAT's start.  Without a store the volume is refused.
TEST_F(FatChunksTest, ChunkStoreReadsAreKeyedByCluster) {
    const std::vector<uint8_t> bytes = Volume(kKinds[1]);
    const Layout layout(bytes.data());
    ASSERT_EQ(layout.clusterSectors, 2u);
    LoggingStore store(bytes, kChunkClusters * 2 * 512);
    OpenFat16 p;
    p.SetPlacement(&store, 512, 0, store.GetLastSector() + 1, nullptr, nullptr, nullptr, nullptr);
    p.SetAlternateMode();
    p.ReadSuperblock();
    EXPECT_EQ(p.SectorsPerCluster(), 8u);
    EXPECT_EQ(p.sectorsPerBlock, 8u);
    store.reads.clear();
    std::vector<uint8_t> buffer(10 * 512);
    p.ReadArea(layout.dataStart + 5 * 8, 10, buffer.data());
    const std::vector<LoggingStore::Read> data = {{layout.dataStart + 10, 0, 4096}, {layout.dataStart + 12, 0, 1024}};
    EXPECT_EQ(store.reads, data);
    store.reads.clear();
    p.ReadArea(layout.reserved + 3, 2, buffer.data());
    const std::vector<LoggingStore::Read> fat = {{layout.reserved, 3 * 512, 1024}};
    EXPECT_EQ(store.reads, fat);

    MemorySnapshot plain(bytes);
    FAT16Processor q;
    q.SetPlacement(&plain, 512, 0, plain.GetLastSector() + 1, nullptr, nullptr, nullptr, nullptr);
    q.SetAlternateMode();
    try {
        q.ReadSuperblock();
        ADD_FAILURE() << "a disk that is no chunk store was read in the alternate mode";
    } catch (const Common::Error& error) {
        EXPECT_EQ(resizer_test::Text(error), "Unsupported image version");
    }
}

}  // namespace fat_chunks_tests
