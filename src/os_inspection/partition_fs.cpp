// Partition file-system access: mounting engine partitions with the
// program's own drivers and the process-wide cache of what was mounted.
#define WZT_SOURCE_ID 0x0A110401

#include "os_inspection/partition_fs.h"

#include <map>
#include <memory>
#include <new>
#include <set>
#include <utility>

#include "common/log_text.h"
#include "common/sync.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/holder.h"
#include "engine/locks.h"
#include "engine/vol_handler.h"
#include "fsdriver/adapters.h"
#include "os_inspection/names.h"
#include "os_inspection/partition_fs_view.h"
#include "os_inspection/volume_sectors.h"

namespace qzv {

namespace {

// Partition starts and lengths of the inspection count 512-byte sectors.
constexpr uint32_t kCountedSectorSize = 512;

// One mounted volume: the driver (the cache holds one reference), the
// volume it locked (with a reference of its own) and the disk it lies on.
struct CachedMount {
    FsDriver::FileSystemDriver* driver = nullptr;
    Engine::VolHandler* lockedVolume = nullptr;
    const Engine::Disk* disk = nullptr;
};

using MountKey = std::pair<uint64_t, uint8_t>;   // (whole partition id, mode)

struct MountCache {
    Common::CriticalSection lock;
    std::map<MountKey, CachedMount> mounts;
    std::set<int32_t> refusedDisksLogged;   // by engine disk number
};

MountCache& Cache() {
    static MountCache* cache = new MountCache();   // outlives every static that may release
    return *cache;
}

Engine::Holder* FindPartition(uint64_t id) {
    if (id == 0) return nullptr;
    for (Engine::Disk* d = Engine::NextDisk(nullptr); d; d = Engine::NextDisk(d))
        for (Engine::Holder* h = d->holders.First(); h; h = Engine::HolderList::Next(h))
            if (h->IsPartition() && uint64_t(h->GetId()) == id) return h;
    return nullptr;
}

// The computer's place in the global list, from 1: drivers mounted on one
// computer share one block cache.
uint32_t ComputerNumber(const Engine::Computer* computer) {
    uint32_t n = 1;
    for (Engine::Computer* c = Engine::NextComputer(nullptr); c; c = Engine::NextComputer(c), ++n)
        if (c == computer) return n;
    return 0;
}

// Volumes the engine holds open for writing are its own: they are neither
// locked again nor left to the system's view.
bool EngineWrites(const Engine::VolHandler& volume) { return Engine::HandlerIsWriteLocked(&volume); }

// Refuses a disk that does not count in 512-byte sectors, logging it the
// first time for each disk.
bool RefuseSectorSize(MountCache& cache, const Engine::Disk& disk) {
    const uint32_t size = disk.GetSectorSize();
    if (size == kCountedSectorSize) return false;
    const Common::Error error = sector_size_error(size, int(disk.BiosNumber()));
    if (cache.refusedDisksLogged.insert(disk.GetNumber()).second) Common::LogError(Common::kLogError, error);
    return true;
}

// Mounts the partition (cache lock held); null when nothing mounts it.
CachedMount Mount(const FsDriver::MountDescriptor& opener, Engine::Holder& partition, Engine::Disk& disk,
                  Engine::VolHandler* volume, uint32_t computer) {
    CachedMount mount;
    mount.disk = &disk;
    if (volume) {
        Engine::VolHandler* locked = nullptr;
        // Only a volume the raw-disk library holds open can be locked; an
        // emulated volume has nothing behind it to lock (as the engine's own
        // smart lock sees it).
        if (!EngineWrites(*volume) && volume->GetVolumeHandle() != 0) {
            Common::Error refused = volume->VolLockFull();
            if (!refused.IsEmpty()) {
                Common::DropError(refused);   // a volume in use is simply not opened
                return mount;
            }
            locked = volume;
        }
        Common::DropError(volume->VolUmount());   // the lock already keeps others out
        auto device = std::make_unique<volume_sectors>(volume, disk);
        FsDriver::FileSystemDriver* driver =
            opener.open(device.get(), 0, volume->GetSectorCount(), computer, nullptr, nullptr, 0);
        if (!driver) {
            if (locked) Common::DropError(locked->VolUnlock());   // nothing was mounted to report
            return mount;
        }
        // The driver owns its adapter over the volume.
        device.release();
        driver->AddFlags(FsDriver::kMountCommitAtClose | FsDriver::kMountNotifyChanged |
                         FsDriver::kMountDeleteDevice);
        if (locked) {
            locked->AddRef();
            mount.lockedVolume = locked;
        }
        mount.driver = driver;
        return mount;
    }
    FsDriver::FileSystemDriver* driver =
        opener.open(&disk, partition.start, partition.length, computer, nullptr, nullptr, 0);
    if (!driver) return mount;
    driver->AddFlags(FsDriver::kMountNotifyChanged);
    mount.driver = driver;
    return mount;
}

rio_dir* OpenGuarded(const FsDriver::MountDescriptor& opener, uint64_t partitionId, uint8_t mode) {
    Engine::Holder* partition = FindPartition(partitionId);
    if (!partition || !partition->disk) return nullptr;
    Engine::Disk& disk = *partition->disk;
    const uint32_t computer = ComputerNumber(partition->GetComputer());

    Engine::VolHandler* volume = partition->GetVolume();
    if (volume && volume->GetSectorCount() == 0) volume = nullptr;
    // A volume the engine writes is opened only as mode 1 does.
    if (volume && EngineWrites(*volume)) mode = kFsModeDriversOnly;

    MountCache& cache = Cache();
    {
        Common::CriticalSectionLock guard(&cache.lock);
        // The FAT-only opener serves the hidden partition's root, whose
        // entries are reached by name: nothing of it counts in 512-byte
        // sectors, and a disk of 4096-byte sectors is as good as any.  The
        // probe's users (the OS inspection) do count in them.
        if (&opener != &FsDriver::kFatVolumeOpener && RefuseSectorSize(cache, disk)) return nullptr;
    }
    // The system's own view of a mounted volume comes first (outside the
    // lock: it shares nothing with the cache).
    if (volume)
        if (rio_dir* view = open_system_volume_view(*volume, mode)) return view;

    Common::CriticalSectionLock guard(&cache.lock);
    const MountKey key{partitionId, mode};
    auto found = cache.mounts.find(key);
    if (found != cache.mounts.end()) {
        if (found->second.driver->Flags() & FsDriver::kMountNotHandedOut) return nullptr;
        return found->second.driver->OpenRoot();
    }
    CachedMount mount = Mount(opener, *partition, disk, volume, computer);
    if (!mount.driver) return nullptr;
    // Whatever may change the layout must be able to empty the cache.
    connect_partition_file_system_release();
    // A new driver holds no reference: the cache takes one, each root it
    // hands out another.
    mount.driver->AddRef();
    cache.mounts.emplace(key, mount);
    return mount.driver->OpenRoot();
}

}  // namespace

rio_dir* open_partition_file_system(const FsDriver::MountDescriptor& opener, uint64_t partitionId, uint8_t mode) {
    FsDriver::NewHandlerScope memory;
    try {
        return OpenGuarded(opener, partitionId, mode);
    } catch (const Common::Error& error) {
        Common::DropError(error);   // every failure answers null
        return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

Common::Error release_cached_partition_file_systems(const Engine::Disk* disk) {
    MountCache& cache = Cache();
    Common::CriticalSectionLock guard(&cache.lock);
    Common::Error first;
    for (auto it = cache.mounts.begin(); it != cache.mounts.end();) {
        CachedMount& mount = it->second;
        if (disk && mount.disk != disk) {
            ++it;
            continue;
        }
        FsDriver::FileSystemDriver* driver = mount.driver;
        try {
            FsDriver::DriverLock locked(*driver);
            driver->Dismount();
        } catch (const Common::Error& error) {
            // The release goes on so no stale driver is handed out again;
            // the first failure (or one the driver kept from before) is the
            // caller's to report.
            if (first.IsEmpty()) first = error;
        }
        if (mount.lockedVolume) {
            Common::DropError(mount.lockedVolume->VolUnlock());   // an unlock refused leaves nothing to undo
            mount.lockedVolume->Release();
        }
        driver->AddFlags(FsDriver::kMountNotHandedOut);
        driver->Release();
        it = cache.mounts.erase(it);
    }
    return first;
}

uint64_t partition_of_cached_driver(const FsDriver::FileSystemDriver* driver) {
    if (!driver) return 0;
    MountCache& cache = Cache();
    Common::CriticalSectionLock guard(&cache.lock);
    for (const auto& [key, mount] : cache.mounts)
        if (mount.driver == driver) return key.first;
    return 0;
}

size_t cached_partition_file_system_count() {
    MountCache& cache = Cache();
    Common::CriticalSectionLock guard(&cache.lock);
    return cache.mounts.size();
}

}  // namespace qzv
