/*
 * Wraps a computer and adds a second way to find a folder's partition: the activation machine
 * locates the folder, and the wrapped computer's disks are searched for that place.
 */
#include "loader/folder_placing_computer.h"

namespace LoaderActivator {

FolderPlacingComputer::FolderPlacingComputer(std::unique_ptr<qzv::computer_info> inner, ActivationMachine& machine)
    : inner_(std::move(inner)), machine_(machine) {}

std::unique_ptr<qzv::computer_info> FolderPlacingComputer::Clone() const {
    // The clone has its own inner computer but shares the activation machine.
    return std::make_unique<FolderPlacingComputer>(inner_->Clone(), machine_);
}

std::unique_ptr<qzv::partition_info> FolderPlacingComputer::FindPartitionOfFile(file_object* file) const {
    if (std::unique_ptr<qzv::partition_info> found = inner_->FindPartitionOfFile(file)) return found;
    auto* folder = dynamic_cast<i_dir*>(file);
    if (!folder) return nullptr;
    const std::optional<VolumeLocation> location = machine_.LocateFolder(*folder);
    if (!location) return nullptr;
    std::unique_ptr<qzv::disk_info> disk = inner_->FindDiskByBiosNumber(location->bios_number, nullptr);
    if (!disk) return nullptr;
    std::unique_ptr<qzv::partition_info> partition = disk->FindPartitionByStart(location->start);
    // The size must match too, so a partition that merely starts at the same sector is not taken.
    if (!partition || partition->GetSize() != location->sectors) return nullptr;
    return partition;
}

}  // namespace LoaderActivator
