/*
 * Builds a stack of portion layers for one computer's disks and passes requests to change portions
 * to the driver that owns them. The factory owns the drivers: one raw driver, which makes a
 * portion per disk, and the head drivers made from the registry. The manager's Refresh runs them
 * in order, giving each the raw layer and the layer made just before, and keeps its own copy of
 * each result by driver id. Create, delete and change requests then find the driver through the
 * portion's driver id and finish with that driver's Commit. An empty error means success, and
 * failed lookups are thrown.
 */
#include "fdisk/driver.h"

#include "fdisk/stage.h"
#include "fdisk/var_keys.h"

#define WZT_SOURCE_ID 0x5D1C0004

namespace Fdisk {

namespace {
// The site number tells which method refused. It shares one sequence with the WZT_SITE numbers
// further down, so a new use needs a number not yet taken in either.
Common::Error NotImplemented(uint32_t site) { return Fdisk::Error(site, WZT_SOURCE_ID, kErrNotImplemented); }
}

// ---- the driver base ---------------------------------------------------------

std::unique_ptr<PSDriver> PSDriver::Clone() const { throw Fdisk::Error(WZT_SITE(1), kErrNotImplemented); }
// These defaults make each operation optional: a driver overrides what it supports, and the rest
// report kErrNotImplemented as a returned error, not as an exception.
Common::Error PSDriver::ProcessDisks(const Layer&, const Layer&) { return NotImplemented(2); }
Common::Error PSDriver::ProcessRawDisks(const DiskMap&, const Layer&) { return NotImplemented(3); }
// Null means the driver names no store; RemoveUnusedDrivers then keeps it whatever portions it
// has.
std::shared_ptr<PSDriver::Location> PSDriver::GetStoreLocation() { return nullptr; }
// Refresh calls only this entry point on head drivers, so a driver that overrides just
// ProcessDisks still takes part in the stack.
Common::Error PSDriver::ProcessLayer(const Layer& raw, const Layer& lower) { return ProcessDisks(raw, lower); }
Common::Error PSDriver::ReprocessLayer(const Layer&) { return NotImplemented(4); }
Common::Error PSDriver::InitDisks(PSDriverFactory*, const DiskMap&, const Layer&, const VarContainer&) {
    return NotImplemented(5);
}
Common::Error PSDriver::ConvertDisk(PSDriverFactory*, const DiskMap&, const Layer&, const VarContainer&) {
    return NotImplemented(6);
}
Common::Error PSDriver::ClearPortions(PSDriverFactory*, const Layer&, const Layer&, const VarContainer&) {
    return NotImplemented(7);
}
Common::Error PSDriver::ClearScheme(PSDriverFactory*, const DiskMap&, const Layer&, const VarContainer&) {
    return NotImplemented(8);
}

// ---- the raw driver ------------------------------------------------------------

Common::Error PSRawDriver::ProcessRawDisks(const DiskMap& disks, const Layer& portions) {
    // Assigning first drops the portions of an earlier run; the disks' own portions are then added
    // to what the caller passed in.
    portions_ = portions;
    for (const auto& item : disks) {
        // The try block sits inside the loop so that one failing disk costs only its own portion
        // and the remaining disks are still processed.
        try {
            std::unique_ptr<PSPortion::Location> location(
                new RawLocation(item.first, item.second->GetSimpleDisk()));
            PSPortion portion(GetId(), false, std::move(location), 0);
            portions_.emplace(portion.GetId(), portion);
        } catch (const Common::Error&) {
            // A disk whose first sector cannot be read gets no raw portion.
        }
    }
    return Common::Error();
}

Common::Error PSRawDriver::CreatePortion(const VarContainer&, uint32_t& id) {
    // Cleared before the refusal, so the caller is not left with an old id that looks like a new
    // portion.
    id = 0;
    return NotImplemented(9);
}
Common::Error PSRawDriver::DeletePortion(const VarContainer&) { return NotImplemented(10); }
Common::Error PSRawDriver::ChangePortion(const VarContainer&) { return NotImplemented(11); }
Common::Error PSRawDriver::Commit() { return NotImplemented(12); }

// ---- the factory ---------------------------------------------------------------

PSDriverFactory::PSDriverFactory(uint32_t stageId, uint32_t computerId) : stageId_(stageId), computerId_(computerId) {
    Reset();
}

PSDriverFactory::~PSDriverFactory() = default;

// Drops the head drivers and replaces the raw one, so a reference or pointer obtained earlier from
// GetDriver or CreateHeadDrivers must not be used afterwards.
void PSDriverFactory::Reset() {
    heads_.clear();
    raw_.reset(new PSRawDriver);
}

PSDriver& PSDriverFactory::GetDriver(uint32_t id) {
    // The raw driver is held apart from heads_, so it has to be compared by id before the map is
    // searched.
    if (raw_ && raw_->GetId() == id) return *raw_;
    auto it = heads_.find(id);
    if (it == heads_.end()) throw Fdisk::Error(WZT_SITE(13), kErrNoDriver);
    return *it->second;
}

bool PSDriverFactory::HasDriver(uint32_t id) const {
    return (raw_ && raw_->GetId() == id) || heads_.count(id) != 0;
}

// The order of the registry becomes the order of the result, and so the order in which Refresh
// stacks the layers. The pointers do not own the drivers: heads_ does, until RemoveUnusedDrivers
// or Reset drops them.
std::vector<PSDriver*> PSDriverFactory::CreateHeadDrivers() {
    std::vector<std::unique_ptr<PSDriver>> made;
    // All drivers are made before the first enters heads_, so an exception from make() leaves the
    // map as it was.
    for (const SchemeDriverRegistration& registration : SchemeDriverRegistry()) made.push_back(registration.make());
    std::vector<PSDriver*> result;
    for (auto& driver : made) {
        driver->GetProperties().Put(Keys::kStageID, static_cast<unsigned long>(stageId_));
        driver->GetProperties().Put(Keys::kComputerID, static_cast<unsigned long>(computerId_));
        // Taken before the move below, which leaves driver empty.
        PSDriver* raw = driver.get();
        heads_[raw->GetId()] = std::move(driver);
        result.push_back(raw);
    }
    return result;
}

void PSDriverFactory::RemoveUnusedDrivers() {
    for (auto it = heads_.begin(); it != heads_.end();) {
        std::shared_ptr<PSDriver::Location> location = it->second->GetStoreLocation();
        // Only a driver that has a store location without raw portions is dropped. erase returns
        // the next iterator, so the loop advances by itself only when it keeps an entry.
        if (location && location->GetRawPortions().empty())
            it = heads_.erase(it);
        else
            ++it;
    }
}

// ---- the manager ---------------------------------------------------------------

void PSManager::ClearLayers() {
    layers_.clear();
    driverIds_.clear();
    // rawId_ and headId_ keep their old values, so they mean something only while their flags are
    // set.
    hasRaw_ = hasHead_ = false;
}

Layer& PSManager::GetRawLayer() {
    // Without this check the [] below would quietly add an empty layer under a stale id.
    if (!hasRaw_) throw Fdisk::Error(WZT_SITE(14), kErrNoLayer);
    return layers_[rawId_];
}

Layer& PSManager::GetHeadLayer() {
    if (!hasHead_) throw Fdisk::Error(WZT_SITE(15), kErrNoLayer);
    return layers_[headId_];
}

const Layer& PSManager::GetLayer(uint32_t driverId) const {
    auto it = layers_.find(driverId);
    if (it == layers_.end()) throw Fdisk::Error(WZT_SITE(16), kErrNoLayer);
    return it->second;
}

// The first layer that holds the id wins. The reference points into the manager's own layers and
// ends with the next ClearLayers.
PSPortion& PSManager::FindPortion(uint32_t portionId) {
    for (auto& layer : layers_) {
        auto it = layer.second.find(portionId);
        if (it != layer.second.end()) return it->second;
    }
    throw Fdisk::Error(WZT_SITE(17), kErrNoPartition);
}

// Stores a copy, so portions a driver adds to its own list later do not appear here by themselves.
// Each head layer replaces the last as head: after inserting heads 5 and then 7, GetHeadLayer
// returns the layer of 7. An id already present throws before the flags change.
void PSManager::InsertLayer(uint32_t driverId, const Layer& layer, bool head) {
    if (!layers_.emplace(driverId, layer).second) throw Fdisk::Error(WZT_SITE(18), kErrNoLayer);
    if (head) {
        hasHead_ = true;
        headId_ = driverId;
    } else {
        hasRaw_ = true;
        rawId_ = driverId;
    }
}

// Keeps the order of the remaining ids, because mode 2 of Refresh visits drivers in that order:
// with 4, 6, 9 listed and 6 gone from the factory, 4, 9 remain.
void PSManager::PruneDriverList() {
    Computer& computer = Fdisk::GetComputer(stageId_, computerId_);
    PSDriverFactory& factory = computer.GetFactory();
    std::vector<uint32_t> kept;
    for (uint32_t id : driverIds_)
        if (factory.HasDriver(id)) kept.push_back(id);
    driverIds_.swap(kept);
}

// Mode 0 makes new drivers and builds everything from the disks, mode 1 changes nothing, and mode
// 2 rebuilds the layers with the existing drivers. Other values throw before anything is touched.
void PSManager::Refresh(uint32_t mode) {
    if (mode == 1) return;
    if (mode != 0 && mode != 2) throw Fdisk::Error(WZT_SITE(19), kErrInvalidParameter);
    if (mode == 0) {
        ClearLayers();
        Computer& computer = Fdisk::GetComputer(stageId_, computerId_);
        PSDriverFactory& factory = computer.GetFactory();
        // Must come before GetRawDriver, since it replaces the raw driver that call returns.
        factory.Reset();
        PSDriver& raw = factory.GetRawDriver();
        // A disk the raw driver cannot read simply gets no raw portion; the
        // layers are built from what it made.
        Common::DropError(raw.ProcessRawDisks(computer.GetDiskMap(), Layer()));
        InsertLayer(raw.GetId(), raw.GetPortions(), false);
        computer.AddDriverDisks(raw.GetDisks());
        // Tracks the layer directly below the next driver. With raw id 1 and heads 2 and 3, driver
        // 2 gets layer 1 as both raw and lower, while driver 3 gets layer 1 as raw and layer 2 as
        // lower.
        uint32_t lastId = raw.GetId();
        for (PSDriver* driver : factory.CreateHeadDrivers()) {
            // A driver that fails on some disk leaves those disks to the
            // drivers above; its layer is whatever it made.
            Common::DropError(driver->ProcessLayer(layers_[rawId_], layers_[lastId]));
            InsertLayer(driver->GetId(), driver->GetPortions(), true);
            computer.AddDriverDisks(driver->GetDisks());
            driverIds_.push_back(driver->GetId());
            lastId = driver->GetId();
        }
        // Waits until the loop is done, because it may destroy drivers the loop's pointers refer
        // to. The id list is pruned after it, or it would still name the dropped drivers.
        factory.RemoveUnusedDrivers();
        PruneDriverList();
        return;
    }
    // Mode 2: rebuild the layers after a disk was cleared, keeping the drivers.
    std::vector<uint32_t> drivers = driverIds_;
    // Empties driverIds_ too, which is why the ids were copied first.
    ClearLayers();
    if (drivers.empty()) throw Fdisk::Error(WZT_SITE(20), kErrNoDriver);
    Computer& computer = Fdisk::GetComputer(stageId_, computerId_);
    PSDriverFactory& factory = computer.GetFactory();
    PSDriver& raw = factory.GetRawDriver();
    InsertLayer(raw.GetId(), raw.GetPortions(), false);
    for (uint32_t id : drivers) {
        if (!factory.HasDriver(id)) continue;
        PSDriver& driver = factory.GetDriver(id);
        // A driver that cannot rebuild from the raw layer keeps its old
        // portions; the comparison below then leaves its layer out.
        Common::DropError(driver.ReprocessLayer(layers_[rawId_]));
        const Layer& mine = driver.GetPortions();
        // Equal sizes plus every id found in the raw layer mean the same set of ids. Against raw
        // portions 1 and 2, a driver with 1 and 2 adds nothing and is left out, while one with 1
        // and 3 gets a layer.
        bool same = mine.size() == layers_[rawId_].size();
        if (same)
            for (const auto& p : mine)
                if (!layers_[rawId_].count(p.first)) {
                    same = false;
                    break;
                }
        if (!same) {
            InsertLayer(id, mine, true);
            computer.AddDriverDisks(driver.GetDisks());
            // A driver left out above is also missing from this list, so later mode 2 runs pass it
            // over until mode 0 makes the drivers anew.
            driverIds_.push_back(id);
        }
    }
    factory.RemoveUnusedDrivers();
    PruneDriverList();
}

// The bag's portion id names an existing portion, which serves to find the driver. These lookups
// stand outside the try block, so their exceptions reach the caller unwrapped, while driver
// failures come back as a returned error.
Common::Error PSManager::CreatePortion(const VarContainer& bag, uint32_t& newPortionId) {
    newPortionId = 0;
    unsigned long portionId = bag.GetRequired<unsigned long>(Keys::kPortionID);
    PSPortion& portion = Fdisk::GetPortion(stageId_, computerId_, portionId);
    PSDriver& driver = Fdisk::GetComputer(stageId_, computerId_).GetFactory().GetDriver(portion.GetDriverId());
    try {
        Common::Error e = driver.CreatePortion(bag, newPortionId);
        // Returned errors are rethrown so that they and the driver's own exceptions end in the
        // same handler, which attaches them as the cause.
        if (!e.IsEmpty()) throw Fdisk::Error(e);
        e = driver.Commit();
        if (!e.IsEmpty()) throw Fdisk::Error(e);
    } catch (const Common::Error& e) {
        // The driver may already have set an id when Commit fails, so it is cleared again.
        newPortionId = 0;
        return WithCause(Fdisk::Error(WZT_SITE(21), kErrNotImplemented), e);
    }
    return Common::Error();
}

Common::Error PSManager::DeletePortion(const VarContainer& bag) {
    unsigned long portionId = bag.GetRequired<unsigned long>(Keys::kPortionID);
    PSPortion& portion = Fdisk::GetPortion(stageId_, computerId_, portionId);
    // Free space is refused with an exception before the driver is asked.
    if (portion.IsFree()) throw Fdisk::Error(WZT_SITE(22), kErrNoPartition);
    PSDriver& driver = Fdisk::GetComputer(stageId_, computerId_).GetFactory().GetDriver(portion.GetDriverId());
    try {
        Common::Error e = driver.DeletePortion(bag);
        if (!e.IsEmpty()) throw Fdisk::Error(e);
        e = driver.Commit();
        if (!e.IsEmpty()) throw Fdisk::Error(e);
    } catch (const Common::Error& e) {
        return WithCause(Fdisk::Error(WZT_SITE(23), kErrNotImplemented), e);
    }
    return Common::Error();
}

Common::Error PSManager::ChangePortion(const VarContainer& bag) {
    unsigned long portionId = bag.GetRequired<unsigned long>(Keys::kPortionID);
    PSPortion& portion = Fdisk::GetPortion(stageId_, computerId_, portionId);
    PSDriver& driver = Fdisk::GetComputer(stageId_, computerId_).GetFactory().GetDriver(portion.GetDriverId());
    try {
        Common::Error e = driver.ChangePortion(bag);
        if (!e.IsEmpty()) throw Fdisk::Error(e);
        // Reached only when the driver accepted the change, so a refused change is not committed.
        e = driver.Commit();
        if (!e.IsEmpty()) throw Fdisk::Error(e);
    } catch (const Fdisk::Error& e) {
        return WithCause(Fdisk::Error(WZT_SITE(24), kErrNotImplemented), e);
    }
    return Common::Error();
}

}  // namespace Fdisk
