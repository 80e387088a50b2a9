// Stages, computers, disks and the process-wide stage registry.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fdisk/driver.h"
#include "fdisk/error_simulation.h"
#include "fdisk/id_object.h"
#include "fdisk/portion.h"

namespace Fdisk {

class Computer;

// The interface kind of a disk, as the old engine reports it.
enum HDInterfaceType : uint32_t { kInterfaceUnknown = 0 };

// Interface address of a disk: (type, host, bus, target), ordered in that order.
struct DiskAddress {
    uint32_t type = 0, host = 0, bus = 0, target = 0;
    bool operator<(const DiskAddress& o) const {
        if (type != o.type) return type < o.type;
        if (host != o.host) return host < o.host;
        if (bus != o.bus) return bus < o.bus;
        return target < o.target;
    }
};

class Disk : public IdObject, public PropertyObject {
public:
    Disk();
    explicit Disk(uint32_t id);
    ~Disk() override = default;
    virtual Common::Error Refresh() = 0;
    virtual SimpleDisk* GetSimpleDisk() = 0;
    virtual Common::Error Lock() = 0;
    virtual Common::Error Unlock() = 0;
    virtual Common::Error Invalidate() { return Common::Error(); }

protected:
    void SetDiskId(uint32_t id) { SetId(id); }
};

// The old engine's disk as the engine core sees it (the getters the engine
// disk reads); the partition object model implements it.
class OldEngineComputer;
class OldDisk {
public:
    virtual ~OldDisk() = default;
    virtual uint32_t GetIdNumber() const = 0;
    virtual uint32_t GetSectorSize() const = 0;
    virtual uint64_t GetLastSector() const = 0;
    virtual uint8_t GetSectorsPerTrack() const = 0;
    virtual uint8_t GetHighestHead() const = 0;
    virtual uint32_t GetHost() const = 0;
    virtual uint32_t GetBus() const = 0;
    virtual uint32_t GetTarget() const = 0;
    virtual uint32_t GetInterfaceType() const = 0;
    virtual uint32_t GetDiskNumber() const = 0;
    virtual OldEngineComputer* GetOwner() const = 0;
    virtual SimpleDisk* GetIo() = 0;
    // What the computer's rebuild reads and feeds back (the old model's
    // disks answer them; the defaults suit disks without a scheme byte).
    virtual bool IsRemoved() { return false; }
    virtual uint8_t GetSchemeType() const { return 0; }
    virtual void SetSchemeType(uint8_t) {}
    virtual void SetSchemeByte2(uint8_t) {}
    virtual void SetCorrupted(bool) {}
};

class OldEngineComputer {
public:
    virtual ~OldEngineComputer() = default;
    virtual bool IsEmulated() const { return false; }
    virtual void SetRestartRequired(uint32_t mark) { restartRequired = mark; }
    virtual void Reread() {}
    uint32_t restartRequired = 0;
};

// Makes the engine disk for an old-engine disk.
std::unique_ptr<Disk> CreateOldEngineDisk(OldDisk& oldDisk);

// A volume of the engine computer: a bag with at least "PortionID" and "Size".
class Volume : public IdObject, public PropertyObject {
public:
    ~Volume() override = default;
    virtual Common::Error Release(int how) { return Common::Error(); }
};

// The volume factory: makes no volume.
std::unique_ptr<Volume> CreateVolume(const VarContainer& bag);

using ErrorSimulationTable = std::map<DiskAddress, std::list<ErrorSimulation::ErrorEntry>>;

class Computer : public IdObject, public PropertyObject {
public:
    explicit Computer(uint32_t stageId);
    ~Computer() override;
    Computer(const Computer&) = delete;
    Computer& operator=(const Computer&) = delete;

    uint32_t GetStageId() const { return stageId_; }

    uint32_t AddDisk(std::unique_ptr<Disk> disk);
    void RemoveDisk(uint32_t id);
    void ClearDisks();
    Disk& GetDisk(uint32_t id);
    // Disk id -> disk, the computer's disks and those drivers produced.
    DiskMap& GetDiskMap() { return diskMap_; }
    const std::vector<uint32_t>& GetDiskIds() const { return diskIds_; }
    // Adds disks a driver produced (not owned by the computer).
    void AddDriverDisks(const DiskMap& disks);

