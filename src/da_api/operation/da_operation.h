// Room operation/ (on state/): the prepared operation, its steps, letters, label step and resize run, and the commit.
//
// The prepared operation of the command interface: Begin starts a change,
// copy or creation from the current partition, the parameter commands fill
// it in, End places it on the target disk and, outside read-only and direct
// mode, applies it to the engine's in-memory model.  Closing the operation
// records it, or in direct mode (the commit's replay) carries it out on the
// disks.  Every step reports through the error word.
#pragma once

#include <cstdint>

namespace Engine {
class Disk;
class Holder;
class PlainDisk;
struct VolumeLocation;
}  // namespace Engine

namespace DaApi {

class VolumeFsObject;

// An operation is prepared and its holder is the current partition; a new
// partition that is not placed yet counts as current while nothing else is
// selected.
bool PreparedOnCurrent();

// Starts an operation of `kind` (8 change, 11/12 copy, 14 create) and
// answers the kind that was set up.
uint32_t Begin(uint32_t kind);
// Places the prepared operation (again) and applies it outside read-only
// and direct mode.
void End();
// Creates the prepared partition's holder at the place End computed.
void Apply();
// Turns the operation into a format: the old file system is not kept.
void Retarget();
// Chooses the alignment mode from the request and the disks.
void ChooseAlignment();
// The resizer's layout of the prepared place; `smallestPass` asks for the
// smallest length (the layout with the minimize flag over the same space).
void ComputeLayout(bool smallestPass);
// Command 113: the operation takes the place of `holder` (none: the place
// remembered before comes back).
void SetSource(Engine::Holder* holder);
// Commands 123 (`merge`, the partner is deleted) and 124 (`merge_copy`).
void SetMergeSource(Engine::Holder* holder, bool merge);
// Command 125: the folder that receives the partner's contents.
void SetMergeFolder(const char16_t* text);
// The primary flag a new partition gets on the target disk.
void RecomputePrimary();

// ---- steps (da_operation_steps.cpp) -------------------------------------
// The target disk as a plain disk; null when it is not one.
Engine::PlainDisk* TargetDisk();
// The disk that carries a location of the holder's volume: by its engine
// number, else by the platform's device number on the holder's computer.
Engine::Disk* LocationDisk(const Engine::Holder& holder, const Engine::VolumeLocation& location);
// Whether every disk the volume of `holder` lies on is ready (a volume of
// the easy-volume disk: the disks of its locations; a partition: its disk).
bool CheckDisksReady(const Engine::Holder& holder);
// The prepared holder stays where it is: its own disk is not ready (it is
// a volume of the easy-volume disk) although the disks of its volume are,
// and nothing is copied into it.
bool IsKeptHolder();
// The holder whose place End takes as it is: the reused holder of command
// 113, else, unless the operation copies, the prepared holder whose own
// disk is not ready although the disks of its volume are; none otherwise.
Engine::Holder* KeptPlace();
// Region ends: on entry `lengthOrLast` is the last sector, on exit the
// length.
void AlignRegion(uint64_t& start, uint64_t& lengthOrLast);
// The length from new_start with its last sector moved to a boundary.
uint64_t AlignEnd(uint64_t length, bool down);
void AlignStartUp();
void AdvanceStart();
void AlignStartDown();
// Whether a primary or logical partition fits `holder` (free space) under
// the alignment; whether the target disk can take one at all.
bool PrimaryFits(const Engine::Holder& holder);
bool LogicalFits(const Engine::Holder& holder);
bool DiskTakesPrimary(const Engine::PlainDisk& disk);
bool DiskTakesLogical(const Engine::PlainDisk& disk);
// The smallest and largest lengths from new_start to the region's end;
// false when the layout of the whole length failed.  The smallest is the
// minimized layout's size (one sector, aligned, when that was refused).
bool LayoutBounds(uint64_t& smallest, uint64_t* largest, uint64_t* size);
uint8_t PreparedTypeByte();
Engine::Holder* OperationSource();
// Deletes the prepared holder (the block goes back to the context); the
// tables are written with the next change when `write` is clear.
void DropPreparedHolder(bool write, bool refresh);
// Inserts, before the replay cursor, the verification block of what the
// operation placed (record_operations 2).
void RecordParameterState(bool sourceKeepsVolume);
// Records the operation, or in direct mode carries it out.
void FinishPrepared();
// The holder the prepared partition replaces: the reused holder once it
// became the prepared one, else on an easy-volume disk the volume End took
// as the place; none otherwise.
Engine::Holder* PreparedTargetHolder();
// Gives the place (new_start, new_length) and its disk to `object`, else
// to the context's layout record: the disk is `disk`, else the target
// disk, and always the target holder's disk when there is one.
void SetTargetRange(Engine::Disk* disk, VolumeFsObject* object);
// The base sector the resizer gets with a run (low 32 bits): the place's
// distance from the one location of the holder it replaces, or from one
// track before it (63 sectors: the handlers of this model report no
// geometry); without such a holder 0 for a primary partition and
// new_start minus the table offset for a logical one.
uint32_t BaseSectorOfPlace();
// After a change of the disk set (command 62): the computers' pending
// changes written, removed disks taken out of the model, the file-system
// images under the changed ranges forgotten and the easy-volume disk's
// holders without a volume deleted.  The ORed results of the change
// processing, with bit 1 for each image forgotten.
uint32_t DaApiCommitRemovals();
// The archive step of commands 3 and 44 (mode 0) and 28 and 141 (mode 1);
// `object` is the value-pair block of 44 and 141 (the interface owns it).
void ArchiveStep(uint32_t mode, uint8_t* object);

// The place of a holder with the table sector in front of a logical one.
void HolderRangeOf(const Engine::Holder& holder, uint64_t& start, uint64_t& length);

}  // namespace DaApi
