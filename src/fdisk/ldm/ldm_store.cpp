// Storing a disk group's database: the records packed afresh into the
// primary disk's VBLK slots, its headers updated, and its config area copied
// to every other disk of the group.
//
// Write order on each disk: the VMDB is first rewritten as inconsistent
// (state 2, its old timestamp kept); then the slot sectors that change, the
// PRIVHEAD copies, the TOCBLOCKs and the KLOG; a flush; and the VMDB with
// state 1, the new counts, commit id and timestamp last, flushed again.  A
// disk whose store was cut short is never chosen as the primary on the next
// load while another disk of the group holds the old database.
//
// A store that meets a failed read, write or flush stops there and puts
// back every sector it has written, on every disk of the group (see
// LdmSectorWrites): the group then holds its old database byte for byte,
// which is the only way a group whose database lies on one disk keeps its
// volumes, since the format's readers take every filled slot as a record.
//
// Sequence numbers only rise: the VMDB's commit id is never below one given
// out before (a deleted volume takes the highest commit id with it), the
// PRIVHEAD and TOCBLOCK sequence number is one above the highest any disk
// of the group holds, and the timestamp one above the group's last.
#define WZT_SOURCE_ID 0x5D1C0306

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <vector>

#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/ldm/ldm_layout.h"
#include "fdisk/ldm/ldm_log.h"
#include "fdisk/ldm/ldm_sector_writes.h"
#include "fdisk/ldm/sys_info.h"
#include "fdisk/stage.h"

namespace Fdisk {

namespace {

using LdmLayout::kSectorBytes;
using LdmLayout::kSlotBytes;
using LdmLayout::kSlotsPerSector;

constexpr uint16_t kVmdbConsistent = 1;
constexpr uint16_t kVmdbInconsistent = 2;

void PutBe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void PutBe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
void PutBe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}
uint64_t GetBe64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}
uint32_t GetBe32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }


void SetChecksum(uint8_t* sector) { PutBe16(sector + 0x0A, LdmLayout::HeaderChecksum(sector)); }

// The highest slot number valid on `disk`: the VMDB's bound, cut to the
// disk's config area.  0 when the disk has no slot.
uint64_t LastSlotOf(const LdmDisk& disk, uint32_t bound) {
    if (disk.configSize == 0) return 0;
    return std::min<uint64_t>(bound, disk.configSize * kSlotsPerSector - 1);
}

void LockDisk(LdmDisk& disk) {
    // The engine disk's lock only keeps other users out for the duration.
    if (disk.engineDisk) Common::DropError(disk.engineDisk->Lock());
}
void UnlockDisk(LdmDisk& disk) {
    if (disk.engineDisk) Common::DropError(disk.engineDisk->Unlock());  // see LockDisk
}

}  // namespace

// ---- header updates ----------------------------------------------------------

Common::Error LdmDisk::UpdatePrivHeadTimestamp(LdmSectorWrites& writes, uint64_t timestamp, uint64_t sequence) {
    if (timestamp == 0) timestamp = SysInfo::GetSystemTime();
    uint8_t sector[kSectorBytes];
    const uint8_t copies = isGpt ? 2 : 3;
    for (uint8_t i = 0; i < copies; ++i) {
        const uint64_t at = GetPrivHeadSector(i);
        // A copy that cannot be read is not written from another's bytes.
        Common::Error e = writes.Read(*this, at, sector);
        if (!e.IsEmpty()) {
            LdmLog("Error read PRIVHEAD for update timestamp");
            return e;
        }
        PutBe64(sector + 0x10, timestamp);
        PutBe64(sector + 0x18, sequence);
        SetChecksum(sector);
        e = writes.Write(*this, at, sector);
        if (!e.IsEmpty()) {
            LdmLog("Error write PRIVHEAD for update timestamp");
            return e;
        }
    }
    return Common::Error();
}

Common::Error LdmDisk::UpdateTocSequence(LdmSectorWrites& writes, uint64_t sequence) {
    for (int i = 0; i < 4; ++i) {
        uint8_t sector[kSectorBytes];
        const uint64_t at = privateStart + LdmLayout::kTocOffsets[i];
        Common::Error e = writes.Read(*this, at, sector);
        if (!e.IsEmpty()) {
            LdmLog("Error read TOC %d", i);
            return e;
        }
        // Windows leaves some of the four places empty; they stay so.
        if (std::memcmp(sector, "TOCBLOCK", 8) != 0) {
            LdmLog("TOCBLOCK signature %d failed", i);
            continue;
        }
        PutBe64(sector + 0x0C, sequence);
        SetChecksum(sector);
        e = writes.Write(*this, at, sector);
        if (!e.IsEmpty()) {
            LdmLog("Error write TOC %d", i);
            return e;
        }
    }
    return Common::Error();
}

