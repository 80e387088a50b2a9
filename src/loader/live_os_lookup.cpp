/*
 * Supplies a Windows folder path, an open directory on it and its partition's path, either from
 * the system running this program or from an installation detected on the computer's disks.
 * CreateLiveOs picks the source by whether a running Windows folder is reported. In the second
 * case the first folder query chooses an installation and keeps it in os_, which OpenFolder
 * depends on, so GetWindowsFolder must come first. Both sources share PartitionTextId. Queries on
 * the computer model run under a guard that restores the workspace selection.
 */
#include "loader/live_os_lookup.h"

#include "config/registry/raw_reg_key.h"
#include "loader/loader_mbr.h"
#include "loader/running_windows.h"
#include "os_inspection/live_hives.h"
#include "os_inspection/offline_registry.h"
#include "os_inspection/os_kinds.h"
#include "os_inspection/trace.h"

namespace LoaderActivator {

namespace {

// What Windows keeps its folder's path in, under its SOFTWARE hive.
constexpr char16_t kCurrentVersionKey[] = u"Microsoft\\Windows NT\\CurrentVersion";
constexpr char16_t kSystemRootValue[] = u"SystemRoot";
// The longest Windows folder the system reports.
constexpr size_t kWindowsFolderLimit = 260;

// The inspection's queries move the command interface's selection; the
// caller's comes back afterwards.
class KeptSelection {
public:
    explicit KeptSelection(qzv::computers_workspace& workspace) : workspace_(workspace) { workspace_.SaveSelection(); }
    ~KeptSelection() { workspace_.RestoreSelection(); }
    KeptSelection(const KeptSelection&) = delete;
    KeptSelection& operator=(const KeptSelection&) = delete;

private:
    qzv::computers_workspace& workspace_;
};

// A missing boot partition, an inactive one or one without a disk counts as not booting, so
// ChooseInstallation can still keep such an installation as its fallback.
bool BootsFromFirstDisk(const qzv::os_info& os) {
    const std::shared_ptr<qzv::partition_info>& boot = os.GetBootPartition();
    if (!boot || !boot->IsActive()) return false;
    std::unique_ptr<qzv::disk_info> disk = boot->GetDisk();
    return disk && disk->GetBiosNumber() == kFirstBiosDisk;
}

}  // namespace

// ---- the running Windows ---------------------------------------------------------------

RunningSystemLiveOs::RunningSystemLiveOs(qzv::computers_workspace& workspace, const qzv::computer_info* computer)
    : workspace_(workspace), computer_(computer) {}

bool RunningSystemLiveOs::GetWindowsFolder(std::u16string& path) {
    path = qzv::running_windows_folder();
    // A path of 260 characters passes and one of 261 is refused. The refused text stays in path,
    // so only the result tells whether it may be used.
    return !path.empty() && path.size() <= kWindowsFolderLimit;
}

i_dir* RunningSystemLiveOs::OpenFolder(const std::u16string& path) {
    rio_dir* current = RunningWindowsCurrentDirectory();
    if (!current) return nullptr;
    i_dir* folder = current->open_dir(path.c_str());
    // The description is left out; its log says the folder was bad.
    if (!folder) Common::DropError(current->take_error());
    return folder;
}

std::optional<std::u16string> RunningSystemLiveOs::PartitionTextId(i_dir& folder) {
    if (!computer_) return std::nullopt;
    // Declared before partition, so partition is destroyed first and the selection restored last,
    // also when a query throws. The returned text is built before either happens.
    KeptSelection kept(workspace_);
    std::unique_ptr<qzv::partition_info> partition = computer_->FindPartitionOfFile(&folder);
    if (!partition) return std::nullopt;
    return partition->GetPath();
}

// ---- the installation on disk images ------------------------------------------------------

namespace {

// The installation chosen, kept beyond the detection's iterator.
class ChosenOs : public qzv::os_info {
public:
    // Strings and kind are copied and the partitions shared, so the object stays whole when the
    // iterator moves on or is destroyed.
    explicit ChosenOs(const qzv::os_info& os)
        : name_(os.GetName()), boot_(os.GetBootPartition()), system_(os.GetSystemPartition()),
          root_(os.GetSystemRoot()), kind_(os.GetKind()) {}
    const std::u16string& GetName() const override { return name_; }
    const std::shared_ptr<qzv::partition_info>& GetBootPartition() const override { return boot_; }
    const std::shared_ptr<qzv::partition_info>& GetSystemPartition() const override { return system_; }
    const std::u16string& GetSystemRoot() const override { return root_; }
    const int& GetKind() const override { return kind_; }

private:
    std::u16string name_;
    std::shared_ptr<qzv::partition_info> boot_, system_;
    std::u16string root_;
    int kind_;
};

}  // namespace

InstalledSystemLiveOs::InstalledSystemLiveOs(qzv::computers_workspace& workspace, const qzv::computer_info* computer)
    : RunningSystemLiveOs(workspace, computer), installation_(true) {}

InstalledSystemLiveOs::~InstalledSystemLiveOs() = default;

// Stores the first usable installation as a fallback; a later one replaces it only if it boots
// from the first disk, which also ends the search. With A, B and C usable and only B booting, A is
// stored, B replaces it and C is not looked at.
bool InstalledSystemLiveOs::ChooseInstallation() {
    if (!computer_) return false;
    KeptSelection kept(workspace_);
    std::unique_ptr<qzv::os_iterator> found = qzv::create_os_iterator(*computer_);
    for (; found && found->IsValid(); found->Next()) {
        const qzv::os_info& os = found->GetCurrent();
        if (!qzv::is_nt_kind(os.GetKind()) || !os.GetSystemPartition() || os.GetSystemRoot().empty()) continue;
        const bool boots = BootsFromFirstDisk(os);
        if (!os_ || boots) os_ = std::make_unique<ChosenOs>(os);
        if (boots) break;
    }
    if (!os_) qzv_trace_printf("No Windows installation found for the live-OS description");
    return os_ != nullptr;
}

bool InstalledSystemLiveOs::GetWindowsFolder(std::u16string& path) {
    path.clear();
    // A successful choice is kept for later calls; a failed search is not, so the next call
    // searches again. ChooseInstallation's own guard has ended before the one below begins.
    if (!os_ && !ChooseInstallation()) return false;
    KeptSelection kept(workspace_);
    std::unique_ptr<rio_dir> config = installation_.OpenRegistryDirectory(*os_);
    std::unique_ptr<Fdisk::RegKey> software = config ? RawRegKey::Open(config.get(), u"Software", true) : nullptr;
    if (software) {
        std::u16string value;
        Common::Error error = qzv::read_string_value(*software, kCurrentVersionKey, kSystemRootValue, value);
        // An unreadable, empty or overlong value does not end the lookup: path is still empty and
        // the drive form below is tried.
        if (error.IsEmpty() && !value.empty() && value.size() <= kWindowsFolderLimit) {
            path = value;
            return true;
        }
        Common::DropError(error);   // traced by the registry helpers; the drive's name stands in
    }
    rio_dir* volume = installation_.GetSystemVolume(*os_);
    if (!volume) return false;
    path = installation_.TranslatePath(*os_, *volume, os_->GetSystemRoot(), MountedPathKind::kDrive);
    return !path.empty() && path.size() <= kWindowsFolderLimit;
}

// The path is ignored because it is in that Windows' own terms; the folder comes from the chosen
// installation instead. Without a choice the answer is null.
i_dir* InstalledSystemLiveOs::OpenFolder(const std::u16string&) {
    if (!os_) return nullptr;
    KeptSelection kept(workspace_);
    return installation_.OpenWindowsDirectory(*os_).release();
}

std::unique_ptr<LiveOsMachine> CreateLiveOs(qzv::computers_workspace& workspace, const qzv::computer_info* computer) {
    // No search happens here; the installed lookup puts it off until its first GetWindowsFolder.
    if (!qzv::running_windows_folder().empty()) return std::make_unique<RunningSystemLiveOs>(workspace, computer);
    return std::make_unique<InstalledSystemLiveOs>(workspace, computer);
}

}  // namespace LoaderActivator
