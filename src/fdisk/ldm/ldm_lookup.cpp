// Lookups over a disk group's records and volume objects: a volume by its
// engine object id, GUID or RID, the volume a sub-disk belongs to, the
// group's identity, and a disk's state once it has been classified.
#include <algorithm>

#include "fdisk/ldm/ldm_group.h"

namespace Fdisk {

namespace {

bool IsVolumeRecord(const LdmRecord& r) { return (r.kind & 0x0F) == kLdmRecordVolume; }
bool IsPlexRecord(const LdmRecord& r) { return (r.kind & 0x0F) == kLdmRecordPlex; }

}  // namespace

LdmRecord* LdmDgAccess::VolumeOfSubDisk(const LdmRecord& subdisk) const {
    const LdmRecord* plex = subdisk.parent;
    if (!plex || !IsPlexRecord(*plex) || !plex->parent || !IsVolumeRecord(*plex->parent)) return nullptr;
    return plex->parent;
}

bool LdmDgAccess::IsRedundantVolume(const LdmRecord& volume) const {
    const uint32_t type = ClassifyVolume(volume);
    return type >= kLdmVolMirrored && type <= kLdmVolRaid01;
}

LdmRecord* LdmDgAccess::FindVolumeByObjectId(uint32_t objectId) const {
    for (const auto& r : records)
        if (IsVolumeRecord(*r) && r->objectId == objectId) return r.get();
    return nullptr;
}

LdmRecord* LdmDgAccess::FindVolumeByGuid(const std::array<uint8_t, 16>& guid) const {
    for (const auto& r : records)
        if (IsVolumeRecord(*r) && GetVolumeGuid(*r) == guid) return r.get();
    return nullptr;
}

const std::array<uint8_t, 16>& LdmDgAccess::GetVolumeGuid(const LdmRecord& volume) const { return volume.volume.guid; }

bool LdmDgAccess::GetGroupGuid(Common::Guid& out) const {
    out = Common::Guid{};
    if (Common::ParseGuid(out, groupGuid.c_str())) return true;
    out = Common::Guid{};
    return false;
}

void LdmDgAccess::GetName(std::string& out) const { out = groupName; }

LdmVolume* LdmDgAccess::FindLdmVolumeByRid(uint64_t rid) const {
    for (LdmVolume* v : volumes)
        if (v->rid == rid) return v;
    return nullptr;
}

void LdmDgAccess::UnlistLdmVolume(const LdmRecord& volume) {
    volumes.erase(std::remove_if(volumes.begin(), volumes.end(),
                                 [&volume](const LdmVolume* v) { return v->record == &volume; }),
                  volumes.end());
}

void LdmDgAccess::RefreshLdmVolume(const LdmRecord& volume) {
    if (LdmVolume* v = FindLdmVolumeByRid(volume.rid)) v->Refresh();
}

uint64_t LdmDgAccess::FirstPlexStripeSize(const LdmRecord& volume) const {
    return volume.children.empty() ? 0 : volume.children.front()->plex.stripeSize;
}

uint32_t LdmDisk::GetState() {
    // A disk not classified yet is read first; a read that fails leaves
    // the state that the failure gave (or still 0).
    if (type == kLdmDiskUndetermined) Common::DropError(DetectDiskType());
    return type;
}

}  // namespace Fdisk
