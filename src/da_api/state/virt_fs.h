// The partition parameter block: what the command interface keeps for every
// volume it shows, attached to the partition holder as its user data.  It
// joins the volume's file-system parameters, the file-system object that
// opens the volume, and the values a client edits before a commit (a new
// label, the merge folder, the drive letter, limits).
#pragma once

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "da_api/seams/partition_parameters.h"
#include "da_api/seams/resizer_seam.h"
#include "da_api/state/volume_fs_object.h"
#include "engine/holder.h"

namespace DaApi {

class VirtFs : public Engine::UserHolderData, public PartitionParameters {
public:
    VirtFs() = default;
    explicit VirtFs(std::shared_ptr<VolumeFsObject> fsObject) : fsState(std::move(fsObject)) {}
    ~VirtFs() override = default;
    VirtFs& operator=(const VirtFs&) = delete;

    // The volume was locked: what it remembered may be stale, read it again.
    void FirstLock() override;
    // The volume is unlocked again: others may change it, forget it.
    void LastRelease() override;
    // A copy of every field but the merge folder; the file-system object is
    // shared.
    Engine::UserHolderData* Clone() const override;
    // The file system as last read is FAT12.
    bool MarksFat12() const override { return (flags & kParamFat12) != 0; }

    // Opens the volume's file system through the file-system object; when
    // the parameters changed they are copied in, with a pending new label
    // laid over the one just read.  `changed` (optional) receives whether
    // they changed.  Without a file-system object: success, nothing changes.
    // A writable open that succeeds leaves the file system needing a flush;
    // a request with the write-back bit flushes it instead of opening.
    Common::Error OpenFileSystem(uint32_t openFlags, bool* changed);
    // A label set before the commit survives a re-read of the volume.
    void ReapplyPendingLabel();
    // An open file system that needs flushing (`kFsFlushRequest`): it was
    // opened for writing since its last flush.
    bool NeedsFlush() const { return fsState && fsState->WritesPending(); }

    // Takes over the merge folder text (command 125); null clears it.
    void SetMergeFolder(std::unique_ptr<char16_t[]> folder) { mergeFolder = std::move(folder); }

    std::shared_ptr<VolumeFsObject> fsState;   // null: the volume has none
    Resizer::OperationParameters pending;      // the change waiting for the commit
    uint8_t optionBytes[4] = {};               // from the holder at the rescan; [3] the volume code
    uint64_t preparedValue = 0;                // set by the prepared operation
    uint8_t unusableMark = 0;                  // set by a split taking space; cleared by the commit
    uint8_t driveLetter = 0;                   // 'C'..'Z', 0 none
    uint8_t letterGiven = 0;                   // the letter state differs from what the partition asks
    uint8_t spareFlag = 0;
    std::unique_ptr<char16_t[]> mergeFolder;   // owned, zero-terminated
    uint64_t limits[2] = {};                   // computed by the rescan
    uint32_t word = 0;                         // query 210: the alignment request stored
    uint8_t expectedUsage = 0;                 // set after a split or merge
    // What a prepared operation last asked of this partition, read by the
    // next one that starts on it.
    uint32_t alignmentRequest = 0;             // command 109
    uint8_t exactPlacement = 0;                // command 115
    uint8_t writableOpen = 0;                  // command 121
    uint8_t typeByte = 0;                      // 0: derived from the kind

private:
    VirtFs(const VirtFs& other);
};

// The parameter block of a holder: its user data when that is a block, else
// null (a null holder too).
VirtFs* get_virt_fs(const Engine::Holder* holder);

// Makes sure a partition holder carries a parameter block whose file-system
// object reads the partition's range, and opens it read-only.  The open's
// error stays in the block's parameters; returns the block (null for a
// holder that is no partition).
VirtFs* EnsureParameterBlock(Engine::Holder* holder);

}  // namespace DaApi
