// Where the members of a dynamic volume the older model creates go: the
// planner's placements, capacities and refusals, and its fallbacks to
// simpler layouts.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/bridge/dynamic_volume_plan.h"

namespace {

using Fdisk::LdmOpRequests;
using Fdisk::Old::DynamicVolumeTarget;

// A record of `type` whose groups list their members as {source disk
// position (0: none), length}.
Engine::PartitionRecordWithGroups Record(uint32_t type, std::vector<std::vector<std::pair<uint32_t, uint64_t>>> groups) {
    Engine::PartitionRecordWithGroups r;
    r.record.volumeType = type;
    r.record.groupCount = uint32_t(groups.size());
    for (const auto& g : groups) {
        Engine::VolumeGroup group;
        for (const auto& m : g) {
            Engine::VolumeGroupMember member;
            member.driveKey = m.first;
            member.length = m.second;
            group.members.push_back(member);
        }
        r.groups.push_back(group);
    }
    return r;
}

struct Placed {
    uint64_t disk, count;
    uint32_t group;
    bool operator==(const Placed& o) const { return disk == o.disk && count == o.count && group == o.group; }
};

std::vector<Placed> PlacedOf(const LdmOpRequests& queue) {
    std::vector<Placed> out;
    for (const Fdisk::LdmOpRequest& r : queue) {
        EXPECT_EQ(r.windowStart, 0u);
        EXPECT_EQ(r.windowLength, r.count);
        out.push_back({r.diskKey, r.count, r.plex});
    }
    return out;
}

TEST(DynamicVolumePlanTest, RoundingAndSimplerLayouts) {
    EXPECT_EQ(Fdisk::Old::RoundUp2048(0, false), 0u);
    EXPECT_EQ(Fdisk::Old::RoundUp2048(1, false), 2048u);
    EXPECT_EQ(Fdisk::Old::RoundUp2048(4096, false), 4096u);
    EXPECT_EQ(Fdisk::Old::RoundUp2048(4097, true), 4097u);
    EXPECT_EQ(Fdisk::Old::RoundUp2048(UINT64_MAX, false), UINT64_MAX - 2047);   // no wrap to 0

    struct Case {
        uint32_t type;
        uint32_t downgraded;
        size_t groups, firstMembers;
    } cases[] = {
        {4, 2, 1, 2}, {5, 2, 1, 2}, {8, 2, 1, 2}, {6, 2, 1, 2}, {7, 2, 1, 2}, {3, 3, 1, 3}, {2, 2, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Engine::PartitionRecordWithGroups r =
            c.type == 5 || c.type == 8 ? Record(c.type, {{{0, 10}, {0, 10}}, {{0, 10}, {0, 10}}})
                                       : Record(c.type, {{{0, 10}, {0, 10}, {0, 10}}});
        if (c.type == 4) r.groups.front().members.pop_back();
        Fdisk::Old::DowngradeLayout(r);
        EXPECT_EQ(uint32_t(r.record.volumeType), c.downgraded);
        EXPECT_EQ(r.groups.size(), c.groups);
        EXPECT_EQ(r.groups.front().members.size(), c.firstMembers);
        Fdisk::Old::MakeSpanned(r);
        EXPECT_EQ(uint32_t(r.record.volumeType), 3u);
    }
}

// One plan per case: the record, the free sectors per target disk and the
// source-to-target disk map, the size asked, the exact flag; then the
// error (0: none), the requests queued and the size planned.
TEST(DynamicVolumePlanTest, PlacementsCapacitiesAndRefusals) {
    struct Case {
        const char* what;
        Engine::PartitionRecordWithGroups record;
        DynamicVolumeTarget target;
        uint64_t size;
        bool exact;
        uint32_t error;
        std::vector<Placed> placed;
        uint64_t planned;
    } cases[] = {
        {"a simple volume on the disk with most room, rounded", Record(2, {{{0, 3000}}}), {{{1, 100000}, {2, 50000}}, {}},
         3000, false, 0, {{1, 4096, 0}}, 3000},
        {"exact lengths stay", Record(2, {{{0, 3000}}}), {{{1, 100000}}, {}}, 3000, true, 0, {{1, 3000, 0}}, 3000},
        {"a member stays on its source disk's twin when it has room", Record(2, {{{3, 4000}}}),
         {{{7, 10000}, {8, 100000}}, {{3, 7}}}, 4000, false, 0, {{7, 4096, 1}}, 4000},
        {"the twin without room: the allocator places it", Record(2, {{{3, 4000}}}),
         {{{7, 4000}, {8, 100000}}, {{3, 7}}}, 4000, false, 0, {{8, 4096, 0}}, 4000},
        {"a size above a simple volume's capacity is lowered", Record(2, {{{0, 5000}}}), {{{1, 100000}}, {}}, 8000,
         false, 0, {{1, 6144, 0}}, 6144},
        {"a mirror on two disks, both of the shorter length", Record(5, {{{0, 10000}}, {{0, 10000}}}),
         {{{1, 100000}, {2, 50000}}, {}}, 10000, false, 0, {{1, 10240, 0}, {2, 10240, 0}}, 10000},
        {"a mirror above its capacity", Record(5, {{{0, 10000}}, {{0, 10000}}}), {{{1, 100000}, {2, 50000}}, {}},
         20000, false, 0x100160, {}, 0},
        {"a mirror without room on a second disk", Record(5, {{{0, 10000}}, {{0, 10000}}}),
         {{{1, 100000}, {2, 1000}}, {}}, 10000, false, 0x100161, {}, 0},
        {"a mirror whose members' twins are one disk", Record(5, {{{1, 10000}}, {{2, 10000}}}),
         {{{7, 100000}}, {{1, 7}, {2, 7}}}, 10000, false, 0x100157, {}, 0},
        {"RAID-5: the capacity is all members but one", Record(6, {{{0, 5000}, {0, 5000}, {0, 5000}}}),
         {{{1, 100000}, {2, 90000}, {3, 80000}}, {}}, 12288, false, 0, {{1, 6144, 0}, {2, 6144, 0}, {3, 6144, 0}},
         12288},
        {"RAID-5 on two disks", Record(6, {{{0, 5000}, {0, 5000}}}), {{{1, 100000}, {2, 90000}}, {}}, 5000, false,
         0x100157, {}, 0},
        {"a simple volume over two disks", Record(2, {{{1, 4000}, {2, 4000}}}),
         {{{7, 100000}, {8, 100000}}, {{1, 7}, {2, 8}}}, 8000, false, 0x100157, {}, 0},
        {"a spanned volume beyond every disk's room", Record(3, {{{0, 300000}}}), {{{1, 100000}, {2, 150000}}, {}},
         300000, false, 0x100161, {}, 0},
        {"a type the planner does not know", Record(9, {{{0, 100}}}), {{{1, 100000}}, {}}, 0, false, 0x100157, {}, 0},
        {"a free list without disks", Record(2, {{{0, 100}}}), {{}, {}}, 100, false, 0x100161, {}, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        LdmOpRequests queue;
        uint64_t size = c.size;
        Common::Error e = Fdisk::Old::PlanDynamicVolume(c.record, c.target, queue, size, false, c.exact);
        EXPECT_EQ(e.GetCode(), c.error);
        EXPECT_EQ(PlacedOf(queue), c.placed);
        if (c.error == 0) EXPECT_EQ(size, c.planned);
        else EXPECT_EQ(size, c.size);
    }
}

// A mirror whose second disk has no room becomes a one-disk volume; a
// spanned volume larger than all the room there is, planned again with
// what finds room, takes every disk's room and a lowered size.
TEST(DynamicVolumePlanTest, FallbacksToSimplerLayouts) {
    Engine::PartitionRecordWithGroups mirror = Record(5, {{{0, 10000}}, {{0, 10000}}});
    LdmOpRequests queue;
    uint64_t size = 10000;
    ASSERT_TRUE(Fdisk::Old::PlanDynamicVolumeWithFallbacks(mirror, {{{1, 100000}, {2, 1000}}, {}}, queue, size, false)
                    .IsEmpty());
    EXPECT_EQ(uint32_t(mirror.record.volumeType), 2u);
    EXPECT_EQ(PlacedOf(queue), (std::vector<Placed>{{1, 10240, 0}}));

    Engine::PartitionRecordWithGroups spanned = Record(3, {{{0, 300000}}});
    queue.clear();
    size = 300000;
    ASSERT_TRUE(Fdisk::Old::PlanDynamicVolumeWithFallbacks(spanned, {{{1, 100000}, {2, 150000}}, {}}, queue, size, false)
                    .IsEmpty());
    // 150000 rounds up past the room, so the room less a unit: 149504; then 98304.
    EXPECT_EQ(PlacedOf(queue), (std::vector<Placed>{{1, 98304, 0}, {2, 149504, 0}}));
    EXPECT_EQ(size, 98304u + 149504u);

    // Nothing anywhere: every fallback fails, the last one, planned again
    // with what finds room, for want of room; nothing is queued.
    Engine::PartitionRecordWithGroups raid = Record(6, {{{0, 5000}, {0, 5000}, {0, 5000}}});
    queue.clear();
    size = 10000;
    EXPECT_EQ(Fdisk::Old::PlanDynamicVolumeWithFallbacks(raid, {{}, {}}, queue, size, false).GetCode(), 0x100160u);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(uint32_t(raid.record.volumeType), 3u);
}

}  // namespace
