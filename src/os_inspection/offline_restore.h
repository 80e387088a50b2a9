// The offline boot restore: around a change of the partition layout it keeps
// the Windows installations and GRUB booting.  Before the change it records
// GRUB's stage locations and a snapshot of the old layout; after it, on the
// new layout, it rewrites the device data of every boot.ini line and every
// boot store entry, puts GRUB's stages right and repairs each Windows
// installation's own registry.
#pragma once

#include <memory>

#include "da_api/seams/inspection_seam.h"
#include "os_inspection/grub_info.h"
#include "os_inspection/model.h"

namespace qzv {

// The command interface's boot fix-up.  `Prepare` and `Apply` are the two
// steps as the command interface calls them; they are `Before` and `After`.
class boot_restore_impl : public boot_restore {
public:
    boot_restore_impl() = default;
    ~boot_restore_impl() override;
    boot_restore_impl(const boot_restore_impl&) = delete;
    boot_restore_impl& operator=(const boot_restore_impl&) = delete;

    Common::Error Prepare(computers_workspace& workspace, const ComputerIds& before, const PitIds& points,
                          const ComputerIds& after) override {
        return Before(workspace, before, points, after);
    }
    Common::Error Apply(computers_workspace& workspace, const ComputerIds& after) override {
        return After(workspace, after);
    }

    // Records GRUB on the disks of the computers in A or C (of archive
    // computers only the disks of B's archive points, when B is not empty)
    // and takes the snapshot of A followed by C.
    Common::Error Before(computers_workspace& workspace, const ComputerIds& a, const PitIds& b, const ComputerIds& c);
    // Every computer of the workspace as A and C.
    Common::Error BeforeAll(computers_workspace& workspace, const PitIds& b);
    Common::Error BeforeNothing(computers_workspace& workspace);
    // Repairs the boot configurations, GRUB and the installations' registries
    // of the computers in C that are not archive computers.  Needs Before.
    Common::Error After(computers_workspace& workspace, const ComputerIds& c);
    Common::Error AfterAll(computers_workspace& workspace);

private:
    Common::Error RepairBootConfigurations(const computer_info& computer);
    Common::Error RepairInstallations(const computer_info& computer);

    std::shared_ptr<computers_workspace> snapshot_;
    std::shared_ptr<grub_info> grub_;
    computers_workspace* workspace_ = nullptr;   // borrowed while After runs
};

// A new restore without snapshot or GRUB record.
std::unique_ptr<boot_restore> create_offline_boot_restore();

}  // namespace qzv
