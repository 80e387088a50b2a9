/*
 * Runs an engine session over image files. The constructor acquires the stage registry and creates
 * a local computer in its real stage; the destructor undoes both in reverse. AddImage only opens
 * and keeps a disk, and Refresh then hands raw pointers to the computer while the session keeps
 * ownership.
 */
#include "fdisk/image_old_disk.h"

#include "fdisk/var_keys.h"

namespace Fdisk {

ImageSession::ImageSession() {
    AcquireStageRegistry();
    StageRegistry& registry = GetStageRegistry();
    stageId_ = registry.GetRealStageId();
    computerId_ = registry.GetStage(stageId_).CreateLocalComputer();
}

ImageSession::~ImageSession() {
    try {
        // An error here is swallowed, since it must not leave a destructor and the registry still
        // has to be released.
        GetStageRegistry().GetStage(stageId_).RemoveComputer(computerId_);
    } catch (const Common::Error&) {
    }
    ReleaseStageRegistry();
}

Computer& ImageSession::GetComputer() { return Fdisk::GetComputer(stageId_, computerId_); }

Common::Error ImageSession::AddImage(const std::string& path, bool readOnly, uint32_t sectorSize) {
    // A disk that fails to open is not kept, so its number goes to the next image.
    std::unique_ptr<ImageOldDisk> disk(new ImageOldDisk(uint32_t(disks_.size() + 1), &owner_));
    Common::Error e = disk->Open(path, readOnly, sectorSize);
    if (!e.IsEmpty()) return e;
    disks_.push_back(std::move(disk));
    return Common::Error();
}

void ImageSession::AddSimulatedError(uint32_t number, const ErrorSimulation::ErrorEntry& entry) {
    DiskAddress address;
    address.target = number;
    GetComputer().GetErrorSimulationTable()[address].push_back(entry);
}

void ImageSession::Refresh() {
    std::vector<OldDisk*> list;
    for (auto& d : disks_) list.push_back(d.get());
    Computer& computer = GetComputer();
    computer.GetProperties().Put(Keys::kOldDiskList, list);
    computer.Refresh();
}

}  // namespace Fdisk
