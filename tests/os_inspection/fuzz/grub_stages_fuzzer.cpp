// libFuzzer target: GRUB stage 1 checks and stage 2 block lists.  The input
// is a sector (padded or cut to 512 bytes) followed by runs to write.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os_inspection/grub_stages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> sector(512, 0);
    std::memcpy(sector.data(), data, size < 512 ? size : 512);
    const Common::Layout::ByteView view(sector);
    (void)qzv::is_grub_stage1(Common::Layout::ByteView(data, size));
    qzv::grub_stage1_fields fields;
    (void)qzv::read_stage1_fields(view, fields);

    std::vector<qzv::grub_run> list;
    for (size_t at = 512; at + 6 <= size && list.size() < 80; at += 6) {
        uint32_t sectorNumber;
        uint16_t segment;
        std::memcpy(&sectorNumber, data + at, 4);
        std::memcpy(&segment, data + at + 4, 2);
        qzv::append_block(list, sectorNumber, segment);
    }
    qzv::drop_first_sector(list);
    const uint32_t slots = qzv::free_block_list_slots(view);
    if (slots > 64) std::abort();
    (void)qzv::check_block_list(view, list);
    std::vector<uint8_t> edited = sector;
    if (qzv::write_block_list(Common::Layout::MutableByteView(edited), list, slots)) {
        // What was written reads back, and the bytes below the slots stay.
        if (qzv::check_block_list(Common::Layout::ByteView(edited), list) != qzv::block_list_check::kMatches) std::abort();
        const size_t untouched = 0x1F8 + 8 - 8 * size_t(slots);
        if (std::memcmp(edited.data(), sector.data(), untouched) != 0) std::abort();
    }
    return 0;
}
