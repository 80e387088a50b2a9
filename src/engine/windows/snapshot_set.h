// A snapshot set: the volumes whose snapshots the library makes together,
// the library's snapshot handle, and the reader thread that keeps the old
// data of sectors about to be overwritten.  Shared and counted by its
// members; Windows only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "common/error.h"
#include "common/sync.h"
#include "engine/windows/frzcore_api.h"
#include "engine/windows/snapshot_store.h"

namespace Fdisk {
class SnapshotVolume;
}

namespace Engine {

class WinSnapshotVolume;

enum SnapshotSetFlag : uint32_t {
    kSetOpen = 0x1,      // the library's snapshot is open
    kSetLocked = 0x2,    // ... and locked
    kSetStop = 0x4,      // the reader thread is to end
    kSetNotified = 0x8,  // the engine's client was told
    kSetCreated = 0x10,
    kSetReading = 0x20,
};

class SnapshotSet {
public:
    SnapshotSet();
    SnapshotSet(const SnapshotSet&) = delete;
    SnapshotSet& operator=(const SnapshotSet&) = delete;

    void AddRef() { ++references_; }
    // A member leaves: it is taken out and its reference dropped; the last
    // reference destroys the set.
    void Leave(WinSnapshotVolume* member);
    // Enters a member under its volume handle.
    void Join(WinSnapshotVolume* member);

    bool IsCreated() const { return (flags_ & kSetCreated) != 0; }
    uint32_t Flags() const { return flags_; }
    Frz::Handle Handle() const { return snapshot_; }
    size_t MemberCount() const { return members_.size(); }
    Common::CriticalSection& Lock() { return lock_; }
    SnapshotStore* Store() const { return store_; }
    // The failure that cost the set old data; empty while none.
    const Common::Error& Failure() const { return failure_; }
    void KeepFailure(const Common::Error& failure);
    // The set's aligned block buffer when it holds `bytes`; null otherwise.
    uint8_t* BlockBuffer(uint64_t bytes);

    // Tells the engine's client once that a snapshot is coming.
    void NotifyStart();
    // Makes the library's snapshot of the set (flags of Prepare).
    Common::Error Create(uint32_t flags);
    // A member set its bitmap; once all have, the snapshot runs and the
    // reader thread starts.
    Common::Error BeginReading();
    Common::Error GetReadInfo(Fdisk::SnapshotVolume*& volume, uint64_t& sector);
    Common::Error AllocateMemory(size_t size, void*& address);
    // Takes over a snapshot made and locked elsewhere.
    void Adopt(Frz::Handle snapshot);

private:
    ~SnapshotSet();
    static unsigned __stdcall ReaderThread(void* set);
    void ReadPending();
    Common::Error CreateSnapshot(uint32_t flags, uint32_t flavour, bool& retry);
    void CloseSnapshot();
    uint32_t OnlyOwnerId() const;

    uint32_t references_ = 1;
    uint32_t flags_ = 0;
    Frz::Handle snapshot_ = 0;
    Common::CriticalSection lock_;
    uint32_t bitmapCount_ = 0;
    void* memory_ = nullptr;
    std::map<Frz::Handle, WinSnapshotVolume*> members_;
    uint8_t* aligned_ = nullptr;
    void* event_ = nullptr;
    SnapshotStore* store_ = nullptr;
    uint8_t* raw_ = nullptr;
    uint32_t blockBufferSize_ = 0x10000;
    uint32_t alignment_ = 512;
    void* thread_ = nullptr;
    Common::Error failure_;
};

}  // namespace Engine
