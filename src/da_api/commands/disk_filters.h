// Disk filters: restrict a computer's disks to those of one archive point
// while an object path is resolved.  Built on the stack for one search.
#pragma once

#include <cstdint>

#include "engine/lookups.h"

namespace Engine {
class Disk;
}

namespace DaApi {

class FdiskDiskFilter {
public:
    virtual bool Accepts(Engine::Disk& disk) const = 0;
    virtual ~FdiskDiskFilter() = default;
};

// Disks of one archive point; -1 accepts every disk.  A disk outside any
// archive has archive point 0.
class ArchPitIndexDiskFilter : public FdiskDiskFilter {
public:
    explicit ArchPitIndexDiskFilter(int32_t archivePoint) : archivePoint_(archivePoint) {}
    bool Accepts(Engine::Disk& disk) const override;

protected:
    int32_t archivePoint_;
};

// As the base; an accepted archive disk also gets its plain copy made, so
// that its NT signature can be read.
class ArchPitIndexDiskFilterForNtSign : public ArchPitIndexDiskFilter {
public:
    using ArchPitIndexDiskFilter::ArchPitIndexDiskFilter;
    bool Accepts(Engine::Disk& disk) const override;
};

// The filter in the form the model's disk lookups take; the filter must
// outlive the search.
Engine::DiskFilter AsDiskFilter(const FdiskDiskFilter& filter);

// The archive point of a disk (0 for a disk outside any archive).
int32_t DiskArchivePoint(const Engine::Disk& disk);

}  // namespace DaApi