namespace {

// Both KLOG sectors with `state` and the commit ids C - 1 and C (none: 0).
// A sector without the KLOG signature holds no log header and stays as it is.
Common::Error RewriteKlog(LdmDisk& disk, LdmSectorWrites& writes, uint8_t state, uint64_t commitId) {
    for (uint64_t k = 0; k < 2; ++k) {
        uint8_t sector[kSectorBytes];
        Common::Error e = writes.Read(disk, disk.logStart + k, sector);
        if (!e.IsEmpty()) {
            LdmLog("Error read KLOG");
            return e;
        }
        if (std::memcmp(sector, "KLOG", 4) != 0) {
            LdmLog("KLOG signature %d failed", int(k));
            continue;
        }
        std::memset(sector + 0x04, 0, 12);
        sector[0x18] = state;
        PutBe64(sector + 0x19, commitId ? commitId - 1 : 0);
        PutBe64(sector + 0x21, commitId);
        std::memset(sector + 0x29, 0, kSectorBytes - 0x29);
        e = writes.Write(disk, disk.logStart + k, sector);
        if (!e.IsEmpty()) {
            LdmLog("Error write KLOG");
            return e;
        }
    }
    return Common::Error();
}

}  // namespace

Common::Error LdmDisk::UpdateKlog(LdmSectorWrites& writes, uint64_t commitId) {
    return RewriteKlog(*this, writes, 3, commitId);
}

Common::Error LdmDisk::ClearKlog(LdmSectorWrites& writes) { return RewriteKlog(*this, writes, 0, 0); }

// ---- a new private region ------------------------------------------------------

