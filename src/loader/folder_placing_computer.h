// A computer of the inspection model that also places the folders of the
// volumes an activation opened: the engine's own lookup of a folder's
// partition knows only the system's folders, while the loader folder of an
// activation lies on a volume mounted through the model.  Every other
// question goes to the computer it wraps.
#pragma once

#include <memory>

#include "loader/activation_context.h"
#include "os_inspection/model.h"

namespace LoaderActivator {

class FolderPlacingComputer : public qzv::computer_info {
public:
    // `machine` is not owned and must outlive the object and its clones.
    FolderPlacingComputer(std::unique_ptr<qzv::computer_info> inner, ActivationMachine& machine);

    // The wrapped computer's answer; else the partition that starts where
    // the activation machine locates the folder.
    std::unique_ptr<qzv::partition_info> FindPartitionOfFile(file_object* file) const override;

    std::unique_ptr<qzv::disk_iterator> CreateDiskIterator() const override { return inner_->CreateDiskIterator(); }
    std::unique_ptr<qzv::computer_info> Clone() const override;
    bool IsLocal() const override { return inner_->IsLocal(); }
    bool IsArchive() const override { return inner_->IsArchive(); }
    bool IsEmulated() const override { return inner_->IsEmulated(); }
    std::unique_ptr<qzv::partition_info> FindPartitionByDriveLetter(char letter, int view) const override {
        return inner_->FindPartitionByDriveLetter(letter, view);
    }
    std::unique_ptr<qzv::partition_info> FindPartitionByGuid(const qzv::Guid16& guid) const override {
        return inner_->FindPartitionByGuid(guid);
    }
    std::unique_ptr<qzv::partition_info> FindPartitionByCurrentDriveLetter(char letter) const override {
        return inner_->FindPartitionByCurrentDriveLetter(letter);
    }
    std::unique_ptr<qzv::disk_info> FindDiskByBiosNumber(uint8_t number, const qzv::pit_identifier* pit) const override {
        return inner_->FindDiskByBiosNumber(number, pit);
    }
    std::unique_ptr<qzv::disk_info> FindDiskBySignature(uint32_t signature,
                                                        const qzv::pit_identifier* pit) const override {
        return inner_->FindDiskBySignature(signature, pit);
    }
    qzv::Guid16 GetParameterGuid() const override { return inner_->GetParameterGuid(); }
    std::string GetParameterText() const override { return inner_->GetParameterText(); }
    Common::Error ResolvePath(const std::u16string& path, std::unique_ptr<qzv::partition_info>& partition,
                              std::unique_ptr<qzv::disk_info>& disk) const override {
        return inner_->ResolvePath(path, partition, disk);
    }
    std::unique_ptr<qzv::volume_location> GetLocationOfFile(file_object* file) const override {
        return inner_->GetLocationOfFile(file);
    }
    std::unique_ptr<qzv::computer_identifier> GetIdentifier() const override { return inner_->GetIdentifier(); }

private:
    std::unique_ptr<qzv::computer_info> inner_;
    ActivationMachine& machine_;
};

}  // namespace LoaderActivator
