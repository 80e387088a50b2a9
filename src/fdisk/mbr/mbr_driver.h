// The partition-scheme driver for disks that carry an MBR.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "fdisk/driver.h"
#include "fdisk/mbr/disk_model.h"

namespace Fdisk {

class PSMbrDriver : public PSDriver {
public:
    class StoreMbrLocation;

    PSMbrDriver();
    ~PSMbrDriver() override;

    void Accept(PSDriverVisitor& visitor) override { visitor.VisitMbr(*this); }
    Common::Error ProcessDisks(const Layer& rawLayer, const Layer& lowerLayer) override;
    Layer& GetPortions() override { return portions_; }
    std::shared_ptr<PSDriver::Location> GetStoreLocation() override;
    Common::Error InitDisks(PSDriverFactory* factory, const DiskMap& disks, const Layer& portions,
                            const VarContainer& bag) override;
    Common::Error ConvertDisk(PSDriverFactory* factory, const DiskMap& disks, const Layer& portions,
                              const VarContainer& bag) override;
    Common::Error ClearPortions(PSDriverFactory* factory, const Layer& rawLayer, const Layer& remove,
                                const VarContainer& bag) override;
    Common::Error ClearScheme(PSDriverFactory* factory, const DiskMap& disks, const Layer& portions,
                              const VarContainer& bag) override;
    Common::Error CreatePortion(const VarContainer& bag, uint32_t& newPortionId) override;
    Common::Error DeletePortion(const VarContainer& bag) override;
    Common::Error ChangePortion(const VarContainer& bag) override;
    Common::Error Commit() override;

    // The model of a disk, or null.
    Mbr::DiskModel* GetModel(uint32_t diskId);

    // What a valid GPT behind a disk's protective entry holds: its usable
    // area and its used entries.  On such a disk an MBR partition that
    // overlaps a GPT entry without describing exactly that entry (a hybrid
    // twin) is refused: the two tables would contradict each other.
    struct GptClaim {
        struct Range {
            uint64_t first;
            uint64_t last;
        };
        std::vector<Range> entries;
    };
    void SetGptClaim(uint32_t diskId, GptClaim claim) { gptClaims_[diskId] = std::move(claim); }
    // Removes the MBR twin of a deleted GPT entry (a data entry starting at
    // `first`), if the disk has one; the next Commit writes it.
    void RemoveHybridTwin(uint32_t diskId, uint64_t first, uint64_t last);

private:
    void Reset();
    void RebuildPortions();
    PSPortion MakePortion(uint32_t diskId, Mbr::DiskModel& model, const Mbr::Partition& r, uint64_t viewCount);
    Mbr::DiskModel& ModelOf(uint32_t diskId);
    void ChangeLocation(uint32_t id, const VarContainer& bag);
    // Raises 0x108405 when [start, start + size) contradicts the disk's GPT.
    void CheckAgainstGpt(uint32_t diskId, uint64_t start, uint64_t size) const;

    Layer portions_;
    Layer inputLayer_;
    std::map<uint32_t, std::map<uint64_t, uint32_t>> ids_;
    std::map<uint32_t, std::unique_ptr<Mbr::DiskModel>> models_;
    std::shared_ptr<StoreMbrLocation> storeLocation_;
    std::map<uint32_t, GptClaim> gptClaims_;
};

}  // namespace Fdisk
