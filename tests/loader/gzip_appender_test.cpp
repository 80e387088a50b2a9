// The gzip appender continues one member: the old bytes pass through with
// their final-block bits cleared, and zlib's own gzip reader sees one member
// holding the old data followed by the new.
#include <gtest/gtest.h>

#include <memory>

#include <zlib.h>

#include "loader/gzip_appender.h"
#include "support/catalog_fixture.h"
#include "support/error_expect.h"
#include "tests/loader/gzip_test_support.h"

namespace {

using LoaderTesting::Bytes;
using LoaderTesting::MemberOptions;

// Builds old members with zlib, continues them through the appender, and decodes the output with
// zlib again to compare it with old plus added data. Append drives the usual order: create, which
// consumes and copies the old member, then write, then close. ExpectOneMemberOf judges the result,
// while some tests also compare raw bytes to show what the copy may change. Refused input and
// output failures are tested apart, because errors are thrown during creation but recorded on the
// object afterwards. The last tests cover the plain gzip output file without an old member.
struct AppendResult {
    Bytes output;
    uint64_t old_length = 0;
};

// Cuts `added` into pieces so that the stream is continued over several writes: 2500 bytes go in
// as 1000, 1000 and 500. Empty `added` makes no write at all, so close alone must finish the
// member. The appender is declared last and is therefore destroyed before the input and output it
// was given pointers to.
AppendResult Append(const Bytes& old_member, const Bytes& added, int level = -1,
                    uint32_t write_piece = 1000) {
    std::unique_ptr<Common::MemoryFile> input(LoaderTesting::MemoryInput(old_member));
    LoaderTesting::MemoryOutput output;
    std::unique_ptr<LinuxEx::GzipAppender> appender = LinuxEx::CreateGzipAppender(input.get(), &output, level);
    for (size_t at = 0; at < added.size(); at += write_piece) {
        uint32_t piece = uint32_t(std::min<size_t>(write_piece, added.size() - at));
        uint32_t done = 0;
        appender->write(added.data() + at, piece, &done);
        EXPECT_TRUE(appender->ok());
        EXPECT_EQ(done, piece);
    }
    appender->close();
    EXPECT_TRUE(appender->ok());
    return {output.bytes, appender->old_length()};
}

// The ASSERT leaves only this helper, so a calling test goes on after a decoding failure. The
// vectors are compared inside EXPECT_TRUE so that a mismatch prints two sizes instead of the whole
// contents.
void ExpectOneMemberOf(const Bytes& gz, const Bytes& expected) {
    Bytes plain;
    int members = 0;
    ASSERT_TRUE(LoaderTesting::GunzipAll(gz, plain, members));
    EXPECT_EQ(members, 1);
    EXPECT_TRUE(plain == expected) << "decompressed " << plain.size() << " bytes, expected "
                                   << expected.size();
}

Bytes Concat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// `member` (a plain 10-byte header) with the header CRC flag and its CRC16,
// the low half of the CRC-32 of the header bytes before it.
Bytes WithHeaderCrc(const Bytes& member) {
    Bytes out(member.begin(), member.begin() + 10);
    // The flag must be set before the CRC is computed, since the flags byte is among the ten bytes
    // covered.
    out[3] |= 0x02;
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), out.data(), 10);
    // The CRC is stored low byte first at offsets 10 and 11, which moves the deflate data to
    // offset 12.
    out.push_back(uint8_t(crc & 0xFF));
    out.push_back(uint8_t((crc >> 8) & 0xFF));
    out.insert(out.end(), member.begin() + 10, member.end());
    return out;
}

// `level` and `flush_every` shape only the old member; the appender runs at its default level.
// With `flush_every` at 0 the old data is compressed without forced byte boundaries.
struct MemberCase {
    const char* label;
    size_t old_size;
    size_t added_size;
    int level;
    int flush_every;
};

class GzipAppenderCases : public ::testing::TestWithParam<MemberCase> {};

TEST_P(GzipAppenderCases, DecompressesToOldThenNewInOneMember) {
    const MemberCase& c = GetParam();
    // Different seeds keep old and added data distinct, so that swapped or repeated parts would
    // show in the comparison.
    Bytes old_data = LoaderTesting::PseudoRandomText(c.old_size, 7);
    Bytes added = LoaderTesting::PseudoRandomText(c.added_size, 11);
    MemberOptions options;
    options.level = c.level;
    options.flush_every = c.flush_every;
    Bytes member = LoaderTesting::MakeGzipMember(old_data, options);
    AppendResult result = Append(member, added);
    EXPECT_EQ(result.old_length, old_data.size());
    ExpectOneMemberOf(result.output, Concat(old_data, added));
}

