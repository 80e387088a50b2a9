// The offline repair of a Windows installation's own registry after its
// partitions were restored, copied or moved: the MountedDevices records, the
// volume instances of the plug-and-play tree with their volume class
// instances, the dynamic-disk group of a system on dynamic disks, the boot
// status file, and the backup agent's bare-metal mark.  The installation then
// keeps its drive letters and finds its volumes on the new layout.
//
// A missing folder, file, hive, key, value, old or new partition ends only
// the step or the item in hand; edits already made stay.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "config/registry/engine_reg_key.h"
#include "os_inspection/model.h"
#include "os_inspection/partition_mapping.h"

class rio_dir;

namespace qzv {

// One installation: its partition N on the new layout, the old layout's
// computer that held it (and that computer's archive point), and how its
// partitions map.
struct installation_repair {
    const computer_info* newComputer = nullptr;
    const computer_info* oldComputer = nullptr;
    const pit_identifier* oldPit = nullptr;          // may be null
    const partition_info* partition = nullptr;      // N
    const disk_info* disk = nullptr;                // N's disk
    partition_mapping_kind mapping = partition_mapping_kind::kSamePartition;
    rio_dir* root = nullptr;                        // N's root folder
    std::u16string systemRoot;                      // the Windows folder below the root
    bool callerFlag = false;                        // the workspace's caller flag
};

// The whole repair.  Errors of the boot status write come back; every
// other failure only ends its step.
Common::Error RepairInstallation(const installation_repair& inputs);

// The SYSTEM hive's part of the repair, given the hive's root key.
void RepairSystemHive(Fdisk::RegKey& system, const installation_repair& inputs);

// The class of volume instances and the key below which they are numbered.
extern const char16_t kVolumeClassGuid[];

// Copies the values of `source` into `destination` (each with its kind), and
// with `recursive` its sub-keys too.  Deeper trees than 64 levels are cut.
void copy_registry_key(Fdisk::RegKey& source, Fdisk::RegKey& destination, bool recursive);
// The new volume class instance: the largest four-digit number below
// `class_key` plus one, made a copy of "0000" (values only; no copy when
// "0000" is missing).  The reference text "{71A27CDD-...}\NNNN", empty only
// when the sub-keys cannot be walked.
std::u16string create_volume_class_instance(Fdisk::RegKey& class_key);

}  // namespace qzv
