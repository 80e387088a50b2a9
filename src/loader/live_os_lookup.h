// Where the live-OS description finds the Windows it describes, over the
// inspection model of one computer:
//   - the running Windows, where one runs this program: the Windows folder
//     the system reports, opened through the process's current directory,
//     and the computer's partition that the engine finds holding it;
//   - elsewhere (disk images, where no Windows runs) the installation the
//     computer boots, as the OS detection finds it: the Windows folder its
//     own registry reports, opened on its system partition.
// The partition's text identifier is its object path in either case.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "loader/live_os_file.h"
#include "loader/windows_installation.h"
#include "os_inspection/model.h"
#include "os_inspection/os_detect.h"

namespace LoaderActivator {

class RunningSystemLiveOs : public LiveOsMachine {
public:
    // Nothing is owned; both must outlive the lookup.  A null computer is
    // no local computer.
    RunningSystemLiveOs(qzv::computers_workspace& workspace, const qzv::computer_info* computer);

    bool HasLocalComputer() override { return computer_ != nullptr; }
    // The system's Windows folder (up to 260 characters).
    bool GetWindowsFolder(std::u16string& path) override;
    // Through the process's current directory object.
    i_dir* OpenFolder(const std::u16string& path) override;
    std::optional<std::u16string> PartitionTextId(i_dir& folder) override;

protected:
    qzv::computers_workspace& workspace_;
    const qzv::computer_info* computer_;
};

class InstalledSystemLiveOs : public RunningSystemLiveOs {
public:
    InstalledSystemLiveOs(qzv::computers_workspace& workspace, const qzv::computer_info* computer);
    ~InstalledSystemLiveOs() override;

    // The Windows folder of the installation the computer boots, as that
    // Windows reports it: the "SystemRoot" its SOFTWARE hive names, else
    // its folder (as the detection names it from the boot configuration)
    // under the drive its own MountedDevices gives the system partition;
    // false without a Windows installation or either.
    bool GetWindowsFolder(std::u16string& path) override;
    // The installation's folder on its system partition (the path is the
    // one GetWindowsFolder gave).
    i_dir* OpenFolder(const std::u16string& path) override;

private:
    // The first Windows installation the detection finds whose boot
    // partition is the active one of the first BIOS disk, else the first
    // Windows installation; false when there is none.
    bool ChooseInstallation();
    std::unique_ptr<qzv::os_info> os_;
    WindowsInstallation installation_;
};

// The running Windows where one runs, else the installation the images
// boot.
std::unique_ptr<LiveOsMachine> CreateLiveOs(qzv::computers_workspace& workspace, const qzv::computer_info* computer);

}  // namespace LoaderActivator
