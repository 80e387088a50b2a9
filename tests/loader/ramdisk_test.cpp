// The newc writer and the time-zone files: header layout, names, parents,
// replacement, padding, and the alignment of the first new header in a
// continued stream.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "loader/gzip_appender.h"
#include "loader/ramdisk_appender.h"
#include "loader/ramdisk_time_zone.h"
#include "support/catalog_fixture.h"
#include "support/error_expect.h"
#include "tests/loader/gzip_test_support.h"

namespace {

using LoaderTesting::Bytes;
using LinuxEx::RamdiskEntry;
using LinuxEx::RamdiskEntryKind;

// One newc entry as a reader sees it (independent of the writer's code).
struct ParsedEntry {
    size_t offset = 0;
    uint32_t mode = 0, nlink = 0, mtime = 0, size = 0, rmajor = 0, rminor = 0;
    std::string name;
    std::string data;
};

uint32_t Hex8(const Bytes& b, size_t at) {
    // The fields follow each other without a gap, so exactly eight digits are copied out first;
    // strtoul on the stream itself would run on into the next field.
    return uint32_t(std::strtoul(std::string(b.begin() + long(at), b.begin() + long(at) + 8).c_str(), nullptr, 16));
}

// Reads entries from `offset` up to and including the trailer; every header
// must start at a multiple of 4 of the whole stream, as the kernel requires.
std::vector<ParsedEntry> ParseNewc(const Bytes& b, size_t offset) {
    std::vector<ParsedEntry> out;
    // A header is 110 bytes long: 6 of magic and 13 fields of 8 digits. The condition also ends
    // the loop for archives written without a trailer.
    while (offset + 110 <= b.size()) {
        EXPECT_EQ(offset % 4, 0u) << "header at " << offset;
        EXPECT_EQ(std::string(b.begin() + long(offset), b.begin() + long(offset) + 6), "070701");
        ParsedEntry e;
        e.offset = offset;
        // Field k, counted from 0, starts at 6 + 8 * k. The mode is field 1, at 14, the link count
        // field 4, at 38, and the name size field 11, at 94.
        e.mode = Hex8(b, offset + 14);
        e.nlink = Hex8(b, offset + 38);
        e.mtime = Hex8(b, offset + 46);
        e.size = Hex8(b, offset + 54);
        e.rmajor = Hex8(b, offset + 78);
        e.rminor = Hex8(b, offset + 86);
        uint32_t name_size = Hex8(b, offset + 94);
        // The stored name size counts the closing NUL, which is left out here.
        e.name.assign(b.begin() + long(offset) + 110, b.begin() + long(offset) + 110 + name_size - 1);
        // The position in the stream is rounded up, not the length of the entry. For a
        // two-character name at offset 0 this is 110 + 3 = 113, which becomes 116. The end of the
        // data is rounded the same way.
        size_t data_at = (offset + 110 + name_size + 3) & ~size_t(3);
        e.data.assign(b.begin() + long(data_at), b.begin() + long(data_at) + e.size);
        offset = (data_at + e.size + 3) & ~size_t(3);
        out.push_back(e);
        if (e.name == "TRAILER!!!") break;
    }
    return out;
}

// Runs `fill` on an appender over a memory output and finishes it.
Bytes Archive(const std::function<void(LinuxEx::RamdiskAppender&)>& fill, bool parents = true,
              bool trailer = true, uint64_t stream_offset = 0) {
    // Entries are collected by fill and written by Finish, which also closes the output once.
    // stream_offset tells the appender how many bytes already precede its output in the whole
    // stream.
    LoaderTesting::MemoryOutput output;
    auto appender = LinuxEx::CreateRamdiskAppender(&output, stream_offset);
    fill(*appender);
    appender->Finish(parents, trailer);
    EXPECT_EQ(output.closes, 1);
    return output.bytes;
}

TEST(RamdiskHeader, FieldsAndNamePadding) {
    RamdiskEntry entry;
    entry.name = "a";
    entry.kind = RamdiskEntryKind::kFolder;
    entry.permissions = 0755;
    entry.link_count = 2;
    entry.mtime = 0x5F5E100;
    entry.rdev_major = 0xAB;
    entry.rdev_minor = 0xCD;
    entry.file_size = 0x1234;
    std::string header = LinuxEx::BuildCpioHeader(entry);
    EXPECT_EQ(header.size(), 112u);   // 110 + "a" + NUL, already a multiple of 4
    // The mode 0x41ED is octal 040755, the folder type together with the permissions. The name
    // size is 2 for "a" and its NUL, and the fields that RamdiskEntry is not given here stay zero.
    EXPECT_EQ(header.substr(0, 110),
              "070701" "00000000" "000041ED" "00000000" "00000000" "00000002" "05F5E100" "00001234"
              "00000000" "00000000" "000000AB" "000000CD" "00000002" "00000000");
    entry.name = "ab";
    EXPECT_EQ(LinuxEx::BuildCpioHeader(entry).size(), 116u);   // 113 padded
    struct KindCase {
        RamdiskEntryKind kind;
        const char* mode;
    };
    // The permissions 0755 are 0x1ED in each case and only the type bits above them change: a
    // regular file adds 0x8000, which gives 0x81ED, and kNone adds nothing.
    for (KindCase c : {KindCase{RamdiskEntryKind::kRegularFile, "000081ED"},
                       KindCase{RamdiskEntryKind::kSymbolicLink, "0000A1ED"},
                       KindCase{RamdiskEntryKind::kSocket, "0000C1ED"},
                       KindCase{RamdiskEntryKind::kFifo, "000011ED"},
                       KindCase{RamdiskEntryKind::kCharacterDevice, "000021ED"},
                       KindCase{RamdiskEntryKind::kBlockDevice, "000061ED"},
                       KindCase{RamdiskEntryKind::kNone, "000001ED"}}) {
        entry.kind = c.kind;
        EXPECT_EQ(LinuxEx::BuildCpioHeader(entry).substr(14, 8), c.mode);
    }
}

TEST(RamdiskPath, Normalising) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Empty parts and "." vanish, and ".." removes the part before it, so "a/b/../c/" becomes
    // "a/c". At the top ".." has nothing to remove and is dropped, so a path cannot climb above
    // the root. An empty result stands for the root itself.
    for (Case c : {Case{"/etc/TZ", "etc/TZ"}, Case{"etc//./TZ", "etc/TZ"}, Case{"a/b/../c/", "a/c"},
                   Case{"../../x", "x"}, Case{"/", ""}, Case{"..", ""}, Case{"a/..", ""},
                   Case{"./a/./b/.", "a/b"}, Case{"a", "a"}}) {
        EXPECT_EQ(LinuxEx::NormalizeRamdiskPath(c.in), c.out) << c.in;
    }
}

