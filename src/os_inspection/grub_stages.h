// GRUB Legacy's stage 1 sector and stage 2 block list, as stored on disk
// (the layout of GRUB 0.97's stage1.S and start.S, little-endian).  Pure
// checks and edits over bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "common/layout.h"

namespace qzv {

constexpr uint32_t kGrubSectorSize = 512;

// The fields of stage 1 this system reads and patches.
struct grub_stage1_fields {
    uint8_t bootDrive;                    // 0x40: 0xFF = the drive the BIOS booted from
    uint8_t forceLba;                     // 0x41
    Common::Layout::Le16 stage2Address;   // 0x42
    Common::Layout::Le32 stage2Sector;    // 0x44: absolute on its disk
    Common::Layout::Le16 stage2Segment;   // 0x48
};
static_assert(sizeof(grub_stage1_fields) == 10);
constexpr uint32_t kStage1FieldsOffset = 0x40;
constexpr uint8_t kBootDriveOfBios = 0xFF;
constexpr uint8_t kFirstHardDisk = 0x80;

// One block-list entry: entry 0 at 0x1F8, entry i at 0x1F8 - 8i.
struct grub_block {
    Common::Layout::Le32 firstSector;
    Common::Layout::Le16 sectorCount;
    Common::Layout::Le16 loadSegment;
};
static_assert(sizeof(grub_block) == 8);
constexpr uint32_t kBlockListEnd = 0x1F8;
constexpr uint32_t kMaxBlockListEntries = 64;

// A decoded block-list entry.
struct grub_run {
    uint32_t firstSector = 0;
    uint32_t sectorCount = 0;
    uint16_t loadSegment = 0;
    bool operator==(const grub_run& o) const {
        return firstSector == o.firstSector && sectorCount == o.sectorCount && loadSegment == o.loadSegment;
    }
};

// 512 bytes ending in 0x55 0xAA with "GRUB " inside the 372 bytes from 0x4A.
bool is_grub_stage1(Common::Layout::ByteView sector);
bool read_stage1_fields(Common::Layout::ByteView sector, grub_stage1_fields& fields);
bool write_stage1_fields(Common::Layout::MutableByteView sector, const grub_stage1_fields& fields);

// Appends the sector of the next 512-byte block of a file to a block list
// (grows the last run when it ends right before the sector).  `segment` is
// the load segment of that block.
void append_block(std::vector<grub_run>& list, uint32_t sector, uint16_t segment);
// Stage 1 loads stage 2's first sector itself: the first run starts one
// sector and 0x20 paragraphs later and loses one sector (and goes when empty).
void drop_first_sector(std::vector<grub_run>& list);

enum class block_list_check { kMatches, kTooBig, kDiffers };
// Whether entries 0.. of the sector hold exactly the list.
block_list_check check_block_list(Common::Layout::ByteView sector, const std::vector<grub_run>& list);
// The number of block-list slots a stage 2 first sector offers.
uint32_t free_block_list_slots(Common::Layout::ByteView sector);
// Clears `freeSlots` slots from the end and writes the list; false when the
// list has more entries than that (or any does not fit in its fields).
bool write_block_list(Common::Layout::MutableByteView sector, const std::vector<grub_run>& list, uint32_t freeSlots);

}  // namespace qzv
