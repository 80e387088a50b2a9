// Disk filters of the object paths.
#include "da_api/commands/disk_filters.h"

#include "da_api/seams/archive_probes.h"
#include "engine/disk.h"

namespace DaApi {

int32_t DiskArchivePoint(const Engine::Disk& disk) { return ArchivePointOfDisk(&disk); }

bool ArchPitIndexDiskFilter::Accepts(Engine::Disk& disk) const { return DiskInArchivePoint(&disk, archivePoint_); }

bool ArchPitIndexDiskFilterForNtSign::Accepts(Engine::Disk& disk) const {
    if (!ArchPitIndexDiskFilter::Accepts(disk)) return false;
    // Without a copy the disk is still accepted: its signature reads 0.
    ArchivePlainCopy(&disk);
    return true;
}

Engine::DiskFilter AsDiskFilter(const FdiskDiskFilter& filter) {
    return [&filter](const Engine::Disk& disk) { return filter.Accepts(const_cast<Engine::Disk&>(disk)); };
}

}  // namespace DaApi
