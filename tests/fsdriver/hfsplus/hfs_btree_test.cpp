// The B-tree engine of the HFS+ driver over the volume made on macOS
// (rebuilt in memory): the tree shapes of insertion and removal (records
// move to the right only, into new nodes; new levels above a root), the
// tree file's queries, node allocation, the node cache that never drops a
// changed node, the record buffers, the node size read from a tree's first
// sector, and the order in which a commit writes what it changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fsdriver/hfsplus/hfs_driver.h"
#include "fsdriver/hfsplus/hfs_trees.h"
#include "fsdriver/hfsplus/hfsplus_zlib_volume.h"
#include "fsdriver/test_support.h"

namespace HfsBTreeTest {

using namespace FsDriver;
using namespace FsDriver::hfsplus;
using FsDriverTest::CountingDisk;

uint32_t nextTreeKey = 0x5200;
constexpr uint32_t kBlock = 4096;
constexpr size_t kHeader = 1024;

uint32_t CodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Common::Error& error) {
        return error.GetCode();
    }
    return 0;
}

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t Be32(const std::vector<uint8_t>& b, size_t at) { return Be32(b.data() + at); }

// Every write request in order: (first sector, sector count).  With
// `stopAt`, the disk stops taking writes at that request of the log (from 1)
// and every later one, as at a power cut.
class RecordingDisk : public CountingDisk {
public:
    using CountingDisk::CountingDisk;
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        if (operation == Fdisk::kIoWrite && stopAt && log.size() + 1 >= stopAt) {
            log.emplace_back(sector, count);
            return Common::Error(1, 0xF5F9, Common::kErrorWriteFailed);
        }
        Common::Error error = CountingDisk::Io(operation, sector, buffer, count);
        if (operation == Fdisk::kIoWrite) log.emplace_back(sector, count);
        return error;
    }
    std::vector<std::pair<uint64_t, uint64_t>> log;
    uint64_t stopAt = 0;
};

std::unique_ptr<RecordingDisk> MakeVolume() {
    auto disk = std::make_unique<RecordingDisk>(HfsFixture::kVolumeBytes / 512);
    for (const HfsFixture::Run& run : HfsFixture::kRuns)
        std::memcpy(disk->Bytes().data() + run.offset, run.bytes, run.length);
    return disk;
}

struct Mounted {
    explicit Mounted(Fdisk::SimpleDisk& disk)
        : driver(static_cast<HFSPlusDriver*>(
              OpenHfsPlusVolume(&disk, 0, disk.GetLastSector() + 1, nextTreeKey++, nullptr, nullptr, 0))),
          held(driver) {}
    HFSPlusDriver* driver;
    ReferencePtr<FileSystemDriver> held;
    CatalogFile& Catalog() { return driver->GetMetadata().GetCatalogFile(); }
    ExtentsOverflowFile& Extents() { return driver->GetMetadata().GetExtentsOverflowFile(); }
};

void ExpectSound(SpecialFileWithBTree& tree) {
    std::string why;
    EXPECT_TRUE(tree.CheckStructure(&why)) << why;
}

// Extents overflow keys: one fork of one file, ordered by start block.
std::vector<uint8_t> ExtentKey(uint32_t start, uint32_t file = 100) {
    return {0, 10, 0, 0, uint8_t(file >> 24), uint8_t(file >> 16), uint8_t(file >> 8), uint8_t(file),
            uint8_t(start >> 24), uint8_t(start >> 16), uint8_t(start >> 8), uint8_t(start)};
}

void InsertExtent(SpecialFileWithBTree& tree, uint32_t start) {
    const std::vector<uint8_t> key = ExtentKey(start);
    const std::vector<uint8_t> data(64, uint8_t(start));
    tree.InsertRecord(key.data(), 12, data.data(), 64);
}

uint32_t StartOf(const uint8_t* key) { return Be32(key + 8); }

// The commit of `change` (made on the extents file of a volume copied from
// `base`) stopped at each of its writes in turn, as at a power cut:
// `stopped` judges the dismount's error code, `judge` the extents file of
// the volume mounted again.  The commit writes more than `least` requests.
template <typename Change, typename Stopped, typename Judge>
void ForEachStoppingWrite(RecordingDisk& base, size_t least, Change change, Stopped stopped, Judge judge) {
    size_t writes = 0;
    {
        auto disk = std::make_unique<RecordingDisk>(HfsFixture::kVolumeBytes / 512);
        disk->Bytes() = base.Bytes();
        Mounted m(*disk);
        change(m.Extents());
        disk->log.clear();
        m.driver->Dismount();
        writes = disk->log.size();
    }
    ASSERT_GT(writes, least);
    for (size_t stop = 1; stop <= writes; ++stop) {
        SCOPED_TRACE("the disk stops at write " + std::to_string(stop));
        auto disk = std::make_unique<RecordingDisk>(HfsFixture::kVolumeBytes / 512);
        disk->Bytes() = base.Bytes();
        {
            Mounted m(*disk);
            change(m.Extents());
            disk->log.clear();
            disk->stopAt = stop;
            stopped(CodeOf([&] { m.driver->Dismount(); }));
        }
        disk->stopAt = 0;
        Mounted again(*disk);
        ASSERT_NE(again.driver, nullptr);
        judge(again.Extents());
    }
}

