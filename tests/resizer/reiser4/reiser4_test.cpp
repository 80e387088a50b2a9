// The Reiser4 processor and its journal replay on volumes made by
// mkfs.reiser4, judged by debugfs.reiser4 and fsck.reiser4.  No tool here
// writes files into Reiser4, so the content is mkfs's tree plus journals
// written by scripts/reiser4_journal.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "common/convert.h"
#include "../fs_images.h"
#include "resizer/reiser4/reiser4.h"
#include "resizer/reiser4/reiser4_journal.h"
#include "resizer/reiser4/reiser4_layout.h"

using namespace resizer_test;
using resizer::Bitmap;
using resizer::Reiser4Processor;

namespace {

constexpr uint64_t kBlock = 4096;

std::string Script(const std::string& name) { return std::string(RESIZER_SCRIPT_DIR) + "/" + name; }

std::string Field(const std::string& text, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("\n" + name + ":\\s*([^\n]*)"))) return "?";
    return m[1];
}

// fsck.reiser4 folds its messages: one line, single spaces.
std::string OneLine(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') c = ' ';
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out += c;
    }
    return out;
}

std::string Utf8(const char16_t* label) {
    std::string out;
    std::u16string wide(label);
    (void)Common::Utf16ToUtf8(out, wide.c_str(), wide.size());
    return out;
}

std::string Uuid(const uint8_t* id) {
    char text[40];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", id[0], id[1],
                  id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13], id[14], id[15]);
    return text;
}

// debugfs.reiser4's block map: "[ start(count) ... ]" as the used blocks.
std::vector<std::pair<uint32_t, uint32_t>> OracleRuns(const std::string& image) {
    std::string text = Capture(Tool("debugfs.reiser4 -f -a '" + image + "' 2>/dev/null"));
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    size_t at = text.find("Block map:");
    if (at == std::string::npos) return runs;
    std::string map = text.substr(at);
    std::regex run("(\\d+)\\((\\d+)\\)");
    for (auto it = std::sregex_iterator(map.begin(), map.end(), run); it != std::sregex_iterator(); ++it)
        runs.emplace_back(uint32_t(std::stoul((*it)[1])), uint32_t(std::stoul((*it)[2])));
    return runs;
}

std::vector<std::pair<uint32_t, uint32_t>> Runs(const Bitmap& used) {
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (uint32_t i = 0; i < used.Bits();) {
        if (!used.Test(i)) {
            ++i;
            continue;
        }
        uint32_t j = i;
        while (j < used.Bits() && used.Test(j)) ++j;
        runs.emplace_back(i, j - i);
        i = j;
    }
    return runs;
}

class Reiser4Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!MissingTool({"mkfs.reiser4", "debugfs.reiser4", "fsck.reiser4", "python3"}).empty()) return;
        // One group, labelled; three groups, the last partial (64 MiB past 2 x 32736 blocks).
        Shell("truncate -s 64M '" + Base() / "r64.img" + "' && " +
            Tool("mkfs.reiser4 -f -y -L hello '" + Base() / "r64.img" + "' >/dev/null 2>&1"));
        Shell("truncate -s 256M '" + Base() / "r256.img" + "' && " +
            Tool("mkfs.reiser4 -f -y '" + Base() / "r256.img" + "' >/dev/null 2>&1"));
    }
    static void TearDownTestSuite() { delete base_; base_ = nullptr; }
    static TempFolder& Base() {
        if (!base_) base_ = new TempFolder;
        return *base_;
    }
    // A private copy of a base image.
    std::string Copy(const std::string& base, const std::string& name) {
        std::string path = dir_ / name;
        EXPECT_EQ(Shell("cp --sparse=always '" + Base() / base + "' '" + path + "'"), 0);
        return path;
    }
    std::string Fsck(const std::string& image) {
        return Capture(Tool("fsck.reiser4 -f -y --check '" + image + "' 2>&1"));
    }
    std::vector<uint8_t> Block(const std::string& image, uint64_t n, uint64_t start = 0) {
        return FileBytes(image, start + n * kBlock, kBlock);
    }

    static inline TempFolder* base_ = nullptr;
    TempFolder dir_;
};

