// Reading a disk's MBR and EBR chain into the model, and writing the model
// back: the only parts of the model that do sector I/O.
#include <algorithm>
#include <cstring>

#include "fdisk/fdisk_error.h"
#include "fdisk/mbr/chain_reader.h"
#include "fdisk/mbr/disk_model.h"
#include "fdisk/simple_disk.h"

// Fills the model from sector 0 and the chained table sectors, and puts changed sectors back. Load
// runs its steps in a fixed order and turns thrown errors into a return value, while Commit lets
// write errors escape as exceptions. Both directions share image_, the first 512 bytes of sector
// 0, and sector0Rest_, the bytes beyond them on larger sectors, so these must be filled before
// sector 0 is written.
#define WZT_SOURCE_ID 0x5D1C0105

namespace Fdisk {
namespace Mbr {

namespace {

uint32_t SectorSizeOf(const SimpleDisk& disk) {
    // A reported size below 512, zero included, is raised to 512, so a TableSector fits in every
    // buffer sized from it.
    const uint32_t size = disk.GetSectorSize();
    return size < sizeof(TableSector) ? uint32_t(sizeof(TableSector)) : size;
}

}  // namespace

Common::Error DiskModel::ReadSectors(uint64_t first, void* buffer, uint32_t count) {
    return disk_->Io(kIoRead, first, buffer, count);
}

Common::Error DiskModel::WriteSectors(uint64_t first, const void* buffer, uint32_t count) {
    if (count == 0) return Common::Error();
    const uint32_t sectorSize = SectorSizeOf(*disk_);
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    if (first != 0) return disk_->Io(kIoWrite, first, const_cast<uint8_t*>(bytes), count);
    // Sector 0 keeps the image's boot code; the tables come from the caller.
    const Common::Layout::ByteView source(bytes, size_t(count) * sectorSize);
    TableSector written;
    if (!source.Read(0, written)) return Fdisk::Error(WZT_SITE(1), kErrInvalidIo);
    // Only the last 86 of the caller's first 512 bytes are taken over, and image_ then carries the
    // same tables as the sector to be written.
    image_.tail = written.tail;
    imageDirty_ = false;
    AlignedBuffer sector(sectorSize, sectorSize);
    std::memcpy(sector.Data(), &image_, sizeof image_);
    // With 4096-byte sectors the other 3584 bytes come from sector0Rest_; with 512-byte sectors
    // there are none.
    if (sectorSize > sizeof image_)
        std::memcpy(sector.Data() + sizeof image_, sector0Rest_.data(), sectorSize - sizeof image_);
    Common::Error e = disk_->Io(kIoWrite, 0, sector.Data(), 1);
    if (e.IsEmpty() && count >= 2) e = disk_->Io(kIoWrite, 1, const_cast<uint8_t*>(bytes + sectorSize), count - 1);
    return e;
}

void DiskModel::ReadMbr() {
    imageDirty_ = false;
    const uint32_t sectorSize = SectorSizeOf(*disk_);
    AlignedBuffer sector(sectorSize, sectorSize);
    Common::Error e = ReadSectors(0, sector.Data(), 1);
    // Nothing of a failed read is kept.
    if (!e.IsEmpty()) throw WithCause(Mbr::Error(WZT_SITE(2), kErrMbrRead), e);
    const Common::Layout::ByteView bytes(sector.Data(), sectorSize);
    TableSector image;
    if (!bytes.Read(0, image)) throw Mbr::Error(WZT_SITE(3), kErrMbrRead);
    image_ = image;
    sector0Rest_.assign(sector.Data() + sizeof image_, sector.Data() + sectorSize);
    // The image is stored before this check, so a sector without the signature still leaves its
    // bytes in image_ although Load fails.
    if (image_.tail.bootSignature != kBootSignature) throw Mbr::Error(WZT_SITE(4), kErrMbrNotFound);
}

void DiskModel::WriteMbr() {
    const uint32_t sectorSize = SectorSizeOf(*disk_);
    AlignedBuffer sector(sectorSize, sectorSize);
    std::memcpy(sector.Data(), &image_, sizeof image_);
    Common::Error e = WriteSectors(0, sector.Data(), 1);
    if (!e.IsEmpty()) throw WithCause(Mbr::Error(WZT_SITE(5), kErrMbrWrite), e);
}

Common::Error DiskModel::Load() {
    try {
        ReadMbr();
        ReadChain();
        NumberPartitions();
        // NumberPartitions has already seen the list in the order the chain reader gave it; from
        // here on it is ordered by start sector.
        partitions_.sort([](const Partition& a, const Partition& b) { return a.start < b.start; });
        Normalise();
    } catch (const Common::Error& e) {
        partitions_.clear();
        return e;
    }
    return Common::Error();
}

// Feeds the chain parser the table sectors it asks for.
void DiskModel::ReadChain() {
    partitions_.clear();
    const uint32_t sectorSize = SectorSizeOf(*disk_);
    ChainReader reader(*this);
    // Parsing starts from image_ instead of a second read of sector 0, so ReadMbr has to run
    // first.
    reader.Begin(Common::Layout::ByteView(&image_, sizeof image_));
    AlignedBuffer sector(sectorSize, sectorSize);
    while (std::optional<uint64_t> lba = reader.Pending()) {
        Common::Error e = ReadSectors(*lba, sector.Data(), 1);
        if (!e.IsEmpty()) reader.FeedReadError(e);
        reader.Feed(Common::Layout::ByteView(sector.Data(), sectorSize));
    }
    partitions_ = reader.Take();
}

void DiskModel::WriteTable(Partition& holder) {
    const uint32_t sectorSize = SectorSizeOf(*disk_);
    AlignedBuffer sector(sectorSize, sectorSize);
    TableSector table;
    std::memset(&table, 0, sizeof table);
    table.tail = holder.Tail();
    std::memcpy(sector.Data(), &table, sizeof table);
    Common::Error e = WriteSectors(holder.start, sector.Data(), 1);
    holder.dirty = false;
    if (!e.IsEmpty()) throw WithCause(Mbr::Error(WZT_SITE(6), kErrMbrTableWrite), e);
}

void DiskModel::Commit() {
    // Tables go first and sector 0 last, so a failed table write throws before WriteMbr is
    // reached.
    for (Partition& p : partitions_)
        if (p.dirty) WriteTable(p);
    if (imageDirty_) WriteMbr();
}

}  // namespace Mbr
}  // namespace Fdisk
