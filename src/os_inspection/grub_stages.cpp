// GRUB Legacy stage checks and edits.
#include "os_inspection/grub_stages.h"

#include "os_inspection/byte_search.h"

namespace qzv {
namespace {

// Offset of the 0x55 0xAA pair that closes a 512-byte boot sector.
constexpr uint32_t kSignatureOffset = 0x1FE;
constexpr uint32_t kNameAreaStart = 0x4A;
// 0x4A + 372 = 0x1BE, where an MBR's partition table begins, so the name search never reads table
// bytes as text.
constexpr uint32_t kNameAreaLength = 372;
// A real-mode paragraph is 16 bytes, so 0x20 paragraphs are the 512 bytes of one sector.
constexpr uint16_t kStageParagraphsPerSector = 0x20;

// The list grows downwards: index 0 gives 0x1F8, index 1 gives 0x1F0 and index 63 gives 0. Index
// 64 would wrap to a huge unsigned offset, so indexes have to stay below 64.
uint64_t SlotOffset(uint32_t index) { return kBlockListEnd - 8ull * index; }

}  // namespace

bool is_grub_stage1(Common::Layout::ByteView sector) {
    if (sector.Size() < kGrubSectorSize) return false;
    const uint8_t signature[2] = {0x55, 0xAA};
    // The signature alone marks any BIOS boot sector; the name text below is what tells GRUB's
    // apart.
    if (!sector.Matches(kSignatureOffset, signature, 2)) return false;
    const auto names = sector.Slice(kNameAreaStart, kNameAreaLength);
    return names && bytes_contain(*names, "GRUB ", kNameAreaLength);
}

bool read_stage1_fields(Common::Layout::ByteView sector, grub_stage1_fields& fields) {
    return sector.Read(kStage1FieldsOffset, fields);
}

bool write_stage1_fields(Common::Layout::MutableByteView sector, const grub_stage1_fields& fields) {
    return sector.Write(kStage1FieldsOffset, fields);
}

void append_block(std::vector<grub_run>& list, uint32_t sector, uint16_t segment) {
    if (!list.empty()) {
        grub_run& last = list.back();
        // The sum is taken in 64 bits so that a run ending at 2^32 does not wrap and seem to
        // continue at sector 0. A run of 3 from sector 100 takes sector 103 and becomes 4 long; it
        // keeps the segment of its first block, and `segment` goes unused.
        if (uint64_t(last.firstSector) + last.sectorCount == sector) {
            ++last.sectorCount;
            return;
        }
    }
    list.push_back(grub_run{sector, 1, segment});
}

// For example {2050, 5, 0x800} becomes {2051, 4, 0x820}.
void drop_first_sector(std::vector<grub_run>& list) {
    if (list.empty()) return;
    grub_run& first = list.front();
    first.firstSector += 1;
    first.loadSegment = uint16_t(first.loadSegment + kStageParagraphsPerSector);
    first.sectorCount -= 1;
    // The erase ends the life of `first`, so it has to come last.
    if (first.sectorCount == 0) list.erase(list.begin());
}

// Entries are compared in order, so a difference in the first 64 is reported before the list's
// length is. An empty list matches without a read.
block_list_check check_block_list(Common::Layout::ByteView sector, const std::vector<grub_run>& list) {
    for (uint32_t i = 0; i < list.size(); ++i) {
        if (i >= kMaxBlockListEntries) return block_list_check::kTooBig;
        grub_block stored;
        if (!sector.Read(SlotOffset(i), stored)) return block_list_check::kDiffers;
        const grub_run& run = list[i];
        if (stored.firstSector != run.firstSector || stored.sectorCount != run.sectorCount ||
            stored.loadSegment != run.loadSegment)
            return block_list_check::kDiffers;
    }
    return block_list_check::kMatches;
}

// Counts the used slots from 0x1F8 downwards, then the all-zero slots after them, and stops at the
// first slot that is neither. With 2 used slots, 5 zero ones and then bytes that read as a used
// slot, 7 are counted and 6 offered.
uint32_t free_block_list_slots(Common::Layout::ByteView sector) {
    uint32_t counted = 0;
    uint32_t index = 0;
    bool zeroRun = false;   // past the used slots, in the all-zero ones
    bool stoppedOnUsed = false;
    for (;; ++index) {
        // kBlockListEnd / 8 is 63, the slot at offset 0. Getting past it means no stopping slot
        // was found, and the sector then offers nothing.
        if (index > kBlockListEnd / 8) return 0;   // walked past the sector's start
        grub_block slot;
        if (!sector.Read(SlotOffset(index), slot)) return 0;
        const bool allZero = slot.firstSector == 0 && slot.sectorCount == 0 && slot.loadSegment == 0;
        if (!zeroRun && slot.sectorCount != 0) {
            ++counted;
            continue;
        }
        if (allZero) {
            zeroRun = true;
            ++counted;
            continue;
        }
        // A stopping slot with a zero sector count ends the list by itself, so no counted slot has
        // to be held back for that.
        stoppedOnUsed = slot.sectorCount != 0;
        break;
    }
    if (counted == 0) return 0;
    // One all-zero slot stays as the list's end mark.
    return stoppedOnUsed ? counted - 1 : counted;
}

bool write_block_list(Common::Layout::MutableByteView sector, const std::vector<grub_run>& list, uint32_t freeSlots) {
    if (list.size() > freeSlots) return false;
    // The stored count has 16 bits. Both refusals come before the first write, so a list that does
    // not fit leaves the sector as it was.
    for (const grub_run& run : list)
        if (run.sectorCount > 0xFFFF) return false;
    // Every offered slot is cleared first, or the tail of a longer old list would stay behind the
    // new one and be loaded as part of it.
    for (uint32_t i = 0; i < freeSlots; ++i)
        if (!sector.Fill(SlotOffset(i), sizeof(grub_block), 0)) return false;
    for (uint32_t i = 0; i < list.size(); ++i) {
        grub_block block;
        block.firstSector = list[i].firstSector;
        block.sectorCount = uint16_t(list[i].sectorCount);
        block.loadSegment = list[i].loadSegment;
        if (!sector.Write(SlotOffset(i), block)) return false;
    }
    return true;
}

}  // namespace qzv
