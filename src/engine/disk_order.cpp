#include "engine/disk_order.h"

#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/engine_state.h"
#include "engine/mbr_records.h"
#include "engine/partition_types.h"

namespace Engine {

uint32_t BusRank(uint32_t busType, bool easyVolFlag) {
    enum : uint32_t { kBusScsi = 1, kBusAta = 3, kBus1394 = 4, kBusUsb = 7, kBusRaid = 8 };
    switch (busType) {
    case kBusScsi: return easyVolFlag ? 2 : 0;
    case kBusAta: return easyVolFlag ? 0 : 1;
    case kBusRaid: return easyVolFlag ? 1 : 2;
    case kBus1394: return 3;
    case kBusUsb: return 4;
    default: return 5;
    }
}

bool BusOrderBefore(const Disk& x, const Disk& y, bool flag) {
    const uint32_t rx = BusRank(x.BusType(), flag), ry = BusRank(y.BusType(), flag);
    if (rx != ry) return rx < ry;
    if (x.BusB() != y.BusB()) return x.BusB() < y.BusB();
    if (x.BusA() != y.BusA()) return x.BusA() < y.BusA();
    return x.BusC() <= y.BusC();
}

bool BiosThenBusBefore(const Disk& x, const Disk& y, bool flag) {
    if (x.BiosVisible() && y.BiosVisible()) return x.BiosNumber() < y.BiosNumber();
    if (x.BiosVisible()) return true;
    if (y.BiosVisible()) return false;
    return BusOrderBefore(x, y, flag);
}

bool BiosNumberBefore(const Disk& x, const Disk& y) { return x.BiosNumber() < y.BiosNumber(); }

std::vector<PlainDisk*> ListBiosDisks(Computer& computer) {
    std::vector<PlainDisk*> list;
    const bool inListOrder = (computer.openFlags & kOpenEasyVolDisk) != 0;
    for (Disk* d = computer.disks.First(); d; d = DiskList::Next(d)) {
        if (!d->listed || !d->IsPlainDisk()) continue;
        auto* disk = static_cast<PlainDisk*>(d);
        if (inListOrder) {
            if (!disk->BiosVisible()) break;
            list.push_back(disk);
            continue;
        }
        if (!disk->BiosVisible()) continue;
        auto at = list.begin();
        while (at != list.end() && !BiosNumberBefore(*disk, **at)) ++at;
        list.insert(at, disk);
    }
    return list;
}

uint8_t ReadMbrSchemeType(PlainDisk& disk) {
    uint8_t* buffer = GetSectorBuffer();
    if (!buffer || disk.GetSectorSize() != sizeof(TableSector)) return 0;
    Common::Error error = disk.Io(Fdisk::kIoRead, 0, buffer, 1);
    if (!error.IsEmpty()) {
        Common::DropError(error);  // an unreadable MBR has no whole-disk scheme
        return 0;
    }
    TableSector sector{};
    if (!Common::Layout::ByteView(buffer, sizeof sector).Read(0, sector) || sector.bootSignature != kBootSignature)
        return 0;
    for (const MbrEntry& entry : sector.entries) {
        if (IsDiskSchemeType(entry.type)) {
            disk.ntSignature = sector.ntSignature;
            return entry.type;
        }
    }
    return 0;
}

uint8_t GetDiskSchemeType(PlainDisk& disk) {
    if (disk.schemeType != kSchemeUndetermined) return disk.schemeType;
    uint8_t type = ReadMbrSchemeType(disk);
    // A disk-manager overlay keeps the real MBR in sector 1.
    while (type == kTypeDiskManager && !disk.mbrRedirect) {
        disk.mbrRedirect = true;
        type = ReadMbrSchemeType(disk);
    }
    disk.schemeType = type;
    if (IsSpecialMbrType(type)) disk.schemeByte4 = type;
    return type;
}

}  // namespace Engine