#define REQUIRE_REISER4_TOOLS() REQUIRE_TOOLS("mkfs.reiser4", "debugfs.reiser4", "fsck.reiser4", "python3")

TEST_F(Reiser4Test, SuperblockCountsAndBitmapEqualDebugfs) {
    REQUIRE_REISER4_TOOLS();
    for (const char* base : {"r64.img", "r256.img"}) {
        SCOPED_TRACE(base);
        std::string image = Copy(base, "q.img");
        std::string super = Capture(Tool("debugfs.reiser4 -f -s '" + image + "' 2>/dev/null"));
        Placed<Reiser4Processor> placed;
        ASSERT_TRUE(placed.Open(image));
        Reiser4Processor& p = placed.processor;
        ASSERT_EQ(Outcome([&] { p.ReadSuperblock(); }), "");
        EXPECT_EQ(std::to_string(p.blockCount), Field(super, "blocks"));
        EXPECT_EQ(std::to_string(p.freeBlocks), Field(super, "free blocks"));
        std::string label = Utf8(p.volumeLabel);
        EXPECT_EQ(label.empty() ? "<none>" : label, Field(super, "label"));
        EXPECT_EQ(Uuid(p.volumeId), Field(super, "uuid"));
        EXPECT_EQ(p.masterBlock, 16u);
        EXPECT_EQ(p.fsSectors, uint64_t(p.blockCount) * 8);

        ASSERT_EQ(Outcome([&] { p.ReadControlStructures(0, nullptr); }), "");
        EXPECT_EQ(std::to_string(p.freeBlocks), Field(super, "free blocks"));
        Bitmap used;
        p.GetBitmap(&used);
        EXPECT_EQ(used.Bits(), p.blockCount);
        EXPECT_EQ(Runs(used), OracleRuns(image));
        EXPECT_EQ(resizer::CountBits(used.Data(), 0, used.Bits()), p.blockCount - p.freeBlocks);
        // A second call hands back what the first one left with the processor.
        Bitmap again;
        p.GetBitmap(&again);
        EXPECT_EQ(again.Bits(), 0u);
    }
}

