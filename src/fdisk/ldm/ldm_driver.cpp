/*
 * Presents the volumes of the dynamic-disk groups, and the space left on their disks, as portions
 * of one driver layer, and carries out requests to create, change, delete and convert them. A scan
 * fills the model held in computer_, and RebuildPortions derives the whole portion map from that
 * model and from the layer below, so an operation alters the model first and rebuilds the map
 * after it. A request names a portion by its id, which is traced back to its group and volume
 * through the GUIDs in the portion's location. Raw volume operations write the group's database
 * only when the request is marked as real. Creation and conversion can go through a Windows
 * service instead, which is chosen and opened near the end.
 */
#include "fdisk/ldm/ldm_driver.h"

#include <cstring>
#include <set>

#include "common/message_catalog.h"
#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_layout.h"
#include "fdisk/ldm/ldm_log.h"
#include "fdisk/ldm/ldm_platform.h"
#include "fdisk/ldm/ldm_windows_way.h"
#include "fdisk/ldm/ldm_ways.h"
#include "fdisk/stage.h"
#include "fdisk/var_keys.h"

#define WZT_SOURCE_ID 0x5D1C0304

namespace Fdisk {

namespace {

// The catalog's text for a disk that has no partition table.
constexpr uint32_t kNoPartitionTableText = 1229;

// Kept apart from the value because 0 is a valid override: with the flag alone deciding,
// SetLdmPlatformFlags(0) still wins over the computed flags.
bool g_platformFlagsSet = false;
uint32_t g_platformFlags = 0;

}  // namespace

// An override comes first. Without one, a platform lacking system calls gets g_platformFlags,
// which is then 0, and otherwise the flags are asked for again at each call, so nothing is cached
// here.
uint32_t LdmPlatformFlags() {
    if (g_platformFlagsSet || !SysInfo::HasSystemCalls()) return g_platformFlags;
    return ComputeLdmPlatformFlags();
}
void SetLdmPlatformFlags(uint32_t flags) {
    g_platformFlags = flags;
    g_platformFlagsSet = true;
}
// The value is cleared along with the flag because LdmPlatformFlags returns it directly where
// there are no system calls; an old override left in it would stay in force there.
void UseSystemLdmPlatformFlags() {
    g_platformFlags = 0;
    g_platformFlagsSet = false;
}

// The partition is cloned, so each location has one of its own and a null one stays null. io_ is
// carried over rather than cloned, so a copied location does its I/O through the same object as
// the first.
LdmLocation::LdmLocation(const LdmLocation& other)
    : PSPortion::Location(other), extents(other.extents), volumeGuid(other.volumeGuid), groupGuid(other.groupGuid),
      size(other.size), layout(other.layout), state(other.state), stripeSize(other.stripeSize),
      partition(other.partition ? other.partition->Clone() : nullptr), groupName(other.groupName), io_(other.io_),
      flag1_(other.flag1_), flag2_(other.flag2_) {}

// Left to themselves, the members would go in the reverse order of their declaration. The explicit
// order releases the portions first and then the model they were derived from.
PSLdmDriver::~PSLdmDriver() {
    portions_.clear();
    computer_.reset();
}

// Tells whether a dynamic volume or free-space portion of the given layer already has an extent on
// the disk. ProcessDisks leaves such a disk out of the scan.
bool PSLdmDriver::IsDiskInLdmPortion(uint32_t diskId, const Layer& layer) {
    for (const auto& item : layer) {
        LdmLowerLayerVisitor v(item.second);
        if (!v.ldm) continue;
        // The visitor only notes that the location is of the dynamic kind and keeps no pointer to
        // it, so the cast fetches it from the visitor's own portion. The pointer is used only
        // while v exists.
        auto* location = dynamic_cast<LdmLocation*>(&v.portion.GetLocation());
        if (!location) continue;
        for (const auto& extent : location->extents)
            if (extent.second.diskId == diskId) return true;
    }
    return false;
}

// Turns the raw portions into a map of engine disks and scans that. The stage and computer ids are
// read first because the disk lookup needs them and RebuildPortions later copies them into every
// volume description.
Common::Error PSLdmDriver::ProcessDisks(const Layer& rawLayer, const Layer& lowerLayer) {
    LdmLog("LDM: New ProcessDisks(rawLayer, headLayer)");
    stageId_ = uint32_t(GetProperties().GetOr<unsigned long>(Keys::kStageID, 0ul));
    computerId_ = uint32_t(GetProperties().GetOr<unsigned long>(Keys::kComputerID, 0ul));
    rawLayer_ = rawLayer;
    DiskMap disks;
    for (const auto& item : rawLayer) {
        LdmLowerLayerVisitor v(item.second);
        if (!v.raw) continue;
        LdmLog("ProcessDisks: One more disk to check");
        if (!IsDiskInLdmPortion(v.raw->GetDiskId(), lowerLayer))
            disks[v.raw->GetDiskId()] = &Fdisk::GetDisk(stageId_, computerId_, v.raw->GetDiskId());
    }
    Common::DropError(ProcessRawDisks(disks, lowerLayer));   // it always succeeds
    // A disk's type is known only after the scan, so the mark is set here. It goes to the engine
    // disk's properties, where code that knows nothing of this model can read it; an entry without
    // an engine disk has nowhere to put it.
    for (const LdmDisk* d : computer_->disks)
        if (d->type == kLdmDiskCorrupted && d->engineDisk)
            d->engineDisk->GetProperties().Put(Keys::kCorrupted, true);
    return Common::Error();
}

// The order matters: the model is emptied before it receives its new lower layer, the scan then
// classifies the disks, the absent ones get their placeholders, and only then can RebuildPortions
// describe volumes that have members on them. The disk map and lower layer are kept so that later
// rebuilds need no new scan.
Common::Error PSLdmDriver::ProcessRawDisks(const DiskMap& disks, const Layer& lowerLayer) {
    computer_->Clear();
    computer_->lowerLayer = lowerLayer;
    lowerLayer_ = lowerLayer;
    engineDisks_ = disks;
    Common::DropError(LdmStartInit(disks, *computer_));   // failures show as disk states
    CreateMissingDisks();
    RebuildPortions();
    return Common::Error();
}

// Takes a new lower layer without scanning the disks again. The volumes come from the model as it
// stands, including changes not yet stored; what can differ afterwards is the set of portions
// passed through from below.
Common::Error PSLdmDriver::ReprocessLayer(const Layer& layer) {
    computer_->lowerLayer = layer;
    lowerLayer_ = layer;
    RebuildPortions();
    return Common::Error();
}

void PSLdmDriver::CreateMissingDisks() {
    missing_.clear();
    missingMap_.clear();
    for (LdmDisk* d : computer_->disks) {
        if (d->type != kLdmDiskMissing) continue;
        auto placeholder = std::make_shared<DiskMissing>(d->GetDiskId());
        d->engineDisk = placeholder.get();
        missingMap_[placeholder->GetId()] = placeholder.get();
        // missing_ owns the placeholder, while missingMap_ and the model's engineDisk only point
        // to it. Dropping the entry here without renewing those two would leave them pointing at a
        // freed disk.
        missing_[placeholder->GetId()] = std::move(placeholder);
    }
}

// Builds the map anew in three passes: volumes, free space of dynamic disks, then what shows
// through from the layer below. emplace keeps an entry that already exists, so on equal ids the
// earlier pass wins. Pointers and iterators into portions_ are invalid after this call.
void PSLdmDriver::RebuildPortions() {
    portions_.clear();
    DiskMap all = engineDisks_;
    for (const auto& m : missingMap_) all[m.first] = m.second;
    for (LdmVolume* volume : computer_->volumes) {
        LdmVolumeDescription description = DescribeLdmVolume(*volume, all);
        description.stageId = stageId_;
        description.computerId = computerId_;
        std::map<uint32_t, LdmExtent> extents;
        for (const auto& item : description.subDisks) {
            const LdmSubDiskDescription& s = item.second;
            // A member that holds no current data (its plex awaits its
            // resynchronisation, or the sub-disk its column's rebuild) is
            // marked so for every reader of the extents, which leaves it out.
            extents[item.first] = LdmExtent{s.diskId, s.start,  s.count, s.volumeOffset, s.plexIndex,
                                            s.column, uint32_t(s.plexFlag == 1 || s.rebuild), s.memberType};
        }
        auto io = std::make_shared<DM::LdmSimpleDisk>(description);
        const LdmRecord& record = *volume->record;
        Common::Guid groupGuid{};
        volume->group->GetGroupGuid(groupGuid);
        const uint64_t volumeRid = record.rid;
        // The I/O object can outlive this driver, since copies of a location share it. The
        // recorder therefore holds only a weak handle: once the driver is gone, lock() gives null
        // and the I/O gets an error instead of a call through a dead pointer. The group GUID and
        // volume rid are captured by value for a like reason, as a record pointer would not
        // survive a change of the model.
        std::weak_ptr<PSLdmDriver*> driver = self_;
        io->SetStaleMemberRecorder([driver, groupGuid, volumeRid](const std::vector<LdmSubDiskDescription>& members) {
            std::shared_ptr<PSLdmDriver*> alive = driver.lock();
            if (!alive) return Common::Error(Ldm::Error(WZT_SITE(50), kErrLdmUnsupportedIo));
            return (*alive)->RecordStaleMembers(groupGuid, volumeRid, members);
        });
        auto location = std::make_unique<LdmLocation>(extents, io, (record.volume.volFlags & 0x200000) != 0,
                                                      (record.volume.volFlags & 0x400000) != 0);
        location->volumeGuid = volume->group->GetVolumeGuid(record);
        volume->group->GetGroupGuid(location->groupGuid);
        location->size = volume->size;
        location->layout = volume->layout;
        location->state = volume->health;
        location->stripeSize = description.stripeSize;
        volume->group->GetName(location->groupName);
        const uint32_t access = volume->health == kLdmHealthHealthy ? 0 : volume->health == kLdmHealthFailedRedundancy ? 1 : 2;
        PSPortion portion(GetId(), false, std::move(location), access);
        // The key is the record's objectId and not the portion's own id. CreatePortion hands out
        // the same objectId as the new portion's id, and a volume whose record stays keeps its key
        // across rebuilds.
        portions_.emplace(record.objectId, portion);
    }
    // A dynamic disk gets at most one free portion, with one extent for each region. For example,
    // regions of 4096 and 1000 sectors give one portion of 5096 sectors; with platform flag 0x20
    // set the second is passed over and the size is 4096. If only the 1000-sector region existed,
    // that flag would leave a total of 0 and no portion at all. Stalled disks offer no free space
    // here, though their type is restored by a reactivation.
    for (LdmDisk* d : computer_->disks) {
        if (d->type != kLdmDiskDynamic) continue;
        std::map<uint32_t, LdmExtent> extents;
        uint64_t total = 0;
        uint32_t item = 0;
        for (const LdmRegion& r : d->freeSpaces) {
            if ((LdmPlatformFlags() & 0x20) && r.count < 2048) continue;
            extents[item++] = LdmExtent{d->GetDiskId(), r.start, r.count, 0, 0, 0, 0, kLdmDiskDynamic};
            total += r.count;
        }
        if (total == 0) continue;
        auto location = std::make_unique<LdmLocation>(extents, nullptr, false, false);
        location->size = total;
        if (d->group) {
            d->group->GetGroupGuid(location->groupGuid);
            d->group->GetName(location->groupName);
        }
        PSPortion portion(GetId(), true, std::move(location), 0);
        portions_.emplace(portion.GetId(), portion);
    }
    // The partitions and whole-disk portions of every disk that is not a
    // dynamic disk stay visible through this layer: basic disks, blank
    // disks and disks the scan does not read (sectors other than 512
    // bytes).  Those of dynamic disks give way to their volumes.
    std::set<uint32_t> dynamicDisks;
    // The comparison relies on the order of LdmDiskType: Dynamic is 3, and the foreign, missing,
    // stalled, unsupported and corrupted types (4 to 8) count as well. The partitions of a
    // corrupted disk are thus hidden even if it yields no volume. A new type's number decides on
    // which side it falls.
    for (const LdmDisk* d : computer_->disks)
        if (d->type >= kLdmDiskDynamic && d->engineDisk) dynamicDisks.insert(d->engineDisk->GetId());
    for (const auto& item : lowerLayer_) {
        LdmLowerLayerVisitor v(item.second);
        uint32_t diskId = 0;
        if (v.mbr) diskId = v.mbr->diskId;
        else if (v.gpt) diskId = v.gpt->diskId;
        else if (v.raw) diskId = v.raw->GetDiskId();
        if (v.mbr || v.gpt || v.raw) {
            if (!dynamicDisks.count(diskId)) portions_.emplace(item.first, item.second);
        } else if (v.ldm) {
            // A dynamic portion made by this same driver is dropped, because the passes above have
            // just built the current ones from the model; one from another driver passes through.
            if (item.second.GetDriverId() != GetId()) portions_.emplace(item.first, item.second);
        } else {
            portions_.emplace(item.first, item.second);
        }
    }
}

// Lists, for each raw portion of a dynamic or stalled disk, the sectors in which its database
// lies. An MBR disk with configStart 1000 and configSize 3 gives its PRIVHEAD sector, then 1000,
// 1001 and 1002; a GPT disk gives only the last three.
std::shared_ptr<PSDriver::Location> PSLdmDriver::GetStoreLocation() {
    Layer dynamicRaw;
    std::map<uint32_t, std::vector<uint64_t>> sectors;
    for (const auto& item : rawLayer_) {
        LdmLowerLayerVisitor v(item.second);
        if (!v.raw) continue;
        for (const LdmDisk* d : computer_->disks) {
            if ((d->type != kLdmDiskDynamic && d->type != kLdmDiskStalled) || !d->engineDisk ||
                d->engineDisk->GetId() != v.raw->GetDiskId())
                continue;
            dynamicRaw.emplace(item.first, item.second);
            std::vector<uint64_t> list;
            if (!d->isGpt) list.push_back(LdmLayout::kMbrPrivHeadSector);
            // The second condition caps the list at 65536 database sectors, however large
            // configSize is.
            for (uint64_t s = 0; s < d->configSize && s < 65536; ++s) list.push_back(d->configStart + s);
            sectors[item.first] = list;
        }
    }
    return std::make_shared<LdmDriverLocation>(dynamicRaw, sectors);
}

// Reached from a volume's I/O through the recorder set in RebuildPortions. Group and volume are
// looked up afresh because the model may have changed since the I/O object was made; if either is
// gone, the I/O gets an error and nothing is marked. The members are passed on by their sub-disk
// rids, which do not depend on the extent numbering.
Common::Error PSLdmDriver::RecordStaleMembers(const Common::Guid& groupGuid, uint64_t volumeRid,
                                              const std::vector<LdmSubDiskDescription>& members) {
    LdmDgAccess* group = computer_->FindGroupByGuid(groupGuid);
    LdmRecord* volume = group ? group->FindRecordByRid(volumeRid) : nullptr;
    if (!volume || volume->kind != kLdmRecordVolume) {
        LdmLog("RecordStaleMembers: the volume is no longer in the model");
        return Ldm::Error(WZT_SITE(51), kErrLdmUnsupportedIo);
    }
    std::vector<uint64_t> rids;
    for (const LdmSubDiskDescription& m : members) rids.push_back(m.subDiskRid);
    return group->MarkStaleMembers(*volume, rids);
}

// ---- creating, deleting and changing volumes (raw way) ---------------------------

Common::Error PSLdmDriver::FindVolumeOfPortion(uint32_t portionId, LdmDgAccess*& group, LdmRecord*& volume) {
    auto it = portions_.find(portionId);
    // Free portions have no volume record behind them, and a portion passed through from the layer
    // below has another kind of location, so both are refused before the model is searched.
    if (it == portions_.end() || it->second.IsFree()) return Fdisk::Error(WZT_SITE(20), kErrNoPartition);
    auto* location = dynamic_cast<LdmLocation*>(&it->second.GetLocation());
    if (!location) return Fdisk::Error(WZT_SITE(21), kErrNoDriver);
    // RebuildPortions wrote both GUIDs into the location, which makes this the way back from a
    // portion to the model. The two out parameters may be used only when the result is empty:
    // after a failure either can be null.
    group = computer_->FindGroupByGuid(location->groupGuid);
    volume = group ? group->FindVolumeByGuid(location->volumeGuid) : nullptr;
    if (!group || !volume) return Ldm::Error(WZT_SITE(22), kErrLdmUnsupportedIo);
    return Common::Error();
}

// Translates requests that name engine disks into requests that name disk records by rid, checking
// each disk's type on the way. With a group pointer given, all disks must share one group: a null
// *group takes that of the first disk, a preset one must match. Disks of groups A, A and B thus
// fail at the third with kErrLdmMultipleGroups. After an error, out holds just the entries
// translated before it.
Common::Error PSLdmDriver::SpaceRequests(const LdmOpRequests& given, std::vector<LdmSpaceRequest>& out,
                                         bool stalledToo, LdmDgAccess** group) {
    out.clear();
    for (const LdmOpRequest& q : given) {
        LdmDisk* d = computer_->FindDiskByEngineId(uint32_t(q.diskKey));
        if (!d) return Fdisk::Error(WZT_SITE(23), kErrNoDisk);
        if (d->type != kLdmDiskDynamic && !(stalledToo && d->type == kLdmDiskStalled))
            return Ldm::Error(WZT_SITE(24), kErrLdmDiskType);
        if (group) {
            if (!*group) *group = d->group;
            else if (d->group != *group) return Ldm::Error(WZT_SITE(25), kErrLdmMultipleGroups);
        }
        LdmSpaceRequest r;
        r.diskRid = d->rid;
        r.count = q.count;
        r.plex = q.plex;
        r.windowStart = q.windowStart;
        r.windowLength = q.windowLength;
        out.push_back(r);
    }
    return Common::Error();
}

// Includes the placeholders, so that a volume with an absent member can still be described and
// synchronised over one map.
DiskMap PSLdmDriver::AllDisks() const {
    DiskMap all = engineDisks_;
    for (const auto& m : missingMap_) all[m.first] = m.second;
    return all;
}

// Settles the group and space requests, then tries a Windows way if one is allowed, else creates
// the volume in the model. A thrown Fdisk::Error becomes the result. newPortionId is 0 until a
// volume has been made, but a later step, such as the hint or the store, can still fail with the
// id already set.
Common::Error PSLdmDriver::CreatePortion(const VarContainer& bag, uint32_t& newPortionId) {
    newPortionId = 0;
    try {
        const bool real = bag.GetOr<bool>(Keys::kRealOperation, false);
        const bool primary = bag.GetOr<bool>(Keys::kPrimaryFlag, true);
        const bool active = bag.GetOr<bool>(Keys::kActiveBootStatus, false);
        LdmLog("CREATE VOLUME");
        uint32_t type = uint32_t(bag.GetRequired<LdmVolType>(Keys::kVolumeType));
        uint64_t size = bag.GetRequired<uint64_t>(Keys::kVolumeSize);
        const uint32_t mirrors = uint32_t(bag.GetOr<unsigned long>(Keys::kNumberOfMirrors, 1));
        const uint64_t stripe = bag.GetOr<unsigned long>(Keys::kStripeSize, 128);
        const uint32_t partType = uint32_t(bag.GetOr<unsigned long>(Keys::kType, 7));
        const LdmOpRequests given = bag.GetRequired<LdmOpRequests>(Keys::kOpRequest);
        const bool retain = bag.GetOr<bool>(Keys::kRetainingVolume, false);
        bool automatic = bag.GetOr<bool>(Keys::kAutomaticLayout, false);
        const uint32_t strategy = uint32_t(bag.GetOr<unsigned long>(Keys::kAutoStrategy, 4));
        // The default is a single blank and not an empty string, so a request without this key
        // still goes through the drive-hint step below; only a hint given as empty skips it.
        const std::string hint = bag.GetOr<std::string>(Keys::kDriveHint, " ");
        LdmDgAccess* group = nullptr;
        // Without any disks named, the layout is automatic in the first root group, and
        // SpaceRequests below has nothing to translate and leaves that group as it is. A type of 0
        // becomes a simple volume in this case only.
        if (given.empty()) {
            automatic = true;
            group = computer_->FindFirstRootGroup();
            if (!group) return Ldm::Error(WZT_SITE(26), kErrLdmNoGroup);
            if (type == 0) type = kLdmVolSimple;
        }
        std::vector<LdmSpaceRequest> requests;
        Common::Error e = SpaceRequests(given, requests, true, &group);
        if (!e.IsEmpty()) return e;
        if (!group) return Ldm::Error(WZT_SITE(27), kErrLdmParameter);
        if (automatic) {
            e = group->AutoSpaceRequests(type, size, mirrors, stripe, strategy, requests);
            if (!e.IsEmpty()) return e;
        }
        // A volume the service would accept may be made by a Windows way.
        uint32_t way = kLdmWayRaw;
        if (!retain && !bag.GetOr<bool>(Keys::kForceRawMode, false)) {
            const bool align = bag.GetOr<bool>(Keys::kAutomaticAlign, false);
            Common::Error checked =
                group->WinCheckCreateVolume(type, size, mirrors, stripe, requests, LdmPlatformFlags(), align);
            // ChooseAccessWay may open a service, so it stands last in the condition: a trial run,
            // a refused layout or a driver whose mayUseWindowsWay_ was cleared by an earlier
            // operation opens nothing.
            if (checked.IsEmpty() && real && mayUseWindowsWay_) way = ChooseAccessWay();
            Common::DropError(checked);   // refused: the raw way makes it
        }
        if (way != kLdmWayRaw) {
            e = LdmCreateVolumeByWay(way, *group, type, size, mirrors, stripe, requests, newPortionId);
            if (!e.IsEmpty()) return e;
            RebuildPortions();
            if (hint.empty()) return Common::Error();
            LdmLog("SET DRIVE HINT");
            // The Windows way reports only the new portion's id. Volume portions are keyed by
            // objectId, so the record needed for the hint is found by comparing that.
            LdmRecord* made = nullptr;
            for (const auto& record : group->records)
                if (record->objectId == newPortionId) made = record.get();
            if (!made) {
                LdmLog("CreatePortion(): Failed to find volume record for set drive hint");
                return Ldm::Error(WZT_SITE(33), kErrLdmUnsupportedIo);
            }
            return LdmSetDriveHintByWay(way, *group, *made, hint);
        }
        // Asked before CreateVolume touches the model, so a refusal leaves the model and the
        // portions as they were.
        e = group->CheckDatabaseWhole();
        if (!e.IsEmpty()) return e;
        LdmRetain retained;
        retained.factory = retain ? bag.GetOr<PSDriverFactory*>(Keys::kPSDriverFactory, nullptr) : nullptr;
        retained.primary = primary;
        retained.active = active;
        LdmRecord* made = nullptr;
        e = group->CreateVolume(type, size, mirrors, stripe, requests, partType, &made, &retained);
        if (!e.IsEmpty()) return e;
        // After a real creation by the raw way, later creations by this driver stay raw too. A
        // trial run leaves the choice open.
        if (real) mayUseWindowsWay_ = false;
        newPortionId = made->objectId;
        // A stalled disk that takes a new volume comes back: the store
        // that follows must reach the disk that holds the volume.
        e = group->ReactivateStalledDisks(requests);
        if (!e.IsEmpty()) return e;
        if (!hint.empty()) {
            LdmLog("SET DRIVE HINT");
            LdmDgAccess::SetDriveHint(*made, &hint);
        }
        // Runs after the reactivation because that turns stalled disks into dynamic ones, which
        // then show their free space. It also precedes the store, so newPortionId can be found in
        // the map whatever the store returns.
        RebuildPortions();
        // A store that fails is the result: the volume is then in the model only.
        if (real) return group->StoreDatabase();
        return Common::Error();
    } catch (const Fdisk::Error& e) {
        return e;
    }
}

// Clears mayUseWindowsWay_ before anything else, so even a trial deletion, or a request that only
// opens the Windows way, keeps this driver's later creations on the raw way.
Common::Error PSLdmDriver::DeletePortion(const VarContainer& bag) {
    mayUseWindowsWay_ = false;
    try {
        const bool real = bag.GetOr<bool>(Keys::kRealOperation, false);
        if (bag.GetOr<bool>(Keys::kInitWindowsLdm, false)) {
            LdmLog("INIT WINDOWS LDM");
            Common::DropError(LdmWinInitExt(*computer_));   // only opens the way; nothing is deleted
            return Common::Error();
        }
        LdmLog("DELETE VOLUME");
        LdmDgAccess* group = nullptr;
        LdmRecord* volume = nullptr;
        Common::Error e = FindVolumeOfPortion(uint32_t(bag.GetRequired<unsigned long>(Keys::kPortionID)), group, volume);
        if (!e.IsEmpty()) return e;
        // Both conditions are needed: a trial run that asks for the service takes the path below
        // instead and changes only the model.
        if (real && bag.GetOr<bool>(Keys::kWindowsLdm, false)) {
            // The dynamic-disk service deletes it; its refusal is the result
            // (the volume then stays, in the model as on the disks).
            e = group->WinDeleteVolume(*volume);
            if (!e.IsEmpty()) return e;
            RebuildPortions();
            return Common::Error();
        }
        e = group->CheckDatabaseWhole();
        if (!e.IsEmpty()) return e;
        // The volume's stalled disks come back first, so that the store
        // reaches the disks whose space the deletion frees.
        group->DeleteVolume(*volume, LdmDgAccess::kReactivateStalledDisks);
        // The volume pointer must not be used from here on, as its record may have been erased.
        // The rebuild drops the volume's portion and shows the space it gave back.
        RebuildPortions();
        if (real) return group->StoreDatabase();
        return Common::Error();
    } catch (const Fdisk::Error& e) {
        return e;
    }
}

// Performs one kind of change per request, picked by flags in a fixed order: reactivation, mirror
// removal, column replacement, mirror addition, and otherwise a new hint or size. A reactivation
// therefore takes precedence over the other flags, and a removal over a replacement. All branches
// but the unchanged size share the ending, which rebuilds the portions and stores the group.
Common::Error PSLdmDriver::ChangePortion(const VarContainer& bag) {
    mayUseWindowsWay_ = false;
    try {
        const bool real = bag.GetOr<bool>(Keys::kRealOperation, false);
        LdmDgAccess* group = nullptr;
        LdmRecord* volume = nullptr;
        Common::Error e = FindVolumeOfPortion(uint32_t(bag.GetRequired<unsigned long>(Keys::kChangedPortion)), group, volume);
        if (e.IsEmpty()) e = group->CheckDatabaseWhole();
        if (!e.IsEmpty()) return e;
        const bool remove = bag.GetOr<bool>(Keys::kRemoveMirror, false);
        const bool add = bag.GetOr<bool>(Keys::kAddMirror, false);
        const bool replace = bag.GetOr<bool>(Keys::kReplaceColumn, false);
        const bool reactivate = bag.GetOr<bool>(Keys::kReactivateVolume, false);
        if (add && (remove || replace)) return Ldm::Error(WZT_SITE(28), kErrLdmParameter);
        std::vector<LdmSpaceRequest> requests;
        if (reactivate) {
            // The marked plexes and columns take the volume's data first.
            const DiskMap all = AllDisks();
            e = group->ReactivateVolume(*volume, [&all](LdmVolume& v) { return SynchronizeLdmVolume(v, all); });
            if (!e.IsEmpty()) return e;
        } else if (remove) {
            LdmLog("REMOVE MIRROR");
            LdmRecord* plex =
                group->FindPlexByIndex(*volume, uint32_t(bag.GetRequired<unsigned long>(Keys::kPlexIndex)));
            if (!plex) return Fdisk::Error(WZT_SITE(29), kErrNoPlex, u"Object 'Plex' cannot be found.");
            e = group->RemoveMirror(*volume, *plex);
        } else if (replace || add) {
            LdmLog(replace ? "REPLACE RAID5 COLUMN" : "ADD MIRROR");
            const uint32_t column = replace ? uint32_t(bag.GetRequired<unsigned long>(Keys::kStripeIndex)) : 0;
            const LdmOpRequests given = bag.GetRequired<LdmOpRequests>(Keys::kOpRequest);
            if (given.empty()) return Ldm::Error(WZT_SITE(30), kErrLdmParameter);
            // A replacement needs a single disk for the lost column, so only the first request is
            // translated; with three given, the other two are not even checked. Stalled disks are
            // not accepted here, unlike in CreatePortion.
            e = SpaceRequests(replace ? LdmOpRequests(given.begin(), given.begin() + 1) : given, requests, false, nullptr);
            if (e.IsEmpty())
                e = replace ? group->ReplaceRAID5Column(*volume, column, requests.front().diskRid)
                            : group->AddMirror(*volume, requests);
        } else {
            const std::string hint = bag.GetOr<std::string>(Keys::kDriveHint, "");
            if (!hint.empty()) {
                LdmLog("SET DRIVE HINT");
                LdmDgAccess::SetDriveHint(*volume, &hint);
                // The changed record takes a commit id of its own: a record
                // written before a store is cut short then lies beyond the
                // committed sequence and is no part of the group, and a disk
                // that misses the store never holds the committed sequence
                // of the disks that took the new hint.
                volume->volume.logComId = group->NextCommitId();
            }
            // A request that only sets the hint has to pass the volume's present size, since 0,
            // which is also the value for an absent key, is refused.
            const uint64_t size = bag.GetOr<uint64_t>(Keys::kVolumeSize, 0);
            if (size == 0) return Ldm::Error(WZT_SITE(31), kErrLdmParameter);
            // The size as it is: only a new hint is stored (a real change
            // that reported success would otherwise never reach the disks).
            if (size == group->GetVolumeSize(*volume))
                return real && !hint.empty() ? group->StoreDatabase() : Common::Error();
            // With a present size of 1000, a request for 800 shrinks and one for 1500 grows.
            // Shrinking needs nothing further, while growing requires the disks to take space from
            // and the key that says whether the volume's type may change.
            if (size < group->GetVolumeSize(*volume)) {
                LdmLog("SHRINK VOLUME");
                e = group->ShrinkVolume(*volume, size);
            } else {
                LdmLog("VOLUME GROW");
                const LdmOpRequests given = bag.GetRequired<LdmOpRequests>(Keys::kOpRequest);
                if (given.empty()) return Ldm::Error(WZT_SITE(32), kErrLdmParameter);
                const bool modifyType = bag.GetRequired<bool>(Keys::kModifyVolumeType);
                e = SpaceRequests(given, requests, false, nullptr);
                if (e.IsEmpty()) e = group->GrowVolume(*volume, size, requests, modifyType, false);
            }
        }
        // A failed change returns before the rebuild and the store, so neither the portion map nor
        // the database on the disks is renewed from it here.
        if (!e.IsEmpty()) return e;
        RebuildPortions();
        if (real) return group->StoreDatabase();
        return Common::Error();
    } catch (const Fdisk::Error& e) {
        return e;
    }
}

// ---- conversions (raw way) -----------------------------------------------------

Common::Error PSLdmDriver::ConvertDisk(PSDriverFactory* factory, const DiskMap& disks, const Layer& portions,
                                       const VarContainer& bag) {
    (void)bag;
    if (!factory) return Fdisk::Error(WZT_SITE(40), kErrNoDriver);
    // A disk emulated by the engine keeps the conversion on the raw way.
    bool emulated = false;
    // One emulated disk decides for the whole request: all its disks then take the raw way, as a
    // single way is used for the entire loop below.
    for (const auto& item : disks)
        if (item.second && item.second->GetProperties().GetOr<bool>(Keys::kEmulated, false)) {
            emulated = true;
            break;
        }
    // Every portion's disk is checked before anything changes.
    auto diskOf = [this](const PSPortion& portion) -> LdmDisk* {
        // Only MBR and GPT portions name a disk here. A portion of any other kind is looked up
        // with id 0.
        LdmLowerLayerVisitor v(portion);
        const uint32_t id = v.mbr ? v.mbr->diskId : v.gpt ? v.gpt->diskId : 0;
        return computer_->FindDiskByEngineId(id);
    };
    for (const auto& item : portions) {
        const LdmDisk* d = diskOf(item.second);
        if (!d) return Ldm::Error(WZT_SITE(41), kErrLdmNoDisk);
        if (d->type != kLdmDiskBasic) return Ldm::Error(WZT_SITE(42), kErrLdmDiskType);
    }
    // A disk without a partition table has no portion to convert at; it
    // would be passed over while the request reports success.
    for (const auto& item : disks) {
        const LdmDisk* d = computer_->FindDiskByEngineId(item.first);
        if (d && d->type == kLdmDiskUninitialized) {
            LdmLog("ConvertDisk: disk %u has no partition table", item.first);
            return Ldm::Error(WZT_SITE(44), kErrLdmDiskType, Common::MessageText(kNoPartitionTableText));
        }
    }
    uint32_t way = kLdmWayRaw;
    if (!emulated) {
        // The service behind VDS is preferred and the other Windows way is tried only if that
        // fails; when both fail the result is kLdmWayRaw. Unlike CreatePortion, this does not
        // consult mayUseWindowsWay_.
        way = TryInitVds();
        if (way != kLdmWayVds) way = TryInitWindowsLdm();
    }
    LdmDgAccess* group = computer_->groups.empty() ? nullptr : computer_->groups.front();
    std::set<LdmDisk*> done;
    for (const auto& item : portions) {
        LdmDisk* d = diskOf(item.second);
        if (done.count(d)) continue;
        // A disk is converted once, at a portion that holds data when it has one.
        bool dataLater = false;
        // If a disk lists free space first and a partition second, the free portion is passed over
        // without entering the disk in done, and the disk is converted at the partition. A disk
        // with nothing but free space is converted at its first portion.
        if (item.second.IsFree())
            for (const auto& other : portions)
                if (!other.second.IsFree() && diskOf(other.second) == d) dataLater = true;
        if (dataLater) continue;
        done.insert(d);
        if (way != kLdmWayRaw) {
            Common::Error e = LdmConvertDiskByWay(way, *computer_, group, *d, !item.second.IsFree());
            if (!e.IsEmpty()) return e;
            continue;
        }
        // The group is made only when the first disk takes the raw way and none exists; the disks
        // after it find the pointer set and join the same group. The root mark is what
        // CreatePortion relies on when no disks are named and it asks for the first root group.
        if (!group) {
            group = computer_->AddGroup(LdmDgAccess::InitNewGroup("ParvellDg0", computer_.get()));
            group->ordinal = 1;
            group->root = true;
        }
        Common::Error whole = group->CheckDatabaseWhole();
        if (!whole.IsEmpty()) return whole;
        // The conversion stores the group itself; its failure is the result.
        Common::Error e = group->ConvertMbrDisk(*d, *factory);
        if (!e.IsEmpty()) return e;
    }
    RebuildPortions();
    return Common::Error();
}

Common::Error PSLdmDriver::ClearScheme(PSDriverFactory* factory, const DiskMap& disks, const Layer& portions,
                                       const VarContainer& bag) {
    mayUseWindowsWay_ = false;
    if (!factory) return Fdisk::Error(WZT_SITE(43), kErrNoDriver);
    if (bag.GetOr<bool>(Keys::kInitWindowsLdm, false)) {
        LdmLog("INIT WINDOWS LDM");
        Common::DropError(LdmWinInitExt(*computer_));   // opens the way only; the operation goes on
    }
    const bool windows = bag.GetOr<bool>(Keys::kWindowsLdm, false);
    // The portions serve only to tell which disks are meant, and the set keeps a disk from being
    // handled twice. A volume over disks 5 and 6 together with free space on 5 gives 5 and 6; if
    // the disk map holds only 5, disk 6 is skipped below.
    std::set<uint32_t> ids;
    for (const auto& item : portions) {
        auto* location = dynamic_cast<LdmLocation*>(&item.second.GetLocation());
        if (!location) continue;
        for (const auto& extent : location->extents) ids.insert(extent.second.diskId);
    }
    if (bag.GetOr<bool>(Keys::kRemoveCleanup, false)) {
        // The disks leave their groups: out of every volume, their disk
        // records gone, the group stored (while the disk is still a member,
        // so that its own copy says the same), then detached.
        LdmLog("REMOVE CLEANUP");
        const bool real = bag.GetOr<bool>(Keys::kRealOperation, false);
        for (uint32_t id : ids) {
            if (!disks.count(id)) continue;
            LdmDisk* d = computer_->FindDiskByEngineId(id);
            if (!d || !d->group) continue;
            // The reference is taken now because DetachDisk sets d->group to null.
            LdmDgAccess& group = *d->group;
            Common::Error whole = group.CheckDatabaseWhole();
            if (!whole.IsEmpty()) return whole;
            group.RemoveDiskFromVolumes(d->rid);
            Common::DropError(group.RemoveDiskRecord(d->rid));   // a disk without a record has nothing to remove
            if (real) {
                Common::Error e = group.StoreDatabase();
                if (!e.IsEmpty()) return e;
            }
            // Comes last because it resets the disk's rid to 0, which the two removals above still
            // need. It also sets the type to Basic, so the rebuild after the loop lets the disk's
            // lower partitions show again, and hands the group's primary role to another dynamic
            // member if this disk had it.
            group.DetachDisk(*d);
        }
        RebuildPortions();
        return Common::Error();
    }
    for (uint32_t id : ids) {
        if (!disks.count(id)) continue;
        LdmDisk* d = computer_->FindDiskByEngineId(id);
        if (!d || !d->group) continue;
        LdmLog("CONVERT DYNAMIC DISK TO BASIC");
        // The database check belongs to the raw way only; on the Windows way, the conversion's own
        // result decides.
        Common::Error e = windows ? Common::Error() : d->group->CheckDatabaseWhole();
        if (!e.IsEmpty()) return e;
        e = windows ? d->group->WinConvertEmptyDiskToBasic(*d) : d->group->ConvertDiskToBasic(*d, *factory);
        if (!e.IsEmpty()) return e;
    }
    RebuildPortions();
    return Common::Error();
}

// The clone gets its own model through Copy(), so operations on it work on that model. The
// placeholders of absent disks are shared through missing_, which keeps the pointers in
// missingMap_ valid for both drivers. self_ is not taken over from the original, since it is the
// handle by which recorders reach one particular driver.
PSLdmDriver::PSLdmDriver(const PSLdmDriver& other)
    : PSDriver(),
      computer_(other.computer_->Copy()),
      portions_(other.portions_),
      lowerLayer_(other.lowerLayer_),
      rawLayer_(other.rawLayer_),
      engineDisks_(other.engineDisks_),
      missingMap_(other.missingMap_),
      missing_(other.missing_),
      stageId_(other.stageId_),
      computerId_(other.computerId_),
      mayUseWindowsWay_(other.mayUseWindowsWay_) {}

std::unique_ptr<PSDriver> PSLdmDriver::Clone() const { return std::unique_ptr<PSDriver>(new PSLdmDriver(*this)); }

// Rebuilt at every call under freshly drawn ids, so a key from one call does not identify the
// group in the next, and the returned reference shows the new contents after another call. A group
// whose members are all missing appears with an empty list. GetState may read a disk that has not
// been classified yet.
const std::map<uint32_t, std::vector<uint32_t>>& PSLdmDriver::GetDiskGroups() {
    diskGroups_.clear();
    for (const LdmDgAccess* group : computer_->groups) {
        std::vector<uint32_t> ids;
        for (LdmDisk* d : group->disks)
            if (d->GetState() != kLdmDiskMissing) ids.push_back(d->GetDiskId());
        diskGroups_[IdObject::NextId()] = ids;
    }
    return diskGroups_;
}

namespace {
// How many drivers opened each Windows way in this process.
uint32_t g_windowsWayUsers = 0;
uint32_t g_vdsUsers = 0;
}  // namespace

// Only the call that raises the count from 0 to 1 starts the Windows way; later ones find it open
// and just add to the count. If the start fails, the count returns to 0, so the next call tries
// again instead of taking the way for open.
uint32_t PSLdmDriver::TryInitWindowsLdm() {
    if (++g_windowsWayUsers != 1) return kLdmWayWindows;
    LdmLog("Try INIT WINDOWS LDM: WIN WAY");
    Common::Error started = LdmWinInitExt(*computer_);
    if (started.IsEmpty()) return kLdmWayWindows;
    Common::DropError(started);  // the raw way is taken instead
    --g_windowsWayUsers;
    return kLdmWayRaw;
}

uint32_t PSLdmDriver::TryInitVds() {
    computer_->vds = VdsConnection::Instance();
    // The increment happens at every call, the opening only at the first. A failed opening undoes
    // all of it: the instance is released, the model's pointer cleared and the count taken back,
    // so a later call starts afresh.
    if (++g_vdsUsers == 1 && computer_->vds->Open() < 0) {
        VdsConnection::Release();
        computer_->vds = nullptr;  // released with the connection
        --g_vdsUsers;
        return kLdmWayRaw;
    }
    // Opened now or by another driver: the way is the service's once the
    // model is bound to it; an opening stays counted even when binding fails.
    Common::Error bound = computer_->BindVds();
    if (bound.IsEmpty()) return kLdmWayVds;
    Common::DropError(bound);  // the next way is tried
    return kLdmWayRaw;
}

// A cleared mayUseWindowsWay_ returns before either service is touched, so neither is opened or
// counted.
uint32_t PSLdmDriver::ChooseAccessWay() {
    if (!mayUseWindowsWay_) return kLdmWayRaw;
    const uint32_t way = TryInitVds();
    return way == kLdmWayVds ? way : TryInitWindowsLdm();
}

// Returns the model of the computer's dynamic-disk driver when there is one, leaving own
// untouched; otherwise own is filled and returned. The caller must therefore keep own alive for as
// long as it uses the reference, and changes made through the reference may be changes to the
// driver's live model.
LdmComputer& LdmModelOf(Computer& computer, LdmComputer& own) {
    for (const auto& item : computer.GetFactory().GetHeadDrivers())
        if (auto* driver = dynamic_cast<PSLdmDriver*>(item.second.get())) return driver->GetLdmComputer();
    // The factory dropped the driver (no disk with a readable database):
    // the same scan over the layers below the head.
    PSManager& manager = computer.GetManager();
    // The head layer is recognised by its address, so the loop has to walk the layers by
    // reference; with copies the comparison would never match. insert keeps the first entry when
    // two layers hold the same portion id.
    const Layer* head = &manager.GetHeadLayer();
    for (const auto& layer : manager.GetLayers())
        if (&layer.second != head) own.lowerLayer.insert(layer.second.begin(), layer.second.end());
    Common::DropError(LdmStartInit(computer.GetDiskMap(), own));   // it always succeeds
    return own;
}

}  // namespace Fdisk
