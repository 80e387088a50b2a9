// The HFS+ driver over the volume made on macOS (rebuilt in memory): mount
// checks and the read-only rule, catalog lookups and changes, the name
// orders of HFS+ and HFSX, growth of the catalog, a full disk and write
// failures during the write-back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "fsdriver/hfsplus/hfs_driver.h"
#include "fsdriver/hfsplus/hfs_objects.h"
#include "fsdriver/hfsplus/hfs_trees.h"
#include "fsdriver/hfsplus/hfsplus_zlib_volume.h"
#include "fsdriver/test_support.h"

using namespace FsDriver;
using namespace FsDriver::hfsplus;
using FsDriverTest::CountingDisk;

namespace {

// Mounted takes the current value and steps it, so several mounts within one run of this program
// pass different numbers to OpenHfsPlusVolume.
uint32_t nextKey = 0x4800;
// The tests multiply block numbers by this constant instead of reading the block size field at
// header offset 40, so it must match the fixture. One catalog node also fills one such block,
// which several tests rely on when they turn node numbers into byte offsets.
constexpr uint32_t kBlock = 4096;
// Serves in both directions: the primary volume header starts this many bytes from the start of
// the volume, and the alternate header starts this many bytes before its end.
constexpr size_t kHeader = 1024;

// Turns a raised Common::Error into its code, and a normal return into 0, so one EXPECT_EQ can
// check success or a particular refusal. Exceptions of other types pass through and fail the test
// in gtest.
uint32_t RaisedCode(const std::function<void()>& action) {
    try {
        action();
    } catch (const Common::Error& error) {
        return error.GetCode();
    }
    return 0;
}

// The fixture is stored as runs of bytes, each copied to its own offset. The copy goes through
// Bytes() and not through Io, so the disk's write count still stands at zero when a test mounts
// it.
std::unique_ptr<CountingDisk> MakeVolume() {
    auto disk = std::make_unique<CountingDisk>(HfsFixture::kVolumeBytes / 512);
    for (const HfsFixture::Run& run : HfsFixture::kRuns)
        std::memcpy(disk->Bytes().data() + run.offset, run.bytes, run.length);
    return disk;
}

// Big-endian, as HFS+ stores its numbers: 0x4858 is written as 48 and then 58. There is no bounds
// check, so `at + 1` must lie inside the vector.
void PutBe16(std::vector<uint8_t>& bytes, size_t at, uint16_t v) { bytes[at] = uint8_t(v >> 8), bytes[at + 1] = uint8_t(v); }
void PutBe32(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(v >> (24 - 8 * i));
}
// The bytes are widened to uint32_t before the shift. A plain uint8_t would be promoted to int,
// and a top byte of 0x80 or more shifted by 24 would not fit a signed value.
uint32_t GetBe32(const std::vector<uint8_t>& bytes, size_t at) {
    return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
}
// Both header copies, as the fork and attribute checks read each.
void PatchHeaders32(std::vector<uint8_t>& bytes, size_t field, uint32_t v) {
    PutBe32(bytes, kHeader + field, v);
    PutBe32(bytes, bytes.size() - kHeader + field, v);
}
// The same for 16-bit fields, here the signature at offset 0 and the version at offset 2. Patching
// a single copy would leave the two headers in disagreement and test something else.
void PatchHeaders16(std::vector<uint8_t>& bytes, size_t field, uint16_t v) {
    PutBe16(bytes, kHeader + field, v);
    PutBe16(bytes, bytes.size() - kHeader + field, v);
}

// Offset 272 of the volume header is the catalog's fork data, and 16 bytes into that is the start
// block of its first extent. With the catalog at block 242 the result is 242 * 4096 = 991232.
// Adding node offsets to it holds for nodes inside that first extent.
size_t CatalogStart(const std::vector<uint8_t>& bytes) { return size_t(GetBe32(bytes, kHeader + 272 + 16)) * kBlock; }

// Opens the whole disk as one volume and holds a reference to the driver until the end of the
// scope. A refused mount leaves `driver` null, so a test must check it before using anything else
// here. The disk is passed by reference and has to outlive this object, so tests declare the disk
// first.
struct Mounted {
    explicit Mounted(Fdisk::SimpleDisk& disk, const uint8_t* bitmap = nullptr, uint32_t length = 0)
        : driver(static_cast<HFSPlusDriver*>(
              OpenHfsPlusVolume(&disk, 0, disk.GetLastSector() + 1, nextKey++, nullptr, bitmap, length))),
          held(driver) {}
    HFSPlusDriver* driver;
    // Declared after `driver` because members are initialised in order of declaration, and this
    // one is built from that pointer. Assigning an empty reference drops the driver early, after
    // which `driver` must not be used.
    ReferencePtr<FileSystemDriver> held;
    // Follows `driver` without a check, so it must not be called after a refused mount.
    CatalogFile& Catalog() { return driver->GetMetadata().GetCatalogFile(); }
};

HFSPlusString Name(const std::u16string& text) { return HFSPlusString(text); }

// Covers the catalog and the extents overflow file. The attributes file is left out, so a test
// that changes it calls CheckStructure on it itself. The reason found is printed with a failure,
// and the test goes on.
void ExpectSound(Mounted& m) {
    std::string why;
    EXPECT_TRUE(m.Catalog().CheckStructure(&why)) << why;
    EXPECT_TRUE(m.driver->GetMetadata().GetExtentsOverflowFile().CheckStructure(&why)) << why;
}

// The mount lives in an inner scope so that the write count is read after both the dismount and
// the driver's release. A write by either of them would show up in it.
TEST(HfsVolume, MountsAndReadsTheCatalogWithoutWriting) {
    auto disk = MakeVolume();
    {
        Mounted m(*disk);
        ASSERT_NE(m.driver, nullptr);
        EXPECT_EQ(m.driver->GetLabel(), u"hfsplus_test");
        EXPECT_FALSE(m.driver->IsReadOnly());
        EXPECT_EQ(*m.driver->GetCleanFlags(), kCleanAll);
        uint64_t total = 0, free = 0, available = 0;
        m.driver->GetSpace(total, free, available);
        // 468 blocks of 4096 bytes are 1916928 bytes, of which 400 blocks or 1638400 bytes are
        // free.
        EXPECT_EQ(total, 468u * kBlock);
        EXPECT_EQ(free, 400u * kBlock);
        // The item is stored in lower case, as the HFSX test shows by not finding this spelling.
        // Here the upper-case name finds it because the catalog compares folded names.
        const std::vector<uint8_t> file = m.Catalog().GetRecordByName(Name(u"PASSWORDS.TXT"), kRootFolderId);
        FileRecord record;
        // The bytes are copied into a FileRecord instead of being read through a cast pointer,
        // since the vector gives no promise about the type or alignment of what it holds.
        std::memcpy(&record, file.data(), sizeof(record));
        EXPECT_EQ(uint32_t(record.fileID), 23u);
        EXPECT_EQ(uint64_t(record.dataFork.logicalSize), 116u);
        EXPECT_EQ(m.Catalog().GetParentId(19), 18u);
        EXPECT_EQ(m.Catalog().GetPrivateDataFolderId(), 16u);
        EXPECT_EQ(RaisedCode([&] { (void)m.Catalog().GetRecordByName(Name(u"missing"), kRootFolderId); }), 0x40011u);
        EXPECT_EQ(m.driver->CompareNames(u"a", u"B"), 1);
        m.driver->Dismount();
    }
    // An unchanged writable mount leaves the volume as it was.
    EXPECT_EQ(disk->writes, 0u);
}

// One damaged or altered volume and what the mount must make of it. The patch works on the raw
// bytes before the mount, so the driver meets the change as if it had been on the disk from the
// start.
struct HeaderCase {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> patch;
    enum { kRefused, kReadOnly, kWritable } outcome;
};

TEST(HfsVolume, HeaderChecksAndTheReadOnlyRule) {
    // Offsets are those of the volume header: 4 attributes, 12 journal info block, 40 block size,
    // 44 total blocks, and fork data at 192 (extents overflow), 272 (catalog) and 352
    // (attributes). In the attributes 0x80 is the hardware lock, 0x100 cleanly unmounted, 0x800
    // inconsistent, 0x2000 journaled and 0x8000 the software lock. Block numbers end at 467, so a
    // journal info block of 468 is one too many. The node size lies behind the 14-byte node
    // descriptor, 18 bytes into the header record.
    const HeaderCase cases[] = {
        {"H+ with version 5", [](auto& b) { PatchHeaders16(b, 2, 5); }, HeaderCase::kRefused},
        {"HX with version 4", [](auto& b) { PatchHeaders16(b, 0, 0x4858); }, HeaderCase::kRefused},
        {"HX with version 5", [](auto& b) { PatchHeaders16(b, 0, 0x4858), PatchHeaders16(b, 2, 5); }, HeaderCase::kWritable},
        {"block size 3072", [](auto& b) { PatchHeaders32(b, 40, 3072); }, HeaderCase::kRefused},
        {"block size 256", [](auto& b) { PatchHeaders32(b, 40, 256); }, HeaderCase::kRefused},
        {"total blocks beyond the volume", [](auto& b) { PatchHeaders32(b, 44, 469); }, HeaderCase::kRefused},
        {"empty catalog fork", [](auto& b) { PatchHeaders32(b, 272, 0), PatchHeaders32(b, 276, 0); }, HeaderCase::kRefused},
        {"catalog extents short of totalBlocks", [](auto& b) { PatchHeaders32(b, 272 + 12, 21); }, HeaderCase::kRefused},
        {"extent starting at block 0", [](auto& b) { PatchHeaders32(b, 192 + 16, 0); }, HeaderCase::kRefused},
        {"no attributes file", [](auto& b) { PatchHeaders32(b, 352, 0), PatchHeaders32(b, 356, 0); }, HeaderCase::kWritable},
        {"hardware lock", [](auto& b) { PatchHeaders32(b, 4, 0x80000180); }, HeaderCase::kReadOnly},
        {"software lock", [](auto& b) { PatchHeaders32(b, 4, 0x80008100); }, HeaderCase::kReadOnly},
        {"mounted elsewhere", [](auto& b) { PatchHeaders32(b, 4, 0x80000800); }, HeaderCase::kReadOnly},
        {"unmounted bit clear alone", [](auto& b) { PatchHeaders32(b, 4, 0x80000000); }, HeaderCase::kWritable},
        {"journal info block beyond the volume",
         [](auto& b) { PatchHeaders32(b, 4, 0x80002100), PatchHeaders32(b, 12, 468); }, HeaderCase::kRefused},
        {"catalog node size 3072", [](auto& b) { PutBe16(b, CatalogStart(b) + 14 + 18, 3072); }, HeaderCase::kRefused},
    };
    for (const HeaderCase& k : cases) {
        auto disk = MakeVolume();
        k.patch(disk->Bytes());
        // Taken after the patch, so the comparison further down is with the patched image and not
        // with the fixture.
        const std::vector<uint8_t> before = disk->Bytes();
        {
            Mounted m(*disk);
            if (k.outcome == HeaderCase::kRefused) {
                EXPECT_EQ(m.driver, nullptr) << k.what;
                continue;
            }
            ASSERT_NE(m.driver, nullptr) << k.what;
            EXPECT_EQ(m.driver->IsReadOnly(), k.outcome == HeaderCase::kReadOnly) << k.what;
            EXPECT_EQ(*m.driver->GetCleanFlags(), kCleanAll) << k.what;
            if (k.outcome == HeaderCase::kReadOnly) {
                // A change on a read-only mount must be refused with its own code before it
                // touches the tree; the byte comparison after the scope then shows that neither
                // the attempt nor the dismount left a trace.
                EXPECT_EQ(RaisedCode([&] { m.Catalog().CreateFolder(Name(u"new"), kRootFolderId); }), 0x4000Cu) << k.what;
                m.driver->Dismount();
            }
        }
        if (k.outcome != HeaderCase::kWritable) {
            EXPECT_EQ(disk->Bytes(), before) << k.what;
        }
        EXPECT_EQ(disk->writes, 0u) << k.what;
    }
}

TEST(HfsVolume, CallersBitmapMakesTheMountReadOnly) {
    auto disk = MakeVolume();
    // One bit per block: 468 blocks need 58.5 bytes, hence 59. Nothing in the volume itself asks
    // for read-only here, as the first test mounts the same image writable. The passed bitmap
    // alone makes the difference.
    std::vector<uint8_t> bitmap(59, 0xFF);
    Mounted m(*disk, bitmap.data(), uint32_t(bitmap.size()));
    ASSERT_NE(m.driver, nullptr);
    EXPECT_TRUE(m.driver->IsReadOnly());
    EXPECT_EQ(RaisedCode([&] { m.Catalog().CreateFile(Name(u"x"), kRootFolderId); }), 0x4000Cu);
}

TEST(HfsVolume, KeyLongerThanItsTreeAllowsRefusesTheNode) {
    auto disk = MakeVolume();
    // The first record of the catalog's leaf (node 1): a key length of 600.
    const size_t leaf = CatalogStart(disk->Bytes()) + 4096;
    // The first record follows the node's 14-byte descriptor, and a record starts with its key
    // length in two bytes. An HFS+ catalog key is at most 516 bytes long, so 600 cannot be valid.
    PutBe16(disk->Bytes(), leaf + 14, 600);
    Mounted m(*disk);
    // Mounting still works, because the damage is in a leaf. It comes to light when the label
    // lookup has to read that leaf.
    ASSERT_NE(m.driver, nullptr);
    EXPECT_EQ(RaisedCode([&] { (void)m.driver->GetLabel(); }), 0x4000Du);
}

TEST(HfsVolume, CatalogChangesAreCleanAndCounted) {
    auto disk = MakeVolume();
    // Header offset 68 is the write count. It is read before the mount, to be compared after the
    // dismount.
    const uint32_t writeCount = GetBe32(disk->Bytes(), kHeader + 68);
    {
        Mounted m(*disk);
        CatalogFile& c = m.Catalog();
        c.CreateFolder(Name(u"folder"), kRootFolderId);
        // Folder and file records both keep their id at byte 8, so this expression serves for
        // either kind throughout the test.
        const uint32_t folder = GetBe32(c.GetRecordByName(Name(u"folder"), kRootFolderId), 8);
        c.CreateFile(Name(u"file"), folder);
        c.CreateSymlink(Name(u"link"), kRootFolderId);
        // The new name and its folder come first, then the existing file. Afterwards the file,
        // whose id is 23, is found as iNode23 in the private data folder (id 16), and both names
        // are links to it.
        c.CreateHardLink(Name(u"hard"), folder, Name(u"passwords.txt"), kRootFolderId);
        c.Rename(Name(u"a_file"), 18, Name(u"renamed"), folder);
        c.DeleteFile(Name(u"another_file"), 18);
        // The folder holds `file`, `hard` and `renamed` by now, so deleting it must be refused;
        // otherwise their records would be left with a parent that does not exist.
        EXPECT_EQ(RaisedCode([&] { c.DeleteFolder(Name(u"folder"), kRootFolderId); }), 0x40008u);
        // A change of case only: the item keeps its place and id under its new name.
        c.Rename(Name(u"renamed"), folder, Name(u"RENAMED"), folder);
        HFSPlusString stored;
        uint32_t storedParent = 0;
        // A lookup by name would succeed with either spelling, since the names fold alike. Going
        // from the id to the record's position and reading the key there shows the spelling that
        // is really stored.
        ASSERT_TRUE(c.KeyAt(c.FindRecordById(19), storedParent, &stored));
        EXPECT_TRUE(stored.Equals(Name(u"RENAMED")));
        EXPECT_EQ(storedParent, folder);
        // Renaming onto a name held by another item is refused with 0x40009, a different code from
        // the 0x40013 that creating a duplicate gives.
        EXPECT_EQ(RaisedCode([&] { c.Rename(Name(u"renamed"), folder, Name(u"link"), kRootFolderId); }), 0x40009u);
        c.Rename(Name(u"RENAMED"), folder, Name(u"renamed"), folder);
        c.Rename(Name(u"renamed"), folder, Name(u"renamed"), folder);   // the same name: nothing to do
        ExpectSound(m);
        m.driver->Dismount();
    }
    const std::vector<uint8_t>& bytes = disk->Bytes();
    EXPECT_EQ(GetBe32(bytes, kHeader + 4), 0x80000100u);          // cleanly unmounted
    EXPECT_EQ(GetBe32(bytes, kHeader + 8), 0x434F5256u);          // "CORV"
    // The write count goes up by one for the whole mount, however many changes were made in it.
    EXPECT_EQ(GetBe32(bytes, kHeader + 68), writeCount + 1);
    // Offset 32 is the file count. The dismount has to bring the alternate header up to date along
    // with the primary one.
    EXPECT_EQ(GetBe32(bytes, bytes.size() - kHeader + 32), GetBe32(bytes, kHeader + 32));
    Mounted again(*disk);
    ASSERT_NE(again.driver, nullptr);
    EXPECT_FALSE(again.driver->IsReadOnly());
    CatalogFile& c = again.Catalog();
    const uint32_t folder = GetBe32(c.GetRecordByName(Name(u"folder"), kRootFolderId), 8);
    EXPECT_EQ(GetBe32(c.GetRecordByName(Name(u"renamed"), folder), 8), 19u);   // keeps its id
    FileRecord inode;
    const std::vector<uint8_t> inodeBytes = c.GetRecordByName(Name(u"iNode23"), 16);
    std::memcpy(&inode, inodeBytes.data(), sizeof(inode));
    // On an inode file this field holds the number of links, here `hard` and `passwords.txt`.
    EXPECT_EQ(uint32_t(inode.special), 2u);
    EXPECT_EQ(RaisedCode([&] { (void)c.GetRecordByName(Name(u"another_file"), 18); }), 0x40011u);
    ExpectSound(again);
    // Deleting both links deletes the inode.
    c.DeleteFile(Name(u"hard"), folder);
    c.DeleteFile(Name(u"passwords.txt"), kRootFolderId);
    EXPECT_EQ(RaisedCode([&] { (void)c.GetRecordByName(Name(u"iNode23"), 16); }), 0x40011u);
    ExpectSound(again);
}

TEST(HfsVolume, NamesThatFoldAlikeAreOneName) {
    auto disk = MakeVolume();
    Mounted m(*disk);
    CatalogFile& c = m.Catalog();
    // The second spelling of a pair must meet the first as a duplicate. In the last pair the
    // comparison skips the U+200C, so strings of two and three units count as the same name. The
    // pairs share no letters, so files left from one do not disturb the next.
    const std::u16string pairs[][2] = {
        {u"\u03C3\u03BF\u03C6\u03AF\u03B1", u"\u03A3\u039F\u03A6\u03AF\u0391"},   // Greek, one accented vowel kept
        {u"\u0434\u043E\u043C", u"\u0414\u041E\u041C"},                           // Cyrillic
        {u"\uFF41\uFF42", u"\uFF21\uFF22"},                                       // fullwidth
        {u"ab", u"a\u200Cb"},                                                     // zero-width non-joiner
    };
    for (const auto& pair : pairs) {
        c.CreateFile(Name(pair[0]), kRootFolderId);
        EXPECT_EQ(RaisedCode([&] { c.CreateFile(Name(pair[1]), kRootFolderId); }), 0x40013u);
    }
    c.CreateFile(Name(u"\u00C9"), kRootFolderId);
    c.CreateFile(Name(u"\u00E9"), kRootFolderId);   // precomposed accents are different names
    ExpectSound(m);
}

TEST(HfsVolume, HfsxCatalogKeepsCaseApart) {
    auto disk = MakeVolume();
    std::vector<uint8_t>& b = disk->Bytes();
    // Signature HX and version 5 go together: the header test shows that HX with version 4 is
    // refused.
    PatchHeaders16(b, 0, 0x4858);
    PatchHeaders16(b, 2, 5);
    const size_t catalog = CatalogStart(b);
    // Behind the 14-byte node descriptor, byte 37 of the B-tree header record is the key compare
    // type. 0xBC asks for binary comparison, which makes an HFSX catalog case-sensitive.
    b[catalog + 14 + 37] = 0xBC;
    // The private data folder's name begins with four zero units, which sort
    // first by code unit: give it a name that sorts last both ways.
    for (size_t at = catalog + 4096; at + 8 < catalog + 8192; ++at)
        if (std::memcmp(b.data() + at, "\0\0\0\0\0\0\0\0\0H\0F\0S\0+", 16) == 0)
            for (int k = 0; k < 4; ++k) b[at + 1 + 2 * k] = 'z';
    Mounted m(*disk);
    ASSERT_NE(m.driver, nullptr);
    EXPECT_TRUE(m.driver->IsCaseSensitive());
    // Run before the first change, this shows that the patched leaf is in order by code unit. The
    // loop above replaces the name wherever it occurs in that node, not just in the first place.
    ExpectSound(m);
    CatalogFile& c = m.Catalog();
    c.CreateFile(Name(u"a"), kRootFolderId);
    c.CreateFile(Name(u"A"), kRootFolderId);
    EXPECT_EQ(RaisedCode([&] { c.CreateFile(Name(u"a"), kRootFolderId); }), 0x40013u);
    EXPECT_EQ(RaisedCode([&] { (void)c.GetRecordByName(Name(u"PASSWORDS.TXT"), kRootFolderId); }), 0x40011u);
    // Different ids prove that the two names lead to two records; a folding lookup would return
    // the same one twice.
    EXPECT_NE(GetBe32(c.GetRecordByName(Name(u"a"), kRootFolderId), 8), GetBe32(c.GetRecordByName(Name(u"A"), kRootFolderId), 8));
    ExpectSound(m);
}

TEST(HfsVolume, CatalogGrowsToThreeLevelsAndShrinksBack) {
    auto disk = MakeVolume();
    std::vector<std::u16string> names;
    // 7919 and 700 have no common factor, so `i * 7919 % 700` takes each value from 0 to 699 once
    // and no two names are equal; i = 1 gives 219. The 100 repeated letters make the keys long, so
    // that few fit in a node and the tree gains levels quickly.
    for (int i = 0; i < 700; ++i) {
        std::u16string name = u"entry " + std::u16string(100, u'a' + i % 26);
        const std::string number = std::to_string(i * 7919 % 700);
        name.append(number.begin(), number.end());
        names.push_back(name);
    }
    // The fixed seed gives the same orders on each run with the same standard library, so a
    // failure can be repeated.
    std::mt19937 random(37);
    std::shuffle(names.begin(), names.end(), random);
    {
        Mounted m(*disk);
        CatalogFile& c = m.Catalog();
        for (size_t i = 0; i < names.size(); ++i) {
            if (i % 2) c.CreateFolder(Name(names[i]), kRootFolderId);
            else c.CreateFile(Name(names[i]), kRootFolderId);
        }
        EXPECT_GE(uint32_t(c.Header().treeDepth), 3u);
        ExpectSound(m);
        m.driver->Dismount();
    }
    {
        Mounted m(*disk);
        ASSERT_NE(m.driver, nullptr);
        EXPECT_FALSE(m.driver->IsReadOnly());
        ExpectSound(m);
        CatalogFile& c = m.Catalog();
        std::shuffle(names.begin(), names.end(), random);
        for (size_t i = 0; i < names.size(); ++i) {
            // The record is fetched first because files and folders have separate delete calls.
            // The record type is a big-endian 16-bit number, so its low byte is at index 1.
            const std::vector<uint8_t> record = c.GetRecordByName(Name(names[i]), kRootFolderId);
            if (record[1] == kFolderRecord) c.DeleteFolder(Name(names[i]), kRootFolderId);
            else c.DeleteFile(Name(names[i]), kRootFolderId);
            // Checks along the way, at 0, 100 and so on up to 600, narrow down which deletions
            // broke the tree. The final check alone could not tell.
            if (i % 100 == 0) ExpectSound(m);
        }
        // What remains are the leaf records the fixture came with. A higher number would mean that
        // a deletion left some record of its item behind.
        EXPECT_EQ(uint32_t(c.Header().leafRecords), 18u);
        ExpectSound(m);
    }
}

TEST(HfsVolume, StructureCheckWantsEveryNodeNamedOnceByTheLevelAbove) {
    auto disk = MakeVolume();
    Mounted m(*disk);
    CatalogFile& c = m.Catalog();
    // Enough names for a root over several leaves, not for a third level.
    for (int i = 0; i < 30; ++i)
        c.CreateFile(Name(u"entry " + std::u16string(100, char16_t(u'a' + i % 26)) + char16_t(u'A' + i / 26)), kRootFolderId);
    // With exactly two levels the root's records point straight at leaves, so removing one of them
    // cuts off one leaf and nothing else.
    ASSERT_EQ(uint32_t(c.Header().treeDepth), 2u);
    ExpectSound(m);
    // The root loses the record of its second leaf: keys, separators, links
    // and counts stay sound, but no search reaches that leaf any more.
    const uint32_t root = c.Header().rootNode;
    {
        NodeBlock block = c.GetNode(root);
        // Record 1 then has a neighbour on both sides, so the damage is in the middle of the root
        // and not at an end.
        ASSERT_GE(block.GetRecordCount(), 3u);
        // The inner scope lets go of the node before it is marked changed and the check walks the
        // tree.
        block.RemoveRecord(1);
    }
    c.SetNodeDirty(root);
    std::string why;
    EXPECT_FALSE(c.CheckStructure(&why));
    // The text is compared as well, since a check that failed for some other reason would also
    // return false.
    EXPECT_NE(why.find("is not the one the level above names"), std::string::npos) << why;
}

TEST(HfsVolume, CatalogGrowthZeroesItsNewNodesOverOldBytes) {
    auto disk = MakeVolume();
    std::vector<uint8_t>& b = disk->Bytes();
    // Every free block holds the bytes of some deleted file.
    const uint32_t total = GetBe32(b, kHeader + 44);
    for (uint32_t block = 0; block < total; ++block)
        if (!(b[kBlock + block / 8] & (0x80 >> (block % 8))))
            std::fill(b.begin() + size_t(block) * kBlock, b.begin() + size_t(block + 1) * kBlock, 0xA5);
    const uint32_t blocksBefore = GetBe32(b, kHeader + 272 + 12);
    {
        Mounted m(*disk);
        ASSERT_NE(m.driver, nullptr);
        for (int i = 0; i < 200; ++i)
            m.Catalog().CreateFile(Name(u"grow " + std::u16string(100, char16_t(u'a' + i % 26)) + char16_t(u'A' + i / 26)),
                                   kRootFolderId);
        ExpectSound(m);
        m.driver->Dismount();
    }
    // Without growth the loop below would look at old nodes alone and prove nothing.
    ASSERT_GT(GetBe32(b, kHeader + 272 + 12), blocksBefore);
    // Each node of the grown catalog (one block each) is in use or zeroed:
    // none keeps the old bytes.
    for (int extent = 0; extent < 8; ++extent) {
        // Extents are pairs of start and count, 8 bytes each, so extent 1 has its start at 272 +
        // 24 = 296 and its count at 300. An unused extent has count 0 and its inner loop does not
        // run.
        const uint32_t start = GetBe32(b, kHeader + 272 + 16 + 8 * extent);
        const uint32_t count = GetBe32(b, kHeader + 272 + 20 + 8 * extent);
        for (uint32_t block = start; block < start + count; ++block)
            EXPECT_FALSE(std::all_of(b.begin() + size_t(block) * kBlock, b.begin() + size_t(block) * kBlock + 14,
                                     [](uint8_t byte) { return byte == 0xA5; }))
                << "catalog block " << block;
    }
}

// A disk whose write request numbered `failAt` (counting from 1) fails, and
// every later one.
class StoppingDisk : public CountingDisk {
public:
    using CountingDisk::CountingDisk;
    // `writes + 1` is the number this request would get. A refused request returns before it
    // reaches CountingDisk, so the count stands still and later writes fail too: with failAt 5 and
    // four writes done, each further one compares 5 with 5. Reads still pass.
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        if (operation == Fdisk::kIoWrite && failAt && writes + 1 >= failAt)
            return Common::Error(1, 0xF5F8, Common::kErrorWriteFailed);
        return CountingDisk::Io(operation, sector, buffer, count);
    }
    // Zero switches the failures off, and the tests may change it while the volume is mounted.
    uint64_t failAt = 0;
};

