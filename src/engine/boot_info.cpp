#include "engine/boot_info.h"

#include <cstring>

#include "engine/mbr_records.h"
#include "fdisk/mbr/mbr_layout.h"

namespace Engine {
namespace {

using Common::Layout::ByteView;

bool SumsToZero(ByteView bytes) {
    uint8_t sum = 0;
    for (size_t i = 0; i < bytes.Size(); ++i) sum = uint8_t(sum + bytes.Data()[i]);
    return sum == 0;
}

}  // namespace

DecodedBootInfo DecodeBootInfo(ByteView sector, const Fdisk::ChsAddress& geometry) {
    DecodedBootInfo out;
    // The 14-byte block is the engine core's hidden-type area: one test of
    // its marker and checksum for both models.
    Fdisk::Mbr::TableTail tail;
    if (sector.Read(Fdisk::Mbr::kTailOffset, tail)) {
        BootInfo14 block{};
        if (tail.HiddenAreaValid() && sector.Read(offsetof(TableSector, info), block)) {
            out.layout = BootInfoLayout::kFourteen;
            out.hasSavedTypes = true;
            std::memcpy(out.savedTypes, block.savedTypes, 4);
            if (block.drive & 0x80) {
                out.info.sector = block.sector;
                out.info.drive = block.drive;
                out.info.extra[0] = block.extra[0];
                out.info.extra[1] = block.extra[1];
            }
            return out;
        }
    }
    BootInfo16 old{};
    if (sector.Read(kBootInfo16Offset, old) && old.size == 16 &&
        SumsToZero(*sector.Slice(kBootInfo16Offset, sizeof(BootInfo16)))) {
        out.layout = BootInfoLayout::kSixteen;
        out.hasSavedTypes = true;
        std::memcpy(out.savedTypes, old.savedTypes, 4);
        if (old.drive & 0x80) {
            out.info.sector = old.sector;
            out.info.drive = old.drive;
        }
        return out;
    }
    BootInfoChs chs{};
    if (sector.Read(kBootInfoChsOffset, chs) && chs.marker == kBootInfoChsMarker && (chs.drive & 0x80)) {
        out.layout = BootInfoLayout::kChs;
        uint8_t entry[4] = {0, chs.chs[0], chs.chs[1], chs.chs[2]};
        // Up to 63 sectors per track the head byte's top bits extend the
        // cylinder; above that the head byte is whole.
        Fdisk::ChsAddress address = Fdisk::ChsFromMbrEntry(entry, geometry.sector > 63);
        out.info.drive = chs.drive;
        out.info.sector = uint32_t(address.sector ? Fdisk::ChsToLba(address, geometry) : 0);
    }
    return out;
}

void EncodeBootInfo14(Common::Layout::MutableByteView sector, const uint8_t savedTypes[4],
                      const BootRecordInfo& info) {
    Fdisk::Mbr::TableTail tail = Fdisk::Mbr::TableTail::Fresh();
    BootInfo14 block{};
    block.sector = info.sector;
    block.drive = info.drive;
    block.extra[0] = info.extra[0];
    block.extra[1] = info.extra[1];
    static_assert(sizeof block == sizeof tail.hiddenArea, "the block is the hidden-type area");
    std::memcpy(&tail.hiddenArea, &block, sizeof block);
    // The core's writer of the area sets the marker and the checksum.
    for (int slot = 0; slot < 4; ++slot) tail.SetHiddenType(slot, savedTypes[slot]);
    sector.Write(Fdisk::Mbr::kTailOffset, tail.hiddenArea);
}

}  // namespace Engine
