// The bridge between the engine core's dynamic volumes and the object
// model: the hooked volume handler, the flat description block of a
// dynamic volume and of a creation request, and the typed values of a
// volume request.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/bridge/hooked_handler.h"
#include "engine/bridge/ldm_holders.h"
#include "engine/bridge/var_container.h"
#include "engine/bridge/volume_block.h"
#include "engine/disk.h"
#include "engine/easy_vol.h"
#include "engine/volume_holders.h"
#include "engine/engine_state.h"
#include "fdisk/ldm/ldm_driver.h"
#include "fdisk/var_keys.h"
#include "support/catalog_fixture.h"

namespace {

using namespace Engine;
using Fdisk::Old::Block::Header;
using Fdisk::Old::Block::Member;

// A disk that records the transfers handed to it.
class RecordingDisk : public Disk {
public:
    RecordingDisk() : Disk(nullptr) {}
    // Reports success without touching the buffer, so the tests may hand in uninitialised memory
    // and can check only the operation, sector and count that arrive.
    Common::Error OpInt(uint32_t operation, uint64_t sector, void*, uint64_t count) override {
        calls.push_back({operation, sector, count});
        return Common::Error();
    }
    struct Call {
        uint32_t operation;
        uint64_t sector, count;
    };
    // In order of arrival: back() is the latest transfer, and the size tells whether a refused
    // transfer got through after all.
    std::vector<Call> calls;
};

class LdmBridgeTest : public ::testing::Test {
protected:
    // The engine state is reset both here and in TearDown, so a test neither inherits state from
    // an earlier one nor leaves its own behind.
    void SetUp() override {
        Testing::EnsureProductCatalog();
        ResetEngineState();
    }
    void TearDown() override { ResetEngineState(); }
};

// Handlers are let go through Release, not delete. The deleter takes the base type, so it serves
// both HandlerRef and the plain VolHandler further down.
struct Released {
    void operator()(VolHandler* h) const { h->Release(); }
};
using HandlerRef = std::unique_ptr<HookedVolHandler, Released>;

// The handler is hooked at base sector 2048 with 100 sectors. A transfer at its sector 5 must
// reach the disk at 2053, and one at its last sector, 99, at 2147, with operation and count
// unchanged.
TEST_F(LdmBridgeTest, HookedHandlerShiftsByItsBaseSectorAndCountsWrites) {
    RecordingDisk disk;
    HandlerRef handler(Fdisk::Old::CreateHookedVolHandler());
    ASSERT_TRUE(handler->VolCreate(&disk, 2048, 100, 0).IsEmpty());
    EXPECT_NE(handler->GetVolumeHandle(), 0u);
    uint8_t buffer[512 * 8];
    struct Case {
        uint32_t operation;
        uint64_t sector, count, counterAfter;
    };
    // The rows run in order on one handler and counterAfter is a running total, so moving or
    // adding a write changes the expected value of every later row.
    const Case cases[] = {
        {Fdisk::kIoRead, 0, 1, 0},   // reads do not count
        {Fdisk::kIoWrite, 5, 8, 1},  // a write counts once whatever its length
        {Fdisk::kIoWrite, 99, 1, 2},
        {Fdisk::kIoRead, 7, 2, 2},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(handler->OpInt(c.operation, c.sector, buffer, c.count).IsEmpty());
        ASSERT_FALSE(disk.calls.empty());
        EXPECT_EQ(disk.calls.back().operation, c.operation);
        EXPECT_EQ(disk.calls.back().sector, c.sector + 2048);
        EXPECT_EQ(disk.calls.back().count, c.count);
        // Starts at a value no row expects, so a getter that reports success without filling it in
        // is caught.
        uint64_t counter = 99;
        ASSERT_TRUE(handler->VolGetWriteCounter(counter).IsEmpty());
        EXPECT_EQ(counter, c.counterAfter);
    }
}

// Covers both unhooked states: before VolCreate and after VolDelete. Only the one write between
// them may reach the disk or be counted.
TEST_F(LdmBridgeTest, UnhookedHandlerRefusesTransfersAndKeepsItsCounter) {
    RecordingDisk disk;
    HandlerRef handler(Fdisk::Old::CreateHookedVolHandler());
    uint8_t buffer[512];
    // Never hooked.
    EXPECT_FALSE(handler->OpInt(Fdisk::kIoWrite, 0, buffer, 1).IsEmpty());
    EXPECT_EQ(handler->GetVolumeHandle(), 0u);
    // Hooked, then let go.
    ASSERT_TRUE(handler->VolCreate(&disk, 0, 10, 0).IsEmpty());
    ASSERT_TRUE(handler->OpInt(Fdisk::kIoWrite, 0, buffer, 1).IsEmpty());
    ASSERT_TRUE(handler->VolDelete().IsEmpty());
    EXPECT_FALSE(handler->OpInt(Fdisk::kIoWrite, 0, buffer, 1).IsEmpty());
    // Letting go does not reset the counter: it still shows the single accepted write, and neither
    // of the two refused ones was added.
    uint64_t counter = 0;
    ASSERT_TRUE(handler->VolGetWriteCounter(counter).IsEmpty());
    EXPECT_EQ(counter, 1u);
    EXPECT_EQ(disk.calls.size(), 1u);
}

TEST_F(LdmBridgeTest, HookedHandlerGuidAndFixedAnswers) {
    HandlerRef handler(Fdisk::Old::CreateHookedVolHandler());
    // Holds one byte beforehand, so the empty result proves that the getter clears the vector when
    // no GUID has been set.
    std::vector<uint8_t> guid{1};
    ASSERT_TRUE(handler->VolGetSysGuid(guid).IsEmpty());
    EXPECT_TRUE(guid.empty());
    uint8_t given[16];
    for (int i = 0; i < 16; ++i) given[i] = uint8_t(i + 1);
    ASSERT_TRUE(handler->VolSetParameters(given).IsEmpty());
    ASSERT_TRUE(handler->VolGetSysGuid(guid).IsEmpty());
    ASSERT_EQ(guid.size(), 16u);
    EXPECT_EQ(std::memcmp(guid.data(), given, 16), 0);
    uint32_t flags = 0;
    EXPECT_TRUE(handler->VolGetFlags(flags).IsEmpty());
    EXPECT_EQ(flags, 4u);
    // Preset to a letter, so the 0 expected below must have been written by the call.
    uint8_t letter = 'X';
    EXPECT_TRUE(handler->VolGetLetter(letter).IsEmpty());
    EXPECT_EQ(letter, 0);
    // Null parameters take the GUID away again. The vector still holds the 16 bytes of the last
    // read, so the getter has to empty it here too.
    ASSERT_TRUE(handler->VolSetParameters(nullptr).IsEmpty());
    ASSERT_TRUE(handler->VolGetSysGuid(guid).IsEmpty());
    EXPECT_TRUE(guid.empty());
}

// The answer depends on the kind of handler, not on its state: it stays the same before VolCreate,
// while hooked and after VolDelete.
TEST_F(LdmBridgeTest, OnlyTheHookedHandlerSaysItIsHooked) {
    // Asked through the base, hooked or not; a plain handler says no.
    RecordingDisk disk;
    HandlerRef hooked(Fdisk::Old::CreateHookedVolHandler());
    const VolHandler& asBase = *hooked;
    EXPECT_TRUE(asBase.IsHookedKind());
    ASSERT_TRUE(hooked->VolCreate(&disk, 0, 10, 0).IsEmpty());
    EXPECT_TRUE(asBase.IsHookedKind());
    ASSERT_TRUE(hooked->VolDelete().IsEmpty());
    EXPECT_TRUE(asBase.IsHookedKind());
    std::unique_ptr<VolHandler, Released> plain(new VolHandler());
    EXPECT_FALSE(plain->IsHookedKind());
}

// Builds the bag of a creation request with one operation request per entry of `groups`, the entry
// being its plex. For {1, 0, 1} the requests get disk keys 1, 2, 3 and plexes 1, 0, 1.
Fdisk::VarContainer RequestBag(uint32_t type, std::vector<uint32_t> groups) {
    Fdisk::VarContainer bag;
    Fdisk::LdmOpRequests requests;
    uint64_t disk = 1;
    for (uint32_t g : groups) {
        Fdisk::LdmOpRequest r;
        r.diskKey = disk++;
        // The disk number has already moved on in the line above, so request n asks for 1000 * (n
        // + 1) sectors: 2000 for disk 1, 3000 for disk 2.
        r.count = 1000 * disk;
        r.plex = g;
        requests.push_back(r);
    }
    // EXPECT rather than ASSERT throughout, because ASSERT returns without a value and so cannot
    // be used in a function that returns the bag.
    EXPECT_TRUE(Vars::SetOpRequests(bag, Fdisk::Keys::kOpRequest, requests).IsEmpty());
    EXPECT_TRUE(Vars::SetLdmVolType(bag, Fdisk::Keys::kVolumeType, Fdisk::LdmVolType(type)).IsEmpty());
    EXPECT_TRUE(Vars::SetUInt64(bag, Fdisk::Keys::kVolumeSize, 123456).IsEmpty());
    // Three of the four trailer flags are set. RetainingVolume is left out, and the unpacking test
    // relies on that to see an absent flag come back as false.
    EXPECT_TRUE(Vars::SetBool(bag, Fdisk::Keys::kPrimaryFlag, true).IsEmpty());
    EXPECT_TRUE(Vars::SetBool(bag, Fdisk::Keys::kActiveBootStatus, true).IsEmpty());
    EXPECT_TRUE(Vars::SetBool(bag, Fdisk::Keys::kForceRawMode, true).IsEmpty());
    return bag;
}

TEST_F(LdmBridgeTest, CreateRequestPacksGroupsAndUnpacksItsTrailerAsFarAsItGoes) {
    // Two group indices: two groups; unpacked as a mirror whatever the type.
    Fdisk::VarContainer bag = RequestBag(Fdisk::kLdmVolSimple, {1, 0, 1});
    Fdisk::Old::VolumeDescriptionBlock block = Fdisk::Old::PackCreateRequest(bag);
    // Header, two groups, three members and a trailer of four 4-byte flags: 32 + 48 + 108 + 16 =
    // 204 bytes.
    ASSERT_EQ(block.size(), 32u + 2 * 24 + 3 * 36 + 16);
    Fdisk::Old::BlockView view;
    ASSERT_TRUE(Fdisk::Old::ReadBlock(block, view).IsEmpty());
    // Groups come out in ascending order of their index, not in order of first appearance; inside
    // a group the members keep the order of the requests.
    ASSERT_EQ(view.groups.size(), 2u);
    ASSERT_EQ(view.groups[0].members.size(), 1u);   // group 0: the second request
    EXPECT_EQ(view.groups[0].members[0].diskNumber, 2u);
    ASSERT_EQ(view.groups[1].members.size(), 2u);
    EXPECT_EQ(view.groups[1].members[0].diskNumber, 1u);
    EXPECT_EQ(view.groups[1].members[1].diskNumber, 3u);
    EXPECT_EQ(view.volumeSize, 123456u);

    struct Case {
        size_t cut;   // trailer bytes left out
        int flags;    // how many of the four flags come back
    };
    // Cutting 4 of the 204 bytes loses the last flag, 8 the last two, and 16 the whole trailer.
    // Groups and members stay intact in each case.
    for (const Case c : {Case{0, 4}, Case{4, 3}, Case{8, 2}, Case{16, 0}}) {
        Fdisk::Old::VolumeDescriptionBlock cut(block.begin(), block.end() - long(c.cut));
        // The length stored at offset 0 must follow the cut; a block claiming more bytes than it
        // has is refused before its trailer matters.
        Common::Layout::MutableByteView(cut).PutLe32(0, uint32_t(cut.size()));
        Fdisk::VarContainer back = Fdisk::Old::UnpackCreateRequest(cut);
        EXPECT_EQ(back.Get<Fdisk::LdmVolType>(Fdisk::Keys::kVolumeType), Fdisk::kLdmVolMirrored);
        EXPECT_EQ(back.Get<uint64_t>(Fdisk::Keys::kVolumeSize), 123456u);
        Fdisk::LdmOpRequests requests = Vars::GetRequiredOpRequests(back);
        ASSERT_EQ(requests.size(), 3u);
        // Unpacked requests are listed group by group, so the plexes packed as 1, 0, 1 start with
        // 0 and then 1.
        EXPECT_EQ(requests[0].plex, 0u);
        EXPECT_EQ(requests[1].plex, 1u);
        // In trailer order, which is what lets k < c.flags tell the flags that survive. A flag
        // that was cut off is missing from the bag, not present as false.
        const char* keys[] = {"PrimaryFlag", "ActiveBootStatus", "RetainingVolume", "ForceRawMode"};
        const bool values[] = {true, true, false, true};
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(back.Contains(keys[k]), k < c.flags) << keys[k] << " cut " << c.cut;
            if (k < c.flags) {
                EXPECT_EQ(back.Get<bool>(keys[k]), values[k]) << keys[k];
            }
        }
    }
    // One group keeps its type.
    Fdisk::VarContainer single = Fdisk::Old::UnpackCreateRequest(
        Fdisk::Old::PackCreateRequest(RequestBag(Fdisk::kLdmVolStriped, {0, 0})));
    // Both requests are in group 0, so nothing forces a mirror and the striped type survives the
    // round trip.
    EXPECT_EQ(single.Get<Fdisk::LdmVolType>(Fdisk::Keys::kVolumeType), Fdisk::kLdmVolStriped);
    // A bag without its request gives no block.
    Fdisk::VarContainer missing;
    EXPECT_TRUE(Fdisk::Old::PackCreateRequest(missing).empty());
}

