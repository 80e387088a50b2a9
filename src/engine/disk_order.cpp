/*
 * Orders the computer's disks, gives their partitions drive letters in several numbered views, and
 * finds out whether an MBR names a whole-disk scheme. The list functions sort by BIOS number or
 * bus place, or keep list order, depending on kOpenEasyVolDisk. AssignViewLetters sends each view
 * through AssignOnDisks, which walks primary entries and extended chains while TryEntry tests an
 * entry and hands out the letter. Partitions that already have a letter are passed over, so the
 * order of the passes decides the result.
 */
#include "engine/disk_order.h"

#include "engine/chs_align.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/engine_state.h"
#include "engine/mbr_records.h"
#include "engine/partition_types.h"

namespace Engine {

// Lower ranks sort first. Without the flag the order is SCSI, ATA, RAID, 1394, USB, others; with
// it ATA, RAID and SCSI lead and the rest stay put.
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
    // Equal disks answer true, so this is no strict weak ordering and does not suit std::sort. In
    // InsertSorted a tie places the later disk ahead of the earlier one.
    return x.BusC() <= y.BusC();
}

// Disks with a visible BIOS number precede those without; bus place decides just between two disks
// that both lack one.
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
            // In list order the BIOS disks are the leading run: the first listed plain disk
            // without a visible number ends it.
            if (!disk->BiosVisible()) break;
            list.push_back(disk);
            continue;
        }
        if (!disk->BiosVisible()) continue;
        // Insertion goes behind equal numbers, so disks sharing a BIOS number keep their list
        // order.
        auto at = list.begin();
        while (at != list.end() && !BiosNumberBefore(*disk, **at)) ++at;
        list.insert(at, disk);
    }
    return list;
}

