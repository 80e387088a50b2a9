// Turns an inspected volume, a folder or an engine holder into the disk extents it occupies, and
// compares holders with lists of extents. A volume that names a holder by id is answered from that
// holder; otherwise its computer is found, its path becomes a volume number, and the opened volume
// is asked for its locations. The offline query then narrows the records to a single one on a
// BIOS-visible disk, whereas the folder query returns them all. Failures come back as engine
// errors, several of them wrapping the platform's error as their cause.
#define WZT_SOURCE_ID 0x00E01131
#include "engine/volume_location.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/bridge/simple_mirror.h"
#include "engine/computer.h"
#include "engine/engine_error.h"
#include "engine/engine_state.h"
#include "engine/lookups.h"
#include "engine/vol_handler.h"

namespace Engine {
namespace {

constexpr uint8_t kTypeLinuxLvm = 0x8E;
constexpr uint8_t kTypeLinuxRaid = 0xFD;

}  // namespace

Disk* FindLocationDisk(Computer* computer, const VolumeLocation& record) {
    Disk* disk = FindDiskByNumber(int32_t(record.diskNumber));
    // The device number is tried only when the disk number finds nothing, and 0 counts as no
    // device. A disk found by number but not visible to the BIOS ends in null without this second
    // lookup.
    if (!disk && record.deviceNumber != 0) disk = FindDiskByDevice(computer, record.deviceNumber);
    return disk && disk->BiosVisible() ? disk : nullptr;
}

Common::Error ChooseLocation(Computer* computer, const Holder* holder, const VolumeLocation* records, size_t count,
                             uint32_t /*preferredIndex*/, OfflineVolumeLocation& out) {
    // Cleared before any check, so every error return leaves the answer empty.
    out = OfflineVolumeLocation();
    if (!records || count == 0) return EngineError(WZT_SITE(1), kErrLocationNoRecords);
    const VolumeLocation* chosen = records;
    if (count > 1) {
        if (!IsLocalComputer(computer)) return EngineError(WZT_SITE(2), kErrLocationLdmType);
        bool simpleMirror = false;
        Common::Error mirrorError = Fdisk::Old::IsSimpleMirror(holder, simpleMirror);
        if (!mirrorError.IsEmpty()) return mirrorError;
        if (!simpleMirror) return EngineError(WZT_SITE(3), kErrLocationNotMirror);
        // Any plex holds the whole volume: take the one the firmware sees
        // first, the disk of the lowest BIOS number.
        chosen = nullptr;
        uint8_t lowest = 0;
        for (size_t i = 0; i < count; ++i) {
            Disk* disk = FindLocationDisk(computer, records[i]);
            if (!disk) continue;
            // The first usable record is taken unconditionally, so the initial 0 in lowest is
            // never compared. With BIOS numbers 0x82, none and 0x80 the third record wins; on a
            // tie the earlier one stays.
            if (!chosen || disk->BiosNumber() < lowest) {
                chosen = &records[i];
                lowest = disk->BiosNumber();
            }
        }
        if (!chosen) return EngineError(WZT_SITE(4), kErrLocationNoMachine);
    }
    // A single record has not been looked up until now, so this is where an unknown or
    // BIOS-invisible disk is rejected for it.
    Disk* disk = FindLocationDisk(computer, *chosen);
    if (!disk) return EngineError(WZT_SITE(5), kErrLocationNoMachine);
    out.disk = disk;
    out.firstSector = chosen->firstSector;
    out.sectorCount = chosen->sectorCount;
    return Common::Error();
}

Common::Error HolderLocation(const Holder* holder, uint32_t preferredIndex, OfflineVolumeLocation& out) {
    out = OfflineVolumeLocation();
    std::vector<VolumeLocation> records;
    if (holder && holder->IsPartition()) records = static_cast<const PartitionHolder*>(holder)->GetLocations();
    Computer* computer = holder ? holder->GetComputer() : nullptr;
    // A null holder or one that is no partition arrives here with no records, which ChooseLocation
    // reports as kErrLocationNoRecords before it uses the computer.
    return ChooseLocation(computer, holder, records.data(), records.size(), preferredIndex, out);
}

namespace {

// Releases the caller's reference to a handler on every path.
struct HandlerReference {
    // Filled directly by SbOpenVolume through a reference. A copy of this struct would release the
    // same reference twice.
    VolHandler* handler = nullptr;
    ~HandlerReference() {
        if (handler) handler->Release();
    }
};

}  // namespace

Common::Error FillOfflineDiskInfo(InspectedVolume& volume, OfflineVolumeLocation& out) {
    out = OfflineVolumeLocation();
    VolumeIdentification identification;
    Common::Error identifyError = volume.Identify(identification);
    if (identifyError.IsEmpty() && identification.holderId != 0) {
        // An id that no longer leads to a holder is not an error here: the lookup goes on by
        // computer and path.
        if (const Holder* holder = FindHolder(identification.holderId))
            return HolderLocation(holder, identification.preferredIndex, out);
    }
    if (!identifyError.IsEmpty())
        return Fdisk::WithCause(EngineError(WZT_SITE(6), kErrLocationSystemPath), identifyError);
    Computer* computer = FindComputerOfObject(identification.computerKey, GetPlainComputer());
    if (!computer) return EngineError(WZT_SITE(7), kErrLocationNoMachine);
    uint32_t volumeNumber = 0;
    Common::Error error = computer->SbGetVolumeByPath(identification.volumeKey, volumeNumber);
    if (!error.IsEmpty()) return error;
    HandlerReference reference;
    error = computer->SbOpenVolume(volumeNumber, reference.handler);
    if (!error.IsEmpty()) return error;
    std::vector<VolumeLocation> records;
    uint32_t kind = 0;
    // An open that reports no error but gives no handler leaves the records empty, and
    // ChooseLocation turns that into its error for missing records.
    if (reference.handler) {
        error = reference.handler->VolGetLocations(records, kind);
        if (!error.IsEmpty()) return error;
    }
    return ChooseLocation(computer, nullptr, records.data(), records.size(), identification.preferredIndex, out);
}

namespace {

// Where a folder's location record leads: the holder it names by id, or
// else its computer and the number that computer gives the record's path.
struct FolderVolume {
    VolumeIdentification record;
    // Stays null, and the number below stays 0, when the record names a holder by id.
    Computer* computer = nullptr;
    uint32_t volumeNumber = 0;
};

// On success either record.holderId is nonzero, or computer is set and volumeNumber is nonzero.
// Callers test holderId first and then use the other two unchecked.
Common::Error PlaceFolder(InspectedVolume* folder, FolderVolume& out) {
    out = FolderVolume();
    if (!folder) return EngineError(WZT_SITE(8), kErrLocationNoDir);
    Common::Error error = folder->Identify(out.record);
    if (!error.IsEmpty()) return Fdisk::WithCause(EngineError(WZT_SITE(9), kErrLocationSystemPath), error);
    if (out.record.holderId != 0) return Common::Error();
    out.computer = FindComputerOfObject(out.record.computerKey, GetPlainComputer());
    if (!out.computer) return EngineError(WZT_SITE(11), kErrLocationNoMachine);
    error = out.computer->SbGetVolumeByPath(out.record.volumeKey, out.volumeNumber);
    // Number 0 means no volume, so it fails even when the platform reported no error.
    if (!error.IsEmpty() || out.volumeNumber == 0)
        return Fdisk::WithCause(EngineError(WZT_SITE(12), kErrLocationVolumeIndex), error);
    return Common::Error();
}

}  // namespace

Common::Error GetVolLocationsByDir(InspectedVolume* folder, std::vector<VolumeLocation>& locations, uint8_t& type) {
    locations.clear();
    type = 0;
    FolderVolume place;
    Common::Error error = PlaceFolder(folder, place);
    if (!error.IsEmpty()) return error;
    if (place.record.holderId != 0) {
        const Holder* holder = FindHolder(place.record.holderId);
        if (holder && holder->IsPartition()) locations = static_cast<const PartitionHolder*>(holder)->GetLocations();
        // An unknown holder, one that is no partition and a partition without extents all end in
        // this one error.
        if (locations.empty()) return EngineError(WZT_SITE(10), kErrLocationNoRecords);
    } else {
        Computer* computer = place.computer;
        HandlerReference reference;
        error = computer->SbOpenVolume(place.volumeNumber, reference.handler);
        if (!error.IsEmpty() || !reference.handler)
            return Fdisk::WithCause(EngineError(WZT_SITE(13), kErrLocationOpenVolume), error);
        uint32_t kind = 0;
        error = reference.handler->VolGetLocations(locations, kind);
        if (!error.IsEmpty()) {
            // The handler may have added some extents before it failed; the caller gets none of
            // them.
            locations.clear();
            return Fdisk::WithCause(EngineError(WZT_SITE(14), kErrLocationNoRecords), error);
        }
        for (VolumeLocation& location : locations) {
            // A disk number of 0 is taken as not filled in and is derived from the device number.
            // If no disk has that device, it stays 0.
            if (location.diskNumber != 0) continue;
            if (Disk* disk = FindDiskByDevice(computer, location.deviceNumber))
                location.diskNumber = uint32_t(disk->GetNumber());
        }
        if (kind == kVolumeLinuxLvm) type = kTypeLinuxLvm;
        else if (kind == kVolumeLinuxRaid) type = kTypeLinuxRaid;
    }
    // Reached with type 0 for every volume answered from a holder and for opened volumes that are
    // neither LVM nor RAID. If the first extent's disk is not found, the type remains 0.
    if (type == 0 && !locations.empty()) {
        if (Disk* disk = FindDiskByNumber(int32_t(locations.front().diskNumber))) type = disk->GetSchemeType();
    }
    return Common::Error();
}

Holder* FindHolderOfDir(InspectedVolume* folder) {
    FolderVolume place;
    Common::Error error = PlaceFolder(folder, place);
    if (!error.IsEmpty()) {
        Common::DropError(error);   // a folder that cannot be placed lies on no holder
        return nullptr;
    }
    if (place.record.holderId != 0) return FindHolder(place.record.holderId);
    // PlaceFolder has succeeded without a holder id, so the computer is set and the number is
    // nonzero.
    return FindHolderByVolumeNumber(place.computer, place.volumeNumber);
}

uint32_t VolumeInfoKindOf(uint32_t kind) {
    switch (kind) {
    case kVolumeDynamic: return 8;
    case kVolumeLinuxLvm: return 64;
    case kVolumeLinuxRaid: return 32;
    default: return 0;
    }
}

namespace {

// Works on its own copy, so the caller's order is kept. One nonzero disk number makes the whole
// list sort by disk number, otherwise by device number. Disk 2 sector 63, disk 1 sector 2048 and
// disk 1 sector 63 become 1/63, 1/2048, 2/63.
std::vector<VolumeLocation> Sorted(std::vector<VolumeLocation> extents) {
    bool byDisk = false;
    for (const VolumeLocation& e : extents) byDisk |= e.diskNumber != 0;
    std::sort(extents.begin(), extents.end(), [byDisk](const VolumeLocation& a, const VolumeLocation& b) {
        const uint32_t keyA = byDisk ? a.diskNumber : a.deviceNumber;
        const uint32_t keyB = byDisk ? b.diskNumber : b.deviceNumber;
        if (keyA != keyB) return keyA < keyB;
        return a.firstSector < b.firstSector;
    });
    return extents;
}

}  // namespace

bool EasyVolumeMatches(const Holder& holder, const uint8_t* guid, const std::vector<VolumeLocation>& extents,
                       uint32_t kind) {
    if (holder.IsFreeSpace() || !holder.IsPartition()) return false;
    if (guid) {
        uint8_t own[16];
        // When a GUID is given, a holder that has none does not match; a null guid skips the test.
        if (!holder.GetVolumeGuid(own) || std::memcmp(own, guid, sizeof own) != 0) return false;
    }
    if (holder.GetVolumeInfoKind() != VolumeInfoKindOf(kind)) return false;
    const std::vector<VolumeLocation>& ownExtents = static_cast<const PartitionHolder&>(holder).GetLocations();
    // Equal sizes let the loop below index both lists by one counter. Two empty lists match, since
    // nothing is left to compare.
    if (ownExtents.size() != extents.size()) return false;
    const std::vector<VolumeLocation> a = Sorted(ownExtents);
    const std::vector<VolumeLocation> b = Sorted(extents);
    for (size_t i = 0; i < a.size(); ++i) {
        // Disk and device numbers must both agree, so both sides have to be filled in the same
        // way. The volume refresh sets the device numbers of its extents to 0 before it searches.
        if (a[i].diskNumber != b[i].diskNumber || a[i].deviceNumber != b[i].deviceNumber ||
            a[i].firstSector != b[i].firstSector || a[i].sectorCount != b[i].sectorCount)
            return false;
    }
    return true;
}

Holder* FindVolumeByExtents(HolderList& holders, const uint8_t* guid, const std::vector<VolumeLocation>& extents,
                            uint32_t kind) {
    // The first match in list order wins, which matters when no GUID is given and several holders
    // have the same extents.
    for (Holder* h = holders.First(); h; h = HolderList::Next(h))
        if (EasyVolumeMatches(*h, guid, extents, kind)) return h;
    return nullptr;
}

Holder* FindVolumeHolderById(uint32_t id, HolderList& holders) {
    // Free-space holders are compared by id as well; they are not skipped here.
    for (Holder* h = holders.First(); h; h = HolderList::Next(h))
        if (h->GetId() == id) return h;
    return nullptr;
}

}  // namespace Engine