TEST_F(LdmBridgeTest, BlocksReadBackAreCheckedAgainstTheirLength) {
    Fdisk::Old::VolumeDescriptionBlock good =
        Fdisk::Old::PackCreateRequest(RequestBag(Fdisk::kLdmVolSimple, {0, 0}));
    struct Case {
        const char* what;
        uint64_t offset;   // 0: none
        uint32_t value;
    };
    // Each row overwrites one 32-bit little-endian field: the block's length at 0, the group count
    // at 12, or the first group's member count, 8 bytes into the group that follows the 32-byte
    // header.
    const Case cases[] = {
        {"length beyond the bytes", 0, uint32_t(good.size() + 1)},
        {"length below the header", 0, 8},
        {"member count beyond the length", 32 + 8, 1000000},
        {"group count beyond the length", 12, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        // A fresh copy for each row, so only one field is wrong at a time.
        Fdisk::Old::VolumeDescriptionBlock bad = good;
        Common::Layout::MutableByteView(bad).PutLe32(c.offset, c.value);
        Fdisk::Old::BlockView view;
        Common::Error error = Fdisk::Old::ReadBlock(bad, view);
        ASSERT_FALSE(error.IsEmpty()) << c.what;
        EXPECT_EQ(error.GetCode(), Fdisk::kErrInvalidParameter) << c.what;
        // ReadBlock returns its error, while UnpackCreateRequest and ResolveBlockDisks throw the
        // same code. ADD_FAILURE is reached only if the call comes back without throwing.
        try {
            Fdisk::VarContainer bag = Fdisk::Old::UnpackCreateRequest(bad);
            ADD_FAILURE() << c.what << ": unpacked";
        } catch (const Common::Error& raised) {
            EXPECT_EQ(raised.GetCode(), Fdisk::kErrInvalidParameter) << c.what;
        }
        try {
            (void)Fdisk::Old::ResolveBlockDisks(bad);
            ADD_FAILURE() << c.what << ": resolved";
        } catch (const Common::Error& raised) {
            EXPECT_EQ(raised.GetCode(), Fdisk::kErrInvalidParameter) << c.what;
        }
    }
}

// Takes the arguments in the order of the aggregate's fields; the seventh field is always 0.
Fdisk::LdmExtent Extent(uint32_t disk, uint64_t start, uint64_t size, uint64_t offset, uint32_t plex, uint32_t column,
                        uint32_t state) {
    return Fdisk::LdmExtent{disk, start, size, offset, plex, column, 0, state};
}

TEST_F(LdmBridgeTest, DescriptionOfAVolumeWithAMissingMember) {
    std::map<uint32_t, Fdisk::LdmExtent> extents;
    // The map order gives columns 2, 0, 1, so the block can list its members by column only if the
    // description sorts them.
    extents[0] = Extent(7, 63, 1000, 0, 1, 2, Fdisk::kLdmDiskDynamic);
    extents[1] = Extent(8, 63, 1000, 0, 1, 0, Fdisk::kLdmDiskMissing);
    extents[2] = Extent(9, 63, 1000, 0, 1, 1, Fdisk::kLdmDiskDynamic);
    Fdisk::LdmLocation location(extents, nullptr, false, false);
    location.layout = Fdisk::kLdmVolRaid5;
    // Three columns of 1000 sectors hold 2000 of data, as RAID-5 gives up one column's worth to
    // parity.
    location.size = 2000;
    location.stripeSize = 128;
    for (int i = 0; i < 16; ++i) location.volumeGuid[size_t(i)] = uint8_t(0x10 + i);
    Fdisk::Old::VolumeDescriptionBlock block = Fdisk::Old::DescribeLdmVolume(location);
    // One group and three members, 32 + 24 + 108 = 164 bytes; unlike a creation request, there is
    // no trailer.
    ASSERT_EQ(block.size(), 32u + 24 + 3 * 36);
    Fdisk::Old::BlockView view;
    ASSERT_TRUE(Fdisk::Old::ReadBlock(block, view).IsEmpty());
    // The first three GUID fields (4, 2 and 2 bytes) come out byte-swapped, so 10 11 12 13 becomes
    // 13 12 11 10; the last eight bytes keep their order.
    const uint8_t guid[16] = {0x13, 0x12, 0x11, 0x10, 0x15, 0x14, 0x17, 0x16,
                              0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
    EXPECT_EQ(std::memcmp(view.volumeGuid, guid, 16), 0);
    ASSERT_EQ(view.groups.size(), 1u);
    const Fdisk::Old::BlockGroupView& g = view.groups[0];
    EXPECT_EQ(g.type, 5u);
    EXPECT_EQ(g.layout, 1u);
    EXPECT_EQ(g.columnCount, 3u);
    EXPECT_EQ(g.chunkSize, 128u);
    ASSERT_EQ(g.members.size(), 3u);
    // In column order; the missing member has no disk, no handle and is not usable.
    EXPECT_EQ(g.members[0].column, 0u);
    EXPECT_EQ(g.members[0].diskNumber, 0xFFFFFFFFu);
    EXPECT_EQ(g.members[0].driveHandle, 0u);
    EXPECT_EQ(g.members[0].usable, 0u);
    EXPECT_EQ(g.members[1].diskNumber, 9u);
    EXPECT_EQ(g.members[1].usable, 1u);
    EXPECT_EQ(g.members[2].diskNumber, 7u);
    // Opened, the missing member stays out of the disk map.
    EXPECT_TRUE(Fdisk::Old::ResolveBlockDisks(block).empty());
}

TEST_F(LdmBridgeTest, VolumeRequestValuesAreReadWithTheirOwnType) {
    Fdisk::VarContainer bag;
    // With the key absent the fallback itself comes back, whereas a required value that is absent
    // raises an error.
    EXPECT_EQ(Vars::GetOrLdmVolType(bag, Fdisk::Keys::kVolumeType, Fdisk::LdmVolType(0xFFFFFFFFu)),
              Fdisk::LdmVolType(0xFFFFFFFFu));
    try {
        (void)Vars::GetRequiredOpRequests(bag);
        ADD_FAILURE() << "absent requests read";
    } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), Fdisk::kErrNoVariable);
    }
    // The fallback covers only an absent key. A value of another type under the same key must
    // raise a cast error instead of being replaced by the fallback.
    ASSERT_TRUE(Vars::SetPlexType(bag, Fdisk::Keys::kVolumeType, Fdisk::DM::kPlexRaid5).IsEmpty());
    try {
        (void)Vars::GetOrLdmVolType(bag, Fdisk::Keys::kVolumeType, Fdisk::kLdmVolSimple);
        ADD_FAILURE() << "a plex type read as a volume type";
    } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), Fdisk::kErrVarTypeCast);
    }
    EXPECT_EQ(Vars::KeyValueType("OpRequest"), &typeid(Fdisk::LdmOpRequests));
    EXPECT_EQ(Vars::KeyValueType("LayoutName"), &typeid(Fdisk::DM::LayoutType));
}

