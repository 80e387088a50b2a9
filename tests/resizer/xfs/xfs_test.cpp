// The XFS processor on version-4 volumes made by mkfs.xfs (with protofile
// content), judged by xfs_db, xfs_repair -n, blkid -p and grub-fstest;
// damage is written into the images by the test.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/convert.h"
#include "../fs_images.h"
#include "resizer/reiser4/reiser4.h"
#include "resizer/request.h"
#include "resizer/xfs/xfs.h"

using namespace resizer_test;
using resizer::Bitmap;
using resizer::XFSProcessor;

namespace {

void PutBe32(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(v >> (24 - 8 * i));
}
std::vector<uint8_t> Be32(uint32_t v) {
    std::vector<uint8_t> bytes(4);
    PutBe32(bytes, 0, v);
    return bytes;
}
std::vector<uint8_t> Be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }

uint64_t SbValue(const std::string& image, const std::string& field) {
    std::string out = Capture(Tool("xfs_db -r -c 'sb 0' -c 'p " + field + "' '" + image + "' 2>/dev/null"));
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(field + " = (\\d+)"))) return ~uint64_t(0);
    return std::stoull(m[1]);
}

// The used blocks as xfs_db sees them: every block not listed by
// "freesp -d" (free extents and free-list blocks alike).
std::vector<std::pair<uint32_t, uint32_t>> OracleFree(const std::string& image, uint32_t agBlocks) {
    std::string out = Capture(Tool("xfs_db -r -c 'freesp -d' '" + image + "' 2>/dev/null"));
    std::vector<std::pair<uint32_t, uint32_t>> free;
    std::regex line("\\s+(\\d+)\\s+(\\d+)\\s+(\\d+)\\n");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
        free.emplace_back(uint32_t(std::stoul((*it)[1]) * agBlocks + std::stoul((*it)[2])),
                          uint32_t(std::stoul((*it)[3])));
    return free;
}

// The first difference between the bitmap and the complement of xfs_db's
// free list, or "" when they agree.
std::string CompareWithXfsDb(const Bitmap& used, const std::string& image, uint32_t agBlocks) {
    Bitmap expected;
    expected.Resize(used.Bits());
    expected.SetRange(0, used.Bits(), true);
    for (auto [first, count] : OracleFree(image, agBlocks)) {
        if (uint64_t(first) + count > used.Bits()) return "xfs_db names blocks past the end";
        expected.SetRange(first, first + count, false);
    }
    for (uint32_t i = 0; i < used.Bits(); ++i)
        if (used.Test(i) != expected.Test(i))
            return "block " + std::to_string(i) + (used.Test(i) ? " used here, free for xfs_db" : " free here, used for xfs_db");
    return "";
}

class XfsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!MissingTool({"mkfs.xfs", "xfs_db", "xfs_repair", "blkid", "grub-fstest"}).empty()) return;
        TempFolder& base = Base();
        Shell("mkdir -p '" + base / "proto/d" + "' && seq 1 60000 > '" + base / "proto/a" + "' && seq 7 1000 > '" +
              base / "proto/d/b" + "'");
        const std::string proto = "/dev/null\n0 0\nd--755 0 0\na ---644 0 0 " + base / "proto/a" +
                                  "\nd d--755 0 0\nb ---644 0 0 " + base / "proto/d/b" + "\n$\n$\n";
        std::FILE* f = std::fopen((base / "proto.txt").c_str(), "w");
        if (f) {
            std::fputs(proto.c_str(), f);
            std::fclose(f);
        }
    }
    static void TearDownTestSuite() { delete base_; base_ = nullptr; }
    static TempFolder& Base() {
        if (!base_) base_ = new TempFolder;
        return *base_;
    }
    // The base image of mkfs options, made on first use; the empty options
    // stand for mkfs's default (version 5), "xlog" for an external log.
    static std::string Image(const std::string& options) {
        TempFolder& base = Base();
        std::string path = base / Name(options);
        if (Shell("test -e '" + path + "'") == 0) return path;
        if (options == "xlog") {
            Shell("truncate -s 300M '" + path + "' && truncate -s 64M '" + base / "log.img" + "' && " +
                  Tool("mkfs.xfs -q -f -m crc=0 -l logdev=" + base / "log.img" + ",size=64m '" + path +
                       "' >/dev/null 2>&1"));
            return path;
        }
        std::string crc = options.empty() ? "" : "-m crc=0 ";
        Shell("truncate -s 300M '" + path + "' && " +
              Tool("mkfs.xfs -q -f " + crc + options + " -p '" + base / "proto.txt" + "' '" + path + "' >/dev/null 2>&1"));
        return path;
    }
    static std::string Name(const std::string& options) {
        if (options.empty()) return "v5.img";
        std::string name = "x";
        for (char c : options)
            if (std::isalnum(static_cast<unsigned char>(c))) name += c;
        return name + ".img";
    }
    std::string Copy(const std::string& options, const std::string& name) {
        std::string path = dir_ / name;
        EXPECT_EQ(Shell("cp --sparse=always '" + Image(options) + "' '" + path + "'"), 0);
        return path;
    }

    static inline TempFolder* base_ = nullptr;
    TempFolder dir_;
};