// One field broken per case on the one-group volume.
TEST_F(Reiser4Test, DamagedOrForeignVolumesAreRefusedAsTheirDamageSays) {
    REQUIRE_REISER4_TOOLS();
    struct Case {
        const char* name;
        uint64_t offset;
        std::vector<uint8_t> bytes;
        uint64_t sectors;   // 0: the whole image
        bool bitmaps;       // the outcome of reading the bitmaps, not the superblock
        const char* outcome;
    };
    const uint64_t master = 65536, format = master + kBlock, status = master + 5 * kBlock, bitmap = master + 2 * kBlock;
    const Case cases[] = {
        {"not reiser4", master, {'X'}, 0, false, "invalid 70005 Invalid format"},
        {"1024-byte blocks", master + 18, {0x00, 0x04}, 0, false, "invalid 70005 Invalid format"},
        {"8192-byte blocks", master + 18, {0x00, 0x20}, 0, false, "invalid 70005 Invalid format"},
        {"other format", format + 52, {'x'}, 0, false, "superblock 7000A Unsupported filesystem version"},
        {"no status block", status, {'x'}, 0, false, "superblock 7000A Unsupported filesystem version"},
        {"longer than the partition", 0, {}, 16383 * 8, false, "superblock 70006 Invalid partition size"},
        {"root in the boot area", format + 16, {16, 0, 0, 0}, 0, false, "invalid 70005 Invalid format"},
        // 16384 blocks - 1 bitmap block - 16360 free = 23 usable, one short.
        {"fewer than 24 usable blocks", format + 8, {0xE8, 0x3F}, 0, false, "invalid 70005 Invalid format"},
        // 16384 free of 16384 blocks: the usable count would wrap below zero.
        {"as many free blocks as blocks", format + 8, {0x00, 0x40}, 0, false, "invalid 70005 Invalid format"},
        {"bitmap checksum", bitmap, {0, 0, 0, 0}, 0, true, "error 70016 Block bitmap corrupted"},
        {"root block not used", bitmap + 4 + 2, {0x00}, 0, true, "error 70016 Block bitmap corrupted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string image = Copy("r64.img", "d.img");
        if (!c.bytes.empty()) ASSERT_TRUE(PatchFile(image, c.offset, c.bytes));
        Placed<Reiser4Processor> placed;
        ASSERT_TRUE(placed.Open(image, false, 0, c.sectors));
        std::string outcome = Outcome([&] { placed.processor.ReadSuperblock(); });
        if (c.bitmaps) {
            ASSERT_EQ(outcome, "");
            outcome = Outcome([&] { placed.processor.ReadControlStructures(0, nullptr); });
        }
        EXPECT_EQ(outcome, c.outcome);
    }
}

// A bitmap whose checksum is right but where a fixed block is clear.
TEST_F(Reiser4Test, AFixedBlockClearInAGoodBitmapIsCorruption) {
    REQUIRE_REISER4_TOOLS();
    std::string image = Copy("r64.img", "f.img");
    const uint64_t at = 65536 + 2 * kBlock;
    std::vector<uint8_t> block = FileBytes(image, at, kBlock);
    block[4 + 18 / 8] = uint8_t(block[4 + 18 / 8] & ~(1u << (18 % 8)));   // block m + 2 itself
    resizer::PutLe32(block.data(), resizer::Reiser4BitmapChecksum(block.data(), kBlock));
    ASSERT_TRUE(PatchFile(image, at, block));
    Placed<Reiser4Processor> placed;
    ASSERT_TRUE(placed.Open(image));
    ASSERT_EQ(Outcome([&] { placed.processor.ReadSuperblock(); }), "");
    EXPECT_EQ(Outcome([&] { placed.processor.ReadControlStructures(0, nullptr); }),
              "error 70016 Block bitmap corrupted");
}

// Only the master superblock changes: fsck.reiser4 then finds its label
// differing from the backup copy mkfs made, and nothing else.
TEST_F(Reiser4Test, TheLabelIsCutWithoutSplittingACharacterAndOnlyTheMasterSuperblockChanges) {
    REQUIRE_REISER4_TOOLS();
    struct Case {
        const char16_t* label;
        bool flag;
        const char* expected;
    };
    const Case cases[] = {
        {u"data", true, "data"},
        // 5 x 3 bytes fit in 16, the sixth character does not.
        {u"\u65b0\u3057\u3044\u30e9\u30d9\u30eb", true, "\u65b0\u3057\u3044\u30e9\u30d9"},
        {u"ignored", false, "hello"},
    };
    for (const Case& c : cases) {
        std::string image = Copy("r64.img", "l.img");
        std::vector<uint8_t> before = FileBytes(image, 0, 64 << 10 << 4);
        Placed<Reiser4Processor> placed;
        ASSERT_TRUE(placed.Open(image, true));
        ASSERT_EQ(Outcome([&] { placed.processor.ReadSuperblock(); }), "");
        resizer::OperationParameters params;
        params.setVolumeLabel = c.flag;
        std::u16string text(c.label);
        std::memcpy(params.volumeLabel, text.c_str(), (text.size() + 1) * 2);
        ASSERT_EQ(Outcome([&] { placed.processor.SetVolumeLabel(&params); }), "");
        placed.disk.Close();
        std::string super = Capture(Tool("debugfs.reiser4 -f -s '" + image + "' 2>/dev/null"));
        EXPECT_EQ(Field(super, "label"), c.expected);
        std::vector<uint8_t> after = FileBytes(image, 0, 64 << 10 << 4);
        std::string fsck = OneLine(Fsck(image));
        if (!c.flag) {
            EXPECT_EQ(after, before);
            EXPECT_NE(fsck.find("FS is consistent"), std::string::npos) << fsck;
            continue;
        }
        for (size_t i = 0; i < after.size(); ++i)
            if (after[i] != before[i]) ASSERT_TRUE(i >= 65536 + 36 && i < 65536 + 52) << "byte " << i << " changed";
        EXPECT_NE(fsck.find("LABEL (" + std::string(c.expected) + ") found in the master super block does not match "
                            "the one found in the backup (hello)"),
                  std::string::npos)
            << fsck;
        EXPECT_NE(fsck.find("1 fixable corruptions were detected in the SuperBlock"), std::string::npos) << fsck;
    }
}

}  // namespace

