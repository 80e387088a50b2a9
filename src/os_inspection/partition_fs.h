// The file system of one engine partition as a directory tree.  Volumes are
// mounted with the program's own file-system drivers over the engine's sector
// access, and every driver mounted here stays in a process-wide cache so that
// later opens of the same partition share it.  The cache is emptied whenever
// the layout it was mounted on may change: before a commit writes a disk and
// after every rescan or state-script read (the command interface calls
// `qzv::release_partition_file_systems`, which ends in
// `release_cached_partition_file_systems`).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "fsdriver/probe.h"

namespace Engine {
class Disk;
}

namespace qzv {

// How a partition's file system may be reached.
enum PartitionFsMode : uint8_t {
    kFsModeSystemView = 0,           // the system's own view through the volume's Win32 name
    kFsModeDriversOnly = 1,          // never the system's view
    kFsModeSystemViewOrDevice = 2,   // as 0, else through the volume's NT device name
};

// The root directory (owned by the caller) of the file system on the engine
// partition whose object id is `partitionId`, mounted by `opener`
// (`FsDriver::kFileSystemProbe` or `FsDriver::kFatVolumeOpener`); null when
// the partition is unknown, its disk does not count in 512-byte sectors
// (0x600003, logged once per disk), its volume cannot be locked, no driver
// recognises it, or its cached driver is no longer handed out.
rio_dir* open_partition_file_system(const FsDriver::MountDescriptor& opener, uint64_t partitionId, uint8_t mode);

// Flushes every cached driver mounted on `disk` (every disk when null),
// unlocks the volume it locked, marks the driver as no longer handed out and
// drops it from the cache.  Directories still held keep their driver alive
// but read what it had read; the next open mounts the volume anew.  Every
// driver is released; the answer is the first write-back failure among them
// (one a driver kept from an earlier close or eviction included).
Common::Error release_cached_partition_file_systems(const Engine::Disk* disk);

// The engine partition that `driver` was mounted on by
// `open_partition_file_system`; 0 when the cache does not hold it (never
// mounted here, or released since).
uint64_t partition_of_cached_driver(const FsDriver::FileSystemDriver* driver);

// Makes the command interface's release of file systems empty this cache
// (done when the first driver is cached).
void connect_partition_file_system_release();

// Number of cached drivers (for tests).
size_t cached_partition_file_system_count();

}  // namespace qzv