// The dismount after a catalog that grew marks the volume cleanly unmounted
// itself: writing the grown tree's header node leaves no special file marked
// changed, so nothing is left for the driver's release, which could not
// report a failed write.  A failure of the dismount's last write fails it.
TEST(HfsVolume, DismountAfterTheCatalogGrewWritesTheUnmountMark) {
    // Measured in the first pass and used in the second, so `false` has to come first in the loop.
    // Both passes make the same changes to the same image, which is why the count carries over.
    uint64_t dismountWrites = 0;
    for (const bool failLast : {false, true}) {
        SCOPED_TRACE(failLast ? "the last write fails" : "every write lands");
        StoppingDisk disk(HfsFixture::kVolumeBytes / 512);
        std::vector<uint8_t>& b = disk.Bytes();
        for (const HfsFixture::Run& run : HfsFixture::kRuns) std::memcpy(b.data() + run.offset, run.bytes, run.length);
        const uint32_t blocksBefore = GetBe32(b, kHeader + 272 + 12);
        {
            Mounted m(disk);
            ASSERT_NE(m.driver, nullptr);
            for (int i = 0; i < 200; ++i)
                m.Catalog().CreateFile(
                    Name(u"grow " + std::u16string(100, char16_t(u'a' + i % 26)) + char16_t(u'A' + i / 26)),
                    kRootFolderId);
            const uint64_t before = disk.writes;
            // With N writes before the dismount and D measured for it, request N + D is its last
            // one. One number less would hit an earlier write, one more would hit none.
            if (failLast) disk.failAt = before + dismountWrites;
            EXPECT_EQ(RaisedCode([&] { m.driver->Dismount(); }), failLast ? 0x40003u : 0u);
            if (!failLast) {
                dismountWrites = disk.writes - before;
                ASSERT_GT(GetBe32(b, kHeader + 272 + 12), blocksBefore);
                EXPECT_EQ(GetBe32(b, kHeader + 4) & 0x900u, 0x100u);   // unmounted, not inconsistent
            }
            const uint64_t writes = disk.writes;
            // Failures are off again before the release, so a write attempted there would succeed
            // and be counted, and the comparison below would catch it.
            disk.failAt = 0;
            m.held = ReferencePtr<FileSystemDriver>();   // the driver's release
            EXPECT_EQ(disk.writes, writes);
        }
        if (failLast) {
            EXPECT_EQ(GetBe32(b, kHeader + 4) & 0x100u, 0u);   // still marked as mounted
        }
    }
}

