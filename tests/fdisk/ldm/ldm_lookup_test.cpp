// The group's lookups where nothing matches or a record is half linked,
// and a disk's state read on first asking.  (What they find on groups made
// by Windows and by conversion is judged against ldmtool in the script
// test ldm_lookup.sh.)
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "fdisk/ldm/ldm_group.h"
#include "fdisk/ldm/ldm_group_fixture.h"
#include "fdisk/simple_disk.h"
#include "support/engine_disk.h"

using namespace Fdisk;

namespace {

class LdmLookupTest : public Testing::LdmGroupFixture {};

TEST_F(LdmLookupTest, FindsGiveNothingForWhatTheGroupLacks) {
    LdmRecord* mirror = nullptr;
    LdmRecord* stripe = nullptr;
    ASSERT_TRUE(group.CreateVolume(kLdmVolMirrored, 1000, 1, 0, {Request(0), Request(1)}, 0, &mirror).IsEmpty());
    ASSERT_TRUE(group.CreateVolume(kLdmVolStriped, 2048, 1, 64, {Request(1), Request(2)}, 0, &stripe).IsEmpty());
    EXPECT_EQ(group.FindVolumeByObjectId(mirror->objectId), mirror);
    EXPECT_EQ(group.FindVolumeByObjectId(stripe->children.front()->objectId), nullptr);   // a plex's id
    EXPECT_EQ(group.FindVolumeByGuid(group.GetVolumeGuid(*stripe)), stripe);
    std::array<uint8_t, 16> unknown = group.GetVolumeGuid(*stripe);
    unknown[15] ^= 0xFF;
    EXPECT_EQ(group.FindVolumeByGuid(unknown), nullptr);
    EXPECT_EQ(group.FindLdmVolumeByRid(mirror->rid), nullptr);   // no computer: no volume objects
    EXPECT_TRUE(group.IsRedundantVolume(*mirror));
    EXPECT_FALSE(group.IsRedundantVolume(*stripe));
    EXPECT_EQ(group.FirstPlexStripeSize(*stripe), 64u);
    EXPECT_EQ(group.FirstPlexStripeSize(*mirror), 0u);
    LdmRecord* sd = stripe->children.front()->children.front();
    EXPECT_EQ(group.VolumeOfSubDisk(*sd), stripe);
    // A sub-disk whose plex lost its volume, and one without a plex.
    LdmRecord* plex = sd->parent;
    plex->parent = nullptr;
    EXPECT_EQ(group.VolumeOfSubDisk(*sd), nullptr);
    sd->parent = nullptr;
    EXPECT_EQ(group.VolumeOfSubDisk(*sd), nullptr);
    LdmRecord bare;
    bare.kind = kLdmRecordVolume;
    EXPECT_EQ(group.FirstPlexStripeSize(bare), 0u);
}

TEST_F(LdmLookupTest, GroupIdentityAndTheNextDiskRecordName) {
    const struct {
        const char* guidText;
        bool read;
    } cases[] = {
        {"03c0c4fc-8b6f-402b-9431-4be2e5823b1c", true},
        {"not a guid", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.guidText);
        group.groupGuid = c.guidText;
        Common::Guid guid{};
        guid.data1 = 7;
        EXPECT_EQ(group.GetGroupGuid(guid), c.read);
        EXPECT_EQ(Common::GuidToString(guid),
                  c.read ? "03C0C4FC-8B6F-402B-9431-4BE2E5823B1C" : "00000000-0000-0000-0000-000000000000");
    }
    group.groupName = "Group-Dg0";
    std::string name;
    group.GetName(name);
    EXPECT_EQ(name, "Group-Dg0");
    // Disk1 to Disk3 are taken; a gap is filled first.
    LdmRecord next;
    group.NameDiskRecord(next);
    EXPECT_EQ(next.name, "Disk4");
    group.FindRecordByName("Disk2")->name = "Elsewhere";
    group.NameDiskRecord(next);
    EXPECT_EQ(next.name, "Disk2");
}

// A disk not classified yet is read when its state is asked for; a state
// already known is answered as it is.
TEST(LdmDiskStateTest, AnUnclassifiedDiskIsReadFirst) {
    const struct {
        const char* what;
        bool signature;
        uint8_t partitionType;
        uint32_t preset;
        uint32_t want;
    } cases[] = {
        {"blank", false, 0, kLdmDiskUndetermined, kLdmDiskUninitialized},
        {"MBR with an NTFS partition", true, 0x07, kLdmDiskUndetermined, kLdmDiskBasic},
        {"known as stalled", false, 0, kLdmDiskStalled, kLdmDiskStalled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryDisk io(4096);
        uint8_t* mbr = io.Bytes().data();
        if (c.signature) {
            mbr[510] = 0x55;
            mbr[511] = 0xAA;
        }
        if (c.partitionType) {
            mbr[446 + 4] = c.partitionType;
            mbr[446 + 8] = 63;     // start
            mbr[446 + 12] = 100;   // sectors
        }
        Testing::EngineDisk engineDisk(1, &io);
        LdmComputer computer;
        LdmDisk disk(&engineDisk, &computer);
        disk.type = c.preset;
        EXPECT_EQ(disk.GetState(), c.want);
        EXPECT_EQ(disk.type, c.want);
    }
}

}  // namespace
