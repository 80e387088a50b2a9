// The machine's disk groups: which are its own, the lookups over them and
// the platform flags that steer both.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "common/guid.h"
#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_driver.h"
#include "fdisk/ldm/ldm_group.h"

using namespace Fdisk;

namespace {

// One row serves both tables. The 64-bit function takes no service pack, so that column is passed
// on only by the 32-bit test. The system text is just the label printed when a row fails.
struct PlatformX86Case {
    const char* system;
    uint32_t versionKind, productKind, servicePack, flags;
};

TEST(LdmPlatformFlagsTest, ThirtyTwoBitSystems) {
    // The service pack matters in one pair of rows: version 6 with product kind 2 gives 0x36, and
    // 0x100 adds bit 0x08 to make 0x3E. Versions outside the known range give 0 instead of falling
    // back to the nearest known one.
    const PlatformX86Case cases[] = {
        {"Win32s", 1, 3, 0, 0},
        {"Windows 98", 2, 3, 0, 0},
        {"NT 4 workstation", 3, 1, 0, 0},
        {"2000 Professional", 4, 3, 0, 0x15},
        {"2000 workstation kind 1", 4, 1, 0, 0x15},
        {"2000 Server", 4, 2, 0, 0x16},
        {"2000 personal", 4, 4, 0, 0},
        {"XP Professional", 5, 3, 0, 0x15},
        {"XP Home", 5, 4, 0, 0},
        {"XP Media Center", 5, 5, 0, 0},
        {"Server 2003", 6, 2, 0, 0x36},
        {"Server 2003 SP1", 6, 2, 0x100, 0x3E},
        {"Vista server kind", 7, 2, 0, 0x3EE},
        {"Vista Business", 7, 3, 0, 0xED},
        {"Vista Home", 7, 4, 0, 0xEC},
        {"7 Professional", 8, 3, 0, 0xED},
        {"7 Home", 8, 4, 0, 0xEC},
        {"unknown version", 9, 3, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LdmPlatformX86Flags(c.versionKind, c.productKind, c.servicePack), c.flags) << c.system;
}

TEST(LdmPlatformFlagsTest, SixtyFourBitSystems) {
    // These numbers do not mean what they mean in the 32-bit table, so rows cannot be moved
    // between the two. Version 3 is Vista here but NT 4 there, and the Server 2003 server row has
    // product kind 1 here but 2 there.
    const PlatformX86Case cases[] = {
        {"XP x64", 1, 2, 0, 0x2D},
        {"Server 2003 x64 workstation kind", 2, 2, 0, 0x2D},
        {"Server 2003 x64 personal", 2, 3, 0, 0x2D},
        {"Server 2003 x64", 2, 1, 0, 0x2E},
        {"Server 2003 x64 other", 2, 0, 0, 0x2E},
        {"Vista x64 kind 1", 3, 1, 0, 0x3EE},
        {"Vista x64 Business", 3, 2, 0, 0xED},
        {"Server 2008 x64", 3, 0, 0, 0xEC},
        {"7 x64 Professional", 4, 2, 0, 0xED},
        {"7 x64 Home", 4, 3, 0, 0xEC},
        {"unknown version", 5, 1, 0, 0},
        {"version 0", 0, 1, 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(LdmPlatformAmd64Flags(c.versionKind, c.productKind), c.flags) << c.system;
}

// A machine with three groups, newest first: "Other", "Home" (twice, with two
// hosts) as the registry would name them.
class LdmRootGroupTest : public ::testing::Test {
protected:
    static constexpr const char* kHomeGuid = "0f0e0d0c-0b0a-0908-0706-050403020100";
    static constexpr const char* kOtherGuid = "11111111-2222-3333-4444-555555555555";

    // The platform flags and the reader live outside the fixture, so they are set before each
    // test. With flags 0, marking depends on the registry values alone, which start out matching
    // "HomeDg0" and its GUID.
    void SetUp() override {
        SetLdmPlatformFlags(0);
        registryName = "HomeDg0";
        registryId = kHomeGuid;
        registryPresent = true;
        SetLdmPrimaryGroupReader(&Reader);
        // The order of these three calls matters. Later groups come first in the computer's list,
        // so it reads other, home, foreign, and the first-match tests rely on home standing before
        // foreign, which has the same GUID and name.
        foreign = MakeGroup("host-b", kHomeGuid, "HomeDg0");
        home = MakeGroup("host-a", kHomeGuid, "HomeDg0");
        other = MakeGroup("host-a", kOtherGuid, "OtherDg0");
    }
    // Without this reset, later tests in the same process would still read the fake registry
    // values or run with the flags a test had set.
    void TearDown() override {
        SetLdmPrimaryGroupReader(nullptr);
        SetLdmPlatformFlags(0);
    }

    // The computer takes ownership of the group. The pointer returned is kept by the fixture only
    // for comparing and for setting fields.
    LdmDgAccess* MakeGroup(const char* host, const char* guid, const char* name) {
        auto g = std::make_unique<LdmDgAccess>(&computer);
        g->hostGuid = host;
        g->groupGuid = guid;
        g->groupName = name;
        return computer.AddGroup(std::move(g));
    }

    // Stands in for the registry. It is installed as a plain function pointer, so it has to be
    // static and can reach only the static values below. On failure it leaves both strings
    // untouched.
    static bool Reader(std::string& name, std::string& id) {
        if (!registryPresent) return false;
        name = registryName;
        id = registryId;
        return true;
    }

    // Shared by all tests of this fixture because the static reader has no object to ask. SetUp
    // refills them, so a change made in one test does not reach the next.
    static std::string registryName, registryId;
    static bool registryPresent;
    LdmComputer computer;
    LdmDgAccess* foreign = nullptr;
    LdmDgAccess* home = nullptr;
    LdmDgAccess* other = nullptr;
};

std::string LdmRootGroupTest::registryName;
std::string LdmRootGroupTest::registryId;
bool LdmRootGroupTest::registryPresent = false;

TEST_F(LdmRootGroupTest, RegistryNamesTheRootGroupsByNameAndId) {
    computer.MarkRootGroups();
    EXPECT_TRUE(home->root);
    EXPECT_TRUE(foreign->root);   // the host is not compared, only name and id
    EXPECT_FALSE(other->root);
    // The newest group, other, is passed over because it is not marked. Home and foreign both are,
    // and home stands earlier in the list.
    EXPECT_EQ(computer.FindFirstRootGroup(), home);   // newest first
}

TEST_F(LdmRootGroupTest, NameOrIdDifferingMarksNothing) {
    // Each row changes one thing: the last digit of the name, the last digit of the id, or the
    // case of the name. Both values must therefore match, and the name is compared with regard to
    // case.
    const std::pair<const char*, const char*> cases[] = {
        {"HomeDg1", kHomeGuid},
        {"HomeDg0", "0f0e0d0c-0b0a-0908-0706-050403020101"},
        {"homedg0", kHomeGuid},
    };
    // The same group objects serve all rows, so a mark wrongly set by one row could also show up
    // in the rows after it.
    for (const auto& c : cases) {
        registryName = c.first;
        registryId = c.second;
        computer.MarkRootGroups();
        EXPECT_EQ(computer.FindFirstRootGroup(), nullptr) << c.first << " " << c.second;
    }
}

TEST_F(LdmRootGroupTest, MissingRegistryValuesMarkNothingAndKeepEarlierFlags) {
    registryPresent = false;
    // Set by hand before marking, to show that a failed registry read leaves existing flags alone
    // instead of clearing them.
    other->root = true;
    computer.MarkRootGroups();
    EXPECT_FALSE(home->root);
    EXPECT_FALSE(foreign->root);
    EXPECT_EQ(computer.FindFirstRootGroup(), other);
}

TEST_F(LdmRootGroupTest, AllGroupsAreRootWhenThePlatformSaysSo) {
    registryPresent = false;
    // Version 8 with product kind 3 gives 0xED, as in the 32-bit table. The registry read is made
    // to fail first, so the marks can come only from the flags, and even other, whose name and id
    // never matched, becomes a root group.
    SetLdmPlatformFlags(LdmPlatformX86Flags(8, 3, 0));
    computer.MarkRootGroups();
    EXPECT_TRUE(home->root);
    EXPECT_TRUE(foreign->root);
    EXPECT_TRUE(other->root);
    EXPECT_EQ(computer.FindFirstRootGroup(), other);
}

TEST_F(LdmRootGroupTest, NativeDefaultHasNoPrimaryGroup) {
    // A null reader brings back the built-in one. On Windows its answer depends on the machine, so
    // there the test only makes sure that the calls run; the results are checked on other systems.
    SetLdmPrimaryGroupReader(nullptr);
    // Filled beforehand so that the checks below prove the failing read empties both strings.
    // Strings that started empty would pass either way.
    std::string name = "x", id = "y";
#ifndef _WIN32
    EXPECT_FALSE(computer.ReadPrimaryDiskGroup(name, id));
    EXPECT_TRUE(name.empty());
    EXPECT_TRUE(id.empty());
#endif
    computer.MarkRootGroups();
#ifndef _WIN32
    EXPECT_EQ(computer.FindFirstRootGroup(), nullptr);
#endif
}

TEST_F(LdmRootGroupTest, LookupsTakeTheFirstMatchInListOrder) {
    // The disk takes its host and group from home. Other has the same host and stands first in the
    // list, yet it is not the answer, so the host alone does not decide. Changing only the host to
    // "host-b" leads to foreign.
    LdmDisk disk(home, "aaaaaaaa-0000-0000-0000-000000000001", 7);
    EXPECT_EQ(computer.FindGroupForDisk(disk), home);
    disk.hostGuid = "host-b";
    EXPECT_EQ(computer.FindGroupForDisk(disk), foreign);
    disk.hostGuid = "host-c";
    EXPECT_EQ(computer.FindGroupForDisk(disk), nullptr);

    Common::Guid guid{};
    ASSERT_TRUE(Common::ParseGuid(guid, kHomeGuid));
    // This lookup goes by GUID without a host. Home and foreign both match, and home wins by its
    // place in the list.
    EXPECT_EQ(computer.FindGroupByGuid(guid), home);
    ASSERT_TRUE(Common::ParseGuid(guid, "99999999-2222-3333-4444-555555555555"));
    EXPECT_EQ(computer.FindGroupByGuid(guid), nullptr);

    LdmDisk* a = computer.AddDisk(std::make_unique<LdmDisk>(home, "disk-a", 1));
    LdmDisk* b = computer.AddDisk(std::make_unique<LdmDisk>(home, "disk-b", 2));
    EXPECT_EQ(computer.FindDiskByEngineId(a->GetDiskId()), a);
    EXPECT_EQ(computer.FindDiskByEngineId(b->GetDiskId()), b);
    EXPECT_EQ(computer.FindDiskByEngineId(0), nullptr);
    EXPECT_FALSE(computer.IsGroupListEmpty());
    computer.Clear();
    EXPECT_TRUE(computer.IsGroupListEmpty());
}

// A computer with two groups: "A" (two disks, one volume of one plex over
// one sub-disk on each disk) and "B" (one disk, no volume).
class LdmComputerCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        a = Group("host", "aaaaaaaa-0000-0000-0000-000000000001", "ADg0", 1);
        b = Group("host", "bbbbbbbb-0000-0000-0000-000000000002", "BDg0", 2);
        disk1 = computer.AddDisk(std::make_unique<LdmDisk>(a, "d1", 0x11));
        disk2 = computer.AddDisk(std::make_unique<LdmDisk>(a, "d2", 0x12));
        diskB = computer.AddDisk(std::make_unique<LdmDisk>(b, "d3", 0x21));
        a->AddDisk(disk1);
        a->AddDisk(disk2);
        b->AddDisk(diskB);
        // Each primary is a pointer to a disk object, so a copy has to translate it to its own
        // disk instead of taking the address over. The copy tests check this through the GUID "d2"
        // and the disk's group.
        a->primary = disk2;
        b->primary = diskB;
        LdmRecord* volume = Record(a, kLdmRecordVolume, 0x30, "Volume1");
        volume->volume.volSize = 2048;
        LdmRecord* plex = Record(a, kLdmRecordPlex, 0x31, "Volume1-01");
        // Sub-disk i gets RID 0x40 + i and hangs below both the plex and disk record 0x11 + i, the
        // RID its disk object was made with. Every link is set in both directions, because the
        // copy tests follow parent and child pointers alike.
        for (uint64_t i = 0; i < 2; ++i) {
            LdmRecord* diskRecord = Record(a, kLdmRecordDisk, 0x11 + i, i ? "Disk2" : "Disk1");
            LdmRecord* sub = Record(a, kLdmRecordSubdisk, 0x40 + i, i ? "Disk2-01" : "Disk1-01");
            sub->parent = plex;
            sub->diskParent = diskRecord;
            plex->children.push_back(sub);
            diskRecord->diskChildren.push_back(sub);
        }
        plex->parent = volume;
        volume->children.push_back(plex);
        vol = computer.AddVolume(std::make_unique<LdmVolume>(volume, a));
        a->volumes.push_back(vol);
        // A second object over the same record and group, so that a lookup has two equal
        // candidates and list order must decide. Unlike the first, it is not entered in the
        // group's own volume list.
        vol2 = computer.AddVolume(std::make_unique<LdmVolume>(volume, a));
        computer.hostGuid = "host";
        // Set so that the copy's cleared flag means something; with false here the check could not
        // tell a copied flag from a fresh one.
        a->root = true;
    }

    // The plain fields are derived from the ordinal so that the two groups differ in each of them.
    // Ordinal 2 gives next RID 0x200, dirty region mark 14 and a first vmdb byte of 2, so swapped
    // or uncopied values stand out.
    LdmDgAccess* Group(const char* host, const char* guid, const char* name, uint32_t ordinal) {
        auto g = std::make_unique<LdmDgAccess>(&computer);
        g->hostGuid = host;
        g->groupGuid = guid;
        g->groupName = name;
        g->ordinal = ordinal;
        g->nextRid = 0x100 * ordinal;
        g->dirtyRegionMark = 7 * ordinal;
        g->vmdb[0] = uint8_t(ordinal);
        return computer.AddGroup(std::move(g));
    }

    // Byte 0x20 of the block gets the low byte of the RID as a marker, which later shows whether
    // two records share one image. The raw pointer is taken before the move because the unique_ptr
    // is empty afterwards.
    static LdmRecord* Record(LdmDgAccess* g, uint8_t kind, uint64_t rid, const char* name) {
        auto r = std::make_unique<LdmRecord>(1u);
        r->kind = kind;
        r->rid = rid;
        r->name = name;
        r->Blocks()[0x20] = uint8_t(rid);
        LdmRecord* raw = r.get();
        g->AddRecord(std::move(r));
        return raw;
    }

    // Turns a list into its names in list order, so that lists of different objects can be
    // compared by content.
    template <class T>
    static std::vector<std::string> Names(const std::vector<T*>& list) {
        std::vector<std::string> out;
        for (const T* item : list) out.push_back(item->name);
        return out;
    }

    LdmComputer computer;
    LdmDgAccess *a = nullptr, *b = nullptr;
    LdmDisk *disk1 = nullptr, *disk2 = nullptr, *diskB = nullptr;
    LdmVolume *vol = nullptr, *vol2 = nullptr;
};

TEST_F(LdmComputerCopyTest, CopyListsEverythingInTheOppositeOrder) {
    std::unique_ptr<LdmComputer> copy = computer.Copy();
    // The sizes are fatal checks because the lines below index the lists with fixed positions.
    ASSERT_EQ(copy->disks.size(), 3u);
    ASSERT_EQ(copy->groups.size(), 2u);
    ASSERT_EQ(copy->volumes.size(), 2u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(copy->disks[i]->diskGuid, computer.disks[2 - i]->diskGuid);
        // The engine's disk ids are carried over, not given out anew, so an id taken from the
        // source still names the same disk in the copy.
        EXPECT_EQ(copy->disks[i]->GetDiskId(), computer.disks[2 - i]->GetDiskId());
        EXPECT_EQ(copy->disks[i]->computer, copy.get());
    }
    EXPECT_EQ(copy->groups[0]->groupName, "ADg0");
    EXPECT_EQ(copy->groups[1]->groupName, "BDg0");
    EXPECT_EQ(copy->volumes[0]->number, vol->number);
    EXPECT_EQ(copy->volumes[1]->number, vol2->number);
    EXPECT_EQ(copy->volumeCounter, 2u);
    EXPECT_EQ(copy->hostGuid, "host");

    const LdmDgAccess& ca = *copy->groups[0];
    EXPECT_EQ(ca.computer, copy.get());
    EXPECT_EQ(ca.ordinal, 1u);
    EXPECT_EQ(ca.nextRid, 0x100u);
    EXPECT_EQ(ca.dirtyRegionMark, 7u);
    EXPECT_EQ(ca.vmdb[0], 1);
    EXPECT_FALSE(ca.root);   // a group made anew, marked again by its user
    // Records of the two groups are different objects, so their names are compared, with the
    // source walked backwards to match the reversed order.
    std::vector<std::string> records, sourceRecords;
    for (const auto& r : ca.records) records.push_back(r->name);
    for (auto r = a->records.rbegin(); r != a->records.rend(); ++r) sourceRecords.push_back((*r)->name);
    EXPECT_EQ(records, sourceRecords);
    EXPECT_EQ(Names(ca.disks), Names(std::vector<LdmDisk*>(a->disks.rbegin(), a->disks.rend())));
    ASSERT_NE(ca.primary, nullptr);
    EXPECT_EQ(ca.primary->diskGuid, "d2");
    EXPECT_EQ(ca.primary->group, &ca);
    EXPECT_EQ(copy->groups[1]->disks.size(), 1u);
    // Copying must leave this pointer null in the source groups. The copy dies at the end of the
    // test, and a pointer left behind would outlive its target.
    for (const LdmDgAccess* g : computer.groups) EXPECT_EQ(g->copy, nullptr);
}

TEST_F(LdmComputerCopyTest, CopyLinksOnlyToItsOwnObjects) {
    std::unique_ptr<LdmComputer> copy = computer.Copy();
    LdmDgAccess& ca = *copy->groups[0];
    // Compares addresses, not contents. A link still pointing into the source would lead to a
    // record with the same RID and name, so only its address gives it away.
    auto owned = [&ca](const LdmRecord* r) {
        for (const auto& o : ca.records)
            if (o.get() == r) return true;
        return false;
    };
    for (const LdmVolume* v : copy->volumes) {
        EXPECT_EQ(v->group, &ca);
        EXPECT_TRUE(owned(v->record));
        EXPECT_EQ(v->record->rid, 0x30u);
    }
    LdmRecord* volume = ca.FindRecordByRid(0x30);
    ASSERT_EQ(volume->children.size(), 1u);
    LdmRecord* plex = volume->children[0];
    EXPECT_TRUE(owned(plex));
    EXPECT_EQ(plex->parent, volume);
    ASSERT_EQ(plex->children.size(), 2u);
    // Only the lists of the computer and of the group turn round. The order of sub-disks within a
    // plex is part of the volume's layout and has to survive.
    EXPECT_EQ(plex->children[0]->name, "Disk1-01");   // child order kept
    for (const LdmRecord* sub : plex->children) {
        EXPECT_TRUE(owned(sub));
        EXPECT_EQ(sub->parent, plex);
        ASSERT_TRUE(owned(sub->diskParent));
        ASSERT_EQ(sub->diskParent->diskChildren.size(), 1u);
        EXPECT_EQ(sub->diskParent->diskChildren[0], sub);
    }
    // The copy's record images are its own, and outlive the source.
    volume->Blocks()[0x20] = 0xEE;
    // 0x30 is the marker Record() wrote from the RID. Had the copy shared its image with the
    // source, the 0xEE just written would show here.
    EXPECT_EQ(a->FindRecordByRid(0x30)->Blocks()[0x20], 0x30);
    // Nothing of the source may be used from here on. The next line climbs from sub-disk 0x40 over
    // its plex to the volume, which works only if both parent links stay within the copy.
    computer.Clear();
    EXPECT_EQ(ca.FindRecordByRid(0x40)->parent->parent->name, "Volume1");
    EXPECT_EQ(ca.primary->diskGuid, "d2");
}

TEST_F(LdmComputerCopyTest, VolumeObjectsAreFoundAndRemovedByGroupAndRecord) {
    LdmRecord* record = a->FindRecordByRid(0x30);
    EXPECT_EQ(computer.FindLdmVolume(record, a), vol2);   // newest first
    EXPECT_EQ(computer.FindLdmVolume(record, b), nullptr);
    // One call takes out one object, not every match. The first removes vol2 and the second vol;
    // the third finds nothing and must leave the empty list as it is.
    computer.RemoveLdmVolume(record, a);
    EXPECT_EQ(computer.FindLdmVolume(record, a), vol);
    EXPECT_EQ(vol2->rid, 0x30u);   // taken out, not freed
    computer.RemoveLdmVolume(record, a);
    computer.RemoveLdmVolume(record, a);
    EXPECT_TRUE(computer.volumes.empty());
}

// A group of three disks (disk records 0x11 to 0x13) and one volume over
// them; each disk's type is given per case.
class LdmGroupQueryTest : public ::testing::Test {
protected:
    // Each disk is tied to its record twice, by RID and by GUID text: disk 2 has RID 0x12 and
    // "guid1". Volume states are looked up through the RID, while the disk-record lookup depends
    // on the text.
    void SetUp() override {
        for (uint64_t i = 0; i < 3; ++i) {
            Record(kLdmRecordDisk, 0x11 + i, "Disk" + std::to_string(i + 1)).disk.diskGuid = "guid" + std::to_string(i);
            disks.push_back(std::make_unique<LdmDisk>(&group, "guid" + std::to_string(i), 0x11 + i));
            group.AddDisk(disks.back().get());
        }
    }
    // The reference stays good while more records are added, because the group holds them by
    // pointer. Version 3 is needed for the lookup of a disk by its record.
    LdmRecord& Record(uint8_t kind, uint64_t rid, const std::string& name) {
        auto r = std::make_unique<LdmRecord>(1u);
        r->kind = kind;
        r->version = 3;
        r->rid = rid;
        r->name = name;
        LdmRecord& raw = *r;
        group.AddRecord(std::move(r));
        return raw;
    }
    // A volume of the given plexes (plex layout, disk numbers 1 to 3 of its
    // sub-disks), linked the way the scan links them.
    LdmRecord& Volume(const std::vector<std::pair<uint8_t, std::vector<int>>>& plexes) {
        // RIDs run on through plexes and sub-disks: a mirror gets plex 0x40, sub-disk 0x41, plex
        // 0x42, sub-disk 0x43. Disk number 1 becomes disk RID 0x11, and that RID is the sub-disk's
        // only tie to its disk, since diskParent is left unset.
        LdmRecord& volume = Record(kLdmRecordVolume, 0x30, "Volume1");
        uint64_t rid = 0x40;
        for (const auto& p : plexes) {
            LdmRecord& plex = Record(kLdmRecordPlex, rid++, "Volume1-01");
            plex.plex.layout = p.first;
            plex.parent = &volume;
            volume.children.push_back(&plex);
            for (int disk : p.second) {
                LdmRecord& sub = Record(kLdmRecordSubdisk, rid++, "sub");
                sub.subdisk.diskRid = 0x10 + uint64_t(disk);
                sub.parent = &plex;
                plex.children.push_back(&sub);
            }
        }
        return volume;
    }

    LdmDgAccess group{nullptr};
    // The fixture owns the disks; the group is given only raw pointers to them.
    std::vector<std::unique_ptr<LdmDisk>> disks;
};

// Fields: the volume, the types of disks 1 to 3 (D Dynamic, M Dynamic
// Missing, S Dynamic Stalled, F Dynamic Foreign), its layout and state.
TEST_F(LdmGroupQueryTest, VolumeStatesFollowTheirDisks) {
    using Plexes = std::vector<std::pair<uint8_t, std::vector<int>>>;
    // Layout 2 alone does not settle the volume's kind. One plex with one sub-disk is simple, one
    // plex with two is spanned, and two plexes make a mirror. Layout 1 is striped and 3 is RAID-5.
    const Plexes mirror = {{2, {1}}, {2, {2}}}, striped = {{1, {1, 2}}}, raid5 = {{3, {1, 2, 3}}},
                 spanned = {{2, {1, 2}}}, simple = {{2, {3}}};
    // Letter i of the types belongs to disk i + 1. A stalled disk counts differently by layout: a
    // striped volume on it stays healthy, but a RAID-5 column or a mirror plex on it counts as
    // lost. In the simple case the volume lies on disk 3, so the missing disks 1 and 2 do not
    // matter.
    struct Case {
        const char* what;
        Plexes plexes;
        const char* types;
        uint32_t layout, state;
    } cases[] = {
        {"mirror, both plexes whole", mirror, "DDD", kLdmVolMirrored, kLdmHealthHealthy},
        {"mirror, one plex on a missing disk", mirror, "MDD", kLdmVolMirrored, kLdmHealthFailedRedundancy},
        {"mirror, both plexes on stalled disks", mirror, "SSD", kLdmVolMirrored, kLdmHealthFailed},
        {"striped on a stalled disk", striped, "SDD", kLdmVolStriped, kLdmHealthHealthy},
        {"striped on a missing disk", striped, "DMD", kLdmVolStriped, kLdmHealthFailed},
        {"spanned on a foreign disk", spanned, "DFD", kLdmVolSpanned, kLdmHealthFailed},
        {"simple, whole", simple, "MMD", kLdmVolSimple, kLdmHealthHealthy},
        {"RAID-5 with one stalled column", raid5, "DSD", kLdmVolRaid5, kLdmHealthFailedRedundancy},
        {"RAID-5 with two columns gone", raid5, "MDS", kLdmVolRaid5, kLdmHealthFailed},
        {"RAID-5 whole", raid5, "DDD", kLdmVolRaid5, kLdmHealthHealthy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (size_t i = 0; i < 3; ++i) {
            const char t = c.types[i];
            disks[i]->type = t == 'D'   ? kLdmDiskDynamic
                             : t == 'M' ? kLdmDiskMissing
                             : t == 'S' ? kLdmDiskStalled
                                        : kLdmDiskForeign;
        }
        const LdmRecord& volume = Volume(c.plexes);
        EXPECT_EQ(group.ClassifyVolume(volume), c.layout);
        EXPECT_EQ(group.GetVolumeState(volume), c.state);
        // The disk records stay for the next case.
        auto& records = group.records;
        // The next case builds its volume with the same RIDs from 0x30 up, so the old records must
        // go first. They link only to one another, so removing them together leaves no pointer
        // behind, but the volume reference above is dead after this.
        records.erase(std::remove_if(records.begin(), records.end(),
                                     [](const std::unique_ptr<LdmRecord>& r) { return r->kind != kLdmRecordDisk; }),
                      records.end());
    }
}

TEST_F(LdmGroupQueryTest, NumbersNamesAndDiskLookups) {
    // The lowest free volume number from 5.
    for (uint32_t n : {5u, 6u, 8u}) Record(kLdmRecordVolume, 0x50 + n, "v" + std::to_string(n)).volume.volNum = n;
    // 5, 6 and 8 are taken, so the gap at 7 is filled before 9 is considered.
    EXPECT_EQ(group.FreeVolumeNumber(), 7u);
    // Names: the first number the group does not use; kind 9 has none.
    Record(kLdmRecordVolume, 0x60, "Stripe1");
    // RAID 0+1 and striped volumes share the "Stripe" names, so "Stripe1" in the group pushes both
    // to 2. Both get the same answer because the record being named is never added to the group.
    const struct {
        uint32_t type;
        const char* name;
    } names[] = {{kLdmVolRaid01, "Stripe2"}, {kLdmVolStriped, "Stripe2"}, {kLdmVolRaid5, "Raid1"},
                 {kLdmVolSimple, "Volume1"}, {9, ""}};
    for (const auto& n : names) {
        LdmRecord volume;
        group.NameVolume(volume, n.type);
        EXPECT_EQ(volume.name, n.name) << n.type;
    }
    // Only a version-3 disk record names its disk by the PRIVHEAD's text.
    LdmRecord* disk2 = group.FindRecordByRid(0x12);
    EXPECT_EQ(group.FindDiskOfDiskRecord(*disk2), disks[1].get());
    // The GUID text still matches the disk; the version alone makes the lookup give nothing.
    disk2->version = 4;
    EXPECT_EQ(group.FindDiskOfDiskRecord(*disk2), nullptr);
}

// Fields: the type of the disk asked for, the code CheckAllocationDisks
// answers (0: passes).
TEST_F(LdmGroupQueryTest, AllocationTakesOnlyUsableDynamicDisks) {
    // Foreign and stalled disks pass this check, although a volume lying on a foreign disk counts
    // as failed in the state test above.
    const struct {
        uint32_t type, code;
    } cases[] = {
        {kLdmDiskBasic, kErrLdmDiskType},       {kLdmDiskDynamic, 0},
        {kLdmDiskForeign, 0},                   {kLdmDiskMissing, kErrLdmMissingDisk},
        {kLdmDiskStalled, 0},                   {kLdmDiskUnsupported, kErrLdmVersion},
        {kLdmDiskCorrupted, kErrLdmCorrupt},
    };
    LdmSpaceRequest q;
    q.diskRid = 0x12;
    for (const auto& c : cases) {
        disks[1]->type = c.type;
        EXPECT_EQ(group.CheckAllocationDisks({q}).GetCode(), c.code) << c.type;
    }
    // No disk has this RID, which is reported differently from an empty request list, where there
    // is nothing to look up at all.
    q.diskRid = 0x99;
    EXPECT_EQ(group.CheckAllocationDisks({q}).GetCode(), uint32_t(kErrLdmNoDisk));
    EXPECT_EQ(group.CheckAllocationDisks({}).GetCode(), uint32_t(kErrLdmParameter));
}

}  // namespace
