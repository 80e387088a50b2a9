/*
 * Builds the activation machine for the local computer on first request and keeps in members what
 * the machine refers to. LocalComputer creates the workspace, has TakeComputer and MakeMachine
 * supply the computer and the machine, and adds a live-OS lookup if the machine has none. Both
 * steps are virtual, so a derived host can replace either one.
 */
#include "loader/engine_package_host.h"

#include "common/log_text.h"
#include "loader/live_os_lookup.h"
#include "loader/snapshot_library.h"
#include "os_inspection/engine_view.h"

namespace LoaderActivator {

EnginePackageHost::EnginePackageHost() = default;
EnginePackageHost::~EnginePackageHost() = default;

ActivationMachine* EnginePackageHost::LocalComputer() {
    // The flag, not the pointer, marks the lookup as done: after a failed first try, later calls
    // return null without trying again.
    if (looked_up_) return machine_.get();
    looked_up_ = true;
    if (!EngineLoaderMachine::HasDisks()) return nullptr;
    workspace_ = qzv::create_live_computers_workspace();
    if (!workspace_) return nullptr;
    computer_ = TakeComputer(*workspace_);
    if (!computer_) return nullptr;
    machine_ = MakeMachine(*workspace_, *computer_, disks_);
    // The Windows the boot environment belongs to, for an activation that
    // asks for its description.
    if (machine_ && !machine_->LiveOs()) {
        live_os_ = CreateLiveOs(*workspace_, computer_.get());
        machine_->SetLiveOs(live_os_.get());
    }
    return machine_.get();
}

std::unique_ptr<qzv::computer_info> EnginePackageHost::TakeComputer(qzv::computers_workspace& workspace) {
    return workspace.GetLocalComputer();
}

std::unique_ptr<WorkspaceActivationMachine> EnginePackageHost::MakeMachine(qzv::computers_workspace& workspace,
                                                                           const qzv::computer_info& computer,
                                                                           LoaderMachine& disks) {
    auto machine = std::make_unique<WorkspaceActivationMachine>(workspace, computer, disks);
    if (SnapshotLibrary* library = SystemSnapshotLibrary()) {
        // The machine gets a raw pointer, so the object is kept in snapshot_. That member is
        // declared before machine_ and is therefore destroyed after it.
        snapshot_ = std::make_unique<SnapshotUnmovableFiles>(*library);
        machine->SetUnmovableFiles(snapshot_.get());
    }
    return machine;
}

bool EnginePackageHost::ProductParameters(const std::u16string& configuration_name, std::string& document) {
    if (ProductParametersProducer producer = GetProductParametersProducer())
        return producer(configuration_name, document);
    Common::LogTextA(Common::kLogError, 100, 0,
                     "The product's boot parameters need the media builder's configuration, which is not "
                     "connected.");
    return false;
}

}  // namespace LoaderActivator
