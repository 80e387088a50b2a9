// Snapshot volumes of Windows volumes, over the raw disk library.
//
// A snapshot volume reads a live volume as it was when its snapshot was
// made.  Volumes whose snapshots must agree are joined into one set; the
// library makes one snapshot for the set and adds the further volumes to it.
// While the snapshot runs, the library holds back each write into a used
// block of a member until the old data has been taken: a reader thread per
// set takes it and appends it to a temporary file, the snapshot store, from
// which later reads of those sectors are served.  A volume that can be
// locked exclusively is read directly instead.  Windows only.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "common/error.h"
#include "engine/volume_errors.h"
#include "engine/windows/frzcore_api.h"
#include "fdisk/snapshot_volume.h"

namespace Engine {

// A lock or unlock of the snapshot library counts as done when it succeeded or
// when only the shadow-copy service failed.
inline bool LockStatusOk(Frz::Status status) {
    return status == Frz::kStatusSuccess || status == Frz::kStatusVssError;
}

// A volume error with the library's status as its cause.
inline Fdisk::Error StatusFailure(uint32_t site1, uint32_t site2, uint32_t code, Frz::Status status) {
    return Fdisk::WithCause(VolumeError(site1, site2, code), Common::MakeNtStatusError(status, site1, site2));
}

class VolHandler;
class WinVolHandler;

// Kind flags of a snapshot volume.
enum SnapshotKind : uint32_t {
    kSnapshotFlavourLocked = 0x4,    // the library's flavour 0x10 (with the group key)
    kSnapshotFlavourStarted = 0x8,   // the library's flavour 0x40: started at creation
    kSnapshotRemembered = 0x40,      // read without the block grid
    kSnapshotZeroFill = 0x08000000,  // unreadable blocks read as zeros without asking
    kSnapshotThrough = 0x10000000,   // reads go through the library's snapshot
    kSnapshotLocks = 0x20000000,     // this object holds the library's exclusive volume lock
    kSnapshotDirect = 0x40000000,    // the volume is read directly under that lock
    kSnapshotBitmapSet = 0x80000000,
};

// A snapshot volume that takes its sector geometry and its identity in
// error reports from a volume handler.
class RealSnapshotVolume : public Fdisk::SnapshotVolume {
public:
    explicit RealSnapshotVolume(VolHandler* handler);
    ~RealSnapshotVolume() override;

    uint32_t GetSectorSize() const override { return sectorSize_; }
    uint64_t GetLastSector() const override { return lastSector_; }
    Fdisk::ChsAddress GetGeometry() const override { return geometry_; }

    uint64_t BaseSector() const { return baseSector_; }
    uint32_t Number() const { return number_; }
    uint32_t OwnerId() const { return ownerId_; }

protected:
    uint64_t baseSector_ = 0;
    uint32_t number_ = 0;
    uint32_t ownerId_ = 0;
    // Set while the engine's client was told of this volume's snapshot.
    bool notify_ = false;
    uint32_t sectorSize_ = 512;
    uint64_t lastSector_ = 0;
    Fdisk::ChsAddress geometry_;
};

class SnapshotSet;

// One preserved run: old data of `count` sectors kept in the store file.
struct PreservedRun {
    uint64_t firstSector = 0;
    uint64_t count = 0;
    uint64_t fileOffset = 0;
};

class WinSnapshotVolume : public RealSnapshotVolume {
public:
    // `kind`: the initial kind flags (WinVolHandler::VolCreateSnapshot).
    // The snapshot keeps a reference on the handler.
    WinSnapshotVolume(WinVolHandler* handler, uint32_t kind);
    ~WinSnapshotVolume() override;

    // ---- sector device: read-only -----------------------------------------
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override;
    Common::Error Ioctl(uint32_t, void*, uint32_t, void*, uint32_t) override { return Common::Error(); }

    // ---- snapshot operations ------------------------------------------------
    Common::Error Prepare(uint32_t flags) override;
    Common::Error SetBitmap(uint64_t firstBlockSector, uint32_t sectorsPerBlock, uint64_t blockCount,
                            const uint8_t* bitmap) override;
    Common::Error GetReadInfo(Fdisk::SnapshotVolume*& volume, uint64_t& sector) override;
    Common::Error GetVolumeStat(uint64_t& writeCounter) override;
    bool IsDirectKind() const override { return (kind_ & kSnapshotDirect) != 0; }
    bool IsSnapshotKind() const override {
        return (kind_ & kSnapshotThrough) != 0 && (kind_ & kSnapshotFlavourStarted) == 0;
    }
    uint32_t GetBlockSectors() const override { return sectorsPerBlock_; }
    int32_t GetUnusedAnswer() const override { return -1; }
    Common::Error AllocateMemory(size_t size, void*& address) override;
    Common::Error GetOpenedFileIds(std::vector<uint64_t>& ids) override;
    uint64_t GetTempFileId() const override { return tempFileId_; }
    const void* GetGroupKey() const override;
    bool JoinSet(Fdisk::SnapshotVolume* other) override;
    Common::Error SetSnapshotHandle(uint64_t handle) override;
    Common::Error SetVssEntries(const Fdisk::SnapshotVssEntry* entries, size_t count) override;

    uint32_t Kind() const { return kind_; }
    Frz::Handle VolumeHandle() const { return volumeHandle_; }
    uint32_t DeviceNumber() const { return deviceNumber_; }
    // The preserved runs, by first sector.
    const std::map<uint64_t, PreservedRun>& Runs() const { return runs_; }

private:
    friend class SnapshotSet;

    SnapshotSet* EnsureSet();
    Common::Error ReadPiece(uint64_t sector, uint8_t* buffer, uint64_t count, bool zeroFill, uint64_t& done);
    Common::Error ReadThroughSnapshot(uint64_t sector, uint8_t* buffer, uint64_t count, uint64_t& done);
    Common::Error ReadDirect(uint64_t sector, uint8_t* buffer, uint64_t count);
    Common::Error ReadFromStore(const PreservedRun& run, uint64_t sector, uint8_t* buffer, uint64_t count);
    // Keeps the old data of `count` sectors from `sector` in the store.
    Common::Error Preserve(uint64_t sector, uint64_t count, const uint8_t* data);

    WinVolHandler* handler_;  // one reference
    uint32_t deviceNumber_;
    Frz::Handle volumeHandle_;
    uint32_t kind_;
    uint32_t firstBlockSector_ = 0;
    uint32_t sectorsPerBlock_ = 1;
    uint64_t tempFileId_ = 0;
    std::vector<Fdisk::SnapshotVssEntry> vss_;
    SnapshotSet* set_ = nullptr;  // one reference
    std::map<uint64_t, PreservedRun> runs_;
};

}  // namespace Engine