// The sizes pick the paths: 200000 bytes is well past deflate's 32 KiB window, 70000 stored bytes
// cannot fit one stored block of at most 65535, and 90000 bytes flushed every 4096 give 21 full
// flushes before the finish. Labels become part of the test names, so each must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Members, GzipAppenderCases,
    ::testing::Values(MemberCase{"empty_old", 0, 3000, 6, 0},
                      MemberCase{"small_old_no_wrap", 1000, 5000, 6, 0},
                      MemberCase{"nothing_added", 20000, 0, 6, 0},
                      MemberCase{"window_wraps", 200000, 70000, 6, 0},
                      MemberCase{"stored_blocks", 70000, 1000, 0, 0},
                      MemberCase{"fixed_blocks", 500, 100, 1, 0},
                      MemberCase{"byte_boundaries", 90000, 1000, 6, 4096},
                      MemberCase{"many_blocks", 600000, 200, 9, 0}),
    [](const ::testing::TestParamInfo<MemberCase>& info) { return std::string(info.param.label); });

TEST(GzipAppender, HeaderNameCommentAndExtraAreCopiedUnchanged) {
    Bytes old_data = LoaderTesting::PseudoRandomText(5000, 3);
    MemberOptions options;
    options.name = "initrd.cpio";
    options.comment = "boot environment";
    options.extra = "XY\x02\x00ab";
    Bytes member = LoaderTesting::MakeGzipMember(old_data, options);
    AppendResult result = Append(member, Bytes{'n', 'e', 'w'});
    // After the ten fixed bytes, the 2 is the length prefix of the extra field, and each 1 is the
    // zero byte that ends the name or the comment.
    const size_t header = 10 + 2 + options.extra.size() + options.name.size() + 1 + options.comment.size() + 1;
    ASSERT_GT(result.output.size(), header);
    EXPECT_TRUE(std::equal(member.begin(), member.begin() + header, result.output.begin()));
    ExpectOneMemberOf(result.output, Concat(old_data, Bytes{'n', 'e', 'w'}));
}

// A header CRC passes through as it is, so it must be right on the way in:
// zlib's reader refuses a member whose header CRC does not match.
TEST(GzipAppender, HeaderCrcIsCheckedAndKept) {
    Bytes old_data = LoaderTesting::PseudoRandomText(3000, 5);
    Bytes member = WithHeaderCrc(LoaderTesting::MakeGzipMember(old_data));
    // Checks the test's own input first, so that a wrong CRC from WithHeaderCrc is not blamed on
    // the appender.
    ExpectOneMemberOf(member, old_data);
    AppendResult result = Append(member, Bytes{'n', 'e', 'w'});
    EXPECT_TRUE(std::equal(member.begin(), member.begin() + 12, result.output.begin()));
    ExpectOneMemberOf(result.output, Concat(old_data, Bytes{'n', 'e', 'w'}));
}

// Only the final-block bits of the old deflate data change, and only the
// last byte (when partly used) is held back.
TEST(GzipAppender, OldDeflateBytesPassThroughExceptFinalBits) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        // The largest input is 3000 + 12 * 977 = 14724 bytes, few enough for zlib to put into a
        // single block. The limit of one differing byte below depends on this, as each further
        // block would bring its own header.
        Bytes old_data = LoaderTesting::PseudoRandomText(3000 + seed * 977, seed);
        Bytes member = LoaderTesting::MakeGzipMember(old_data);
        AppendResult result = Append(member, Bytes(100, 'z'));
        const size_t deflate_end = member.size() - 8;   // before the trailer
        size_t differing = 0;
        // The last deflate byte is left out because new data may share it, so it can differ in
        // more than the final bit.
        for (size_t i = 10; i + 1 < deflate_end; ++i) {
            uint8_t x = uint8_t(member[i] ^ result.output[i]);
            if (x == 0) continue;
            ++differing;
            // x & (x - 1) removes the lowest set bit, so zero means that exactly one bit differs:
            // 0x01 gives 0, while 0x03 gives 2.
            EXPECT_EQ(x & (x - 1), 0) << "more than one bit changed at byte " << i;
            EXPECT_EQ(result.output[i] & x, 0) << "a bit was set, not cleared, at byte " << i;
        }
        EXPECT_LE(differing, 1u);   // one old block: one final bit
        ExpectOneMemberOf(result.output, Concat(old_data, Bytes(100, 'z')));
    }
}

