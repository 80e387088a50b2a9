// Short names, long-name checksums and FAT times.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "common/error.h"
#include "fsdriver/fat/fat_names.h"
#include "fsdriver/fat/fat_time.h"
#include "fsdriver/test_support.h"

using namespace FsDriver::Fat;

namespace {
// Checks how long names become 11-byte short names, how such names are parsed, summed and
// displayed, and how FAT dates and times convert to and from milliseconds. The name tests compare
// raw padded bytes through this helper, with a table of cases for the conversion. The time tests
// run in a fixed time zone, since FAT times are local and the expected numbers depend on the
// offset.
std::string Bytes(const ShortName& name) { return std::string(name.begin(), name.end()); }
}  // namespace

struct BasisCase {
    std::u16string longName;
    // Eight bytes of name and three of extension, padded with blanks and without the dot.
    const char* basis;
    bool exact;
    bool needsLongName;
    // In the rows below these are the length of the base name, capped at 2 and at 6: XTAR gives 2
    // and 4, a single underscore 1 and 1.
    size_t tailNear, tailFar;
};

class BasisTest : public ::testing::TestWithParam<BasisCase> {};

TEST_P(BasisTest, Basis) {
    const BasisCase c = GetParam();
    const ShortNameCandidate candidate = MakeShortName(c.longName);
    EXPECT_EQ(Bytes(candidate.name), c.basis);
    EXPECT_EQ(candidate.exact, c.exact);
    EXPECT_EQ(candidate.needsLongName, c.needsLongName);
    EXPECT_EQ(candidate.tailNear, c.tailNear);
    EXPECT_EQ(candidate.tailFar, c.tailFar);
}

// A change of case alone keeps a name exact but still calls for a long name. Dropped blanks or
// dots and characters replaced by an underscore make it inexact.
INSTANTIATE_TEST_SUITE_P(
    Names, BasisTest,
    ::testing::Values(BasisCase{u"readme.txt", "README  TXT", true, true, 2, 6},
                      BasisCase{u"README.TXT", "README  TXT", true, false, 2, 6},
                      BasisCase{u"Program Files", "PROGRAMF   ", false, true, 2, 6},
                      BasisCase{u"a+b.c", "A_B     C  ", false, true, 2, 3},
                      BasisCase{u"x.tar.gz", "XTAR    GZ ", false, true, 2, 4},
                      BasisCase{u".profile", "PROFILE    ", false, true, 2, 6},
                      BasisCase{u"\u00e9t\u00e9", "\x90T\x90        ", true, true, 2, 3},
                      BasisCase{u"\u4e2d.txt", "_       TXT", false, true, 1, 1}));

TEST(ShortNames, ForbiddenCharactersRefused) {
    for (const char16_t* name : {u"a?b", u"a*b", u"x\"y", u"c:d", u"p|q"}) {
        try {
            MakeShortName(name);
            // Reached only when no error was raised; it records the failure and lets the loop try
            // the other names.
            ADD_FAILURE() << "accepted";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), Common::kErrorCreateFailed);
        }
    }
}

TEST(ShortNames, Parse) {
    ShortName name;
    EXPECT_TRUE(ParseShortName(name, u"file."));
    EXPECT_EQ(Bytes(name), "FILE       ");
    EXPECT_TRUE(ParseShortName(name, u"a.b"));
    EXPECT_EQ(Bytes(name), "A       B  ");
    EXPECT_FALSE(ParseShortName(name, u"ninechars.txt"));
    EXPECT_TRUE(ParseShortName(name, u"ab.c d"));   // only the last byte is tested
    EXPECT_FALSE(ParseShortName(name, u"a.b "));
    EXPECT_FALSE(ParseShortName(name, u"a.b.c"));
    EXPECT_FALSE(ParseShortName(name, u".x"));
    // Parsing refuses a character that MakeShortName would replace by an underscore.
    EXPECT_FALSE(ParseShortName(name, u"\u4e2d"));
}

