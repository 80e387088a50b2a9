// Engine-wide steps that several commands share: the engine reset, the
// full rescan, the free-letter masks, access releases and the context's
// prepared-operation closing.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace Engine {
class Holder;
class PlainDisk;
}

namespace DaApi {

// Back to the on-disk state: table changes discarded, letter masks and the
// created-object ids rewound, full rescan.
void ResetEngine();
// Refreshes every computer, gives every volume its parameter block and
// rebuilds the holder order; `partitionId` names a holder that counts as
// selected, and with `refreshAll` so does every partition the backup
// selection takes.  A selected holder's file system is read again and its
// disk's speed measured even when the open flags spare the others.
void Rescan(bool refreshAll, uint64_t partitionId);
// Requests and releases the access of every locked volume (the replays'
// first step); true when it ran.
bool ReleaseVolumeAccess();
// After a replay: release with 5 every holder whose lock mode has bit 0.
void ReleaseHeldVolumes();
// Finishes and drops the prepared operation.
void ClosePrepared();
// Drops the prepared operation without carrying it out (nothing is written).
void DropPrepared();
// Drops a change that was begun only to read the engine's answers: nothing
// is carried out and the place it was given is not taken either.
void AbandonPrepared();
// Probe of every disk (the platform then sees the new tables).
void RefreshAllDisks();
// Refresh of the partition's disk after a change (type normalisation,
// written in direct mode); sets error word 8 on a failed write.
void RefreshDisk(Engine::PlainDisk* disk);
// Sets error word 8 with the cause when `error` is set.
bool FailWithIoError(uint32_t operationCode, uint32_t objectId, const Common::Error& error);
// System Restore states after a replay: every volume whose state is known
// (0 or 1), the system volume first; on the real volumes through their
// handlers (`realDisks`), else as operation records of code 104.
// (volume_state_commands.cpp)
void DaApiSetVolumeModes(bool realDisks);
// The holder with `id` in the model, else in a disk's current table tree
// (da_select_commands.cpp).
Engine::Holder* FindHolderById(uint32_t id);

}  // namespace DaApi
