// The partition-scheme driver for GPT disks: it replaces each protective
// MBR portion (type 0xEE) by the portions of that disk's GUID table.
#pragma once

#include <list>
#include <map>
#include <memory>

#include "fdisk/driver.h"
#include "fdisk/gpt/gpt_partitions.h"
#include "fdisk/mbr/mbr_driver.h"

namespace Fdisk {

// What a location is, to the GPT driver.
enum class EfiLocationKind : int {
    Other = 0,
    ProtectiveEntry = 1,  // an MBR entry of type 0xEE
    FreeGap = 2,          // a free gap of a GPT
};

class IsEfiTypeVisitor : public LocationVisitor {
public:
    void VisitMbr(MbrLocation& l) override;
    void VisitGpt(GptLocation& l) override;
    EfiLocationKind kind = EfiLocationKind::Other;
    uint32_t diskId = 0;
    uint64_t start = 0;
    uint64_t length = 0;
};

class GetGptIdVisitor : public LocationVisitor {
public:
    void VisitGpt(GptLocation& l) override;
    bool found = false;
    GptLocation* location = nullptr;
};

class ChangeGptLocation : public LocationVisitor {
public:
    ChangeGptLocation(uint64_t start, uint64_t count) : start_(start), count_(count) {}
    void VisitGpt(GptLocation& l) override { l.SetPlace(start_, count_); }

private:
    uint64_t start_, count_;
};

class PSGptDriver : public PSDriver {
public:
    class StoreGptContext;

    PSGptDriver();
    ~PSGptDriver() override;

    void Accept(PSDriverVisitor& visitor) override { visitor.VisitGpt(*this); }
    Common::Error ProcessDisks(const Layer& rawLayer, const Layer& lowerLayer) override;
    Layer& GetPortions() override { return portions_; }
    std::shared_ptr<PSDriver::Location> GetStoreLocation() override;
    Common::Error InitDisks(PSDriverFactory*, const DiskMap&, const Layer&, const VarContainer&) override {
        return Common::Error();
    }
    Common::Error ConvertDisk(PSDriverFactory* factory, const DiskMap& disks, const Layer& portions,
                              const VarContainer& bag) override;
    Common::Error ClearScheme(PSDriverFactory* factory, const DiskMap& disks, const Layer& portions,
                              const VarContainer& bag) override;
    Common::Error CreatePortion(const VarContainer& bag, uint32_t& newPortionId) override;
    Common::Error DeletePortion(const VarContainer& bag) override;
    Common::Error ChangePortion(const VarContainer& bag) override;
    Common::Error Commit() override;

    // The table of a disk, or null.
    Gpt::GptPartitions* GetTable(uint32_t diskId);

private:
    void Reset();
    // The MBR driver that made the lower layer's portions of a disk, or null.
    PSMbrDriver* LowerMbrDriver(uint32_t diskId);
    void ClaimForMbrDriver(uint32_t diskId);
    Common::Error RebuildPortions();
    Common::Error LoadDisk(uint32_t diskId, uint64_t start, uint64_t length, Layer& out);
    void AddTablePortions(uint32_t diskId, bool freeOnly, Layer& out);
    struct Found {
        uint32_t portionId;
        Common::Guid unique;
        uint32_t diskId;
        Gpt::GptPartitions* table;
        GptLocation* location;
    };
    Found FindPortion(const VarContainer& bag);

    Layer portions_;
    std::map<uint32_t, std::unique_ptr<Gpt::GptPartitions>> tables_;
    std::list<std::unique_ptr<PSDriver>> mbrDrivers_;
    std::map<uint32_t, SimpleDisk*> disks_;
    Layer rawLayer_;
    Layer inputLayer_;
    std::shared_ptr<StoreGptContext> storeContext_;
    // Disk id -> the driver id of the MBR portions the GPT stands behind.
    std::map<uint32_t, uint32_t> mbrDriverIds_;
    // Lower MBR drivers whose models changed with a GPT edit (a hybrid twin
    // removed): the next Commit writes them too.
    std::map<uint32_t, PSMbrDriver*> touchedMbrDrivers_;
};

// The partition types the engine itself names.
namespace Gpt {
extern const Common::Guid kTypeMicrosoftReserved;
extern const Common::Guid kTypeBasicData;
extern const Common::Guid kTypeLdmMetadata;
extern const Common::Guid kTypeLdmData;
extern const Common::Guid kTypeEfiSystem;
extern const Common::Guid kTypeBiosBoot;
}

}  // namespace Fdisk
