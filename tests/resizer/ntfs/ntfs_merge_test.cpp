// The plan of an NTFS resize into larger clusters, without a volume: the
// cluster sequence of k-slot groups and its unit states (leading holes,
// holes inside and across groups, compressed units that stay compressed,
// that fill their clusters and are expanded, a 16-cluster unit at k = 16
// stored plain, units smaller than a cluster), its refusals, the unit
// table, the order and places of the groups, the expansion of marked units
// in a copy buffer, the conversion of run lists and the boot code put into
// the boot groups of a batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "resizer/ntfs/ntfs_merge.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/support.h"

using namespace resizer;
using resizer_test::ErrorTextOf;

namespace ntfs_merge_tests {

constexpr uint32_t H = kNone32;   // a hole in a run table

struct Extent {
    uint64_t lowest, highest;
    std::vector<MergeRun> runs;
};

// A plan over a volume whose used clusters are exactly those the extents name.
struct Fixture {
    Fixture(uint32_t k, uint32_t sourcePerCluster, const std::vector<std::vector<Extent>>& attributes,
            uint32_t clusters = 4096) {
        bits.Resize(clusters);
        for (const auto& attribute : attributes)
            for (const Extent& extent : attribute)
                for (const MergeRun& run : extent.runs)
                    if (run.lcn != H) bits.SetRange(run.lcn, run.lcn + run.length, true);
        counted.Build(&bits);
        plan.Start(k, sourcePerCluster, k * sourcePerCluster, &counted, &bits);
    }
    // Adds every attribute with its compression unit in clusters.
    void Add(const std::vector<std::vector<Extent>>& attributes, uint32_t unit) {
        for (const auto& attribute : attributes) {
            plan.BeginAttribute(plan.PrepareCompressionTable(unit));
            for (const Extent& extent : attribute) plan.AddExtentToSequence(extent.lowest, extent.highest, extent.runs);
            plan.MarkCompressionUnits();
        }
    }
    // "." empty, "h" hole, else the rank; groups split by "|".
    std::string Slots() const {
        std::ostringstream out;
        for (size_t i = 0; i < plan.sequence.size(); ++i) {
            if (i && i % plan.k == 0) out << "|";
            else if (i) out << " ";
            const uint32_t slot = plan.sequence[i];
            if (slot == NtfsMergePlan::kSlotEmpty) out << ".";
            else if (slot == NtfsMergePlan::kSlotHole) out << "h";
            else out << slot - NtfsMergePlan::kSlotRankBase;
        }
        return out.str();
    }
    std::string States() const {
        std::string out;
        for (uint8_t state : plan.unitStates) out += char('0' + state);
        return out;
    }
    Bitmap bits;
    CountedBitmap counted;
    NtfsMergePlan plan;
};

struct SequenceCase {
    const char* name;
    uint32_t k, sourcePerCluster, unit;
    std::vector<std::vector<Extent>> attributes;
    const char* slots;
    const char* states;
};

TEST(NtfsMergePlanTest, SequenceAndUnitStates) {
    const SequenceCase cases[] = {
        {"contiguous, last group padded with empty slots", 2, 8, 1, {{{0, 4, {{10, 5}}}}}, "0 1|2 3|4 .", "000"},
        {"data from VCN 1: a leading hole", 4, 8, 1, {{{0, 2, {{H, 1}, {20, 2}}}}}, "h 0 1 .", "0"},
        {"a hole inside a group, then one over whole groups", 4, 8, 1,
         {{{0, 13, {{30, 2}, {H, 1}, {40, 1}, {H, 8}, {50, 2}}}}}, "0 1 h 2|3 4 . .", "00"},
        {"two extents, the second from VCN 3", 4, 8, 1, {{{0, 2, {{60, 3}}}, {3, 5, {{70, 3}}}}},
         "0 1 2 3|4 5 . .", "00"},
        {"two attributes never share a group", 2, 8, 1, {{{0, 0, {{80, 1}}}}, {{0, 0, {{90, 1}}}}}, "0 .|1 .", "00"},
        // 16-cluster units at k = 2: five clusters of data stay a compressed
        // unit over three of the eight target clusters; fifteen would fill
        // all eight, so that unit is expanded (states 1, 2, ...).
        {"compressed units at k = 2", 2, 8, 16,
         {{{0, 31, {{100, 5}, {H, 11}, {200, 15}, {H, 1}}}}},
         "0 1|2 3|4 h|5 6|7 8|9 10|11 12|13 14|15 16|17 18|19 h", "00012222222"},
        // k = 16 at 512-byte clusters: every unit fits one target cluster; a
        // compressed one is expanded, a full one stays as it is.
        {"16-cluster units at k = 16", 16, 1, 16,
         {{{0, 31, {{300, 10}, {H, 6}, {400, 16}}}}},
         "0 1 2 3 4 5 6 7 8 9 h h h h h h|10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25", "10"},
        // Units of 16 at k = 32: two per target cluster, state 3 (units of
        // 16 sectors); the cluster whose units are both full gets none.
        {"units smaller than the target cluster", 32, 1, 16,
         {{{0, 63, {{500, 16}, {600, 4}, {H, 12}, {700, 32}}}}},
         "0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 h h h h h h h h h h h h|"
         "20 21 22 23 24 25 26 27 28 29 30 31 32 33 34 35 36 37 38 39 40 41 42 43 44 45 46 47 48 49 50 51",
         "30"},
    };
    for (const SequenceCase& c : cases) {
        Fixture f(c.k, c.sourcePerCluster, c.attributes);
        f.Add(c.attributes, c.unit);
        f.plan.FinishSequence();
        EXPECT_EQ(f.Slots(), c.slots) << c.name;
        EXPECT_EQ(f.States(), c.states) << c.name;
        EXPECT_EQ(f.plan.dataClusters, f.plan.sequence.size() / c.k) << c.name;
    }
}

TEST(NtfsMergePlanTest, RefusesWhatItCannotLayOut) {
    struct Case {
        const char* name;
        std::vector<std::vector<Extent>> attributes;   // added
        std::vector<MergeRun> alsoUsed;                // used but not added
        uint32_t unit;
        const char* error;
    } cases[] = {
        {"two attributes claim a cluster", {{{0, 1, {{10, 2}}}}, {{{0, 0, {{11, 1}}}}}}, {}, 1,
         "Internal error: block referenced twice"},
        {"a used cluster nobody names", {{{0, 1, {{10, 2}}}}}, {{30, 1}}, 1, "Internal error: found unrefernced blocks"},
        {"an extent out of VCN order", {{{0, 1, {{10, 2}}}, {5, 5, {{20, 1}}}}}, {}, 1,
         "Internal error: invalid vcn when filling table"},
        {"a run list longer than its VCNs", {{{0, 1, {{10, 3}}}}}, {}, 1, "Internal error: runlist got corrupted"},
        {"data after a hole that ends inside a unit", {{{0, 31, {{10, 4}, {H, 2}, {20, 26}}}}}, {}, 16,
         "Resize impossible"},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<Extent>> all = c.attributes;
        if (!c.alsoUsed.empty()) all.push_back({{0, 0, c.alsoUsed}});
        Fixture f(2, 8, all);
        EXPECT_EQ(ErrorTextOf([&] {
                      f.Add(c.attributes, c.unit);
                      f.plan.FinishSequence();
                  }),
                  c.error)
            << c.name;
    }
    // A run over a free cluster.
    Fixture f(2, 8, {{{0, 0, {{10, 1}}}}});
    f.plan.BeginAttribute(1);
    EXPECT_EQ(ErrorTextOf([&] { f.plan.AddExtentToSequence(0, 1, {{10, 2}}); }),
              "Internal error: runlist and bitmap not match");
}

TEST(NtfsMergePlanTest, UnitTable) {
    struct Case {
        uint32_t source, target;
        std::vector<uint32_t> entries;
    } cases[] = {
        {8, 16, {1, 2}}, {1, 2, {1, 2}}, {1, 32, {1, 2, 16}}, {1, 64, {1, 2, 16, 32}}, {1, 128, {1, 16, 32, 64}},
        {8, 128, {1, 16, 32, 64}},
    };
    for (const Case& c : cases) {
        Bitmap bits;
        bits.Resize(8);
        CountedBitmap counted(&bits);
        NtfsMergePlan plan;
        plan.Start(c.target / c.source, c.source, c.target, &counted, &bits);
        EXPECT_EQ(plan.PrepareCompressionTable(1), 1u);
        EXPECT_EQ(plan.unitTable[0], 0u) << "built at the first compressed attribute only";
        EXPECT_EQ(plan.PrepareCompressionTable(16), 16u);
        EXPECT_EQ(std::vector<uint32_t>(plan.unitTable + 1, plan.unitTable + 1 + plan.unitEntries), c.entries)
            << c.source << " -> " << c.target;
        EXPECT_EQ(ErrorTextOf([&] { plan.PrepareCompressionTable(0); }), "Internal error: invalid compression method");
    }
}

TEST(NtfsMergePlanTest, GroupsOrderedAndPlacedAroundTheHole) {
    // Ranks: 0-1 boot (clusters 0-1), then an attribute at 50-53 listed
    // before the boot file, a compressed unit over four groups at 20-26, a
    // file at 10.
    const std::vector<std::vector<Extent>> plain = {{{0, 3, {{50, 4}}}}, {{0, 1, {{0, 2}}}}, {{0, 0, {{10, 1}}}}};
    const std::vector<std::vector<Extent>> compressed = {{{0, 7, {{20, 7}, {H, 1}}}}};
    std::vector<std::vector<Extent>> all = plain;
    all.insert(all.end(), compressed.begin(), compressed.end());
    Fixture f(2, 8, all);
    f.Add(plain, 1);
    f.Add(compressed, 8);
    f.plan.FinishSequence();
    ASSERT_EQ(f.States(), "00001222");
    f.plan.SortGroups(2);
    // Boot first; then by lowest rank: the file at 10 (rank 2), the unit
    // (ranks 3-9) with its groups together, the attribute at 50.
    EXPECT_EQ(f.Slots(), "0 1|2 .|3 4|5 6|7 8|9 h|10 11|12 13");
    EXPECT_EQ(f.States(), "00122200");
    f.plan.PlaceGroups(1, 5);
    const uint32_t want[] = {0, 0, 6, 7, 7, 8, 8, 9, 9, 10, 11, 11, 12, 12};
    for (uint32_t rank = 0; rank < 14; ++rank) EXPECT_EQ(f.plan.RankTarget(rank), want[rank]) << rank;
    EXPECT_EQ(f.plan.UnitSpan(2), 4u);
    EXPECT_EQ(f.plan.UnitSpan(3), 1u);
}

// One stored 4096-byte chunk of `fill`, then the end marker: what a unit
// holds when its data did not compress.
std::vector<uint8_t> StoredChunkUnit(uint8_t fill, size_t bytes) {
    std::vector<uint8_t> unit(bytes, 0xEE);   // what follows the chunks on disk is noise
    unit[0] = 0xFF;
    unit[1] = 0x3F;
    std::memset(unit.data() + 2, fill, 4096);
    unit[4098] = unit[4099] = 0;
    return unit;
}

TEST(NtfsMergePlanTest, ExpandsTheMarkedUnitsOnly) {
    // k = 16 at 512-byte clusters: group 0 a compressed unit (9 clusters and
    // a hole), group 1 a full unit left as it is.
    Fixture f(16, 1, {{{0, 31, {{300, 9}, {H, 7}, {400, 16}}}}});
    f.Add({{{0, 31, {{300, 9}, {H, 7}, {400, 16}}}}}, 16);
    f.plan.FinishSequence();
    ASSERT_EQ(f.States(), "10");
    std::vector<uint8_t> buffer = StoredChunkUnit('x', 8192);
    const std::vector<uint8_t> plain(8192, 'p');
    buffer.insert(buffer.end(), plain.begin(), plain.end());
    f.plan.ExpandUnits(0, 2, buffer.data(), 512);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4096), std::vector<uint8_t>(4096, 'x'));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 4096, buffer.begin() + 8192), std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 8192, buffer.end()), plain);

    // k = 2 at 4 KiB clusters: a 64 KiB unit over eight groups expanded whole.
    Fixture g(2, 8, {{{0, 15, {{100, 15}, {H, 1}}}}});
    g.Add({{{0, 15, {{100, 15}, {H, 1}}}}}, 16);
    g.plan.FinishSequence();
    ASSERT_EQ(g.States(), "12222222");
    std::vector<uint8_t> unit = StoredChunkUnit('y', 65536);
    g.plan.ExpandUnits(0, 8, unit.data(), 4096);
    EXPECT_EQ(std::vector<uint8_t>(unit.begin(), unit.begin() + 4096), std::vector<uint8_t>(4096, 'y'));
    EXPECT_EQ(std::vector<uint8_t>(unit.begin() + 4096, unit.end()), std::vector<uint8_t>(65536 - 4096, 0));
    // A batch that ends inside the unit is a fault of the caller.
    EXPECT_EQ(ErrorTextOf([&] { g.plan.ExpandUnits(0, 5, unit.data(), 4096); }),
              "Internal error: less data then gap size");
}