#define REQUIRE_XFS_TOOLS() REQUIRE_TOOLS("mkfs.xfs", "xfs_db", "xfs_repair", "blkid", "grub-fstest")

TEST_F(XfsTest, CountsLabelAndBitmapEqualXfsDb) {
    REQUIRE_XFS_TOOLS();
    for (const char* options : {"-b size=512", "-b size=1024", "-b size=4096", "-s size=4096 -L lbl"}) {
        SCOPED_TRACE(options);
        std::string image = Copy(options, "q.img");
        Placed<XFSProcessor> placed;
        ASSERT_TRUE(placed.Open(image));
        XFSProcessor& p = placed.processor;
        ASSERT_EQ(Outcome([&] { p.ReadSuperblock(); }), "");
        EXPECT_EQ(p.blockCount, SbValue(image, "dblocks"));
        EXPECT_EQ(p.freeBlocks, SbValue(image, "fdblocks"));
        EXPECT_EQ(p.BlockBytes(), SbValue(image, "blocksize"));
        EXPECT_EQ(p.fsSectorSize, SbValue(image, "sectsize"));
        EXPECT_EQ(p.logLength, SbValue(image, "logblocks"));
        std::string label;
        std::u16string wide(p.volumeLabel);
        (void)Common::Utf16ToUtf8(label, wide.c_str(), wide.size());
        std::string blkid = Capture(Tool("blkid -p -s LABEL -o value '" + image + "'"));
        EXPECT_EQ(label + (label.empty() ? "" : "\n"), blkid);

        ASSERT_EQ(Outcome([&] { p.ReadControlStructures(0, nullptr); }), "");
        Bitmap used;
        p.GetBitmap(&used);
        ASSERT_EQ(used.Bits(), p.blockCount);
        EXPECT_EQ(CompareWithXfsDb(used, image, p.agBlocks), "");
        for (uint32_t b = p.logStart; b < p.logStart + p.logLength; ++b) ASSERT_TRUE(used.Test(b)) << b;
        resizer::PartitionInfo info;
        p.GetPartitionInfo(&info);
        EXPECT_EQ(info.fsOptions, 0x400u);
        EXPECT_EQ(info.kindValues[6], p.logLength);
    }
}