TEST(RamdiskAppender, DataPaddingKindsAndOrder) {
    // The entries are added out of order on purpose, and parents are switched off so that no "dev"
    // folder joins the list.
    Bytes archive = Archive([](LinuxEx::RamdiskAppender& a) {
        a.AddFileData("/z5", "12345", 5);
        a.AddFileData("y8", "12345678", 8);
        a.AddDirectory("d");
        a.AddSymlink("/usr/share/zoneinfo/UTC", "l");
        a.AddDeviceNode("dev/console", 5, 1, false);
        a.AddDeviceNode("dev/sda", 8, 0, true);
    }, false);
    auto entries = ParseNewc(archive, 0);
    ASSERT_EQ(entries.size(), 7u);
    std::vector<std::string> names;
    for (auto& e : entries) names.push_back(e.name);
    // Sorting uses the normalised names: "/z5" is filed as "z5" and comes last, whereas its
    // leading slash would have put it first.
    EXPECT_EQ(names, (std::vector<std::string>{"d", "dev/console", "dev/sda", "l", "y8", "z5", "TRAILER!!!"}));
    EXPECT_EQ(entries[0].mode, 040755u);
    EXPECT_EQ(entries[0].nlink, 2u);
    // The last argument of AddDeviceNode chooses the type: false gives a character device, true a
    // block device as in the next entry.
    EXPECT_EQ(entries[1].mode, 020644u);
    EXPECT_EQ(entries[1].rmajor, 5u);
    EXPECT_EQ(entries[1].rminor, 1u);
    EXPECT_EQ(entries[2].mode, 060644u);
    EXPECT_EQ(entries[3].mode, 0120777u);
    // The link target is stored as the entry's data and is not normalised, so it keeps its leading
    // slash.
    EXPECT_EQ(entries[3].data, "/usr/share/zoneinfo/UTC");
    EXPECT_EQ(entries[4].mode, 0100755u);
    EXPECT_EQ(entries[4].data, "12345678");
    EXPECT_EQ(entries[5].data, "12345");
    // Two-character names: 113-byte headers padded to 116.  5 data bytes,
    // then 3 zero bytes; 8 bytes need none.
    const size_t z5_data = entries[5].offset + 116;
    EXPECT_EQ(entries[6].offset, z5_data + 8);
    EXPECT_EQ(archive[z5_data + 5] | archive[z5_data + 6] | archive[z5_data + 7], 0);
    EXPECT_EQ(entries[5].offset, entries[4].offset + 116 + 8);
    // The trailer has the regular file type but no permission bits. Its header is 110 + 11 = 121
    // bytes, padded to 124.
    EXPECT_EQ(entries[6].mode, 0100000u);
    EXPECT_EQ(entries[6].nlink, 1u);
    EXPECT_EQ(entries[6].mtime, 0u);
    EXPECT_EQ(archive.size(), entries[6].offset + 124);   // "TRAILER!!!" header, no data
}