namespace {

using Before = bool (*)(const Disk&, const Disk&, bool);

void InsertSorted(std::vector<PlainDisk*>& list, Computer& computer, bool biosVisible, Before before) {
    const bool flag = (computer.openFlags & kOpenEasyVolDisk) != 0;
    for (Disk* d = computer.disks.First(); d; d = DiskList::Next(d)) {
        if (!d->listed || !d->IsPlainDisk() || d->BiosVisible() != biosVisible) continue;
        auto* disk = static_cast<PlainDisk*>(d);
        auto at = list.begin();
        while (at != list.end() && !before(*disk, **at, flag)) ++at;
        list.insert(at, disk);
    }
}

constexpr uint32_t kCheckReach = 0x1;   // check whether a loader reaches the partition
constexpr uint32_t kUnreachable = 0x2;  // a partition is not reachable

// Counter and state are references into the running assignment, so a change made for one entry
// holds for the entries after it.
struct LetterPass {
    int view;
    uint8_t& counter;
    uint32_t& state;
};

bool ViewTypeTest(int view, uint8_t type) {
    switch (view) {
    case 1: case 2: return IsFatChsType(type);
    case 3: return IsFatType(type);
    case 4: case 6: return IsFatChsOrNtfsType(type);
    case 7: return IsFatOrNtfsType(type);
    // A view without a case, such as 5, matches no type and so gets no letters.
    default: return false;
    }
}

bool TryEntry(LetterPass& pass, TableHolder& table, int i, bool activeOnly, bool beyond) {
    const TableEntry& entry = table.entries[i];
    if (entry.restoreCode != kRestoreNone || !ViewTypeTest(pass.view, entry.raw.type)) return false;
    if (activeOnly && !(entry.raw.bootFlag & 0x80)) return false;
    if (!entry.holder || !entry.holder->IsPartition()) return false;
    auto* partition = static_cast<PartitionHolder*>(entry.holder);
    const uint8_t current = partition->GetViewLetter(pass.view);
    // Later passes run over the same entries again; this test keeps the letters given earlier.
    if (current >= 'C' && current <= 'Z') return false;
    uint32_t value = pass.state;
    if (pass.state & kCheckReach) {
        // An LBA type inside an extended table marks this partition and, through pass.state, those
        // after it. A partition ending past the CHS limit marks just itself.
        if (IsLbaType(entry.raw.type) && !table.IsRoot()) {
            value |= kUnreachable;
            pass.state |= kUnreachable;
        } else if (!beyond && partition->disk && partition->LastSector() > ChsLimitSectors(*partition->disk)) {
            value |= kUnreachable;
        }
    }
    partition->AssignViewLetter(pass.view, pass.counter, value);
    // True means "stop at this table" and is meant for the views that take one partition per
    // table. In views 1, 6 and 7 a letter may have been given although the answer is false, so the
    // caller goes on to the next entry.
    return pass.view == 2 || pass.view == 3 || pass.view == 4;
}

void AssignOnDisks(int view, uint8_t& counter, const std::vector<PlainDisk*>& disks, bool reachCheck) {
    // Views 1 and 4 take primaries without preferring active ones. Views 2 and 3 take an active
    // one, or else the first that fits. Views 6 and 7 take active ones first, then the others.
    const bool primariesAnyway = view == 1 || view == 4;
    const bool lbaLinks = view == 3 || view == 7;
    uint32_t state = reachCheck ? kCheckReach : 0;
    LetterPass pass{view, counter, state};
    for (PlainDisk* disk : disks) {
        if (!disk->root) continue;
        bool done = false;
        if (!primariesAnyway)
            for (int i = 0; i < 4 && !done; ++i) done = TryEntry(pass, *disk->root, i, true, false);
        if (primariesAnyway || !done)
            for (int i = 0; i < 4 && !done; ++i) done = TryEntry(pass, *disk->root, i, false, false);
    }
    bool noLogical = false;
    for (PlainDisk* disk : disks) {
        bool beyond = false;
        TableHolder* table = disk->root;
        // The depth limit ends the walk when damaged links form a loop.
        for (uint32_t depth = 0; table && depth < 1024; ++depth) {
            const TableEntry* link = nullptr;
            for (const TableEntry& e : table->entries) {
                if (e.restoreCode != kRestoreNone || !IsExtendedType(e.raw.type)) continue;
                // In views without LBA links the search moves on to a later extended entry of the
                // same table.
                if (e.raw.type == kTypeExtendedLba && !lbaLinks) continue;
                link = &e;
                break;
            }
            if (!link || !link->holder || !link->holder->IsTable()) break;
            if (link->raw.type == kTypeExtendedLba) {
                // An LBA link in the root lifts the CHS checks for the rest of this disk's chain;
                // one further down marks what follows as unreachable.
                if (table->IsRoot()) beyond = true;
                else if (state & kCheckReach) state |= kUnreachable;
            }
            table = static_cast<TableHolder*>(link->holder);
            // Cleared for each table entered, so after the loops it describes the last table
            // reached on any of the disks.
            noLogical = false;
            if (reachCheck) {
                if (!beyond && table->start > ChsLimitSectors(*disk)) {
                    noLogical = true;
                    break;
                }
                if (!beyond && (state & kCheckReach)) {
                    const Fdisk::ChsAddress at = Fdisk::LbaToChs(table->start, disk->GetGeometry());
                    // A chained table is expected at the start of a cylinder. With 255 heads and
                    // 63 sectors, sector 16065 passes, while 16128 is head 1, sector 1 and marks
                    // the partitions that follow.
                    if (at.head != 0 || at.sector != 1) state |= kUnreachable;
                }
            }
            bool any = false;
            for (int i = 0; i < 4 && !any; ++i) any = TryEntry(pass, *table, i, false, beyond);
            if (!any) noLogical = true;
        }
    }
    if (primariesAnyway) return;
    // The remaining primaries come after the logical partitions, so a chain that ended without a
    // letter makes them unreachable as well.
    if (noLogical && (state & kCheckReach)) state |= kUnreachable;
    // Results are ignored here, so each fitting primary still without a letter gets one, disk by
    // disk.
    for (PlainDisk* disk : disks)
        if (disk->root)
            for (int i = 0; i < 4; ++i) TryEntry(pass, *disk->root, i, false, false);
}

}  // namespace

std::vector<PlainDisk*> ListDisksForLetters(Computer& computer, const std::vector<PlainDisk*>& biosList) {
    std::vector<PlainDisk*> list;
    if (computer.openFlags & kOpenEasyVolDisk) {
        for (Disk* d = computer.disks.First(); d; d = DiskList::Next(d))
            if (d->listed && d->IsPlainDisk()) list.push_back(static_cast<PlainDisk*>(d));
        return list;
    }
    list = biosList;
    std::vector<PlainDisk*> others;
    // These disks have no visible BIOS number, so the comparison comes down to bus order.
    InsertSorted(others, computer, false, BiosThenBusBefore);
    list.insert(list.end(), others.begin(), others.end());
    return list;
}

