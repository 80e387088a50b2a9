// Whole-disk commands of the command interface: opening the file systems
// of a disk's volumes, clearing a disk (with wipe passes), cloning one disk
// onto another, copying a disk's geometry and its boot area, and the queue
// of file replacements inside partitions.  The current disk is always the
// target; the argument names the source disk by its number.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "da_api/commands/da_dispatch.h"

namespace Engine {
class Disk;
class PlainDisk;
}  // namespace Engine

namespace DaApi {

// How a wipe ended: a stopped wipe is neither done nor failed.
enum class WipeOutcome : uint8_t { kDone, kStopped, kFailed };

// Writes `passes` passes over [start, start + count) of `disk`: the last
// pass writes zeros, each earlier one the inverse of the one after it.
// The stop flag is tested before every chunk; a failed write comes back
// in `ioError`.
WipeOutcome DaApiWipeRange(Engine::Disk& disk, uint64_t start, uint64_t count, uint32_t passes,
                           Common::Error* ioError);

// The number of the disk's volumes whose file system still has to be
// opened (0 for a disk of an archive).
uint32_t DaApiCountDiskChecks(Engine::Disk* disk);
// Opens the file systems of the disk's volumes; with `stopTest` the stop
// flag ends it early.  False when stopped.
bool OpenDiskFileSystems(Engine::Disk* disk, bool stopTest);

// Clears `disk` (command 47); `internal` is the clone's form: no record,
// no step report, no closing of the prepared operation.
void ClearDisk(Engine::Disk* disk, uint32_t passes, bool internal);

// The disk that is read when `disk` is copied: an archive disk's plain
// copy, else the disk itself when it has partition tables; null otherwise.
Engine::PlainDisk* CopyViewOf(Engine::Disk* disk);
// The current disk when it can be written to; else none, with error word
// "no disk" or "not writable" set.
Engine::Disk* ReadyCurrentDisk();
// The disk's description word (query 162), or its number when that is 0.
uint32_t SourceDescriptionWord(Engine::Disk* disk);

void CmdDiskCheck(CommandCall& call);     // 34
void CmdClearDisk(CommandCall& call);     // 47
void CmdCopyDisk(CommandCall& call);      // 51 to 54
void CmdCopyGeometry(CommandCall& call);  // 55
void CmdCopyMbr(CommandCall& call);       // 56 to 59
void CmdFileStart(CommandCall& call);     // 19
void CmdFileDelete(CommandCall& call);    // 68
void CmdFileRename(CommandCall& call);    // 69

// The file-replacement queue (for tests and the state script): its length
// and the texts of an entry; the queue is emptied by the commit's clear.
uint32_t FileQueueLength();
void ClearFileQueue();

}  // namespace DaApi
