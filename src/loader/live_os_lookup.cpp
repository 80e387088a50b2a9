#include "loader/live_os_lookup.h"

#include "config/registry/raw_reg_key.h"
#include "loader/loader_mbr.h"
#include "loader/running_windows.h"
#include "os_inspection/live_hives.h"
#include "os_inspection/names.h"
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
    KeptSelection kept(workspace_);
    std::unique_ptr<qzv::partition_info> partition = computer_->FindPartitionOfFile(&folder);
    if (!partition) return std::nullopt;
    return partition->GetPath();
}

// ---- the installation on disk images ------------------------------------------------------

InstalledSystemLiveOs::~InstalledSystemLiveOs() = default;

bool InstalledSystemLiveOs::ChooseInstallation() {
    if (!computer_) return false;
    KeptSelection kept(workspace_);
    std::unique_ptr<qzv::os_iterator> found = qzv::create_os_iterator(*computer_);
    for (; found && found->IsValid(); found->Next()) {
        const qzv::os_info& os = found->GetCurrent();
        if (!qzv::is_nt_kind(os.GetKind()) || !os.GetSystemPartition() || os.GetSystemRoot().empty()) continue;
        const bool boots = BootsFromFirstDisk(os);
        if (!system_partition_ || boots) {
            system_partition_ = os.GetSystemPartition();
            system_root_ = os.GetSystemRoot();
        }
        if (boots) break;
    }
    if (!system_partition_) qzv_trace_printf("No Windows installation found for the live-OS description");
    return system_partition_ != nullptr;
}

bool InstalledSystemLiveOs::GetWindowsFolder(std::u16string& path) {
    path.clear();
    if (!system_partition_ && !ChooseInstallation()) return false;
    KeptSelection kept(workspace_);
    // The path as that Windows reports its folder when it runs.
    rio_dir* root = Root();
    std::unique_ptr<rio_dir> windows(root ? root->open_dir(system_root_.c_str()) : nullptr);
    if (root && !windows) Common::DropError(root->take_error());   // no hive: the letter stands in
    std::unique_ptr<rio_dir> config(windows ? windows->open_dir(u"system32\\config") : nullptr);
    if (windows && !config) Common::DropError(windows->take_error());
    std::unique_ptr<Fdisk::RegKey> software = config ? RawRegKey::Open(config.get(), u"Software", true) : nullptr;
    if (software) {
        std::u16string value;
        Common::Error error = qzv::read_string_value(*software, kCurrentVersionKey, kSystemRootValue, value);
        if (error.IsEmpty() && !value.empty() && value.size() <= kWindowsFolderLimit) {
            path = value;
            return true;
        }
        Common::DropError(error);   // traced by the registry helpers; the letter stands in
    }
    char letter = system_partition_->GetCurrentDriveLetter();
    if (letter >= 'a' && letter <= 'z') letter = char(letter - 'a' + 'A');
    if (letter < 'A' || letter > 'Z') return false;
    path = qzv::join_path(qzv::make_drive_root(letter), system_root_, u"", u'\\');
    return path.size() <= kWindowsFolderLimit;
}

i_dir* InstalledSystemLiveOs::OpenFolder(const std::u16string&) {
    if (!system_partition_) return nullptr;
    KeptSelection kept(workspace_);
    rio_dir* root = Root();
    if (!root) return nullptr;
    i_dir* folder = root->open_dir(system_root_.c_str());
    if (!folder) Common::DropError(root->take_error());   // the log says the folder was bad
    return folder;
}

rio_dir* InstalledSystemLiveOs::Root() {
    if (!root_ && system_partition_) root_ = system_partition_->GetRootDirectory();
    return root_.get();
}

std::unique_ptr<LiveOsMachine> CreateLiveOs(qzv::computers_workspace& workspace, const qzv::computer_info* computer) {
    if (!qzv::running_windows_folder().empty()) return std::make_unique<RunningSystemLiveOs>(workspace, computer);
    return std::make_unique<InstalledSystemLiveOs>(workspace, computer);
}

}  // namespace LoaderActivator
