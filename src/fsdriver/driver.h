// The base of every read/write file-system driver: reference counting and
// mount registration, the driver and block locks, the shared block cache
// (block_cache.cpp), the directory and path caches (directory_cache.cpp) and
// what construction and destruction do to the device.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/layout.h"
#include "common/sync.h"
#include "fdisk/simple_disk.h"
#include "file/file_object.h"
#include "fsdriver/refcount.h"

// Requests of the driver and its objects not declared by the platform.
struct defragment_request {      // "DFRG"
    uint32_t tag;
    uint32_t reserved;
    int64_t length;
};
struct make_files_first_request { // "MKFF"
    uint32_t tag;
    const char16_t* first;
    const char16_t* second;
};
struct mount_key_request {       // "GSYP" sent to a driver
    uint32_t tag;
    uint32_t key;
};

namespace FsDriver {

class FileSystemDriver;
class DirectoryObject;
class FileObject;

// What a device may offer besides sector transfers: the old engine's
// notification of a changed range and its commit of pending changes.
class DeviceChangeSink {
public:
    virtual ~DeviceChangeSink() = default;
    virtual void NotifyChanged(uint64_t firstSector, uint64_t sectorCount) = 0;
    virtual Common::Error Commit() = 0;
};

// Flags set by whoever opens a driver.
enum MountFlags : uint32_t {
    kMountCommitAtClose = 1,       // ask the device to commit at destruction
    kMountDeleteDevice = 2,        // delete the device object at destruction
    kMountNotifyChanged = 4,       // report the changed range at destruction
    kMountNotHandedOut = 8,        // the mount step does not hand it out again
};

class FileSystemMountHandler : public ReferenceCount {
public:
    FileSystemMountHandler() = default;
    ~FileSystemMountHandler() override = default;

    virtual void Dismount() {}
    // The volume's root directory and the directory of a path, as the
    // platform's directory objects (the caller owns them).
    virtual rio_dir* OpenRoot() = 0;
    virtual rio_dir* OpenPath(const char16_t* path) = 0;

    // Drops one reference; the last one deletes the handler (re-checked
    // under the registry lock when it is registered).
    void Release();

    uint32_t MountKey() const { return mountKey_; }
    uint32_t Flags() const { return flags_; }
    void SetFlags(uint32_t flags) { flags_ = flags; }
    void AddFlags(uint32_t flags) { flags_ |= flags; }

    // Registers the handler under `key` (the mount step's job).
    void Register(uint32_t key);
    // The registered handler of a key, or null (under the registry lock).
    static FileSystemMountHandler* FindRegistered(uint32_t key);

private:
    uint32_t mountKey_ = 0;
    uint32_t flags_ = 0;
};

// Holds the registry lock (re-entrant) for a scope: the mount step looks a
// volume up and registers it under it.
class MountRegistryLock {
public:
    MountRegistryLock();
    ~MountRegistryLock();
    MountRegistryLock(const MountRegistryLock&) = delete;
    MountRegistryLock& operator=(const MountRegistryLock&) = delete;
};

// Drops the registration reference of every registered handler whose key
// is `key` (0: all), for tests and orderly shutdown.
void UnregisterMount(uint32_t key);

// One cached run of sectors.  The run's data sits at a sector-aligned
// address inside one allocation of (count + 1) x sector size + 39 bytes,
// the amount charged to the shared cache.
struct CachedRun {
    CachedRun* lruPrev = nullptr;
    CachedRun* lruNext = nullptr;
    uint32_t useCount = 0;
    bool dirty = false;
    FileSystemDriver* owner = nullptr;
    uint64_t first = 0;   // volume-relative
    uint32_t count = 0;
    uint8_t* raw = nullptr;
    uint8_t* data = nullptr;
    uint64_t charge = 0;
};

// A counted handle on a cached run.
class CacheBlockRef {
public:
    CacheBlockRef() = default;
    CacheBlockRef(const CacheBlockRef& other);
    CacheBlockRef(CacheBlockRef&& other) noexcept;
    CacheBlockRef& operator=(const CacheBlockRef& other);
    CacheBlockRef& operator=(CacheBlockRef&& other) noexcept;
    ~CacheBlockRef();

