// The data of one activation shared by its steps: the input file records,
// the target (loader folder, container, geometry) and the machine seam
// through which the steps reach the disks, the engine and the volumes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file/file_object.h"
#include "loader/live_os_file.h"
#include "loader/loader_config.h"
#include "loader/loader_machine.h"
#include "loader/saved_mbr.h"

namespace LoaderActivator {

// Roles of the records (what the store writer does with them).
enum class LoaderRecordKind : uint32_t {
    kRamdiskFile = 0,       // a file for the ramdisk (unset for the writer)
    kLoaderImage = 1,
    kScratch = 2,
    kKernel = 3,
    kRamdisk = 4,
    kRunFile = 5,
    kBlockList = 6,
    kBlockListIndex = 7,
    kMbrToWriteBack = 8,
    kConfiguration = 9,
    kFileTable = 10,
    kIndexSector = 11,
    kLoaderImageList = 12,
    kBootSector = 13,
    kPlainFile = 14,
};

// Option bits of Proceed besides the four configuration switches.
enum ActivationOption : uint32_t {
    kOptionMirroredArea = 0x20000,   // refused: the reader does not know the second copy's layout
    kOptionLiveOs = 0x40000,
    kOptionUnmovable = 0x80000,
};

// One input file of an activation.
struct LoaderFileRecord {
    uint32_t kind = uint32_t(LoaderRecordKind::kPlainFile);
    std::shared_ptr<i_dir> source_dir;
    std::u16string source_name;
    std::shared_ptr<si_file> source_file;
    std::string parameters;
    std::string target_name;
    uint32_t flags = 1;
    std::u16string ramdisk_path;

    bool IsSet() const { return (source_dir && !source_name.empty()) || source_file; }
    void SetFrom(std::shared_ptr<i_dir> dir, const std::u16string& name, const std::string& params, uint32_t f);
    void SetFrom(std::shared_ptr<si_file> file, const std::string& params);
    // The source file (rewound), or the name opened in the directory; throws
    // "Unable to open %s file in %s folder" (0x5F0005).
    std::shared_ptr<si_file> Open() const;
};

// Where a volume lies on the machine.
struct VolumeLocation {
    uint8_t bios_number = 0;
    uint64_t start = 0;     // absolute first sector
    uint64_t sectors = 0;
};

// Seam over the snapshot library's unmovable files (option 0x80000).
class UnmovableFiles {
public:
    virtual ~UnmovableFiles();
    virtual Common::Error Create(rio_dir& dir, const std::u16string& name, std::shared_ptr<rio_file>& file) = 0;
    virtual Common::Error Delete(rio_dir& dir, const std::u16string& name) = 0;
};

// What an activation needs of the machine and of the engine.  The program
// answers through the partition engine; tests and the native tool through
// disk images.
class ActivationMachine {
public:
    virtual ~ActivationMachine();
    virtual LoaderMachine& Disks() = 0;
    // The engine's deferred-commit level (leaving the outermost commits).
    virtual void SetBatchMode(bool on) = 0;
    virtual bool HasPendingOperations() = 0;
    // Candidate volumes in the engine's order: (BIOS number, start, length,
    // file-system code 10 NTFS, 11-13 FAT, 0 other, active flag).
    struct Candidate {
        VolumeLocation location;
        uint32_t file_system = 0;
        bool active = false;
    };
    virtual std::vector<Candidate> Candidates() = 0;
    // The root folder of a candidate's file system, or null.
    virtual std::shared_ptr<rio_dir> OpenRoot(const Candidate& candidate) = 0;
    // The volume holding a folder, or nothing.
    virtual std::optional<VolumeLocation> LocateFolder(i_dir& folder) = 0;
    // The description of the running Windows (live-OS step), or null.
    virtual LiveOsMachine* LiveOs() { return nullptr; }
    // The snapshot library, or null when it is not there.
    virtual UnmovableFiles* Unmovable() { return nullptr; }
};

// The target of one activation.
struct ActivationContext {
    std::string loader_name;             // at most 8 characters
    std::u16string loader_name_wide;
    std::shared_ptr<rio_dir> target_dir;
    std::u16string container_name;
    std::vector<std::u16string> old_containers;
    std::shared_ptr<rio_file> container;
    bool system_boot_active = false;
    std::optional<SystemBootPartition> system_boot_partition;
    o_file* mbr_output = nullptr;        // not owned

    // Filled by the target set-up.
    std::optional<VolumeLocation> target;
    std::shared_ptr<Fdisk::SimpleDisk> target_disk;
    uint32_t sector_size = 0;
    uint32_t block_size = 0;
    uint64_t partition_start = 0;
    uint64_t data_start = 0;
    SavedMbrState mbr;                   // the captured copies
    // With an unmovable container the file of the final name is replaced;
    // when the loader was active that file was the one sector 0 starts.
    bool loader_was_active = false;
    bool live_container_deleted = false;

    void SetLoaderName(const std::string& name);
};

}  // namespace LoaderActivator
