// The activation's machine over disk images (tests and the native tool):
// disks by BIOS number from 0x80, the primary partitions of each, their
// file systems mounted through the program's own drivers.  The engine's
// deferred-commit level is counted, pending operations can be pretended.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "fdisk/mbr/mbr_layout.h"
#include "fsdriver/driver.h"
#include "fsdriver/probe.h"
#include "fsdriver/refcount.h"
#include "folder_snapshot_library.h"
#include "loader/activation_context.h"
#include "loader/loader_target.h"

namespace LoaderTest {

// Candidates() turns the partition tables into a list, OpenRoot() mounts one entry of it and
// appends a record to mounts_, and LocateFolder() and Unmovable() answer from those records. The
// mount key is the link between them: the driver is registered under it, and a folder reports it
// back. The public fields steer what the activation is told, so a caller sets them before the call
// they affect.
class ImageActivationMachine : public LoaderActivator::ActivationMachine {
public:
    // disks_ is declared before machine_, so the copy is made before the vector is moved; swapping
    // the two members would leave disks_ copied from a moved-from vector. Both lists share the
    // same disk objects.
    explicit ImageActivationMachine(std::vector<std::shared_ptr<Fdisk::SimpleDisk>> disks)
        : disks_(disks), machine_(std::move(disks)) {}
    // Tear-down runs from user to used: the files object was built on the library, and the library
    // holds a root folder of a mounted volume, so both go before the volumes are dismounted.
    ~ImageActivationMachine() override {
        snapshot_files_.reset();
        library_.reset();
        DismountAll();
    }

    LoaderActivator::LoaderMachine& Disks() override { return machine_; }
    // Nested calls add up: on, on, off leaves 1, and the level is back at 0 only when each "on"
    // had its "off".
    void SetBatchMode(bool on) override { batch_level_ += on ? 1 : -1; }
    bool HasPendingOperations() override { return pending_; }

    std::vector<Candidate> Candidates() override {
        std::vector<Candidate> list;
        for (size_t d = 0; d < disks_.size(); ++d) {
            std::vector<uint8_t> sector(std::max<size_t>(disks_[d]->GetSectorSize(), 512), 0);
            // An unreadable disk is skipped but still uses up its index, so the disks after it
            // keep their BIOS numbers.
            if (disks_[d]->Read(0, sector.data(), 1).Code() != 0) continue;
            Fdisk::Mbr::TableTail tail{};
            if (!Common::Layout::ByteView(sector).Read(Fdisk::Mbr::kTailOffset, tail)) continue;
            for (const auto& entry : tail.entries) {
                // Either sign of an unused slot is enough to drop it: type 0, or a length of zero
                // sectors.
                if (entry.type == 0 || entry.sectorCount.Get() == 0) continue;
                Candidate candidate;
                // Index 0 gives 0x80 and index 2 gives 0x82, the numbering DiskByBiosNumber() is
                // later asked with.
                candidate.location.bios_number = uint8_t(0x80 + d);
                candidate.location.start = entry.firstSector.Get();
                candidate.location.sectors = entry.sectorCount.Get();
                candidate.file_system = FileSystemOfType(entry.type);
                candidate.active = (entry.status & 0x80) != 0;
                list.push_back(candidate);
            }
        }
        return list;
    }

    std::shared_ptr<rio_dir> OpenRoot(const Candidate& candidate) override {
        auto disk = machine_.DiskByBiosNumber(candidate.location.bios_number);
        if (!disk) return nullptr;
        // Records are only ever appended, so the count yields a fresh key for each successful
        // mount: 0x4C4F0001, then 0x4C4F0002. A failed open adds no record, and the next attempt
        // takes the same key.
        const uint32_t key = kFirstMountKey + uint32_t(mounts_.size());
        FsDriver::FileSystemDriver* driver = FsDriver::OpenFileSystem(
            disk.get(), candidate.location.start, candidate.location.sectors, key, nullptr, nullptr, 0);
        if (!driver) return nullptr;
        driver->Register(key);
        mounts_.push_back({FsDriver::ReferencePtr<FsDriver::FileSystemDriver>(driver), candidate.location, key,
                           candidate.file_system});
        return std::shared_ptr<rio_dir>(driver->OpenRoot());
    }