TEST(RamdiskAppender, LaterEntryOfTheSameNameReplacesTheEarlier) {
    Bytes archive = Archive([](LinuxEx::RamdiskAppender& a) {
        // Both spellings normalise to "etc/TZ", so the second call replaces data and size of the
        // first. Without the trailer exactly one entry must remain.
        a.AddFileData("/etc//./TZ", "first", 5);
        a.AddFileData("etc/TZ", "second", 6);
    }, false, false);
    auto entries = ParseNewc(archive, 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "etc/TZ");
    EXPECT_EQ(entries[0].data, "second");
}

TEST(RamdiskAppender, ParentsComeFirstAsFolders) {
    Bytes archive = Archive([](LinuxEx::RamdiskAppender& a) {
        // Finish adds the missing parents "a" and "a/b" for this file, and "a/d" needs no further
        // one. With the three paths and the trailer that makes five entries.
        a.AddFileData("a/b/c", "x", 1);
        a.AddFileData("a/d", "y", 1);
        a.AddDirectory("a/b");   // exists already as a folder: kept once
    });
    auto entries = ParseNewc(archive, 0);
    ASSERT_EQ(entries.size(), 5u);
    // A folder's name is the beginning of its children's names and therefore sorts before them, so
    // an unpacker meets each folder before its contents.
    EXPECT_EQ(entries[0].name, "a");
    EXPECT_EQ(entries[0].mode, 040755u);
    EXPECT_EQ(entries[0].nlink, 2u);
    EXPECT_EQ(entries[1].name, "a/b");
    EXPECT_EQ(entries[2].name, "a/b/c");
    EXPECT_EQ(entries[3].name, "a/d");
}

