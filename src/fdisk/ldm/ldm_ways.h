// The driver's changes carried out by the Windows ways: the dynamic-disk
// service (5) or the Virtual Disk Service (6); the raw way (4) stays with
// the driver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "fdisk/ldm/ldm_group.h"

namespace Fdisk {

// A new volume by way 5 or 6 (any other: 0x109012); the new volume
// record's object id.  Through the disk service a mirrored volume asks
// every disk for the whole size.
Common::Error LdmCreateVolumeByWay(uint32_t way, LdmDgAccess& group, uint32_t type, uint64_t size, uint32_t mirrors,
                                   uint64_t stripe, const std::vector<LdmSpaceRequest>& requests, uint32_t& newObjectId);
// The drive hint of a volume made by `way`: a drive letter through the
// service of that way; the disk service takes no hint that is empty or
// starts with a blank.
Common::Error LdmSetDriveHintByWay(uint32_t way, LdmDgAccess& group, LdmRecord& volume, const std::string& hint);
// A basic disk made dynamic by way 5 or 6: into `group`, or, without one,
// into a new group, which the model then reads from the disk (and which
// becomes `group`).  After the disk service's conversion every desktop is
// told that drives arrived.
Common::Error LdmConvertDiskByWay(uint32_t way, LdmComputer& computer, LdmDgAccess*& group, LdmDisk& disk,
                                  bool holdsPartitions);

// Tells every desktop that the logical drives arrived (a volume arrival
// notice for the drives in use) and writes the outcome to the standard
// error stream; nothing where the system has no such broadcast.
void LdmBroadcastDriveArrival();

}  // namespace Fdisk
