// Serves read-only sector reads from a volume frozen at one moment, either through the library's
// snapshot or directly under an exclusive lock. Prepare settles which of the two applies and can
// create the snapshot for the whole set; SetBitmap then records the block grid and starts the
// set's reading. Io splits a request into pieces, and ReadPiece takes each from the store, the
// snapshot or the volume itself. Members of a set share its handle, lock, store, block buffer and
// first failure, so volumes must be joined before creation, and creation must precede SetBitmap.
#define WZT_SOURCE_ID 0x00E07002
#include "engine/windows/win_snapshot_volume.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "common/thread.h"
#include "engine/callbacks.h"
#include "engine/disk.h"
#include "engine/volume_errors.h"
#include "engine/windows/snapshot_set.h"
#include "engine/windows/win_vol_handler.h"

namespace Engine {
namespace {

// The library counts the sectors of one transfer in 32 bits.
constexpr uint64_t kMaxLibrarySectors = 0xFFFFFFFFull;
constexpr uint32_t kStatusMoreData = 87;   // the id list did not fit: the count says how many
constexpr size_t kFirstIdRoom = 64;

// The three process-wide group keys of snapshot-kind volumes.
const char g_groupKeys[3] = {1, 2, 3};

}  // namespace

// ---- the handler's view ----------------------------------------------------

RealSnapshotVolume::RealSnapshotVolume(VolHandler* handler) {
    // Without a handler the defaults stand: 512-byte sectors and a last sector of 0.
    if (!handler) return;
    baseSector_ = handler->GetBaseSector();
    number_ = handler->GetNumber();
    ownerId_ = handler->GetOwnerId();
    sectorSize_ = handler->GetSectorSize();
    const uint64_t sectors = handler->GetSectorCount();
    // An empty volume gets last sector 0, since 0 - 1 would wrap to the largest 64-bit number.
    lastSector_ = sectors ? sectors - 1 : 0;
    geometry_ = Fdisk::DefaultGeometry(sectors ? sectors : 1);
}

// Runs after the derived destructor, so the set has been left and the volume unlocked before the
// client is told. The handler reference is gone by then, which is why the owner id is a copy.
RealSnapshotVolume::~RealSnapshotVolume() {
    if (notify_) ReportNotify(ownerId_, kNotifySnapshotDone);
}

// ---- snapshot volumes ------------------------------------------------------------

WinSnapshotVolume::WinSnapshotVolume(WinVolHandler* handler, uint32_t kind)
    : RealSnapshotVolume(handler),
      handler_(handler),
      deviceNumber_(handler ? handler->GetDeviceNumber() : 0),
      volumeHandle_(handler ? Frz::Handle(handler->GetVolumeHandle()) : 0),
      kind_(kind) {
    // The volume handle copied above is only borrowed: this reference on its handler keeps it open
    // until the destructor is through with it.
    if (handler_) handler_->AddRef();
}

// The order matters: the set is left while this object is still whole, then the lock is given
// back, and the handler goes last because the unlock still uses its volume handle.
WinSnapshotVolume::~WinSnapshotVolume() {
    if (set_) {
        set_->Leave(this);
        set_ = nullptr;
    }
    if (kind_ & kSnapshotLocks) sbUnlockVolume(volumeHandle_);
    runs_.clear();
    vss_.clear();
    if (handler_) handler_->Release();
}

// Creates the set on first need, with this volume as its first member. Out of memory leaves set_
// null and returns null, so callers check the result and a later call tries again.
SnapshotSet* WinSnapshotVolume::EnsureSet() {
    if (!set_) {
        set_ = new (std::nothrow) SnapshotSet();
        if (set_) set_->Join(this);
    }
    return set_;
}

// Keys are compared by address. Volumes read through the library share one of three keys according
// to flavour, with started winning over locked. Others return themselves, a key no other volume
// has, so JoinSet refuses to combine them.
const void* WinSnapshotVolume::GetGroupKey() const {
    if (!(kind_ & kSnapshotThrough)) return this;
    if (kind_ & kSnapshotFlavourStarted) return &g_groupKeys[2];
    if (kind_ & kSnapshotFlavourLocked) return &g_groupKeys[1];
    return &g_groupKeys[0];
}

// Joins the two volumes into one set, whichever of them already has it. Refused when the keys
// differ, when the set's snapshot is already created, or when the other volume has a set and this
// one does too: two sets are not merged.
bool WinSnapshotVolume::JoinSet(Fdisk::SnapshotVolume* otherVolume) {
    auto* other = dynamic_cast<WinSnapshotVolume*>(otherVolume);
    if (!other || other == this || other->GetGroupKey() != GetGroupKey()) return false;
    if (other->set_) {
        if (set_ || other->set_->IsCreated()) return false;
        set_ = other->set_;
        // Each member's set_ counts as one reference, so a shared set needs one more for this
        // volume.
        set_->AddRef();
        set_->Join(this);
        return true;
    }
    SnapshotSet* set = EnsureSet();
    if (!set || set->IsCreated()) return false;
    other->set_ = set;
    set->AddRef();
    set->Join(other);
    return true;
}

// Applies the flags in a fixed order: the notification, then the choice of flavour or direct lock,
// then creation of the snapshot. Without kPrepareCreate it stops before creation, leaving time to
// join further volumes to the set.
Common::Error WinSnapshotVolume::Prepare(uint32_t flags) {
    if (flags & Fdisk::kPrepareRemembered) kind_ |= kSnapshotRemembered;
    if (flags & Fdisk::kPrepareNotify) {
        SnapshotSet* set = EnsureSet();
        if (!set) return VolumeError(WZT_SITE(1), kErrSnapMemory);
        set->NotifyStart();
    }
    const uint32_t needsInfo = Fdisk::kPrepareReadable | Fdisk::kPrepareFlavourLocked | Fdisk::kPrepareFlavourStarted;
    // A volume already read directly is skipped, so the exclusive lock is not taken a second time.
    if ((flags & needsInfo) && !(kind_ & kSnapshotDirect)) {
        Frz::VolumeInfo info;
        Common::Error read = handler_ ? handler_->ReadInfo(info) : VolumeError(WZT_SITE(2), kErrSnapInconsistent);
        if (read.IsEmpty()) {
            if ((kind_ & kSnapshotThrough) && info.mountPath[0] != u'\0') {
                // The flavour bits are copied unshifted, which relies on the prepare flags and the
                // kind flags having the same values. Volumes without a mount path keep their plain
                // kind.
                kind_ |= flags & (kSnapshotFlavourLocked | kSnapshotFlavourStarted);
            } else if (!(kind_ & kSnapshotThrough) && !(info.flags & Frz::kVolumeSystem)) {
                // A volume that can be locked is read directly under the lock.
                if (sbLockVolume(volumeHandle_, Frz::kLockVolumeExclusive) == Frz::kStatusSuccess)
                    kind_ |= kSnapshotDirect | kSnapshotLocks;
            }
        }
        Common::DropError(read);  // unknown: the volume stays as it is and the check below decides
        // A caller asking for a readable volume needs one of the two sources; with neither the
        // snapshot nor the lock it is told now and not at the first read.
        if ((flags & Fdisk::kPrepareReadable) && !(kind_ & (kSnapshotThrough | kSnapshotDirect)))
            return Fdisk::SnapshotError(WZT_SITE(3), Fdisk::kErrSnapshotLockFailed);
    }
    // Dropping the through flag sends later reads to ReadDirect and also changes the group key to
    // the volume itself.
    if ((flags & Fdisk::kPreferDirect) && (kind_ & kSnapshotDirect)) kind_ &= ~uint32_t(kSnapshotThrough);
    if (!(flags & Fdisk::kPrepareCreate)) return Common::Error();
    SnapshotSet* set = EnsureSet();
    if (!set) return VolumeError(WZT_SITE(4), kErrSnapMemory);
    return set->Create(flags);
}

// Accepted once, and only after the set was created. The grid and the flag are stored after the
// library took the bitmap, so a refused bitmap leaves the volume as it was and the call may be
// repeated.
Common::Error WinSnapshotVolume::SetBitmap(uint64_t firstBlockSector, uint32_t sectorsPerBlock, uint64_t blockCount,
                                           const uint8_t* bitmap) {
    if ((kind_ & kSnapshotBitmapSet) || !set_ || !set_->IsCreated())
        return Fdisk::SnapshotError(WZT_SITE(5), Fdisk::kErrSnapshotBitmapSequence);
    if (sectorsPerBlock == 0 || firstBlockSector > 0xFFFFFFFFull)
        return Fdisk::Error(WZT_SITE(6), Fdisk::kErrInvalidParameter);
    // Only a snapshot-kind volume with a library handle passes the bitmap on; the others just keep
    // the grid, which Io uses as its retry unit.
    if (IsSnapshotKind() && set_->Handle() != 0) {
        if (blockCount > 0xFFFFFFFFull) return BlockLimitError(WZT_SITE(7), blockCount);
        Frz::BitmapRecord record{};
        record.size = sizeof record;
        record.bitmap = bitmap;
        record.firstBlockSector = uint32_t(firstBlockSector);
        record.sectorsPerBlock = sectorsPerBlock;
        record.blockCount = uint32_t(blockCount);
        // One bit per block, rounded up to whole bytes: 17 blocks give (17 + 7) / 8 = 3 bytes.
        record.bitmapBytes = bitmap ? uint32_t((blockCount + 7) / 8) : 0;
        record.volume = volumeHandle_;
        const Frz::Status status = sbSetBitmap(set_->Handle(), &record);
        if (status != Frz::kStatusSuccess) return StatusFailure(WZT_SITE(8), kErrSnapSetBitmap, status);
    }
    firstBlockSector_ = uint32_t(firstBlockSector);
    sectorsPerBlock_ = sectorsPerBlock;
    kind_ |= kSnapshotBitmapSet;
    return set_->BeginReading();
}

// Without a set this succeeds with a null volume and sector ~0, so callers must test the volume
// and not just the error.
Common::Error WinSnapshotVolume::GetReadInfo(Fdisk::SnapshotVolume*& volume, uint64_t& sector) {
    volume = nullptr;
    sector = ~uint64_t(0);
    if (!set_) return Common::Error();
    return set_->GetReadInfo(volume, sector);
}

Common::Error WinSnapshotVolume::GetVolumeStat(uint64_t& writeCounter) {
    writeCounter = 0;
    Frz::VolumeStat stat{};
    stat.size = sizeof stat;
    const Frz::Status status = sbGetVolumeStat(volumeHandle_, &stat);
    if (status != Frz::kStatusSuccess) return StatusFailure(WZT_SITE(9), kErrSnapVolumeStat, status);
    writeCounter = stat.writeCounter;
    return Common::Error();
}

Common::Error WinSnapshotVolume::AllocateMemory(size_t size, void*& address) {
    address = nullptr;
    SnapshotSet* set = EnsureSet();
    if (!set) return VolumeError(WZT_SITE(10), kErrSnapMemory);
    return set->AllocateMemory(size, address);
}

// Asks with a growing buffer until the list fits. The result is swapped in only at the end, so ids
// is empty after a failure.
Common::Error WinSnapshotVolume::GetOpenedFileIds(std::vector<uint64_t>& ids) {
    ids.clear();
    std::vector<uint64_t> buffer;
    size_t room = kFirstIdRoom;
    for (;;) {
        try {
            buffer.assign(room, 0);
        } catch (const std::bad_alloc&) {
            return VolumeError(WZT_SITE(11), kErrSnapFileIdsMemory);
        }
        uint32_t count = uint32_t(room);
        const Frz::Status status =
            sbGetVolumeOpenedFileIDs(volumeHandle_, Frz::kOpenedFileIdsMode, &count, buffer.data());
        if (status != Frz::kStatusSuccess && status != kStatusMoreData)
            return StatusFailure(WZT_SITE(12), kErrSnapFileIds, status);
        if (count > room) {
            // Half as much again leaves room for files opened between the two calls: a count of
            // 100 against a room of 64 gives a room of 150.
            room = size_t(count) + size_t(count) / 2;
            continue;
        }
        buffer.resize(count);
        ids.swap(buffer);
        return Common::Error();
    }
}

Common::Error WinSnapshotVolume::SetSnapshotHandle(uint64_t handle) {
    SnapshotSet* set = EnsureSet();
    if (!set) return VolumeError(WZT_SITE(13), kErrSnapMemory);
    // An existing snapshot can only be taken over by a set that holds this volume alone and has
    // neither a handle nor a created snapshot.
    if (set->Handle() != 0 || set->MemberCount() != 1 || set->IsCreated())
        return Fdisk::SnapshotError(WZT_SITE(14), Fdisk::kErrSnapshotHandleSequence);
    const Frz::Status status = sbLock(Frz::Handle(handle));
    if (!LockStatusOk(status)) return StatusFailure(WZT_SITE(15), kErrSnapLock, status);
    // Adopted only once the lock is held, so a failed lock leaves the set without a handle and the
    // kind unchanged.
    set->Adopt(Frz::Handle(handle));
    kind_ |= kSnapshotThrough;
    return Common::Error();
}

Common::Error WinSnapshotVolume::SetVssEntries(const Fdisk::SnapshotVssEntry* entries, size_t count) {
    // Entries add up over repeated calls; a null pointer is ignored whatever the count.
    if (entries) vss_.insert(vss_.end(), entries, entries + count);
    return Common::Error();
}

// ---- reading -----------------------------------------------------------------------

Common::Error WinSnapshotVolume::Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) {
    if (operation != Fdisk::kIoRead) return Fdisk::SnapshotError(WZT_SITE(16), Fdisk::kErrSnapshotReadOnly);
    if (count == 0) return Common::Error();
    // The lock is the set's, so reads of different members take turns at the shared block buffer
    // and store. A volume without a set reads unlocked.
    Common::CriticalSectionLock guard(set_ ? &set_->Lock() : nullptr);
    // Old data the set failed to keep is gone: nothing read from now on can
    // be trusted to be the snapshot's.
    if (set_ && !set_->Failure().IsEmpty())
        return Fdisk::WithCause(VolumeError(WZT_SITE(17), kErrSnapRead), set_->Failure());
    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t block = std::max<uint32_t>(sectorsPerBlock_, 1);
    uint64_t position = sector;
    uint64_t rest = count;
    uint64_t piece = rest;
    bool zeroFill = (kind_ & kSnapshotZeroFill) && piece <= block;
    while (rest != 0) {
        uint64_t done = 0;
        Common::Error error = ReadPiece(position, out, piece, zeroFill, done);
        if (!error.IsEmpty()) {
            // A large piece that fails is tried again one block long, so the client is asked only
            // about the block that cannot be read.
            if (piece > block) {
                piece = block;
                zeroFill = (kind_ & kSnapshotZeroFill) != 0;
                continue;
            }
            const int answer = GetIoErrorCallback()(number_, Fdisk::kIoRead, baseSector_ + position, ownerId_, error);
            if (answer == kIoErrorSkip) {
                // Tries the same piece again, now with zeros in place of a failure; the next piece
                // goes back to the setting in kind_.
                zeroFill = true;
                continue;
            }
            if (answer == kIoErrorIgnoreAll) {
                // Kept in kind_, so the answer also holds for later calls on this volume.
                kind_ |= kSnapshotZeroFill;
                piece = rest;
                zeroFill = true;
                continue;
            }
            if (answer == kIoErrorRetry) continue;
            return error;
        }
        position += done;
        if (out) out += done * sectorSize_;
        rest -= done;
        // After each success the whole rest is tried again. A direct read of 20 sectors with
        // blocks of 8 and a bad last sector goes 20 (fails), 8, 12 (fails), 8, 4, and only the
        // failure of the 4 reaches the client.
        piece = rest;
        zeroFill = (kind_ & kSnapshotZeroFill) && piece <= block;
    }
    return Common::Error();
}