TEST(GzipAppender, PartlyUsedLastByteStartsTheNewData) {
    // "a" in a fixed-code block: 3 header bits, an 8-bit literal and a 7-bit
    // end code, 18 bits in 3 bytes: the third byte has 6 spare bits.
    MemberOptions options;
    options.level = 1;
    Bytes member = LoaderTesting::MakeGzipMember(Bytes{'a'}, options);
    ASSERT_EQ(member.size(), 10u + 3 + 8);
    AppendResult result = Append(member, Bytes{'b', 'c'});
    EXPECT_EQ(result.output[10], member[10] & 0xFE);   // the final bit cleared
    EXPECT_EQ(result.output[11], member[11]);
    // The held-back byte's 2 used bits begin the new data in the same byte.
    EXPECT_EQ(result.output[12] & 3, member[12] & 3);
    ExpectOneMemberOf(result.output, Bytes{'a', 'b', 'c'});

    // A stored block ends on a byte boundary: all of it passes through.
    options.level = 0;
    Bytes stored = LoaderTesting::MakeGzipMember(Bytes{'x', 'y'}, options);
    AppendResult after_stored = Append(stored, Bytes{'z'});
    ASSERT_GT(after_stored.output.size(), stored.size() - 8);
    EXPECT_EQ(after_stored.output[10], stored[10] & 0xFE);
    // The stored member has 10 header bytes, 7 deflate bytes (one for the block header, four for
    // the lengths, two of data) and 8 trailer bytes. Byte 10 was checked above, so this compares
    // bytes 11 to 16 and leaves out the trailer, which must change with the added data.
    EXPECT_TRUE(std::equal(stored.begin() + 11, stored.end() - 8, after_stored.output.begin() + 11));
    ExpectOneMemberOf(after_stored.output, Bytes{'x', 'y', 'z'});
}

// Each case spoils one aspect of a good member. Complete but wrong input must give the corrupted
// code, and input that stops early must give the end-of-file code.
TEST(GzipAppender, RefusesWhatIsNotExactlyOneValidMember) {
    Testing::EnsureProductCatalog();
    Bytes old_data = LoaderTesting::PseudoRandomText(4000, 5);
    Bytes good = LoaderTesting::MakeGzipMember(old_data);
    struct Case {
        const char* label;
        Bytes input;
        uint32_t code;
    };
    std::vector<Case> cases;
    cases.push_back({"second_member_after", Concat(good, good), Common::kErrorCorrupted});
    cases.push_back({"one_stray_byte_after", Concat(good, Bytes{0}), Common::kErrorCorrupted});
    Bytes bad_crc = good;
    // The trailer is the last 8 bytes: the CRC-32 starts 8 from the end and the length 4 from the
    // end.
    bad_crc[bad_crc.size() - 8] ^= 1;
    cases.push_back({"wrong_crc", bad_crc, Common::kErrorCorrupted});
    Bytes bad_header_crc = WithHeaderCrc(good);
    bad_header_crc[10] ^= 1;
    cases.push_back({"wrong_header_crc", bad_header_crc, Common::kErrorCorrupted});
    Bytes bad_length = good;
    bad_length[bad_length.size() - 4] ^= 1;
    cases.push_back({"wrong_length", bad_length, Common::kErrorCorrupted});
    Bytes bad_magic = good;
    bad_magic[1] = 0x8C;
    cases.push_back({"wrong_magic", bad_magic, Common::kErrorCorrupted});
    Bytes bad_method = good;
    bad_method[2] = 7;
    cases.push_back({"wrong_method", bad_method, Common::kErrorCorrupted});
    Bytes reserved_flag = good;
    reserved_flag[3] = 0x20;
    cases.push_back({"reserved_flag", reserved_flag, Common::kErrorCorrupted});
    Bytes bad_block = good;
    bad_block[10] |= 6;   // block type 3 is invalid
    cases.push_back({"invalid_block_type", bad_block, Common::kErrorCorrupted});
    // Dropping 3 bytes leaves 5 of the trailer, so the CRC is complete and the length is cut.
    cases.push_back({"cut_in_trailer", Bytes(good.begin(), good.end() - 3), Common::kErrorEndOfFile});
    cases.push_back({"cut_in_data", Bytes(good.begin(), good.begin() + good.size() / 2), Common::kErrorEndOfFile});
    cases.push_back({"cut_in_header", Bytes(good.begin(), good.begin() + 5), Common::kErrorEndOfFile});
    cases.push_back({"empty", Bytes(), Common::kErrorEndOfFile});
    for (const Case& c : cases) {
        std::unique_ptr<Common::MemoryFile> input(LoaderTesting::MemoryInput(c.input));
        LoaderTesting::MemoryOutput output;
        // Creation alone must refuse the input; no write or close is needed to bring out the
        // error, even for faults in the trailer.
        uint32_t code = Testing::CodeOf([&] { (void)LinuxEx::CreateGzipAppender(input.get(), &output, -1); });
        EXPECT_EQ(code, c.code) << c.label;
    }
}

