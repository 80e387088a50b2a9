// The children of a folder walked in catalog order over the volume made on
// macOS (rebuilt in memory): order, lookup by name, the end, and catalogs
// that disagree with the folder's valence.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fsdriver/hfsplus/hfs_directory_items.h"
#include "fsdriver/hfsplus/hfs_driver.h"
#include "fsdriver/hfsplus/hfs_trees.h"
#include "fsdriver/hfsplus/hfsplus_zlib_volume.h"
#include "fsdriver/test_support.h"

namespace HfsItemsTest {

using namespace FsDriver;
using namespace FsDriver::hfsplus;
using FsDriverTest::CountingDisk;

// Steps an iterator through the children of one folder and compares positions, names, ids and
// error codes with what the catalog holds. A test builds its own Volume, usually makes a folder of
// files in it, wraps the folder's id in a content object and enters it with BeginAt or FindChild.
// Advance then moves on until the iterator equals an end value built from the folder id alone.
// Some tests first store a wrong child count, so that count and records can be told apart.
uint32_t nextItemsKey = 0x4A00;

// Zero stands for no throw, so an action that wrongly succeeds fails its comparison with a nonzero
// code. Exceptions of other types pass through to the test framework.
uint32_t CodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Common::Error& error) {
        return error.GetCode();
    }
    return 0;
}

struct Volume {
    Volume() : disk(std::make_unique<CountingDisk>(HfsFixture::kVolumeBytes / 512)) {
        for (const HfsFixture::Run& run : HfsFixture::kRuns)
            std::memcpy(disk->Bytes().data() + run.offset, run.bytes, run.length);
        driver = static_cast<HFSPlusDriver*>(
            OpenHfsPlusVolume(disk.get(), 0, disk->GetLastSector() + 1, nextItemsKey++, nullptr, nullptr, 0));
        held = ReferencePtr<FileSystemDriver>(driver);
    }
    HFSPlusMetadata& Meta() { return driver->GetMetadata(); }
    CatalogFile& Catalog() { return Meta().GetCatalogFile(); }
    uint32_t IdOf(const std::u16string& name, uint32_t parent) {
        // The id lies 8 bytes into folder and file records alike, after the type (2), the flags
        // (2) and a 4-byte field, so one offset serves both.
        return LoadBe32(Catalog().GetRecordByName(HFSPlusString(name), parent).data() + 8);
    }
    // Changes the stored child count and leaves the child records alone, which makes the two
    // disagree. The record is read first so that its other fields are written back as they were.
    void SetValence(uint32_t folder, uint32_t valence) {
        FolderRecord record;
        std::memcpy(&record, Catalog().GetRecordById(folder).data(), sizeof(record));
        record.valence = valence;
        Catalog().UpdateFolderRecord(folder, record);
    }
    // A new folder in the root holding the given files.
    uint32_t MakeFolder(const std::vector<std::u16string>& files) {
        Catalog().CreateFolder(HFSPlusString(u"items"), kRootFolderId);
        const uint32_t folder = IdOf(u"items", kRootFolderId);
        for (const std::u16string& file : files) Catalog().CreateFile(HFSPlusString(file), folder);
        return folder;
    }

    // Members are destroyed in reverse order of declaration: held drops its driver reference
    // before the disk under that driver is freed. The plain driver pointer owns nothing.
    std::unique_ptr<CountingDisk> disk;
    HFSPlusDriver* driver = nullptr;
    ReferencePtr<FileSystemDriver> held;
};

std::u16string Wide(const HFSPlusString& name) { return name.Units(); }

// Walks from the first child to the end, names in order.
std::vector<std::u16string> Walk(Volume& v, HFSPlusAbstractDirectoryContent& content) {
    std::vector<std::u16string> names;
    HFSPlusDirectoryItemsIterator it = HFSPlusDirectoryItemsIterator::BeginAt(v.Meta(), content, 0);
    // The end needs no position, just the folder id. An error from BeginAt or Advance leaves
    // through Walk, and the names gathered so far are lost.
    const HFSPlusDirectoryItemsBaseIterator end(content.GetFolderId());
    while (it != end) {
        names.push_back(Wide(it.CurrentName()));
        it.Advance();
    }
    return names;
}

TEST(HfsDirectoryItems, EmptyFolderIsAtTheEndAtOnce) {
    Volume v;
    const uint32_t folder = v.MakeFolder({});
    HFSPlusDirectoryContent content(v.Meta(), folder);
    // Position 0 of an empty folder is the end, not an error; position 3 of a folder of three is
    // refused in the next test.
    HFSPlusDirectoryItemsIterator it = HFSPlusDirectoryItemsIterator::BeginAt(v.Meta(), content, 0);
    EXPECT_TRUE(it == HFSPlusDirectoryItemsBaseIterator(folder));
    it.Advance();
    EXPECT_TRUE(it == HFSPlusDirectoryItemsBaseIterator(folder));
    EXPECT_EQ(CodeOf([&] { (void)HFSPlusDirectoryItemsIterator::FindChild(v.Meta(), content, HFSPlusString(u"a")); }),
              0x40011u);
    EXPECT_EQ(CodeOf([&] { (void)it.CurrentRecord(); }), 0x4000Du);
}