TEST(HfsVolume, TakingTheLastFreeBlockKeepsNextAllocationInsideTheVolume) {
    auto disk = MakeVolume();
    std::vector<uint8_t>& b = disk->Bytes();
    // Free: only the first run of free blocks as long as the catalog's clump,
    // which the catalog's growth takes whole.
    const uint32_t total = GetBe32(b, kHeader + 44);
    // The fork data keeps its clump size in bytes, 8 bytes in; the division turns it into blocks.
    const uint32_t clump = GetBe32(b, kHeader + 272 + 8) / kBlock;
    auto isFree = [&](uint32_t block) { return !(b[kBlock + block / 8] & (0x80 >> (block % 8))); };
    uint32_t first = 0;
    // `run` counts neighbouring free blocks and drops to 0 at a used one. With a clump of 4 and
    // blocks 10 to 13 free, it reaches 4 at block 13, and `first` becomes 13 + 1 - 4 = 10. The
    // search starts at block 1, so a `first` of 0 can mean that nothing was found.
    for (uint32_t block = 1, run = 0; block < total && run < clump; ++block) {
        run = isFree(block) ? run + 1 : 0;
        if (run == clump) first = block + 1 - clump;
    }
    ASSERT_NE(first, 0u);
    for (uint32_t block = 0; block < total; ++block)
        if (block < first || block >= first + clump) b[kBlock + block / 8] |= uint8_t(0x80 >> (block % 8));
    // Offset 48 is the free block count. It has to agree with the bitmap just rewritten.
    PatchHeaders32(b, 48, clump);
    {
        Mounted m(*disk);
        ASSERT_NE(m.driver, nullptr);
        CatalogFile& c = m.Catalog();
        const uint32_t nodes = c.Header().totalNodes;
        // Stops at the first growth, which uses up the last free blocks. A further one would run
        // into a full disk.
        for (int i = 0; i < 300 && c.Header().totalNodes == nodes; ++i)
            c.CreateFile(Name(u"last " + std::u16string(100, char16_t(u'a' + i % 26)) + char16_t(u'A' + i / 26)),
                         kRootFolderId);
        ASSERT_GT(uint32_t(c.Header().totalNodes), nodes);
        m.driver->Dismount();
    }
    EXPECT_EQ(GetBe32(b, kHeader + 48), 0u);
    // Offset 52 is the next allocation hint. Block numbers end at total - 1, so a hint equal to
    // total, one past a run at the volume's end, would already be wrong.
    EXPECT_LT(GetBe32(b, kHeader + 52), total);
    EXPECT_LT(GetBe32(b, b.size() - kHeader + 52), total);
}

