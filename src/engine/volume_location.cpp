#define WZT_SOURCE_ID 0x00E01131
#include "engine/volume_location.h"

#include <vector>

#include "engine/bridge/simple_mirror.h"
#include "engine/computer.h"
#include "engine/engine_error.h"
#include "engine/engine_state.h"
#include "engine/vol_handler.h"

namespace Engine {

Disk* FindLocationDisk(Computer* computer, const VolumeLocation& record) {
    Disk* disk = FindDiskByNumber(int32_t(record.diskNumber));
    if (!disk && record.deviceNumber != 0) disk = FindDiskByDevice(computer, record.deviceNumber);
    return disk && disk->BiosVisible() ? disk : nullptr;
}

Common::Error ChooseLocation(Computer* computer, const Holder* holder, const VolumeLocation* records, size_t count,
                             uint32_t /*preferredIndex*/, OfflineVolumeLocation& out) {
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
            if (!chosen || disk->BiosNumber() < lowest) {
                chosen = &records[i];
                lowest = disk->BiosNumber();
            }
        }
        if (!chosen) return EngineError(WZT_SITE(4), kErrLocationNoMachine);
    }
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
    return ChooseLocation(computer, holder, records.data(), records.size(), preferredIndex, out);
}

namespace {

// Releases the caller's reference to a handler on every path.
struct HandlerReference {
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
    if (reference.handler) {
        error = reference.handler->VolGetLocations(records, kind);
        if (!error.IsEmpty()) return error;
    }
    return ChooseLocation(computer, nullptr, records.data(), records.size(), identification.preferredIndex, out);
}

}  // namespace Engine
