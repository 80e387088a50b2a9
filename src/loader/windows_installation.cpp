/*
 * Answers questions about one Windows installation and edits its boot-time lists. Most of the work
 * rests on two things opened on demand and then kept, the system volume and the SYSTEM key; which
 * key is opened depends on a comparison with the Windows that is running. A stored fact is
 * computed from the `os` of the first call that needs it and returned unchanged afterwards, so one
 * object must serve one installation. List edits go through the stored key, and for an offline
 * hive the caller must finish with Commit to have them written.
 */
#include "loader/windows_installation.h"

#include <cwctype>

#include "common/log_text.h"
#include "config/registry/raw_reg_key.h"
#include "loader/running_windows.h"
#include "loader/windows_lists.h"
#include "loader/loader_mbr.h"
#include "os_inspection/names.h"
#include "os_inspection/os_kinds.h"
#include "os_inspection/trace.h"

#define WZT_SOURCE_ID 0x00B11141

namespace LoaderActivator {

namespace {

constexpr int kLetterViewOfRunningSystem = 8;

// Plain holder that DescribeRunningWindows fills field by field and returns through the base
// class. The getters hand out references to these fields, so what they return must not be used
// after the object is gone.
class RunningOs : public qzv::os_info {
public:
    const std::u16string& GetName() const override { return name; }
    const std::shared_ptr<qzv::partition_info>& GetBootPartition() const override { return boot; }
    const std::shared_ptr<qzv::partition_info>& GetSystemPartition() const override { return system; }
    const std::u16string& GetSystemRoot() const override { return root; }
    const int& GetKind() const override { return kind; }