TEST(RamdiskAppender, Refusals) {
    Testing::EnsureProductCatalog();
    LoaderTesting::MemoryOutput output;
    auto appender = LinuxEx::CreateRamdiskAppender(&output);
    // "/" and ".." both normalise to the empty path, which cannot name an entry. The symlink below
    // is refused for its empty target, not for its name.
    EXPECT_EQ(Testing::CodeOf([&] { appender->AddDirectory("/"); }), Common::kErrorCreateFailed);
    EXPECT_EQ(Testing::CodeOf([&] { appender->AddFileData("..", "x", 1); }), Common::kErrorCreateFailed);
    EXPECT_EQ(Testing::CodeOf([&] { appender->AddSymlink("", "l"); }), Common::kErrorCreateFailed);
    appender->AddFileData("a", "x", 1);
    appender->AddFileData("a/b", "y", 1);
    // "a" is a file but would have to be a folder for "a/b". The adding calls accept both, and the
    // clash comes out when Finish creates the parents.
    EXPECT_EQ(Testing::CodeOf([&] { appender->Finish(true, true); }), Common::kErrorAlreadyExists);
}

// A file whose announced size differs from what it gives.
class LyingFile : public si_file {
public:
    LyingFile(uint64_t announced, uint32_t actual) : announced_(announced), actual_(actual) {}
    void read(void* buffer, uint32_t length, uint32_t* done) override {
        // position_ never passes actual_, so the unsigned difference cannot wrap. At the end n is
        // 0, which tells the reader that there is no more.
        uint32_t n = std::min(length, actual_ - position_);
        std::memset(buffer, 'L', n);
        position_ += n;
        *done = n;
    }
    uint64_t rewind() override { return position_ = 0; }
    uint64_t size() override { return announced_; }

private:
    uint64_t announced_;
    uint32_t actual_;
    uint32_t position_ = 0;
};

TEST(RamdiskAppender, DataSourceMustGiveItsAnnouncedSize) {
    Testing::EnsureProductCatalog();
    // Against the announced 8 bytes, one source gives too few and the other too many. AddFile
    // accepts both, and the difference is found when Finish copies the data, so the file object
    // has to live until then.
    for (uint32_t actual : {3u, 12u}) {
        LoaderTesting::MemoryOutput output;
        auto appender = LinuxEx::CreateRamdiskAppender(&output);
        LyingFile file(8, actual);
        appender->AddFile("f", &file);
        EXPECT_EQ(Testing::CodeOf([&] { appender->Finish(false, true); }), Common::kErrorCorrupted) << actual;
    }
    LoaderTesting::MemoryOutput output;
    auto appender = LinuxEx::CreateRamdiskAppender(&output);
    // One more than the largest value that the eight hexadecimal digits of the size field can
    // hold, 0xFFFFFFFF. AddFile refuses it from the announced size alone.
    LyingFile huge(uint64_t(1) << 32, 0);
    EXPECT_EQ(Testing::CodeOf([&] { appender->AddFile("f", &huge); }), Common::kErrorNoMemory);
}

TEST(RamdiskAppender, FinishCanRunAgainWithNewEntries) {
    LoaderTesting::MemoryOutput output;
    auto appender = LinuxEx::CreateRamdiskAppender(&output);
    appender->AddFileData("one", "1", 1);
    // Finish without a trailer leaves the archive open for more. The second Finish writes only
    // what was added since, so "one" appears once, and each Finish closes the output once.
    appender->Finish(false, false);
    appender->AddFileData("two", "22", 2);
    appender->Finish(false, true);
    auto entries = ParseNewc(output.bytes, 0);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "one");
    EXPECT_EQ(entries[1].name, "two");
    EXPECT_EQ(output.closes, 2);
}

// The kernel reads the headers of an appended archive only at multiples of
// 4 of the whole stream: after an old stream of odd length the first new
// header comes after zero bytes up to such a multiple.
TEST(RamdiskAppender, FirstHeaderIsAlignedToTheWholeStream) {
    for (uint64_t old_length : {0u, 1u, 2u, 3u, 4u, 513u}) {
        Bytes archive = Archive([](LinuxEx::RamdiskAppender& a) { a.AddFileData("x", "1", 1); }, false, true,
                                old_length);
        // The filler for the old stream is not zero, so the zeros checked below can only be the
        // appender's padding.
        Bytes stream(old_length, 0xEE);
        stream.insert(stream.end(), archive.begin(), archive.end());
        // For 513 this is 516, so three zero bytes come before the first header; for 0 and 4 there
        // are none.
        const size_t first = (old_length + 3) & ~uint64_t(3);
        for (size_t i = old_length; i < first; ++i) EXPECT_EQ(stream[i], 0) << old_length;
        auto entries = ParseNewc(stream, first);
        ASSERT_EQ(entries.size(), 2u) << old_length;
        EXPECT_EQ(entries[0].name, "x");
    }
}

