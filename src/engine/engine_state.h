// The process-wide state of the object model: the computer list, the local
// computer, the number and id counters, the engine lock and the shared
// sector buffer.  Only the main thread changes it; the platform's change
// notifications meet it inside the engine lock.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace Engine {

class Computer;
class PlainComputer;

// Ids of holders: operations hand out even ids from 220, scans odd ids from
// 219, so an id made by an operation never equals one found on disk.
uint32_t NextObjectId();
uint32_t NextScannedObjectId();
uint32_t PeekObjectId();
void MarkObjectIds();
void RewindObjectIds();
uint32_t GetObjectIdMark();
void SetObjectIdCounter(int32_t value);
void SetScannedObjectIdCounter(int32_t value);
void SetComputerNumberCounter(int32_t value);
void SetDiskNumberCounter(int32_t value);

// Numbers of new computers and disks (the first is 1).  A disk destroyed
// while its number is the highest gives the number back.
int32_t TakeComputerNumber();
int32_t TakeDiskNumber();
void GiveBackDiskNumber(int32_t number);

// The one buffer for whole-sector work; grows to the largest sector size
// seen (2 x size + 1 bytes, aligned to the size), never shrinks.
Common::Error GrowSectorBuffer(uint32_t sectorSize);
uint8_t* GetSectorBuffer();
uint32_t GetSectorBufferSize();

enum EngineLockOp : int { kLockCreate = 0, kLockDelete = 1, kLockEnter = 2, kLockLeave = 3 };
void EngineLock(EngineLockOp op);

// Bulk-lock progress (done, total).
struct LockProgress {
    uint32_t done = 0;
    uint32_t total = 0;
};
LockProgress& GetLockProgress();

PlainComputer* GetPlainComputer();
void SetPlainComputer(PlainComputer* computer);

// Closes every computer, the last first; the counters keep their values.
void CloseAllComputers();

// Test hook: closes every computer, frees the sector buffer and puts every
// counter back to its start value, as at process start.
void ResetEngineState();

}  // namespace Engine