    std::optional<LoaderActivator::VolumeLocation> LocateFolder(i_dir& folder) override {
        // The key starts at 0, which no mount has, so a request that comes back unfilled matches
        // nothing and ends in nullopt.
        mount_key_request request{FsDriver::kTagGetMountKey, 0};
        folder.control(&request);
        if (folder.failed()) {
            Common::DropError(folder.take_error());   // not one of ours
            return std::nullopt;
        }
        for (const Mount& mount : mounts_)
            if (mount.key == request.key) return mount.location;
        return std::nullopt;
    }

    LoaderActivator::UnmovableFiles* Unmovable() override {
        // A preset unmovable_ wins over the snapshot library. Without one, the result is null
        // unless snapshot_on_volume_ is set and OpenRoot() has mounted something.
        if (unmovable_ || !snapshot_on_volume_ || mounts_.empty()) return unmovable_;
        // The library serves the volume mounted last: the chosen target.
        Mount& mount = mounts_.back();
        auto disk = machine_.DiskByBiosNumber(mount.location.bios_number);
        std::vector<uint8_t> sector(disk->GetSectorSize(), 0);
        LoaderActivator::BootSectorGeometry geometry;
        // The volume's own boot sector supplies the first data sector the library needs; if it
        // can't be read or parsed for this file system, there are no unmovable files.
        if (disk->Read(mount.location.start, sector.data(), 1).Code() != 0 ||
            !LoaderActivator::ReadBootSectorGeometry(sector, mount.file_system, geometry))
            return nullptr;
        library_ = std::make_unique<FolderSnapshotLibrary>(std::shared_ptr<rio_dir>(mount.driver->OpenRoot()),
                                                           geometry.first_data_sector);
        // The flag is copied when the library is built, so changing fail_snapshot_delete_
        // afterwards does not reach this library.
        library_->fail_delete = fail_snapshot_delete_;
        snapshot_files_ = std::make_unique<LoaderActivator::SnapshotUnmovableFiles>(*library_);
        return snapshot_files_.get();
    }
    LoaderActivator::LiveOsMachine* LiveOs() override { return live_os_; }

    void DismountAll() {
        for (Mount& mount : mounts_) {
            // The driver's lock is held across its dismount and released before the next volume's
            // turn.
            FsDriver::DriverLock lock(*mount.driver);
            mount.driver->Dismount();
        }
    }

    int batch_level_ = 0;
    bool pending_ = false;
    LoaderActivator::UnmovableFiles* unmovable_ = nullptr;
    bool snapshot_on_volume_ = false;   // unmovable files through the stand-in library
    bool fail_snapshot_delete_ = false;
    LoaderActivator::LiveOsMachine* live_os_ = nullptr;

private:
    static constexpr uint32_t kFirstMountKey = 0x4C4F0001;
    struct Mount {
        FsDriver::ReferencePtr<FsDriver::FileSystemDriver> driver;
        LoaderActivator::VolumeLocation location;
        uint32_t key;
        uint32_t file_system;
    };

    // Maps the MBR type byte to the number kept as Candidate::file_system: 0x0C (FAT32) gives 13,
    // 0x07 gives 10. A type not named here, such as an extended partition's 0x05, gives 0 and is
    // still listed by Candidates().
    static uint32_t FileSystemOfType(uint8_t type) {
        switch (type) {
        case 0x01: case 0x04: case 0x06: case 0x0E: return 12;
        case 0x0B: case 0x0C: return 13;
        case 0x07: return 10;
        default: return 0;
        }
    }

    std::vector<std::shared_ptr<Fdisk::SimpleDisk>> disks_;
    LoaderActivator::DiskListMachine machine_;
    std::vector<Mount> mounts_;
    std::unique_ptr<FolderSnapshotLibrary> library_;
    std::unique_ptr<LoaderActivator::SnapshotUnmovableFiles> snapshot_files_;
};

}  // namespace LoaderTest