// One piece: `done` receives how many sectors from `sector` were read (the
// piece may be cut short).  A failed read with zero-fill reads as zeros.
Common::Error WinSnapshotVolume::ReadPiece(uint64_t sector, uint8_t* buffer, uint64_t count, bool zeroFill,
                                           uint64_t& done) {
    done = 0;
    // A null buffer reads nothing and reports the piece as done.
    if (!buffer) {
        done = count;
        return Common::Error();
    }
    Common::Error error;
    uint64_t cut = count;
    if ((kind_ & (kSnapshotThrough | kSnapshotBitmapSet)) == (kSnapshotThrough | kSnapshotBitmapSet) &&
        sector > lastSector_) {
        // Past the volume's end nothing is read (zero-fill may cover it).
        error = VolumeError(WZT_SITE(30), kErrSnapRead);
    } else if ((kind_ & (kSnapshotThrough | kSnapshotBitmapSet)) == (kSnapshotThrough | kSnapshotBitmapSet)) {
        // Sectors preserved before they were overwritten come from the store.
        auto run = runs_.upper_bound(sector);
        // upper_bound gives the first run starting after the sector, so only the run before it can
        // cover the sector. With a run of 8 sectors at 100, a read of 10 at 104 takes 108 - 104 =
        // 4 from the store and Io continues at 108.
        if (run != runs_.begin()) {
            const PreservedRun& before = std::prev(run)->second;
            if (sector < before.firstSector + before.count) {
                cut = std::min(count, before.firstSector + before.count - sector);
                error = ReadFromStore(before, sector, buffer, cut);
                if (error.IsEmpty()) done = cut;
                return error;
            }
        }
        // Stops short of the next preserved run, whose sectors must come from the store.
        if (run != runs_.end()) cut = std::min(cut, run->first - sector);
        const uint64_t per = sectorsPerBlock_;
        const bool grid = !(kind_ & kSnapshotRemembered) && per > 1 && sector >= firstBlockSector_;
        const uint64_t inBlock = grid ? (sector - firstBlockSector_) % per : 0;
        // Reading the whole block means that, if the library is about to overwrite it, Preserve
        // keeps all of it and not just the part asked for. With the grid starting at 2 and blocks
        // of 8, a read of 20 at 13 has inBlock 3 and block start 10, and copies 18 - 13 = 5
        // sectors.
        if (grid && (inBlock != 0 || cut < per)) {
            // Part of a block: the whole block through the set's buffer.
            const uint64_t blockStart = sector - inBlock;
            // The last block may be shorter: with last sector 99, a block of 8 starting at 96 has
            // 4 sectors.
            const uint64_t blockSectors = std::min(per, lastSector_ + 1 - std::min(blockStart, lastSector_ + 1));
            cut = std::min(cut, blockStart + blockSectors - sector);
            uint64_t got = 0;
            uint8_t* scratch = set_ ? set_->BlockBuffer(blockSectors * sectorSize_) : nullptr;
            error = scratch ? ReadThroughSnapshot(blockStart, scratch, blockSectors, got)
                            : VolumeError(WZT_SITE(18), kErrSnapInconsistent);
            if (error.IsEmpty() && got >= inBlock + cut) {
                std::memcpy(buffer, scratch + inBlock * sectorSize_, size_t(cut * sectorSize_));
            } else if (error.IsEmpty()) {
                error = VolumeError(WZT_SITE(19), kErrSnapRead);
            }
        } else {
            // Only whole blocks go straight into the caller's buffer: 20 sectors with blocks of 8
            // become 16, and the remaining 4 take the partial path next time round.
            if (grid) cut -= cut % per;
            uint64_t got = 0;
            error = ReadThroughSnapshot(sector, buffer, cut, got);
            if (error.IsEmpty()) cut = got;
        }
    } else if (kind_ & kSnapshotFlavourStarted) {
        uint64_t got = 0;
        error = ReadThroughSnapshot(sector, buffer, cut, got);
        if (error.IsEmpty()) cut = got;
    } else {
        error = ReadDirect(sector, buffer, cut);
    }
    if (!error.IsEmpty() && zeroFill) {
        std::memset(buffer, 0, size_t(cut * sectorSize_));
        Common::DropError(error);  // zero-fill covers this piece, as the caller chose
        error = Common::Error();
    }
    if (error.IsEmpty()) done = cut;
    return error;
}

