// Keeps the engine's process-wide state: number and id counters, the shared sector buffer, the
// engine lock, lock progress and the plain computer. It sits in one State object reached through
// S(), with the computer list held separately. The accessors do not take the engine lock
// themselves, so callers sharing this state between threads must enter it first. ResetEngineState
// closes the computers and then puts everything back to its starting values.
#define WZT_SOURCE_ID 0x00E01011
#include "engine/engine_state.h"

#include <memory>
#include <mutex>
#include <new>

#include "engine/callbacks.h"
#include "engine/change_notice.h"
#include "engine/disk.h"
#include "engine/locks.h"
#include "engine/vol_handler.h"
#include "engine/computer.h"
#include "engine/holder_order.h"
#include "engine/engine_error.h"

namespace Engine {
namespace {

// Both counters step by 2 before returning, so created ids run 220, 222, ... and scanned ids 219,
// 221, .... Even and odd never collide as long as the counter setters keep that parity.
constexpr int32_t kCreatedIdStart = 218;
constexpr int32_t kScannedIdStart = 217;

struct State {
    int32_t computerCounter = 0;
    int32_t diskCounter = 0;
    int32_t createdIds = kCreatedIdStart;
    int32_t scannedIds = kScannedIdStart;
    int32_t idMark = kCreatedIdStart;
    std::unique_ptr<uint8_t[]> bufferRaw;
    // Points into bufferRaw at the aligned position, so it is valid only as long as that
    // allocation.
    uint8_t* buffer = nullptr;
    uint32_t bufferSize = 0;
    std::unique_ptr<std::recursive_mutex> lock;
    LockProgress progress;
    PlainComputer* local = nullptr;
};

State& S() {
    static State state;
    return state;
}

}  // namespace

ComputerList& GetComputerList() {
    static ComputerList list;
    return list;
}

uint32_t NextObjectId() { return uint32_t(S().createdIds += 2); }
uint32_t NextScannedObjectId() { return uint32_t(S().scannedIds += 2); }
uint32_t PeekObjectId() { return uint32_t(S().createdIds); }
void MarkObjectIds() { S().idMark = S().createdIds; }
// Ids handed out since the mark are issued again: with the mark at 220 and 222 and 224 given out,
// the next id is 222. Objects holding them must be gone by then. Scanned ids are not affected.
void RewindObjectIds() { S().createdIds = S().idMark; }
uint32_t GetObjectIdMark() { return uint32_t(S().idMark); }
void SetObjectIdCounter(int32_t value) { S().createdIds = value; }
void SetScannedObjectIdCounter(int32_t value) { S().scannedIds = value; }
void SetComputerNumberCounter(int32_t value) { S().computerCounter = value; }
void SetDiskNumberCounter(int32_t value) { S().diskCounter = value; }

int32_t TakeComputerNumber() { return ++S().computerCounter; }
int32_t TakeDiskNumber() { return ++S().diskCounter; }
// Only the newest number can be returned. With the counter at 5, giving back 5 makes it available
// again, while giving back 3 changes nothing and leaves a gap.
void GiveBackDiskNumber(int32_t number) {
    if (number == S().diskCounter) --S().diskCounter;
}

Common::Error GrowSectorBuffer(uint32_t size) {
    if (size == 0) return EngineError(WZT_SITE(1), kErrZeroSectorSize);
    // A power of two shares no bit with its predecessor: 512 & 511 is 0, but 520 & 519 is 512. The
    // mask rounding below depends on this.
    if (size & (size - 1)) return EngineError(WZT_SITE(2), kErrSectorSizeNotPowerOf2);
    State& s = S();
    if (size > s.bufferSize) {
        std::unique_ptr<uint8_t[]> raw(new (std::nothrow) uint8_t[2 * size_t(size) + 1]());
        if (!raw) return EngineError(WZT_SITE(3), kErrSectorBufferAlloc);
        const uintptr_t address = reinterpret_cast<uintptr_t>(raw.get());
        // Rounds up to a multiple of size: for 512, address 0x1010 becomes 0x1200, an offset of
        // 496. The offset is at most size - 1, so the doubled allocation always has room for a
        // full sector.
        const uintptr_t aligned = (address + size - 1) & ~uintptr_t(size - 1);
        s.buffer = raw.get() + (aligned - address);
        // This frees the previous buffer without copying its contents, so pointers obtained
        // earlier from GetSectorBuffer are invalid after growth.
        s.bufferRaw = std::move(raw);
        s.bufferSize = size;
    }
    return Common::Error();
}

uint8_t* GetSectorBuffer() { return S().buffer; }
uint32_t GetSectorBufferSize() { return S().bufferSize; }

// Enter and leave do nothing until kLockCreate has run. The mutex is recursive, so a thread may
// enter repeatedly but must leave as often, and it must not be deleted while held.
void EngineLock(EngineLockOp op) {
    State& s = S();
    switch (op) {
    case kLockCreate:
        if (!s.lock) s.lock.reset(new std::recursive_mutex());
        break;
    case kLockDelete:
        s.lock.reset();
        break;
    case kLockEnter:
        if (s.lock) s.lock->lock();
        break;
    case kLockLeave:
        if (s.lock) s.lock->unlock();
        break;
    }
}

LockProgress& GetLockProgress() { return S().progress; }

PlainComputer* GetPlainComputer() { return S().local; }
void SetPlainComputer(PlainComputer* computer) { S().local = computer; }

// Terminates only because Close is expected to take the computer off the list; one that stayed
// would be returned by Last again.
void CloseAllComputers() {
    while (Computer* last = GetComputerList().Last()) last->Close();
}

void ResetEngineState() {
    // Comes first, so computers close while the lock, buffer and callbacks they may use are still
    // in place.
    CloseAllComputers();
    State& s = S();
    s.computerCounter = 0;
    s.diskCounter = 0;
    s.createdIds = kCreatedIdStart;
    s.scannedIds = kScannedIdStart;
    s.idMark = kCreatedIdStart;
    s.bufferRaw.reset();
    s.buffer = nullptr;
    s.bufferSize = 0;
    s.lock.reset();
    s.progress = LockProgress();
    s.local = nullptr;
    ResetBatchLevel();
    ResetCallbacks();
    SetHolderOrderSpec(nullptr);
    FreeHolderOrder();
    ResetForcedLockCounts();
    SetIgnoreAllDeviceLocks(false);
    SetMillisecondClock(nullptr);
    SetLocalComputerFactory(nullptr);
}

}  // namespace Engine
