#include "fdisk/ldm/ldm_driver.h"

#include <cstring>
#include <set>

#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_layout.h"
#include "fdisk/ldm/ldm_log.h"
#include "fdisk/ldm/ldm_windows_way.h"
#include "fdisk/stage.h"
#include "fdisk/var_keys.h"

#define WZT_SOURCE_ID 0x5D1C0304

namespace Fdisk {

namespace {

uint32_t g_platformFlags = 0;

}  // namespace

uint32_t LdmPlatformFlags() { return g_platformFlags; }
void SetLdmPlatformFlags(uint32_t flags) { g_platformFlags = flags; }

LdmLocation::LdmLocation(const LdmLocation& other)
    : PSPortion::Location(other), extents(other.extents), volumeGuid(other.volumeGuid), groupGuid(other.groupGuid),
      size(other.size), layout(other.layout), state(other.state), stripeSize(other.stripeSize),
      partition(other.partition ? other.partition->Clone() : nullptr), groupName(other.groupName), io_(other.io_),
      flag1_(other.flag1_), flag2_(other.flag2_) {}

PSLdmDriver::~PSLdmDriver() {
    portions_.clear();
    computer_.reset();
}

bool PSLdmDriver::IsDiskInLdmPortion(uint32_t diskId, const Layer& layer) {
    for (const auto& item : layer) {
        LdmLowerLayerVisitor v(item.second);
        if (!v.ldm) continue;
        auto* location = dynamic_cast<LdmLocation*>(&v.portion.GetLocation());
        if (!location) continue;
        for (const auto& extent : location->extents)
            if (extent.second.diskId == diskId) return true;
    }
    return false;
}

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
    for (const LdmDisk* d : computer_->disks)
        if (d->type == kLdmDiskCorrupted && d->engineDisk)
            d->engineDisk->GetProperties().Put(Keys::kCorrupted, true);
    return Common::Error();
}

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
        missing_[placeholder->GetId()] = std::move(placeholder);
    }
}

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
            extents[item.first] =
                LdmExtent{s.diskId, s.start, s.count, s.volumeOffset, s.plexIndex, s.column, s.plexFlag, s.memberType};
        }
        auto io = std::make_shared<DM::LdmSimpleDisk>(description);
        const LdmRecord& record = *volume->record;
        auto location = std::make_unique<LdmLocation>(extents, io, (record.volume.volFlags & 0x200000) != 0,
                                                      (record.volume.volFlags & 0x400000) != 0);
        location->volumeGuid = record.volume.guid;
        Common::ParseGuid(location->groupGuid, volume->group->groupGuid.c_str());
        location->size = volume->size;
        location->layout = volume->layout;
        location->state = volume->health;
        location->stripeSize = description.stripeSize;
        location->groupName = volume->group->groupName;
        const uint32_t access = volume->health == kLdmHealthHealthy ? 0 : volume->health == kLdmHealthFailedRedundancy ? 1 : 2;
        PSPortion portion(GetId(), false, std::move(location), access);
        portions_.emplace(record.objectId, portion);
    }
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
            Common::ParseGuid(location->groupGuid, d->group->groupGuid.c_str());
            location->groupName = d->group->groupName;
        }
        PSPortion portion(GetId(), true, std::move(location), 0);
        portions_.emplace(portion.GetId(), portion);
    }
    // The partitions and whole-disk portions of every disk that is not a
    // dynamic disk stay visible through this layer: basic disks, blank
    // disks and disks the scan does not read (sectors other than 512
    // bytes).  Those of dynamic disks give way to their volumes.
    std::set<uint32_t> dynamicDisks;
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
            if (item.second.GetDriverId() != GetId()) portions_.emplace(item.first, item.second);
        } else {
            portions_.emplace(item.first, item.second);
        }
    }
}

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
            for (uint64_t s = 0; s < d->configSize && s < 65536; ++s) list.push_back(d->configStart + s);
            sectors[item.first] = list;
        }
    }
    return std::make_shared<LdmDriverLocation>(dynamicRaw, sectors);
}

// Creating, deleting and changing dynamic volumes is not built yet.  A
// delete or change gives up the Windows ways on entry.
Common::Error PSLdmDriver::CreatePortion(const VarContainer&, uint32_t&) {
    return Fdisk::Error(WZT_SITE(1), kErrNotImplemented);
}
Common::Error PSLdmDriver::DeletePortion(const VarContainer&) {
    mayUseWindowsWay_ = false;
    return Fdisk::Error(WZT_SITE(2), kErrNotImplemented);
}
Common::Error PSLdmDriver::ChangePortion(const VarContainer&) {
    mayUseWindowsWay_ = false;
    return Fdisk::Error(WZT_SITE(3), kErrNotImplemented);
}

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

namespace {
// How many drivers opened each Windows way in this process.
uint32_t g_windowsWayUsers = 0;
uint32_t g_vdsUsers = 0;
}  // namespace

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

uint32_t PSLdmDriver::ChooseAccessWay() {
    if (!mayUseWindowsWay_) return kLdmWayRaw;
    const uint32_t way = TryInitVds();
    return way == kLdmWayVds ? way : TryInitWindowsLdm();
}

LdmComputer& LdmModelOf(Computer& computer, LdmComputer& own) {
    for (const auto& item : computer.GetFactory().GetHeadDrivers())
        if (auto* driver = dynamic_cast<PSLdmDriver*>(item.second.get())) return driver->GetLdmComputer();
    // The factory dropped the driver (no disk with a readable database):
    // the same scan over the layers below the head.
    PSManager& manager = computer.GetManager();
    const Layer* head = &manager.GetHeadLayer();
    for (const auto& layer : manager.GetLayers())
        if (&layer.second != head) own.lowerLayer.insert(layer.second.begin(), layer.second.end());
    Common::DropError(LdmStartInit(computer.GetDiskMap(), own));   // it always succeeds
    return own;
}

}  // namespace Fdisk
