// GRUB Legacy stage 1 checks and stage 2 block lists over bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "os_inspection/grub_stages.h"

using namespace qzv;

namespace {

// Builds the smallest sector that passes as stage 1. The name's position is a parameter so that
// the tests can move it to the edges of the searched area.
std::vector<uint8_t> Stage1(uint32_t namePosition = 0x17F) {
    std::vector<uint8_t> sector(512, 0);
    std::memcpy(&sector[namePosition], "GRUB ", 5);
    sector[0x1FE] = 0x55, sector[0x1FF] = 0xAA;
    sector[0x40] = 0xFF;
    sector[0x44] = 1;
    // The segment is a little-endian word at 0x48, so 08 in its high byte reads as 0x800.
    sector[0x49] = 0x08;
    return sector;
}

// Slots are counted from the end of the sector downwards, 8 bytes each: slot 0 is at 0x1F8, slot
// 24 at 0x138 and slot 63 at offset 0. Each holds first sector, count and segment.
void PutSlot(std::vector<uint8_t>& sector, uint32_t index, uint32_t first, uint16_t count, uint16_t segment) {
    Common::Layout::MutableByteView view(sector);
    view.PutLe32(0x1F8 - 8 * index, first);
    view.PutLe16(0x1F8 - 8 * index + 4, count);
    view.PutLe16(0x1F8 - 8 * index + 6, segment);
}

}  // namespace

TEST(GrubStages, Stage1Recognition) {
    EXPECT_TRUE(is_grub_stage1(Common::Layout::ByteView(Stage1())));
    // "GRUB " must lie entirely inside the 372 bytes from 0x4A.
    EXPECT_TRUE(is_grub_stage1(Common::Layout::ByteView(Stage1(0x4A))));
    // The last position that fits: the five characters end at 0x1BD, the final byte of the
    // searched area. One step further, in the next check, the space falls outside.
    EXPECT_TRUE(is_grub_stage1(Common::Layout::ByteView(Stage1(0x4A + 372 - 5))));
    EXPECT_FALSE(is_grub_stage1(Common::Layout::ByteView(Stage1(0x4A + 372 - 4))));
    EXPECT_FALSE(is_grub_stage1(Common::Layout::ByteView(Stage1(0x49))));
    std::vector<uint8_t> unsigned_ = Stage1();
    unsigned_[0x1FF] = 0;
    EXPECT_FALSE(is_grub_stage1(Common::Layout::ByteView(unsigned_)));
    // One byte short of a sector must be refused. The temporary vector lives until the whole
    // expression ends, so the pointer is good during the call.
    EXPECT_FALSE(is_grub_stage1(Common::Layout::ByteView(Stage1().data(), 511)));
    grub_stage1_fields fields;
    ASSERT_TRUE(read_stage1_fields(Common::Layout::ByteView(Stage1()), fields));
    EXPECT_EQ(fields.bootDrive, 0xFF);
    EXPECT_EQ(fields.stage2Sector, 1u);
    EXPECT_EQ(fields.stage2Segment, 0x800u);
}

TEST(GrubStages, BlockListOfAFileInOnePiece) {
    std::vector<grub_run> list;
    // A block joins the last run when both its sector and its segment follow on. The highest
    // segment here is 0x800 + 0x20 * 199 = 0x20E0, which fits into 16 bits.
    for (uint32_t block = 0; block < 200; ++block) append_block(list, 5000 + block, uint16_t(0x800 + 0x20 * block));
    ASSERT_EQ(list.size(), 1u);
    // Moves the run past the sector that stage 1 loads: start and segment go up by one sector, the
    // count falls from 200 to 199.
    drop_first_sector(list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], (grub_run{5001, 199, 0x820}));
    // A single block leaves nothing to list.
    std::vector<grub_run> single{{7, 1, 0x800}};
    drop_first_sector(single);
    EXPECT_TRUE(single.empty());
    // Pieces keep their own segments.
    std::vector<grub_run> pieces;
    append_block(pieces, 10, 0x800);
    append_block(pieces, 11, 0x820);
    append_block(pieces, 20, 0x840);
    // Sector 19 lies next to 20 but before it, so it has to open a run of its own although the
    // segment follows on.
    append_block(pieces, 19, 0x860);
    EXPECT_EQ(pieces, (std::vector<grub_run>{{10, 2, 0x800}, {20, 1, 0x840}, {19, 1, 0x860}}));
}