    explicit operator bool() const { return run_ != nullptr; }
    uint8_t* Data() const { return run_ ? run_->data : nullptr; }
    uint32_t SectorCount() const { return run_ ? run_->count : 0; }
    uint64_t FirstSector() const { return run_ ? run_->first : 0; }
    size_t ByteSize() const;
    Common::Layout::MutableByteView View() const { return {Data(), ByteSize()}; }
    bool IsDirty() const { return run_ && run_->dirty; }

    // Before the first change of the run's bytes: makes sure the volume
    // accepts writes (0x4000C otherwise).
    void PrepareWrite();
    void MarkDirty();
    // Moves the run to another place on the volume and marks it dirty.
    void Relocate(uint64_t newFirst);
    void Reset();

private:
    friend class FileSystemDriver;
    explicit CacheBlockRef(CachedRun* run) : run_(run) {}
    void Drop();
    CachedRun* run_ = nullptr;
};

// The cache shared by every driver opened with the same cache key.
class FileSystemCache : public ReferenceCount {
public:
    static constexpr uint64_t kBudget = 0x400000;

    explicit FileSystemCache(uint32_t key) : key_(key) {}
    uint32_t Key() const { return key_; }
    uint64_t ByteTotal() const { return byteTotal_; }
    // Release through the cache registry.
    void Release();

    // Finds or makes the cache of a key and adds a reference.
    static FileSystemCache* Acquire(uint32_t key);
    // Number of registered caches (for tests).
    static size_t RegisteredCount();

private:
    friend class FileSystemDriver;
    friend class CacheBlockRef;
    void LinkTail(CachedRun* run);
    void Unlink(CachedRun* run);
    void Evict();

    uint32_t key_;
    uint64_t byteTotal_ = 0;
    CachedRun head_;   // sentinel of the circular LRU list
    bool headReady_ = false;
    Common::CriticalSection lock_;
};

class FileSystemDriver : public FileSystemMountHandler {
public:
    FileSystemDriver(Fdisk::SimpleDisk* device, uint64_t volumeStart, uint64_t sectorCount, uint32_t cacheKey);
    ~FileSystemDriver() override;

    // ---- the driver's operations --------------------------------------------
    // Flushes every open writer and then the dirty runs (FlushBlocksOnce,
    // which ends with the device's own flush), going on past a failing
    // writer; raises the first error at the end: an error kept with the
    // driver before (taken, so it is reported once), else the first flush
    // failure (a run's is 0x40003 with the device error as cause).
    void Dismount() override;
    virtual void GetSpace(uint64_t& total, uint64_t& free, uint64_t& available) = 0;
    virtual std::u16string GetLabel() = 0;
    // 0 when two 11-byte short names (or whatever the driver keeps as the
    // identifier's extra bytes) name the same entry.
    virtual int CompareNames(const void* first, const void* second) = 0;
    virtual void NormalizeName(std::u16string& /*name*/) {}
    // Tagged requests (the platform's request records): "GSYP", "DMNT",
    // "GFST"; anything else 0x4000E.
    virtual void Control(void* request);
    virtual bool SupportsBackup() { return false; }
    virtual bool SupportsRestore() { return false; }
    // The hook that runs before a volume's first change; no overlay device
    // is ever installed here, so there is nothing to write through.
    virtual void CommitOverlay() {}
    virtual DirectoryObject* OpenDirectory(uint32_t id) = 0;
    virtual const char* GetName() = 0;
    // Writes the dirty runs back in ascending order and stops at the first
    // that fails, raising 0x40003 with the device error as cause; that run
    // and the ones after it stay dirty.
    virtual void Flush();

