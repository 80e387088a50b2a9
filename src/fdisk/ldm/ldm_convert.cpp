// Turning a basic MBR disk into a dynamic disk of a group and an empty
// dynamic disk back into a basic one, without the Windows service.
//
// Order of the writes of a conversion: every check comes first (nothing is
// written when one fails); then the new private region, the disk record and
// one simple volume per partition, and the group's database is stored;
// only then is the partition table changed (partitions retyped to 0x42,
// free space covered by 0x42 partitions).  A conversion cut short before
// the table is committed leaves a disk that every reader still takes as
// basic, with its partitions as they were; never 0x42 partitions over an
// empty database.  A conversion that fails before its table is written
// puts back every database sector it wrote, on the disk and on the other
// disks of the group, so the group keeps its old database.
#define WZT_SOURCE_ID 0x5D1C030C

#include <algorithm>
#include <cstring>

#include "common/guid.h"
#include "fdisk/chs.h"
#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/ldm/ldm_layout.h"
#include "fdisk/ldm/ldm_log.h"
#include "fdisk/ldm/ldm_sector_writes.h"
#include "fdisk/stage.h"
#include "fdisk/var_keys.h"

namespace Fdisk {

namespace {

constexpr uint64_t kPrivateSectors = 2048;

Common::Error ConvertError(uint32_t site, uint32_t code, const char16_t* text) {
    return Ldm::Error(site, uint32_t(WZT_SOURCE_ID), code, text);
}

Common::Error NoDatabaseSpace(uint32_t site) {
    return ConvertError(site, kErrLdmNoDatabaseSpace, u"There is no space on the disk for LDM database creation.");
}

// One MBR portion of a disk as the layer below has it.
struct MbrPortion {
    uint32_t id = 0;
    uint32_t driverId = 0;
    bool free = false;
    uint64_t start = 0, count = 0;
    uint32_t type = 0;
    bool logical = false, active = false;
};

std::vector<MbrPortion> MbrPortionsOf(const Layer& layer, uint32_t diskId) {
    std::vector<MbrPortion> list;
    for (const auto& item : layer) {
        LdmLowerLayerVisitor v(item.second);
        if (!v.mbr || v.mbr->diskId != diskId) continue;
        MbrPortion p;
        p.id = item.first;
        p.driverId = item.second.GetDriverId();
        p.free = item.second.IsFree();
        p.start = v.mbr->start;
        p.count = v.mbr->data.length;
        p.type = v.mbr->data.type;
        p.logical = v.mbr->data.logical != 0;
        p.active = v.mbr->data.active != 0;
        list.push_back(p);
    }
    std::sort(list.begin(), list.end(), [](const MbrPortion& a, const MbrPortion& b) { return a.start < b.start; });
    return list;
}

// One GPT portion of a disk as the layer below has it.
struct GptPortion {
    uint32_t id = 0;
    uint32_t driverId = 0;
    bool free = false;
    uint64_t start = 0, count = 0;
    Common::Guid type{};
};

constexpr const char* kMsrType = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE";
constexpr const char* kEfiSystemType = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";

bool TypeIs(const Common::Guid& type, const char* text) {
    Common::Guid wanted{};
    return Common::ParseGuid(wanted, text) && wanted == type;
}

std::vector<GptPortion> GptPortionsOf(const Layer& layer, uint32_t diskId) {
    std::vector<GptPortion> list;
    for (const auto& item : layer) {
        LdmLowerLayerVisitor v(item.second);
        if (!v.gpt || v.gpt->diskId != diskId) continue;
        GptPortion p;
        p.id = item.first;
        p.driverId = item.second.GetDriverId();
        p.free = item.second.IsFree();
        p.start = v.gpt->start;
        p.count = v.gpt->count;
        p.type = v.gpt->type;
        list.push_back(p);
    }
    std::sort(list.begin(), list.end(), [](const GptPortion& a, const GptPortion& b) { return a.start < b.start; });
    return list;
}

// The MBR table of a converted disk whose leading OEM partition (at
// `oemStart`) lies before the public region, laid out again: every
// partition is deleted and made anew, so that the order of the creations
// gives the table slots: the OEM partition first when it starts on the
// first track boundary `track` (second when it starts behind it), a
// primary partition starting there first otherwise, never a logical one
// first.  The driver makes partitions that end on a cylinder's end only:
// a table with a partition that ends elsewhere, or with logical
// partitions (made anew behind tables of their own), keeps its slots, so
// that no partition moves or shrinks.  Nothing is committed here.
Common::Error ReplayOemLayout(PSDriver& driver, uint32_t diskId, const ChsAddress& geometry, uint64_t track,
                              uint64_t oemStart) {
    std::vector<MbrPortion> list;   // in the order of the driver's layer
    for (const auto& item : driver.GetPortions()) {
        LdmLowerLayerVisitor v(item.second);
        if (!v.mbr || v.mbr->diskId != diskId || item.second.IsFree()) continue;
        MbrPortion p;
        p.id = item.first;
        p.start = v.mbr->start;
        p.count = v.mbr->data.length;
        p.type = v.mbr->data.type;
        p.logical = v.mbr->data.logical != 0;
        p.active = v.mbr->data.active != 0;
        uint64_t end = p.start + p.count - 1;
        if (p.logical || p.count == 0 || !AlignLba(kMoveDownToCylinderEnd, end, geometry) ||
            end != p.start + p.count - 1) {
            LdmLog("ReplayOemLayout: the partition at %llu cannot be made anew; the table keeps its order",
                   (unsigned long long)p.start);
            return Common::Error();
        }
        list.push_back(p);
    }
    for (const MbrPortion& p : list) {
        VarContainer bag;
        bag.Put(Keys::kPortionID, static_cast<unsigned long>(p.id));
        Common::Error e = driver.DeletePortion(bag);
        if (!e.IsEmpty()) return e;
    }
    auto oem = std::find_if(list.begin(), list.end(), [](const MbrPortion& p) { return IsReservedPartitionType(p.type); });
    if (oem != list.end() && oemStart >= track) {
        const MbrPortion moved = *oem;
        const size_t to = std::min<size_t>(oemStart == track ? 0 : 1, list.size() - 1);
        list.erase(oem);
        list.insert(list.begin() + long(to), moved);
    }
    auto firstAfterHead = [&list](auto wanted) { return std::find_if(list.begin() + 1, list.end(), wanted); };
    if (!list.empty() && list.front().start != track) {
        auto at = firstAfterHead([track](const MbrPortion& p) {
            return p.start == track && !p.logical && !IsReservedPartitionType(p.type);
        });
        if (at != list.end()) std::iter_swap(list.begin(), at);
    }
    for (const MbrPortion& p : list) {
        VarContainer bag;
        bag.Put(Keys::kDiskID, static_cast<unsigned long>(diskId));
        bag.Put(Keys::kStart, static_cast<unsigned long long>(p.start));
        bag.Put(Keys::kSize, static_cast<unsigned long long>(p.count));
        bag.Put(Keys::kType, static_cast<unsigned long>(p.type));
        bag.Put(Keys::kBeginAligned, false);
        bag.Put(Keys::kPrimaryFlag, true);
        uint32_t made = 0;
        Common::Error e = driver.CreatePortion(bag, made);
        if (e.IsEmpty() && p.active) {
            VarContainer change;
            change.Put(Keys::kPortionID, static_cast<unsigned long>(made));
            change.Put(Keys::kActiveBootStatus, true);
            e = driver.ChangePortion(change);
        }
        if (!e.IsEmpty()) return e;
    }
    return Common::Error();
}

}  // namespace

bool IsReservedPartitionType(uint32_t type) {
    return type == 0x12 || type == 0x84 || type == 0xA0 || type == 0xDE || type == 0xFE;
}

Common::Error LdmDgAccess::CheckMbrConversion(const std::vector<LdmMbrPartition>& partitions, uint64_t privateStart,
                                              uint64_t publicStart, bool leadingOem) {
    for (size_t i = 0; i < partitions.size(); ++i) {
        const LdmMbrPartition& p = partitions[i];
        if (p.start + p.count > privateStart) {
            LdmLog("CheckMbrConversion: partition at %llu ends inside the private region", (unsigned long long)p.start);
            return NoDatabaseSpace(1);
        }
        // Sector 6 takes a PRIVHEAD copy; the public region's start must
        // not cut a partition in two (only a leading OEM partition lies
        // before it).
        if (p.start <= LdmLayout::kMbrPrivHeadSector && p.start + p.count > LdmLayout::kMbrPrivHeadSector) {
            LdmLog("CheckMbrConversion: partition at %llu covers sector 6", (unsigned long long)p.start);
            return NoDatabaseSpace(2);
        }
        if (p.start < publicStart && !(i == 0 && leadingOem)) {
            LdmLog("CheckMbrConversion: partition at %llu starts before the public region", (unsigned long long)p.start);
            return NoDatabaseSpace(3);
        }
    }
    LdmLog("Convertation MBR -> LDM possible");
    return Common::Error();
}

Common::Error LdmDgAccess::CreateVolumeStrictlyByPartition(LdmDisk& disk, uint64_t start, uint64_t size,
                                                           uint32_t partType, bool active) {
    LdmRecord& volume = NewVolumeRecord(kLdmVolSimple, size, partType, active ? 0xE00011 : 0x800011);
    LdmRecord& plex = NewPlexRecord(volume, 2);

    LdmRecord* diskRecord = FindRecordByRid(disk.rid);
    if (!diskRecord || (diskRecord->kind & 0x0F) != kLdmRecordDisk) {
        LdmLog("CreateVolumeStrictlyByPartitition - internal - Can't find Disk Record for Rid = %x", uint32_t(disk.rid));
        RollBack();
        return ConvertError(10, kErrLdmNoDiskRecord, u"No such disk in the LDM database.");
    }
    NewSubDiskRecord(plex, *diskRecord, start - disk.publicStart, 0, size, 0);

    plex.plex.logComId = NextCommitId();
    volume.volume.id = NextCommitId();
    volume.volume.logComId = NextCommitId();
    disk.GetLdmFreeSpaces();
    if (computer) {
        LdmVolume* object = computer->AddVolume(std::make_unique<LdmVolume>(&volume, this));
        volumes.insert(volumes.begin(), object);
    }
    LdmLog("CreateVolumeStrictlyByPartition: success");
    return Common::Error();
}

void LdmDgAccess::NameDiskRecord(LdmRecord& record) {
    for (uint32_t i = 1;; ++i) {
        const std::string name = "Disk" + std::to_string(i);
        if (!FindRecordByName(name)) {
            record.name = name;
            return;
        }
    }
}

Common::Error LdmDgAccess::ConvertMbrDisk(LdmDisk& disk, PSDriverFactory& factory) {
    if (!disk.engineDisk || !computer) return ConvertError(20, kErrLdmNoDisk, u"No such disk in the LDM database.");
    if (disk.type != kLdmDiskBasic) return ConvertError(21, kErrLdmDiskType, u"An invalid type of disk.");
    if (disk.isGpt) return ConvertGptDisk(disk, factory);
    SimpleDisk* simple = disk.engineDisk->GetSimpleDisk();
    const ChsAddress geometry = simple->GetGeometry();
    const uint64_t total = simple->GetLastSector() + 1;
    const uint64_t perTrack = geometry.sector;
    // The private region ends with the last whole track.
    uint64_t trackEnd = total;
    if (!AlignLba(kMoveDownToTrackEnd, trackEnd, geometry) || trackEnd < kPrivateSectors - 1 ||
        trackEnd >= total)
        return NoDatabaseSpace(22);
    const uint64_t privateStart = trackEnd - (kPrivateSectors - 1);

    const std::vector<MbrPortion> portions = MbrPortionsOf(computer->lowerLayer, disk.GetDiskId());
    // Without an MBR driver over the disk its table cannot be changed.
    if (portions.empty()) return ConvertError(24, kErrLdmDiskType, u"An invalid type of disk.");
    std::vector<LdmMbrPartition> partitions;
    for (const MbrPortion& p : portions)
        if (!p.free) partitions.push_back({p.start, p.count, p.type, p.logical, p.active});
    uint64_t publicStart = perTrack;
    const bool leadingOem = !partitions.empty() && IsReservedPartitionType(partitions.front().type) &&
                            !partitions.front().logical;
    if (leadingOem) publicStart = partitions.front().start + partitions.front().count;
    if (publicStart >= privateStart) return NoDatabaseSpace(23);
    Common::Error e = CheckMbrConversion(partitions, privateStart, publicStart, leadingOem);
    if (!e.IsEmpty()) return e;

    std::vector<LdmMbrPartition> volumes;
    for (const LdmMbrPartition& p : partitions)
        if (!IsReservedPartitionType(p.type) && p.start >= publicStart) volumes.push_back(p);
    // Until the partition table is written the conversion can be taken
    // back: the database writes are undone when a later step fails.
    LdmSectorWrites writes;
    e = CreateDatabase(disk, false, privateStart, publicStart, privateStart - publicStart, volumes, writes);
    if (!e.IsEmpty()) return UndoOnFailure(writes, e);

    // The partition table last: OEM partitions inside the public region
    // go, the others become 0x42, and 0x42 partitions cover the free space.
    // The driver raises some of its failures; every one undoes the store.
    PSDriver& driver = factory.GetDriver(portions.front().driverId);
    auto table = [&]() -> Common::Error {
        for (const MbrPortion& p : portions) {
            if (p.free || (IsReservedPartitionType(p.type) && p.start < publicStart)) continue;
            VarContainer bag;
            bag.Put(Keys::kDiskID, static_cast<unsigned long>(disk.GetDiskId()));
            bag.Put(Keys::kPortionID, static_cast<unsigned long>(p.id));
            Common::Error changed;
            if (IsReservedPartitionType(p.type)) {
                changed = driver.DeletePortion(bag);
            } else if (p.type != LdmLayout::kLdmMbrType) {
                bag.Put(Keys::kType, static_cast<unsigned long>(LdmLayout::kLdmMbrType));
                changed = driver.ChangePortion(bag);
            }
            if (!changed.IsEmpty()) return changed;
        }
        Common::Error covered = CoverFreeSpace(driver, disk, publicStart, true);
        if (covered.IsEmpty() && leadingOem)
            covered = ReplayOemLayout(driver, disk.GetDiskId(), geometry, perTrack, partitions.front().start);
        return covered.IsEmpty() ? driver.Commit() : covered;
    };
    e = KeepWritesIf(writes, table);
    if (!e.IsEmpty()) return e;
    FollowLowerLayer(driver, disk);
    disk.CalculatePartitionalSpace();
    disk.GetLdmFreeSpaces();
    return Common::Error();
}

Common::Error LdmDgAccess::CreateDatabase(LdmDisk& disk, bool gpt, uint64_t privateStart, uint64_t publicStart,
                                          uint64_t publicLength, const std::vector<LdmMbrPartition>& volumes,
                                          LdmSectorWrites& writes) {
    uint8_t guid[16];
    Common::GenerateGuid(guid, 0);
    disk.diskGuid = LdmLayout::GuidText(guid);
    if (hostGuid.empty()) {
        Common::GenerateGuid(guid, 0);
        hostGuid = LdmLayout::GuidText(guid);
    }
    disk.hostGuid = hostGuid;
    disk.groupGuid = groupGuid;
    disk.groupName = groupName;
    disk.isGpt = gpt;
    disk.privateStart = privateStart;
    disk.privateLength = kPrivateSectors;
    disk.publicStart = publicStart;
    disk.publicLength = publicLength;
    disk.configStart = privateStart + 17;
    disk.configSize = 1481;
    disk.logStart = privateStart + 1498;
    disk.logSize = 224;
    disk.privHeadCopy2 = privateStart + 2047;
    disk.privHeadCopy3 = privateStart + 1856;
    disk.firstPrivHead = gpt ? privateStart + 2047 : LdmLayout::kMbrPrivHeadSector;
    Common::Error e = WritePrivateRegion(disk, writes);
    if (!e.IsEmpty()) return e;

    SaveVolume(nullptr);
    auto recordOwned = std::make_unique<LdmRecord>(1);
    LdmRecord& record = *recordOwned;
    record.kind = kLdmRecordDisk;
    record.version = 3;
    record.rid = NextRid();
    NameDiskRecord(record);
    record.disk.diskGuid = disk.diskGuid;
    record.disk.logId = NextCommitId();
    record.changeMark = true;
    AddRecord(std::move(recordOwned));
    disk.rid = record.rid;
    disk.name = record.name;
    disk.type = kLdmDiskDynamic;
    disk.dbState = kLdmDbValid;
    if (std::find(disks.begin(), disks.end(), &disk) == disks.end()) AddDisk(&disk);
    disk.CalculatePartitionalSpace();
    disk.GetLdmFreeSpaces();
    for (const LdmMbrPartition& p : volumes) {
        e = CreateVolumeStrictlyByPartition(disk, p.start, p.count, p.type, p.active);
        if (!e.IsEmpty()) return e;
    }
    Commit();
    e = StoreDatabase(writes);
    if (!e.IsEmpty()) return e;
    return disk.ClearKlog(writes);
}

Common::Error LdmDgAccess::ConvertGptDisk(LdmDisk& disk, PSDriverFactory& factory) {
    const std::vector<GptPortion> portions = GptPortionsOf(computer->lowerLayer, disk.GetDiskId());
    if (portions.empty()) return ConvertError(50, kErrLdmDiskType, u"An invalid type of disk.");
    const uint64_t total = disk.engineDisk->GetSimpleDisk()->GetLastSector() + 1;
    const GptPortion* msr = nullptr;
    const GptPortion* metadata = nullptr;
    for (const GptPortion& p : portions) {
        if (p.free) continue;
        if (!msr && TypeIs(p.type, kMsrType)) msr = &p;
        if (!metadata && TypeIs(p.type, LdmLayout::kLdmMetadataType)) metadata = &p;
    }
    // A disk without a reserved partition gets one: 32 MiB (128 MiB on a
    // disk of 16 GiB or more) at the start of a leading free space that
    // holds it, else the trailing free space's end (at most all of it).
    // It is only planned here; it is written with the other table changes.
    GptPortion planned;
    if (!msr) {
        const uint64_t sectorSize = disk.engineDisk->GetSimpleDisk()->GetSectorSize();
        const uint64_t bytes = total * sectorSize;
        uint64_t size = (bytes >= (16ull << 30) ? (128ull << 20) : (32ull << 20)) / sectorSize;
        const GptPortion& first = portions.front();
        const GptPortion& last = portions.back();
        if (first.free && first.count >= size) {
            planned.start = first.start;
        } else if (last.free && last.count >= kPrivateSectors) {
            size = std::min(size, last.count);
            planned.start = last.start + last.count - size;
        } else {
            LdmLog("ConvertGptDisk: no space for an MS reserved partition");
            return ConvertError(51, kErrLdmNoMsrSpace, u"There is no space on the disk for MS Reserved Partition creation.");
        }
        planned.count = size;
        Common::ParseGuid(planned.type, kMsrType);
        // One of 2048 sectors or less is not made; nor can it hold the
        // private region.
        if (size > kPrivateSectors) msr = &planned;
    }
    if (!msr && !metadata) return NoDatabaseSpace(55);
    const uint64_t msrEnd = msr && msr->count >= kPrivateSectors + 256 ? msr->start + msr->count : 0;
    const uint64_t privateStart = metadata ? metadata->start : msrEnd ? msrEnd - kPrivateSectors : 0;
    if (privateStart == 0) return NoDatabaseSpace(52);
    const uint64_t publicStart = std::max(msrEnd, privateStart + kPrivateSectors);
    if (total < publicStart + 34) return NoDatabaseSpace(53);
    std::vector<LdmMbrPartition> volumes;
    std::vector<const GptPortion*> data;
    for (const GptPortion& p : portions) {
        if (p.free || TypeIs(p.type, kMsrType) || TypeIs(p.type, LdmLayout::kLdmMetadataType) ||
            TypeIs(p.type, kEfiSystemType))
            continue;
        // A data partition before the public region cannot become a volume.
        if (p.start < publicStart) {
            LdmLog("ConvertGptDisk: partition at %llu lies before the public region", (unsigned long long)p.start);
            return NoDatabaseSpace(54);
        }
        volumes.push_back({p.start, p.count, 7, false, false});
        data.push_back(&p);
    }
    LdmSectorWrites writes;   // undone when the partition table cannot follow
    Common::Error e = CreateDatabase(disk, true, privateStart, publicStart, total - publicStart - 34, volumes, writes);
    if (!e.IsEmpty()) return UndoOnFailure(writes, e);

    // The partition table last: the metadata partition at the reserved
    // partition's end, the data partitions turned into LDM data partitions
    // over all the free space.  The driver raises some of its failures;
    // every one undoes the store.
    PSDriver& driver = factory.GetDriver(portions.front().driverId);
    auto create = [&](uint64_t start, uint64_t count, const char* type, const char16_t* name) {
        VarContainer bag;
        Common::Guid guid{};
        Common::ParseGuid(guid, type);
        bag.Put(Keys::kDiskID, static_cast<unsigned long>(disk.GetDiskId()));
        bag.Put(Keys::kStart, static_cast<unsigned long long>(start));
        bag.Put(Keys::kSize, static_cast<unsigned long long>(count));
        bag.Put(Keys::kPartitionType, guid);
        if (name) bag.Put(Keys::kFriendlyName, std::u16string(name));
        uint32_t made = 0;
        return driver.CreatePortion(bag, made);
    };
    auto table = [&]() -> Common::Error {
        Common::Error step;
        if (msr == &planned) {
            // Made already shrunk for the metadata partition behind it.
            step = create(planned.start, planned.count - (metadata ? 0 : kPrivateSectors), kMsrType,
                          u"Microsoft reserved partition");
            if (!step.IsEmpty()) return step;
        }
        if (!metadata) {
            if (msr != &planned) {
                VarContainer bag;
                bag.Put(Keys::kPortionID, static_cast<unsigned long>(msr->id));
                bag.Put(Keys::kSize, static_cast<unsigned long long>(msr->count - kPrivateSectors));
                step = driver.ChangePortion(bag);
            }
            if (step.IsEmpty()) step = create(privateStart, kPrivateSectors, LdmLayout::kLdmMetadataType, u"LDM metadata partition");
            if (!step.IsEmpty()) return step;
        }
        for (const GptPortion* p : data) {
            VarContainer bag;
            bag.Put(Keys::kPortionID, static_cast<unsigned long>(p->id));
            step = driver.DeletePortion(bag);
            if (!step.IsEmpty()) return step;
        }
        for (int round = 0; round < 128; ++round) {
            const std::vector<GptPortion> now = GptPortionsOf(driver.GetPortions(), disk.GetDiskId());
            auto gap = std::find_if(now.begin(), now.end(),
                                    [publicStart](const GptPortion& p) { return p.free && p.start >= publicStart && p.count; });
            if (gap == now.end()) break;
            step = create(gap->start, gap->count, LdmLayout::kLdmDataType, u"LDM data partition");
            if (!step.IsEmpty()) return step;
        }
        return driver.Commit();
    };
    e = KeepWritesIf(writes, table);
    if (!e.IsEmpty()) return e;
    FollowLowerLayer(driver, disk);
    return Common::Error();
}

Common::Error LdmDgAccess::CoverFreeSpace(PSDriver& driver, LdmDisk& disk, uint64_t from, bool logicalToo) {
    // The MBR driver ends partitions on cylinder boundaries: a gap it
    // cannot cover (too small, or ending inside the first cylinder) stays
    // free space, which dynamic volumes may use as well.
    bool primary = true;
    std::vector<uint64_t> uncovered;
    for (int round = 0; round < 256; ++round) {
        const std::vector<MbrPortion> now = MbrPortionsOf(driver.GetPortions(), disk.GetDiskId());
        auto gap = std::find_if(now.begin(), now.end(), [from, &uncovered](const MbrPortion& p) {
            return p.free && p.start >= from && p.count &&
                   std::find(uncovered.begin(), uncovered.end(), p.start) == uncovered.end();
        });
        if (gap == now.end()) break;
        VarContainer bag;
        bag.Put(Keys::kDiskID, static_cast<unsigned long>(disk.GetDiskId()));
        bag.Put(Keys::kPortionID, static_cast<unsigned long>(gap->id));
        bag.Put(Keys::kStart, static_cast<unsigned long long>(gap->start));
        bag.Put(Keys::kSize, static_cast<unsigned long long>(gap->count));
        bag.Put(Keys::kType, static_cast<unsigned long>(LdmLayout::kLdmMbrType));
        bag.Put(Keys::kBeginAligned, false);
        bag.Put(Keys::kPrimaryFlag, primary);
        uint32_t made = 0;
        Common::Error e = driver.CreatePortion(bag, made);
        if (!e.IsEmpty() && primary && logicalToo && e.GetCode() != kErrMbrNotAligned &&
            e.GetCode() != kErrMbrTooSmall) {
            primary = false;
            bag.Put(Keys::kPrimaryFlag, false);
            e = driver.CreatePortion(bag, made);
        }
        if (e.GetCode() == kErrMbrNotAligned || e.GetCode() == kErrMbrTooSmall) {
            uncovered.push_back(gap->start);
            continue;
        }
        if (!e.IsEmpty()) return e;
    }
    return Common::Error();
}

void LdmDgAccess::FollowLowerLayer(PSDriver& driver, LdmDisk& disk) {
    if (!computer) return;
    for (auto it = computer->lowerLayer.begin(); it != computer->lowerLayer.end();) {
        LdmLowerLayerVisitor v(it->second);
        if ((v.mbr && v.mbr->diskId == disk.GetDiskId()) || (v.gpt && v.gpt->diskId == disk.GetDiskId()))
            it = computer->lowerLayer.erase(it);
        else
            ++it;
    }
    for (const auto& item : driver.GetPortions()) {
        LdmLowerLayerVisitor v(item.second);
        if ((v.mbr && v.mbr->diskId == disk.GetDiskId()) || (v.gpt && v.gpt->diskId == disk.GetDiskId()))
            computer->lowerLayer.insert(item);
    }
    disk.CalculatePartitionalSpace();
    disk.GetLdmFreeSpaces();
}

uint32_t LdmDgAccess::FindPartitionOfVolume(const LdmRecord& volume) const {
    if (!computer || volume.children.empty() || volume.children.front()->children.empty()) return 0;
    // The first sub-disk of the first plex: the oldest of each list.
    const LdmRecord& sd = *volume.children.back()->children.back();
    const LdmRecord* record = FindRecordByRid(sd.subdisk.diskRid);
    const LdmDisk* disk = record ? FindDiskOfDiskRecord(*record) : nullptr;
    if (!disk) return 0;
    const uint64_t start = disk->publicStart + sd.subdisk.start;
    for (const MbrPortion& p : MbrPortionsOf(computer->lowerLayer, disk->GetDiskId()))
        if (!p.free && p.type == LdmLayout::kLdmMbrType && p.start == start && p.count == sd.subdisk.size) return p.id;
    return 0;
}

Common::Error LdmDgAccess::RetainPartition(LdmRecord& volume, LdmDisk& disk, PSDriverFactory& factory, bool primary,
                                           bool active) {
    LdmRecord& sd = *volume.children.front()->children.front();
    PSDriver* driver = nullptr;
    for (const MbrPortion& p : MbrPortionsOf(computer ? computer->lowerLayer : Layer(), disk.GetDiskId())) {
        driver = &factory.GetDriver(p.driverId);
        if (p.free || p.type != LdmLayout::kLdmMbrType) continue;
        const LdmRecord* owner = nullptr;
        for (const auto& r : records)
            if ((r->kind & 0x0F) == kLdmRecordVolume && r.get() != &volume && FindPartitionOfVolume(*r) == p.id)
                owner = r.get();
        if (owner) {
            // Only one partition is the active one.
            if (p.active) active = false;
            continue;
        }
        VarContainer bag;
        bag.Put(Keys::kPortionID, static_cast<unsigned long>(p.id));
        Common::Error e = driver->DeletePortion(bag);
        if (!e.IsEmpty()) return e;
    }
    if (!driver) return ConvertError(40, kErrLdmDiskType, u"An invalid type of disk.");
    VarContainer bag;
    bag.Put(Keys::kDiskID, static_cast<unsigned long>(disk.GetDiskId()));
    bag.Put(Keys::kStart, static_cast<unsigned long long>(disk.publicStart + sd.subdisk.start));
    bag.Put(Keys::kSize, static_cast<unsigned long long>(volume.volume.volSize));
    bag.Put(Keys::kType, static_cast<unsigned long>(LdmLayout::kLdmMbrType));
    bag.Put(Keys::kPrimaryFlag, primary);
    uint32_t made = 0;
    Common::Error e = driver->CreatePortion(bag, made);
    if (!e.IsEmpty()) return e;
    if (active) {
        VarContainer change;
        change.Put(Keys::kPortionID, static_cast<unsigned long>(made));
        change.Put(Keys::kActiveBootStatus, true);
        Common::DropError(driver->ChangePortion(change));   // the flag only marks the boot partition
    }
    // The record follows where the driver placed the partition.
    for (const MbrPortion& p : MbrPortionsOf(driver->GetPortions(), disk.GetDiskId()))
        if (p.id == made) {
            volume.volume.volSize = p.count;
            sd.subdisk.start = p.start - disk.publicStart;
            sd.subdisk.size = p.count;
        }
    e = CoverFreeSpace(*driver, disk, disk.publicStart, false);
    if (e.IsEmpty()) e = driver->Commit();
    if (!e.IsEmpty()) return e;
    FollowLowerLayer(*driver, disk);
    return Common::Error();
}

Common::Error LdmDgAccess::ConvertDiskToBasic(LdmDisk& disk, PSDriverFactory& factory) {
    for (const auto& r : records)
        if ((r->kind & 0x0F) == kLdmRecordSubdisk && r->subdisk.diskRid == disk.rid) {
            LdmLog("ConvertDiskToBasic: Disk is not empty");
            return ConvertError(30, kErrLdmDiskNotEmpty, u"The disk is not empty (contains volumes).");
        }
    if (!computer) return ConvertError(31, kErrLdmNotImplemented, u"Cannot implement the LDM disk operation.");
    // The partitions to delete are known before anything changes.
    const std::vector<MbrPortion> portions = MbrPortionsOf(computer->lowerLayer, disk.GetDiskId());
    std::vector<GptPortion> gptPortions = GptPortionsOf(computer->lowerLayer, disk.GetDiskId());
    gptPortions.erase(std::remove_if(gptPortions.begin(), gptPortions.end(),
                                     [](const GptPortion& p) {
                                         return p.free || !(TypeIs(p.type, LdmLayout::kLdmDataType) ||
                                                            TypeIs(p.type, LdmLayout::kLdmMetadataType));
                                     }),
                      gptPortions.end());
    if (LdmRecord* record = FindRecordByRid(disk.rid)) EraseRecord(*record);
    LeaveDiskList(disk);
    // The other disks forget the disk before its own database goes; the
    // store is undone when the partition table cannot follow.
    LdmSectorWrites writes;
    Common::Error e = StoreDatabase(writes);
    if (!e.IsEmpty()) return UndoOnFailure(writes, e);
    // The driver raises some of its failures; every one undoes the store.
    auto table = [&]() -> Common::Error {
        if (disk.isGpt) {
            // The LDM data and metadata partitions go; the others stay.
            PSDriver* gptDriver = nullptr;
            for (const GptPortion& p : gptPortions) {
                gptDriver = &factory.GetDriver(p.driverId);
                VarContainer bag;
                bag.Put(Keys::kPortionID, static_cast<unsigned long>(p.id));
                Common::Error deleted = gptDriver->DeletePortion(bag);
                if (!deleted.IsEmpty()) return deleted;
            }
            return gptDriver ? gptDriver->Commit() : Common::Error();
        }
        // Only the dynamic partitions go; OEM partitions the conversion kept
        // stay.  The table is committed before the PRIVHEADs are cleared.
        PSDriver* driver = nullptr;
        for (const MbrPortion& p : portions) {
            if (p.free || p.type != LdmLayout::kLdmMbrType) continue;
            driver = &factory.GetDriver(p.driverId);
            VarContainer bag;
            bag.Put(Keys::kPortionID, static_cast<unsigned long>(p.id));
            Common::Error deleted = driver->DeletePortion(bag);
            if (!deleted.IsEmpty()) return deleted;
        }
        return driver ? driver->Commit() : Common::Error();
    };
    e = KeepWritesIf(writes, table);
    if (!e.IsEmpty()) return e;
    if (disk.isGpt) {
        disk.group = nullptr;
        disk.rid = 0;
        disk.type = kLdmDiskBasic;
        return Common::Error();
    }
    const uint8_t zero[LdmLayout::kSectorBytes] = {};
    for (uint8_t i = 0; i < 3; ++i) {
        e = disk.WriteSectors(disk.GetPrivHeadSector(i), zero, 1);
        if (!e.IsEmpty()) return WithCause(ConvertError(32, kErrLdmIo, u"The PRIVHEAD could not be cleared."), e);
    }
    disk.group = nullptr;
    disk.rid = 0;
    disk.type = kLdmDiskBasic;
    return Common::Error();
}

}  // namespace Fdisk