TEST(HfsDirectoryItems, ThreeChildrenInKeyOrderToTheEnd) {
    Volume v;
    // The files go in as b, C, a and must come out as a, b, C. Ordering by raw code units would
    // put C (0x43) before a (0x61), so the walk shows that key order ignores case.
    const uint32_t folder = v.MakeFolder({u"b", u"C", u"a"});
    HFSPlusDirectoryContent content(v.Meta(), folder);
    EXPECT_EQ(content.GetItemCount(), 3u);
    EXPECT_EQ(Walk(v, content), (std::vector<std::u16string>{u"a", u"b", u"C"}));

    // Positions count from 0, so 2 is the last of three. One Advance takes the index to 3, equal
    // to the count, and there it stays.
    HFSPlusDirectoryItemsIterator last = HFSPlusDirectoryItemsIterator::BeginAt(v.Meta(), content, 2);
    EXPECT_EQ(Wide(last.CurrentName()), u"C");
    EXPECT_EQ(last.CurrentItemId(), v.IdOf(u"C", folder));
    EXPECT_EQ(LoadBe16(last.CurrentRecord().data()), kFileRecord);
    EXPECT_TRUE(last.IsAtLastChild());
    last.Advance();
    EXPECT_EQ(last.Index(), 3u);
    EXPECT_TRUE(last == HFSPlusDirectoryItemsBaseIterator(folder));
    EXPECT_EQ(last.CurrentName().GetLength(), 0u);
    last.Advance();   // nothing further
    EXPECT_EQ(last.Index(), 3u);
    EXPECT_TRUE(last == HFSPlusDirectoryItemsBaseIterator(folder));

    EXPECT_EQ(CodeOf([&] { (void)HFSPlusDirectoryItemsIterator::BeginAt(v.Meta(), content, 3); }), 0x4000Du);
    // A file id is no folder.
    HFSPlusDirectoryContent file(v.Meta(), v.IdOf(u"a", folder));
    EXPECT_EQ(CodeOf([&] { (void)HFSPlusDirectoryItemsIterator::BeginAt(v.Meta(), file, 0); }), 0x4000Du);
}

TEST(HfsDirectoryItems, FindChildIgnoresAsciiCaseAndCountsItsPlace) {
    Volume v;
    const uint32_t folder = v.MakeFolder({u"b", u"C", u"a"});
    HFSPlusDirectoryContent content(v.Meta(), folder);
    // B matches the stored b, whose index 1 is the number of children ahead of it in key order
    // (just a).
    HFSPlusDirectoryItemsIterator it = HFSPlusDirectoryItemsIterator::FindChild(v.Meta(), content, HFSPlusString(u"B"));
    EXPECT_EQ(it.Index(), 1u);
    EXPECT_EQ(Wide(it.CurrentKeyName()), u"b");
    EXPECT_EQ(it.CurrentItemId(), v.IdOf(u"b", folder));
    EXPECT_FALSE(it.IsAtLastChild());
    EXPECT_TRUE(it == HFSPlusDirectoryItemsIterator::BeginAt(v.Meta(), content, 1));
    it.Advance();
    EXPECT_EQ(Wide(it.CurrentName()), u"C");
    EXPECT_EQ(CodeOf([&] { (void)HFSPlusDirectoryItemsIterator::FindChild(v.Meta(), content, HFSPlusString(u"d")); }),
              0x40011u);
    // In HFS+ a folder's own thread record is keyed by the folder id and an empty name, so an
    // empty name must be answered as missing and not land on that record.
    EXPECT_EQ(CodeOf([&] { (void)HFSPlusDirectoryItemsIterator::FindChild(v.Meta(), content, HFSPlusString()); }),
              0x40011u);
    // Iterators of different folders do not compare.
    HFSPlusDirectoryContent root(v.Meta(), kRootFolderId);
    EXPECT_EQ(CodeOf([&] { (void)(it == HFSPlusDirectoryItemsIterator::BeginAt(v.Meta(), root, 0)); }), 0x4000Du);
}

struct ValenceCase {
    const char* what;
    uint32_t valence;        // stored over a folder of four files
    uint32_t advancesOk;     // Advance calls from the first child that succeed
};

