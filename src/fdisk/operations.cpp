#include "fdisk/operations.h"

#include <algorithm>
#include <set>

#include "fdisk/ldm/ldm_driver.h"
#include "fdisk/var_keys.h"

#define WZT_SOURCE_ID 0x5D1C0006

namespace Fdisk {
namespace {

// The disk ids a location stands on: its disk, or every disk a dynamic
// volume (or a dynamic disk's free space) has an extent on.
class DiskIdsVisitor : public LocationVisitor {
public:
    void VisitMbr(MbrLocation& l) override { ids = {l.diskId}; }
    void VisitGpt(GptLocation& l) override { ids = {l.diskId}; }
    void VisitRaw(RawLocation& l) override { ids = {l.GetDiskId()}; }
    void VisitLdm(LdmLocation& l) override {
        dynamic = true;
        ids.clear();
        for (const auto& extent : l.extents)
            if (std::find(ids.begin(), ids.end(), extent.second.diskId) == ids.end()) ids.push_back(extent.second.diskId);
    }
    std::vector<uint32_t> ids;
    bool dynamic = false;
};

// A change to a dynamic volume writes the database of its whole group: the
// disks to lock are the group's, from the dynamic-disk driver's map of its
// groups.  The group is the first that holds every disk of the volume that
// is present (a volume whose disks lie in no one group keeps its own).
class LdmDiskGroupSeeker : public PSDriverVisitor {
public:
    explicit LdmDiskGroupSeeker(std::vector<uint32_t> disks) : disks_(std::move(disks)) {
        std::sort(disks_.begin(), disks_.end());
    }
    void VisitLdm(PSDriver& driver) override {
        auto* ldm = dynamic_cast<PSLdmDriver*>(&driver);
        if (!ldm || disks_.empty()) return;
        for (const auto& group : ldm->GetDiskGroups()) {
            std::vector<uint32_t> members = group.second;
            std::sort(members.begin(), members.end());
            if (std::includes(members.begin(), members.end(), disks_.begin(), disks_.end())) {
                found = members;
                return;
            }
        }
    }
    std::vector<uint32_t> found;

private:
    std::vector<uint32_t> disks_;
};

// The disks of a single-disk location (none for a dynamic one).
std::vector<uint32_t> DisksOf(PSPortion& portion) {
    DiskIdsVisitor v;
    portion.GetLocation().Accept(v);
    return v.dynamic ? std::vector<uint32_t>() : v.ids;
}

std::vector<uint32_t> DisksOf(PSPortion& portion, PSDriver& driver, const DiskMap& disks) {
    DiskIdsVisitor v;
    portion.GetLocation().Accept(v);
    if (!v.dynamic) return v.ids;
    // Members that are absent have no engine disk to lock.
    std::vector<uint32_t> present;
    for (uint32_t id : v.ids)
        if (disks.count(id)) present.push_back(id);
    LdmDiskGroupSeeker seeker(present);
    driver.Accept(seeker);
    return seeker.found.empty() ? present : seeker.found;
}

}  // namespace

namespace Utility {

class DiskLocker::Impl {
public:
    DiskMap disks;
    std::vector<uint32_t> ids;
};

DiskLocker::DiskLocker(uint32_t stageId, uint32_t computerId, uint32_t portionId) : impl_(new Impl) {
    Computer& computer = GetComputer(stageId, computerId);
    impl_->disks = computer.GetDiskMap();
    PSPortion& portion = computer.GetPortion(portionId);
    PSDriver& driver = computer.GetFactory().GetDriver(portion.GetDriverId());
    impl_->ids = DisksOf(portion, driver, impl_->disks);
}

DiskLocker::DiskLocker(uint32_t stageId, uint32_t computerId, const std::vector<uint32_t>& portionIds)
    : impl_(new Impl) {
    Computer& computer = GetComputer(stageId, computerId);
    impl_->disks = computer.GetDiskMap();
    for (uint32_t id : portionIds) {
        PSPortion& portion = computer.GetManager().FindPortion(id);
        PSDriver& driver = computer.GetFactory().GetDriver(portion.GetDriverId());
        impl_->ids = DisksOf(portion, driver, impl_->disks);
    }
}

DiskLocker::~DiskLocker() = default;

const std::vector<uint32_t>& DiskLocker::GetDiskIds() const { return impl_->ids; }

Common::Error DiskLocker::Lock() {
    std::set<uint32_t> locked;
    for (uint32_t id : impl_->ids) {
        auto it = impl_->disks.find(id);
        if (it == impl_->disks.end()) continue;
        Common::Error e = it->second->Lock();
        if (!e.IsEmpty()) {
            for (uint32_t l : locked) {
                Common::Error u = impl_->disks[l]->Unlock();
                if (!u.IsEmpty()) throw Fdisk::Error(u);
            }
            return e;
        }
        locked.insert(id);
    }
    return Common::Error();
}

Common::Error DiskLocker::Unlock() {
    for (uint32_t id : impl_->ids) {
        auto it = impl_->disks.find(id);
        if (it == impl_->disks.end()) continue;
        Common::Error e = it->second->Unlock();
        if (!e.IsEmpty()) throw Fdisk::Error(e);
    }
    return Common::Error();
}

}  // namespace Utility

Common::Error LockPortionDisks(uint32_t s, uint32_t c, uint32_t p) {
    try {
        Utility::DiskLocker locker(s, c, p);
        return locker.Lock();
    } catch (const Fdisk::Error& e) {
        return e;
    }
}

Common::Error UnlockPortionDisks(uint32_t s, uint32_t c, uint32_t p) {
    try {
        Utility::DiskLocker locker(s, c, p);
        return locker.Unlock();
    } catch (const Fdisk::Error& e) {
        return e;
    }
}

Common::Error FormatVolume(Volume& volume, const VarContainer& bag) {
    // The parameters are read first, so that a value of the wrong type is
    // reported as such.
    (void)bag.GetOr<unsigned long>(Keys::kBytesPerInode, 0);
    (void)bag.GetOr<bool>(Keys::kEnable64KClusters, false);
    (void)volume.GetProperties().GetRequired<unsigned long long>(Keys::kSize);
    // The format job belongs to the resizer core, which this program does
    // not carry yet: a volume that was asked to be formatted is not, and the
    // caller hears so instead of a success.
    return Fdisk::Error(WZT_SITE(4), Common::kErrorNotSupported,
                        Common::FileErrorCatalogText(Common::kErrorNotSupported));
}

namespace Operation {

Create::Create(const VarContainer& bag) {
    stageId_ = uint32_t(bag.GetRequired<unsigned long>(Keys::kStageID));
    computerId_ = uint32_t(bag.GetRequired<unsigned long>(Keys::kComputerID));
    lockedPortion_ = uint32_t(bag.GetRequired<unsigned long>(Keys::kPortionID));
    Computer& computer = GetComputer(stageId_, computerId_);
    Common::Error e = LockPortionDisks(stageId_, computerId_, lockedPortion_);
    if (!e.IsEmpty()) throw Fdisk::Error(e);
    try {
        uint32_t newId = 0;
        e = computer.GetManager().CreatePortion(bag, newId);
        if (!e.IsEmpty()) throw Fdisk::Error(e);
        lockedPortion_ = newId;
        VarContainer copy(bag);
        copy.Put(Keys::kPortionID, static_cast<unsigned long>(newId));
        std::unique_ptr<Volume> volume = CreateVolume(copy);
        if (volume) {
            volumeId_ = computer.AddVolume(std::move(volume));
            e = FormatVolume(computer.GetVolume(volumeId_), bag);
            if (!e.IsEmpty()) throw Fdisk::Error(e);
        }
    } catch (const Fdisk::Error& first) {
        Common::Error u = UnlockPortionDisks(stageId_, computerId_, lockedPortion_);
        if (!u.IsEmpty()) throw WithCause(Fdisk::Error(u), first);
        throw;
    }
}

Create::~Create() {
    // The work is done; a disk that stays locked is the lock's own failure
    // and changes nothing of the result.
    Common::DropError(UnlockPortionDisks(stageId_, computerId_, lockedPortion_));
}

Delete::Delete(const VarContainer& bag) : bag_(bag) {
    uint32_t s = uint32_t(bag.GetRequired<unsigned long>(Keys::kStageID));
    uint32_t c = uint32_t(bag.GetRequired<unsigned long>(Keys::kComputerID));
    uint32_t v = uint32_t(bag.GetRequired<unsigned long>(Keys::kVolumeID));
    Volume& volume = GetVolume(s, c, v);
    uint32_t p = uint32_t(volume.GetProperties().Get<unsigned long>(Keys::kPortionID));
    GetPortion(s, c, p);
    locker_.reset(new Utility::DiskLocker(s, c, p));
    Common::Error e = locker_->Lock();
    if (!e.IsEmpty()) throw Fdisk::Error(e);
}

Delete::~Delete() {
    try {
        uint32_t s = uint32_t(bag_.Get<unsigned long>(Keys::kStageID));
        uint32_t c = uint32_t(bag_.Get<unsigned long>(Keys::kComputerID));
        uint32_t v = uint32_t(bag_.Get<unsigned long>(Keys::kVolumeID));
        Computer& computer = GetComputer(s, c);
        Volume& volume = computer.GetVolume(v);
        unsigned long p = volume.GetProperties().Get<unsigned long>(Keys::kPortionID);
        // The stage's delete runs here, in the destructor, where nothing can
        // be reported: its results go to the engine log instead.
        Common::Error released = volume.Release(1);
        LogError(released);
        Common::DropError(released);
        computer.RemoveVolume(v);
        bag_.Put(Keys::kPortionID, p);
        Common::Error deleted = computer.GetManager().DeletePortion(bag_);
        LogError(deleted);
        Common::DropError(deleted);
        Common::Error unlocked = locker_->Unlock();
        LogError(unlocked);
        Common::DropError(unlocked);
    } catch (const Common::Error&) {
        // Nobody hears of a failed deletion.
    }
}

Change::Change(const VarContainer& bag) {
    stageId_ = uint32_t(bag.GetRequired<unsigned long>(Keys::kStageID));
    computerId_ = uint32_t(bag.GetRequired<unsigned long>(Keys::kComputerID));
    uint32_t v = uint32_t(bag.GetRequired<unsigned long>(Keys::kVolumeID));
    Computer& computer = GetComputer(stageId_, computerId_);
    Volume& volume = computer.GetVolume(v);
    portionId_ = uint32_t(volume.GetProperties().Get<unsigned long>(Keys::kPortionID));
    if (computer.GetPortion(portionId_).IsFree()) throw Fdisk::Error(WZT_SITE(1), kErrNoPartition);
    Common::Error e = LockPortionDisks(stageId_, computerId_, portionId_);
    if (!e.IsEmpty()) throw Fdisk::Error(e);
    VarContainer copy(bag);
    copy.Put(Keys::kPortionID, static_cast<unsigned long>(portionId_));
    copy.Put("portion", static_cast<unsigned long>(portionId_));
    e = computer.GetManager().ChangePortion(copy);
    if (!e.IsEmpty()) {
        // The change's own failure is what the caller needs to hear.
        Common::DropError(UnlockPortionDisks(stageId_, computerId_, portionId_));
        throw Fdisk::Error(e);
    }
    for (uint32_t id : DisksOf(computer.GetPortion(portionId_))) {
        e = computer.GetDisk(id).Invalidate();
        if (!e.IsEmpty()) throw Fdisk::Error(e);
    }
}

Change::~Change() {
    // Nothing can be reported from a destructor; the change itself is done.
    Common::DropError(UnlockPortionDisks(stageId_, computerId_, portionId_));
}

ClearDisk::ClearDisk(const VarContainer& bag) {
    uint32_t s = uint32_t(bag.GetRequired<unsigned long>(Keys::kStageID));
    uint32_t c = uint32_t(bag.GetRequired<unsigned long>(Keys::kComputerID));
    uint32_t d = uint32_t(bag.GetRequired<unsigned long>(Keys::kDiskID));
    Computer& computer = GetComputer(s, c);
    PSManager& manager = computer.GetManager();
    std::vector<uint32_t> drivers = manager.GetDriverIds();
    if (drivers.empty()) throw Fdisk::Error(WZT_SITE(2), kErrNoDriver);
    std::vector<PSDriver*> remembered;
    std::vector<uint32_t> lockList;
    std::map<uint32_t, Layer> perDriver;
    for (uint32_t id : drivers) {
        if (!manager.HasLayer(id)) continue;
        PSDriver& driver = computer.GetFactory().GetDriver(id);
        remembered.push_back(&driver);
        for (const auto& p : manager.GetLayer(id)) {
            std::vector<uint32_t> on = DisksOf(const_cast<PSPortion&>(p.second));
            if (std::find(on.begin(), on.end(), d) == on.end()) continue;
            lockList.push_back(p.first);
            perDriver[id].emplace(p.first, p.second);
        }
    }
    locker_.reset(new Utility::DiskLocker(s, c, lockList));
    bool found = false;
    for (auto& p : manager.GetRawLayer()) {
        GetRawLocationVisitor v;
        p.second.GetLocation().Accept(v);
        if (v.found && v.diskId == d) found = true;
    }
    if (!found) throw Fdisk::Error(WZT_SITE(3), kErrNoPartition);
    VarContainer request;
    request.Put(Keys::kRealOperation, true);
    request.Put(Keys::kRemoveCleanup, true);
    for (PSDriver* driver : remembered) {
        // Every scheme is cleared as far as it goes; the refresh below shows
        // what is left, so a single driver's failure is only logged.
        Common::Error cleared =
            driver->ClearPortions(&computer.GetFactory(), manager.GetRawLayer(), perDriver[driver->GetId()], request);
        LogError(cleared);
        Common::DropError(cleared);
    }
    manager.Refresh(2);
}

ClearDisk::~ClearDisk() {
    try {
        // Nothing can be reported from a destructor.
        if (locker_) Common::DropError(locker_->Unlock());
    } catch (const Common::Error&) {
        // An unlock that raises is as unreportable here.
    }
}

}  // namespace Operation
}  // namespace Fdisk