// The child an index record names.
uint32_t ChildAt(SpecialFileWithBTree& tree, uint32_t node, uint32_t i) {
    NodeBlock block = tree.GetNode(node);
    uint32_t length = 0;
    const uint8_t* data = tree.RecordData(block, i, length);
    return Be32(data);
}

// An empty tree gets a leaf root; its second record a root above it, with
// one record for the leaf.
TEST(HfsBTree, FirstRecordsBuildTheFirstLevels) {
    auto disk = MakeVolume();
    Mounted m(*disk);
    ExtentsOverflowFile& x = m.Extents();
    ASSERT_EQ(uint32_t(x.Header().treeDepth), 0u);
    const uint32_t free = x.Header().freeNodes;
    InsertExtent(x, 8);
    const uint32_t leaf = x.Header().rootNode;
    EXPECT_EQ(uint32_t(x.Header().treeDepth), 1u);
    EXPECT_EQ(leaf, 1u);   // the lowest free node
    EXPECT_EQ(uint32_t(x.Header().firstLeafNode), leaf);
    EXPECT_EQ(uint32_t(x.Header().lastLeafNode), leaf);
    EXPECT_EQ(uint32_t(x.Header().leafRecords), 1u);
    EXPECT_EQ(uint32_t(x.Header().freeNodes), free - 1);
    EXPECT_EQ(x.GetNode(leaf).GetBackwardLink(), 0u);
    InsertExtent(x, 16);
    EXPECT_EQ(uint32_t(x.Header().treeDepth), 2u);
    const uint32_t root = x.Header().rootNode;
    ASSERT_NE(root, leaf);
    EXPECT_EQ(x.GetNode(root).Kind(), kIndexNode);
    EXPECT_EQ(x.GetNode(root).GetRecordCount(), 1u);
    EXPECT_EQ(ChildAt(x, root, 0), leaf);
    EXPECT_EQ(x.GetNode(leaf).GetRecordCount(), 2u);
    EXPECT_EQ(uint32_t(x.Header().leafRecords), 2u);
    ExpectSound(x);
}

// Ascending records fill a leaf, then one behind it (52 records of 76 bytes
// fill a node of 4096).  A record in the middle of the full leaf pushes its
// last record out, into a new leaf directly behind it (not into the
// neighbour, which has room), whose separator joins the root; a record
// below every key of a leaf becomes its separator in the root.
TEST(HfsBTree, InsertionMovesRecordsRightIntoNewNodes) {
    auto disk = MakeVolume();
    Mounted m(*disk);
    ExtentsOverflowFile& x = m.Extents();
    for (uint32_t i = 0; i < 60; ++i) InsertExtent(x, 10 * (i + 1));
    const uint32_t first = x.Header().firstLeafNode;
    const uint32_t second = x.GetNode(first).GetForwardLink();
    ASSERT_NE(second, 0u);
    ASSERT_EQ(x.GetNode(first).GetRecordCount(), 52u);
    ASSERT_EQ(x.GetNode(second).GetRecordCount(), 8u);
    ASSERT_TRUE(x.IsNodeFull(first));
    EXPECT_FALSE(x.IsNodeFull(second));
    InsertExtent(x, 15);   // between the first two records
    const uint32_t pushed = x.GetNode(first).GetForwardLink();
    ASSERT_NE(pushed, second);
    EXPECT_EQ(x.GetNode(pushed).GetForwardLink(), second);
    EXPECT_EQ(x.GetNode(second).GetBackwardLink(), pushed);
    ASSERT_EQ(x.GetNode(pushed).GetRecordCount(), 1u);
    EXPECT_EQ(StartOf(x.GetNode(pushed).GetRecord(0)), 520u);   // the first leaf's last record
    EXPECT_EQ(x.GetNode(second).GetRecordCount(), 8u);
    EXPECT_EQ(StartOf(x.GetNode(first).GetRecord(1)), 15u);
    const uint32_t root = x.Header().rootNode;
    ASSERT_EQ(x.GetNode(root).GetRecordCount(), 3u);
    EXPECT_EQ(ChildAt(x, root, 1), pushed);
    EXPECT_EQ(StartOf(x.GetNode(root).GetRecord(1)), 520u);
    // Between the last key of the new leaf and the first of the second: at
    // the front of the second, whose separator becomes the new key.
    InsertExtent(x, 525);
    EXPECT_EQ(StartOf(x.GetNode(second).GetRecord(0)), 525u);
    EXPECT_EQ(StartOf(x.GetNode(root).GetRecord(2)), 525u);
    EXPECT_EQ(uint32_t(x.Header().leafRecords), 62u);
    ExpectSound(x);
}