TEST(NtfsMergePlanTest, ConvertsRunLists) {
    struct Case {
        const char* name;
        uint32_t k;
        uint64_t lowest, highest;
        std::vector<MergeRun> runs;
        bool kept;
        uint64_t newLowest, newHighest, real;
        const char* out;   // runs as "lcn+length", "h+length" for holes
    } cases[] = {
        {"contiguous", 2, 0, 5, {{100, 6}}, true, 0, 2, 3, "1000+1 1020+1 1040+1"},
        {"a partial last group", 4, 0, 5, {{100, 6}}, true, 0, 1, 2, "1000+1 1040+1"},
        {"a hole over whole groups", 2, 0, 9, {{100, 2}, {H, 6}, {110, 2}}, true, 0, 4, 2, "1000+1 h+3 1100+1"},
        {"a group that starts sparse takes its first real cluster", 4, 0, 7, {{H, 6}, {120, 2}}, true, 0, 1, 1,
         "h+1 1200+1"},
        {"fragments inside one group", 4, 0, 3, {{100, 1}, {300, 1}, {200, 2}}, true, 0, 0, 1, "1000+1"},
        {"from VCN 3 at k = 4: the first three complete the group before", 4, 3, 9, {{130, 7}}, true, 1, 2, 2,
         "1310+1 1350+1"},
        {"inside one partial group", 4, 5, 6, {{140, 2}}, false, 2, 1, 0, ""},
        {"an empty attribute", 2, 0, ~uint64_t(0), {}, true, 0, ~uint64_t(0), 0, ""},
    };
    for (const Case& c : cases) {
        std::string out;
        NtfsMergePlan::Converted converted;
        const bool kept = NtfsMergePlan::ConvertRuns(
            c.k, c.lowest, c.highest, c.runs, [](uint32_t lcn) { return lcn * 10; },
            [&](uint32_t lcn, uint32_t count) {
                if (!out.empty()) out += " ";
                out += (lcn == kNone32 ? std::string("h") : std::to_string(lcn)) + "+" + std::to_string(count);
            },
            converted);
        EXPECT_EQ(kept, c.kept) << c.name;
        if (!kept) continue;
        EXPECT_EQ(converted.lowestVcn, c.newLowest) << c.name;
        EXPECT_EQ(converted.highestVcn, c.newHighest) << c.name;
        EXPECT_EQ(converted.realClusters, c.real) << c.name;
        EXPECT_EQ(out, c.out) << c.name;
    }
    NtfsMergePlan::Converted converted;
    EXPECT_EQ(ErrorTextOf([&] {
                  NtfsMergePlan::ConvertRuns(
                      2, 0, 9, {{100, 4}}, [](uint32_t lcn) { return lcn; }, [](uint32_t, uint32_t) {}, converted);
              }),
              "Runlist corrupted");
}