TEST(PosixTimeZone, Texts) {
    struct Case {
        const char* label;
        LinuxEx::WindowsTimeZone zone;
        const char* text;
    };
    LinuxEx::WindowsTimeZone east;   // 60 minutes east, no daylight saving
    // The bias counts minutes to be added to local time to reach UTC, so it is negative in the
    // east. POSIX texts use the same sign: -60 becomes "STD-1:00".
    east.bias = -60;
    LinuxEx::WindowsTimeZone us_eastern;
    // 300 minutes give "05:00", and with the daylight bias 300 - 60 = 240 gives "04:00".
    us_eastern.bias = 300;
    us_eastern.daylight_bias = -60;
    // The fields are month, week, weekday, hour and minute. In the text they become
    // "M3.2.0/02:00", the second Sunday in March at two o'clock.
    us_eastern.daylight_date = {3, 2, 0, 2, 0};
    us_eastern.standard_date = {11, 1, 0, 2, 0};
    LinuxEx::WindowsTimeZone india;
    // Hours are padded to two digits only when the offset is not negative: -330 gives "-5:30",
    // while 210 gives "03:30" in the next zone.
    india.bias = -330;
    LinuxEx::WindowsTimeZone newfoundland;   // a half-hour zone west, with rules
    newfoundland.bias = 210;
    newfoundland.daylight_bias = -60;
    newfoundland.daylight_date = {3, 2, 0, 2, 0};
    newfoundland.standard_date = {11, 1, 0, 2, 0};
    LinuxEx::WindowsTimeZone one_month_only = us_eastern;   // rules only when both dates are set
    // Month 0 marks a date as not set, and a zone with only one of its two dates is written
    // without daylight rules.
    one_month_only.standard_date.month = 0;
    LinuxEx::WindowsTimeZone no_shift = us_eastern;          // dates without a bias change
    no_shift.daylight_bias = 0;
    LinuxEx::WindowsTimeZone south;   // Australia/Sydney: DST starts in October
    south.bias = -600;
    south.daylight_bias = -60;
    // The rules are not sorted by month: the start of daylight saving comes first in the text,
    // even though October is later in the year than April.
    south.daylight_date = {10, 1, 0, 2, 0};
    south.standard_date = {4, 1, 0, 3, 0};
    for (const Case& c : {Case{"east", east, "STD-1:00"},
                          Case{"us_eastern", us_eastern, "STD05:00DST04:00,M3.2.0/02:00,M11.1.0/02:00"},
                          Case{"india", india, "STD-5:30"},
                          Case{"newfoundland", newfoundland, "STD03:30DST02:30,M3.2.0/02:00,M11.1.0/02:00"},
                          Case{"one_month_only", one_month_only, "STD05:00"},
                          Case{"no_shift", no_shift, "STD05:00"},
                          Case{"south", south, "STD-10:00DST-11:00,M10.1.0/02:00,M4.1.0/03:00"}}) {
        EXPECT_EQ(LinuxEx::PosixTimeZoneText(&c.zone), c.text) << c.label;
    }
    EXPECT_EQ(LinuxEx::PosixTimeZoneText(nullptr), "STD00:00");
}