// Catalog records of different sizes: a large record that does not fit
// where it goes even with the records behind it moved out splits the leaf
// at the insertion point; the new leaf holds it and the rest, and its
// separator is the large record's key.
TEST(HfsBTree, SplitAtTheInsertionPoint) {
    auto disk = MakeVolume();
    Mounted m(*disk);
    CatalogFile& c = m.Catalog();
    const uint8_t small[2] = {0, 1};
    auto name = [](int n) {
        std::u16string text = u"s0000";
        for (int k = 4; k > 0; --k, n /= 10) text[k] = char16_t(u'0' + n % 10);
        return text;
    };
    // Small records at the end of the key order until a second leaf opens.
    const uint32_t leaves = [&] {
        uint32_t count = 0;
        for (uint32_t node = c.Header().firstLeafNode; node; node = c.GetNode(node).GetForwardLink()) ++count;
        return count;
    }();
    uint32_t full = 0;
    int made = 0;
    for (; made < 2000; ++made) {
        const std::vector<uint8_t> key = CatalogFile::MakeKey(1000, HFSPlusString(name(made)));
        c.InsertRecord(key.data(), uint32_t(key.size()), small, 2);
        full = c.Header().lastLeafNode;
        if (c.GetNode(full).GetBackwardLink() != 0 && c.GetNode(full).GetRecordCount() == 1 &&
            c.GetNode(c.GetNode(full).GetBackwardLink()).GetRecordCount() > 100)
            break;
    }
    full = c.GetNode(full).GetBackwardLink();
    const uint32_t count = c.GetNode(full).GetRecordCount();
    ASSERT_GT(count, 100u) << leaves;
    const uint32_t next = c.GetNode(full).GetForwardLink();
    // Before the third record from the end, a record of 690 bytes.
    HFSPlusString big;
    {
        NodeBlock block = c.GetNode(full);
        HFSPlusString stored;
        uint32_t parent = 0;
        ASSERT_TRUE(c.KeyAt({full, uint16_t(count - 4)}, parent, &stored));
        (void)block;
        std::u16string text;
        stored.ToWide(text);
        big = HFSPlusString(text + std::u16string(200, u'z'));
    }
    const std::vector<uint8_t> key = CatalogFile::MakeKey(1000, big);
    const std::vector<uint8_t> data(248, 7);
    ASSERT_FALSE(c.GetNode(full).CanInsertAt(count - 3, RecordSize(uint32_t(key.size()), 248)));
    c.InsertRecord(key.data(), uint32_t(key.size()), data.data(), 248);
    EXPECT_EQ(c.GetNode(full).GetRecordCount(), count - 3);
    const uint32_t created = c.GetNode(full).GetForwardLink();
    ASSERT_NE(created, next);
    EXPECT_EQ(c.GetNode(created).GetForwardLink(), next);
    EXPECT_EQ(c.GetNode(created).GetRecordCount(), 4u);
    EXPECT_EQ(c.CompareKeys(c.GetNode(created).GetRecord(0), key.data()), 0);
    const RecordPosition separator = c.Search(key.data(), 2);
    ASSERT_FALSE(separator.IsInvalid());
    EXPECT_EQ(ChildAt(c, separator.node, separator.record), created);
    EXPECT_EQ(c.CompareKeys(c.GetNode(separator.node).GetRecord(separator.record), key.data()), 0);
    ExpectSound(c);
}