Common::Error LdmDgAccess::WritePrivateRegion(LdmDisk& disk, LdmSectorWrites& writes) {
    const uint64_t p = disk.privateStart;
    const uint64_t now = SysInfo::GetSystemTime();
    auto text = [](uint8_t* field, const std::string& value, size_t capacity) {
        std::memcpy(field, value.data(), std::min(value.size(), capacity));
    };
    // The first failed write ends the region: nothing after it is written.
    Common::Error failed;
    auto write = [&disk, &writes, &failed](uint64_t at, const uint8_t* sector) {
        if (failed.IsEmpty()) failed = writes.Write(disk, at, sector);
    };

    uint8_t head[kSectorBytes] = {};
    std::memcpy(head, "PRIVHEAD", 8);
    PutBe16(head + 0x0C, 2);
    PutBe16(head + 0x0E, 11);
    PutBe64(head + 0x10, now);
    PutBe64(head + 0x18, 1);
    PutBe64(head + 0x20, 2047);
    PutBe64(head + 0x28, 1856);
    text(head + 0x30, disk.diskGuid, 64);
    text(head + 0x70, hostGuid, 64);
    text(head + 0xB0, groupGuid, 64);
    text(head + 0xF0, groupName, 31);
    PutBe32(head + 0x10F, 512);
    PutBe64(head + 0x11B, disk.publicStart);
    PutBe64(head + 0x123, disk.publicLength);
    PutBe64(head + 0x12B, p);
    PutBe64(head + 0x133, 2048);
    PutBe64(head + 0x13B, 2);
    PutBe64(head + 0x143, 2045);
    PutBe32(head + 0x14B, 1);
    PutBe32(head + 0x14F, 1);
    PutBe64(head + 0x153, 1481);
    PutBe64(head + 0x15B, 224);
    SetChecksum(head);
    LockDisk(disk);
    write(p + 2047, head);
    write(p + 1856, head);
    if (!disk.isGpt) write(LdmLayout::kMbrPrivHeadSector, head);
    UnlockDisk(disk);
    std::memcpy(disk.privHead.data(), head, kSectorBytes);
    disk.hasPrivHead = true;

    uint8_t toc[kSectorBytes] = {};
    std::memcpy(toc, "TOCBLOCK", 8);
    PutBe64(toc + 0x0C, 1);
    const struct {
        const char* name;
        uint64_t start, size;
    } areas[2] = {{"config", 17, 1481}, {"log", 1498, 224}};
    for (int i = 0; i < 2; ++i) {
        uint8_t* entry = toc + 0x22 + 0x22 * i;
        text(entry + 0x02, areas[i].name, 8);
        PutBe64(entry + 0x0C, areas[i].start);
        PutBe64(entry + 0x14, areas[i].size);
        entry[0x1D] = 0x06;
        entry[0x1F] = 0x01;
    }
    SetChecksum(toc);
    for (uint64_t offset : {1, 2, 2045, 2046}) write(p + offset, toc);

    uint8_t klog[kSectorBytes] = {};
    std::memcpy(klog, "KLOG", 4);
    PutBe64(klog + 0x04, 1028);
    PutBe32(klog + 0x10, 2);
    klog[0x18] = 3;
    write(p + 1498, klog);
    PutBe32(klog + 0x14, 1);
    write(p + 1499, klog);

    uint8_t base[kSectorBytes] = {};
    std::memcpy(base, "VMDB", 4);
    PutBe32(base + 0x04, 5924);
    PutBe32(base + 0x08, 128);
    PutBe32(base + 0x0C, 512);
    PutBe16(base + 0x10, kVmdbConsistent);
    PutBe16(base + 0x12, 4);
    PutBe16(base + 0x14, 10);
    text(base + 0x16, groupName, 31);
    text(base + 0x35, groupGuid, 64);
    PutBe64(base + 0xBD, now);
    write(p + 17, base);
    if (!failed.IsEmpty()) return failed;
    disk.vmdbTimestamp = now;
    if (!primary) {
        vmdb.fill(0);
        std::memcpy(vmdb.data(), base, kSectorBytes);
        timestamp = now;
        primary = &disk;
    }
    // Empty slots up to the group's bound, a sector at a time.
    const uint64_t bound = std::min<uint64_t>(GetBe32(&vmdb[0x04]), 1481 * kSlotsPerSector);
    for (uint64_t first = kSlotsPerSector; first < bound; first += kSlotsPerSector) {
        uint8_t sector[kSectorBytes] = {};
        for (uint64_t slot = first; slot < first + kSlotsPerSector && slot < bound; ++slot) {
            uint8_t* block = sector + (slot % kSlotsPerSector) * kSlotBytes;
            std::memcpy(block, "VBLK", 4);
            PutBe32(block + 0x04, uint32_t(slot));
        }
        write(p + 17 + first / kSlotsPerSector, sector);
    }
    return failed;
}

// ---- slots -------------------------------------------------------------------

Common::Error LdmDgAccess::ReadVBLK(uint32_t slot, uint8_t* block) {
    if (!primary || slot < LdmLayout::kFirstRecordSlot || slot > LastSlotOf(*primary, GetBe32(&vmdb[0x04])))
        return Ldm::Error(WZT_SITE(2), kErrLdmIndex);
    Common::Error e = primary->ReadSectors(primary->configStart + slot / kSlotsPerSector, ioBuffer.data(), 1);
    if (!e.IsEmpty()) return WithCause(Ldm::Error(WZT_SITE(3), kErrLdmIo), e);
    std::memcpy(block, &ioBuffer[(slot % kSlotsPerSector) * kSlotBytes], kSlotBytes);
    return Common::Error();
}

Common::Error LdmDgAccess::WriteVBLK(uint32_t slot, const uint8_t* block, LdmDisk& disk) {
    if (slot < LdmLayout::kFirstRecordSlot) {
        LdmLog("WriteVBLK: Invalid VBLK index (less 4)");
        return Ldm::Error(WZT_SITE(4), kErrLdmIndex);
    }
    if (slot > LastSlotOf(disk, GetBe32(&vmdb[0x04]))) {
        LdmLog("WriteVBLK: Invalid VBLK index (out of range)");
        return Ldm::Error(WZT_SITE(5), kErrLdmIndex);
    }
    const uint64_t sector = disk.configStart + slot / kSlotsPerSector;
    Common::Error e = disk.ReadSectors(sector, ioBuffer.data(), 1);
    if (!e.IsEmpty()) {
        LdmLog("WriteVBLK: Error read VBLK");
        return WithCause(Ldm::Error(WZT_SITE(6), kErrLdmIo), e);
    }
    std::memcpy(&ioBuffer[(slot % kSlotsPerSector) * kSlotBytes], block, kSlotBytes);
    e = disk.WriteSectors(sector, ioBuffer.data(), 1);
    if (!e.IsEmpty()) {
        LdmLog("WriteVBLK: Error write VBLK");
        return WithCause(Ldm::Error(WZT_SITE(7), kErrLdmIo), e);
    }
    return Common::Error();
}

