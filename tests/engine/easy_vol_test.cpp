// Easy volumes: the pseudo-disk's answers, the easy-volume holder's saved
// state and the matching of a volume by GUID, kind and extents.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/computer.h"
#include "engine/easy_vol.h"
#include "engine/engine_error.h"
#include "engine/engine_state.h"
#include "support/catalog_fixture.h"

namespace {

using namespace Engine;

// Clone makes a separate object, so a test can change the live value and still tell whether a
// holder hands back its saved copy.
struct Marked : UserHolderData {
    explicit Marked(int v) : value(v) {}
    UserHolderData* Clone() const override { return new Marked(value); }
    int value;
};

VolumeLocation Extent(uint32_t disk, uint32_t device, uint64_t first, uint64_t count) {
    VolumeLocation v;
    v.diskNumber = disk;
    v.deviceNumber = device;
    v.firstSector = first;
    v.sectorCount = count;
    return v;
}

class EasyVolTest : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::EnsureProductCatalog();
        ResetEngineState();
    }
    void TearDown() override { ResetEngineState(); }
};

TEST_F(EasyVolTest, PseudoDiskAnswersOnlyTheProbe) {
    // The computer is declared first so that it is destroyed last, after the disk made from it and
    // the holders that point at that disk.
    PlainComputer computer;
    std::unique_ptr<DiskEasyVol> disk(computer.CreateEasyVolDisk());
    ASSERT_NE(disk, nullptr);
    EXPECT_TRUE(disk->IsEasyVolDisk());
    EXPECT_FALSE(disk->listed);
    EXPECT_EQ(disk->GetGeometry().cylinder, ~uint64_t(0));
    EXPECT_TRUE(disk->OpInt(kIoProbe, 0, nullptr, 1).IsEmpty());
    // Read and write get a real one-sector buffer, so the refusal comes from the operation and not
    // from a missing buffer.
    uint8_t sector[512];
    for (uint32_t operation : {Fdisk::kIoRead, Fdisk::kIoWrite}) {
        const Common::Error e = disk->OpInt(operation, 0, sector, 1);
        EXPECT_EQ(e.GetCode(), uint32_t(kErrEasyVolAccess));
        EXPECT_EQ(e.GetText(), u"Internal error: Attempt to access EASY VOL disk.");
    }
    Holder dummy(disk.get(), 0, 1, 0, nullptr);
    EXPECT_TRUE(disk->Refresh(dummy).IsEmpty());
}

TEST_F(EasyVolTest, MatchesByGuidKindAndExtentSet) {
    PlainComputer computer;
    std::unique_ptr<DiskEasyVol> disk(computer.CreateEasyVolDisk());
    uint8_t guid[16];
    // The bytes run 0, 7, 14 up to 105, so they all differ.
    for (int i = 0; i < 16; ++i) guid[i] = uint8_t(i * 7);
    const std::vector<VolumeLocation> extents = {Extent(3, 0, 500, 10), Extent(2, 0, 100, 20)};
    // The size 30 is the sum of the extents, 10 + 20. The final 0 lets the holder choose its own
    // id, whereas a nonzero value such as 777 is kept.
    HolderEasyVol holder(disk.get(), extents, 30, guid, 0);
    EXPECT_NE(holder.GetId() % 2, 0u);   // a found object: odd id

    // Order does not matter; every field does.
    EXPECT_TRUE(EasyVolumeMatches(holder, guid, {Extent(2, 0, 100, 20), Extent(3, 0, 500, 10)}, 0));
    // A null GUID in the request leaves the GUID out of the comparison, so a holder that has one
    // still matches.
    EXPECT_TRUE(EasyVolumeMatches(holder, nullptr, extents, 0));
    EXPECT_FALSE(EasyVolumeMatches(holder, guid, extents, 1));
    EXPECT_FALSE(EasyVolumeMatches(holder, guid, {Extent(2, 0, 100, 20)}, 0));
    // This and the next request each differ in one field of one extent, 21 sectors for 20 and then
    // device 1 for 0.
    EXPECT_FALSE(EasyVolumeMatches(holder, guid, {Extent(2, 0, 100, 21), Extent(3, 0, 500, 10)}, 0));
    EXPECT_FALSE(EasyVolumeMatches(holder, guid, {Extent(2, 1, 100, 20), Extent(3, 0, 500, 10)}, 0));
    uint8_t other[16];
    std::memcpy(other, guid, 16);
    // One flipped bit in the last byte, 105 to 104, is enough to refuse the match, so all 16 bytes
    // must be compared.
    other[15] ^= 1;
    EXPECT_FALSE(EasyVolumeMatches(holder, other, extents, 0));
    // A holder without a GUID matches only when none is asked for.
    HolderEasyVol anonymous(disk.get(), extents, 30, nullptr, 0);
    EXPECT_FALSE(EasyVolumeMatches(anonymous, guid, extents, 0));
    EXPECT_TRUE(EasyVolumeMatches(anonymous, nullptr, extents, 0));
    // Free space never matches.
    Holder free(disk.get(), 100, 20, 0, nullptr);
    // The free holder covers the very range asked for, sectors 100 to 119, so it is refused for
    // its nature and not for its position.
    EXPECT_FALSE(EasyVolumeMatches(free, nullptr, {Extent(2, 0, 100, 20)}, 0));

    HolderList list;
    // The first holder matches neither search, so the finder has to go past it to reach the
    // second.
    auto* first = new HolderEasyVol(disk.get(), {Extent(9, 0, 1, 1)}, 1, nullptr, 0);
    auto* second = new HolderEasyVol(disk.get(), extents, 30, guid, 0);
    list.Append(first);
    list.Append(second);
    EXPECT_EQ(FindVolumeByExtents(list, guid, extents, 0), second);
    EXPECT_EQ(FindVolumeByExtents(list, other, extents, 0), nullptr);
    // Both holders leave the list before they are deleted, because the list lives until the end of
    // the test and would otherwise keep pointers to freed objects.
    list.Unlink(first);
    list.Unlink(second);
    delete first;
    delete second;
}

TEST_F(EasyVolTest, KeepStateSavesLetterAndUserData) {
    PlainComputer computer;
    std::unique_ptr<DiskEasyVol> disk(computer.CreateEasyVolDisk());
    HolderEasyVol holder(disk.get(), {Extent(1, 0, 0, 8)}, 8, nullptr, 777);
    EXPECT_EQ(holder.GetId(), 777u);
    holder.SetLetter('F');
    holder.userData = new Marked(1);
    holder.KeepState(false);
    EXPECT_EQ(holder.RememberedLetter(), 'F');
    holder.SetLetter('G');
    // The object is changed in place: had the save kept only the pointer, the restore below would
    // give 2 and not 1.
    static_cast<Marked*>(holder.userData)->value = 2;
    holder.KeepState(true);
    EXPECT_EQ(holder.GetLetter(), 'F');
    ASSERT_NE(holder.userData, nullptr);
    EXPECT_EQ(static_cast<Marked*>(holder.userData)->value, 1);

    // Kept in the platform list, the holder leaves it when deleted.
    auto* listed = new HolderEasyVol(holder);
    disk->platformHolders.Append(listed);
    // The copy keeps the id but starts without user data, so two holders never share one Marked
    // object.
    EXPECT_EQ(listed->GetId(), 777u);
    EXPECT_EQ(listed->userData, nullptr);
    delete listed;
    EXPECT_EQ(disk->platformHolders.First(), nullptr);
}

}  // namespace
