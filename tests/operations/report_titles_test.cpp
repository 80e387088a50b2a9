// The titles of the report's decision trees (move, resize, convert, merge;
// copy and recovery; hiding, wiping), from per-state answers of a fake
// command interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "operations/operation_report.h"
#include "recording_interface.h"
#include "support/catalog_fixture.h"

using namespace Operations;
using namespace OperationsTest;

namespace {

using Answers = std::map<int32_t, uint64_t>;

// One pending operation whose three states answer from their own tables
// (commands 172 and 169 select the state, as the report does).
class StatefulInterface : public RecordingInterface {
public:
    // The operation's code is the answer to query 314, and the extra value the answer to query
    // 322.
    int32_t code = 0;
    uint64_t extra = 0;
    // Index 0 describes the partition before the operation, 1 the result, and 2 a further
    // partition such as the one merged in or split off.
    Answers states[3];
    size_t cursor = 0;
    int after = 0;
    int third = 0;

    uint64_t Command(int32_t c, uint64_t argument) override {
        // Argument 0 goes back to the first pending operation and any other value steps to the
        // next. Query 171 then answers 1 only while the cursor is 0, so a walk sees one operation
        // and stops.
        if (c == 171) cursor = argument == 0 ? 0 : cursor + 1;
        if (c == 172) after = int(argument);
        if (c == 169) third = int(argument);
        // The base class still logs the command, which the sequence test below relies on.
        return RecordingInterface::Command(c, argument);
    }
    uint64_t Query(int32_t c) override {
        if (c == 171) return cursor < 1 ? 1 : 0;
        if (c == 314) return uint64_t(code);
        if (c == 315) return 100;
        if (c == 322) return extra;
        // A nonzero third selection wins over the before and after choice, so the report has to
        // clear it with command 169 before it can read states 0 or 1 again.
        const Answers& state = states[third ? 2 : after];
        auto found = state.find(c);
        // A value missing from the table reads as 0, so an empty table acts as a state with no
        // partition in it.
        return found == state.end() ? 0 : found->second;
    }
};

// Sectors in one cylinder, 16065. It must agree with the geometry Partition() answers, where 254
// is the highest head number and 63 the sectors per track.
constexpr uint64_t kCylinder = 255 * 63;

// A partition on disk 1 from cylinder `first` over `cylinders` cylinders.
Answers Partition(uint64_t first, uint64_t cylinders, uint32_t fs, uint64_t blockSectors = 8) {
    // Positions and lengths are turned into sectors: first 10 over 100 cylinders gives a start of
    // 160650 and a length of 1606500.
    return Answers{{112, 1}, {306, 254}, {307, 63}, {330, 512}, {114, first * kCylinder},
                   {136, cylinders * kCylinder}, {120, fs}, {116, blockSectors}, {100, 0x83}, {134, 1}};
}

// Works on its own copy and replaces or adds one answer, so calls can be nested and the base
// partition stays as it was.
Answers With(Answers a, int32_t code, uint64_t value) {
    a[code] = value;
    return a;
}

struct TitleCase {
    const char* name;
    int32_t code;
    Answers s0, s1, s2;
    const char16_t* title;
    // Last and with a default, so rows that do not need it can leave it out.
    uint64_t extra = 0;
};

}  // namespace

