#include "loader/engine_recovery_host.h"

#include "common/log_text.h"
#include "da_api/da_api.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/holder.h"
#include "engine/holder_ops.h"
#include "engine/locks.h"
#include "file/file_object.h"
#include "loader/running_windows.h"
#include "loader/snapshot_library.h"
#include "loader/unmovable_file.h"
#include "os_inspection/engine_view.h"
#include "os_inspection/os_detect.h"
#include "os_inspection/partition_fs.h"

namespace LoaderActivator {

namespace {

constexpr int32_t kCmdNextPartition = 22;
constexpr int32_t kCmdSelectHolder = 73;
constexpr int32_t kQueryHolder = 73;
constexpr int32_t kCmdSelectById = 74;
constexpr int32_t kQueryBiosNumber = 63;
constexpr int32_t kQueryFirstSector = 114;
constexpr int32_t kQueryHasBiosNumber = 237;
constexpr int kBootDiskPointer = 0;        // the pointer kept by the computer's boot disk
constexpr uint8_t kLauncherPointerMark = 0x41;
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

// The loader's boot files lie on the first partition the boot disk's
// boot-record pointer leads into: its root holds "lodekit.sys" and its
// "lodekit" folder "bootsect.sys" or "x.bin".  Such a pointer belongs to
// the loader and stays.
bool EngineRecoveryHost::HasLoaderBootFiles() {
    DaApi::DaApiCommand64(kCmdSelectHolder, 0);
    Engine::Holder* holder = nullptr;
    uint64_t id = 0;
    for (;;) {
        DaApi::DaApiCommand64(kCmdNextPartition, 0);
        holder = reinterpret_cast<Engine::Holder*>(uintptr_t(DaApi::DaApiQuery(kQueryHolder)));
        if (!holder) return false;
        id = DaApi::DaApiQuery(kCmdSelectById);
        if (id != 0 && Engine::CheckHolderRange(*holder)) break;
    }
    std::unique_ptr<rio_dir> root(
        qzv::open_partition_file_system(FsDriver::kFileSystemProbe, id, qzv::kFsModeSystemView));
    if (!root) return false;
    auto exists = [](rio_dir& folder, const char16_t* name) {
        std::unique_ptr<i_file> file(folder.open_file(name, false));
        if (!file) Common::DropError(folder.take_error());   // absent: the answer is no
        return bool(file);
    };
    if (!exists(*root, u"lodekit.sys")) return false;
    std::unique_ptr<rio_dir> folder(root->open_dir(u"lodekit"));
    if (!folder) {
        Common::DropError(root->take_error());   // no folder: no loader files
        return false;
    }
    return exists(*folder, u"bootsect.sys") || exists(*folder, u"x.bin");
}

// The boot disk's pointer into the partition is cleared (the standard boot
// code goes back with it); without such a pointer nothing changes.
bool EngineRecoveryHost::RestorePartitionBootRecord(uint32_t mode, uint64_t partition_id) {
    if (HasLoaderBootFiles() || (mode & kModeGrubBoots) != 0) return true;
    DaApi::DaApiCommand64(kCmdSelectById, partition_id);
    Engine::Holder* holder = reinterpret_cast<Engine::Holder*>(uintptr_t(DaApi::DaApiQuery(kQueryHolder)));
    if (!holder) return true;
    const Engine::BootInfoEdit edit = Engine::FillBootInfoEdit(*holder, kBootDiskPointer);
    if (!edit.set) return true;
    if (!Engine::HolderRequestAccess(*holder, Engine::kAccessWrite, false)) return false;
    const Common::Error applied = Engine::ApplyBootInfo(*edit.disk, Engine::BootRecordInfo(), nullptr);
    if (!applied.IsEmpty()) Common::LogError(Common::kLogDebug, applied);   // left pending for the commit
    Engine::HolderReleaseAccess(*holder, Engine::kAccessWrite);
    return true;
}

// The launcher's own partition becomes the target of its disk's boot-record
// pointer: its first sector, the disk's BIOS number and the launcher's mark.
bool EngineRecoveryHost::RestoreLoaderPartitionEntry(uint32_t mode, uint64_t partition_id) {
    if (HasLoaderBootFiles() || (mode & kModeGrubBoots) != 0) return true;
    DaApi::DaApiCommand64(kCmdSelectById, partition_id);
    if (DaApi::DaApiQuery(kQueryHasBiosNumber) == 0) return true;
    Engine::Holder* holder = reinterpret_cast<Engine::Holder*>(uintptr_t(DaApi::DaApiQuery(kQueryHolder)));
    Engine::Holder* table = holder ? holder->parent : nullptr;
    if (!table || !table->disk || !table->disk->IsPlainDisk()) return true;
    Engine::BootRecordInfo info;
    info.sector = uint32_t(DaApi::DaApiQuery(kQueryFirstSector));
    info.drive = uint8_t(DaApi::DaApiQuery(kQueryBiosNumber));
    info.extra[0] = kLauncherPointerMark;
    if (!Engine::HolderRequestAccess(*table, Engine::kAccessWrite, false)) return false;
    const Common::Error applied =
        Engine::ApplyBootInfo(*static_cast<Engine::PlainDisk*>(table->disk), info, nullptr);
    if (!applied.IsEmpty()) Common::LogError(Common::kLogDebug, applied);   // left pending for the commit
    Engine::HolderReleaseAccess(*table, Engine::kAccessWrite);
    return true;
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
    rio_dir* current = RunningWindowsCurrentDirectory();
    if (!current) {
        LogDebug("No running Windows here: its launcher image is not deleted");
        return;
    }
    DeleteRunningWindowsFile(*current, SystemSnapshotLibrary(), path);
}

}  // namespace LoaderActivator