// Removing the only record of a leaf frees it and its index record; removing
// every record empties the tree; removing from an empty tree is refused.
TEST(HfsBTree, RemovalFreesEmptiedNodesUpTheLevels) {
    auto disk = MakeVolume();
    Mounted m(*disk);
    ExtentsOverflowFile& x = m.Extents();
    for (uint32_t i = 0; i < 60; ++i) InsertExtent(x, 10 * (i + 1));
    InsertExtent(x, 15);   // a leaf of one record (the pushed one) between the two
    const uint32_t first = x.Header().firstLeafNode;
    const uint32_t lone = x.GetNode(first).GetForwardLink();
    const uint32_t second = x.GetNode(lone).GetForwardLink();
    const uint32_t free = x.Header().freeNodes;
    const RecordPosition position = x.Search(ExtentKey(520).data());
    ASSERT_EQ(position.node, lone);
    x.DeleteRecord(position);
    EXPECT_EQ(x.GetNode(first).GetForwardLink(), second);
    EXPECT_EQ(x.GetNode(second).GetBackwardLink(), first);
    EXPECT_EQ(uint32_t(x.Header().freeNodes), free + 1);
    EXPECT_EQ(x.GetNode(x.Header().rootNode).GetRecordCount(), 2u);
    EXPECT_EQ(x.GetNode(lone).GetRecordCount(), 0u);
    ExpectSound(x);
    // Record 0 of a leaf: the separator above becomes the leaf's new first key.
    x.DeleteRecord(x.Search(ExtentKey(530).data()));
    EXPECT_EQ(StartOf(x.GetNode(x.Header().rootNode).GetRecord(1)), 540u);
    ExpectSound(x);
    for (uint32_t left = x.Header().leafRecords; left > 0; --left) x.DeleteRecord({x.Header().firstLeafNode, 0});
    EXPECT_EQ(uint32_t(x.Header().treeDepth), 0u);
    EXPECT_EQ(uint32_t(x.Header().rootNode), 0u);
    EXPECT_EQ(uint32_t(x.Header().firstLeafNode), 0u);
    EXPECT_EQ(uint32_t(x.Header().lastLeafNode), 0u);
    EXPECT_EQ(uint32_t(x.Header().freeNodes), uint32_t(x.Header().totalNodes) - 1);
    EXPECT_EQ(CodeOf([&] { x.DeleteRecord({1, 0}); }), 0x4000Du);
    ExpectSound(x);
}

TEST(HfsBTree, TreeFileQueries) {
    auto disk = MakeVolume();
    Mounted m(*disk);
    ExtentsOverflowFile& x = m.Extents();
    EXPECT_FALSE(x.NonEmptyRootHasSibling());
    EXPECT_EQ(x.LastNodeAtLevel(1), 0u);
    EXPECT_EQ(x.LastNodeAtLevel(2), 0u);   // a tree below the level: its root
    EXPECT_TRUE(x.IsPastEnd(RecordPosition{}, 1));
    for (uint32_t i = 0; i < 60; ++i) InsertExtent(x, 10 * (i + 1));
    const uint32_t last = x.Header().lastLeafNode;
    const uint32_t root = x.Header().rootNode;
    EXPECT_EQ(x.LastNodeAtLevel(1), last);
    EXPECT_EQ(x.LastNodeAtLevel(2), root);
    EXPECT_EQ(x.LastNodeAtLevel(3), root);   // a level above the root: the root
    EXPECT_EQ(CodeOf([&] { (void)x.LastNodeAtLevel(0); }), 0x4000Du);
    const uint16_t count = uint16_t(x.GetNode(last).GetRecordCount());
    EXPECT_TRUE(x.IsPastEnd({last, count}, 1));
    EXPECT_FALSE(x.IsPastEnd({last, 0}, 1));
    EXPECT_TRUE(x.IsPastEnd({last, 0}, 3));   // no such level
    EXPECT_EQ(CodeOf([&] { (void)x.IsPastEnd({last, 0}, 0); }), 0x4000Du);
    EXPECT_FALSE(x.RootHasSibling());
    EXPECT_TRUE(x.IsNodeFull(0));             // the header node
    EXPECT_EQ(x.FirstKeySizeOf(last), 12u);
    EXPECT_EQ(StartOf(x.FirstKeyOf(last)), 530u);
    // One index record per node of the leaf chain, appended to a new node.
    const uint32_t parent = x.AllocateNode(kIndexNode, 2, 0);
    RecordList records;
    x.BuildIndexRecords(parent, x.Header().firstLeafNode, records);
    ASSERT_EQ(x.GetNode(parent).GetRecordCount(), 2u);
    EXPECT_EQ(ChildAt(x, parent, 0), uint32_t(x.Header().firstLeafNode));
    EXPECT_EQ(ChildAt(x, parent, 1), last);
    EXPECT_TRUE(records.empty());
}

