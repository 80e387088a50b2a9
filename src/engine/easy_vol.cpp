// Represents volumes that no partition table describes as holders on a pseudo-disk, which answers
// the probe and refuses other I/O. A holder is built from an opened volume handler, from a bare
// description, or as a copy of another holder. Its current letter and user data have a remembered
// counterpart, and KeepState moves them in either direction. Holder and disk refer to each other:
// a dying holder unlinks itself from the disk's lists, so those lists must still exist at that
// moment.
#define WZT_SOURCE_ID 0x00E01184
#include "engine/easy_vol.h"

#include <algorithm>
#include <cstring>

#include "engine/engine_error.h"
#include "engine/engine_state.h"
#include "engine/vol_handler.h"

namespace Engine {
namespace {

// The index a holder outside every partition table carries.
constexpr uint8_t kNoTableIndex = 4;

}  // namespace

// ---- the pseudo-disk ------------------------------------------------------

DiskEasyVol::DiskEasyVol(Computer* owner) : Disk(owner) { geometry_.cylinder = ~uint64_t(0); }

// The holders go in this body because ~HolderEasyVol calls back into the disk: here the
// IsEasyVolDisk override still applies and platformHolders is still alive, while neither holds
// once the base destructor runs.
DiskEasyVol::~DiskEasyVol() { platformHolders.DeleteAll(); }

Common::Error DiskEasyVol::OpInt(uint32_t operation, uint64_t, void*, uint64_t) {
    if (operation == kIoProbe) return Common::Error();
    return EngineError(WZT_SITE(1), kErrEasyVolAccess);
}

Common::Error DiskEasyVol::Refresh(Holder&) { return Common::Error(); }

// ---- easy-volume holders ---------------------------------------------------

HolderEasyVol::HolderEasyVol(Disk* disk, std::vector<VolumeLocation> extents, VolHandler* handler)
    : PartitionHolder(disk, 0, handler ? handler->GetSectorCount() : 0, kNoTableIndex, nullptr,
                      NextScannedObjectId()) {
    SetLocations(std::move(extents));
    AttachVolume(handler);
    // A null handler is allowed and leaves a holder of length 0 without letter or GUID.
    if (!handler) return;
    // A volume without a letter or a GUID is still a volume: the holder
    // just has none.
    uint8_t letter = 0;
    Common::Error letterError = handler->VolGetLetter(letter);
    if (letterError.IsEmpty()) SetLetter(letter);
    else Common::DropError(letterError);
    std::vector<uint8_t> guid;
    Common::Error guidError = handler->VolGetSysGuid(guid);
    // Only a 16-byte GUID is kept; with another size guid_ stays empty and both GetVolumeGuid
    // forms report it as unknown.
    if (guidError.IsEmpty() && guid.size() == 16) guid_ = std::move(guid);
    else Common::DropError(guidError);
    std::vector<VolumeLocation> reported;
    uint32_t kind = kVolumeOrdinary;
    Common::Error kindError = handler->VolGetLocations(reported, kind);
    // Only the kind is used from this query. The reported extents are discarded, and the holder
    // keeps the ones it was constructed with.
    if (kindError.IsEmpty()) volumeKind = kind;
    else Common::DropError(kindError);
}

// Nothing is attached here, so letter and volumeKind are left for the caller to set. A nonzero id
// is reused as it is; 0 draws a fresh scanned id.
HolderEasyVol::HolderEasyVol(Disk* disk, std::vector<VolumeLocation> extents, uint64_t sectorCount,
                             const uint8_t* guid, uint32_t id)
    : PartitionHolder(disk, 0, sectorCount, kNoTableIndex, nullptr, id ? id : NextScannedObjectId()) {
    SetLocations(std::move(extents));
    if (guid) guid_.assign(guid, guid + 16);
}

// The copy carries the same object id as the original. savedUserData_ is not taken over, since
// each holder deletes its own; Clone adds the volume and the current letter.
HolderEasyVol::HolderEasyVol(const HolderEasyVol& other)
    : PartitionHolder(other.disk, other.start, other.length, other.index, other.parent, other.GetId()),
      volumeKind(other.volumeKind),
      rememberedLetter_(other.rememberedLetter_),
      guid_(other.guid_) {
    SetLocations(other.GetLocations());
}

HolderEasyVol::~HolderEasyVol() {
    delete savedUserData_;
    if (disk) {
        disk->holders.Unlink(this);
        if (disk->IsEasyVolDisk()) static_cast<DiskEasyVol*>(disk)->platformHolders.Unlink(this);
    }
}

// User data is cloned in both directions, so the live and the saved object have separate owners
// and a restore can be repeated. A restore with nothing remembered sets letter 0 and drops the
// user data.
void HolderEasyVol::KeepState(bool restore) {
    if (restore) {
        SetLetter(rememberedLetter_);
        delete userData;
        userData = savedUserData_ ? savedUserData_->Clone() : nullptr;
        return;
    }
    rememberedLetter_ = GetLetter();
    delete savedUserData_;
    savedUserData_ = userData ? userData->Clone() : nullptr;
}

// Updating both letters means a later KeepState(true) comes back to this letter and not to an
// older one.
void HolderEasyVol::SetLetterThrough(uint8_t letter) {
    SetLetter(letter);
    rememberedLetter_ = letter;
}

bool HolderEasyVol::GetVolumeGuid(uint8_t (&guid)[16]) const {
    if (guid_.size() != sizeof guid) return false;
    std::memcpy(guid, guid_.data(), sizeof guid);
    return true;
}

uint32_t HolderEasyVol::GetVolumeInfoKind() const { return VolumeInfoKindOf(volumeKind); }

Holder* HolderEasyVol::Clone() const {
    auto* copy = new HolderEasyVol(*this);
    if (VolHandler* handler = GetVolume()) {
        // AttachVolume takes over one reference, so the copy needs its own; without it both
        // holders would share a single count.
        handler->AddRef();
        copy->AttachVolume(handler);
    }
    copy->SetLetter(GetLetter());
    copy->rememberedLetter_ = GetLetter();
    copy->stale = stale;
    return copy;
}

}  // namespace Engine