TEST_F(XfsTest, VolumesThatCannotBeHandledAreRefused) {
    REQUIRE_XFS_TOOLS();
    struct Case {
        const char* name;
        const char* options;   // the base image
        uint32_t diskSector;
        uint64_t offset;       // a patch of the primary superblock, when bytes are given
        std::vector<uint8_t> bytes;
        const char* outcome;
    };
    // The 4096-byte-block volume: 4 groups of 19200 blocks, 76800 blocks.
    const Case cases[] = {
        {"8192-byte blocks", "-b size=8192", 512, 0, {}, "invalid 70005 Invalid format"},
        {"version 5", "", 512, 0, {}, "superblock 7000A Unsupported filesystem version"},
        {"4096-byte disk sectors", "-b size=4096", 4096, 0, {}, "invalid 70005 Invalid format"},
        {"not xfs", "-b size=4096", 512, 0, {'Y'}, "invalid 70005 Invalid format"},
        {"shared version without its number", "-b size=4096", 512, 179, {1}, ""},
        {"no groups", "-b size=4096", 512, 88, Be32(0), "superblock 70010 Unsupported filesystem"},
        // 3 x 19200 + 64 blocks are the fewest four groups may have.
        {"last group of 64 blocks", "-b size=4096", 512, 8, {0, 0, 0, 0, 0, 0, 0xE1, 0x40}, ""},
        {"last group of 63 blocks", "-b size=4096", 512, 8, {0, 0, 0, 0, 0, 0, 0xE1, 0x3F},
         "superblock 70010 Unsupported filesystem"},
        {"longer than the partition", "-b size=4096", 512, 8, {0, 0, 0, 0, 0, 1, 0x2C, 0x01},
         "superblock 70010 Unsupported filesystem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string image = Copy(c.options, "r.img");
        if (!c.bytes.empty()) ASSERT_TRUE(PatchFile(image, c.offset, c.bytes));
        Placed<XFSProcessor> placed;
        ASSERT_TRUE(placed.Open(image, false, 0, 0, c.diskSector));
        EXPECT_EQ(Outcome([&] { placed.processor.ReadSuperblock(); }), c.outcome);
    }
    // A log that ends exactly on the last block (linear start = blocks - log
    // blocks, in the last of four groups) is refused; one block earlier is not.
    const std::string base = Image("-b size=4096");
    const uint64_t logBlocks = SbValue(base, "logblocks"), groupLog = SbValue(base, "agblklog");
    for (uint64_t back : {0, 1}) {
        SCOPED_TRACE(back);
        std::string image = Copy("-b size=4096", "log.img");
        const uint64_t raw = (3ull << groupLog) | (19200 - logBlocks - back);
        std::vector<uint8_t> field = Be32(uint32_t(raw >> 32));
        std::vector<uint8_t> low = Be32(uint32_t(raw));
        field.insert(field.end(), low.begin(), low.end());
        ASSERT_TRUE(PatchFile(image, 48, field));
        Placed<XFSProcessor> log;
        ASSERT_TRUE(log.Open(image));
        EXPECT_EQ(Outcome([&] { log.processor.ReadSuperblock(); }),
                  back ? "" : "error 70001 Internal error: Invalid journal position");
    }
    // An external log.
    Placed<XFSProcessor> placed;
    ASSERT_TRUE(placed.Open(Image("xlog")));
    EXPECT_EQ(Outcome([&] { placed.processor.ReadSuperblock(); }), "superblock 7000A Unsupported filesystem version");
    // A partition one block shorter than the volume.
    Placed<XFSProcessor> short_;
    ASSERT_TRUE(short_.Open(Image("-b size=4096"), false, 0, 76800ull * 8 - 8));
    EXPECT_EQ(Outcome([&] { short_.processor.ReadSuperblock(); }), "superblock 70006 Invalid partition size");
}

// The group's free-space header, free list and B-tree, damaged one way per
// case in group 0 of the 512-byte-block volume (fs sector 512, 128 free-list
// entries; its free list holds blocks 7-10 at indexes 1-4; four groups of
// 153600 blocks, the last blocks of group 0 free).
TEST_F(XfsTest, FreeListAndBtreeDamageIsBoundedAndWrappedListsAreWalked) {
    REQUIRE_XFS_TOOLS();
    const uint64_t agf = 512, agfl = 3 * 512, root = 4 * 512, groupBlocks = 153600;
    struct Patch {
        uint64_t offset;
        std::vector<uint8_t> bytes;
    };
    // An interior node of `level` at block `at` of group 0 whose `records`
    // child pointers all name `child` (the leaf mkfs made is block 4).
    auto node = [](uint32_t at, uint16_t level, uint16_t records, uint32_t child) {
        std::vector<uint8_t> block(512, 0);
        std::memcpy(block.data(), "ABTB", 4);
        block[4] = uint8_t(level >> 8), block[5] = uint8_t(level);
        block[6] = uint8_t(records >> 8), block[7] = uint8_t(records);
        PutBe32(block, 8, 0xFFFFFFFF);
        PutBe32(block, 12, 0xFFFFFFFF);
        for (uint32_t i = 0; i < records; ++i) PutBe32(block, 16 + (512 - 16) / 12 * 8 + i * 4, child);
        return Patch{uint64_t(at) * 512, block};
    };
    const uint32_t last = uint32_t(groupBlocks) - 1;
    struct Case {
        const char* name;
        std::vector<Patch> patches;
        const char* outcome;   // "" means: read, and equal to xfs_db's view
    };
    const Case cases[] = {
        // Indexes 126, 127, 0, 1 hold blocks 7-10.
        {"free list across the end of the array",
         {{agf + 40, Be32(126)}, {agf + 44, Be32(1)}, {agfl + 126 * 4, Be32(7)}, {agfl + 127 * 4, Be32(8)},
          {agfl + 0, Be32(9)}, {agfl + 4, Be32(10)}},
         ""},
        {"first index past the free list", {{agf + 40, Be32(128)}}, "error 70016 Block bitmap corrupted"},
        {"last index past the free list", {{agf + 44, Be32(5000)}}, "error 70016 Block bitmap corrupted"},
        {"free-list entry outside the group", {{agfl + 4, Be32(0xFFFFFFF0)}}, "error 70016 Block bitmap corrupted"},
        {"tree level 0", {{agf + 28, Be32(0)}}, "error 70016 Block bitmap corrupted"},
        {"tree deeper than any", {{agf + 28, Be32(0x40000000)}}, "error 70016 Block bitmap corrupted"},
        {"root outside the group", {{agf + 16, Be32(0x7FFFFFFF)}}, "error 70016 Block bitmap corrupted"},
        {"root of another kind", {{root, {'X'}}}, "error 70001 Internal error: Bad magic in XFS SBtree block"},
        {"more records than the block holds", {{root + 6, Be16(0xFFFF)}}, "error 70016 Block bitmap corrupted"},
        {"free extent past the group", {{root + 16, Be32(153600)}}, "error 70016 Block bitmap corrupted"},
        // The root claims to be an interior node whose child is itself.
        {"node pointing back at itself",
         {{agf + 28, Be32(2)}, {root + 4, Be16(1)}, {root + 6, Be16(1)}, {root + 16 + (512 - 16) / 12 * 8, Be32(4)}},
         "error 70016 Block bitmap corrupted"},
        {"free space over the group's headers", {{root + 16, Be32(1)}}, "error 70016 Block bitmap corrupted"},
        // A node may have one parent and be named once: read again for each
        // path to it, a tree of such nodes costs its fan-out to the power of
        // its depth in reads.
        {"every pointer of the root names the leaf",
         {{agf + 16, Be32(last)}, {agf + 28, Be32(2)}, node(last, 1, (512 - 16) / 12, 4)},
         "error 70016 Block bitmap corrupted"},
        // The root's two pointers name two nodes, each naming the leaf.
        {"two parents name the leaf",
         {{agf + 16, Be32(last - 2)}, {agf + 28, Be32(3)}, node(last - 2, 2, 2, last - 1),
          {(last - 2) * 512ull + 16 + (512 - 16) / 12 * 8 + 4, Be32(last)}, node(last - 1, 1, 1, 4),
          node(last, 1, 1, 4)},
         "error 70016 Block bitmap corrupted"},
        // One node per level: walked as xfs_db walks it.
        {"a chain of three levels",
         {{agf + 16, Be32(last - 1)}, {agf + 28, Be32(3)}, node(last - 1, 2, 1, last), node(last, 1, 1, 4)},
         ""},
        // A group's header carrying another group's number would make that
        // group's free space count here and leave this group's used.
        {"group 0's header numbered 1", {{agf + 8, Be32(1)}}, "superblock 70010 Unsupported filesystem"},
        {"group 1's header numbered 0", {{groupBlocks * 512 + agf + 8, Be32(0)}},
         "superblock 70010 Unsupported filesystem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string image = Copy("-b size=512", "t.img");
        for (const Patch& patch : c.patches) ASSERT_TRUE(PatchFile(image, patch.offset, patch.bytes));
        Placed<XFSProcessor> placed;
        ASSERT_TRUE(placed.Open(image));
        ASSERT_EQ(Outcome([&] { placed.processor.ReadSuperblock(); }), "");
        Bitmap used;
        EXPECT_EQ(Outcome([&] { placed.processor.GetBitmap(&used); }), c.outcome);
        if (!*c.outcome) EXPECT_EQ(CompareWithXfsDb(used, image, placed.processor.agBlocks), "");
    }
}

// A two-level tree made by hand: a new root at a free block of group 0
// whose one child is mkfs's leaf; xfs_db follows it the same way.
TEST_F(XfsTest, AnInteriorNodeIsFollowedThroughItsChildPointers) {
    REQUIRE_XFS_TOOLS();
    for (uint32_t blockBytes : {512u, 4096u}) {
        SCOPED_TRACE(blockBytes);
        std::string options = "-b size=" + std::to_string(blockBytes);
        std::string image = Copy(options, "n.img");
        Placed<XFSProcessor> probe;
        ASSERT_TRUE(probe.Open(image));
        ASSERT_EQ(Outcome([&] { probe.processor.ReadSuperblock(); }), "");
        const uint32_t fsSector = probe.processor.fsSectorSize;
        // The last block of group 0 is free in a fresh volume.
        const uint32_t node = probe.processor.agBlocks - 1;
        std::vector<uint8_t> agf = FileBytes(image, fsSector, 32);
        const uint32_t leafBlock = uint32_t(agf[16]) << 24 | uint32_t(agf[17]) << 16 | uint32_t(agf[18]) << 8 | agf[19];
        std::vector<uint8_t> leaf = FileBytes(image, uint64_t(leafBlock) * blockBytes, blockBytes);
        std::vector<uint8_t> block(blockBytes, 0);
        std::memcpy(block.data(), "ABTB", 4);
        block[5] = 1;   // level 1
        block[7] = 1;   // one record
        PutBe32(block, 8, 0xFFFFFFFF);
        PutBe32(block, 12, 0xFFFFFFFF);
        std::memcpy(&block[16], &leaf[16], 8);                    // the key: the leaf's first record
        PutBe32(block, 16 + (blockBytes - 16) / 12 * 8, leafBlock);   // the child: the leaf
        ASSERT_TRUE(PatchFile(image, uint64_t(node) * blockBytes, block));
        ASSERT_TRUE(PatchFile(image, fsSector + 16, Be32(node)));
        ASSERT_TRUE(PatchFile(image, fsSector + 28, Be32(2)));
        Placed<XFSProcessor> placed;
        ASSERT_TRUE(placed.Open(image));
        ASSERT_EQ(Outcome([&] { placed.processor.ReadSuperblock(); }), "");
        Bitmap used;
        ASSERT_EQ(Outcome([&] { placed.processor.GetBitmap(&used); }), "");
        EXPECT_EQ(CompareWithXfsDb(used, image, placed.processor.agBlocks), "");
    }
}

// A real two-level free-space tree: 300 one-block files written by mkfs's
// protofile on 512-byte blocks (62 free extents fill a leaf), every other
// one's inode mode cleared with xfs_db -x and xfs_repair left to free their
// blocks and rebuild the trees.  The bitmap is xfs_db's, and a copy of the
// volume passes xfs_repair -n with the remaining files intact.
TEST_F(XfsTest, ATwoLevelTreeOfFreedFilesIsWalkedAsXfsDbSeesIt) {
    REQUIRE_XFS_TOOLS();
    const std::string image = dir_ / "holes.img", proto = dir_ / "holes.txt", one = dir_ / "one";
    std::string text = "/dev/null\n0 0\nd--755 0 0\n";
    for (int i = 1; i <= 300; ++i) text += "f" + std::to_string(i) + " ---644 0 0 " + one + "\n";
    text += "$\n$\n";
    std::FILE* f = std::fopen(proto.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
    ASSERT_EQ(Shell("printf x > '" + one + "' && truncate -s 300M '" + image + "' && " +
                    Tool("mkfs.xfs -q -f -m crc=0 -b size=512 -p '" + proto + "' '" + image + "' >/dev/null 2>&1")),
              0);
    ASSERT_EQ(Shell(Tool("xfs_db -r -c 'ls /' '" + image +
                         "' | awk '$3 == \"regular\" && substr($6, 2) % 2 == 0 "
                         "{ printf \"inode %s\\nwrite core.mode 0\\n\", $2 }' > '" + dir_ / "cmds" + "' && " +
                         "xfs_db -x -f -c 'source " + dir_ / "cmds" + "' '" + image + "' >/dev/null 2>&1 && " +
                         "xfs_repair -f '" + image + "' >/dev/null 2>&1")),
              0);
    ASSERT_NE(Capture(Tool("xfs_db -r -c 'agf 0' -c 'p bnolevel' '" + image + "'")).find("bnolevel = 2"),
              std::string::npos);
    const std::string crc = Capture(Tool("grub-fstest '" + image + "' crc /f299"));
    ASSERT_EQ(crc.size(), 9u) << crc;

    Placed<XFSProcessor> placed;
    ASSERT_TRUE(placed.Open(image));
    ASSERT_EQ(Outcome([&] { placed.processor.ReadSuperblock(); }), "");
    Bitmap used;
    ASSERT_EQ(Outcome([&] { placed.processor.GetBitmap(&used); }), "");
    EXPECT_EQ(CompareWithXfsDb(used, image, placed.processor.agBlocks), "");

    const std::string copy = dir_ / "copy.img";
    ASSERT_EQ(Shell("truncate -s 300M '" + copy + "'"), 0);
    {
        Fdisk::ImageDisk from, to;
        ASSERT_TRUE(from.Open(image, true).IsEmpty());
        ASSERT_TRUE(to.Open(copy, false).IsEmpty());
        ASSERT_EQ(MoveVolume<XFSProcessor>(from, 0, to, 0, 300ull << 11), "");
    }
    std::string repair = Capture(Tool("xfs_repair -n -f '" + copy + "' 2>&1; echo rc=$?"));
    EXPECT_NE(repair.find("rc=0"), std::string::npos) << repair;
    EXPECT_EQ(Capture(Tool("grub-fstest '" + copy + "' crc /f299")), crc);
    EXPECT_EQ(Capture(Tool("grub-fstest '" + copy + "' ls /")), Capture(Tool("grub-fstest '" + image + "' ls /")));
}

// The label as each allocation group's superblock copy holds it (xfs_db's
// "fname" of "sb N"), the group count first.
std::vector<std::string> GroupLabels(const std::string& image) {
    const uint64_t groups = SbValue(image, "agcount");
    std::vector<std::string> labels;
    for (uint64_t g = 0; g < groups && g < 64; ++g) {
        std::string out = Capture(Tool("xfs_db -r -c 'sb " + std::to_string(g) + "' -c 'p fname' '" + image +
                                       "' 2>/dev/null"));
        labels.push_back(out);
    }
    return labels;
}

// The byte offsets (from 0) where two images differ, as cmp -l lists them.
std::vector<uint64_t> ChangedBytes(const std::string& a, const std::string& b) {
    std::string out = Capture("cmp -l '" + a + "' '" + b + "' | awk '{ print $1 - 1 }'");
    std::vector<uint64_t> at;
    for (size_t i = 0; i < out.size();) {
        size_t end = out.find('\n', i);
        if (end == std::string::npos) end = out.size();
        if (end > i) at.push_back(std::stoull(out.substr(i, end - i)));
        i = end + 1;
    }
    return at;
}

void SetLabel(const std::string& image, const std::u16string& text) {
    Placed<XFSProcessor> placed;
    ASSERT_TRUE(placed.Open(image, true));
    ASSERT_EQ(Outcome([&] { placed.processor.ReadSuperblock(); }), "");
    resizer::OperationParameters params;
    params.setVolumeLabel = 1;
    std::memcpy(params.volumeLabel, text.c_str(), (text.size() + 1) * 2);
    ASSERT_EQ(Outcome([&] { placed.processor.SetVolumeLabel(&params); }), "");
}

// The label goes into every allocation group's superblock copy: xfs_admin
// reads one label and finds no group whose label differs, xfs_repair finds
// nothing, and only the name fields of the copies changed.
TEST_F(XfsTest, TheLabelChangesInEverySuperblockCopy) {
    REQUIRE_XFS_TOOLS();
    REQUIRE_TOOLS("xfs_admin", "cmp");
    struct Case {
        const char* options;
        uint64_t groups;
    };
    for (const Case& c : {Case{"-s size=4096 -L lbl", 4}, Case{"-b size=1024 -d agcount=3 -L lbl", 3}}) {
        SCOPED_TRACE(c.options);
        const std::string image = Copy(c.options, "l.img");
        const std::string before = dir_ / "before.img";
        ASSERT_EQ(Shell("cp --sparse=always '" + image + "' '" + before + "'"), 0);
        ASSERT_EQ(SbValue(image, "agcount"), c.groups);
        // 13 bytes in UTF-8: the last character does not fit in 12 whole.
        SetLabel(image, u"\u00e9t\u00e9-2026-\u00e9");
        EXPECT_EQ(Capture(Tool("blkid -p -s LABEL -o value '" + image + "'")), "\u00e9t\u00e9-2026-\n");
        EXPECT_EQ(Capture(Tool("xfs_admin -l '" + image + "' 2>&1")), "label = \"\u00e9t\u00e9-2026-\"\n");
        const std::vector<std::string> labels = GroupLabels(image);
        ASSERT_EQ(labels.size(), c.groups);
        // xfs_db escapes the bytes past ASCII, and the NUL after the 11 bytes.
        for (const std::string& label : labels) EXPECT_EQ(label, "fname = \"\\303\\251t\\303\\251-2026-\\000\"\n");
        const uint64_t groupBytes = SbValue(image, "agblocks") * SbValue(image, "blocksize");
        std::set<uint64_t> groupsChanged;
        for (uint64_t at : ChangedBytes(before, image)) {
            const uint64_t within = at % groupBytes;
            EXPECT_TRUE(within >= 108 && within < 120) << "byte " << at << " changed";
            groupsChanged.insert(at / groupBytes);
        }
        EXPECT_EQ(groupsChanged.size(), c.groups);
        std::string repair = Capture(Tool("xfs_repair -n -f '" + image + "' 2>&1; echo rc=$?"));
        EXPECT_NE(repair.find("rc=0"), std::string::npos) << repair;
    }
}

// A group whose first sector holds no superblock copy is left as it is;
// the other copies and the primary take the label.
TEST_F(XfsTest, ALabelLeavesADamagedSuperblockCopyAlone) {
    REQUIRE_XFS_TOOLS();
    REQUIRE_TOOLS("xfs_admin", "cmp");
    const std::string image = Copy("-s size=4096 -L lbl", "d.img");
    const uint64_t groupBytes = SbValue(image, "agblocks") * SbValue(image, "blocksize");
    // Group 2's copy loses its magic.
    ASSERT_EQ(Shell("printf 'JUNK' | dd of='" + image + "' bs=1 seek=" + std::to_string(2 * groupBytes) +
                    " conv=notrunc status=none"),
              0);
    const std::string before = dir_ / "before.img";
    ASSERT_EQ(Shell("cp --sparse=always '" + image + "' '" + before + "'"), 0);
    SetLabel(image, u"fresh");
    std::set<uint64_t> groupsChanged;
    for (uint64_t at : ChangedBytes(before, image)) {
        const uint64_t within = at % groupBytes;
        EXPECT_TRUE(within >= 108 && within < 120) << "byte " << at << " changed";
        groupsChanged.insert(at / groupBytes);
    }
    EXPECT_EQ(groupsChanged, (std::set<uint64_t>{0, 1, 3}));
    EXPECT_EQ(Capture(Tool("blkid -p -s LABEL -o value '" + image + "'")), "fresh\n");
}

}  // namespace

namespace {

// Logs written by hand over mkfs's (854 blocks, mkfs's clean unmount record
// at the start): the state the processor reads from the last record before
// the head is the one xfs_logprint prints, and a volume whose log holds
// changes carries the condition bit and is neither moved nor copied, while
// a clean one is.
TEST_F(XfsTest, TheLogsStateIsThatOfItsLastRecord) {
    REQUIRE_XFS_TOOLS();
    REQUIRE_TOOLS("xfs_logprint");
    // mkfs makes logs this small for the test suites that ask for them.
    const std::string made = dir_ / "made.img";
    ASSERT_EQ(Shell("truncate -s 300M '" + made + "' && TEST_DIR=1 TEST_DEV=1 QA_CHECK_FS=1 " +
                    Tool("mkfs.xfs -q -f -m crc=0 -b size=4096 -l size=854b '" + made + "' >/dev/null 2>&1")),
              0);
    Placed<XFSProcessor> probe;
    ASSERT_TRUE(probe.Open(made));
    ASSERT_EQ(Outcome([&] { probe.processor.ReadSuperblock(); }), "");
    const uint64_t logByte = uint64_t(probe.processor.logStart) * 4096;
    const uint32_t blocks = probe.processor.logLength * 8;
    ASSERT_EQ(blocks, 854u * 8);
    // mkfs's unmount record: its header block and its operation's block.
    const std::vector<uint8_t> header = FileBytes(made, logByte, 512), operation = FileBytes(made, logByte + 512, 512);
    ASSERT_EQ(header.size(), 512u);
    ASSERT_EQ(operation[9], 0x20);
    // The log's blocks: cycle `cycles[i]` in block i; a record of kind
    // 'u' (unmount) or 't' (a transaction's) starting at a block.
    struct Record {
        uint32_t block;
        char kind;
    };
    auto write = [&](const std::string& image, const std::vector<uint32_t>& cycles, const std::vector<Record>& records) {
        std::vector<uint8_t> log(size_t(blocks) * 512, 0);
        for (uint32_t i = 0; i < blocks; ++i) PutBe32(log, size_t(i) * 512, cycles[i]);
        for (const Record& r : records) {
            std::vector<uint8_t> h = header, o = operation;
            const uint32_t cycle = cycles[r.block];
            PutBe32(h, 4, cycle);
            PutBe32(h, 16, cycle);
            PutBe32(h, 20, r.block);
            PutBe32(h, 24, cycle);
            PutBe32(h, 28, r.block);
            PutBe32(o, 0, cycle);
            if (r.kind == 't') o[9] = 0x01;
            std::copy(h.begin(), h.end(), log.begin() + size_t(r.block) * 512);
            std::copy(o.begin(), o.end(), log.begin() + size_t(r.block + 1) * 512);
        }
        return PatchFile(image, logByte, log);
    };
    resizer::ResetProcessorFactoriesForTesting();
    resizer::RegisterXFSProcessor();
    std::vector<uint32_t> fresh(blocks, 0), wrapped(blocks, 1);
    fresh[0] = fresh[1] = fresh[2] = fresh[3] = 1;
    for (uint32_t i = 0; i < 1000; ++i) wrapped[i] = 2;
    std::vector<uint32_t> whole(blocks, 3);
    struct Case {
        const char* name;
        std::vector<uint32_t> cycles;
        std::vector<Record> records;
        bool changes;
    };
    const Case cases[] = {
        {"as mkfs made it", {}, {}, false},
        {"never written", std::vector<uint32_t>(blocks, 0), {}, false},
        {"a transaction after the unmount", fresh, {{0, 'u'}, {2, 't'}}, true},
        {"an unmount after a transaction", fresh, {{0, 't'}, {2, 'u'}}, false},
        {"wrapped, an unmount last", wrapped, {{996, 't'}, {998, 'u'}}, false},
        {"wrapped, a transaction last", wrapped, {{996, 'u'}, {998, 't'}}, true},
        {"wrapped to the end, an unmount last", whole, {{blocks - 2, 'u'}}, false},
        {"wrapped to the end, a transaction last", whole, {{blocks - 4, 'u'}, {blocks - 2, 't'}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = dir_ / "log.img";
        ASSERT_EQ(Shell("cp --sparse=always '" + made + "' '" + image + "'"), 0);
        if (!c.cycles.empty()) ASSERT_TRUE(write(image, c.cycles, c.records));
        const std::string state = Capture(Tool("xfs_logprint -t '" + image + "' 2>/dev/null | grep 'state:'"));
        EXPECT_NE(state.find(c.changes ? "<DIRTY>" : "<CLEAN>"), std::string::npos) << state;
        resizer::PartitionInfo info;
        Fdisk::ImageDisk disk;
        ASSERT_TRUE(disk.Open(image, false, 512).IsEmpty());
        info.disk = &disk;
        info.sectorSize = 512;
        info.sectorCount = disk.GetLastSector() + 1;
        info.candidateKinds = 1u << resizer::kXfsKind;
        ASSERT_TRUE(resizer::QueryFileSystemInfoLocked(info).IsEmpty());
        EXPECT_EQ(info.conditionFlags, c.changes ? XFSProcessor::kLogHoldsChanges : 0u);
        // A copy into an image of its own.
        const std::string copy = dir_ / "copy.img";
        ASSERT_EQ(Shell("rm -f '" + copy + "' && truncate -s 300M '" + copy + "'"), 0);
        Fdisk::ImageDisk target;
        ASSERT_TRUE(target.Open(copy, false, 512).IsEmpty());
        resizer::PartitionInfo to;
        to.disk = &target;
        to.sectorSize = 512;
        to.sectorCount = target.GetLastSector() + 1;
        resizer::OperationParameters params;
        params.fs = resizer::kXfsKind;
        uint8_t partly = 0;
        const Common::Error error = resizer::ResizeFileSystem(to, info, params, &partly);
        EXPECT_EQ(error.GetCode(), c.changes ? uint32_t(resizer::kErrUnfinishedTransactions) : 0u);
        EXPECT_EQ(partly, 0);
        if (c.changes) EXPECT_EQ(Shell("cmp -s /dev/zero '" + copy + "' -n 314572800"), 0) << "the refused copy wrote";
    }
}

// Copies to another image, and moves by one block inside one image in both
// directions: xfs_repair -n finds nothing and every file reads the same.
TEST_F(XfsTest, CopiesAndOverlappingMovesKeepEveryFile) {
    REQUIRE_XFS_TOOLS();
    const std::string source = Image("-b size=4096");
    const uint64_t sectors = 300ull << 11, shift = 8;
    std::string crcs;
    for (const char* file : {"/a", "/d/b"}) crcs += Capture(Tool("grub-fstest '" + source + "' crc " + file));
    ASSERT_EQ(crcs.size(), 18u) << crcs;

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
        ASSERT_EQ(MoveVolume<XFSProcessor>(disk, c.from, target, c.to, sectors), "");
        disk.Close();
        otherDisk.Close();
        ASSERT_TRUE(ExtractRegion(c.sameDisk ? image : other, c.to, sectors, result));
        std::string repair = Capture(Tool("xfs_repair -n -f '" + result + "' 2>&1; echo rc=$?"));
        EXPECT_NE(repair.find("rc=0"), std::string::npos) << repair;
        std::string got;
        for (const char* file : {"/a", "/d/b"}) got += Capture(Tool("grub-fstest '" + result + "' crc " + file));
        EXPECT_EQ(got, crcs);
    }
}

}  // namespace

namespace {

// Both kinds registered: the request driver's detection finds each volume's
// kind, trying the other kind first; "Invalid format" lets it go on.
TEST_F(XfsTest, DetectionThroughTheRequestDriverFindsBothKinds) {
    REQUIRE_XFS_TOOLS();
    REQUIRE_TOOLS("mkfs.reiser4");
    std::string reiser4 = dir_ / "r.img";
    ASSERT_EQ(Shell("truncate -s 64M '" + reiser4 + "' && " +
                    Tool("mkfs.reiser4 -f -y -L r4 '" + reiser4 + "' >/dev/null 2>&1")),
              0);
    resizer::ResetProcessorFactoriesForTesting();
    resizer::RegisterXFSProcessor();
    resizer::RegisterReiser4Processor();
    ASSERT_NE(resizer::ProcessorFactories[1], nullptr);
    ASSERT_NE(resizer::ProcessorFactories[9], nullptr);
    struct Case {
        std::string image;
        uint32_t hint;
        uint32_t kind;
        std::string label;
    };
    const Case cases[] = {
        {reiser4, 9, 1, "r4"},
        {Image("-s size=4096 -L lbl"), 1, 9, "lbl"},
        {Image("-b size=1024"), 0, 9, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        Fdisk::ImageDisk disk;
        ASSERT_TRUE(disk.Open(c.image, true).IsEmpty());
        resizer::PartitionInfo info;
        info.disk = &disk;
        info.sectorSize = 512;
        info.sectorCount = disk.GetLastSector() + 1;
        info.kind = c.hint;
        info.candidateKinds = (1u << 1) | (1u << 9);
        Common::Error error = resizer::QueryFileSystemInfoFull(info);
        EXPECT_TRUE(error.IsEmpty()) << Text(error);
        EXPECT_EQ(info.kind, c.kind);
        std::string label;
        std::u16string wide(info.volumeLabel);
        (void)Common::Utf16ToUtf8(label, wide.c_str(), wide.size());
        EXPECT_EQ(label, c.label);
        EXPECT_GT(info.blockCount, info.freeBlocks);
    }
    resizer::ResetProcessorFactoriesForTesting();
}

}  // namespace