uint32_t LdmDgAccess::FindBlockSlot(uint32_t groupNumber, uint32_t blockNumber) {
    if (!primary) return 0xFFFFFFFF;
    const uint64_t last = LastSlotOf(*primary, GetBe32(&vmdb[0x04]));
    uint8_t block[kSlotBytes] = {};
    for (uint64_t slot = LdmLayout::kFirstRecordSlot; slot < last; ++slot) {
        if (!ReadVBLK(uint32_t(slot), block).IsEmpty()) {
            LdmLog("I/O error read VBLK %x", uint32_t(slot));
            continue;
        }
        const uint32_t count = uint32_t(block[0x0E]) << 8 | block[0x0F];
        const uint32_t number = uint32_t(block[0x0C]) << 8 | block[0x0D];
        if (count != 0 && GetBe32(block + 8) == groupNumber && number == blockNumber) return uint32_t(slot);
    }
    return 0xFFFFFFFF;
}

// ---- storing -----------------------------------------------------------------

namespace {

// What one store writes, worked out before the first write.
struct StoreImage {
    std::array<uint8_t, kSectorBytes> vmdb{};                 // the new VMDB sector
    std::map<uint64_t, std::array<uint8_t, kSlotBytes>> slots;  // records and emptied slots
    uint64_t lastSlot = 0;                                    // the highest slot of `slots`
    uint32_t newMark = 0;                                     // the dirty region mark afterwards
    uint64_t timestamp = 0;
    uint64_t sequence = 0;
    uint64_t commitId = 0;
};

// The slots of `image` laid over sector `k` of a config area.
void LaySlots(const StoreImage& image, uint64_t k, uint8_t* sector) {
    for (auto it = image.slots.lower_bound(k * kSlotsPerSector);
         it != image.slots.end() && it->first < (k + 1) * kSlotsPerSector; ++it)
        std::memcpy(sector + (it->first % kSlotsPerSector) * kSlotBytes, it->second.data(), kSlotBytes);
}

// The first write to a disk: its VMDB as it is, marked inconsistent.
Common::Error MarkInconsistent(LdmDisk& disk, LdmSectorWrites& writes) {
    uint8_t sector[kSectorBytes];
    Common::Error e = writes.Read(disk, disk.configStart, sector);
    if (!e.IsEmpty()) return e;
    PutBe16(sector + 0x10, kVmdbInconsistent);
    return writes.Write(disk, disk.configStart, sector);
}

// The headers of a disk whose config area has been written, a flush, and
// the VMDB, the commit point of the disk, flushed too.
Common::Error FinishDisk(LdmDisk& disk, const StoreImage& image, LdmSectorWrites& writes) {
    Common::Error e = disk.UpdatePrivHeadTimestamp(writes, image.timestamp, image.sequence);
    if (e.IsEmpty()) e = disk.UpdateTocSequence(writes, image.sequence);
    if (e.IsEmpty()) e = disk.UpdateKlog(writes, image.commitId);
    if (e.IsEmpty()) e = writes.Flush();
    if (!e.IsEmpty()) return e;
    e = writes.Write(disk, disk.configStart, image.vmdb.data());
    if (!e.IsEmpty()) {
        LdmLog("Update VMDB failed");
        return e;
    }
    return writes.Flush();
}

class DiskLock {
public:
    explicit DiskLock(LdmDisk& disk) : disk_(disk) { LockDisk(disk_); }
    ~DiskLock() { UnlockDisk(disk_); }
    DiskLock(const DiskLock&) = delete;
    DiskLock& operator=(const DiskLock&) = delete;

private:
    LdmDisk& disk_;
};

// The members a store writes to besides the primary: the dynamic ones.
std::vector<LdmDisk*> Replicas(const LdmDgAccess& group) {
    std::vector<LdmDisk*> out;
    for (LdmDisk* d : group.disks)
        if (d != group.primary && d->type == kLdmDiskDynamic) out.push_back(d);
    return out;
}

// Packs every record of `group` into slot images from slot 4 on and
// prepares the VMDB; nothing is written.  A store that needs more slots
// than any disk it goes to has is refused.
Common::Error BuildImage(LdmDgAccess& group, StoreImage& image) {
    LdmDisk& disk = *group.primary;
    const uint32_t bound = GetBe32(&group.vmdb[0x04]);
    // Child counts first: they are part of the records' sizes.
    uint64_t blocks = 0;
    for (const auto& owned : group.records) {
        LdmRecord& r = *owned;
        if (r.kind == kLdmRecordVolume) r.volume.numChild = uint32_t(r.children.size());
        if (r.kind == kLdmRecordPlex) r.plex.numChild = uint32_t(r.children.size());
        blocks += r.CountFragments();
    }
    uint64_t lastSlot = LastSlotOf(disk, bound);
    for (const LdmDisk* d : Replicas(group)) lastSlot = std::min(lastSlot, LastSlotOf(*d, bound));
    if (lastSlot < LdmLayout::kFirstRecordSlot || blocks > lastSlot + 1 - LdmLayout::kFirstRecordSlot) {
        LdmLog("PackAndStoreDB: %x blocks do not fit the database area", uint32_t(blocks));
        return Ldm::Error(WZT_SITE(8), kErrLdmIndex);
    }

    LdmLog("PackAndStoreDB: Pack database");
    uint32_t slot = LdmLayout::kFirstRecordSlot, groupNumber = 1;
    uint32_t volumes = 0, plexes = 0, subdisks = 0, diskRecords = 0;
    for (const auto& owned : group.records) {
        LdmRecord& r = *owned;
        r.Pack();
        const uint32_t n = r.BlockCount();
        std::vector<uint8_t>& blocksOf = r.Blocks();
        for (uint32_t k = 0; k < n; ++k, ++slot) {
            uint8_t* block = &blocksOf[size_t(k) * kSlotBytes];
            std::memcpy(block, "VBLK", 4);
            PutBe32(block + 0x04, slot);
            PutBe32(block + 0x08, groupNumber);
            PutBe16(block + 0x0C, uint16_t(k));
            PutBe16(block + 0x0E, uint16_t(n));
            std::memcpy(image.slots[slot].data(), block, kSlotBytes);
        }
        ++groupNumber;
        switch (r.kind) {
        case kLdmRecordVolume: ++volumes; break;
        case kLdmRecordPlex: ++plexes; break;
        case kLdmRecordSubdisk: ++subdisks; break;
        case kLdmRecordDisk: ++diskRecords; break;
        default: break;
        }
    }
    LdmLog("PackAndStoreDB: Zero Unused DB Area");
    for (uint32_t empty = slot; empty <= group.dirtyRegionMark && empty <= lastSlot; ++empty) {
        std::array<uint8_t, kSlotBytes>& block = image.slots[empty];
        block.fill(0);
        std::memcpy(block.data(), "VBLK", 4);
        PutBe32(block.data() + 0x04, empty);
    }
    image.lastSlot = image.slots.empty() ? 0 : image.slots.rbegin()->first;
    image.newMark = std::max(group.dirtyRegionMark, slot - 1);

    // The commit id never falls below one given out or stored before.
    image.commitId = std::max({group.MaxCommitId(), group.nextCommitId, GetBe64(&group.vmdb[0x75]),
                               GetBe64(&group.vmdb[0x7D])});
    uint64_t sequence = GetBe64(&disk.privHead[0x18]);
    uint64_t latest = std::max(group.timestamp, disk.vmdbTimestamp);
    for (const LdmDisk* d : Replicas(group)) {
        sequence = std::max(sequence, GetBe64(&d->privHead[0x18]));
        latest = std::max(latest, d->vmdbTimestamp);
    }
    image.sequence = sequence + 1;
    image.timestamp = std::max(SysInfo::GetSystemTime(), latest + 1);

    std::memcpy(image.vmdb.data(), group.vmdb.data(), kSectorBytes);
    uint8_t* v = image.vmdb.data();
    PutBe16(v + 0x10, kVmdbConsistent);
    PutBe64(v + 0x75, image.commitId);
    PutBe64(v + 0x7D, image.commitId);
    PutBe32(v + 0xA1, volumes);
    PutBe32(v + 0x85, volumes);
    PutBe32(v + 0xA5, plexes);
    PutBe32(v + 0x89, plexes);
    PutBe32(v + 0xA9, subdisks);
    PutBe32(v + 0x8D, subdisks);
    PutBe32(v + 0x91, diskRecords);
    PutBe64(v + 0xBD, image.timestamp);
    return Common::Error();
}

// The primary disk: the slot sectors that change, then its headers.
Common::Error WritePrimary(LdmDgAccess& group, const StoreImage& image, LdmSectorWrites& writes) {
    LdmDisk& disk = *group.primary;
    Common::Error e = MarkInconsistent(disk, writes);
    if (!e.IsEmpty()) {
        LdmLog("PackAndStoreDB: Update VMDB failed");
        return e;
    }
    for (uint64_t k = LdmLayout::kFirstRecordSlot / kSlotsPerSector; k <= image.lastSlot / kSlotsPerSector; ++k) {
        uint8_t sector[kSectorBytes];
        e = writes.Read(disk, disk.configStart + k, sector);
        if (e.IsEmpty()) {
            LaySlots(image, k, sector);
            e = writes.Write(disk, disk.configStart + k, sector);
        }
        if (!e.IsEmpty()) {
            LdmLog("PackAndStoreDB: Error write VBLK");
            return e;
        }
    }
    return FinishDisk(disk, image, writes);
}

// Another disk: the primary's config area as it now stands, the slots a
// larger area has beyond it emptied, then the headers.
Common::Error WriteReplica(LdmDgAccess& group, LdmDisk& target, const StoreImage& image, LdmSectorWrites& writes) {
    LdmDisk& source = *group.primary;
    Common::Error e = MarkInconsistent(target, writes);
    if (!e.IsEmpty()) {
        LdmLog("ReplicateDB: Error write target disk sector");
        return e;
    }
    const uint64_t transfer = std::min(source.configSize, target.configSize);
    LdmLog("ReplicateDB: TransferLen = %x", uint32_t(transfer));
    uint8_t sector[kSectorBytes];
    for (uint64_t k = 1; k < transfer; ++k) {
        e = writes.Read(source, source.configStart + k, sector);
        if (!e.IsEmpty()) {
            LdmLog("ReplicateDB: Error read primary disk sector");
            return e;
        }
        e = writes.Write(target, target.configStart + k, sector);
        if (!e.IsEmpty()) {
            LdmLog("ReplicateDB: Error write target disk sector");
            return e;
        }
    }
    if (target.configSize > source.configSize) {
        LdmLog("ReplicateDB: Zero rest of unused area");
        // Slots beyond the group's bound hold no record and stay as they are.
        const uint64_t first = source.configSize * kSlotsPerSector;
        const uint64_t last = LastSlotOf(target, GetBe32(&group.vmdb[0x04]));
        for (uint64_t k = first / kSlotsPerSector; first <= last && k <= last / kSlotsPerSector; ++k) {
            e = writes.Read(target, target.configStart + k, sector);
            if (e.IsEmpty()) {
                for (uint64_t slot = k * kSlotsPerSector; slot < (k + 1) * kSlotsPerSector && slot <= last; ++slot) {
                    uint8_t* block = sector + (slot % kSlotsPerSector) * kSlotBytes;
                    std::memset(block, 0, kSlotBytes);
                    std::memcpy(block, "VBLK", 4);
                    PutBe32(block + 0x04, uint32_t(slot));
                }
                e = writes.Write(target, target.configStart + k, sector);
            }
            if (!e.IsEmpty()) {
                LdmLog("ReplicateDB: Error write empty VBLK on target disk");
                return e;
            }
        }
    }
    LdmLog("ReplicateDB: Update Disk Timestamp");
    return FinishDisk(target, image, writes);
}

// The model takes what the disks now hold.
void Settle(LdmDgAccess& group, const StoreImage& image, const std::vector<LdmDisk*>& written) {
    std::memcpy(group.vmdb.data(), image.vmdb.data(), kSectorBytes);
    group.dirtyRegionMark = image.newMark;
    group.timestamp = image.timestamp;
    group.nextCommitId = std::max(group.nextCommitId, image.commitId);
    for (LdmDisk* d : written) {
        d->vmdbTimestamp = image.timestamp;
        d->dbState = kLdmDbValid;
        PutBe64(&d->privHead[0x10], image.timestamp);
        PutBe64(&d->privHead[0x18], image.sequence);
        SetChecksum(d->privHead.data());
    }
}

}  // namespace

