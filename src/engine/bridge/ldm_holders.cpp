// Turns the portions of a core computer into holders on a pseudo-disk's platform list.
// FillOldHolders sends a visitor to one portion; VisitGpt and VisitLdm reduce it to a GUID,
// extents and, for a dynamic volume, a partition record. Fill then opens a volume handler and
// reuses a matching holder or appends a new one. A group's free space takes a shorter path into
// one LdmFreeSpace per group key, and MergeFreeSpace moves space between such a holder and a
// volume. The visitor's fields carry results from the Visit methods to Fill, so they must be set
// before it runs.
#define WZT_SOURCE_ID 0x00E01242
#include "engine/bridge/ldm_holders.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "engine/bridge/hooked_handler.h"
#include "engine/bridge/volume_block.h"
#include "engine/computer.h"
#include "engine/engine_error.h"
#include "engine/holder_order.h"
#include "engine/locks.h"
#include "engine/vol_handler.h"
#include "fdisk/ldm/ldm_driver.h"
#include "fdisk/stage.h"
#include "fdisk/var_keys.h"

namespace Fdisk {
namespace Old {

namespace {

using Engine::VolumeLocation;

constexpr uint32_t kPortionGpt = 8;
constexpr uint32_t kPortionLdm = 16;
// Volume states the holders show: healthy and degraded.
constexpr uint32_t kStateHealthy = 1;
constexpr uint32_t kStateDegraded = 2;
constexpr uint32_t kFlagBit1 = 0x200000;
constexpr uint32_t kFlagBit2 = 0x400000;
constexpr uint8_t kGptHolderLinuxType = 0x83;
constexpr uint32_t kLinuxClient = 3;
// Free regions up to this many bytes are not offered.
constexpr uint64_t kFreeThresholdBytes = 0x100000;
// {E3C9E316-0B5C-4DB8-817D-F92DF00215AE}
constexpr Common::Guid kMicrosoftReserved = {0xE3C9E316, 0x0B5C, 0x4DB8, {0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE}};

// The kind code a holder of a portion kind is matched with.
uint32_t MatchKind(uint32_t portionKind) {
    // The holder constructors store this code in volumeKind and Fill matches existing holders with
    // it, so both sides must keep using the same mapping. An unlisted kind shares code 0 with
    // dynamic volumes.
    switch (portionKind) {
    case kPortionGpt: return 1;
    case kPortionLdm: return 0;
    case 32: return 3;
    case 64: return 2;
    default: return 0;
    }
}

void SortExtents(std::vector<VolumeLocation>& extents) {
    // Two extents are compared by device number only when both disk numbers are 0, otherwise by
    // disk number; on the same disk the lower start comes first. With disk numbers of 0, device 3
    // at sector 100 sorts after device 1 at sector 500.
    std::stable_sort(extents.begin(), extents.end(), [](const VolumeLocation& a, const VolumeLocation& b) {
        const uint32_t ka = a.diskNumber == 0 && b.diskNumber == 0 ? a.deviceNumber : a.diskNumber;
        const uint32_t kb = a.diskNumber == 0 && b.diskNumber == 0 ? b.deviceNumber : b.diskNumber;
        if (ka != kb) return ka < kb;
        return a.firstSector < b.firstSector;
    });
}

// "DiskNumber" of a disk of the core computer; 0 when the disk or the value is absent.
unsigned int CoreDiskNumber(uint32_t stageId, uint32_t computerId, uint32_t diskId) {
    try {
        return GetDisk(stageId, computerId, diskId).GetProperties().GetOr<unsigned int>(Keys::kDiskNumber, 0);
    } catch (const Common::Error&) {
        return 0;  // an absent member disk has no number
    }
}

void GuidBytes(const Common::Guid& guid, uint8_t (&out)[16]) { std::memcpy(out, &guid, sizeof out); }

// Copies the MBR facts of the partition under a dynamic volume into the record given by reference,
// which must outlive the visit.
class LdmOnMbrSpecificExtractor : public LocationVisitor {
public:
    explicit LdmOnMbrSpecificExtractor(Engine::HolderPartitionRecord& record) : record_(record) {}
    void VisitMbr(MbrLocation& location) override {
        record_.primary = location.data.logical == 0 ? 1 : 0;
        record_.active = location.data.active ? 1 : 0;
        for (int i = 0; i < 3; ++i) record_.numbers[i] = location.data.numbers[i];
    }

private:
    Engine::HolderPartitionRecord& record_;
};

// Attaches a handler and takes the letter it reports.
void AttachWithLetter(Engine::HolderEasyVol& holder, Engine::VolHandler* handler) {
    holder.AttachVolume(handler);
    // A null handler is attached as well, but then there is nobody to ask and the holder's letter
    // stays as it is.
    if (!handler) return;
    uint8_t letter = 0;
    Common::Error asked = handler->VolGetLetter(letter);
    if (!asked.IsEmpty()) {
        Common::DropError(asked);  // a volume that cannot tell keeps the holder's letter
        return;
    }
    // A hooked handler reports letter 0 without an error, so 0 is passed on here in that case.
    holder.SetLetterThrough(letter);
}

}  // namespace

// ---- holders ------------------------------------------------------------------

LdmHolder::LdmHolder(Engine::Disk* pseudoDisk, std::vector<VolumeLocation> extents, uint64_t sectorCount,
                     const Engine::PartitionRecordWithGroups& record, Engine::VolHandler* handler, uint32_t id)
    : HolderEasyVol(pseudoDisk, std::move(extents), sectorCount, record.record.volumeGuid, id) {
    volumeKind = MatchKind(kPortionLdm);
    // The holder keeps its own copy of the record, because the visitor clears and refills its
    // record for the next volume.
    Engine::CopyPartitionRecord(record_, record);
    for (int i = 0; i < 3; ++i) SetNumber(i, record_.record.numbers[i]);
    AttachWithLetter(*this, handler);
}

LdmHolder::LdmHolder(const LdmHolder& other) : HolderEasyVol(other) {
    Engine::CopyPartitionRecord(record_, other.record_);
    // The numbers come from the other holder and not from its record, so a number set after
    // construction survives the copy.
    for (int i = 0; i < 3; ++i) SetNumber(i, other.GetNumber(i));
}

Engine::Holder* LdmHolder::Clone() const {
    auto* copy = new LdmHolder(*this);
    // The holder attached to a handler takes over one reference, so the copy needs a reference of
    // its own before it is attached. Without it, two holders would release the same one.
    if (Engine::VolHandler* handler = GetVolume()) {
        handler->AddRef();
        copy->AttachVolume(handler);
    }
    copy->fileSystemCode = fileSystemCode;
    // The copy takes the letter the original holds now; the handler is not asked again.
    copy->SetLetter(GetLetter());
    copy->stale = stale;
    return copy;
}

bool LdmHolder::GetPartitionRecord(Engine::PartitionRecordWithGroups& out) const {
    Engine::CopyPartitionRecord(out, record_);
    return true;
}

GptHolder::GptHolder(Engine::Disk* pseudoDisk, std::vector<VolumeLocation> extents, const uint8_t* guid,
                     uint64_t sectorCount, Engine::VolHandler* handler)
    : HolderEasyVol(pseudoDisk, std::move(extents), sectorCount, guid, 0), type_(LdmHolder::kLdmHolderType) {
    volumeKind = MatchKind(kPortionGpt);
    AttachWithLetter(*this, handler);
    Engine::Computer* owner = pseudoDisk ? pseudoDisk->GetComputer() : nullptr;
    // A GPT holder shows the same type as a dynamic volume, except on a computer with the Linux
    // client word. The choice is made once here, and the copy constructor carries it over.
    if (owner && owner->clientWord == kLinuxClient) type_ = kGptHolderLinuxType;
}

GptHolder::GptHolder(const GptHolder& other) : HolderEasyVol(other), type_(other.type_) {}

Engine::Holder* GptHolder::Clone() const {
    auto* copy = new GptHolder(*this);
    if (Engine::VolHandler* handler = GetVolume()) {
        handler->AddRef();
        copy->AttachVolume(handler);
    }
    copy->SetLetter(GetLetter());
    copy->stale = stale;
    return copy;
}

bool GptHolder::GetPartitionRecord(Engine::PartitionRecordWithGroups& out) const {
    out.Clear();
    // A GPT holder stores no record, so the answer is an empty one with just the kind flag set.
    out.record.kindFlags = Engine::kRecordGpt;
    return true;
}

LdmFreeSpace::LdmFreeSpace(Engine::Disk* pseudoDisk, uint64_t sectorCount, const uint8_t (&groupKey)[16],
                           std::vector<VolumeLocation> extents)
    : Holder(pseudoDisk, 0, sectorCount, 4, nullptr), extents_(std::move(extents)) {
    std::memcpy(key_, groupKey, sizeof key_);
}

LdmFreeSpace::~LdmFreeSpace() {
    // A free-space holder may stand in the visible list or in the platform list, and a destroyed
    // holder must remain in neither. Only a DiskEasyVol has the platform list, hence the check
    // before the cast.
    if (!disk) return;
    disk->holders.Unlink(this);
    if (disk->IsEasyVolDisk()) static_cast<Engine::DiskEasyVol*>(disk)->platformHolders.Unlink(this);
}

bool LdmFreeSpace::GetVolumeGuid(uint8_t (&guid)[16]) const {
    std::memcpy(guid, key_, sizeof guid);
    return true;
}

Engine::Holder* LdmFreeSpace::Clone() const { return new LdmFreeSpace(disk, length, key_, extents_); }

// ---- free space -----------------------------------------------------------------

Engine::Holder* FindFreeSpace(Engine::HolderList& holders, const uint8_t (&groupKey)[16]) {
    for (Engine::Holder* h = holders.First(); h; h = Engine::HolderList::Next(h)) {
        // The cast skips holders that are not free space, so a volume whose GUID equals the group
        // key is not taken for it. Callers rely on this when they cast the result back with
        // static_cast.
        auto* free = dynamic_cast<LdmFreeSpace*>(h);
        uint8_t key[16];
        if (free && free->GetVolumeGuid(key) && std::memcmp(key, groupKey, sizeof key) == 0) return h;
    }
    return nullptr;
}

void DropFreeSpace(Engine::HolderList& holders, const uint8_t (&groupKey)[16]) {
    Engine::Holder* found = FindFreeSpace(holders, groupKey);
    if (!found) return;
    holders.Unlink(found);
    delete found;
}

void CreateLdmFreeSpace(Engine::DiskEasyVol* pseudoDisk, LdmLocation& location) {
    if (!pseudoDisk) return;
    uint8_t key[16];
    GuidBytes(location.groupGuid, key);
    uint64_t base = 0;
    std::vector<VolumeLocation> extents;
    if (auto* present = static_cast<LdmFreeSpace*>(FindFreeSpace(pseudoDisk->platformHolders, key))) {
        // A group's free space can arrive in several locations. The length and extents gathered so
        // far are copied out before the old holder is deleted, and the new holder continues from
        // them.
        base = present->length;
        extents = present->GetLocations();
        DropFreeSpace(pseudoDisk->platformHolders, key);
    }
    const uint32_t sectorSize = pseudoDisk->GetSectorSize() ? pseudoDisk->GetSectorSize() : 512;
    // With 512-byte sectors the threshold is 2048 sectors: an extent of 2048 is left out and one
    // of 2049 is kept. With 4096-byte sectors it is 256.
    const uint64_t threshold = kFreeThresholdBytes / sectorSize;
    for (const auto& item : location.extents) {
        const LdmExtent& e = item.second;
        if (e.size > threshold) extents.push_back(VolumeLocation{e.diskId, 0, e.start, e.size});
    }
    // The length grows by the location's whole size, including extents too small to be listed, so
    // it can exceed the sum of the listed extents.
    auto* holder = new LdmFreeSpace(pseudoDisk, base + location.size, key, std::move(extents));
    pseudoDisk->platformHolders.Append(holder);
}

void MergeFreeSpace(Engine::HolderList& holders, Engine::Holder& volume, bool release) {
    LdmFreeSpace* free = nullptr;
    // The first free-space holder in the list is used whatever its group, and its key passes to
    // the merged holder.
    for (Engine::Holder* h = holders.First(); h && !free; h = Engine::HolderList::Next(h))
        free = dynamic_cast<LdmFreeSpace*>(h);
    if (!free) return;
    uint8_t key[16];
    free->GetVolumeGuid(key);  // a free-space holder always has its key
    // A copy, because the holder it comes from is deleted before the merged one joins the list.
    std::vector<VolumeLocation> extents = free->GetLocations();
    const auto* easy = dynamic_cast<const Engine::HolderEasyVol*>(&volume);
    const std::vector<VolumeLocation> none;
    for (const VolumeLocation& e : easy ? easy->GetLocations() : none) {
        auto same = std::find_if(extents.begin(), extents.end(),
                                 [&](const VolumeLocation& f) { return f.diskNumber == e.diskNumber; });
        if (same != extents.end()) {
            // Space is given and taken at the front of the free extent. With free space at 1000 of
            // 5000 sectors, allocating 200 leaves 4800 at 1200, and releasing 200 brings back 5000
            // at 1000.
            if (release) {
                same->sectorCount += e.sectorCount;
                same->firstSector -= e.sectorCount;
            } else {
                same->sectorCount -= e.sectorCount;
                same->firstSector += e.sectorCount;
            }
        } else if (release) {
            extents.push_back(e);
        }
    }
    // The total changes by the volume's length and not by the sum of its extents. Everything
    // needed from the old holder must be read before DropFreeSpace deletes it.
    const uint64_t size = release ? free->length + volume.length : free->length - volume.length;
    Engine::Disk* disk = free->disk;
    auto* merged = new LdmFreeSpace(disk, size, key, std::move(extents));
    DropFreeSpace(holders, key);
    if (release) holders.Unlink(&volume);
    else holders.Append(&volume);
    holders.Append(merged);
    Engine::BuildHolderOrder();
}

void LdmHolder::Delete(Engine::HolderIdentity* out) {
    if (out) {
        out->id = GetId();
        out->fileSystemCode = fileSystemCode;
        // The added reference belongs to the caller through `out`, so the handler outlives both
        // the detaching and the holder.
        if (Engine::VolHandler* handler = GetVolume()) handler->AddRef();
        out->handler = GetVolume();
        DetachVolume();
    }
    // The merge reads this holder's extents and length, so it has to run before the holder is
    // deleted.
    if (disk) MergeFreeSpace(disk->holders, *this, true);
    // MergeFreeSpace returns early when the list has no free-space holder, so the order is rebuilt
    // here as well.
    Engine::BuildHolderOrder();
    // The holder must have been created with new, and the caller must not touch it after this
    // call.
    delete this;
}

Engine::Holder* FindLdmHolder(Engine::DiskEasyVol* pseudoDisk, uint32_t id) {
    if (!pseudoDisk) return nullptr;
    for (Engine::Holder* h = pseudoDisk->platformHolders.First(); h; h = Engine::HolderList::Next(h))
        if (h->GetId() == id) return h;
    return nullptr;
}

// ---- the visit ------------------------------------------------------------------

void PortionFillGuid::VisitGpt(GptLocation& location) {
    portionKind_ = kPortionGpt;
    // The reserved partition is no user volume, a zero type marks an unused GPT entry, and a zero
    // unique GUID could not identify a holder.
    if (location.type == kMicrosoftReserved || IsZeroGuid(location.type) || IsZeroGuid(location.unique)) return;
    unsigned int number = 0;
    try {
        number = GetDisk(stageId_, computerId_, location.diskId).GetProperties().Get<unsigned int>(Keys::kDiskNumber);
    } catch (const Common::Error&) {
        return;  // a disk the core does not know has no holder
    }
    uint8_t guid[16];
    GuidBytes(location.unique, guid);
    blockSize_ = 0;
    Fill(guid, {VolumeLocation{location.diskId, number, location.start, location.count}}, nullptr);
}

void PortionFillGuid::VisitLdm(LdmLocation& location) {
    record_.Clear();
    portionKind_ = kPortionLdm;
    if (location.state != kStateHealthy && location.state != kStateDegraded) {
        // A location without a volume is a group's free space; a failed
        // volume gets no holder.
        if (!location.GetDisk()) CreateLdmFreeSpace(pseudoDisk_, location);
        return;
    }
    std::vector<VolumeLocation> extents;
    std::map<uint32_t, unsigned int> numbers;
    std::map<uint32_t, std::vector<const LdmExtent*>> plexes;
    for (const auto& item : location.extents) {
        const LdmExtent& e = item.second;
        const unsigned int number = CoreDiskNumber(stageId_, computerId_, e.diskId);
        // A member whose disk number comes back as 0 is left out of the extents but still enters
        // the plexes, so the record lists it with number 0. A nonzero disk id is stored with disk
        // number 0, which makes SortExtents order by the id.
        if (number != 0) extents.push_back(VolumeLocation{e.diskId, e.diskId == 0 ? number : 0, e.start, e.size});
        numbers[e.diskId] = number;
        plexes[e.plexIndex].push_back(&e);
    }
    // With no member left on a numbered disk there is nothing to open or show, so the volume gets
    // no holder.
    if (extents.empty()) return;
    SortExtents(extents);
    VolumeDescriptionBlock block;
    // Only a volume of several extents needs the description block, which Fill hands to the
    // composite open; a single extent is opened directly on its disk.
    if (extents.size() > 1) block = DescribeLdmVolume(location);

    Engine::HolderPartitionRecord& r = record_.record;
    r.kindFlags = Engine::kRecordDynamicVolume;
    r.volumeType = location.layout;
    r.volumeState = location.state;
    r.volumeFlags = (location.QueryFlag1() ? kFlagBit1 : 0) | (location.QueryFlag2() ? kFlagBit2 : 0);
    if (location.partition) {
        LdmOnMbrSpecificExtractor extractor(r);
        location.partition->Accept(extractor);
    }
    uint8_t guid[16];
    Block::Header header{};
    if (!block.empty()) std::memcpy(&header, block.data(), sizeof header);
    // The volume GUID as the block gives it: the platform's byte order.
    std::memcpy(guid, location.volumeGuid.data(), sizeof guid);
    // The first three GUID fields, of 4, 2 and 2 bytes, are reversed and the last eight bytes
    // stay. Bytes 01 02 03 04 05 06 07 08 become 04 03 02 01 06 05 08 07.
    std::reverse(guid, guid + 4);
    std::reverse(guid + 4, guid + 6);
    std::reverse(guid + 6, guid + 8);
    std::memcpy(r.volumeGuid, guid, sizeof guid);
    try {
        r.groupCount = uint32_t(plexes.size());
        // The map is ordered by plex index, so the groups enter the record in that order, one for
        // each plex.
        for (const auto& plex : plexes) {
            Engine::VolumeGroup group;
            for (const LdmExtent* e : plex.second)
                group.members.push_back(Engine::VolumeGroupMember{e->start, e->size, numbers[e->diskId]});
            record_.groups.push_back(std::move(group));
        }
    } catch (const std::bad_alloc&) {
        // The record keeps the groups built so far.
    }
    blockSize_ = block.empty() ? 0 : header.volumeSize.Get();
    Fill(guid, std::move(extents), block.empty() ? nullptr : &block);
    // Cleared only after Fill, because a new LdmHolder copies the record there.
    record_.groups.clear();
}

void PortionFillGuid::Fill(const uint8_t* guid, std::vector<VolumeLocation> extents, std::vector<uint8_t>* block) {
    // The code below reads the first extent without a further check, so an empty list must stop
    // here.
    if (extents.empty() || !pseudoDisk_) return;
    Engine::Computer* owner = pseudoDisk_->GetComputer();
    Engine::VolHandler* handler = nullptr;
    // A computer opened with platform volumes gets a hooked handler, any other its own kind.
    // Without an owner the handler stays null and the holder is made without one.
    if (owner && (owner->openFlags & Engine::kOpenPlatformVolumes)) handler = CreateHookedVolHandler();
    else if (owner) handler = owner->CreateVolHandler();
    if (handler) {
        Common::Error opened;
        if (extents.size() == 1) {
            Engine::Disk* disk = Engine::FindDiskByNumber(int32_t(extents[0].diskNumber));
            // An unknown disk number is turned into an error, so it takes the same path as a
            // failed open: the handler is released and the holder goes without.
            opened = disk ? handler->VolCreate(disk, extents[0].firstSector, extents[0].sectorCount, 0)
                          : Engine::EngineError(WZT_SITE(1), Engine::kErrBaseVolOpInt);
        } else if (block) {
            opened = handler->VolCreateComposite(owner, nullptr, *block);
        }
        if (!opened.IsEmpty()) {
            Common::DropError(opened);  // the holder is made without a handler
            handler->Release();
            handler = nullptr;
        } else {
            if (extents.size() == 1) Common::DropError(handler->VolSetParameters(guid));  // the base keeps nothing
            Common::DropError(handler->SmartUnlock(Engine::kAccessWriteNoAsk));  // only clears a mode bit
        }
    }
    const uint32_t kind = MatchKind(portionKind_);
    // A size of 0 stands for having no open handler.
    const uint64_t newSize = handler ? handler->GetSectorCount() : 0;
    Engine::Holder* found = nullptr;
    for (Engine::Holder* h = pseudoDisk_->platformHolders.First(); h; h = Engine::HolderList::Next(h)) {
        if (!Engine::EasyVolumeMatches(*h, guid, extents, kind)) continue;
        Engine::VolHandler* present = h->GetVolume();
        // The same GUID and extents are not enough: a holder whose handler reports a different
        // nonzero size is passed over. One of 4096 sectors does not match a new size of 8192, nor
        // a new size of 0.
        if (present && present->GetSectorCount() != 0 && present->GetSectorCount() != newSize) continue;
        found = h;
        break;
    }
    // A plain holder cannot stand in for the two classes made here, so it is removed from the list
    // and deleted, and the code below makes a new one.
    if (found && !dynamic_cast<LdmHolder*>(found) && !dynamic_cast<GptHolder*>(found)) {
        Log("Delete holder_easy_vol and create LdmHolder or GptHolder instead");
        pseudoDisk_->platformHolders.Unlink(found);
        delete found;
        found = nullptr;
    }
    if (found) {
        // The check above leaves only LdmHolder or GptHolder, both derived from HolderEasyVol, so
        // the static cast holds. A reused holder gets the new handler but keeps its id and its
        // record.
        if (handler) AttachWithLetter(*static_cast<Engine::HolderEasyVol*>(found), handler);
        found->stale = 0;
        Log("Reuse easy_volume %d", int(found->GetId()));
        return;
    }
    Engine::Holder* made = nullptr;
    if (portionKind_ == kPortionGpt) {
        // Read before the call, because arguments are evaluated in no fixed order and the extents
        // may already have been moved from.
        const uint64_t size = extents[0].sectorCount;
        made = new GptHolder(pseudoDisk_, std::move(extents), guid, size, handler);
    } else if (portionKind_ == kPortionLdm) {
        // One extent's count does not give the size of a volume with several, so that size comes
        // from the block's header.
        const uint64_t size = block ? blockSize_ : extents[0].sectorCount;
        made = new LdmHolder(pseudoDisk_, std::move(extents), size, record_, handler, holderId_);
    } else {
        Log("Volume Skipped");
        // No holder takes over the handler on this path, so its reference is released here.
        if (handler) handler->Release();
        return;
    }
    pseudoDisk_->platformHolders.Append(made);
    Log("Add easy_volume %d", int(made->GetId()));
}

void FillOldHolders(Computer& coreComputer, PSPortion& portion, Engine::DiskEasyVol* pseudoDisk) {
    // The twin's stage is the one it was created in.
    PortionFillGuid fill(pseudoDisk, coreComputer.GetStageId(), coreComputer.GetId(), 0);
    try {
        portion.GetLocation().Accept(fill);
    } catch (const Common::Error&) {
        // A placeholder portion accepts no visitor: it stands for no volume.
    }
}

}  // namespace Old
}  // namespace Fdisk