namespace {

// A disk over another that logs the sectors of every write, and every
// flush as kFlush.
class WriteLog : public Fdisk::SimpleDisk {
public:
    explicit WriteLog(Fdisk::SimpleDisk& inner) : inner_(inner) {}
    uint32_t GetSectorSize() const override { return inner_.GetSectorSize(); }
    uint64_t GetLastSector() const override { return inner_.GetLastSector(); }
    Fdisk::ChsAddress GetGeometry() const override { return inner_.GetGeometry(); }
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        if (operation == Fdisk::kIoWrite) writes.push_back(sector);
        if (operation == Fdisk::kIoFlush) {
            writes.push_back(kFlush);
            if (++flushes == failFlush) return Common::Error(1, 0x7E57, 0x40003, "injected flush failure");
        }
        return inner_.Io(operation, sector, buffer, count);
    }
    static constexpr uint64_t kFlush = ~uint64_t(0);
    std::vector<uint64_t> writes;
    uint32_t failFlush = 0;   // the flush that fails, counted from 1; 0: none
    uint32_t flushes = 0;

private:
    Fdisk::SimpleDisk& inner_;
};

struct JournalCase {
    const char* scenario;
    uint64_t rootFlushId;      // what fsck.reiser4's own replay leaves in the root node
    uint32_t freeBeforeCopy;   // free blocks counted with the journal applied to the bitmap
    std::vector<uint32_t> usedBeforeCopy;
    std::vector<uint32_t> freeBlocksBeforeCopy;
};

const JournalCase kJournalCases[] = {
    // Head 1000, log record 1001 and wandered 1002-1003 become used, the
    // homes 23 and 24 free.
    {"one", 1, 16359 - 4 + 2, {1000, 1001, 1002, 1003}, {23, 24}},
    // The newer transaction rewrites the root again: its contents win.
    {"two", 2, 16359 - 7 + 2, {1000, 1001, 1002, 1003, 1010, 1011, 1012}, {23, 24}},
    // The newest transaction is dropped, the older one applied; the dropped
    // one's head and log record stay used, so that a copy's journal reads
    // the same (its wandered block is left out).
    {"broken", 1, 16359 - 6 + 2, {1000, 1001, 1002, 1003, 1010, 1011}, {23, 24, 1012}},
    // The older one's log is a ring and the newer one's check searches it:
    // both are dropped, nothing is applied; heads and log records stay used.
    {"cycle", 0, 16359 - 5, {23, 24, 1000, 1001, 1004, 1010, 1011}, {1002, 1003, 1012}},
};

uint64_t FlushId(const std::vector<uint8_t>& node) {
    uint64_t id = 0;
    if (node.size() >= 24) std::memcpy(&id, node.data() + 16, 8);
    return id;
}

}  // namespace

TEST_F(Reiser4Test, BeforeACopyTheJournalIsCountedInTheBitmap) {
    REQUIRE_REISER4_TOOLS();
    for (const JournalCase& c : kJournalCases) {
        SCOPED_TRACE(c.scenario);
        std::string image = Copy("r64.img", "j.img");
        ASSERT_EQ(Shell("python3 " + Script("reiser4_journal.py") + " '" + image + "' " + c.scenario), 0);
        Placed<Reiser4Processor> placed;
        ASSERT_TRUE(placed.Open(image));
        Reiser4Processor& p = placed.processor;
        ASSERT_EQ(Outcome([&] { p.ReadSuperblock(); }), "");
        ASSERT_EQ(Outcome([&] { p.ReadControlStructures(0, nullptr); }), "");
        EXPECT_EQ(p.freeBlocks, c.freeBeforeCopy);
        Bitmap used;
        p.GetBitmap(&used);
        for (uint32_t n : c.usedBeforeCopy) EXPECT_TRUE(used.Test(n)) << n;
        for (uint32_t n : c.freeBlocksBeforeCopy) EXPECT_FALSE(used.Test(n)) << n;
    }
}

// The journal replayed on the volume itself, and after a copy to another
// image: the home blocks equal those of fsck.reiser4's own replay, the
// footer and superblock are written last, and fsck then finds nothing to
// replay and a consistent volume.
class Reiser4ReplayTest : public Reiser4Test, public ::testing::WithParamInterface<JournalCase> {};

