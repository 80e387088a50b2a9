// The JFS processor on aggregates made by mkfs.jfs at test time, judged by
// fsck.jfs -n, jfs_tune -l and blkid -p; damage and small crafted contents
// are written into copies of the images by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "../fs_images.h"
#include "common/convert.h"
#include "resizer/jfs/jfs.h"

using namespace resizer_test;
using resizer::JFSProcessor;

namespace {

// Where mkfs.jfs puts the structures of a 16 MiB aggregate of 4096-byte
// blocks (3788 blocks, 6 block-map pages): the fixed inode extent at block
// 28, the fileset inode map's control page and IAG 0 at blocks 32 and 33.
constexpr uint64_t kSuper = 32768;
constexpr uint64_t kSecondSuper = 61440;
constexpr uint64_t kBitmapInode = 46080;
constexpr uint64_t kMapInode = 53248;
constexpr uint64_t kSecondMapInode = 28 * 4096 - 8192;
constexpr uint64_t kDmap0 = 65536 + 4 * 4096;
constexpr uint64_t kInodeExtent = 28 * 4096;
constexpr uint64_t kIag0 = 33 * 4096;
constexpr uint64_t kRootDir = kInodeExtent + 2 * 512;
constexpr uint32_t kSmallBlocks = 3788;
constexpr uint32_t kSmallFree = 3754;

uint32_t Le32At(const std::string& image, uint64_t at) {
    std::vector<uint8_t> b = FileBytes(image, at, 4);
    return b.size() == 4 ? uint32_t(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24) : 0;
}
std::vector<uint8_t> Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
std::vector<uint8_t> Le64(uint64_t v) {
    std::vector<uint8_t> b = Le32(uint32_t(v)), h = Le32(uint32_t(v >> 32));
    b.insert(b.end(), h.begin(), h.end());
    return b;
}
bool PutLe32(const std::string& image, uint64_t at, uint32_t v) { return PatchFile(image, at, Le32(v)); }
// Sets position p (from the word's first) in a map word run (bit 0x80000000 >> b of word w).
bool SetMapBit(const std::string& image, uint64_t words, uint32_t p) {
    const uint64_t at = words + 4 * (p / 32);
    return PutLe32(image, at, Le32At(image, at) | (0x80000000u >> (p % 32)));
}
// An extent descriptor: 24-bit length, 40-bit address.
std::vector<uint8_t> Pxd(uint32_t length, uint32_t address) {
    std::vector<uint8_t> b = {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), 0};
    std::vector<uint8_t> a = Le32(address);
    b.insert(b.end(), a.begin(), a.end());
    return b;
}

// Makes the tree of the inode map whose inode lies at byte `inode` a loop:
// its root is internal with one entry naming page 200, which names itself.
bool LoopInodeMapTree(const std::string& image, uint64_t inode) {
    std::vector<uint8_t> header(32, 0);
    header[16] = 0x05, header[18] = 3, header[20] = 18;
    std::vector<uint8_t> page(48, 0);
    page[16] = 0x04, page[18] = 3, page[20] = 0;
    std::vector<uint8_t> entry = Pxd(1, 200);
    std::copy(entry.begin(), entry.end(), page.begin() + 40);
    return PatchFile(image, inode + 224, header) && PatchFile(image, inode + 224 + 40, entry) &&
           PatchFile(image, 200 * 4096, page);
}

std::string Utf8Of(const char16_t* label) {
    std::u16string wide(label);
    std::string out;
    (void)Common::Utf16ToUtf8(out, wide.c_str(), wide.size());
    return out;
}

std::string Field(const std::string& text, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? std::string(m[1]) : std::string();
}

// Opens an image, reads the superblock and runs the full check.
std::string FullCheck(Placed<JFSProcessor>& placed, const std::string& image, uint32_t sectorSize = 512) {
    if (!placed.Open(image, false, 0, 0, sectorSize)) return "cannot open";
    return Outcome([&] {
        placed.processor.ReadSuperblock();
        placed.processor.ReadControlStructures(0, nullptr);
    });
}

class JfsTest : public ::testing::Test {
protected:
    static TempFolder& Base() {
        static TempFolder folder;
        return folder;
    }
    static std::string Small() { return Base() / "small.img"; }
    static void SetUpTestSuite() {
        if (!MissingTool({"mkfs.jfs", "fsck.jfs", "jfs_tune", "blkid"}).empty()) return;
        Shell("truncate -s 16M '" + Small() + "' && " + Tool("mkfs.jfs -q -L hello '" + Small() + "' >/dev/null 2>&1"));
    }
    // A copy of the small image to damage.
    std::string Copy(const std::string& name) {
        const std::string path = Base() / name;
        Shell("cp --sparse=always '" + Small() + "' '" + path + "'");
        return path;
    }
};

#define REQUIRE_JFS_TOOLS() REQUIRE_TOOLS("mkfs.jfs", "fsck.jfs", "jfs_tune", "blkid")

// Superblock and full check of fresh aggregates against the tools: size,
// label and id, free blocks and the one directory, the used-block bitmap.
TEST_F(JfsTest, ReadsWhatTheToolsSee) {
    REQUIRE_JFS_TOOLS();
    struct Case {
        const char* size;
        const char* options;
    } cases[] = {{"16M", "-L hello"}, {"64M", "-s 1 -L sixteen-bytes-lb"}, {"1G", "-s 8"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.size) + " " + c.options);
        const std::string image = Base() / "read.img";
        Shell("rm -f '" + image + "' && truncate -s " + c.size + " '" + image + "'");
        ASSERT_EQ(Shell(Tool("mkfs.jfs -q " + std::string(c.options) + " '" + image + "' >/dev/null 2>&1")), 0);
        const std::string fsck = Capture(Tool("fsck.jfs -n -v '" + image + "' 2>&1"));
        const std::string tune = Capture(Tool("jfs_tune -l '" + image + "' 2>&1"));
        const std::string blkid = Capture(Tool("blkid -p -o export '" + image + "'"));
        Placed<JFSProcessor> placed;
        ASSERT_EQ(FullCheck(placed, image), "");
        JFSProcessor& p = placed.processor;
        EXPECT_EQ(p.GetKind(), 3u);
        EXPECT_EQ(std::to_string(uint64_t(p.blockCount) * p.sectorsPerBlock), Field(tune, "Aggregate size:\\s+(\\d+)"));
        EXPECT_EQ(std::to_string(p.freeBlocks), Field(fsck, "Free block count:\\s+(\\d+)"));
        EXPECT_EQ(std::to_string(p.filesCount), Field(fsck, "File count:\\s+(\\d+)"));
        EXPECT_EQ(std::to_string(p.directoriesCount), Field(fsck, "Directory count:\\s+(\\d+)"));
        EXPECT_EQ(Utf8Of(p.volumeLabel), Field(blkid, "\nLABEL=([^\n]*)"));
        char id[33];
        for (int i = 0; i < 16; ++i) std::snprintf(id + 2 * i, 3, "%02x", p.volumeId[i]);
        std::string uuid = Field(blkid, "\nUUID=([^\n]*)");
        uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
        EXPECT_EQ(std::string(id), uuid);
        // The bitmap: the blocks in use below the block count, and the journal.
        resizer::Bitmap used;
        p.GetBitmap(&used);
        ASSERT_EQ(used.Bits(), p.blockCount + p.fsckLength + p.journalLength);
        EXPECT_EQ(resizer::CountBits(used.Data(), 0, p.blockCount), p.blockCount - p.freeBlocks);
        EXPECT_EQ(resizer::CountBits(used.Data(), p.journalStart, used.Bits()), p.journalLength);
    }
}