TEST(HfsVolume, FullDiskRefusesGrowthAndChangesNothing) {
    auto disk = MakeVolume();
    std::vector<uint8_t>& b = disk->Bytes();
    // Every block in use: the allocation file (block 1) all ones, no free blocks.
    std::fill(b.begin() + kBlock, b.begin() + kBlock + 59, 0xFF);
    PatchHeaders32(b, 48, 0);
    Mounted m(*disk);
    ASSERT_NE(m.driver, nullptr);
    CatalogFile& c = m.Catalog();
    uint32_t code = 0;
    int created = 0;
    // `created` is raised once more after the attempt that fails, before the loop condition sees
    // the code. If attempt 41 fails, it ends at 41 with 40 files made, hence the `created - 1`
    // below.
    for (; created < 2000 && code == 0; ++created)
        code = RaisedCode([&] { c.CreateFile(Name(u"file " + std::u16string(120, u'x') + char16_t(u'0' + created % 10) +
                                              char16_t(u'A' + created / 10 % 26) + char16_t(u'A' + created / 260)),
                                         kRootFolderId); });
    EXPECT_EQ(code, 0x40004u);
    // The refused insertion must not leave a half-split tree behind: the structure has to be as
    // sound as after the last file that fitted.
    ExpectSound(m);
    // The fixture has 5 files. The header in memory must count those and the ones that succeeded,
    // without the refused one.
    EXPECT_EQ(uint32_t(m.driver->GetVolumeHeaderData().fileCount), uint32_t(5 + created - 1));
}

TEST(HfsVolume, WriteFailingInTheFlushFailsItAndLeavesTheVolumeMounted) {
    auto disk = MakeVolume();
    const size_t catalogSector = CatalogStart(disk->Bytes()) / 512;
    // Fails writes to 20 blocks of 8 sectors from the catalog's start. Sectors outside that range
    // still accept writes, so the volume header can be marked at the first change.
    for (size_t s = catalogSector; s < catalogSector + 20 * 8; ++s) disk->failWrites.insert(s);
    {
        Mounted m(*disk);
        m.Catalog().CreateFolder(Name(u"folder"), kRootFolderId);
        // A plain try block instead of RaisedCode, because the error's cause is checked as well as
        // its code. ADD_FAILURE covers the case that nothing is thrown, which would otherwise
        // pass.
        try {
            m.driver->Dismount();
            ADD_FAILURE() << "the dismount did not fail";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), 0x40003u);
            EXPECT_EQ(error.GetCause().GetCode(), 0x40003u);   // the device's own error
        }
        // The catalog's clean bit must not come back after a failed write, or the change still in
        // memory would count as saved.
        EXPECT_NE(*m.driver->GetCleanFlags() & kCleanCatalog, kCleanCatalog);
    }
    // Marked as mounted before the first change, never as cleanly unmounted.
    EXPECT_EQ(GetBe32(disk->Bytes(), kHeader + 4) & 0x900u, 0x800u);
    disk->failWrites.clear();
    Mounted again(*disk);
    ASSERT_NE(again.driver, nullptr);
    // The disk works again, but the header says the volume was left mounted, and that alone makes
    // the next mount read-only.
    EXPECT_TRUE(again.driver->IsReadOnly());
}

}  // namespace

