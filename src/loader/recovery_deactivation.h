// Removing the boot-time recovery launcher from a machine, whichever of its
// installed forms is present: the loader with its saved MBR, an entry in the
// GRUB menus, or a partition of its own whose boot records are restored.
// Then the launcher's files leave the hidden backup partition and every
// Windows installation loses the launcher's BootExecute entry and
// unmovable-file registration.
//
// The engine's side (the hidden partition's place, the partition restores,
// the installations found on the disks) comes through `RecoveryLoaderHost`,
// so the same steps run on the program's engine and on disk images.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "file/file_object.h"
#include "loader/grub_menus.h"
#include "loader/loader_machine.h"
#include "os_inspection/os_detect.h"

namespace LoaderActivator {

// Bits of the mode word the deactivation looks at.
enum RecoveryModeBit : uint32_t {
    kModeCleanKvtWhenFound = 0x01,   // the hidden partition's files go when it exists (and 0x04 is clear)
    kModeCleanKvtAlways = 0x02,
    kModeNoKvt = 0x04,               // the hidden partition is not to be used
    kModeGrubBoots = 0x10,           // added here when GRUB boots the machine
};

// Catalog messages of the deactivation.
enum RecoveryMessage : uint32_t {
    kMsgDeactivateFailed = 90,     // "Failed to deactivate Corvane Bootwick."
    kMsgKvtNotFound = 127,         // "Failed to find Corvane Keepvault."
    kMsgBootSectorWrite = 128,     // "Failed to write to the boot sector."
    kMsgKvtFilesRemove = 131,      // "Failed to remove files from Corvane Keepvault."
    kMsgNoLocalDisks = 183,        // "An internal error occurred ... The local disks are not accessible."
};

enum class ProgressKind : uint32_t { kFinal = 2, kStage = 3 };
using RecoveryProgressSink = std::function<void(ProgressKind kind, uint32_t percent, const std::u16string& stage)>;
using RecoveryErrorSink = std::function<void(uint32_t number, const std::u16string& text)>;

// One file an activation places in the hidden partition: its source name,
// its name there and its folder (empty: the root).
struct LoaderFileRow {
    const char16_t* source;
    const char16_t* target;
    const char16_t* folder;
};
const std::vector<LoaderFileRow>& GetLoaderFileList();
// The launcher's library files (also packed by the package writer).
const std::vector<const char16_t*>& LoaderLibraryNames();

// A path ending in "\btwk.bin" (any case), with something before it.
bool IsLoaderImagePath(const std::u16string& path);

// Deletes the launcher's files and its folder from the hidden partition's
// root; a file or folder that is not there is no failure, any other error
// (a folder still holding other files, a failed write-back of the volume)
// is.
bool RemoveLoaderFilesFromKvt(rio_dir* root);

// Logs one numbered message at `level` with `category`.
void LogLoaderMessage(uint32_t level, uint32_t category, uint32_t number, const std::u16string& text);
// Hands the message to the error sink, or logs it (level 4, category 100).
void ReportLoaderError(const RecoveryErrorSink& sink, uint32_t number);

class RecoveryLoaderHost {
public:
    virtual ~RecoveryLoaderHost();
    // The local computer's disks; null when the engine yields none.
    virtual LoaderMachine* Machine() = 0;
    // The hidden backup partition: whether it exists, its root folder and
    // its engine id.
    virtual bool HasKvtPlace() = 0;
    virtual std::unique_ptr<rio_dir> OpenKvtRoot() = 0;
    virtual uint64_t KvtPartitionId() = 0;
    // The launcher's own partition (FAT, labelled "CORVANE SVC"), or 0.
    virtual uint64_t FindLoaderPartition() = 0;
    // The partition restores; false when write access was refused.
    virtual bool RestorePartitionBootRecord(uint32_t mode, uint64_t partition_id) = 0;
    virtual bool RestoreLoaderPartitionEntry(uint32_t mode, uint64_t partition_id) = 0;
    virtual GrubMenuHost& GrubMenus() = 0;
    // Every operating system found on the local computer.
    virtual void ForEachInstallation(const std::function<void(const qzv::os_info&)>& visit) = 0;
    // Deletes a file of the running Windows by its full path: attributes
    // cleared, the file deleted, and its unmovable-file record dropped.
    virtual void DeleteRunningSystemFile(const std::u16string& path) = 0;
};

// True on success; false after the failure was reported once.
bool DeactivateRecoveryLoader(uint32_t mode, const RecoveryProgressSink& progress, const RecoveryErrorSink& errors,
                              RecoveryLoaderHost& host);

}  // namespace LoaderActivator
