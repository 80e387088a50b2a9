// Writing the model back: dirty table sectors and the image of sector 0.
// Sector 0 always keeps the image's boot code.
#include <cstring>

#include "fdisk/fdisk_error.h"
#include "fdisk/mbr/disk_model.h"
#include "fdisk/simple_disk.h"

// Sends the model's pending changes to disk, with every write passing through WriteSectors. Commit
// picks the dirty partitions and then the dirty image, and WriteTable and WriteMbr each build one
// sector and throw if it cannot be written. WriteSectors treats sector 0 apart, merging the
// caller's tables with image_ and sector0Rest_, and passes other sectors on as given.
#define WZT_SOURCE_ID 0x5D1C0106

namespace Fdisk {
namespace Mbr {

Common::Error DiskModel::WriteSectors(uint64_t first, const void* buffer, uint32_t count) {
    if (count == 0) return Common::Error();
    const uint32_t sectorSize = SectorBytes();
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    if (first != 0) return disk_->Io(kIoWrite, first, const_cast<uint8_t*>(bytes), count);
    // Sector 0 keeps the image's boot code; the tables come from the caller.
    const Common::Layout::ByteView source(bytes, size_t(count) * sectorSize);
    TableSector written;
    if (!source.Read(0, written)) return Fdisk::Error(WZT_SITE(1), kErrInvalidIo);
    image_.tail = written.tail;
    imageDirty_ = false;
    AlignedBuffer sector(sectorSize, sectorSize);
    std::memcpy(sector.Data(), &image_, sizeof image_);
    if (sectorSize > sizeof image_)
        std::memcpy(sector.Data() + sizeof image_, sector0Rest_.data(), sectorSize - sizeof image_);
    Common::Error e = disk_->Io(kIoWrite, 0, sector.Data(), 1);
    // The sectors behind sector 0 follow only if it was written. With count 4, three sectors go to
    // sector 1 onwards, taken from the caller's second sector.
    if (e.IsEmpty() && count >= 2) e = disk_->Io(kIoWrite, 1, const_cast<uint8_t*>(bytes + sectorSize), count - 1);
    return e;
}

void DiskModel::WriteMbr() {
    const uint32_t sectorSize = SectorBytes();
    AlignedBuffer sector(sectorSize, sectorSize);
    std::memcpy(sector.Data(), &image_, sizeof image_);
    Common::Error e = WriteSectors(0, sector.Data(), 1);
    if (!e.IsEmpty()) throw WithCause(Mbr::Error(WZT_SITE(2), kErrMbrWrite), e);
}

void DiskModel::WriteTable(Partition& holder) {
    const uint32_t sectorSize = SectorBytes();
    AlignedBuffer sector(sectorSize, sectorSize);
    TableSector table;
    // The 426 bytes ahead of the tail are written as zeros, since a chained table carries no boot
    // code.
    std::memset(&table, 0, sizeof table);
    table.tail = holder.Tail();
    std::memcpy(sector.Data(), &table, sizeof table);
    Common::Error e = WriteSectors(holder.start, sector.Data(), 1);
    holder.dirty = false;
    if (!e.IsEmpty()) throw WithCause(Mbr::Error(WZT_SITE(3), kErrMbrTableWrite), e);
}

void DiskModel::Commit() {
    for (Partition& p : partitions_)
        if (p.dirty) WriteTable(p);
    if (imageDirty_) WriteMbr();
}

}  // namespace Mbr
}  // namespace Fdisk
