#include "fdisk/build_computer.h"

#include <cstring>
#include <vector>

#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_driver.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/stage.h"
#include "fdisk/var_keys.h"

#define WZT_SOURCE_ID 0x5B1D7C2E

namespace Fdisk {

namespace {

// A local computer of the real stage for the time of one request.
class ComputerScope {
public:
    ComputerScope() {
        AcquireStageRegistry();
        StageRegistry& registry = GetStageRegistry();
        stageId_ = registry.GetRealStageId();
        computerId_ = registry.GetStage(stageId_).CreateLocalComputer();
    }
    ~ComputerScope() {
        try {
            GetStageRegistry().GetStage(stageId_).RemoveComputer(computerId_);
        } catch (const Common::Error&) {
            // The computer is gone already: nothing is left to release.
        }
        ReleaseStageRegistry();
    }
    ComputerScope(const ComputerScope&) = delete;
    ComputerScope& operator=(const ComputerScope&) = delete;
    Computer& Get() { return GetComputer(stageId_, computerId_); }

private:
    uint32_t stageId_ = 0;
    uint32_t computerId_ = 0;
};

}  // namespace

Common::Error BuildComputer(OldDisk& disk, const uint8_t (&groupId)[16], uint32_t value) {
    (void)value;   // the conversion has no variant to choose
    try {
        ComputerScope scope;
        Computer& computer = scope.Get();
        computer.GetProperties().Put(Keys::kOldDiskList, std::vector<OldDisk*>{&disk});
        computer.Refresh();
        LdmComputer own;
        LdmComputer& model = LdmModelOf(computer, own);
        LdmDisk* member = model.FindDiskByEngineId(disk.GetIdNumber());
        if (!member) return Ldm::Error(WZT_SITE(2), kErrLdmNoDisk);
        if (member->type != kLdmDiskBasic) return Ldm::Error(WZT_SITE(3), kErrLdmDiskType);
        // The group of that GUID when the model has it, else the machine's
        // own group, else a new one.
        Common::Guid wanted{};
        std::memcpy(&wanted, groupId, sizeof wanted);
        LdmDgAccess* group = model.FindGroupByGuid(wanted);
        if (!group) group = model.FindFirstRootGroup();
        if (!group) {
            group = model.AddGroup(LdmDgAccess::InitNewGroup("ParvellDg0", &model));
            group->ordinal = 1;
            group->root = true;
        }
        return group->ConvertMbrDisk(*member, computer.GetFactory());
    } catch (const Common::Error& e) {
        return e;
    }
}

}  // namespace Fdisk
