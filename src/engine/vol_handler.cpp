// Supplies base answers for volume operations and runs the lock protocol that derived handlers
// plug their platform calls into. SmartLock decides whether the platform must be asked, calls
// VolLockFull or VolTmpUnlock, and lets the message callback settle a refusal. SmartUnlock takes
// the bits out of `mode` again and calls VolUnlock once the last access goes. A lock granted by
// force is marked in `mode` and counted in counters shared by the handlers.
#define WZT_SOURCE_ID 0x00E01071
#include "engine/vol_handler.h"

#include "engine/bridge/volume_block.h"
#include "engine/callbacks.h"
#include "engine/disk.h"
#include "engine/engine_error.h"
#include "engine/engine_state.h"
#include "engine/locks.h"
#include "engine/volume_errors.h"

namespace Engine {
namespace {

uint32_t g_forcedLocks = 0;
uint32_t g_forcedFullLocks = 0;

enum LockDecision : int {
    kDecisionFail = 1,
    kDecisionDoNotAsk = 3,
    kDecisionForce = 4,
    kDecisionRetry = 5,
    kDecisionDismount = 6,
};

// Added to the volume flags of the next lock question once a dismount was tried, whether or not it
// succeeded.
constexpr uint32_t kAfterDismount = 0x4000;

}  // namespace

uint32_t GetForcedLockCount() { return g_forcedLocks; }
uint32_t GetForcedFullLockCount() { return g_forcedFullLocks; }
void ResetForcedLockCounts() { g_forcedLocks = g_forcedFullLocks = 0; }
void ResetForcedFullLockCount() { g_forcedFullLocks = 0; }

VolHandler::~VolHandler() {
    if (mode & kAccessForced) {
        // The reset functions clear the counters without touching any handler's `mode`, so a
        // counter can be 0 here; the test keeps the unsigned value from wrapping.
        if (g_forcedLocks) --g_forcedLocks;
        if ((mode & kAccessWriteNoAsk) && g_forcedFullLocks) --g_forcedFullLocks;
    }
}

void VolHandler::Release() {
    if (references_ == 0) return;
    if (--references_ == 0) delete this;
}

Common::Error VolHandler::SetOwnerId(uint32_t id) {
    ownerId_ = id;
    return Common::Error();
}

Common::Error VolHandler::OpInt(uint32_t, uint64_t, void*, uint64_t) {
    return EngineError(WZT_SITE(1), kErrBaseVolOpInt);
}

Common::Error VolHandler::VolCreate(Disk* device, uint64_t firstSector, uint64_t sectorCount, char) {
    SetView(device, firstSector, sectorCount);
    return Common::Error();
}

void VolHandler::SetView(Disk* device, uint64_t start, uint64_t length) {
    baseSector_ = start;
    // A zero length falls back on the derived handler's own count, which is 0 in the base.
    sectorCount_ = length != 0 ? length : GetVolumeSectors();
    if (device) {
        diskNumber_ = uint32_t(device->GetNumber());
        if (device->GetSectorSize() != 0) sectorSize_ = device->GetSectorSize();
    }
}

void VolHandler::SetSectorGeometry(uint32_t sectorSize, uint64_t sectorCount) {
    if (sectorSize != 0) sectorSize_ = sectorSize;
    sectorCount_ = sectorCount;
}

Common::Error VolHandler::GetDeviceName(std::u16string& name) {
    name.clear();
    return Common::Error();
}

Common::Error VolHandler::VolExtend(uint64_t) { return VolumeError(WZT_SITE(11), kErrBaseVolExtend); }

Common::Error VolHandler::VolGetSysGuid(std::vector<uint8_t>& guid) {
    guid.clear();
    return Common::Error();
}

Common::Error VolHandler::VolGetLetter(uint8_t& letter) {
    letter = 0;
    return VolumeError(WZT_SITE(12), kErrBaseVolGetLetter);
}

Common::Error VolHandler::VolGetLocations(std::vector<VolumeLocation>& locations, uint32_t& kind) {
    locations.clear();
    kind = kVolumeOrdinary;
    return Common::Error();
}

Common::Error VolHandler::VolGetPath(const char16_t*& path) {
    path = nullptr;
    return Common::Error();
}

Common::Error VolHandler::VolGetWriteCounter(uint64_t& counter) {
    counter = 0;
    return VolumeError(WZT_SITE(13), kErrBaseVolWriteCounter);
}

Common::Error VolHandler::VolLockFast() { return VolumeError(WZT_SITE(14), kErrBaseVolLockFast); }

Common::Error VolHandler::VolSetLetter(uint8_t, bool& restartNeeded) {
    restartNeeded = false;
    return Common::Error();
}

bool VolHandler::QueryState(uint32_t& state) {
    state = kSystemRestoreOff;
    return false;
}

Common::Error VolHandler::VolCreateInt(Disk*, uint64_t, uint64_t, uint8_t) {
    return VolumeError(WZT_SITE(15), kErrBaseVolCreateInt);
}

Common::Error VolHandler::VolCreateComposite(Computer*, const uint8_t*, std::vector<uint8_t>& block) {
    std::shared_ptr<Fdisk::DM::PlextorIO> io;
    Fdisk::Old::BlockView view;
    try {
        io = Fdisk::Old::OpenCompositeVolume(block);
    } catch (const Common::Error& error) {
        return error;
    }
    Common::Error read = Fdisk::Old::ReadBlock(block, view);
    if (!read.IsEmpty()) return read;
    // A failure before this point leaves the present composite disk in place. If VolSetParameters
    // fails below, the new disk is already stored but the view has not been moved to it.
    compositeDisk_.reset();
    compositeDisk_ = Fdisk::Old::CreateDMStdDisk(std::move(io), view.volumeSize, 512);
    Common::Error parameters = VolSetParameters(view.volumeGuid);
    if (!parameters.IsEmpty()) return parameters;
    return VolCreate(compositeDisk_.get(), 0, view.volumeSize, 0);
}

Common::Error VolHandler::VolDelete() { return Common::Error(); }
Common::Error VolHandler::VolLockFull() { return EngineError(WZT_SITE(2), kErrBaseVolLockFull); }
Common::Error VolHandler::VolTmpUnlock() { return EngineError(WZT_SITE(3), kErrBaseVolTmpUnlock); }
Common::Error VolHandler::VolUmount() { return EngineError(WZT_SITE(4), kErrBaseVolUmount); }
Common::Error VolHandler::VolGetFlags(uint32_t& flags) {
    flags = 0;
    return EngineError(WZT_SITE(5), kErrBaseVolGetFlags);
}

Common::Error VolHandler::SmartLock(uint32_t flags, uint32_t objectId, bool noProgress) {
    if (flags & kAccessTemporaryUnlock) {
        if (flags != kAccessTemporaryUnlock) return EngineError(WZT_SITE(6), kErrTmpUnlockMixed);
        if (mode & kAccessTemporaryUnlock) return Common::Error();
        if (IsWriteAccess(mode)) return EngineError(WZT_SITE(7), kErrTmpUnlockLocked);
    }
    // A forced handler whose other accesses were released keeps the bare forced bit but is out of
    // the count; a new write lock counts it again.
    if (mode == kAccessForced && (flags & (kAccessWrite | kAccessWriteNoAsk))) ++g_forcedLocks;
    if ((mode & kAccessForced) && (flags & kAccessWriteNoAsk)) ++g_forcedFullLocks;

    Common::Error result;
    // The platform is asked only for the first access on an open volume or for a temporary unlock.
    // Otherwise `result` stays empty, the loop is skipped and the flags are granted at once. The
    // test has to see `mode` before the write bit is cleared below.
    const bool work = GetVolumeHandle() != 0 && ((flags & kAccessTemporaryUnlock) || mode == 0);
    if (work) result = EngineError(WZT_SITE(8), kErrSmartLockPending);
    const bool progress = work && !noProgress;
    mode &= ~kAccessWrite;
    bool noQuestions = doNotAsk;
    // Both write flags together (0x3) are stored as plain 0x1, with the stronger wish kept in
    // `fullLockWanted`; 0x2 alone is stored as 0x2 and replaces an earlier 0x1.
    if (flags & kAccessWriteNoAsk) {
        noQuestions = true;
        fullLockWanted = true;
        if (flags & kAccessWrite) flags &= ~kAccessWriteNoAsk;
    }
    LockProgress& pair = GetLockProgress();
    if (progress) {
        // A lock outside a batch counts as a batch of one; the lock that reaches the total clears
        // the shared pair.
        if (pair.total == 0) pair = LockProgress{0, 1};
        ReportProgress(objectId, pair.done, pair.total, 1);
    }
    uint32_t questionFlags = 0;
    // The pending error set above starts the loop, and each attempt replaces it; an empty `result`
    // means granted.
    while (!result.IsEmpty()) {
        Common::Error attempt = (flags & kAccessTemporaryUnlock) ? VolTmpUnlock() : VolLockFull();
        result = attempt.IsEmpty() ? Common::Error()
                                   : Fdisk::WithCause(EngineError(WZT_SITE(9), kErrSmartLockFailed), attempt);
        if (result.IsEmpty() || noQuestions) break;
        int decision;
        if (flags & kAccessTemporaryUnlock) {
            decision = kDecisionFail;
        } else if (g_forcedLocks != 0) {
            // While any forced lock is counted, a further refused lock is forced without a
            // question.
            decision = kDecisionForce;
        } else {
            std::vector<std::u16string> openFiles = VolGetOpenFiles();
            uint32_t volumeFlags = 0;
            Common::DropError(VolGetFlags(volumeFlags));  // the question goes out with what is known
            decision = ReportMessage(objectId, volumeFlags | questionFlags, openFiles, result);
        }
        if (decision == kDecisionDoNotAsk) {
            // This lock passes as granted without the forced bit; later refusals on this handler
            // skip the question and return the error.
            doNotAsk = true;
            result = Common::Error();
        } else if (decision == kDecisionForce) {
            ++g_forcedLocks;
            mode |= kAccessForced;
            result = Common::Error();
        } else if (decision == kDecisionRetry) {
            continue;
        } else if (decision == kDecisionDismount) {
            // `result` is still an error whichever way the dismount goes, so `continue` leads to
            // another lock attempt.
            Common::Error dismount = VolUmount();
            if (!dismount.IsEmpty())
                result = Fdisk::WithCause(EngineError(WZT_SITE(10), kErrSmartLockDismount), dismount);
            questionFlags = kAfterDismount;
            continue;
        } else {
            break;
        }
    }
    if (progress) {
        ++pair.done;
        if (pair.done >= pair.total) {
            ReportProgress(0, pair.total, pair.total, 0);
            pair = LockProgress();
        }
    }
    if (result.IsEmpty()) mode |= flags;
    return result;
}

Common::Error VolHandler::SmartUnlock(uint32_t flags) {
    const uint32_t before = mode;
    // A held temporary unlock is ended by itself, and other bits in the same call are ignored; if
    // none is held, its bit is dropped and the rest is handled.
    if (flags & kAccessTemporaryUnlock)
        flags = (before & kAccessTemporaryUnlock) ? kAccessTemporaryUnlock : (flags & ~kAccessTemporaryUnlock);
    mode = before & ~flags;
    if (!(mode & kAccessWriteNoAsk)) fullLockWanted = false;
    // Without force, the platform lock goes back only with the last access bit: releasing 0x1 from
    // mode 0x3 calls nothing, releasing 0x2 after that calls VolUnlock.
    if ((flags & kAccessTemporaryUnlock) || !(before & kAccessForced)) {
        if (GetVolumeHandle() != 0 && ((flags & kAccessTemporaryUnlock) || (before != 0 && mode == 0)))
            return VolUnlock();
        return Common::Error();
    }
    // A forced handler gives back its counts instead of a platform lock, once no bit but the
    // forced one is left.
    if ((before & ~kAccessForced) != 0 && (mode & ~kAccessForced) == 0) {
        if (g_forcedLocks) --g_forcedLocks;
        if (g_forcedFullLocks) --g_forcedFullLocks;
    }
    return Common::Error();
}

}  // namespace Engine