TEST(ShortNames, ChecksumAndDisplay) {
    const uint8_t name[11] = {'R', 'E', 'A', 'D', 'M', 'E', ' ', ' ', 'T', 'X', 'T'};
    uint8_t sum = 0;
    // Rotates the sum right by one bit within 8 bits, then adds the byte: after R (0x52), E gives
    // 0x29 + 0x45 = 0x6E.
    for (uint8_t b : name) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + b);
    EXPECT_EQ(ShortNameChecksum(name), sum);
    DirEntry entry{};
    std::memcpy(entry.name, name, 11);
    EXPECT_EQ(ShortNameToDisplay(entry), u"README.TXT");
    entry.caseFlags = kCaseLowerName | kCaseLowerExtension;
    EXPECT_EQ(ShortNameToDisplay(entry), u"readme.txt");
    // The literal is split because A, B and C would otherwise be read as further hex digits of the
    // escape. A stored 0x05 stands for 0xE5, which as a first byte marks a deleted entry.
    std::memcpy(entry.name, "\x05" "ABC    X  ", 11);
    entry.caseFlags = 0;
    EXPECT_EQ(ShortNameToDisplay(entry), u"\u03c3ABC.X");   // 0xE5 in code page 437
}

class FatTime : public ::testing::Test {
protected:
    // Central European time with its daylight-saving rule (the C runtime on
    // Windows knows only the offsets and the default rule).
    FsDriverTest::ScopedZone zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};
};

TEST_F(FatTime, Boundaries) {
    EXPECT_EQ(FatDateTimeToMilliseconds(0, 0, 150), 0);
    // Patterns that show whether a call wrote anything: a refused time must leave them alone.
    uint16_t date = 0xAAAA, time = 0xBBBB;
    uint8_t tenMs = 0xCC;
    MillisecondsToFatDateTime(&date, &time, &tenMs, 0);
    EXPECT_EQ(date, 0xAAAA);
    // 1979-12-31 23:59:59 local (CET: 22:59:59 UTC) is before the range.
    MillisecondsToFatDateTime(&date, &time, &tenMs, 315529199000LL);
    EXPECT_EQ(date, 0xAAAA);
    // 1980-01-01 00:00:00 local.
    MillisecondsToFatDateTime(&date, &time, &tenMs, 315529200000LL);
    // Year 0 counted from 1980, month 1 shifted by 5, day 1: 0x20 + 0x01.
    EXPECT_EQ(date, 0x0021);
    EXPECT_EQ(time, 0x0000);
    EXPECT_EQ(tenMs, 0);
    // 2107-12-31 23:59:58 local is the last; 2108 is refused.
    const int64_t last = FatDateTimeToMilliseconds(uint16_t((127 << 9) | (12 << 5) | 31), uint16_t((23 << 11) | (59 << 5) | 29), 0);
    date = 0;
    MillisecondsToFatDateTime(&date, nullptr, nullptr, last);
    EXPECT_EQ(date, uint16_t((127 << 9) | (12 << 5) | 31));
    date = 0x1234;
    MillisecondsToFatDateTime(&date, nullptr, nullptr, last + 2000);
    EXPECT_EQ(date, 0x1234);
}

TEST_F(FatTime, OddSecondsAndRoundTripAcrossDaylightSaving) {
    // 2021-03-28 01:59:59 CET and 03:00:01 CEST, one UTC second apart from the change.
    for (int64_t ms : {1616893199000LL + 990, 1616893201000LL + 10, 1635649200000LL, 946684800123LL}) {
        uint16_t date, time;
        uint8_t tenMs;
        MillisecondsToFatDateTime(&date, &time, &tenMs, ms);
        // Holds the odd second and the hundredths, 0 to 199: a remainder of 1990 ms gives 199.
        EXPECT_EQ(tenMs, uint8_t((ms % 2000) / 10));
        // Anything below 10 ms is lost, so 946684800123 comes back as 946684800120.
        EXPECT_EQ(FatDateTimeToMilliseconds(date, time, tenMs), ms / 10 * 10);
    }
    uint16_t date, time;
    uint8_t tenMs;
    MillisecondsToFatDateTime(&date, &time, &tenMs, 1616893199000LL);   // odd second
    // Seconds are stored in steps of two: 59 becomes 29, and the second left over adds 100 to
    // tenMs.
    EXPECT_EQ(time & 0x1F, 59 / 2);
    EXPECT_GE(tenMs, 100);
    // The hour of the change: 02:30 local does not exist; the library moves it.
    const int64_t gap = FatDateTimeToMilliseconds(uint16_t((41 << 9) | (3 << 5) | 28), uint16_t((2 << 11) | (30 << 5)), 0);
    // Read with the winter offset, 02:30 is 01:30 UTC, the first value; with the summer offset it
    // is 00:30 UTC, the second.
    EXPECT_TRUE(gap == 1616895000000LL || gap == 1616891400000LL) << gap;
}