// Superblocks the processor refuses, and the answers it gives.
TEST_F(JfsTest, RefusesSuperblocks) {
    REQUIRE_JFS_TOOLS();
    struct Case {
        const char* name;
        uint64_t at;
        std::vector<uint8_t> bytes;
        uint64_t sectorsShort;
        const char* outcome;
    } cases[] = {
        {"magic", kSuper, {'J', 'F', 'S', '2'}, 0, "invalid 70005 Invalid format"},
        {"version 3", kSuper + 4, Le32(3), 0, "superblock 7000A Unsupported filesystem version"},
        {"journal outside", kSuper + 36, Le32(0x10200100), 0, "superblock 7000A Unsupported filesystem version"},
        {"physical block 4096", kSuper + 24, Le32(4096), 0,
         "error 70001 Internal error: invalid sector size in JFS superblock"},
        {"block 8192", kSuper + 16, Le32(8192), 0, "error 70001 Internal error: invalid block size in JFS superblock"},
        {"group 4096 blocks", kSuper + 32, Le32(4096), 0, ""},
        {"group 24576 blocks", kSuper + 32, Le32(24576), 0,
         "error 70001 Internal error: invalid alloc-group size in JFS superblock"},
        {"128 groups", kSuper + 32, Le32(16), 0,
         "error 70001 Internal error: invalid alloc-group size in JFS superblock"},
        {"fsck area one block late", kSuper + 84, Le32(kSmallBlocks + 1), 0,
         "error 70001 Internal error: invalid journal or fsck position"},
        {"partition one sector short", kSuper, {'J', 'F', 'S', '1'}, 1, "superblock 70006 Invalid partition size"},
        {"partition ending inside the superblock", kSuper, {'J', 'F', 'S', '1'}, 32768 - 71,
         "invalid 70005 Invalid format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = Copy("sb.img");
        ASSERT_TRUE(PatchFile(image, c.at, c.bytes));
        Placed<JFSProcessor> placed;
        ASSERT_TRUE(placed.Open(image, false, 0, 32768 - c.sectorsShort));
        EXPECT_EQ(Outcome([&] { placed.processor.ReadSuperblock(); }), c.outcome);
    }
    // An aggregate whose journal lives on a device of its own.
    const std::string image = Base() / "external.img", log = Base() / "log.img";
    Shell("rm -f '" + image + "' '" + log + "' && truncate -s 16M '" + image + "' && truncate -s 8M '" + log + "'");
    ASSERT_EQ(Shell(Tool("mkfs.jfs -q -J journal_dev '" + log + "' >/dev/null 2>&1")), 0);
    ASSERT_EQ(Shell(Tool("mkfs.jfs -q -j '" + log + "' '" + image + "' >/dev/null 2>&1")), 0);
    Placed<JFSProcessor> placed;
    ASSERT_TRUE(placed.Open(image));
    EXPECT_EQ(Outcome([&] { placed.processor.ReadSuperblock(); }), "superblock 7000A Unsupported filesystem version");
}

// The same aggregate seen through 4096-byte sectors: one sector per page.
TEST_F(JfsTest, ReadsOnLargeSectors) {
    REQUIRE_JFS_TOOLS();
    const std::string image = Copy("4k.img");
    ASSERT_TRUE(PatchFile(image, kSuper + 8, Le64(kSmallBlocks)));
    ASSERT_TRUE(PutLe32(image, kSuper + 24, 4096));
    Placed<JFSProcessor> placed;
    ASSERT_EQ(FullCheck(placed, image, 4096), "");
    EXPECT_EQ(placed.processor.sectorsPer512, 0u);
    EXPECT_EQ(placed.processor.blockSize512, 8u);
    EXPECT_EQ(placed.processor.blockCount, kSmallBlocks);
    EXPECT_EQ(placed.processor.freeBlocks, kSmallFree);
}

// Damaged maps and trees: the check's answer for each.
TEST_F(JfsTest, RefusesDamagedMaps) {
    REQUIRE_JFS_TOOLS();
    using Damage = bool (*)(const std::string&);
    struct Case {
        const char* name;
        Damage damage;
        const char* outcome;
    } cases[] = {
        {"dmap first block 8191", [](const std::string& i) { return PatchFile(i, kDmap0 + 8, Le64(8191)); },
         "error 70016 Block bitmap corrupted"},
        {"dmap covering 8193", [](const std::string& i) { return PutLe32(i, kDmap0, 8193); },
         "error 70016 Block bitmap corrupted"},
        {"block map file of no pages", [](const std::string& i) { return PatchFile(i, kBitmapInode + 32, Le64(0)); },
         "error 70016 Block bitmap corrupted"},
        {"stray used block", [](const std::string& i) {
             return SetMapBit(i, kDmap0 + 2048, 200) && SetMapBit(i, kDmap0 + 3072, 200) &&
                    PutLe32(i, kDmap0 + 4, Le32At(i, kDmap0 + 4) - 1);
         },
         "error 70001 Internal error: BlockBitmap formed by check differs from original"},
        {"IAG maps differ", [](const std::string& i) { return SetMapBit(i, kIag0 + 2048, 9); },
         "error 70017 I-node bitmap corrupted"},
        {"inode extent one block low", [](const std::string& i) { return PatchFile(i, kIag0 + 3072, Pxd(4, 27)); },
         "error 70017 I-node bitmap corrupted"},
        {"inode map of one page", [](const std::string& i) { return PatchFile(i, kMapInode + 24, Le64(4096)); },
         "error 70017 I-node bitmap corrupted"},
        {"inode map size beyond the aggregate",
         [](const std::string& i) { return PatchFile(i, kMapInode + 24, Le64(uint64_t(1) << 52)); },
         "error 70017 I-node bitmap corrupted"},
        {"second inode map one page further",
         [](const std::string& i) { return PatchFile(i, kSecondMapInode + 224 + 32 + 8, Pxd(2, 33)); },
         "error 70001 Internal error: corrupt second copy of inode map"},
        {"second inode map tree pointing at itself",
         [](const std::string& i) { return LoopInodeMapTree(i, kSecondMapInode); }, "error 70012 I-node corrupted"},
        {"root directory of 4096 bytes", [](const std::string& i) { return PatchFile(i, kRootDir + 24, Le64(4096)); },
         "error 7000E Directory corrupted"},
        {"root directory of 1 byte", [](const std::string& i) { return PatchFile(i, kRootDir + 24, Le64(1)); }, ""},
        {"root directory's index tree not flagged as a root",
         [](const std::string& i) {
             // A leaf of 7 entries: as a page it would have room for them.
             return PutLe32(i, kRootDir + 120, 20) && PatchFile(i, kRootDir + 128 + 16, {0x02, 0, 7, 0});
         },
         "error 7000E Directory corrupted"},
        {"directory tree five internal levels deep",
         [](const std::string& i) {
             // The root names page 200, each page 200 + k names 201 + k; page 204
             // is an empty leaf: five levels below the root.
             auto internal = [](uint32_t child) {
                 std::vector<uint8_t> slot = Pxd(1, child);
                 slot.resize(32, 0);
                 slot[8] = 0xFF;   // no continuation
                 return slot;
             };
             std::vector<uint8_t> root(64, 0);
             root[16] = 0x05, root[17] = 1, root[24] = 1;
             std::vector<uint8_t> slot = internal(200);
             std::copy(slot.begin(), slot.end(), root.begin() + 32);
             if (!PatchFile(i, kRootDir + 224, root)) return false;
             for (uint32_t k = 0; k < 5; ++k) {
                 std::vector<uint8_t> page(96, 0);
                 const bool leaf = k == 4;
                 page[16] = leaf ? 0x02 : 0x04, page[17] = leaf ? 0 : 1, page[20] = 127, page[21] = 1;
                 std::vector<uint8_t> self = Pxd(1, 200 + k), child = internal(201 + k);
                 std::copy(self.begin(), self.end(), page.begin() + 24);
                 page[32] = 2;   // sorted table in slot 1: the entry in slot 2
                 std::copy(child.begin(), child.end(), page.begin() + 64);
                 if (!PatchFile(i, uint64_t(200 + k) * 4096, page)) return false;
             }
             return true;
         },
         "error 7000E Directory corrupted"},
        {"mounted", [](const std::string& i) { return PutLe32(i, kSuper + 40, 1); },
         "error 7001E Journal contains unfinished transactions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = Copy("damaged.img");
        ASSERT_TRUE(c.damage(image));
        Placed<JFSProcessor> placed;
        EXPECT_EQ(FullCheck(placed, image), c.outcome);
    }
}

// Inodes written into the fixed extent by hand: an empty one the map
// still marks, a regular file of one block named in the root directory,
// and the faults of each.
class JfsCraftedTest : public JfsTest {
protected:
    // The root directory's inode at byte `rootDir`: 4096-byte blocks by default.
    static std::vector<uint8_t> RootInode(const std::string& image, uint64_t rootDir = kRootDir) {
        return FileBytes(image, rootDir, 512);
    }
    // Marks inode n in use in IAG 0 (both maps).
    static bool MarkInode(const std::string& image, uint32_t n, uint64_t iag = kIag0) {
        return SetMapBit(image, iag + 2048, n) && SetMapBit(image, iag + 2560, n);
    }
    static bool MarkBlock(const std::string& image, uint32_t block) {
        return SetMapBit(image, kDmap0 + 2048, block) && SetMapBit(image, kDmap0 + 3072, block) &&
               PutLe32(image, kDmap0 + 4, Le32At(image, kDmap0 + 4) - 1);
    }
    // Inode n with the root directory's stamp and extent; the rest zero.
    static std::vector<uint8_t> BareInode(const std::string& image, uint32_t n, uint64_t rootDir = kRootDir) {
        std::vector<uint8_t> root = RootInode(image, rootDir), inode(512, 0);
        std::copy(root.begin(), root.begin() + 4, inode.begin());
        std::vector<uint8_t> head = Le32(16), number = Le32(n);
        std::copy(head.begin(), head.end(), inode.begin() + 4);
        std::copy(number.begin(), number.end(), inode.begin() + 8);
        std::copy(root.begin() + 16, root.begin() + 24, inode.begin() + 16);
        return inode;
    }
    // A regular file of `size` bytes in one block at `block`.
    static bool WriteFile(const std::string& image, uint32_t n, uint32_t block) {
        std::vector<uint8_t> inode = BareInode(image, n);
        auto put = [&](size_t at, const std::vector<uint8_t>& bytes) { std::copy(bytes.begin(), bytes.end(), inode.begin() + at); };
        put(12, Le32(1));
        put(24, Le64(4096));
        put(32, Le64(1));
        put(40, Le32(1));
        put(52, Le32(0x81A4));
        inode[224 + 16] = 0x03;
        put(224 + 18, {3, 0, 18, 0});
        put(224 + 32 + 8, Pxd(1, block));
        return PatchFile(image, kInodeExtent + 512 * n, inode) && MarkInode(image, n);
    }
    // Moves the map entries of the inode-map tree of the aggregate inode at
    // `inode` into a page at `block` that the root then names (as the
    // kernel does once the map outgrows the root's 18 entries).
    static bool SplitMapTree(const std::string& image, uint64_t inode, uint32_t block) {
        std::vector<uint8_t> root = FileBytes(image, inode + 224, 288), page(4096, 0);
        const uint16_t entries = uint16_t(root[18] | root[19] << 8);
        page[16] = 0x02;                        // a leaf page
        page[18] = root[18], page[19] = root[19];
        page[20] = 0, page[21] = 1;             // 256 entries
        const std::vector<uint8_t> self = Pxd(1, block);
        std::copy(self.begin(), self.end(), page.begin() + 24);
        std::copy(root.begin() + 32, root.begin() + 16 * entries, page.begin() + 32);
        std::vector<uint8_t> child(16, 0);
        const std::vector<uint8_t> address = Pxd(1, block);
        std::copy(address.begin(), address.end(), child.begin() + 8);
        root[16] = uint8_t((root[16] & ~0x02) | 0x04);   // internal
        root[18] = 3, root[19] = 0;
        std::copy(child.begin(), child.end(), root.begin() + 32);
        return PatchFile(image, inode + 224, root) && PatchFile(image, uint64_t(block) * 4096, page) &&
               MarkBlock(image, block);
    }
    // The root directory names inode n as "a" in its first slot.
    static bool NameInRoot(const std::string& image, uint32_t n, uint64_t rootDir = kRootDir) {
        std::vector<uint8_t> root = RootInode(image, rootDir);
        root[224 + 17] = 1;                      // one entry
        root[224 + 18] = uint8_t(root[224 + 18] - 1);
        root[224 + 19] = 2;                      // free list starts at slot 2
        root[224 + 24] = 1;                      // sorted table: slot 1
        std::vector<uint8_t> slot(32, 0), number = Le32(n), index = Le32(2);
        std::copy(number.begin(), number.end(), slot.begin());
        slot[4] = 0xFF, slot[5] = 1, slot[6] = 'a';
        std::copy(index.begin(), index.end(), slot.begin() + 28);
        std::copy(slot.begin(), slot.end(), root.begin() + 256);
        std::vector<uint8_t> next = Le32(3), size = Le64(8);
        std::copy(next.begin(), next.end(), root.begin() + 120);
        std::copy(size.begin(), size.end(), root.begin() + 24);
        root[128 + 1] = 1;                       // index 2: valid, in the root, first in its sorted table
        return PatchFile(image, rootDir, root);
    }
};

TEST_F(JfsCraftedTest, ChecksCraftedInodes) {
    REQUIRE_JFS_TOOLS();
    using Craft = bool (*)(const std::string&);
    struct Case {
        const char* name;
        Craft craft;
        const char* outcome;
        uint32_t files, freeBlocks, freeInodes;
    } cases[] = {
        {"empty inode still marked",
         [](const std::string& i) { return PatchFile(i, kInodeExtent + 512 * 4, BareInode(i, 4)) && MarkInode(i, 4); },
         "", 0, kSmallFree, 28},
        {"empty-looking inode of one byte",
         [](const std::string& i) {
             std::vector<uint8_t> inode = BareInode(i, 4);
             inode[24] = 1;
             return PatchFile(i, kInodeExtent + 512 * 4, inode) && MarkInode(i, 4);
         },
         "error 70012 I-node corrupted", 0, 0, 0},
        {"file of one block",
         [](const std::string& i) { return WriteFile(i, 4, 100) && MarkBlock(i, 100) && NameInRoot(i, 4); }, "", 1,
         kSmallFree - 1, 27},
        {"two files sharing a block",
         [](const std::string& i) { return WriteFile(i, 4, 100) && WriteFile(i, 5, 100) && MarkBlock(i, 100); },
         "error 70016 Block bitmap corrupted", 0, 0, 0},
        {"file whose block lies past the aggregate",
         [](const std::string& i) { return WriteFile(i, 4, kSmallBlocks); }, "error 70016 Block bitmap corrupted", 0, 0,
         0},
        {"entry naming an inode of an unallocated extent", [](const std::string& i) { return NameInRoot(i, 40); },
         "error 70017 I-node bitmap corrupted", 0, 0, 0},
        {"entry naming an empty inode checked after it",
         [](const std::string& i) {
             return PatchFile(i, kInodeExtent + 512 * 4, BareInode(i, 4)) && MarkInode(i, 4) && NameInRoot(i, 4);
         },
         "", 0, kSmallFree, 28},
        {"entry re-marking an empty inode checked before it",
         [](const std::string& i) {
             // Inode 5, a copy of the root directory naming inode 4, comes
             // after the empty inode 4; the root itself names nothing.
             const std::vector<uint8_t> pristine = RootInode(i);
             if (!NameInRoot(i, 4)) return false;
             std::vector<uint8_t> directory = RootInode(i);
             directory[8] = 5;
             return PatchFile(i, kRootDir, pristine) && PatchFile(i, kInodeExtent + 512 * 4, BareInode(i, 4)) &&
                    MarkInode(i, 4) && PatchFile(i, kInodeExtent + 512 * 5, directory) && MarkInode(i, 5);
         },
         "", 0, kSmallFree, 26},
        {"inode map copies whose trees have a level of pages each",
         [](const std::string& i) { return SplitMapTree(i, kMapInode, 200) && SplitMapTree(i, kSecondMapInode, 201); },
         "", 0, kSmallFree - 2, 28},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = Copy("crafted.img");
        ASSERT_TRUE(c.craft(image));
        Placed<JFSProcessor> placed;
        ASSERT_EQ(FullCheck(placed, image), c.outcome);
        if (*c.outcome) continue;
        EXPECT_EQ(placed.processor.filesCount, c.files);
        EXPECT_EQ(placed.processor.freeBlocks, c.freeBlocks);
        EXPECT_EQ(placed.processor.freeBackedInodes, c.freeInodes);
        EXPECT_EQ(placed.processor.dataBlocks, c.files);
        EXPECT_EQ(placed.processor.totalFileBytes, uint64_t(c.files) * 4096);
    }
}

// The counts of a full check travel through the partition record: a second
// processor takes them back instead of checking again, and the quick read
// takes the inode counts from the aggregate inode map.
TEST_F(JfsCraftedTest, CarriesItsCountsThroughTheRecord) {
    REQUIRE_JFS_TOOLS();
    const std::string image = Copy("record.img");
    ASSERT_TRUE(WriteFile(image, 4, 100) && MarkBlock(image, 100) && NameInRoot(image, 4));
    Placed<JFSProcessor> first;
    ASSERT_EQ(FullCheck(first, image), "");
    resizer::PartitionInfo info;
    first.processor.GetPartitionInfo(&info);
    EXPECT_EQ(info.kind, 3u);
    EXPECT_EQ(info.inodeSize, 512u);
    EXPECT_EQ(info.inodeCount, 32u);
    EXPECT_EQ(info.freeInodeCount, 27u);
    EXPECT_EQ(info.kindValues[0], 1u);   // regular files
    EXPECT_EQ(info.kindValues[1], 1u);   // directories
    EXPECT_EQ(info.kindValues[2], 1u);   // link total
    EXPECT_EQ(info.freeBlocks, kSmallFree - 1);
    EXPECT_EQ(info.totalFileBytes, 4096u);
    Placed<JFSProcessor> second;
    ASSERT_TRUE(second.Open(image));
    ASSERT_EQ(Outcome([&] {
                  second.processor.ReadSuperblock();
                  second.processor.ReadControlStructures(0, &info);
              }),
              "");
    EXPECT_EQ(second.processor.controlRead, 0);
    resizer::PartitionInfo again;
    second.processor.GetPartitionInfo(&again);
    EXPECT_EQ(again.freeBlocks, info.freeBlocks);
    EXPECT_EQ(again.totalFileBytes, info.totalFileBytes);
    EXPECT_EQ(again.freeInodeCount, info.freeInodeCount);
    EXPECT_EQ(std::memcmp(again.kindValues, info.kindValues, sizeof info.kindValues), 0);
    EXPECT_EQ(std::memcmp(again.kindData, info.kindData, sizeof info.kindData), 0);
    Placed<JFSProcessor> quick;
    ASSERT_TRUE(quick.Open(image));
    ASSERT_EQ(Outcome([&] {
                  quick.processor.ReadSuperblock();
                  quick.processor.ReadControlStructures(1, nullptr);
              }),
              "");
    EXPECT_EQ(quick.processor.freeBlocks, kSmallFree - 1);
    EXPECT_EQ(quick.processor.backedInodes, 32u);   // the aggregate map's
}

// A new label lands in both superblocks (11 and 16 bytes) and the tools
// read it back; the aggregate stays clean.
TEST_F(JfsTest, WritesLabels) {
    REQUIRE_JFS_TOOLS();
    struct Case {
        const char* label;
        const char* shortName;   // the 11-byte field
    } cases[] = {{"sixteen-bytes-lb", "sixteen-byt"}, {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9x",
                                                         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string image = Copy("label.img");
        Placed<JFSProcessor> placed;
        ASSERT_TRUE(placed.Open(image, true));
        resizer::OperationParameters params;
        params.setVolumeLabel = 1;
        std::u16string wide;
        ASSERT_TRUE(Common::Utf8ToUtf16(wide, c.label, std::strlen(c.label)));
        std::memcpy(params.volumeLabel, wide.data(), wide.size() * 2);
        ASSERT_EQ(Outcome([&] {
                      placed.processor.ReadSuperblock();
                      placed.processor.SetVolumeLabel(&params);
                  }),
                  "");
        for (uint64_t super : {kSuper, kSecondSuper}) {
            std::vector<uint8_t> label = FileBytes(image, super + 152, 16), shortName = FileBytes(image, super + 101, 11);
            EXPECT_EQ(std::string(label.begin(), label.end()).c_str(), std::string(c.label));
            EXPECT_EQ(std::string(shortName.begin(), shortName.end()).c_str(), std::string(c.shortName));
        }
        // jfs_tune shows the short field, blkid the long one.
        EXPECT_EQ(Field(Capture(Tool("jfs_tune -l '" + image + "' 2>&1")), "Volume label:\\s+'([^']*)'"), c.shortName);
        EXPECT_EQ(Capture(Tool("blkid -p -o value -s LABEL '" + image + "'")), std::string(c.label) + "\n");
        EXPECT_EQ(Shell(Tool("fsck.jfs -n '" + image + "' >/dev/null 2>&1")), 0);
    }
}

// Layouts for whole images against mkfs.jfs's choices for the same sizes
// (journals up to 32 MiB: mkfs.jfs's own up to 128 MiB are not compared).
TEST_F(JfsTest, LaysOutAsMkfsDoes) {
    REQUIRE_JFS_TOOLS();
    for (const char* size : {"16M", "64M", "1G", "5G"}) {
        SCOPED_TRACE(size);
        const std::string image = Base() / "layout.img";
        Shell("rm -f '" + image + "' && truncate -s " + size + " '" + image + "'");
        ASSERT_EQ(Shell(Tool("mkfs.jfs -q '" + image + "' >/dev/null 2>&1")), 0);
        const std::string sb = Capture("printf 'superblock\\nx\\nq\\n' | " + Tool("jfs_debugfs '" + image + "' 2>/dev/null"));
        const std::string fsck = Capture(Tool("fsck.jfs -n -v '" + image + "' 2>&1"));
        Placed<JFSProcessor> placed;
        ASSERT_TRUE(placed.Open(image));
        JFSProcessor& p = placed.processor;
        ASSERT_EQ(Outcome([&] { p.CalculateParameters(nullptr, nullptr); }), "");
        EXPECT_EQ(uint64_t(p.blockCount) * 8, std::stoull(Field(sb, "s_size:\\s+0x([0-9a-f]+)"), nullptr, 16));
        EXPECT_EQ(std::to_string(p.agSize), std::to_string(std::stoul(Field(sb, "s_agsize:\\s+0x([0-9a-f]+)"), nullptr, 16)));
        EXPECT_EQ(std::to_string(p.journalLength), Field(sb, "s_logpxd.len:\\s+(\\d+)"));
        EXPECT_EQ(std::to_string(p.journalStart), Field(sb, "s_logpxd.address:\\s+(\\d+)"));
        EXPECT_EQ(std::to_string(p.fsckLength), Field(sb, "s_fsckpxd.len:\\s+(\\d+)"));
        EXPECT_EQ(std::to_string(p.fsckStart), Field(sb, "s_fsckpxd.address:\\s+(\\d+)"));
        EXPECT_EQ(std::to_string(p.freeBlocks), Field(fsck, "Free block count:\\s+(\\d+)"));
    }
}

// Layout rules without a tool to compare with: the 16 MiB numbers, the
// journal's 32 MiB limit, the smallest partition, minimizing down to
// 16 MiB, and the block grid of an overlapping move.
TEST_F(JfsTest, LaysOutByItsRules) {
    REQUIRE_JFS_TOOLS();
    const std::string empty = Base() / "empty.img";
    Shell("rm -f '" + empty + "' && truncate -s 40G '" + empty + "'");
    Fdisk::ImageDisk disk;
    ASSERT_TRUE(disk.Open(empty, true, 512).IsEmpty());
    struct Case {
        uint64_t sectors;
        uint32_t sectorsPerBlock;
        const char* outcome;
        uint32_t blocks, journal, fsck, fixed, free, agSize;
    } cases[] = {
        {32768, 0, "", 3788, 256, 52, 28, 3754, 8192},
        {32767, 0, "error 70008 Resize impossible", 0, 0, 0, 0, 0, 0},
        // 40 GiB: 10485760 blocks, 8192 of journal, (10477568 / 32768 + 51) of fsck area.
        {83886080, 0, "", 10477197, 8192, 371, 0, 0, 131072},
        {83886080, 1, "", 0, 65536, 0, 0, 0, 0},
        {32768, 3, "error 70007 Format impossible", 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sectors) + " sectors, " + std::to_string(c.sectorsPerBlock));
        JFSProcessor p;
        p.SetPlacement(&disk, 512, 0, c.sectors, nullptr, nullptr, nullptr, nullptr);
        resizer::OperationParameters params;
        params.blockSize = c.sectorsPerBlock;
        ASSERT_EQ(Outcome([&] { p.CalculateParameters(&params, nullptr); }), c.outcome);
        if (*c.outcome) continue;
        EXPECT_EQ(p.journalLength, c.journal);
        // Zero in the table: not compared.
        EXPECT_TRUE(!c.blocks || p.blockCount == c.blocks) << p.blockCount;
        EXPECT_TRUE(!c.fsck || p.fsckLength == c.fsck) << p.fsckLength;
        EXPECT_TRUE(!c.fixed || (p.fixedExtentBlock == c.fixed && p.firstDataBlock == c.fixed + 6))
            << p.fixedExtentBlock;
        EXPECT_TRUE(!c.free || p.freeBlocks == c.free) << p.freeBlocks;
        EXPECT_TRUE(!c.agSize || p.agSize == c.agSize) << p.agSize;
        EXPECT_EQ(uint64_t(p.fsckStart), uint64_t(p.blockCount));
        EXPECT_EQ(uint64_t(p.journalStart), uint64_t(p.blockCount) + p.fsckLength);
    }

    // A fresh 1 GiB aggregate minimized onto another disk takes 16 MiB.
    const std::string source = Base() / "source.img";
    Shell("rm -f '" + source + "' && truncate -s 1G '" + source + "'");
    ASSERT_EQ(Shell(Tool("mkfs.jfs -q -L src '" + source + "' >/dev/null 2>&1")), 0);
    Placed<JFSProcessor> from;
    ASSERT_TRUE(from.Open(source));
    ASSERT_EQ(Outcome([&] { from.processor.ReadSuperblock(); }), "");
    JFSProcessor target;
    target.SetPlacement(&disk, 512, 0, 2097152, nullptr, nullptr, nullptr, nullptr);
    resizer::OperationParameters minimize;
    minimize.minimizeSize = 1;
    ASSERT_EQ(Outcome([&] { target.CalculateParameters(&minimize, &from.processor); }), "");
    EXPECT_EQ(target.fsSectors, 32768u);
    EXPECT_EQ(target.blockCount, 3788u);
    EXPECT_EQ(from.processor.controlRead, 1);
    EXPECT_EQ(Utf8Of(target.volumeLabel), "src");
    EXPECT_EQ(std::memcmp(target.volumeId, from.processor.volumeId, 16), 0);
}

// An overlapping move on one disk keeps the source's block grid: a target
// one sector before it moves forward by 1, one after by 7; refused when the
// start must stay.
TEST_F(JfsTest, KeepsTheBlockGridOnOverlappingMoves) {
    REQUIRE_JFS_TOOLS();
    const std::string image = Base() / "moved.img";
    Shell("rm -f '" + image + "' && truncate -s 40M '" + image + "' && cp --sparse=always '" + Small() + "' '" +
          image + ".vol' && dd if='" + image + ".vol' of='" + image + "' bs=512 seek=64 conv=notrunc,sparse status=none");
    Fdisk::ImageDisk disk;
    ASSERT_TRUE(disk.Open(image, true, 512).IsEmpty());
    struct Case {
        uint64_t targetStart;
        uint8_t keepStart;
        const char* outcome;
        uint64_t start;
    } cases[] = {{63, 0, "", 64}, {65, 0, "", 72}, {63, 1, "error 70008 Resize impossible", 0}, {72, 1, "", 72}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.targetStart);
        JFSProcessor source, target;
        source.SetPlacement(&disk, 512, 64, 32768, nullptr, nullptr, nullptr, nullptr);
        ASSERT_EQ(Outcome([&] { source.ReadSuperblock(); }), "");
        target.SetPlacement(&disk, 512, c.targetStart, 40000, nullptr, nullptr, nullptr, nullptr);
        resizer::OperationParameters params;
        params.disableFitting = c.keepStart;
        ASSERT_EQ(Outcome([&] { target.CalculateParameters(&params, &source); }), c.outcome);
        if (*c.outcome) continue;
        EXPECT_EQ(target.startSector, c.start);
        EXPECT_EQ((target.startSector - 64) % 8, 0u);
        // The blocks both aggregates hold in the same place stay there.
        EXPECT_EQ(target.keepFirst * 8 + target.startSector, source.keepFirst * 8 + 64);
        EXPECT_EQ(target.keepEnd * 8 + target.startSector, source.keepEnd * 8 + 64);
        EXPECT_LT(target.keepFirst, target.keepEnd);
    }
}

// A resize finds the inodes it copies through the map's extent bitmap, until
// it has met as many used inodes as the map counts. A bitmap that ends
// first (a state the check never leaves behind, set by hand after it) stops
// the resize as damage before anything is written.
TEST_F(JfsTest, RefusesUsedInodesBeyondTheExtentBitmap) {
    REQUIRE_JFS_TOOLS();
    struct Case {
        const char* name;
        void (*cut)(JFSProcessor&);
    } cases[] = {
        {"extent bitmap ending before the first extent", [](JFSProcessor& p) { p.allocatedExtents.Resize(0); }},
        {"one used inode more than the extents hold", [](JFSProcessor& p) { --p.freeBackedInodes; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = Copy("cut-source.img"), target = Base() / "cut-target.img";
        Shell("rm -f '" + target + "' && truncate -s 16M '" + target + "'");
        const std::vector<uint8_t> before = FileBytes(source, 0, 16 << 20);
        Placed<JFSProcessor> from, to;
        ASSERT_TRUE(from.Open(source));
        ASSERT_TRUE(to.Open(target, true));
        EXPECT_EQ(Outcome([&] {
                      from.processor.ReadSuperblock();
                      from.processor.ReadControlStructures(0, nullptr);
                      c.cut(from.processor);
                      resizer::OperationParameters params;
                      to.processor.CalculateParameters(&params, &from.processor);
                      to.processor.Resize(&from.processor);
                  }),
                  "error 70017 I-node bitmap corrupted");
        EXPECT_TRUE(FileBytes(source, 0, 16 << 20) == before);
        EXPECT_TRUE(FileBytes(target, 0, 16 << 20) == std::vector<uint8_t>(16 << 20, 0));
    }
    Shell("rm -f '" + Base() / "cut-target.img" + "'");
}

// Formats judged by fsck.jfs -n, jfs_tune -l and blkid -p, and read back by
// the full check.
TEST_F(JfsTest, FormatsCleanAggregates) {
    REQUIRE_JFS_TOOLS();
    struct Case {
        const char* size;
        uint32_t sectorsPerBlock;   // 0: the processor's choice
    } cases[] = {{"16M", 0}, {"1G", 0}, {"100G", 0}, {"64M", 1}, {"64M", 2}};
    for (const Case& c : cases) {
        const std::string size = c.size;
        SCOPED_TRACE(size + " " + std::to_string(c.sectorsPerBlock));
        const std::string image = Base() / "format.img";
        Shell("rm -f '" + image + "' && truncate -s " + size + " '" + image + "'");
        {
            Placed<JFSProcessor> placed;
            ASSERT_TRUE(placed.Open(image, true));
            resizer::OperationParameters params;
            params.setVolumeLabel = 1;
            params.blockSize = c.sectorsPerBlock;
            const std::u16string label = u"formatted-label";
            std::copy(label.begin(), label.end(), params.volumeLabel);
            ASSERT_EQ(Outcome([&] {
                          placed.processor.CalculateParameters(&params, nullptr);
                          placed.processor.Format();
                      }),
                      "");
        }
        const std::string fsck = Capture(Tool("fsck.jfs -n -v '" + image + "' 2>&1; echo exit=$?"));
        EXPECT_NE(fsck.find("Filesystem is clean."), std::string::npos) << fsck;
        EXPECT_NE(fsck.find("exit=0"), std::string::npos);
        EXPECT_EQ(Field(Capture(Tool("jfs_tune -l '" + image + "' 2>&1")), "Volume label:\\s+'([^']*)'"), "formatted-l");
        EXPECT_EQ(Capture(Tool("blkid -p -o value -s LABEL '" + image + "'")), "formatted-label\n");
        Placed<JFSProcessor> placed;
        ASSERT_EQ(FullCheck(placed, image), "");
        EXPECT_EQ(std::to_string(placed.processor.freeBlocks), Field(fsck, "Free block count:\\s+(\\d+)"));
        EXPECT_EQ(placed.processor.directoriesCount, 1u);
        EXPECT_EQ(placed.processor.backedInodes, 32u);
        if (size != "16M") continue;
        // 16 MiB: one dmap of 3788 blocks with blocks 0-33 in use, one group.
        const std::vector<uint8_t> control = FileBytes(image, 65536, 4096), dmap = FileBytes(image, kDmap0, 4096);
        ASSERT_EQ(dmap.size(), 4096u);
        EXPECT_EQ(Le32At(image, kDmap0), kSmallBlocks);
        EXPECT_EQ(Le32At(image, kDmap0 + 4), kSmallFree);
        EXPECT_EQ(Le32At(image, kDmap0 + 2048), 0xFFFFFFFFu);
        EXPECT_EQ(Le32At(image, kDmap0 + 2052), 0xC0000000u);
        EXPECT_EQ(Le32At(image, 65536 + 20), 1u);
        EXPECT_EQ(Le32At(image, 65536 + 56), kSmallFree);
    }
}

// A partition whose first sector names JFS keeps its first 32 KiB; the
// written sectors still match the count computed beforehand.
TEST_F(JfsTest, FormatKeepsAJfsBootArea) {
    REQUIRE_JFS_TOOLS();
    const std::string image = Base() / "boot.img";
    Shell("rm -f '" + image + "' && truncate -s 16M '" + image + "'");
    ASSERT_TRUE(PatchFile(image, 36, {'J', 'F', 'S', ' ', ' ', ' ', ' ', ' '}));
    ASSERT_TRUE(PatchFile(image, 20000, {0x5A, 0xA5}));
    Placed<JFSProcessor> placed;
    ASSERT_TRUE(placed.Open(image, true));
    ASSERT_EQ(Outcome([&] {
                  placed.processor.CalculateParameters(nullptr, nullptr);
                  placed.processor.Format();
              }),
              "");
    EXPECT_EQ(FileBytes(image, 20000, 2), (std::vector<uint8_t>{0x5A, 0xA5}));
    EXPECT_EQ(placed.processor.writtenSectors, placed.processor.expectedSectors);
    EXPECT_EQ(Shell(Tool("fsck.jfs -n '" + image + "' >/dev/null 2>&1")), 0);
}

// Writes journal records forwards into one journal page: each record is
// its data followed by its 36-byte descriptor; the record's address is the
// byte after its descriptor.
struct LogPage {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(4096, 0);
    uint32_t offset = 8;

    void Put(uint32_t at, const std::vector<uint8_t>& b) { std::copy(b.begin(), b.end(), bytes.begin() + at); }
    void Record(uint32_t transaction, uint32_t backLink, uint16_t type, const std::vector<uint8_t>& data,
                const std::vector<uint8_t>& tail) {
        Put(offset, data);
        offset += uint32_t(data.size() + 3) / 4 * 4;
        std::vector<uint8_t> d(36, 0);
        auto put = [&](uint32_t at, const std::vector<uint8_t>& b) { std::copy(b.begin(), b.end(), d.begin() + at); };
        put(0, Le32(transaction));
        put(4, Le32(backLink));
        put(8, {uint8_t(type), uint8_t(type >> 8)});
        put(10, {uint8_t(data.size()), uint8_t(data.size() >> 8)});
        put(16, tail);
        Put(offset, d);
        offset += 36;
    }
    // A page image of lines [line, line + count) of 2^lineLog bytes.
    void Redo(uint32_t transaction, uint32_t block, uint16_t pageType, uint32_t fileset, uint16_t line,
              std::vector<uint8_t> data, uint8_t lineLog = 7, uint32_t inode = 0) {
        const uint16_t count = uint16_t(data.size() >> lineLog);
        data.insert(data.end(), {uint8_t(line), uint8_t(line >> 8), uint8_t(count), uint8_t(count >> 8)});
        std::vector<uint8_t> tail = Le32(fileset);
        for (uint8_t b : Le32(inode)) tail.push_back(b);
        for (uint8_t b : std::vector<uint8_t>{uint8_t(pageType), uint8_t(pageType >> 8), lineLog, 0})
            tail.push_back(b);
        for (uint8_t b : Pxd(1, block)) tail.push_back(b);
        Record(transaction, 0, 0x800, data, tail);
    }
    // Lines of a data page filled with `fill`.
    void RedoData(uint32_t transaction, uint32_t block, uint16_t line, uint16_t count, uint8_t fill) {
        Redo(transaction, block, 0x80, 16, line, std::vector<uint8_t>(size_t(count) * 128, fill));
    }
    void Commit(uint32_t transaction) { Record(transaction, 0, 0x8000, {}, {}); }
    void SyncPoint() { Record(0, 0, 0x4000, {}, Le32(0)); }
    void Finish(uint32_t number) {
        for (uint32_t at : {0u, 4088u}) {
            Put(at, Le32(number));
            Put(at + 6, {uint8_t(offset), uint8_t(offset >> 8)});
        }
    }
};

// mkfs.jfs numbers its journal pages as a ring whose newest is page 2
// (253); a page written after them carries the next number.
constexpr uint32_t kNextLogPage = 254;

// Marks the small image as left mounted with `page` as its journal's only
// written page; the journal's first byte.
uint64_t MakeDirty(const std::string& image, const LogPage& page) {
    const uint64_t journal = uint64_t(Le32At(image, kSuper + 72 + 4)) * 4096;
    PutLe32(image, kSuper + 40, 1);
    PutLe32(image, journal + 4096 + 28, 0);
    PatchFile(image, journal + 2 * 4096, page.bytes);
    return journal;
}

// Replays the journal of an image onto it; the outcome.
std::string FinalizeImage(const std::string& image) {
    Placed<JFSProcessor> placed;
    if (!placed.Open(image, true)) return "cannot open";
    return Outcome([&] { placed.processor.Finalize(nullptr); });
}

// The journal replayed onto the disk: only committed transactions count, a
// newer image of a line hides the older ones, the aggregate and the journal
// come out clean for fsck.jfs; a replayed journal is not replayed again.
TEST_F(JfsTest, ReplaysCommittedRecordsOntoTheDisk) {
    REQUIRE_JFS_TOOLS();
    const uint32_t block = 3000;
    LogPage log;
    log.SyncPoint();
    log.RedoData(1, block, 0, 1, 'O');
    log.Commit(1);
    log.RedoData(2, block, 0, 2, 'N');
    log.Commit(2);
    log.RedoData(3, block, 2, 1, 'U');   // never committed
    log.Finish(kNextLogPage);
    const std::string image = Copy("replay.img");
    const uint64_t journal = MakeDirty(image, log);
    // The check replays in memory and writes nothing.
    const std::vector<uint8_t> dirty = FileBytes(image, 0, 16 << 20);
    {
        Placed<JFSProcessor> inMemory;
        EXPECT_EQ(FullCheck(inMemory, image), "");
        EXPECT_EQ(inMemory.processor.freeBlocks, kSmallFree);
    }
    EXPECT_TRUE(FileBytes(image, 0, 16 << 20) == dirty);
    ASSERT_EQ(FinalizeImage(image), "");
    const std::vector<uint8_t> lines = FileBytes(image, uint64_t(block) * 4096, 384);
    EXPECT_EQ(std::string(lines.begin(), lines.begin() + 256), std::string(256, 'N'));
    EXPECT_EQ(std::vector<uint8_t>(lines.begin() + 256, lines.end()), std::vector<uint8_t>(128, 0));
    EXPECT_EQ(Le32At(image, kSuper + 40), 0u);
    EXPECT_EQ(Le32At(image, kSecondSuper + 40), 0u);
    EXPECT_EQ(Le32At(image, journal + 4096 + 28), 1u);
    const std::string fsck = Capture(Tool("fsck.jfs -n '" + image + "' 2>&1"));
    EXPECT_NE(fsck.find("Filesystem is clean"), std::string::npos) << fsck;
    Placed<JFSProcessor> checked;
    EXPECT_EQ(FullCheck(checked, image), "");
    EXPECT_EQ(checked.processor.freeBlocks, kSmallFree);
    // Nothing is left to replay: a second pass changes nothing.
    const std::vector<uint8_t> before = FileBytes(image, 0, 16 << 20);
    ASSERT_EQ(FinalizeImage(image), "");
    EXPECT_TRUE(FileBytes(image, 0, 16 << 20) == before);
}

// Journals the replay refuses, before anything is written.
TEST_F(JfsTest, RefusesBrokenJournals) {
    REQUIRE_JFS_TOOLS();
    struct Case {
        const char* name;
        void (*make)(LogPage&);
        const char* error;
    } cases[] = {
        {"map update freeing two extents as one",
         [](LogPage& log) {
             log.SyncPoint();
             std::vector<uint8_t> tail(20, 0);
             tail[8] = 0x01;   // free one extent
             tail[10] = 2;     // ...named as two
             const std::vector<uint8_t> pxd = Pxd(1, 3000);
             std::copy(pxd.begin(), pxd.end(), tail.begin() + 12);
             log.Record(1, 0, 0x8, {}, tail);
             log.Commit(1);
         },
         "Internal error: Log replay: incorrect nxd"},
        {"unknown record type",
         [](LogPage& log) {
             log.SyncPoint();
             log.Record(1, 0, 0x1234, {}, {});
         },
         "Internal error: Log replay: invalid log record"},
        {"redo segment beyond its page",
         [](LogPage& log) {
             log.SyncPoint();
             log.RedoData(1, 3000, 31, 2, 'X');
             log.Commit(1);
         },
         "Internal error: Log replay: invalid log record"},
        {"directory page whose two entries share a continuation slot",
         [](LogPage& log) {
             log.SyncPoint();
             // Slot 0 the header (a leaf of 128 slots, two entries, the
             // sorted table in slots 1 to 4), slots 5 and 6 the entries,
             // both continued in slot 7.
             std::vector<uint8_t> page(8 * 32, 0);
             page[16] = 0x02;
             page[17] = 2;
             page[20] = 128;
             page[21] = 1;
             page[32] = 5;
             page[33] = 6;
             page[160 + 4] = 7;
             page[192 + 4] = 7;
             page[224] = 0xFF;
             log.Redo(1, 3000, 0x104, 16, 0, page, 5);
             log.Commit(1);
         },
         "Internal error: invalid dir entry"},
        {"no record before the end",
         [](LogPage& log) { log.offset = 4; },
         "Journal contains unfinished transactions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogPage log;
        c.make(log);
        log.Finish(kNextLogPage);
        const std::string image = Copy("broken.img");
        MakeDirty(image, log);
        const std::vector<uint8_t> before = FileBytes(image, 0, 16 << 20);
        const std::string outcome = FinalizeImage(image);
        EXPECT_NE(outcome.find(c.error), std::string::npos) << outcome;
        EXPECT_TRUE(FileBytes(image, 0, 16 << 20) == before);
    }
}

// The replay finds the inode map through its tree before anything else is
// read: a tree that loops is refused as damaged, in memory and onto the
// disk alike, and nothing is written.
TEST_F(JfsTest, RefusesAnInodeMapTreeThatLoopsBeforeTheReplay) {
    REQUIRE_JFS_TOOLS();
    LogPage log;
    log.SyncPoint();
    log.RedoData(1, 3000, 0, 1, 'R');
    log.Commit(1);
    log.Finish(kNextLogPage);
    const std::string image = Copy("looping-map.img");
    MakeDirty(image, log);
    ASSERT_TRUE(LoopInodeMapTree(image, kMapInode));
    const std::vector<uint8_t> before = FileBytes(image, 0, 16 << 20);
    {
        Placed<JFSProcessor> inMemory;
        EXPECT_EQ(FullCheck(inMemory, image), "error 70012 I-node corrupted");
    }
    EXPECT_EQ(FinalizeImage(image), "error 70012 I-node corrupted");
    EXPECT_TRUE(FileBytes(image, 0, 16 << 20) == before);
}

// A journal marked replayed, or a superblock marked unmounted, is left alone.
TEST_F(JfsTest, ReplaysOnlyUnfinishedJournals) {
    REQUIRE_JFS_TOOLS();
    for (int clean = 0; clean < 2; ++clean) {
        LogPage log;
        log.SyncPoint();
        log.RedoData(1, 3000, 0, 1, 'X');
        log.Commit(1);
        log.Finish(kNextLogPage);
        const std::string image = Copy("idle.img");
        const uint64_t journal = MakeDirty(image, log);
        if (clean) PutLe32(image, kSuper + 40, 0);
        else PutLe32(image, journal + 4096 + 28, 1);
        const std::vector<uint8_t> before = FileBytes(image, 0, 16 << 20);
        EXPECT_EQ(FinalizeImage(image), "");
        // Left mounted with nothing to replay, the check cannot vouch for it.
        Placed<JFSProcessor> checked;
        const std::string outcome = FullCheck(checked, image);
        if (clean) EXPECT_EQ(outcome, "");
        else EXPECT_NE(outcome.find("Journal contains unfinished transactions"), std::string::npos) << outcome;
        EXPECT_TRUE(FileBytes(image, 0, 16 << 20) == before);
    }
}

// A journal that wrapped: its records run from the last journal page over
// into page 2, the newest by its page number; the redo record split across
// the two pages is read whole.
TEST_F(JfsTest, ReplaysAJournalThatWrapped) {
    REQUIRE_JFS_TOOLS();
    const std::string image = Copy("wrapped.img");
    const uint64_t journal = uint64_t(Le32At(image, kSuper + 72 + 4)) * 4096;
    const uint32_t pages = Le32At(image, journal + 4096 + 12);
    // The stream of record bytes over the two pages, skipping the trailer
    // of the first and the header of the second.
    LogPage last, first;
    std::vector<uint8_t> stream;
    LogPage scratch;   // the records as one run, longer than a page
    auto take = [&](const LogPage& from, uint32_t begin) {
        stream.insert(stream.end(), from.bytes.begin() + begin, from.bytes.begin() + from.offset);
    };
    scratch.offset = 8;
    scratch.bytes.resize(3 * 4096);
    scratch.SyncPoint();
    std::vector<uint8_t> data(size_t(30) * 128, 'W');
    data.insert(data.end(), {0, 0, 30, 0});
    std::vector<uint8_t> tail = Le32(16);
    for (uint8_t b : Le32(0)) tail.push_back(b);
    for (uint8_t b : std::vector<uint8_t>{0x80, 0, 7, 0}) tail.push_back(b);
    for (uint8_t b : Pxd(1, 3000)) tail.push_back(b);
    scratch.Record(1, 0, 0x800, data, tail);
    scratch.Commit(1);
    take(scratch, 8);
    // The stream starts 1000 bytes into the last page.
    const uint32_t start = 1000;
    const size_t inLast = 4088 - start;
    ASSERT_GT(stream.size(), inLast);
    std::copy(stream.begin(), stream.begin() + inLast, last.bytes.begin() + start);
    std::copy(stream.begin() + inLast, stream.end(), first.bytes.begin() + 8);
    last.offset = 4088;
    first.offset = uint32_t(8 + stream.size() - inLast);
    last.Finish(kNextLogPage);
    first.Finish(kNextLogPage + 1);
    PutLe32(image, kSuper + 40, 1);
    PutLe32(image, journal + 4096 + 28, 0);
    PatchFile(image, journal + uint64_t(pages - 1) * 4096, last.bytes);
    PatchFile(image, journal + 2 * 4096, first.bytes);
    ASSERT_EQ(FinalizeImage(image), "");
    const std::vector<uint8_t> lines = FileBytes(image, 3000 * 4096, 30 * 128);
    EXPECT_EQ(std::string(lines.begin(), lines.end()), std::string(30 * 128, 'W'));
    const std::string fsck = Capture(Tool("fsck.jfs -n '" + image + "' 2>&1"));
    EXPECT_NE(fsck.find("Filesystem is clean"), std::string::npos) << fsck;
}

// Inode pages: a newer record's image of an inode's first part hides an
// older record's image of that part, not of the other inodes of the page.
TEST_F(JfsTest, ReplaysTheNewestImageOfEachInode) {
    REQUIRE_JFS_TOOLS();
    const uint32_t block = 3000;
    // The first 128 bytes of an inode whose first 16 bytes are `fill` (no
    // links, so it claims no extent).
    auto part = [](uint8_t fill) {
        std::vector<uint8_t> b(128, 0);
        std::fill(b.begin(), b.begin() + 16, fill);
        return b;
    };
    LogPage log;
    log.SyncPoint();
    std::vector<uint8_t> older = part('O');
    const std::vector<uint8_t> four = part('O');
    older.insert(older.end(), 3 * 128, 0);   // inode 3's other parts
    older.insert(older.end(), four.begin(), four.end());
    log.Redo(1, block, 1, 1, 12, older);      // inode 3 (lines 12-15) and inode 4's first part
    log.Commit(1);
    log.Redo(2, block, 1, 1, 12, part('N'));   // inode 3's first part again
    log.Commit(2);
    log.Finish(kNextLogPage);
    const std::string image = Copy("inodes.img");
    MakeDirty(image, log);
    ASSERT_EQ(FinalizeImage(image), "");
    EXPECT_EQ(FileBytes(image, uint64_t(block) * 4096 + 3 * 512, 16), std::vector<uint8_t>(16, 'N'));
    EXPECT_EQ(FileBytes(image, uint64_t(block) * 4096 + 4 * 512, 16), std::vector<uint8_t>(16, 'O'));
    const std::string fsck = Capture(Tool("fsck.jfs -n '" + image + "' 2>&1"));
    EXPECT_NE(fsck.find("Filesystem is clean"), std::string::npos) << fsck;
}

// The kernel logs a page of the fileset's inodes as a page of the fileset's
// inode map (fileset 1, the aggregate; inode 16): the inode a replayed
// image brings to life is in use in the inode map after the replay, in both
// of its maps, with its extent; an image of an inode without links frees it.
TEST_F(JfsTest, ReplayedInodesEnterTheInodeMap) {
    REQUIRE_JFS_TOOLS();
    // The first 128 bytes of fixed-extent inode `number` (lines 4n .. 4n + 3
    // of block 28), as the record's image carries them.
    auto base = [](uint32_t number, uint32_t links) {
        std::vector<uint8_t> b(128, 0);
        auto put = [&](uint32_t at, const std::vector<uint8_t>& v) { std::copy(v.begin(), v.end(), b.begin() + at); };
        put(4, Le32(16));                  // fileset
        put(8, Le32(number));
        put(16, Pxd(4, 28));               // the inode's own extent
        put(40, Le32(links));
        put(52, Le32(0x81A4));             // a regular file
        return b;
    };
    struct Case {
        uint32_t number, links;
        bool inUse;
    } cases[] = {{5, 1, true}, {6, 0, false}};
    LogPage log;
    log.SyncPoint();
    uint32_t transaction = 1;
    for (const Case& c : cases) {
        log.Redo(transaction, 28, 1, 1, uint16_t(4 * c.number), base(c.number, c.links), 7, 16);
        log.Commit(transaction++);
    }
    log.Finish(kNextLogPage);
    const std::string image = Copy("inode-map.img");
    // Inode 6 starts in use, to be freed by the replay.
    ASSERT_TRUE(SetMapBit(image, kIag0 + 2048, 6) && SetMapBit(image, kIag0 + 2560, 6));
    MakeDirty(image, log);
    ASSERT_EQ(FinalizeImage(image), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        const uint32_t bit = 0x80000000u >> c.number;
        EXPECT_EQ((Le32At(image, kIag0 + 2560) & bit) != 0, c.inUse);   // persistent map
        EXPECT_EQ((Le32At(image, kIag0 + 2048) & bit) != 0, c.inUse);   // working map, rebuilt from it
    }
    EXPECT_EQ(FileBytes(image, kIag0 + 3072, 8), Pxd(4, 28));
}

// A new directory page's free slots are rebuilt around its sorted-entry
// table, which a page of 128 slots keeps in four slots whatever its entry
// count: the kernel's page (entries from slot 5, the table in slots 1 to 4)
// after the replay lists the other 121 slots as free and never a slot of
// the table.
TEST_F(JfsTest, ReplayRebuildsADirectoryPagesFreeSlots) {
    REQUIRE_JFS_TOOLS();
    std::vector<uint8_t> page(7 * 32, 0);
    page[16] = 0x02;   // a leaf
    page[17] = 2;      // two entries
    page[20] = 128;    // slots
    page[21] = 1;      // the sorted table's first slot
    page[32] = 5;
    page[33] = 6;
    for (uint32_t slot : {5u, 6u}) {
        page[32 * slot + 0] = uint8_t(100 + slot);   // inode
        page[32 * slot + 4] = 0xFF;                  // no continuation
        page[32 * slot + 5] = 1;                     // name length
        page[32 * slot + 6] = uint8_t('a' + slot);
    }
    LogPage log;
    log.SyncPoint();
    log.Redo(1, 3000, 0x104, 16, 0, page, 5, 2);
    log.Commit(1);
    log.Finish(kNextLogPage);
    const std::string image = Copy("dtree-page.img");
    MakeDirty(image, log);
    ASSERT_EQ(FinalizeImage(image), "");
    const std::vector<uint8_t> replayed = FileBytes(image, 3000 * 4096, 4096);
    EXPECT_EQ(replayed[18], 121);   // free slots
    std::vector<uint32_t> chain;
    for (int8_t at = int8_t(replayed[19]); at != -1 && chain.size() <= 128; at = int8_t(replayed[32 * uint8_t(at)]))
        chain.push_back(uint8_t(at));
    std::vector<uint32_t> expected;
    for (uint32_t slot = 7; slot < 128; ++slot) expected.push_back(slot);
    EXPECT_EQ(chain, expected);
}

// The block map's control page after a replay: the group of the highest
// used block and the preferred group are fields of their own. A full
// group 5 on a 1 GiB aggregate (32 groups of 8192 blocks) is the last
// active one and below the average free count, while group 0, the
// preferred, is above it: the replay keeps both.
TEST_F(JfsTest, ReplayKeepsTheLastActiveAndThePreferredGroup) {
    REQUIRE_JFS_TOOLS();
    const std::string image = Base() / "groups-replay.img";
    ASSERT_EQ(Shell("rm -f '" + image + "' && truncate -s 1G '" + image + "' && " +
                    Tool("mkfs.jfs -q '" + image + "' >/dev/null 2>&1")),
              0);
    const uint64_t control = 65536, dmap5 = 65536 + (4 + 5) * 4096;
    ASSERT_EQ(Le32At(image, control + 20), 32u);   // groups
    ASSERT_TRUE(PutLe32(image, dmap5 + 4, 0));
    ASSERT_TRUE(PatchFile(image, dmap5 + 2048, std::vector<uint8_t>(2048, 0xFF)));
    const uint64_t journal = uint64_t(Le32At(image, kSuper + 72 + 4)) * 4096;
    LogPage log;
    log.SyncPoint();
    log.Finish(Le32At(image, journal + 4096 + 12) - 2);
    MakeDirty(image, log);
    ASSERT_EQ(FinalizeImage(image), "");
    EXPECT_EQ(Le32At(image, control + 28), 5u);   // last active group
    EXPECT_EQ(Le32At(image, control + 32), 0u);   // preferred group
    EXPECT_EQ(Le32At(image, kSuper + 40), 0u);
    Shell("rm -f '" + image + "'");
}

// The bytes of a file as jfs_debugfs maps them: the entries of its extent
// tree's root, read from the image (empty when the tool shows none).
std::string FileThroughDebugfs(const std::string& image, uint32_t inode) {
    const std::string shown =
        Capture("printf 'xtree " + std::to_string(inode) + "\\n\\n\\n\\n\\n\\nx\\nq\\n' | " +
                Tool("jfs_debugfs '" + image + "' 2>/dev/null"));
    const uint64_t bytes = std::stoull("0" + Field(shown, "Aggregate Block Size:\\s+(\\d+)"));
    const std::regex length("xad\\.len\\s+0x([0-9a-f]+)"), place("xad\\.off\\s+(\\d+)\\s+xad\\.addr\\s+(\\d+)");
    std::string file;
    auto l = std::sregex_iterator(shown.begin(), shown.end(), length);
    auto p = std::sregex_iterator(shown.begin(), shown.end(), place);
    for (; l != std::sregex_iterator() && p != std::sregex_iterator(); ++l, ++p) {
        const uint64_t blocks = std::stoull((*l)[1], nullptr, 16), offset = std::stoull((*p)[1]);
        const std::vector<uint8_t> data = FileBytes(image, std::stoull((*p)[2]) * bytes, size_t(blocks * bytes));
        if (file.size() < (offset + blocks) * bytes) file.resize(size_t((offset + blocks) * bytes), '\0');
        std::copy(data.begin(), data.end(), file.begin() + offset * bytes);
    }
    return file;
}

// Aggregates of 512-, 1024- and 2048-byte blocks, which neither mkfs.jfs
// nor the kernel makes (both know 4096-byte blocks alone; grub-fstest
// reads none of them either): formatted here, given a file of two extents
// by hand, then grown and shrunk in place and copied to another image.
// fsck.jfs -n finds every result clean, and the file's tree, as jfs_debugfs
// shows it, maps the same bytes.
TEST_F(JfsCraftedTest, ResizesSmallBlockAggregates) {
    REQUIRE_JFS_TOOLS();
    REQUIRE_TOOLS("jfs_debugfs");
    const std::string image = Base() / "small-blocks.img", pristine = Base() / "small-blocks-0.img",
                      other = Base() / "small-blocks-copy.img", result = Base() / "small-blocks-result.img";
    for (uint32_t spb : {1u, 2u, 4u, 8u}) {
        SCOPED_TRACE(std::to_string(spb * 512) + "-byte blocks");
        const uint64_t bytes = uint64_t(spb) * 512;
        Shell("rm -f '" + image + "' && truncate -s 48M '" + image + "'");
        uint32_t fixed = 0, firstData = 0;
        {
            Placed<JFSProcessor> placed;
            ASSERT_TRUE(placed.Open(image, true, 0, 65536));
            resizer::OperationParameters params;
            params.blockSize = spb;
            ASSERT_EQ(Outcome([&] {
                          placed.processor.CalculateParameters(&params, nullptr);
                          placed.processor.Format();
                      }),
                      "");
            fixed = placed.processor.fixedExtentBlock;
            firstData = placed.processor.firstDataBlock;
        }
        // File "a", inode 4: one page at b, then one block at b + 3 pages
        // (fsck.jfs wants every extent but the last in whole pages).
        const uint32_t pageBlocks = 8 / spb, b = firstData + 100, last = b + 3 * pageBlocks;
        const uint64_t rootDir = fixed * bytes + 2 * 512, iag = (firstData - pageBlocks) * bytes;
        std::vector<uint8_t> inode = BareInode(image, 4, rootDir);
        auto put = [&](size_t at, const std::vector<uint8_t>& v) { std::copy(v.begin(), v.end(), inode.begin() + at); };
        put(12, Le32(1));
        put(24, Le64((pageBlocks + 1) * bytes));
        put(32, Le64(pageBlocks + 1));
        put(40, Le32(1));
        put(52, Le32(0x81A4));
        inode[224 + 16] = 0x83;   // an indexed root leaf
        put(224 + 18, {4, 0, 18, 0});
        put(224 + 32 + 8, Pxd(pageBlocks, b));
        put(224 + 48 + 4, Le32(pageBlocks));   // the second entry's file offset
        put(224 + 48 + 8, Pxd(1, last));
        std::string content(size_t((pageBlocks + 1) * bytes), 'A');
        std::fill(content.end() - std::ptrdiff_t(bytes), content.end(), 'B');
        bool crafted = PatchFile(image, fixed * bytes + 4 * 512, inode) && MarkInode(image, 4, iag) &&
                       NameInRoot(image, 4, rootDir) && MarkBlock(image, last) &&
                       PatchFile(image, b * bytes, std::vector<uint8_t>(content.begin(), content.end() - bytes)) &&
                       PatchFile(image, last * bytes, std::vector<uint8_t>(content.end() - bytes, content.end()));
        for (uint32_t k = 0; k < pageBlocks; ++k) crafted = crafted && MarkBlock(image, b + k);
        ASSERT_TRUE(crafted);
        Shell("cp --sparse=always '" + image + "' '" + pristine + "'");
        struct Case {
            const char* name;
            bool sameImage;
            uint64_t sectors;
        } cases[] = {{"grow in place", true, 90000}, {"shrink in place", true, 40000}, {"copy", false, 50000}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Shell("cp --sparse=always '" + pristine + "' '" + image + "' && rm -f '" + other + "' && truncate -s 48M '" +
                  other + "'");
            Fdisk::ImageDisk disk, otherDisk;
            ASSERT_TRUE(disk.Open(image, false, 512).IsEmpty());
            ASSERT_TRUE(otherDisk.Open(other, false, 512).IsEmpty());
            uint64_t written = 0;
            ASSERT_EQ(MoveVolume<JFSProcessor>(disk, 0, c.sameImage ? disk : otherDisk, 0, 65536, c.sectors, &written), "");
            ASSERT_TRUE(ExtractRegion(c.sameImage ? image : other, 0, written, result));
            const std::string fsck = Capture(Tool("fsck.jfs -n -v '" + result + "' 2>&1"));
            EXPECT_NE(fsck.find("Filesystem is clean."), std::string::npos) << fsck;
            EXPECT_EQ(Field(fsck, "Block size in bytes:\\s+(\\d+)"), std::to_string(bytes));
            EXPECT_EQ(Field(fsck, "File count:\\s+(\\d+)"), "1");
            EXPECT_TRUE(FileThroughDebugfs(result, 4) == content);
            Placed<JFSProcessor> checked;
            ASSERT_EQ(FullCheck(checked, result), "");
            EXPECT_EQ(checked.processor.filesCount, 1u);
            EXPECT_EQ(checked.processor.totalFileBytes, content.size());
        }
    }
    Shell("rm -f '" + image + "' '" + pristine + "' '" + other + "' '" + result + "'");
}
}  // namespace
