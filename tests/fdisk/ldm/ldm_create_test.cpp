// Raw volume creation in a group's records: where the space is taken,
// what the new records hold, and what a refused or failed creation leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/guid.h"
#include "common/text.h"
#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/ldm/ldm_layout.h"
#include "fdisk/portion.h"
#include "fdisk/stage.h"
#include "fdisk/ldm/ldm_group_fixture.h"
#include "support/engine_disk.h"
#include "support/log_capture.h"

using namespace Fdisk;

namespace {

TEST(LdmFindFreeSpaceTest, SmallestSufficientElseLargestWithinTheWindow) {
    struct Case {
        const char* what;
        uint64_t wanted, windowStart, windowLength;
        LdmRegion found;
    } cases[] = {
        {"smallest region that suffices", 700, 0, 0, {2000, 800}},
        {"none suffices: the largest", 5000, 0, 0, {5000, 3000}},
        {"wanted 0: the smallest", 0, 0, 0, {100, 500}},
        {"window trims the large region", 700, 5500, 1000, {5500, 1000}},
        {"window without end", 400, 2500, 0, {5000, 3000}},
        {"window over the first region only", 700, 0, 300, {100, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LdmDisk disk(nullptr, nullptr);
        disk.freeSpaces = {{100, 500}, {2000, 800}, {5000, 3000}};
        const LdmRegion* r = disk.FindFreeSpace(c.wanted, c.windowStart, c.windowLength);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(*r, c.found);
    }
    LdmDisk disk(nullptr, nullptr);
    disk.freeSpaces = {{100, 500}};
    EXPECT_EQ(disk.FindFreeSpace(10, 1000, 100), nullptr);
}

// A sub-disk's range taken out of free regions.  On a disk whose data area
// ends at sector 1000 (limit), a range running past the end, or wrapping
// around, is cut at the end and never leaves a free region behind it.  The
// pieces left of a region go to the head of the list, the piece behind the
// range first.  Fields: the list before, the range, the limit, the list
// after, the line traced (none: nothing at all).
TEST(LdmCutRegionTest, RangesAreCutAtTheDisksEnd) {
    struct Case {
        const char* what;
        std::vector<LdmRegion> before;
        uint64_t start, count, limit;
        std::vector<LdmRegion> left;
        const char* traced;
    } cases[] = {
        {"inside", {{100, 900}}, 300, 100, 1000, {{400, 600}, {100, 200}}, "CutRegion: Before subdisk"},
        {"past the end", {{100, 900}}, 950, 500, 1000, {{100, 850}}, "CutRegion: Before subdisk"},
        {"wrapping around", {{100, 900}}, 900, UINT64_MAX - 100, 1000, {{100, 800}}, "CutRegion: Before subdisk"},
        {"from the end on", {{100, 900}}, 1000, 10, 1000, {{100, 900}}, nullptr},
        {"over everything", {{100, 900}}, 0, 2000, 1000, {}, "CutRegion: Full overlapped"},
        {"the region's tail is kept", {{150, 100}}, 100, 100, UINT64_MAX, {{200, 50}}, "CutRegion: After subdisk"},
        {"both sides, the tail first", {{0, 1000}, {5000, 10}}, 100, 100, UINT64_MAX,
         {{200, 800}, {0, 100}, {5000, 10}}, "CutRegion: After subdisk"},
        {"no region touched", {{0, 100}, {300, 50}}, 100, 200, UINT64_MAX, {{0, 100}, {300, 50}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LdmRegionList list = c.before;
        Testing::LogCapture log;
        CutRegion(list, c.start, c.count, c.limit);
        EXPECT_EQ(list, c.left);
        if (c.traced) EXPECT_TRUE(log.Contains(c.traced));
        else EXPECT_TRUE(log.lines.empty());
    }
}

// The part of a dynamic disk's public region (63 to 999) that dynamic
// volumes may use, from the partitions and gaps of the layer below.
// Fields: the portions (MBR type, or GPT data/metadata type; free flag;
// start; count), the regions found, newest first.
TEST(LdmPartitionalSpaceTest, DataPartitionsAndGapsInsideThePublicRegion) {
    enum Kind { kMbr07, kMbr42, kGptData, kGptMetadata };
    struct Portion {
        Kind kind;
        bool free;
        uint64_t start, count;
    };
    struct Case {
        const char* what;
        std::vector<Portion> portions;
        std::vector<LdmRegion> regions;
    } cases[] = {
        {"an NTFS partition adds nothing, the gap beside it its part",
         {{kMbr07, false, 63, 500}, {kMbr42, true, 563, 2000}}, {{563, 437}}},
        {"the dynamic partition, cut to the region", {{kMbr42, false, 1, 5000}}, {{63, 937}}},
        {"ending at the region's last sector keeps its count", {{kMbr42, true, 900, 100}}, {{900, 100}}},
        {"starting behind the region is skipped", {{kMbr42, true, 1000, 100}}, {}},
        {"GPT: the metadata partition adds nothing, the data partition its part",
         {{kGptMetadata, false, 64, 10}, {kGptData, false, 100, 800}}, {{100, 800}}},
    };
    Common::Guid data{}, metadata{};
    ASSERT_TRUE(Common::ParseGuid(data, LdmLayout::kLdmDataType));
    ASSERT_TRUE(Common::ParseGuid(metadata, LdmLayout::kLdmMetadataType));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryDisk memory(2000);
        Testing::EngineDisk engine(5, &memory);
        LdmComputer computer;
        uint32_t id = 1;
        for (const Portion& p : c.portions) {
            std::unique_ptr<PSPortion::Location> location;
            if (p.kind == kMbr07 || p.kind == kMbr42) {
                MbrEntryData entry;
                entry.type = p.free ? 0 : p.kind == kMbr07 ? 0x07 : LdmLayout::kLdmMbrType;
                entry.relativeStart = uint32_t(p.start);
                entry.length = p.count;
                location = std::make_unique<MbrLocation>(engine.GetId(), p.start, p.count, entry, &memory);
            } else {
                location = std::make_unique<GptLocation>(engine.GetId(), p.start, p.count, Common::Guid{},
                                                         p.kind == kGptData ? data : metadata, &memory);
            }
            computer.lowerLayer.emplace(id++, PSPortion(1, p.free, std::move(location), 0));
        }
        LdmDisk disk(&engine, &computer);
        disk.type = kLdmDiskDynamic;
        disk.publicStart = 63;
        disk.publicLength = 937;
        disk.CalculatePartitionalSpace();
        EXPECT_EQ(disk.partitionalArea, c.regions);
        // A stalled disk keeps the free space it had; a dynamic one starts
        // again from its partitional area.
        disk.freeSpaces = {{1, 2}};
        disk.type = kLdmDiskStalled;
        disk.GetLdmFreeSpaces();
        EXPECT_EQ(disk.freeSpaces, (LdmRegionList{{1, 2}}));
        disk.type = kLdmDiskDynamic;
        disk.GetLdmFreeSpaces();
        EXPECT_EQ(disk.freeSpaces, c.regions);
    }
}

TEST(LdmNewGroupTest, CountsRidsAndCommitIdsFrom1028) {
    std::unique_ptr<LdmDgAccess> group = LdmDgAccess::InitNewGroup(std::string(40, 'g'), nullptr);
    EXPECT_EQ(group->groupName, std::string(31, 'g'));
    EXPECT_EQ(group->groupGuid.size(), 36u);
    EXPECT_EQ(group->groupGuid[14], '4');            // a version-4 GUID
    ASSERT_EQ(group->records.size(), 1u);
    const LdmRecord& dg = *group->records.front();
    EXPECT_EQ(dg.kind, kLdmRecordDiskGroup);
    EXPECT_EQ(dg.rid, 1028u);
    EXPECT_EQ(dg.group.logId, 1030u);
    EXPECT_EQ(dg.group.groupGuid, group->groupGuid);
    EXPECT_EQ(dg.group.copies1, 0xFFFFFFFFu);
    EXPECT_EQ(group->NextRid(), 1029u);
    EXPECT_EQ(group->NextRid(), 1030u);
    EXPECT_EQ(group->NextCommitId(), 1032u);
    EXPECT_EQ(group->NextCommitId(), 1034u);
    // Packed and read back, the record is the same.
    LdmRecord copy = dg;
    copy.Pack();
    LdmRecord back;
    back.Blocks() = copy.Blocks();
    ASSERT_EQ(back.Unpack(), LdmUnpackResult::kAccepted);
    EXPECT_EQ(back.name, dg.name);
    EXPECT_EQ(back.group.logId, 1030u);
    EXPECT_EQ(back.group.copies2, 0xFFFFFFFFu);
}

class LdmCreateTest : public Testing::LdmGroupFixture {};

TEST_F(LdmCreateTest, StripedSizeRoundsToWholeRowsWithNamesRidsAndCommitIds) {
    LdmRecord* v = nullptr;
    ASSERT_TRUE(group.CreateVolume(kLdmVolStriped, 1000000, 1, 128, {Request(0), Request(1), Request(2)}, 7, &v).IsEmpty());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->name, "Stripe1");
    EXPECT_EQ(v->volume.volSize, 999936u);
    EXPECT_EQ(v->volume.volNum, 5u);
    EXPECT_EQ(v->volume.partType, 7u);
    EXPECT_EQ(v->rid, 1031u);
    ASSERT_EQ(v->children.size(), 1u);
    const LdmRecord& plex = *v->children.front();
    EXPECT_EQ(plex.name, "Stripe1-01");
    EXPECT_EQ(plex.rid, 1032u);
    EXPECT_EQ(plex.plex.layout, 1);
    EXPECT_EQ(plex.plex.numColumns, 3u);
    EXPECT_EQ(plex.plex.stripeSize, 128u);
    const auto sds = Subdisks(*v);
    ASSERT_EQ(sds.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sds[i]->name, "Disk" + std::to_string(i + 1) + "-01");
        EXPECT_EQ(sds[i]->rid, 1033u + i);
        EXPECT_EQ(sds[i]->subdisk.size, 333312u);
        EXPECT_EQ(sds[i]->subdisk.start, 0u);
        EXPECT_EQ(sds[i]->subdisk.volumeOffset, 0u);
        EXPECT_EQ(sds[i]->subdisk.plexIndex, i);
    }
    // Commit ids: the disks took 1030, 1032, 1034; volume, volume id and
    // plex 1036 to 1040, the sub-disks 1042 to 1046, then the plex, the
    // volume's id and its LogComId.
    EXPECT_EQ(sds[0]->subdisk.logComId, 1042u);
    EXPECT_EQ(plex.plex.logComId, 1048u);
    EXPECT_EQ(v->volume.id, 1050u);
    EXPECT_EQ(v->volume.logComId, 1052u);
    EXPECT_EQ(group.MaxCommitId(), 1052u);
    EXPECT_EQ(disks[0]->GetTotalFreeSpace(), 2000000u - 333312u);
}

TEST_F(LdmCreateTest, SpannedTakesEachRequestAndTheLargestRegionWhenNoneSuffices) {
    disks[1]->partitionalArea = {{63, 500}, {1000, 800}, {5000, 300}};
    LdmRecord* v = nullptr;
    ASSERT_TRUE(group.CreateVolume(kLdmVolSpanned, 2200, 1, 0, {Request(0, 1000), Request(1, 1200)}, 0, &v).IsEmpty());
    EXPECT_EQ(v->name, "Volume1");
    EXPECT_EQ(v->volume.volSize, 2200u);
    const auto sds = Subdisks(*v);
    ASSERT_EQ(sds.size(), 3u);
    // Disk 2: 800 sectors from the largest region, then 400 from the
    // smallest region that holds them.
    EXPECT_EQ(sds[0]->subdisk.volumeOffset, 0u);
    EXPECT_EQ(sds[0]->subdisk.size, 1000u);
    EXPECT_EQ(sds[1]->subdisk.start, 1000u - 63);
    EXPECT_EQ(sds[1]->subdisk.size, 800u);
    EXPECT_EQ(sds[1]->subdisk.volumeOffset, 1000u);
    EXPECT_EQ(sds[2]->subdisk.start, 0u);
    EXPECT_EQ(sds[2]->subdisk.size, 400u);
    EXPECT_EQ(sds[2]->subdisk.volumeOffset, 1800u);
    EXPECT_EQ(sds[2]->name, "Disk2-02");
}

TEST_F(LdmCreateTest, RefusalsAndFailuresLeaveTheGroupAsItWas) {
    struct Case {
        const char* what;
        uint32_t type;
        uint64_t size, stripe;
        std::vector<LdmSpaceRequest> requests;
        uint32_t code;
    } cases[] = {
        {"stripe 0", kLdmVolStriped, 1000, 0, {Request(0), Request(1)}, kErrLdmParameter},
        {"size below one row", kLdmVolStriped, 255, 128, {Request(0), Request(1)}, kErrLdmParameter},
        {"simple of size 0", kLdmVolSimple, 0, 0, {Request(0)}, kErrLdmParameter},
        {"simple on two disks", kLdmVolSimple, 100, 0, {Request(0), Request(1)}, kErrLdmVolumeParameter},
        {"spanned on one disk", kLdmVolSpanned, 100, 0, {Request(0, 100)}, kErrLdmVolumeParameter},
        {"unknown type", 9, 100, 0, {Request(0)}, kErrLdmVolumeParameter},
        {"no such disk", kLdmVolSimple, 100, 0, {Request(7)}, kErrLdmNoDisk},
        {"no requests", kLdmVolSpanned, 100, 0, {}, kErrLdmVolumeParameter},
        {"more than the disk has", kLdmVolSimple, 3000000, 0, {Request(0)}, kErrLdmNoSpace},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t records = group.records.size();
        const uint64_t rid = group.nextRid, commit = group.nextCommitId;
        Common::Error e = group.CreateVolume(c.type, c.size, 1, c.stripe, c.requests, 0, nullptr);
        EXPECT_EQ(e.GetCode(), c.code);
        EXPECT_EQ(group.records.size(), records);
        EXPECT_EQ(group.nextRid, rid);
        EXPECT_EQ(group.nextCommitId, commit);
    }
    // The second disk's record is gone: the allocation fails there, and
    // the records made for the first disk go again.
    group.EraseRecord(*group.FindRecordByRid(1029));
    const size_t records = group.records.size();
    Common::Error e = group.CreateVolume(kLdmVolSpanned, 200, 1, 0, {Request(0, 100), Request(1, 100)}, 0, nullptr);
    EXPECT_EQ(e.GetCode(), uint32_t(kErrLdmNoDiskRecord));
    EXPECT_EQ(group.records.size(), records);
    disks[0]->GetLdmFreeSpaces();
    EXPECT_EQ(disks[0]->GetTotalFreeSpace(), 2000000u);
}

// An allocation that finds no free space in the window its request gives
// fails with 0x10900F and leaves nothing; the simple branch says so in its
// own words.  Fields: the type, the requests, the line logged.
TEST_F(LdmCreateTest, AllocationWithoutFreeSpaceInTheWindowIsLoggedByBranch) {
    LdmSpaceRequest outside = Request(0, 100), second = Request(1, 100);
    outside.windowStart = 3000000;   // beyond the disk's data area
    outside.windowLength = 1000;
    struct Case {
        const char* what;
        uint32_t type;
        std::vector<LdmSpaceRequest> requests;
        const char* logged;
    } cases[] = {
        {"simple", kLdmVolSimple, {outside}, "CreateVolume - internal - free space not found on disk"},
        {"spanned", kLdmVolSpanned, {outside, second}, "CreateVolume - internal - Free space not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t records = group.records.size();
        Testing::LogCapture log;
        Common::Error e = group.CreateVolume(c.type, 100, 1, 0, c.requests, 0, nullptr);
        EXPECT_EQ(e.GetCode(), uint32_t(kErrLdmNoFreeSpace));
        EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
        EXPECT_EQ(group.records.size(), records);
    }
}

TEST_F(LdmCreateTest, DeleteGivesTheSpaceBack) {
    LdmRecord* v = nullptr;
    ASSERT_TRUE(group.CreateVolume(kLdmVolSimple, 5000, 1, 0, {Request(2)}, 0, &v).IsEmpty());
    EXPECT_EQ(disks[2]->GetTotalFreeSpace(), 2000000u - 5000);
    group.DeleteVolume(*v);
    EXPECT_EQ(group.records.size(), 3u);
    EXPECT_EQ(disks[2]->GetTotalFreeSpace(), 2000000u);
    EXPECT_TRUE(group.FindRecordByRid(1028)->diskChildren.empty());
}

// The redundant layouts over 1000000 sectors with a stripe of 128: the
// size rounds down to whole rows of the data columns; each plex has its
// layout, columns and sub-disks.  Fields: type, disks, name, size made,
// plexes, sectors per sub-disk, plex Layout, NumCol, VolType, its number,
// VolFlags.
TEST_F(LdmCreateTest, RedundantLayoutsGetTheirPlexesColumnsAndFlags) {
    AddDisk();
    struct Case {
        uint32_t type;
        int disks;
        const char* name;
        uint64_t size;
        size_t plexes;
        uint64_t perDisk;
        uint8_t layout;
        uint32_t numColumns;
        const char* volType;
        uint8_t volTypeCode;
        uint32_t volFlags;
    } cases[] = {
        {kLdmVolMirrored, 3, "Volume1", 1000000, 3, 1000000, 2, 0, "gen", 3, 0x11},
        {kLdmVolRaid5, 3, "Raid1", 999936, 1, 499968, 3, 3, "raid5", 4, 0x13},
        {kLdmVolParityStripeSet, 3, "Raid1", 999936, 1, 499968, 3, 3, "raid5", 4, 0x900013},
        {kLdmVolRaid01, 4, "Stripe1", 999936, 2, 499968, 1, 2, "gen", 3, 0x11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        std::vector<LdmSpaceRequest> requests;
        for (int i = 0; i < c.disks; ++i) requests.push_back(Request(i));
        LdmRecord* v = nullptr;
        ASSERT_TRUE(group.CreateVolume(c.type, 1000000, 1, 128, requests, 0, &v).IsEmpty());
        EXPECT_EQ(group.ClassifyVolume(*v), c.type);
        EXPECT_EQ(v->name, c.name);
        EXPECT_EQ(v->volume.volSize, c.size);
        EXPECT_EQ(v->volume.volType, c.volType);
        EXPECT_EQ(v->volume.volTypeCode, c.volTypeCode);
        EXPECT_EQ(v->volume.volFlags, c.volFlags);
        EXPECT_EQ(v->volume.checkpoint, c.type == kLdmVolRaid01 ? c.size : 0u);
        ASSERT_EQ(v->children.size(), c.plexes);
        size_t subdisks = 0;
        for (const LdmRecord* plex : v->children) {
            EXPECT_EQ(plex->plex.layout, c.layout);
            EXPECT_EQ(plex->plex.numColumns, c.numColumns);
            EXPECT_EQ(plex->plex.plexFlags, 0u);
            const uint32_t index = plex->GetPlexIndexFromName();
            for (const LdmRecord* sd : plex->children) {
                ++subdisks;
                EXPECT_EQ(sd->subdisk.size, c.perDisk);
                EXPECT_EQ(sd->subdisk.volumeOffset, 0u);
                // Entry j is column j of a parity plex; of RAID 0+1 the
                // third and fourth entries make the second plex's columns.
                const uint64_t entry = sd->subdisk.diskRid - 1028;
                if (c.type == kLdmVolRaid01) {
                    EXPECT_EQ(index, entry / 2 + 1);
                    EXPECT_EQ(sd->subdisk.plexIndex, entry % 2);
                } else if (c.type != kLdmVolMirrored) {
                    EXPECT_EQ(sd->subdisk.plexIndex, entry);
                }
            }
        }
        EXPECT_EQ(subdisks, size_t(c.disks));
        group.DeleteVolume(*v);
        EXPECT_EQ(group.records.size(), 4u);
    }
}

TEST_F(LdmCreateTest, RedundantLayoutsRefuseBeforeAnyChange) {
    AddDisk();
    struct Case {
        const char* what;
        uint32_t type, mirrors;
        uint64_t size, stripe;
        int disks;
        uint32_t code;
    } cases[] = {
        {"mirror on one disk", kLdmVolMirrored, 1, 1000, 0, 1, kErrLdmVolumeParameter},
        {"RAID-5 on two disks", kLdmVolRaid5, 1, 1000, 128, 2, kErrLdmVolumeParameter},
        {"RAID 0+1 on three disks", kLdmVolRaid01, 1, 1000, 128, 3, kErrLdmVolumeParameter},
        {"RAID-5 stripe 0", kLdmVolRaid5, 1, 1000, 0, 3, kErrLdmParameter},
        {"RAID-5 below one row", kLdmVolRaid5, 1, 255, 128, 3, kErrLdmParameter},
        {"RAID 0+1 with no column left", kLdmVolRaid01, 0xFFFFFFFF, 4000, 128, 4, kErrLdmParameter},
        {"RAID 0+1 with more mirrors than disks", kLdmVolRaid01, 4, 4000, 128, 4, kErrLdmParameter},
        {"mirror larger than a disk", kLdmVolMirrored, 1, 3000000, 0, 2, kErrLdmNoSpace},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<LdmSpaceRequest> requests;
        for (int i = 0; i < c.disks; ++i) requests.push_back(Request(i));
        const size_t records = group.records.size();
        const uint64_t rid = group.nextRid;
        EXPECT_EQ(group.CreateVolume(c.type, c.size, c.mirrors, c.stripe, requests, 0, nullptr).GetCode(), c.code);
        EXPECT_EQ(group.records.size(), records);
        EXPECT_EQ(group.nextRid, rid);
    }
    disks[1]->type = kLdmDiskStalled;
    EXPECT_EQ(group.CreateVolume(kLdmVolMirrored, 1000, 1, 0, {Request(0), Request(1)}, 0, nullptr).GetCode(),
              uint32_t(kErrLdmStalledDisk));
}

// A mirror added to a simple volume of 1000 sectors with two entries of 600:
// a plex of 600 and 400 sectors, marked for resynchronisation.  A disk that
// already holds the volume is refused and changes nothing; removing the new
// plex gives its space back.
TEST_F(LdmCreateTest, AddedMirrorIsMarkedUntilReactivatedAndRemovedAgain) {
    LdmRecord* v = nullptr;
    ASSERT_TRUE(group.CreateVolume(kLdmVolSimple, 1000, 1, 0, {Request(2)}, 0, &v).IsEmpty());
    const size_t records = group.records.size();
    EXPECT_EQ(group.AddMirror(*v, {Request(0, 600), Request(2, 600)}).GetCode(), uint32_t(kErrLdmNoDisk));
    EXPECT_EQ(group.records.size(), records);
    EXPECT_EQ(group.AddMirror(*v, {Request(0, 600), Request(1, 300)}).GetCode(), uint32_t(kErrLdmNoSpace));
    const uint64_t volumeCommit = v->volume.logComId;
    ASSERT_TRUE(group.AddMirror(*v, {Request(0, 600), Request(1, 600)}).IsEmpty());
    EXPECT_EQ(group.ClassifyVolume(*v), uint32_t(kLdmVolMirrored));
    EXPECT_GT(v->volume.logComId, volumeCommit);
    LdmRecord* plex = group.FindPlexByIndex(*v, 2);
    ASSERT_NE(plex, nullptr);
    EXPECT_EQ(plex->name, "Volume1-02");
    EXPECT_EQ(plex->plex.plexFlags, 0x2u);
    const auto sds = Subdisks(*v);   // the newest plex first
    ASSERT_EQ(sds.size(), 2u);
    EXPECT_EQ(sds[0]->subdisk.diskRid, 1028u);
    EXPECT_EQ(sds[0]->subdisk.size, 600u);
    EXPECT_EQ(sds[0]->subdisk.volumeOffset, 0u);
    EXPECT_EQ(sds[1]->subdisk.diskRid, 1029u);
    EXPECT_EQ(sds[1]->subdisk.size, 400u);
    EXPECT_EQ(sds[1]->subdisk.volumeOffset, 600u);

    // The first plex is the only one that holds the volume's data while
    // the new one is marked: it is not removed, and nothing changes.
    LdmRecord* first = group.FindPlexByIndex(*v, 1);
    ASSERT_NE(first, nullptr);
    const size_t mirrorRecords = group.records.size();
    EXPECT_EQ(group.RemoveMirror(*v, *first).GetCode(), uint32_t(kErrLdmUnhealthy));
    EXPECT_EQ(group.records.size(), mirrorRecords);
    EXPECT_EQ(group.ClassifyVolume(*v), uint32_t(kLdmVolMirrored));

    // A synchronisation that fails keeps the mark; one that succeeds is run
    // once before the mark goes.
    int runs = 0;
    auto failing = [&runs](LdmVolume&) {
        ++runs;
        return Common::Error(1, 2, kErrLdmIo, u"write failed");
    };
    EXPECT_EQ(group.ReactivateVolume(*v, failing).GetCode(), uint32_t(kErrLdmIo));
    EXPECT_EQ(plex->plex.plexFlags, 0x2u);
    const uint64_t plexCommit = plex->plex.logComId;
    ASSERT_TRUE(group.ReactivateVolume(*v, [&runs](LdmVolume& object) {
        ++runs;
        EXPECT_EQ(object.layout, uint32_t(kLdmVolMirrored));
        return Common::Error();
    }).IsEmpty());
    EXPECT_EQ(runs, 2);
    plex = group.FindPlexByIndex(*v, 2);
    ASSERT_NE(plex, nullptr);
    EXPECT_EQ(plex->plex.plexFlags, 0u);
    EXPECT_GT(plex->plex.logComId, plexCommit);
    // Healthy now: a second reactivation changes nothing and synchronises nothing.
    ASSERT_TRUE(group.ReactivateVolume(*v, failing).IsEmpty());
    EXPECT_EQ(runs, 2);

    ASSERT_TRUE(group.RemoveMirror(*v, *plex).IsEmpty());
    EXPECT_EQ(v->children.size(), 1u);
    EXPECT_EQ(group.ClassifyVolume(*v), uint32_t(kLdmVolSimple));
    EXPECT_EQ(disks[0]->GetTotalFreeSpace(), 2000000u);
    EXPECT_EQ(disks[1]->GetTotalFreeSpace(), 2000000u);
    EXPECT_EQ(group.RemoveMirror(*v, *v->children.front()).GetCode(), uint32_t(kErrLdmVolumeParameter));
}

// Column 1 of a three-column RAID-5 volume of 1000-sector columns moved to
// a fourth disk: 1000 sectors there with PlexIdx 1, marked for the rebuild,
// the old column's sub-disk gone.  Reactivation clears the mark; with two
// columns on stalled disks it is refused.  Refused moves change nothing: a
// column past the last, a disk without a record, a disk that carries
// another column (both would go with it), and a move while another column
// cannot give its data back (the move frees this one's sectors at once).
TEST_F(LdmCreateTest, ReplacedRaid5ColumnIsMarkedUntilReactivated) {
    AddDisk();
    LdmRecord* v = nullptr;
    ASSERT_TRUE(group.CreateVolume(kLdmVolRaid5, 2000, 1, 8, {Request(0), Request(1), Request(2)}, 0, &v).IsEmpty());
    LdmRecord* column0 = nullptr;
    for (LdmRecord* sd : v->children.front()->children)
        if (sd->subdisk.plexIndex == 0) column0 = sd;
    ASSERT_NE(column0, nullptr);
    ASSERT_EQ(column0->subdisk.diskRid, 1028u);
    enum Spoil { kNothing, kColumn0Marked, kColumn0Stalled, kColumn0Missing };
    struct Refusal {
        const char* what;
        uint32_t column;
        uint64_t disk;
        Spoil spoil;
        uint32_t code;
    } refusals[] = {
        {"no column 3", 3, 1031, kNothing, kErrLdmParameter},
        {"no disk record", 1, 1040, kNothing, kErrLdmNoDiskRecord},
        {"onto the disk of column 2", 1, 1030, kNothing, kErrLdmNoDisk},
        {"while column 0 awaits its rebuild", 1, 1031, kColumn0Marked, kErrLdmUnhealthy},
        {"while column 0 lies on a stalled disk", 1, 1031, kColumn0Stalled, kErrLdmUnhealthy},
        {"while column 0 lies on a missing disk", 2, 1031, kColumn0Missing, kErrLdmUnhealthy},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        if (r.spoil == kColumn0Marked) column0->subdisk.flags |= 0x8;
        if (r.spoil == kColumn0Stalled) disks[0]->type = kLdmDiskStalled;
        if (r.spoil == kColumn0Missing) disks[0]->type = kLdmDiskMissing;
        const size_t records = group.records.size();
        const uint64_t freeOn3 = disks[3]->GetTotalFreeSpace();
        EXPECT_EQ(group.ReplaceRAID5Column(*v, r.column, r.disk).GetCode(), r.code);
        EXPECT_EQ(group.records.size(), records);
        EXPECT_EQ(disks[3]->GetTotalFreeSpace(), freeOn3);
        for (const LdmRecord* sd : v->children.front()->children)
            EXPECT_EQ(sd->subdisk.diskRid, 1028u + sd->subdisk.plexIndex);
        column0->subdisk.flags &= ~0x8u;
        disks[0]->type = kLdmDiskDynamic;
    }
    // The marked column itself may move: it is rebuilt on its new disk.
    column0->subdisk.flags |= 0x8;
    ASSERT_TRUE(group.ReplaceRAID5Column(*v, 0, 1031).IsEmpty());
    ASSERT_TRUE(group.ReplaceRAID5Column(*v, 0, 1028).IsEmpty());
    ASSERT_TRUE(group.ReactivateVolume(*v, nullptr).IsEmpty());
    ASSERT_TRUE(group.ReplaceRAID5Column(*v, 1, 1031).IsEmpty());
    const LdmRecord& plex = *v->children.front();
    ASSERT_EQ(plex.children.size(), 3u);
    const LdmRecord* moved = nullptr;
    for (const LdmRecord* sd : plex.children) {
        EXPECT_NE(sd->subdisk.diskRid, 1029u);
        if (sd->subdisk.plexIndex == 1) moved = sd;
        else EXPECT_EQ(sd->subdisk.flags, 0u);
    }
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->subdisk.diskRid, 1031u);
    EXPECT_EQ(moved->subdisk.size, 1000u);
    EXPECT_EQ(moved->subdisk.flags, 0x8u);
    EXPECT_EQ(disks[1]->GetTotalFreeSpace(), 2000000u);

    disks[0]->type = kLdmDiskStalled;
    disks[2]->type = kLdmDiskStalled;
    EXPECT_EQ(group.ReactivateVolume(*v, nullptr).GetCode(), uint32_t(kErrLdmUnhealthy));
    EXPECT_EQ(moved->subdisk.flags, 0x8u);
    disks[2]->type = kLdmDiskDynamic;
    ASSERT_TRUE(group.ReactivateVolume(*v, nullptr).IsEmpty());
    for (const LdmRecord* sd : v->children.front()->children) EXPECT_EQ(sd->subdisk.flags, 0u);
}

}  // namespace

namespace {

// Shrinking cuts every column: a spanned volume of 1000 + 2000 sectors to
// 1500 keeps 1000 and 500, to 800 only the first sub-disk of 800; a striped
// volume of three columns and stripe 128 to 1000 cuts each column at 384
// (1000 raised to 1152, a whole row, over 3) while VolSize becomes 1000.
TEST_F(LdmCreateTest, ShrinkCutsEveryColumnAtItsShare) {
    LdmRecord* spanned = nullptr;
    ASSERT_TRUE(group.CreateVolume(kLdmVolSpanned, 3000, 1, 0, {Request(0, 1000), Request(1, 2000)}, 0, &spanned).IsEmpty());
    ASSERT_TRUE(group.ShrinkVolume(*spanned, 1500).IsEmpty());
    auto sds = Subdisks(*spanned);
    ASSERT_EQ(sds.size(), 2u);
    EXPECT_EQ(sds[0]->subdisk.size, 1000u);
    EXPECT_EQ(sds[1]->subdisk.size, 500u);
    EXPECT_EQ(spanned->volume.volSize, 1500u);
    ASSERT_TRUE(group.ShrinkVolume(*spanned, 800).IsEmpty());
    sds = Subdisks(*spanned);
    ASSERT_EQ(sds.size(), 1u);
    EXPECT_EQ(sds[0]->subdisk.size, 800u);
    EXPECT_EQ(disks[1]->GetTotalFreeSpace(), 2000000u);

    LdmRecord* striped = nullptr;
    ASSERT_TRUE(group.CreateVolume(kLdmVolStriped, 3840, 1, 128, {Request(0), Request(1), Request(2)}, 0, &striped).IsEmpty());
    ASSERT_TRUE(group.ShrinkVolume(*striped, 1000).IsEmpty());
    EXPECT_EQ(striped->volume.volSize, 1000u);
    for (const LdmRecord* sd : Subdisks(*striped)) EXPECT_EQ(sd->subdisk.size, 384u);

    // Refusals change nothing: a size not below the volume's, and a stripe
    // of 0 read from the disk, which leaves no unit to cut by.
    EXPECT_EQ(group.ShrinkVolume(*striped, 1000).GetCode(), uint32_t(kErrLdmParameter));
    striped->children.front()->plex.stripeSize = 0;
    EXPECT_EQ(group.ShrinkVolume(*striped, 500).GetCode(), uint32_t(kErrLdmParameter));
    EXPECT_EQ(striped->volume.volSize, 1000u);
    for (const LdmRecord* sd : Subdisks(*striped)) EXPECT_EQ(sd->subdisk.size, 384u);
}

// Growing a simple volume: with 5000 free sectors right behind it by 3000,
// the sub-disk grows in place under a new RID and no record is added; with
// only 1000 behind, it takes them and a new sub-disk of 2000 follows
// elsewhere on the disk.
TEST_F(LdmCreateTest, GrowExtendsInPlaceThenElsewhere) {
    struct Case {
        const char* what;
        std::vector<LdmRegion> area;
        size_t subdisks;
        uint64_t firstSize;
    } cases[] = {
        {"5000 free behind", {{63, 6000}}, 1, 4000},
        {"1000 free behind", {{63, 2000}, {10000, 100000}}, 2, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        disks[0]->partitionalArea = c.area;
        LdmRecord* v = nullptr;
        ASSERT_TRUE(group.CreateVolume(kLdmVolSimple, 1000, 1, 0, {Request(0)}, 0, &v).IsEmpty());
        const uint64_t rid = Subdisks(*v)[0]->rid;
        const size_t records = group.records.size();
        ASSERT_TRUE(group.GrowVolume(*v, 4000, {Request(0)}, false, false).IsEmpty());
        EXPECT_EQ(v->volume.volSize, 4000u);
        const auto sds = Subdisks(*v);
        ASSERT_EQ(sds.size(), c.subdisks);
        EXPECT_EQ(group.records.size(), records + c.subdisks - 1);
        EXPECT_NE(sds[0]->rid, rid);
        EXPECT_EQ(sds[0]->subdisk.size, c.firstSize);
        if (c.subdisks == 2) {
            EXPECT_EQ(sds[1]->subdisk.start, 10000u - 63);
            EXPECT_EQ(sds[1]->subdisk.size, 2000u);
            EXPECT_EQ(sds[1]->subdisk.volumeOffset, 2000u);
        }
        group.DeleteVolume(*v);
    }
}

// Refused grows leave the records as they were: a RAID-5 request without
// one column's disk, a mirror request that gives plex 2's disk to plex 1.
// A mirror grows plex by plex from its own requests.
TEST_F(LdmCreateTest, GrowRefusalsAndMirrorPlexes) {
    LdmRecord* raid = nullptr;
    ASSERT_TRUE(group.CreateVolume(kLdmVolRaid5, 2048, 1, 8, {Request(0), Request(1), Request(2)}, 0, &raid).IsEmpty());
    const size_t records = group.records.size();
    EXPECT_EQ(group.GrowVolume(*raid, 4096, {Request(0), Request(1)}, false, false).GetCode(), uint32_t(kErrLdmParameter));
    EXPECT_EQ(group.records.size(), records);
    EXPECT_EQ(raid->volume.volSize, 2048u);

    LdmRecord* mirror = nullptr;
    ASSERT_TRUE(group.CreateVolume(kLdmVolMirrored, 1000, 1, 0, {Request(0), Request(1)}, 0, &mirror).IsEmpty());
    LdmSpaceRequest wrong = Request(1, 500);
    wrong.plex = 0;   // plex 1, but the disk holds plex 2
    Testing::LogCapture log;
    const Common::Error e = group.GrowVolume(*mirror, 1500, {wrong}, false, false);
    EXPECT_EQ(e.GetCode(), uint32_t(kErrLdmParameter));
    EXPECT_EQ(Common::Utf16ToUtf8(e.GetText()), "Attempt to grow a plex on other plex disks.");
    LdmSpaceRequest first = Request(0, 500), second = Request(1, 500);
    second.plex = 1;
    ASSERT_TRUE(group.GrowVolume(*mirror, 1500, {first, second}, false, false).IsEmpty());
    for (const LdmRecord* plex : mirror->children) {
        ASSERT_EQ(plex->children.size(), 2u);
        EXPECT_EQ(LdmDgAccess::PlexExtent(*plex), 1500u);
    }
}

// A RAID 0+1 volume grows by its own path: every column of both plexes by
// whole rows, with the checks and the log lines of that path; a refusal
// leaves the records as they were.  Fields of the refusals: the case, what
// is done to the group first, the requests (disks 0 to 3), the code, the
// text and a line logged.
TEST_F(LdmCreateTest, Raid01GrowsEveryColumnOfBothPlexesOrRefuses) {
    AddDisk();
    LdmRecord* v = nullptr;
    ASSERT_TRUE(group.CreateVolume(kLdmVolRaid01, 1024, 1, 128, {Request(0), Request(1), Request(2), Request(3)}, 0, &v)
                    .IsEmpty());
    ASSERT_EQ(group.ClassifyVolume(*v), uint32_t(kLdmVolRaid01));
    const std::vector<LdmSpaceRequest> all = {Request(0), Request(1), Request(2), Request(3)};
    AddDisk();   // a fifth disk, holding no column
    LdmSpaceRequest other;
    other.diskRid = disks[4]->rid;
    char additional[64];
    std::snprintf(additional, sizeof additional, "GrowVolume: Additional disk with RID = %x", uint32_t(other.diskRid));
    struct Case {
        const char* what;
        std::function<void()> before;
        std::vector<LdmSpaceRequest> requests;
        uint32_t code;
        const char* text;
        const char* logged;
    } cases[] = {
        {"a column disk left out", [] {}, {Request(0), Request(1), Request(2)}, kErrLdmParameter,
         "Not all stripe disks are in the request.", "GrowVolume: Required disk with RID="},
        {"a disk that holds no column", [] {}, {Request(0), Request(1), Request(2), Request(3), other}, kErrLdmParameter,
         "In the request, there is a disk that is not a stripe.", additional},
        {"a column disk stalled", [this] { disks[2]->type = kLdmDiskStalled; }, all, kErrLdmStalledDisk,
         "Cannot grow a RAID0+1 volume on stalled disks.", "GrowVolume: Can't grow RAID0+1 volume to stalled disk"},
        {"a column disk without room", [this] { disks[1]->partitionalArea = {{63, 600}}; }, all, kErrLdmNoSpace,
         "Not enough free space on the disk.", "GrowVolume: No space on disk with RID=405"},
        {"a column on no disk of the group",
         [v] {
             for (LdmRecord* sd : v->children.front()->children)
                 if (sd->subdisk.plexIndex == 1) sd->subdisk.diskRid = 999;
         },
         all, kErrLdmCorrupt, "LDM DB corrupted: Cannot find a disk for the inplex index.",
         "GrowVolume: Error get disk RID for plex index=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto& d : disks) {
            d->type = kLdmDiskDynamic;
            d->partitionalArea = {{63, 2000000}};
        }
        c.before();
        for (auto& d : disks) d->GetLdmFreeSpaces();
        const size_t records = group.records.size();
        Testing::LogCapture log;
        const Common::Error e = group.GrowVolume(*v, 4096, c.requests, false, false);
        EXPECT_EQ(e.GetCode(), c.code);
        EXPECT_EQ(Common::Utf16ToUtf8(e.GetText()), c.text);
        EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
        EXPECT_TRUE(log.Contains("GrowVolume: RAID0+1"));
        EXPECT_EQ(group.records.size(), records);
        EXPECT_EQ(v->volume.volSize, 1024u);
        for (const LdmRecord* plex : v->children) EXPECT_EQ(LdmDgAccess::PlexExtent(*plex), 512u);
    }
    // A second volume grows: each column by 1536 sectors in place (free
    // space follows each directly), no record added, the passes logged in
    // their order.
    for (auto& d : disks) {
        d->type = kLdmDiskDynamic;
        d->partitionalArea = {{63, 2000000}};
        d->GetLdmFreeSpaces();
    }
    LdmRecord* grown = nullptr;
    ASSERT_TRUE(group.CreateVolume(kLdmVolRaid01, 1024, 1, 128, all, 0, &grown).IsEmpty());
    const size_t records = group.records.size();
    Testing::LogCapture log;
    ASSERT_TRUE(group.GrowVolume(*grown, 4096, all, false, false).IsEmpty());
    EXPECT_EQ(grown->volume.volSize, 4096u);
    EXPECT_EQ(group.records.size(), records);
    for (const LdmRecord* plex : grown->children) {
        EXPECT_EQ(plex->children.size(), 2u);
        EXPECT_EQ(LdmDgAccess::PlexExtent(*plex), 2048u);
    }
    const char* passes[] = {"GrowVolume: RAID0+1", "GrowVolume: 00", "GrowVolume: Scan Plex rid=", "GrowVolume: 01",
                            "GrowVolume: check existing of columns", "GrowVolume: 03", "GrowVolume: check free spaces",
                            "DiskRid = ", "GetLdmFreeSpaces() ok", "GetTotalFreeSpace() ok", "GrowVolume: 04",
                            "GrowVolume: free space check ok", "GrowVolume: Create partitions",
                            "Disk Rid for Stripe Column 0 = "};
    size_t at = 0;
    for (const char* pass : passes) {
        while (at < log.lines.size() && log.lines[at].find(pass) == std::string::npos) ++at;
        EXPECT_LT(at, log.lines.size()) << pass;
    }
}

}  // namespace

namespace {

// Automatic allocation over four disks (group order: the newest first, so
// Disk4, Disk3, Disk2, Disk1) with the free space of each given per case.
// Fields: the case, type, size, mirrors, unit, strategy, free sectors of
// Disk1 to Disk4 (0: no space; a negative count marks a missing disk),
// the entries (disk 1 to 4, sectors, plex, column) or none for 0x109017.
TEST_F(LdmCreateTest, AutoAllocationByTypeAndStrategy) {
    AddDisk();
    struct Entry {
        int disk;
        uint64_t count;
        uint32_t plex, column;
        bool operator==(const Entry& o) const {
            return disk == o.disk && count == o.count && plex == o.plex && column == o.column;
        }
    };
    struct Case {
        const char* what;
        uint32_t type;
        uint64_t size;
        uint32_t mirrors;
        uint64_t unit;
        uint32_t strategy;
        std::vector<int64_t> free;
        std::vector<Entry> entries;
    } cases[] = {
        {"simple: the first disk that holds it", kLdmVolSimple, 1500, 1, 128, 4, {5000, 1600, 3000, 0}, {{3, 1500, 0, 0}}},
        {"simple, best fit: the least that holds it", kLdmVolSimple, 1500, 1, 128, 5, {5000, 1600, 3000, 0},
         {{2, 1500, 0, 0}}},
        {"simple in one region", 1, 1500, 1, 128, 4, {5000, 1000, 0, 0}, {{1, 1500, 0, 0}}},
        {"spanned that fits on one disk takes two", kLdmVolSpanned, 1000, 1, 128, 4, {1600, 3000, 5000, 0},
         {{3, 1000, 0, 0}, {2, 0, 0, 0}}},
        {"spanned spread smallest first", kLdmVolSpanned, 10, 1, 128, 6, {100, 100, 2, 0},
         {{3, 2, 0, 0}, {2, 4, 0, 0}, {1, 4, 0, 0}}},
        {"striped on two disks", kLdmVolStriped, 1000, 1, 128, 4, {5000, 5000, 0, 0}, {{2, 512, 0, 0}, {1, 512, 0, 1}}},
        {"striped spread on three disks", kLdmVolStriped, 1000, 1, 128, 6, {5000, 5000, 5000, 0},
         {{3, 384, 0, 0}, {2, 384, 0, 1}, {1, 384, 0, 2}}},
        {"RAID-5 counts one column less", kLdmVolRaid5, 1000, 1, 128, 4, {5000, 5000, 5000, 0},
         {{3, 512, 0, 0}, {2, 512, 0, 1}, {1, 512, 0, 2}}},
        {"RAID 0+1: the first two disks form plex 0", kLdmVolRaid01, 1000, 1, 128, 4, {5000, 5000, 5000, 5000},
         {{4, 512, 0, 0}, {3, 512, 0, 1}, {2, 512, 1, 0}, {1, 512, 1, 1}}},
        {"mirror skips a missing disk", kLdmVolMirrored, 1000, 1, 128, 4, {5000, 5000, -5000, 0},
         {{2, 1000, 0, 0}, {1, 1000, 1, 0}}},
        {"no disk holds it", kLdmVolSimple, 6000, 1, 128, 4, {5000, 1600, 3000, 0}, {}},
        {"unknown type", 9, 100, 1, 128, 4, {5000, 5000, 5000, 5000}, {}},
        {"RAID 0+1 on three disks", kLdmVolRaid01, 1000, 1, 128, 4, {5000, 5000, 5000, 0}, {}},
        {"unit 0", kLdmVolStriped, 1000, 1, 0, 4, {5000, 5000, 5000, 5000}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (size_t i = 0; i < 4; ++i) {
            disks[i]->type = c.free[i] < 0 ? kLdmDiskMissing : kLdmDiskDynamic;
            const uint64_t n = uint64_t(c.free[i] < 0 ? -c.free[i] : c.free[i]);
            disks[i]->partitionalArea.clear();
            if (n) disks[i]->partitionalArea = {{63, n}};
        }
        LdmOpRequests out;
        const Common::Error e = group.AutoAllocate(c.type, c.size, c.mirrors, c.unit, c.strategy, out);
        if (c.entries.empty()) {
            EXPECT_EQ(e.GetCode(), uint32_t(kErrLdmAutoRequest));
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_TRUE(e.IsEmpty());
        std::vector<Entry> got;
        for (const LdmOpRequest& q : out) got.push_back({int(q.diskKey - 1027), q.count, q.plex, q.column});
        EXPECT_EQ(got, c.entries);
    }
    // The caller's own requests pass through when each names a disk.
    LdmOpRequests given(1), out;
    EXPECT_EQ(group.PrepareAllocation(kLdmVolSimple, 100, 1, 128, given, 4, out).GetCode(), uint32_t(kErrLdmAutoRequest));
    given.front().diskKey = 1028;
    ASSERT_TRUE(group.PrepareAllocation(kLdmVolSimple, 100, 1, 128, given, 4, out).IsEmpty());
    EXPECT_EQ(out.size(), 1u);
}

}  // namespace

namespace {

// The checks before the Windows way.  Fields: the case, root mark,
// platform flags, align, type, size in, mirrors, stripe, disks (Disk3 is a
// GPT disk), the code (0: accepted) and the size out.
TEST_F(LdmCreateTest, WindowsWayCreateCheck) {
    disks[2]->isGpt = true;
    struct Case {
        const char* what;
        bool root;
        uint32_t platform;
        bool align;
        uint32_t type;
        uint64_t size;
        uint32_t mirrors;
        uint64_t stripe;
        std::vector<int> disks;
        uint32_t code;
        uint64_t sizeOut;
    } cases[] = {
        {"aligned down to whole MiB", true, 0x20, true, kLdmVolSimple, 3000, 1, 128, {0}, 0, 2048},
        {"not aligned without align", true, 0x20, false, kLdmVolSimple, 3000, 1, 128, {0}, 0x1090B2, 3000},
        {"not the root group", false, 0x20, true, kLdmVolSimple, 3000, 1, 128, {0}, 0x109020, 3000},
        {"aligned to nothing", true, 0x20, true, kLdmVolSimple, 2000, 1, 128, {0}, 0x109021, 0},
        {"no disks", true, 4, true, kLdmVolSimple, 2048, 1, 128, {}, 0x109022, 2048},
        {"unknown platform", true, 0, true, kLdmVolSimple, 2048, 1, 128, {0}, 0x109024, 2048},
        {"a GPT disk", true, 4, true, kLdmVolSpanned, 2048, 1, 128, {0, 2}, 0x109025, 2048},
        {"a GPT disk allowed", true, 0xC, true, kLdmVolSpanned, 2048, 1, 128, {0, 2}, 0, 2048},
        {"striped rows", true, 4, true, kLdmVolStriped, 1000, 1, 128, {0, 1}, 0, 768},
        {"striped stripe 64", true, 4, true, kLdmVolStriped, 1000, 1, 64, {0, 1}, 0x109026, 1000},
        {"striped on one disk", true, 4, true, kLdmVolStriped, 1000, 1, 128, {0}, 0x109028, 896},
        {"mirror on three disks", true, 4, true, kLdmVolMirrored, 1000, 1, 128, {0, 1, 1}, 0x10902C, 1000},
        {"mirror count 3", true, 4, true, kLdmVolMirrored, 1000, 3, 128, {0, 1}, 0x10902B, 1000},
        {"mirror on a client without", true, 5, true, kLdmVolMirrored, 1000, 1, 128, {0, 1}, 0x109029, 1000},
        {"RAID-5 size not in rows", true, 4, true, kLdmVolRaid5, 1000, 1, 128, {0, 1, 1}, 0x109030, 1000},
        {"RAID-5 in rows", true, 4, true, kLdmVolRaid5, 1024, 1, 128, {0, 1, 1}, 0, 1024},
        {"RAID 0+1", true, 4, true, kLdmVolRaid01, 1024, 1, 128, {0, 1, 0, 1}, 0x109031, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        group.root = c.root;
        std::vector<LdmSpaceRequest> requests;
        for (int d : c.disks) requests.push_back(Request(d));
        uint64_t size = c.size;
        EXPECT_EQ(group.WinCheckCreateVolume(c.type, size, c.mirrors, c.stripe, requests, c.platform, c.align).GetCode(),
                  c.code);
        EXPECT_EQ(size, c.sizeOut);
    }
    // Growing: simple and spanned volumes on 1 to 32 disks.
    LdmRecord* v = nullptr;
    ASSERT_TRUE(group.CreateVolume(kLdmVolStriped, 1024, 1, 128, {Request(0), Request(1)}, 0, &v).IsEmpty());
    EXPECT_EQ(group.WinCheckGrowVolume(*v, 1).GetCode(), 0x10903Au);
    LdmRecord* s = nullptr;
    ASSERT_TRUE(group.CreateVolume(kLdmVolSimple, 1024, 1, 0, {Request(0)}, 0, &s).IsEmpty());
    EXPECT_TRUE(group.WinCheckGrowVolume(*s, 1).IsEmpty());
    EXPECT_EQ(group.WinCheckGrowVolume(*s, 0).GetCode(), 0x109038u);
    EXPECT_EQ(group.WinCheckGrowVolume(*s, 33).GetCode(), 0x109039u);
    const std::string hint = "K:";
    LdmDgAccess::SetDriveHint(*s, &hint);
    EXPECT_EQ(s->volume.ntMountName, "K:");
    LdmDgAccess::SetDriveHint(*s, nullptr);
    EXPECT_EQ(s->volume.ntMountName, " ");
}

}  // namespace