VolumeLocation At(uint32_t disk, uint64_t first, uint64_t count) {
    VolumeLocation v;
    v.diskNumber = disk;
    v.firstSector = first;
    v.sectorCount = count;
    return v;
}

// The volume is not put on any list here; the caller appends it or lets MergeFreeSpace list it.
// The size is passed separately, and the callers give the sum of their extents.
Fdisk::Old::LdmHolder* SimpleVolume(DiskEasyVol& pseudo, std::vector<VolumeLocation> extents, uint64_t size) {
    PartitionRecordWithGroups record;
    record.record.kindFlags = kRecordDynamicVolume;
    record.record.volumeType = Fdisk::kLdmVolSimple;
    return new Fdisk::Old::LdmHolder(&pseudo, std::move(extents), size, record, nullptr, 0);
}

TEST_F(LdmBridgeTest, DeletingAVolumeGivesItsExtentsBackToTheFreeSpace) {
    DiskEasyVol pseudo(nullptr);
    const uint8_t key[16] = {9, 9, 9};
    // Free space on disk 3 right behind the volume; none on disk 4.
    pseudo.holders.Append(new Fdisk::Old::LdmFreeSpace(&pseudo, 3000, key, {At(3, 5000, 3000)}));
    // Covers sectors 1000 to 4999 and the free space 5000 to 7999, so the two touch without a gap
    // and can become one extent.
    Fdisk::Old::LdmHolder* first = SimpleVolume(pseudo, {At(3, 1000, 4000)}, 4000);
    Fdisk::Old::LdmHolder* second = SimpleVolume(pseudo, {At(4, 2048, 500)}, 500);
    pseudo.holders.Append(first);
    pseudo.holders.Append(second);
    // Read before the deletion, since the volume is off the list afterwards and its pointer is not
    // used again.
    const uint32_t firstId = first->GetId();

    HolderIdentity identity;
    first->Delete(&identity);
    EXPECT_EQ(identity.id, firstId);
    // Looked up by key again after each change, so nothing rests on the earlier object having
    // survived. The cast gives null both for no match and for a holder of another type.
    auto* free = dynamic_cast<Fdisk::Old::LdmFreeSpace*>(Fdisk::Old::FindFreeSpace(pseudo.holders, key));
    ASSERT_NE(free, nullptr);
    // 3000 + 4000 sectors in a single extent that now starts where the volume did.
    EXPECT_EQ(free->length, 7000u);
    ASSERT_EQ(free->GetLocations().size(), 1u);
    EXPECT_EQ(free->GetLocations()[0].firstSector, 1000u);
    EXPECT_EQ(free->GetLocations()[0].sectorCount, 7000u);
    EXPECT_EQ(pseudo.holders.Count(), 2u);   // the second volume and the free space

    // A volume on a disk without free space adds its extent.
    second->Delete(nullptr);
    free = dynamic_cast<Fdisk::Old::LdmFreeSpace*>(Fdisk::Old::FindFreeSpace(pseudo.holders, key));
    ASSERT_NE(free, nullptr);
    // 7000 + 500; an extent on another disk cannot be joined to the first, so it is added as a
    // second one.
    EXPECT_EQ(free->length, 7500u);
    ASSERT_EQ(free->GetLocations().size(), 2u);
    EXPECT_EQ(free->GetLocations()[1].diskNumber, 4u);
    EXPECT_EQ(free->GetLocations()[1].firstSector, 2048u);
    EXPECT_EQ(pseudo.holders.Count(), 1u);

    // Allocating takes the space again and lists the volume.
    Fdisk::Old::LdmHolder* again = SimpleVolume(pseudo, {At(3, 1000, 4000)}, 4000);
    // With false as the last argument the volume's extents are taken out of the free space instead
    // of being given back.
    Fdisk::Old::MergeFreeSpace(pseudo.holders, *again, false);
    free = dynamic_cast<Fdisk::Old::LdmFreeSpace*>(Fdisk::Old::FindFreeSpace(pseudo.holders, key));
    ASSERT_NE(free, nullptr);
    // 7500 - 4000: the extent on disk 3 loses its front and starts at 1000 + 4000 = 5000 with 3000
    // sectors left, and disk 4 keeps its 500.
    EXPECT_EQ(free->length, 3500u);
    EXPECT_EQ(free->GetLocations()[0].firstSector, 5000u);
    EXPECT_EQ(free->GetLocations()[0].sectorCount, 3000u);
    // The volume was never appended in this test, so it can be on the list only through
    // MergeFreeSpace.
    EXPECT_TRUE(pseudo.holders.Holds(again));
    pseudo.holders.DeleteAll();
}

