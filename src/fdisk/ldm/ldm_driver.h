// The partition-scheme driver of dynamic disks: the last head driver; it
// reads the dynamic disks of the layer below into its model and makes one
// portion per dynamic volume (its location reads and writes the volume)
// and one free portion per dynamic disk with free space; the portions of
// basic disks pass through.  Volumes are created, deleted and changed the
// raw way; a real change is stored on the group's disks.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/guid.h"
#include "fdisk/driver.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/ldm/ldm_simple_disk.h"

namespace Fdisk {

// One extent of a dynamic volume, or a free region of a dynamic disk.
struct LdmExtent {
    uint32_t diskId = 0;
    uint64_t start = 0;
    uint64_t size = 0;
    uint64_t volumeOffset = 0;
    uint32_t plexIndex = 0;
    uint32_t column = 0;
    uint32_t resync = 0;
    uint32_t diskState = 0;   // 3 for a free region
};

class LdmLocation : public PSPortion::Location {
public:
    LdmLocation(std::map<uint32_t, LdmExtent> extents, std::shared_ptr<DM::LdmSimpleDisk> io, bool flag1,
                bool flag2)
        : extents(std::move(extents)), io_(std::move(io)), flag1_(flag1), flag2_(flag2) {}
    LdmLocation(const LdmLocation& other);
    void Accept(LocationVisitor& visitor) override { visitor.VisitLdm(*this); }
    std::unique_ptr<Location> Clone() const override { return std::unique_ptr<Location>(new LdmLocation(*this)); }
    SimpleDisk* GetDisk() override { return io_.get(); }
    bool QueryFlag1() const override { return flag1_; }
    bool QueryFlag2() const override { return flag2_; }

    std::map<uint32_t, LdmExtent> extents;
    std::array<uint8_t, 16> volumeGuid{};
    Common::Guid groupGuid{};
    uint64_t size = 0;
    uint32_t layout = 0;
    uint32_t state = 0;
    uint32_t stripeSize = 0;
    std::unique_ptr<PSPortion::Location> partition;   // the lower-layer partition holding the volume
    std::string groupName;

private:
    std::shared_ptr<DM::LdmSimpleDisk> io_;
    bool flag1_, flag2_;
};

// The platform's dynamic-disk flags (bit 0x20: free regions under 1 MiB are
// not offered; 0x40: every group is a root group), computed from the running
// Windows on each call.  A value set with SetLdmPlatformFlags (tests, the
// image tools) holds until UseSystemLdmPlatformFlags; natively, with no system
// to ask, the flags are 0 until set.
uint32_t LdmPlatformFlags();
void SetLdmPlatformFlags(uint32_t flags);
void UseSystemLdmPlatformFlags();

class PSLdmDriver : public PSDriver {
public:
    class LdmDriverLocation : public PSDriver::Location {
    public:
        LdmDriverLocation(Layer portions, std::map<uint32_t, std::vector<uint64_t>> sectors)
            : portions_(std::move(portions)), sectors_(std::move(sectors)) {}
        Layer GetRawPortions() const override { return portions_; }
        std::map<uint32_t, std::vector<uint64_t>> GetTableSectors() const override { return sectors_; }

    private:
        Layer portions_;
        std::map<uint32_t, std::vector<uint64_t>> sectors_;
    };

    PSLdmDriver() : computer_(std::make_unique<LdmComputer>()) {}
    // A deep copy of the model; the portions, layers and absent-disk
    // placeholders are shared with the source (a new id, an empty bag).
    PSLdmDriver(const PSLdmDriver& other);
    ~PSLdmDriver() override;