TEST(GzipAppender, OutputErrorsAreRaisedWhileCopyingAndRecordedAfterwards) {
    Bytes old_data = LoaderTesting::PseudoRandomText(100000, 9);
    Bytes member = LoaderTesting::MakeGzipMember(old_data);
    {
        std::unique_ptr<Common::MemoryFile> input(LoaderTesting::MemoryInput(member));
        LoaderTesting::MemoryOutput output;
        // The compressed member is far longer than 100 bytes, so the limit is hit while the old
        // data is still being copied.
        output.fail_after_bytes = 100;
        EXPECT_EQ(Testing::CodeOf([&] { (void)LinuxEx::CreateGzipAppender(input.get(), &output, -1); }),
                  Common::kErrorWriteFailed);
    }
    {
        std::unique_ptr<Common::MemoryFile> input(LoaderTesting::MemoryInput(member));
        LoaderTesting::MemoryOutput output;
        auto appender = LinuxEx::CreateGzipAppender(input.get(), &output, -1);
        // Setting the limit to the current size lets creation succeed and refuses the next byte.
        // Close still has to write the end of the stream and the trailer, so it must fail, and the
        // error is read from the object rather than caught.
        output.fail_after_bytes = int64_t(output.bytes.size());
        appender->close();
        EXPECT_EQ(appender->last_error().Code(), Common::kErrorWriteFailed);
    }
    {
        // After close, writes fail with "end of file".
        std::unique_ptr<Common::MemoryFile> input(LoaderTesting::MemoryInput(member));
        LoaderTesting::MemoryOutput output;
        auto appender = LinuxEx::CreateGzipAppender(input.get(), &output, -1);
        appender->close();
        ASSERT_TRUE(appender->ok());
        // Starts at a nonzero value so that the check proves the failed write sets the count to 0.
        uint32_t done = 7;
        appender->write("x", 1, &done);
        EXPECT_EQ(done, 0u);
        EXPECT_EQ(appender->last_error().Code(), Common::kErrorEndOfFile);
    }
}

TEST(GzipOutputFile, FreshMemberHasTheFixedHeaderAndDecompresses) {
    LoaderTesting::MemoryOutput output;
    Bytes data = LoaderTesting::PseudoRandomText(70000, 4);
    {
        LinuxEx::o_gzip_file file(&output, 9);
        uint32_t done = 0;
        file.write(data.data(), uint32_t(data.size()), &done);
        EXPECT_EQ(done, data.size());
        file.close();
        EXPECT_TRUE(file.ok());
        EXPECT_TRUE(file.finished());
    }
    // 18 bytes are the fixed header of 10 and the trailer of 8; the check also guards the indexing
    // below.
    ASSERT_GE(output.bytes.size(), 18u);
    EXPECT_EQ(output.bytes[0], 0x1F);
    EXPECT_EQ(output.bytes[1], 0x8B);
    EXPECT_EQ(output.bytes[2], 8);
    EXPECT_EQ(output.bytes[3], 0);
    EXPECT_EQ(output.bytes[8], 2);
    EXPECT_EQ(output.bytes[9], 3);
    ExpectOneMemberOf(output.bytes, data);
}

// The inner scope ends the file while `output` is still alive, which matters because the
// destructor writes the remaining data and the trailer there. Without that, the decoder would find
// a cut member.
TEST(GzipOutputFile, DestructionFinishesAnOpenMember) {
    LoaderTesting::MemoryOutput output;
    {
        LinuxEx::o_gzip_file file(&output, -1);
        uint32_t done = 0;
        file.write("abc", 3, &done);
    }
    ExpectOneMemberOf(output.bytes, Bytes{'a', 'b', 'c'});
}

}  // namespace
