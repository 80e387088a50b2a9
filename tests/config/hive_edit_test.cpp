// Hive files changed through the key objects: every change committed and
// read back by hivexregedit and reged, hivexsh edits read back here, list
// kinds and limits, value cells, and failures at every write.
#include "hive_test_support.h"

#include <algorithm>
#include <cstring>

#include "config/registry/hive_cells.h"
#include "config/registry/hive_layout.h"

using namespace Testing;

namespace {

// Compares whole lines exactly, including letter case, so a key must be given as it is stored and
// not as the test spelled it when changing it.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Gives the bytes of UTF-16 text, low byte first, as hex digits in the form the dump lines use.
// With a terminator, "hi" becomes 680069000000.
std::string Utf16Hex(const std::u16string& text, bool terminate) {
    std::string hex;
    std::vector<uint8_t> bytes;
    for (char16_t c : text) {
        bytes.push_back(uint8_t(c));
        bytes.push_back(uint8_t(c >> 8));
    }
    if (terminate) bytes.insert(bytes.end(), {0, 0});
    return Hex(bytes.data(), bytes.size());
}

// The stored value node of `name` under `key`.
Common::Hive::ValueRecord ValueNode(Common::file_reg& key, const std::u16string& name) {
    using namespace Common::Hive;
    KeyRecord record;
    std::vector<uint32_t> list;
    ValueRecord value;
    auto& hive = *key.provider();
    EXPECT_TRUE(ReadKey(hive, key.node(), record));
    EXPECT_TRUE(ReadValueList(hive, record, list));
    // A name that isn't found gives an index of all ones. The range check below then reports it
    // and also keeps the list access in bounds. EXPECT is used because ASSERT can't leave a
    // function that returns a value.
    const uint64_t index = key.value_index(name);
    EXPECT_LT(index, list.size());
    if (index < list.size()) {
        EXPECT_TRUE(ReadValueNode(hive, list[size_t(index)], value));
    }
    return value;
}

// Reads the signature of the key's sub-key list from the hive, so a test sees which kind was
// stored. A key or list that can't be read gives 0, which matches neither of the expected
// signatures.
uint16_t ListKind(Common::file_reg& key) {
    using namespace Common::Hive;
    KeyRecord record;
    SubkeyList list;
    if (!ReadKey(*key.provider(), key.node(), record) ||
        !ReadList(*key.provider(), record.node.subkeyList, list))
        return 0;
    return list.signature;
}

// The cast gives null for a null key as well as for another kind of key, so callers can check the
// result of an open and the cast together.
std::shared_ptr<Common::file_reg> Key(const std::shared_ptr<Common::rio_reg>& key) {
    return std::dynamic_pointer_cast<Common::file_reg>(key);
}

// The parameter is the minor version of the hive's format, which decides the kind of list written
// and whether long data is accepted.
class HiveEdit : public ::testing::TestWithParam<int> {};

TEST_P(HiveEdit, ChangesReadBackByTheHivexToolsAndReged) {
    const int minor = GetParam();
    const std::string dir = WorkDir("edit" + std::to_string(minor));
    const std::string hive = dir + "/h.hive";
    MakeHive("crafted", hive, "--minor " + std::to_string(minor));
    {
        auto root = OpenRoot(dir, "h.hive", false);
        ASSERT_TRUE(root);
        // One call creates all three levels. "New" is then opened by itself below, which shows
        // that the levels in between became ordinary keys.
        auto deep = Key(root->open_or_create_key(u"New\\Deep\\Er"));
        ASSERT_TRUE(deep);
        auto added = Key(root->open_key(u"New"));
        ASSERT_TRUE(added);
        EXPECT_TRUE(added->write_string(u"Text", u"hello", false));
        EXPECT_TRUE(added->write_string(u"Exp", u"%A%", true));
        // The length is given because the text holds zeros, at which a plain literal would end.
        // The six characters are a, 0, b, c, 0, 0, so 12 bytes are written.
        const std::u16string multi(u"a\0bc\0\0", 6);
        EXPECT_TRUE(added->write_value(u"Multi", multi.data(), uint32_t(multi.size() * 2),
                                       Common::kRegMultiSz));
        // Stored low byte first, so the oracle line further down shows d4c3b2a1.
        EXPECT_TRUE(added->write_dword(u"Dw", 0xA1B2C3D4));
        const uint8_t quad[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_TRUE(added->write_value(u"Qw", quad, 8, Common::kRegQword));
        const uint8_t bytes[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
        EXPECT_TRUE(added->write_binary(u"Bnr", bytes, 10));
        // U+4E00 doesn't fit in one byte, so this name has to be stored as UTF-16.
        EXPECT_TRUE(added->write_string(u"M\u00fcller\u4e00", u"wide name", false));

        auto control = Key(root->open_key(u"Control"));
        std::vector<uint8_t> larger(600, 0x5A);
        EXPECT_TRUE(control->write_binary(u"Blob", larger.data(), uint32_t(larger.size())));
        EXPECT_TRUE(control->write_string(u"Text", u"hi", false));
        const uint8_t four[4] = {0xAA, 0xBB, 0xCC, 0xDD};
        // Four bytes are the most that fit in the value node itself, without a data cell.
        EXPECT_TRUE(control->write_binary(u"Small", four, 4));
        std::vector<uint8_t> hundred(100, 0x11);
        // The name is only a label: this value held a 4-byte number and now takes 100 bytes of
        // binary data, so both its type and the place of its data change.
        EXPECT_TRUE(control->write_value(u"Dword", hundred.data(), 100, Common::kRegBinary));
        EXPECT_TRUE(control->delete_value(u"Multi"));
        // The second delete finds nothing and must say so.
        EXPECT_FALSE(control->delete_value(u"Multi"));

        EXPECT_FALSE(control->delete_key(u"Nothing"));
        EXPECT_TRUE(control->delete_key(u"alpha"));                          // "lf"
        EXPECT_TRUE(Key(root->open_key(u"Hashed"))->delete_key(u"two"));      // "lh"
        EXPECT_TRUE(Key(root->open_key(u"Indexed"))->delete_key(u"B"));       // "li"
        auto rooted = Key(root->open_key(u"Rooted"));
        EXPECT_TRUE(rooted->delete_key(u"Item04"));                          // "ri"
        EXPECT_TRUE(rooted->delete_key(u"Item06"));                          // empties a sub-list
        EXPECT_TRUE(rooted->open_or_create_key(u"Item03a"));                 // into "ri"
        EXPECT_TRUE(rooted->open_or_create_key(u"Zeta"));                    // after the last
        EXPECT_TRUE(Key(root->open_key(u"Indexed"))->open_or_create_key(u"bb"));
        EXPECT_FALSE(root->delete_key(u"Control"));                          // has sub-keys
        // An empty error means success. The scope then closes the hive before other programs read
        // the file.
        EXPECT_TRUE(root->provider()->commit().IsEmpty());
    }
    const std::vector<std::string> oracle = OracleLines(hive);
    auto root = OpenRoot(dir, "h.hive", true);
    ASSERT_TRUE(root);
    // Comparing the full dumps shows that this reader and the outside tool agree on the whole
    // hive. The single lines checked below show that the intended changes are really in it, which
    // agreement alone wouldn't prove.
    EXPECT_EQ(DumpLines(*root), oracle);
    // Item05 wasn't touched, but both its neighbours were deleted, so it shows that a delete
    // removes just its own entry.
    for (const char* key : {"K New\\Deep\\Er", "K Rooted\\Item03a", "K Rooted\\Zeta", "K Indexed\\bb",
                            "K Rooted\\Item05"})
        EXPECT_TRUE(Has(oracle, key)) << key;
    // These keys are spelled as stored, Alpha and b, though they were deleted as "alpha" and "B".
    // With the other spelling the exact comparison would pass even if the key were still there.
    for (const char* key : {"K Control\\Alpha", "K Hashed\\two", "K Indexed\\b", "K Rooted\\Item04",
                            "K Rooted\\Item06"})
        EXPECT_FALSE(Has(oracle, key)) << key;
    // An oracle line for a value holds the key path, the value name, the type number and the data
    // in hex, separated by tabs. String data includes its two-byte terminator.
    EXPECT_TRUE(Has(oracle, "V New\tText\t1\t" + Utf16Hex(u"hello", true)));
    EXPECT_TRUE(Has(oracle, "V New\tExp\t2\t" + Utf16Hex(u"%A%", true)));
    EXPECT_TRUE(Has(oracle, "V New\tDw\t4\td4c3b2a1"));
    EXPECT_TRUE(Has(oracle, "V New\tQw\t11\t0102030405060708"));
    EXPECT_TRUE(Has(oracle, "V New\tBnr\t3\t09080706050403020100"));
    // No terminator is added, since the six characters already end in the zeros that were written.
    EXPECT_TRUE(Has(oracle, "V New\tMulti\t7\t" + Utf16Hex(std::u16string(u"a\0bc\0\0", 6), false)));
    EXPECT_TRUE(Has(oracle, "V Control\tText\t1\t" + Utf16Hex(u"hi", true)));
    EXPECT_TRUE(Has(oracle, "V Control\tSmall\t3\taabbccdd"));
    // A hundred bytes of 0x11 print as two hundred digits 1.
    EXPECT_TRUE(Has(oracle, "V Control\tDword\t3\t" + std::string(200, '1')));
    std::string blob;
    for (int i = 0; i < 600; ++i) blob += "5a";
    EXPECT_TRUE(Has(oracle, "V Control\tBlob\t3\t" + blob));
    // The reader is released before the same file is opened for writing.
    root.reset();
    {
        // reged reads no UTF-16 value names: they go first, in a second session.
        auto writer = OpenRoot(dir, "h.hive", false);
        ASSERT_TRUE(writer);
        // The name was written with a capital M and is deleted with a small one, so this also
        // checks that value names match without regard to case. No commit is called in this
        // session: the changes must be complete in the file once the last reference to the hive
        // goes.
        EXPECT_TRUE(Key(writer->open_key(u"New"))->delete_value(u"m\u00fcller\u4e00"));
        EXPECT_TRUE(Key(writer->open_key(u"Control"))->delete_value(u"WIDE\u4e00"));
    }
    EXPECT_EQ(Shell("reged -x '" + hive + "' 'HKEY_LOCAL_MACHINE\\X' '\\' '" + dir +
                    "/reged.reg' >/dev/null 2>&1"),
              0);
    // grep counts matching lines, and the captured output keeps its line end.
    EXPECT_EQ(Capture("grep -c 'Item03a' '" + dir + "/reged.reg'"), "1\n");
    // A change by hivexsh reads back here.
    ASSERT_EQ(Shell("printf 'cd \\\\New\\nadd FromHivex\\ncd FromHivex\\nsetval 1\\nv\\ndword:0x2a\\ncommit\\n'"
                  " | hivexsh -w '" + hive + "' >/dev/null"),
              0);
    // Opening for writing is the stricter check, because a hive left in the middle of a change is
    // refused then but still opens read-only.
    auto again = OpenRoot(dir, "h.hive", false);
    ASSERT_TRUE(again);
    auto from = again->open_key(u"new\\fromhivex");
    ASSERT_TRUE(from);
    // The number was given to hivexsh as 0x2a, which is 42.
    EXPECT_EQ(from->read_dword(u"V", 0), 42u);
    EXPECT_EQ(DumpLines(*again), OracleLines(hive));
}

INSTANTIATE_TEST_SUITE_P(Minor, HiveEdit, ::testing::Values(3, 5));

// Tries both sides of the limit: a list of 504 takes one more key and stays a fast leaf, while a
// list of 505 refuses the next one and keeps what it has.
TEST(HiveLists, FastLeafLimitOf505) {
    const std::string dir = WorkDir("lf505");
    MakeHive("wide-list", dir + "/504.hive", "504");
    MakeHive("wide-list", dir + "/505.hive", "505");
    {
        auto root = OpenRoot(dir, "504.hive", false);
        auto wide = Key(root->open_key(u"Wide"));
        EXPECT_TRUE(wide->create_key(u"K9999"));
        EXPECT_EQ(wide->subkey_count(), 505u);
        EXPECT_EQ(ListKind(*wide), Common::Hive::kFastLeafSignature);
    }
    EXPECT_EQ(OracleLines(dir + "/504.hive").size(), 2u + 505u);
    {
        auto root = OpenRoot(dir, "505.hive", false);
        auto wide = Key(root->open_key(u"Wide"));
        EXPECT_FALSE(wide->create_key(u"K9999"));
        EXPECT_EQ(wide->subkey_count(), 505u);
        // Index 504 is the last of 505 entries. It still holds the old key, so the refused create
        // left nothing at the end of the list.
        EXPECT_EQ(wide->subkey_name(504), u"K0504");
    }
    // Both files end with the same number of lines, one because it grew to 505 keys and the other
    // because it stayed there.
    EXPECT_EQ(OracleLines(dir + "/505.hive").size(), 2u + 505u);
}

TEST(HiveLists, KindFollowsTheMinorVersionAndOrderIsKept) {
    for (int minor : {3, 5}) {
        const std::string dir = WorkDir("kinds" + std::to_string(minor));
        MakeHive("crafted", dir + "/h.hive", "--minor " + std::to_string(minor));
        auto root = OpenRoot(dir, "h.hive", false);
        // Versions 3 and 5 lie on either side of the switch at 4: the older one uses the fast
        // leaf, the newer one the hash leaf.
        const uint16_t expected =
            minor < 4 ? Common::Hive::kFastLeafSignature : Common::Hive::kHashLeafSignature;
        // These two parents start with different kinds of list, "lf" and "lh". After a key is
        // added both must have the kind of the hive's version, so the old kind isn't simply
        // carried on.
        for (const char16_t* parent : {u"Control", u"Hashed"}) {
            auto key = Key(root->open_key(parent));
            ASSERT_TRUE(key->create_key(u"B"));
            EXPECT_EQ(ListKind(*key), expected) << minor;
        }
        auto fresh = Key(root->open_or_create_key(u"Order"));
        // Created out of order and in mixed case. The expected order A, b, C ignores case;
        // comparing plain character codes would put b, 0x62, after C, 0x43.
        for (const char16_t* name : {u"C", u"A", u"b"}) ASSERT_TRUE(fresh->create_key(name));
        EXPECT_EQ(fresh->subkey_name(0), u"A");
        EXPECT_EQ(fresh->subkey_name(1), u"b");
        EXPECT_EQ(fresh->subkey_name(2), u"C");
        // An index past the last key gives an empty name.
        EXPECT_EQ(fresh->subkey_name(3), u"");
        // A name stored in one-byte form with characters above 127 is found
        // again: no duplicate.
        ASSERT_TRUE(fresh->create_key(u"\u00c4rger"));
        ASSERT_TRUE(fresh->open_or_create_key(u"\u00e4RGER"));
        // Three plain names and one with an umlaut make four. A fifth would mean that the second
        // spelling created a key of its own.
        EXPECT_EQ(fresh->subkey_count(), 4u);
    }
}

TEST(HiveLists, HivexOneByteNameIsNotDuplicated) {
    const std::string dir = WorkDir("mueller");
    MakeHive("empty", dir + "/h.hive", "--minor 3");
    // The octal bytes 303 274 are the UTF-8 form of the letter ü. The lookup below uses the
    // capital letter, so it has to match across both storage form and case.
    ASSERT_EQ(Shell("printf 'add M\\303\\274ller\\ncommit\\n' | hivexsh -w '" + dir + "/h.hive' >/dev/null"), 0);
    auto root = OpenRoot(dir, "h.hive", false);
    ASSERT_TRUE(root);
    ASSERT_TRUE(root->open_or_create_key(u"M\u00dcLLER"));
    EXPECT_EQ(root->subkey_count(), 1u);
}

// ---- values --------------------------------------------------------------------------

TEST(HiveValues, InlineDataCellsAndRewrites) {
    const std::string dir = WorkDir("values");
    MakeHive("empty", dir + "/h.hive");
    auto root = OpenRoot(dir, "h.hive", false);
    ASSERT_TRUE(root);
    auto& hive = *root->provider();
    const uint8_t bytes[200] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(root->write_binary(u"four", bytes, 4));
    // The top bit of the size marks data held in the node itself, and the low bits give its
    // length, here 4.
    EXPECT_EQ(uint32_t(ValueNode(*root, u"four").node.dataSize), 0x80000004u);
    ASSERT_TRUE(root->write_binary(u"five", bytes, 5));
    // Five bytes and the 4-byte cell size make 9, rounded up to 16. Without the size field, 12
    // bytes are left for data.
    EXPECT_EQ(hive.cell_capacity(ValueNode(*root, u"five").node.data), 12u);   // a 16-byte cell
    ASSERT_TRUE(root->write_string(u"empty", u"", false));
    // An empty string still stores its two-byte terminator, so its size is 2 and it fits in the
    // node. Reading it must give the empty text and not the default "d".
    EXPECT_EQ(uint32_t(ValueNode(*root, u"empty").node.dataSize), 0x80000002u);
    EXPECT_EQ(root->read_string(u"empty", u"d"), u"");
    ASSERT_TRUE(root->write_value(u"short", bytes, 2, Common::kRegDword));
    // Only the bytes 1 and 2 are stored. Read low byte first they make 0x0201, and the two upper
    // bytes count as zero.
    EXPECT_EQ(root->read_dword(u"short", 0), 0x0201u);

    ASSERT_TRUE(root->write_binary(u"v", bytes, 100));
    const uint32_t first = ValueNode(*root, u"v").node.data;
    // The next writes walk through the ways to replace data. 50 bytes fit in the cell made for
    // 100, so it is kept; 200 don't, so a new cell is taken and the old one freed; 3 go into the
    // node, and that frees the second cell too.
    ASSERT_TRUE(root->write_binary(u"v", bytes, 50));
    EXPECT_EQ(uint32_t(ValueNode(*root, u"v").node.data), first);              // reused
    ASSERT_TRUE(root->write_binary(u"v", bytes, 200));
    const uint32_t second = ValueNode(*root, u"v").node.data;
    EXPECT_NE(second, first);
    EXPECT_EQ(hive.cell_capacity(first), 0u);                                  // freed
    ASSERT_TRUE(root->write_binary(u"v", bytes, 3));
    EXPECT_EQ(uint32_t(ValueNode(*root, u"v").node.dataSize), 0x80000003u);
    EXPECT_EQ(hive.cell_capacity(second), 0u);
    uint8_t out[8] = {};
    // On entry the size is the room in the buffer, 8; on return it is the length of the data, 3.
    uint32_t size = sizeof out;
    ASSERT_TRUE(root->read_value(u"v", out, size));
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(out[2], 3);

    auto solo = Key(root->open_or_create_key(u"Solo"));
    ASSERT_TRUE(solo->write_dword(u"only", 1));
    // The list's place is noted before the delete, so that the cell can still be examined after
    // the key has no values left.
    const uint32_t list = [&] {
        Common::Hive::KeyRecord record;
        Common::Hive::ReadKey(hive, solo->node(), record);
        return uint32_t(record.node.valueList);
    }();
    ASSERT_TRUE(solo->delete_value(u"only"));
    EXPECT_EQ(solo->value_count(), 0u);
    EXPECT_GT(hive.cell_capacity(list), 0u);                                   // the list stays
    ASSERT_TRUE(root->provider()->commit().IsEmpty());
    root.reset();
    // An outside tool confirms the last content after all the rewrites.
    EXPECT_EQ(Capture("hivexget '" + dir + "/h.hive' '\\' v | od -An -tx1 | tr -d ' \\n'"), "010203");
}

TEST(HiveValues, LongDataNeedsTheOldFormat) {
    for (int minor : {3, 5}) {
        const std::string dir = WorkDir("long" + std::to_string(minor));
        MakeHive("empty", dir + "/h.hive", "--minor " + std::to_string(minor));
        std::vector<uint8_t> data(20000);
        // The pattern makes shifted or lost pieces visible: index 20 gives 260, stored as 4.
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13);
        {
            auto root = OpenRoot(dir, "h.hive", false);
            // This length is accepted in both versions. The longer one below is accepted only when
            // the minor version is under 4.
            EXPECT_TRUE(root->write_binary(u"limit", data.data(), 16344));
            EXPECT_EQ(root->write_binary(u"long", data.data(), 20000), minor < 4) << minor;
            if (minor >= 4) {
                // The refused write must not leave a value entry without data behind. All ones
                // means that the name wasn't found.
                EXPECT_EQ(root->value_index(u"long"), ~uint64_t(0));
            }
        }
        const auto oracle = OracleLines(dir + "/h.hive");
        EXPECT_TRUE(Has(oracle, "V \tlimit\t3\t" + Hex(data.data(), 16344)));
        EXPECT_EQ(Has(oracle, "V \tlong\t3\t" + Hex(data.data(), 20000)), minor < 4);
    }
}

TEST(HiveValues, FailedAllocationChangesNothing) {
    const std::string dir = WorkDir("noroom");
    MakeHive("crafted", dir + "/h.hive");
    const std::vector<std::string> before = OracleLines(dir + "/h.hive");
    {
        auto root = OpenRoot(dir, "h.hive", false);
        ASSERT_TRUE(root);
        // Growth is capped at the present length, so no new bin can be added. The length here
        // includes the 4096-byte base block, which is subtracted because the limit counts from the
        // end of that block.
        root->provider()->limit_growth(root->provider()->file_length(true) - 4096);
        auto control = Key(root->open_key(u"Control"));
        Common::Hive::KeyRecord record;
        ASSERT_TRUE(Common::Hive::ReadKey(*root->provider(), control->node(), record));
        const uint32_t old_list = record.node.subkeyList;
        std::vector<uint8_t> data(300, 7);
        EXPECT_FALSE(control->write_binary(u"Small", data.data(), 300));   // was inline
        EXPECT_FALSE(control->write_binary(u"Blob", data.data(), 600));    // was a smaller cell
        EXPECT_FALSE(control->write_binary(u"Fresh", data.data(), 300));
        // The next three creates go to parents with different list kinds, and each has to fail
        // without changing the list.
        EXPECT_FALSE(control->create_key(u"Beta2"));
        EXPECT_FALSE(Key(root->open_key(u"Indexed"))->create_key(u"e"));
        EXPECT_FALSE(Key(root->open_key(u"Rooted"))->create_key(u"Item09"));
        EXPECT_EQ(control->subkey_count(), 3u);
        EXPECT_GT(root->provider()->cell_capacity(old_list), 0u);   // the old list is still in use
        // Refused edits aren't failures of the file: committing still succeeds, and the oracle
        // must find the old content.
        EXPECT_TRUE(root->provider()->commit().IsEmpty());
    }
    EXPECT_EQ(OracleLines(dir + "/h.hive"), before);
}

// ---- failures at every write -----------------------------------------------------------

TEST(HiveFailures, TheNthChangeFailing) {
    const std::string dir = WorkDir("nth");
    MakeHive("crafted", dir + "/base.hive");
    const std::vector<std::string> old_lines = OracleLines(dir + "/base.hive");
    // The steps are joined with &=, so a failed step doesn't stop the ones after it, and the later
    // edits also run against a file that has begun to fail. The null checks on the key matter
    // because opening it may fail by then.
    auto edit = [](Common::file_reg& root) {
        bool ok = true;
        ok &= bool(root.open_or_create_key(u"Added\\Deeper"));
        auto control = Key(root.open_key(u"Control"));
        ok &= control && control->write_string(u"Text", u"a longer text than before", false);
        ok &= control && control->delete_key(u"Gamma");
        ok &= root.write_dword(u"counter", 3);
        return ok;
    };
    // The whole set of changes once, to learn how many file changes it makes.
    Shell("cp '" + dir + "/base.hive' '" + dir + "/h.hive'");
    // With fail_at at 0 this counter only counts. Its total is used after the scope has closed the
    // hive, so changes made on closing are included.
    change_counter counting;
    {
        auto root = OpenRoot(dir, "h.hive", false, nullptr, &counting);
        ASSERT_TRUE(edit(*root));
        ASSERT_TRUE(root->provider()->commit().IsEmpty());
    }
    const std::vector<uint8_t> old_bytes = ReadFile(dir + "/base.hive");
    const std::vector<uint8_t> new_bytes = ReadFile(dir + "/h.hive");
    // Guards the test itself: if the edits changed nothing, the comparisons below would prove
    // nothing.
    ASSERT_NE(OracleLines(dir + "/h.hive"), old_lines);
    ASSERT_GT(counting.changes, 3);
    // Runs the same edits from a fresh copy once for each counted change, failing the first, then
    // the second, up to the last. From the failure on, later changes fail as well, as on a disk
    // that has gone away.
    for (int n = 1; n <= counting.changes; ++n) {
        Shell("cp '" + dir + "/base.hive' '" + dir + "/h.hive'");
        change_counter counter;
        counter.fail_at = n;
        bool reported = false;
        {
            auto root = OpenRoot(dir, "h.hive", false, nullptr, &counter);
            ASSERT_TRUE(root);
            // The failure may show up in an edit or not until the commit. Either counts as
            // reported, but silence doesn't.
            reported |= !edit(*root);
            reported |= !root->provider()->commit().IsEmpty();
        }
        EXPECT_TRUE(reported) << "failure " << n << " not reported";
        Common::Error error;
        // If the hive opens for writing it claims to be whole, so its bytes must equal one of the
        // two snapshots. Otherwise it must be refused as inconsistent, yet still open read-only
        // and say that it was half written.
        if (OpenRoot(dir, "h.hive", false, &error)) {
            // Whole: untouched, or (when only the last flush failed) every change in.
            const std::vector<uint8_t> now = ReadFile(dir + "/h.hive");
            EXPECT_TRUE(now == old_bytes || (n == counting.changes && now == new_bytes))
                << "failure " << n << " left a changed hive marked whole";
        } else {
            EXPECT_EQ(error.GetCode(), 0xBE004Fu) << n;
            auto reader = OpenRoot(dir, "h.hive", true);
            ASSERT_TRUE(reader) << n;   // still readable
            EXPECT_TRUE(reader->provider()->was_half_written());
        }
    }
    // The last hive refused for writing is still read by the oracle.
    OracleLines(dir + "/h.hive");
}

}  // namespace