    std::unique_ptr<PSDriver> Clone() const override;
    void Accept(PSDriverVisitor& visitor) override { visitor.VisitLdm(*this); }
    Common::Error ProcessDisks(const Layer& rawLayer, const Layer& lowerLayer) override;
    Common::Error ProcessRawDisks(const DiskMap& disks, const Layer& lowerLayer) override;
    Layer& GetPortions() override { return portions_; }
    std::shared_ptr<PSDriver::Location> GetStoreLocation() override;
    Common::Error ReprocessLayer(const Layer& layer) override;
    Common::Error CreatePortion(const VarContainer& bag, uint32_t& newPortionId) override;
    Common::Error DeletePortion(const VarContainer& bag) override;
    Common::Error ChangePortion(const VarContainer& bag) override;
    Common::Error Commit() override { return Common::Error(); }
    // Basic disks of `portions` become dynamic disks of the first group (a
    // new "ParvellDg0" when there is none), each once; every disk is
    // checked before the first is converted (0x10900C unknown, 0x1090D4
    // not basic).  Empty dynamic disks with volume extents in `portions`
    // become basic again.  Raw way only; failures are the result.
    Common::Error ConvertDisk(PSDriverFactory* factory, const DiskMap& disks, const Layer& portions,
                              const VarContainer& bag) override;
    Common::Error ClearScheme(PSDriverFactory* factory, const DiskMap& disks, const Layer& portions,
                              const VarContainer& bag) override;
    // True once the Windows ways may no longer be tried.
    bool QueryFlag() const override { return !mayUseWindowsWay_; }
    DiskMap& GetDisks() override { return missingMap_; }

    LdmComputer& GetLdmComputer() { return *computer_; }
    // True when a portion of `layer` is a dynamic volume with an extent on the disk.
    static bool IsDiskInLdmPortion(uint32_t diskId, const Layer& layer);
    // The access ways: the Windows dynamic-disk service (5) or the Virtual
    // Disk Service (6) when they open, else the raw way (4).
    uint32_t TryInitWindowsLdm();
    uint32_t TryInitVds();
    // The way of a real change: 4, unless a Windows way may be tried and opens.
    uint32_t ChooseAccessWay();
    // The disks of each group, for the disk locker to lock a group whole:
    // under a fresh id per group (in the computer's group order), the engine
    // disk ids of the group's members that are present (not Dynamic
    // Missing), in the group's disk order.  Made anew on each call.
    const std::map<uint32_t, std::vector<uint32_t>>& GetDiskGroups();

private:
    // The group and volume record of a volume portion: 0x101C09 for no such
    // portion or a free one, 0x101C0A without a location, 0x109001 when
    // the model holds neither.
    Common::Error FindVolumeOfPortion(uint32_t portionId, LdmDgAccess*& group, LdmRecord*& volume);
    // Space requests from "OpRequest" entries (engine disk ids): the disk
    // must be dynamic (or stalled, with `stalledToo`); with `group` all of
    // one group, which it gives.
    Common::Error SpaceRequests(const LdmOpRequests& given, std::vector<LdmSpaceRequest>& out, bool stalledToo,
                                LdmDgAccess** group);
    // The engine disks and the placeholders of absent members.
    DiskMap AllDisks() const;
    void RebuildPortions();
    void CreateMissingDisks();
    // Marks the sub-disks of the volume (group GUID, volume RID) that missed
    // a write as stale in the model and stores the group (see
    // LdmDgAccess::MarkStaleMembers).
    Common::Error RecordStaleMembers(const Common::Guid& groupGuid, uint64_t volumeRid,
                                     const std::vector<LdmSubDiskDescription>& members);

    std::unique_ptr<LdmComputer> computer_;
    Layer portions_;
    Layer lowerLayer_;
    Layer rawLayer_;
    DiskMap engineDisks_;
    DiskMap missingMap_;
    // Shared with copies: their volumes read through the same placeholders.
    std::map<uint32_t, std::shared_ptr<DiskMissing>> missing_;
    uint32_t stageId_ = 0;
    uint32_t computerId_ = 0;
    bool mayUseWindowsWay_ = true;
    std::map<uint32_t, std::vector<uint32_t>> diskGroups_;   // not copied
    // Held weakly by the volume disks this driver made: a volume disk that
    // outlives the driver (a copy of a portion) can no longer record a
    // stale member, so its writes that would need one fail.
    std::shared_ptr<PSLdmDriver*> self_ = std::make_shared<PSLdmDriver*>(this);
};

class Computer;

// The dynamic-disk model of `computer`: its dynamic-disk driver's own when
// the factory has that driver, else `own`, filled by the start-up scan over
// the layers below the head.
LdmComputer& LdmModelOf(Computer& computer, LdmComputer& own);

}  // namespace Fdisk
