// The engine core's GPT partitions and dynamic volumes as holders of the
// object model: after the core twin rebuilt itself, each portion of its
// current stage is visited; a GPT partition or a usable dynamic volume
// becomes a holder on the computer's pseudo-disk (the holder that already
// describes the same volume is kept), and a disk group's free space one
// free-space holder.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/easy_vol.h"
#include "engine/holder_ops.h"
#include "engine/partition_record.h"
#include "fdisk/portion.h"

namespace Fdisk {

class Computer;

namespace Old {

// A dynamic volume.
class LdmHolder : public Engine::HolderEasyVol {
public:
    LdmHolder(Engine::Disk* pseudoDisk, std::vector<Engine::VolumeLocation> extents, uint64_t sectorCount,
              const Engine::PartitionRecordWithGroups& record, Engine::VolHandler* handler, uint32_t id);
    LdmHolder(const LdmHolder& other);

    uint8_t GetType() const override { return kLdmHolderType; }
    bool IsActive() const override { return record_.record.active != 0; }
    bool IsPrimary() const override { return record_.record.primary != 0; }
    Engine::Holder* Clone() const override;
    bool GetPartitionRecord(Engine::PartitionRecordWithGroups& out) const override;
    // Deletes the holder: its identity (id, file-system code, handler) goes
    // to `out` when given, its extents and size go back to its group's
    // free-space holder, and the holder order is rebuilt.
    void Delete(Engine::HolderIdentity* out);

    static constexpr uint8_t kLdmHolderType = 7;

private:
    Engine::PartitionRecordWithGroups record_;
};

// A GPT partition.
class GptHolder : public Engine::HolderEasyVol {
public:
    GptHolder(Engine::Disk* pseudoDisk, std::vector<Engine::VolumeLocation> extents, const uint8_t* guid,
              uint64_t sectorCount, Engine::VolHandler* handler);
    GptHolder(const GptHolder& other);

    uint8_t GetType() const override { return type_; }
    Engine::Holder* Clone() const override;
    bool GetPartitionRecord(Engine::PartitionRecordWithGroups& out) const override;

private:
    uint8_t type_;
};

// The free space of one disk group: its extents of more than 1 MiB.
class LdmFreeSpace : public Engine::Holder {
public:
    LdmFreeSpace(Engine::Disk* pseudoDisk, uint64_t sectorCount, const uint8_t (&groupKey)[16],
                 std::vector<Engine::VolumeLocation> extents);
    ~LdmFreeSpace() override;
    bool GetVolumeGuid(uint8_t (&guid)[16]) const override;
    const std::vector<Engine::VolumeLocation>& GetLocations() const { return extents_; }
    bool IsVolumeHolder() const override { return true; }
    Engine::Holder* Clone() const override;

private:
    uint8_t key_[16];
    std::vector<Engine::VolumeLocation> extents_;
};

// Builds the holders of one portion on the pseudo-disk.
class PortionFillGuid : public LocationVisitor {
public:
    PortionFillGuid(Engine::DiskEasyVol* pseudoDisk, uint32_t stageId, uint32_t computerId, uint32_t holderId)
        : pseudoDisk_(pseudoDisk), stageId_(stageId), computerId_(computerId), holderId_(holderId) {}
    void VisitGpt(GptLocation& location) override;
    void VisitLdm(LdmLocation& location) override;
    // Creates or reuses the holder of a volume; `block` null for one extent.
    void Fill(const uint8_t* guid, std::vector<Engine::VolumeLocation> extents, std::vector<uint8_t>* block);

private:
    Engine::DiskEasyVol* pseudoDisk_;
    uint32_t stageId_;
    uint32_t computerId_;
    uint32_t portionKind_ = 0;
    Engine::PartitionRecordWithGroups record_;
    uint32_t holderId_;
    uint64_t blockSize_ = 0;
};

// Visits one portion of the core computer's current stage.
void FillOldHolders(Computer& coreComputer, PSPortion& portion, Engine::DiskEasyVol* pseudoDisk);
// Adds the free space of a free-space location to the group's holder.
void CreateLdmFreeSpace(Engine::DiskEasyVol* pseudoDisk, LdmLocation& location);
// The free-space holder of the group in the list; none when absent.
Engine::Holder* FindFreeSpace(Engine::HolderList& holders, const uint8_t (&groupKey)[16]);
void DropFreeSpace(Engine::HolderList& holders, const uint8_t (&groupKey)[16]);
// A volume's extents go back to (release) or are taken from (allocate) the
// free-space holder of the list; with release the volume leaves the list,
// otherwise it joins it.  Nothing happens without a free-space holder.
void MergeFreeSpace(Engine::HolderList& holders, Engine::Holder& volume, bool release);
// The first holder of the pseudo-disk's platform list with this id.
Engine::Holder* FindLdmHolder(Engine::DiskEasyVol* pseudoDisk, uint32_t id);

}  // namespace Old
}  // namespace Fdisk
