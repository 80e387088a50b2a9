// The deactivation's host over the program's partition engine: the local
// computer's disks, the hidden backup partition found by the place browser,
// the launcher's own partition ("CORVANE SVC"), the Windows installations
// found by the OS detection over the engine-backed inspection view, and the
// GRUB menus, whose partition root opener answers nothing (as the program
// links it).
#pragma once

#include "loader/engine_loader_machine.h"
#include "loader/recovery_deactivation.h"
#include "operations/place_browser.h"

namespace LoaderActivator {

class EngineRecoveryHost : public RecoveryLoaderHost {
public:
    EngineRecoveryHost();
    ~EngineRecoveryHost() override;

    LoaderMachine* Machine() override;
    bool HasKvtPlace() override;
    std::unique_ptr<rio_dir> OpenKvtRoot() override;
    uint64_t KvtPartitionId() override;
    uint64_t FindLoaderPartition() override;
    // The boot-record pointer edits of the partition form; false only when
    // write access to the edited holder was refused.  Both leave the
    // pointer alone while it leads to the loader's boot files.
    bool RestorePartitionBootRecord(uint32_t mode, uint64_t partition_id) override;
    bool RestoreLoaderPartitionEntry(uint32_t mode, uint64_t partition_id) override;
    GrubMenuHost& GrubMenus() override;
    // The operating systems the OS detection finds on the engine's current
    // computer.
    void ForEachInstallation(const std::function<void(const qzv::os_info&)>& visit) override;
    void DeleteRunningSystemFile(const std::u16string& path) override;

private:
    class Menus;
    bool HasLoaderBootFiles();
    EngineLoaderMachine machine_;
    bool place_looked_up_ = false;
    Processor::AutoRef<DaProcessor::BackupPlace> place_;
    std::unique_ptr<Menus> menus_;
};

}  // namespace LoaderActivator