    uint32_t AddVolume(std::unique_ptr<Volume> volume);
    bool RemoveVolume(uint32_t id);
    void ClearVolumes();
    Volume& GetVolume(uint32_t id);

    PSPortion& GetPortion(uint32_t id);
    PSManager& GetManager() { return *manager_; }
    PSDriverFactory& GetFactory() { return *factory_; }
    ErrorSimulationTable& GetErrorSimulationTable() { return errorTable_; }

    virtual void Refresh() {}

private:
    std::unique_ptr<Disk> ApplyErrorSimulation(std::unique_ptr<Disk> disk);

    uint32_t stageId_;
    std::map<uint32_t, std::unique_ptr<Disk>> disks_;
    DiskMap diskMap_;
    std::vector<uint32_t> diskIds_;
    std::map<uint32_t, std::unique_ptr<Volume>> volumes_;
    std::unique_ptr<PSManager> manager_;
    std::unique_ptr<PSDriverFactory> factory_;
    ErrorSimulationTable errorTable_;
};

// The computer of the local machine, filled from the old engine's disks in
// the named variable "OldDiskList".
class LocalComputer : public Computer {
public:
    explicit LocalComputer(uint32_t stageId) : Computer(stageId) {}
    void Refresh() override;
};

class Stage : public IdObject, public PropertyObject {
public:
    class Error : public Fdisk::Error { public: using Fdisk::Error::Error; };

    Stage() = default;
    ~Stage() override;
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    uint32_t CreateLocalComputer();
    bool RemoveComputer(uint32_t id);
    Computer& GetComputer(uint32_t id);
    uint32_t GetLocalComputerId() const { return localComputerId_; }

    virtual Common::Error Reserved1(const VarContainer& bag) = 0;
    virtual Common::Error Create(const VarContainer& bag, uint32_t& volumeId) = 0;
    virtual Common::Error Delete(const VarContainer& bag) = 0;
    virtual Common::Error Change(const VarContainer& bag) = 0;
    virtual Common::Error Reserved5(const VarContainer& bag) = 0;
    virtual Common::Error Reserved6(const VarContainer& bag) = 0;
    virtual Common::Error ClearDisk(const VarContainer& bag) = 0;

private:
    uint32_t localComputerId_ = 0;
    std::map<uint32_t, std::unique_ptr<IdObject>> objects_;
    std::map<uint32_t, std::unique_ptr<Computer>> computers_;
};

class RealStage : public Stage {
public:
    Common::Error Reserved1(const VarContainer& bag) override;
    Common::Error Create(const VarContainer& bag, uint32_t& volumeId) override;
    Common::Error Delete(const VarContainer& bag) override;
    Common::Error Change(const VarContainer& bag) override;
    Common::Error Reserved5(const VarContainer& bag) override;
    Common::Error Reserved6(const VarContainer& bag) override;
    Common::Error ClearDisk(const VarContainer& bag) override;
};

class StageRegistry {
public:
    StageRegistry();
    ~StageRegistry();
    uint32_t GetRealStageId() const { return realStageId_; }
    Stage& GetStage(uint32_t id);

private:
    std::map<uint32_t, std::unique_ptr<Stage>> stages_;
    uint32_t realStageId_ = 0;
};

void AcquireStageRegistry();
void ReleaseStageRegistry();
// The registry; throws 0x101C02 while there is none.
StageRegistry& GetStageRegistry();

Stage& GetStage(uint32_t stageId);
Computer& GetComputer(uint32_t stageId, uint32_t computerId);
Disk& GetDisk(uint32_t stageId, uint32_t computerId, uint32_t diskId);
Volume& GetVolume(uint32_t stageId, uint32_t computerId, uint32_t volumeId);
PSPortion& GetPortion(uint32_t stageId, uint32_t computerId, uint32_t portionId);

// Disk-group identity of a computer's dynamic disks (all zero / empty when
// it has none).
Common::Guid GetDiskGroupGuid(Computer& computer);
std::string GetDiskGroupName(Computer& computer);

}  // namespace Fdisk
