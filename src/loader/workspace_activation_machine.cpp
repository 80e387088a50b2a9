/*
 * Presents the partitions of one computer as candidate volumes, opens their roots and finds the
 * volume a folder lies on. The disks are walked afresh for each listing and each opening, and a
 * candidate is recognised again by its disk's BIOS number and its start. Opened roots are
 * remembered, because LocateFolder checks them before it asks the model.
 */
#include "loader/workspace_activation_machine.h"

#include "common/log_text.h"

namespace LoaderActivator {

namespace {

// The activation's file-system codes: 10 NTFS, 12 FAT12/16, 13 FAT32; every
// other kind is no loader target.
uint32_t ActivationFileSystem(int kind) {
    switch (kind) {
    case qzv::kFsNtfs:
    case qzv::kFsFat16:
    case qzv::kFsFat32:
        // The model's kind numbers serve directly as the activation's codes, so a cast is enough
        // for these three.
        return uint32_t(kind);
    default:
        return 0;
    }
}

// Calls `visit` for each partition of non-zero size until it returns false, which ends the walk
// over all disks and not just the current one. The partition object dies after the call, so a
// visitor must copy what it wants to keep.
template <typename Visit>
void ForEachPartition(const qzv::computer_info& computer, Visit visit) {
    for (std::unique_ptr<qzv::disk_iterator> disks = computer.CreateDiskIterator(); disks && disks->IsValid();
         disks->Next()) {
        std::unique_ptr<qzv::disk_info> disk = disks->Get();
        if (!disk) continue;
        const uint8_t bios_number = disk->GetBiosNumber();
        for (std::unique_ptr<qzv::partition_iterator> parts = disk->CreatePartitionIterator();
             parts && parts->IsValid(); parts->Next()) {
            std::unique_ptr<qzv::partition_info> partition = parts->Get();
            if (partition && partition->GetSize() != 0 && !visit(bios_number, *partition)) return;
        }
    }
}

}  // namespace

WorkspaceActivationMachine::WorkspaceActivationMachine(qzv::computers_workspace& workspace,
                                                       const qzv::computer_info& computer, LoaderMachine& disks)
    : workspace_(workspace), computer_(computer), disks_(disks) {}

std::vector<ActivationMachine::Candidate> WorkspaceActivationMachine::Candidates() {
    std::vector<Candidate> list;
    ForEachPartition(computer_, [&](uint8_t bios_number, qzv::partition_info& partition) {
        Candidate candidate;
        candidate.location = {bios_number, partition.GetStart(), partition.GetSize()};
        // A partition with an unsupported file system is still listed, with code 0; the choice is
        // left to the user of the list.
        candidate.file_system = ActivationFileSystem(partition.GetFileSystemKind());
        candidate.active = partition.IsActive();
        list.push_back(candidate);
        return true;
    });
    return list;
}

std::shared_ptr<rio_dir> WorkspaceActivationMachine::OpenRoot(const Candidate& candidate) {
    std::shared_ptr<rio_dir> root;
    ForEachPartition(computer_, [&](uint8_t bios_number, qzv::partition_info& partition) {
        // The size is not compared: BIOS number and start decide.
        if (bios_number != candidate.location.bios_number || partition.GetStart() != candidate.location.start)
            return true;
        root = std::shared_ptr<rio_dir>(partition.GetRootDirectory().release());
        // The walk ends at the matching partition even if its root did not open; the result is
        // then null and nothing is recorded.
        return false;
    });
    // The stored shared pointer keeps the root alive as long as this machine, even after the
    // caller drops its own. Opening the same candidate twice records two roots.
    if (root) opened_.push_back({root, candidate});
    return root;
}

std::optional<VolumeLocation> WorkspaceActivationMachine::LocateFolder(i_dir& folder) {
    for (const OpenedRoot& opened : opened_) {
        // Identity is tested first, so a root handed out by OpenRoot is recognised without asking
        // the file system.
        if (static_cast<i_dir*>(opened.root.get()) == &folder) return opened.candidate.location;
        const int relation = opened.root->relation(&folder);
        // The error must be taken off the root here, and the relation value is not used after a
        // failure.
        if (opened.root->failed()) {
            Common::DropError(opened.root->take_error());   // unrelated
            continue;
        }
        if (relation == 0 || relation == 1) return opened.candidate.location;
    }
    // Reached by folders that were not opened through this machine. The location is then built
    // from the model, and no value is returned if the partition or its disk is not found.
    std::unique_ptr<qzv::partition_info> partition = computer_.FindPartitionOfFile(&folder);
    if (!partition) return std::nullopt;
    std::unique_ptr<qzv::disk_info> disk = partition->GetDisk();
    if (!disk) return std::nullopt;
    return VolumeLocation{disk->GetBiosNumber(), partition->GetStart(), partition->GetSize()};
}

}  // namespace LoaderActivator
