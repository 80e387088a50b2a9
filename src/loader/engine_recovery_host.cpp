#include "loader/engine_recovery_host.h"

#include "common/log_text.h"
#include "da_api/da_api.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/holder.h"
#include "file/file_object.h"
#include "os_inspection/engine_view.h"
#include "os_inspection/os_detect.h"

namespace LoaderActivator {

namespace {

constexpr int32_t kCmdSelectById = 74;
constexpr int32_t kQueryComputer = 48;
constexpr int32_t kQueryFileSystem = 120;
constexpr uint64_t kFsFat16 = 12;
constexpr uint64_t kFsFat32 = 13;
const char16_t kLauncherPartitionLabel[] = u"CORVANE SVC";

void LogDebug(const char* text) { Common::LogTextA(Common::kLogDebug, 100, 0, text); }

}  // namespace

// The program's root opener answers nothing, so no menu is opened: the
// query answers false and add and remove change nothing.
class EngineRecoveryHost::Menus : public GrubMenuHost {
public:
    std::vector<GrubMenuPartition> Partitions() override { return {}; }
    std::unique_ptr<rio_dir> OpenRoot(uint64_t) override { return nullptr; }
};

EngineRecoveryHost::EngineRecoveryHost() : menus_(std::make_unique<Menus>()) {}
EngineRecoveryHost::~EngineRecoveryHost() = default;

LoaderMachine* EngineRecoveryHost::Machine() {
    return DaApi::DaApiQuery(kQueryComputer) != 0 && EngineLoaderMachine::HasDisks() ? &machine_ : nullptr;
}

bool EngineRecoveryHost::HasKvtPlace() {
    if (!place_looked_up_) {
        place_looked_up_ = true;
        place_ = DaProcessor::FindKvtPlace();
    }
    return bool(place_);
}

std::unique_ptr<rio_dir> EngineRecoveryHost::OpenKvtRoot() {
    if (!HasKvtPlace()) return nullptr;
    rio_dir* root = place_->GetRootDir();   // owned by the place
    if (!root) return nullptr;
    std::unique_ptr<rio_dir> own(root->open_dir(u"."));
    if (!own) Common::DropError(root->take_error());   // no root: the removal reports it
    return own;
}

uint64_t EngineRecoveryHost::KvtPartitionId() {
    if (!HasKvtPlace()) return 0;
    place_->SelectPlacePartition();
    return place_->GetPartitionId();
}

uint64_t EngineRecoveryHost::FindLoaderPartition() {
    for (Engine::Disk* disk = Engine::NextDisk(nullptr); disk; disk = Engine::NextDisk(disk)) {
        for (Engine::Holder* h = disk->holders.First(); h; h = Engine::HolderList::Next(h)) {
            if (!h->IsPartition() || h->GetId() == 0) continue;
            DaApi::DaApiCommand64(kCmdSelectById, h->GetId());
            const uint64_t kind = DaApi::DaApiQuery(kQueryFileSystem);
            if (kind != kFsFat16 && kind != kFsFat32) continue;
            Processor::String label;
            DaProcessor::DaVolumeLabel(label);
            if (label.ToU16() == kLauncherPartitionLabel) return h->GetId();
        }
    }
    return 0;
}

bool EngineRecoveryHost::RestorePartitionBootRecord(uint32_t, uint64_t) {
    LogDebug("The partition's boot record cannot be restored: the engine has no holder range edit");
    return false;
}

bool EngineRecoveryHost::RestoreLoaderPartitionEntry(uint32_t, uint64_t) {
    LogDebug("The launcher partition's entry cannot be restored: the engine has no holder range edit");
    return false;
}

GrubMenuHost& EngineRecoveryHost::GrubMenus() { return *menus_; }

// The installations of the engine's current computer (the one whose disks
// `Machine` answers), found by the OS detection over the engine-backed
// inspection view.  The view moves the command interface's selection; the
// caller's selection is put back afterwards.
void EngineRecoveryHost::ForEachInstallation(const std::function<void(const qzv::os_info&)>& visit) {
    const uint64_t computer_id = DaApi::DaApiQuery(kQueryComputer);
    if (computer_id == 0) {
        LogDebug("No current computer in the engine: the Windows installations are not visited");
        return;
    }
    std::unique_ptr<qzv::computers_workspace> workspace = qzv::create_live_computers_workspace();
    workspace->SaveSelection();
    {
        std::unique_ptr<qzv::computer_info> computer = qzv::da1_creator().CreateComputerInfo(computer_id);
        std::unique_ptr<qzv::os_iterator> found = computer ? qzv::create_os_iterator(*computer) : nullptr;
        for (; found && found->IsValid(); found->Next()) visit(found->GetCurrent());
    }
    workspace->RestoreSelection();
}

void EngineRecoveryHost::DeleteRunningSystemFile(const std::u16string& path) {
    LogDebug("The running Windows's launcher image is not deleted: no unmovable-file library here");
    (void)path;
}

}  // namespace LoaderActivator