TEST_P(Reiser4ReplayTest, ReplayedHomeBlocksEqualFsckReplayInPlaceAndAfterACopy) {
    REQUIRE_REISER4_TOOLS();
    const JournalCase& c = GetParam();
    {
        std::string journal = Copy("r64.img", "j.img");
        ASSERT_EQ(Shell("python3 " + Script("reiser4_journal.py") + " '" + journal + "' " + c.scenario), 0);
        std::string oracle = dir_ / "oracle.img";
        ASSERT_EQ(Shell("cp --sparse=always '" + journal + "' '" + oracle + "'"), 0);
        Fsck(oracle);
        ASSERT_EQ(FlushId(Block(oracle, 23)), c.rootFlushId);

        // In place.
        std::string inPlace = dir_ / "in-place.img";
        ASSERT_EQ(Shell("cp --sparse=always '" + journal + "' '" + inPlace + "'"), 0);
        {
            Fdisk::ImageDisk image;
            ASSERT_TRUE(image.Open(inPlace, false).IsEmpty());
            WriteLog disk(image);
            Reiser4Processor p;
            p.SetPlacement(&disk, 512, 0, disk.GetLastSector() + 1, nullptr, nullptr, nullptr, nullptr);
            ASSERT_EQ(Outcome([&] { p.Finalize(nullptr); }), "");
            // The home blocks, the disk flushed, the format superblock,
            // flushed, the footer, flushed: nothing of the closing pair
            // before the blocks it declares written.
            const uint64_t flush = WriteLog::kFlush;
            ASSERT_GE(disk.writes.size(), 5u);
            EXPECT_EQ(std::vector<uint64_t>(disk.writes.end() - 5, disk.writes.end()),
                      (std::vector<uint64_t>{flush, 17u * 8, flush, 20u * 8, flush}));
            for (size_t i = 0; i + 5 < disk.writes.size(); ++i)
                EXPECT_TRUE(disk.writes[i] != flush && disk.writes[i] != 17u * 8 && disk.writes[i] != 20u * 8)
                    << i << ": " << disk.writes[i];
        }

        // Copied to another image, then finalised there.
        std::string target = dir_ / "target.img";
        ASSERT_EQ(Shell("rm -f '" + target + "' && truncate -s 64M '" + target + "'"), 0);
        {
            Placed<Reiser4Processor> source, copy;
            ASSERT_TRUE(source.Open(journal));
            ASSERT_TRUE(copy.Open(target, true));
            ASSERT_EQ(Outcome([&] {
                          source.processor.ReadSuperblock();
                          source.processor.ReadControlStructures(0, nullptr);
                          resizer::OperationParameters params;
                          copy.processor.CalculateParameters(&params, &source.processor);
                          copy.processor.Resize(&source.processor);
                          copy.processor.Finalize(&params);
                      }),
                      "");
        }
        for (const std::string& result : {inPlace, target}) {
            SCOPED_TRACE(result);
            EXPECT_EQ(Block(result, 23), Block(oracle, 23));
            EXPECT_EQ(Block(result, 24), Block(oracle, 24));
            std::string journalText = Capture(Tool("debugfs.reiser4 -f -j '" + result + "' 2>/dev/null"));
            EXPECT_EQ(Field(journalText, "last flushed"), Field(journalText, "last commited"));
            std::string fsck = OneLine(Fsck(result));
            EXPECT_NE(fsck.find("FS is consistent"), std::string::npos) << fsck;
            EXPECT_EQ(fsck.find("transaction"), std::string::npos) << fsck;
        }
    }
}

