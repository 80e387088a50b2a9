// Carries one library snapshot of several volumes from creation through its reading phase to
// teardown. Create readies the members, makes the library's snapshot and locks it, or starts it at
// once in the started flavour. BeginReading counts its calls and acts when every member has
// reported: it starts and unlocks the snapshot and launches the reader thread. That thread sleeps
// on the library's event and hands each pending run to the member it belongs to, whose Preserve
// keeps the old data; it holds lock_ while it uses the members, the block buffer and the failure.
// The bits in flags_ record how far the set has come, and the destructor goes by them when it
// undoes the steps.
#define WZT_SOURCE_ID 0x00E07004
#include "engine/windows/snapshot_set.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/thread.h"
#include "engine/callbacks.h"
#include "engine/volume_errors.h"
#include "engine/windows/win_snapshot_volume.h"
#include "fdisk/snapshot_volume.h"

namespace Engine {
namespace {

// Progress of the snapshot's creation: what the lock progress reports.
constexpr uint32_t kProgressRunning = 1;
// Reported instead of kProgressRunning when the snapshot is started at creation or when Create's
// flags hold kPrepareFlavourLocked.
constexpr uint32_t kProgressRunningLong = 3;

}  // namespace

SnapshotSet::SnapshotSet() = default;

SnapshotSet::~SnapshotSet() {
    // The thread must be gone before anything below is released, since it uses the store, the
    // buffer and the snapshot. The stop flag is set under lock_ and the event signalled after it:
    // ReadPending resets the event only under that lock, and the thread tests the flag on taking
    // it, so this wake-up cannot be lost.
    if (thread_) {
        {
            Common::CriticalSectionLock guard(lock_);
            flags_ |= kSetStop;
        }
        SetEvent(event_);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    if (store_) store_->Release();
    delete[] raw_;
    // The handle must still be open for the unlock, so closing comes second. An adopted snapshot
    // has kSetLocked without kSetOpen: it is unlocked here but not closed.
    if (flags_ & kSetLocked) sbUnlock(snapshot_);
    if (flags_ & kSetOpen) sbClose(snapshot_);
    if (memory_) VirtualFree(memory_, 0, MEM_RELEASE);
    if (flags_ & kSetNotified) ReportNotify(OnlyOwnerId(), kNotifySnapshotDone);
}

// Takes no reference. The count starts at 1 and Leave drops one, so each member beyond the first
// needs its own AddRef. A second member with the same volume handle replaces the first in the map.
void SnapshotSet::Join(WinSnapshotVolume* member) { members_[member->VolumeHandle()] = member; }

void SnapshotSet::Leave(WinSnapshotVolume* member) {
    {
        // The reader thread looks members up under the same lock.
        Common::CriticalSectionLock guard(lock_);
        auto found = members_.find(member->VolumeHandle());
        // Another member may have joined under the same handle since; its entry has to stay.
        if (found != members_.end() && found->second == member) members_.erase(found);
    }
    // The guard's scope must have ended here: the destructor waits for the reader thread, which
    // needs lock_ to see the stop flag, so holding it would deadlock. The set may be gone after
    // this line.
    if (--references_ == 0) delete this;
}

uint32_t SnapshotSet::OnlyOwnerId() const {
    // Gives 0 unless there is exactly one member, so a set of two volumes is reported under owner
    // 0.
    return members_.size() == 1 ? members_.begin()->second->OwnerId() : 0;
}

void SnapshotSet::KeepFailure(const Common::Error& failure) {
    // Only the first failure is kept; later ones are often just its consequences.
    if (failure_.IsEmpty()) failure_ = failure;
}

uint8_t* SnapshotSet::BlockBuffer(uint64_t bytes) {
    // The reader thread fills this same buffer under lock_, so a caller must hold the lock for as
    // long as it uses the bytes. It stays null until BeginReading has allocated it.
    return aligned_ && bytes <= blockBufferSize_ ? aligned_ : nullptr;
}

void SnapshotSet::NotifyStart() {
    if (flags_ & kSetNotified) return;
    // The flag set below also owes the client a closing notice, which BeginReading sends or,
    // failing that, the destructor.
    ReportNotify(OnlyOwnerId(), kNotifySnapshotStarting);
    flags_ |= kSetNotified;
}

void SnapshotSet::Adopt(Frz::Handle snapshot) {
    snapshot_ = snapshot;
    // With kSetCreated set, a later Create is refused; kSetOpen stays clear, so closing the handle
    // is left to whoever opened it.
    flags_ |= kSetLocked | kSetCreated;
}

void SnapshotSet::CloseSnapshot() {
    // Used only while kSetOpen is still clear. Zeroing the handle lets Create try again on the
    // same set.
    if (snapshot_ != 0) sbClose(snapshot_);
    snapshot_ = 0;
}

Common::Error SnapshotSet::AllocateMemory(size_t size, void*& address) {
    address = nullptr;
    // One block per set: a second request fails instead of replacing the pointer the destructor
    // frees.
    if (memory_) return Fdisk::SnapshotError(WZT_SITE(1), Fdisk::kErrSnapshotMemorySequence);
    void* block = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!block) {
        Fdisk::Error error = VolumeError(WZT_SITE(2), kErrSnapMemory);
        error.AddWin32Cause(int32_t(GetLastError()));
        return error;
    }
    memory_ = block;
    address = block;
    return Common::Error();
}

Common::Error SnapshotSet::Create(uint32_t flags) {
    // The handle is tested too because a failed start or lock leaves it set without kSetCreated;
    // such a set cannot be created again.
    if (IsCreated() || snapshot_ != 0) return Fdisk::SnapshotError(WZT_SITE(3), Fdisk::kErrSnapshotLockSequence);
    // Members not yet readable are locked, or fail here.
    for (auto& entry : members_) {
        WinSnapshotVolume* member = entry.second;
        if (member->kind_ & (kSnapshotThrough | kSnapshotDirect)) continue;
        Common::Error prepared = member->Prepare(Fdisk::kPrepareReadable);
        if (!prepared.IsEmpty()) return prepared;
    }
    WinSnapshotVolume* primary = nullptr;
    for (auto& entry : members_)
        if (entry.second->kind_ & kSnapshotThrough) {
            primary = entry.second;
            break;
        }
    if (!primary) {
        // Every member is read directly: no library snapshot is needed.
        flags_ |= kSetCreated;
        return Common::Error();
    }
    // The first through member in handle order decides the flavour for the whole set, and started
    // wins over locked when both bits are present.
    uint32_t flavour = (primary->kind_ & kSnapshotFlavourStarted) ? Frz::kSnapshotFlavourStarted
                       : (primary->kind_ & kSnapshotFlavourLocked) ? Frz::kSnapshotFlavourLocked
                                                                   : Frz::kSnapshotPlain;
    // Runs at most twice: CreateSnapshot asks for a retry only for a flavour other than plain, and
    // the second pass is plain.
    for (;;) {
        bool retry = false;
        Common::Error created = CreateSnapshot(flags, flavour, retry);
        if (!retry) return created;
        // The library refused the flavour: once more without one.
        Common::DropError(created);  // the plain snapshot's result answers
        CloseSnapshot();
        // BeginReading takes the started bit as proof that the snapshot already runs. Left over
        // here, it would make BeginReading skip both sbStart and the reader thread.
        for (auto& entry : members_)
            entry.second->kind_ &= ~uint32_t(kSnapshotFlavourLocked | kSnapshotFlavourStarted);
        flavour = Frz::kSnapshotPlain;
    }
}

Common::Error SnapshotSet::CreateSnapshot(uint32_t flags, uint32_t flavour, bool& retry) {
    retry = false;
    // Create has already found a through member, so this search cannot reach the end and the
    // dereference below holds.
    auto primaryAt = members_.begin();
    while (primaryAt != members_.end() && !(primaryAt->second->kind_ & kSnapshotThrough)) ++primaryAt;
    WinSnapshotVolume* primary = primaryAt->second;
    Frz::Handle snapshot = 0;
    Frz::Status status;
    if (primary->vss_.empty()) {
        status = sbCreateSnapshotEx(primary->VolumeHandle(), &snapshot, flavour);
    } else {
        std::vector<Frz::VssEntry> entries(primary->vss_.size());
        // The entries are copied as raw bytes. Only the size is checked here, so the field order
        // of both structures must be kept equal by hand.
        static_assert(sizeof(Frz::VssEntry) == sizeof(Fdisk::SnapshotVssEntry), "VSS entries");
        std::memcpy(entries.data(), primary->vss_.data(), entries.size() * sizeof entries[0]);
        status = sbCreateVssSnapshot(primary->VolumeHandle(), &snapshot, entries.data(), uint32_t(entries.size()),
                                     flavour);
    }
    if (status != Frz::kStatusSuccess) {
        if (flavour != Frz::kSnapshotPlain) {
            retry = true;
            return Common::Error();
        }
        return StatusFailure(WZT_SITE(4), kErrSnapCreate, status);
    }
    // From here until kSetOpen is set, the destructor would not close this handle. Each failing
    // exit in the loop must therefore call CloseSnapshot or ask for a retry, upon which Create
    // closes it.
    snapshot_ = snapshot;
    for (auto at = primaryAt; at != members_.end(); ++at) {
        WinSnapshotVolume* member = at->second;
        // A snapshot started at creation needs no store, as no reader thread will run for it.
        // Otherwise the store must be ready before the start, and tempFileId_ becomes nonzero if
        // its file lies on this member's volume.
        if (flavour != Frz::kSnapshotFlavourStarted) {
            if (!store_) store_ = SnapshotStore::Acquire();
            Common::Error prepared = store_ ? store_->PrepareFor(member->DeviceNumber(), member->tempFileId_)
                                            : VolumeError(WZT_SITE(5), kErrSnapMemory);
            if (!prepared.IsEmpty()) {
                CloseSnapshot();
                return prepared;
            }
        }
        // The primary is in the snapshot since its creation, and members read directly are never
        // added.
        if (member == primary || !(member->kind_ & kSnapshotThrough)) continue;
        status = sbAddSnapshotVolume(snapshot_, member->VolumeHandle());
        if (status != Frz::kStatusSuccess) {
            if (flavour != Frz::kSnapshotPlain) {
                retry = true;
                return Common::Error();
            }
            CloseSnapshot();
            return StatusFailure(WZT_SITE(6), kErrSnapAddVolume, status);
        }
    }
    // The destructor closes the handle from now on, so the failing returns below leave it alone.
    flags_ |= kSetOpen;
    const uint32_t owner = OnlyOwnerId();
    if (flavour == Frz::kSnapshotFlavourStarted) {
        ReportProgress(owner, 0, 1, kProgressRunningLong);
        status = sbStart(snapshot_);
        // Reported before the status is looked at, so that the client's progress also ends when
        // the start fails.
        ReportProgress(0, 1, 1, 0);
        if (status != Frz::kStatusSuccess) return StatusFailure(WZT_SITE(7), kErrSnapStart, status);
        // Started at creation: reads go straight to the running snapshot.
        for (auto& entry : members_) entry.second->kind_ &= ~uint32_t(kSnapshotThrough);
        flags_ |= kSetCreated;
        return Common::Error();
    }
    ReportProgress(owner, 0, 1, (flags & Fdisk::kPrepareFlavourLocked) ? kProgressRunningLong : kProgressRunning);
    status = sbLock(snapshot_);
    ReportProgress(0, 1, 1, 0);
    if (!LockStatusOk(status)) return StatusFailure(WZT_SITE(8), kErrSnapLock, status);
    flags_ |= kSetLocked | kSetCreated;
    return Common::Error();
}

Common::Error SnapshotSet::BeginReading() {
    ++bitmapCount_;
    // With three members the first two calls only count, and the third goes on to start the
    // snapshot.
    if (bitmapCount_ < members_.size()) return Common::Error();
    if (snapshot_ != 0 && !members_.empty()) {
        const bool started = (members_.begin()->second->kind_ & kSnapshotFlavourStarted) != 0;
        if (!started) {
            // The start comes before the unlocks below, so the volumes are not released until the
            // snapshot is running.
            const Frz::Status status = sbStart(snapshot_);
            if (status != Frz::kStatusSuccess) return StatusFailure(WZT_SITE(9), kErrSnapStart, status);
        }
        if (flags_ & kSetLocked) {
            // Cleared before the call, so that the destructor does not unlock a second time if
            // this unlock fails.
            flags_ &= ~uint32_t(kSetLocked);
            const Frz::Status status = sbUnlock(snapshot_);
            if (!LockStatusOk(status)) return StatusFailure(WZT_SITE(10), kErrSnapUnlock, status);
        }
        for (auto& entry : members_) {
            WinSnapshotVolume* member = entry.second;
            if (!member->IsSnapshotKind()) continue;
            if (member->kind_ & kSnapshotLocks) {
                // The snapshot holds the volume still now: the lock can go.
                member->kind_ &= ~uint32_t(kSnapshotLocks);
                const Frz::Status status = sbUnlockVolume(member->VolumeHandle());
                if (status != Frz::kStatusSuccess) return StatusFailure(WZT_SITE(11), kErrSnapUnlockVolume, status);
            }
            // One buffer serves all members, so it must hold the largest block: 4096-byte sectors
            // at 32 per block raise it from 65536 to 131072 bytes.
            blockBufferSize_ = std::max<uint32_t>(blockBufferSize_, member->GetSectorSize() * member->sectorsPerBlock_);
            alignment_ = std::max<uint32_t>(alignment_, member->GetSectorSize());
            if (member->tempFileId_ != 0 && store_) {
                Common::Error grown = store_->GrowToLimit();
                if (!grown.IsEmpty()) return grown;
            }
        }
        if (flags_ & kSetNotified) {
            ReportNotify(OnlyOwnerId(), kNotifySnapshotDone);
            flags_ &= ~uint32_t(kSetNotified);
        }
        if (!started) {
            // The extra alignment_ - 1 bytes leave room to round up. With an alignment of 4096, a
            // block at 0x10010 gives 0x11000, 4080 bytes in. Only raw_ may be passed to delete[].
            raw_ = new (std::nothrow) uint8_t[size_t(blockBufferSize_) + alignment_ - 1];
            if (!raw_) return VolumeError(WZT_SITE(12), kErrSnapMemory);
            const uintptr_t address = reinterpret_cast<uintptr_t>(raw_);
            aligned_ = reinterpret_cast<uint8_t*>((address + alignment_ - 1) / alignment_ * alignment_);
            Frz::SnapshotParams params{};
            params.size = sizeof params;
            const Frz::Status status = sbGetParams(snapshot_, &params);
            if (status != Frz::kStatusSuccess) return StatusFailure(WZT_SITE(13), kErrSnapParams, status);
            if (!params.event) return VolumeError(WZT_SITE(14), kErrSnapIncompatible);
            // The event comes from the library's parameters; this class waits on it and signals it
            // but does not close it.
            event_ = params.event;
            unsigned threadId = 0;
            const uintptr_t thread = Common::ThreadCreationHook(nullptr, 0, ReaderThread, this, 0, &threadId);
            if (thread == 0) {
                Fdisk::Error error = VolumeError(WZT_SITE(15), kErrSnapStart);
                error.AddWin32Cause(int32_t(GetLastError()));
                return error;
            }
            thread_ = reinterpret_cast<void*>(thread);
        }
    }
    flags_ |= kSetReading;
    return Common::Error();
}

Common::Error SnapshotSet::GetReadInfo(Fdisk::SnapshotVolume*& volume, uint64_t& sector) {
    volume = nullptr;
    // A null volume and a sector of all one bits tell the caller that nothing is pending; this is
    // not an error.
    sector = ~uint64_t(0);
    Common::CriticalSectionLock guard(lock_);
    if (snapshot_ == 0 || !(flags_ & kSetReading) || members_.empty() ||
        (members_.begin()->second->kind_ & kSnapshotFlavourStarted))
        return Common::Error();
    Frz::ReadInfo info{};
    info.size = sizeof info;
    const Frz::Status status = sbGetReadInfo(snapshot_, &info);
    if (status != Frz::kStatusSuccess) return StatusFailure(WZT_SITE(16), kErrSnapReadInfo, status);
    if (!(info.flags & Frz::kReadPending)) return Common::Error();
    auto found = members_.find(info.volume);
    if (found == members_.end()) return VolumeError(WZT_SITE(17), kErrSnapInconsistent);
    volume = found->second;
    sector = info.firstSector;
    return Common::Error();
}

unsigned __stdcall SnapshotSet::ReaderThread(void* argument) {
    auto* set = static_cast<SnapshotSet*>(argument);
    for (;;) {
        WaitForSingleObject(set->event_, INFINITE);
        // Taken only after the wait, so that others can use the set while the thread sleeps, and
        // released at the end of each turn.
        Common::CriticalSectionLock guard(set->lock_);
        if (set->flags_ & kSetStop) return 0;
        set->ReadPending();
        if ((set->flags_ & kSetStop) || !set->failure_.IsEmpty()) return 0;
    }
}

// Takes every run the library holds back and keeps it in the store.  Any
// run that cannot be kept ends the thread with the set's failure recorded:
// the snapshot no longer holds that run's old data, so its members' reads
// must fail from now on instead of returning what the volume holds now.
void SnapshotSet::ReadPending() {
    for (;;) {
        // The reset must precede the query. A run that arrives after the query then signals the
        // event again; resetting afterwards could wipe out that signal and leave the run waiting.
        ResetEvent(event_);
        if (flags_ & kSetStop) return;
        Frz::ReadInfo info{};
        info.size = sizeof info;
        Frz::Status status = sbGetReadInfo(snapshot_, &info);
        if (status != Frz::kStatusSuccess) {
            KeepFailure(StatusFailure(WZT_SITE(18), kErrSnapReadInfo, status));
            return;
        }
        if (!(info.flags & Frz::kReadPending)) return;
        auto found = members_.find(info.volume);
        if (found == members_.end()) {
            KeepFailure(VolumeError(WZT_SITE(19), kErrSnapInconsistent));
            return;
        }
        WinSnapshotVolume* member = found->second;
        const uint32_t sectorSize = member->GetSectorSize();
        const uint64_t per = std::max<uint32_t>(member->sectorsPerBlock_, 1);
        // A run is cut to what the buffer holds: 128 sectors of 512 bytes in 65536. Before the
        // member's first block it also stops at that border, so a start at 2 with the border at 6
        // gives at most 4. Beyond it only whole blocks are taken: 100 sectors at 8 per block
        // become 96.
        uint64_t n = std::min<uint64_t>(info.sectorCount, blockBufferSize_ / sectorSize);
        if (info.firstSector < 0x100000000ull && info.firstSector < member->firstBlockSector_)
            n = std::min<uint64_t>(n, member->firstBlockSector_ - info.firstSector);
        else
            n -= n % per;
        if (n == 0) {
            KeepFailure(VolumeError(WZT_SITE(20), kErrSnapInconsistent));
            return;
        }
        Frz::ReadRequest request{};
        request.size = sizeof request;
        request.buffer = aligned_;
        request.byteCount = blockBufferSize_;
        request.firstSector = info.firstSector;
        request.sectorCount = uint32_t(n);
        request.volume = info.volume;
        status = sbRead(snapshot_, &request);
        // A success that delivers no sectors counts as a failure too; otherwise the loop could ask
        // for the same run forever.
        if (status != Frz::kStatusSuccess || request.sectorsRead == 0) {
            Fdisk::Error error = VolumeError(WZT_SITE(21), kErrSnapRead);
            if (status != Frz::kStatusSuccess) error.AddCause(Common::MakeNtStatusError(status, WZT_SITE(22)));
            KeepFailure(error);
            return;
        }
        // The library may deliver less than asked, and only that part is preserved; the next pass
        // asks again for what is still pending.
        const uint64_t got = std::min<uint64_t>(request.sectorsRead, n);
        // The next pass overwrites aligned_, so the data must have been copied or written by the
        // time Preserve returns.
        Common::Error kept = member->Preserve(info.firstSector, got, aligned_);
        if (!kept.IsEmpty()) {
            KeepFailure(kept);
            return;
        }
    }
}

}  // namespace Engine
