// A disk taken out of its group's volumes and records, a stalled disk taken
// back, and a volume's layout as its I/O sees it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/ldm/ldm_group_fixture.h"

using namespace Fdisk;

namespace {

class LdmRemovalTest : public Testing::LdmGroupFixture {
protected:
    // A fourth disk, then: a simple volume on disk 3, a spanned one on
    // disks 0 and 1, a RAID-5 volume over disks 0 to 2 and a mirror on
    // disks 0 and 1.
    void SetUp() override {
        LdmGroupFixture::SetUp();
        AddDisk();
        ASSERT_TRUE(group.CreateVolume(kLdmVolSimple, 1000, 1, 0, {Request(3)}, 0, &simple).IsEmpty());
        ASSERT_TRUE(group.CreateVolume(kLdmVolSpanned, 3000, 1, 0, {Request(0, 1000), Request(1, 2000)}, 0, &spanned).IsEmpty());
        ASSERT_TRUE(group.CreateVolume(kLdmVolRaid5, 2000, 1, 8, {Request(0), Request(1), Request(2)}, 0, &raid5).IsEmpty());
        ASSERT_TRUE(group.CreateVolume(kLdmVolMirrored, 500, 1, 0, {Request(0), Request(1)}, 0, &mirror).IsEmpty());
    }
    bool Exists(const LdmRecord* r) const {
        for (const auto& owned : group.records)
            if (owned.get() == r) return true;
        return false;
    }
    // The disk record RIDs of the sub-disks of `volume`, plex by plex.
    std::vector<uint64_t> DisksOf(const LdmRecord& volume) const {
        std::vector<uint64_t> rids;
        for (const LdmRecord* plex : volume.children)
            for (const LdmRecord* sd : plex->children) rids.push_back(sd->subdisk.diskRid);
        return rids;
    }

