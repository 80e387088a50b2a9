// HFS+ building blocks without a volume: areas and extent lists, names and
// their catalog order, the journal's replay map, B-tree node records and the
// block map with its free-run index.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fsdriver/hfsplus/hfs_allocation.h"
#include "fsdriver/hfsplus/hfs_area.h"
#include "fsdriver/hfsplus/hfs_journal.h"
#include "fsdriver/hfsplus/hfs_names.h"
#include "fsdriver/hfsplus/hfs_node.h"

using namespace FsDriver::hfsplus;

namespace {

// Exercises the HFS+ building blocks directly on values and byte buffers, with no disk or mount
// behind them. Small helpers turn literals into the form each block takes: Extents for extent
// lists, Stored for names as on disk, Node for a node over its own buffer, and Runs for the
// free-run index. Refusals are compared by error code through CodeOf, which gives 0 when nothing
// is raised. The tests share no state, so they can run in any order.
uint32_t CodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Common::Error& error) {
        return error.GetCode();
    }
    return 0;
}

using Area64 = AreaLimits<uint64_t>;

// Both bounds of an area are inclusive, so 5-9 has five sectors. TakeFront returns the front part
// and leaves the rest in the object, which becomes empty once the whole length is taken.
TEST(HfsArea, TakeFrontIntersectDifference) {
    Area64 a(5, 9);
    EXPECT_EQ(a.TakeFront(2), Area64(5, 6));
    EXPECT_EQ(a, Area64(7, 9));
    Area64 b(5, 9);
    EXPECT_EQ(b.TakeFront(5), Area64(5, 9));
    EXPECT_TRUE(b.IsEmpty());
    Area64 c(5, 9);
    c.SetLength(0);
    EXPECT_TRUE(c.IsEmpty());
    EXPECT_EQ(Area64().GetLength(), 0u);

    // Empty braces in a row stand for the default area, which is the empty one.
    struct Case {
        Area64 x, y, intersection, difference;
    };
    // Intersect treats areas that share just an end sector as apart: 5-9 and 9-20 give nothing. If
    // one area is that single sector, as with 9-9 and 9-20, it counts as contained and 9-9 comes
    // back.
    const Case cases[] = {
        {{5, 9}, {8, 20}, {8, 9}, {}},
        {{5, 9}, {9, 20}, {}, {}},
        {{9, 20}, {5, 9}, {}, {}},
        {{9, 9}, {9, 20}, {9, 9}, {10, 20}},
        {{5, 9}, {10, 20}, {}, {}},
        {{5, 9}, {5, 20}, {5, 9}, {10, 20}},
        {{5, 20}, {8, 20}, {8, 20}, {5, 7}},
        {{5, 9}, {7, 8}, {7, 8}, {}},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(k.x.Intersect(k.y), k.intersection) << k.x.first << "-" << k.x.last << " " << k.y.first;
        // Sectors in common, whether or not the areas merely touch.
        const Area64 both = k.x.Overlap(k.y);
        if (!k.intersection.IsEmpty()) {
            EXPECT_EQ(both, k.intersection);
        }
        // Here Overlap differs from Intersect: for 5-9 and 9-20 it does return the shared sector
        // 9-9.
        if (k.x.last == k.y.first) {
            EXPECT_EQ(both, Area64(k.x.last, k.x.last));
        }
        // The difference is the one piece left when the areas share exactly one edge: 5-20 and
        // 8-20 leave 5-7. Where a piece would be left on both sides, as with 5-9 and 7-8, or where
        // nothing is shared, the answer is empty.
        EXPECT_EQ(k.x.Difference(k.y), k.difference) << k.x.first << "-" << k.x.last << " " << k.y.first;
    }
}

// The pairs are start and count, as in Extent, while BlockArea takes its first and last block.
// Mixing the two up still compiles, so mind which one a line uses.
ExtentsDescriptorArray Extents(std::initializer_list<std::pair<uint32_t, uint32_t>> runs) {
    ExtentsDescriptorArray array;
    for (auto& r : runs) array.AppendArea(BlockArea::OfLength(r.first, r.second));
    return array;
}

std::vector<Extent> ItemsOf(const ExtentsDescriptorArray& a) { return a.Items(); }

