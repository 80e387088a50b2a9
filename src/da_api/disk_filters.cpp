// Disk filters of the object paths.
#include "da_api/disk_filters.h"

#include "engine/archive.h"
#include "engine/disk.h"

namespace DaApi {

namespace {

// Gives null for a disk that is not an archive disk, and both callers test for that.
Engine::ArchiveDisk* AsArchiveDisk(const Engine::Disk& disk) {
    return dynamic_cast<Engine::ArchiveDisk*>(const_cast<Engine::Disk*>(&disk));
}

}  // namespace

int32_t DiskArchivePoint(const Engine::Disk& disk) {
    const Engine::ArchiveDisk* archive = AsArchiveDisk(disk);
    return archive ? archive->ArchivePoint() : 0;
}

// A filter of -1 takes every disk. One for point 0 also takes ordinary disks, since
// DiskArchivePoint gives 0 for them, while one for point 3 takes only archive disks at point 3.
bool ArchPitIndexDiskFilter::Accepts(Engine::Disk& disk) const {
    return archivePoint_ == -1 || DiskArchivePoint(disk) == archivePoint_;
}

bool ArchPitIndexDiskFilterForNtSign::Accepts(Engine::Disk& disk) const {
    if (!ArchPitIndexDiskFilter::Accepts(disk)) return false;
    if (Engine::ArchiveDisk* archive = AsArchiveDisk(disk)) {
        // Without a copy the disk is still accepted: its signature reads 0.
        archive->MakePlainCopy();
    }
    return true;
}

// The result refers to the filter instead of copying it, so the filter must outlive it.
Engine::DiskFilter AsDiskFilter(const FdiskDiskFilter& filter) {
    return [&filter](const Engine::Disk& disk) { return filter.Accepts(const_cast<Engine::Disk&>(disk)); };
}

}  // namespace DaApi