// The lowest free node is taken, the tree grows first when fewer than two
// nodes are free; a sibling is never made behind the root, a free node or a
// node of another kind.
TEST(HfsBTree, NodeAllocation) {
    auto disk = MakeVolume();
    Mounted m(*disk);
    ExtentsOverflowFile& x = m.Extents();
    InsertExtent(x, 8);
    const uint32_t leaf = x.Header().rootNode;
    EXPECT_EQ(CodeOf([&] { (void)x.CreateSiblingAfter(leaf, kLeafNode); }), 0x4000Du);   // the root
    InsertExtent(x, 16);
    EXPECT_EQ(CodeOf([&] { (void)x.CreateSiblingAfter(leaf, kIndexNode); }), 0x4000Du);  // another kind
    EXPECT_EQ(CodeOf([&] { (void)x.CreateSiblingAfter(x.NodeCount() - 1, kLeafNode); }), 0x4000Du);   // free
    const uint32_t sibling = x.CreateSiblingAfter(leaf, kLeafNode);
    EXPECT_EQ(x.GetNode(leaf).GetForwardLink(), sibling);
    EXPECT_EQ(x.GetNode(sibling).GetBackwardLink(), leaf);
    EXPECT_EQ(uint32_t(x.Header().lastLeafNode), sibling);
    uint32_t previous = 0;
    while (x.Header().freeNodes > 2) {
        const uint32_t node = x.AllocateNode(kIndexNode, 2, 0);
        EXPECT_GT(node, previous);
        previous = node;
    }
    const uint32_t total = x.Header().totalNodes;
    (void)x.AllocateNode(kIndexNode, 2, 0);   // two free: no growth
    EXPECT_EQ(uint32_t(x.Header().totalNodes), total);
    ASSERT_EQ(uint32_t(x.Header().freeNodes), 1u);
    const uint32_t grown = x.AllocateNode(kIndexNode, 2, 0);   // one free: the tree grows first
    EXPECT_GT(uint32_t(x.Header().totalNodes), total);
    EXPECT_EQ(grown, total - 1);   // the one node that was free, still the lowest
}

// A node freed since the last commit is still named on the disk (by its
// parent and its neighbours) until the commit: the allocation takes a node
// the disk has free as well, also when a lower one is free in memory.  Taken
// again in the same commit, the freed node would be written among the
// changed nodes, after the node that gave it records: a disk that stops
// between the two would keep neither copy of them.  Every stopping position
// of such a commit keeps every record that was not removed.
TEST(HfsBTree, ANodeFreedSinceTheCommitIsNotTakenAgainBeforeIt) {
    auto base = MakeVolume();
    std::vector<uint32_t> kept;          // record starts the change keeps
    std::vector<uint32_t> removed;       // those of the leaf it empties
    {
        Mounted m(*base);
        ExtentsOverflowFile& x = m.Extents();
        for (uint32_t i = 1; i <= 150; ++i) InsertExtent(x, 10 * i);
        ASSERT_EQ(uint32_t(x.Header().treeDepth), 2u);
        m.driver->Dismount();
    }
    {
        Mounted m(*base);
        ExtentsOverflowFile& x = m.Extents();
        const uint32_t first = x.Header().firstLeafNode;
        const uint32_t second = x.GetNode(first).GetForwardLink();
        ASSERT_NE(x.GetNode(second).GetForwardLink(), 0u);   // a leaf in the middle of the chain
        for (uint32_t i = 1; i <= 150; ++i) {
            const std::vector<uint8_t> key = ExtentKey(10 * i);
            const RecordPosition p = x.Search(key.data(), 1);
            (p.node == second ? removed : kept).push_back(10 * i);
        }
        ASSERT_FALSE(removed.empty());
        ASSERT_LT(second, first + 3);   // freed, it is the lowest free node there is
    }
    // The change: the middle leaf emptied (and freed), then records into the
    // first leaf until it splits.
    auto change = [&](ExtentsOverflowFile& x) {
        for (uint32_t start : removed) {
            const std::vector<uint8_t> key = ExtentKey(start);
            x.DeleteRecord(x.Search(key.data(), 1));
        }
        for (uint32_t i = 0; i < 30; ++i) InsertExtent(x, 10 * i + 5);
    };
    ForEachStoppingWrite(
        *base, 4, change, [](uint32_t code) { EXPECT_EQ(code, 0x40003u); },
        [&](ExtentsOverflowFile& x) {
            for (uint32_t start : kept) {
                const std::vector<uint8_t> key = ExtentKey(start);
                uint32_t found = 0;
                const uint32_t code = CodeOf([&] {
                    const RecordPosition p = x.Search(key.data(), 1);
                    if (!x.IsPastEnd(p, 1)) found = StartOf(x.GetNode(p.node).GetRecord(p.record));
                });
                EXPECT_TRUE(code == 0 && found == start) << "record " << start << " lost";
            }
        });
}

