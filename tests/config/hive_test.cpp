// Hive files read: fixtures from the independent generator and from the
// hivex tools, compared with what hivexregedit reads; base block checks; the
// cell allocator and the framing of changes by the sequence numbers.
#include "hive_test_support.h"

#include <cstring>

#include "config/registry/hive_cells.h"
#include "config/registry/hive_file.h"
#include "config/registry/hive_layout.h"
#include "config/registry/hive_names.h"

using namespace Testing;
using Common::Hive::BaseBlock;

namespace {

struct ReadCase {
    const char* label;
    const char* make;      // generator request, or "" for hivex-filled
    int minor;
};

class HiveRead : public ::testing::TestWithParam<ReadCase> {};

// Builds a hive either with the generator or, when no request is given, with the hivex tools. It
// is then read here and by the oracle, and the two dumps must be equal line by line.
TEST_P(HiveRead, WhatWeReadEqualsTheOracle) {
    const ReadCase& c = GetParam();
    const std::string dir = WorkDir(std::string("read-") + c.label);
    const std::string hive = dir + "/h.hive";
    if (*c.make) {
        MakeHive(c.make, hive, "--minor " + std::to_string(c.minor));
    } else {
        // Filled by hivexregedit from .reg text, then edited by hivexsh (which
        // stores the name Müller in one-byte form).
        MakeHive("empty", hive, "--minor " + std::to_string(c.minor));
        // The hex lists hold UTF-16 text, low byte first: 61,00,62,00,00,00 is "ab" with its
        // terminator. The entry named @ is the key's default value.
        std::ofstream reg(dir + "/fill.reg", std::ios::binary);
        reg << "Windows Registry Editor Version 5.00\r\n\r\n"
               "[\\Software]\r\n\r\n[\\Software\\Vendor]\r\n"
               "\"Name\"=hex(1):61,00,62,00,00,00\r\n"
               "\"Count\"=dword:00000007\r\n"
               "\"Path\"=hex(2):25,00,41,00,25,00,00,00\r\n"
               "\"List\"=hex(7):61,00,00,00,00,00\r\n"
               "\"Quad\"=hex(b):01,02,03,04,05,06,07,08\r\n"
               "\"Bytes\"=hex(3):de,ad,be,ef,01\r\n"
               "@=hex(1):64,00,00,00\r\n\r\n"
               "[\\Software\\Vendor\\Deep]\r\n\r\n[\\System]\r\n";
        // Closing writes out the buffered text before the merge reads the file.
        reg.close();
        ASSERT_EQ(Shell("hivexregedit --merge '" + hive + "' --prefix '\\' '" + dir + "/fill.reg'"), 0);
        ASSERT_EQ(Shell("printf 'cd \\\\System\\nadd M\\303\\274ller\\ncd M\\303\\274ller\\n"
                      "setval 1\\nM\\303\\274ller\\nstring:x\\ncommit\\n' | hivexsh -w '" + hive + "' >/dev/null"),
                  0);
    }
    std::shared_ptr<Common::file_reg> root = OpenRoot(dir, "h.hive", true);
    ASSERT_TRUE(root);
    EXPECT_EQ(DumpLines(*root), OracleLines(hive));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HiveRead,
                         ::testing::Values(ReadCase{"crafted3", "crafted", 3},
                                           ReadCase{"crafted5", "crafted", 5},
                                           ReadCase{"hivex3", "", 3}, ReadCase{"hivex5", "", 5}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(HiveRead, NamesAndPathsAsLookupsSeeThem) {
    const std::string dir = WorkDir("lookups");
    MakeHive("crafted", dir + "/h.hive");
    auto root = OpenRoot(dir, "h.hive", true);
    ASSERT_TRUE(root);
    // Empty parts of a path are refused: an empty path, a leading backslash and a doubled one all
    // find nothing. One backslash at the end is accepted, as the second of the two opens below
    // shows.
    EXPECT_FALSE(root->open_key(u""));
    EXPECT_FALSE(root->open_key(u"\\Control"));
    EXPECT_FALSE(root->open_key(u"Control\\\\Alpha"));
    auto a = root->open_key(u"control\\ALPHA");
    auto b = root->open_key(u"Control\\Alpha\\");
    ASSERT_TRUE(a && b);
    // The name comes back as it is stored, not as the caller spelled it.
    EXPECT_EQ(a->key_name(), u"Alpha");
    // One-byte stored names with characters 128 to 255 match in either case.
    EXPECT_TRUE(root->open_key(u"Names\\\u00e4RGER"));
    // A UTF-16 stored name matches a given name that differs in case.
    EXPECT_TRUE(root->open_key(u"Names\\CAF\u00c9"));
    // These three parents keep their keys in different kinds of list, so lookup without regard to
    // case is checked in each kind.
    EXPECT_TRUE(root->open_key(u"Rooted\\item05"));
    EXPECT_TRUE(root->open_key(u"Indexed\\D"));
    EXPECT_TRUE(root->open_key(u"Hashed\\THREE"));
    auto control = std::dynamic_pointer_cast<Common::file_reg>(root->open_key(u"Control"));
    EXPECT_EQ(control->read_string(u"text", u"none"), u"hello");
    EXPECT_EQ(control->read_string(u"Expand", u"none"), u"none");   // REG_EXPAND_SZ: the default
    EXPECT_EQ(control->read_dword(u"DWORD", 1), 0x12345678u);
    EXPECT_EQ(control->read_dword(u"Qword", 9), 9u);                 // 8 bytes: the default
    EXPECT_EQ(control->read_string(u"m\u00fcller", u""), u"one-byte name");
    // A buffer of 2 is too small for the 3 bytes stored. The call fails but still gives the needed
    // size and the type, so a caller can try again with enough room.
    uint32_t size = 2, type = 0;
    uint8_t small[2];
    EXPECT_FALSE(control->query_value(u"Small", small, size, type));
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(type, 3u);
    // The empty name stands for the key's default value.
    EXPECT_EQ(root->read_string(u"", u"x"), u"default");
    // The index is the value's place in the key's list, counted from 0. A name that isn't there
    // gives all ones.
    EXPECT_EQ(control->value_index(u"Dword"), 3u);
    EXPECT_EQ(control->value_index(u"Nothing"), ~uint64_t(0));
    auto big = std::dynamic_pointer_cast<Common::file_reg>(root->open_key(u"Big"));
    uint32_t big_size = 0, big_type = 0;
    auto data = big->value_data(0, big_size, big_type);
    ASSERT_TRUE(data);
    EXPECT_EQ(big_size, 40000u);
    // Checking the last byte shows that the data was joined to its very end: 39999 * 7 is 279993,
    // whose low byte is 0xB9.
    EXPECT_EQ((*data)[39999], uint8_t((39999 * 7) & 0xFF));
}

TEST(HiveNames, HintsHashesAndOrder) {
    using namespace Common::Hive;
    // The hint holds the first four characters, with the first in the lowest byte: S, o, f, t are
    // 0x53, 0x6F, 0x66, 0x74. Case is kept here, unlike in the hash.
    EXPECT_EQ(LeafHint(u"Software"), 0x74666F53u);   // "Soft"
    EXPECT_EQ(LeafHint(u"a"), 0x61u);
    // A character that doesn't fit in one byte clears its own place and the one before it, so only
    // y and z remain, in the upper two bytes.
    EXPECT_EQ(LeafHint(std::u16string(u"x\u4e00yz")), uint32_t('y') << 16 | uint32_t('z') << 24);
    EXPECT_EQ(LeafHash(u"a"), 65u);
    // The hash works on capital letters and multiplies by 37 before adding the next one: 65 * 37 +
    // 66 is 2471.
    EXPECT_EQ(LeafHash(u"ab"), 65u * 37 + 66);
    // When one name begins the other, the shorter comes first, whatever the case.
    EXPECT_LT(CompareNames(u"ab", u"ABC"), 0);
    EXPECT_EQ(CompareNames(u"\u00e4", u"\u00c4"), 0);
    EXPECT_GT(CompareNames(u"b", u"A"), 0);
    const std::string one_byte = "SOFTWARE";
    EXPECT_TRUE(NameMatches(u"software", Common::Layout::ByteView(one_byte), true));
    const std::string latin = "M\xfcller";
    EXPECT_TRUE(NameMatches(u"M\u00dcLLER", Common::Layout::ByteView(latin), true));
    // Eight bytes of UTF-16, with the length given because of the zeros between them. The last
    // argument of the match says whether the stored name is in one-byte form.
    const std::string wide("C\0a\0f\0\xe9\0", 8);
    EXPECT_TRUE(NameMatches(u"CAF\u00c9", Common::Layout::ByteView(wide), false));
    // Case is ignored but accents are not: E doesn't match É.
    EXPECT_FALSE(NameMatches(u"CAFE", Common::Layout::ByteView(wide), false));
}

// ---- base block ----------------------------------------------------------------------

struct RefusalCase {
    const char* file;
    bool refused_read_only;
    bool refused_writable;
};

// Opens each damaged file in both ways and checks the refusal and its error. Damage to the base
// block's identity or checksum refuses both. Unequal sequence numbers or a wrong bins size refuse
// only writing, so the data can still be read out.
TEST(HiveBaseBlock, DamagedHivesAreRefused) {
    const std::string dir = WorkDir("damaged");
    MakeHive("damaged", dir);
    const RefusalCase cases[] = {
        {"short.hive", true, true},       {"checksum.hive", true, true},
        {"minor0.hive", true, true},      {"minor6.hive", true, true},
        {"format2.hive", true, true},     {"major2.hive", true, true},
        {"signature.hive", true, true},   {"sequence.hive", false, true},
        {"bins-beyond.hive", false, true}, {"bins-odd.hive", false, true},
        {"good.hive", false, false},      {"longer.hive", false, false},
    };
    for (const RefusalCase& c : cases) {
        // Read-only comes first, since a writable open may change the file, as it does with the
        // longer one.
        for (bool read_only : {true, false}) {
            Common::Error error;
            auto root = OpenRoot(dir, c.file, read_only, &error);
            const bool refused = read_only ? c.refused_read_only : c.refused_writable;
            EXPECT_EQ(!root, refused) << c.file << " read-only " << read_only;
            if (refused) {
                EXPECT_EQ(error.GetCode(), 0xBE004Fu) << c.file;
                EXPECT_EQ(Common::Utf16ToUtf8(error.GetText()), "The registry is inconsistent.");
            }
        }
    }
    Common::Error error;
    EXPECT_FALSE(OpenRoot(dir, "missing.hive", true, &error));
    // Here just the presence of an error is checked, as the code for a file that isn't there comes
    // from opening it and not from the hive's checks.
    EXPECT_NE(error.GetCode(), 0u);
}

TEST(HiveBaseBlock, WritableOpenCutsALongerFile) {
    const std::string dir = WorkDir("longer");
    MakeHive("damaged", dir);
    const size_t before = ReadFile(dir + "/longer.hive").size();
    {
        auto root = OpenRoot(dir, "longer.hive", false);
        ASSERT_TRUE(root);
        // Measured while the hive is still open, so the cut must happen on opening and not on
        // closing.
        EXPECT_EQ(ReadFile(dir + "/longer.hive").size(), before - 4096);
    }
    // Equality with the good file shows that the extra page was removed and nothing else was
    // touched, not even the sequence numbers.
    EXPECT_EQ(ReadFile(dir + "/longer.hive"), ReadFile(dir + "/good.hive"));
}

TEST(HiveBaseBlock, ChecksumEdges) {
    BaseBlock block{};
    EXPECT_EQ(Common::hive_checksum(block), 1u);   // combines to 0
    // The other edge: a combined value of all ones is replaced by 0xFFFFFFFE, just as 0 is
    // replaced by 1.
    block.signature = 0xFFFFFFFF;
    EXPECT_EQ(Common::hive_checksum(block), 0xFFFFFFFEu);
    block.signature = 0x66676572;
    block.minorVersion = 3;
    EXPECT_EQ(Common::hive_checksum(block), 0x66676572u ^ 3u);
}

// ---- cells ---------------------------------------------------------------------------

class HiveCells : public ::testing::Test {
protected:
    // Each test gets a folder of its own name and a new empty hive, so no test sees another's
    // changes.
    void SetUp() override {
        dir = WorkDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        MakeHive("empty", dir + "/h.hive", "--minor 5");
    }
    // Gives the provider without a key object, for tests that work on cells directly. The
    // directory object is gone after the return, so the hive must not need it once it is open.
    std::shared_ptr<Common::hive_provider> Open(bool read_only = false) {
        host_dir folder(dir);
        uint64_t root = 0;
        Common::Error error;
        auto hive = Common::open_hive(&folder, u"h.hive", root, read_only, error);
        EXPECT_TRUE(hive) << Common::Utf16ToUtf8(error.GetText());
        return hive;
    }
    // Reads the block from the file and not from an open hive, so it shows what has really been
    // written by then.
    BaseBlock Base() {
        BaseBlock block;
        std::vector<uint8_t> bytes = ReadFile(dir + "/h.hive");
        std::memcpy(&block, bytes.data(), sizeof block);
        return block;
    }
    std::string dir;
};

TEST_F(HiveCells, CellSizesAndBins) {
    auto hive = Open();
    // Cell offsets count from the end of the 4096-byte base block, so this is the offset at which
    // the next new bin starts.
    const uint64_t file_end = hive->file_length(true) - 4096;
    // Each cell holds its length plus a 4-byte size, rounded up to a multiple of 8: 4 + 4 stays 8,
    // 5 + 4 becomes 16, 13 + 4 becomes 24.
    struct { uint32_t length; uint32_t cell; } sizes[] = {{1, 8}, {4, 8}, {5, 16}, {12, 16}, {13, 24}};
    for (auto s : sizes) {
        uint64_t offset = 0;
        hive->allocate_cell(s.length, offset);
        ASSERT_NE(offset, 0u);
        int32_t size = 0;
        // Reads the size field at the start of the cell, addressed by its place in the file, hence
        // the added 4096. A cell in use stores its size as a negative number.
        ASSERT_TRUE(hive->read_cell(offset + 4096, &size, 4, true));
        EXPECT_EQ(-size, int32_t(s.cell)) << s.length;
    }
    uint64_t first = 0;
    hive->allocate_cell(1, first);
    EXPECT_EQ(first, file_end + 32 + 8 + 8 + 16 + 16 + 24);   // the new bin starts at the old end
    uint64_t two_page = 0;
    // 4061 + 4 rounds to 4072, and with the 32-byte bin header that makes 4104, just over one
    // page. The 4060 tried further down gives exactly 4096 and needs only one.
    hive->allocate_cell(4061, two_page);
    EXPECT_EQ(two_page, file_end + 4096 + 32);                // a new bin of two pages
    uint64_t after = 0;
    hive->allocate_cell(1, after);
    EXPECT_EQ(after, file_end + 4096 + 8192 + 32);            // that bin is never filled further
    uint64_t one_page = 0;
    hive->allocate_cell(4060, one_page);
    EXPECT_EQ(one_page, file_end + 4096 + 8192 + 4096 + 32);
}

TEST_F(HiveCells, FillLimitAndReuseOfTheLastBin) {
    uint64_t file_end = 0;
    {
        auto hive = Open();
        file_end = hive->file_length(true) - 4096;
        uint64_t offset = 0;
        // 3548 + 4 is 3552, and the 32-byte header brings the bin to 3584.
        hive->allocate_cell(3548, offset);   // fills the new bin to exactly 3584
        EXPECT_EQ(offset, file_end + 32);
        EXPECT_TRUE(hive->commit().IsEmpty());
    }
    auto hive = Open();
    uint64_t small = 0;
    // The reused bin is full to the limit: even a small cell starts a new bin.
    hive->allocate_cell(4, small);
    EXPECT_EQ(small, file_end + 4096 + 32);
    uint64_t big = 0;
    hive->allocate_cell(600, big);
    // The small cell took 8 bytes after the 32-byte header, so this one follows at 40, in the same
    // new bin.
    EXPECT_EQ(big, file_end + 4096 + 40);
    EXPECT_TRUE(hive->commit().IsEmpty());
    hive.reset();
    int status = -1;
    // With empty input the shell only opens the hive and ends, so status 0 means that hivex
    // accepts the bins.
    const std::string said = Capture("hivexsh '" + dir + "/h.hive' </dev/null 2>&1", &status);
    EXPECT_EQ(status, 0) << said;
}

TEST_F(HiveCells, ReusedBinIsTestedLikeAnyOther) {
    uint64_t file_end = 0;
    {
        auto hive = Open();
        file_end = hive->file_length(true) - 4096;
        uint64_t offset = 0;
        // 3000 + 4 rounds to 3008, so with its header the bin is filled to 3040, which is where
        // the next cell starts.
        hive->allocate_cell(3000, offset);
        EXPECT_TRUE(hive->commit().IsEmpty());
    }
    auto hive = Open();
    uint64_t next = 0;
    hive->allocate_cell(100, next);                  // fits below 3584: the bin is reused
    EXPECT_EQ(next, file_end + 32 + 3008);
    uint64_t over = 0;
    hive->allocate_cell(1000, over);                 // 3144 + 1004 would pass the limit
    EXPECT_EQ(over, file_end + 4096 + 32);
}

TEST_F(HiveCells, ReferencesAboveTheLimitAndDoubleFree) {
    auto hive = Open();
    uint8_t byte = 0;
    // References this high are refused for reading and writing alike.
    EXPECT_FALSE(hive->read_cell(0x80000001, &byte, 1, false));
    EXPECT_FALSE(hive->read_cell(0xFFFFFFFF, &byte, 1, false));
    EXPECT_FALSE(hive->write_cell(0xFFFFFFFF, &byte, 1, false));
    uint64_t offset = 0;
    hive->allocate_cell(8, offset);
    EXPECT_TRUE(hive->free_cell(offset));
    // Freeing twice is refused, and a free cell reports no capacity.
    EXPECT_FALSE(hive->free_cell(offset));
    EXPECT_EQ(hive->cell_capacity(offset), 0u);
}

// Follows the base block through one change. The first write raises the primary number alone,
// which marks the hive as being changed; the commit makes the secondary number equal again. In
// between, a second open for writing is refused but a reader gets in.
TEST_F(HiveCells, ChangesAreFramedBySequenceNumbers) {
    const BaseBlock before = Base();
    auto root = OpenRoot(dir, "h.hive", false);
    ASSERT_TRUE(root);
    ASSERT_TRUE(root->write_dword(u"v", 5));
    // The root node changed in the file: its base block says "in change".
    BaseBlock during = Base();
    EXPECT_EQ(uint32_t(during.primarySequence), before.primarySequence + 1);
    EXPECT_EQ(uint32_t(during.secondarySequence), uint32_t(before.secondarySequence));
    // The checksum is kept right even in the middle of a change; otherwise the hive would be
    // refused for reading as well.
    EXPECT_EQ(uint32_t(during.checksum), Common::hive_checksum(during));
    Common::Error error;
    EXPECT_FALSE(OpenRoot(dir, "h.hive", false, &error));
    EXPECT_EQ(error.GetCode(), 0xBE004Fu);
    auto reader = OpenRoot(dir, "h.hive", true);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->provider()->was_half_written());
    EXPECT_FALSE(reader->write_dword(u"w", 1));   // a read-only hive refuses changes
    EXPECT_FALSE(reader->create_key(u"K"));
    reader.reset();
    EXPECT_TRUE(root->provider()->commit().IsEmpty());
    const BaseBlock after = Base();
    // The commit doesn't raise the primary number again: it counts the whole change once.
    EXPECT_EQ(uint32_t(after.primarySequence), before.primarySequence + 1);
    EXPECT_EQ(uint32_t(after.secondarySequence), uint32_t(after.primarySequence));
    EXPECT_EQ(uint64_t(after.lastWritten), before.lastWritten + 1);
    EXPECT_EQ(uint32_t(after.checksum), Common::hive_checksum(after));
    EXPECT_EQ(uint64_t(after.binsDataSize) + 4096, ReadFile(dir + "/h.hive").size());
    root.reset();
    EXPECT_EQ(Base().primarySequence, after.primarySequence);   // nothing pending: no second write
    EXPECT_EQ(Capture("hivexget '" + dir + "/h.hive' '\\' v"), "5\n");
}

TEST_F(HiveCells, ReadOnlyHiveChangesNothing) {
    const std::vector<uint8_t> before = ReadFile(dir + "/h.hive");
    {
        auto root = OpenRoot(dir, "h.hive", true);
        ASSERT_TRUE(root);
        EXPECT_FALSE(root->write_string(u"s", u"x", false));
        EXPECT_FALSE(root->open_or_create_key(u"A\\B"));
        EXPECT_FALSE(root->delete_value(u"s"));
        // Starts at 1 so that the check below proves that a refused allocation sets it to 0.
        uint64_t offset = 1;
        EXPECT_TRUE(root->provider()->allocate_cell(8, offset).Size() == 0);
        EXPECT_EQ(offset, 0u);
        // With nothing pending, a commit on a read-only hive is no error.
        EXPECT_TRUE(root->provider()->commit().IsEmpty());
    }
    EXPECT_EQ(ReadFile(dir + "/h.hive"), before);
}

// ---- lengths from the file -------------------------------------------------------------

TEST(HiveDamage, CountsAndSizesBeyondTheirCells) {
    const std::string dir = WorkDir("lengths");
    MakeHive("damaged", dir);
    for (const char* name : {"value-count.hive", "data-size.hive", "string-size.hive"}) {
        auto root = OpenRoot(dir, name, false);
        ASSERT_TRUE(root) << name;
        // The size claims far more room than the data could need, so the refusal has to come from
        // checking the stored lengths against their cells and not from a buffer that is too small.
        uint32_t size = 0xFFFFFFFF, type = 0;
        std::vector<uint8_t> buffer(16);
        EXPECT_FALSE(root->query_value(u"v", buffer.data(), size, type)) << name;
        uint32_t data_size = 0, data_type = 0;
        EXPECT_FALSE(root->value_data(0, data_size, data_type)) << name;
        EXPECT_EQ(root->read_string(u"v", u"d"), u"d");
        // Adding a value must not copy the oversized list into a new cell.
        if (std::string(name) == "value-count.hive") {
            EXPECT_FALSE(root->write_dword(u"w", 1));
        }
    }
    {
        auto root = OpenRoot(dir, "bad-list.hive", true);
        ASSERT_TRUE(root);
        // A sub-key list that can't be read gives an empty name and finds no key, but the root
        // itself still opens.
        EXPECT_EQ(root->subkey_name(0), u"");
        EXPECT_FALSE(root->open_key(u"Sub"));
    }
    auto root = OpenRoot(dir, "cycle.hive", true);
    ASSERT_TRUE(root);
    // The key leads back to itself, so a path may go down as often as it names it.
    auto sub = root->open_key(u"Sub\\Sub\\Sub\\Sub");
    ASSERT_TRUE(sub);
    // The dump is given a depth limit, without which it wouldn't end on such a hive.
    EXPECT_EQ(DumpLines(*root, 8).size(), 10u);
}

}  // namespace