TEST(ReportTitles, DecisionTrees) {
    Testing::EnsureProductCatalog();
    // Each row differs from the base partition just enough to reach one branch: start 10 to 300 is
    // a move, length 100 to 120 a resize, file system 12 to 13 a conversion, block size 8 to 16 a
    // cluster change. For merges the position of the third state counts. Cylinders 10 to 110
    // followed by one at 110 touch, giving a plain merge. With the neighbour at 210 there is a gap
    // of 100 cylinders to close, so the title also speaks of resizing.
    const TitleCase cases[] = {
        {"resize in place", 8, Partition(10, 100, 12), Partition(10, 120, 12), {}, u"Resizing partition"},
        {"move", 8, Partition(10, 100, 12), Partition(300, 100, 12), {}, u"Moving partition"},
        {"move and resize", 8, Partition(10, 100, 12), Partition(300, 90, 12), {}, u"Moving and resizing partition"},
        {"move without file system", 8, Partition(10, 100, 12), Partition(300, 100, 0), {},
         u"Moving partition sector by sector"},
        {"move and convert", 8, Partition(10, 100, 12), Partition(300, 100, 13), {}, u"Moving and converting partition"},
        {"convert in place", 8, Partition(10, 100, 12), With(Partition(10, 100, 0), 134, 0), {}, u"Converting partition"},
        {"convert a volume", 8, With(Partition(10, 100, 12), 18, 1), With(Partition(10, 100, 0), 134, 0), {},
         u"Converting volume"},
        {"other file system", 8, Partition(10, 100, 12), Partition(10, 100, 13), {}, u"Converting partition"},
        {"parameters only", 8, Partition(10, 100, 12), Partition(10, 100, 12), {}, u"Changing partition parameters"},
        {"clusters", 8, Partition(10, 100, 12), Partition(10, 100, 12, 16), {}, u"Resizing partition clusters"},
        {"blocks", 8, Partition(10, 100, 6), Partition(10, 100, 6, 16), {}, u"Resizing partition blocks"},
        {"merge", 8, Partition(10, 100, 12), Partition(10, 200, 12), With(Partition(110, 100, 12), 292, 1),
         u"Merging partitions"},
        {"merge other clusters", 8, Partition(10, 100, 12), Partition(10, 200, 12),
         With(Partition(110, 100, 12, 16), 292, 1), u"Resizing clusters and merging partitions"},
        {"merge apart", 8, Partition(10, 100, 12), Partition(10, 300, 12), With(Partition(210, 100, 12), 292, 1),
         u"Merging and resizing partitions"},
        {"copy", 11, Partition(10, 100, 12), Partition(300, 100, 12), {}, u"Copying partition"},
        {"copy sector by sector", 110, Partition(10, 100, 12), Partition(300, 100, 0), {},
         u"Copying partition sector by sector"},
        {"recover", 11, With(Partition(10, 100, 12), 6, 1), Partition(300, 100, 12), {}, u"Recovering partition"},
        {"recover a volume sector by sector", 11, With(With(Partition(10, 100, 12), 6, 1), 18, 1),
         With(Partition(300, 100, 0), 18, 1), {}, u"Restoring volume sector by sector"},
        {"copy into an emulated computer is a copy", 11, With(Partition(10, 100, 12), 6, 1),
         With(Partition(300, 100, 12), 50, 1), {}, u"Copying partition"},
        {"hide for NT", 72, Partition(10, 100, 12), With(Partition(10, 100, 12), 72, 2), {},
         u"Hiding partition for Windows NT/2000/XP"},
        {"unhide", 72, Partition(10, 100, 12), Partition(10, 100, 12), {}, u"Unhiding partition"},
        {"wipe", 47, Partition(10, 100, 12), Partition(10, 100, 12), {}, u"Wiping disk", 3},
        {"clear", 47, Partition(10, 100, 12), Partition(10, 100, 12), {}, u"Clearing disk"},
        {"label of a volume", 75, With(Partition(10, 100, 12), 18, 1), Partition(10, 100, 12), {},
         u"Changing volume label"},
        {"split", 94, Partition(10, 100, 12), Partition(10, 50, 12), Partition(60, 50, 12), u"Splitting partition"},
        {"no title", 200, Partition(10, 100, 12), Partition(10, 100, 12), {}, u""},
    };
    for (const TitleCase& c : cases) {
        StatefulInterface da;
        // Declared after the fake, so it is destroyed first and the port never points to a dead
        // object.
        InterfaceScope scope(da);
        da.code = c.code;
        da.extra = c.extra;
        da.states[0] = c.s0;
        da.states[1] = c.s1;
        da.states[2] = c.s2;
        BuildOperationReport(0, true);
        ASSERT_EQ(OperationReportEntries().size(), 1u) << c.name;
        const OperationReportEntry& entry = OperationReportEntries()[0];
        EXPECT_EQ(entry.title, std::u16string(c.title)) << c.name;
        // A wipe with an extra value of 3 must report its passes. The row with the same code and
        // no extra value is titled as clearing and is left out of this check.
        if (c.code == 47 && c.extra != 0) {
            EXPECT_NE(entry.text.find(u"Number of passes"), std::u16string::npos) << c.name;
            EXPECT_NE(entry.text.find(u"3"), std::u16string::npos) << c.name;
        }
        if (c.code == 94) {
            EXPECT_NE(entry.text.find(u"Splitting partition"), std::u16string::npos) << c.name;
        }
        // The quote character of the templates never reaches an entry.
        EXPECT_EQ(entry.text.find(u'\xF800'), std::u16string::npos) << c.name;
        // The entries live outside the fake and would otherwise remain for the next row. The entry
        // reference must not be used after this.
        ClearOperationReport();
    }
}

namespace {

// Logs every query besides the commands.
class QueryLoggingInterface : public StatefulInterface {
public:
    std::vector<int32_t> queries;
    // Logs the query before passing it on, so the order is kept without changing any answer.
    uint64_t Query(int32_t c) override {
        queries.push_back(c);
        return StatefulInterface::Query(c);
    }
};

}  // namespace

// Per pending operation: its code, then its states, then the title (whose
// choice may take the extra value), and only then its amount of work and
// whether it needs a restart; the whole walk runs in a selection session.
TEST(ReportSequence, TitleBeforeAmountAndRestartInsideASession) {
    Testing::EnsureProductCatalog();
    QueryLoggingInterface da;
    InterfaceScope scope(da);
    da.code = 47;
    // A nonzero value makes this a wipe and not a clear, and it is what makes the choice of title
    // visible in the log as query 322.
    da.extra = 3;
    da.states[0] = Partition(10, 100, 12);
    da.states[1] = Partition(10, 100, 12);
    BuildOperationReport(0, false);
    ASSERT_EQ(OperationReportEntries().size(), 1u);
    EXPECT_EQ(OperationReportEntries()[0].title, u"Wiping disk");

    std::vector<int32_t> perOperation;
    // Leaves out the reads of the states, whose number and order this test does not pin.
    for (int32_t q : da.queries)
        if (q == 171 || q == 314 || q == 315 || q == 311 || q == 322) perOperation.push_back(q);
    // The first 171 finds an operation, then come code, extra value, amount and restart. The last
    // 171 finds none and ends the walk.
    EXPECT_EQ(perOperation, (std::vector<int32_t>{171, 314, 322, 315, 311, 171}));
    // The states' reads come between the code and the title.
    const auto code = std::find(da.queries.begin(), da.queries.end(), 314);
    const auto extra = std::find(da.queries.begin(), da.queries.end(), 322);
    // Without a match the range searched below would run to the end of the log and prove nothing
    // about what comes before the title.
    ASSERT_NE(extra, da.queries.end());
    // Query 112 is answered from the state tables, so finding it in this range shows that the
    // states were read before the title was chosen.
    EXPECT_NE(std::find(code, extra, 112), extra);

    ASSERT_GE(da.calls.size(), 2u);
    // Only commands reach this list, as the overridden Query does not log there. The session's
    // opening and closing commands, both with marker 187, must therefore enclose the selections
    // made in between.
    EXPECT_EQ(da.calls.front(), "c 88 187");
    EXPECT_EQ(da.calls.back(), "c 87 187");
    ClearOperationReport();
}