// The groups of a fork's extents behind its first eight are stored each in
// the place of the record of its key: a record that stays is never taken out
// and put back, which for the last record of a leaf would move it to the
// front of the next leaf (two writes the disk may see one of).  Every
// stopping position keeps every record, the changed one old or new.
TEST(HfsBTree, StoredExtentsGroupsKeepTheirNodes) {
    // Three groups of eight one-block extents for file 200: records at 8 and 16.
    auto groups = [](uint32_t last) {
        ExtentsDescriptorArray list;
        for (uint32_t i = 0; i < 24; ++i) list.AppendArea(BlockArea::OfLength(1000 + 2 * i, i == 23 ? last : 1));
        return list;
    };
    auto build = [&](uint32_t before, std::unique_ptr<RecordingDisk>& disk) {
        disk = MakeVolume();
        Mounted m(*disk);
        ExtentsOverflowFile& x = m.Extents();
        for (uint32_t i = 1; i <= before; ++i) InsertExtent(x, 10 * i);
        (void)x.StoreExtentsGroups(200, kDataFork, groups(1));
        for (uint32_t i = 1; i <= 60; ++i) {
            const std::vector<uint8_t> key = ExtentKey(10 * i, 300);
            const std::vector<uint8_t> data(64, uint8_t(i));
            x.InsertRecord(key.data(), 12, data.data(), 64);
        }
        // The second record of file 200 last in its leaf, another leaf behind.
        const std::vector<uint8_t> key = ExtentKey(16, 200);
        const RecordPosition p = x.Search(key.data(), 1);
        NodeBlock node = x.GetNode(p.node);
        const bool shaped = p.record + 1u == node.GetRecordCount() && node.GetForwardLink() != 0;
        m.driver->Dismount();
        return shaped;
    };
    std::unique_ptr<RecordingDisk> base;
    uint32_t before = 20;
    while (before < 80 && !build(before, base)) ++before;
    ASSERT_LT(before, 80u);
    auto change = [&](ExtentsOverflowFile& x) { (void)x.StoreExtentsGroups(200, kDataFork, groups(3)); };
    ForEachStoppingWrite(
        *base, 2, change, [](uint32_t code) { EXPECT_NE(code, 0u); },
        [&](ExtentsOverflowFile& x) {
            ExtentsDescriptorArray read;
            for (uint32_t i = 0; i < 8; ++i) read.AppendArea(BlockArea::OfLength(1000 + 2 * i, 1));
            EXPECT_EQ(CodeOf([&] { x.ReadOverflowExtents(200, kDataFork, read, UINT64_MAX); }), 0u);
            EXPECT_EQ(read.GetCount(), 24u);
            for (uint32_t file : {100u, 300u}) {
                for (uint32_t i = 1; i <= (file == 100 ? before : 60); ++i) {
                    const std::vector<uint8_t> key = ExtentKey(10 * i, file);
                    uint32_t found = 0;
                    (void)CodeOf([&] {
                        const RecordPosition p = x.Search(key.data(), 1);
                        if (!x.IsPastEnd(p, 1) && x.CompareKeys(x.GetNode(p.node).GetRecord(p.record), key.data()) == 0)
                            found = StartOf(x.GetNode(p.node).GetRecord(p.record));
                    });
                    EXPECT_EQ(found, 10 * i) << "record " << file << ":" << 10 * i << " lost";
                }
            }
        });
}

// With every buffer taken, the cache's own lookup of another node refuses
// to drop the changed node at position 0; a node access sends the changed
// nodes to the block cache first (nothing reaches the disk before the
// commit), then takes the buffer.
TEST(HfsBTree, NodeCacheNeverDropsAChangedNode) {
    auto disk = MakeVolume();
    {
        Mounted m(*disk);
        CatalogFile& c = m.Catalog();
        for (int i = 0; i < 150; ++i)
            c.CreateFile(HFSPlusString(u"cache " + std::u16string(120, char16_t(u'a' + i % 26)) + char16_t(u'A' + i / 26)),
                         kRootFolderId);
        m.driver->Dismount();
    }
    Mounted m(*disk);
    CatalogFile& c = m.Catalog();
    ASSERT_GE(c.NodeCount(), 12u);
    for (uint32_t n = 1; n <= 8; ++n) (void)c.GetNode(n);
    ASSERT_EQ(c.CachedNodeOrder().front(), 1u);
    c.SetNodeDirty(1);
    EXPECT_EQ(CodeOf([&] { (void)c.Lookup(9); }), 0x4000Du);
    disk->log.clear();
    EXPECT_EQ(CodeOf([&] { (void)c.GetNode(9); }), 0u);
    EXPECT_EQ(c.CachedNodeOrder().front(), 9u);
    // Only the volume's mark as mounted reached the disk, no node.
    const uint64_t catalogFirst = uint64_t(Be32(disk->Bytes(), kHeader + 272 + 16)) * (kBlock / 512);
    for (const auto& write : disk->log) EXPECT_LT(write.first, catalogFirst) << write.first;
}

TEST(HfsBTree, RecordBuffersHoldRecordsOfASlotAtMost) {
    RecordBufferTree buffers(2, 76);
    EXPECT_EQ(CodeOf([&] { buffers.Add(1, std::vector<uint8_t>(76, 1)); }), 0u);
    EXPECT_EQ(CodeOf([&] { buffers.Add(1, std::vector<uint8_t>(77, 1)); }), 0x40006u);
    EXPECT_EQ(buffers.GetLevel(1).size(), 1u);
    EXPECT_EQ(CodeOf([&] { (void)buffers.GetLevel(2); }), 0x4000Du);
    RecordList& first = buffers.GetLevel(1);
    for (int k = 0; k < 10; ++k) buffers.AddLevel();
    EXPECT_EQ(&first, &buffers.GetLevel(1));   // a list stays where it is
    buffers.Clear();
    EXPECT_TRUE(buffers.GetLevel(1).empty());
}

