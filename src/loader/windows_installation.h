// One Windows NT installation found on the machine, as the recovery launcher
// changes it: its system volume and folders, whether it is the Windows this
// program runs on, its SYSTEM key (live for the running one, the offline
// hive file for the others), the BootExecute and UnmovableFiles lists, its
// MountedDevices and the translation of paths into its own names.
//
// Each fact is worked out at most once per object; a failure is not tried
// again.  Lookups answer null or false after a trace line; changing
// operations return a Common::Error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/registry/engine_reg_key.h"
#include "file/file_object.h"
#include "loader/mounted_devices.h"
#include "loader/pe_machine.h"
#include "os_inspection/os_detect.h"

namespace LoaderActivator {

enum WindowsInstallationError : uint32_t {
    kErrNoSystemKey = 0x390000,
    kErrNoSystemVolume = 0x390004,
    kErrInstallationReadOnly = 0x390006,
};

class WindowsInstallation {
public:
    // A read-only object opens the offline hive read-only and refuses the
    // BootExecute changes (the UnmovableFiles edits do not look at it).
    explicit WindowsInstallation(bool read_only) : read_only_(read_only) {}

    rio_dir* GetSystemVolume(const qzv::os_info& os);
    std::unique_ptr<rio_dir> OpenWindowsDirectory(const qzv::os_info& os);
    std::unique_ptr<rio_dir> OpenRegistryDirectory(const qzv::os_info& os);
    bool IsRunningSystem(const qzv::os_info& os);
    // The running Windows's native processor when the running test found
    // this installation to be it; else the machine of its
    // "System32\ntdll.dll".
    PeMachineKind GetArchitecture(const qzv::os_info& os);
    Fdisk::RegKey* GetSystemKey(const qzv::os_info& os);
    // Loaded on first use when the SYSTEM key opens.
    const MountedDevicesList& GetMountedDevices(const qzv::os_info& os);
    std::u16string TranslatePath(const qzv::os_info& os, i_dir& folder, const std::u16string& path,
                                 MountedPathKind kind = MountedPathKind::kAny);

    // Copies the program into System32 under `target_name` and registers it
    // in BootExecute with `argument`.
    Common::Error InstallBootExecuteProgram(const qzv::os_info& os, i_dir& source_folder,
                                            const std::u16string& source_path, const std::u16string& target_name,
                                            const std::u16string& argument);
    Common::Error ListBootExecuteArguments(const qzv::os_info& os, const std::u16string& program,
                                           std::vector<std::u16string>& arguments);
    Common::Error RemoveBootExecuteEntry(const qzv::os_info& os, const std::u16string& program,
                                         const std::u16string& argument);
    bool AddUnmovableFile(const qzv::os_info& os, const std::u16string& path);
    bool RemoveUnmovableFile(const qzv::os_info& os, const std::u16string& path);
    void ListUnmovableFiles(const qzv::os_info& os, std::vector<std::u16string>& paths);
    // Writes the changes made to the installation's offline SYSTEM hive;
    // the first error of its writes.  Nothing to do for the running system
    // or when the hive was never opened.
    Common::Error Commit();

private:
    bool read_only_;
    bool volume_done_ = false;
    std::unique_ptr<rio_dir> volume_;
    std::optional<bool> running_;
    std::optional<PeMachineKind> architecture_;
    bool key_done_ = false;
    std::unique_ptr<Fdisk::RegKey> system_key_;
    bool devices_done_ = false;
    MountedDevicesList devices_;
};

// The running Windows described as a detected installation of `computer`:
// its kind, its boot partition (the first active one of the disk with BIOS
// number 0x80), its system partition (by the Windows folder's drive letter)
// and its folder below that partition's root.  Null outside Windows or when
// a part is missing (with a trace line).
std::unique_ptr<qzv::os_info> DescribeRunningWindows(const qzv::computer_info& computer);

}  // namespace LoaderActivator
