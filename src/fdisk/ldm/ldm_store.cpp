// Storing a disk group's database: the records packed afresh into the
// primary disk's VBLK slots, its headers updated, and its config area copied
// to every other disk of the group.
//
// Write order on each disk: the VMDB is first rewritten as inconsistent
// (state 2, its old timestamp kept), then the slots and the other headers
// are written, and the VMDB with state 1 and the new timestamp comes last.
// A disk whose store failed or was cut short is therefore never chosen as
// the primary on the next load; the group's other disks, which still hold
// the old database, are.
#define WZT_SOURCE_ID 0x5D1C0306

#include <algorithm>
#include <cstring>

#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/ldm/ldm_layout.h"
#include "fdisk/ldm/ldm_log.h"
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

// Rewrites the VMDB sector of `disk` from `image` with `state` in place.
Common::Error WriteVmdb(LdmDisk& disk, const uint8_t* image, uint16_t state) {
    uint8_t sector[kSectorBytes];
    std::memcpy(sector, image, kSectorBytes);
    PutBe16(sector + 0x10, state);
    Common::Error e = disk.WriteSectors(disk.configStart, sector, 1);
    if (e.IsEmpty()) return e;
    return WithCause(Ldm::Error(WZT_SITE(1), kErrLdmIo), e);
}

}  // namespace

// ---- header updates ----------------------------------------------------------

void LdmDisk::UpdatePrivHeadTimestamp(uint64_t timestamp, uint64_t sequence) {
    if (timestamp == 0) timestamp = SysInfo::GetSystemTime();
    uint8_t sector[kSectorBytes] = {};
    const uint8_t copies = isGpt ? 2 : 3;
    for (uint8_t i = 0; i < copies; ++i) {
        const uint64_t at = GetPrivHeadSector(i);
        // A copy that cannot be read is rewritten from the buffer as it is.
        if (!ReadSectors(at, sector, 1).IsEmpty()) LdmLog("Error read PRIVHEAD for update timestamp");
        PutBe64(sector + 0x10, timestamp);
        PutBe64(sector + 0x18, sequence);
        SetChecksum(sector);
        if (!WriteSectors(at, sector, 1).IsEmpty()) LdmLog("Error write PRIVHEAD for update timestamp");
    }
}

void LdmDisk::UpdateTocSequence(uint64_t sequence) {
    for (int i = 0; i < 4; ++i) {
        uint8_t sector[kSectorBytes];
        const uint64_t at = privateStart + LdmLayout::kTocOffsets[i];
        if (!ReadSectors(at, sector, 1).IsEmpty()) {
            LdmLog("Error read TOC %d", i);
            continue;
        }
        // Windows leaves some of the four places empty; they stay so.
        if (std::memcmp(sector, "TOCBLOCK", 8) != 0) {
            LdmLog("TOCBLOCK signature %d failed", i);
            continue;
        }
        PutBe64(sector + 0x0C, sequence);
        SetChecksum(sector);
        if (!WriteSectors(at, sector, 1).IsEmpty()) LdmLog("Error write TOC %d", i);
    }
}

namespace {

// Both KLOG sectors with `state` and the commit ids C - 1 and C (none: 0).
void RewriteKlog(LdmDisk& disk, uint8_t state, uint64_t commitId) {
    for (uint64_t k = 0; k < 2; ++k) {
        uint8_t sector[kSectorBytes];
        if (!disk.ReadSectors(disk.logStart + k, sector, 1).IsEmpty()) {
            LdmLog("Error read KLOG");
            continue;
        }
        std::memset(sector + 0x04, 0, 12);
        sector[0x18] = state;
        PutBe64(sector + 0x19, commitId ? commitId - 1 : 0);
        PutBe64(sector + 0x21, commitId);
        std::memset(sector + 0x29, 0, kSectorBytes - 0x29);
        if (!disk.WriteSectors(disk.logStart + k, sector, 1).IsEmpty()) LdmLog("Error write KLOG");
    }
}

}  // namespace

void LdmDisk::UpdateKlog(uint64_t commitId) { RewriteKlog(*this, 3, commitId); }

void LdmDisk::ClearKlog() { RewriteKlog(*this, 0, 0); }

// ---- a new private region ------------------------------------------------------