    // ---- geometry and device -------------------------------------------------
    uint32_t SectorSize() const { return sectorSize_; }
    uint64_t SectorCount() const { return sectorCount_; }
    uint64_t VolumeStart() const { return volumeStart_; }
    Fdisk::SimpleDisk* Device() const { return device_; }
    bool IsModified() const { return modified_; }
    FileSystemCache* Cache() const { return cache_; }
    Common::CriticalSection& DriverLockSection() { return driverLock_; }

    // The first write-back error met where it could not be raised
    // (eviction, releases, closes, destructors); empty when none.  The next
    // dismount raises it.
    const Common::Error& RecordedWriteError() const { return recordedWriteError_; }
    // After a failed write that later ones depend on (they point at what
    // never arrived): nothing more of this mount reaches the disk, every
    // later write answers `error`, and the volume keeps the state it had
    // when the write failed.
    void StopWrites(const Common::Error& error) {
        if (stoppedWrites_.IsEmpty()) stoppedWrites_ = error;
    }
    void RecordWriteError(const Common::Error& error);
    // The kept error, cleared: whoever takes it reports it.
    [[nodiscard]] Common::Error TakeWriteError();

    // ---- block cache -----------------------------------------------------------
    CacheBlockRef GetBlocks(uint64_t first, uint64_t count, bool noRead = false);
    void DiscardBlock(uint64_t first);
    // Writes one run at `first`; the run stays dirty unless the write succeeds.
    Common::Error WriteBlock(CachedRun* run, uint64_t first);
    // Writes a run's bytes at another place without touching its dirty flag.
    Common::Error WriteRunAt(CachedRun* run, uint64_t first);
    // Writes the runs in the order given, each stretch of them that follows
    // on the volume without a gap as one request: a record or an index
    // block spread over several cached clusters reaches the disk whole or
    // not at all, never torn between two requests.  Stops at the first
    // failure and answers the device's error; the runs of that request and
    // of the later ones stay dirty.
    Common::Error WriteRunsTogether(const std::vector<CachedRun*>& runs);
    void ReadSectors(void* buffer, uint64_t first, uint64_t count, uint64_t unit, uint64_t unitBase);
    // `count` bytes from byte `offset` of the sectors starting at `first`,
    // read past the cache: the sectors that hold them come from a cached
    // run when one holds them, else from the device, and nothing is added
    // (for file data, which is read once).
    void ReadBytes(void* buffer, uint64_t first, uint64_t offset, uint32_t count);
    void WriteSectors(const void* buffer, uint64_t first, uint64_t count);
    // Under the block lock: flushes unless a flush of this driver is
    // running, then asks the device to put what it holds on the medium
    // (SyncDevice).  What a change writes after this call reaches the disk
    // after what it wrote before.
    void FlushBlocksOnce();
    // The device's flush once the volume was written; a failure raises
    // 0x40003 with the device error as cause.
    void SyncDevice();
    // Writes the dirty runs that start at the given sectors, in ascending
    // order, and then flushes the device; runs not cached or clean are
    // passed over.  The first failure raises 0x40003 with the device error
    // as cause.  For new bytes that must be on the disk before what will
    // point at them, while the rest of a change stays cached.
    void WriteRunsNow(std::vector<uint64_t> firsts);
    // The cached runs in ascending order (block lock held by the caller).
    const std::map<uint64_t, CachedRun*>& BlockSet() const { return blocks_; }
    Common::CriticalSection& BlockLockSection() { return blockLock_; }
    size_t CachedRunCount() const { return blocks_.size(); }

    // ---- directory cache and paths --------------------------------------------
    DirectoryObject* GetDirectory(uint32_t id);
    DirectoryObject* ResolveDirectory(const std::u16string& path);
    void ClearDirectoryCache();
    void ClearPathCache() { pathCache_.clear(); }
    size_t PathCacheSize() const { return pathCache_.size(); }
    uint32_t DirectoryCount() const { return directoryCount_; }
    void MovePath(const std::u16string& oldPath, const std::u16string& newPath);
    void LinkPath(const std::u16string& linkPath, const std::u16string& existingPath);
    void SymlinkPath(const std::u16string& path, const std::u16string& target);
    void RemoveDirectoryPath(const std::u16string& path);

