#include "da_api/state/volume_fs_object.h"

#include <cstring>

#include "da_api/state/da_state.h"
#include "da_api/seams/resizer_seam.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/locks.h"
#include "engine/vol_handler.h"

namespace DaApi {
namespace {

// The values a re-read may change and a client may see.
bool SameVolume(const PartitionParameters& a, const PartitionParameters& b) {
    return a.fsKind == b.fsKind && a.flags == b.flags && a.sectorsPerBlock == b.sectorsPerBlock &&
           a.blocks == b.blocks && a.blocksFree == b.blocksFree && a.fsSize == b.fsSize &&
           a.start == b.start && a.length == b.length &&
           std::memcmp(a.label, b.label, sizeof a.label) == 0 && std::memcmp(a.serial, b.serial, sizeof a.serial) == 0;
}

// Whether the partition the object was made for has a volume and holds it
// locked now (a partition without a volume has nothing to lock).
bool VolumeHeld(uint32_t ownerId) {
    const Engine::Holder* holder = ownerId ? Engine::FindHolder(ownerId) : nullptr;
    return holder && holder->GetVolume() && Engine::GetHolderLockMode(*holder) != 0;
}

// How much of a file system a query form reads: detection, then the quick
// read, then the full one.
int ReadDepth(uint32_t form) {
    return form == Resizer::kQueryLockedFull ? 2 : form == Resizer::kQueryQuick ? 1 : 0;
}

}  // namespace

RangeFsObject::RangeFsObject(Engine::Disk* disk, uint64_t first, uint64_t count)
    : disk_(disk), first_(first), count_(count) {
    parameters_.start = first;
    parameters_.length = count;
    parameters_.diskNumber = disk ? disk->GetNumber() : 0;
}

Common::Error RangeFsObject::Open(uint32_t flags, bool& changed) {
    changed = false;
    // An open for writing reads the file system fully (its control
    // structures too); a read-only open detects it.
    const bool fullRead = (flags & kFsOpenWritable) != 0;
    const uint32_t form = fullRead ? Resizer::QueryFormFor(true, VolumeHeld(ownerId), Module().resizersRegistered != 0)
                                   : uint32_t(Resizer::kQueryDetect);
    // What is known answers, unless this open asks for more of the file
    // system than the last read took.
    if (known_ && ReadDepth(form) <= ReadDepth(readForm_)) return parameters_.error;
    PartitionParameters fresh;
    fresh.start = first_;
    fresh.length = count_;
    fresh.diskNumber = disk_ ? disk_->GetNumber() : 0;
    if (disk_) fresh.sectorSize = disk_->GetSectorSize();
    Common::Error error;
    if (disk_) error = Resizer::QueryFileSystemInfo(*disk_, first_, count_, fresh, form);
    fresh.error = error;
    changed = !everRead_ || !SameVolume(fresh, parameters_);
    everRead_ = true;
    parameters_ = fresh;
    known_ = true;
    readForm_ = form;
    return error;
}

void RangeFsObject::RereadVolumeState() {
    known_ = false;
    bool changed = false;
    // A volume that cannot be read keeps its error in the parameters, where
    // the next open answers it.
    Common::DropError(Open(kFsOpenReadOnly, changed));
}

}  // namespace DaApi