// sbRead of at most what one request can carry; `got` sectors came back.
Common::Error WinSnapshotVolume::ReadThroughSnapshot(uint64_t sector, uint8_t* buffer, uint64_t count, uint64_t& got) {
    got = 0;
    if (!set_ || set_->Handle() == 0) return VolumeError(WZT_SITE(20), kErrSnapRead);
    const uint64_t perRequest = kMaxLibrarySectors / sectorSize_;
    // The byte count of a request has 32 bits, so 512-byte sectors allow 8388607 at a time. A
    // request cut by this limit is trimmed to whole blocks, 8388600 for blocks of 8, so that the
    // next one does not begin inside a block.
    uint64_t asked = std::min(count, perRequest);
    const uint64_t per = std::max<uint32_t>(sectorsPerBlock_, 1);
    if (asked < count && asked > per) asked -= asked % per;
    Frz::ReadRequest request{};
    request.size = sizeof request;
    request.buffer = buffer;
    request.byteCount = uint32_t(asked * sectorSize_);
    request.firstSector = sector;
    request.sectorCount = uint32_t(asked);
    request.volume = volumeHandle_;
    const Frz::Status status = sbRead(set_->Handle(), &request);
    // Success with no sectors counts as a failure, because Io would otherwise make no progress and
    // loop for ever.
    if (status != Frz::kStatusSuccess || request.sectorsRead == 0) {
        Fdisk::Error error = VolumeError(WZT_SITE(21), kErrSnapRead);
        if (status != Frz::kStatusSuccess) error.AddCause(Common::MakeNtStatusError(status, WZT_SITE(22)));
        return error;
    }
    got = std::min<uint64_t>(request.sectorsRead, asked);
    if (request.resultFlags & Frz::kReadPending) {
        // The library handed out data it is about to overwrite: keep it.
        Common::Error kept = Preserve(sector, got, buffer);
        if (!kept.IsEmpty()) {
            // The failure is stored in the set, so later reads of every member are refused, not
            // just this one.
            set_->KeepFailure(kept);
            return Fdisk::WithCause(VolumeError(WZT_SITE(23), kErrSnapRead), kept);
        }
    }
    return Common::Error();
}

