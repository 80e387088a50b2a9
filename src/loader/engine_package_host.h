// The package writer's host over the program's engine: the local computer
// of the engine-backed computers workspace, its volumes mounted through the
// inspection model, its installations and the launcher's partition found
// as the deactivation finds them, the process's current directory and
// program folder, the system's snapshot library for the unmovable
// container, and the live-OS description's lookup (the running Windows, or
// on disk images the installation they boot).  The product's boot
// parameters come from the producer that the program registers (the media
// builder's configuration); without one, producing them fails (logged), so
// the writer reports message 186 and activates nothing.
#pragma once

#include <memory>

#include "loader/engine_loader_machine.h"
#include "loader/engine_recovery_host.h"
#include "loader/package_writer.h"
#include "loader/unmovable_file.h"
#include "loader/workspace_activation_machine.h"

namespace LoaderActivator {

class EnginePackageHost : public PackageHost {
public:
    EnginePackageHost();
    ~EnginePackageHost() override;

    ActivationMachine* LocalComputer() override;
    uint64_t FindLoaderPartition() override { return recovery_.FindLoaderPartition(); }
    GrubMenuHost& GrubMenus() override { return recovery_.GrubMenus(); }
    void ForEachInstallation(const std::function<void(const qzv::os_info&)>& visit) override {
        recovery_.ForEachInstallation(visit);
    }
    std::shared_ptr<rio_dir> CurrentDirectory() override;
    std::shared_ptr<i_dir> ProgramFolder() override;
    bool ProductParameters(const std::u16string& configuration_name, std::string& document) override;
    Common::Error CopySettingsBranches(const std::u16string& target) override;

protected:
    // The computer to activate: the workspace's local computer.
    virtual std::unique_ptr<qzv::computer_info> TakeComputer(qzv::computers_workspace& workspace);
    // The machine over that computer, with the system's snapshot library
    // for the unmovable container when there is one.
    virtual std::unique_ptr<WorkspaceActivationMachine> MakeMachine(qzv::computers_workspace& workspace,
                                                                    const qzv::computer_info& computer,
                                                                    LoaderMachine& disks);

private:
    EngineRecoveryHost recovery_;
    EngineLoaderMachine disks_;
    bool looked_up_ = false;
    std::unique_ptr<qzv::computers_workspace> workspace_;
    std::unique_ptr<qzv::computer_info> computer_;
    std::unique_ptr<SnapshotUnmovableFiles> snapshot_;
    std::unique_ptr<LiveOsMachine> live_os_;
    std::unique_ptr<WorkspaceActivationMachine> machine_;
};

}  // namespace LoaderActivator