TEST(AppendTimeZoneToRamdisk, OddOldStreamGetsAlignedTimeZoneAndItems) {
    // An old stream of odd length, as a handmade ramdisk may have.
    Bytes old_archive = Archive([](LinuxEx::RamdiskAppender& a) { a.AddFileData("init", "#!/bin/sh\n", 10); });
    // The archive has 128 bytes for "init" and 124 for the trailer, together 252. With the extra
    // byte it is 253, so the first new header has to come at 256.
    old_archive.push_back(0);   // 1 stray byte: odd length
    Bytes old_member = LoaderTesting::MakeGzipMember(old_archive);
    std::unique_ptr<Common::MemoryFile> input(LoaderTesting::MemoryInput(old_member));
    std::unique_ptr<Common::MemoryFile> output(Common::MemoryFile::Create());
    std::unique_ptr<Common::MemoryFile> config(LoaderTesting::MemoryInput(Bytes{'<', 'c', '/', '>'}));
    std::unique_ptr<Common::MemoryFile> replaced(LoaderTesting::MemoryInput(Bytes{'o', 'l', 'd'}));
    // Both paths normalise to "etc/config", so the later item wins and "old" must not appear in
    // the result.
    std::vector<LinuxEx::RamdiskItem> items = {{replaced.get(), "/etc/config"}, {config.get(), "etc/config"}};
    Common::Error error = LinuxEx::AppendTimeZoneToRamdisk(output.get(), input.get(), items, -1);
    ASSERT_EQ(error.Code(), 0u);

    Bytes plain;
    int members = 0;
    ASSERT_TRUE(LoaderTesting::GunzipAll(LoaderTesting::Contents(*output), plain, members));
    // The new entries continue the old gzip member; a second member appended behind it would be
    // counted as two.
    EXPECT_EQ(members, 1);
    ASSERT_GT(plain.size(), old_archive.size());
    // The old content, its trailer and the stray byte included, must come through unchanged in
    // front of the new entries.
    EXPECT_TRUE(std::equal(old_archive.begin(), old_archive.end(), plain.begin()));
    const size_t first = (old_archive.size() + 3) & ~size_t(3);
    auto entries = ParseNewc(plain, first);
    std::vector<std::string> names;
    for (auto& e : entries) names.push_back(e.name);
    const std::string zone_id = LinuxEx::DefaultTimeZoneId();
    // "etc" is added as the parent folder, and "etc/TZ" comes before "etc/config" because capitals
    // sort first. The "etc/localtime" link depends on whether the machine running the test has a
    // zone id, so it is expected only then.
    std::vector<std::string> expected = {"etc", "etc/TZ", "etc/config"};
    if (!zone_id.empty()) expected.push_back("etc/localtime");
    expected.push_back("TRAILER!!!");
    ASSERT_EQ(names, expected);
    EXPECT_EQ(entries[1].data, std::string(LinuxEx::BuildPosixTimeZone()) + "\n");
    EXPECT_EQ(entries[2].data, "<c/>");
    if (!zone_id.empty()) {
        // Index 3 is the link only when there is a zone id; otherwise the trailer stands there.
        EXPECT_EQ(entries[3].data, "/usr/share/zoneinfo/" + zone_id);
        EXPECT_EQ(entries[3].mode, 0120777u);
    }
}

TEST(AppendTimeZoneToRamdisk, ReturnsTheErrorOfABadInput) {
    Testing::EnsureProductCatalog();
    // These bytes do not begin with the gzip magic 1F 8B. The failure comes back as the returned
    // error, whereas the appender's own methods throw theirs and are tested through CodeOf.
    Bytes not_gzip = {'n', 'o', 't', ' ', 'g', 'z', 'i', 'p', 0, 0, 0};
    std::unique_ptr<Common::MemoryFile> input(LoaderTesting::MemoryInput(not_gzip));
    std::unique_ptr<Common::MemoryFile> output(Common::MemoryFile::Create());
    Common::Error error = LinuxEx::AppendTimeZoneToRamdisk(output.get(), input.get(), {}, -1);
    EXPECT_EQ(error.Code(), Common::kErrorCorrupted);
}

}  // namespace