TEST(HfsExtents, ForkDescriptorsMergeSortTruncate) {
    ExtentDescriptor fork[8]{};
    fork[0].startBlock = 5;
    // A start block with no blocks is corruption, whereas a pair of zeros is the regular end of
    // the list.
    fork[0].blockCount = 0;
    ExtentsDescriptorArray broken;
    EXPECT_EQ(CodeOf([&] { broken.AppendFromFork(fork, 8); }), 0x4000Du);
    fork[0].blockCount = 3;
    ExtentsDescriptorArray two;
    two.AppendFromFork(fork, 8);   // (0, 0) behind the first ends the walk
    EXPECT_EQ(two.GetCount(), 1u);
    EXPECT_EQ(two.GetTotal(), 3u);

    // Each run starts where the one before ends, at 15 and at 20, so the three become one of 15
    // blocks from 10.
    ExtentsDescriptorArray merged = Extents({{10, 5}, {15, 5}, {20, 5}});
    merged.MergeAdjacent();
    EXPECT_EQ(ItemsOf(merged), (std::vector<Extent>{{10, 15}}));

    // Sorting has to come first: 10-14 and 15-17 can merge to 8 blocks from 10, and 30 stays apart
    // behind the gap.
    ExtentsDescriptorArray sorted = Extents({{30, 2}, {10, 5}, {15, 3}});
    sorted.SortAndMerge();
    EXPECT_EQ(ItemsOf(sorted), (std::vector<Extent>{{10, 8}, {30, 2}}));

    ExtentsDescriptorArray cut = Extents({{10, 5}, {30, 3}});
    ExtentsDescriptorArray removed;
    // Four blocks are kept, so the first run is split: 10-13 stay, and block 14 goes to the
    // removed list ahead of 30-32. Together the two lists still hold all eight blocks.
    cut.TruncateTo(4, removed);
    EXPECT_EQ(ItemsOf(cut), (std::vector<Extent>{{10, 4}}));
    EXPECT_EQ(ItemsOf(removed), (std::vector<Extent>{{14, 1}, {30, 3}}));
    // The argument counts blocks within the file. Block 2 lies at 12 on the volume, and the answer
    // runs on to the end of its extent, 13. Index 4 is already past the four blocks left.
    EXPECT_EQ(cut.FindBlock(2), BlockArea(12, 13));
    EXPECT_EQ(CodeOf([&] { (void)cut.FindBlock(4); }), 0x4000Du);
}

TEST(HfsNames, StoredFormsAndReservedNames) {
    HFSPlusString privateName(u"HFS+ Private Data");
    // The text has 17 characters, but the format puts four null characters ahead of this name.
    // They count in the length, and ToWide leaves them out.
    EXPECT_EQ(privateName.GetLength(), 21u);
    EXPECT_TRUE(privateName.IsPrivateDataName());
    std::u16string wide = u"unchanged";
    privateName.ToWide(wide);
    EXPECT_EQ(wide, u"HFS+ Private Data");
    // An empty name leaves the target as it was, so the previous text is still there.
    HFSPlusString().ToWide(wide);
    EXPECT_EQ(wide, u"HFS+ Private Data");
    HFSPlusString link;
    link.SetHardLinkName(1234);
    EXPECT_EQ(link.Units(), u"iNode1234");
    // Zero has to give the digit 0, not a prefix without a number.
    link.SetHardLinkName(0);
    EXPECT_EQ(link.Units(), u"iNode0");
    // 255 units are the longest name HFS+ allows. One more behind a full name is refused, and so
    // is a name of 256 from the start.
    HFSPlusString full(std::u16string(255, u'x'));
    EXPECT_EQ(CodeOf([&] { full.SetFromWide(u"y", 255); }), 0x4000Eu);
    EXPECT_EQ(CodeOf([] { HFSPlusString(std::u16string(256, u'x')); }), 0x4000Eu);
    // The number is the parent folder. In folder 5 the journal's name is an ordinary one, while in
    // folder 2, the root, the journal info block's name is reserved.
    EXPECT_FALSE(IsJournalFileName(u".journal", 5));
    EXPECT_TRUE(IsReservedName(u".journal_info_block", 2));
}

// Names on disk are big-endian UTF-16, so the high byte goes first whatever the byte order of the
// machine.
std::vector<uint8_t> Stored(const std::u16string& name) {
    std::vector<uint8_t> bytes;
    for (char16_t c : name) bytes.push_back(uint8_t(c >> 8)), bytes.push_back(uint8_t(c));
    return bytes;
}