TEST_F(LdmBridgeTest, AGroupsFreeSpaceAndItsVolumesAreVolumeHolders) {
    DiskEasyVol pseudo(nullptr);
    const uint8_t key[16] = {5};
    std::unique_ptr<Holder> free(new Fdisk::Old::LdmFreeSpace(&pseudo, 4000, key, {At(2, 100, 4000)}));
    // The copy is made through the base pointer and must still answer like a group's free space,
    // not like a plain free region.
    std::unique_ptr<Holder> freeCopy(free->Clone());
    std::unique_ptr<Holder> volume(SimpleVolume(pseudo, {At(3, 1000, 4000)}, 4000));
    std::unique_ptr<Holder> region(new Holder(&pseudo, 0, 100, 0, nullptr));
    struct Case {
        const char* what;
        const Holder* holder;
        bool volumeHolder, freeSpace;
    };
    // IsFreeSpace alone does not tell a group's free space from a free region of a disk; only
    // IsVolumeHolder separates the two.
    const Case cases[] = {
        {"free space", free.get(), true, true},
        {"its copy", freeCopy.get(), true, true},
        {"dynamic volume", volume.get(), true, false},
        {"free region of a disk", region.get(), false, true},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.holder, nullptr) << c.what;
        EXPECT_EQ(c.holder->IsVolumeHolder(), c.volumeHolder) << c.what;
        EXPECT_EQ(c.holder->IsFreeSpace(), c.freeSpace) << c.what;
    }
}

TEST_F(LdmBridgeTest, MirroredListsKeepAGroupsFreeSpaceWithItsKeyAndExtents) {
    DiskEasyVol pseudo(nullptr);
    const uint8_t key[16] = {7, 7};
    pseudo.platformHolders.Append(new Fdisk::Old::LdmFreeSpace(&pseudo, 4000, key, {At(2, 100, 4000)}));
    // The first list is filled from the second. The free space is then found in `holders` by its
    // key, so a copy that lost its key or its type would fail the lookup.
    MirrorVolumeHolders(pseudo.holders, pseudo.platformHolders);
    auto* free = dynamic_cast<Fdisk::Old::LdmFreeSpace*>(Fdisk::Old::FindFreeSpace(pseudo.holders, key));
    ASSERT_NE(free, nullptr);
    EXPECT_EQ(free->length, 4000u);
    ASSERT_EQ(free->GetLocations().size(), 1u);
    EXPECT_EQ(free->GetLocations()[0].firstSector, 100u);
    // Each list has its own holders, so both are emptied, while the pseudo disk they were built on
    // still exists.
    pseudo.holders.DeleteAll();
    pseudo.platformHolders.DeleteAll();
}

}  // namespace
