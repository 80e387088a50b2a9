// Partition-scheme drivers, their factory and the manager of their layers.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "fdisk/id_object.h"
#include "fdisk/portion.h"

namespace Fdisk {

class Disk;
class PSDriver;
class PSDriverFactory;
class PSMbrDriver;
class PSGptDriver;
class PSRawDriver;

// Disk id -> disk (not owned).
using DiskMap = std::map<uint32_t, Disk*>;

// One operation per driver kind.  The reserved slots stand for driver kinds
// no driver of this engine has; they keep the visitor's layout fixed.
class PSDriverVisitor {
public:
    PSDriverVisitor() = default;
    PSDriverVisitor(const PSDriverVisitor&) = default;
    virtual ~PSDriverVisitor() = default;
    virtual void VisitReservedKind1(PSDriver&) {}
    virtual void VisitMbr(PSMbrDriver&) {}
    virtual void VisitLdm(PSDriver&) {}
    virtual void VisitGpt(PSGptDriver&) {}
    virtual void VisitRaw(PSRawDriver&) {}
    virtual void VisitReservedKind6(PSDriver&) {}
    virtual void VisitReservedKind7(PSDriver&) {}
    virtual void VisitReservedKind8(PSDriver&) {}
};

class PSDriver : public IdObject, public PropertyObject {
public:
    // Where a driver found its scheme.
    class Location {
    public:
        virtual ~Location() = default;
        // Copies of the raw portions of the disks that carry the scheme.
        virtual Layer GetRawPortions() const = 0;
        // Raw portion id -> the sectors that hold the scheme's tables.
        virtual std::map<uint32_t, std::vector<uint64_t>> GetTableSectors() const = 0;
        virtual bool QueryFlag1() const { return false; }
        virtual bool QueryFlag2() const { return false; }
    };

    PSDriver() = default;
    ~PSDriver() override = default;

    virtual std::unique_ptr<PSDriver> Clone() const;
    virtual void Accept(PSDriverVisitor& visitor) = 0;
    virtual Common::Error ProcessDisks(const Layer& rawLayer, const Layer& lowerLayer);
    virtual Common::Error ProcessRawDisks(const DiskMap& disks, const Layer& portions);
    virtual Layer& GetPortions() = 0;
    virtual std::shared_ptr<Location> GetStoreLocation();
    virtual Common::Error ProcessLayer(const Layer& rawLayer, const Layer& lowerLayer);
    virtual Common::Error ReprocessLayer(const Layer& layer);
    virtual Common::Error InitDisks(PSDriverFactory* factory, const DiskMap& disks, const Layer& portions,
                                    const VarContainer& bag);
    virtual Common::Error ConvertDisk(PSDriverFactory* factory, const DiskMap& disks, const Layer& portions,
                                      const VarContainer& bag);
    virtual Common::Error ClearPortions(PSDriverFactory* factory, const Layer& rawLayer, const Layer& remove,
                                        const VarContainer& bag);
    virtual Common::Error ClearScheme(PSDriverFactory* factory, const DiskMap& disks, const Layer& portions,
                                      const VarContainer& bag);
    virtual Common::Error CreatePortion(const VarContainer& bag, uint32_t& newPortionId) = 0;
    virtual Common::Error DeletePortion(const VarContainer& bag) = 0;
    virtual Common::Error ChangePortion(const VarContainer& bag) = 0;
    virtual Common::Error Commit() = 0;
    virtual bool QueryFlag() const { return false; }
    virtual DiskMap& GetDisks() { return disks_; }

protected:
    DiskMap disks_;
};

// One portion per whole disk.
class PSRawDriver : public PSDriver {
public:
    void Accept(PSDriverVisitor& visitor) override { visitor.VisitRaw(*this); }
    Common::Error ProcessRawDisks(const DiskMap& disks, const Layer& portions) override;
    Layer& GetPortions() override { return portions_; }
    Common::Error CreatePortion(const VarContainer& bag, uint32_t& newPortionId) override;
    Common::Error DeletePortion(const VarContainer& bag) override;
    Common::Error ChangePortion(const VarContainer& bag) override;
    Common::Error Commit() override;

private:
    Layer portions_;
};

// The partition-scheme drivers above the raw one, in the order they read
// the layers (each reads the layer the one before made).  A new scheme
// driver joins by adding its row to this table (scheme_drivers.cpp).
struct SchemeDriverRegistration {
    const char* name;
    std::unique_ptr<PSDriver> (*make)();
};
const std::vector<SchemeDriverRegistration>& SchemeDriverRegistry();

class PSDriverFactory {
public:
    PSDriverFactory(uint32_t stageId, uint32_t computerId);
    ~PSDriverFactory();
    PSDriverFactory(const PSDriverFactory&) = delete;
    PSDriverFactory& operator=(const PSDriverFactory&) = delete;

    void Reset();
    PSDriver& GetRawDriver() { return *raw_; }
    // The raw driver or a head driver; throws 0x101C0A.
    PSDriver& GetDriver(uint32_t id);
    bool HasDriver(uint32_t id) const;
    std::vector<PSDriver*> CreateHeadDrivers();
    void RemoveUnusedDrivers();
    const std::map<uint32_t, std::unique_ptr<PSDriver>>& GetHeadDrivers() const { return heads_; }

private:
    uint32_t stageId_;
    uint32_t computerId_;
    std::map<uint32_t, std::unique_ptr<PSDriver>> heads_;
    std::unique_ptr<PSDriver> raw_;
};

class PSManager {
public:
    PSManager(uint32_t stageId, uint32_t computerId) : stageId_(stageId), computerId_(computerId) {}
    virtual ~PSManager() = default;

    // Mode 0: full rebuild; 1: nothing; 2: rebuild after a disk was cleared.
    void Refresh(uint32_t mode);
    void ClearLayers();
    Layer& GetRawLayer();
    Layer& GetHeadLayer();
    std::vector<uint32_t> GetDriverIds() const { return driverIds_; }
    const std::map<uint32_t, Layer>& GetLayers() const { return layers_; }
    bool HasLayer(uint32_t driverId) const { return layers_.count(driverId) != 0; }
    const Layer& GetLayer(uint32_t driverId) const;
    // Searches every layer in driver-id order; throws 0x101C09.
    PSPortion& FindPortion(uint32_t portionId);

    Common::Error CreatePortion(const VarContainer& bag, uint32_t& newPortionId);
    Common::Error DeletePortion(const VarContainer& bag);
    Common::Error ChangePortion(const VarContainer& bag);

private:
    void PruneDriverList();
    void InsertLayer(uint32_t driverId, const Layer& layer, bool head);

    uint32_t stageId_;
    uint32_t computerId_;
    std::map<uint32_t, Layer> layers_;
    std::vector<uint32_t> driverIds_;
    bool hasRaw_ = false;
    bool hasHead_ = false;
    uint32_t rawId_ = 0;
    uint32_t headId_ = 0;
};

}  // namespace Fdisk