// A disk flush that fails during the replay stops it with "Write error":
// a failure before the footer leaves the footer as it was (the journal is
// replayed again later), one after it is reported all the same.  A second
// replay then finishes the volume.
TEST_F(Reiser4Test, AFailedDiskFlushStopsTheReplayAndASecondOneFinishesIt) {
    REQUIRE_REISER4_TOOLS();
    struct Case {
        uint32_t failFlush;
        bool superblockWritten, footerWritten;
    };
    // The flushes: before the superblock, before the footer, after it.
    const Case cases[] = {{1, false, false}, {2, true, false}, {3, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failFlush);
        std::string image = Copy("r64.img", "f.img");
        ASSERT_EQ(Shell("python3 " + Script("reiser4_journal.py") + " '" + image + "' one"), 0);
        const std::vector<uint8_t> footer = Block(image, 20);
        {
            Fdisk::ImageDisk file;
            ASSERT_TRUE(file.Open(image, false).IsEmpty());
            WriteLog disk(file);
            disk.failFlush = c.failFlush;
            Reiser4Processor p;
            p.SetPlacement(&disk, 512, 0, disk.GetLastSector() + 1, nullptr, nullptr, nullptr, nullptr);
            std::string failure = "none";
            try {
                p.Finalize(nullptr);
            } catch (const Common::Error& error) {
                failure = Text(error) + ": " + Text(error.GetCause());
            }
            EXPECT_EQ(failure, "Write error: injected flush failure");
            auto written = [&](uint64_t block) {
                return std::find(disk.writes.begin(), disk.writes.end(), block * 8) != disk.writes.end();
            };
            EXPECT_EQ(written(17), c.superblockWritten);
            EXPECT_EQ(written(20), c.footerWritten);
        }
        // The footer names the newest transaction flushed only once written.
        EXPECT_EQ(Block(image, 20) != footer, c.footerWritten);
        {
            Placed<Reiser4Processor> placed;
            ASSERT_TRUE(placed.Open(image, true));
            ASSERT_EQ(Outcome([&] { placed.processor.Finalize(nullptr); }), "");
        }
        std::string journalText = Capture(Tool("debugfs.reiser4 -f -j '" + image + "' 2>/dev/null"));
        EXPECT_EQ(Field(journalText, "last flushed"), Field(journalText, "last commited"));
        std::string fsck = OneLine(Fsck(image));
        EXPECT_NE(fsck.find("FS is consistent"), std::string::npos) << fsck;
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Reiser4ReplayTest, ::testing::ValuesIn(kJournalCases),
                         [](const ::testing::TestParamInfo<JournalCase>& info) { return std::string(info.param.scenario); });

// Copies to another image, and moves by one block inside one image in both
// directions (the three-group volume): fsck.reiser4 finds the result
// consistent and every used block equals the source's.
TEST_F(Reiser4Test, CopiesAndOverlappingMovesKeepEveryUsedBlock) {
    REQUIRE_REISER4_TOOLS();
    const std::string source = Base() / "r256.img";
    const uint64_t sectors = 256ull << 11, shift = 8;
    const auto runs = OracleRuns(source);
    ASSERT_FALSE(runs.empty());
    struct Case {
        const char* name;
        uint64_t from, to;
        bool sameDisk;
    };
    const Case cases[] = {
        {"to another image", 0, 0, false},
        {"one block up, overlapping", 0, shift, true},
        {"one block down, overlapping", shift, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string image = dir_ / "disk.img", other = dir_ / "other.img", result = dir_ / "result.img";
        ASSERT_EQ(Shell("rm -f '" + image + "' '" + other + "' && truncate -s " + std::to_string((sectors + shift) * 512) +
                         " '" + image + "' '" + other + "' && dd if='" + source + "' of='" + image +
                        "' bs=1M oflag=seek_bytes seek=" + std::to_string(c.from * 512) +
                        " conv=sparse,notrunc status=none"),
                  0);
        Fdisk::ImageDisk disk, otherDisk;
        ASSERT_TRUE(disk.Open(image, false).IsEmpty());
        ASSERT_TRUE(otherDisk.Open(other, false).IsEmpty());
        Fdisk::ImageDisk& target = c.sameDisk ? disk : otherDisk;
        ASSERT_EQ(MoveVolume<Reiser4Processor>(disk, c.from, target, c.to, sectors), "");
        disk.Close();
        otherDisk.Close();
        ASSERT_TRUE(ExtractRegion(c.sameDisk ? image : other, c.to, sectors, result));
        for (auto [first, count] : runs)
            ASSERT_EQ(FileBytes(result, first * kBlock, count * kBlock), FileBytes(source, first * kBlock, count * kBlock))
                << "blocks " << first << "+" << count;
        std::string fsck = OneLine(Fsck(result));
        EXPECT_NE(fsck.find("FS is consistent"), std::string::npos) << fsck;
    }
}

// The newest head's free count leaves fewer than 24 usable blocks, or
// more free blocks than there are: the footer still takes it, the format
// superblock keeps its counts.
TEST_F(Reiser4Test, AnImplausibleFreeCountReachesTheFooterButNotTheSuperblock) {
    REQUIRE_REISER4_TOOLS();
    // 16384 blocks - 1 bitmap block - 16370 free = 13 usable; 16384 free
    // would leave -1.
    for (uint32_t free : {16370u, 16384u}) {
        SCOPED_TRACE(free);
        std::string image = Copy("r64.img", "c.img");
        ASSERT_EQ(Shell("python3 " + Script("reiser4_journal.py") + " '" + image + "' one"), 0);
        ASSERT_TRUE(PatchFile(image, 1000 * kBlock + 40, {uint8_t(free), uint8_t(free >> 8), 0, 0, 0, 0, 0, 0}));
        Placed<Reiser4Processor> placed;
        ASSERT_TRUE(placed.Open(image, true));
        ASSERT_EQ(Outcome([&] { placed.processor.Finalize(nullptr); }), "");
        placed.disk.Close();
        std::string journal = Capture(Tool("debugfs.reiser4 -f -j '" + image + "' 2>/dev/null"));
        std::string footer = journal.substr(journal.find("Journal footer"));
        EXPECT_EQ(Field(footer, "last flushed"), "1000");
        EXPECT_EQ(Field(footer, "free blocks"), std::to_string(free));
        std::string super = Capture(Tool("debugfs.reiser4 -f -s '" + image + "' 2>/dev/null"));
        EXPECT_EQ(Field(super, "free blocks"), "16359");
    }
}

// A chain of transaction heads that cannot be followed to the footer's
// transaction: the journal is refused before a copy and at replay, and the
// volume is left byte for byte as it was.
TEST_F(Reiser4Test, ABrokenChainOfTransactionHeadsIsRefusedAndNothingIsWritten) {
    REQUIRE_REISER4_TOOLS();
    auto le64 = [](uint64_t v) {
        std::vector<uint8_t> bytes(8);
        for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(v >> (8 * i));
        return bytes;
    };
    // The "two" journal: head 1010 names 1000 as the previous one, which
    // names 0, the footer's last flushed transaction.
    struct Case {
        const char* name;
        uint64_t offset;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"newest head without its magic", 1010 * kBlock, {'X'}},
        {"older head without its magic", 1000 * kBlock, {'X'}},
        {"a head naming itself", 1010 * kBlock + 24, le64(1010)},
        {"the older head naming the newer", 1000 * kBlock + 24, le64(1010)},
        {"a head past the volume", 1010 * kBlock + 24, le64(1u << 20)},
        {"a head in the fixed blocks", 1010 * kBlock + 24, le64(17)},
    };
    const std::string refused = "error 70001 Internal error: Log replay: invalid log format";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string image = Copy("r64.img", "h.img"), before = dir_ / "before.img";
        ASSERT_EQ(Shell("python3 " + Script("reiser4_journal.py") + " '" + image + "' two"), 0);
        ASSERT_TRUE(PatchFile(image, c.offset, c.bytes));
        ASSERT_EQ(Shell("cp --sparse=always '" + image + "' '" + before + "'"), 0);
        {
            Placed<Reiser4Processor> placed;
            ASSERT_TRUE(placed.Open(image));
            ASSERT_EQ(Outcome([&] { placed.processor.ReadSuperblock(); }), "");
            EXPECT_EQ(Outcome([&] { placed.processor.ReadControlStructures(0, nullptr); }), refused);
        }
        {
            Placed<Reiser4Processor> placed;
            ASSERT_TRUE(placed.Open(image, true));
            EXPECT_EQ(Outcome([&] { placed.processor.Finalize(nullptr); }), refused);
        }
        EXPECT_EQ(Shell("cmp -s '" + image + "' '" + before + "'"), 0);
    }
}