    LdmRecord *simple = nullptr, *spanned = nullptr, *raid5 = nullptr, *mirror = nullptr;
};

// Disk 0 leaves: the spanned volume goes, the RAID-5 volume keeps two of
// its three columns, the mirror its plex on disk 1, and disk 0's space is
// free again.  That plex had missed a write (it is marked): left alone it
// holds no current data, so the volume is failed and a reactivation, with
// no copy to bring it in line from, is refused.  Disk 1 leaves next: the
// RAID-5 volume, down to one column, and the mirror, without a plex, go;
// the simple volume stays throughout.
TEST_F(LdmRemovalTest, RemovingADiskTakesItOutOfEveryVolumeByLayout) {
    for (LdmRecord* plex : mirror->children)
        if (plex->children.front()->subdisk.diskRid == 1029) plex->plex.plexFlags |= kLdmPlexStale;
    group.RemoveDiskFromVolumes(1028);
    EXPECT_FALSE(Exists(spanned));
    ASSERT_TRUE(Exists(raid5));
    EXPECT_EQ(group.ClassifyVolume(*raid5), uint32_t(kLdmVolRaid5));
    EXPECT_EQ(DisksOf(*raid5), (std::vector<uint64_t>{1030, 1029}));
    // A column without a sub-disk is lost: the volume runs without redundancy.
    EXPECT_EQ(group.GetVolumeState(*raid5), uint32_t(kLdmHealthFailedRedundancy));
    ASSERT_TRUE(Exists(mirror));
    EXPECT_EQ(DisksOf(*mirror), std::vector<uint64_t>{1029});
    EXPECT_EQ(group.ClassifyVolume(*mirror), uint32_t(kLdmVolSimple));
    EXPECT_EQ(group.GetVolumeState(*mirror), uint32_t(kLdmHealthFailed));
    EXPECT_EQ(group.ReactivateVolume(*mirror, nullptr).GetCode(), uint32_t(kErrLdmUnhealthy));
    EXPECT_EQ(mirror->children.front()->plex.plexFlags, uint32_t(kLdmPlexStale));
    EXPECT_EQ(disks[0]->GetTotalFreeSpace(), 2000000u);
    for (const auto& r : group.records) {
        if ((r->kind & 0x0F) == kLdmRecordSubdisk) {
            EXPECT_NE(r->subdisk.diskRid, 1028u);
        }
    }

    group.RemoveDiskFromVolumes(1029);
    EXPECT_FALSE(Exists(raid5));
    EXPECT_FALSE(Exists(mirror));
    EXPECT_TRUE(Exists(simple));
    EXPECT_EQ(disks[1]->GetTotalFreeSpace(), 2000000u);
    EXPECT_EQ(disks[2]->GetTotalFreeSpace(), 2000000u);

    // The records go once; a second removal finds nothing.
    ASSERT_TRUE(group.RemoveDiskRecord(1028).IsEmpty());
    EXPECT_EQ(group.FindRecordByRid(1028), nullptr);
    EXPECT_EQ(group.RemoveDiskRecord(1028).GetCode(), uint32_t(kErrLdmNoDisk));
    EXPECT_EQ(group.RemoveDiskRecord(simple->rid).GetCode(), uint32_t(kErrLdmNoDisk));
}

// A leaving primary disk hands the role to the first other member that is
// dynamic (the list runs newest first); the last one leaves none.
TEST_F(LdmRemovalTest, DetachedDiskIsBasicAndHandsOverThePrimaryRole) {
    group.primary = disks[0].get();
    disks[3]->type = kLdmDiskStalled;
    group.DetachDisk(*disks[0]);
    EXPECT_EQ(group.primary, disks[2].get());
    EXPECT_EQ(disks[0]->group, nullptr);
    EXPECT_EQ(disks[0]->rid, 0u);
    EXPECT_EQ(disks[0]->type, uint32_t(kLdmDiskBasic));
    EXPECT_EQ(group.disks, (std::vector<LdmDisk*>{disks[3].get(), disks[2].get(), disks[1].get()}));
    group.DetachDisk(*disks[1]);
    EXPECT_EQ(group.primary, disks[2].get());
    group.DetachDisk(*disks[2]);
    EXPECT_EQ(group.primary, nullptr);   // only a stalled member is left
}

// The layout of the mirror with disk 0 stalled and disk 1 missing: one item
// per sub-disk, the stalled disk's start absolute and online, the missing
// one's relative with state 5.
TEST_F(LdmRemovalTest, VolumeLayoutCountsThenFillsOneItemPerSubDisk) {
    disks[0]->type = kLdmDiskStalled;
    disks[1]->type = kLdmDiskMissing;
    mirror->children.back()->plex.plexFlags = 0x2;   // the first plex, on disk 0
    uint32_t count = 0;
    ASSERT_TRUE(group.GetVolumeLayout(*mirror, nullptr, count).IsEmpty());
    EXPECT_EQ(count, 2u);
    std::vector<LdmLayoutItem> items(2);
    count = 1;
    EXPECT_EQ(group.GetVolumeLayout(*mirror, items.data(), count).GetCode(), uint32_t(kErrLdmNoSpace));
    EXPECT_EQ(count, 2u);
    ASSERT_TRUE(group.GetVolumeLayout(*mirror, items.data(), count).IsEmpty());
    const LdmRecord& second = *mirror->children.front()->children.front();
    LdmRecord& first = *mirror->children.back()->children.front();
    // The child list runs newest first: plex 2 (disk 1) comes first.
    EXPECT_EQ(items[0].disk, disks[1].get());
    EXPECT_EQ(items[0].plexIndex, 2u);
    EXPECT_EQ(items[0].start, second.subdisk.start);
    EXPECT_EQ(items[0].online, 0);
    EXPECT_EQ(items[0].diskState, uint32_t(kLdmDiskMissing));
    EXPECT_EQ(items[0].resync, 0u);
    EXPECT_EQ(items[1].disk, disks[0].get());
    EXPECT_EQ(items[1].plexIndex, 1u);
    EXPECT_EQ(items[1].start, 63 + first.subdisk.start);
    EXPECT_EQ(items[1].size, 500u);
    EXPECT_EQ(items[1].online, 1);
    EXPECT_EQ(items[1].diskState, uint32_t(kLdmDiskStalled));
    EXPECT_EQ(items[1].resync, 1u);
    // A sub-disk whose disk the group does not hold: the database is
    // corrupt, and the item is still filled, as on an absent disk, with the
    // items around it.
    group.disks.erase(group.disks.end() - 1);   // disk 0, the oldest
    first.subdisk.flags |= 0x8;
    items.assign(2, LdmLayoutItem());
    EXPECT_EQ(group.GetVolumeLayout(*mirror, items.data(), count).GetCode(), uint32_t(kErrLdmCorrupt));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(items[0].disk, disks[1].get());
    EXPECT_EQ(items[0].rebuild, 0);
    EXPECT_EQ(items[1].disk, nullptr);
    EXPECT_EQ(items[1].start, first.subdisk.start);
    EXPECT_EQ(items[1].size, 500u);
    EXPECT_EQ(items[1].online, 0);
    EXPECT_EQ(items[1].diskState, uint32_t(kLdmDiskMissing));
    EXPECT_EQ(items[1].rebuild, 1);
}

// Stalled disk 0 taken back: the mirror's plex on it is marked for
// resynchronisation, the RAID-5 column on it for its rebuild, the spanned
// volume is left alone; a reactivation of the volumes clears the marks.
TEST_F(LdmRemovalTest, StalledDiskTakenBackMarksItsRedundantParts) {
    EXPECT_EQ(group.ReactivateStalledDisks({}).GetCode(), uint32_t(kErrLdmParameter));
    LdmSpaceRequest unknown;
    unknown.diskRid = 4000;
    EXPECT_EQ(group.ReactivateStalledDisks({unknown}).GetCode(), uint32_t(kErrLdmNoDisk));
    disks[0]->type = kLdmDiskStalled;
    ASSERT_TRUE(group.ReactivateStalledDisks({Request(1), Request(0)}).IsEmpty());
    EXPECT_EQ(disks[0]->type, uint32_t(kLdmDiskDynamic));
    for (const LdmRecord* plex : mirror->children) {
        const bool onDisk0 = plex->children.front()->subdisk.diskRid == 1028;
        EXPECT_EQ(plex->plex.plexFlags, onDisk0 ? 0x2u : 0u);
    }
    for (const LdmRecord* sd : raid5->children.front()->children)
        EXPECT_EQ(sd->subdisk.flags, sd->subdisk.diskRid == 1028 ? 0x8u : 0u);
    for (const LdmRecord* sd : spanned->children.front()->children) EXPECT_EQ(sd->subdisk.flags, 0u);
    ASSERT_TRUE(group.ReactivateVolume(*mirror, nullptr).IsEmpty());
    ASSERT_TRUE(group.ReactivateVolume(*raid5, nullptr).IsEmpty());
    for (const LdmRecord* plex : mirror->children) EXPECT_EQ(plex->plex.plexFlags, 0u);
    for (const LdmRecord* sd : raid5->children.front()->children) EXPECT_EQ(sd->subdisk.flags, 0u);
}

// A reactivation brings a volume's stalled disks back: a RAID-5 volume with
// one column on a stalled disk is reactivated (the disk dynamic again, the
// column's mark set on the way and cleared), with two such columns it is
// refused and the disks stay stalled; a simple volume on a stalled disk is
// not taken for healthy either: its disk comes back.
TEST_F(LdmRemovalTest, ReactivationBringsTheVolumesStalledDisksBack) {
    disks[3]->type = kLdmDiskStalled;
    ASSERT_TRUE(group.ReactivateVolume(*simple, nullptr).IsEmpty());
    EXPECT_EQ(disks[3]->type, uint32_t(kLdmDiskDynamic));
    disks[1]->type = kLdmDiskStalled;
    disks[2]->type = kLdmDiskStalled;
    EXPECT_EQ(group.ReactivateVolume(*raid5, nullptr).GetCode(), uint32_t(kErrLdmUnhealthy));
    EXPECT_EQ(disks[1]->type, uint32_t(kLdmDiskStalled));
    EXPECT_EQ(disks[2]->type, uint32_t(kLdmDiskStalled));
    disks[1]->type = kLdmDiskDynamic;
    ASSERT_TRUE(group.ReactivateVolume(*raid5, nullptr).IsEmpty());
    EXPECT_EQ(disks[2]->type, uint32_t(kLdmDiskDynamic));
    for (const LdmRecord* sd : raid5->children.front()->children) EXPECT_EQ(sd->subdisk.flags, 0u);
    // The mirror lies on disks 0 and 1: disk 2 coming back leaves it alone.
    for (const LdmRecord* plex : mirror->children) EXPECT_EQ(plex->plex.plexFlags, 0u);
    EXPECT_EQ(group.GetVolumeState(*raid5), uint32_t(kLdmHealthHealthy));
}

// A deletion with option 0x04 first takes the volume's stalled disks back
// (marking what other volumes hold there); without it they stay stalled.
TEST_F(LdmRemovalTest, DeletionMayTakeTheVolumesStalledDisksBack) {
    disks[1]->type = kLdmDiskStalled;
    group.DeleteVolume(*spanned, 0);
    EXPECT_FALSE(Exists(spanned));
    EXPECT_EQ(disks[1]->type, uint32_t(kLdmDiskStalled));
    ASSERT_TRUE(group.CreateVolume(kLdmVolSpanned, 3000, 1, 0, {Request(0, 1000), Request(1, 2000)}, 0, &spanned).IsEmpty());
    group.DeleteVolume(*spanned, 0x04);
    EXPECT_FALSE(Exists(spanned));
    EXPECT_EQ(disks[1]->type, uint32_t(kLdmDiskDynamic));
    for (const LdmRecord* plex : mirror->children)
        EXPECT_EQ(plex->plex.plexFlags, plex->children.front()->subdisk.diskRid == 1029 ? 0x2u : 0u);
}

}  // namespace