Common::Error WinSnapshotVolume::ReadDirect(uint64_t sector, uint8_t* buffer, uint64_t count) {
    // A count the library cannot take whole is refused rather than cut: a
    // cut count would read fewer sectors than asked and still succeed.
    if (count > kMaxLibrarySectors)
        return Fdisk::WithCause(SnapshotDirectReadError(WZT_SITE(24)),
                                Fdisk::Error(WZT_SITE(25), Fdisk::kErrInvalidParameter));
    const Frz::Status status = sbReadVolume(volumeHandle_, sector, uint32_t(count), buffer);
    if (status != Frz::kStatusSuccess)
        return Fdisk::WithCause(SnapshotDirectReadError(WZT_SITE(26)), Common::MakeNtStatusError(status, WZT_SITE(27)));
    return Common::Error();
}

Common::Error WinSnapshotVolume::ReadFromStore(const PreservedRun& run, uint64_t sector, uint8_t* buffer,
                                               uint64_t count) {
    SnapshotStore* store = set_ ? set_->Store() : nullptr;
    if (!store) return VolumeError(WZT_SITE(28), kErrSnapNoStore);
    // For a run from sector 100 at file offset 4096, sector 104 with 512-byte sectors lies at 4096
    // + 4 * 512 = 6144.
    const uint64_t offset = run.fileOffset + (sector - run.firstSector) * sectorSize_;
    return store->Read(offset, buffer, size_t(count * sectorSize_));
}

Common::Error WinSnapshotVolume::Preserve(uint64_t sector, uint64_t count, const uint8_t* data) {
    SnapshotStore* store = set_ ? set_->Store() : nullptr;
    if (!store) return VolumeError(WZT_SITE(29), kErrSnapNoStore);
    uint64_t offset = 0;
    Common::Error appended = store->Append(data, size_t(count * sectorSize_), offset);
    if (!appended.IsEmpty()) return appended;
    // Recorded only after the append succeeded, so each run points at data the store accepted.
    // ReadPiece finds it by its first sector.
    runs_[sector] = PreservedRun{sector, count, offset};
    return Common::Error();
}

}  // namespace Engine