TEST(HfsBTree, NodeSizeFromTheTreesFirstSector) {
    auto disk = MakeVolume();
    const std::vector<uint8_t>& bytes = disk->Bytes();
    const size_t catalog = size_t(Be32(bytes, kHeader + 272 + 16)) * kBlock;
    const std::vector<uint8_t> start(bytes.begin() + catalog, bytes.begin() + catalog + 512);
    struct Case {
        const char* what;
        size_t at;
        std::vector<uint8_t> value;
        uint32_t code;
    } cases[] = {
        {"as made", 0, {}, 0},
        {"a map node named", 0, {0, 0, 0, 9}, 0},
        {"a backward link", 4, {0, 0, 0, 1}, 0x4000D},
        {"a leaf", 8, {0xFF}, 0x4000D},
        {"height 1", 9, {1}, 0x4000D},
        {"two records", 10, {0, 2}, 0x4000D},
        {"node size 3072", 32, {0x0C, 0x00}, 0x4000D},
        {"node size 256", 32, {0x01, 0x00}, 0x4000D},
        {"node size 65536", 32, {0x00, 0x00}, 0x4000D},
    };
    for (const Case& k : cases) {
        std::vector<uint8_t> sector = start;
        std::copy(k.value.begin(), k.value.end(), sector.begin() + k.at);
        uint32_t size = 0;
        EXPECT_EQ(CodeOf([&] { size = SpecialFileWithBTreeFactory::ReadNodeSize(sector.data(), 512); }), k.code) << k.what;
        if (!k.code) {
            EXPECT_EQ(size, 4096u) << k.what;
        }
    }
}

// A catalog that grows while it splits: the commit writes the blocks taken
// into the allocation map first, then the new nodes, the fork data, the
// header node that counts the new nodes, the changed leaves before the index
// nodes that name the new ones, the header node, and the volume header last.
TEST(HfsBTree, CommitWritesWhatIsPointedAtFirst) {
    auto disk = MakeVolume();
    {
        // A catalog of two levels on the disk first, so that the index node
        // the later splits add separators to is one the disk already has.
        Mounted m(*disk);
        for (int i = 0; i < 40; ++i)
            m.Catalog().CreateFile(HFSPlusString(u"base " + std::u16string(100, char16_t(u'a' + i % 26)) + char16_t(u'A' + i / 26)),
                                   kRootFolderId);
        ASSERT_EQ(uint32_t(m.Catalog().Header().treeDepth), 2u);
        m.driver->Dismount();
    }
    const std::vector<uint8_t> before = disk->Bytes();
    const uint64_t catalogFirst = uint64_t(Be32(before, kHeader + 272 + 16)) * (kBlock / 512);
    const uint32_t catalogBlocks = Be32(before, kHeader + 272 + 12);
    {
        Mounted m(*disk);
        CatalogFile& c = m.Catalog();
        for (int i = 0; i < 120; ++i)
            c.CreateFile(HFSPlusString(u"grow " + std::u16string(100, char16_t(u'a' + i % 26)) + char16_t(u'A' + i / 26)),
                         kRootFolderId);
        ASSERT_GT(c.NodeCount(), catalogBlocks);   // it grew
        disk->log.clear();
        m.driver->Dismount();
    }
    const std::vector<uint8_t>& after = disk->Bytes();
    const uint32_t nodeSectors = kBlock / 512;
    const uint64_t catalogLast = catalogFirst + uint64_t(Be32(after, kHeader + 272 + 12)) * nodeSectors;
    ASSERT_EQ(Be32(after, kHeader + 272 + 16) * nodeSectors, catalogFirst);   // grown in place
    // Position in the log of the first write of each kind.
    auto firstWrite = [&](const std::function<bool(uint64_t)>& is) {
        for (size_t k = 0; k < disk->log.size(); ++k)
            if (is(disk->log[k].first)) return long(k);
        return -1L;
    };
    auto lastWrite = [&](const std::function<bool(uint64_t)>& is) {
        for (size_t k = disk->log.size(); k-- > 0;)
            if (is(disk->log[k].first)) return long(k);
        return -1L;
    };
    auto nodeOf = [&](uint64_t sector) { return (sector - catalogFirst) / nodeSectors; };
    auto inCatalog = [&](uint64_t s) { return s >= catalogFirst && s < catalogLast; };
    auto kindAfter = [&](uint64_t s) { return int8_t(after[size_t(s) * 512 + 8]); };
    // The nodes the disk had in use before (the header node's map record).
    const size_t oldHeader = size_t(catalogFirst) * 512;
    const uint32_t table = uint32_t(oldHeader + kBlock - 2);
    const uint32_t mapStart = uint32_t(before[table - 4]) << 8 | before[table - 3];
    auto usedBefore = [&](uint64_t node) {
        return node < catalogBlocks && (before[oldHeader + mapStart + node / 8] & (0x80 >> (node % 8)));
    };
    const uint32_t oldNodes = catalogBlocks;
    const long bitmap = firstWrite([](uint64_t s) { return s >= 8 && s < 16; });
    const long newNode = firstWrite([&](uint64_t s) { return inCatalog(s) && nodeOf(s) >= oldNodes; });
    const long lastNew = lastWrite([&](uint64_t s) { return inCatalog(s) && nodeOf(s) > 0 && !usedBefore(nodeOf(s)); });
    auto changed = [&](uint64_t s, int8_t kind) {
        return inCatalog(s) && nodeOf(s) > 0 && usedBefore(nodeOf(s)) && kindAfter(s) == kind;
    };
    const long changedLeaf = firstWrite([&](uint64_t s) { return changed(s, kLeafNode); });
    const long lastLeaf = lastWrite([&](uint64_t s) { return changed(s, kLeafNode); });
    const long changedIndex = firstWrite([&](uint64_t s) { return changed(s, kIndexNode); });
    const long header = lastWrite([&](uint64_t s) { return s == catalogFirst; });
    const long volume = lastWrite([](uint64_t s) { return s == 2; });
    ASSERT_GE(bitmap, 0);
    ASSERT_GE(newNode, 0);
    ASSERT_GE(changedLeaf, 0);
    ASSERT_GE(changedIndex, 0);
    ASSERT_GE(header, 0);
    EXPECT_LT(bitmap, newNode);
    EXPECT_LT(lastNew, changedLeaf);
    EXPECT_LT(lastLeaf, header);
    // The index nodes that name the new leaves only after every leaf.
    EXPECT_LT(lastLeaf, changedIndex);
    EXPECT_LT(changedIndex, header);
    EXPECT_EQ(volume, long(disk->log.size()) - 1);
    // The fork data naming the grown catalog is written before the header
    // node that counts its new nodes: the volume header once early.
    const long forks = firstWrite([](uint64_t s) { return s == 2; });
    EXPECT_LT(forks, header);
    EXPECT_LT(newNode, forks);
}

