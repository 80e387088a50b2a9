// The file-system object of a partition: what opens the volume's file
// system and reports its parameters.  A partition parameter block refers to
// one; clones of the block made for a prepared change share it.
#pragma once

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "da_api/state/fs_regions.h"
#include "da_api/seams/partition_parameters.h"

namespace Engine {
class Disk;
}

namespace DaApi {

// Request flags of an open.
enum FsOpenFlag : uint32_t {
    kFsOpenReadOnly = 0x0,
    kFsOpenWritable = 0x8,
};

// The state script's two requests of a partition's file system: its reader
// reopens what is not known yet; its writer flushes, which the write-back
// bit tells apart: what opens for writing left pending is written back and
// the volume read again.
enum FsScriptRequest : uint32_t {
    kFsOpenWriteBack = 0x4,
    kFsReopenRequest = 0x22,
    kFsFlushRequest = kFsReopenRequest | kFsOpenWriteBack,
};

class VolumeFsObject {
public:
    virtual ~VolumeFsObject() = default;

    // Opens the file system with the request flags; `changed` tells whether
    // the parameters differ from what the object held before.
    virtual Common::Error Open(uint32_t flags, bool& changed) = 0;
    // Forgets the volume state it remembered (the next open reads it anew).
    virtual void ForgetVolumeState() = 0;
    // Forgets and reads the volume state again at once.
    virtual void RereadVolumeState() = 0;
    // Whether the file system still has to be opened (the disk check counts
    // these).
    virtual bool NeedsOpen() const { return false; }

    // An open for writing may leave writes its volume has not seen yet: the
    // file system needs a flush from then until one succeeds.
    virtual bool WritesPending() const { return writesPending_; }
    virtual void SetWritesPending(bool pending) { writesPending_ = pending; }
    // Writes back what is pending: the remembered state is forgotten and
    // the file system opened again for writing, so its parameters are what
    // the volume now holds.  With nothing pending nothing is done.
    virtual Common::Error Flush(bool& changed) {
        changed = false;
        if (!WritesPending()) return Common::Error();
        ForgetVolumeState();
        Common::Error error = Open(kFsOpenWritable, changed);
        // A failed flush leaves the writes pending for the next one.
        if (error.IsEmpty()) SetWritesPending(false);
        return error;
    }

    const PartitionParameters& Parameters() const { return parameters_; }

    // The id of the partition the object was made for (0: not known); a
    // block that shares another partition's object answers for that one.
    uint32_t ownerId = 0;

    // The disk and range a run writes the file system to (a copy or move
    // places it elsewhere than where it was read).
    void SetTargetRange(Engine::Disk* disk, uint64_t start, uint64_t length) {
        targetDisk_ = disk;
        targetStart_ = start;
        targetLength_ = length;
    }
    Engine::Disk* TargetDisk() const { return targetDisk_; }
    uint64_t TargetStart() const { return targetStart_; }
    uint64_t TargetLength() const { return targetLength_; }

protected:
    PartitionParameters parameters_;

private:
    Engine::Disk* targetDisk_ = nullptr;
    uint64_t targetStart_ = 0;
    uint64_t targetLength_ = 0;
    bool writesPending_ = false;
};

// The file-system object of a range of an engine disk: its parameters come
// from the file-system parameter seam (FAT through the FAT driver; kind 0 for
// content no driver recognises).  A read-only open detects the file system;
// an open for writing reads it fully (Resizer::QueryFormFor), again when the
// last read took less.
class RangeFsObject : public VolumeFsObject {
public:
    RangeFsObject(Engine::Disk* disk, uint64_t first, uint64_t count);

    Common::Error Open(uint32_t flags, bool& changed) override;
    void ForgetVolumeState() override { known_ = false; }
    void RereadVolumeState() override;
    bool NeedsOpen() const override { return !known_; }
    // Kept for the range: the engine's rebuilds make new objects for it.
    bool WritesPending() const override { return RegionWritesPending(FsRegion{disk_, first_, count_}); }
    void SetWritesPending(bool pending) override { SetRegionWritesPending(FsRegion{disk_, first_, count_}, pending); }

private:
    Engine::Disk* disk_;
    uint64_t first_;
    uint64_t count_;
    bool known_ = false;
    bool everRead_ = false;
    uint32_t readForm_ = 0;  // the query form of the last read
};

}  // namespace DaApi
