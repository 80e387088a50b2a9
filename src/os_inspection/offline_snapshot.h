// The offline snapshot of the inspection view: what each computer, disk and
// partition looked like when it was taken, answered afterwards without
// asking the engine.  The offline boot restore takes it before the disks
// change, so that the old layout can be compared with the new one.
//
// One snapshot exists at a time.  Taking a new one, releasing it and process
// exit free its records; every offline object pointing into a released
// snapshot must not be used afterwards.
#pragma once

#include <memory>

#include "os_inspection/model.h"

namespace qzv {

// Records the computers of `source` named in `computers` (none when empty);
// of an archive computer only the disks of `points` when that list is not
// empty; every partition of every recorded disk.  The new snapshot replaces
// the previous one.  The workspace returned reads the new snapshot.
std::unique_ptr<computers_workspace> snapshot_computers_workspace(
    const computers_workspace& source, const std::vector<std::unique_ptr<computer_identifier>>& computers,
    const std::vector<std::unique_ptr<pit_identifier>>& points);

// Frees the process-wide snapshot.
void release_offline_snapshot();

}  // namespace qzv