// The boot groups of a batch get the chosen loader build outside the
// parameter block (bytes 11 to 83 stay) and zeros after it; other groups
// stay as read.  A boot group must hold the boot area's clusters in order
// from cluster 0, a group the boot area ends in filled up with holes.
// Source clusters of one sector, k = 2, a boot area of three clusters: two
// boot groups.
TEST(NtfsMergePlanTest, ReplacesTheBootGroups) {
    uint8_t image[100];
    for (uint32_t i = 0; i < sizeof image; ++i) image[i] = uint8_t(i + 1);
    struct Case {
        const char* name;
        uint32_t first;               // the batch's first group
        std::vector<uint32_t> slots;  // the batch's groups, two slots each
        const char* error;            // "" when replaced
    } cases[] = {
        {"boot groups and one more", 0, {0, 1, 2, H, 7, 8}, ""},
        {"the second boot group first", 1, {2, H, 7, 8}, ""},
        {"after the boot groups", 2, {7, 8}, ""},
        {"a hole inside the boot area", 0, {0, 1, H, H}, "Internal error: boot code incorrectly relocated"},
        {"boot clusters out of order", 0, {0, 1, 3, 2}, "Internal error: boot code incorrectly relocated"},
        {"another cluster in the first group", 0, {0, 5}, "Internal error: boot code incorrectly relocated"},
    };
    for (const Case& c : cases) {
        NTFSProcessor source, target;
        source.recordSource = &target;
        target.sectorSize = source.sectorSize = 512;
        source.sectorsPerBlock = 1;
        target.sectorsPerBlock = 2;
        source.merge.k = 2;
        source.bootClusters = 3;
        source.bootImage = image;
        source.bootImageBytes = sizeof image;
        source.bootGroups = 2;
        const uint32_t count = uint32_t(c.slots.size() / 2);
        std::vector<uint8_t> data(size_t(count) * 1024, 0xEE);
        EXPECT_EQ(ErrorTextOf([&] { source.ReplaceBootGroups(c.first, count, c.slots.data(), data.data()); }),
                  c.error)
            << c.name;
        if (*c.error) continue;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* group = data.data() + size_t(i) * 1024;
            if (c.first + i >= 2) {
                EXPECT_EQ(std::count(group, group + 1024, 0xEE), 1024) << c.name << " group " << i;
                continue;
            }
            for (uint32_t at = 0; at < 1024; ++at) {
                const uint32_t byte = (c.first + i) * 1024 + at;
                const uint8_t expected = byte >= 11 && byte < 84 ? 0xEE : byte < sizeof image ? image[byte] : 0;
                ASSERT_EQ(group[at], expected) << c.name << " byte " << byte;
            }
        }
    }
}

}  // namespace ntfs_merge_tests