namespace {

// Finds a run by its first sector, so a run that starts earlier and merely covers `sector` is not
// reported. `count` is written only when a run is found. The lock is held until the return,
// because the iterator is used after the search.
bool HasRunAt(HFSPlusDriver& driver, uint64_t sector, uint32_t* count = nullptr) {
    Common::CriticalSectionLock lock(driver.BlockLockSection());
    auto found = driver.BlockSet().find(sector);
    if (found == driver.BlockSet().end()) return false;
    if (count) *count = found->second->count;
    return true;
}

TEST(HfsVolume, CachedRunsOfAnotherLengthAreNeverReadPast) {
    auto disk = MakeVolume();
    Mounted m(*disk);
    ASSERT_NE(m.driver, nullptr);
    const uint64_t sector = 3000;
    {
        CacheBlockRef one = m.driver->GetRun(sector, 1);
        // PrepareWrite comes before the bytes change and MarkDirty after. The inner scope then
        // gives the run up, since asking for an overlapping run of another length is refused while
        // this one is in use.
        one.PrepareWrite();
        one.Data()[0] = 0x5A;   // a change still in the cache
        one.MarkDirty();
    }
    CacheBlockRef eight = m.driver->GetRun(sector, 8);
    EXPECT_EQ(eight.SectorCount(), 8u);
    EXPECT_EQ(eight.Data()[0], 0x5A);   // written back before the longer run was read
    // The longer run was read from the disk, so the byte must have got there first; taking it from
    // the disk alone would otherwise have lost the change.
    EXPECT_EQ(disk->Bytes()[sector * 512], 0x5A);
    // `eight` still holds sectors 3000 to 3007, and 3002 to 3003 fall inside it. Two buffers for
    // the same sectors could drift apart.
    EXPECT_EQ(RaisedCode([&] { (void)m.driver->GetRun(sector + 2, 2); }), 0x4000Du);   // inside a run in use
}

TEST(HfsVolume, ReleasedBlocksLoseTheirCachedRuns) {
    auto disk = MakeVolume();
    Mounted m(*disk);
    ASSERT_NE(m.driver, nullptr);
    CatalogFile& c = m.Catalog();
    FileRecord file;
    const std::vector<uint8_t> bytes = c.GetRecordByName(Name(u"another_file"), 18);
    std::memcpy(&file, bytes.data(), sizeof(file));
    // A block of 4096 bytes is 8 sectors of 512. The widening to 64 bits comes before the
    // multiplication, so a large block number cannot overflow.
    const uint64_t sector = uint64_t(uint32_t(file.dataFork.extents[0].startBlock)) * 8;
    (void)m.driver->GetRun(sector, 8);
    // The run stays in the set after its reference is gone. Without this check the one after the
    // deletion could pass simply because nothing had been cached.
    ASSERT_TRUE(HasRunAt(*m.driver, sector));
    c.DeleteFile(Name(u"another_file"), 18);
    // A run that outlived its blocks could give old bytes to whatever file gets them next, or
    // write them over that file's data.
    EXPECT_FALSE(HasRunAt(*m.driver, sector));
    EXPECT_FALSE(m.driver->GetMetadata().GetAllocationFile().GetBitmap().TestBit(uint32_t(sector / 8)));
}

}  // namespace

namespace {

// Builds an attributes key: length at 0, file id at 4, start block at 8, name length in units at
// 12 and the name from 14. The stored length leaves out its own two bytes: for "fork" the vector
// has 22 bytes and the length says 20.
std::vector<uint8_t> AttributeKey(uint32_t fileId, uint32_t startBlock, const std::u16string& name) {
    std::vector<uint8_t> key(14 + 2 * name.size(), 0);
    PutBe16(key, 0, uint16_t(12 + 2 * name.size()));
    PutBe32(key, 4, fileId);
    PutBe32(key, 8, startBlock);
    PutBe16(key, 12, uint16_t(name.size()));
    for (size_t i = 0; i < name.size(); ++i) PutBe16(key, 14 + 2 * i, name[i]);
    return key;
}

TEST(HfsVolume, AttributesListReadAndRefuseExtentsThatAddNothing) {
    auto disk = MakeVolume();
    Mounted m(*disk);
    ASSERT_NE(m.driver, nullptr);
    AttributesFile& attributes = m.driver->GetMetadata().GetAttributesFile();
    std::vector<AttributesFile::AttributeNameAndTypePair> list;
    attributes.ListAttributes(19, list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, u"myxattr");
    EXPECT_EQ(list[0].recordType, uint32_t(kAttrInlineData));
    EXPECT_EQ(attributes.ReadInlineAttribute(19, u"myxattr").size(), 21u);
    EXPECT_EQ(RaisedCode([&] { (void)attributes.ReadInlineAttribute(19, u"other"); }), 0x40011u);
    // The attribute exists but is stored inline. Asking for its fork data is an error of its own,
    // unlike the missing name above.
    EXPECT_EQ(RaisedCode([&] { (void)attributes.GetAttributeForkData(19, u"myxattr"); }), 0x4000Du);

    // A fork attribute of 10 blocks, 2 in its fork data, and an extents
    // record at block 2 that adds none.
    std::vector<uint8_t> forkRecord(8 + sizeof(ForkData), 0);
    // Both records start with a 4-byte type and 4 reserved bytes, so the fork data begins at 8.
    // Within it, 12 is the total block count (10), 16 the first extent's start (300) and 20 its
    // length (2).
    PutBe32(forkRecord, 0, kAttrForkData);
    PutBe32(forkRecord, 8 + 12, 10);
    PutBe32(forkRecord, 8 + 16, 300);
    PutBe32(forkRecord, 8 + 20, 2);
    std::vector<uint8_t> key = AttributeKey(21, 0, u"fork");
    attributes.InsertRecord(key.data(), uint32_t(key.size()), forkRecord.data(), uint32_t(forkRecord.size()));
    // Eight extents of 8 bytes follow the type, left at zero so that they name no blocks.
    std::vector<uint8_t> extentsRecord(8 + 64, 0);
    PutBe32(extentsRecord, 0, kAttrExtents);
    key = AttributeKey(21, 2, u"fork");
    attributes.InsertRecord(key.data(), uint32_t(key.size()), extentsRecord.data(), uint32_t(extentsRecord.size()));
    ExtentsDescriptorArray extents;
    extents.AppendArea(BlockArea(300, 301));
    // The extents known so far cover 2 of 10 blocks, and the record for block 2 adds nothing.
    // Going on would look for block 2 again without end, so it must be refused.
    EXPECT_EQ(RaisedCode([&] { attributes.ReadAttributeExtents(21, u"fork", extents); }), 0x4000Du);
    // The list had one entry from file 19 and has one now, so the call replaces its contents. The
    // extents record is not listed as an attribute of its own.
    attributes.ListAttributes(21, list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].recordType, uint32_t(kAttrForkData));
}

// Removing all records of one file, when they are most of their tree: the
// walk's bound is the record count before the first removal.
TEST(HfsVolume, AFileLosesAllItsRecordsFromASmallTree) {
    auto disk = MakeVolume();
    Mounted m(*disk);
    ASSERT_NE(m.driver, nullptr);
    ExtentsOverflowFile& overflow = m.driver->GetMetadata().GetExtentsOverflowFile();
    const ExtentDescriptor group[8] = {};
    for (uint32_t start : {8u, 16u, 24u}) overflow.InsertExtentsRecord(21, start, group);
    EXPECT_EQ(RaisedCode([&] { overflow.RemoveExtentsRecords(21, kDataFork); }), 0u);
    EXPECT_TRUE(overflow.FindFirstExtentsRecord(21, kDataFork).IsInvalid());

    AttributesFile& attributes = m.driver->GetMetadata().GetAttributesFile();
    // The inserts below add two more records than the tree held before, so the file owns more than
    // half of it: with 1 record there, 3 of 4 are its own.
    const uint32_t others = attributes.Header().leafRecords;
    // An inline record has its data size at 12 and its data from 16, here 4 zero bytes.
    std::vector<uint8_t> inline16(16 + 4, 0);
    PutBe32(inline16, 0, kAttrInlineData);
    PutBe32(inline16, 12, 4);
    for (uint32_t i = 0; i < others + 2; ++i) {
        const std::vector<uint8_t> key = AttributeKey(21, 0, u"attribute " + std::u16string(1, char16_t(u'A' + i)));
        attributes.InsertRecord(key.data(), uint32_t(key.size()), inline16.data(), uint32_t(inline16.size()));
    }
    EXPECT_EQ(RaisedCode([&] { attributes.RemoveAllAttributes(21); }), 0u);
    std::vector<AttributesFile::AttributeNameAndTypePair> list;
    attributes.ListAttributes(21, list);
    EXPECT_TRUE(list.empty());
    // The other files' attributes must survive. A count below `others` would mean the removal ran
    // on past this file's keys.
    EXPECT_EQ(uint32_t(attributes.Header().leafRecords), others);
    std::string why;
    EXPECT_TRUE(attributes.CheckStructure(&why)) << why;
    ExpectSound(m);
}

TEST(HfsVolume, NodeCacheKeepsEightBuffersInItsOrder) {
    auto disk = MakeVolume();
    {
        Mounted m(*disk);
        for (int i = 0; i < 150; ++i)
            m.Catalog().CreateFile(Name(u"cache " + std::u16string(120, u'a' + i % 26) + char16_t(u'A' + i / 26)), kRootFolderId);
        // Total minus free nodes is the number in use. The steps below ask for nodes 1 to 9, one
        // more than the cache holds.
        ASSERT_GE(m.Catalog().Header().totalNodes - m.Catalog().Header().freeNodes, 12u);
        m.driver->Dismount();
    }
    // A new mount starts with an empty cache order; after the inserts above the old one would hold
    // nodes in an order that depends on them.
    Mounted m(*disk);
    CatalogFile& c = m.Catalog();
    using Order = std::vector<uint32_t>;
    for (uint32_t n = 1; n <= 4; ++n) (void)c.GetNode(n);
    EXPECT_EQ(c.CachedNodeOrder(), (Order{1, 2, 3, 4}));
    (void)c.GetNode(4);   // a hit while filling moves one place towards the front
    EXPECT_EQ(c.CachedNodeOrder(), (Order{1, 2, 4, 3}));
    for (uint32_t n = 5; n <= 8; ++n) (void)c.GetNode(n);
    EXPECT_EQ(c.CachedNodeOrder(), (Order{1, 2, 4, 3, 5, 6, 7, 8}));
    (void)c.GetNode(7);   // full: a hit moves one place away from eviction
    EXPECT_EQ(c.CachedNodeOrder(), (Order{1, 2, 4, 3, 5, 6, 8, 7}));
    (void)c.GetNode(7);
    // Node 7 is already at the far end, so a second hit has nowhere to move it.
    EXPECT_EQ(c.CachedNodeOrder(), (Order{1, 2, 4, 3, 5, 6, 8, 7}));
    (void)c.GetNode(9);   // a miss reuses position 0
    EXPECT_EQ(c.CachedNodeOrder(), (Order{9, 2, 4, 3, 5, 6, 8, 7}));
    // Node numbers run from 0 to the count minus one, so the count itself is the first invalid
    // number.
    EXPECT_EQ(RaisedCode([&] { (void)c.GetNode(c.NodeCount()); }), 0x4000Du);
}