// The lengths passed on are in UTF-16 units, half the number of bytes in the buffers.
int Compare(const std::u16string& a, const std::u16string& b) {
    const std::vector<uint8_t> x = Stored(a), y = Stored(b);
    return CompareCatalogNames(x.data(), a.size(), y.data(), b.size());
}

// The case-insensitive order of TN1150: letters without a decomposition
// fold in Latin, Greek, Cyrillic, Armenian, Georgian, Roman numerals and
// fullwidth forms; joiners and directional marks do not count.
TEST(HfsNames, CatalogOrder) {
    struct Case {
        std::u16string a, b;
        int expected;
    };
    const Case cases[] = {
        {u"readme", u"README", 0},
        {u"ab", u"abc", -1},
        {u"a\uFEFFb", u"ab", 0},
        {u"a\u200Cb", u"ab", 0},
        {u"a\u202Ab", u"ab", 0},
        {u"a\u206Fb", u"ab", 0},
        {u"a\uFE00b", u"a\uFE01b", -1},           // only U+FEFF of that block is ignored
        {u"z", std::u16string(1, u'\0'), -1},      // U+0000 sorts after every letter
        {u"\u00C9", u"\u00E9", -1},                 // precomposed accents stay apart
        {u"\u00C6", u"\u00E6", 0},                  // AE
        {u"\u00D0\u00D8\u00DE", u"\u00F0\u00F8\u00FE", 0},
        {u"\u0141\u0152", u"\u0142\u0153", 0},      // L with stroke, OE
        {u"\u03A3", u"\u03C3", 0},                  // Sigma
        {u"\u0394\u03A9", u"\u03B4\u03C9", 0},
        {u"\u0416\u0401", u"\u0436\u0401", 0},      // Zhe folds, Io (decomposable) stays
        {u"\u0402", u"\u0452", 0},
        {u"\u0531", u"\u0561", 0},                  // Armenian
        {u"\u10A0", u"\u10D0", 0},                  // Georgian
        {u"\u2160", u"\u2170", 0},                  // Roman numeral one
        {u"\uFF21\uFF3A", u"\uFF41\uFF5A", 0},      // fullwidth A, Z
        {u"B", u"a", 1},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(Compare(k.a, k.b), k.expected) << std::string(k.a.begin(), k.a.end());
        // Swapping the names has to negate the result exactly, so the comparison may return no
        // other values than -1, 0 and 1.
        EXPECT_EQ(Compare(k.b, k.a), -k.expected);
    }
    const std::vector<uint8_t> a = Stored(u"a"), upper = Stored(u"A");
    // The binary order does not fold case: A is 0x41 and a is 0x61, so the two differ and the
    // capital comes first.
    EXPECT_EQ(CompareBinaryNames(upper.data(), 1, a.data(), 1), -1);
    EXPECT_EQ(CompareBinaryNames(a.data(), 1, a.data(), 1), 0);
}

TEST(HfsReplayMap, NewestCopyWinsOverItsWholeTarget) {
    HFSPlusReplayItemsMap map;
    // The order of the calls is the age: a later Insert is newer and wins. The second copy of the
    // same target replaces the first, so one entry remains.
    map.Insert({Area64(100, 107), Area64(1000, 1007)});
    map.Insert({Area64(100, 107), Area64(2000, 2007)});
    ASSERT_EQ(map.Count(), 1u);
    EXPECT_EQ(map.Find(Area64(100, 100)).source, Area64(2000, 2007));

    HFSPlusReplayItemsMap split;
    split.Insert({Area64(100, 103), Area64(1000, 1003)});
    split.Insert({Area64(108, 115), Area64(3000, 3007)});
    // The new entry covers 100-103 completely and cuts 108-115 down to 112-115. The source of the
    // remainder moves on by the same four sectors, from 3000 to 3004.
    split.Insert({Area64(100, 111), Area64(5000, 5011)});
    ASSERT_EQ(split.Count(), 2u);
    EXPECT_EQ(split.Find(Area64(100, 111)).source, Area64(5000, 5011));
    const HFSPlusReplayItem rest = split.Find(Area64(112, 115));
    EXPECT_EQ(rest.target, Area64(112, 115));
    EXPECT_EQ(rest.source, Area64(3004, 3007));

    // An older entry that begins before a newer one keeps only what the
    // newer does not cover, and a read inside it still finds it.
    HFSPlusReplayItemsMap inner;
    inner.Insert({Area64(100, 115), Area64(1000, 1015)});
    // Splits the older entry in two around the new one: 100-103 from 1000 and 108-115 from 1008,
    // which makes three entries.
    inner.Insert({Area64(104, 107), Area64(2000, 2003)});
    ASSERT_EQ(inner.Count(), 3u);
    // Find returns the whole entry around the sector asked for, not narrowed to it, so the caller
    // has to work out the offset inside.
    EXPECT_EQ(inner.Find(Area64(102, 102)).source, Area64(1000, 1003));
    EXPECT_EQ(inner.Find(Area64(104, 104)).source, Area64(2000, 2003));
    EXPECT_EQ(inner.Find(Area64(110, 110)).source, Area64(1008, 1015));
    EXPECT_TRUE(inner.Find(Area64(116, 120)).IsEmpty());
    // Target and source have to be equally long; here they have two sectors and one.
    EXPECT_EQ(CodeOf([] { HFSPlusReplayItem(Area64(1, 2), Area64(5, 5)); }), 0x4000Eu);
}

