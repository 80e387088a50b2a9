/*
 * Keeps a tree of objects found by numeric id: a shared registry holds stages, a stage holds
 * computers, and a computer holds disks, volumes and its driver manager and factory.
 * LocalComputer::Refresh turns the old engine's disks into engine disks, rebuilds the partition
 * layers and feeds the result back. The free lookup functions walk down from the registry and
 * throw at the first unknown id, so AcquireStageRegistry must come before them. A stage request
 * such as Create runs an operation object and returns a caught Stage::Error as a value.
 */
#include "fdisk/stage.h"

#include "fdisk/ldm/ldm_driver.h"
#include "fdisk/old_disk_list.h"

#include "fdisk/disk_error_simulator.h"
#include "fdisk/operations.h"
#include "fdisk/var_keys.h"

#define WZT_SOURCE_ID 0x5D1C0005

namespace Fdisk {

// ---- disks ---------------------------------------------------------------------

namespace {

// The literal types matter: sector size, host, bus and target are put as 0u because
// ApplyErrorSimulation reads them back with Get<unsigned int>. Emulated, Corrupted and DiskNumber
// get no default.
void SetDefaultDiskProperties(VarContainer& bag) {
    bag.Put(Keys::kSectorSize, 0u);
    bag.Put(Keys::kBIOS_NUMBER, 0);
    bag.Put(Keys::kAdvancedLocus, AdvancedLocus());
    bag.Put(Keys::kHDInterfaceType, kInterfaceUnknown);
    bag.Put(Keys::kHDInterfaceHost, 0u);
    bag.Put(Keys::kHDInterfaceBus, 0u);
    bag.Put(Keys::kHDInterfaceTarget, 0u);
    bag.Put(Keys::kModel, std::string());
    bag.Put(Keys::kPhysicalName, std::u16string());
    bag.Put(Keys::kHWSerialNumber, std::u16string());
    bag.Put(Keys::kNtSerial, 0u);
    bag.Put(Keys::kOrdinal, 0u);
}

// The engine disk over one old-engine disk.
class OldEngineDisk : public Disk {
public:
    // The base constructor has already put the defaults, so what is not overwritten below, such as
    // the model, the serial numbers and the ordinal, keeps its default. The old disk's id number
    // becomes the engine disk's id.
    explicit OldEngineDisk(OldDisk& old) : Disk(old.GetIdNumber()) {
        VarContainer& bag = GetProperties();
        bag.Put(Keys::kSectorSize, static_cast<unsigned int>(old.GetSectorSize()));
        bag.Put(Keys::kAdvancedLocus,
                AdvancedLocus(old.GetSectorsPerTrack(), old.GetHighestHead(), old.GetLastSector()));
        bag.Put(Keys::kHDInterfaceHost, static_cast<unsigned int>(old.GetHost()));
        bag.Put(Keys::kHDInterfaceBus, static_cast<unsigned int>(old.GetBus()));
        bag.Put(Keys::kHDInterfaceTarget, static_cast<unsigned int>(old.GetTarget()));
        bag.Put(Keys::kHDInterfaceType, static_cast<HDInterfaceType>(old.GetInterfaceType()));
        bag.Put(Keys::kDiskNumber, static_cast<unsigned int>(old.GetDiskNumber()));
        Log("Ziriz2: Use Disk %d host= %d bus = %d target = %d", int(old.GetIdNumber()), int(old.GetHost()),
            int(old.GetBus()), int(old.GetTarget()));
        bag.Put(Keys::kEmulated, old.GetOwner() ? old.GetOwner()->IsEmulated() : false);
        bag.Put(Keys::kCorrupted, false);
        view_.reset(new SimpleDiskRestricted(old.GetIo(), 0));
    }
    // The properties are a snapshot taken in the constructor. A change in the old disk shows up
    // once LocalComputer::Refresh has made a new engine disk.
    Common::Error Refresh() override { return Common::Error(); }
    SimpleDisk* GetSimpleDisk() override { return view_.get(); }
    Common::Error Lock() override { return Common::Error(); }
    Common::Error Unlock() override { return Common::Error(); }

private:
    std::unique_ptr<SimpleDiskRestricted> view_;
};

}  // namespace

Disk::Disk() { SetDefaultDiskProperties(GetProperties()); }
Disk::Disk(uint32_t id) : IdObject(id) { SetDefaultDiskProperties(GetProperties()); }

std::unique_ptr<Disk> CreateOldEngineDisk(OldDisk& oldDisk) { return std::unique_ptr<Disk>(new OldEngineDisk(oldDisk)); }

// The result is null for every bag, so it must be tested before Computer::AddVolume, which
// dereferences its argument at once.
std::unique_ptr<Volume> CreateVolume(const VarContainer&) { return nullptr; }

// ---- error simulation wrapper ------------------------------------------------------

namespace ErrorSimulation {

// The wrapper takes over the wrapped disk's id and a copy of its bag, so it can stand in for that
// disk in a computer's maps. The base class is initialised first, so the id is read before the
// pointer is moved away.
DiskErrorSimulator::DiskErrorSimulator(std::shared_ptr<Disk> wrapped)
    : Disk(wrapped->GetId()), wrapped_(std::move(wrapped)) {
    GetProperties() = wrapped_->GetProperties();
    mapper_.reset(new SimpleDiskErrorMapper(wrapped_->GetSimpleDisk()));
    view_.reset(new SimpleDiskRestricted(mapper_.get(), 0));
}

// Teardown runs from the top layer down, because the view was built on a pointer to the mapper and
// the mapper on one to the wrapped disk's view.
DiskErrorSimulator::~DiskErrorSimulator() {
    view_.reset();
    mapper_.reset();
    wrapped_.reset();
}

// Copies one way: the wrapped disk's bag is overwritten with the wrapper's before each forwarded
// call, so that the call works on the current properties. Nothing is copied back.
void DiskErrorSimulator::Push() {
    wrapped_->GetProperties() = GetProperties();
}

Common::Error DiskErrorSimulator::Refresh() { Push(); return wrapped_->Refresh(); }
Common::Error DiskErrorSimulator::Lock() { Push(); return wrapped_->Lock(); }
Common::Error DiskErrorSimulator::Unlock() { Push(); return wrapped_->Unlock(); }
Common::Error DiskErrorSimulator::Invalidate() { Push(); return wrapped_->Invalidate(); }

}  // namespace ErrorSimulation

// ---- computers --------------------------------------------------------------------

Computer::Computer(uint32_t stageId) : stageId_(stageId) {
    GetProperties().Put(Keys::kStageID, static_cast<unsigned long>(stageId));
    // The manager and factory get ids instead of a reference. CreateLocalComputer registers the
    // computer only after this constructor returns, so a lookup of this id from here would throw.
    manager_.reset(new PSManager(stageId, GetId()));
    factory_.reset(new PSDriverFactory(stageId, GetId()));
}

// Disks and volumes go while the factory and manager still exist. Reverse declaration order, left
// to itself, would destroy the factory and manager first.
Computer::~Computer() {
    ClearDisks();
    ClearVolumes();
    errorTable_.clear();
    factory_.reset();
    manager_.reset();
}

// Wraps a disk only when the table has an entry for its exact address. With an entry at type 1,
// host 0, bus 0, target 2, a disk at target 3 comes back unchanged.
std::unique_ptr<Disk> Computer::ApplyErrorSimulation(std::unique_ptr<Disk> disk) {
    const VarContainer& bag = disk->GetProperties();
    DiskAddress address;
    address.target = bag.Get<unsigned int>(Keys::kHDInterfaceTarget);
    address.bus = bag.Get<unsigned int>(Keys::kHDInterfaceBus);
    address.host = bag.Get<unsigned int>(Keys::kHDInterfaceHost);
    address.type = bag.Get<HDInterfaceType>(Keys::kHDInterfaceType);
    auto it = errorTable_.find(address);
    if (it == errorTable_.end()) return disk;
    uint32_t sectorSize = bag.Get<unsigned int>(Keys::kSectorSize);
    std::unique_ptr<ErrorSimulation::DiskErrorSimulator> simulator(
        new ErrorSimulation::DiskErrorSimulator(std::shared_ptr<Disk>(std::move(disk))));
    for (const ErrorSimulation::ErrorEntry& entry : it->second) {
        std::shared_ptr<ErrorSimulation::ErrorDescription> d = ErrorSimulation::MakeDescription(entry, sectorSize);
        // An entry that yields no description adds no region, but the disk is still wrapped.
        if (d) simulator->GetMapper().AddRegion(entry.operation, entry.first, entry.count, d);
    }
    return std::unique_ptr<Disk>(simulator.release());
}

// Takes ownership and replaces a disk with the same id: with ids 5 and 7 present, adding 5 again
// destroys the old disk and leaves the order 7, 5. The error table is consulted only here, so its
// entries must be in place before the disk is added.
uint32_t Computer::AddDisk(std::unique_ptr<Disk> disk) {
    if (!errorTable_.empty()) disk = ApplyErrorSimulation(std::move(disk));
    uint32_t id = disk->GetId();
    if (disks_.count(id)) RemoveDisk(id);
    Disk* raw = disk.get();
    if (!disks_.emplace(id, std::move(disk)).second) throw Fdisk::Error(WZT_SITE(1), kErrNoDisk);
    diskMap_[id] = raw;
    diskIds_.push_back(id);
    return id;
}

// The map entry goes only if the computer owned the disk, so a driver's disk with this id stays
// reachable. An unknown id is ignored.
void Computer::RemoveDisk(uint32_t id) {
    auto it = disks_.find(id);
    if (it != disks_.end()) {
        disks_.erase(it);
        diskMap_.erase(id);
    }
    for (auto i = diskIds_.begin(); i != diskIds_.end(); ++i)
        if (*i == id) {
            // The erase invalidates the iterator, so the loop has to stop here. AddDisk keeps an
            // id in the list at most once.
            diskIds_.erase(i);
            break;
        }
}

void Computer::ClearDisks() {
    for (uint32_t id : diskIds_) disks_.erase(id);
    disks_.clear();
    diskIds_.clear();
    // This also forgets the driver disks, without deleting them.
    diskMap_.clear();
}

Disk& Computer::GetDisk(uint32_t id) {
    auto it = diskMap_.find(id);
    if (it == diskMap_.end()) throw Fdisk::Error(WZT_SITE(2), kErrNoDisk);
    return *it->second;
}

// emplace keeps an existing entry, so a driver disk cannot displace an owned disk of the same id.
// AddDisk assigns instead, so an owned disk does take over a driver disk's id.
void Computer::AddDriverDisks(const DiskMap& disks) {
    for (const auto& d : disks) diskMap_.emplace(d.first, d.second);
}

// A volume already held under this id is destroyed and replaced.
uint32_t Computer::AddVolume(std::unique_ptr<Volume> volume) {
    uint32_t id = volume->GetId();
    volumes_[id] = std::move(volume);
    return id;
}

bool Computer::RemoveVolume(uint32_t id) { return volumes_.erase(id) != 0; }
void Computer::ClearVolumes() { volumes_.clear(); }

Volume& Computer::GetVolume(uint32_t id) {
    auto it = volumes_.find(id);
    if (it == volumes_.end()) throw Fdisk::Error(WZT_SITE(3), kErrNoVolume);
    return *it->second;
}

// Searches the head layer only. The result refers into that layer, so look it up again after a
// Refresh, which clears the layers.
PSPortion& Computer::GetPortion(uint32_t id) {
    Layer& head = manager_->GetHeadLayer();
    auto it = head.find(id);
    if (it == head.end()) throw Fdisk::Error(WZT_SITE(4), kErrNoPartition);
    return it->second;
}

void LocalComputer::Refresh() {
    Log("Retreiving Fdisk ver1 disk set to Fdisk ver2c disk set...");
    ClearDisks();
    ClearVolumes();
    std::vector<OldDisk*> oldDisks;
    try {
        // If this throws, the refresh ends with no disks or volumes. A list that is present but
        // empty goes on, and the drivers are still refreshed.
        oldDisks = GetProperties().Get<std::vector<OldDisk*>>(Keys::kOldDiskList);
    } catch (const Common::Error&) {
        Log("!!! Attention disk list empty !!!");
        return;
    }
    for (OldDisk* old : oldDisks)
        if (old) AddDisk(CreateOldEngineDisk(*old));
    Log("Refreshing Drivers...");
    // The drivers work on the disks just added, so this has to follow the loop, and the feedback
    // to the old disks has to follow the driver refresh.
    GetManager().ClearLayers();
    GetManager().Refresh(0);
    FeedBackToOldDisks(*this, oldDisks);
}

// ---- stages ---------------------------------------------------------------------------

Stage::~Stage() {
    computers_.clear();
    objects_.clear();
}

// The new computer has no disks yet: the caller puts the old disk list in its bag and calls
// Refresh. A further call adds another computer and makes that one the local id.
uint32_t Stage::CreateLocalComputer() {
    std::unique_ptr<Computer> computer(new LocalComputer(GetId()));
    uint32_t id = computer->GetId();
    computers_[id] = std::move(computer);
    localComputerId_ = id;
    return id;
}

bool Stage::RemoveComputer(uint32_t id) { return computers_.erase(id) != 0; }

Computer& Stage::GetComputer(uint32_t id) {
    auto it = computers_.find(id);
    // Stage::Error, not the Fdisk::Error of the other lookups, is the type the RealStage requests
    // catch and return. A plain Fdisk::Error, such as the one from GetDisk, is its base class and
    // is not matched by those handlers.
    if (it == computers_.end()) throw Stage::Error(WZT_SITE(5), kErrNoComputer);
    return *it->second;
}

Common::Error RealStage::Reserved1(const VarContainer&) { return Fdisk::Error(WZT_SITE(6), kErrNotImplemented); }
Common::Error RealStage::Reserved5(const VarContainer&) { return Fdisk::Error(WZT_SITE(7), kErrNotImplemented); }
Common::Error RealStage::Reserved6(const VarContainer&) { return Fdisk::Error(WZT_SITE(8), kErrNotImplemented); }

// The operation does its work in its constructor, so making the object is the whole request. On a
// returned failure the volume id is 0.
Common::Error RealStage::Create(const VarContainer& bag, uint32_t& volumeId) {
    volumeId = 0;
    try {
        Operation::Create operation(bag);
        volumeId = operation.GetVolumeId();
    } catch (const Stage::Error& e) {
        volumeId = 0;
        return e;
    }
    return Common::Error();
}

Common::Error RealStage::Delete(const VarContainer& bag) {
    try {
        Operation::Delete operation(bag);
    } catch (const Stage::Error& e) {
        return e;
    }
    return Common::Error();
}

Common::Error RealStage::Change(const VarContainer& bag) {
    try {
        Operation::Change operation(bag);
    } catch (const Stage::Error& e) {
        return e;
    }
    return Common::Error();
}

Common::Error RealStage::ClearDisk(const VarContainer& bag) {
    try {
        Operation::ClearDisk operation(bag);
    } catch (const Stage::Error& e) {
        return e;
    }
    return Common::Error();
}

// ---- the registry -------------------------------------------------------------------

namespace {
StageRegistry* g_registry = nullptr;
// At least 1 between calls while a registry exists. There is no lock here, so acquire and release
// calls must not overlap between threads.
uint32_t g_registryUsers = 0;
}

StageRegistry::StageRegistry() {
    std::unique_ptr<Stage> real(new RealStage);
    realStageId_ = real->GetId();
    stages_[realStageId_] = std::move(real);
}

StageRegistry::~StageRegistry() { stages_.clear(); }

Stage& StageRegistry::GetStage(uint32_t id) {
    auto it = stages_.find(id);
    if (it == stages_.end()) throw Fdisk::Error(WZT_SITE(9), kErrNoStage);
    return *it->second;
}

// After two acquires the first release leaves the count at 1 and the second deletes the registry
// with its stages. References obtained through the lookups end with it.
void AcquireStageRegistry() {
    if (!g_registry) {
        g_registry = new StageRegistry;
        g_registryUsers = 0;
    }
    ++g_registryUsers;
}

void ReleaseStageRegistry() {
    // A surplus release is ignored, which keeps the unsigned count from wrapping below 0.
    if (!g_registry) return;
    if (--g_registryUsers == 0) {
        delete g_registry;
        g_registry = nullptr;
    }
}

StageRegistry& GetStageRegistry() {
    if (!g_registry) throw Fdisk::Error(WZT_SITE(10), kErrNoStage);
    return *g_registry;
}

Stage& GetStage(uint32_t stageId) { return GetStageRegistry().GetStage(stageId); }
Computer& GetComputer(uint32_t stageId, uint32_t computerId) { return GetStage(stageId).GetComputer(computerId); }
// The levels are resolved from the outside in, so a missing computer is reported before the disk
// id is looked at.
Disk& GetDisk(uint32_t s, uint32_t c, uint32_t d) { return GetComputer(s, c).GetDisk(d); }
Volume& GetVolume(uint32_t s, uint32_t c, uint32_t v) { return GetComputer(s, c).GetVolume(v); }
PSPortion& GetPortion(uint32_t s, uint32_t c, uint32_t p) { return GetComputer(s, c).GetPortion(p); }

namespace {

// The machine's first own disk group, as the dynamic-disk driver knows it.
const LdmDgAccess* FirstRootGroup(Computer& computer) {
    for (uint32_t id : computer.GetManager().GetDriverIds()) {
        // The cast gives null for drivers of another class. A dynamic-disk driver without a root
        // group does not end the search either.
        auto* ldm = dynamic_cast<PSLdmDriver*>(&computer.GetFactory().GetDriver(id));
        if (!ldm) continue;
        if (const LdmDgAccess* group = ldm->GetLdmComputer().FindFirstRootGroup()) return group;
    }
    return nullptr;
}

}  // namespace

Common::Guid GetDiskGroupGuid(Computer& computer) {
    Common::Guid guid{};
    const LdmDgAccess* group = FirstRootGroup(computer);
    if (group) group->GetGroupGuid(guid);   // a zero GUID when the text is not one
    return guid;
}

std::string GetDiskGroupName(Computer& computer) {
    const LdmDgAccess* group = FirstRootGroup(computer);
    std::string name;
    if (group) group->GetName(name);
    return name;
}

}  // namespace Fdisk
