// Easy volumes: the volumes the platform shows as volumes although no
// partition table of the model describes them (dynamic and GPT volumes).
// The computer's pseudo-disk carries them in two holder lists: the
// platform list (as last enumerated) and the visible list (`holders`).
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "engine/disk.h"
#include "engine/holder.h"
#include "engine/volume_location.h"

namespace Engine {

class DiskEasyVol : public Disk {
public:
    explicit DiskEasyVol(Computer* owner);
    ~DiskEasyVol() override;

    bool IsEasyVolDisk() const override { return true; }
    // Only the probe answers; the pseudo-disk has no sectors of its own.
    Common::Error OpInt(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override;
    // Waits for the platform to show the volume of `holder` and attaches
    // it; the base has nothing to wait for.
    virtual Common::Error Refresh(Holder& holder);

    HolderList platformHolders;
};

// The holder of one easy volume.
class HolderEasyVol : public PartitionHolder {
public:
    // From an opened volume: the extents (owned from now on), the handler
    // (the caller's reference passes to the holder), its letter and GUID.
    HolderEasyVol(Disk* disk, std::vector<VolumeLocation> extents, VolHandler* handler);
    // From a description: `guid` 16 bytes or none; `id` 0 for a fresh one.
    HolderEasyVol(Disk* disk, std::vector<VolumeLocation> extents, uint64_t sectorCount, const uint8_t* guid,
                  uint32_t id);
    HolderEasyVol(const HolderEasyVol& other);
    ~HolderEasyVol() override;

    // Restore: the remembered letter and saved user data come back;
    // otherwise they are remembered.
    void KeepState(bool restore) override;
    // The 16-byte volume GUID; null when unknown.
    const uint8_t* GetVolumeGuid() const { return guid_.size() == 16 ? guid_.data() : nullptr; }
    bool GetVolumeGuid(uint8_t (&guid)[16]) const override;
    // The kind word of the volume's information (8 dynamic, 64 Linux LVM,
    // 32 Linux software RAID, 0 else), from `volumeKind`.
    uint32_t GetVolumeInfoKind() const override;
    bool IsVolumeHolder() const override { return true; }
    bool IsTableMember() const { return false; }
    // Sets the current letter and remembers it.
    void SetLetterThrough(uint8_t letter);
    uint8_t RememberedLetter() const { return rememberedLetter_; }
    // The volume's kind (a VolumeKind) as its handler reported it; the
    // matching compares it.
    uint32_t volumeKind = 0;
    // A copy sharing the volume handler: the current letter becomes its
    // current and remembered letter, the stale mark goes with it.
    Holder* Clone() const override;

private:
    uint8_t rememberedLetter_ = 0;
    UserHolderData* savedUserData_ = nullptr;   // owned
    std::vector<uint8_t> guid_;
};

// The matching of easy volumes (EasyVolumeMatches, FindVolumeByExtents)
// lives with the volume locations (volume_location.h).

}  // namespace Engine