TEST(HfsVolume, MapGrowsWithANewMapNode) {
    auto disk = MakeVolume();
    std::vector<uint8_t>& b = disk->Bytes();
    // The extents overflow tree's map record cut to 2 bytes (16 nodes) and
    // totalNodes to 16: growing the tree must add a map node.
    const size_t header = size_t(GetBe32(b, kHeader + 192 + 16)) * kBlock;
    // A node's record offsets are stored backwards from its end, two bytes each. `table` is the
    // entry of record 0, `table - 4` that of record 2, the map, and `table - 6` the entry after
    // it, which marks where the map ends and free space begins.
    const size_t table = header + 4096 - 2;
    const uint16_t mapStart = uint16_t(b[table - 4] << 8 | b[table - 3]);
    const uint16_t oldEnd = uint16_t(b[table - 6] << 8 | b[table - 5]);
    // The bytes cut from the map become free space, so their old contents are cleared. The next
    // line moves the end of the map to two bytes behind its start.
    std::fill(b.begin() + header + mapStart + 2, b.begin() + header + oldEnd, 0);
    PutBe16(b, table - 6, uint16_t(mapStart + 2));
    PutBe32(b, header + 14 + 22, 16);   // totalNodes
    // 15 of 16 nodes free leaves the header node in use, which fits the empty tree. These counts
    // and the two map bytes must agree.
    PutBe32(b, header + 14 + 26, 15);   // freeNodes
    {
        Mounted m(*disk);
        ASSERT_NE(m.driver, nullptr);
        ExtentsOverflowFile& extents = m.driver->GetMetadata().GetExtentsOverflowFile();
        ExtentDescriptor group[8]{};
        group[0].startBlock = 400;
        group[0].blockCount = 1;
        // 900 records, ids 100 to 999. They serve as keys to fill the tree; block 400 is not
        // allocated for them.
        for (uint32_t id = 100; id < 1000; ++id) extents.InsertExtentsRecord(id, 8, group);
        EXPECT_GT(extents.NodeCount(), 16u);
        std::string why;
        EXPECT_TRUE(extents.CheckStructure(&why)) << why;
        // The header node's forward link leads to the first map node. Nodes 0 to 15 are covered by
        // the two map bytes left, so 16 is the first one outside them.
        const uint32_t mapNode = extents.GetNode(0).GetForwardLink();
        EXPECT_EQ(mapNode, 16u);
        EXPECT_EQ(extents.GetNode(mapNode).Kind(), kMapNode);
        m.driver->Dismount();
    }
    Mounted again(*disk);
    ASSERT_NE(again.driver, nullptr);
    std::string why;
    EXPECT_TRUE(again.driver->GetMetadata().GetExtentsOverflowFile().CheckStructure(&why)) << why;
    EXPECT_EQ(uint32_t(again.driver->GetMetadata().GetExtentsOverflowFile().Header().leafRecords), 900u);
}

}  // namespace

namespace {

TEST(HfsVolume, RunsTakenByAFailedRequestAreFreedAgain) {
    auto disk = MakeVolume();
    std::vector<uint8_t>& b = disk->Bytes();
    // Every block in use but sixteen single blocks: the extents overflow
    // tree's growth by one clump would need more than the eight extents of
    // its fork data allow (it keeps no overflow records of its own).
    std::fill(b.begin() + kBlock, b.begin() + kBlock + 59, 0xFF);
    // Frees 300, 302 and so on up to 330. The used blocks in between keep each of them a run of
    // one.
    for (uint32_t block = 300; block < 332; block += 2) b[kBlock + block / 8] &= uint8_t(~(0x80 >> (block % 8)));
    PatchHeaders32(b, 48, 16);
    // A clump of at least 8 blocks needs at least 8 more extents here. With the one the file has,
    // that makes 9, above the limit of 8.
    ASSERT_GE(GetBe32(b, kHeader + 192 + 8) / kBlock, 8u);
    Mounted m(*disk);
    ASSERT_NE(m.driver, nullptr);
    ExtentsOverflowFile& extents = m.driver->GetMetadata().GetExtentsOverflowFile();
    ExtentDescriptor group[8]{};
    group[0].startBlock = 400;
    group[0].blockCount = 1;
    uint32_t code = 0;
    for (uint32_t id = 100; id < 5000 && code == 0; ++id)
        code = RaisedCode([&] { extents.InsertExtentsRecord(id, 8, group); });
    EXPECT_EQ(code, 0x40004u);
    // The single blocks taken before the limit was reached must be given back, in the bitmap as
    // well as in the header's count on the next line.
    EXPECT_EQ(m.driver->GetMetadata().GetAllocationFile().GetBitmap().GetFreeCount(), 16u);
    EXPECT_EQ(uint32_t(m.driver->GetVolumeHeaderData().freeBlocks), 16u);
    EXPECT_EQ(extents.Extents().GetCount(), 1u);
    ExpectSound(m);
}

}  // namespace

namespace {

TEST(HfsVolume, HeadersInsideLargerSectors) {
    // The same volume on a disk of 4096-byte sectors: both headers lie
    // inside a sector (bytes 1024 of the first, 3072 of the last).
    auto small = MakeVolume();
    CountingDisk disk(HfsFixture::kVolumeBytes / 4096, 4096);
    // The whole image is copied over, so its contents are the same as with 512-byte sectors; just
    // the unit of reading and writing differs.
    disk.Bytes() = small->Bytes();
    {
        Mounted m(disk);
        ASSERT_NE(m.driver, nullptr);
        EXPECT_EQ(m.driver->GetLabel(), u"hfsplus_test");
        m.Catalog().CreateFolder(Name(u"big sectors"), kRootFolderId);
        ExpectSound(m);
        m.driver->Dismount();
    }
    const std::vector<uint8_t>& bytes = disk.Bytes();
    EXPECT_EQ(GetBe32(bytes, kHeader + 4), 0x80000100u);
    EXPECT_EQ(GetBe32(bytes, kHeader + 36), 4u);   // folderCount
    EXPECT_EQ(GetBe32(bytes, bytes.size() - kHeader + 36), 4u);
    // The header at 1024 shares its 4096-byte sector with the boot blocks, so writing it has to
    // preserve the first 1024 bytes of that sector.
    EXPECT_EQ(GetBe32(bytes, 0), 0u);              // the boot blocks untouched
    Mounted again(disk);
    ASSERT_NE(again.driver, nullptr);
    (void)again.Catalog().GetRecordByName(Name(u"big sectors"), kRootFolderId);
}

}  // namespace

namespace {

TEST(HfsVolume, FilesGrowBehindTheirLastExtent) {
    auto disk = MakeVolume();
    Mounted m(*disk);
    ASSERT_NE(m.driver, nullptr);
    AllocationFile& allocation = m.driver->GetMetadata().GetAllocationFile();
    const uint32_t free = allocation.GetBitmap().GetFreeCount();
    ExtentsDescriptorArray extents;
    // Blocks 32 and on are the attributes file's; the blocks behind 41 are
    // free up to the catalog at 242.
    extents.AppendArea(BlockArea(41, 41));
    // These two checks secure the setting: block 41 is the end of a used run, and 42 right behind
    // it can be taken.
    ASSERT_TRUE(allocation.GetBitmap().TestBit(41));
    ASSERT_FALSE(allocation.GetBitmap().TestBit(42));
    // Five more blocks are 42 to 46, so the fork covers 41 to 46, six blocks in one extent.
    EXPECT_TRUE(allocation.ExtendFork(30, 5, extents));
    EXPECT_EQ(extents.GetTotal(), 6u);
    ASSERT_EQ(extents.GetCount(), 1u);   // the new run joins the old one
    EXPECT_EQ(extents.At(0).count, 6u);
    EXPECT_EQ(allocation.GetBitmap().GetFreeCount(), free - 5);
    EXPECT_EQ(uint32_t(m.driver->GetVolumeHeaderData().freeBlocks), free - 5);
    EXPECT_FALSE(allocation.ExtendFork(30, free, extents));   // more than is free
    // The volume's own files are refused here, since this call changes an extents list without
    // updating the tree that owns it.
    EXPECT_EQ(RaisedCode([&] { (void)allocation.ExtendFork(kCatalogFileId, 1, extents); }), 0x4000Eu);
    ExtentsDescriptorArray taken;
    // Gives back just the five blocks taken above. Block 41 belongs to the attributes file and has
    // to stay in use.
    taken.AppendArea(BlockArea(42, 46));
    allocation.ReleaseExtents(taken);
    EXPECT_EQ(allocation.GetBitmap().GetFreeCount(), free);
}

}  // namespace

