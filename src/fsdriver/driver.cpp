// Driver construction and destruction, the mount and cache registries,
// reference releases, Dismount and the control requests.
#define WZT_SOURCE_ID 0x00F50101

#include "fsdriver/driver.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/log_text.h"
#include "file/file_object.h"
#include "fsdriver/objects.h"

namespace FsDriver {

namespace {

// Process-wide state, built in this order and torn down in reverse: the
// mount registry (whose teardown dismounts what is still registered), the
// registry lock, the cache registry.
struct Registries {
    struct MountRegistry {
        std::map<uint32_t, FileSystemMountHandler*> handlers;
        ~MountRegistry() {
            for (auto& entry : handlers) {
                try {
                    entry.second->Dismount();
                } catch (const Common::Error&) {
                    // Process exit: no caller is left to hear of a failed
                    // write-back; the driver has recorded it.
                }
            }
        }
    } mounts;
    Common::CriticalSection lock;
    std::map<uint32_t, FileSystemCache*> caches;
};

Registries& Global() {
    static Registries registries;
    return registries;
}

}  // namespace

void RaiseFileError(uint32_t site1, uint32_t site2, uint32_t code) {
    throw Common::Error(site1, site2, code, Common::FileErrorCatalogText(code));
}

void RaiseFileError(uint32_t site1, uint32_t site2, uint32_t code, const Common::Error& cause) {
    Common::Error error(site1, site2, code, Common::FileErrorCatalogText(code));
    error.AddCause(cause);
    throw error;
}

// ---- mount handler -----------------------------------------------------------

void FileSystemMountHandler::Release() {
    const uint32_t key = mountKey_;
    if (Decrement() != 0) return;
    if (key == 0) {
        delete this;
        return;
    }
    Registries& global = Global();
    FileSystemMountHandler* doomed = nullptr;
    {
        Common::CriticalSectionLock lock(global.lock);
        auto found = global.mounts.handlers.find(key);
        if (found != global.mounts.handlers.end() && !found->second->IsReferenced()) {
            doomed = found->second;
            global.mounts.handlers.erase(found);
        }
    }
    delete doomed;
}

void FileSystemMountHandler::Register(uint32_t key) {
    Registries& global = Global();
    Common::CriticalSectionLock lock(global.lock);
    mountKey_ = key;
    global.mounts.handlers[key] = this;
}

FileSystemMountHandler* FileSystemMountHandler::FindRegistered(uint32_t key) {
    Registries& global = Global();
    Common::CriticalSectionLock lock(global.lock);
    auto found = global.mounts.handlers.find(key);
    return found == global.mounts.handlers.end() ? nullptr : found->second;
}

MountRegistryLock::MountRegistryLock() { Global().lock.Enter(); }
MountRegistryLock::~MountRegistryLock() { Global().lock.Leave(); }

void UnregisterMount(uint32_t key) {
    std::vector<FileSystemMountHandler*> handlers;
    {
        Registries& global = Global();
        Common::CriticalSectionLock lock(global.lock);
        for (auto& entry : global.mounts.handlers)
            if (key == 0 || entry.first == key) handlers.push_back(entry.second);
    }
    for (FileSystemMountHandler* handler : handlers) handler->Release();
}

// ---- cache registry ------------------------------------------------------------

FileSystemCache* FileSystemCache::Acquire(uint32_t key) {
    Registries& global = Global();
    Common::CriticalSectionLock lock(global.lock);
    FileSystemCache*& slot = global.caches[key];
    if (!slot) slot = new FileSystemCache(key);
    slot->AddRef();
    return slot;
}

void FileSystemCache::Release() {
    const uint32_t key = key_;
    if (Decrement() != 0) return;
    Registries& global = Global();
    FileSystemCache* doomed = nullptr;
    {
        Common::CriticalSectionLock lock(global.lock);
        auto found = global.caches.find(key);
        if (found != global.caches.end() && !found->second->IsReferenced()) {
            doomed = found->second;
            global.caches.erase(found);
        }
    }
    delete doomed;
}

size_t FileSystemCache::RegisteredCount() {
    Registries& global = Global();
    Common::CriticalSectionLock lock(global.lock);
    return global.caches.size();
}

// ---- driver ----------------------------------------------------------------------

FileSystemDriver::FileSystemDriver(Fdisk::SimpleDisk* device, uint64_t volumeStart, uint64_t sectorCount,
                                   uint32_t cacheKey)
    : sectorCount_(sectorCount),
      sectorSize_(device->GetSectorSize()),
      device_(device),
      volumeStart_(volumeStart) {
    cache_ = FileSystemCache::Acquire(cacheKey);
}

FileSystemDriver::~FileSystemDriver() {
    {
        Common::CriticalSectionLock cacheLock(cache_->lock_);
        Common::CriticalSectionLock blockLock(blockLock_);
        ClearDirectoryCache();
        // Dirty runs are not written here: every driver's own destructor
        // has dismounted before this runs.  Runs still dirty now failed to
        // reach the disk; their loss goes to the log with the failure kept.
        uint64_t lost = 0;
        for (const auto& entry : blocks_)
            if (entry.second->dirty) lost += entry.second->count;
        if (lost != 0) {
            Common::Error error = recordedWriteError_;
            if (error.IsEmpty()) error = Common::Error(WZT_SITE(6), Common::kErrorWriteFailed,
                                                       Common::FileErrorCatalogText(Common::kErrorWriteFailed));
            const std::string line = "File system driver closed with " + std::to_string(lost) +
                                     " changed sectors not written";
            Common::LogTextA(Common::kLogError, WZT_SITE(7), line.c_str());
            Common::LogError(Common::kLogError, error);
        }
        for (auto& entry : blocks_) {
            CachedRun* run = entry.second;
            cache_->byteTotal_ -= run->charge;
            cache_->Unlink(run);
            delete[] run->raw;
            delete run;
        }
        blocks_.clear();
    }
    cache_->Release();
    cache_ = nullptr;
    if (auto* sink = dynamic_cast<DeviceChangeSink*>(device_)) {
        if (modified_ && (Flags() & kMountNotifyChanged)) sink->NotifyChanged(volumeStart_, sectorCount_);
        if (Flags() & kMountCommitAtClose) {
            // Errors from the device at destruction have no one to go to.
            Common::DropError(sink->Commit());
        }
    }
    if (Flags() & kMountDeleteDevice) delete device_;
}

void FileSystemDriver::RecordWriteError(const Common::Error& error) {
    if (recordedWriteError_.IsEmpty()) recordedWriteError_ = error;
}

Common::Error FileSystemDriver::TakeWriteError() {
    Common::Error taken = recordedWriteError_;
    recordedWriteError_ = Common::Error();
    return taken;
}

void FileSystemDriver::Dismount() {
    // A writer whose flush fails does not keep the others or the dirty runs
    // from the disk: everything is tried, and the first failure (an earlier
    // one kept with the driver first of all) is raised at the end.
    Common::Error first = TakeWriteError();
    auto keep = [&first](const Common::Error& error) {
        if (first.IsEmpty()) first = error;
    };
    for (FileObject* file = writers_.First(); file;) {
        FileObject* next = LRUList<FileObject>::NextOf(file);
        try {
            file->Flush();
        } catch (const Common::Error& error) {
            keep(error);
        }
        file = next;
    }
    try {
        FlushBlocksOnce();
    } catch (const Common::Error& error) {
        keep(error);
    }
    if (!first.IsEmpty()) throw first;
}

void FileSystemDriver::FlushBlocksOnce() {
    Common::CriticalSectionLock lock(blockLock_);
    if (flushing_) return;
    flushing_ = true;
    try {
        Flush();
    } catch (...) {
        flushing_ = false;
        throw;
    }
    flushing_ = false;
    SyncDevice();
}

void FileSystemDriver::SyncDevice() {
    // A volume never written has nothing in the device's cache; a read-only
    // medium may refuse the request.
    if (!modified_) return;
    Common::Error error = device_->Io(Fdisk::kIoFlush, 0, nullptr, 0);
    if (!error.IsEmpty()) {
        OnWriteFailure();
        RaiseFileError(WZT_SITE(8), Common::kErrorWriteFailed, error);
    }
}

void FileSystemDriver::WriteRunsNow(std::vector<uint64_t> firsts) {
    std::sort(firsts.begin(), firsts.end());
    firsts.erase(std::unique(firsts.begin(), firsts.end()), firsts.end());
    std::vector<CachedRun*> runs;
    {
        Common::CriticalSectionLock lock(blockLock_);
        for (uint64_t first : firsts) {
            auto found = blocks_.find(first);
            if (found != blocks_.end() && found->second->dirty) runs.push_back(found->second);
        }
        Common::Error error = WriteRunsTogether(runs);
        if (!error.IsEmpty()) RaiseFileError(WZT_SITE(9), Common::kErrorWriteFailed, error);
    }
    if (!runs.empty()) SyncDevice();
}

void FileSystemDriver::Flush() {
    std::vector<CachedRun*> runs;
    for (auto& entry : blocks_)
        if (entry.second->dirty) runs.push_back(entry.second);
    // The first failure ends the flush: what the drivers write after a
    // change's first step may point at what did not reach the disk.
    Common::Error error = WriteRunsTogether(runs);
    if (!error.IsEmpty()) RaiseFileError(WZT_SITE(1), Common::kErrorWriteFailed, error);
}

void FileSystemDriver::Control(void* request) {
    if (!request) RaiseFileError(WZT_SITE(2), Common::kErrorNotSupported);
    switch (static_cast<control_request*>(request)->tag) {
    case kTagGetMountKey:
        static_cast<mount_key_request*>(request)->key = MountKey();
        return;
    case kTagDismount:
        Dismount();
        return;
    case kTagGetFsName: {
        auto* answer = static_cast<file_system_name_request*>(request);
        const char* name = GetName();
        const size_t length = std::strlen(name);
        if (length >= sizeof(answer->name) / sizeof(answer->name[0])) RaiseFileError(WZT_SITE(3), Common::kErrorNotSupported);
        for (size_t i = 0; i <= length; ++i) answer->name[i] = char16_t(uint8_t(name[i]));
        return;
    }
    default:
        RaiseFileError(WZT_SITE(5), Common::kErrorNotSupported);
    }
}

}  // namespace FsDriver