std::vector<PlainDisk*> ListDisksBiosFirst(Computer& computer, const std::vector<PlainDisk*>& biosList) {
    std::vector<PlainDisk*> list = biosList;
    // The flag works the other way round from ListDisksForLetters: here it selects bus order for
    // the disks behind the BIOS list, and without it they keep list order.
    if (computer.openFlags & kOpenEasyVolDisk) {
        std::vector<PlainDisk*> others;
        InsertSorted(others, computer, false, BiosThenBusBefore);
        list.insert(list.end(), others.begin(), others.end());
    } else {
        for (Disk* d = computer.disks.First(); d; d = DiskList::Next(d))
            if (d->listed && d->IsPlainDisk() && !d->BiosVisible()) list.push_back(static_cast<PlainDisk*>(d));
    }
    return list;
}

void AssignViewLetters(Computer& computer, const std::vector<PlainDisk*>& biosList) {
    static const int kViews[] = {1, 2, 3, 4, 6, 7};
    for (int view : kViews) {
        const bool continueOnAll = view == 2 || view == 3;
        const bool biosOnly = view >= 1 && view <= 4;
        uint8_t counter = 'C';
        // Views 1 to 4 cover the BIOS disks with the reach check; views 6 and 7 cover the wider
        // list without it.
        if (biosOnly) AssignOnDisks(view, counter, biosList, true);
        else AssignOnDisks(view, counter, ListDisksBiosFirst(computer, biosList), false);
        if (continueOnAll) {
            // Going disk by disk with the same counter finishes one disk's partitions before the
            // next disk starts. Those lettered above are skipped.
            for (PlainDisk* disk : ListDisksForLetters(computer, biosList))
                AssignOnDisks(view, counter, std::vector<PlainDisk*>{disk}, false);
        }
        for (Disk* d = computer.disks.First(); d; d = DiskList::Next(d)) {
            if (!d->IsPlainDisk() || !static_cast<PlainDisk*>(d)->ownSequence) continue;
            auto* disk = static_cast<PlainDisk*>(d);
            // The letters from the common pass must go first, or TryEntry would skip these
            // partitions. Views 1 to 4 then start again at C for this disk alone; in views 6 and 7
            // it stays without letters.
            for (Holder* h = disk->holders.First(); h; h = HolderList::Next(h))
                if (h->IsPartition()) static_cast<PartitionHolder*>(h)->SetViewLetter(view, kNoLetter, 0);
            uint8_t own = 'C';
            if (biosOnly) AssignOnDisks(view, own, std::vector<PlainDisk*>{disk}, true);
            if (continueOnAll) AssignOnDisks(view, own, std::vector<PlainDisk*>{disk}, false);
        }
    }
}

uint8_t ReadMbrSchemeType(PlainDisk& disk) {
    uint8_t* buffer = GetSectorBuffer();
    // The sector is copied into a TableSector below, so another sector size is answered with 0, as
    // is a missing buffer.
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
            // The signature is stored just when a scheme type is found; otherwise the disk keeps
            // the value it had.
            disk.ntSignature = sector.ntSignature;
            return entry.type;
        }
    }
    return 0;
}

uint8_t GetDiskSchemeType(PlainDisk& disk) {
    // The disk is read just while the type is undetermined; the answer is stored in schemeType for
    // later calls.
    if (disk.schemeType != kSchemeUndetermined) return disk.schemeType;
    uint8_t type = ReadMbrSchemeType(disk);
    // A disk-manager overlay keeps the real MBR in sector 1.
    while (type == kTypeDiskManager && !disk.mbrRedirect) {
        // With the redirect on, Io serves sector 0 from sector 1, so the second read sees the real
        // MBR. The flag also ends the loop after one round, even if that sector names a disk
        // manager again.
        disk.mbrRedirect = true;
        type = ReadMbrSchemeType(disk);
    }
    disk.schemeType = type;
    if (IsSpecialMbrType(type)) disk.schemeByte4 = type;
    return type;
}

}  // namespace Engine