namespace {

TEST(HfsVolume, ForksMoveToANewSetOfRuns) {
    auto disk = MakeVolume();
    Mounted m(*disk);
    ASSERT_NE(m.driver, nullptr);
    AllocationFile& allocation = m.driver->GetMetadata().GetAllocationFile();
    const uint32_t free = allocation.GetBitmap().GetFreeCount();
    ExtentsDescriptorArray old;
    ASSERT_TRUE(allocation.ExtendFork(30, 3, old));
    const Extent first = old.At(0);
    // The wanted size is the 3 old blocks plus 4. The result comes back as a reference, so the
    // test copies it into `kept` before calling again.
    const ExtentsDescriptorArray& moved = allocation.RelocateFork(30, 4, old);
    ASSERT_EQ(moved.GetCount(), 1u);
    EXPECT_EQ(moved.GetTotal(), 7u);
    EXPECT_NE(moved.At(0).start, first.start);
    for (uint32_t b = 0; b < 3; ++b) EXPECT_FALSE(allocation.GetBitmap().TestBit(first.start + b));
    for (uint32_t b = 0; b < 7; ++b) EXPECT_TRUE(allocation.GetBitmap().TestBit(moved.At(0).start + b));
    // The 3 old blocks were released and 7 taken, so the net loss against the start is 7 and not
    // 10.
    EXPECT_EQ(allocation.GetBitmap().GetFreeCount(), free - 7);
    EXPECT_EQ(uint32_t(m.driver->GetVolumeHeaderData().freeBlocks), free - 7);
    // More than is free: an empty answer and nothing changed.
    const ExtentsDescriptorArray kept = moved;
    // This would need the 7 blocks and `free` more, with `free - 7` left. The old run must stay
    // allocated, because the fork still lives there.
    EXPECT_TRUE(allocation.RelocateFork(30, free, kept).IsEmpty());
    EXPECT_EQ(allocation.GetBitmap().GetFreeCount(), free - 7);
    EXPECT_TRUE(allocation.GetBitmap().TestBit(kept.At(0).start));
    EXPECT_EQ(RaisedCode([&] { (void)allocation.RelocateFork(kCatalogFileId, 1, kept); }), 0x4000Eu);
    EXPECT_EQ(RaisedCode([&] { (void)allocation.RelocateSpecialFile(allocation, 1); }), 0x4000Eu);
}

// Behind the catalog: one run for all of the grown tree, then seven clumps,
// each alone among used blocks.  Growth takes the clumps first (runs of the
// very length wanted); once they are taken, the long run lies between the
// tree's extents, where it cannot grow in place.
struct CatalogMoveLayout {
    // `start` and `count` are the catalog's first extent before the move, `big` and `whole` the
    // first block and length of the long run, and `freeCount` the number of blocks left free in
    // the whole layout.
    uint32_t start = 0, count = 0, whole = 0, big = 0, freeCount = 0;
};

CatalogMoveLayout LayOutCatalogMove(std::vector<uint8_t>& b) {
    CatalogMoveLayout layout;
    const uint32_t clump = GetBe32(b, kHeader + 272 + 8) / kBlock;
    layout.start = GetBe32(b, kHeader + 272 + 16);
    layout.count = GetBe32(b, kHeader + 272 + 20);
    EXPECT_GT(clump, 0u);
    auto isFree = [&](uint32_t block) { return !(b[kBlock + block / 8] & (0x80 >> (block % 8))); };
    auto setUsed = [&](uint32_t block, bool used) {
        if (used) b[kBlock + block / 8] |= uint8_t(0x80 >> (block % 8));
        else b[kBlock + block / 8] &= uint8_t(~(0x80 >> (block % 8)));
    };
    // Remembers the bitmap before everything is marked used, so the expectations below can show
    // that no block in real use is handed out as free.
    std::vector<bool> freeAtStart;
    for (uint32_t block = 0; block < 468; ++block) freeAtStart.push_back(isFree(block));
    for (uint32_t block = 0; block < 468; ++block) setUsed(block, true);
    // By the time it moves, the tree has its old blocks and seven clumps. The eighth clump is the
    // growth that causes the move.
    layout.whole = layout.count + 8 * clump;
    // One used block stays between the catalog and the long run, so the tree cannot simply extend
    // into it. With start 242 and count 20, block 262 stays used and `big` is 263.
    layout.big = layout.start + layout.count + 1;
    for (uint32_t k = 0; k < layout.whole; ++k, ++layout.freeCount) {
        EXPECT_TRUE(freeAtStart[layout.big + k]);
        setUsed(layout.big + k, false);
    }
    uint32_t at = layout.big + layout.whole + 1;
    // The step of clump + 1 leaves a used block between clumps, so they cannot join into longer
    // runs.
    for (int i = 0; i < 7; ++i, at += clump + 1)
        for (uint32_t k = 0; k < clump; ++k, ++layout.freeCount) {
            EXPECT_TRUE(freeAtStart[at + k]);
            setUsed(at + k, false);
        }
    PatchHeaders32(b, 48, layout.freeCount);
    return layout;
}

// The last three letters count in base 26, lowest digit first, which keeps the names different for
// the up to 4000 used here: 700 ends in YAB.
std::u16string MovingName(int i) {
    return u"move " + std::u16string(100, u'm') + char16_t(u'A' + i % 26) + char16_t(u'A' + i / 26 % 26) +
           char16_t(u'A' + i / 676);
}

// The catalog grows through clumps of free space until its space behind and
// before its extents is taken; the next growth moves the whole tree into the
// one run that holds it and a clump more.
TEST(HfsVolume, CatalogMovesWhenItCannotGrowInPlace) {
    auto disk = MakeVolume();
    std::vector<uint8_t>& b = disk->Bytes();
    const CatalogMoveLayout layout = LayOutCatalogMove(b);
    const uint32_t start = layout.start, count = layout.count, whole = layout.whole, big = layout.big;
    const uint32_t freeCount = layout.freeCount;
    std::vector<std::u16string> names;
    {
        Mounted m(*disk);
        ASSERT_NE(m.driver, nullptr);
        CatalogFile& c = m.Catalog();
        size_t most = 1;
        // The old extent and seven clumps make eight extents. Falling back to one after eight is
        // the sign that the tree has moved; the limit of 4000 ends the loop if it does not.
        for (int i = 0; i < 4000 && !(most == 8 && c.Extents().GetCount() == 1); ++i) {
            names.push_back(MovingName(i));
            c.CreateFile(Name(names.back()), kRootFolderId);
            most = std::max(most, c.Extents().GetCount());
        }
        ASSERT_EQ(most, 8u);
        ASSERT_EQ(c.Extents().GetCount(), 1u);
        EXPECT_EQ(c.Extents().At(0).start, big);
        EXPECT_EQ(c.Extents().GetTotal(), whole);
        AllocationFile& allocation = m.driver->GetMetadata().GetAllocationFile();
        // The seven clumps and the old run are free again.
        EXPECT_EQ(allocation.GetBitmap().GetFreeCount(), freeCount - whole + count);
        // The used block in front of the long run was not part of the move and must stay marked.
        EXPECT_TRUE(allocation.GetBitmap().TestBit(big - 1));
        for (uint32_t k = 0; k < count; ++k) EXPECT_FALSE(allocation.GetBitmap().TestBit(start + k));
        ExpectSound(m);
        m.driver->Dismount();
    }
    EXPECT_EQ(GetBe32(b, kHeader + 272 + 16), big);
    EXPECT_EQ(GetBe32(b, kHeader + 272 + 20), whole);
    Mounted again(*disk);
    ASSERT_NE(again.driver, nullptr);
    ExpectSound(again);
    // A missing record raises an error, which fails the test, so the calls need no expectation
    // around them.
    for (const std::u16string& name : names) (void)again.Catalog().GetRecordByName(Name(name), kRootFolderId);
    (void)again.Catalog().GetRecordByName(Name(u"PASSWORDS.TXT"), kRootFolderId);
}

// The move writes nothing to the old runs, and the fork data that names the
// new ones only after the copy: when that write fails, the volume keeps the
// old tree, whole, at its old place.
TEST(HfsVolume, CatalogMoveFailingBeforeItsForkDataKeepsTheOldTree) {
    auto disk = MakeVolume();
    std::vector<uint8_t>& b = disk->Bytes();
    const CatalogMoveLayout layout = LayOutCatalogMove(b);
    // A copy of the old tree's bytes as they are on the disk before the mount, compared both
    // before and after the failed dismount.
    const std::vector<uint8_t> oldTree(b.begin() + size_t(layout.start) * kBlock,
                                       b.begin() + size_t(layout.start + layout.count) * kBlock);
    {
        Mounted m(*disk);
        ASSERT_NE(m.driver, nullptr);
        CatalogFile& c = m.Catalog();
        size_t most = 1;
        for (int i = 0; i < 4000 && !(most == 8 && c.Extents().GetCount() == 1); ++i) {
            c.CreateFile(Name(MovingName(i)), kRootFolderId);
            most = std::max(most, c.Extents().GetCount());
        }
        ASSERT_EQ(c.Extents().At(0).start, layout.big);   // moved, in memory
        // The catalog has moved in memory, yet its old place on the disk is still as it was. Until
        // the new fork data is written, that is the one tree the volume header points to.
        EXPECT_TRUE(std::equal(oldTree.begin(), oldTree.end(), b.begin() + size_t(layout.start) * kBlock));
        // The primary volume header refuses its writes: the commit ends at the
        // fork data, after the copy.
        for (uint64_t s = kHeader / 512; s < (kHeader + 512) / 512; ++s) disk->failWrites.insert(s);
        EXPECT_EQ(RaisedCode([&] { m.driver->Dismount(); }), 0x40003u);
        EXPECT_TRUE(std::equal(oldTree.begin(), oldTree.end(), b.begin() + size_t(layout.start) * kBlock));
    }
    disk->failWrites.clear();
    // The header still names the old run, so the next mount reads the old tree, and the copy in
    // the new place has no effect.
    EXPECT_EQ(GetBe32(b, kHeader + 272 + 16), layout.start);
    EXPECT_EQ(GetBe32(b, kHeader + 272 + 20), layout.count);
    Mounted again(*disk);
    ASSERT_NE(again.driver, nullptr);
    EXPECT_TRUE(again.driver->IsReadOnly());   // marked as mounted, never cleanly unmounted
    ExpectSound(again);
    (void)again.Catalog().GetRecordByName(Name(u"PASSWORDS.TXT"), kRootFolderId);
    // The added files were in the tree that was not committed, so not even the first of them is
    // found.
    EXPECT_EQ(RaisedCode([&] { (void)again.Catalog().GetRecordByName(Name(MovingName(0)), kRootFolderId); }), 0x40011u);
}

}  // namespace

