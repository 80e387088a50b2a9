/*
 * Keeps one process-wide set of the ranges with pending writes, keyed by disk address, start and
 * length; a lookup needs an exact match of all three, so a range that merely overlaps a pending
 * one does not count.
 */
#include "da_api/fs_regions.h"

#include <set>
#include <tuple>

namespace DaApi {

namespace {

using RegionKey = std::tuple<const Engine::Disk*, uint64_t, uint64_t>;

// Main thread only, as every state of the interface.
std::set<RegionKey>& PendingRegions() {
    static std::set<RegionKey> regions;
    return regions;
}

RegionKey KeyOf(const FsRegion& region) { return RegionKey(region.disk, region.start, region.length); }

}  // namespace

bool RegionWritesPending(const FsRegion& region) { return PendingRegions().count(KeyOf(region)) != 0; }

// Marking a range twice or clearing one that is absent changes nothing.
void SetRegionWritesPending(const FsRegion& region, bool pending) {
    if (pending) PendingRegions().insert(KeyOf(region));
    else PendingRegions().erase(KeyOf(region));
}

void ForgetFsRegions() { PendingRegions().clear(); }

}  // namespace DaApi