// ---- nodes ------------------------------------------------------------------------------

struct Node {
    // The block works directly on the vector's memory, so bytes has to be declared before block
    // and must not be resized. A copied Node would have a block that still refers to the other
    // one's bytes.
    explicit Node(uint32_t size = 512) : bytes(size, 0xEE), block(bytes.data(), size) {
        std::fill(bytes.begin(), bytes.end(), 0);
        block.InitNode(kLeafNode, 0, 0, 1);
    }
    std::vector<uint8_t> bytes;
    NodeBlock block;
};

// Filled with a single value, so the first byte is enough to tell which record ended up where.
std::vector<uint8_t> Record(uint8_t fill, size_t length) { return std::vector<uint8_t>(length, fill); }

TEST(HfsNode, InitAppendAndRecordBuilding) {
    Node node;
    EXPECT_EQ(node.block.GetRecordCount(), 0u);
    // An empty node already spends 14 bytes on its descriptor and 2 on the offset of the free
    // space. Each further record costs its length and a 2-byte offset.
    EXPECT_EQ(node.block.GetFreeSpace(), 512u - 16);
    EXPECT_FALSE(node.block.CanTake(512 - 16));   // strict
    EXPECT_TRUE(node.block.CanTake(512 - 17));
    // After the record of 200 bytes, 294 are free, so the one of 400 stops the filling. The 10
    // bytes behind it would fit, but taking them would break the order. Records taken leave the
    // list, and the other two stay in it.
    RecordList list{Record(1, 200), Record(2, 400), Record(3, 10)};
    node.block.AppendRecords(list);
    // Stops at the first record that does not fit, even before a smaller one.
    EXPECT_EQ(node.block.GetRecordCount(), 1u);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(CodeOf([&] { node.block.GetRecord(1); }), 0x4000Du);
    EXPECT_EQ(CodeOf([&] { node.block.InitNode(3, 0, 0, 0); }), 0x4000Du);
    const uint8_t key[7] = {1, 2, 3, 4, 5, 6, 7}, data[3] = {8, 9, 10};
    // The odd key gets a zero so that the data starts at an even offset, and the record is padded
    // once more to an even 12 bytes.
    EXPECT_EQ(BuildRecord(key, 7, data, 3), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 0, 8, 9, 10, 0}));
}