Common::Error LdmDgAccess::PackAndStoreDB() {
    LdmLog("PackAndStoreDB: Lock primary disk");
    if (!primary) {
        LdmLog("PackAndStoreDB: No primary disk in this dg, pack cancelled");
        return Common::Error();
    }
    Common::Error e = CheckDatabaseWhole();
    if (!e.IsEmpty()) return e;
    StoreImage image;
    e = BuildImage(*this, image);
    if (!e.IsEmpty()) return e;
    LdmSectorWrites writes;
    {
        DiskLock lock(*primary);
        e = UndoOnFailure(writes, WritePrimary(*this, image, writes));
        LdmLog("PackAndStoreDB: Unlock Primary disk");
    }
    if (!e.IsEmpty()) return e;
    Settle(*this, image, {primary});
    LdmLog("PackAndStoreDB: Complete");
    return Common::Error();
}

Common::Error LdmDgAccess::ReplicateDB(LdmDisk& target) {
    if (target.type != kLdmDiskDynamic) return Ldm::Error(WZT_SITE(9), kErrLdmDiskType);
    if (&target == primary) return Common::Error();
    if (!primary) return Ldm::Error(WZT_SITE(10), kErrLdmCorrupt);
    // A damaged copy is not spread over a sound one.
    Common::Error e = CheckDatabaseWhole();
    if (!e.IsEmpty()) return e;
    // The target takes the primary's database as the primary holds it.
    StoreImage image;
    uint8_t sector[kSectorBytes];
    e = primary->ReadSectors(primary->configStart, sector, 1);
    if (!e.IsEmpty()) return WithCause(Ldm::Error(WZT_SITE(11), kErrLdmIo), e);
    std::memcpy(image.vmdb.data(), sector, kSectorBytes);
    image.timestamp = GetBe64(sector + 0xBD);
    image.commitId = GetBe64(sector + 0x75);
    image.sequence = std::max(GetBe64(&primary->privHead[0x18]), GetBe64(&target.privHead[0x18]) + 1);
    LdmSectorWrites writes;
    {
        LdmLog("ReplicateDB: Lock Target ldisk");
        DiskLock targetLock(target);
        LdmLog("ReplicateDB: Lock Primary ldisk");
        DiskLock primaryLock(*primary);
        e = UndoOnFailure(writes, WriteReplica(*this, target, image, writes));
        LdmLog("ReplicateDB: Unlock Primary Disk");
        LdmLog("ReplicateDB: Unlock Target Disk");
    }
    if (!e.IsEmpty()) return e;
    target.vmdbTimestamp = image.timestamp;
    target.dbState = kLdmDbValid;
    PutBe64(&target.privHead[0x10], image.timestamp);
    PutBe64(&target.privHead[0x18], image.sequence);
    SetChecksum(target.privHead.data());
    return Common::Error();
}