TEST(HfsDirectoryItems, CatalogThatDisagreesWithTheValenceIsCorrupt) {
    // With a count of 3, Advance moves from index 0 to 1 and 2, then meets d where the count
    // allows no child and throws. With 2 it moves once and the next call throws. The calls that
    // succeed are the count less one.
    const ValenceCase cases[] = {
        {"one child more than counted: refused past the third", 3, 2},
        {"two children more than counted: refused past the second", 2, 1},
    };
    for (const ValenceCase& c : cases) {
        SCOPED_TRACE(c.what);
        Volume v;
        const uint32_t folder = v.MakeFolder({u"a", u"b", u"c", u"d"});
        v.SetValence(folder, c.valence);
        HFSPlusDirectoryContent content(v.Meta(), folder);
        HFSPlusDirectoryItemsIterator it = HFSPlusDirectoryItemsIterator::BeginAt(v.Meta(), content, 0);
        for (uint32_t i = 0; i < c.advancesOk; ++i) it.Advance();
        EXPECT_EQ(CodeOf([&] { it.Advance(); }), 0x4000Du);
        EXPECT_EQ(CodeOf([&] { Walk(v, content); }), 0x4000Du);
        if (c.valence > 4) {
            EXPECT_EQ(CodeOf([&] { (void)HFSPlusDirectoryItemsIterator::BeginAt(v.Meta(), content, 4); }), 0x4000Du);
        }
    }
}

// A count above the folder's records is what a create or a delete leaves
// when the disk stops between the folder record and the child's record (the
// count rises first and falls last): the folder lists every record it holds
// and ends there, also when it holds none.
TEST(HfsDirectoryItems, CountAboveTheRecordsListsEveryRecord) {
    for (const uint32_t valence : {5u, 9u}) {
        SCOPED_TRACE(valence);
        Volume v;
        const uint32_t folder = v.MakeFolder({u"a", u"b", u"c", u"d"});
        v.SetValence(folder, valence);
        HFSPlusDirectoryContent content(v.Meta(), folder);
        EXPECT_EQ(Walk(v, content), (std::vector<std::u16string>{u"a", u"b", u"c", u"d"}));
        HFSPlusDirectoryItemsIterator it = HFSPlusDirectoryItemsIterator::FindChild(v.Meta(), content, HFSPlusString(u"d"));
        EXPECT_EQ(it.Index(), 3u);
        // From d at index 3 the count still promises more children, but no record follows, so
        // Advance goes to the end: the id becomes kNoItem and reading the record is refused.
        it.Advance();
        EXPECT_EQ(it.CurrentItemId(), HFSPlusDirectoryItemsBaseIterator::kNoItem);
        EXPECT_EQ(CodeOf([&] { (void)it.CurrentRecord(); }), 0x4000Du);
    }
    Volume v;
    const uint32_t empty = v.MakeFolder({});
    v.SetValence(empty, 1);
    HFSPlusDirectoryContent content(v.Meta(), empty);
    EXPECT_TRUE(Walk(v, content).empty());
    EXPECT_EQ(CodeOf([&] { (void)HFSPlusDirectoryItemsIterator::FindChild(v.Meta(), content, HFSPlusString(u"a")); }),
              0x40011u);
}

TEST(HfsDirectoryItems, RootListsEveryChildThePrivateDataFolderIncluded) {
    Volume v;
    // The leaf records of the root's folders and files, in key order.
    std::vector<std::u16string> expected;
    // A catalog key is a 2-byte key length, a 4-byte parent id and, from offset 6, the name with
    // its own 2-byte length. Taking 4 from the key length leaves the name field: six letters give
    // a key length of 18 and a field of 14 bytes.
    v.Catalog().ForEachLeafRecord([&](const uint8_t* key, const uint8_t* data, uint32_t length) {
        if (length < 2 || LoadBe32(key + 2) != kRootFolderId) return;
        const uint16_t type = LoadBe16(data);
        // The root's own thread record is also keyed by the root id, so the type must be tested to
        // keep it out of the list.
        if (type == kFolderRecord || type == kFileRecord)
            expected.push_back(HFSPlusString::FromStored(key + 6, LoadBe16(key) - 4).Units());
    });
    HFSPlusDirectoryContent root(v.Meta(), kRootFolderId);
    const std::vector<std::u16string> names = Walk(v, root);
    EXPECT_EQ(names, expected);
    EXPECT_EQ(names.size(), root.GetItemCount());
    // Nothing is hidden at this level: the private data folder is listed, counted and found by
    // name.
    HFSPlusString privateName;
    privateName.SetPrivateDataName();
    HFSPlusDirectoryItemsIterator it = HFSPlusDirectoryItemsIterator::FindChild(v.Meta(), root, privateName);
    EXPECT_EQ(it.CurrentItemId(), v.Catalog().GetPrivateDataFolderId());
    EXPECT_TRUE(it.CurrentName().IsPrivateDataName());
    EXPECT_EQ(LoadBe16(it.CurrentRecord().data()), kFolderRecord);
}

}  // namespace HfsItemsTest