// The first failed write ends the commit: nothing behind it is written, and
// the mount writes nothing more (a later dismount raises the failure again).
TEST(HfsBTree, AFailedWriteEndsTheCommitAndTheMount) {
    auto disk = MakeVolume();
    const uint64_t catalogFirst = uint64_t(Be32(disk->Bytes(), kHeader + 272 + 16)) * (kBlock / 512);
    Mounted m(*disk);
    CatalogFile& c = m.Catalog();
    for (int i = 0; i < 40; ++i)
        c.CreateFile(HFSPlusString(u"fail " + std::u16string(100, char16_t(u'a' + i % 26)) + char16_t(u'A' + i / 26)),
                     kRootFolderId);
    // Every catalog node but the header node refuses writes.
    for (uint64_t s = catalogFirst + kBlock / 512; s < catalogFirst + 64 * (kBlock / 512); ++s) disk->failWrites.insert(s);
    disk->log.clear();
    EXPECT_EQ(CodeOf([&] { m.driver->Dismount(); }), 0x40003u);
    ASSERT_FALSE(disk->log.empty());
    const size_t failedAt = disk->log.size();
    EXPECT_TRUE(disk->failWrites.count(disk->log.back().first));   // the last write made is the failed one
    disk->failWrites.clear();
    EXPECT_EQ(CodeOf([&] { m.driver->Dismount(); }), 0x40003u);
    EXPECT_EQ(disk->log.size(), failedAt);
    EXPECT_TRUE(m.driver->IsHalted());
}

// The volume is marked as mounted before its first change reaches the disk;
// when that mark cannot be written, nothing else is, however often the
// mount is asked to write back.
TEST(HfsBTree, NothingIsWrittenWhenTheMountMarkFails) {
    auto disk = MakeVolume();
    const std::vector<uint8_t> before = disk->Bytes();
    {
        Mounted m(*disk);
        m.Catalog().CreateFolder(HFSPlusString(u"never written"), kRootFolderId);
        disk->failWrites.insert(kHeader / 512);
        EXPECT_EQ(CodeOf([&] { m.driver->Dismount(); }), 0x4000Cu);   // the volume refused its first write
        EXPECT_NE(CodeOf([&] { m.driver->Dismount(); }), 0u);
    }   // and the driver's release tries once more
    EXPECT_TRUE(disk->Bytes() == before);
}

}  // namespace HfsBTreeTest