TEST(HfsNode, InsertPushesTrailingRecordsOutAndRemoveCloses) {
    Node node;
    RecordList list{Record(1, 100), Record(2, 100), Record(3, 100), Record(4, 100)};
    node.block.AppendRecords(list);
    ASSERT_EQ(node.block.GetRecordCount(), 4u);   // 14 + 400 + 10 = 424 used
    // Position 4 of four records is refused: inserting needs an existing record at that place, and
    // adding at the end is the job of AppendRecords.
    EXPECT_EQ(CodeOf([&] {
                  RecordList more{Record(9, 8)};
                  node.block.InsertRecords(4, more);
              }),
              0x4000Du);
    // The new record needs 122 bytes with its offset and 88 are free. Pushing out the last record
    // gives back 102, which is enough. It is handed back through the same list that brought the
    // new one.
    RecordList incoming{Record(7, 120)};
    node.block.InsertRecords(1, incoming);
    // Room came from the last record, which now waits behind.
    ASSERT_EQ(node.block.GetRecordCount(), 4u);
    EXPECT_EQ(node.block.GetRecord(1)[0], 7);
    EXPECT_EQ(node.block.GetRecord(2)[0], 2);
    EXPECT_EQ(node.block.GetRecord(3)[0], 3);
    ASSERT_EQ(incoming.size(), 1u);
    EXPECT_EQ(incoming.front()[0], 4);
    node.block.Validate();

    node.block.RemoveRecord(3);
    EXPECT_EQ(node.block.GetRecordCount(), 3u);
    // Removing the last record leaves those of 100, 120 and 100 bytes, so the free space starts at
    // 334, where the removed one began.
    EXPECT_EQ(node.block.GetFreeSpaceOffset(), 14u + 100 + 120 + 100);
    EXPECT_EQ(node.bytes[14 + 320], 0);   // the removed bytes are cleared
    // Removing the first record moves the others down, so index 0 now names the one of 120 bytes.
    node.block.RemoveRecord(0);
    EXPECT_EQ(node.block.GetRecord(0)[0], 7);
    EXPECT_EQ(node.block.GetRecordLength(0), 120u);
    node.block.Validate();
    node.block.RemoveRecord(0);
    node.block.RemoveRecord(0);
    EXPECT_EQ(node.block.GetRecordCount(), 0u);
    EXPECT_EQ(node.block.GetFreeSpaceOffset(), 14u);
    EXPECT_EQ(CodeOf([&] { node.block.RemoveRecord(0); }), 0x4000Du);
}

// Four records of 100 bytes in a 512-byte node: 88 bytes free.  The answer is
// the first of the records that, moved out with those behind it, leave room;
// a need that even all of them and the free space cannot meet is corruption.
TEST(HfsNode, FirstRecordToMoveOutCountsFromTheEnd) {
    Node node;
    RecordList list{Record(1, 100), Record(2, 100), Record(3, 100), Record(4, 100)};
    node.block.AppendRecords(list);
    ASSERT_EQ(node.block.GetFreeSpace(), 88u);
    // Each record moved out adds its 100 bytes to the 88 free, and its offset entry is not
    // counted. So 188 is met by the last record alone, 189 takes two, 388 takes three, and 488 is
    // the most the node can offer.
    const struct {
        uint32_t needed;
        uint32_t answer;   // 0 with code: raised
        uint32_t code;
    } cases[] = {{88, 3, 0}, {188, 3, 0}, {189, 2, 0}, {388, 1, 0}, {400, 0, 0}, {488, 0, 0}, {489, 0, 0x4000D}};
    for (const auto& k : cases) {
        uint32_t answer = 0xFFFFFFFF;
        EXPECT_EQ(CodeOf([&] { answer = node.block.FirstRecordToMoveOut(k.needed); }), k.code) << k.needed;
        if (!k.code) {
            EXPECT_EQ(answer, k.answer) << k.needed;
        }
    }
    // For 189 bytes, records 2 and 3 have to go. That works for an insert at 2, but an insert at 3
    // would need record 2, which lies before it, to leave as well.
    EXPECT_TRUE(node.block.CanInsertAt(2, 189));
    EXPECT_FALSE(node.block.CanInsertAt(3, 189));
    EXPECT_EQ(Node().block.FirstRecordToMoveOut(10), 0xFFFFu);   // a node without records
}

TEST(HfsNode, ValidateRefusesBrokenOffsetTables) {
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
    };
    // Offsets are big-endian and stand at the end of the node, backwards: record 0 at byte 510,
    // record 1 at 508, free space at 506. Before the damage they are 14, 54 and 94. 0x01FC is 508,
    // inside the table, and a count of 256 would need 514 bytes of offsets in a node of 512.
    const Case cases[] = {
        {"record 0 not at 14", [](std::vector<uint8_t>& b) { b[510] = 0, b[511] = 16; }},
        {"offsets falling", [](std::vector<uint8_t>& b) { b[508] = 0, b[509] = 10; }},
        {"free space into the table", [](std::vector<uint8_t>& b) { b[506] = 0x01, b[507] = 0xFC; }},
        {"record count beyond the node", [](std::vector<uint8_t>& b) { b[10] = 0x01, b[11] = 0x00; }},
        {"unknown kind", [](std::vector<uint8_t>& b) { b[8] = 5; }},
    };
    for (const Case& k : cases) {
        Node node;
        RecordList list{Record(1, 40), Record(2, 40)};
        node.block.AppendRecords(list);
        // The intact node has to pass first, so that the error below can come from the damage
        // alone.
        node.block.Validate();
        k.damage(node.bytes);
        EXPECT_EQ(CodeOf([&] { node.block.Validate(); }), 0x4000Du) << k.what;
    }
}

