#define WZT_SOURCE_ID 0x00E01272
// The engine core's side of a dynamic volume the older model creates: the
// request block unpacked into the dynamic-disk driver's creation, and the
// new volume found again and described for the older model.
#include "engine/bridge/dynamic_volume_plan.h"

#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_driver.h"
#include "fdisk/old_disk_list.h"
#include "fdisk/stage.h"
#include "fdisk/var_keys.h"

namespace Fdisk {
namespace Old {

namespace {

// Whether a dynamic volume's location has a member at the block's first
// member's place.
class LdmPortionLocatorByVcc : public LocationVisitor {
public:
    explicit LdmPortionLocatorByVcc(const BlockMemberView& first) : first_(first) {}
    void VisitLdm(LdmLocation& location) override {
        for (const auto& item : location.extents) {
            const LdmExtent& e = item.second;
            if (e.start == first_.start && e.size == first_.count && e.diskId == first_.diskNumber) found = true;
        }
    }
    bool operator()(std::pair<const uint32_t, PSPortion>& entry) {
        found = false;
        entry.second.GetLocation().Accept(*this);
        return found;
    }
    bool found = false;

private:
    BlockMemberView first_;
};

}  // namespace

PSDriver* FindLdmDriver(const std::map<uint32_t, std::unique_ptr<PSDriver>>& drivers) {
    LdmFound isLdm;
    for (const auto& item : drivers)
        if (isLdm(item)) return item.second.get();
    return nullptr;
}

Layer::iterator FindPortionOfVolume(Layer& portions, const VolumeDescriptionBlock& block) {
    BlockView view;
    Common::Error e = ReadBlock(block, view);
    if (!e.IsEmpty() || view.groups.empty() || view.groups.front().members.empty()) {
        Common::DropError(e);   // an unreadable block names no volume
        return portions.end();
    }
    LdmPortionLocatorByVcc locator(view.groups.front().members.front());
    for (auto it = portions.begin(); it != portions.end(); ++it)
        if (locator(*it)) return it;
    return portions.end();
}

Common::Error CreateVolumeThroughEngine(Computer& core, const VolumeDescriptionBlock& request,
                                        VolumeDescriptionBlock& made) {
    try {
        if (core.GetManager().GetLayers().empty()) core.Refresh();
        PSDriverFactory& factory = core.GetFactory();
        PSDriver* driver = FindLdmDriver(factory.GetHeadDrivers());
        if (!driver) return Fdisk::Error(WZT_SITE(1), kErrNoDriver);
        VarContainer bag = UnpackCreateRequest(request);
        bag.Put(Keys::kRealOperation, true);
        bag.Put(Keys::kPSDriverFactory, &factory);
        uint32_t id = 0;
        Common::Error e = driver->CreatePortion(bag, id);
        if (!e.IsEmpty()) return e;
        auto found = driver->GetPortions().find(id);
        LdmLocation* location =
            found == driver->GetPortions().end() ? nullptr : LdmDetector(found->second.GetLocation()).found;
        if (!location) return Fdisk::Error(WZT_SITE(2), kErrNoPartition);
        made = DescribeLdmVolume(*location);
        return Common::Error();
    } catch (const Common::Error& e) {
        return e;
    }
}

}  // namespace Old
}  // namespace Fdisk