Common::Error LdmDgAccess::StoreDatabase() {
    LdmSectorWrites writes;
    Common::Error e = StoreDatabase(writes);
    if (!e.IsEmpty()) return UndoOnFailure(writes, e);
    writes.Forget();
    return e;
}

Common::Error LdmDgAccess::StoreDatabase(LdmSectorWrites& writes) {
    if (!primary) return Common::Error();
    LdmLog("PackAndStoreDB: Lock primary disk");
    Common::Error e = CheckDatabaseWhole();
    if (!e.IsEmpty()) return e;
    StoreImage image;
    e = BuildImage(*this, image);
    if (!e.IsEmpty()) return e;
    const std::vector<LdmDisk*> replicas = Replicas(*this);
    {
        DiskLock lock(*primary);
        e = WritePrimary(*this, image, writes);
        LdmLog("PackAndStoreDB: Unlock Primary disk");
    }
    // Disks that are not in state dynamic (stalled, missing, foreign, ...)
    // keep their old database.
    for (LdmDisk* d : replicas) {
        if (!e.IsEmpty()) break;
        LdmLog("ReplicateDB: Lock Target ldisk");
        DiskLock targetLock(*d);
        DiskLock primaryLock(*primary);
        e = WriteReplica(*this, *d, image, writes);
        LdmLog("ReplicateDB: Unlock Target Disk");
        if (!e.IsEmpty()) LdmLog("StoreDatabase: Disk '%s' not updated, error %x", d->diskGuid.c_str(), e.GetCode());
    }
    if (!e.IsEmpty()) return e;
    std::vector<LdmDisk*> written = replicas;
    written.insert(written.begin(), primary);
    Settle(*this, image, written);
    LdmLog("PackAndStoreDB: Complete");
    return Common::Error();
}

}  // namespace Fdisk