// ---- block map ----------------------------------------------------------------------------

std::vector<std::pair<uint32_t, uint32_t>> Runs(const Bitmap& map) {
    // Copies the index into a plain list of first and last free block, both inclusive, for
    // comparison.
    return std::vector<std::pair<uint32_t, uint32_t>>(map.FreeRuns().begin(), map.FreeRuns().end());
}

TEST(HfsBitmap, IndexOfFreeRuns) {
    // The highest bit of a byte is the lowest block, and a set bit means used. So 0x0F leaves
    // blocks 0-3 free and 0xF0 leaves 12-15.
    const uint8_t a[] = {0x0F, 0xF0};
    Bitmap first(a, 2, 16);
    EXPECT_EQ(Runs(first), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 3}, {12, 15}}));
    EXPECT_EQ(first.GetUsedCount(), 8u);
    const uint8_t b[] = {0xFF, 0x80};
    // The map ends after 10 blocks, so the six clear bits behind block 9 do not count as free.
    Bitmap second(b, 2, 10);
    EXPECT_EQ(Runs(second), (std::vector<std::pair<uint32_t, uint32_t>>{{9, 9}}));
    EXPECT_EQ(second.GetUsedCount(), 9u);

    // Without bytes the map starts with every block free.
    Bitmap map(nullptr, 0, 10);
    EXPECT_EQ(map.FindFirstFree(), 0u);
    map.SetRange(BlockArea(5, 7), true);
    EXPECT_EQ(Runs(map), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 4}, {8, 9}}));
    // Block 4 is free but 5 and 6 are taken, and a range has to be entirely in the opposite state.
    // The next call fails because block 10 is past the end. Neither may change a part of its
    // range, as the empty map at the end shows.
    EXPECT_EQ(CodeOf([&] { map.SetRange(BlockArea(4, 6), true); }), 0x4000Du);
    EXPECT_EQ(CodeOf([&] { map.SetRange(BlockArea(8, 10), true); }), 0x4000Du);
    // Freeing the range closes the gap between both neighbours, so one run is left instead of
    // three.
    map.SetRange(BlockArea(5, 7), false);
    EXPECT_EQ(Runs(map), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 9}}));
    EXPECT_EQ(map.GetUsedCount(), 0u);
}

TEST(HfsBitmap, SearchPrefersTheWantedLength) {
    // Free runs of 3, 10 and 12 blocks; then 3, 11 and 12.
    Bitmap exact(nullptr, 0, 100);
    // Takes everything from block 3 on and then frees two ranges, which gives the index runs of
    // known lengths.
    exact.SetRange(BlockArea(3, 99), true);
    exact.SetRange(BlockArea(20, 29), false);
    exact.SetRange(BlockArea(40, 51), false);
    EXPECT_EQ(exact.Search(10, BlockArea(1, 99)), BlockArea(20, 29));
    Bitmap longer(nullptr, 0, 100);
    longer.SetRange(BlockArea(3, 99), true);
    longer.SetRange(BlockArea(20, 30), false);
    longer.SetRange(BlockArea(40, 51), false);
    // Without an exact match the shortest run that is long enough wins, 11 before 12. It comes
    // back whole, so the caller has to cut it to the length it wants.
    EXPECT_EQ(longer.Search(10, BlockArea(1, 99)), BlockArea(20, 30));
    // No run has 20 blocks, so the longest one is returned. The result can be shorter than asked,
    // and the caller has to go on searching for the rest.
    EXPECT_EQ(longer.Search(20, BlockArea(1, 99)), BlockArea(40, 51));
    // The limits cut the runs first: 40-51 counts as 45-51 here, 7 blocks, and 20-30 lies outside.
    EXPECT_EQ(longer.Search(10, BlockArea(45, 99)), BlockArea(45, 51));
}

}  // namespace