    // ---- lists kept for the object bases ----------------------------------------
    LRUList<DirectoryObject>& DirectoryLru() { return directoryLru_; }
    LRUList<FileObject>& Writers() { return writers_; }
    void CountDirectory(int delta) { directoryCount_ += uint32_t(delta); }

protected:
    // Marks the volume changed after a direct write.
    void SetModified() { modified_ = true; }
    // Called when a write or a flush of a volume already written fails
    // (under whatever lock the writer holds): a driver whose format has a
    // state word for its checker marks it there.
    virtual void OnWriteFailure() {}
    // Puts another device under the driver (a view of the volume with its
    // journal applied); the caller keeps both alive and restores the first.
    void ReplaceDevice(Fdisk::SimpleDisk* device) { device_ = device; }

private:
    friend class CacheBlockRef;
    friend class FileSystemCache;

    void ReadSectorsDirect(uint8_t* buffer, uint64_t first, uint64_t count);
    CachedRun* FindCovering(uint64_t sector);   // block lock held
    CachedRun* NextAfter(uint64_t sector);      // block lock held
    void FreeBlock(CachedRun* run);             // block lock and cache lock held
    void ReleaseBlockRef(CachedRun* run);
    Common::Error TestWrite(CachedRun* run);
    Common::Error DeviceIo(uint32_t operation, uint64_t first, void* buffer, uint64_t count);
    void TrimDirectories(DirectoryObject* keep);

    uint64_t sectorCount_;
    uint32_t sectorSize_;
    std::map<uint64_t, CachedRun*> blocks_;
    Fdisk::SimpleDisk* device_;
    uint64_t volumeStart_;
    bool modified_ = false;
    std::map<uint32_t, DirectoryObject*> directories_;
    std::map<std::u16string, uint32_t> pathCache_;
    Common::CriticalSection driverLock_;
    Common::CriticalSection blockLock_;
    uint32_t directoryCount_ = 0;
    bool flushing_ = false;
    LRUList<DirectoryObject> directoryLru_;
    LRUList<FileObject> writers_;
    FileSystemCache* cache_ = nullptr;
    Common::Error recordedWriteError_;
    Common::Error stoppedWrites_;
};

// Scoped holders of the driver lock.
class DriverLock {
public:
    explicit DriverLock(FileSystemDriver& driver) : section_(driver.DriverLockSection()) { section_.Enter(); }
    ~DriverLock() { section_.Leave(); }
    DriverLock(const DriverLock&) = delete;
    DriverLock& operator=(const DriverLock&) = delete;

private:
    Common::CriticalSection& section_;
};

class DriverUnlock {
public:
    explicit DriverUnlock(FileSystemDriver& driver) : section_(driver.DriverLockSection()) { section_.Leave(); }
    ~DriverUnlock() { section_.Enter(); }
    DriverUnlock(const DriverUnlock&) = delete;
    DriverUnlock& operator=(const DriverUnlock&) = delete;

private:
    Common::CriticalSection& section_;
};

// Control request tags: four ASCII bytes in memory order.
constexpr uint32_t MakeTag(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}
constexpr uint32_t kTagGetMountKey = MakeTag('G', 'S', 'Y', 'P');
constexpr uint32_t kTagDismount = MakeTag('D', 'M', 'N', 'T');
constexpr uint32_t kTagGetFsName = MakeTag('G', 'F', 'S', 'T');
static_assert(kTagGetMountKey == 0x50595347 && kTagDismount == 0x544E4D44 && kTagGetFsName == 0x54534647);

// Raises a category-4 file error with its catalog text (and a cause).
// Use as RaiseFileError(WZT_SITE(n), code).
[[noreturn]] void RaiseFileError(uint32_t site1, uint32_t site2, uint32_t code);
[[noreturn]] void RaiseFileError(uint32_t site1, uint32_t site2, uint32_t code, const Common::Error& cause);

}  // namespace FsDriver
