// Where the members of a new dynamic volume go when the older model copies
// a partition onto a computer's pseudo-disk: the copy source's record says
// the kind of volume and its members; the planner places each member on a
// disk of the disk group with room for it and queues one creation request
// per disk for the engine core's dynamic-disk driver.  A plan that cannot
// be made falls back to a simpler layout (one disk, then spanned).
#pragma once

#include <cstdint>
#include <map>

#include "common/error.h"
#include "engine/holder.h"
#include "engine/bridge/volume_block.h"
#include "engine/partition_record.h"
#include "fdisk/driver.h"
#include "fdisk/ldm/ldm_request.h"

namespace Engine {
class Computer;
class DiskEasyVol;
struct HolderIdentity;
}  // namespace Engine

namespace Fdisk {

class Computer;

namespace Old {

// The planner's errors (no text).
constexpr uint32_t kErrPlanLayout = 0x100157;   // a type or a disk count the volume cannot have
constexpr uint32_t kErrPlanNoRoom = 0x100160;   // the size above the capacity, or no new disk for a share
constexpr uint32_t kErrPlanNoFreeSpace = 0x100161;   // no free space left to place a share

// `count` raised to the next multiple of 2048 sectors, unless `exact`.
uint64_t RoundUp2048(uint64_t count, bool exact);

// The simpler layouts a plan falls back to: a one-disk volume (a mirror
// keeps its first group, a RAID-5 volume's first group one member less),
// then a spanned volume.
void DowngradeLayout(Engine::PartitionRecordWithGroups& record);
void MakeSpanned(Engine::PartitionRecordWithGroups& record);

// What the planner knows of the target: free sectors per target disk
// number, and the target disk number of each source disk position (disks
// with equal BIOS numbers).
struct DynamicVolumeTarget {
    std::map<uint32_t, uint64_t> freeSectors;
    std::map<uint32_t, uint32_t> diskOfSource;
};

// Places the members of `record` (its volume type, 1 to 8, and groups) on
// the target's disks and appends one request per used disk to `queue`, in
// disk number order: the disk number as key, the member length, the group
// index, and the placement (start 0, that length).  Lengths are rounded
// (RoundUp2048) unless `exact`.  `size` is lowered to the capacity for
// simple and spanned volumes.  With `retry` a share that finds no free
// space left is not an error: the plan goes on with what was placed.
// Errors: kErrPlanLayout, kErrPlanNoRoom, kErrPlanNoFreeSpace; nothing is
// queued then.
Common::Error PlanDynamicVolume(const Engine::PartitionRecordWithGroups& record, const DynamicVolumeTarget& target,
                                LdmOpRequests& queue, uint64_t& size, bool retry, bool exact);

// PlanDynamicVolume with its fallbacks: on failure the record is made a
// one-disk volume and planned again, then a spanned one; a last failure
// for want of free space is planned once more with `retry`.  The record
// keeps the layout that was planned; the last error (logged) otherwise.
Common::Error PlanDynamicVolumeWithFallbacks(Engine::PartitionRecordWithGroups& record,
                                             const DynamicVolumeTarget& target, LdmOpRequests& queue,
                                             uint64_t& size, bool exact);

// The free sectors of each disk, from the free-space holders in `holders`
// (the visible list of a computer's pseudo-disk).
std::map<uint32_t, uint64_t> FreeSectorsPerDisk(Engine::HolderList& holders);

// Per request, in queue order, the extent {disk number, disk number,
// placement start, sector count}.
std::vector<Engine::VolumeLocation> RequestsToExtents(const LdmOpRequests& queue);

// ---- the creation in the engine core (dynamic_volume_create.cpp) ----

// The first driver of `drivers` that is the dynamic-disk driver, or null.
PSDriver* FindLdmDriver(const std::map<uint32_t, std::unique_ptr<PSDriver>>& drivers);
// The portion of `portions` whose dynamic volume has a member with the
// start, count and disk of the block's first member; the map's end when
// none has (or the block cannot be read).
Layer::iterator FindPortionOfVolume(Layer& portions, const VolumeDescriptionBlock& block);
// Creates, for real, the volume that the creation request `request`
// describes through the dynamic-disk driver of the engine-core computer
// `core` (its disks read first when it has none), and describes the new
// volume in `made`.  Errors: the request's, the driver's; 0x101C0A without
// a dynamic-disk driver; 0x101C09 when the new portion cannot be found.
Common::Error CreateVolumeThroughEngine(Computer& core, const VolumeDescriptionBlock& request,
                                       VolumeDescriptionBlock& made);

// ---- the older model's holder (dynamic_volume_holder.cpp) ----

// The record of a copy source that carries none: a spanned dynamic volume
// of one group, the source's extents (or its own range) as members.
void BuildDefaultRecord(const Engine::Holder& source, Engine::PartitionRecordWithGroups& record);
// A dynamic volume of `size` sectors on the pseudo-disk `pseudoDisk` for
// the copy of `source`, laid out as the source's record says (planned with
// the fallbacks), with the identity's id (0: a new one), handler and
// letter.  Not `direct`: a holder in the model only, its space taken from
// the group's free-space holder.  `direct`: the engine core creates the
// volume on the disks and the holder made for it is the answer.  Null
// when the plan or the creation fails (logged).
Engine::Holder* CreateDynamicVolume(bool direct, Engine::Holder& source, Engine::HolderIdentity& identity,
                                    uint64_t size, Engine::DiskEasyVol& pseudoDisk);

}  // namespace Old
}  // namespace Fdisk
