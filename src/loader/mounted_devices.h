// A Windows installation's drive letters and volume names, as its SYSTEM
// hive's "MountedDevices" key records them, and the translation of a path
// this program sees into the form that installation will understand when it
// boots.  Value names are "\DosDevices\X:" (a drive) or "\??\Volume{GUID}"
// (a volume); the data names the partition: 12 bytes for a basic MBR
// partition (the disk's NT signature, then its byte offset, little-endian),
// or "DMIO:ID:" and the 16 GUID bytes for a dynamic or GPT volume.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "config/registry/engine_reg_key.h"
#include "os_inspection/model.h"

class i_dir;

namespace LoaderActivator {

// Which root path a translation prefers; the other form is answered when
// the preferred one does not exist.
enum class MountedPathKind : int {
    kAny = 0,      // the first found
    kDrive = 1,    // "X:\"
    kVolume = 2,   // "\\?\Volume{GUID}\"
};

struct MountedDevice {
    std::u16string name;
    std::string data;
};

class MountedDevicesList {
public:
    // Reads the REG_BINARY values of "MountedDevices" below the SYSTEM key in
    // their enumeration order; false (with a trace line) when the key does
    // not open or holds none.
    bool Load(Fdisk::RegKey& system);
    void Add(MountedDevice device) { entries_.push_back(std::move(device)); }
    const std::vector<MountedDevice>& Entries() const { return entries_; }

    // Index of the first entry named `name` (any case); Entries().size() when none.
    size_t FindByName(const std::u16string& name) const;
    // Index of the entry with exactly this data from `start` that `kind`
    // prefers: the walk stops at the first drive (kinds 0, 1) or volume
    // (kinds 0, 2); otherwise the last one seen is answered.
    size_t FindByData(const std::string& data, size_t start, MountedPathKind kind) const;
    // The root path of a partition as the installation names it, or empty.
    std::u16string PartitionPath(const qzv::partition_info& partition, MountedPathKind kind) const;
    // The path of `path` (relative to `folder`, a folder of `computer`) as
    // the installation names it; empty when it cannot be translated.
    std::u16string TranslatePath(const qzv::computer_info& computer, i_dir& folder, const std::u16string& path,
                                 bool running, MountedPathKind kind) const;

private:
    std::vector<MountedDevice> entries_;
};

// The root path of one entry: the drive root of a drive name (at once for
// kinds 0 and 1), else the volume root of a volume name or of "DMIO:ID:"
// data; empty when neither applies.
std::u16string EntryPath(const MountedDevice& entry, MountedPathKind kind);
// The 12 identifying bytes of a basic MBR partition.
std::string BasicPartitionData(uint32_t nt_signature, uint64_t byte_offset);

}  // namespace LoaderActivator
