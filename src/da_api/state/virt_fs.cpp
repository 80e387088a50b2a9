/*
 * Copies, locks and opens the parameter block attached to a holder. Locking and opening are passed
 * to the file-system object; when an open changes its parameters, they are copied into the block
 * and a pending label is laid over them. Clones share that object, but an open refreshes only the
 * block it was called on.
 */
#include "da_api/state/virt_fs.h"

#include <cstring>

#include "engine/disk.h"

namespace DaApi {

// Members are listed by hand: a new one missing here silently takes its default in every clone.
VirtFs::VirtFs(const VirtFs& other)
    : Engine::UserHolderData(),
      PartitionParameters(other),
      fsState(other.fsState),
      pending(other.pending),
      preparedValue(other.preparedValue),
      unusableMark(other.unusableMark),
      driveLetter(other.driveLetter),
      letterGiven(other.letterGiven),
      spareFlag(other.spareFlag),
      word(other.word),
      expectedUsage(other.expectedUsage),
      alignmentRequest(other.alignmentRequest),
      exactPlacement(other.exactPlacement),
      writableOpen(other.writableOpen),
      typeByte(other.typeByte) {
    std::memcpy(optionBytes, other.optionBytes, sizeof optionBytes);
    std::memcpy(limits, other.limits, sizeof limits);
    // The pending parameters may point at the merge folder; the copy has none.
    if (pending.mergeDirName == other.mergeFolder.get()) pending.mergeDirName = nullptr;
}

void VirtFs::FirstLock() {
    if (fsState) fsState->RereadVolumeState();
}

void VirtFs::LastRelease() {
    if (fsState) fsState->ForgetVolumeState();
}

Engine::UserHolderData* VirtFs::Clone() const { return new VirtFs(*this); }

Common::Error VirtFs::OpenFileSystem(uint32_t openFlags, bool* changed) {
    if (!fsState) return Common::Error();
    bool parametersChanged = false;
    Common::Error error;
    // The write-back bit is tested first, so it wins when the writable bit is set too.
    if ((openFlags & kFsOpenWriteBack) != 0) {
        error = fsState->Flush(parametersChanged);
    } else {
        error = fsState->Open(openFlags, parametersChanged);
        if ((openFlags & kFsOpenWritable) != 0 && error.IsEmpty()) fsState->SetWritesPending(true);
    }
    // Not tied to success: a failed open that changed the parameters is copied as well. Only the
    // base part is replaced, so the client's edits stay.
    if (parametersChanged) {
        static_cast<PartitionParameters&>(*this) = fsState->Parameters();
        ReapplyPendingLabel();
    }
    if (changed) *changed = parametersChanged;
    return error;
}

void VirtFs::ReapplyPendingLabel() {
    static_assert(sizeof(pending.volumeLabel) == sizeof(label), "both labels hold 256 UTF-16 units");
    // Without a label set by the client, the one just read stays.
    if (pending.setVolumeLabel) std::memcpy(label, pending.volumeLabel, sizeof label);
}

VirtFs* get_virt_fs(const Engine::Holder* holder) {
    return dynamic_cast<VirtFs*>(Engine::GetUserData(holder));
}

}  // namespace DaApi