    std::u16string name;
    std::shared_ptr<qzv::partition_info> boot, system;
    std::u16string root;
    int kind = qzv::kOsUndetermined;
};

// The C library's lower-casing of each unit; texts of other lengths differ.
bool CompareNoCase(const std::u16string& a, const std::u16string& b) {
    // Units are compared one by one, so the lengths must match first; this check also keeps b[i]
    // within range.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towlower(wint_t(a[i])) != std::towlower(wint_t(b[i]))) return false;
    return true;
}

// A null on either side counts as different, even when both are null, so a partition that could
// not be found never helps to identify an installation as the running one.
bool SamePartition(const std::shared_ptr<qzv::partition_info>& a, const std::shared_ptr<qzv::partition_info>& b) {
    return a && b && qzv::same_partition(*a, *b);
}

std::string Narrow(const std::u16string& text) { return qzv::narrow(text); }

}  // namespace

std::unique_ptr<qzv::os_info> DescribeRunningWindows(const qzv::computer_info& computer) {
    RunningWindowsFacts facts;
    if (!ReadRunningWindowsFacts(facts)) return nullptr;
    // The kind is tested before the disks are walked, because the rest of the description makes
    // sense just for an NT system.
    if (!qzv::is_nt_kind(facts.kind)) {
        qzv_trace_printf("Detected os type is not windows NT");
        return nullptr;
    }
    auto os = std::make_unique<RunningOs>();
    os->kind = facts.kind;
    // Kinds count from 1 and table rows from 0: kind 1 reads row 0. The test for >= 1 keeps kind 0
    // from turning into a huge unsigned index. Without an entry or keyword the name stays empty,
    // which is not treated as a failure.
    const qzv::os_kind_entry* entry = os->kind >= 1 ? qzv::os_kind_table_entry(uint32_t(os->kind - 1)) : nullptr;
    if (entry && entry->keyword) os->name = entry->keyword;
    std::unique_ptr<qzv::disk_iterator> disks = computer.CreateDiskIterator();
    for (; disks && disks->IsValid() && !os->boot; disks->Next()) {
        std::unique_ptr<qzv::disk_info> disk = disks->Get();
        // Disks with another BIOS number are passed over, so an active partition on a second disk
        // is not taken for the boot partition.
        if (!disk || disk->GetBiosNumber() != kFirstBiosDisk) continue;
        std::unique_ptr<qzv::partition_iterator> parts = disk->CreatePartitionIterator();
        for (; parts && parts->IsValid(); parts->Next()) {
            std::unique_ptr<qzv::partition_info> partition = parts->Get();
            if (partition && partition->IsActive()) {
                os->boot = std::move(partition);
                // Leaves the partition loop alone; the outer loop then stops because its condition
                // sees that `boot` is set.
                break;
            }
        }
    }
    if (!os->boot) {
        qzv_trace_printf("Boot partition not found");
        return nullptr;
    }
    const std::u16string& folder = facts.windows_directory;
    // Drops the drive prefix to get a path below the partition's root: "C:\Windows" becomes
    // "Windows", while "C:\" has just three characters and gives an empty root. The result must
    // have the same form as GetSystemRoot of a detected installation, since IsRunningSystem
    // compares the two texts.
    os->root = folder.size() > 3 ? folder.substr(3) : std::u16string();
    const char letter = folder.empty() ? 0 : char(folder[0]);
    os->system = computer.FindPartitionByDriveLetter(letter, kLetterViewOfRunningSystem);
    if (!os->system) {
        qzv_trace_printf("Unable to get system partition by letter %c", letter);
        return nullptr;
    }
    return os;
}

rio_dir* WindowsInstallation::GetSystemVolume(const qzv::os_info& os) {
    if (!volume_done_) {
        // Set before the attempt, so a failed mount is remembered as null and its trace line is
        // written once. The returned pointer stays owned by this object; callers must not delete
        // it.
        volume_done_ = true;
        if (os.GetSystemPartition()) volume_ = os.GetSystemPartition()->GetRootDirectory();
        if (!volume_) qzv_trace_printf("Windows system partition mount error");
    }
    return volume_.get();
}

// Opens the folder anew on each call and gives it to the caller; the volume below it is the stored
// one.
std::unique_ptr<rio_dir> WindowsInstallation::OpenWindowsDirectory(const qzv::os_info& os) {
    rio_dir* volume = GetSystemVolume(os);
    if (!volume) return nullptr;
    std::unique_ptr<rio_dir> folder(volume->open_dir(os.GetSystemRoot().c_str()));
    if (!folder) {
        qzv_trace_printf("Unable to open windows directory");
        // The error of a failed open_dir is held by the directory that was asked, here the volume.
        // It is taken and logged at debug level, so the caller learns of the failure from the null
        // result alone.
        Common::LogError(Common::kLogDebug, volume->take_error());
    }
    return folder;
}

std::unique_ptr<rio_dir> WindowsInstallation::OpenRegistryDirectory(const qzv::os_info& os) {
    std::unique_ptr<rio_dir> windows = OpenWindowsDirectory(os);
    // OpenWindowsDirectory has already traced the reason, so nothing is added here.
    if (!windows) return nullptr;
    std::unique_ptr<rio_dir> folder(windows->open_dir(u"system32\\config"));
    if (!folder) {
        qzv_trace_printf("Unable to open windows registry directory");
        Common::LogError(Common::kLogDebug, windows->take_error());
    }
    return folder;
}

bool WindowsInstallation::IsRunningSystem(const qzv::os_info& os) {
    if (running_) return *running_;
    // Every early return below leaves this false in place, so a test that could not be completed
    // counts as "not the running system" from then on, and GetSystemKey then goes to the hive
    // file.
    running_ = false;
    if (!qzv::is_nt_kind(os.GetKind())) {
        qzv_trace_printf("OS type is not Windows NT based");
        return false;
    }
    std::unique_ptr<qzv::disk_info> disk = os.GetBootPartition() ? os.GetBootPartition()->GetDisk() : nullptr;
    std::unique_ptr<qzv::computer_info> computer = disk ? disk->GetComputer() : nullptr;
    // An installation on a computer that is not local cannot be the Windows this program runs on,
    // so the local description is not even built.
    if (!computer || !computer->IsLocal()) return false;
    std::unique_ptr<qzv::os_info> running = DescribeRunningWindows(*computer);
    if (!running) return false;
    // All four facts must agree. The folder name alone is not enough: two installations on one
    // disk may both use "Windows" and share the boot partition, and then just the system partition
    // tells them apart.
    running_ = running->GetKind() == os.GetKind() && CompareNoCase(running->GetSystemRoot(), os.GetSystemRoot()) &&
               SamePartition(running->GetBootPartition(), os.GetBootPartition()) &&
               SamePartition(running->GetSystemPartition(), os.GetSystemPartition());
    return *running_;
}

PeMachineKind WindowsInstallation::GetArchitecture(const qzv::os_info& os) {
    if (architecture_) return *architecture_;
    // Stored first, so each failure below leaves kUnknown as the final answer for this object.
    architecture_ = PeMachineKind::kUnknown;
    uint32_t native = 0;
    // Reads the stored result of the running test without starting that test. If IsRunningSystem
    // has not been called yet, directly or through GetSystemKey, the answer comes from ntdll.dll
    // even for the running Windows, and it stays so because it is stored.
    if (running_ && *running_ && ReadNativeProcessorArchitecture(native)) {
        // These are the processor architecture numbers of the Windows API. A number other than
        // these three, 12 for instance, leaves kUnknown, and ntdll.dll is not consulted
        // afterwards.
        constexpr uint32_t kIntel = 0, kIa64 = 6, kAmd64 = 9;
        if (native == kIntel) architecture_ = PeMachineKind::kX86;
        if (native == kIa64) architecture_ = PeMachineKind::kIa64;
        if (native == kAmd64) architecture_ = PeMachineKind::kX64;
        return *architecture_;
    }
    rio_dir* volume = GetSystemVolume(os);
    if (!volume) return *architecture_;
    std::unique_ptr<rio_dir> windows(volume->open_dir(os.GetSystemRoot().c_str()));
    std::unique_ptr<i_file> library(windows ? windows->open_file(u"System32\\ntdll.dll", false) : nullptr);
    if (!library) {
        // The error sits in whichever directory failed: the Windows folder if that opened and the
        // file did not, else the volume.
        Common::DropError(windows ? windows->take_error() : volume->take_error());   // no library: not determined
        return *architecture_;
    }
    architecture_ = GetPeMachineKind(*library);
    return *architecture_;
}

// The key belongs to this object and is shared by the list edits, the MountedDevices lookup and
// Commit, so changes made through one call are seen by the next. A null result is remembered as
// well.
Fdisk::RegKey* WindowsInstallation::GetSystemKey(const qzv::os_info& os) {
    if (key_done_) return system_key_.get();
    key_done_ = true;
    // The live key is used for the running Windows; any other installation has its hive file
    // opened from system32\config on its own volume.
    if (IsRunningSystem(os)) {
        system_key_ = OpenRunningSystemKey(read_only_);
        if (!system_key_) qzv_trace_printf("Windows %s win32 registry key open error", "System");
        return system_key_.get();
    }
    std::unique_ptr<rio_dir> folder = OpenRegistryDirectory(os);
    if (folder) system_key_ = RawRegKey::Open(folder.get(), u"System", read_only_);
    if (!system_key_) qzv_trace_printf("Windows %s raw registry key open error", "System");
    return system_key_.get();
}

const MountedDevicesList& WindowsInstallation::GetMountedDevices(const qzv::os_info& os) {
    if (!devices_done_) {
        // Marked done before the key is opened, so when the key or the load fails the list is not
        // loaded again.
        devices_done_ = true;
        if (Fdisk::RegKey* key = GetSystemKey(os)) (void)devices_.Load(*key);   // an empty list answers nothing
    }
    return devices_;
}

std::u16string WindowsInstallation::TranslatePath(const qzv::os_info& os, i_dir& folder, const std::u16string& path,
                                                  MountedPathKind kind) {
    std::unique_ptr<qzv::disk_info> disk = os.GetBootPartition() ? os.GetBootPartition()->GetDisk() : nullptr;
    std::unique_ptr<qzv::computer_info> computer = disk ? disk->GetComputer() : nullptr;
    // The translation needs the computer's partitions, reached through the boot partition's disk.
    // An empty string means that this chain broke.
    if (!computer) return std::u16string();
    const bool running = IsRunningSystem(os);
    return GetMountedDevices(os).TranslatePath(*computer, folder, path, running, kind);
}

Common::Error WindowsInstallation::InstallBootExecuteProgram(const qzv::os_info& os, i_dir& source_folder,
                                                             const std::u16string& source_path,
                                                             const std::u16string& target_name,
                                                             const std::u16string& argument) {
    // The volume, the key and both folders are checked before the copy, so a missing one ends the
    // call with nothing changed on the installation.
    if (read_only_) return Common::Error(WZT_SITE(1), kErrInstallationReadOnly);
    rio_dir* volume = GetSystemVolume(os);
    if (!volume) return Common::Error(WZT_SITE(2), kErrNoSystemVolume);
    Fdisk::RegKey* key = GetSystemKey(os);
    if (!key) return Common::Error(WZT_SITE(3), kErrNoSystemKey);
    std::unique_ptr<rio_dir> windows(volume->open_dir(os.GetSystemRoot().c_str()));
    if (!windows) {
        qzv_trace_printf("Unable to open %s dir in system partition", Narrow(os.GetSystemRoot()).c_str());
        return volume->take_error();
    }
    std::unique_ptr<rio_dir> system32(windows->open_dir(u"System32"));
    if (!system32) {
        qzv_trace_printf("Unable to open system32 dir in windows directory");
        return windows->take_error();
    }
    // The copy comes before the registration, so BootExecute does not get an entry for a program
    // that failed to copy. If the registration fails, the copied file stays in System32.
    const Common::Error copied = qzv::copy_file(source_folder, source_path, *system32, target_name);
    if (!copied.IsEmpty()) return copied;
    return AddBootExecuteEntry(*key, target_name, argument);
}

Common::Error WindowsInstallation::ListBootExecuteArguments(const qzv::os_info& os, const std::u16string& program,
                                                            std::vector<std::u16string>& arguments) {
    Fdisk::RegKey* key = GetSystemKey(os);
    if (!key) return Common::Error(WZT_SITE(4), kErrNoSystemKey);
    return ListBootExecuteEntries(*key, program, arguments);
}

Common::Error WindowsInstallation::RemoveBootExecuteEntry(const qzv::os_info& os, const std::u16string& program,
                                                          const std::u16string& argument) {
    if (read_only_) return Common::Error(WZT_SITE(5), kErrInstallationReadOnly);
    Fdisk::RegKey* key = GetSystemKey(os);
    if (!key) return Common::Error(WZT_SITE(6), kErrNoSystemKey);
    return RemoveBootExecuteEntries(*key, program, argument);
}

bool WindowsInstallation::AddUnmovableFile(const qzv::os_info& os, const std::u16string& path) {
    Fdisk::RegKey* key = GetSystemKey(os);
    // False stands for a key that did not open as well as for a failed edit; the caller cannot
    // tell them apart.
    return key && AddUnmovablePath(*key, path);
}

bool WindowsInstallation::RemoveUnmovableFile(const qzv::os_info& os, const std::u16string& path) {
    Fdisk::RegKey* key = GetSystemKey(os);
    return key && RemoveUnmovablePath(*key, path);
}

Common::Error WindowsInstallation::Commit() {
    // Looks at the stored key instead of calling GetSystemKey, so a commit without earlier use
    // does not open the hive just to write nothing.
    if (!system_key_) return Common::Error();
    return RawRegKey::Commit(*system_key_);
}

void WindowsInstallation::ListUnmovableFiles(const qzv::os_info& os, std::vector<std::u16string>& paths) {
    // Cleared before the key is fetched, so on failure the caller gets an empty list and not its
    // old contents.
    paths.clear();
    Fdisk::RegKey* key = GetSystemKey(os);
    if (!key) return;
    std::unique_ptr<qzv::multi_string_list> list = ReadUnmovableFiles(*key);
    // The null test covers a current control set that did not open.
    for (size_t i = 0; list && i < list->Count(); ++i) paths.push_back(list->Entry(i));
}

}  // namespace LoaderActivator