namespace ntfs_merge_tests {

// Over one disk, 4 KiB clusters into 8 KiB (k = 2): a source of 100
// clusters from sector 0 whose boot file holds clusters 0-1; the target
// overlaps it.  The plan may move the target's start, leaves groups that
// already sit at a target cluster's place, puts the system areas (`zone`
// clusters) where they collide least, and places the rest around them.
struct InPlaceCase {
    const char* name;
    std::vector<std::vector<Extent>> files;
    uint64_t targetStart, targetLength, room;
    uint32_t zone;
    uint32_t shift;          // kNone32: nothing left in place
    const char* exact;       // target clusters left in place
    const char* holes;       // zeroed runs: first source-sized slot from the target's start + count
    uint32_t zoneStart;
    const char* targets;     // the target cluster of every used rank
    uint32_t gap;
    uint32_t unit = 1;       // compression unit of every file, in source clusters
};

TEST(NtfsMergePlanTest, ClustersLeftInPlaceAndTheBlockMap) {
    const std::vector<Extent> boot = {{0, 1, {{0, 2}}}};
    const InPlaceCase cases[] = {
        {"the target k clusters on, files contiguous: groups in phase stay",
         {boot, {{0, 7, {{10, 8}}}}, {{0, 3, {{21, 4}}}}}, 16, 784, 64, 3, 0, "4 5 6 7", "", 1,
         "0 0 4 4 5 5 6 6 7 7 8 8 9 9", 0},
        {"the phase with the most slots wins: the start moves one source cluster; the overlap read first",
         {boot, {{0, 7, {{10, 8}}}}, {{0, 9, {{21, 10}}}}}, 16, 784, 64, 3, 8, "9 10 11 12 13", "", 1,
         "0 0 4 4 5 5 6 6 7 7 9 9 10 10 11 11 12 12 13 13", 1},
        {"a fixed start and nothing in its phase: all copied", {boot, {{0, 9, {{21, 10}}}}}, 16, 784, 0, 3,
         kNone32, "", "", 1, "0 0 4 4 5 5 6 6 7 7 8 8", 0},
        {"slots that are not consecutive clusters: never in place", {boot, {{0, 1, {{10, 1}, {13, 1}}}}}, 16, 784,
         0, 3, kNone32, "", "", 1, "0 0 4 4", 0},
        {"a hole slot of a cluster in place is zeroed after the copy", {boot, {{0, 3, {{10, 1}, {H, 1}, {12, 2}}}}},
         16, 784, 0, 3, 0, "4 5", "9+1", 1, "0 0 4 5 5", 0},
        {"holes at the end of one cluster in place and the start of the next: one run",
         {boot, {{0, 3, {{10, 1}, {H, 2}, {13, 1}}}}}, 16, 784, 0, 3, 0, "4 5", "9+2", 1, "0 0 4 5", 0},
        {"two groups ending at the same cluster: the first stays, the other is copied",
         {boot, {{0, 1, {{10, 1}, {H, 1}}}}, {{0, 1, {{H, 1}, {11, 1}}}}}, 16, 784, 0, 3, 0, "4", "9+1", 1,
         "0 0 4 5", 0},
        {"system areas over the clusters in place, room after them: placed after them",
         {boot, {{0, 7, {{10, 8}}}}, {{0, 3, {{21, 4}}}}}, 16, 784, 0, 5, 0, "4 5 6 7", "", 8,
         "0 0 4 4 5 5 6 6 7 7 1 1 2 2", 0},
        {"system areas with no room after: where they collide least, that cluster copied",
         {boot, {{0, 7, {{10, 8}}}}, {{0, 1, {{30, 2}}}}}, 16, 273, 0, 8, 0, "4 5 6 7", "", 8,
         "0 0 4 4 5 5 6 6 7 7 1 1", 0},
        {"no overlap: nothing in place, groups in order past the system areas",
         {boot, {{0, 7, {{10, 8}}}}, {{0, 3, {{21, 4}}}}}, 10000, 800, 64, 3, kNone32, "", "", 1,
         "0 0 4 4 5 5 6 6 7 7 8 8 9 9", 0},
        // A unit compressed over four target clusters, its data out of
        // order: never left in place, its groups kept together (the first
        // holds ranks 7-8, placed before rank 2's group); the file at
        // cluster 20 stays.  Cluster 4 is read by the unit's third group,
        // so the first, placed there, waits two groups.
        {"a compressed unit over several clusters stays together and is copied",
         {boot, {{0, 7, {{30, 3}, {10, 4}, {H, 1}}}}, {{0, 0, {{20, 1}}}}}, 16, 784, 0, 3, 0, "9", "", 1,
         "0 0 5 6 6 7 9 4 4 5", 2, 8},
    };
    for (const InPlaceCase& c : cases) {
        Fixture f(2, 8, c.files, 100);
        f.Add(c.files, c.unit);
        f.plan.FinishSequence();
        NtfsMergePlan::Placement where;
        where.sourceStart = 0;
        where.sourceClusters = 100;
        where.sourceBoot = 2;
        where.targetStart = c.targetStart;
        where.targetLength = c.targetLength;
        where.targetBoot = 1;
        where.targetClusters = uint32_t((c.targetLength - 1) / 16);
        where.room = c.room;
        where.zoneClusters = c.zone;
        const uint32_t shift = f.plan.ChooseExactShift(where);
        EXPECT_EQ(shift, c.shift) << c.name;
        if (shift != kNone32) {
            where.targetStart += shift;
            where.targetLength -= shift;
            where.targetClusters = uint32_t((where.targetLength - 1) / 16);
            f.plan.MarkExactClusters(where);
        }
        const uint32_t gap = f.plan.BuildBlockMap(where);
        std::ostringstream exact, holes, targets;
        for (uint32_t t = 0; t < where.targetClusters; ++t)
            if (f.plan.IsExact(t)) exact << (exact.tellp() ? " " : "") << t;
        f.plan.ForEachExactHoleRun([&](uint64_t slot, uint32_t count) {
            holes << (holes.tellp() ? " " : "") << slot << "+" << count;
        });
        for (uint32_t rank = 0; rank < f.plan.usedClusters; ++rank)
            targets << (rank ? " " : "") << f.plan.RankTarget(rank);
        EXPECT_EQ(exact.str(), c.exact) << c.name;
        EXPECT_EQ(holes.str(), c.holes) << c.name;
        EXPECT_EQ(f.plan.zoneStart, c.zoneStart) << c.name;
        EXPECT_EQ(targets.str(), c.targets) << c.name;
        EXPECT_EQ(gap, c.gap) << c.name;
        // Every group copied has a place of its own, outside the system
        // areas and the clusters in place.
        std::vector<uint32_t> places(f.plan.blockMap);
        std::sort(places.begin(), places.end());
        EXPECT_EQ(std::adjacent_find(places.begin(), places.end()), places.end()) << c.name;
        for (uint32_t place : places) {
            EXPECT_FALSE(f.plan.IsExact(place)) << c.name;
            EXPECT_FALSE(place >= f.plan.zoneStart && place < f.plan.zoneEnd) << c.name;
        }
    }
}

// The clusters left in place one by one with their hole slots, and the
// runs of holes to clear without the clusters that go aside whole.
TEST(NtfsMergePlanTest, ClustersLeftInPlaceWithHoles) {
    const std::vector<std::vector<Extent>> files = {{{0, 1, {{0, 2}}}}, {{0, 3, {{10, 1}, {H, 2}, {13, 1}}}},
                                                    {{0, 1, {{20, 2}}}}};
    Fixture f(2, 8, files, 100);
    f.Add(files, 1);
    f.plan.FinishSequence();
    NtfsMergePlan::Placement where;
    where.sourceClusters = 100;
    where.sourceBoot = 2;
    where.targetStart = 16;
    where.targetLength = 784;
    where.targetBoot = 1;
    where.targetClusters = 48;
    where.zoneClusters = 3;
    ASSERT_EQ(f.plan.ChooseExactShift(where), 0u);
    f.plan.MarkExactClusters(where);
    f.plan.BuildBlockMap(where);
    std::ostringstream clusters;
    f.plan.ForEachExactClusterWithHoles([&](uint32_t t, const Bitmap& holes) {
        clusters << (clusters.tellp() ? " " : "") << t << ":";
        for (uint32_t i = 0; i < f.plan.k; ++i) clusters << (holes.Test(i) ? "h" : "d");
    });
    // Cluster 9 (source clusters 20-21) is in place too, without holes.
    EXPECT_EQ(clusters.str(), "4:dh 5:hd");
    const struct {
        uint32_t aside;
        const char* runs;
    } cases[] = {{kNone32, "9+2"}, {4, "10+1"}, {5, "9+1"}, {9, "9+2"}};
    for (const auto& c : cases) {
        std::ostringstream runs;
        f.plan.ForEachExactHoleRun([&](uint64_t slot, uint32_t count) {
            runs << (runs.tellp() ? " " : "") << slot << "+" << count;
        }, [&](uint32_t t) { return t == c.aside; });
        EXPECT_EQ(runs.str(), c.runs) << c.aside;
    }
}

}  // namespace ntfs_merge_tests
