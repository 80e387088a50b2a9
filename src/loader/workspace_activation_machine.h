// The activation's machine over the inspection model: the candidate
// volumes are the partitions of one computer of a computers workspace,
// their roots opened through the model, the disks reached through a
// loader machine of the same computer, and the deferred-commit mode and
// the pending-operations test are the workspace's.  The program builds it
// over the engine-backed workspace; tests over a model of disk images.
#pragma once

#include <memory>
#include <vector>

#include "da_api/seams/inspection_seam.h"
#include "loader/activation_context.h"
#include "os_inspection/model.h"

namespace LoaderActivator {

class WorkspaceActivationMachine : public ActivationMachine {
public:
    // Nothing is owned; all must outlive the machine.
    WorkspaceActivationMachine(qzv::computers_workspace& workspace, const qzv::computer_info& computer,
                               LoaderMachine& disks);

    LoaderMachine& Disks() override { return disks_; }
    void SetBatchMode(bool on) override { workspace_.SetBatchMode(on); }
    // Marks of recorded steps are the engine's pending operations.
    bool HasPendingOperations() override { return workspace_.HasMarks(); }
    std::vector<Candidate> Candidates() override;
    std::shared_ptr<rio_dir> OpenRoot(const Candidate& candidate) override;
    // A root this machine opened (or a folder inside one), else the
    // partition the model finds for the folder.
    std::optional<VolumeLocation> LocateFolder(i_dir& folder) override;
    UnmovableFiles* Unmovable() override { return unmovable_; }
    LiveOsMachine* LiveOs() override { return live_os_; }

    void SetUnmovableFiles(UnmovableFiles* files) { unmovable_ = files; }
    void SetLiveOs(LiveOsMachine* live_os) { live_os_ = live_os; }

    struct OpenedRoot {
        std::shared_ptr<rio_dir> root;
        Candidate candidate;
    };
    // The roots opened so far, in order.
    const std::vector<OpenedRoot>& OpenedRoots() const { return opened_; }

private:
    qzv::computers_workspace& workspace_;
    const qzv::computer_info& computer_;
    LoaderMachine& disks_;
    UnmovableFiles* unmovable_ = nullptr;
    LiveOsMachine* live_os_ = nullptr;
    std::vector<OpenedRoot> opened_;
};

}  // namespace LoaderActivator
