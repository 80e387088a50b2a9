// Reading a disk's MBR and EBR chain into the model: the sectors the chain
// parser asks for are read here.
#include <algorithm>
#include <cstring>

#include "fdisk/fdisk_error.h"
#include "fdisk/mbr/chain_reader.h"
#include "fdisk/mbr/disk_model.h"
#include "fdisk/simple_disk.h"

#define WZT_SOURCE_ID 0x5D1C0105

namespace Fdisk {
namespace Mbr {

Common::Error DiskModel::ReadSectors(uint64_t first, void* buffer, uint32_t count) {
    return disk_->Io(kIoRead, first, buffer, count);
}

void DiskModel::ReadMbr() {
    imageDirty_ = false;
    const uint32_t sectorSize = SectorBytes();
    AlignedBuffer sector(sectorSize, sectorSize);
    Common::Error e = ReadSectors(0, sector.Data(), 1);
    // Nothing of a failed read is kept.
    if (!e.IsEmpty()) throw WithCause(Mbr::Error(WZT_SITE(2), kErrMbrRead), e);
    const Common::Layout::ByteView bytes(sector.Data(), sectorSize);
    TableSector image;
    if (!bytes.Read(0, image)) throw Mbr::Error(WZT_SITE(3), kErrMbrRead);
    image_ = image;
    sector0Rest_.assign(sector.Data() + sizeof image_, sector.Data() + sectorSize);
    if (image_.tail.bootSignature != kBootSignature) throw Mbr::Error(WZT_SITE(4), kErrMbrNotFound);
}

Common::Error DiskModel::Load() {
    try {
        ReadMbr();
        ReadChain();
        NumberPartitions();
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
    const uint32_t sectorSize = SectorBytes();
    ChainReader reader(*this);
    reader.Begin(Common::Layout::ByteView(&image_, sizeof image_));
    AlignedBuffer sector(sectorSize, sectorSize);
    while (std::optional<uint64_t> lba = reader.Pending()) {
        Common::Error e = ReadSectors(*lba, sector.Data(), 1);
        if (!e.IsEmpty()) reader.FeedReadError(e);
        reader.Feed(Common::Layout::ByteView(sector.Data(), sectorSize));
    }
    partitions_ = reader.Take();
}

}  // namespace Mbr
}  // namespace Fdisk