TEST(GrubStages, FreeSlots) {
    struct Case {
        const char* what;
        std::vector<std::vector<uint32_t>> slots;   // from the end: first, count, segment
        uint32_t free;
    };
    // When a used slot ends the walk, one zero slot is kept back to close the list: slots 3 and 4
    // are zero, slot 5 is used, and the answer is 4. When slot 5 has count 0 it can close the list
    // itself, and the answer is 5.
    const Case cases[] = {
        {"3 used, 2 zero, then a used one", {{9, 1, 1}, {9, 1, 1}, {9, 1, 1}, {0, 0, 0}, {0, 0, 0}, {5, 5, 5}}, 4},
        {"3 used, 2 zero, then count 0 with data", {{9, 1, 1}, {9, 1, 1}, {9, 1, 1}, {0, 0, 0}, {0, 0, 0}, {5, 0, 5}}, 5},
        {"first slot count 0 with data", {{9, 0, 1}}, 0},
        {"used, then count 0 with data", {{9, 1, 1}, {7, 0, 0}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The filler gives every slot not set below a count of 0xCCCC, so the walk takes it for
        // used and stops there.
        std::vector<uint8_t> sector(512, 0xCC);
        for (uint32_t i = 0; i < c.slots.size(); ++i)
            PutSlot(sector, i, c.slots[i][0], uint16_t(c.slots[i][1]), uint16_t(c.slots[i][2]));
        EXPECT_EQ(free_block_list_slots(Common::Layout::ByteView(sector)), c.free);
    }
    // All slots zero: the walk passes the sector's start.
    EXPECT_EQ(free_block_list_slots(Common::Layout::ByteView(std::vector<uint8_t>(512, 0))), 0u);
    // Zero slots down to offset 0 and a used slot there.
    std::vector<uint8_t> almost(512, 0);
    // Slot 63 is the lowest that fits, at 0x1F8 - 8 * 63 = 0. The 63 zero slots above it give 62,
    // with one kept back as before.
    PutSlot(almost, 63, 1, 1, 1);
    EXPECT_EQ(free_block_list_slots(Common::Layout::ByteView(almost)), 62u);
}

TEST(GrubStages, CheckAndWriteLists) {
    std::vector<uint8_t> sector(512, 0xCC);
    PutSlot(sector, 0, 2, 233, 0x820);
    // Slots 1 to 24 are zero and slot 25 is still filler, so the walk stops at 25 and reports 24.
    for (uint32_t i = 1; i < 25; ++i) PutSlot(sector, i, 0, 0, 0);
    const uint32_t free = free_block_list_slots(Common::Layout::ByteView(sector));
    EXPECT_EQ(free, 24u);
    EXPECT_EQ(check_block_list(Common::Layout::ByteView(sector), {{2, 233, 0x820}}), block_list_check::kMatches);
    EXPECT_EQ(check_block_list(Common::Layout::ByteView(sector), {{2, 232, 0x820}}), block_list_check::kDiffers);
    // The sector's list ends after its first entry, so a longer expected list must not count as a
    // match.
    EXPECT_EQ(check_block_list(Common::Layout::ByteView(sector), {{2, 233, 0x820}, {9, 1, 0x1000}}),
              block_list_check::kDiffers);
    // The segments follow the lengths: 10 sectors of 0x20 each put the second run at 0x820 + 0x140
    // = 0x960.
    const std::vector<grub_run> list{{100, 10, 0x820}, {300, 5, 0x960}};
    std::vector<uint8_t> edited = sector;
    ASSERT_TRUE(write_block_list(Common::Layout::MutableByteView(edited), list, free));
    EXPECT_EQ(check_block_list(Common::Layout::ByteView(edited), list), block_list_check::kMatches);
    // The number is the room for a whole list and not what is left over, so it stays 24 with two
    // entries written.
    EXPECT_EQ(free_block_list_slots(Common::Layout::ByteView(edited)), 24u);
    // Nothing outside the free slots changed.
    EXPECT_TRUE(std::equal(edited.begin(), edited.begin() + 0x1F8 - 8 * 24, sector.begin()));
    // One entry more than the 24 free slots must be refused.
    std::vector<grub_run> tooMany(25, grub_run{1, 1, 1});
    EXPECT_FALSE(write_block_list(Common::Layout::MutableByteView(edited), tooMany, free));
    std::vector<grub_run> sixtyFive(65, grub_run{1, 1, 1});
    std::vector<uint8_t> blank(512, 0);
    // An empty sector already differs at the first slot, so the excessive length is never reached.
    EXPECT_EQ(check_block_list(Common::Layout::ByteView(blank), sixtyFive), block_list_check::kDiffers);
    std::vector<uint8_t> full(512, 0);
    for (uint32_t i = 0; i < 64; ++i) PutSlot(full, i, 1, 1, 1);
    // All 64 slots match and the 65th would lie before the start of the sector, so only here does
    // the length decide.
    EXPECT_EQ(check_block_list(Common::Layout::ByteView(full), sixtyFive), block_list_check::kTooBig);
}