namespace {

// Clumps of free space each alone among used blocks: the catalog takes a new
// extent with every growth and keeps those behind its eighth as records of
// the extents overflow file, which the next mount reads back.
TEST(HfsVolume, CatalogExtentsBeyondEightGoToTheOverflowFile) {
    auto disk = MakeVolume();
    std::vector<uint8_t>& b = disk->Bytes();
    const uint32_t clump = GetBe32(b, kHeader + 272 + 8) / kBlock;
    const uint32_t start = GetBe32(b, kHeader + 272 + 16);
    const uint32_t count = GetBe32(b, kHeader + 272 + 20);
    // The bitmap as it was, so the loop below can check that each block it frees was free before
    // and holds nothing.
    std::vector<uint8_t> original(b.begin() + kBlock, b.begin() + kBlock + 59);
    std::fill(b.begin() + kBlock, b.begin() + kBlock + 59, 0xFF);
    uint32_t freeCount = 0;
    uint32_t at = start + count + 1;
    for (int i = 0; i < 11; ++i, at += clump + 1)
        for (uint32_t k = 0; k < clump; ++k, ++freeCount) {
            const uint32_t block = at + k;
            ASSERT_FALSE(original[block / 8] & (0x80 >> (block % 8)));
            b[kBlock + block / 8] &= uint8_t(~(0x80 >> (block % 8)));
        }
    PatchHeaders32(b, 48, freeCount);
    std::vector<std::u16string> names;
    ExtentsDescriptorArray grown;
    {
        Mounted m(*disk);
        ASSERT_NE(m.driver, nullptr);
        CatalogFile& c = m.Catalog();
        // Starting from one extent, ten growths by separate clumps make eleven. Eight fit in the
        // fork data, and three have to go to the overflow file.
        for (int i = 0; i < 4000 && c.Extents().GetCount() < 11; ++i) {
            names.push_back(u"far " + std::u16string(100, u'f') + char16_t(u'A' + i % 26) + char16_t(u'A' + i / 26 % 26) +
                            char16_t(u'A' + i / 676));
            c.CreateFile(Name(names.back()), kRootFolderId);
        }
        ASSERT_EQ(c.Extents().GetCount(), 11u);
        // Copied, because it is compared with a later mount after this catalog is gone.
        grown = c.Extents();
        // The records continue the fork data's eight extents.
        ExtentsDescriptorArray stored;
        // Rebuilds what the fork data holds, the first eight extents, as the starting point for
        // reading the rest. OfLength takes a start and a count, whereas BlockArea's own
        // constructor takes first and last block.
        for (size_t i = 0; i < 8; ++i) stored.AppendArea(BlockArea::OfLength(grown.At(i).start, grown.At(i).count));
        m.driver->GetMetadata().GetExtentsOverflowFile().ReadOverflowExtents(kCatalogFileId, kDataFork, stored, grown.GetTotal());
        ASSERT_EQ(stored.GetCount(), 11u);
        for (size_t i = 8; i < 11; ++i) EXPECT_EQ(stored.At(i), grown.At(i));
        ExpectSound(m);
        m.driver->Dismount();
    }
    // The fork data's total counts the overflow extents too. The next mount learns from it that
    // eight extents are not the whole file.
    EXPECT_EQ(GetBe32(b, kHeader + 272 + 12), uint32_t(grown.GetTotal()));   // totalBlocks
    Mounted again(*disk);
    ASSERT_NE(again.driver, nullptr);
    EXPECT_FALSE(again.driver->IsReadOnly());
    ASSERT_EQ(again.Catalog().Extents().GetCount(), 11u);
    for (size_t i = 0; i < 11; ++i) EXPECT_EQ(again.Catalog().Extents().At(i), grown.At(i));
    ExpectSound(again);
    for (const std::u16string& name : names) (void)again.Catalog().GetRecordByName(Name(name), kRootFolderId);
}

}  // namespace

namespace {

// Nodes whose buffers went to other nodes keep their kind, links and first
// and last keys: a search that these decide reads no node again.
TEST(HfsVolume, SearchesDecidedByNodeDescriptionsReadNoNode) {
    auto disk = MakeVolume();
    Mounted m(*disk);
    ASSERT_NE(m.driver, nullptr);
    CatalogFile& c = m.Catalog();
    for (int i = 0; i < 300; ++i)
        c.CreateFolder(Name(u"desc " + std::u16string(100, u'd') + char16_t(u'A' + i % 26) + char16_t(u'A' + i / 26)),
                       kRootFolderId);
    ASSERT_GE(uint32_t(c.Header().treeDepth), 2u);
    // A walk over every leaf takes all eight buffers from the nodes used so
    // far, the root and the index nodes among them.
    uint64_t records = 0;
    c.ForEachLeafRecord([&](const uint8_t*, const uint8_t*, uint32_t) { ++records; });
    ASSERT_EQ(records, uint64_t(c.Header().leafRecords));
    const std::vector<uint32_t> cached = c.CachedNodeOrder();
    // The root and the first leaf must be out of the cache. If they were still in it, an unchanged
    // load count would prove nothing.
    ASSERT_EQ(std::count(cached.begin(), cached.end(), c.Header().rootNode), 0);
    ASSERT_EQ(std::count(cached.begin(), cached.end(), c.Header().firstLeafNode), 0);
    const uint64_t loads = c.NodeLoads();
    // Parent 1 lies below every key of the tree (the root folder's thread
    // has parent 1 and an empty name).
    const std::vector<uint8_t> below = CatalogFile::MakeKey(0, Name(u""));
    const RecordPosition first = c.Search(below.data());
    EXPECT_EQ(first.node, uint32_t(c.Header().firstLeafNode));
    EXPECT_EQ(first.record, 0u);
    EXPECT_EQ(c.NodeLoads(), loads);
    // Above every key: the last leaf's end, through each level's last child.
    const std::vector<uint8_t> above = CatalogFile::MakeKey(0xFFFFFFF0u, Name(u"z"));
    const uint32_t lastLeaf = c.Header().lastLeafNode;
    // Reading the record count may load the leaf, so the load count for the second search is taken
    // after it.
    const uint16_t lastCount = uint16_t(c.GetNode(lastLeaf).GetRecordCount());
    const uint64_t before = c.NodeLoads();
    const RecordPosition end = c.Search(above.data());
    EXPECT_EQ(end.node, lastLeaf);
    // One past the last record: the place where a key above the whole tree would be inserted.
    EXPECT_EQ(end.record, lastCount);
    EXPECT_EQ(c.NodeLoads(), before);
    // Keys between a node's limits still read it, and find their records.
    for (int i = 0; i < 300; i += 37)
        (void)c.GetRecordByName(Name(u"desc " + std::u16string(100, u'd') + char16_t(u'A' + i % 26) +
                                     char16_t(u'A' + i / 26)),
                                kRootFolderId);
    ExpectSound(m);
}

}  // namespace

namespace {

TEST(HfsVolume, OverflowExtentsRefusals) {
    auto disk = MakeVolume();
    {
        Mounted m(*disk);
        ASSERT_NE(m.driver, nullptr);
        // The extents overflow file cannot hold records of its own runs.
        ExtentsOverflowFile& extents = m.driver->GetMetadata().GetExtentsOverflowFile();
        const ExtentsDescriptorArray kept = extents.Extents();
        // Adds made-up single blocks with gaps between them, so that they stay separate extents,
        // until there are nine, one more than the fork data can hold.
        for (uint32_t k = 0; extents.Extents().GetCount() < 9; ++k)
            extents.Extents().AppendArea(BlockArea(450 + 2 * k, 450 + 2 * k));
        EXPECT_EQ(RaisedCode([&] { extents.WriteOverflowExtents(); }), 0x4000Du);
        // The true extents go back before anything else uses the file, since the made-up ones
        // point at blocks it does not own. The next call shows that it was the ninth extent that
        // was refused.
        extents.Extents() = kept;
        EXPECT_EQ(RaisedCode([&] { extents.WriteOverflowExtents(); }), 0u);
        // Up to eight extents live in the fork data alone.
        const uint64_t records = m.driver->GetMetadata().GetExtentsOverflowFile().Header().leafRecords;
        EXPECT_EQ(RaisedCode([&] { m.Catalog().WriteOverflowExtents(); }), 0u);
        EXPECT_EQ(RaisedCode([&] { m.driver->GetMetadata().GetAttributesFile().WriteOverflowExtents(); }), 0u);
        // The calls above had nothing to store beyond the fork data, so the overflow tree must not
        // have gained or lost a record.
        EXPECT_EQ(uint64_t(extents.Header().leafRecords), records);
    }
    std::vector<uint8_t> bitmap(59, 0xFF);
    Mounted m(*disk, bitmap.data(), uint32_t(bitmap.size()));
    ASSERT_NE(m.driver, nullptr);
    ASSERT_TRUE(m.driver->IsReadOnly());
    // These files have no overflow extents to write, as the first half shows. The read-only rule
    // is still checked first and refuses the call.
    EXPECT_EQ(RaisedCode([&] { m.Catalog().WriteOverflowExtents(); }), 0x4000Cu);
    EXPECT_EQ(RaisedCode([&] { m.driver->GetMetadata().GetAttributesFile().WriteOverflowExtents(); }), 0x4000Cu);
}

}  // namespace