Common::Error LdmDgAccess::WritePrivateRegion(LdmDisk& disk) {
    const uint64_t p = disk.privateStart;
    const uint64_t now = SysInfo::GetSystemTime();
    auto text = [](uint8_t* field, const std::string& value, size_t capacity) {
        std::memcpy(field, value.data(), std::min(value.size(), capacity));
    };
    Common::Error failed;
    auto write = [&disk, &failed](uint64_t at, const uint8_t* sector) {
        Common::Error e = disk.WriteSectors(at, sector, 1);
        if (!e.IsEmpty() && failed.IsEmpty()) failed = WithCause(Ldm::Error(WZT_SITE(20), kErrLdmIo), e);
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

Common::Error LdmDgAccess::PackAndStoreDB() {
    LdmLog("PackAndStoreDB: Lock primary disk");
    if (!primary) {
        LdmLog("PackAndStoreDB: No primary disk in this dg, pack cancelled");
        return Common::Error();
    }
    LdmDisk& disk = *primary;

    // Child counts first: they are part of the records' sizes.
    uint64_t blocks = 0;
    for (const auto& owned : records) {
        LdmRecord& r = *owned;
        if (r.kind == kLdmRecordVolume) r.volume.numChild = uint32_t(r.children.size());
        if (r.kind == kLdmRecordPlex) r.plex.numChild = uint32_t(r.children.size());
        blocks += r.CountFragments();
    }
    // Every block needs a slot on every disk the database goes to; a store
    // that would drop records is refused before anything is written.
    uint64_t lastSlot = LastSlotOf(disk, GetBe32(&vmdb[0x04]));
    for (const LdmDisk* d : disks)
        if (d != primary && d->type == kLdmDiskDynamic) lastSlot = std::min(lastSlot, LastSlotOf(*d, GetBe32(&vmdb[0x04])));
    if (lastSlot < LdmLayout::kFirstRecordSlot || blocks > lastSlot + 1 - LdmLayout::kFirstRecordSlot) {
        LdmLog("PackAndStoreDB: %x blocks do not fit the database area", uint32_t(blocks));
        return Ldm::Error(WZT_SITE(8), kErrLdmIndex);
    }

    LockDisk(disk);
    struct Unlock {
        LdmDisk& disk;
        ~Unlock() {
            LdmLog("PackAndStoreDB: Unlock Primary disk");
            UnlockDisk(disk);
        }
    } unlock{disk};
    LdmLog("PackAndStoreDB: Pack database");

    Common::Error e = WriteVmdb(disk, vmdb.data(), kVmdbInconsistent);
    if (!e.IsEmpty()) {
        LdmLog("PackAndStoreDB: Update VMDB failed");
        return e;
    }

    uint32_t slot = LdmLayout::kFirstRecordSlot, groupNumber = 1;
    uint32_t volumes = 0, plexes = 0, subdisks = 0, diskRecords = 0;
    for (const auto& owned : records) {
        LdmRecord& r = *owned;
        r.Pack();
        const uint32_t n = r.BlockCount();
        std::vector<uint8_t>& image = r.Blocks();
        for (uint32_t k = 0; k < n; ++k, ++slot) {
            uint8_t* block = &image[size_t(k) * kSlotBytes];
            std::memcpy(block, "VBLK", 4);
            PutBe32(block + 0x04, slot);
            PutBe32(block + 0x08, groupNumber);
            PutBe16(block + 0x0C, uint16_t(k));
            PutBe16(block + 0x0E, uint16_t(n));
            e = WriteVBLK(slot, block, disk);
            if (!e.IsEmpty()) {
                LdmLog("PackAndStoreDB: Error write VBLK");
                return e;
            }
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
    for (uint32_t empty = slot; empty <= dirtyRegionMark; ++empty) {
        uint8_t block[kSlotBytes] = {'V', 'B', 'L', 'K'};
        PutBe32(block + 0x04, empty);
        e = WriteVBLK(empty, block, disk);
        if (!e.IsEmpty()) {
            LdmLog("PackAndStoreDB: Error write VBLK");
            return e;
        }
    }
    dirtyRegionMark = std::max(dirtyRegionMark, slot - 1);

    const uint64_t commitId = MaxCommitId();
    const uint64_t now = SysInfo::GetSystemTime();
    uint8_t* v = vmdb.data();
    PutBe64(v + 0x75, commitId);
    PutBe64(v + 0x7D, commitId);
    PutBe32(v + 0xA1, volumes);
    PutBe32(v + 0x85, volumes);
    PutBe32(v + 0xA5, plexes);
    PutBe32(v + 0x89, plexes);
    PutBe32(v + 0xA9, subdisks);
    PutBe32(v + 0x8D, subdisks);
    PutBe32(v + 0x91, diskRecords);
    PutBe64(v + 0xBD, now);
    PutBe16(v + 0x10, kVmdbConsistent);

    const uint64_t sequence = GetBe64(&disk.privHead[0x18]) + 1;
    disk.UpdatePrivHeadTimestamp(now, sequence);
    disk.UpdateTocSequence(sequence);
    disk.UpdateKlog(commitId);

    e = WriteVmdb(disk, v, kVmdbConsistent);
    if (!e.IsEmpty()) {
        LdmLog("PackAndStoreDB: Update VMDB failed");
        return e;
    }
    disk.vmdbTimestamp = now;
    timestamp = now;
    LdmLog("PackAndStoreDB: Complete");
    return Common::Error();
}

Common::Error LdmDgAccess::ReplicateDB(LdmDisk& target) {
    if (target.type != kLdmDiskDynamic) return Ldm::Error(WZT_SITE(9), kErrLdmDiskType);
    if (&target == primary) return Common::Error();
    if (!primary) return Ldm::Error(WZT_SITE(10), kErrLdmCorrupt);
    LdmDisk& source = *primary;
    LdmLog("ReplicateDB: Lock Target ldisk");
    LockDisk(target);
    LdmLog("ReplicateDB: Lock Primary ldisk");
    LockDisk(source);
    struct Unlock {
        LdmDisk& source;
        LdmDisk& target;
        ~Unlock() {
            LdmLog("ReplicateDB: Unlock Primary Disk");
            UnlockDisk(source);
            LdmLog("ReplicateDB: Unlock Target Disk");
            UnlockDisk(target);
        }
    } unlock{source, target};

    // The target's own VMDB is marked inconsistent before its slots change.
    uint8_t sector[kSectorBytes];
    Common::Error e = target.ReadSectors(target.configStart, sector, 1);
    if (e.IsEmpty()) e = WriteVmdb(target, sector, kVmdbInconsistent);
    if (!e.IsEmpty()) {
        LdmLog("ReplicateDB: Error write target disk sector");
        return WithCause(Ldm::Error(WZT_SITE(11), kErrLdmIo), e);
    }

    const uint64_t transfer = std::min(source.configSize, target.configSize);
    LdmLog("ReplicateDB: TransferLen = %x", uint32_t(transfer));
    Common::Error failed;
    for (uint64_t k = 1; k < transfer; ++k) {
        e = source.ReadSectors(source.configStart + k, sector, 1);
        if (!e.IsEmpty()) {
            // A sector that cannot be read is not copied; the target then
            // keeps its inconsistent VMDB.
            LdmLog("ReplicateDB: Error read primary disk sector");
            if (failed.IsEmpty()) failed = WithCause(Ldm::Error(WZT_SITE(12), kErrLdmIo), e);
            continue;
        }
        e = target.WriteSectors(target.configStart + k, sector, 1);
        if (!e.IsEmpty()) {
            LdmLog("ReplicateDB: Error write target disk sector");
            if (failed.IsEmpty()) failed = WithCause(Ldm::Error(WZT_SITE(13), kErrLdmIo), e);
        }
    }
    if (target.configSize > source.configSize) {
        LdmLog("ReplicateDB: Zero rest of unused area");
        for (uint64_t slot = source.configSize * kSlotsPerSector; slot < target.configSize * kSlotsPerSector; ++slot) {
            uint8_t block[kSlotBytes] = {'V', 'B', 'L', 'K'};
            PutBe32(block + 0x04, uint32_t(slot));
            e = WriteVBLK(uint32_t(slot), block, target);
            if (e.IsEmpty()) continue;
            LdmLog("ReplicateDB: Error write empty VBLK on target disk");
            // Slots beyond the bound are refused and hold no record.
            if (e.GetCode() == kErrLdmIo && failed.IsEmpty()) failed = e;
        }
    }
    LdmLog("ReplicateDB: Update Disk Timestamp");
    const uint64_t sequence = GetBe64(&source.privHead[0x18]) + 1;
    target.UpdatePrivHeadTimestamp(GetBe64(&vmdb[0xBD]), sequence);
    target.UpdateTocSequence(sequence);
    target.UpdateKlog(MaxCommitId());
    if (!failed.IsEmpty()) return failed;

    // The VMDB sector last: with it the target holds the new database.
    e = source.ReadSectors(source.configStart, sector, 1);
    if (e.IsEmpty()) e = target.WriteSectors(target.configStart, sector, 1);
    if (!e.IsEmpty()) {
        LdmLog("ReplicateDB: Error write target disk sector");
        return WithCause(Ldm::Error(WZT_SITE(14), kErrLdmIo), e);
    }
    target.vmdbTimestamp = GetBe64(sector + 0xBD);
    return Common::Error();
}

Common::Error LdmDgAccess::StoreDatabase() {
    if (!primary) return Common::Error();
    Common::Error e = PackAndStoreDB();
    if (!e.IsEmpty()) return e;
    for (LdmDisk* d : disks) {
        if (d == primary) continue;
        // Disks that are not in state dynamic are refused and keep their
        // old database; a failed copy leaves the target inconsistent.
        Common::Error replicated = ReplicateDB(*d);
        if (!replicated.IsEmpty())
            LdmLog("StoreDatabase: Disk '%s' not updated, error %x", d->diskGuid.c_str(), replicated.GetCode());
    }
    return Common::Error();
}

}  // namespace Fdisk
